"""One refresh of the monitor screen against the stand-in build server with a large console
log: how long the refresh takes, and how long the GUI thread was kept from running meanwhile.

    tools/py bench/bench_refresh.py [--sizes 1,10,50] [--machines 40] [--repeat 3]

The GUI loop of the stand-in host is run with a heartbeat: every turn of the loop notes the
time, and the longest gap between two turns is the longest stretch for which the GUI thread
could not run (waiting for the interpreter lock or busy with a hand-over call). On a receiver a
gap of more than about 100 ms is a visible stutter of the interface.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "sim"))

import staging as c  # noqa: E402  (paths of the stage and the stand-ins)
from buildserver import BuildServer, Job, big_console  # noqa: E402
from hostsim import Host  # noqa: E402
from refreshwatch import refresh_ended  # noqa: E402


def one_refresh(host, monitor):
    beats = []

    def done():
        beats.append(time.perf_counter())
        return refresh_ended(host, mark)

    mark = len(host.record.calls)
    started = time.perf_counter()
    screen = host.session.open(monitor.TalvoBuildScreenInfo)
    beats.append(time.perf_counter())
    if not host.run_until(done, 300):
        raise SystemExit("the refresh did not end")
    elapsed = time.perf_counter() - started
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    rows = len(screen.list)
    screen.close()
    host.run_for(0.01)
    return elapsed, max(gaps), (beats[0] - started), rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1,10,50", help="console log sizes in MB, comma-separated")
    ap.add_argument("--machines", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    print(f"{'log MB':>7} {'machines':>8} {'refresh s':>10} {'GUI held max ms':>16} {'open ms':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for size in (float(s) for s in args.sizes.split(",")):
            srv = BuildServer(user=c.USER, token=c.TOKEN)
            srv.start()
            try:
                console = big_console(args.machines, size)
                srv.add_job(Job(name=c.JOB1, building=True, number=812, console=console))
                srv.add_job(Job(name=c.JOB2, number=5))
                cfg = c.write_config(os.path.join(tmp, "talvo.conf"), url=srv.url)
                runs = []
                for _ in range(args.repeat):
                    host = Host()
                    try:
                        monitor = c.load_fresh(c.MONITOR, cfg)
                        monitor.IMAGE_DIR = str(c.BOXES) + "/"
                        monitor.DEFAULT_IMAGE = monitor.join(monitor.IMAGE_DIR, "default.png")
                        runs.append(one_refresh(host, monitor))
                        host.check()
                    finally:
                        host.close()
                elapsed = statistics.median(r[0] for r in runs)
                held = max(r[1] for r in runs)
                opened = statistics.median(r[2] for r in runs)
                assert all(r[3] == args.machines for r in runs), runs
                print(f"{len(console.encode()) / 2**20:7.1f} {args.machines:8d} {elapsed:10.3f} "
                      f"{held * 1000:16.1f} {opened * 1000:8.1f}")
            finally:
                srv.stop()


if __name__ == "__main__":
    main()
