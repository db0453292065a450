"""The build-server client against a stand-in server that misbehaves: answers without end,
too large or cut short, JSON nested beyond any use, a server that drips a byte a second,
credentials outside Latin-1, https with a certificate of its own; what each failed refresh
says in the host's log; and a closed screen giving up its exchange at once."""

import configparser
import os
import platform
import re
import subprocess
import threading
import time

import pytest

import log_oracle
from buildserver import BuildServer, Job
from conftest import JOB1, JOB2, MONITOR, PATIENCE, TOKEN, USER, load_fresh, native_only, texts, write_config
from refreshwatch import refresh_ended, worker_alive

LOG = "\n".join([
    "[2024-05-01 10:19:40] Compilazione per MACHINE=box4k",
    "[2024-05-01 10:19:41] Compilazione per MACHINE=tuner-x2",
    "[2024-05-01 12:34:56] Tempo totale per MACHINE=box4k: 2 ore e 15 minuti",
    "[2024-05-01 12:34:56] MACHINE=box4k terminata il 2024-05-01 12:34:56",
]) + "\n"
ROWS = ["BOX4K #812 - \\c004FC424COMPILED\\c00FFFFFF - Total time: 2h 15m - 2024-05-01 12:34:56",
        "TUNER-X2 #812 - \\c00FFA500IN COMPILATION"]
DEEP = b"[" * 100_000 + b"]" * 100_000


@pytest.fixture
def jobs(build_server):
    """Job 1 running with the log above as its build 812; job 2 idle."""
    return (build_server.add_job(Job(name=JOB1, building=True, number=812, console=LOG)),
            build_server.add_job(Job(name=JOB2, number=5)))


def refresh(host, monitor, timeout=PATIENCE):
    mark = len(host.record.calls)
    screen = host.session.open(monitor.TalvoBuildScreenInfo)
    assert host.run_until(lambda: refresh_ended(host, mark), timeout), "the refresh did not end"
    return screen


def log_lines(capsys):
    return [line for line in capsys.readouterr().out.splitlines() if line.startswith("[TALVO_build]")]


# -- bounded answers -------------------------------------------------------------------------

@pytest.mark.parametrize("fault", [
    dict(endless=b'{"building": true, "pad": "' + b"x" * 65536),
    dict(body=b'{"building": true, "pad": "' + b"x" * (5 << 20) + b'"}'),
    dict(body=DEEP),
    dict(json={"building": True}, cut=5),
], ids=["endless", "over-4-MiB", "nested-100000-deep", "cut-short"])
@native_only("bounds of a few seconds that the emulator stretches")
def test_bad_json_answers_are_failed_requests(monitor, jobs, build_server, fault):
    build_server.fault("lastBuild", JOB1, **fault)
    build_server.fault("job", JOB1, **fault)
    started = time.monotonic()
    assert monitor.is_job_running(JOB1) is False
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) is None
    assert time.monotonic() - started < 5


@native_only("512 MiB through the emulator")
def test_an_endless_console_log_ends_the_request_before_it_fills_memory(host, monitor, jobs, build_server, capsys):
    build_server.fault("console", JOB1, endless=b"NOTE: Running task 1 of 5120 (do_compile)\n" * 1500)
    resident = _Resident()
    screen = refresh(host, monitor)
    assert texts(screen) == ["No receiver in compilation."]
    assert any("too large (over 512 MiB)" in line and "consoleText" in line for line in log_lines(capsys))
    assert resident.peak_growth() < 64 << 20


@native_only("200 MB through the emulator")
def test_a_model_name_of_100_mb_is_cut_before_any_row_is_built(host, monitor, jobs, build_server):
    limit = 256
    name = b"a" * (100 << 20)
    jobs[0].console = (b"Compilazione per MACHINE=" + name + b"\nCompilazione per MACHINE=box4k\n"
                       b"Tempo totale per MACHINE=" + name + b": 3 ore e 5 minuti\n")
    gaps = _LoopGaps(host)
    resident = _Resident()
    screen = refresh(host, monitor, timeout=60)
    expected = ["A" * limit + " #812 - \\c004FC424COMPILED\\c00FFFFFF - Total time: 3h 5m - ",
                "BOX4K #812 - \\c00FFA500IN COMPILATION"]
    assert [len(text) for text in texts(screen)] == [len(text) for text in expected]
    assert texts(screen) == expected
    assert screen.list[0][0] == monitor.DEFAULT_IMAGE
    assert resident.peak_growth() < 64 << 20
    assert gaps.longest < 0.1


class _LoopGaps:
    """The longest the stand-in host's GUI loop went between two of its turns."""

    def __init__(self, host):
        self.longest, self._last, turn = 0.0, None, host._pass

        def timed(target):
            now = time.monotonic()
            if self._last is not None:
                self.longest = max(self.longest, now - self._last)
            self._last = now
            turn(target)
        host._pass = timed


class _Resident:
    """Peak resident memory of this process from now on, where the kernel lets us reset it."""

    def __init__(self):
        self.start = self._status("VmRSS")
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            self.ok = True
        except OSError:
            self.ok = False

    @staticmethod
    def _status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def peak_growth(self):
        # AddressSanitizer keeps freed memory in quarantine: resident size tells nothing there.
        if not self.ok or "libasan" in os.environ.get("LD_PRELOAD", ""):
            return 0
        return self._status("VmHWM") - self.start


# -- what a failed refresh says --------------------------------------------------------------

@pytest.mark.parametrize("endpoint, fault, rows, says", [
    ("job", dict(status=503), ["No receiver in compilation."], "api/json: HTTP 503 Service Unavailable"),
    ("record", dict(status=404), ["Build Error #812"], "812/api/json: HTTP 404 Not Found"),
    ("record", dict(body=b"<html>not json"), ["No receiver in compilation."], "812/api/json: answer is not valid JSON"),
    ("record", dict(body=DEEP), ["No receiver in compilation."], "answer is not usable JSON (nested too deeply)"),
    ("record", dict(body=b"[" + b"0," * (3 << 20) + b"0]"), ["No receiver in compilation."],
     f"812/api/json: answer too large ({(3 << 21) + 3} bytes announced, over 4 MiB)"),
    ("console", dict(cut=7), ["No receiver in compilation."],
     f"812/consoleText: answer cut short (7 of {len(LOG.encode())} bytes)"),
    ("console", dict(status=500), ["No receiver in compilation."], "812/consoleText: HTTP 500 Internal Server Error"),
    ("console", dict(drop=True), ["No receiver in compilation."], "812/consoleText: connection closed by the server"),
    ("job", dict(json={"lastBuild": None}), ["No receiver in compilation."],
     "refresh failed: TypeError: 'NoneType' object is not subscriptable"),
])
@native_only("bounds of a few seconds that the emulator stretches")
def test_each_failed_refresh_writes_one_line_naming_what_failed(host, monitor, jobs, build_server, capsys,
                                                                 endpoint, fault, rows, says):
    build_server.fault(endpoint, JOB1, **fault)
    screen = refresh(host, monitor)
    assert texts(screen) == rows
    lines = log_lines(capsys)
    assert len(lines) == 1 and says in lines[0], lines
    assert lines[0].startswith("[TALVO_build] refresh failed: ")
    assert TOKEN not in lines[0]
    assert screen.timer.isActive()


def test_an_unreachable_server_is_named_and_a_good_refresh_says_nothing(host, monitor, jobs, capsys, unused_url):
    refresh(host, monitor).close()
    host.run_for(0.05)
    assert log_lines(capsys) == []
    monitor.JENKINS_URL = unused_url.replace("http://", "http://" + USER + ":" + TOKEN + "@")
    screen = refresh(host, monitor)
    assert texts(screen) == ["Build server not reachable."]
    (line,) = log_lines(capsys)
    head = f"[TALVO_build] refresh failed: GET {unused_url}/job/{JOB2}/api/json: "
    # qemu-mipsel hands MIPS programs the host's errno for a refused connection.
    refused = ("connection refused", "no connection ([Errno 111]") if platform.machine().startswith("mips") \
        else ("connection refused",)
    assert line.startswith(head) and line[len(head):].startswith(refused), line


# -- the bridge to the HTTP client ------------------------------------------------------------

def _without_member_of_instances(monkeypatch, cls, member):
    init = cls.__init__

    def init_without(self, *args, **kwargs):
        init(self, *args, **kwargs)
        self.__dict__.pop(member, None)
    monkeypatch.setattr(cls, "__init__", init_without)


# What the bridge (host/http_bridge.cpp) overrides, sets or reads of urllib3 that urllib3 does
# not document: (module, class or function, member; "()" marks a member of its instances).
BRIDGED = [("urllib3.connection", "HTTPConnection", "_new_conn"),
           ("urllib3.connection", "HTTPConnection", "()._dns_host"),
           ("urllib3.connection", "HTTPConnection", "().socket_options"),
           ("urllib3.connection", "HTTPConnection", "().source_address"),
           ("urllib3.connection", "DummyConnection", None),
           ("urllib3.connectionpool", "HTTPConnectionPool", "ConnectionCls"),
           ("urllib3.poolmanager", "PoolManager", "().pool_classes_by_scheme"),
           ("urllib3.util.connection", "allowed_gai_family", None)]


@pytest.mark.parametrize("module_name, name, member", BRIDGED,
                         ids=lambda v: v or "")
def test_each_private_name_of_the_http_client_the_bridge_needs(tmp_path, build_server, capsys, monkeypatch,
                                                               module_name, name, member):
    import importlib

    import urllib3
    mod = importlib.import_module(module_name)
    shown = f"{module_name}.{name}" + ("" if not member else member if member.startswith("()") else "." + member)
    # This release has it: a later one that moves it fails here, naming it.
    owner = getattr(mod, name, None)
    if member and member.startswith("()"):
        instance = owner("localhost") if name == "HTTPConnection" else owner()
        assert hasattr(instance, member[3:]), f"urllib3 {urllib3.__version__} has no {shown}"
        _without_member_of_instances(monkeypatch, owner, member[3:])
    elif member:
        assert member in vars(owner), f"urllib3 {urllib3.__version__} has no {shown}"
        monkeypatch.delattr(owner, member)
    else:
        assert owner is not None, f"urllib3 {urllib3.__version__} has no {shown}"
        monkeypatch.delattr(mod, name)
    # Without it, the module's load says so in the host's log, and each request fails naming it.
    capsys.readouterr()
    monitor = load_fresh(MONITOR, write_config(tmp_path / "talvo.conf", url=build_server.url))
    missing = f"urllib3 {urllib3.__version__} has no {shown}"
    assert capsys.readouterr().out.splitlines() == [
        f"[TALVO_build] requests cannot be bounded, and none is made: {missing}"]
    with pytest.raises(RuntimeError, match=re.escape(missing)):
        monitor.is_job_running(JOB1)
    assert build_server.requests == []


def test_credentials_outside_latin1_are_sent_as_utf8(monitor, jobs, build_server):
    build_server.user, build_server.token = "операто́р", "tök€n-🔑"
    monitor.JENKINS_USER, monitor.JENKINS_API_TOKEN = build_server.user, build_server.token
    assert monitor.is_job_running(JOB1) is True
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB2) == 5
    assert [(r.user, r.auth_ok) for r in build_server.requests] == [(build_server.user, True)] * 2


# -- time ------------------------------------------------------------------------------------

@pytest.mark.parametrize("where", ["whole answer", "body only"])
def test_a_server_dripping_a_byte_a_second_costs_about_the_time_out(monitor, jobs, build_server, where):
    drip = dict(drip=1.0) if where == "whole answer" else dict(drip=1.0, drip_after=20)
    build_server.fault("job", JOB1, **drip)
    started = time.monotonic()
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) is None
    assert 4.5 < time.monotonic() - started < 8


def test_a_slow_but_steady_answer_is_not_given_up(monitor, jobs, build_server):
    # 21 KB at 3 KiB/s, three times the 1 KiB/s below which a transfer is given up: it takes
    # longer than the 5 s time-out, and it is not the time-out that counts but the speed.
    jobs[0].extra_job = {"pad": "x" * 21000}
    build_server.fault("job", JOB1, drip=1 / 3072, drip_after=0)
    started = time.monotonic()
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) == 812
    assert time.monotonic() - started > 6


@pytest.mark.parametrize("endpoint, fault", [
    ("lastBuild", dict(delay=30)),
    ("record", dict(delay=30)),
    ("console", dict(delay=30)),
    ("console", dict(drip=0.5, drip_after=40)),
    ("console", dict(endless=b"x" * 100 + b"\n", drip=1 / (4 << 20))),   # 4 MiB/s: far from its end at 512 MiB
])
@native_only("bounds of a few seconds that the emulator stretches")
def test_a_closed_screen_gives_up_its_exchange_within_a_second(host, monitor, jobs, build_server, endpoint, fault):
    build_server.fault(endpoint, JOB1, **fault)
    host.session.open(monitor.TalvoBuildScreenInfo)
    assert host.run_until(lambda: build_server.requests_for(endpoint, JOB1), PATIENCE)
    host.run_for(0.3)
    assert worker_alive()
    assert host.press("EXIT")
    closed = time.monotonic()
    assert host.run_until(lambda: not worker_alive(), PATIENCE)
    assert time.monotonic() - closed < 1.0
    host.run_for(0.1)
    assert threading.active_count() < 20


# -- the log as it arrives -------------------------------------------------------------------

@pytest.mark.parametrize("content_type, data", [
    ("text/plain; charset=utf-8", LOG.encode()),
    ("text/plain; charset=utf-16", LOG.replace("tuner-x2", "tuner-ß٣").encode("utf-16")),
    ("text/plain; charset=iso-8859-1", LOG.replace("tuner-x2", "straße").encode("utf-8")),
    ("text/plain", LOG.replace("tuner-x2", "straße").encode("utf-8")),
    ("text/plain; charset=cp1252", LOG.replace("tuner-x2", "tuner-ÿ").encode("cp1252")),
    ("application/octet-stream", LOG.replace("tuner-x2", "straße").encode("utf-8")),
    ("text/plain; charset=no-such-set", LOG.replace("tuner-x2", "straße").encode("utf-8")),
])
def test_the_log_is_read_in_the_character_set_its_answer_declares(host, monitor, jobs, content_type, data):
    import requests.utils

    jobs[0].console, jobs[0].console_type = data, content_type
    screen = refresh(host, monitor)
    charset = requests.utils.get_encoding_from_headers({"content-type": content_type})
    try:
        console = data.decode(charset or "utf-8", errors="replace")
    except LookupError:
        console = data.decode("utf-8", errors="replace")
    assert screen.list == log_oracle.rows(console, 812, monitor.IMAGE_DIR, monitor.DEFAULT_IMAGE)


def test_a_compressed_log_and_lines_across_every_piece_boundary(host, monitor, jobs, build_server):
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    screen = refresh(host, monitor)
    screen.JOB_NAME = JOB1
    body = ("Compilazione per MACHINE=straße_٣\r\nTempo totale per MACHINE=straße_٣: ٠٢ ore e 5 minuti\r\n"
            "MACHINE=straße_٣ terminata il 2024-05-01 12:34:56\r\n").encode() + b"\xff\x00" + LOG.encode()

    @settings(max_examples=40, deadline=None, suppress_health_check=list(HealthCheck))
    @given(st.integers(0, len(body)), st.booleans())
    def check(split, gzip):
        # Whatever the size of the pieces the client reads, one of them ends at `split`.
        padded = b"\n" * (65536 * 2 - split) + body
        jobs[0].console = padded
        if gzip:
            build_server.fault("console", JOB1, gzip=True, times=1)
        screen.parse_build_data({"lastBuild": {"number": 812}})
        expected = log_oracle.rows(padded.decode("utf-8", "replace"), 812, monitor.IMAGE_DIR,
                                   monitor.DEFAULT_IMAGE)
        assert screen.list == expected

    check()


# -- https with a certificate of its own -----------------------------------------------------

@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "server.pem", folder / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


@pytest.fixture
def https_server(certificate):
    srv = BuildServer(user=USER, token=TOKEN, tls=certificate)
    srv.start()
    srv.add_job(Job(name=JOB1, building=True, number=812, console=LOG))
    srv.add_job(Job(name=JOB2, number=5))
    try:
        yield srv
    finally:
        srv.stop()


def _with_ca_file(path, ca_file):
    cfg = configparser.ConfigParser(interpolation=None)
    cfg.read(path)
    cfg["build-server"]["ca_file"] = str(ca_file)
    with open(path, "w") as f:
        cfg.write(f)
    return path


@pytest.mark.parametrize("trusted", [True, False])
def test_https_server_with_its_own_certificate(host, tmp_path, https_server, certificate, capsys, trusted):
    assert https_server.url.startswith("https://")
    path = write_config(tmp_path / "talvo.conf", url=https_server.url)
    if trusted:
        _with_ca_file(path, certificate[0])
    monitor = load_fresh(MONITOR, path)
    screen = refresh(host, monitor)
    if trusted:
        assert texts(screen) == ROWS
        assert log_lines(capsys) == []
    else:
        assert texts(screen) == ["Build server not reachable."]
        (line,) = log_lines(capsys)
        assert "certificate not trusted" in line and https_server.url in line


def test_a_ca_file_that_is_not_there_fails_the_import_naming_the_entry(host, tmp_path, build_server):
    path = _with_ca_file(write_config(tmp_path / "talvo.conf", url=build_server.url), tmp_path / "missing.pem")
    with pytest.raises(ValueError, match=r"\[build-server\] ca_file names no file"):
        load_fresh(MONITOR, path)
