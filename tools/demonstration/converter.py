"""The converter's part of the demonstration: its texts for the sample stream names, against
the stand-in movie database with the sample films or the movie database of the configuration
file."""

import configparser

import descr_demo
import staging
from preview import sample


def run_converter(out, real, config):
    out.rule("the converter: texts for sample stream names")
    db = None
    if real:
        parser = configparser.ConfigParser(interpolation=None)
        try:
            parser.read(config, encoding="utf-8")
            section = parser["movie-database"]
            url, key = section["base_url"], section["api_key"]
            timeout = float(section.get("timeout", "5"))
            ca_file = section.get("ca_file")
        except (KeyError, ValueError, configparser.Error):
            # The parser's messages may quote a line of the file, and with it a secret.
            out.line(f"  no usable [movie-database] section in {config} (tools/talvo-config --check "
                     "says what is wrong): left out")
            return
    else:
        from moviedb import MovieDB
        db = MovieDB(api_key=staging.API_KEY)
        db.start()
        sample.add_movies(db)
        url, key, timeout, ca_file = db.url, staging.API_KEY, 5, None
    out.line(f"  movie database {url}" + ("" if real else " (the stand-in)"))
    try:
        for name in sample.STREAMS:
            try:
                result = descr_demo.describe(name, url, key, timeout, ca_file=ca_file, reasons=True)
            except descr_demo.CannotLoad as exc:
                out.line(f"  the converter does not load: {exc} in {config}: left out")
                return
            except Exception as exc:   # what the converter lets through reaches the host's skin
                out.line(f"  {name!r}: the converter raised {type(exc).__name__}: {exc}")
                continue
            out.line(f"  {out.paint(repr(name), 0x49BBFF, bold=True)}")
            for label, shown in descr_demo.rows(result):
                out.line(f"    {label:<14} {short(shown)}")
    finally:
        if db is not None:
            db.stop()


def short(text, limit=110):
    """A quoted text on one line of at most `limit` characters, its escaped line breaks
    shown as ⏎."""
    text = text.replace("\\n", " ⏎ ")
    return text if len(text) <= limit else text[:limit - 1] + "…"
