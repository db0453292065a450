"""The build watch in the stand-in host (--notify): a box watching TV whose configuration file,
written with the configuration command, turns the watch on with a look every minute, against
the stand-in build server with the sample build. The session starts as the box's does (the
plugins' session-start entries, then the info bar); each look of the watch finds the sample
build one step further on, as `./dev serve` moves it, and at the third it has ended: the
watch's message comes over the info bar, in the terminal and on the page.

The stand-in clock runs at --speed (10 times real time: a look every 6 s); with --terminal or
--png it jumps straight to each look, and the demonstration ends once the message has shown
(the picture taken, with --png). Live, it ends when the message has closed (its time-out, or
Enter on the page), or with --for and Ctrl-C."""

import os
import sys
import threading
import time
from pathlib import Path

import staging
from hostcore.keymap import KEYS
from hostsim import Host
from preview import render, sample

from . import DemoError
from .options import DEFAULT_PORT
from .page import Page, Picture, layout_of
from .screen import close_host

MINUTES = 1          # how often the watch looks, in the file the demonstration writes
WATCH_MODULE = "Plugins.Extensions.TalvoBuild.watch"
# A look's answer is awaited in real time; this bound only keeps a fault from holding it for ever.
LOOK_BOUND = 120


class NotifyDemo:
    def __init__(self, args, out):
        self.args, self.out = args, out
        self.host = self.page = self.server = self.job = self.infobar = None
        self.closed_by = None
        self.message = None          # the watch's message box, once it has shown
        self._looks = []             # what each look found, appended by the server's thread
        self._looks_lock = threading.Lock()
        self._said = 0
        self._printed = None
        self.last_turn = time.monotonic()

    # setting up

    def start(self, tmp):
        from buildserver import BuildServer, classify
        from Components.PluginComponent import PluginComponent

        self.server = BuildServer(user=staging.USER, token=staging.TOKEN)
        self.server.start()
        self.job = sample.add_jobs(self.server)
        self.server.before_answer = self._before_answer
        try:
            config = staging.write_config(Path(tmp) / "talvo.conf", url=self.server.url, notify="yes",
                                          notify_minutes=MINUTES)
        except staging.ConfigFailed as exc:
            raise DemoError(str(exc)) from None
        self._classify = classify
        os.environ["TALVO_CONFIG"] = str(config)
        sys.modules.pop("TALVO.TALVO_build", None)     # the watch imports it as the box does
        self.host = Host()
        plugins = PluginComponent()
        plugins.readPluginList(str(staging.PYROOT / "Plugins"))
        self.infobar = self.host.start_session(plugins)
        if self.args.web:
            self.page = Page(layout_of(self.infobar), self.args.port,
                             any_port_if_taken=self.args.port == DEFAULT_PORT)
        self.out.line(f"TALVO build watch: a box watching TV in the stand-in host, build server {self.server.url} "
                      f"(the stand-in, sample build #{sample.BUILD_NUMBER} running), file {config}: "
                      f"notify = yes, notify_minutes = {MINUTES}")
        if self.page is not None:
            self.out.line(f"open {self.page.url}")
        self._show()

    def _before_answer(self, received):
        # The server's thread: a look asks for the last build's record alone (a tree= query).
        endpoint, name, _ = self._classify(received.raw_path)
        if endpoint != "lastBuild" or "tree=" not in received.query:
            return
        with self._looks_lock:
            if name == sample.JOB1:
                step = sum(1 for n, _ in self._looks if n == sample.JOB1)
                sample.move_on(self.job, step)
                state = "building" if self.job.building else "ended (SUCCESS)"
            else:
                state = "not building"
            self._looks.append((name, state))

    def watcher(self):
        module = sys.modules.get(WATCH_MODULE)
        return None if module is None else module.watcher

    # showing

    def _front(self):
        return None if self.closed_by is not None else self.host.session.current_dialog

    def _next_look_in(self):
        watcher = self.watcher()
        if watcher is None or (watcher.watch is not None and watcher.watch.looking):
            return None
        return self.host.timer_due_in(watcher.timer)

    def _info(self):
        due = self._next_look_in()
        parts = [f"stand-in clock {self.host.clock():.0f} s", f"looks {len(self._looks) // 2}"]
        if self.message is None:
            parts.append("looking…" if due is None else f"next look in {due:.0f} s")
        parts.append("Enter: OK · Esc: EXIT")
        return " · ".join(parts)

    def _show(self):
        self._say_looks()
        dialog = self._front()
        if dialog is self.infobar:
            # The info bar draws nothing of its own here: live TV is behind it.
            state = {"widgets": {}, "pictures": [], "actions": {}, "closed": False}
        else:
            snap = render.snapshot(dialog) if dialog is not None else None
            state = dict(snap) if snap is not None else {"widgets": {}, "pictures": [], "actions": {}}
            state["closed"] = snap is None
        if dialog is not None:
            state["layout"] = layout_of(dialog)
        state["keys"] = [] if dialog is None else sorted(KEYS)
        state["demo"] = {"hint": self._info()}
        if self.page is not None:
            self.page.publish(state)
        if dialog is not None:
            self._print(dialog)

    def _say_looks(self):
        if self.closed_by is not None:
            return      # a look that has begun as the demonstration ended is none of its story
        with self._looks_lock:
            new, self._said = self._looks[self._said:], len(self._looks)
        for name, state in new:
            self.out.line(f"  the build watch asks for the last build of {name!r}: {state}, "
                          f"stand-in clock {self.host.clock():.1f} s")

    def _print(self, dialog):
        from Screens.MessageBox import MessageBox
        if isinstance(dialog, MessageBox):
            frame = ("the build watch's message over the info bar", dialog.text.splitlines())
        else:
            frame = (f"{type(dialog).__name__}: live TV", [])
        if frame != self._printed:
            self._printed = frame
            self.out.rule(f"{frame[0]}, stand-in clock {self.host.clock():.1f} s")
            for line in frame[1]:
                self.out.line(f"  {line}")

    # the loop

    def turn(self, speed=1.0, jump=False):
        """One turn of the GUI loop: the stand-in clock moves on by the real time since the last
        turn times `speed`, or (jump) straight to the watch's next look while it waits for one."""
        from Screens.MessageBox import MessageBox
        for key in (self.page.keys() if self.page is not None else ()):
            if self.closed_by is None:
                self.out.line(f"  page key: {key}")
                self.host.press(key)
        now = time.monotonic()
        step, self.last_turn = (now - self.last_turn) * speed, now
        due = self._next_look_in() if jump and self.message is None else None
        # A short wait (the import's poll, a hand-over) runs in real time.
        self.host.advance(due if due is not None and due > 1 else max(step, 0.0))
        dialog = self.host.session.current_dialog
        if self.message is None and isinstance(dialog, MessageBox):
            self.message = dialog
        elif self.message is not None and self.host.session.screen_closed(self.message) and self.closed_by is None:
            self.closed_by = "the message has closed"
        self._show()
        if self.closed_by is not None:
            self.out.rule(self.closed_by)
        if self.host.crashed:
            raise DemoError("the stand-in host crashed: " + self.host.record.faults[-1].splitlines()[0])

    def close(self, why):
        if self.closed_by is None:
            if self.message is not None and not self.host.session.screen_closed(self.message):
                self.message.close(False)
                self.host.advance(0)
            self.closed_by = why
            self.out.rule(f"the demonstration ends ({why})")

    def finish(self):
        if self.page is not None:
            self.page.stop(self._show)
        watcher = self.watcher()
        if watcher is not None:
            watcher.stop()
        if self.server is not None:
            self.server.stop()
        return close_host(self.host, workers=False)


def run_notify(demo, speed, seconds=None, png=None, chromium=None, jump=False):
    """Turns the GUI loop until the message has shown (jump: then ends; png: once its picture is
    taken) or closed, or time is up."""
    start = time.monotonic()
    picture = Picture(png, chromium) if png is not None else None
    look_started = None
    while demo.closed_by is None:
        demo.turn(0.0 if png is not None and demo.message is not None else speed, jump=jump)
        now = time.monotonic()
        watcher = demo.watcher()
        looking = watcher is not None and watcher.watch is not None and watcher.watch.looking
        look_started = (look_started or now) if looking else None
        if look_started is not None and now - look_started > LOOK_BOUND:
            raise DemoError(f"a look of the build watch has not ended in {LOOK_BOUND} s")
        if seconds is not None and now - start >= seconds:
            demo.close(f"--for {seconds:g} s is over")
            break
        if demo.message is not None and png is None and jump:
            demo.close("the message has shown")
            break
        if picture is not None and demo.message is not None and picture.step(demo):
            break
        time.sleep(0.02)
