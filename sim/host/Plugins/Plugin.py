"""What a plugin hands the host: where it appears and the function the host calls there."""


class PluginDescriptor:
    # Places a plugin can appear at, and how the host calls it there.
    WHERE_EXTENSIONSMENU = 0    # fnc(session=...), the channel list adds service=...
    WHERE_PLUGINMENU = 2        # fnc(session=...)
    WHERE_AUTOSTART = 5         # fnc(reason=0 or 1)
    WHERE_SESSIONSTART = 7      # fnc(reason=0, session=...)

    def __init__(self, name="Plugin", where=[], description="", icon=None, fnc=None, wakeupfnc=None,
                 needsRestart=None, internal=False, weight=0):
        self.name = name
        self.where = list(where) if isinstance(where, (list, tuple)) else [where]
        self.description = description
        self.icon = icon
        self.fnc = fnc
        self.wakeupfnc = wakeupfnc
        self.needsRestart = needsRestart
        self.internal = internal
        self.weight = weight
        self.path = None    # the plugin's folder, set by the plugin-list reader

    def __call__(self, *args, **kwargs):
        # The host passes keyword arguments a plugin may not know (service=..., reason=...):
        # a plugin has to accept and ignore the ones it does not use.
        if self.fnc is None:
            print("PluginDescriptor called without a function!")
            return []
        return self.fnc(*args, **kwargs)

    def __repr__(self):
        return f"<PluginDescriptor {self.name!r} where={self.where}>"
