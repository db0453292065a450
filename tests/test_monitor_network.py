"""The build monitor against a network that misbehaves before an answer can even begin: a host
that never takes the connection, a TLS handshake that never answers or drips, a name server that
never answers (in a private network namespace of its own), and a proxy from the environment
that drips what it relays. A closed screen's worker must be gone within a second in each, and
each request must end within its time-out."""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

from buildserver import BuildServer, Job
from conftest import JOB1, JOB2, MONITOR, ROOT, TOKEN, USER, load_fresh, name_proxy, write_config
from refreshwatch import refresh_ended, worker_alive

LOG = "Compilazione per MACHINE=box4k\nTempo totale per MACHINE=box4k: 2 ore e 15 minuti\n"
ROWS = ["BOX4K #812 - \\c004FC424COMPILED\\c00FFFFFF - Total time: 2h 15m - "]


def open_and_close_when(host, monitor, under_way, timeout=10):
    """Opens the screen, waits until `under_way()`, closes the screen; the seconds until its
    worker is gone."""
    host.session.open(monitor.TalvoBuildScreenInfo)
    assert host.run_until(under_way, timeout), "the refresh never got there"
    host.run_for(0.3)
    assert worker_alive()
    assert host.press("EXIT")
    closed = time.monotonic()
    assert host.run_until(lambda: not worker_alive(), 15)
    return time.monotonic() - closed


def refresh(host, monitor, timeout=60.0):
    mark = len(host.record.calls)
    started = time.monotonic()
    screen = host.session.open(monitor.TalvoBuildScreenInfo)
    assert host.run_until(lambda: refresh_ended(host, mark), timeout), "the refresh did not end"
    return screen, time.monotonic() - started


def _connecting_to(port):
    """Whether some socket of this machine is sending its SYN to `port` of the loopback."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "02" and int(fields[2].rsplit(":", 1)[1], 16) == port:
                return True
    return False


class FullListener:
    """A port whose accept queue is full: a connection to it waits for its SYN to be taken."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port))    # the queue of one

    def close(self):
        self.filler.close()
        self.sock.close()


class SilentTLS:
    """Takes connections and reads the TLS hello, then answers nothing, or drips a byte of
    a handshake record every `drip` seconds."""

    def __init__(self, drip=None):
        self.drip = drip
        self.hello = threading.Event()
        self._stop = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if conn.recv(65536):
                self.hello.set()
            # A server hello record announcing 16 KiB, sent a byte at a time.
            record = b"\x16\x03\x03\x40\x00\x02" + b"\x00" * 16384
            for i in range(len(record) if self.drip else 0):
                if self._stop.wait(self.drip):
                    return
                conn.sendall(record[i:i + 1])
            self._stop.wait()
        except OSError:
            pass

    def close(self):
        self._stop.set()
        for conn in self._conns:
            conn.close()
        self.sock.close()


# -- before the connection stands ------------------------------------------------------------

@pytest.mark.parametrize("phase", ["connecting", "tls handshake"])
def test_a_closed_screen_gives_up_before_the_connection_stands(host, tmp_path, phase):
    if phase == "connecting":
        peer = FullListener()
        url, under_way = f"http://127.0.0.1:{peer.port}", lambda: _connecting_to(peer.port)
    else:
        peer = SilentTLS()
        url, under_way = f"https://127.0.0.1:{peer.port}", peer.hello.is_set
    try:
        monitor = load_fresh(MONITOR, write_config(tmp_path / "talvo.conf", url=url))
        assert open_and_close_when(host, monitor, under_way) < 1.0
    finally:
        peer.close()


def test_a_dripping_tls_handshake_costs_about_the_time_out(tmp_path):
    peer = SilentTLS(drip=0.5)
    try:
        monitor = load_fresh(MONITOR, write_config(tmp_path / "talvo.conf", url=f"https://127.0.0.1:{peer.port}"))
        started = time.monotonic()
        assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) is None
        assert 4.5 < time.monotonic() - started < 6.5
    finally:
        peer.close()


def test_each_address_of_the_server_name_is_tried(build_server, tmp_path):
    build_server.add_job(Job(name=JOB2, number=5))
    # "localhost" may name ::1 before 127.0.0.1, where alone the stand-in listens.
    url = build_server.url.replace("127.0.0.1", "localhost")
    monitor = load_fresh(MONITOR, write_config(tmp_path / "talvo.conf", url=url))
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB2) == 5


# -- a proxy from the environment -----------------------------------------------------------

@pytest.fixture(params=["http", "https"])
def served(request, tmp_path, certificate):
    """A build server (plain, or https with a certificate the monitor trusts) with job 1 running
    the log above as its build 812, and the monitor configured for it."""
    srv = BuildServer(user=USER, token=TOKEN, tls=certificate if request.param == "https" else None).start()
    srv.add_job(Job(name=JOB1, building=True, number=812, console=LOG))
    srv.add_job(Job(name=JOB2, number=5))
    path = write_config(tmp_path / "talvo.conf", url=srv.url)
    if request.param == "https":
        with open(path, "a") as f:
            f.write(f"ca_file = {certificate[0]}\n")
    try:
        yield srv, load_fresh(MONITOR, path)
    finally:
        srv.stop()


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    from httpstub import self_signed_certificate
    return self_signed_certificate(str(tmp_path_factory.mktemp("tls")))


def test_a_refresh_through_a_proxy_shows_the_build(host, served, through_proxy):
    srv, monitor = served
    proxy = through_proxy(srv)
    screen, _ = refresh(host, monitor)
    assert [text for _, text in screen.list] == ROWS
    # Five for the build, and the running build's progressive log, which this server lacks (404).
    assert len(proxy.requests) == 6 and all(r.auth_ok for r in srv.requests)


def test_a_dripping_proxy_costs_what_a_dripping_server_costs(host, served, through_proxy):
    srv, monitor = served
    through_proxy(srv, drip=1.0)
    started = time.monotonic()
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) is None
    assert 4.5 < time.monotonic() - started < 6.5
    proxy = through_proxy(srv, drip=1.0)
    assert open_and_close_when(host, monitor, lambda: proxy.requests) < 1.0


def test_a_socks_proxy_is_named_and_not_used(host, served, monkeypatch, capsys):
    srv, monitor = served
    name_proxy(monkeypatch, "all", "socks5://user:secret@127.0.0.1:9")
    screen, _ = refresh(host, monitor)
    assert [text for _, text in screen.list] == ["Build server not reachable."] and srv.requests == []
    (line,) = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[TALVO_build]")]
    assert line.endswith(": proxy not usable (a SOCKS proxy (socks5://127.0.0.1:9) is not used)"), line


# -- a name server that never answers --------------------------------------------------------

# Runs inside `unshare -rmn`: a network namespace with only its own loopback, and a mount
# namespace in which /etc/resolv.conf and /etc/nsswitch.conf are ours. The name server of
# that resolv.conf takes every question and answers none.
IN_NAMESPACE = r"""
import ctypes, fcntl, json, os, socket, struct, sys, threading, time

work, what = sys.argv[1], sys.argv[2]
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:      # loopback up
    IFF_UP, IFF_LOOPBACK, IFF_RUNNING, SIOCSIFFLAGS = 0x1, 0x8, 0x40, 0x8914
    fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING))
libc = ctypes.CDLL(None, use_errno=True)
for name, text in (("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"),
                   ("nsswitch.conf", "hosts: files dns\n")):
    with open(os.path.join(work, name), "w") as f:
        f.write(text)
    if libc.mount(os.path.join(work, name).encode(), f"/etc/{name}".encode(), None, 4096, None) != 0:  # MS_BIND
        sys.exit(f"bind mount of /etc/{name}: {os.strerror(ctypes.get_errno())}")

asked = threading.Event()
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
def listen():
    while True:
        server.recv(4096)
        asked.set()
threading.Thread(target=listen, daemon=True).start()

from conftest import MONITOR, load_fresh
from hostsim import Host
from refreshwatch import refresh_ended, worker_alive

host = Host()
monitor = load_fresh(MONITOR, os.path.join(work, "talvo.conf"))
mark = len(host.record.calls)
started = time.monotonic()
screen = host.session.open(monitor.TalvoBuildScreenInfo)
out = {}
if what == "close":
    out["asked"] = host.run_until(asked.is_set, 10)
    host.run_for(0.3)
    out["alive"] = worker_alive()
    host.press("EXIT")
    closed = time.monotonic()
    host.run_until(lambda: not worker_alive(), 60)
    out["gone"] = time.monotonic() - closed
elif what == "exit":
    out["asked"] = host.run_until(asked.is_set, 10)
    host.run_for(0.3)
    out["alive"] = worker_alive()      # and the interpreter ends while it waits
else:
    out["ended"] = host.run_until(lambda: refresh_ended(host, mark), 120)
    out["seconds"] = time.monotonic() - started
    out["rows"] = [text for _, text in screen.list]
print(json.dumps(out))
"""


def in_private_network(tmp_path, what):
    """Runs the scenario `what` in a namespace of its own; what it found."""
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare command")
    probe = subprocess.run([unshare, "-rmn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private network namespace here: {probe.stderr.strip() or probe.returncode}")
    # Written out here: the configuration tool may be another interpreter, which the child's
    # module path would not suit.
    write_config(tmp_path / "talvo.conf", url="http://build.talvo.test:8080")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests")] + [p for p in sys.path if p]))
    done = subprocess.run([unshare, "-rmn", sys.executable, "-c", IN_NAMESPACE, str(tmp_path), what],
                          env=env, capture_output=True, text=True, timeout=180)
    assert (done.returncode, done.stderr) == (0, "")
    return json.loads(done.stdout.splitlines()[-1])


def test_a_closed_screen_gives_up_a_silent_name_lookup(tmp_path):
    found = in_private_network(tmp_path, "close")
    assert found["asked"] and found["alive"]
    assert found["gone"] < 1.0


def test_an_exit_during_a_silent_name_lookup_is_clean(tmp_path):
    found = in_private_network(tmp_path, "exit")
    assert found["asked"] and found["alive"]


@pytest.mark.long
def test_a_refresh_against_a_silent_name_server_ends_within_its_time_outs(tmp_path):
    found = in_private_network(tmp_path, "refresh")
    assert found["ended"] and found["rows"] == ["Build server not reachable."]
    # Two status queries of 10 s and two build-number queries of 5 s at most; a query that
    # comes while the resolver still works on the name waits for the same lookup, and may
    # get its failure sooner.
    assert 9.5 < found["seconds"] < 33
