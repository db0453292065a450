"""What a plugin hands the host: where it appears and the function the host calls there."""

from hostcore import runtime as _rt

# The places a plugin can appear at, numbered by each fork in its own way (ViX and ATV-line
# count one place more before the plugin menu): a plugin takes them by name.
_PLACES = {
    _rt.PLI: {"WHERE_EXTENSIONSMENU": 0, "WHERE_MAINMENU": 1, "WHERE_PLUGINMENU": 2, "WHERE_MOVIELIST": 3,
              "WHERE_MENU": 4, "WHERE_AUTOSTART": 5, "WHERE_WIZARD": 6, "WHERE_SESSIONSTART": 7},
    _rt.VIX: {"WHERE_EXTENSIONSMENU": 1, "WHERE_MAINMENU": 2, "WHERE_PLUGINMENU": 3, "WHERE_MOVIELIST": 4,
              "WHERE_MENU": 5, "WHERE_AUTOSTART": 6, "WHERE_WIZARD": 7, "WHERE_SESSIONSTART": 8},
}
_PLACES[_rt.ATV] = dict(_PLACES[_rt.VIX])


class PluginDescriptor:
    # How the host calls a plugin at its places: the menus with session=... (the channel list
    # adds service=...), WHERE_AUTOSTART with reason=0 or 1, WHERE_SESSIONSTART with reason=0
    # and session=... . The numbers are set for the fork below.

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


@_rt.on_fork
def _number_places(fork):
    for name, number in _PLACES[fork].items():
        setattr(PluginDescriptor, name, number)
