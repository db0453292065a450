"""The plugin menu: the plugins of WHERE_PLUGINMENU by name; OK runs the selected one with the
session, as the box's menu does."""

from Components.ActionMap import ActionMap
from Components.MenuList import MenuList
from Components.PluginComponent import plugins as _host_plugins
from Plugins.Plugin import PluginDescriptor
from Screens.Screen import Screen


class PluginBrowser(Screen):
    skin = '<screen name="PluginBrowser" position="center,center" size="600,400"><widget name="list" position="10,10" size="580,380" /></screen>'

    # `plugins` stands in for the host's own plugin list, read at its start.
    def __init__(self, session, plugins=None):
        Screen.__init__(self, session)
        self.plugins = _host_plugins if plugins is None else plugins
        self.list = [(p.name, p) for p in self.plugins.getPlugins(PluginDescriptor.WHERE_PLUGINMENU)]
        self["list"] = MenuList(self.list)
        self["actions"] = ActionMap(["OkCancelActions", "DirectionActions"], {
            "ok": self.run, "cancel": self.close, "up": self["list"].up, "down": self["list"].down}, -1)

    def names(self):
        return [name for name, _ in self.list]

    def select(self, name):
        self["list"].moveToIndex(self.names().index(name))

    def run(self):
        current = self["list"].getCurrent()
        if current is not None:
            current[1](session=self.session)
