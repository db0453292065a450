"""The setup screen in the stand-in host (--setup), against the stand-in build server with the
sample build and the stand-in movie database, both named in the file it opens with: the page's
keys are the remote control's, handed to the host as key presses, so that the arrows move over
the rows, OK opens the on-screen keyboard and the colour keys check, save and leave. The page
and the terminal show whichever screen is in front: the setup screen, its keyboard or its
question."""

import os
import time
from pathlib import Path

import staging
from hostcore.keymap import KEYS
from hostsim import Host
from preview import render

from . import DemoError
from .options import DEFAULT_PORT
from .page import Page, Picture, layout_of
from .screen import close_host

HINT = ("arrows: up, down, left, right · Enter: OK (the keyboard) · Esc: EXIT · "
        "F1-F3 or r, g, y: red (leave), green (save), yellow (check)")


class SetupDemo:
    def __init__(self, args, out):
        self.args, self.out = args, out
        self.host = self.page = self.screen = self.build = self.db = None
        self.closed_by = None
        self._printed = None

    def start(self, tmp):
        from buildserver import BuildServer
        from moviedb import MovieDB
        from preview import sample

        self.build = BuildServer(user=staging.USER, token=staging.TOKEN)
        self.build.start()
        sample.add_jobs(self.build)
        self.db = MovieDB(api_key=staging.API_KEY)
        self.db.start()
        try:
            config = staging.write_config(Path(tmp) / "talvo.conf", url=self.build.url, movie_url=self.db.url)
        except staging.ConfigFailed as exc:
            raise DemoError(str(exc)) from None
        os.environ["TALVO_CONFIG"] = str(config)
        self.host = Host()
        from Plugins.Extensions.TalvoBuild.setupscreen import TalvoSetupScreen
        self.screen = self.host.session.open(TalvoSetupScreen)
        self.page = Page(layout_of(self.screen), self.args.port, any_port_if_taken=self.args.port == DEFAULT_PORT)
        self.out.line(f"TALVO setup: the setup screen in the stand-in host, file {config}, build server "
                      f"{self.build.url} and movie database {self.db.url} (the stand-ins)")
        self.out.line(f"open {self.page.url}")
        self._show()

    def _front(self):
        if self.closed_by is not None:
            return None
        return self.host.session.current_dialog

    def _show(self):
        dialog = self._front()
        snap = render.snapshot(dialog) if dialog is not None else None
        state = dict(snap) if snap is not None else {"widgets": {}, "pictures": [], "actions": {}}
        state["closed"] = snap is None
        state["keys"] = [] if snap is None else sorted(KEYS)
        if dialog is not None:
            state["layout"] = layout_of(dialog)
        state["demo"] = {"hint": HINT}
        self.page.publish(state)
        if snap is not None:
            self._print(dialog, snap)

    def _print(self, dialog, snap):
        lines = []
        for name, w in snap["widgets"].items():
            if w["kind"] == "label" and w["visible"] and w["text"]:
                lines += [f"  {name}: {line}" for line in str(w["text"]).splitlines()]
            elif w["kind"] == "list":
                for i, row in enumerate(w["rows"]):
                    label, value = (it["text"] for it in row["items"])
                    lines.append(f"  {'>' if i == w['selected'] else ' '} {label}: {value}")
        frame = (type(dialog).__name__, lines)
        if frame != self._printed:
            self._printed = frame
            self.out.rule(type(dialog).__name__)
            for line in lines:
                self.out.line(line)

    def turn(self):
        for key in self.page.keys():
            if self.closed_by is None:
                self.out.line(f"  page key: {key}")
                self.host.press(key)
        self.host.run_for(0.02)
        if self.closed_by is None and self.host.session.screen_closed(self.screen):
            self.closed_by = "the setup screen has closed"
            self.out.rule(self.closed_by)
        self._show()
        if self.host.crashed:
            raise DemoError("the stand-in host crashed: " + self.host.record.faults[-1].splitlines()[0])

    def close(self, why):
        if self.closed_by is None and self.screen is not None and not self.host.session.screen_closed(self.screen):
            self.screen.close()
            self.host.run_for(0.05)
            self.closed_by = why
            self.out.rule(f"the setup screen has closed ({why})")

    def finish(self):
        if self.page is not None:
            self.page.stop(self._show)
        for server in (self.build, self.db):
            if server is not None:
                server.stop()
        return close_host(self.host)


def run_setup(demo, seconds=None, png=None, chromium=None):
    """Turns the GUI loop until the setup screen closes, time is up, or (with png) the picture
    has been taken."""
    start = time.monotonic()
    picture = Picture(png, chromium) if png is not None else None
    while demo.closed_by is None:
        demo.turn()
        if seconds is not None and time.monotonic() - start >= seconds:
            demo.close(f"--for {seconds:g} s is over")
            break
        if picture is not None and picture.step(demo):
            break
        time.sleep(0.02)
