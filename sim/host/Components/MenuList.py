import weakref

from enigma import eListbox, eListboxPythonStringContent

from hostcore import runtime as _rt
from Components.GUIComponent import GUIComponent


class MenuList(GUIComponent):
    GUI_WIDGET = eListbox

    def __init__(self, list, enableWrapAround=True, content=eListboxPythonStringContent):
        GUIComponent.__init__(self)
        self.list = list
        self.l = content()
        self.l._owner = weakref.ref(self)
        self.l._store(self.list)
        self.onSelectionChanged = []
        self.enableWrapAround = enableWrapAround

    def postWidgetCreate(self, instance):
        instance.setContent(self.l)

    def preWidgetRemove(self, instance):
        instance.setContent(None)

    def selectionChanged(self):
        for fn in list(self.onSelectionChanged):
            fn()

    def getCurrent(self):
        return self.l.getCurrentSelection()

    def getSelectionIndex(self):
        return self.l.getCurrentSelectionIndex()

    getSelectedIndex = getSelectionIndex

    def setList(self, list):
        _rt.report_widget(self, "setList", (list,))
        self.list = list
        self.l.setList(self.list)

    def moveToIndex(self, idx):
        self.l._move_to(idx)
        self.selectionChanged()

    def _step(self, delta):
        count = self.l.size()
        if not count:
            return
        idx = self.l.getCurrentSelectionIndex() + delta
        if self.enableWrapAround:
            idx %= count
        self.l._move_to(idx)
        self.selectionChanged()

    def up(self):
        self._step(-1)

    def down(self):
        self._step(1)

    PAGE = 6   # rows a page holds; the real list takes it from the widget's height

    def pageUp(self):
        self.l._move_to(self.l.getCurrentSelectionIndex() - self.PAGE)
        self.selectionChanged()

    def pageDown(self):
        self.l._move_to(self.l.getCurrentSelectionIndex() + self.PAGE)
        self.selectionChanged()

    def selectionEnabled(self, enabled):
        self.l.setSelectionEnable(enabled)

    def count(self):
        return self.l.size()
