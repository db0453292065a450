"""What the stand-in host saw: every widget and timer call, and every fault."""

import threading
from dataclasses import dataclass


def short_repr(value, limit=160):
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


@dataclass(frozen=True)
class Call:
    target: str          # the widget's name on its screen, a timer's attribute name, "session", "enigma"
    method: str
    args: tuple
    thread: str          # name of the calling thread
    gui: bool            # made on the GUI thread
    t: float             # virtual time of the call
    screen_closed: bool  # the owning screen had already closed

    def describe(self):
        args = ", ".join(short_repr(a) for a in self.args)
        return f"{self.target}.{self.method}({args})"

    def __str__(self):
        return f"{self.describe()} [thread {self.thread}, t={self.t:.3f}]"


class Record:
    """Calls, faults and warnings of one Host; appended to from any thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self.calls = []
        self.faults = []
        self.warnings = []       # what the real host would only print
        self.translations = []   # (text, thread name) for every call of `_`

    def clear(self):
        with self._lock:
            self.calls.clear()
            self.faults.clear()
            self.warnings.clear()
            self.translations.clear()

    def calls_on(self, name, method=None):
        with self._lock:
            return [c for c in self.calls
                    if c.target == name and (method is None or c.method == method)]

    def add_call(self, call):
        with self._lock:
            self.calls.append(call)

    def add_fault(self, text):
        with self._lock:
            self.faults.append(text)

    def warn(self, text):
        with self._lock:
            self.warnings.append(text)

    def translated(self, text, thread):
        with self._lock:
            self.translations.append((text, thread))
