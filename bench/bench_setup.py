#!/usr/bin/env python3
"""How long the setup screen's check holds the interface: each key press (the yellow key that
starts it, the arrows pressed while it runs) and each main-loop callback until its lines are
shown, and the longest gap of a 1 ms GUI-thread ticker meanwhile (the interpreter lock the
check's worker holds counts there; "idle" is the same ticker's longest gap for a second before
the check, what the machine itself costs), how long the check took, and how long after the
screen's close a second check's worker was gone, on each fork's ways, for

    silent      a build server and a movie database that take the request and never answer
    resolver    a name server that never answers (a private network namespace, as
                bench_zap.py makes one; left out with the reason where that is not allowed)

and with the HTTP client not yet loaded (the check asks with the standard library's) or loaded
already (--loaded: the monitor or the converter has imported requests; the check uses it).
Run it with PYTHONDONTWRITEBYTECODE set and unset: without byte code every first import
compiles its sources.

    tools/py bench/bench_setup.py [--fork PLi|ViX|ATV-line] [--case silent|resolver] [--loaded]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "sim" / "servers"))
import netns  # noqa: E402

CASES = ("silent", "resolver")
FORKS = ("PLi", "ViX", "ATV-line")


def ticker_gap(host, seconds):
    gap, last, end = 0.0, time.perf_counter(), time.perf_counter() + seconds
    while time.perf_counter() < end:
        host.run_for(0.001)
        now = time.perf_counter()
        gap, last = max(gap, now - last), now
    return gap


def worker_alive():
    return any(t.name == "talvo-setup-check" for t in threading.enumerate())


def measure(fork, case, loaded):
    sys.path.insert(0, str(ROOT / "tests"))
    import conftest as c
    import enigma
    from buildserver import BuildServer, Job
    from hostsim import Host
    from moviedb import MovieDB

    holds = []
    activate = enigma.eTimer._activate

    def timed(self, loop):
        start = time.perf_counter()
        try:
            return activate(self, loop)
        finally:
            holds.append(time.perf_counter() - start)

    enigma.eTimer._activate = timed
    if loaded:
        import requests  # noqa: F401
    host = Host(fork=fork)
    keep = []
    with tempfile.TemporaryDirectory() as tmp, MovieDB(api_key=c.API_KEY) as db:
        build = BuildServer(user=c.USER, token=c.TOKEN)
        build.start()
        build.add_job(Job(name=c.JOB1, number=1))
        build_url, movie_url = build.url, db.url
        if case == "silent":
            build.fault("job", delay=3600)
            db.fault("search", delay=3600)
        else:
            name_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            name_server.bind(("127.0.0.1", 53))          # takes the questions, answers none
            keep.append(name_server)
            build_url = "http://jenkins.example:%s" % build.url.rsplit(":", 1)[1]
            movie_url = "http://moviedb.example:%s" % db.url.rsplit(":", 1)[1]
        cfg = c.write_config(Path(tmp) / "talvo.conf", url=build_url, movie_url=movie_url, timeout="5")
        os.environ["TALVO_CONFIG"] = str(cfg)
        from Plugins.Extensions.TalvoBuild.setupscreen import TalvoSetupScreen
        screen = host.session.open(TalvoSetupScreen)
        presses = []

        def press(key):
            start = time.perf_counter()
            host.press(key)
            presses.append(time.perf_counter() - start)

        idle = ticker_gap(host, 1.0)
        holds.clear()
        started = time.perf_counter()
        press("YELLOW")
        gap, last = 0.0, time.perf_counter()
        while "Checking" in screen["status"].getText() and time.perf_counter() - started < 60:
            host.run_for(0.001)
            now = time.perf_counter()
            gap, last = max(gap, now - last), now
            if len(presses) < 40 and now - started > 0.1 * len(presses):
                press("DOWN" if len(presses) % 2 else "UP")
        took = time.perf_counter() - started
        lines = screen["status"].getText().splitlines()
        callback = max(holds or [0])
        # A second check, and the screen closed while it waits.
        host.press("YELLOW")
        host.run_for(0.5)
        assert worker_alive(), "the second check did not start"
        closed = time.perf_counter()
        host.press("EXIT")
        while worker_alive() and time.perf_counter() - closed < 30:
            host.run_for(0.01)
        gone = time.perf_counter() - closed
        print(json.dumps({"press": max(presses) * 1e3, "callback": callback * 1e3, "gap": gap * 1e3,
                          "idle": idle * 1e3, "took": took, "gone": gone, "lines": lines}))
        build.stop()
    host.close()
    for s in keep:
        s.close()


def run(fork, case, loaded, scratch):
    command = [str(ROOT / "tools" / "py"), __file__, "--measure", "--fork", fork, "--case", case]
    if loaded:
        command.append("--loaded")
    if case == "resolver":
        command = netns.wrap(command, "nameserver 127.0.0.1\n", scratch)
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"measuring ({fork}, {case}) failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fork", choices=FORKS, action="append")
    parser.add_argument("--case", choices=CASES, action="append")
    parser.add_argument("--loaded", action="store_true", help="requests imported before the screen opens")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        return measure(args.fork[0], args.case[0], args.loaded)
    cases = list(args.case or CASES)
    if "resolver" in cases and (why := netns.refusal()):
        print(f"case 'resolver' left out: {why}")
        cases.remove("resolver")
    byte_code = "off" if os.environ.get("PYTHONDONTWRITEBYTECODE") else "on"
    print(f"byte code {byte_code}, HTTP client {'loaded before' if args.loaded else 'not loaded'}")
    print(f"{'case':10} {'fork':9} {'key ms':>7} {'callback ms':>11} {'gap ms':>7} {'idle ms':>7} {'check s':>8} "
          f"{'close s':>8}  lines")
    with tempfile.TemporaryDirectory() as scratch:
        for case in cases:
            for fork in args.fork or FORKS:
                f = run(fork, case, args.loaded, scratch)
                print(f"{case:10} {fork:9} {f['press']:7.1f} {f['callback']:11.1f} {f['gap']:7.1f} {f['idle']:7.1f} "
                      f"{f['took']:8.1f} {f['gone']:8.2f}  " + " | ".join(f["lines"][-2:]))


if __name__ == "__main__":
    main()
