"""The monitor's one-pass console-log scan against the plain re-based reading (log_oracle),
fed in every way the network may cut a log: lines split at each byte, one byte at a time,
pieces of any size; on logs with tricky names, Unicode word characters and digits, CRLF,
invalid UTF-8, NUL bytes, repeated machines and names that are prefixes of others."""

import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import log_oracle
from conftest import STAGE, examples

sys.path.insert(0, str(STAGE.parent / "probe"))
import log_scan_probe  # noqa: E402  (built beside the stage by ./dev build)

TABLES = {
    "utf-8": None,
    "latin-1": "".join(map(chr, range(256))),
    "cp1252": bytes(range(256)).decode("cp1252", errors="replace"),
}

NAMES = ["box4k", "Box4K", "box", "box4", "mini_s", "tuner-x2", "x", "ß-١", "straße_٣", "日本",
         "e\u0301x", "a²", "１２", "𝟘z", "-", "_", "MACHINE",
         # about the limit of a name's length
         "n" * (log_oracle.NAME_LIMIT - 1), "n" * log_oracle.NAME_LIMIT, "n" * log_oracle.NAME_LIMIT + "x",
         "n" * log_oracle.NAME_LIMIT + "y", "ß" * 300 + "-"]
DIGITS = ["0", "02", "75", "١٢", "٢٠٢٤", "9999", "²", "１２", "𝟘", "", "1 2", "7" * log_oracle.NAME_LIMIT,
          "7" * (log_oracle.NAME_LIMIT + 1)]
STAMPS = ["2024-05-01 12:34:56", "2024-5-01 12:34:56", "٢٠٢٤-05-01 12:34:56", "2024-05-01 12:34:5",
          "2024-05-01 12:34:567", "2024-05-01T12:34:56", "𝟚𝟘𝟚𝟜-05-01 12:34:56"]
TAILS = ["", ".bin", " ", "-", "\r", "\tx", "Compilazione per MACHINE=x", "\x00", ":", ": 5 minuti"]
JUNK = [b"\xff", b"\xe2\x82", b"\xed\xa0\x80", b"\xc0\xaf", b"\x00", b"\r\n", b"\n", b"MACHINE=",
        b"Tempo totale per ", b"Compilazione per ", b"\xf0\x9f\x98", b"\xc3", b" terminata il ",
        b"\xe0\x81\x81", b"\xf0\x80\x81\x81", b"\xf4\x90\x80\x80", b"\xc3\x9f"]


def oracle(data, charset):
    return log_oracle.scan(log_oracle.decode(data, charset))


def scanned(pieces, charset):
    machines, times, _ = log_scan_probe.scan(pieces, TABLES[charset])
    return machines, {m: times.get(m, (None, None, None)) for m in dict.fromkeys(machines)}


def lines(charset):
    # Half the lines name one of two machines, so that first lines and repeats are common.
    name = st.one_of(st.sampled_from(["box", "box4k"]), st.sampled_from(NAMES))
    digits = st.sampled_from(DIGITS)
    text_line = st.one_of(
        st.builds(lambda n, tail: f"Compilazione per MACHINE={n}{tail}", name, st.sampled_from(TAILS)),
        st.builds(lambda n, h, m: f"Tempo totale per MACHINE={n}: {h} ore e {m} minuti", name, digits, digits),
        st.builds(lambda n, m, sep: f"Tempo totale per MACHINE={n}:{sep}{m} minuti", name, digits,
                  st.sampled_from([" ", "  ", "\n", ""])),
        st.builds(lambda n, t: f"MACHINE={n} terminata il {t}", name, st.sampled_from(STAMPS)),
        st.builds(lambda pre, n: f"{pre}MACHINE={n}", st.sampled_from(["[10:19:40] ", "xx", "per ", ""]), name),
        st.text(alphabet="MACHINE=Tempo ttalipr:\u2028\u00df0١", max_size=30),
    )
    encoded = text_line.map(lambda s: s.encode(charset, errors="replace"))
    return st.one_of(encoded, encoded, encoded, st.sampled_from(JUNK))


def logs(charset):
    sep = st.sampled_from([b"\n", b"\n", b"\r\n", b"", b" "])
    return st.lists(st.tuples(lines(charset), sep), max_size=14).map(
        lambda parts: b"".join(a + b for a, b in parts))


def cut(data, points):
    points = sorted({min(p, len(data)) for p in points})
    bounds = [0] + points + [len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


@pytest.mark.parametrize("charset", list(TABLES))
@settings(max_examples=examples(300), deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_scan_agrees_with_plain_re_however_the_log_is_cut(charset, data):
    log = data.draw(logs(charset), label="log")
    points = data.draw(st.lists(st.integers(0, max(len(log), 1)), max_size=8), label="cuts")
    expected = oracle(log, charset)
    assert scanned(cut(log, points), charset) == expected
    assert scanned([log[i:i + 1] for i in range(len(log))], charset) == expected


TRICKY = "\r\n".join([
    "[2024-05-01 10:19:40] Compilazione per MACHINE=box4k",
    "Compilazione per MACHINE=box",
    "Compilazione per MACHINE=straße_٣.bin",
    "Compilazione per MACHINE=box4kCompilazione per MACHINE=glued",
    "Tempo totale per MACHINE=box: 9 minuti",
    "Tempo totale per MACHINE=box4k: ٠٢ ore e 05 minuti",
    "Tempo totale per MACHINE=box4k: 75 minuti",
    "MACHINE=box4k terminata il 2024-05-01 12:34:56",
    "Tempo totale per MACHINE=box4k: 3 ore e 10 minuti",
    "MACHINE=box4k terminata il 2024-05-02 12:34:56",
    "MACHINE=straße_٣ terminata il ٢٠٢٤-05-01 12:34:56",
    "Tempo totale per MACHINE=straße_٣: 1 ore e 1 minuti\x00",
    "Compilazione per MACHINE=box4k",
]).encode() + (b"\xff\xfe Compilazione per MACHINE=\xe2\x82\xac\n"
               b"Compilazione per MACHINE=over\xe0\x81\x81\nCompilazione per MACHINE=far\xf4\x90\x80\x80\n")


@pytest.mark.parametrize("charset", ["utf-8", "latin-1"])
def test_a_line_split_at_every_byte(charset):
    expected = oracle(TRICKY, charset)
    assert expected[0][:3] == ["box4k", "box", "straße_٣"] or charset != "utf-8"
    for k in range(len(TRICKY) + 1):
        assert scanned([TRICKY[:k], TRICKY[k:]], charset) == expected, k


def test_held_bytes_stay_a_line_tail_whatever_the_log():
    from buildserver import big_console

    log = big_console(60, 4).encode()
    pieces = [log[i:i + 65536] for i in range(0, len(log), 65536)]
    machines, _, held = log_scan_probe.scan(pieces)
    assert len(machines) == 60 and held <= 65536 + 200
    # No line end anywhere: still only a few bytes carried from piece to piece.
    flat = b"x" * 3_000_000 + b"Compilazione per MACHINE=last"
    machines, _, held = log_scan_probe.scan([flat[i:i + 65536] for i in range(0, len(flat), 65536)])
    assert machines == ["last"] and held <= 65536 + 200
    # Pieces that keep cutting lines in two.
    lines = b"".join(b"Compilazione per MACHINE=m%03d\nTempo totale per MACHINE=m%03d: 2 ore e 5 minuti\n"
                     % (i, i) for i in range(300))
    _, times, held = log_scan_probe.scan([lines[i:i + 7] for i in range(0, len(lines), 7)])
    assert len(times) == 300 and held < 200


@pytest.mark.parametrize("piece, length", [(1, 100_000), (65536, 3_000_000)])
def test_a_name_that_never_ends_is_cut_and_never_held(piece, length):
    import time

    name = b"a" * length
    log = (b"Compilazione per MACHINE=" + name + b"\nTempo totale per MACHINE=" + name + b": 2 ore e 5 minuti\n"
           b"MACHINE=" + name + b" terminata il 2024-05-01 12:34:56\n")
    started = time.monotonic()
    machines, times, held = log_scan_probe.scan([log[i:i + piece] for i in range(0, len(log), piece)])
    assert time.monotonic() - started < 10
    cut = "a" * log_oracle.NAME_LIMIT
    assert (machines, times) == ([cut], {cut: (("2", "5"), None, "2024-05-01 12:34:56")})
    assert held <= piece + 4 * log_oracle.NAME_LIMIT + 100


@pytest.mark.parametrize("length", [log_oracle.NAME_LIMIT - 8, log_oracle.NAME_LIMIT - 1, log_oracle.NAME_LIMIT,
                                    log_oracle.NAME_LIMIT + 3, 5000])
def test_a_line_that_begins_inside_a_name_is_found_whatever_its_length(length):
    # "MACHINE" is made of name characters: a name run may end in the next line's "MACHINE=".
    log = (b"Compilazione per MACHINE=box\nCompilazione per MACHINE=" + b"n" * length
           + b"MACHINE=box terminata il 2024-05-01 12:34:56\n")
    expected = oracle(log, "utf-8")
    assert expected[1]["box"][2] == "2024-05-01 12:34:56"
    for piece in (1, 7, len(log)):
        assert scanned([log[i:i + piece] for i in range(0, len(log), piece)], "utf-8") == expected, piece
