from enigma import eLabel

from hostcore import runtime as _rt
from Components.GUIComponent import GUIComponent


class Label(GUIComponent):
    GUI_WIDGET = eLabel

    def __init__(self, text=""):
        GUIComponent.__init__(self)
        self.message = text
        self.onChanged = []

    def setText(self, text):
        _rt.report_widget(self, "setText", (text,))
        if not isinstance(text, str):
            name, _ = _rt.widget_target(self)
            _rt.fault(f"{name}.setText got a {type(text).__name__}, not a str: "
                      "some boxes convert it, others raise")
        self.message = text
        if self.instance is not None:
            self.instance.setText(str(text))
        for fn in list(self.onChanged):
            fn()

    def getText(self):
        return self.message

    text = property(getText, setText)

    def postWidgetCreate(self, instance):
        instance.setText(str(self.message))

    # A label may stand in a skin as a source as well.
    def connectDownstream(self, downstream):
        pass

    def checkSuspend(self):
        pass

    def disconnectDownstream(self, downstream):
        pass
