"""The pieces of tools/demo, one concern each:

    options.py    the command line: each option value checked, a bad one named in one line
    builds.py     where the builds come from (the stand-in's sample build or the configuration
                  file's server), the monitor module loaded for them, and the probe that says
                  what went wrong with a real server
    refreshes.py  the monitor's refreshes followed in the host's record: each start, the bar's
                  values, each end by the rule the tests and benchmarks use
    terminal.py   the printer and the screen as text, printed whenever what it shows changes
    page.py       the screen as a web page: the published state, and the keys pressed on it
    screen.py     the monitor screen in the stand-in host, its clock turned with real time
    converter.py  the converter's texts for the sample stream names
"""


class DemoError(Exception):
    """Ends the demonstration with a message and no traceback."""
