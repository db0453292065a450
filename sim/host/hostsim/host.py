"""The stand-in host: its GUI loop with a virtual clock, the session, the keys and the record."""

import builtins
import importlib
import pkgutil
import sys
import threading
import time

import enigma
from hostcore import runtime
from hostcore.keymap import ActionRegistry, key_name
from hostcore.loop import MainLoop
from hostcore.record import Record

from .session import Session

_PACKAGES = ("Components", "Components.Converter", "Components.Renderer", "Components.Sources", "Screens",
             "Plugins", "Plugins.Extensions")
_MISSING = object()


def _refresh_packages():
    """Let package folders on sys.path entries added since the packages were imported (the
    staged modules) join them."""
    for name in _PACKAGES:
        module = sys.modules.get(name)
        if module is None:
            continue
        for entry in pkgutil.extend_path(list(module.__path__), name):
            if entry not in module.__path__:
                module.__path__.append(entry)
    importlib.invalidate_caches()


class Host:
    def __init__(self, translations=None, fork=runtime.PLI):
        """`fork` ("PLi", "ViX" or "ATV-line", runtime.FORKS) picks whose ways the stand-in takes
        where the forks differ in what a module sees: the order of a zap's events, and with ViX
        every screen holding a text source "title" of its own, into which setting the window
        title (as reading the skin's title attribute does) writes the title. ATV-line's screens
        meet the modules as PLi's do."""
        if fork not in runtime.FORKS:
            raise ValueError(f"fork must be one of {', '.join(runtime.FORKS)}, not {fork!r}")
        if runtime.current is not None:
            runtime.current.close()
        runtime.reset()
        self.fork = fork
        self.gui_ident = threading.get_ident()
        self.gui_thread = threading.current_thread().name
        self.loop = MainLoop()
        self.record = Record()
        self.actions = ActionRegistry()
        self.translations = dict(translations or {})
        self._mark = False
        self.crashed = False
        self.quit_code = None     # what quitMainloop was given: the interface ends then
        self._closed = False
        self._saved_translate = builtins.__dict__.get("_", _MISSING)
        runtime.current = self
        runtime.apply_fork(fork)
        builtins._ = self._translate
        _refresh_packages()
        self.session = Session(self)

    def start_session(self, plugins):
        """What the box does once its session exists: the plugins of WHERE_SESSIONSTART are
        called with reason=0 and the session, then the info bar opens, the screen that live TV
        is watched in (returned)."""
        from Plugins.Plugin import PluginDescriptor
        from Screens.InfoBar import InfoBar
        for plugin in plugins.getPlugins(PluginDescriptor.WHERE_SESSIONSTART):
            plugin(reason=0, session=self.session)
        return self.session.open(InfoBar)

    # translation

    def _translate(self, text):
        self.record.translated(text, threading.current_thread().name)
        try:
            out = self.translations.get(text, text)
        except TypeError:
            out = text
        if self._mark and isinstance(out, str):
            out = f"[[{out}]]"
        return out

    def translate_mark(self, on=True):
        self._mark = bool(on)

    # the loop

    def clock(self):
        return self.loop.clock()

    def _require_gui(self, what):
        if threading.get_ident() != self.gui_ident:
            raise RuntimeError(f"host.{what} must be called on the GUI thread")
        if self._closed:
            raise RuntimeError("this host has been closed")

    def _pass(self, target_us):
        self.loop.run_until(target_us)

    def advance(self, seconds):
        """Jump the virtual clock forward, firing every timer that falls due on the way."""
        self._require_gui("advance")
        if seconds < 0:
            raise ValueError("the clock only goes forward")
        self._pass(self.loop.now_us + round(seconds * 1e6))

    def run_for(self, seconds):
        """Run the loop for that many real seconds; worker threads run meanwhile."""
        self._require_gui("run_for")
        end = time.monotonic() + seconds
        last = time.monotonic()
        while True:
            now = time.monotonic()
            self._pass(self.loop.now_us + round((now - last) * 1e6))
            last = now
            if now >= end:
                return
            time.sleep(0.001)

    def run_until(self, pred, timeout=60.0):
        """Run the loop until pred() is true (True), or until timeout real seconds pass or the
        box would have crashed (False)."""
        self._require_gui("run_until")
        crashed_before = self.crashed
        end = time.monotonic() + timeout
        last = time.monotonic()
        while True:
            now = time.monotonic()
            self._pass(self.loop.now_us + round((now - last) * 1e6))
            last = now
            if pred():
                return True
            if (self.crashed and not crashed_before) or now >= end:
                return False
            time.sleep(0.001)

    def timer_due_in(self, timer):
        """Seconds of the stand-in clock until `timer` (an enigma.eTimer) next fires, or None
        when it is not running. For a tool that shows when a screen's next refresh comes:
        asking the timer itself (isActive) would put the tool's call in the record, among the
        module's own."""
        if not isinstance(timer, enigma.eTimer):
            raise TypeError(f"timer_due_in() needs an eTimer, not {type(timer).__name__}")
        if not timer._active:
            return None
        return max(0.0, (timer._deadline_us - self.loop.now_us) / 1e6)

    # keys

    def press(self, key):
        """Press and release a remote-control key; returns whether an action handled it."""
        self._require_gui("press")
        handled = self.actions.dispatch(self.actions.candidates_for_key(key_name(key)))
        self._pass(self.loop.now_us)
        return handled

    def action(self, context, action):
        self._require_gui("action")
        handled = self.actions.dispatch(self.actions.candidates_for_action(context, action))
        self._pass(self.loop.now_us)
        return handled

    # results

    def check(self):
        faults = list(self.record.faults)
        if faults:
            raise AssertionError(f"{len(faults)} fault(s) in the stand-in host:\n" +
                                 "\n".join(f"- {f}" for f in faults))

    def close(self):
        if self._closed:
            return
        self._closed = True
        self.loop.clear()
        self.actions.clear()
        if runtime.current is self:
            runtime.current = None
            runtime.reset()
        if builtins.__dict__.get("_") == self._translate:
            if self._saved_translate is _MISSING:
                del builtins._
            else:
                builtins._ = self._saved_translate
        from Components import config
        config.reset()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
