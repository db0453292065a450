#!/usr/bin/env python3
"""The event-description converter in the stand-in host: what it makes of a stream or file name.

    tools/py tools/descr_demo.py "Some.Film.2019.1080p.mkv" ["Another name" ...]
        against a stand-in movie database with a few sample films
    tools/py tools/descr_demo.py --url https://api.themoviedb.org --api-key-stdin NAME < key.txt
        against a real one

From Python, describe(service_name, moviedb_url, api_key, timeout) gives the cleaned title, the
search title and the text for every type string, as the converter works them out for a playing
stream (a "4097" service reference) that reports `service_name`, and for every empty text the
reason: this command asks the movie database itself what the converter asked it.
"""

import argparse
import configparser
import contextlib
import io
import os
import re
import sys
import tempfile
from pathlib import Path
from urllib.parse import quote

import staging

TYPES = ("DESCRIPTION", "INFO", "YEARS", "NAME", "ACTOR")
SAMPLE_KEY = "0123456789abcdef0123456789abcdef"   # of the stand-in movie database only
FILE_REF = "4097:0:1:0:0:0:0:0:0:0:/media/hdd/movie/demo.mkv"
LOOKED_UP = ("4097", "5002")   # the references the converter looks up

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
    from hostcore import runtime
    from hostsim import Host
    if runtime.current is not None:
        yield runtime.current
        return
    host = Host()
    try:
        yield host
    finally:
        host.close()


class CannotLoad(Exception):
    """The converter does not load with these settings; the message names the entry."""


def _load(moviedb_url, api_key, timeout, ca_file=None):
    """A fresh instance of the staged converter module, configured for that database."""
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "talvo.conf"
        parser = configparser.ConfigParser(interpolation=None)
        parser["movie-database"] = {"base_url": moviedb_url, "api_key": api_key, "timeout": str(timeout)}
        if ca_file:
            parser["movie-database"]["ca_file"] = ca_file
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            parser.write(f)
        log = io.StringIO()
        # A converter without usable settings still loads (a skin must survive it) and says
        # why in one line of the host's log, which names the entry of this file's copy.
        with contextlib.redirect_stdout(log):
            module = staging.load_fresh(staging.CONVERTER, path)
        if module.api_key is None:
            entry = re.search(r": \[movie-database\] (\w+) (.*?) \(", log.getvalue())
            raise CannotLoad(f"[movie-database] {entry[1]} {entry[2]}" if entry else log.getvalue().strip())
        return module


def describe(service_name, moviedb_url, api_key, timeout=5, *, language=None, service_ref=FILE_REF,
             ca_file=None, reasons=False):
    """{"cleaned title", "search title", "texts": {type string: text}} for a playing stream that
    reports `service_name` under the service reference `service_ref`. The five converters share
    one lookup, as they do in a skin. `language` ("de_DE") sets the
    interface language. With reasons=True, "reasons" says for each empty text why it is empty,
    found by asking the movie database again."""
    from Components.Sources.CurrentService import CurrentService
    from Components.config import config
    from enigma import eServiceReference, iPlayableServicePtr, iServiceInformation

    with _stand_in_host() as host:
        if language is not None:
            config.osd.language.value = language
        module = _load(moviedb_url, api_key, timeout, ca_file)
        source = CurrentService()
        source.serviceref = eServiceReference(service_ref)
        source.service = iPlayableServicePtr(iServiceInformation(service_name))
        name, search = module.TalvoDescr._clean(service_name)
        converters = {}
        for type_string in TYPES:
            converters[type_string] = module.TalvoDescr(type_string)
            converters[type_string].connect(source)
            converters[type_string].text          # asks; the texts are there once the lookup lands
        staging.settle_lookups(host, timeout=4 * float(timeout) + 10)
        texts = {t: c.text for t, c in converters.items()}
        leng = module.leng
    result = {"cleaned title": name, "search title": search, "texts": texts}
    if reasons:
        empty = [t for t, text in texts.items() if not text]
        why = explain(service_ref, name, search, moviedb_url, api_key, timeout, ca_file, leng) if empty else {}
        result["reasons"] = {t: why.get(t) or "the converter gave none, though the movie database answered"
                             for t in empty}
    return result


# --- why a text is empty ----------------------------------------------------------------------

def config_tool():
    """The configuration command's check: its requests say in words why one brought no answer."""
    from talvoconf import check
    return check


class _NoAnswer(Exception):
    pass


def _ask(url, timeout, ca_file):
    """The decoded JSON answer of the movie database, or _NoAnswer saying why there is none."""
    tool = config_tool()
    try:
        answer = tool.get(url, tool.Exchange(timeout), ca_file, "--ca-file")
    except tool.Failed as exc:
        raise _NoAnswer(f"the movie database: {exc}") from None
    if answer.status == 401:
        raise _NoAnswer("the movie database: bad API key (HTTP 401)")
    if answer.status != 200:
        raise _NoAnswer(f"the movie database: {tool.status_words(answer)}")
    doc = tool.json_of(answer.body)
    if doc is None:
        raise _NoAnswer("the movie database: the answer is not JSON")
    return doc


def explain(service_ref, name, search, moviedb_url, api_key, timeout, ca_file, leng):
    """{type string: reason} for texts that come out empty, found by asking the movie database
    the converter's own two questions."""
    if not service_ref.startswith(LOOKED_UP):
        kind = service_ref.split(":", 1)[0]
        return dict.fromkeys(TYPES, f"not a service we look up: its reference begins {kind}:, not 4097: or 5002:")
    try:
        found = _ask(f"{moviedb_url}/3/search/movie?api_key={api_key}&query={quote(search)}", timeout, ca_file)
        results = found.get("results") if isinstance(found, dict) else None
        if not results:
            return dict.fromkeys(TYPES, f"nothing found for {search!r}")
        if not isinstance(results[0], dict) or "id" not in results[0]:
            return dict.fromkeys(TYPES, "the first film found has no id")
        film = _ask(f"{moviedb_url}/3/movie/{results[0]['id']}?api_key={api_key}"
                    f"&append_to_response=credits&language={leng}", timeout, ca_file)
    except _NoAnswer as exc:
        return dict.fromkeys(TYPES, str(exc))
    if not isinstance(film, dict):
        return dict.fromkeys(TYPES, "the film's details are not a JSON object")

    def has_list(member):
        return isinstance(film.get(member), list) and bool(film[member])

    lacks = [what for what, present in (("production country", has_list("production_countries")),
                                        ("release date", "release_date" in film),
                                        ("genre", has_list("genres"))) if not present]
    no_overview = "overview" not in film

    def lacking(facts):
        return f"the film has no {' and no '.join(facts)}" if facts else None

    cast = film.get("credits", {}).get("cast") if isinstance(film.get("credits"), dict) else None
    return {
        "DESCRIPTION": "the film has no overview" if no_overview else "the film's overview is empty",
        "INFO": lacking(lacks + ["overview"] * no_overview),
        "YEARS": lacking(lacks),
        "NAME": "the name cleans to nothing" if not name else None,
        "ACTOR": "the film lists no cast" if not cast else "no one in the cast has a character",
    }


def rows(result):
    """(label, shown) for each line of a description (made with reasons=True): texts quoted,
    empty ones with their reason."""
    out = [("cleaned title", repr(result["cleaned title"])), ("search title", repr(result["search title"]))]
    for type_string, text in result["texts"].items():
        out.append((type_string, repr(text) if text else f"(empty: {result['reasons'][type_string]})"))
    return out


def _show(service_name, result):
    print(repr(service_name))
    for label, shown in rows(result):
        print(f"    {label:<14} {shown.replace(chr(92) + 'n', chr(10) + ' ' * 20)}")


# Which option of this command gives each entry of the converter's configuration.
OPTION_OF = {"base_url": "--url", "api_key": "--api-key-stdin", "timeout": "--timeout", "ca_file": "--ca-file"}


def main(argv=None):
    ap = argparse.ArgumentParser(prog="tools/descr_demo.py", description=__doc__.splitlines()[0])
    ap.add_argument("names", nargs="+", metavar="NAME", help="a stream or file name as the service reports it")
    ap.add_argument("--url", help="base URL of a real movie database (default: a stand-in with sample films)")
    ap.add_argument("--api-key-stdin", action="store_true", help="read the API key for --url from standard input")
    ap.add_argument("--ca-file", metavar="PATH", help="for an https --url: the certificate to trust "
                                                      "instead of the system's store")
    ap.add_argument("--timeout", type=float, default=5.0, help="seconds for each request (default 5)")
    ap.add_argument("--language", help="interface language such as de_DE (default en_GB)")
    ap.add_argument("--ref", default=FILE_REF, metavar="REF",
                    help="the service reference the name is played under (default: a file, 4097:...)")
    args = ap.parse_args(argv)

    def show_all(url, key, ca_file=None):
        for name in args.names:
            try:
                result = describe(name, url, key, args.timeout, language=args.language, service_ref=args.ref,
                                  ca_file=ca_file, reasons=True)
            except CannotLoad as exc:
                entry = re.match(r"\[movie-database\] (\w+) (.*)", str(exc))
                where = OPTION_OF.get(entry[1], entry[1]) + ": " + entry[2] if entry else str(exc)
                print(f"descr_demo: the converter does not load: {where}", file=sys.stderr)
                return 2
            except staging.NotStaged:
                raise
            except Exception as exc:   # what the converter lets through reaches the host's skin
                print(f"{name!r}: the converter raised {type(exc).__name__}: {exc}")
                continue
            _show(name, result)
        return 0

    if args.url is not None:
        if not args.api_key_stdin:
            ap.error("--url needs --api-key-stdin")
        return show_all(args.url, sys.stdin.readline().strip(), args.ca_file)
    if args.ca_file is not None:
        ap.error("--ca-file is for --url")

    from moviedb import Movie, MovieDB
    with MovieDB(api_key=SAMPLE_KEY) as db:
        for fields in SAMPLE_MOVIES:
            db.add_movie(Movie(**fields))
        print(f"stand-in movie database {db.url} with: " + ", ".join(m["title"] for m in SAMPLE_MOVIES))
        return show_all(db.url, SAMPLE_KEY)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as exc:   # the converter is not staged
        print(f"descr_demo: {exc}", file=sys.stderr)
        sys.exit(2)
