"""The host's plugin list: found in the plugin folders at start, read by the menus."""

import os
import traceback

from Tools.Import import my_import


class PluginComponent:
    def __init__(self):
        self.pluginList = []
        self.warnings = []     # (plugin folder, the exception) for plugins with a Python source or .pyc

    def addPlugin(self, plugin):
        self.pluginList.append(plugin)

    def readPluginList(self, directory):
        """Imports `Plugins.<Category>.<Name>.plugin` for every folder under `directory` (the
        host's Plugins folder) and adds what its Plugins(path=...) returns."""
        for category in sorted(os.listdir(directory)):
            category_dir = os.path.join(directory, category)
            if category == "__pycache__" or not os.path.isdir(category_dir):
                continue
            for name in sorted(os.listdir(category_dir)):
                path = os.path.join(category_dir, name)
                if name == "__pycache__" or not os.path.isdir(path):
                    continue
                try:
                    plugin = my_import(".".join(["Plugins", category, name, "plugin"]))
                    found = plugin.Plugins(path=path)
                except Exception as exc:
                    print("Plugin", path, "failed to load:", exc)
                    traceback.print_exc()
                    if any(os.path.exists(os.path.join(path, f)) for f in ("plugin.py", "plugin.pyc")):
                        self.warnings.append((path, exc))
                    else:
                        # A plugin that is only a compiled module gets no warning entry.
                        print("Plugin probably removed, but not cleanly in", path)
                        try:
                            os.rmdir(path)
                        except OSError:
                            pass
                    continue
                if not isinstance(found, list):
                    found = [found]
                for descriptor in found:
                    descriptor.path = path
                    self.addPlugin(descriptor)
        self.pluginList.sort(key=lambda p: p.weight)

    def getPlugins(self, where):
        """The plugins that appear at `where` (one place or a list of them)."""
        places = set(where) if isinstance(where, (list, tuple)) else {where}
        return [p for p in self.pluginList if places.intersection(p.where)]

    def clearPluginList(self):
        self.pluginList = []
        self.warnings = []


plugins = PluginComponent()
