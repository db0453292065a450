"""How fast the converter cleans service names, in names per second, next to the same steps
written in plain Python (tests/cleaning_oracle.py).

    tools/py bench/bench_clean.py [--names 20000] [--repeat 5]

The cleaning runs on the GUI thread at every lookup, before the two requests; its cost is
small beside theirs, but it should stay far below a millisecond per name on a receiver.
"""

import argparse
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "sim"))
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


def names(count, seed=1):
    """Sample names with a random tail, so that no two are the same object or text."""
    rnd = random.Random(seed)
    words = ["alpha", "night", "river", "ed", "hd", "2019", "(x)", "-", ".", "_", "s02", "e11"]
    return [rnd.choice(SAMPLES) + " " + " ".join(rnd.choices(words, k=rnd.randint(0, 4)))
            for _ in range(count)]


def rate(fn, batch, repeat):
    best = []
    for _ in range(repeat):
        start = time.perf_counter()
        for name in batch:
            fn(name)
        best.append(len(batch) / (time.perf_counter() - start))
    return max(best), statistics.median(best)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--names", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    host = Host()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cfg = c.write_config(Path(tmp) / "talvo.conf", movie_url="http://127.0.0.1:9")
            module = c.load_fresh(CONVERTER, cfg)
    finally:
        host.close()
    clean = module.TalvoDescr._clean
    batch = names(args.names)
    mismatches = sum(clean(n) != oracle.clean(n) for n in batch)
    print(f"{len(batch)} names, average length {statistics.mean(map(len, batch)):.0f} characters,"
          f" {mismatches} results differing from the plain-Python steps")
    for label, fn in (("converter", clean), ("plain Python", oracle.clean)):
        best, median = rate(fn, batch, args.repeat)
        print(f"{label:>12}: {best:9.0f} names/s best, {median:9.0f} median,"
              f" {1e6 / best:6.1f} us per name")


if __name__ == "__main__":
    main()
