"""How fast the converter cleans service names: ordinary names in names per second, and
long worst-case names (runs of digits, nested parentheses) in milliseconds per name, next
to the same steps written in plain Python (tests/cleaning_oracle.py) and, when asked, to
another build of the converter.

    tools/py bench/bench_clean.py [--names 20000] [--repeat 5]
                                  [--lengths 1000,10000,30000,100000] [--budget 60]
                                  [--against STAGE] [--compare 1000000] [--seed 1]

--against STAGE   also time the converter staged under STAGE (the stage/ directory of
                  another build, e.g. of an older commit: git worktree add /tmp/old <commit>;
                  cmake -S /tmp/old -B /tmp/old-build -DPython3_EXECUTABLE=$(tools/py --which);
                  cmake --build /tmp/old-build; then --against /tmp/old-build/stage)
--compare N       clean N generated names (ordinary, tag soup, long digit runs, many
                  brackets, mixed scripts) with this build and the one of --against, and
                  count the names whose results differ; the search-title step on its own
                  is held to the interpreter's `re` on the same names
--budget S        a long-name cell whose time, grown from the length before it as the
                  square of the length, would pass S seconds is not run

The cleaning runs on the GUI thread at every lookup, before the two requests: it must
stay far below a millisecond for an ordinary name on a receiver, and grow no faster than
the name for any name.
"""

import argparse
import importlib.util
import os
import random
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(1, str(ROOT / "tests"))   # the plain-Python steps

import cleaning_oracle as oracle  # noqa: E402
import staging as c  # noqa: E402  (paths of the stage and the stand-ins)
from hostsim import Host  # noqa: E402

CONVERTER = "usr.lib.enigma2.python.Components.Converter.TalvoDescr"

SAMPLES = [
    "UK: The Crown S04 E03 FHD", "DE|EN The Lion King", "|FR| Les Intouchables (2011)",
    "The.Dark.Knight.2008.1080p.BluRay.x264.AAC.mp4", "Blade_Runner_2049_HDRip.avi",
    "Friends S05E14 (Kids)", "Metropolis (1927) 12+", "Godfather, The", "Т/с Кухня 3 сезон 12 серия",
    "M jak miłość: odc.1723", 'Film "Die Hard", dokument', "Ça tourne à Manhattan", "東京物語 1953",
    "Premiere: Oppenheimer (2023) [MULTI-SUBS] UHD 4K", "Kino Polska | 16+ Seksmisja 1984",
]

# Long names, each made to a given length: an ordinary name repeated, and the shapes
# that cost a backtracking pattern time growing with the square of their length.
LONG_NAMES = {
    "ordinary name": lambda n: ("The.Dark.Knight.2008.1080p.BluRay.x264.AAC.mp4 " * (n // 40 + 1))[:n],
    "digits": lambda n: "7" * n,
    "digits of two scripts": lambda n: ("1\u0663" * (n // 2 + 1))[:n],
    "bar, space, digits": lambda n: "| " + "1" * (n - 2),
    "digits and spaces": lambda n: ("1234567 " * (n // 8 + 1))[:n],
    "nested parentheses": lambda n: "(" * (n // 2) + ")" * (n - n // 2),
}


def load(stage, config):
    """A new instance of the converter module staged under `stage`, loaded with `config`."""
    folder = Path(stage) / "usr" / "lib" / "enigma2" / "python" / "Components" / "Converter"
    found = sorted(folder.glob("TalvoDescr*.so"))
    if not found:
        sys.exit(f"no converter module under {folder}")
    spec = importlib.util.spec_from_file_location(CONVERTER, found[0])
    module = importlib.util.module_from_spec(spec)
    os.environ["TALVO_CONFIG"] = str(config)
    try:
        spec.loader.exec_module(module)
    finally:
        del os.environ["TALVO_CONFIG"]
    return module.TalvoDescr


def names(count, seed=1):
    """Sample names with a random tail, so that no two are the same object or text."""
    rnd = random.Random(seed)
    words = ["alpha", "night", "river", "ed", "hd", "2019", "(x)", "-", ".", "_", "s02", "e11"]
    return [rnd.choice(SAMPLES) + " " + " ".join(rnd.choices(words, k=rnd.randint(0, 4)))
            for _ in range(count)]


# Pieces for the generated names of --compare: the list entries and what every step and
# every alternative of the search-title pattern reacts to.
LIST_WORDS = sorted(set(oracle.REP_NAME + oracle.BAD_SUFFIX + [
    " the", "multi:", "de:", "en|de ", "|fr|", "|ex-yu|-|hr|", "1899", "2025", " s17 ", "e26",
]))
NOISE_PIECES = [
    "(", ")", "[", "]", "|", ":", ",", "!", "/", "+", ".", "-", "_", "'", '"', " ", "  ", "\t", "\n",
    "\u00a0", "\u2003", " -", ": odc.", " odc.", "odc", "12+", "| 16+", '". ', '", ', ". ", "Премьера. ",
    "х/ф ", "Т/с ", "м/с ", " сезон ", " серия ", " с-н ", " с-я ", " 3 ч ", " 12 ч. ", " ч. 12", " с 5",
    "-я", "-й", "\u00c2\u0086", "\u00c2\u0087",
]
DIGITS = ["0123456789", "\u0660\u0661\u0662\u0663\u0664", "\u0966\u0967\u0968", "\uff11\uff12", "19", "20"]
SCRIPTS = [
    (0x20, 0x7e), (0xa0, 0xff), (0x100, 0x24f), (0x370, 0x3ff), (0x400, 0x4ff), (0x590, 0x6ff),
    (0x900, 0x97f), (0x3040, 0x30ff), (0x4e00, 0x4fff), (0xd800, 0xdfff), (0x1f300, 0x1f64f),
    (0x0, 0x1f), (0x2000, 0x206f),
]


def generated(rnd):
    """One name of a kind picked at random."""
    kind = rnd.random()
    parts = []
    for _ in range(rnd.randint(0, 12)):
        pick = rnd.random()
        if pick < 0.2:
            parts.append(rnd.choice(LIST_WORDS))
        elif pick < 0.25:
            # a list word broken up by a parenthesis or by a parenthesised part
            word = rnd.choice(LIST_WORDS)
            cut = rnd.randint(0, len(word))
            parts.append(word[:cut] + rnd.choice(["(", ")", "()", "(x)", "((1999) a)", ")("]) + word[cut:])
        elif pick < 0.45:
            parts.append(rnd.choice(NOISE_PIECES))
        elif pick < 0.6:
            # runs of digits, now and then long, of one script or several
            run = rnd.choice(DIGITS) if rnd.random() < 0.7 else "".join(DIGITS)
            length = rnd.randint(1, 8) if rnd.random() < 0.8 else rnd.randint(9, 400)
            parts.append("".join(rnd.choice(run) for _ in range(length)))
        elif pick < 0.75:
            # brackets, nested or not, balanced or not
            depth = rnd.randint(1, 6) if rnd.random() < 0.9 else rnd.randint(7, 200)
            inner = rnd.choice(["", "x", "1999", "hd", "a b", "[", "]", "|"])
            parts.append(rnd.choice("([|") * depth + inner + rnd.choice(")]|") * rnd.randint(0, depth))
        elif pick < 0.9:
            lo, hi = rnd.choice(SCRIPTS)
            parts.append("".join(chr(rnd.randint(lo, hi)) for _ in range(rnd.randint(1, 6))))
        else:
            parts.append(rnd.choice(SAMPLES))
    name = "".join(parts)
    if kind < 0.3:
        name = name.upper()
    elif kind < 0.4:
        name += rnd.choice(oracle.BAD_SUFFIX) * rnd.randint(1, 3)
    elif kind < 0.45:
        name += " THE"
    return name


def rate(fn, batch, repeat):
    best = []
    for _ in range(repeat):
        start = time.perf_counter()
        for name in batch:
            fn(name)
        best.append(len(batch) / (time.perf_counter() - start))
    return max(best), statistics.median(best)


def timed(fn, text):
    start = time.perf_counter()
    fn(text)
    return time.perf_counter() - start


def long_table(cleaners, lengths, budget):
    """Milliseconds per long name, fastest of a few runs when they are short."""
    labels = list(cleaners)
    print(f"\nlong names, ms per name (fastest of up to 3 runs; '-' = would pass {budget:.0f} s)")
    print(f"{'name':24}{'length':>9}" + "".join(f"{label:>16}" for label in labels))
    for kind, make in LONG_NAMES.items():
        last = {}  # label -> (length, seconds)
        for n in lengths:
            text = make(n)
            cells = []
            for label in labels:
                if label in last:
                    m, s = last[label]
                    if s * (n / m) ** 2 > budget:
                        cells.append(f"{'-':>16}")
                        last[label] = (m, s)
                        continue
                first = timed(cleaners[label], text)
                best = min([first] + [timed(cleaners[label], text) for _ in range(2 if first < 1 else 0)])
                last[label] = (n, best)
                cells.append(f"{best * 1e3:16.2f}")
            print(f"{kind:24}{n:9}" + "".join(cells))


def compare(new, old, count, seed):
    rnd = random.Random(seed)
    noise = re.compile(oracle.SEARCH_NOISE)
    differ = noise_differ = 0
    longest = 0
    start = time.perf_counter()
    for i in range(count):
        name = generated(rnd)
        longest = max(longest, len(name))
        if new._clean(name) != old._clean(name):
            differ += 1
            if differ <= 5:
                print(f"  differs: {name!r}: {new._clean(name)!r} against {old._clean(name)!r}")
        if new._drop_search_noise(name) != noise.sub("", name):
            noise_differ += 1
            if noise_differ <= 5:
                print(f"  search step differs from re: {name!r}")
    print(f"\n{count} generated names (seed {seed}, up to {longest} characters) in"
          f" {time.perf_counter() - start:.0f} s: {differ} cleaned differently from the other build,"
          f" {noise_differ} search steps differing from re")
    return differ + noise_differ


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--names", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--lengths", default="1000,10000,30000,100000")
    ap.add_argument("--budget", type=float, default=60.0)
    ap.add_argument("--against", help="stage/ directory of another build")
    ap.add_argument("--compare", type=int, default=0, metavar="N")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    if args.compare and not args.against:
        ap.error("--compare needs --against")

    host = Host()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cfg = c.write_config(Path(tmp) / "talvo.conf", movie_url="http://127.0.0.1:9")
            new = load(c.STAGE, cfg)
            old = load(args.against, cfg) if args.against else None
    finally:
        host.close()

    cleaners = {"converter": new._clean}
    if old is not None:
        cleaners["other build"] = old._clean
    cleaners["plain Python"] = oracle.clean

    batch = names(args.names)
    mismatches = sum(new._clean(n) != oracle.clean(n) for n in batch)
    print(f"{len(batch)} names, average length {statistics.mean(map(len, batch)):.0f} characters,"
          f" {mismatches} results differing from the plain-Python steps")
    for label, fn in cleaners.items():
        best, median = rate(fn, batch, args.repeat)
        print(f"{label:>12}: {best:9.0f} names/s best, {median:9.0f} median, {1e6 / best:6.1f} us per name")

    if args.lengths:
        long_table(cleaners, [int(n) for n in args.lengths.split(",")], args.budget)

    if args.compare and compare(new, old, args.compare, args.seed):
        sys.exit(1)


if __name__ == "__main__":
    main()
