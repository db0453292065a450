"""Entry templates for multi-content list rows (the layouts of this host's list painter)."""

from enigma import eListboxPythonMultiContent, RT_HALIGN_LEFT, RT_VALIGN_TOP, loadPNG


class SkinColorError(Exception):
    pass


def _colour(value):
    if isinstance(value, str):
        text = value.strip()
        if text.startswith("#"):
            digits = text[1:]
            if len(digits) in (6, 8) and all(c in "0123456789abcdefABCDEF" for c in digits):
                return int(digits, 16)
        raise SkinColorError(f"colour {value!r} is not defined")
    return value


def _pixmap(value):
    # A path is loaded like the skin loads pictures; an unknown extension or any error gives None.
    if isinstance(value, str):
        if not value.lower().endswith(".png"):
            return None
        return loadPNG(value)
    return value


def MultiContentTemplateColor(n):
    return 0xFF000000 | n


def MultiContentEntryText(pos=(0, 0), size=(0, 0), font=0, flags=RT_HALIGN_LEFT | RT_VALIGN_TOP, text="",
                          color=None, color_sel=None, backcolor=None, backcolor_sel=None,
                          border_width=None, border_color=None, corner_radius=0, corner_edges=15,
                          textBWidth=0, textBColor=None):
    return (eListboxPythonMultiContent.TYPE_TEXT, pos[0], pos[1], size[0], size[1], font, flags, text,
            _colour(color), _colour(color_sel), _colour(backcolor), _colour(backcolor_sel),
            border_width, _colour(border_color), corner_radius, corner_edges, textBWidth, _colour(textBColor))


def _pixmap_entry(kind, pos, size, png, backcolor, backcolor_sel, flags):
    return (kind, pos[0], pos[1], size[0], size[1], _pixmap(png), _colour(backcolor),
            _colour(backcolor_sel), flags)


def MultiContentEntryPixmap(pos=(0, 0), size=(0, 0), png=None, backcolor=None, backcolor_sel=None, flags=0):
    return _pixmap_entry(eListboxPythonMultiContent.TYPE_PIXMAP, pos, size, png, backcolor, backcolor_sel, flags)


def MultiContentEntryPixmapAlphaTest(pos=(0, 0), size=(0, 0), png=None, backcolor=None, backcolor_sel=None,
                                     flags=0):
    return _pixmap_entry(eListboxPythonMultiContent.TYPE_PIXMAP_ALPHATEST, pos, size, png, backcolor,
                         backcolor_sel, flags)


def MultiContentEntryPixmapAlphaBlend(pos=(0, 0), size=(0, 0), png=None, backcolor=None, backcolor_sel=None,
                                      flags=0):
    return _pixmap_entry(eListboxPythonMultiContent.TYPE_PIXMAP_ALPHABLEND, pos, size, png, backcolor,
                         backcolor_sel, flags)


def MultiContentEntryProgress(pos=(0, 0), size=(0, 0), percent=None, borderWidth=None, foreColor=None,
                              foreColorSelected=None, backColor=None, backColorSelected=None):
    return (eListboxPythonMultiContent.TYPE_PROGRESS, pos[0], pos[1], size[0], size[1], percent, borderWidth,
            _colour(foreColor), _colour(foreColorSelected), _colour(backColor), _colour(backColorSelected))
