"""Shared fixtures: the staged modules inside the stand-in host, against real HTTP
stand-ins of the build server and the movie database on 127.0.0.1."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

ROOT = Path(__file__).resolve().parent.parent
STAGE = Path(os.environ.get("TALVO_STAGE", ROOT / "build" / "stage"))
PYROOT = STAGE / "usr" / "lib" / "enigma2" / "python"
BOXES = PYROOT / "TALVO" / "boxes"
CONFIG_TOOL = ROOT / "tools" / "talvo-config"

for entry in (str(ROOT / "sim"), str(STAGE), str(PYROOT)):
    if entry not in sys.path:
        sys.path.insert(0 if entry.endswith("sim") else len(sys.path), entry)

from buildserver import BuildServer, Job, sample_console  # noqa: E402
from hostsim import Host  # noqa: E402

# The emulator the suite runs under, when ./dev test-targets runs it on a receiver's CPU
# (qemu-arm, qemu-mipsel, qemu-aarch64); empty on the build machine.
EMULATOR = os.environ.get("TALVO_EMULATOR", "")
# Emulation is 5 to 20 times slower: a generated example may take longer than hypothesis's
# deadline without anything being wrong.
settings.register_profile("emulated", deadline=None, suppress_health_check=[HealthCheck.too_slow])
if EMULATOR:
    settings.load_profile("emulated")

MONITOR = "usr.lib.enigma2.python.TALVO.TALVO_build"
JOB1 = "BUILD ALL 10.6 ZUD 5.5.1"
JOB2 = "BUILD ALL 10.7 ZUD 5.6"
USER, TOKEN = "monitor", "s3cret-token"
API_KEY = "0123456789abcdef0123456789abcdef"


def write_config(path, *, url=None, user=USER, token=TOKEN, key=None,
                 movie_url=None, api_key=API_KEY, timeout="2"):
    """Writes a configuration file with the project's own configuration command."""
    path = Path(path)
    if url is not None:
        args = ["--config", str(path), "--section", "build-server", "--url", url, "--user", user, "--token-stdin"]
        if key is not None:
            args += ["--key", key]
        subprocess.run([sys.executable, str(CONFIG_TOOL), *args], input=token, text=True, check=True,
                       capture_output=True)
    if movie_url is not None:
        args = ["--config", str(path), "--section", "movie-database", "--movie-base-url", movie_url,
                "--api-key-stdin", "--timeout", str(timeout)]
        subprocess.run([sys.executable, str(CONFIG_TOOL), *args], input=api_key, text=True, check=True,
                       capture_output=True)
    return path


def load_fresh(name, config_path):
    """A new instance of a staged extension module, its body run with `config_path`."""
    old = os.environ.get("TALVO_CONFIG")
    os.environ["TALVO_CONFIG"] = str(config_path)
    try:
        spec = importlib.util.find_spec(name)
        assert spec is not None, f"{name} is not staged under {STAGE}: run ./dev build"
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    finally:
        if old is None:
            del os.environ["TALVO_CONFIG"]
        else:
            os.environ["TALVO_CONFIG"] = old


@pytest.fixture
def host():
    h = Host()
    try:
        yield h
        h.check()
    finally:
        h.close()


@pytest.fixture
def build_server():
    srv = BuildServer(user=USER, token=TOKEN)
    srv.start()
    try:
        yield srv
    finally:
        srv.stop()


@pytest.fixture
def monitor(tmp_path, build_server, host):
    """The build monitor module, configured for the stand-in build server, with the
    pictures of the stage (IMAGE_DIR points at the staged boxes folder)."""
    cfg = write_config(tmp_path / "talvo.conf", url=build_server.url)
    mod = load_fresh(MONITOR, cfg)
    mod.IMAGE_DIR = str(BOXES) + "/"
    mod.DEFAULT_IMAGE = mod.join(mod.IMAGE_DIR, "default.png")
    return mod
