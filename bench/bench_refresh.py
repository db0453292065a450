"""One refresh of the monitor screen against the stand-in build server, for console logs of
several sizes, side by side with the plain alternatives, in one run:

    tools/py bench/bench_refresh.py [--sizes 1,10,100,500,1024] [--machines 60] [--repeat 3]

For each size (MB of console log, `machines` models):

- scan: the monitor's one-pass log scan over the log's bytes, fed in 64 KiB pieces as they
  arrive from the network (through the test module log_scan_probe); against the literal
  re-based reading (decode the whole log, re.findall, then up to three re.search per machine:
  tests/log_oracle.py) and against one bytes.find pass for "MACHINE=" over the same bytes;
- refresh: the whole refresh in the stand-in host, from opening the screen until the refresh
  has ended, against a plain client (requests.get, .json(), .text, the re-based reading) that
  sends the same requests;
- stall: the longest time a ticker thread that wants the interpreter lock every millisecond
  had to wait for it during the refresh (what the GUI thread would feel);
- memory: the peak resident memory of the client process above what it held idle, the
  monitor's and the plain client's;
- rows: what the monitor showed. The server sends the log as Jenkins does, without a
  length, so a log over the monitor's limit of 512 MiB is read up to the limit and then
  refused ("No receiver in compilation.", one row); the plain client takes any log whole.

Times are the minimum over `repeat` runs (the plain client and the re-based reading run once
on logs of 512 MiB and more), stall and memory the maximum. The stand-in server runs in a process of its own, so its copy of the log
counts against neither client. Targets: scan of 100 MB within 3x the bytes.find pass, stall at
most 10 ms at every size, memory less than 64 MiB above the idle client at every size.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

sys.path.insert(1, str(ROOT / "tests"))   # the re-based reading the scan is held to

import staging as c  # noqa: E402  (paths of the stage and the stand-ins)

from benchlib import close_and_check, helper, monitor_in_host, refresh  # noqa: E402

NUMBER = 812


# -- measuring -------------------------------------------------------------------------------

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


class Peak:
    """Peak resident memory from now on, above what the process holds now."""

    def __init__(self):
        import gc
        gc.collect()
        self.idle = status("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")   # resets the peak to the current size

    def above_idle(self):
        return status("VmHWM") - self.idle


# -- the stand-in server, in a process of its own ---------------------------------------------

def serve(size_mb, machines, log_path):
    from buildserver import BuildServer, Job, big_console

    data = big_console(machines, size_mb).encode()
    Path(log_path).write_bytes(data)
    srv = BuildServer(user=c.USER, token=c.TOKEN)
    srv.start()
    srv.add_job(Job(name=c.JOB1, building=True, number=NUMBER, console=data))
    srv.add_job(Job(name=c.JOB2, number=5))
    srv.fault("console", unsized=True)
    print(srv.url, flush=True)
    sys.stdin.read()   # until the bench closes our standard input
    srv.stop()


# -- the plain alternatives, in a process of their own ----------------------------------------

def plain(url, log_path, repeat, machines):
    import requests
    import log_oracle
    sys.path.insert(0, str(c.STAGE.parent / "probe"))
    import log_scan_probe

    auth, headers = (c.USER, c.TOKEN), {"User-Agent": "TALVO-Monitor/1.0 (Enigma2; Linux)"}
    job = f"{url}/job/{c.JOB1}"
    boxes = str(c.BOXES) + "/"

    def refresh():
        for name in (c.JOB1, c.JOB2):
            requests.get(f"{url}/job/{name}/lastBuild/api/json", auth=auth, headers=headers, timeout=10).json()
        requests.get(f"{job}/api/json", auth=auth, headers=headers, timeout=5).json()
        requests.get(f"{job}/{NUMBER}/api/json", auth=auth, headers=headers, timeout=5).json()
        text = requests.get(f"{job}/{NUMBER}/consoleText", auth=auth, headers=headers, timeout=5).text
        return log_oracle.rows(text, NUMBER, boxes, boxes + "default.png")

    big = Path(log_path).stat().st_size >= 512 << 20
    out = {"refresh": [], "memory": 0}
    for _ in range(1 if big else repeat):
        peak = Peak()
        started = time.perf_counter()
        rows = refresh()
        out["refresh"].append(time.perf_counter() - started)
        out["memory"] = max(out["memory"], peak.above_idle())
        assert len(rows) == machines, len(rows)
        del rows

    data = Path(log_path).read_bytes()
    view = memoryview(data)
    pieces = lambda: (view[i:i + 65536] for i in range(0, len(data), 65536))  # noqa: E731
    out["scan"], out["re"], out["find"] = [], [], []
    for i in range(repeat):
        started = time.perf_counter()
        found, _, _ = log_scan_probe.scan(pieces())
        out["scan"].append(time.perf_counter() - started)
        assert len(found) == machines
        if i == 0 or not big:
            started = time.perf_counter()
            found, _ = log_oracle.scan(data.decode("utf-8", errors="replace"))
            out["re"].append(time.perf_counter() - started)
            assert len(found) == machines
        started = time.perf_counter()
        count, at = 0, data.find(b"MACHINE=")
        while at >= 0:
            count += 1
            at = data.find(b"MACHINE=", at + 1)
        out["find"].append(time.perf_counter() - started)
    print(json.dumps(out))


# -- the monitor, in this process ------------------------------------------------------------

LIMIT = 512 << 20   # the monitor's limit for a console log


def monitor_refreshes(url, repeat, machines, cfg, size):
    out = {"refresh": [], "stall": 0.0, "memory": 0}
    for _ in range(repeat):
        with monitor_in_host(url, cfg) as (host, monitor):
            peak = Peak()
            seconds, gap, screen = refresh(host, lambda: host.session.open(monitor.TalvoBuildScreenInfo))
            out["refresh"].append(seconds)
            out["stall"] = max(out["stall"], gap)
            out["memory"] = max(out["memory"], peak.above_idle())
            out["rows"] = len(screen.list)
            expected = machines if size <= LIMIT else 1
            if len(screen.list) != expected:
                raise SystemExit(f"{len(screen.list)} rows, not {expected}: {screen.list[:3]}")
            close_and_check(host, screen)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1,10,100,500,1024", help="console log sizes in MB, comma-separated")
    ap.add_argument("--machines", type=int, default=60)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--serve", nargs=3, metavar=("MB", "MACHINES", "LOG"), help=argparse.SUPPRESS)
    ap.add_argument("--plain", nargs=4, metavar=("URL", "LOG", "REPEAT", "MACHINES"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        return serve(float(args.serve[0]), int(args.serve[1]), args.serve[2])
    if args.plain:
        return plain(args.plain[0], args.plain[1], int(args.plain[2]), int(args.plain[3]))

    me, env = helper(__file__)
    ms = lambda s: f"{s * 1000:.1f}" if s < 0.01 else f"{s * 1000:.0f}"  # noqa: E731
    mib = lambda b: f"{b / 2**20:.1f}" if b < 10 << 20 else f"{b / 2**20:.0f}"  # noqa: E731
    print(f"{'log MB':>7} | {'scan ms':>7} {'re ms':>7} {'find ms':>7} {'scan/find':>9} | "
          f"{'refresh s':>9} {'plain s':>7} | {'stall ms':>8} | {'mem MiB':>7} {'plain MiB':>9} | rows")
    with tempfile.TemporaryDirectory() as tmp:
        for size in (float(s) for s in args.sizes.split(",")):
            log_path = os.path.join(tmp, "console.log")
            server = subprocess.Popen(me + ["--serve", str(size), str(args.machines), log_path],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
            try:
                url = server.stdout.readline().strip()
                if not url:
                    raise SystemExit("the stand-in server did not start")
                ours = monitor_refreshes(url, args.repeat, args.machines, os.path.join(tmp, "talvo.conf"),
                                         os.path.getsize(log_path))
                done = subprocess.run(me + ["--plain", url, log_path, str(args.repeat), str(args.machines)],
                                      check=True, capture_output=True, text=True, env=env)
                alt = json.loads(done.stdout)
            finally:
                server.stdin.close()
                server.wait(timeout=60)
            real_mb = os.path.getsize(log_path) / 2**20
            scan, find = min(alt["scan"]), min(alt["find"])
            print(f"{real_mb:7.0f} | {ms(scan):>7} {ms(min(alt['re'])):>7} {ms(find):>7} {scan / find:9.2f} | "
                  f"{min(ours['refresh']):9.2f} {min(alt['refresh']):7.2f} | {ours['stall'] * 1000:8.1f} | "
                  f"{mib(ours['memory']):>7} {mib(alt['memory']):>9} | "
                  f"{ours['rows'] if ours['rows'] > 1 else 'refused: too large'}", flush=True)
            os.remove(log_path)


if __name__ == "__main__":
    main()
