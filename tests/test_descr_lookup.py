"""What the converter asks the movie database, the texts it makes of the answers, and how
long and how much it lets any answer take."""

import configparser
import json
import time
import tracemalloc
import urllib.parse

import pytest

import cleaning_oracle as oracle
from conftest import native_only
from descr_support import *  # noqa: F403

MATRIX_TEXTS = {
    "DESCRIPTION": "A hacker learns the truth.",
    "INFO": "( United States of America - 1999 - Science Fiction )\n\nA hacker learns the truth.",
    "YEARS": "(United States of America - 1999 - Science Fiction)",
    "NAME": "the matrix",
    "ACTOR": "Keanu Reeves, Carrie-Anne Moss",
}


def texts(module, source, name="The.Matrix.1999.1080p.mkv", types=TYPES, kind="4097"):
    """The texts of converters of `types` for a service that reports `name`, once its lookup has
    landed."""
    play(source, name, kind=kind)
    converters = {t: wire(module, t, source) for t in types}
    assert set(c.text for c in converters.values()) <= {""}   # asked, not landed yet
    settle()
    return {t: c.text for t, c in converters.items()}


# --- the two requests --------------------------------------------------------------------------

@pytest.mark.parametrize("type_string", TYPES)
def test_two_requests_for_every_type_string(db, make_descr, source, type_string):
    db.add_movie(MATRIX())
    module = make_descr(db, language="de_DE")
    play(source, "The.Matrix.1999.1080p.mkv")
    wire(module, type_string, source).text
    settle()
    search, details = db.requests
    assert (search.raw_path, search.raw_query) == (
        "/3/search/movie", f"api_key={API_KEY}&query=the%20matrix")
    assert (details.raw_path, details.raw_query) == (
        "/3/movie/603", f"api_key={API_KEY}&append_to_response=credits&language=de-DE")


@pytest.mark.parametrize("type_string", ["description", "OTHER", "", 7, None])
def test_a_type_string_of_none_of_ours_asks_nothing(db, descr, source, type_string):
    db.add_movie(MATRIX())
    play(source, "The.Matrix.1999.1080p.mkv")
    assert wire(descr, type_string, source).text == ""
    settle()
    assert db.requests == []


@pytest.mark.parametrize("name, query", [
    ("Léon & Mathilda~", "leon%20%26%20mathilda~"),
    ("Брат", "%D0%B1%D1%80%D0%B0%D1%82"),
    ("Amélie?+=ß😀", "amelie%3F%2B%3D%C3%9F%F0%9F%98%80"),
])
def test_search_title_is_percent_encoded_as_utf8(db, descr, source, name, query):
    texts(descr, source, name, types=["NAME"])
    (search,) = db.requests
    assert search.raw_query == f"api_key={API_KEY}&query={query}"
    assert search.query["query"] == oracle.clean(name)[1]
    assert urllib.parse.quote(oracle.clean(name)[1]) == query


@pytest.mark.parametrize("kind, handled", [
    ("4097", True), ("5002", True), ("40971", True), ("50020", True),
    ("1", False), ("5001", False), ("409", False), ("8193", False),
])
def test_only_stream_and_file_references_are_looked_up(db, descr, source, kind, handled):
    db.add_movie(MATRIX())
    got = texts(descr, source, kind=kind)
    if handled:
        assert got == MATRIX_TEXTS and len(db.requests) == 2     # the five converters share one lookup
    else:
        assert got == dict.fromkeys(TYPES, "") and db.requests == []


def test_first_hit_only(db, descr, source):
    db.add_movie(MATRIX())
    db.add_movie(MATRIX(id=604, title="The Matrix Reloaded", overview="Reloaded."))
    db.search_results["the matrix"] = [604, 603]
    assert texts(descr, source, types=["DESCRIPTION"]) == {"DESCRIPTION": "Reloaded."}
    assert [r.raw_path for r in db.requests] == ["/3/search/movie", "/3/movie/604"]


# --- facts and texts ---------------------------------------------------------------------------

def test_texts_of_a_complete_answer(db, descr, source):
    db.add_movie(MATRIX())
    assert texts(descr, source) == MATRIX_TEXTS


NO_TEXT = ""
EDGES = [
    # what changes in the film, then the texts that differ from the complete answer
    (dict(release_date=""), {"INFO": "( United States of America -  - Science Fiction )\n\nA hacker learns the truth.",
                             "YEARS": "(United States of America -  - Science Fiction)"}),
    (dict(release_date="87"), {"YEARS": "(United States of America - 87 - Science Fiction)", "INFO": ...}),
    (dict(overview=MISSING), {"DESCRIPTION": NO_TEXT, "INFO": NO_TEXT}),
    (dict(overview=""), {"DESCRIPTION": "", "INFO": "( United States of America - 1999 - Science Fiction )\n\n"}),
    (dict(production_countries=[]), {"INFO": NO_TEXT, "YEARS": NO_TEXT}),
    (dict(genres=[]), {"INFO": NO_TEXT, "YEARS": NO_TEXT}),
    (dict(production_countries=MISSING, genres=MISSING), {"INFO": NO_TEXT, "YEARS": NO_TEXT}),
    (dict(release_date=MISSING), {"INFO": NO_TEXT, "YEARS": NO_TEXT}),
    (dict(credits=MISSING), {"ACTOR": ""}),
    (dict(cast=[]), {"ACTOR": ""}),
    (dict(cast=[{"name": "Walk-on"}]), {"ACTOR": ""}),
    (dict(cast=[{"name": f"Actor {i}", "character": f"Role {i}"} for i in range(60)]),
     {"ACTOR": ", ".join(f"Actor {i}" for i in range(60))}),
    # members of other JSON types become their str() text
    (dict(overview=None), {"DESCRIPTION": "None", "INFO": ...}),
    (dict(genres=[{"name": 7}], production_countries=[{"name": True}]),
     {"YEARS": "(True - 1999 - 7)", "INFO": ...}),
    (dict(cast=[{"name": ["A", 1], "character": None}]), {"ACTOR": "['A', 1]"}),
    # a string tested with `in` looks for a substring; an empty one iterates over nothing
    (dict(production_countries=""), {"INFO": NO_TEXT, "YEARS": NO_TEXT}),
    (dict(credits="no list here"), {"ACTOR": ""}),
]


def _expected(changes):
    out = dict(MATRIX_TEXTS)
    for key, value in changes.items():
        out[key] = value
    return out


@pytest.mark.parametrize("changes, differs", EDGES)
def test_texts_of_partial_answers(db, descr, source, changes, differs):
    db.add_movie(MATRIX(**changes))
    got = texts(descr, source)
    want = _expected(differs)
    for key, value in differs.items():
        if value is ...:          # follows from the other changes; checked only as present
            assert isinstance(got[key], str)
            want[key] = got[key]
    assert got == want


FAILING_ANSWERS = [
    dict(release_date=None),
    dict(release_date=1999),
    dict(release_date=["1999", "03"]),
    dict(genres=[{"name": "Action"}, {"id": 878}]),
    dict(production_countries=[{"iso_3166_1": "US"}]),
    dict(production_countries=None),
    dict(production_countries="US"),
    dict(genres=[["Action"]]),
    dict(cast=[{"character": "Neo"}]),
    dict(cast=[42]),
    dict(credits={"cast": None}),
    dict(credits="cast"),
]


@pytest.mark.parametrize("changes", FAILING_ANSWERS)
def test_a_fact_that_cannot_be_drawn_fails_every_text(db, descr, source, changes):
    db.add_movie(MATRIX(**changes))
    assert texts(descr, source) == dict.fromkeys(TYPES, "")


# --- failures of the lookup --------------------------------------------------------------------

FAULTS = [
    dict(endpoint="search", status=500),
    dict(endpoint="search", status=401),
    dict(endpoint="movie", status=404),
    dict(endpoint="movie", status=503),
    dict(endpoint="search", body=b'{"results": [{"id": 603, "title": "\xff"}]}'),
    dict(endpoint="movie", body=b"<html>busy</html>"),
    dict(endpoint="search", body=b""),
    dict(endpoint="search", json={"page": 1, "results": []}),
    dict(endpoint="search", json={"page": 1}),
    dict(endpoint="search", json={"results": [{"title": "no id"}, {"id": 603}]}),
    dict(endpoint="search", json={"results": {"id": 603}}),
    dict(endpoint="search", json=["results"]),
    dict(endpoint="search", json=None),
    dict(endpoint="movie", json=17),
    dict(endpoint="movie", json="overview"),
    dict(endpoint="search", drop=True),
    dict(endpoint="movie", drop=True),
]


@pytest.mark.parametrize("fault", FAULTS, ids=lambda f: "-".join(f"{k}={v!r}"[:30] for k, v in f.items()))
def test_a_failed_lookup_gives_empty_text_for_every_type_string(db, descr, source, fault):
    db.add_movie(MATRIX())
    fault = dict(fault)
    db.fault(fault.pop("endpoint"), **fault)
    assert texts(descr, source) == dict.fromkeys(TYPES, "")


def test_no_identifier_means_no_second_request(db, descr, source):
    db.fault("search", json={"page": 1, "results": []})
    texts(descr, source, types=["NAME"])
    assert [r.raw_path for r in db.requests] == ["/3/search/movie"]


def test_wrong_key_and_unreachable_server(db, make_descr, source):
    db.add_movie(MATRIX())
    wrong = make_descr(db, api_key="f" * 32)
    assert texts(wrong, source) == dict.fromkeys(TYPES, "")
    assert {r.query["api_key"] for r in db.requests} == {"f" * 32}
    right = make_descr(db)
    db.stop()
    assert texts(right, source) == dict.fromkeys(TYPES, "")


@pytest.mark.parametrize("endpoint", ["search", "movie"])
def test_redirects_are_followed(db, descr, source, endpoint):
    db.add_movie(MATRIX())
    target = "/3/search/movie" if endpoint == "search" else "/3/movie/603"
    db.fault(endpoint, redirect=target, status=302, times=1)
    assert texts(descr, source, types=["YEARS"]) == {"YEARS": MATRIX_TEXTS["YEARS"]}
    assert len(db.requests) == 3


@pytest.mark.parametrize("endpoint", ["search", "movie"])
@pytest.mark.parametrize("where", ["another server", "another name of this server"])
def test_a_redirect_to_another_host_is_a_failed_lookup(db, make_descr, source, endpoint, where):
    db.add_movie(MATRIX())
    with MovieDB(api_key=API_KEY) as other:
        other.add_movie(MATRIX())
        base = {"another server": other.url,
                "another name of this server": db.url.replace("127.0.0.1", "localhost")}[where]
        target = base + ("/3/search/movie" if endpoint == "search" else "/3/movie/603")
        db.fault(endpoint, redirect=target, status=302, times=1)
        module = make_descr(db)
        assert texts(module, source, types=["YEARS"]) == {"YEARS": ""}
        assert other.requests == []
        assert len(db.requests) == (1 if endpoint == "search" else 2)


# --- bounded time and size ----------------------------------------------------------------------

def timed_text(module, source, type_string="NAME", name="The Matrix"):
    """The text once the lookup has ended, and how long the lookup took."""
    play(source, name)
    conv = wire(module, type_string, source)
    start = time.monotonic()
    assert conv.text == ""
    settle()
    return conv.text, time.monotonic() - start


# A silent server is given up after the time-out. A server that drips one byte a second sends
# each byte well within the time-out, so only a bound on the whole exchange ends it.
@pytest.mark.parametrize("endpoint", ["search", "movie"])
@pytest.mark.parametrize("fault, timeout, at_least, below", [
    ({"delay": 60}, "0.5", 0.45, 3),
    ({"drip": 1.0}, "1.5", 0.0, 4),
], ids=["silent", "drip"])
def test_a_server_that_holds_the_answer_back_costs_the_timeout(db, make_descr, source, endpoint,
                                                                 fault, timeout, at_least, below):
    db.add_movie(MATRIX())
    module = make_descr(db, timeout=timeout)
    db.fault(endpoint, **fault)
    text, elapsed = timed_text(module, source)
    assert text == ""
    assert at_least <= elapsed < below


def test_redirections_share_the_timeout_of_the_request(db, make_descr, source):
    db.add_movie(MATRIX())
    # Each hop answers within the 2.5 s, the third no longer within what is left of it: the
    # second is asked for at 1 s, the third at 2 s, and it would answer at 3 s.
    module = make_descr(db, timeout="2.5")
    db.fault("search", redirect="/3/search/movie", delay=1, times=3)
    text, elapsed = timed_text(module, source)
    assert text == "" and elapsed < 4.5
    assert len(db.requests_for("search")) == 3


@native_only("bounds of a second that the emulator stretches")
def test_search_and_details_share_one_timeout(db, make_descr, source):
    # Each answer comes well within the time-out, the two together would not.
    db.add_movie(MATRIX())
    module = make_descr(db, timeout="1")
    db.fault("search", delay=0.6)
    db.fault("movie", delay=0.6)
    text, elapsed = timed_text(module, source, type_string="YEARS")
    assert text == "" and elapsed < 1.8
    assert len(db.requests) == 2


def test_a_proxy_from_the_environment_is_used_and_bounded(db, make_descr, source, through_proxy):
    db.add_movie(MATRIX())
    proxy = through_proxy(db)
    assert texts(make_descr(db), source, types=["YEARS"]) == {"YEARS": MATRIX_TEXTS["YEARS"]}
    assert len(proxy.requests) == 2
    through_proxy(db, drip=1.0)
    text, elapsed = timed_text(make_descr(db, timeout="1"), source, name="The Empire Strikes Back")
    assert text == "" and elapsed < 4


def test_a_socks_proxy_from_the_environment_is_not_used(db, make_descr, source, monkeypatch):
    from conftest import name_proxy
    db.add_movie(MATRIX())
    module = make_descr(db)
    name_proxy(monkeypatch, "all", "socks5://127.0.0.1:9")
    assert texts(module, source, types=["YEARS"]) == {"YEARS": ""}
    assert db.requests == []


def test_each_address_of_the_host_name_is_tried(db, host, tmp_path, source):
    # "localhost" may name ::1 before 127.0.0.1, where alone the stand-in listens.
    from conftest import load_fresh, write_config
    db.add_movie(MATRIX())
    module = load_fresh(CONVERTER, write_config(tmp_path / "t.conf", movie_url=db.url.replace("127.0.0.1", "localhost")))
    assert texts(module, source, types=["YEARS"]) == {"YEARS": MATRIX_TEXTS["YEARS"]}


def _details_answer(size):
    """The details of the Matrix as the stand-in sends them, padded with blanks to `size` bytes."""
    doc = json.dumps({"id": 603, "overview": "A hacker learns the truth.", "release_date": "1999-03-31",
                      "production_countries": [{"name": "USA"}], "genres": [{"name": "Action"}],
                      "credits": {"cast": []}}).encode()
    return doc + b" " * (size - len(doc))


@pytest.mark.parametrize("size, text", [(1 << 20, "(USA - 1999 - Action)"), ((1 << 20) + 1, "")])
def test_an_answer_up_to_one_mebibyte_is_read(db, descr, source, size, text):
    db.add_movie(MATRIX())
    db.fault("movie", body=_details_answer(size))
    assert texts(descr, source, types=["YEARS"]) == {"YEARS": text}


@pytest.mark.parametrize("announce", [True, False], ids=["announced", "chunked"])
def test_an_endless_answer_fails_without_taking_memory(db, descr, source, announce):
    db.add_movie(MATRIX())
    db.fault("search", size=1 << 30, announce=announce)
    tracemalloc.start()
    try:
        text, elapsed = timed_text(descr, source)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert text == ""
    assert peak < 8 << 20 and elapsed < 2


@pytest.mark.parametrize("cut", [0, 1, 60, -1])
def test_an_answer_shorter_than_it_announced_fails(db, descr, source, cut):
    db.add_movie(MATRIX())
    whole = _details_answer(400)
    db.fault("movie", body=whole, cut=cut if cut >= 0 else len(whole) - 1)
    assert texts(descr, source, types=["NAME"]) == {"NAME": ""}
    assert len(db.requests) == 2


# --- https ---------------------------------------------------------------------------------------

@pytest.fixture
def tls_db(self_signed):
    with MovieDB(api_key=API_KEY, tls=self_signed) as server:
        server.add_movie(MATRIX())
        yield server
        assert server.errors == []


def _with_ca_file(path, ca_file):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path, encoding="utf-8")
    parser["movie-database"]["ca_file"] = str(ca_file)
    with open(path, "w", encoding="utf-8") as f:
        parser.write(f)
    return path


@native_only("bounds of a few seconds that the emulator stretches")
def test_https_with_the_certificate_named_in_ca_file(tls_db, tmp_path, self_signed, host, source):
    from conftest import load_fresh, write_config
    path = _with_ca_file(write_config(tmp_path / "t.conf", movie_url=tls_db.url), self_signed[0])
    module = load_fresh(CONVERTER, path)
    assert module.base_url.startswith("https://")
    assert texts(module, source, types=["YEARS", "ACTOR"]) == {
        "YEARS": MATRIX_TEXTS["YEARS"], "ACTOR": MATRIX_TEXTS["ACTOR"]}
    assert len(tls_db.requests) == 2


def test_a_dripping_https_server_costs_the_timeout(tls_db, tmp_path, self_signed, host, source):
    from conftest import load_fresh, write_config
    path = _with_ca_file(write_config(tmp_path / "t.conf", movie_url=tls_db.url, timeout="1"), self_signed[0])
    tls_db.fault("movie", drip=0.5)
    text, elapsed = timed_text(load_fresh(CONVERTER, path), source)
    assert text == "" and elapsed < 3.5


def test_https_with_a_certificate_nobody_vouches_for_shows_nothing(tls_db, make_descr, source, monkeypatch):
    import ssl
    # Some hosts swap https's default context for one that checks nothing; the converter does not.
    monkeypatch.setattr(ssl, "_create_default_https_context", ssl._create_unverified_context)
    module = make_descr(tls_db)
    assert module.ca_file is None
    assert texts(module, source) == dict.fromkeys(TYPES, "")
    assert tls_db.requests == []


def test_settings_are_read_from_the_module_at_each_lookup(db, descr, source):
    db.add_movie(MATRIX())
    with MovieDB(api_key="a" * 32) as other:
        other.add_movie(MATRIX(overview="Elsewhere."))
        descr.base_url, descr.api_key, descr.leng = other.url, "a" * 32, "it-IT"
        assert texts(descr, source, types=["DESCRIPTION"]) == {"DESCRIPTION": "Elsewhere."}
        assert db.requests == []
        assert other.requests_for("movie")[0].query == {
            "api_key": "a" * 32, "append_to_response": "credits", "language": "it-IT"}
