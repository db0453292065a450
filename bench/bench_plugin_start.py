"""What the build monitor's menu entry adds to the host's start, next to an entry that imports
the monitor module when the host loads it (the plain alternative), in a fresh interpreter each.

    tools/py bench/bench_plugin_start.py [--repeat 7]

The host imports every plugin at its start, before the user interface shows; the entry imports
the monitor module (its HTTP client above all) only when it is chosen. Reported: the time the
host's plugin-list reading takes with each entry, and the time of the first choice (importing
the monitor, until its screen is open), min and median over fresh processes.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import staging as c  # noqa: E402  (paths of the stage and the stand-ins)
from buildserver import BuildServer  # noqa: E402

PLUGIN = Path("Plugins") / "Extensions" / "TalvoBuild"

PROBE = textwrap.dedent("""
    import json, sys, time
    host_sim, tools, root, extra = sys.argv[1:5]
    sys.path[:0] = [host_sim, tools, root]
    sys.path.append(extra)
    from hostsim import Host
    host = Host()
    from Components.PluginComponent import PluginComponent
    from Plugins.Plugin import PluginDescriptor
    plugins = PluginComponent()
    t0 = time.perf_counter()
    plugins.readPluginList(root + "/Plugins")
    t1 = time.perf_counter()
    entry = plugins.getPlugins(PluginDescriptor.WHERE_PLUGINMENU)[0]
    mark = len(host.record.calls)
    entry(session=host.session)
    t2 = time.perf_counter()
    assert type(host.session.current_dialog).__name__ == "TalvoBuildScreenInfo"
    # The interpreter is left only once the refresh has ended.
    from refreshwatch import refresh_ended
    assert host.run_until(lambda: refresh_ended(host, mark), 30)
    host.press("EXIT")
    print(json.dumps({"start": t1 - t0, "choice": t2 - t1}))
""")


def python_root(base, eager):
    """A Python root laid out as on a box: the entry and the monitor's folder."""
    root = base / ("eager" if eager else "lazy")
    shutil.copytree(c.PYROOT / PLUGIN, root / PLUGIN, ignore=shutil.ignore_patterns("__pycache__"))
    if eager:
        plugin = root / PLUGIN / "plugin.py"
        plugin.write_text("import TALVO.TALVO_build\n" + plugin.read_text())
    (root / "TALVO").symlink_to(c.PYROOT / "TALVO", target_is_directory=True)
    return root


def run(root, env, extra):
    out = subprocess.run([sys.executable, "-c", PROBE, str(c.SIM_HOST), str(ROOT / "tools"), str(root), extra],
                         capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    import requests
    extra = os.path.dirname(os.path.dirname(requests.__file__))   # where the HTTP client lives
    server = BuildServer(user=c.USER, token=c.TOKEN)
    server.start()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            base = Path(tmp)
            cfg = c.write_config(base / "talvo.conf", url=server.url)
            env = dict(os.environ, TALVO_CONFIG=str(cfg))
            roots = {"menu entry (imports when chosen)": python_root(base, eager=False),
                     "plain: imports at host start": python_root(base, eager=True)}
            results = {name: [] for name in roots}
            for _ in range(args.repeat):
                for name, root in roots.items():      # interleaved, so that load drifts hit both
                    results[name].append(run(root, env, extra))
    finally:
        server.stop()

    print(f"{'':36} {'host start (ms)':>18} {'first choice (ms)':>18}   min / median of {args.repeat}")
    for name, runs in results.items():
        start = [r["start"] * 1e3 for r in runs]
        choice = [r["choice"] * 1e3 for r in runs]
        print(f"{name:36} {min(start):8.1f} / {statistics.median(start):7.1f} "
              f"{min(choice):8.1f} / {statistics.median(choice):7.1f}")


if __name__ == "__main__":
    main()
