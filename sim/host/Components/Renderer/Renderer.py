from Components.Element import Element
from Components.GUIComponent import GUIComponent


class Renderer(GUIComponent, Element):
    def __init__(self):
        Element.__init__(self)
        GUIComponent.__init__(self)

    def connect(self, source):
        # A renderer pulls the current value once more when it is attached.
        Element.connect(self, source)
        self.changed((self.CHANGED_DEFAULT,))

    def execBegin(self):
        pass

    def execEnd(self):
        pass

    def onShow(self):
        pass

    def onHide(self):
        pass

    def destroy(self):
        pass
