"""Refreshes of a running build whose console log grows between them: the monitor reading on
from where the last refresh stopped (Jenkins' progressive log) side by side with the whole read
of every refresh (a server without the progressive log), in one run:

    tools/py bench/bench_progressive.py [--mb 100] [--grow-mb 1] [--grow-kb 10] [--refreshes 10]

The log starts at `mb` MB (60 models, as bench_refresh.py's) and grows by `grow-mb` MB before
each of `refreshes` refreshes, then by `grow-kb` KB before each of as many more. Per refresh:
the bytes the server sent (every request of the refresh, headers included), the time from the
refresh's start until it has ended, the GUI gap (the longest wait of a thread that wants the
interpreter lock every millisecond) and whether the rows and the summary line equal the whole
read's of the same log. The first refresh opens the screen. The stand-in server runs in a
process of its own. Targets: after the first refresh at most the bytes appended + 64 KiB, a
time in proportion to what was appended, the rows equal at every refresh.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import staging as c  # noqa: E402

from benchlib import close_and_check, helper, monitor_in_host, refresh  # noqa: E402

NUMBER = 812


# -- the stand-in servers, in a process of their own -------------------------------------------

def serve(total_mb, start_mb):
    import httpstub
    from buildserver import BuildServer, Job, big_console

    sent = {}

    class Counting:
        def __init__(self, inner, stub):
            self.inner, self.stub = inner, stub

        def write(self, data):
            sent[self.stub] = sent.get(self.stub, 0) + len(data)
            return self.inner.write(data)

        def __getattr__(self, name):
            return getattr(self.inner, name)

    setup = httpstub._Handler.setup

    def counting_setup(handler):
        setup(handler)
        handler.wfile = Counting(handler.wfile, handler.server.stub)
    httpstub._Handler.setup = counting_setup

    log = big_console(60, total_mb).encode()
    first = log.index(b"\n", int(start_mb * 2**20)) + 1
    job = Job(name=c.JOB1, building=True, number=NUMBER, console=log[:first], console_notes=50)
    servers = {}
    for name, progressive in (("progressive", True), ("whole", False)):
        srv = BuildServer(user=c.USER, token=c.TOKEN, progressive=progressive).start()
        srv.add_job(job)
        srv.add_job(Job(name=c.JOB2, number=5))
        srv.fault("console", unsized=True)    # as Jenkins sends it
        servers[name] = srv
    print(json.dumps({name: srv.url for name, srv in servers.items()}), flush=True)
    end = first
    for line in sys.stdin:
        word, _, arg = line.strip().partition(" ")
        if word == "grow":
            end = log.index(b"\n", min(end + int(arg), len(log) - 1)) + 1
            job.console = log[:end]
            servers["progressive"].stored_log(job)   # the log as stored: not part of a refresh
            print(end, flush=True)
        elif word == "reset":
            end = first
            job.console = log[:end]
            servers["progressive"].stored_log(job)
            print(end, flush=True)
        elif word == "sent":
            print(json.dumps({name: sent.get(srv, 0) for name, srv in servers.items()}), flush=True)
    for srv in servers.values():
        srv.stop()


# -- the monitor, in this process ------------------------------------------------------------

class Servers:
    def __init__(self, proc):
        self.proc = proc
        self.urls = json.loads(proc.stdout.readline())

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())


def leg(servers, which, cfg, growth):
    """One screen against one server: per refresh (bytes sent, seconds, gap, rows, summary)."""
    out = []
    with monitor_in_host(servers.urls[which], cfg) as (host, monitor):
        servers.ask("reset")
        screen = None
        for step in [0] + growth:
            if step:
                servers.ask(f"grow {step}")
            before = servers.ask("sent")[which]
            if screen is None:
                seconds, gap, screen = refresh(host, lambda: host.session.open(monitor.TalvoBuildScreenInfo))
            else:
                seconds, gap, _ = refresh(host, lambda: host.advance(60))
            sent = servers.ask("sent")[which] - before
            line = re.sub(r" - \d\d:\d\d$", "", screen["build_summary"].getText())
            out.append((sent, seconds, gap, [t for _, t in screen.list], line))
        close_and_check(host, screen)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=float, default=100)
    ap.add_argument("--grow-mb", type=float, default=1)
    ap.add_argument("--grow-kb", type=float, default=10)
    ap.add_argument("--refreshes", type=int, default=10)
    ap.add_argument("--serve", nargs=2, metavar=("TOTAL_MB", "START_MB"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        return serve(float(args.serve[0]), float(args.serve[1]))

    growth = [int(args.grow_mb * 2**20)] * args.refreshes + [int(args.grow_kb * 1024)] * args.refreshes
    total = args.mb + sum(growth) / 2**20 + 1
    me, env = helper(__file__)
    proc = subprocess.Popen(me + ["--serve", str(total), str(args.mb)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        servers = Servers(proc)
        with tempfile.TemporaryDirectory() as tmp:
            ours = leg(servers, "progressive", os.path.join(tmp, "p.conf"), growth)
            whole = leg(servers, "whole", os.path.join(tmp, "w.conf"), growth)
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)

    kib = lambda b: f"{b / 1024:.0f}"  # noqa: E731
    print(f"{'refresh':>7} {'added KiB':>9} | {'read KiB':>9} {'whole KiB':>9} | {'s':>6} {'whole s':>7} | "
          f"{'gap ms':>6} {'whole ms':>8} | rows | same")
    worst_over = 0
    for n, (step, p, w) in enumerate(zip([0] + growth, ours, whole), 1):
        same = p[3] == w[3] and p[4] == w[4]
        if n > 1:
            worst_over = max(worst_over, p[0] - step)
        print(f"{n:7d} {kib(step):>9} | {kib(p[0]):>9} {kib(w[0]):>9} | {p[1]:6.3f} {w[1]:7.2f} | "
              f"{p[2] * 1000:6.1f} {w[2] * 1000:8.1f} | {len(p[3]):4d} | {'yes' if same else 'NO'}", flush=True)
    print(f"after the first refresh: at most {kib(worst_over)} KiB beyond what was added")
    if not all(p[3] == w[3] and p[4] == w[4] for p, w in zip(ours, whole)):
        raise SystemExit("the rows differ from the whole read's")


if __name__ == "__main__":
    main()
