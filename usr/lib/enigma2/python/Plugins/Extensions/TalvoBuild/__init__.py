# The build monitor's entry in the plugin menu (plugin.py).
