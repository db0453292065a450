from Components.Element import Element


class Source(Element):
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

    def handleCommand(self, cmd):
        pass


class ObsoleteSource(Source):
    def __init__(self, new_source, description=None, removal_date="as soon as possible"):
        Source.__init__(self)
        self.new_source = new_source
        self.description = description
        self.removal_date = removal_date
