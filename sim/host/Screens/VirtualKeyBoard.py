"""The on-screen keyboard the setup lists open for a text entry: a grid of keys moved over
with the arrow keys, OK types the key under the cursor (or does what a named key says),
yellow shifts, green returns the text, red or EXIT returns None.

The box's grid depends on the language; this one is the stand-in's own, the same on every
fork (`LAYOUT`, for tests that type through it). What differs is the signature: ViX and
ATV-line take `windowTitle`; ATV-line's class is a wrapper whose own keyboard calls the width
`visibleWidth` and takes `visible_width` only through the wrapper."""

from Components.ActionMap import ActionMap
from Components.Label import Label
from hostcore import runtime as _rt
from Screens.Screen import Screen

SHIFT, BACKSPACE, CLEAR, ENTER = "SHIFT", "BACKSPACE", "CLEAR", "ENTER"
LAYOUT = (
    (list("1234567890-="), list("qwertyuiop[]"), list("asdfghjkl;'\\"), list("zxcvbnm,./` "),
     [SHIFT, BACKSPACE, CLEAR, ENTER]),
    (list("!@#$%^&*()_+"), list("QWERTYUIOP{}"), list('ASDFGHJKL:"|'), list("ZXCVBNM<>?~ "),
     [SHIFT, BACKSPACE, CLEAR, ENTER]),
)


class VirtualKeyBoard(Screen):
    skin = ('<screen name="VirtualKeyBoard" position="center,center" size="1200,560" title="Virtual keyboard">'
            '<widget name="header" position="20,10" size="1160,40" font="Regular;30" />'
            '<widget name="text" position="20,60" size="1160,50" font="Regular;32" />'
            '<widget name="keys" position="20,130" size="1160,400" font="Regular;32" /></screen>')

    def __init__(self, session, title="Virtual KeyBoard Text:", text="", maxSize=False, visible_width=False,
                 type=0, currPos=None, allMarked=False, style=0, **more):
        if set(more) - {"windowTitle"} or (more and _rt.fork() == _rt.PLI):
            raise TypeError(f"VirtualKeyBoard.__init__() got an unexpected keyword argument {next(iter(more))!r}")
        Screen.__init__(self, session)
        self.level, self.row, self.column = 0, 0, 0
        self["header"] = Label(title)
        self["text"] = Label(text)
        self["keys"] = Label(self._grid())
        self["actions"] = ActionMap(["VirtualKeyBoardActions"], {
            "select": self.select, "save": self.save, "cancel": self.cancel, "shift": self.shift,
            "backspace": self.backspace, "up": lambda: self._move(-1, 0), "down": lambda: self._move(1, 0),
            "left": lambda: self._move(0, -1), "right": lambda: self._move(0, 1)}, -2)

    def _grid(self):
        rows = LAYOUT[self.level]
        return "\n".join(" ".join(f"[{k}]" if (r, c) == (self.row, self.column) else f" {k} "
                                  for c, k in enumerate(row)) for r, row in enumerate(rows))

    def _move(self, rows, columns):
        grid = LAYOUT[self.level]
        self.row = (self.row + rows) % len(grid)
        width = len(grid[self.row])
        self.column = (min(self.column, width - 1) + columns) % width
        self["keys"].setText(self._grid())

    def shift(self):
        self.level = 1 - self.level
        self["keys"].setText(self._grid())

    def backspace(self):
        self["text"].setText(self["text"].getText()[:-1])

    def select(self):
        key = LAYOUT[self.level][self.row][self.column]
        if key == SHIFT:
            self.shift()
        elif key == BACKSPACE:
            self.backspace()
        elif key == CLEAR:
            self["text"].setText("")
        elif key == ENTER:
            self.save()
        else:
            self["text"].setText(self["text"].getText() + key)

    def save(self):
        self.close(self["text"].getText())

    def cancel(self):
        self.close(None)


def path_to(char, level, row, column):
    """The remote-control keys that type `char` (or press a named key: CLEAR, ENTER, ...) from
    where the cursor stands, and where it ends. For tests and the demonstration, which type as
    a box owner would."""
    for lvl, grid in enumerate(LAYOUT):
        for r, keys in enumerate(grid):
            if char in keys:
                c = keys.index(char)
                presses = ["YELLOW"] if lvl != level else []
                presses += ["DOWN" if r > row else "UP"] * abs(r - row)
                col = min(column, len(keys) - 1)
                presses += ["RIGHT" if c > col else "LEFT"] * abs(c - col)
                return presses + ["OK"], (lvl, r, c)
    raise ValueError(f"the keyboard has no key for {char!r}")


def type_text(host, text, enter=True):
    """Types `text` into the keyboard that is the session's current dialog, key by key with the
    arrows and OK, after clearing what it holds; then green, unless enter is False."""
    keyboard = host.session.current_dialog
    for char in [CLEAR] + list(text):
        presses, _ = path_to(char, keyboard.level, keyboard.row, keyboard.column)
        for key in presses:
            host.press(key)
    if enter:
        host.press("GREEN")
