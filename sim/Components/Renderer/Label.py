from enigma import eLabel

from Components.Renderer.Renderer import Renderer


class Label(Renderer):
    """Shows its source's `text`; keeps the last text it was given (`text`) and how often
    it was updated (`updates`)."""

    GUI_WIDGET = eLabel

    def __init__(self):
        Renderer.__init__(self)
        self.text = ""
        self.updates = 0

    def _set(self, text):
        self.text = text
        self.updates += 1
        if self.instance is not None:
            self.instance.setText(text if isinstance(text, str) else "")

    def changed(self, what):
        if what[0] == self.CHANGED_CLEAR:
            self._set("")
        elif hasattr(self.source, "text"):
            # hasattr runs the getter and swallows an AttributeError raised inside it; then the
            # getter runs again here.
            self._set(self.source.text)

    def postWidgetCreate(self, instance):
        instance.setText(self.text if isinstance(self.text, str) else "")
