#!/usr/bin/env python3
"""The event-description converter in the stand-in host: what it makes of a stream or file name.

    tools/py tools/descr_demo.py "Some.Film.2019.1080p.mkv" ["Another name" ...]
        against a stand-in movie database with a few sample films
    tools/py tools/descr_demo.py --url https://api.themoviedb.org --api-key-stdin NAME < key.txt
        against a real one

From Python, describe(service_name, moviedb_url, api_key, timeout) gives the cleaned title, the
search title and the text for every type string, as the converter works them out for a playing
stream (a "4097" service reference) that reports `service_name`.
"""

import argparse
import configparser
import contextlib
import importlib.util
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STAGE = Path(os.environ.get("TALVO_STAGE", ROOT / "build" / "stage"))
PYROOT = STAGE / "usr" / "lib" / "enigma2" / "python"
CONVERTER = "usr.lib.enigma2.python.Components.Converter.TalvoDescr"
TYPES = ("DESCRIPTION", "INFO", "YEARS", "NAME", "ACTOR")
SAMPLE_KEY = "0123456789abcdef0123456789abcdef"   # of the stand-in movie database only

if str(ROOT / "sim") not in sys.path:
    sys.path.insert(0, str(ROOT / "sim"))
for _entry in (str(STAGE), str(PYROOT)):
    if _entry not in sys.path:
        sys.path.append(_entry)

# Films of the stand-in database that main() starts.
SAMPLE_MOVIES = [
    dict(id=52001, title="Some Film", release_date="2019-09-13",
         overview="A projectionist finds a reel that shows tomorrow's audience.",
         production_countries=[{"iso_3166_1": "FR", "name": "France"},
                               {"iso_3166_1": "BE", "name": "Belgium"}],
         genres=[{"id": 18, "name": "Drama"}, {"id": 14, "name": "Fantasy"}],
         cast=[{"name": "Léa Marchand", "character": "Claire"}, {"name": "Hugo Peeters", "character": "Bram"},
               {"name": "An Extra"}]),
    dict(id=52002, title="The Long Winter", release_date="2008-01-25",
         overview="Snowed in for a season, a village runs out of everything but stories.",
         production_countries=[{"iso_3166_1": "CA", "name": "Canada"}],
         genres=[{"id": 36, "name": "History"}], cast=[]),
    dict(id=52003, title="Брат", release_date="1997-05-17",
         overview="Demobilised, Danila goes to St Petersburg to find his brother.",
         production_countries=[{"iso_3166_1": "RU", "name": "Russia"}],
         genres=[{"id": 80, "name": "Crime"}, {"id": 28, "name": "Action"}],
         cast=[{"name": "Sergei Bodrov Jr.", "character": "Danila"}]),
]


@contextlib.contextmanager
def _stand_in_host():
    """The stand-in host that is running, or one for the duration (closed afterwards)."""
    from hostsim import Host, runtime
    if runtime.current is not None:
        yield runtime.current
        return
    host = Host()
    try:
        yield host
    finally:
        host.close()


def _load(moviedb_url, api_key, timeout):
    """A fresh instance of the staged converter module, configured for that database."""
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "talvo.conf"
        parser = configparser.ConfigParser(interpolation=None)
        parser["movie-database"] = {"base_url": moviedb_url, "api_key": api_key, "timeout": str(timeout)}
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            parser.write(f)
        spec = importlib.util.find_spec(CONVERTER)
        if spec is None:
            raise RuntimeError(f"{CONVERTER} is not staged under {STAGE}: run ./dev build")
        module = importlib.util.module_from_spec(spec)
        old = os.environ.get("TALVO_CONFIG")
        os.environ["TALVO_CONFIG"] = str(path)
        try:
            spec.loader.exec_module(module)
        finally:
            if old is None:
                del os.environ["TALVO_CONFIG"]
            else:
                os.environ["TALVO_CONFIG"] = old
        return module


def describe(service_name, moviedb_url, api_key, timeout=5, *, language=None):
    """{"cleaned title", "search title", "texts": {type string: text or None}} for a playing
    stream that reports `service_name`. Every type string costs its own two requests, as a
    skin with five converters would. `language` ("de_DE") sets the interface language."""
    from Components.Sources.CurrentService import CurrentService
    from Components.config import config
    from enigma import eServiceReference, iPlayableServicePtr, iServiceInformation

    with _stand_in_host():
        if language is not None:
            config.osd.language.value = language
        module = _load(moviedb_url, api_key, timeout)
        source = CurrentService()
        source.serviceref = eServiceReference("4097:0:1:0:0:0:0:0:0:0:/media/hdd/movie/demo.mkv")
        source.service = iPlayableServicePtr(iServiceInformation(service_name))
        name, search = module.TalvoDescr._clean(service_name)
        texts = {}
        for type_string in TYPES:
            converter = module.TalvoDescr(type_string)
            converter.connect(source)
            texts[type_string] = converter.text
    return {"cleaned title": name, "search title": search, "texts": texts}


def _show(service_name, result):
    print(repr(service_name))
    print(f"    {'cleaned title':<14} {result['cleaned title']!r}")
    print(f"    {'search title':<14} {result['search title']!r}")
    for type_string, text in result["texts"].items():
        shown = repr(text) if text is None or "\n" not in text else repr(text).replace("\\n", "\n" + " " * 20)
        print(f"    {type_string:<14} {shown}")


def main(argv=None):
    ap = argparse.ArgumentParser(prog="tools/descr_demo.py", description=__doc__.splitlines()[0])
    ap.add_argument("names", nargs="+", metavar="NAME", help="a stream or file name as the service reports it")
    ap.add_argument("--url", help="base URL of a real movie database (default: a stand-in with sample films)")
    ap.add_argument("--api-key-stdin", action="store_true", help="read the API key for --url from standard input")
    ap.add_argument("--timeout", type=float, default=5.0, help="seconds for each request (default 5)")
    ap.add_argument("--language", help="interface language such as de_DE (default en_GB)")
    args = ap.parse_args(argv)

    if args.url is not None:
        if not args.api_key_stdin:
            ap.error("--url needs --api-key-stdin")
        key = sys.stdin.readline().strip()
        for name in args.names:
            _show(name, describe(name, args.url, key, args.timeout, language=args.language))
        return 0

    from moviedb import Movie, MovieDB
    with MovieDB(api_key=SAMPLE_KEY) as db:
        for fields in SAMPLE_MOVIES:
            db.add_movie(Movie(**fields))
        print(f"stand-in movie database {db.url} with: " + ", ".join(m["title"] for m in SAMPLE_MOVIES))
        for name in args.names:
            _show(name, describe(name, db.url, SAMPLE_KEY, args.timeout, language=args.language))
    return 0


if __name__ == "__main__":
    sys.exit(main())
