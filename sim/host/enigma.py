"""Stand-in for the host's native `enigma` module: timers, list contents, fonts, pictures,
services, the action-map registry and the flag constants, as the box behaves for plugins.

Calls that change GUI state are reported through hostcore.runtime to the active Host (hostsim),
which records them and turns calls from the wrong thread or on a closed screen into faults.
"""

import operator
import threading

from hostcore import painter as _painter
from hostcore import runtime as _rt
from hostcore.loop import current_loop as _current_loop

# --- text and picture flags (the values of the box's list painter) -----------------------------

RT_HALIGN_BIDI = 0
RT_HALIGN_LEFT = 1
RT_HALIGN_RIGHT = 2
RT_HALIGN_CENTER = 4
RT_HALIGN_BLOCK = 8
RT_VALIGN_TOP = 0
RT_VALIGN_CENTER = 16
RT_VALIGN_BOTTOM = 32
RT_WRAP = 64
RT_ELLIPSIS = 128
RT_BLEND = 256

BT_ALPHATEST = 1
BT_ALPHABLEND = 2
BT_SCALE = 4
BT_KEEP_ASPECT_RATIO = 8
BT_FIXRATIO = BT_KEEP_ASPECT_RATIO
BT_HALIGN_LEFT = 0
BT_HALIGN_CENTER = 16
BT_HALIGN_RIGHT = 32
BT_VALIGN_TOP = 0
BT_VALIGN_CENTER = 64
BT_VALIGN_BOTTOM = 128

# A C long on the 32-bit receivers.
_LONG_MIN, _LONG_MAX = -2 ** 31, 2 ** 31 - 1


def _c_long(value, what="argument"):
    """Parse like the "l"/"i" argument formats: ints and __index__ objects, never float."""
    if isinstance(value, float):
        raise TypeError(f"{what} must be an integer, not float")
    value = operator.index(value)
    if not _LONG_MIN <= value <= _LONG_MAX:
        raise OverflowError(f"{what} does not fit a C long on the receiver")
    return value


# --- eTimer ------------------------------------------------------------------------------------

class eTimer:
    """A main-loop timer. Its callbacks always run on the GUI thread, from the loop."""

    __slots__ = ("_callbacks", "_active", "_single", "_interval_ms", "_deadline_us", "_gen",
                 "_name", "_closed_tag", "_internal", "__weakref__")

    def __init_subclass__(cls, **kwargs):
        raise TypeError("type 'eBaseImpl.eTimer' is not an acceptable base type")

    def __init__(self, *args):
        self._callbacks = []
        self._active = False
        self._single = False
        self._interval_ms = 0
        self._deadline_us = 0
        self._gen = 0
        self._name = None
        self._closed_tag = None
        self._internal = False

    def __repr__(self):
        return f"<eTimer {self._target()}>"

    @property
    def callback(self):
        return self._callbacks

    @property
    def timeout(self):
        return self

    def get(self):
        return self._callbacks

    # naming and recording

    def _target(self):
        if self._name is None:
            for screen, tag in _rt.live_screens():
                try:
                    attrs = vars(screen)
                except TypeError:
                    continue
                for key, value in list(attrs.items()):
                    if value is self:
                        self._name = key
                        if self._closed_tag is None:
                            self._closed_tag = tag
                        return key
            return f"eTimer@{id(self):x}"
        return self._name

    def _report(self, method, args, arming):
        if self._internal:
            return
        target = self._target()
        closed = self._closed_tag is not None and self._closed_tag.closed
        _rt.report(target, method, args, screen_closed=closed, closed_fault=arming)

    # control

    def _arm(self, loop, deadline_us):
        self._deadline_us = deadline_us
        self._active = True
        loop.arm(self, deadline_us)

    def start(self, msec, singleShot=False, /):
        msec = _c_long(msec, "msec")
        if not isinstance(singleShot, int):
            raise TypeError("singleShot must be an int or a bool")
        self._report("start", (msec, singleShot), True)
        loop = _current_loop()
        if self._active:
            self._active = False
            loop.disarm(self)
        self._interval_ms = max(msec, 0)
        self._single = bool(singleShot)
        self._arm(loop, loop.now_us + self._interval_ms * 1000)

    def startLongTimer(self, seconds, /):
        seconds = _c_long(seconds, "seconds")
        self._report("startLongTimer", (seconds,), True)
        loop = _current_loop()
        if self._active:
            self._active = False
            loop.disarm(self)
        self._single = True
        self._interval_ms = max(seconds, 0) * 1000
        self._arm(loop, loop.now_us + self._interval_ms * 1000)

    def changeInterval(self, msec, /):
        msec = _c_long(msec, "msec")
        self._report("changeInterval", (msec,), True)
        loop = _current_loop()
        new = max(msec, 0)
        if self._active:
            deadline = self._deadline_us + (new - self._interval_ms) * 1000
            self._interval_ms = new
            self._arm(loop, deadline)
        else:
            self._interval_ms = new
            self._arm(loop, self._deadline_us + new * 1000)

    def stop(self, /):
        self._report("stop", (), True)
        if self._active:
            self._active = False
            _current_loop().disarm(self)

    def isActive(self, /):
        self._report("isActive", (), False)
        return self._active

    def _activate(self, loop):
        # Called by the loop after taking the timer off its list.
        if self._single:
            self._active = False
        else:
            self._deadline_us += self._interval_ms * 1000
            loop.arm(self, self._deadline_us)
        for fn in list(self._callbacks):
            try:
                fn()
            except BaseException:
                _rt.fatal(f"timer callback {_rt.describe_callable(fn)} of {self!r}")


# --- fonts and pictures ------------------------------------------------------------------------

class gFont:
    def __init__(self, family, size):
        if not isinstance(family, str):
            raise TypeError("gFont family must be a str")
        if isinstance(size, float):
            size = int(size)
        self.family = family
        self.pointSize = operator.index(size)

    def __repr__(self):
        return f"gFont({self.family!r}, {self.pointSize})"


class gPixmap:
    """A decoded picture as loadPNG returns it."""

    def __init__(self, path, width, height):
        self.path = path
        self.width = width
        self.height = height

    def size(self):
        return eSize(self.width, self.height)

    def __repr__(self):
        return f"<gPixmap {self.path} {self.width}x{self.height}>"


def loadPNG(filename, accel=0, cached=1):
    """The picture, or None when the file is missing, unreadable or not a decodable PNG."""
    if not isinstance(filename, str):
        raise TypeError("loadPNG() argument 1 must be a str")
    _rt.report("enigma", "loadPNG", (filename,))
    from hostcore.png import read_png
    size = read_png(filename)
    if size is None:
        return None
    return gPixmap(filename, *size)


class eSize:
    def __init__(self, width=0, height=0):
        self._w, self._h = width, height

    def width(self):
        return self._w

    def height(self):
        return self._h


class ePoint:
    def __init__(self, x=0, y=0):
        self._x, self._y = x, y

    def x(self):
        return self._x

    def y(self):
        return self._y


class _Desktop:
    def size(self):
        return eSize(1920, 1080)


def getDesktop(index):
    return _Desktop()


# --- list contents -----------------------------------------------------------------------------

class eListboxPythonStringContent:
    def __init__(self):
        self._list = []
        self._cursor = 0
        self._owner = None   # weakref to the MenuList that shows this content

    def _target(self):
        owner = self._owner() if self._owner is not None else None
        if owner is not None:
            name, closed = _rt.widget_target(owner)
            return f"{name}.l", closed
        return _rt.widget_target(self)

    def _report(self, method, args):
        target, closed = self._target()
        _rt.report(target, method, args, screen_closed=closed)

    def _store(self, lst):
        # Anything but a list silently empties the content on the box.
        self._list = lst if isinstance(lst, list) else []
        if self._cursor > len(self._list):
            self._cursor = len(self._list)

    def setList(self, lst, /):
        self._report("setList", (lst,))
        if not isinstance(lst, list):
            target, _ = self._target()
            _rt.fault(f"{target}.setList got a {type(lst).__name__}, not a list: the box empties the list")
        self._store(lst)

    def getList(self):
        return self._list

    def size(self):
        return len(self._list)

    def getCurrentSelection(self):
        if 0 <= self._cursor < len(self._list):
            return self._list[self._cursor]
        return None

    def getCurrentSelectionIndex(self):
        return self._cursor

    def setSelectionEnable(self, enabled):
        pass

    def invalidate(self):
        pass

    def invalidateEntry(self, index):
        pass

    def _move_to(self, index):
        self._cursor = max(0, min(index, max(len(self._list) - 1, 0)))


class eListboxPythonConfigContent(eListboxPythonStringContent):
    """The setup list's content: rows (label, element[, help text]); the painter draws the
    label and what element.getMulti(selected) gives."""

    def setList(self, lst, /):
        super().setList(lst)
        listbox = getattr(self, "_listbox", None)
        if listbox is not None:
            listbox._changed()

    def setSeperation(self, width, /):
        pass

    def setSlider(self, height, space, /):
        pass

    def setSeparatorLineColor(self, colour, /):
        pass

    def setSepLineThickness(self, thickness, /):
        pass


class eListboxPythonMultiContent(eListboxPythonStringContent):
    TYPE_TEXT = _painter.TYPE_TEXT
    TYPE_PROGRESS = _painter.TYPE_PROGRESS
    TYPE_PIXMAP = _painter.TYPE_PIXMAP
    TYPE_PIXMAP_ALPHATEST = _painter.TYPE_PIXMAP_ALPHATEST
    TYPE_PIXMAP_ALPHABLEND = _painter.TYPE_PIXMAP_ALPHABLEND
    TYPE_PROGRESS_PIXMAP = _painter.TYPE_PROGRESS_PIXMAP

    def __init__(self):
        super().__init__()
        self._fonts = {}
        self.item_height = None
        self.item_width = None
        self._build_func = None

    def setList(self, lst, /):
        super().setList(lst)
        if isinstance(lst, list) and self._build_func is None:
            target, _ = self._target()
            for problem in _painter.row_problems(lst, self._fonts, gPixmap):
                _rt.fault(f"{target}.setList: {problem}")

    def setFont(self, index, font, /):
        index = _c_long(index, "index")
        if font is not None and not isinstance(font, gFont):
            raise TypeError("setFont() argument 2 must be a gFont")
        self._report("setFont", (index, font))
        if font is None:
            self._fonts.pop(index, None)
        else:
            self._fonts[index] = font

    def setItemHeight(self, height, /):
        height = _c_long(height, "height")
        self._report("setItemHeight", (height,))
        self.item_height = height

    def setItemWidth(self, width, /):
        self.item_width = _c_long(width, "width")

    def setOrientation(self, orientation, /):
        pass

    def setBuildFunc(self, fn, /):
        self._build_func = fn

    def setSelectableFunc(self, fn, /):
        pass

    def setTemplate(self, template, /):
        pass


# --- widgets and windows (what GUIComponent.GUIcreate makes) ------------------------------------

class _Widget:
    def __init__(self, parent=None):
        self.parent = parent
        self.visible = True

    def show(self):
        self.visible = True

    def hide(self):
        self.visible = False


class eWindow(_Widget):
    def __init__(self, desktop=None, *args):
        super().__init__(desktop)
        self.title = ""

    def setTitle(self, title):
        self.title = title


class eLabel(_Widget):
    def __init__(self, parent=None):
        super().__init__(parent)
        self.text = ""

    def setText(self, text):
        self.text = text


class eSlider(_Widget):
    def __init__(self, parent=None):
        super().__init__(parent)
        self.value = 0
        self.range = (0, 100)

    def setValue(self, value):
        self.value = value

    def setRange(self, start, end):
        self.range = (start, end)


class _Signal(list):
    def get(self):
        return self


class eListbox(_Widget):
    """The list widget: its content's cursor, moved by moveSelection, and selectionChanged,
    sent when the content is set, when its list is replaced (the cursor stays where it was,
    within the new length) and when the cursor moves."""

    moveUp, moveDown, moveTop, moveEnd, pageUp, pageDown, justCheck = range(7)
    PAGE = 6   # rows a page holds; the real list takes it from the widget's height

    def __init__(self, parent=None):
        super().__init__(parent)
        self.content = None
        self.selectionChanged = _Signal()
        self.wrap_around = False

    def setContent(self, content):
        if self.content is not None and getattr(self.content, "_listbox", None) is self:
            self.content._listbox = None
        self.content = content
        if content is not None:
            content._listbox = self
            content._move_to(0)
            self._changed()

    def _changed(self):
        for fn in list(self.selectionChanged):
            fn()

    def setWrapAround(self, on):
        self.wrap_around = bool(on)

    def allowNativeKeys(self, on):
        pass

    def setSelectionEnable(self, on):
        pass

    def getCurrentIndex(self):
        return self.content.getCurrentSelectionIndex() if self.content is not None else 0

    def moveSelectionTo(self, index):
        if self.content is not None:
            self.content._move_to(index)
            self._changed()

    def moveSelection(self, how):
        content = self.content
        if content is None or not content.size():
            return
        count, idx = content.size(), content.getCurrentSelectionIndex()
        step = {self.moveUp: -1, self.moveDown: 1, self.pageUp: -self.PAGE, self.pageDown: self.PAGE}
        if how == self.moveTop:
            idx = 0
        elif how == self.moveEnd:
            idx = count - 1
        elif how in step:
            idx += step[how]
            if self.wrap_around and abs(step[how]) == 1:
                idx %= count
        content._move_to(idx)
        self._changed()


# --- action maps -------------------------------------------------------------------------------

class eActionMap:
    """The box's single action-map registry; the active Host holds it."""

    _detached = None

    @classmethod
    def getInstance(cls):
        h = _rt.current
        if h is not None:
            return h.actions
        if cls._detached is None:
            from hostcore.keymap import ActionRegistry
            cls._detached = ActionRegistry()
        return cls._detached


# --- services ----------------------------------------------------------------------------------

class iPlayableService:
    evStart = 0
    evEnd = 1
    evTunedIn = 2
    evTuneFailed = 3
    evUpdatedEventInfo = 4
    evUpdatedInfo = 5
    evNewProgramInfo = 6
    evEOF = 7
    evSOF = 8
    evCuesheetChanged = 9
    evVideoSizeChanged = 10
    evSeekableStatusChanged = 11
    evUser = 100


class iServiceInformation:
    """A service's information object; a test makes one with the name the service reports, and
    the reference it plays (a zap gives it the one played, when it has none)."""

    sTagTitle = 0
    sServiceref = 27

    def __init__(self, name="", valid=True, ref=None):
        self._name = name
        self._valid = valid
        self._ref = ref.toString() if isinstance(ref, eServiceReference) else ref

    def getName(self):
        _rt.gui_only("iServiceInformation.getName")
        return self._name

    def getInfoString(self, what):
        """For sServiceref the reference the service plays, as text ("" when it has none);
        "" for the tags this stand-in does not know."""
        _rt.gui_only("iServiceInformation.getInfoString")
        if what == self.sServiceref:
            return self._ref or ""
        return ""

    def __bool__(self):
        return self._valid


iServiceInformationPtr = iServiceInformation


class iPlayableServicePtr:
    """A playing service handle. info() returns the information object given (or None);
    an empty handle (valid=False) is false in a truth test."""

    def __init__(self, info=None, valid=True):
        self._info = info
        self._valid = valid

    def info(self):
        _rt.gui_only("iPlayableServicePtr.info")
        return self._info

    def __bool__(self):
        return self._valid


def _escape_ref_text(text):
    out = []
    for ch in text:
        code = ord(ch)
        if ch in ":%" or code < 32:
            out.append("%%%02x" % code)
        else:
            out.append(ch)
    return "".join(out)


def _unescape_ref_text(text):
    out = []
    i = 0
    while i < len(text):
        if text[i] == "%" and _is_hex(text[i + 1:i + 3]):
            out.append(chr(int(text[i + 1:i + 3], 16)))
            i += 3
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def _is_hex(s):
    return len(s) == 2 and all(c in "0123456789abcdefABCDEF" for c in s)


class eServiceReference:
    idInvalid = -1
    idStructure = 0
    idDVB = 1
    idFile = 2
    idUser = 0x1000
    idServiceMP3 = 0x1001

    def __init__(self, *args):
        self.type = -1
        self.flags = 0
        self._data = [0] * 8
        self._path = ""
        self._name = ""
        self._provider = ""
        if len(args) == 1 and isinstance(args[0], str):
            self._parse(args[0])
        elif len(args) == 1 and isinstance(args[0], eServiceReference):
            other = args[0]
            self.type, self.flags = other.type, other.flags
            self._data, self._path = list(other._data), other._path
            self._name, self._provider = other._name, other._provider
        elif len(args) == 3:
            self.type, self.flags = operator.index(args[0]), operator.index(args[1])
            self._path = str(args[2])
        elif args:
            raise TypeError("eServiceReference(text) or eServiceReference(type, flags, path)")

    def _parse(self, text):
        fields = text.split(":")
        try:
            self.type = int(fields[0])
            self.flags = int(fields[1])
            self._data = [int(f, 16) if f else 0 for f in fields[2:10]]
            self._data += [0] * (8 - len(self._data))
        except (ValueError, IndexError):
            self.type = -1
            return
        self._path = _unescape_ref_text(fields[10]) if len(fields) > 10 else ""
        if len(fields) > 11:
            name = _unescape_ref_text(":".join(fields[11:]))
            name, sep, provider = name.partition("\u2022")
            self._name, self._provider = name, provider

    def toString(self):
        _rt.gui_only("eServiceReference.toString")
        head = ":".join([str(self.type), str(self.flags)] + ["%X" % d for d in self._data])
        text = f"{head}:{_escape_ref_text(self._path)}"
        if self._name:
            text += ":" + _escape_ref_text(self._name)
        return text

    def getPath(self):
        return self._path

    def setPath(self, path):
        self._path = path

    def getName(self):
        return self._name

    def setName(self, name):
        self._name = name

    def getProvider(self):
        return self._provider

    def getData(self, i):
        return self._data[i]

    def setData(self, i, value):
        self._data[i] = value

    def valid(self):
        return self.type != -1

    def __eq__(self, other):
        if not isinstance(other, eServiceReference):
            return NotImplemented
        return (self.type, self.flags, self._data, self._path) == (other.type, other.flags, other._data, other._path)

    def __hash__(self):
        return hash((self.type, self.flags, tuple(self._data), self._path))

    def __repr__(self):
        return f"eServiceReference({self.toString()!r})"


def quitMainloop(code, /):
    """Ends the main loop with `code` (3 restarts the interface); the host keeps it."""
    _rt.report("enigma", "quitMainloop", (code,))
    h = _rt.current
    if h is not None:
        h.quit_code = int(code)
