"""The configuration tree, as far as plugins read it."""


class ConfigElement:
    def __init__(self, default):
        self.default = default
        self._value = default
        self.notifiers = []

    def getValue(self):
        return self._value

    def setValue(self, value):
        self._value = value
        for fn in list(self.notifiers):
            fn(self)

    value = property(getValue, setValue)

    def addNotifier(self, fn, initial_call=True):
        self.notifiers.append(fn)
        if initial_call:
            fn(self)

    def removeNotifier(self, fn):
        self.notifiers.remove(fn)

    def save(self):
        pass

    def load(self):
        pass


class ConfigText(ConfigElement):
    def __init__(self, default="", fixed_size=True, visible_width=False):
        ConfigElement.__init__(self, default)


class ConfigYesNo(ConfigElement):
    def __init__(self, default=False):
        ConfigElement.__init__(self, default)


class ConfigSubsection:
    def __init__(self):
        self.__dict__["content"] = {}

    def __setattr__(self, name, value):
        self.content[name] = value

    def __getattr__(self, name):
        try:
            return self.__dict__["content"][name]
        except KeyError:
            raise AttributeError(name) from None


DEFAULT_LANGUAGE = "en_GB"

config = ConfigSubsection()


def reset():
    """Back to a freshly started box; the host calls this when it is closed."""
    config.content.clear()
    config.osd = ConfigSubsection()
    config.osd.language = ConfigText(default=DEFAULT_LANGUAGE)
    config.misc = ConfigSubsection()


reset()
