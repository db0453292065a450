# The build monitor's entry in the plugin menu.
#
# The host imports this file at every start of the user interface, so it stays light: the
# monitor module (a few hundred milliseconds to import, nearly all of it the HTTP client) and
# the setup screen are imported only when an entry is chosen. Images byte-compile this file and may strip its
# source and docstrings, so nothing here reads either.

import importlib
import traceback

from Plugins.Plugin import PluginDescriptor
from Screens.MessageBox import MessageBox

# Relative to the host's Python root, which is on sys.path. TALVO/ holds only the compiled
# module and its pictures and needs no __init__: it imports as a namespace package.
MONITOR_MODULE = "TALVO.TALVO_build"

# The monitor's configuration errors say "configuration <file> ..." and name the entry; they
# are raised as OSError (the file is missing or unreadable) or ValueError (an entry is missing
# or broken). Anything else from the import is a fault of its own and is not passed off as one.
CONFIG_ERROR_PREFIX = "configuration "

# Texts go through `_`, the translation function that the host puts into builtins before it
# loads any plugin.


def is_configuration_error(exc):
    return isinstance(exc, (OSError, ValueError)) and str(exc).startswith(CONFIG_ERROR_PREFIX)


def show_error(session, heading, reason, advice):
    # One line in the host's log, which both standard streams go to.
    print("[TalvoBuild]", heading, reason)
    session.open(MessageBox, "\n".join([heading, reason, "", advice]), MessageBox.TYPE_ERROR)


def main(session, **kwargs):
    try:
        monitor = importlib.import_module(MONITOR_MODULE)
    except ImportError as exc:
        # Not installed for this receiver's CPU or Python, or the HTTP client is missing.
        traceback.print_exc()
        show_error(session, _("The build monitor cannot be loaded:"), str(exc),
                   _("Install the plugin's package made for this receiver's CPU, the one of the "
                     "architectures 'opkg print-architecture' lists (armv7ahf-neon, mips32el or "
                     "aarch64); it needs Python 3.11 or later and python3-requests."))
        return
    except (OSError, ValueError) as exc:
        if not is_configuration_error(exc):
            raise
        # The message names the file and the entry, never a value: it is safe to show.
        print("[TalvoBuild]", exc)
        open_setup(session, _("The build monitor cannot start: %s") % exc, then_monitor=True)
        return
    session.open(monitor.TalvoBuildScreenInfo)


def session_start(reason=0, session=None, **kwargs):
    # Only a timer is set here: the watcher reads its settings, through the configuration
    # library, on a thread of its own when it first fires (watch.py); nothing more is imported.
    if reason == 0 and session is not None:
        from . import watch
        watch.start()


def open_setup(session, reason=None, then_monitor=False):
    from .setupscreen import TalvoSetupScreen

    def closed(saved=False, *rest):
        # Saved from the monitor's entry, the monitor opens with the new values.
        if then_monitor and saved:
            main(session)
    session.openWithCallback(closed, TalvoSetupScreen, reason=reason)


def setup(session, **kwargs):
    open_setup(session)


def Plugins(**kwargs):
    # The host passes path=... and may pass more; none of it is needed here.
    return [
        PluginDescriptor(
            name=_("TALVO build monitor"),
            description=_("Status of the receiver image builds"),
            where=[PluginDescriptor.WHERE_PLUGINMENU],
            fnc=main),
        PluginDescriptor(
            name=_("TALVO setup"),
            description=_("Build server and movie database settings"),
            where=[PluginDescriptor.WHERE_PLUGINMENU],
            fnc=setup),
        PluginDescriptor(
            name=_("TALVO build watch"),
            description=_("Tells when a build ends"),
            where=[PluginDescriptor.WHERE_SESSIONSTART],
            fnc=session_start),
    ]
