"""Where the demonstration's builds come from: the stand-in build server with the sample build,
or the build server of the user's configuration file; the monitor module loaded for them; and,
when the screen shows a message in place of rows, what the build server itself says."""

import os
import threading

import descr_demo
import staging
from preview import sample

from . import DemoError

DEFAULT_CONFIG = "/etc/enigma2/talvo.conf"


def configuration_file(option):
    """The user's configuration file: --config, else TALVO_CONFIG, else the receiver's own."""
    config = option or os.environ.get("TALVO_CONFIG") or DEFAULT_CONFIG
    if not os.path.isfile(config):
        raise DemoError(f"no configuration file {config}: write one with tools/talvo-config "
                        "(or name one with --config or TALVO_CONFIG)")
    return config


class SampleBuilds:
    """The stand-in build server with the sample build, which, while it runs, moves on one step
    before each refresh reads it; `outcome` is how it stands (sample.OUTCOMES). With `slow`
    the console log comes over a slow line that takes that many seconds, so that the waiting
    text and the bar stay in view."""

    def __init__(self, slow=0, outcome="running"):
        from buildserver import BuildServer
        self.outcome = outcome
        self.server = BuildServer(user=staging.USER, token=staging.TOKEN)
        self.server.start()
        self.job = sample.add_jobs(self.server, slow=slow, outcome=outcome)

    def write_config(self, path):
        try:
            return staging.write_config(path, url=self.server.url)
        except staging.ConfigFailed as exc:
            raise DemoError(str(exc)) from None

    def move_on(self, ended_refreshes):
        if self.outcome == "running":
            sample.move_on(self.job, ended_refreshes)

    def stop(self):
        self.server.stop()      # cuts short an answer it is holding back


def load_monitor(config):
    """The staged build monitor, configured by `config`, with the stage's pictures."""
    try:
        monitor = staging.load_fresh(staging.MONITOR, config)
    except staging.NotStaged:
        raise DemoError(f"the modules are not staged under {staging.STAGE}: run ./dev build") from None
    except Exception as exc:   # the module names the file and entry that are wrong
        raise DemoError(f"the build monitor does not load: {type(exc).__name__}: {exc}") from None
    staging.use_staged_pictures(monitor)
    return monitor


class Probe:
    """What the configuration command's check says of the file's build-server section and of
    the server's answers, asked once, in a thread of its own: the monitor itself turns every
    failure into a message row and says nothing more."""

    def __init__(self, config):
        self.config = config
        self._thread = None
        self._lines = None
        self._said = False

    def start(self):
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="probe", daemon=True)
            self._thread.start()

    @property
    def waiting(self):
        """Started, and its lines not yet taken."""
        return self._thread is not None and not self._said

    def take(self):
        """The lines, once they have come; [] before and after."""
        lines, self._lines = self._lines, None
        if lines is None:
            return []
        self._said = True
        return lines

    def _run(self):
        tool = descr_demo.config_tool()
        try:
            lines = tool.check(str(self.config), "build-server").lines
        except Exception as exc:   # the probe is only an explanation; it must not end the demo
            lines = [f"the build server could not be asked: {exc}"]
        self._lines = lines
