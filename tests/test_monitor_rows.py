"""Rows of the monitor's list and their colour escapes."""

import gc
import sys

import pytest

from Components.MultiContent import MultiContentEntryPixmapAlphaBlend, MultiContentEntryText
from enigma import BT_KEEP_ASPECT_RATIO, BT_SCALE, RT_HALIGN_LEFT, RT_VALIGN_CENTER, loadPNG


@pytest.mark.parametrize("name, digits", [
    ("turquoise", "30D5C8"), ("green", "178A9E"), ("tiffany", "0ABAB5"), ("sand", "C6A664"),
    ("white", "FFFFFF"), ("ocher_yellow", "AEA04B"), ("orange", "FFA500"), ("grey", "AAAAAA"),
    ("blue", "004177"), ("red", "FF0000"), ("green_light", "4FC424"),
    ("ORANGE", "FFA500"), ("Orange", "FFA500"), ("GREEN_Light", "4FC424"),
    ("purple", "FFFFFF"), ("", "FFFFFF"), (" orange", "FFFFFF"), ("İ", "FFFFFF"),
])
def test_colour_table(monitor, name, digits):
    assert monitor.get_color_hex(name) == digits


def test_colour_name_must_have_lower(monitor):
    with pytest.raises(AttributeError):
        monitor.get_color_hex(3)
    with pytest.raises(AttributeError):
        monitor.set_colored_label("x", None)


@pytest.mark.parametrize("text, colour, expected", [
    ("COMPILED", "green_light", "\\c004FC424COMPILED"),
    ("x", "no-such-colour", "\\c00FFFFFFx"),
    ("", "red", "\\c00FF0000"),
    (812, "white", "\\c00FFFFFF812"),
    (None, "white", "\\c00FFFFFFNone"),
])
def test_set_colored_label(monitor, text, colour, expected):
    out = monitor.set_colored_label(text, colour)
    assert out == expected
    assert len(monitor.set_colored_label("COMPILED", "green_light")) == 18


def test_set_colored_label_uses_the_module_colour_lookup(monitor):
    monitor.get_color_hex = lambda name: "123456"
    assert monitor.set_colored_label("a", "red") == "\\c00123456a"


def test_list_rows(monitor, tmp_path):
    with_picture = (monitor.join(monitor.IMAGE_DIR, "box4k.png"), "BOX4K")
    missing = (str(tmp_path / "nothing.png"), "GONE")
    (tmp_path / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\nnot really")
    broken = (str(tmp_path / "broken.png"), "BROKEN")

    row = monitor.build_list_entry(with_picture)
    assert row[0] is with_picture and len(row) == 3
    assert row[1] == MultiContentEntryText(pos=(265, 30), size=(1150, 45), font=0, text="BOX4K",
                                           color=0xFFFFFF, flags=RT_HALIGN_LEFT | RT_VALIGN_CENTER)
    picture = row[2]
    expected = MultiContentEntryPixmapAlphaBlend(pos=(10, 20), size=(210, 83), png=loadPNG(with_picture[0]),
                                                 flags=BT_SCALE | BT_KEEP_ASPECT_RATIO)
    assert len(picture) == len(expected)
    for got, want in zip(picture, expected):
        if type(want).__name__ == "gPixmap":
            assert type(got) is type(want) and got.path == want.path
        else:
            assert got == want
    for entry in (missing, broken):
        row = monitor.build_list_entry(entry)
        assert row[0] is entry and len(row) == 2
    with pytest.raises(IndexError):
        monitor.build_list_entry(("only a picture",))


def test_no_references_leak(monitor, host):
    entry = (monitor.join(monitor.IMAGE_DIR, "box4k.png"), "BOX4K")
    # Made at run time: a literal may be an interned, immortal string, whose count a module of
    # the stable ABI moves without any leak (3.15, with the test module read from its byte code).
    colour = "".join(["green", "_light"])

    def run():
        monitor.get_color_hex(colour)
        monitor.set_colored_label(entry[1], colour)
        monitor.build_list_entry(entry)
        try:
            monitor.build_list_entry(())
        except IndexError:
            pass

    run()
    gc.collect()
    # the host's record keeps one object per picture loaded
    objects = lambda: len(gc.get_objects()) - len(host.record.calls)  # noqa: E731
    before = (sys.getrefcount(entry), sys.getrefcount(colour), objects())
    for _ in range(200):
        run()
    gc.collect()
    after = (sys.getrefcount(entry), sys.getrefcount(colour), objects())
    assert after[:2] == before[:2]
    assert after[2] - before[2] < 50
