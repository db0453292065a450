from Components.Element import cached
from Components.Sources.Source import Source


class StaticText(Source):
    def __init__(self, text=""):
        Source.__init__(self)
        self.message = text

    def getText(self):
        return self.message if self.message is not None else ""

    def setText(self, text):
        self.message = text
        self.changed((self.CHANGED_ALL,))

    text = property(getText, setText)
