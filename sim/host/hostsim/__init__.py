"""A stand-in for the enigma2 host, for running the plugin modules on an ordinary PC.

    from hostsim import Host
    host = Host()        # the calling thread becomes the GUI thread; `_` goes into builtins
    screen = host.session.open(SomeScreen)
    host.run_until(lambda: ..., timeout=5)
    host.press("EXIT")
    host.check()         # fails with every fault recorded
    host.close()
"""

from hostcore.record import Call, Record

from .host import Host

__all__ = ["Host", "Call", "Record"]
