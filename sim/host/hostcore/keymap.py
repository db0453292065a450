"""Remote-control keys, the keymap that turns them into (context, action) pairs, and the
registry of bound action maps that dispatches them."""

import itertools
import threading

# key -> action per context, as the box's default keymap has them for a key press (make).
KEYMAP = {
    "SetupActions": {
        "OK": "ok", "ENTER": "ok", "EXIT": "cancel", "ESC": "cancel", "RED": "cancel",
        "GREEN": "save", "LEFT": "left", "RIGHT": "right", "UP": "up", "DOWN": "down",
        "DELETE": "deleteForward", "BACKSPACE": "deleteBackward",
        **{str(d): str(d) for d in range(10)},
    },
    "ColorActions": {"RED": "red", "GREEN": "green", "YELLOW": "yellow", "BLUE": "blue"},
    "OkCancelActions": {"OK": "ok", "EXIT": "cancel"},
    "DirectionActions": {"UP": "up", "DOWN": "down", "LEFT": "left", "RIGHT": "right"},
    "NumberActions": {str(d): str(d) for d in range(10)},
    "MenuActions": {"MENU": "menu"},
    "InfobarActions": {"INFO": "showEventInfo"},
    # The setup list's maps, and the virtual keyboard's.
    "ConfigListActions": {"RED": "cancel", "GREEN": "save", "EXIT": "cancel", "ESC": "cancel", "OK": "select",
                          "ENTER": "select", "MENU": "menu"},
    "NavigationActions": {"UP": "up", "DOWN": "down", "LEFT": "left", "RIGHT": "right"},
    "TextEditActions": {"BACKSPACE": "backspace", "DELETE": "delete"},
    "VirtualKeyboardActions": {"TEXT": "showVirtualKeyboard"},
    "VirtualKeyBoardActions": {"RED": "cancel", "GREEN": "save", "YELLOW": "shift", "EXIT": "cancel",
                               "ESC": "cancel", "OK": "select", "ENTER": "select", "UP": "up", "DOWN": "down",
                               "LEFT": "left", "RIGHT": "right", "BACKSPACE": "backspace"},
    "MsgBoxActions": {"OK": "ok", "ENTER": "ok", "EXIT": "cancel", "ESC": "cancel", "UP": "up", "DOWN": "down"},
}

KEYS = frozenset(k for table in KEYMAP.values() for k in table) | {"MENU", "INFO", "TEXT"}


def key_name(key):
    name = str(key).upper()
    if name.startswith("KEY_"):
        name = name[4:]
    if name not in KEYS:
        raise ValueError(f"unknown remote-control key {key!r}")
    return name


def has_binding(context, action):
    return action in KEYMAP.get(context, {}).values()


class ActionRegistry:
    """What the box's eActionMap holds: Python callbacks bound per context with a priority."""

    def __init__(self):
        self._lock = threading.Lock()
        self._bindings = []   # (prio, seq, context, fn)
        self._seq = itertools.count()

    def bindAction(self, context, prio, fn):
        with self._lock:
            self._bindings.append((prio, next(self._seq), context, fn))

    def unbindAction(self, context, fn):
        with self._lock:
            self._bindings = [b for b in self._bindings if not (b[2] == context and b[3] == fn)]

    def bound(self):
        with self._lock:
            return sorted(self._bindings, key=lambda b: (b[0], b[1]))

    def clear(self):
        with self._lock:
            self._bindings.clear()

    def candidates_for_key(self, key):
        found = []
        for prio, seq, context, fn in self.bound():
            action = KEYMAP.get(context, {}).get(key)
            if action is not None:
                found.append((fn, context, action))
        return found

    def candidates_for_action(self, context, action):
        return [(fn, ctx, action) for prio, seq, ctx, fn in self.bound() if ctx == context]

    def dispatch(self, candidates):
        """Call the candidates in order until one says it handled the action."""
        from . import runtime
        for fn, context, action in candidates:
            try:
                result = fn(context, action)
            except BaseException:
                runtime.fatal(f"action {context}.{action} ({runtime.describe_callable(fn)})")
                return True
            if result:
                return True
        return False
