# The build-ended watcher's part in the host: when the owner has turned it on in the
# configuration file ([build-server] notify = yes), it looks at both jobs' last builds every
# notify_minutes minutes through the monitor module, which asks the server on a worker thread and
# hands the host one message when a build it has seen building has ended.
#
# Nothing of it runs at the host's start: the session start only sets a timer. When it first
# fires, the settings are read and the monitor module (its HTTP client above all, a few hundred
# milliseconds) imported on a thread of its own, so that the interface never waits for either.

import importlib
import threading

from enigma import eTimer

MONITOR_MODULE = "TALVO.TALVO_build"
# The first look comes this long after the session has started, when the box has settled.
FIRST_LOOK_SECONDS = 60
# How often the import's end is looked for while it runs.
IMPORT_POLL_MSEC = 250


def _log(*words):
    print("[TalvoBuild]", *words)


def read_settings(path):
    """(on, minutes) as the configuration library reads them (talvoconf, the one rule for every
    entry of the file); ValueError naming the file and the entry for a value it does not take."""
    # Imported here, on the watcher's own thread: the session's start only sets the timer.
    import talvoconf
    path = talvoconf.config_path(path)
    try:
        return talvoconf.watch_settings(path)
    except talvoconf.Refused as refused:
        raise ValueError(f"configuration {path}: {refused}") from None
    except talvoconf.FileProblem as problem:
        raise ValueError(str(problem)) from None


class Watcher:
    def __init__(self, config_path=None):
        self.config_path = config_path
        self.minutes = None        # set once the settings say it is on
        self.watch = None          # the monitor module's build watch, once imported
        self._load = None          # the thread reading the settings and importing it
        self._loaded = None        # what it found: the module, an exception, or None (off)
        self.timer = eTimer()
        self.timer.callback.append(self._tick)
        self.timer.startLongTimer(FIRST_LOOK_SECONDS)

    def _tick(self):
        if self.watch is not None:
            self.watch.look()
        elif self._load is None:
            # Reading the settings imports the configuration library (configparser and more),
            # which, like the monitor module, would hold the interface: both on a thread.
            self._load = threading.Thread(target=self._read_and_import, name="TALVO build watch import",
                                          daemon=True)
            self._load.start()
            self.timer.start(IMPORT_POLL_MSEC)
        elif not self._load.is_alive():
            self._start_looking()

    def _read_and_import(self):
        try:
            on, minutes = read_settings(self.config_path)
        except ValueError as exc:
            self._loaded = exc
            return
        if not on:
            return
        self.minutes = minutes
        try:
            self._loaded = importlib.import_module(MONITOR_MODULE)
        except Exception as exc:     # a missing module, a broken configuration: said once, below
            self._loaded = RuntimeError(f"the build monitor cannot be loaded: {exc}")

    def _start_looking(self):
        self.timer.stop()
        monitor = self._loaded
        if monitor is None:
            return
        if isinstance(monitor, Exception):
            _log("build watch off:", monitor)
            return
        self.watch = monitor.build_watch()
        self.watch.look()
        self.timer.start(self.minutes * 60000)

    def stop(self):
        self.timer.stop()
        if self.watch is not None:
            self.watch.stop()


watcher = None


def start(config_path=None):
    """Starts the watcher of this session (one at a time); the file is the modules' own
    (TALVO_CONFIG, else /etc/enigma2/talvo.conf) unless one is named."""
    global watcher
    if watcher is not None:
        watcher.stop()
    watcher = Watcher(config_path)
    return watcher
