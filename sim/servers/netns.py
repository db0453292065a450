"""A private network namespace for a child process: its own loopback and its own
/etc/resolv.conf, so that a test or a benchmark can give it a name server that never answers
without touching the machine. `unshare -rmn` makes it as an ordinary user (a user namespace
maps them to root inside), where the kernel allows that.

    why = netns.refusal()            # None, or why it cannot be had here
    command = netns.wrap(["python3", "child.py"], "nameserver 127.0.0.1\\n", folder)
"""

import subprocess
from pathlib import Path

# Inside: bring the loopback up, bind the given file over the machine's resolv.conf, run.
_INSIDE = 'ip link set lo up && mount --bind "$1" /etc/resolv.conf && shift && exec "$@"'


def refusal():
    """Why a private network namespace cannot be had here, or None when it can."""
    try:
        done = subprocess.run(["unshare", "-rmn", "sh", "-c", 'ip link set lo up && mount --bind /dev/null /dev/null'],
                              capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return f"no private network namespace (unshare -rmn): {exc}"
    if done.returncode != 0:
        why = done.stderr.strip() or f"exit status {done.returncode}"
        return f"no private network namespace (unshare -rmn): {why}"
    return None


def wrap(command, resolv_conf, folder):
    """`command` run in a private network namespace whose /etc/resolv.conf says `resolv_conf`
    (the file is written into `folder`)."""
    path = Path(folder) / "resolv.conf"
    path.write_text(resolv_conf)
    return ["unshare", "-rmn", "sh", "-c", _INSIDE, "sh", str(path), *command]
