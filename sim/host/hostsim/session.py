"""The session: the stack of modal screens, opening and the delayed close."""

import gc

import enigma
from hostcore import runtime

from . import skin


class Session:
    def __init__(self, host):
        from Components.Sources.CurrentService import CurrentService
        self._host = host
        self.desktop = None
        self.summary = None
        self.dialog_stack = []
        self.current_dialog = None
        self.in_exec = False
        self.closed = []             # screens whose close reached the session, oldest first
        self.delay_timer = enigma.eTimer()
        self.delay_timer._internal = True
        self.delay_timer.callback.append(self.processDelay)
        self.CurrentService = CurrentService()
        self.nav = None

    def screen_closed(self, screen):
        return any(s is screen for s in self.closed)

    # opening

    def instantiateDialog(self, cls, *args, **kwargs):
        dlg = cls(self, *args, **kwargs)
        for key, value in dict.items(dlg):     # components stored around a __setitem__ override
            if runtime.component_tag(value) is None:
                runtime.adopt(dlg, key, value)
        title = skin.read(dlg)
        dlg.instance = enigma.eWindow(self.desktop)
        if title:
            dlg.setTitle(_(title))  # noqa: F821 -- the host's translation function lives in builtins
        dlg.createGUIScreen(dlg.instance, self.desktop)
        return dlg

    def pushCurrent(self):
        if self.current_dialog is not None:
            self.dialog_stack.append((self.current_dialog, self.current_dialog.shown))
            self.execEnd(last=False)

    def popCurrent(self):
        if self.dialog_stack:
            self.current_dialog, do_show = self.dialog_stack.pop()
            self.execBegin(first=False, do_show=do_show)
        else:
            self.current_dialog = None

    def execBegin(self, first=True, do_show=True):
        assert not self.in_exec, "already in exec"
        self.in_exec = True
        current = self.current_dialog
        current.saveKeyboardMode()
        current.execBegin()
        # execBegin may have closed the screen (a close called in its constructor).
        if self.current_dialog is current and do_show:
            current.show()

    def execEnd(self, last=True):
        assert self.in_exec, "not in exec"
        self.in_exec = False
        self.current_dialog.execEnd()
        self.current_dialog.restoreKeyboardMode()
        self.current_dialog.hide()

    def open(self, cls, *args, **kwargs):
        runtime.report("session", "open", (cls.__name__,) + args)
        if self.dialog_stack and not self.in_exec:
            raise RuntimeError("modal open are allowed only from a screen which is modal!")
        self.pushCurrent()
        try:
            dlg = self.instantiateDialog(cls, *args, **kwargs)
        except BaseException:
            self.popCurrent()
            raise
        self.current_dialog = dlg
        dlg.isTmp = True
        dlg.callback = None
        self.execBegin()
        return dlg

    def openWithCallback(self, callback, cls, *args, **kwargs):
        dlg = self.open(cls, *args, **kwargs)
        dlg.callback = callback
        return dlg

    # closing

    def close(self, screen, *retval):
        runtime.report("session", "close", (type(screen).__name__,) + retval)
        if not self.in_exec:
            runtime.fault(f"session.close({type(screen).__name__}) outside exec: the box prints "
                          "'Close after exec!' and leaves the screen open")
            return
        assert screen is self.current_dialog, "close of a screen that is not the current dialog"
        self._mark_closed(screen)
        screen.returnValue = retval
        self.delay_timer.start(0, 1)
        self.execEnd()

    def _mark_closed(self, screen):
        tag = runtime.screen_tag(screen)
        tag.closed = True
        self.closed.append(screen)
        for value in list(vars(screen).values()):
            if isinstance(value, enigma.eTimer) and not value._internal:
                value._closed_tag = tag
                if value._name is None:
                    value._target()

    def processDelay(self):
        current = self.current_dialog
        callback = current.callback
        retval = current.returnValue
        if current.isTmp:
            current.doClose()
            # Timers die with the screen's attributes; cycles through their callbacks must not
            # keep them alive until some later collection.
            gc.collect()
        self.popCurrent()
        if callback is not None:
            callback(*retval)

    def deleteDialog(self, screen):
        screen.hide()
        screen.doClose()
