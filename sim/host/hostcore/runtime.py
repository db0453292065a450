"""Process-wide state of the stand-in host.

Host facilities (timers, widgets, picture loading, action maps) report here. Only one Host is
active at a time; with none active they still work but record nothing and their timers never fire.
This module imports nothing of the stand-in itself, so `enigma` and the components can import it
while they are being imported.
"""

import sys
import threading
import traceback
import weakref

from .record import Call, short_repr

current = None        # the active Host
_screens = {}         # id(screen) -> (weakref to the screen, ScreenTag)
_components = {}      # id(component) -> (weakref to the component, WidgetTag)


class ScreenTag:
    """Outlives the screen's own attributes, which are cleared when it closes."""

    __slots__ = ("name", "closed")

    def __init__(self, name):
        self.name = name
        self.closed = False


class WidgetTag:
    __slots__ = ("name", "screen")

    def __init__(self, name, screen):
        self.name = name
        self.screen = screen


def reset():
    _screens.clear()
    _components.clear()


# The forks of the host whose ways the stand-in can take where they differ in what a module
# sees (which one a Host follows is its `fork`; with no Host active, the first).
PLI, VIX, ATV = FORKS = ("PLi", "ViX", "ATV-line")


def host():
    return current


def fork():
    """The fork whose ways the active Host takes: "PLi", "ViX" or "ATV-line"."""
    h = current
    return h.fork if h is not None else PLI


def on_gui_thread():
    h = current
    return h is None or threading.get_ident() == h.gui_ident


def gui_only(what):
    """Record a fault when the calling thread is not the GUI thread: `what` (a converter, a
    source, a service) belongs to it as the widgets do."""
    h = current
    if h is not None and threading.get_ident() != h.gui_ident:
        h.record.add_fault(f"{what} used on thread {threading.current_thread().name!r}, not the GUI thread")


def clock_us():
    h = current
    return h.loop.now_us if h is not None else 0


# --- screens and the components registered on them ---------------------------------------------

def screen_tag(screen):
    key = id(screen)
    entry = _screens.get(key)
    if entry is not None and entry[0]() is screen:
        return entry[1]
    tag = ScreenTag(type(screen).__name__)
    try:
        ref = weakref.ref(screen)
    except TypeError:
        return tag
    _screens[key] = (ref, tag)
    return tag


def live_screens():
    for key, (ref, tag) in list(_screens.items()):
        screen = ref()
        if screen is None:
            _screens.pop(key, None)
        else:
            yield screen, tag


def adopt(screen, name, component):
    """Remember which screen and name a component was registered under. The note is kept
    here, not on the component: closing a screen empties its components' attributes."""
    tag = WidgetTag(str(name), screen_tag(screen))
    try:
        _components[id(component)] = (weakref.ref(component), tag)
    except TypeError:
        pass


def component_tag(obj):
    entry = _components.get(id(obj))
    if entry is not None and entry[0]() is obj:
        return entry[1]
    return None


def widget_target(obj):
    tag = component_tag(obj)
    if tag is not None:
        return tag.name, tag.screen.closed
    return f"{type(obj).__name__}@{id(obj):x}", False


# --- recording ---------------------------------------------------------------------------------

def report(target, method, args, *, screen_closed=False, gui_only=True, closed_fault=True):
    """Record one call; a call off the GUI thread or on a closed screen is a fault."""
    h = current
    if h is None:
        return None
    th = threading.current_thread()
    gui = th.ident == h.gui_ident
    args = tuple(list(a) if type(a) is list else a for a in args)
    call = Call(target, method, args, th.name, gui, h.loop.now_us / 1e6, screen_closed)
    h.record.add_call(call)
    if gui_only and not gui:
        h.record.add_fault(f"{call.describe()} called on thread {th.name!r}, not the GUI thread")
    if screen_closed and closed_fault:
        h.record.add_fault(f"{call.describe()} called after its screen closed")
    return call


def report_widget(widget, method, args):
    target, closed = widget_target(widget)
    return report(target, method, args, screen_closed=closed)


def fault(text):
    h = current
    if h is None:
        print("hostsim fault (no host):", text, file=sys.stderr)
    else:
        h.record.add_fault(text)


def warn(text):
    h = current
    if h is not None:
        h.record.warn(text)


def fatal(where):
    """An exception escaped a callback that the host called: the real box shows its crash
    screen and quits the main loop. Call from inside the except block."""
    text = f"exception in {where}:\n{traceback.format_exc()}"
    h = current
    if h is None:
        print(text, file=sys.stderr)
        return
    h.record.add_fault(text)
    h.crashed = True


def describe_callable(fn):
    name = getattr(fn, "__qualname__", None) or getattr(fn, "__name__", None)
    return name or short_repr(fn, 60)
