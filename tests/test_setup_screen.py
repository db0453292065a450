"""The setup screen driven as a box owner drives it, with the remote control alone, on each
fork's ways: typed through the host's virtual keyboard, checked against the stand-in servers,
saved into the modules' own file, reopened, and the monitor opened with what it wrote."""

import os
import stat
import subprocess
import sys
import time

import pytest

from buildserver import Job
from conftest import API_KEY, JOB1, JOB2, PATIENCE, PYROOT, TOKEN, USER, refused, write_config
from hostcore.runtime import FORKS
from moviedb import MovieDB
from refreshwatch import refresh_ended
from staging import CONFIG_TOOL

MONITOR_IMPORT = "TALVO.TALVO_build"
SETUP_NAME = "TALVO setup"
MONITOR_NAME = "TALVO build monitor"

pytestmark = pytest.mark.parametrize("host", FORKS, indirect=True)


@pytest.fixture
def plugins(host, monkeypatch):
    from Components.PluginComponent import PluginComponent

    monkeypatch.delitem(sys.modules, MONITOR_IMPORT, raising=False)
    found = PluginComponent()
    found.readPluginList(str(PYROOT / "Plugins"))
    yield found
    sys.modules.pop(MONITOR_IMPORT, None)


@pytest.fixture
def servers(build_server):
    build_server.add_job(Job(name=JOB1, building=True, number=812, console="Compilazione per MACHINE=box4k\n"))
    build_server.add_job(Job(name=JOB2, number=5, console="Compilazione per MACHINE=other\n"))
    db = MovieDB(api_key=API_KEY)
    db.start()
    yield build_server, db
    db.stop()


@pytest.fixture
def cfg(tmp_path, monkeypatch):
    path = tmp_path / "talvo.conf"
    monkeypatch.setenv("TALVO_CONFIG", str(path))
    return path


def choose(host, plugins, name):
    from Plugins.Plugin import PluginDescriptor
    from Screens.PluginBrowser import PluginBrowser

    menu = host.session.open(PluginBrowser, plugins)
    assert name in [p.name for p in plugins.getPlugins(PluginDescriptor.WHERE_PLUGINMENU)]
    menu.select(name)
    assert host.press("OK")
    return menu


def setup_screen(host):
    screen = host.session.current_dialog
    assert type(screen).__name__ == "TalvoSetupScreen", type(screen).__name__
    return screen


def status(screen):
    return screen["status"].getText()


def go_to(host, screen, title):
    titles = [row[0] if isinstance(row[0], str) else row[0][0] for row in screen["config"].list]
    target = titles.index(title)
    while screen["config"].getCurrentIndex() != target:
        host.press("DOWN")
    # the help line follows the cursor
    assert screen["description"].text == screen.fields[target].help_text


def type_entry(host, screen, title, text):
    from Screens.VirtualKeyBoard import VirtualKeyBoard, type_text

    go_to(host, screen, title)
    host.press("OK")
    keyboard = host.session.current_dialog
    assert isinstance(keyboard, VirtualKeyBoard) and keyboard["header"].getText() == title
    type_text(host, text)
    assert host.session.current_dialog is screen


def fill_in(host, screen, build_url, movie_url, token=TOKEN, api_key=API_KEY):
    type_entry(host, screen, "Build server URL", build_url)
    type_entry(host, screen, "Build server user", USER)
    type_entry(host, screen, "API token", token)
    type_entry(host, screen, "Movie database API key", api_key)
    type_entry(host, screen, "Movie database base URL", movie_url)
    go_to(host, screen, "Time-out (seconds)")
    host.press("3")


def see_the_monitor(host, mark):
    """The monitor, opened with what the screen wrote, once its first refresh has ended."""
    assert host.run_until(lambda: type(host.session.current_dialog).__name__ == "TalvoBuildScreenInfo")
    assert host.run_until(lambda: refresh_ended(host, mark), PATIENCE)
    monitor = host.session.current_dialog
    assert [text for _, text in monitor.list] == ["BOX4K #812 - \\c00FFA500IN COMPILATION"]
    assert host.press("EXIT") and host.run_until(lambda: host.session.screen_closed(monitor))


def drawn(screen):
    return "\n".join(f"{label}: {shown}" for label, shown, _ in screen["config"].rows_drawn())


def check(host, screen):
    assert host.press("YELLOW")
    assert host.run_until(lambda: "Checking" not in status(screen), PATIENCE), status(screen)
    return status(screen)


def test_walk_through(host, plugins, servers, cfg):
    build, db = servers
    choose(host, plugins, SETUP_NAME)
    screen = setup_screen(host)
    assert "does not exist" in status(screen)
    fill_in(host, screen, build.url, db.url)

    shown = drawn(screen) + status(screen) + screen["description"].text
    assert TOKEN not in shown and API_KEY not in shown and API_KEY[-4:] in shown

    lines = check(host, screen)
    assert f"Build server: reachable, user {USER!r} accepted, both jobs found" in lines
    assert "Movie database: reachable, key accepted" in lines
    assert not cfg.exists()          # a check writes nothing

    assert host.press("GREEN")
    assert f"Saved to {cfg}" in status(screen) and "will use the new values when next opened" in status(screen)
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o600
    from Components.config import configfile
    assert configfile.saves == 0     # nothing went into the host's settings file
    done = subprocess.run([sys.executable, str(CONFIG_TOOL), "--check", "--config", str(cfg)],
                          capture_output=True, text=True, timeout=PATIENCE)
    assert done.returncode == 0, done.stdout + done.stderr

    assert host.press("RED") and host.run_until(lambda: host.session.screen_closed(screen))
    choose(host, plugins, SETUP_NAME)
    again = setup_screen(host)
    shown = drawn(again)
    assert build.url in shown and USER in shown and TOKEN not in shown and API_KEY not in shown
    assert again.fields[-1].element.value == 3
    assert host.press("EXIT") and host.run_until(lambda: host.session.screen_closed(again))

    mark = len(host.record.calls)
    choose(host, plugins, MONITOR_NAME)
    see_the_monitor(host, mark)


@pytest.mark.parametrize("what, expect", [
    ("token", f"HTTP 401 Unauthorized: user {USER!r} with this API token was refused"),
    ("dead", None),                   # the refusal, in the words the emulator allows (conftest.refused)
    ("key", "Movie database: bad API key"),
])
def test_check_names_what_is_wrong(host, plugins, servers, cfg, unused_url, what, expect):
    build, db = servers
    choose(host, plugins, SETUP_NAME)
    screen = setup_screen(host)
    fill_in(host, screen, unused_url if what == "dead" else build.url, db.url,
            token="wrong-token" if what == "token" else TOKEN,
            api_key="f" * 32 if what == "key" else API_KEY)
    lines = check(host, screen)
    if expect is None:
        expect = refused(unused_url.split("//", 1)[1])
    assert expect in lines, lines
    assert "wrong-token" not in lines and "f" * 32 not in lines


def test_check_of_a_silent_server_keeps_the_screen_answering_and_ends_with_its_close(host, plugins, servers,
                                                                                   cfg):
    build, db = servers
    build.fault("job", delay=30)
    choose(host, plugins, SETUP_NAME)
    screen = setup_screen(host)
    fill_in(host, screen, build.url, db.url)
    assert host.press("YELLOW") and "Checking" in status(screen)
    started = time.monotonic()
    assert host.press("DOWN") and host.press("UP")          # the remote still moves the cursor
    assert host.press("EXIT")        # leaving unsaved changes: the host asks first
    host.press("UP")
    host.press("OK")
    assert host.run_until(lambda: host.session.screen_closed(screen), 1.0)
    assert time.monotonic() - started < 1.0
    host.run_for(0.3)                # nothing of the check reaches the closed screen (host.check)


@pytest.mark.parametrize("entry, value, named", [
    ("Build server URL", "ftp://x", "Build server URL ([build-server] url)"),
    ("Movie database API key", "not-hex", "Movie database API key ([movie-database] api_key)"),
])
def test_a_bad_value_names_its_entry_and_writes_nothing(host, plugins, servers, cfg, entry, value, named):
    build, db = servers
    write_config(cfg, url=build.url, movie_url=db.url)
    before = cfg.read_bytes()
    choose(host, plugins, SETUP_NAME)
    screen = setup_screen(host)
    type_entry(host, screen, entry, value)
    assert host.press("GREEN")
    assert "Not saved" in status(screen) and named in status(screen)
    assert cfg.read_bytes() == before
    assert screen.fields[screen["config"].getCurrentIndex()].title == entry


@pytest.mark.parametrize("entry, kept", [
    ("API token", True),
    ("Movie database API key", True),
    ("Build server user", False),    # a text row the box types into in place, as it does
])
def test_keys_typed_on_a_secret_row_never_touch_the_secret(host, plugins, servers, cfg, entry, kept):
    from talvoconf import load

    build, db = servers
    write_config(cfg, url=build.url, movie_url=db.url)
    before = load(cfg).values
    choose(host, plugins, SETUP_NAME)
    screen = setup_screen(host)
    go_to(host, screen, entry)
    for key in ("2", "BACKSPACE", "DELETE", "7"):
        host.press(key)
    assert host.press("GREEN") and f"Saved to {cfg}" in status(screen)
    assert (load(cfg).values == before) is kept


def test_the_build_watch_entries_are_saved_and_the_watch_takes_them(host, plugins, servers, cfg, monkeypatch):
    from talvoconf import watch_settings

    build, db = servers
    write_config(cfg, url=build.url, movie_url=db.url)
    choose(host, plugins, SETUP_NAME)
    screen = setup_screen(host)
    assert "Tell me when a build ends: no" in drawn(screen) and "How often to look (minutes): 5" in drawn(screen)
    go_to(host, screen, "Tell me when a build ends")
    host.press("RIGHT")
    go_to(host, screen, "How often to look (minutes)")
    host.press("TEXT")               # a number has no keyboard, on the forks that send TEXT for it too
    assert host.session.current_dialog is screen
    host.press("0")
    assert host.press("GREEN")
    assert "Not saved" in status(screen) and "How often to look (minutes) ([build-server] notify_minutes)" in \
        status(screen) and "from 1 to 30" in status(screen)
    assert watch_settings(cfg) == (False, 5)
    host.press("1")
    host.press("2")
    assert host.press("GREEN") and f"Saved to {cfg}" in status(screen) and "a minute from now" in status(screen)
    assert watch_settings(cfg) == (True, 12)
    # The watch of this session starts again with them: a minute later it looks, every 12 minutes.
    watch = sys.modules["Plugins.Extensions.TalvoBuild.watch"]
    monkeypatch.setattr(watch, "watcher", watch.watcher)
    try:
        host.advance(60)
        assert host.run_until(lambda: watch.watcher.watch is not None and not watch.watcher.watch.looking,
                              PATIENCE)
        assert watch.watcher.minutes == 12 and len(build.requests) == 2
    finally:
        watch.watcher.stop()
    assert host.press("RED") and host.run_until(lambda: host.session.screen_closed(screen))
    choose(host, plugins, SETUP_NAME)
    again = setup_screen(host)
    assert "Tell me when a build ends: yes" in drawn(again) and "How often to look (minutes): 12" in drawn(again)


def test_monitor_entry_without_configuration_opens_the_setup_then_the_monitor(host, plugins, servers, cfg):
    build, db = servers
    choose(host, plugins, MONITOR_NAME)
    screen = setup_screen(host)
    assert "The build monitor cannot start" in status(screen) and str(cfg) in status(screen)
    fill_in(host, screen, build.url, db.url)
    assert host.press("GREEN") and f"Saved to {cfg}" in status(screen)
    # The converter is not loaded here: nothing asks for a restart.
    assert type(host.session.current_dialog).__name__ == "TalvoSetupScreen"
    mark = len(host.record.calls)
    assert host.press("RED")
    see_the_monitor(host, mark)


def test_a_loaded_converter_asks_for_a_restart(host, plugins, servers, cfg, monkeypatch):
    from Screens.MessageBox import MessageBox

    build, db = servers
    write_config(cfg, url=build.url, movie_url=db.url)
    monkeypatch.setitem(sys.modules, "Components.Converter.TalvoDescr", object())
    choose(host, plugins, SETUP_NAME)
    screen = setup_screen(host)
    go_to(host, screen, "Time-out (seconds)")
    host.press("7")
    assert host.press("GREEN")
    assert "restart it to use them" in status(screen)
    box = host.session.current_dialog
    assert isinstance(box, MessageBox)
    host.press("OK")                 # "no" is the default: the box runs on as it is
    assert host.session.current_dialog is screen and host.quit_code is None
    host.press("8")
    assert host.press("GREEN") and isinstance(host.session.current_dialog, MessageBox)
    host.press("UP")
    host.press("OK")                 # "yes": the interface restarts
    assert host.quit_code == 3


def test_power_cut_between_write_and_rename_leaves_the_old_file_whole(host, plugins, servers, cfg, monkeypatch):
    build, db = servers
    write_config(cfg, url=build.url, movie_url=db.url)
    before = cfg.read_bytes()
    choose(host, plugins, SETUP_NAME)
    screen = setup_screen(host)
    type_entry(host, screen, "Build server user", "someone-else")

    def power_cut(*args):
        raise OSError(5, "Input/output error")
    monkeypatch.setattr(os, "replace", power_cut)
    monkeypatch.setattr(os, "rename", power_cut)
    assert host.press("GREEN")
    assert "Not saved" in status(screen)
    assert cfg.read_bytes() == before
    assert [p.name for p in cfg.parent.iterdir()] == [cfg.name]
