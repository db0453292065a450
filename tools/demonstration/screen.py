"""The monitor screen in the stand-in host, as the demonstration runs it: the host's GUI loop
turned by the real clock (times a speed, or jumped on), the screen shown in the terminal and on
the page after every turn, the page's keys handed to the screen's action map, and the close."""

import time
from pathlib import Path

import enigma
from hostsim import Host
from hostcore.keymap import has_binding
from preview import render
from refreshwatch import worker_alive

from . import DemoError, builds
from .options import DEFAULT_PORT
from .page import Page
from .refreshes import Refreshes
from .terminal import TerminalView


class Demo:
    """start() sets everything up, open_screen() opens the screen, then each turn() is one turn
    of the GUI loop; close() closes the screen as a user would, finish() takes everything down."""

    def __init__(self, args, out):
        self.args = args
        self.out = out
        self.host = None
        self.screen = None
        self.page = None
        self.builds = None      # the sample build; None with --real
        self.config = None
        self.probe = None
        self.closed_by = None
        self.notes = []
        self.last_turn = time.monotonic()

    # setting up

    def start(self, tmp):
        args = self.args
        if args.real:
            self.config = builds.configuration_file(args.config)
        else:
            self.builds = builds.SampleBuilds(slow=args.slow, outcome=args.build)
            self.config = self.builds.write_config(Path(tmp) / "talvo.conf")
        self.probe = builds.Probe(self.config)
        self.host = Host()
        self.monitor = builds.load_monitor(self.config)
        size = enigma.getDesktop(0).size()
        self.layout = render.layout(self.monitor.TalvoBuildScreenInfo.skin, (size.width(), size.height()))
        self.view = TerminalView(self.out, self.layout)
        self.refreshes = Refreshes(self.host, on_start=self.view.refresh_started,
                                   on_progress=self.view.note_progress, on_end=self._refresh_ended)
        if args.web:
            self.page = Page(self.layout, args.port, any_port_if_taken=args.port == DEFAULT_PORT)
        where = f"build server {self.monitor.JENKINS_URL}" + (
            "" if args.real else f" (the stand-in, sample build: {args.build})")
        self.out.line(f"{self.layout['title']}: the monitor screen in the stand-in host, {where}")
        if self.page is not None:
            self.out.line(f"open {self.page.url}")

    def open_screen(self):
        self.screen = self.host.session.open(self.monitor.TalvoBuildScreenInfo)
        self.last_turn = time.monotonic()
        self.refreshes.scan()
        self._show("the screen opens")

    # what a refresh leaves behind

    def _open(self):
        return self.closed_by is None and not self.host.session.screen_closed(self.screen)

    def _refresh_ended(self, ended):
        if self.builds is not None:
            self.builds.move_on(ended)
        rows = self.screen["build_list"].list if self._open() else []
        if len(rows) == 1 and rows[0][0][0] == self.monitor.DEFAULT_IMAGE:   # a message, no builds
            self.probe.start()

    def wait_probe(self, timeout=600):
        """Turns the GUI loop until the probe has said what it found; its requests have
        time-outs of their own, the bound only keeps a fault from holding the demonstration."""
        end = time.monotonic() + timeout
        while self.probe.waiting:
            if time.monotonic() > end:
                self.out.line(f"  the configuration check has not answered in {timeout} s")
                return
            self.turn()
            time.sleep(0.02)

    def timer_due_in(self):
        """Seconds of the stand-in clock until the screen's next refresh; None if none comes."""
        timer = getattr(self.screen, "timer", None) if self._open() else None
        return None if timer is None else self.host.timer_due_in(timer)

    # showing

    def _state(self, snap):
        state = dict(snap) if snap is not None else {"widgets": {}, "pictures": [], "actions": {}}
        state["closed"] = snap is None
        due = self.timer_due_in()
        state["demo"] = {"clock": int(self.host.clock()), "refresh": self.refreshes.started,
                         "refreshing": self.refreshes.under_way,
                         "next_refresh_in": None if due is None else int(due + 0.999),
                         "note": self.notes[-1] if self.notes else None}
        return state

    def _show(self, where=None):
        snap = render.snapshot(self.screen) if self.closed_by is None else None
        if snap is not None:
            waiting = snap["widgets"]["loading_text"]["visible"]
            label = where or f"refresh {self.refreshes.started}" + (" under way" if waiting else " shown")
            self.view.show(snap, f"{label}, stand-in clock {self.host.clock():.1f} s")
        if self.page is not None:
            self.page.publish(self._state(snap))
        for line in self.probe.take():
            self.out.line("  " + line)
            self.notes.append(line)

    # keys and the close

    def _context_for(self, action):
        """The first context of the screen's action map that binds `action`, or None."""
        contexts = self.screen["actions"].contexts if "actions" in self.screen else []
        return next((c for c in contexts if has_binding(c, action)), None)

    def deliver_keys(self):
        if self.page is None:
            return
        for action in self.page.keys():
            if self.closed_by is not None:
                continue
            context = self._context_for(action)
            if context is None:
                continue
            self.out.line(f"  page key: {action!r} to the screen's action map ({context})")
            self.press(context, action)

    def press(self, context, action, why=None):
        self.host.action(context, action)
        self._check_closed(why or action)

    def _check_closed(self, why):
        if self.closed_by is None and self.host.session.screen_closed(self.screen):
            self.closed_by = why
            self.host.run_for(0.02)   # the session finishes the close on its next turn
            self.out.rule(f"the screen has closed ({why}), stand-in clock {self.host.clock():.1f} s")

    def close(self, why):
        """Closes the screen through its action map's cancel action, if it is still open."""
        if self.closed_by is not None or self.screen is None:
            return
        if not self.host.session.screen_closed(self.screen):
            context = self._context_for("cancel")
            if context is not None:
                self.press(context, "cancel", f"cancel: {why}")
        self._check_closed(why)
        self._show()

    # the loop

    def turn(self, speed=1.0, jump=0.0):
        """One turn of the GUI loop: the stand-in clock moves on by the real time since the
        last turn times `speed`, plus `jump` seconds."""
        self.deliver_keys()
        now = time.monotonic()
        step = (now - self.last_turn) * speed + jump
        self.last_turn = now
        self.host.advance(max(step, 0.0))
        self.refreshes.scan()
        self._check_closed("closed by the screen")
        self._show()
        if self.host.crashed:
            raise DemoError("the stand-in host crashed: " + self.host.record.faults[-1].splitlines()[0])

    def finish(self):
        """Stops the page and the stand-in server and closes the host; returns the faults the
        host recorded."""
        if self.page is not None:
            # A page that polls sees the closed screen before the server goes.
            self.page.stop(self._show if self.closed_by is not None else None)
        if self.builds is not None:
            self.builds.stop()
        return close_host(self.host)


def close_host(host, workers=True):
    """The faults the host recorded, and the host closed. With `workers`, a refresh worker still
    waiting on the network is given time to finish into the closed screen first: the host's
    translation function must still be there when it does."""
    if host is None:
        return []
    end = time.monotonic() + 12
    while workers and worker_alive() and time.monotonic() < end:
        time.sleep(0.02)
    faults = list(host.record.faults)
    host.close()
    return faults
