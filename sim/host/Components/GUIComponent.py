"""Base of everything that owns a widget on the screen."""

from hostcore import runtime as _rt


class GUIComponent:
    GUI_WIDGET = None   # the widget class GUIcreate makes

    def __init__(self):
        self.instance = None
        self.onVisibilityChange = []
        self._visible = True
        self.skinAttributes = None

    # lifecycle, driven by the screen

    def execBegin(self):
        pass

    def execEnd(self):
        pass

    def onShow(self):
        pass

    def onHide(self):
        pass

    def destroy(self):
        # As the host does when its screen closes: the component keeps nothing, and any
        # later use of it fails.
        self.__dict__.clear()

    def GUIcreate(self, parent):
        self.instance = self.createWidget(parent)
        self.postWidgetCreate(self.instance)
        if not self._visible:
            self.instance.hide()

    def GUIdelete(self):
        if self.instance is not None:
            self.preWidgetRemove(self.instance)
        self.instance = None

    def createWidget(self, parent):
        return self.GUI_WIDGET(parent)

    def postWidgetCreate(self, instance):
        pass

    def preWidgetRemove(self, instance):
        pass

    def applySkin(self, desktop, parent):
        return True

    # visibility; the flag is kept even before the widget exists

    def show(self):
        _rt.report_widget(self, "show", ())
        self._set_visible(True)

    def hide(self):
        _rt.report_widget(self, "hide", ())
        self._set_visible(False)

    def _set_visible(self, visible):
        changed = visible != self._visible
        self._visible = visible
        if self.instance is not None:
            if visible:
                self.instance.show()
            else:
                self.instance.hide()
        if changed:
            for fn in list(self.onVisibilityChange):
                fn(visible)

    def getVisible(self):
        return self._visible

    def setVisible(self, visible):
        if visible:
            self.show()
        else:
            self.hide()

    visible = property(getVisible, setVisible)
