from Components.Element import Element


class Converter(Element):
    def __init__(self, arguments):
        Element.__init__(self)
        self.converter_arguments = arguments
        self.separator = ""

    def __repr__(self):
        return f"<{type(self).__name__} {self.converter_arguments!r}>"

    def handleCommand(self, cmd):
        self.source.handleCommand(cmd)
