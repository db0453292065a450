"""The build watch, as the host runs it: started by the plugin's session-start entry, looking at
both jobs' last builds on its timer, and telling through the host's notifications, over the info
bar, when a build it has seen building has ended."""

import configparser
import os
import subprocess
import sys

import pytest

from buildserver import Job
from conftest import JOB1, JOB2, PATIENCE, PYROOT, ROOT, native_only, write_config
from hostcore import runtime

MONITOR_IMPORT = "TALVO.TALVO_build"
FIRST_LOOK = 60
MINUTES = 5


def with_watch(path, notify="yes", minutes=MINUTES):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path, encoding="utf-8")
    parser.set("build-server", "notify", notify)
    parser.set("build-server", "notify_minutes", str(minutes))
    with open(path, "w", encoding="utf-8") as f:
        parser.write(f)
    return path


class Box:
    """The session of a box whose plugins were read from the stage, watching TV."""

    def __init__(self, host, monkeypatch, cfg):
        from Components.PluginComponent import PluginComponent
        monkeypatch.setenv("TALVO_CONFIG", str(cfg))
        monkeypatch.delitem(sys.modules, MONITOR_IMPORT, raising=False)
        self.host = host
        plugins = PluginComponent()
        plugins.readPluginList(str(PYROOT / "Plugins"))
        self.infobar = host.start_session(plugins)
        self.watch_module = sys.modules["Plugins.Extensions.TalvoBuild.watch"]
        self.told = []

    @property
    def watcher(self):
        return self.watch_module.watcher

    def settle(self):
        """Runs the loop until the look under way has ended and what it found was handed over."""
        def done():
            w = self.watcher.watch
            return w is not None and not w.looking
        assert self.host.run_until(done, PATIENCE), "the look did not end"
        self.host.advance(0.1)
        self.take_popups()

    def first_look(self):
        self.host.advance(FIRST_LOOK)
        assert self.host.run_until(lambda: self.watcher.watch is not None, PATIENCE), "the watch did not start"
        self.settle()

    def next_look(self):
        self.host.advance(MINUTES * 60)
        self.settle()

    def take_popups(self):
        """The messages on screen, each read and closed with OK."""
        from Screens.MessageBox import MessageBox
        from Tools import Notifications
        while isinstance(self.host.session.current_dialog, MessageBox):
            box = self.host.session.current_dialog
            ids = [i for i, dialog in Notifications.current_notifications if dialog is box]
            self.told.append((box.text, box.type, ids[0] if ids else None))
            assert box.type == MessageBox.TYPE_INFO
            box.ok()
            self.host.advance(0)

    def texts(self):
        told, self.told = [t for t, _, _ in self.told], []
        return told


@pytest.fixture
def box(host, build_server, tmp_path, monkeypatch):
    cfg = with_watch(write_config(tmp_path / "talvo.conf", url=build_server.url))
    build_server.add_job(Job(name=JOB1, building=True, number=812, timestamp=1, estimated_duration=-1))
    build_server.add_job(Job(name=JOB2, number=5))
    b = Box(host, monkeypatch, cfg)
    yield b
    b.watcher.stop()


def running(number):
    return dict(number=number, building=True, result=None)


def ended(number, result):
    return dict(number=number, building=False, result=result)


# Each step: how the jobs stand on the server, then what the look after it tells (job, number,
# words). The first step is the first look.
STORIES = {
    "succeeds": [({JOB1: running(812)}, []), ({JOB1: ended(812, "SUCCESS")}, [(JOB1, 812, "finished after")]),
                 ({}, [])],
    "fails": [({JOB1: running(812)}, []), ({JOB1: ended(812, "FAILURE")}, [(JOB1, 812, "failed after")])],
    "aborted": [({JOB1: running(812)}, []), ({JOB1: ended(812, "ABORTED")}, [(JOB1, 812, "aborted after")])],
    "ended before the watch started": [({JOB1: ended(812, "SUCCESS")}, []), ({}, [])],
    "two jobs, one after the other": [
        ({JOB1: running(812), JOB2: running(6)}, []),
        ({JOB1: ended(812, "SUCCESS")}, [(JOB1, 812, "finished")]),
        ({JOB2: ended(6, "FAILURE")}, [(JOB2, 6, "failed")])],
    "a new build after one ended": [
        ({JOB1: running(812)}, []), ({JOB1: ended(812, "SUCCESS")}, [(JOB1, 812, "finished")]),
        ({JOB1: running(813)}, []), ({}, []), ({JOB1: ended(813, "SUCCESS")}, [(JOB1, 813, "finished")])],
}


@pytest.mark.parametrize("host", runtime.FORKS, indirect=True)
@pytest.mark.parametrize("story", STORIES)
def test_a_build_seen_building_is_told_once_when_it_ends(box, build_server, story):
    for n, (jobs, expected) in enumerate(STORIES[story]):
        for name, fields in jobs.items():
            job = build_server.job(name)
            for key, value in fields.items():
                setattr(job, key, value)
        box.first_look() if n == 0 else box.next_look()
        texts = box.texts()
        assert len(texts) == len(expected), (n, texts)
        for text, (job, number, words) in zip(texts, expected):
            assert text.startswith(f"{job} #{number}\n") and words in text, text
    # One small request per job and look.
    looks = build_server.requests_for("lastBuild")
    assert len(looks) == 2 * len(STORIES[story])
    assert all(r.query.startswith("tree=number,building,result,timestamp,estimatedDuration") for r in looks)


def test_the_message_says_how_long_it_took_and_what_the_monitor_counted(box, build_server, host):
    box.first_look()
    monitor = sys.modules[MONITOR_IMPORT]
    from conftest import open_screen
    build_server.job(JOB1).console = "Compilazione per MACHINE=box4k\nCompilazione per MACHINE=other\n"
    screen = open_screen(host, monitor)
    screen.close()
    host.advance(0)
    job = build_server.job(JOB1)
    job.building, job.result, job.duration = False, "SUCCESS", (2 * 3600 + 10 * 60) * 1000
    box.next_look()
    assert [(t, i) for t, _, i in box.told] == [
        (f"{JOB1} #812\nfinished after 2 h 10 min\n0 of 2 compiled", f"TALVO build {JOB1}")]


def test_nothing_is_told_while_the_monitor_is_open(box, build_server, host):
    box.first_look()
    from conftest import open_screen
    screen = open_screen(host, sys.modules[MONITOR_IMPORT])
    job = build_server.job(JOB1)
    job.building, job.result = False, "SUCCESS"
    host.advance(MINUTES * 60)
    assert host.run_until(lambda: not box.watcher.watch.looking, PATIENCE)
    host.advance(0.1)
    screen.close()
    host.advance(0)
    box.take_popups()
    box.next_look()
    assert box.texts() == []


def test_a_message_waits_while_another_screen_is_in_front(box, build_server, host):
    from Screens.MessageBox import MessageBox
    box.first_look()
    other = host.session.open(MessageBox, "a menu", MessageBox.TYPE_INFO)
    job = build_server.job(JOB1)
    job.building, job.result = False, "SUCCESS"
    host.advance(MINUTES * 60)
    assert host.run_until(lambda: not box.watcher.watch.looking, PATIENCE)
    host.advance(0.1)
    assert host.session.current_dialog is other
    # The message's time-out counts from when it is shown.
    host.advance(120)
    other.ok()
    host.advance(0)
    shown = host.session.current_dialog
    assert isinstance(shown, MessageBox) and shown.text.startswith(f"{JOB1} #812")
    host.advance(59)
    assert host.session.current_dialog is shown
    host.advance(2)
    assert host.session.current_dialog is box.infobar


def test_with_the_setting_off_nothing_is_asked_or_imported(host, build_server, tmp_path, monkeypatch):
    cfg = with_watch(write_config(tmp_path / "talvo.conf", url=build_server.url), notify="no")
    build_server.add_job(Job(name=JOB1, building=True, number=812))
    b = Box(host, monkeypatch, cfg)
    host.advance(FIRST_LOOK + 3600)
    host.run_for(0.2)
    assert build_server.requests == [] and MONITOR_IMPORT not in sys.modules
    assert b.watcher.watch is None


@pytest.mark.parametrize("entry, value", [("notify", "maybe"), ("notify_minutes", "0"), ("notify_minutes", "31"),
                                          ("notify_minutes", "five")])
def test_a_bad_setting_is_named_once_and_nothing_is_asked(host, build_server, tmp_path, monkeypatch, capsys,
                                                          entry, value):
    cfg = with_watch(write_config(tmp_path / "talvo.conf", url=build_server.url))
    with_watch(cfg, **({"notify": value} if entry == "notify" else {"minutes": value}))
    Box(host, monkeypatch, cfg)
    host.advance(FIRST_LOOK + 3600)
    lines = [line for line in capsys.readouterr().out.splitlines() if "build watch" in line]
    assert len(lines) == 1 and f"[build-server] {entry}" in lines[0] and str(cfg) in lines[0], lines
    assert build_server.requests == []


def test_a_server_away_for_a_while_costs_two_log_lines_and_the_ending_is_told_when_back(box, build_server, capsys):
    box.first_look()
    build_server.fault("lastBuild", status=503, times=6)
    job = build_server.job(JOB1)
    job.building, job.result = False, "FAILURE"
    for _ in range(3):
        box.next_look()
        assert box.texts() == []
    box.next_look()
    assert [t.split("\n")[:2] for t in box.texts()][0][0] == f"{JOB1} #812"
    lines = [line for line in capsys.readouterr().out.splitlines() if "build watch" in line]
    assert len(lines) == 2, lines
    assert "cannot be asked" in lines[0] and "HTTP 503" in lines[0] and "answers again" in lines[1]


EXIT_DURING_A_LOOK = r"""
import os, sys
from hostsim import Host
from Components.PluginComponent import PluginComponent
from conftest import PYROOT
host = Host()
plugins = PluginComponent()
plugins.readPluginList(str(PYROOT / "Plugins"))
host.start_session(plugins)
watch = sys.modules["Plugins.Extensions.TalvoBuild.watch"]
host.advance(60)
assert host.run_until(lambda: watch.watcher.watch is not None and watch.watcher.watch.looking, 60)
host.run_for(float(sys.argv[1]))      # the look waits for its held-back answer
"""


@native_only("exits timed to a fraction of a second around a held answer")
def test_exit_with_a_look_in_flight_is_clean(tmp_path, build_server):
    build_server.add_job(Job(name=JOB1, building=True, number=3))
    build_server.add_job(Job(name=JOB2, number=1))
    build_server.fault("lastBuild", delay=0.5)
    cfg = with_watch(write_config(tmp_path / "talvo.conf", url=build_server.url))
    env = dict(os.environ, TALVO_CONFIG=str(cfg),
               PYTHONPATH=os.pathsep.join([str(ROOT / "tests")] + [p for p in sys.path if p]))
    for run in ("0.05", "0.3", "0.49"):
        done = subprocess.run([sys.executable, "-c", EXIT_DURING_A_LOOK, run], env=env, capture_output=True,
                              text=True, timeout=2 * PATIENCE)
        assert (done.returncode, done.stderr) == (0, "")
