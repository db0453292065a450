"""The demonstration in the terminal: the printer, and the screen printed as text in its
skin's colours whenever what it shows changes."""

import os

from preview import render
from preview.render import RESET, ansi, ansi_text, progress_bar


class Out:
    def __init__(self, colour):
        self.colour = colour

    def line(self, text=""):
        print(text, flush=True)

    def paint(self, text, argb, bold=False):
        return f"{ansi(argb, bold)}{text}{RESET}" if self.colour else text

    def rule(self, text):
        self.line(self.paint(f"── {text} " + "─" * max(4, 72 - len(text)), 0x888888))


def skin_argb(layout, name, attr):
    for child in layout["children"]:
        if child["name"] == name:
            value = render.argb_of(child["attrs"].get(attr))
            return None if value is None else value & 0xFFFFFF
    return None


class TerminalView:
    """Prints the screen whenever what it shows changes."""

    def __init__(self, out, layout):
        self.out = out
        self.layout = layout
        self.last = None
        self.progress_seen = []

    @staticmethod
    def key(snap):
        if snap is None:
            return None
        w = snap["widgets"]
        rows = tuple((r["entry_picture"], r["entry_text"]) for r in w["build_list"]["rows"])
        summary = w.get("build_summary", {})
        return (w["title"]["text"], w["title"]["visible"], rows,
                w["progress"]["visible"], w["progress"]["value"],
                w["loading_text"]["visible"], w["loading_text"]["text"],
                w["key_red"]["text"], w["key_red"]["visible"],
                summary.get("text"), summary.get("visible"))

    def refresh_started(self):
        # The bar's way is told per refresh, from where the last one left it.
        self.progress_seen = self.progress_seen[-1:]

    def note_progress(self, value):
        self.progress_seen.append(value)

    def show(self, snap, where):
        key = self.key(snap)
        if key == self.last or snap is None:
            return False
        self.last = key
        out, w = self.out, snap["widgets"]
        out.rule(where)
        if len(self.progress_seen) > 1:
            out.line("  progress bar went " + " → ".join(f"{v}%" for v in self.progress_seen))
        self.progress_seen = self.progress_seen[-1:]
        title = w["title"]
        if title["visible"]:
            out.line("  " + out.paint(title["text"], skin_argb(self.layout, "title", "foregroundColor")
                                       or render.WHITE, bold=True))
        bar, loading = w["progress"], w["loading_text"]
        if bar["visible"] or loading["visible"]:
            parts = []
            if bar["visible"]:
                fg = skin_argb(self.layout, "progress", "foregroundColor") or render.WHITE
                parts.append("▕" + out.paint(progress_bar(bar["value"], bar["min"], bar["max"]),
                                             0x4F7FE0 if fg == 0x1B3C85 and not out.colour else fg)
                             + f"▏ {bar['value']}%")
            if loading["visible"]:
                parts.append(ansi_text(loading["text"], colour=out.colour))
            out.line("  " + "  ".join(parts))
        rows = w["build_list"]["rows"]
        if not rows:
            out.line("  (the list is empty)")
        for row in rows:
            pic = os.path.basename(row["entry_picture"] or "")
            shown = any(i["kind"] == "picture" for i in row["items"])
            label = pic if shown else f"({pic}: no picture)"
            out.line(f"  {label:<13} " + ansi_text(row["entry_text"], colour=out.colour))
        summary = w.get("build_summary")
        if summary is not None and summary["visible"] and summary["text"]:
            fg = skin_argb(self.layout, "build_summary", "foregroundColor") or render.WHITE
            out.line("  " + out.paint(f"[ {summary['text']} ]", fg))
        red = w["key_red"]
        if red["visible"]:
            bg = skin_argb(self.layout, "key_red", "backgroundColor") or 0xFF0000
            r, g, b = (bg >> 16) & 0xFF, (bg >> 8) & 0xFF, bg & 0xFF
            text = f"[{red['text']}]"
            fg = skin_argb(self.layout, "key_red", "foregroundColor") or render.WHITE
            out.line("  " + (f"\x1b[48;2;{r};{g};{b}m{ansi(fg, True)}{red['text']}{RESET}" if out.colour else text)
                     + "  red key")
        return True
