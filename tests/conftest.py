"""Shared fixtures: the staged modules inside the stand-in host, against real HTTP
stand-ins of the build server and the movie database on 127.0.0.1."""

import os
import shutil
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from staging import (API_KEY, BOXES, JOB1, JOB2, MONITOR, PYROOT, ROOT, SIM_HOST, STAGE, TOKEN, USER,  # noqa: E402,F401
                     load_fresh, settle_lookups, use_staged_pictures, write_config)
from buildserver import BuildServer, Job, sample_console  # noqa: E402
from hostsim import Host  # noqa: E402
from refreshwatch import refresh_ended  # noqa: E402

# The stage is the tree a receiver gets, and a test of it compares it file by file. Where the
# interpreter writes byte code (PYTHONDONTWRITEBYTECODE unset, as on most machines), importing
# the menu entry from there would leave __pycache__ behind: byte code goes beside the stage
# instead, for this process and every interpreter a test starts. (Where it writes none, the
# caches already there are left in use: with a prefix the interpreter reads only its own.)
if not sys.dont_write_bytecode and not sys.pycache_prefix:
    sys.pycache_prefix = os.environ["PYTHONPYCACHEPREFIX"] = str(STAGE.resolve().parent / "pycache")


@pytest.fixture(scope="session", autouse=True)
def _no_byte_code_of_temporary_folders(tmp_path_factory):
    """The byte code of modules the tests write into their temporary folders goes with them."""
    yield
    if sys.pycache_prefix:
        shutil.rmtree(Path(sys.pycache_prefix) / tmp_path_factory.getbasetemp().relative_to("/"),
                      ignore_errors=True)

# The emulator the suite runs under, when ./dev test-targets runs it on a receiver's CPU
# (qemu-arm, qemu-mipsel, qemu-aarch64); empty on the build machine.
EMULATOR = os.environ.get("TALVO_EMULATOR", "")
# No test here is about the speed of one generated example: on a busy machine one may take
# longer than hypothesis's deadline without anything being wrong. Emulation is 5 to 20 times
# slower still, generating included.
settings.register_profile("steady", deadline=None)
settings.register_profile("emulated", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("emulated" if EMULATOR else "steady")


def examples(n):
    """How many examples a property test draws: `n` on the build machine; under emulation a
    fifth of it. An emulated example costs 5 to 20 times as much, and the suite runs on five
    emulated lines; what a receiver's CPU can get wrong (the sign of a char, its word size, its
    unaligned reads) shows in the first few dozen examples as well, and the build machine's
    lines draw all of them."""
    return max(20, n // 5) if EMULATOR else n

# How long a test waits for a state that an idle machine reaches within a second or two: enough
# for a busy machine or an emulator, and within the test's own time-out (120 s; ./dev
# test-targets gives an emulated test 600 s). Waiting ends as soon as the state is there.
PATIENCE = 300 if EMULATOR else 60

# The long runs (thousands of refreshes in one process) are left to ./dev test-targets, whose
# native line sets TALVO_LONG_TESTS=1: ./dev test stays a quick check.
LONG_TESTS = os.environ.get("TALVO_LONG_TESTS") == "1"


def pytest_collection_modifyitems(config, items):
    if LONG_TESTS:
        return
    skip = pytest.mark.skip(reason="long run: ./dev test-targets runs it natively (TALVO_LONG_TESTS=1)")
    for item in items:
        if item.get_closest_marker("long") is not None:
            item.add_marker(skip)


def settle(host, since, timeout=PATIENCE):
    """Runs the GUI loop until the refresh started after record position `since` has ended
    and everything it handed to the GUI thread has been carried out."""
    assert host.run_until(lambda: refresh_ended(host, since), timeout), "the refresh did not end"


def open_screen(host, monitor):
    mark = len(host.record.calls)
    screen = host.session.open(monitor.TalvoBuildScreenInfo)
    settle(host, mark)
    return screen


def next_refresh(host):
    """The clock moved on to the screen's next refresh, run until it has ended."""
    mark = len(host.record.calls)
    host.advance(60)
    settle(host, mark)


def texts(screen):
    """The texts of the screen's rows."""
    return [text for _, text in screen.list]


def native_only(why):
    """Marks a test that cannot hold under emulation: `why` says what it would ask of the emulator."""
    return pytest.mark.skipif(bool(EMULATOR), reason=f"{why}: runs natively only")


# Sockets that hold the ports unused_port() gave, for as long as the tests run.
_HELD_PORTS = []


def unused_port():
    """A port of 127.0.0.1 that nothing listens on (a connection to it is refused). The port
    stays bound to a socket that never listens: a port only looked up and let go may be taken
    by another test's server before it is used."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _HELD_PORTS.append(s)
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
    plain connection error, which the tools, as the monitor, can only quote."""
    if EMULATOR == "qemu-mipsel":
        return "no connection ([Errno 111]"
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


def name_proxy(monkeypatch, scheme, url):
    """The environment names `url` as the proxy for `scheme` ("http", "https", "all") alone."""
    for name in ("no", "all", "http", "https"):
        for variable in (f"{name}_proxy", f"{name.upper()}_PROXY"):
            monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv(f"{scheme}_proxy", url)
    monkeypatch.setenv(f"{scheme.upper()}_PROXY", url)


@pytest.fixture
def through_proxy(monkeypatch):
    """proxied(server, drip=None) -> the proxy that the environment now names for the server's
    scheme; nothing bypasses it."""
    from proxy import Proxy
    proxies = []

    def proxied(server, drip=None):
        proxy = Proxy(drip=drip).start()
        proxies.append(proxy)
        name_proxy(monkeypatch, server.url.split(":", 1)[0], proxy.url)
        return proxy

    yield proxied
    for proxy in proxies:
        proxy.stop()
