"""What the box would draw, worked out from the skin text and the widgets themselves.

Everything here runs on the GUI thread of the stand-in host (the demonstration's main thread):
`snapshot` reads widget state, which belongs to that thread, and returns plain data that any
other thread may then read.
"""

import xml.etree.ElementTree as ET

# --- colours ----------------------------------------------------------------------------------

WHITE = 0x00FFFFFF


def argb_of(text):
    """A skin colour "#rrggbb" or "#aarrggbb" (aa is transparency) as an int, or None."""
    if not text or not text.startswith("#"):
        return None
    digits = text[1:]
    if len(digits) not in (6, 8) or not all(c in "0123456789abcdefABCDEF" for c in digits):
        return None
    return int(digits, 16)


def css_colour(argb):
    """An enigma colour (alpha byte = transparency) as a CSS colour."""
    if argb is None:
        return None
    a = (argb >> 24) & 0xFF
    r, g, b = (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF
    if a == 0:
        return f"#{r:02x}{g:02x}{b:02x}"
    return f"rgba({r}, {g}, {b}, {round(1 - a / 255, 3)})"


def _nibble(ch):
    # The box's colour parser takes a non-hex character as 0, except ':' to '?', which carry
    # on after '9' the way its digit arithmetic does.
    if ch in "0123456789abcdefABCDEF":
        return int(ch, 16)
    if ":" <= ch <= "?":
        return ord(ch) - ord("0")
    return 0


def segments(text, colour=WHITE):
    """Split a text at the inline colour escapes ("\\c" and eight characters AARRGGBB) into
    [(text, argb)], each part in the colour in force where it stands. An escape with fewer than
    eight characters after it is no escape and is drawn as it stands."""
    out = []
    current = colour
    buf = []
    i = 0
    n = len(text)
    while i < n:
        if text.startswith("\\c", i) and n - (i + 2) >= 8:
            if buf:
                out.append(("".join(buf), current))
                buf = []
            value = 0
            for ch in text[i + 2:i + 10]:
                value = (value << 4) | _nibble(ch)
            current = value
            i += 10
            continue
        buf.append(text[i])
        i += 1
    if buf:
        out.append(("".join(buf), current))
    return out


# --- the skin -------------------------------------------------------------------------------

def _pair(text):
    a, _, b = (text or "").partition(",")
    return a.strip(), b.strip()


def _coord(value, parent, own):
    if value == "center":
        return (parent - own) // 2
    if value.startswith("e-"):
        return parent - int(value[2:])
    return int(value)


def _font(text):
    if not text:
        return None
    family, _, size = text.partition(";")
    try:
        return {"family": family.strip(), "size": int(size)}
    except ValueError:
        return {"family": family.strip(), "size": 20}


def layout(skin_text, desktop_size):
    """The skin's screen and its children with their boxes worked out: the screen relative to
    the desktop, the children relative to the screen, in document order."""
    root = ET.fromstring(skin_text)
    dw, dh = desktop_size

    def box(el, pw, ph):
        w, h = (int(v) for v in _pair(el.get("size", "0,0")))
        px, py = _pair(el.get("position", "0,0"))
        return {"x": _coord(px, pw, w), "y": _coord(py, ph, h), "w": w, "h": h}

    def item(el, pw, ph):
        attrs = dict(el.attrib)
        colours = {k: css_colour(argb_of(v)) for k, v in attrs.items() if "color" in k.lower()}
        return {
            "tag": el.tag,
            # A widget that renders a source (<widget source="key_red" render="Label">) is
            # the screen's entry of that name all the same.
            "name": attrs.get("name") or attrs.get("source"),
            "box": box(el, pw, ph),
            "z": int(attrs.get("zPosition", "0")),
            "font": _font(attrs.get("font")),
            "colours": colours,
            "attrs": attrs,
        }

    screen = item(root, dw, dh)
    sw, sh = screen["box"]["w"], screen["box"]["h"]
    screen["children"] = [item(child, sw, sh) for child in root]
    screen["title"] = root.get("title")
    screen["desktop"] = {"w": dw, "h": dh}
    return screen


# --- widget state ---------------------------------------------------------------------------

def _halign(flags, enigma):
    if flags & enigma.RT_HALIGN_CENTER:
        return "center"
    if flags & enigma.RT_HALIGN_RIGHT:
        return "right"
    return "left"


def _valign(flags, enigma):
    if flags & enigma.RT_VALIGN_CENTER:
        return "center"
    if flags & enigma.RT_VALIGN_BOTTOM:
        return "bottom"
    return "top"


def _row(row, fonts, pictures, enigma):
    """One list row as its templates say it is drawn."""
    cls = enigma.eListboxPythonMultiContent
    entry = row[0] if row else None
    items = []
    for tpl in row[1:]:
        if not isinstance(tpl, tuple) or not tpl:
            continue
        kind = tpl[0]
        x, y, w, h = tpl[1:5]
        if kind == cls.TYPE_TEXT:
            font = fonts.get(tpl[5])
            flags, text, colour = tpl[6], tpl[7] or "", tpl[8]
            base = WHITE if colour is None else colour & 0xFFFFFFFF
            items.append({
                "kind": "text", "x": x, "y": y, "w": w, "h": h,
                "font": {"family": font.family, "size": font.pointSize} if font is not None else None,
                "halign": _halign(flags, enigma), "valign": _valign(flags, enigma),
                "text": text,
                "segments": [{"text": t, "colour": css_colour(c), "argb": f"{c:08X}"}
                             for t, c in segments(text, base)],
            })
        elif kind in (cls.TYPE_PIXMAP, cls.TYPE_PIXMAP_ALPHATEST, cls.TYPE_PIXMAP_ALPHABLEND):
            png, flags = tpl[5], tpl[8] if len(tpl) > 8 else 0
            path = getattr(png, "path", None)
            if path is None:
                continue
            if path not in pictures:
                pictures.append(path)
            scale = bool(flags & enigma.BT_SCALE)
            keep = bool(flags & enigma.BT_KEEP_ASPECT_RATIO)
            items.append({
                "kind": "picture", "x": x, "y": y, "w": w, "h": h,
                "picture": pictures.index(path), "file": path.rsplit("/", 1)[-1],
                "fit": ("contain" if keep else "fill") if scale else "none",
            })
    picture_path = entry[0] if isinstance(entry, tuple) and entry else None
    text = entry[1] if isinstance(entry, tuple) and len(entry) > 1 else ""
    return {"entry_picture": picture_path, "entry_text": text, "items": items}


def _setup_row(label, shown):
    """A setup list's row as its painter draws it: the label on the left, the value on the right."""
    def text(x, value, halign):
        return {"kind": "text", "x": x, "y": 0, "w": SETUP_COLUMN, "h": None, "font": None,
                "halign": halign, "valign": "center", "text": value,
                "segments": [{"text": value, "colour": None}]}
    return {"entry_picture": None, "entry_text": label,
            "items": [text(10, label, "left"), text(SETUP_COLUMN + 10, shown, "left")]}


SETUP_COLUMN = 600    # the setup list's label column, in pixels


def snapshot(screen):
    """The state of the screen's widgets, as plain data; None once the screen has closed (its
    components are gone then)."""
    import enigma
    from Components.ConfigList import ConfigList
    from Components.Label import Label
    from Components.MenuList import MenuList
    from Components.ProgressBar import ProgressBar
    from Components.Sources.StaticText import StaticText
    from hostcore.painter import fonts_of

    if screen is None or not dict.__len__(screen):
        return None
    widgets = {}
    pictures = []
    for name, comp in dict.items(screen):
        if isinstance(comp, Label):
            widgets[name] = {"kind": "label", "text": comp.getText(), "visible": comp.visible,
                             "segments": [{"text": t, "colour": css_colour(c) if c != WHITE else None}
                                          for t, c in segments(str(comp.getText()), WHITE)]}
        elif isinstance(comp, StaticText):
            widgets[name] = {"kind": "label", "text": comp.text, "visible": True,
                             "segments": [{"text": comp.text, "colour": None}]}
        elif isinstance(comp, ConfigList):
            widgets[name] = {"kind": "list", "visible": comp.visible, "item_height": None,
                             "rows": [_setup_row(label, shown) for label, shown, _ in comp.rows_drawn()],
                             "selected": comp.getCurrentIndex() if comp.list else None}
        elif isinstance(comp, ProgressBar):
            lo, hi = comp.getRange()
            widgets[name] = {"kind": "progress", "value": comp.getValue(), "min": lo, "max": hi,
                             "visible": comp.visible}
        elif isinstance(comp, MenuList):
            content = comp.l
            fonts = fonts_of(content)
            rows = [_row(r, fonts, pictures, enigma) for r in (comp.list or []) if isinstance(r, list)]
            widgets[name] = {"kind": "list", "visible": comp.visible, "rows": rows,
                             "item_height": getattr(content, "item_height", None) or 20,
                             "selected": content.getCurrentSelectionIndex() if rows else None}
    actions = {}
    for comp in dict.values(screen):
        contexts = getattr(comp, "contexts", None)
        if contexts is not None and hasattr(comp, "actions"):
            for action in comp.actions:
                actions.setdefault(action, contexts)
    return {"widgets": widgets, "pictures": pictures, "actions": actions}


# --- the terminal ---------------------------------------------------------------------------

RESET = "\x1b[0m"


def ansi(argb, bold=False):
    r, g, b = (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF
    return f"\x1b[{'1;' if bold else ''}38;2;{r};{g};{b}m"


def ansi_text(text, base=WHITE, colour=True, bold=False):
    """A text with its escapes as ANSI colours, segment by segment; a fully transparent part
    is left out, as the box draws nothing of it."""
    out = []
    for part, argb in segments(text, base):
        if (argb >> 24) == 0xFF:
            continue
        out.append(f"{ansi(argb, bold)}{part}{RESET}" if colour else part)
    return "".join(out)


def progress_bar(value, lo=0, hi=100, width=30):
    span = max(hi - lo, 1)
    filled = max(0, min(width, round((value - lo) * width / span)))
    return "█" * filled + "░" * (width - filled)
