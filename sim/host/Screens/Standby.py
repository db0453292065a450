"""Leaving the main loop: TryQuitMainloop(session, retvalue) ends the interface with that code
(3: restart the interface) once nothing holds it; the stand-in has no recordings or open media
files to ask about, so it quits at once, and the host keeps the code (`Host.quit_code`)."""

from hostcore import runtime as _rt
from Screens.MessageBox import MessageBox

QUIT_SHUTDOWN, QUIT_REBOOT, QUIT_RESTART = 1, 2, 3


class TryQuitMainloop(MessageBox):
    def __init__(self, session, retvalue=QUIT_SHUTDOWN, timeout=-1, default_yes=None, *rest, **more):
        # PLi: (retvalue, timeout, default_yes=False, check_reasons=True); ViX and ATV-line:
        # (retvalue, timeout, default_yes=True).
        if (rest or more) and _rt.fork() != _rt.PLI or len(rest) + len(more) > 1 or set(more) - {"check_reasons"}:
            raise TypeError("TryQuitMainloop.__init__() got an unexpected argument")
        MessageBox.__init__(self, session, _("Really quit?"), type=MessageBox.TYPE_YESNO,  # noqa: F821
                            timeout=timeout)
        self.retval = retvalue
        self.onShown.append(self._quit)

    def _quit(self):
        import enigma
        enigma.quitMainloop(self.retval)
