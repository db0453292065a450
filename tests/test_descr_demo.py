"""tools/descr_demo.py: every empty text comes with its reason, found by asking the movie
database itself, never None or a traceback."""

import os
import subprocess

import pytest

from conftest import API_KEY, PATIENCE, ROOT, native_only, refused, unused_port
from moviedb import MISSING, Movie, MovieDB

DESCR_DEMO = [str(ROOT / "tools" / "py"), str(ROOT / "tools" / "descr_demo.py")]
TYPES = ("DESCRIPTION", "INFO", "YEARS", "NAME", "ACTOR")


def run(*args, stdin=API_KEY):
    done = subprocess.run(DESCR_DEMO + list(args), input=stdin, capture_output=True, text=True, timeout=PATIENCE,
                          cwd=ROOT, env={k: v for k, v in os.environ.items() if k != "TALVO_CONFIG"})
    assert "Traceback" not in done.stdout + done.stderr
    assert API_KEY not in done.stdout + done.stderr
    return done.returncode, done.stdout, done.stderr


def shown(out):
    """{type string: what the line shows} of the one name described."""
    return {line.split(None, 1)[0]: line.split(None, 1)[1] for line in out.splitlines()
            if line.strip().split(" ")[0] in TYPES}


@pytest.fixture
def db():
    with MovieDB(api_key=API_KEY) as srv:
        srv.add_movie(Movie(id=7, title="Full Film", overview="All there.", release_date="2001-02-03",
                            production_countries=[{"name": "Chile"}], genres=[{"name": "Drama"}],
                            cast=[{"name": "A. Actor", "character": "B"}]))
        srv.add_movie(Movie(id=8, title="Bare Film", overview=MISSING, release_date="1999-01-01",
                            production_countries=[{"name": "Peru"}], genres=[], cast=[]))
        yield srv


def test_a_film_with_all_its_facts_has_no_empty_text(db):
    rc, out, _ = run("--url", db.url, "--api-key-stdin", "Full.Film.2001.mkv")
    assert rc == 0
    assert shown(out) == {"DESCRIPTION": "'All there.'", "INFO": "'( Chile - 2001 - Drama )",
                          "YEARS": "'(Chile - 2001 - Drama)'", "NAME": "'full film'", "ACTOR": "'A. Actor'"}


def test_the_facts_a_film_lacks_are_named(db):
    rc, out, _ = run("--url", db.url, "--api-key-stdin", "Bare Film")
    assert rc == 0
    assert shown(out) == {"DESCRIPTION": "(empty: the film has no overview)",
                          "INFO": "(empty: the film has no genre and no overview)",
                          "YEARS": "(empty: the film has no genre)",
                          "NAME": "'bare film'",
                          "ACTOR": "(empty: the film lists no cast)"}


@pytest.mark.parametrize("case, reason", [
    ("nothing found", "nothing found for 'no such film'"),
    ("not looked up", "not a service we look up: its reference begins 1:, not 4097: or 5002:"),
    ("wrong key", "the movie database: bad API key (HTTP 401)"),
    ("details fail", "the movie database: HTTP 500 Internal Server Error"),
    ("refused", "the movie database: {refused}"),
    ("silent", "the movie database: time-out: no answer within 1 s"),
])
@native_only("the configuration command asks the terminal in a way the newer C library does not pass through the emulator")
def test_every_text_empty_for_one_reason(db, case, reason):
    name, url, args, key = "No Such Film", db.url, [], API_KEY
    if case != "nothing found":
        name = "Full Film"
    if case == "not looked up":
        args = ["--ref", "1:0:19:283D:3FB:1:C00000:0:0:0:"]
    elif case == "wrong key":
        key = "f" * 32
    elif case == "details fail":
        db.fault("movie", status=500)
    elif case == "refused":
        port = unused_port()
        url, reason = f"http://127.0.0.1:{port}", reason.format(refused=refused(f"127.0.0.1:{port}"))
    elif case == "silent":
        db.fault("search", delay=10)
    rc, out, _ = run("--url", url, "--api-key-stdin", "--timeout", "1", *args, name, stdin=key)
    assert rc == 0
    texts = shown(out)
    assert texts.keys() == set(TYPES)
    # The emulator's refusal is worded with the error's type, which follows the open "(".
    assert all(text == f"(empty: {reason})" or reason.endswith("(") and text.startswith(f"(empty: {reason}")
               for text in texts.values()), texts
    assert "None" not in out


def test_the_sample_database_with_a_bad_option_is_one_line():
    rc, out, err = run("--timeout", "-1", "Some Film")
    assert rc == 2 and err == "descr_demo: the converter does not load: --timeout: is not a positive number of seconds\n"


def test_a_missing_stage_is_one_line_though_the_sources_lie_in_the_folder(tmp_path):
    # Run from the checkout, whose usr/ folder holds the sources under the modules' package names.
    stage = tmp_path / "no-stage"
    done = subprocess.run(DESCR_DEMO + ["Some Film"], capture_output=True, text=True, timeout=PATIENCE, cwd=ROOT,
                          env={**os.environ, "TALVO_STAGE": str(stage)})
    assert done.returncode == 2 and "Traceback" not in done.stdout + done.stderr
    assert done.stderr == (f"descr_demo: usr.lib.enigma2.python.Components.Converter.TalvoDescr is not staged "
                           f"under {stage}: run ./dev build\n")
