"""The stand-in servers as a command of their own: the configuration it writes points the
monitor and the configuration check at them, the sample build stands as asked, and Ctrl-C
ends it cleanly."""

import os
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest
import requests

from conftest import JOB1, MONITOR, PATIENCE, ROOT, TOKEN, USER, load_fresh, native_only, use_staged_pictures
from refreshwatch import refresh_ended

SERVE = [str(ROOT / "tools" / "py"), str(ROOT / "tools" / "serve")]


class Serve:
    """tools/serve running, its output collected as it comes."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(SERVE + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, cwd=ROOT)
        self.lines = []
        self._reader = threading.Thread(target=lambda: self.lines.extend(iter(self.proc.stdout.readline, "")),
                                        daemon=True)
        self._reader.start()

    def wait_line(self, text, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.lines):
            assert time.monotonic() < deadline and self.proc.poll() is None, "".join(self.lines)
            time.sleep(0.02)
        return next(line for line in self.lines if text in line)

    def interrupt(self, timeout=PATIENCE):
        self.proc.send_signal(signal.SIGINT)
        rc = self.proc.wait(timeout)
        self._reader.join(5)
        return rc, "".join(self.lines), self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def serve():
    started = []

    def start(*args):
        started.append(Serve(*args))
        return started[-1]
    yield start
    for s in started:
        s.kill()


def url_of(line):
    return re.search(r"http://127\.0\.0\.1:\d+", line)[0]


@native_only("bounds of a few seconds that the emulator stretches")
def test_the_configuration_it_prints_points_the_monitor_at_a_failed_build(serve, host, tmp_path):
    cfg = tmp_path / "talvo.conf"
    s = serve("--port", "0", "--build", "failed", "--config", str(cfg), "--quiet")
    url = url_of(s.wait_line("stand-in build server"))
    s.wait_line("Ctrl-C ends")
    assert url_of(s.wait_line("stand-in movie database")) != url
    assert stat.S_IMODE(os.stat(cfg).st_mode) == 0o600
    assert f"user {USER}, API token {TOKEN}" in "".join(s.lines)

    check = subprocess.run([sys.executable, str(ROOT / "tools" / "talvo-config"), "--check", "--config", str(cfg)],
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    assert f"build server, job '{JOB1}': ok, last build #812" in check.stdout

    monitor = load_fresh(MONITOR, cfg)
    use_staged_pictures(monitor)
    assert monitor.JENKINS_URL == url
    mark = len(host.record.calls)
    screen = host.session.open(monitor.TalvoBuildScreenInfo)
    assert host.run_until(lambda: refresh_ended(host, mark), PATIENCE)
    assert screen.list[-1][1] == "COMBO2 #812 - \\c00FF0000FAILED"
    assert screen["build_summary"].getText().startswith(f"{JOB1} #812 - failed - 3 of 4 compiled - ")

    rc, out, err = s.interrupt()
    assert (rc, err) == (0, "")
    # The servers ran in that process, which has ended. (Asking their port again proves
    # nothing: beside another suite, one of its servers may have been given it by now.)
    assert out.splitlines()[-1] == "the stand-in servers have stopped"


def test_a_running_sample_moves_on_at_each_refresh_and_each_request_is_shown(serve, tmp_path):
    s = serve("--port", "0", "--config", str(tmp_path / "talvo.conf"))
    url = url_of(s.wait_line("stand-in build server"))
    s.wait_line("requests as they come")
    logs = [requests.get(f"{url}/job/{JOB1}/812/consoleText", auth=(USER, TOKEN), timeout=5).text for _ in range(3)]
    assert ["MACHINE=ultra8k" in log for log in logs] == [False, True, True]
    assert logs[-1].endswith("Finished: SUCCESS\n") and not logs[0].endswith("Finished: SUCCESS\n")
    assert requests.get(f"{url}/job/{JOB1}/lastBuild/api/json", auth=(USER, TOKEN), timeout=5).json()["building"] is False
    s.wait_line(f"GET /job/{JOB1}/lastBuild/api/json")
    assert sum(f"GET /job/{JOB1}/812/consoleText" in line for line in s.lines) == 3
    assert s.interrupt()[0] == 0


def test_a_port_that_is_taken_is_one_line(serve, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        s = serve("--port", str(port), "--config", str(tmp_path / "talvo.conf"))
        assert s.proc.wait(PATIENCE) == 2
        err = s.proc.stderr.read()
    assert err.startswith(f"serve: the build server cannot listen on 127.0.0.1:{port}: ") and err.count("\n") == 1
    assert "Traceback" not in err
