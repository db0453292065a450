"""What the benchmarks measure alike: how late a thread that wants the interpreter lock gets it,
how long each main-loop callback holds the GUI thread, one refresh of the monitor screen, and a
measurement run in a child of its own (in a private network namespace for the case of a name
server that never answers)."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import staging  # noqa: E402  (also puts the stand-in host and servers on the path)

import netns  # noqa: E402

RESOLVER = "resolver"   # the case whose child runs with a name server that never answers


class Ticker(threading.Thread):
    """Wants the interpreter lock every millisecond; notes how late it got it."""

    def __init__(self):
        super().__init__(daemon=True)
        self.worst = 0.0
        self.running = True

    def run(self):
        while self.running:
            before = time.perf_counter()
            time.sleep(0.001)
            self.worst = max(self.worst, time.perf_counter() - before - 0.001)

    def stop(self):
        self.running = False
        self.join()


def timed_callbacks(enigma, counts=lambda timer: True):
    """From now on, how long each callback of the host's timers holds the GUI thread, in
    seconds, for the timers `counts`: the list the times are appended to."""
    holds = []
    activate = enigma.eTimer._activate

    def timed(timer, loop):
        start = time.perf_counter()
        try:
            return activate(timer, loop)
        finally:
            if counts(timer):
                holds.append(time.perf_counter() - start)

    enigma.eTimer._activate = timed
    return holds


@contextmanager
def monitor_in_host(url, cfg):
    """A fresh stand-in host and the monitor loaded in it for the build server at `url` (its
    configuration written to `cfg`), with the stage's pictures; the host closed after."""
    from hostsim import Host

    host = Host()
    try:
        monitor = staging.load_fresh(staging.MONITOR, staging.write_config(cfg, url=url))
        staging.use_staged_pictures(monitor)
        yield host, monitor
    finally:
        host.close()


def refresh(host, start):
    """Calls `start()` (which opens the screen, or moves the clock on to its next refresh) and
    runs the host until that refresh has ended, a Ticker running meanwhile: the refresh's
    seconds, the ticker's worst wait, and what `start` returned."""
    from refreshwatch import refresh_ended

    ticker = Ticker()
    ticker.start()
    time.sleep(0.05)
    mark = len(host.record.calls)
    started = time.perf_counter()
    result = start()
    if not host.run_until(lambda: refresh_ended(host, mark), 600):
        raise SystemExit("the refresh did not end")
    seconds = time.perf_counter() - started
    ticker.stop()
    return seconds, ticker.worst, result


def close_and_check(host, screen):
    """Closes the screen and has the stand-in host check that nothing was left wrong."""
    screen.close()
    host.run_for(0.01)
    host.check()


def silent_name_server():
    """A name server on the loopback's port 53 that takes the questions and answers none (in
    the child's private network namespace); the caller closes it."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    return server


def helper(script):
    """The command that runs `script` again in a child, and its environment: the same
    interpreter, which sees the same packages as this process (tools/py adds Debian's)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return [sys.executable, str(Path(script).resolve())], env


def cases_here(cases):
    """`cases` less the resolver case where no private network namespace can be had, said so."""
    cases = list(cases)
    if RESOLVER in cases and (why := netns.refusal()) is not None:
        print(f"case '{RESOLVER}' left out: {why}")
        cases.remove(RESOLVER)
    return cases


def measure_in_child(script, args, case, scratch, what, env=None):
    """Runs `script --measure --case CASE ARGS...` with tools/py, in a private network
    namespace with a silent name server for the resolver case; the JSON of its last line."""
    command = [str(ROOT / "tools" / "py"), str(script), "--measure", "--case", case, *args]
    if case == RESOLVER:
        command = netns.wrap(command, "nameserver 127.0.0.1\n", scratch)
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"measuring {what} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])
