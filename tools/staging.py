"""The staged modules, as the tests, the tools and the benchmarks load them.

`./dev build` installs the modules into build/stage as they lie on a receiver; TALVO_STAGE
names another stage (the sanitizer build's). Importing this module puts the stand-in host
(sim/host/) and the stand-in servers (sim/servers/) first on the path and the stage last: the
stand-in's `Components` and `Screens` then come first, and the host lets the stage's folders of
the same packages join them. A module is loaded afresh each time, with TALVO_CONFIG naming the
configuration file it reads at load.

    import sys; sys.path.insert(0, "<checkout>/tools")
    import staging
    monitor = staging.load_fresh(staging.MONITOR, staging.write_config(path, url=server.url))

The credentials and the job names below are those the tests, the benchmarks and the
demonstration start the stand-in servers with.
"""

import importlib.util
import os
import subprocess
import sys
import weakref
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STAGE = Path(os.environ.get("TALVO_STAGE", ROOT / "build" / "stage"))
PYROOT = STAGE / "usr" / "lib" / "enigma2" / "python"
BOXES = PYROOT / "TALVO" / "boxes"
CONFIG_TOOL = ROOT / "tools" / "talvo-config"
# The import roots of the stand-in host (enigma, Components, Screens, hostsim) and of the
# stand-in servers; an interpreter a test starts is handed them by these names.
SIM_HOST = ROOT / "sim" / "host"
SIM_SERVERS = ROOT / "sim" / "servers"

MONITOR = "usr.lib.enigma2.python.TALVO.TALVO_build"
CONVERTER = "usr.lib.enigma2.python.Components.Converter.TalvoDescr"

JOB1 = "BUILD ALL 10.6 ZUD 5.5.1"
JOB2 = "BUILD ALL 10.7 ZUD 5.6"
USER, TOKEN = "monitor", "s3cret-token"
API_KEY = "0123456789abcdef0123456789abcdef"

for _entry in (str(SIM_SERVERS), str(SIM_HOST)):
    if _entry not in sys.path:
        sys.path.insert(0, _entry)
for _entry in (str(STAGE), str(PYROOT)):
    if _entry not in sys.path:
        sys.path.append(_entry)


class NotStaged(RuntimeError):
    """The module asked for is not in the stage: it has not been built."""


class ConfigFailed(RuntimeError):
    """The configuration command refused to write the file; the message is its own."""


def write_config(path, *, url=None, user=USER, token=TOKEN, key=None, notify=None, notify_minutes=None,
                 movie_url=None, api_key=API_KEY, timeout="2"):
    """Writes the [build-server] section (with `url`; `notify` and `notify_minutes` for the build
    watch) and the [movie-database] section (with `movie_url`) of a configuration file with the
    project's own configuration command, as a user would; returns the path."""
    path = Path(path)
    if url is not None:
        args = ["--section", "build-server", "--url", url, "--user", user, "--token-stdin"]
        if key is not None:
            args += ["--key", key]
        if notify is not None:
            args += ["--notify", notify]
        if notify_minutes is not None:
            args += ["--notify-minutes", str(notify_minutes)]
        _config_tool(path, args, token)
    if movie_url is not None:
        _config_tool(path, ["--section", "movie-database", "--movie-base-url", movie_url, "--api-key-stdin",
                            "--timeout", str(timeout)], api_key)
    return path


def _config_tool(path, args, secret):
    # Under emulation each start of the target's interpreter costs a second or more: the suite
    # on a receiver's CPU names the build machine's interpreter here (TALVO_CONFIG_PYTHON). The
    # file is the same whichever writes it; the command's own tests run it on the target.
    python = os.environ.get("TALVO_CONFIG_PYTHON") or sys.executable
    done = subprocess.run([python, str(CONFIG_TOOL), "--config", str(path), *args], input=secret,
                          text=True, capture_output=True)
    if done.returncode != 0:
        raise ConfigFailed(f"the configuration command failed: {done.stderr.strip()}")


# The converter modules loaded here, each with the stand-in host it was loaded under, for
# settle_lookups (the host's skin reader loads its own). A module of a host that has closed
# may still have a lookup waiting (its pump's timer went with that host's loop): it lives on
# until the garbage collector takes it, and must not hold up the next host's settling.
_converters = weakref.WeakKeyDictionary()


def load_fresh(name, config_path):
    """A new instance of the staged extension module `name`, its body run with TALVO_CONFIG
    set to `config_path` (and put back afterwards). What the body raises comes through."""
    try:
        found = importlib.util.find_spec(name)
    except ModuleNotFoundError:   # a package on the way there is missing
        found = None
    # Run from the checkout, the source folder of the same name would do as a namespace package.
    if found is None or found.origin is None or not Path(found.origin).resolve().is_relative_to(STAGE.resolve()):
        raise NotStaged(f"{name} is not staged under {STAGE}: run ./dev build")
    module = importlib.util.module_from_spec(found)
    old = os.environ.get("TALVO_CONFIG")
    os.environ["TALVO_CONFIG"] = str(config_path)
    try:
        found.loader.exec_module(module)
    finally:
        if old is None:
            del os.environ["TALVO_CONFIG"]
        else:
            os.environ["TALVO_CONFIG"] = old
    if name == CONVERTER:
        from hostcore import runtime
        _converters[module] = None if runtime.current is None else weakref.ref(runtime.current)
    return module


def settle_lookups(host, timeout=30.0):
    """Runs the stand-in host's loop until no converter module has a lookup under way or not yet
    shown, so that what the lookups found is on the screen. False when that takes longer than
    `timeout` real seconds."""
    def modules():
        found = [m for m, under in list(_converters.items()) if under is not None and under() is host]
        by_skin = sys.modules.get("Components.Converter.TalvoDescr")
        if by_skin is not None and hasattr(by_skin, "TalvoDescr"):
            found.append(by_skin)
        return found

    return host.run_until(lambda: not any(m.TalvoDescr._lookups_pending() for m in modules()), timeout)


def use_staged_pictures(monitor):
    """Points the monitor at the stage's receiver pictures: off a receiver its own folder is
    not there."""
    monitor.IMAGE_DIR = str(BOXES) + "/"
    monitor.DEFAULT_IMAGE = monitor.join(monitor.IMAGE_DIR, "default.png")
