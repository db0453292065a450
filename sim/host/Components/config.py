"""The configuration tree and its elements, as far as plugins and their setup screens use them.

An element holds a value and its default; `save` keeps the value for the settings file, which
`configfile.save()` writes (in the clear, as on the box: a test can read `configfile.text()`
to see what went there). `getMulti(selected)` is what the setup list draws on the right of an
entry's label: ("text" | "mtext", shown text, marked positions).
"""

from hostcore import runtime as _rt

# Key codes the setup list hands an element (Components/config.py on the box).
KEY_LEFT, KEY_RIGHT, KEY_OK, KEY_DELETE, KEY_BACKSPACE, KEY_HOME, KEY_END, KEY_TOGGLEOW, KEY_ASCII, \
    KEY_TIMEOUT = range(10)
KEY_0 = 12
KEY_NUMBERS = range(KEY_0, KEY_0 + 10)
ACTIONKEY_LEFT, ACTIONKEY_RIGHT, ACTIONKEY_SELECT, ACTIONKEY_DELETE, ACTIONKEY_BACKSPACE = (
    KEY_LEFT, KEY_RIGHT, KEY_OK, KEY_DELETE, KEY_BACKSPACE)


class ConfigElement:
    def __init__(self, default=None):
        self.default = default
        self._value = default
        self.saved_value = None
        self.notifiers = []
        self.enabled = True

    def getValue(self):
        return self._value

    def setValue(self, value):
        self._value = value
        for fn in list(self.notifiers):
            fn(self)

    value = property(getValue, setValue)

    def tostring(self, value):
        return str(value)

    def addNotifier(self, fn, initial_call=True):
        self.notifiers.append(fn)
        if initial_call:
            fn(self)

    def removeNotifier(self, fn):
        self.notifiers.remove(fn)

    def isChanged(self):
        saved = self.saved_value
        reference = self.tostring(self.default) if saved is None else saved
        return self.tostring(self.value) != reference

    def save(self):
        # What the box writes to /etc/enigma2/settings: the value, unless it is the default.
        text = self.tostring(self.value)
        self.saved_value = None if text == self.tostring(self.default) else text
        _rt.report("config", "save", (type(self).__name__,), gui_only=False)

    def load(self):
        pass

    def cancel(self):
        self.value = self.default if self.saved_value is None else self.fromstring(self.saved_value)

    def fromstring(self, text):
        return text

    def getText(self):
        return self.tostring(self.value)

    def getMulti(self, selected):
        return "text", self.getText()

    def handleKey(self, key, callback=None):
        pass

    def onSelect(self, session):
        pass

    def onDeselect(self, session):
        pass


# What the box's number keys type into a text entry, phone-keypad style: the first character
# of each key (the box's own tables depend on its language and mode; the stand-in types the first
# one and never waits for a second press).
_KEYPAD_FIRST = "0" + "1" + "adgjmptw"


class ConfigText(ConfigElement):
    def __init__(self, default="", fixed_size=True, visible_width=False):
        ConfigElement.__init__(self, default)
        self.fixed_size = fixed_size
        self.visible_width = visible_width
        self.marked_pos = len(default)
        self.help_window = None
        # A text that is there to begin with is all marked: the first key typed replaces it.
        self.allmarked = default != ""

    def setValue(self, value):
        if not isinstance(value, str):
            raise TypeError(f"{type(self).__name__} takes a str, not a {type(value).__name__}")
        ConfigElement.setValue(self, value)
        self.marked_pos = len(value)

    value = property(ConfigElement.getValue, setValue)

    def getMulti(self, selected):
        # The box draws a blank after the text for its cursor.
        text = self.getText()
        return "mtext"[1 - bool(selected):], text + " ", [self.marked_pos] if selected else []

    def handleKey(self, key, callback=None):
        text = self._value
        if key in (KEY_BACKSPACE, KEY_DELETE) and self.allmarked:
            self.value = ""
        elif key in KEY_NUMBERS:
            typed = _KEYPAD_FIRST[key - KEY_0]
            if self.allmarked:
                self.value = typed
            else:
                pos = self.marked_pos
                self.value = text[:pos] + typed + text[pos:]
                self.marked_pos = pos + 1
        elif key == KEY_BACKSPACE and self.marked_pos > 0:
            self.value = text[:self.marked_pos - 1] + text[self.marked_pos:]
        elif key == KEY_DELETE:
            self.value = text[:self.marked_pos] + text[self.marked_pos + 1:]
        elif key == KEY_LEFT:
            self.marked_pos = max(0, self.marked_pos - 1)
        elif key == KEY_RIGHT:
            self.marked_pos = min(len(text), self.marked_pos + 1)
        else:
            return
        self.allmarked = False
        if callback is not None and (key in (KEY_BACKSPACE, KEY_DELETE) or key in KEY_NUMBERS):
            callback()


class ConfigPassword(ConfigText):
    """Censored while not selected. PLi and ViX keep the censor in `censor_char` ("*"),
    ATV-line in `censor` ("\u2022", or "" for none)."""

    def __init__(self, default="", fixed_size=False, visible_width=False, censor=None):
        ConfigText.__init__(self, default, fixed_size, visible_width)
        if _rt.fork() == _rt.ATV:
            self.censor = "\u2022" if censor is None else censor
            if censor not in (None, "") and len(censor) != 1:
                raise ValueError('[Config] Error: Censor must be a single char (or "")!')
        else:
            self.censor_char = "*" if censor is None else censor
        self.hidden = True

    def getMulti(self, selected):
        mtext, text, mark = ConfigText.getMulti(self, selected)
        if self.hidden:
            censor = self.censor if _rt.fork() == _rt.ATV else self.censor_char
            text = censor * len(text)
        return mtext, text, mark

    def onSelect(self, session):
        # The box shows a password in the clear while its entry is selected.
        self.hidden = False

    def onDeselect(self, session):
        self.hidden = True


class ConfigNumber(ConfigText):
    """A whole number kept as its digits. Selected, the first digit typed replaces the number;
    the next ones go in at the cursor, leading zeros dropped. No limits: a screen checks the
    range itself. ATV-line takes only an int default."""

    def __init__(self, default=0):
        if _rt.fork() == _rt.ATV and not isinstance(default, int):
            raise TypeError("[Config] Error: 'ConfigNumber' requires a default of type integer!")
        ConfigText.__init__(self, str(default), fixed_size=False)
        if _rt.fork() == _rt.ATV:
            self.default = default
        self.allmarked = False

    def getValue(self):
        text = ConfigText.getValue(self)
        if text == "":
            # PLi and ViX give the empty text back; ATV-line falls back to the default.
            return self.default if _rt.fork() == _rt.ATV else text
        return int(text)

    def setValue(self, value):
        ConfigText.setValue(self, str(value))

    value = property(getValue, setValue)

    def _conform(self):
        text = ConfigText.getValue(self)
        from_end = len(text) - self.marked_pos
        text = text.lstrip("0") or "0"
        self._value = text
        self.marked_pos = 0 if from_end > len(text) else len(text) - from_end

    def handleKey(self, key, callback=None):
        if key in KEY_NUMBERS:
            text = ConfigText.getValue(self)
            prev = text
            if self.allmarked:
                text, self.marked_pos, self.allmarked = "", 0, False
            self._value = text[:self.marked_pos] + str(key - KEY_0) + text[self.marked_pos:]
            self.marked_pos += 1
            self._conform()
            if ConfigText.getValue(self) != prev:
                for fn in list(self.notifiers):
                    fn(self)
                if callback is not None:
                    callback()
            return
        ConfigText.handleKey(self, key, callback)
        if _rt.fork() != _rt.ATV:
            self._conform()

    def onSelect(self, session):
        self.allmarked = ConfigText.getValue(self) != ""

    def onDeselect(self, session):
        self.marked_pos = 0


class ConfigInteger(ConfigElement):
    """A whole number in a field as wide as its upper limit, zero-padded: a digit overwrites the
    one under the cursor, which then moves right (and stays on the last place); LEFT and RIGHT
    move the cursor; the value is held within the limits after every digit. The cursor stays
    where it was when the entry is left and selected again. The same on every fork."""

    def __init__(self, default, limits=(0, 9999999999), censor=""):
        if censor and _rt.fork() != _rt.ATV:
            raise TypeError("ConfigInteger.__init__() got an unexpected keyword argument 'censor'")
        ConfigElement.__init__(self, int(default))
        self.limits = [tuple(limits)]
        self.width = len(str(self.limits[0][1]))
        self.marked_pos = 0

    def setValue(self, value):
        ConfigElement.setValue(self, int(value))

    value = property(ConfigElement.getValue, setValue)

    def fromstring(self, text):
        return int(text)

    def handleKey(self, key, callback=None):
        lo, hi = self.limits[0]
        prev = self.value
        if key == KEY_LEFT:
            self.marked_pos = max(0, self.marked_pos - 1)
        elif key == KEY_RIGHT:
            self.marked_pos = min(self.width - 1, self.marked_pos + 1)
        elif key in KEY_NUMBERS:
            place = 10 ** (self.width - self.marked_pos - 1)
            old = abs(self.value)
            number = old - (old // place % 10) * place + (key - KEY_0) * place
            self.marked_pos = min(self.width - 1, self.marked_pos + 1)
            self.value = min(max(number, lo), hi)
            # ATV-line calls back after every digit, PLi and ViX only when the number changed.
            if callback is not None and (self.value != prev or _rt.fork() == _rt.ATV):
                callback()

    def getText(self):
        return f"{self.value:0{self.width}d}"

    def getMulti(self, selected):
        return "mtext"[1 - bool(selected):], self.getText(), [self.marked_pos]


class ConfigBoolean(ConfigElement):
    def __init__(self, default=False, descriptions=None, graphic=True):
        ConfigElement.__init__(self, bool(default))
        self.descriptions = descriptions or {False: "false", True: "true"}

    def tostring(self, value):
        return "true" if value else "false"

    def handleKey(self, key, callback=None):
        if key in (KEY_LEFT, KEY_RIGHT, KEY_OK):
            self.value = not self.value
            if callback is not None:
                callback()

    def getText(self):
        return self.descriptions[bool(self.value)]


class ConfigYesNo(ConfigBoolean):
    def __init__(self, default=False, graphic=True):
        ConfigBoolean.__init__(self, default, {False: "no", True: "yes"}, graphic)


class ConfigSelection(ConfigElement):
    """choices: a list of values or of (value, description). PLi and ViX take a third
    `graphic` argument, ATV-line has none."""

    def __init__(self, choices, default=None, *rest):
        if len(rest) > 1 or (rest and _rt.fork() == _rt.ATV):
            raise TypeError("ConfigSelection.__init__() takes from 2 to 3 positional arguments")
        pairs = [c if isinstance(c, tuple) else (c, c) for c in choices]
        self.choices = [v for v, _ in pairs]
        self.description = dict(pairs)
        ConfigElement.__init__(self, self.choices[0] if default is None else default)

    def handleKey(self, key, callback=None):
        if key in (KEY_LEFT, KEY_RIGHT):
            i = self.choices.index(self.value) + (1 if key == KEY_RIGHT else -1)
            self.value = self.choices[i % len(self.choices)]
            if callback is not None:
                callback()

    def getText(self):
        return str(self.description.get(self.value, self.value))


class ConfigNothing(ConfigSelection):
    def __init__(self):
        ConfigSelection.__init__(self, [("", "")])


class ConfigSubsection:
    def __init__(self):
        self.__dict__["content"] = {}

    def __setattr__(self, name, value):
        self.content[name] = value

    def __getattr__(self, name):
        try:
            return self.__dict__["content"][name]
        except KeyError:
            raise AttributeError(name) from None


class _ConfigFile:
    """/etc/enigma2/settings: every saved value of the tree that differs from its default, in
    the clear. The stand-in keeps the text in memory."""

    def __init__(self):
        self.saves = 0

    def save(self):
        self.saves += 1
        _rt.report("configfile", "save", (), gui_only=False)

    def text(self):
        lines = []

        def walk(prefix, node):
            for name, value in sorted(node.content.items()):
                if isinstance(value, ConfigSubsection):
                    walk(f"{prefix}.{name}", value)
                elif isinstance(value, ConfigElement) and value.saved_value is not None:
                    lines.append(f"{prefix}.{name}={value.saved_value}")
        walk("config", config)
        return "\n".join(lines)


DEFAULT_LANGUAGE = "en_GB"

config = ConfigSubsection()
configfile = _ConfigFile()


def reset():
    """Back to a freshly started box; the host calls this when it is closed."""
    config.content.clear()
    config.osd = ConfigSubsection()
    config.osd.language = ConfigText(default=DEFAULT_LANGUAGE)
    config.misc = ConfigSubsection()
    config.plugins = ConfigSubsection()
    configfile.saves = 0


reset()
