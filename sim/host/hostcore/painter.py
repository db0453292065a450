"""The multi-content list painter, as far as the stand-in needs it: the entry types it draws,
the fonts a list content holds, and what it would refuse in the rows given to setList.

The box draws rows lazily and just logs and stops drawing a row it cannot handle, so such a
row shows up only as a half-empty line on screen; here it is a fault at the setList that gave it.

`enigma` builds its list content on this module, so this module imports nothing of `enigma`:
what it needs of it (the picture type, the content's fonts) is handed in.
"""

import operator

from .record import short_repr

# The entry types of a row's templates (eListboxPythonMultiContent.TYPE_*).
TYPE_TEXT = 0
TYPE_PROGRESS = 1
TYPE_PIXMAP = 2
TYPE_PIXMAP_ALPHATEST = 3
TYPE_PIXMAP_ALPHABLEND = 4
TYPE_PROGRESS_PIXMAP = 5

_TEXT_TYPES = (TYPE_TEXT,)
_PIXMAP_TYPES = (TYPE_PIXMAP, TYPE_PIXMAP_ALPHATEST, TYPE_PIXMAP_ALPHABLEND)
_PROGRESS_TYPES = (TYPE_PROGRESS, TYPE_PROGRESS_PIXMAP)


def fonts_of(content):
    """{index: gFont} of the fonts a list content was given with setFont (none for a plain
    string list), as the painter draws its texts with them. For tools that show a list as the
    box would draw it: the box gives the plugins no way to read them back."""
    return dict(getattr(content, "_fonts", {}))


def _is_c_long(value):
    if isinstance(value, float):
        return False
    try:
        operator.index(value)
    except TypeError:
        return False
    return True


def _colour_ok(value):
    return value is None or _is_c_long(value)


def row_problems(rows, fonts, picture_type):
    """What the painter would refuse in `rows`, one text each: `fonts` are the indexes given to
    setFont, `picture_type` the type of a loaded picture (enigma.gPixmap)."""
    problems = []
    for r, row in enumerate(rows):
        if not isinstance(row, list):
            problems.append(f"row {r} is a {type(row).__name__}, not a list (non-templated)")
            continue
        for e, entry in enumerate(row[1:], start=1):
            where = f"row {r} entry {e} {short_repr(entry, 100)}"
            if not isinstance(entry, tuple):
                problems.append(f"{where}: not a tuple")
                break
            if not entry or not _is_c_long(entry[0]):
                problems.append(f"{where}: no entry type")
                break
            kind = entry[0]
            if kind in _TEXT_TYPES:
                need = 8
            elif kind in _PIXMAP_TYPES:
                need = 6
            elif kind in _PROGRESS_TYPES:
                need = 7
            else:
                problems.append(f"{where}: unknown entry type {kind}")
                break
            if len(entry) < need:
                problems.append(f"{where}: {len(entry)} elements, the painter needs {need}")
                break
            if not all(_is_c_long(v) for v in entry[1:5]):
                problems.append(f"{where}: position and size must be ints")
                break
            if kind in _TEXT_TYPES:
                font, flags, text = entry[5], entry[6], entry[7]
                if not _is_c_long(font) or operator.index(font) not in fonts:
                    problems.append(f"{where}: font {font!r} was never given to setFont")
                    break
                if not _is_c_long(flags):
                    problems.append(f"{where}: flags {flags!r} are not an int")
                    break
                if text is not None and not isinstance(text, str):
                    problems.append(f"{where}: text is a {type(text).__name__}; "
                                    "the box draws '<not-a-string>'")
                colours = [entry[i] for i in (8, 9, 10, 11, 13, 17) if i < len(entry)]
                if not all(_colour_ok(c) for c in colours):
                    problems.append(f"{where}: a colour is neither None nor an int")
            elif kind in _PIXMAP_TYPES:
                png = entry[5]
                if png is not None and not isinstance(png, picture_type):
                    problems.append(f"{where}: pixmap {short_repr(png, 60)} is not a loaded picture")
                    break
                colours = [entry[i] for i in (6, 7) if i < len(entry)]
                if not all(_colour_ok(c) for c in colours):
                    problems.append(f"{where}: a colour is neither None nor an int")
                if len(entry) > 8 and not _is_c_long(entry[8]):
                    problems.append(f"{where}: flags {entry[8]!r} are not an int")
    return problems
