"""The build monitor's entry in the plugin menu, loaded from the stage the way the host loads
its plugins: listed under its name, opening the monitor with a good configuration and the
host's message box with a bad one, and leaving the monitor module alone at the host's start."""

import compileall
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest
import requests

from buildserver import Job
from conftest import JOB1, JOB2, PATIENCE, PYROOT, SIM_HOST, write_config
from refreshwatch import refresh_ended

NAME = "TALVO build monitor"
PLUGIN_DIR = PYROOT / "Plugins" / "Extensions" / "TalvoBuild"
MONITOR_IMPORT = "TALVO.TALVO_build"    # how the entry imports the monitor on a box


@pytest.fixture
def plugin_list(host, monkeypatch):
    """The host's plugin list read from the stage; the monitor module is imported afresh by
    whichever test chooses the entry."""
    from Components.PluginComponent import PluginComponent

    monkeypatch.delitem(sys.modules, MONITOR_IMPORT, raising=False)
    plugins = PluginComponent()
    plugins.readPluginList(str(PYROOT / "Plugins"))
    yield plugins
    sys.modules.pop(MONITOR_IMPORT, None)


def menu_entry(plugins):
    from Plugins.Plugin import PluginDescriptor

    entries = [p for p in plugins.getPlugins(PluginDescriptor.WHERE_PLUGINMENU) if p.name == NAME]
    assert len(entries) == 1, [p.name for p in plugins.pluginList]
    return entries[0]


@pytest.fixture
def jobs(build_server):
    build_server.add_job(Job(name=JOB1, building=True, number=812, console="Compilazione per MACHINE=box4k\n"))
    build_server.add_job(Job(name=JOB2, number=5, console="Compilazione per MACHINE=other\n"))


def open_menu(host, plugins):
    from Screens.PluginBrowser import PluginBrowser

    menu = host.session.open(PluginBrowser, plugins)
    menu.select(NAME)
    return menu


def see_the_monitor(host, mark):
    """The monitor screen opened with the host's session, once its first refresh has ended."""
    screen = host.session.current_dialog
    assert type(screen).__name__ == "TalvoBuildScreenInfo"
    assert type(screen) is sys.modules[MONITOR_IMPORT].TalvoBuildScreenInfo
    assert screen.session is host.session
    assert host.run_until(lambda: refresh_ended(host, mark), PATIENCE), "the refresh did not end"
    assert [text for _, text in screen.list] == ["BOX4K #812 - \\c00FFA500IN COMPILATION"]
    return screen


def test_listed_in_the_plugin_menu(host, plugin_list):
    entry = menu_entry(plugin_list)
    assert entry.path == str(PLUGIN_DIR) and not plugin_list.warnings
    assert NAME in open_menu(host, plugin_list).names()
    # Unknown keyword arguments of the host are ignored.
    plugin = sys.modules["Plugins.Extensions.TalvoBuild.plugin"]
    names = [p.name for p in plugin.Plugins(path=str(PLUGIN_DIR), some_future_argument=1)]
    assert names == [NAME, "TALVO setup", "TALVO build watch"]


def test_chosen_with_a_good_configuration_it_opens_the_monitor(host, plugin_list, jobs, build_server, tmp_path,
                                                               monkeypatch):
    monkeypatch.setenv("TALVO_CONFIG", str(write_config(tmp_path / "talvo.conf", url=build_server.url)))
    menu = open_menu(host, plugin_list)
    mark = len(host.record.calls)
    assert host.press("OK")
    screen = see_the_monitor(host, mark)
    assert host.press("EXIT") and host.session.screen_closed(screen)
    assert host.run_until(lambda: host.session.current_dialog is menu)


def test_unknown_keyword_arguments_are_ignored(host, plugin_list, jobs, build_server, tmp_path, monkeypatch):
    monkeypatch.setenv("TALVO_CONFIG", str(write_config(tmp_path / "talvo.conf", url=build_server.url)))
    mark = len(host.record.calls)
    menu_entry(plugin_list)(session=host.session, service=None, some_future_argument=1)
    see_the_monitor(host, mark)


SECRET_TOKEN = "c2VjcmV0LXRva2Vu"      # Base64 of "secret-token"


@pytest.mark.parametrize("content, entry", [
    (None, "does not exist"),
    ("[build-server]\nkey = abc\nurl = AAAA\nuser = AAAA\n", "[build-server] token is missing"),
    (f"[build-server]\nkey = abc\nurl = AAAA\nuser = AAAA\ntoken = {SECRET_TOKEN}!!x\n", "[build-server] token"),
    (f"no section header\ntoken = {SECRET_TOKEN}\n", "not a valid configuration"),
], ids=["missing-file", "missing-entry", "broken-entry", "not-a-configuration"])
def test_bad_configuration_opens_the_setup_screen_with_the_reason(host, plugin_list, jobs, build_server, tmp_path,
                                                                  monkeypatch, content, entry):
    cfg = tmp_path / "talvo.conf"
    if content is not None:
        cfg.write_text(content)
    monkeypatch.setenv("TALVO_CONFIG", str(cfg))
    menu = open_menu(host, plugin_list)
    assert host.press("OK")

    box = host.session.current_dialog
    assert type(box).__name__ == "TalvoSetupScreen"
    text = box["status"].getText()
    assert text.startswith("The build monitor cannot start") and str(cfg) in text and entry in text
    assert SECRET_TOKEN not in text and "secret" not in text
    assert MONITOR_IMPORT not in sys.modules and not host.crashed

    # Written afterwards (here by the command), the configuration counts the next time the
    # entry is chosen.
    assert host.press("EXIT") and host.run_until(lambda: host.session.screen_closed(box))
    assert host.run_until(lambda: host.session.current_dialog is menu)
    cfg.unlink(missing_ok=True)
    write_config(cfg, url=build_server.url)
    mark = len(host.record.calls)
    assert host.press("OK")
    see_the_monitor(host, mark)


@pytest.mark.parametrize("raises, shown", [
    ("raise ValueError('a fault of the module itself')", None),
    ("raise OSError('no space left for the fault of the module itself')", None),
    ("raise KeyError('configuration')", None),
    ("raise ModuleNotFoundError(\"No module named 'requests'\", name='requests')", "No module named 'requests'"),
], ids=["value-error", "os-error", "key-error", "no-http-client"])
def test_other_import_failures_are_not_passed_off_as_configuration(host, plugin_list, tmp_path, monkeypatch,
                                                                   raises, shown):
    from Screens.MessageBox import MessageBox

    (tmp_path / "talvo_failing_monitor.py").write_text(raises + "\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "talvo_failing_monitor", raising=False)
    plugin = sys.modules["Plugins.Extensions.TalvoBuild.plugin"]
    monkeypatch.setattr(plugin, "MONITOR_MODULE", "talvo_failing_monitor")
    entry = menu_entry(plugin_list)
    if shown is None:
        # A fault reaches the host as one, not dressed up as a configuration problem.
        with pytest.raises(Exception, match="itself|configuration"):
            entry(session=host.session)
        assert host.session.current_dialog is None
    else:
        entry(session=host.session)
        box = host.session.current_dialog
        assert type(box) is MessageBox and box.type == MessageBox.TYPE_ERROR
        text = box["text"].getText()
        assert shown in text and "talvo-config" not in text and "configuration" not in text
        host.press("OK")


def test_start_up_stays_light_and_needs_no_sources(tmp_path):
    """The host's start in a fresh interpreter, from a Python root laid out as on a box whose
    image keeps only byte code without docstrings: loading the plugin list imports neither the
    monitor module nor the HTTP client; choosing the entry does."""
    root = tmp_path / "python"
    plugin_dir = root / "Plugins" / "Extensions" / "TalvoBuild"
    shutil.copytree(PLUGIN_DIR, plugin_dir, ignore=shutil.ignore_patterns("__pycache__"))
    assert compileall.compile_dir(str(plugin_dir), legacy=True, optimize=2, quiet=1)
    for source in plugin_dir.glob("*.py"):
        source.unlink()
    (root / "TALVO").symlink_to(PYROOT / "TALVO", target_is_directory=True)
    (root / "talvoconf").symlink_to(PYROOT / "talvoconf", target_is_directory=True)

    http_client_dir = os.path.dirname(os.path.dirname(requests.__file__))
    code = textwrap.dedent(f"""
        import json, sys
        sys.path[:0] = [{str(SIM_HOST)!r}, {str(root)!r}]
        sys.path.append({http_client_dir!r})
        from hostsim import Host
        host = Host()
        from Components.PluginComponent import PluginComponent
        from Plugins.Plugin import PluginDescriptor
        plugins = PluginComponent()
        plugins.readPluginList({str(root / "Plugins")!r})
        heavy = lambda: sorted(m for m in sys.modules
                               if m.split(".")[0] in ("requests", "urllib3") or m.endswith("TALVO_build"))
        at_start = heavy()
        entries = plugins.getPlugins(PluginDescriptor.WHERE_PLUGINMENU)
        entries[0](session=host.session)
        print(json.dumps({{
            "names": [p.name for p in entries],
            "plugin_file": sys.modules["Plugins.Extensions.TalvoBuild.plugin"].__file__,
            "at_start": at_start,
            "after_choice": heavy(),
            "dialog": type(host.session.current_dialog).__name__,
            "text": host.session.current_dialog["status"].getText(),
        }}))
    """)
    env = dict(os.environ, TALVO_CONFIG=str(tmp_path / "absent.conf"))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         cwd=tmp_path, timeout=PATIENCE)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["names"] == [NAME, "TALVO setup"]
    assert seen["plugin_file"].endswith("plugin.pyc")
    assert seen["at_start"] == []
    # Chosen, the entry imports the monitor (through TALVO/ as a namespace package), which
    # imports the HTTP client before it reads the configuration that is missing here.
    assert "requests" in seen["after_choice"]
    assert seen["dialog"] == "TalvoSetupScreen" and "absent.conf does not exist" in seen["text"]
