"""The configuration file of the build monitor and the event-description converter, for every
caller written in Python: the configuration command (talvo-config) and the receiver's setup
screen, which imports it inside the user interface. So importing the package costs the standard
library's configparser and little more; the network is only touched by `talvoconf.check`.

The modules: rules (what each entry takes, the scrambling), configfile (load, validate, save),
check (the file, then one request to each server), command (talvo-config's options)."""

from .configfile import FileProblem, Loaded, Problem, Refused, load, save, validate, watch_settings  # noqa: F401
from .rules import BUILD, DEFAULT_PATH, MOVIE, BadValue, config_path  # noqa: F401
