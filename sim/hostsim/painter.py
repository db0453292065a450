"""What the multi-content painter would refuse in the rows given to setList.

The box draws rows lazily and just logs and stops drawing a row it cannot handle, so such a
row shows up only as a half-empty line on screen; here it is a fault at the setList that gave it.
"""

import operator

from .record import short_repr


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


def row_problems(content, rows):
    import enigma
    cls = enigma.eListboxPythonMultiContent
    text_types = (cls.TYPE_TEXT,)
    pixmap_types = (cls.TYPE_PIXMAP, cls.TYPE_PIXMAP_ALPHATEST, cls.TYPE_PIXMAP_ALPHABLEND)
    progress_types = (cls.TYPE_PROGRESS, cls.TYPE_PROGRESS_PIXMAP)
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
            if kind in text_types:
                need = 8
            elif kind in pixmap_types:
                need = 6
            elif kind in progress_types:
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
            if kind in text_types:
                font, flags, text = entry[5], entry[6], entry[7]
                if not _is_c_long(font) or operator.index(font) not in content._fonts:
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
            elif kind in pixmap_types:
                png = entry[5]
                if png is not None and not isinstance(png, enigma.gPixmap):
                    problems.append(f"{where}: pixmap {short_repr(png, 60)} is not a loaded picture")
                    break
                colours = [entry[i] for i in (6, 7) if i < len(entry)]
                if not all(_colour_ok(c) for c in colours):
                    problems.append(f"{where}: a colour is neither None nor an int")
                if len(entry) > 8 and not _is_c_long(entry[8]):
                    problems.append(f"{where}: flags {entry[8]!r} are not an int")
    return problems
