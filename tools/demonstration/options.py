"""The demonstration's command line: every option value is checked, and a bad one ends the
demonstration with one line that names it."""

import argparse
import math
import os
import shutil

import staging
from preview import sample

from . import DemoError

DEFAULT_PORT = 8716


class Options(argparse.ArgumentParser):
    """Ends a bad option with one line that names it, as every other failure of the demo."""

    def error(self, message):
        raise DemoError(f"{message} (tools/demo --help)")


def number(kind, low, high=math.inf, low_allowed=True, integer=False):
    """An option type: a finite number from low (or above it) up to high."""
    def parse(text):
        try:
            value = int(text) if integer else float(text)
        except ValueError:
            value = math.nan
        if not (math.isfinite(value) and (value >= low if low_allowed else value > low) and value <= high):
            raise argparse.ArgumentTypeError(f"must be {kind}")
        return value
    return parse


def parse_args(argv, description):
    ap = Options(prog="tools/demo", description=description)
    ap.add_argument("--terminal", action="store_true",
                    help="the terminal view only, no web page; ends after the second refresh")
    ap.add_argument("--setup", action="store_true",
                    help="the setup screen instead of the monitor, driven from the page with the "
                         "remote control's keys (with --png: build/setup.png by default)")
    ap.add_argument("--notify", action="store_true",
                    help="the build watch instead of the monitor: a box watching TV is told when the sample "
                         "build ends (with --png: build/notify.png by default)")
    ap.add_argument("--real", action="store_true",
                    help="use the build server and movie database of the configuration file")
    ap.add_argument("--config", metavar="FILE", help="that configuration file (implies --real)")
    ap.add_argument("--port", type=number("a port number from 0 to 65535", 0, 65535, integer=True),
                    default=DEFAULT_PORT,
                    help=f"port of the page on 127.0.0.1 (0: any free one; {DEFAULT_PORT} falls back to any)")
    ap.add_argument("--for", dest="seconds", type=number("a number of seconds above 0", 0, low_allowed=False),
                    metavar="SECONDS", help="end after that many seconds of real time")
    ap.add_argument("--speed", type=number("a number above 0", 0, low_allowed=False), metavar="N",
                    help="the stand-in clock runs N times real time (default 10 with the sample, "
                         "1 with --real); 60 s of it bring the next refresh")
    ap.add_argument("--png", nargs="?", const="", metavar="FILE",
                    help="write a PNG of the page after the first refresh, then end "
                         "(default file build/preview.png)")
    ap.add_argument("--chromium", metavar="PATH", help="the browser for --png (else TALVO_CHROMIUM, then PATH)")
    ap.add_argument("--slow", type=number(f"a number of seconds from 0 to {sample.SLOW_LIMIT}", 0,
                                          sample.SLOW_LIMIT),
                    default=0, metavar="SECONDS",
                    help="the stand-in build server sends each console log over a slow line that "
                         "takes that long")
    ap.add_argument("--build", choices=sample.OUTCOMES, default=None,
                    help="how the sample build stands: running (the default; it moves on at each "
                         "refresh), or ended: failed, aborted, finished")
    ap.add_argument("--no-colour", "--no-color", dest="colour", action="store_false",
                    help="no ANSI colours (also when NO_COLOR is set)")
    args = ap.parse_args(argv)
    if args.config:
        args.real = True
    if args.terminal and args.png:
        ap.error("--png needs the web page: leave out --terminal")
    if args.real and args.slow:
        ap.error("--slow is for the stand-in build server")
    if args.real and args.build:
        ap.error("--build is for the stand-in build server's sample")
    if args.setup and (args.terminal or args.real or args.slow or args.build):
        ap.error("--setup runs with the stand-in servers and the page: leave out --terminal, --real, --slow "
                 "and --build")
    if args.notify and (args.setup or args.real or args.slow or args.build):
        ap.error("--notify runs with the stand-in build server's running sample: leave out --setup, --real, "
                 "--slow and --build")
    args.build = args.build or "running"
    if args.png == "":
        picture = "setup.png" if args.setup else "notify.png" if args.notify else "preview.png"
        args.png = str(staging.ROOT / "build" / picture)
    if args.png:
        folder = os.path.dirname(os.path.abspath(args.png))
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as exc:
            ap.error(f"--png: cannot make the folder {folder}: {exc.strerror}")
        if not os.access(folder, os.W_OK):
            ap.error(f"--png: cannot write in {folder}")
    if os.environ.get("NO_COLOR"):
        args.colour = False
    args.web = not args.terminal
    if args.speed is None:
        args.speed = 1.0 if args.real else 10.0
    return args


def find_chromium(option):
    for cand in (option, os.environ.get("TALVO_CHROMIUM")):
        if cand:
            path = shutil.which(cand) or (cand if os.access(cand, os.X_OK) else None)
            if path is None:
                where = "--chromium" if cand == option else "TALVO_CHROMIUM"
                raise DemoError(f"{where}: {cand!r} is not an executable")
            return path
    for name in ("chromium", "chromium-browser", "google-chrome", "chrome"):
        path = shutil.which(name)
        if path:
            return path
    raise DemoError("no chromium found: install the Debian package chromium "
                    "(./dev test installs it), or name one with --chromium or TALVO_CHROMIUM")
