from enigma import eLabel

from Components.Renderer.Renderer import Renderer


class Label(Renderer):
    """Shows its source's `text`. As on the box, the widget gets whatever str() makes of it,
    at every change and when the widget is created: a text of None reads "None". `text` keeps
    the last value given, `shown` what the widget shows, `updates` how often it changed."""

    GUI_WIDGET = eLabel

    def __init__(self):
        Renderer.__init__(self)
        self.text = ""
        self.updates = 0

    @property
    def shown(self):
        return str(self.text)

    def _set(self, text):
        self.text = text
        self.updates += 1
        if self.instance is not None:
            self.instance.setText(str(text))

    def changed(self, what):
        if what[0] == self.CHANGED_CLEAR:
            self._set("")
        elif hasattr(self.source, "text"):
            # hasattr runs the getter and swallows an AttributeError raised inside it; then the
            # getter runs again here.
            self._set(self.source.text)

    def postWidgetCreate(self, instance):
        instance.setText(str(self.text))
