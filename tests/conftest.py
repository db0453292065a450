"""Shared fixtures: the staged modules inside the stand-in host, against real HTTP
stand-ins of the build server and the movie database on 127.0.0.1."""

import os
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sim"))
from staging import (API_KEY, BOXES, JOB1, JOB2, MONITOR, PYROOT, ROOT, STAGE, TOKEN, USER,  # noqa: E402,F401
                     load_fresh, settle_lookups, use_staged_pictures, write_config)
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


def unused_port():
    """A port of 127.0.0.1 that nothing listens on (a connection to it is refused)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(name="unused_port")
def unused_port_fixture():
    return unused_port()


@pytest.fixture
def unused_url():
    return f"http://127.0.0.1:{unused_port()}"


def refused(host_port):
    """How the tools word a refused connection to host_port. qemu-mipsel hands a refusal back
    with this machine's errno 111, which on MIPS is not ECONNREFUSED: the client then sees a
    plain connection error, which the tools can only call a failed request."""
    if EMULATOR == "qemu-mipsel":
        return "the request failed ("
    return f"connection refused by {host_port}"


@pytest.fixture
def host(request):
    """The stand-in host; parametrized indirectly with a fork's name ("PLi", "ViX", "ATV-line")
    it takes that fork's ways."""
    h = Host(fork=getattr(request, "param", "PLi"))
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
    use_staged_pictures(mod)
    return mod
