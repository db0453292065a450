"""What the converter asks the movie database and the texts it makes of the answers."""

import time
import urllib.parse

import pytest

import cleaning_oracle as oracle
from descr_support import *  # noqa: F403

MATRIX_TEXTS = {
    "DESCRIPTION": "A hacker learns the truth.",
    "INFO": "( United States of America - 1999 - Science Fiction )\n\nA hacker learns the truth.",
    "YEARS": "(United States of America - 1999 - Science Fiction)",
    "NAME": "the matrix",
    "ACTOR": "Keanu Reeves, Carrie-Anne Moss",
}


def texts(module, source, name="The.Matrix.1999.1080p.mkv", types=TYPES, kind="4097"):
    play(source, name, kind=kind)
    return {t: wire(module, t, source).text for t in types}


# --- the two requests --------------------------------------------------------------------------

@pytest.mark.parametrize("type_string", TYPES + ("description", "OTHER", 7))
def test_two_requests_for_every_type_string(db, make_descr, source, type_string):
    db.add_movie(MATRIX())
    module = make_descr(db, language="de_DE")
    play(source, "The.Matrix.1999.1080p.mkv")
    wire(module, type_string, source).text
    search, details = db.requests
    assert (search.raw_path, search.raw_query) == (
        "/3/search/movie", f"api_key={API_KEY}&query=the%20matrix")
    assert (details.raw_path, details.raw_query) == (
        "/3/movie/603", f"api_key={API_KEY}&append_to_response=credits&language=de-DE")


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
        assert got == MATRIX_TEXTS and len(db.requests) == 2 * len(TYPES)
    else:
        assert got == dict.fromkeys(TYPES) and db.requests == []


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


NO_TEXT = None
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
    assert texts(descr, source) == dict.fromkeys(TYPES)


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
def test_a_failed_lookup_gives_none_for_every_type_string(db, descr, source, fault):
    db.add_movie(MATRIX())
    fault = dict(fault)
    db.fault(fault.pop("endpoint"), **fault)
    assert texts(descr, source) == dict.fromkeys(TYPES)


def test_no_identifier_means_no_second_request(db, descr, source):
    db.fault("search", json={"page": 1, "results": []})
    texts(descr, source, types=["NAME"])
    assert [r.raw_path for r in db.requests] == ["/3/search/movie"]


def test_wrong_key_and_unreachable_server(db, make_descr, source):
    db.add_movie(MATRIX())
    wrong = make_descr(db, api_key="f" * 32)
    assert texts(wrong, source) == dict.fromkeys(TYPES)
    assert {r.query["api_key"] for r in db.requests} == {"f" * 32}
    right = make_descr(db)
    db.stop()
    assert texts(right, source) == dict.fromkeys(TYPES)


@pytest.mark.parametrize("endpoint", ["search", "movie"])
def test_redirects_are_followed(db, descr, source, endpoint):
    db.add_movie(MATRIX())
    target = "/3/search/movie" if endpoint == "search" else "/3/movie/603"
    db.fault(endpoint, redirect=target, status=302, times=1)
    assert texts(descr, source, types=["YEARS"]) == {"YEARS": MATRIX_TEXTS["YEARS"]}
    assert len(db.requests) == 3


# --- the time-out ------------------------------------------------------------------------------

@pytest.mark.parametrize("endpoint", ["search", "movie"])
def test_a_silent_server_is_given_up_after_the_timeout(db, make_descr, source, endpoint):
    db.add_movie(MATRIX())
    module = make_descr(db, timeout="0.5")
    db.fault(endpoint, delay=5)
    play(source, "The Matrix")
    conv = wire(module, "NAME", source)
    start = time.monotonic()
    assert conv.text is None
    elapsed = time.monotonic() - start
    assert 0.45 <= elapsed < 1.5


def test_settings_are_read_from_the_module_at_each_lookup(db, descr, source):
    db.add_movie(MATRIX())
    with MovieDB(api_key="a" * 32) as other:
        other.add_movie(MATRIX(overview="Elsewhere."))
        descr.base_url, descr.api_key, descr.leng = other.url, "a" * 32, "it-IT"
        assert texts(descr, source, types=["DESCRIPTION"]) == {"DESCRIPTION": "Elsewhere."}
        assert db.requests == []
        assert other.requests_for("movie")[0].query == {
            "api_key": "a" * 32, "append_to_response": "credits", "language": "it-IT"}
