"""The character classes that the console-log scan and the title cleaning match by hand are
those of the running interpreter's `re`: one module file serves every interpreter from 3.11 on,
and their Unicode versions differ (a Kawi digit is a digit from 3.12 on, a CJK ideograph of
extension I a word character from 3.13 on), so no class may come from the headers the module
was built with."""

import importlib.util
import re
import sys
import unicodedata

import pytest

import cleaning_oracle
import log_oracle
from conftest import STAGE
from test_descr_cleaning import converter_class  # noqa: F401  (the fixture)

PROBE_DIR = STAGE.parent / "probe"


def fresh_probe():
    """A new instance of the test module of the scan (built beside the stage by ./dev build),
    with classes of its own that know nothing beyond Latin-1 yet."""
    found = [p for p in PROBE_DIR.glob("log_scan_probe*.so")]
    assert len(found) == 1, found
    spec = importlib.util.spec_from_file_location("log_scan_probe", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Characters that became letters or decimal digits in one of the Unicode versions of 3.12 to
# 3.15, with the version: whatever the interpreter, they are what its `re` says they are.
RECENT = {
    "\U00011F50": "15.0",  # KAWI DIGIT ZERO
    "\U00011F04": "15.0",  # KAWI LETTER A
    "\U0001E4F0": "15.0",  # NAG MUNDARI DIGIT ZERO
    "\U0002EBF0": "15.1",  # CJK UNIFIED IDEOGRAPH-2EBF0
    "\U00010D40": "16.0",  # GARAY DIGIT ZERO
    "\U00016100": "16.0",  # GURUNG KHEMA LETTER A
    "\U00011DE0": "17.0",  # TOLONG SIKI DIGIT ZERO
    "\u088F": "17.0",      # ARABIC LETTER NOON WITH RING ABOVE
}


def in_class(pattern, c):
    return re.fullmatch(pattern, c) is not None


def test_every_character_has_the_classes_of_re():
    text = "".join(map(chr, range(sys.maxunicode + 1)))
    want = bytearray(len(text))
    for bit, pattern in ((1, r"\w"), (2, r"\d"), (4, r"\s")):
        for m in re.finditer(pattern, text):
            want[m.start()] |= bit
    got = fresh_probe().classes(text)
    differ = [hex(i) for i in range(len(text)) if got[i] != want[i]]
    assert not differ, f"{len(differ)} characters differ from re, the first {differ[:10]}"


def test_the_recent_characters_are_unassigned_before_their_version():
    # So that the table tests something on every interpreter: there, before their version,
    # none of them is a letter or digit.
    version = tuple(map(int, unicodedata.unidata_version.split(".")))
    for c, since in RECENT.items():
        if version < tuple(map(int, since.split("."))):
            assert unicodedata.category(c) == "Cn" and not in_class(r"\w", c), hex(ord(c))


def interpreter_zeros_and_spaces():
    """The digit zero of each script, and every space, as this interpreter's `re` has them."""
    text = "".join(map(chr, range(sys.maxunicode + 1)))
    return [c for c in re.findall(r"[\d\s]", text) if not c.isdecimal() or unicodedata.digit(c) == 0]


def test_log_scan_names_and_numbers_of_any_unicode_version():
    # A scan that meets each new block of characters in the middle of a piece.
    chars = list(RECENT) + ["٣", "²", "_", "-", "ß"] + [c for c in interpreter_zeros_and_spaces() if c not in "\n\r"]
    lines = []
    for i, c in enumerate(chars):
        lines += [f"Compilazione per MACHINE=n{i}{c}x", f"Compilazione per MACHINE=t{i}",
                  f"Tempo totale per MACHINE=t{i}: {c} ore e 1{c} minuti", f"Tempo totale per MACHINE=t{i}: {c}{c} minuti",
                  f"MACHINE=t{i} terminata il {c}{c}{c}{c}-05-01 12:34:5{c}"]
    data = ("\n".join(lines) + "\n").encode("utf-8", errors="surrogatepass")
    machines, times, _ = fresh_probe().scan([data[k:k + 4093] for k in range(0, len(data), 4093)])
    want_machines, want_times = log_oracle.scan(log_oracle.decode(data, "utf-8"))
    assert machines == want_machines
    assert {m: times.get(m, (None, None, None)) for m in dict.fromkeys(machines)} == want_times


def test_search_title_spaces_and_digits_of_any_unicode_version(converter_class):  # noqa: F811
    chars = list(RECENT) + ["٣", "\u00a0", "\u2028", "\x1f"] + interpreter_zeros_and_spaces()
    for c in chars:
        for text in (f"{c} odc.1", f"a {c}{c}{c}{c}", f"{c}-я x", f"a{c}1234", f"a{c}с-н{c}x", f"x.{c}1 ч x",
                     f'"{c}x'):
            assert converter_class._drop_search_noise(text) == cleaning_oracle.drop_search_noise(text), repr(text)
