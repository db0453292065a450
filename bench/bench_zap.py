"""How long the GUI thread waits at each zap with five converters (one of each type string) in
the info bar, against a stand-in movie database that answers every request after 100 ms; and
how long opening a second such screen takes while the same stream plays.

    tools/py bench/bench_zap.py [--zaps 4] [--delay 0.1] [--before REV | --before-stage DIR]

--before REV builds the converter of that revision (git archive into a scratch folder outside
the tree, then CMake) and measures it in the same run, next to the one in build/stage:
    tools/py bench/bench_zap.py --before 23c76af
The converter asks on the GUI thread, so the time a zap takes is the time the interface stands
still. Both converters run in the same stand-in host, whose current-service source sends the
events of a zap (the old service's end, the start, updated information and event information).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def measure(zaps, delay):
    """Runs in a child whose TALVO_STAGE names the stage to measure; prints its figures as JSON."""
    sys.path.insert(0, str(ROOT / "tests"))
    import conftest as c
    from descr_support import MATRIX, TYPES, skin_screen, stream
    from hostsim import Host
    from moviedb import MovieDB

    host = Host()
    with MovieDB(api_key=c.API_KEY) as db, tempfile.TemporaryDirectory() as tmp:
        db.add_movie(MATRIX())
        db.add_movie(MATRIX(id=1891, title="The Empire Strikes Back", overview="The rebels flee."))
        for endpoint in ("search", "movie"):
            db.fault(endpoint, delay=delay)
        os.environ["TALVO_CONFIG"] = str(c.write_config(Path(tmp) / "talvo.conf", movie_url=db.url, timeout="5"))
        current = host.session.CurrentService
        first = host.session.open(skin_screen())
        assert len(first.renderer) == len(TYPES) + 1, "the converter did not load"
        names = ["The.Matrix.1999.mkv", "The Empire Strikes Back"]
        times, asked = [], []
        for i in range(zaps):
            before = len(db.requests)
            start = time.perf_counter()
            current.zap(*stream(names[i % 2]))
            times.append(time.perf_counter() - start)
            asked.append(len(db.requests) - before)
        before = len(db.requests)
        start = time.perf_counter()
        host.session.open(skin_screen())
        opening = time.perf_counter() - start
        print(json.dumps({"zap": times, "zap_requests": asked, "open": opening,
                          "open_requests": len(db.requests) - before}))
    host.close()


def run(stage, zaps, delay):
    env = dict(os.environ, TALVO_STAGE=str(stage))
    done = subprocess.run([str(ROOT / "tools" / "py"), __file__, "--measure", "--zaps", str(zaps), "--delay", str(delay)],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"measuring {stage} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def build_revision(rev, folder):
    """The stage of `rev`'s converter, built in `folder`."""
    src, build = folder / "src", folder / "build"
    src.mkdir()
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", rev], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
    python = subprocess.run([str(ROOT / "tools" / "py"), "--which"], check=True, capture_output=True,
                            text=True).stdout.strip()
    subprocess.run(["cmake", "-S", str(src), "-B", str(build), f"-DPython3_EXECUTABLE={python}",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j", str(os.cpu_count() or 2), "--target", "TalvoDescr"],
                   check=True, capture_output=True)
    return build / "stage"


def row(label, figures):
    zap = statistics.median(figures["zap"])
    return (f"{label:<28} {zap * 1000:>9.0f} ms {max(figures['zap_requests']):>9} "
            f"{figures['open'] * 1000:>10.0f} ms {figures['open_requests']:>9}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zaps", type=int, default=4)
    ap.add_argument("--delay", type=float, default=0.1, help="seconds the movie database takes per request")
    ap.add_argument("--before", metavar="REV", help="also measure the converter of this git revision")
    ap.add_argument("--before-stage", metavar="DIR", help="also measure the converter staged in DIR")
    ap.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure:
        measure(args.zaps, args.delay)
        return

    stages = []
    with tempfile.TemporaryDirectory(prefix="bench_zap_") as scratch:
        if args.before:
            print(f"building the converter of {args.before} in {scratch} ...", flush=True)
            stages.append((f"before ({args.before})", build_revision(args.before, Path(scratch))))
        elif args.before_stage:
            stages.append(("before", Path(args.before_stage)))
        stages.append(("after (build/stage)", Path(os.environ.get("TALVO_STAGE", ROOT / "build" / "stage"))))
        print(f"five converters in one screen, {args.zaps} zaps between two streams, "
              f"{args.delay * 1000:.0f} ms per request")
        print(f"{'':<28} {'per zap':>12} {'requests':>9} {'2nd screen':>13} {'requests':>9}")
        for label, stage in stages:
            print(row(label, run(stage, args.zaps, args.delay)), flush=True)


if __name__ == "__main__":
    main()
