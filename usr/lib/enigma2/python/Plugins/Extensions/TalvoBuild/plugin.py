# The build monitor's entry in the plugin menu.
#
# The host imports this file at every start of the user interface, so it stays light: the
# monitor module (a few hundred milliseconds to import, nearly all of it the HTTP client) is
# imported only when the entry is chosen. Images byte-compile this file and may strip its
# source and docstrings, so nothing here reads either.

import importlib
import os
import traceback

from Plugins.Plugin import PluginDescriptor
from Screens.MessageBox import MessageBox

# Relative to the host's Python root, which is on sys.path. TALVO/ holds only the compiled
# module and its pictures and needs no __init__: it imports as a namespace package.
MONITOR_MODULE = "TALVO.TALVO_build"

# Where the monitor reads its configuration: the same rule as the module's own.
CONFIG_ENV = "TALVO_CONFIG"
CONFIG_DEFAULT = "/etc/enigma2/talvo.conf"

# The monitor's configuration errors say "configuration <file> ..." and name the entry; they
# are raised as OSError (the file is missing or unreadable) or ValueError (an entry is missing
# or broken). Anything else from the import is a fault of its own and is not passed off as one.
CONFIG_ERROR_PREFIX = "configuration "

# Texts go through `_`, the translation function that the host puts into builtins before it
# loads any plugin.


def config_path():
    return os.environ.get(CONFIG_ENV) or CONFIG_DEFAULT


def is_configuration_error(exc):
    return isinstance(exc, (OSError, ValueError)) and str(exc).startswith(CONFIG_ERROR_PREFIX)


def how_to_configure():
    # The package installs the command on the receiver itself.
    path = config_path()
    option = "" if path == CONFIG_DEFAULT else " --config " + path
    return "\n".join([
        _("Write the configuration here on the receiver, in its command line:"),
        "  talvo-config" + option,
        _("It asks for each entry and writes %s readable only by its owner.") % path,
        _("talvo-config --check%s then tries it with both servers.") % option,
        _("Then choose this entry again."),
    ])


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
        show_error(session, _("The build monitor cannot start:"), str(exc), how_to_configure())
        return
    session.open(monitor.TalvoBuildScreenInfo)


def session_start(reason=0, session=None, **kwargs):
    # Only a timer is set here: the watcher reads its settings when it first fires (watch.py).
    if reason == 0 and session is not None:
        from . import watch
        watch.start(config_path())


def Plugins(**kwargs):
    # The host passes path=... and may pass more; none of it is needed here.
    return [
        PluginDescriptor(
            name=_("TALVO build monitor"),
            description=_("Status of the receiver image builds"),
            where=[PluginDescriptor.WHERE_PLUGINMENU],
            fnc=main),
        PluginDescriptor(
            name=_("TALVO build watch"),
            description=_("Tells when a build ends"),
            where=[PluginDescriptor.WHERE_SESSIONSTART],
            fnc=session_start),
    ]
