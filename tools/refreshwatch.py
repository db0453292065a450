"""When a refresh of the build monitor has ended, seen from outside the module.

A refresh has ended when its worker thread is gone and the screen's pump timer, the last
thing to run on the GUI thread for it, has stopped itself. Used by the tests, the benchmark
and the demonstration alike.
"""

import threading


def worker_alive():
    """Whether a refresh worker thread of any monitor screen is running."""
    return any(t.name.endswith("(fetch_build_data)") for t in threading.enumerate())


def pump_stopped(host, since):
    """Whether, after record position `since`, the last call on a pump timer was its stop."""
    pump = [c for c in host.record.calls[since:] if c.target.startswith("eTimer@")]
    return bool(pump) and pump[-1].method == "stop"


def refresh_ended(host, since):
    return not worker_alive() and pump_stopped(host, since)
