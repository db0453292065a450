"""Base of every screen: a dict of its components, opened and closed by the session."""

from hostcore import runtime as _rt
from Components.GUIComponent import GUIComponent
from Components.Sources.Source import Source
from Components.Sources.StaticText import StaticText
from Components.Element import CList




class Screen(dict):
    SUSPEND_STOPS, SUSPEND_PAUSES = range(2)
    ALLOW_SUSPEND = False

    def __init__(self, session, parent=None, mandatoryWidgets=None):
        dict.__init__(self)
        self.skinName = self.__class__.__name__
        self.session = session
        self.parent = parent
        self.mandatoryWidgets = mandatoryWidgets
        self.onClose = []
        self.onFirstExecBegin = []
        self.onExecBegin = []
        self.onExecEnd = []
        self.onLayoutFinish = []
        self.onContentChanged = []
        self.onShown = []
        self.onShow = []
        self.onHide = []
        self.execing = False
        self.shown = True
        self.already_shown = False
        self.renderer = []
        self.helpList = []
        self.close_on_next_exec = None
        self.stand_alone = False
        self.keyboardMode = None
        self.instance = None
        self.desktop = None
        self.summaries = CList()
        self.screenPath = ""
        self["Title"] = StaticText()
        self["ScreenPath"] = StaticText()
        if _rt.fork() == _rt.VIX:
            # ViX keeps one for some summary screens, and fills it in setTitle.
            self["title"] = StaticText()

    # Item assignment is plain dict assignment; the stand-in also notes which screen and name a
    # component belongs to, so its calls can be attributed.
    def __setitem__(self, key, value):
        dict.__setitem__(self, key, value)
        _rt.adopt(self, key, value)

    def saveKeyboardMode(self):
        pass

    def restoreKeyboardMode(self):
        pass

    def execBegin(self):
        self.active_components = []
        if self.close_on_next_exec is not None:
            retval = self.close_on_next_exec
            self.close_on_next_exec = None
            self.execing = True
            self.close(*retval)
            return
        first = self.onFirstExecBegin
        self.onFirstExecBegin = []
        for fn in self.onExecBegin + first:
            fn()
            if not self.stand_alone and self.session.current_dialog is not self:
                return
        for value in list(self.values()) + self.renderer:
            value.execBegin()
            if not self.stand_alone and self.session.current_dialog is not self:
                return
            self.active_components.append(value)
        self.execing = True
        for fn in self.onShown:
            fn()

    def execEnd(self):
        active = getattr(self, "active_components", [])
        self.active_components = []
        for value in active:
            value.execEnd()
        self.execing = False
        for fn in self.onExecEnd:
            fn()

    def doClose(self):
        self.hide()
        for fn in self.onClose:
            fn()
        del self.helpList
        self.deleteGUIScreen()
        del self.session
        for name, value in list(self.items()):
            value.destroy()
            del self[name]
        self.renderer = []
        self.__dict__.clear()

    def close(self, *retval):
        if not self.execing:
            self.close_on_next_exec = retval
        else:
            self.session.close(self, *retval)

    def setFocus(self, widget):
        pass

    def show(self):
        if (self.shown and self.already_shown) or not self.instance:
            return
        self.shown = True
        self.already_shown = True
        self.instance.show()
        for fn in self.onShow:
            fn()
        for value in list(self.values()) + self.renderer:
            if isinstance(value, (GUIComponent, Source)):
                value.onShow()

    def hide(self):
        if not self.shown or not self.instance:
            return
        self.shown = False
        self.instance.hide()
        for fn in self.onHide:
            fn()
        for value in list(self.values()) + self.renderer:
            if isinstance(value, (GUIComponent, Source)):
                value.onHide()

    def getTitle(self):
        return self["Title"].text

    def setTitle(self, title):
        if self.instance:
            self.instance.setTitle(title)
        self["Title"].text = title
        if _rt.fork() == _rt.VIX:
            # Into whatever the screen has put there since: a widget of its own named title too.
            self["title"].text = title

    title = property(getTitle, setTitle)

    def callLater(self, function):
        from enigma import eTimer
        self.__callLaterTimer = eTimer()
        self.__callLaterTimer.callback.append(function)
        self.__callLaterTimer.start(0, True)

    # windows and widgets

    def createGUIScreen(self, parent, desktop, updateonly=False):
        for value in list(self.values()) + self.renderer:
            if isinstance(value, GUIComponent) and not updateonly:
                value.GUIcreate(parent)
        for fn in self.onLayoutFinish:
            if not isinstance(fn, type(self.close)):
                # Entries that are not bound methods are taken for compiled skin applets.
                exec(fn, globals(), locals())
            else:
                fn()

    def deleteGUIScreen(self):
        for value in list(self.values()) + self.renderer:
            if isinstance(value, GUIComponent):
                value.GUIdelete()
        for renderer in self.renderer:
            try:
                renderer.disconnectAll()
            except AssertionError:
                pass
        self.instance = None

    def applySkin(self):
        pass
