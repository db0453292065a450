"""How long the build watch holds the interface at each look: every main-loop callback of the
watch (its timer, the import's poll, the hand-over that brings a look's findings and queues the
message) timed on the GUI thread, over three looks, for a build server that answers (after
100 ms; the build ends at the second look, so one message is queued and shown), one that never
answers, and a name server that never answers (a private network namespace, `unshare -rmn`; left
out with the reason where that is not allowed). Each case in a fresh interpreter.

    tools/py bench/bench_watch.py [--fork PLi] [--case answers]
"""

import argparse
import json
import os
import sys
import tempfile
from pathlib import Path

from benchlib import RESOLVER, ROOT, cases_here, measure_in_child, silent_name_server, timed_callbacks

FORKS = ("PLi", "ViX", "ATV-line")
CASES = ("answers", "silent", RESOLVER)
LOOKS = 3


def measure(fork, case):
    sys.path.insert(0, str(ROOT / "tests"))
    import configparser

    import conftest as c
    import enigma
    from buildserver import BuildServer, Job
    from Components.PluginComponent import PluginComponent
    from hostsim import Host

    def ours(timer):
        # The watch's timer and its hand-over's; the host's own (closing the message the
        # benchmark answers, the info bar coming back) are not the watch's hold.
        return any(getattr(fn, "__self__", None).__class__.__name__ in ("Watcher", "BuildWatch")
                   for fn in timer._callbacks)

    holds = timed_callbacks(enigma, ours)
    host = Host(fork=fork)
    keep = []
    with BuildServer(user=c.USER, token=c.TOKEN) as srv, tempfile.TemporaryDirectory() as tmp:
        job = srv.add_job(Job(name=c.JOB1, building=True, number=812))
        srv.add_job(Job(name=c.JOB2, number=5))
        url = srv.url
        if case == "answers":
            srv.fault("lastBuild", delay=0.1)
        elif case == "silent":
            srv.fault("lastBuild", delay=3600)
        elif case == RESOLVER:
            keep.append(silent_name_server())
            url = "http://jenkins.example:%s" % srv.url.rsplit(":", 1)[1]
        cfg = c.write_config(Path(tmp) / "talvo.conf", url=url)
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(cfg)
        parser.set("build-server", "notify", "yes")
        parser.set("build-server", "notify_minutes", "5")
        with open(cfg, "w") as f:
            parser.write(f)
        os.environ["TALVO_CONFIG"] = str(cfg)
        plugins = PluginComponent()
        plugins.readPluginList(str(c.PYROOT / "Plugins"))
        host.start_session(plugins)
        watch = sys.modules["Plugins.Extensions.TalvoBuild.watch"]
        holds.clear()
        host.advance(60)
        assert host.run_until(lambda: watch.watcher.watch is not None, 120), "the watch did not start"
        told = 0
        for n in range(LOOKS):
            if n:
                if n == 1:
                    job.building, job.result = False, "SUCCESS"
                host.advance(300)
            assert host.run_until(lambda: not watch.watcher.watch.looking, 60), "a look did not end"
            host.advance(0.1)
            from Screens.MessageBox import MessageBox
            while isinstance(host.session.current_dialog, MessageBox):
                told += 1
                host.session.current_dialog.ok()
                host.advance(0)
        print(json.dumps({"hold": max(holds), "callbacks": len(holds), "told": told,
                          "requests": len(srv.requests)}))
        watch.watcher.stop()
    host.close()
    for s in keep:
        s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fork", action="append", choices=FORKS)
    ap.add_argument("--case", action="append", choices=CASES)
    ap.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    forks, cases = args.fork or list(FORKS), args.case or list(CASES)
    if args.measure:
        measure(forks[0], cases[0])
        return
    cases = cases_here(cases)
    print(f"{'':12}" + "".join(f"{fork:>26}" for fork in forks))
    with tempfile.TemporaryDirectory() as scratch:
        for case in cases:
            cells = []
            for fork in forks:
                f = measure_in_child(__file__, ["--fork", fork], case, scratch, f"({fork}, {case})")
                cells.append(f"{f['hold'] * 1000:.1f} ms, {f['told']} told ({f['requests']} req)")
            print(f"{case:12}" + "".join(f"{cell:>26}" for cell in cells))


if __name__ == "__main__":
    main()
