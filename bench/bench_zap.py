"""How long the GUI thread is held at each zap, with five converters (one of each type string) in
the info bar, zapping as each fork zaps, whatever the movie database and the network do.

    tools/py bench/bench_zap.py [--zaps 2] [--timeout 5] [--fork PLi ...] [--case answers ...]
                                [--before REV | --before-stage DIR]

A hold is the zap itself (the host sends the zap's events to the converters) or one callback of
the host's main loop (the converter's timers) from then until the texts are shown or the lookup
has given up; each zap counts its longest hold. Cases:

    answers     the movie database answers each request after 100 ms
    silent      it takes the request and never answers
    no-connect  the connection is never accepted (a listening socket whose queue is full)
    drip        it answers one byte a second
    resolver    the name server never answers: a private network namespace (unshare -rmn, its
                own loopback, its own /etc/resolv.conf bound over the machine's) with a silent
                name server on its loopback; left out, with the reason, where that is not allowed

Each zap goes from a broadcast channel or a stream to one of two films, so that every fork's
way of zapping shows (ATV-line's early starts name the next service while the last one still
plays). --before REV builds the converter of that revision (git archive into a scratch folder,
then CMake) and measures it in the same stand-in host, next to the one in build/stage:
    tools/py bench/bench_zap.py --before 454f881
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from benchlib import RESOLVER, ROOT, cases_here, measure_in_child, silent_name_server, timed_callbacks

FORKS = ("PLi", "ViX", "ATV-line")
CASES = ("answers", "silent", "no-connect", "drip", RESOLVER)


def measure(fork, case, zaps, timeout):
    """Runs in a child whose TALVO_STAGE names the stage to measure; prints its figures as JSON."""
    sys.path.insert(0, str(ROOT / "tests"))
    import conftest as c
    import enigma
    from descr_support import MATRIX, MATRIX_SHOWN, TYPES, shown, skin_screen, stream
    from hostsim import Host
    from moviedb import MovieDB

    holds = timed_callbacks(enigma)
    host = Host(fork=fork)
    keep = []
    with MovieDB(api_key=c.API_KEY) as db, tempfile.TemporaryDirectory() as tmp:
        db.add_movie(MATRIX())
        db.add_movie(MATRIX(id=1891, title="The Empire Strikes Back", overview="The rebels flee."))
        url = db.url
        if case == "answers":
            for endpoint in ("search", "movie"):
                db.fault(endpoint, delay=0.1)
        elif case == "silent":
            db.fault("search", delay=3600)
        elif case == "drip":
            db.fault("search", drip=1.0)
        elif case == "no-connect":
            queue = socket.socket()
            queue.bind(("127.0.0.1", 0))
            queue.listen(0)
            filler = socket.create_connection(queue.getsockname())   # the queue's one place
            keep += [queue, filler]
            url = "http://127.0.0.1:%d" % queue.getsockname()[1]
        elif case == RESOLVER:
            keep.append(silent_name_server())
            url = "http://moviedb.example:%s" % db.url.rsplit(":", 1)[1]
        os.environ["TALVO_CONFIG"] = str(c.write_config(Path(tmp) / "talvo.conf", movie_url=url,
                                                        timeout=str(timeout)))
        current = host.session.CurrentService
        current.zap(*stream("Das Erste HD", kind="1"))
        screen = host.session.open(skin_screen())
        assert len(screen.renderer) == len(TYPES) + 1, "the converter did not load"
        converter_class = type(screen.renderer[0].source)
        pending = getattr(converter_class, "_lookups_pending", lambda: False)
        empire = dict(MATRIX_SHOWN, DESCRIPTION="The rebels flee.", NAME="the empire strikes back",
                      INFO=MATRIX_SHOWN["INFO"].replace(MATRIX_SHOWN["DESCRIPTION"], "The rebels flee."))
        films = [("The.Matrix.1999.mkv", MATRIX_SHOWN), ("The Empire Strikes Back", empire)]
        figures = []
        for i in range(zaps):
            name, found = films[i % 2]
            if i and i % 2 == 0:                 # to a broadcast channel, then on to a film
                current.zap(*stream("Das Erste HD", kind="1"))
                assert host.run_until(lambda: not pending(), 120)
            before = len(db.requests)
            holds.clear()
            start = time.perf_counter()
            current.zap(*stream(name))
            zap = time.perf_counter() - start
            settled = host.run_until(lambda: not pending(), 4 * timeout + 60)
            total = time.perf_counter() - start
            want = found if case == "answers" else dict.fromkeys(TYPES, "")
            figures.append({"zap": zap, "hold": max([zap] + holds), "callbacks": len(holds), "settled": settled,
                            "total": total, "requests": len(db.requests) - before,
                            "searched": [r.query.get("query") for r in db.requests[before:]
                                         if r.raw_path == "/3/search/movie"],
                            "texts_ok": settled and shown(screen) == want})
        print(json.dumps(figures))
    host.close()
    for s in keep:
        s.close()


def run(stage, fork, case, zaps, timeout, scratch):
    return measure_in_child(__file__, ["--fork", fork, "--zaps", str(zaps), "--timeout", str(timeout)], case,
                            scratch, f"{stage} ({fork}, {case})", env=dict(os.environ, TALVO_STAGE=str(stage)))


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
    subprocess.run(["cmake", "--build", str(build), "-j", str(os.cpu_count() or 2)], check=True, capture_output=True)
    return build / "stage"


def cell(figures):
    """The longest hold over the zaps, the requests of each zap, and a mark for wrong texts."""
    hold = max(f["hold"] for f in figures) * 1000
    shown = f"{hold:.0f}" if hold >= 100 else f"{hold:.1f}"
    requests = "/".join(str(f["requests"]) for f in figures)
    wrong = "" if all(f["texts_ok"] for f in figures) else " texts wrong"
    return f"{shown:>6} ms ({requests}){wrong}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zaps", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=5.0, help="the converter's [movie-database] timeout")
    ap.add_argument("--fork", action="append", choices=FORKS)
    ap.add_argument("--case", action="append", choices=CASES)
    ap.add_argument("--before", metavar="REV", help="also measure the converter of this git revision")
    ap.add_argument("--before-stage", metavar="DIR", help="also measure the converter staged in DIR")
    ap.add_argument("--json", metavar="FILE", help="write every figure to FILE as well")
    ap.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    forks, cases = args.fork or list(FORKS), args.case or list(CASES)
    if args.measure:
        measure(forks[0], cases[0], args.zaps, args.timeout)
        return

    cases = cases_here(cases)
    everything = {}
    with tempfile.TemporaryDirectory(prefix="bench_zap_") as scratch:
        stages = []
        if args.before:
            print(f"building the converter of {args.before} in {scratch} ...", flush=True)
            stages.append(("before", build_revision(args.before, Path(scratch))))
        elif args.before_stage:
            stages.append(("before", Path(args.before_stage)))
        stages.append(("after", Path(os.environ.get("TALVO_STAGE", ROOT / "build" / "stage"))))
        print(f"longest hold of the GUI thread per zap, five converters, time-out {args.timeout:g} s, "
              f"{args.zaps} zaps; requests of each zap in brackets")
        width = 24
        print(f"{'':<18}" + "".join(f"{fork:^{width}}" for fork in forks))
        for case in cases:
            for label, stage in stages:
                cells = []
                for fork in forks:
                    figures = run(stage, fork, case, args.zaps, args.timeout, scratch)
                    everything[f"{label} {fork} {case}"] = figures
                    cells.append(f"{cell(figures):^{width}}")
                print(f"{case:<11}{label:<7}" + "".join(cells), flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(everything, indent=1))


if __name__ == "__main__":
    main()
