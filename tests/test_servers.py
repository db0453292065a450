"""The stand-in build server and movie database, driven by the real HTTP clients.

Everything else in the suite trusts these two servers to answer like the real services and
to misbehave exactly when asked, so their own faults would hide faults of the modules.
"""

import json
import re
import socket
import struct
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
import requests

from buildserver import MISSING, BuildServer, Job, big_console, sample_console
from conftest import PATIENCE
from moviedb import Movie, MovieDB

JOB1 = "BUILD ALL 10.6 ZUD 5.5.1"
JOB2 = "BUILD ALL 10.6 ZUD 5.6"
AUTH = ("monitor", "s3cret-token")
KEY = "0123456789abcdef0123456789abcdef"


@pytest.fixture
def srv():
    with BuildServer(user=AUTH[0], token=AUTH[1]) as server:
        server.add_job(Job(name=JOB1, number=812, console="Compilazione per MACHINE=box4k\n"))
        server.add_job(Job(name=JOB2, building=True, number=57))
        yield server
        assert server.errors == []


@pytest.fixture
def db():
    with MovieDB(api_key=KEY) as server:
        server.add_movie(Movie(
            id=603, title="The Matrix", overview="A hacker learns the truth.",
            release_date="1999-03-31",
            production_countries=[{"iso_3166_1": "US", "name": "United States of America"}],
            genres=[{"id": 28, "name": "Action"}, {"id": 878, "name": "Science Fiction"}],
            cast=[{"name": "Keanu Reeves", "character": "Neo"}, {"name": "Uncredited Extra"}]))
        server.add_movie(Movie(id=604, title="The Matrix Reloaded", release_date="2003-05-15"))
        server.add_movie(Movie(id=238, title="Il Padrino", release_date="1972-03-14"))
        yield server
        assert server.errors == []


def get(srv, path, auth=AUTH, **kw):
    return requests.get(srv.url + path, auth=auth, timeout=kw.pop("timeout", 5), **kw)


def fetch(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.status, reply.headers, reply.read()


def search_url(db, title, key=KEY):
    return f"{db.url}/3/search/movie?api_key={key}&query={urllib.parse.quote(title)}"


def details_url(db, movie_id, append="credits", key=KEY, lang="it-IT"):
    return f"{db.url}/3/movie/{movie_id}?api_key={key}&append_to_response={append}&language={lang}"


# -- build server ------------------------------------------------------------------------------

@pytest.mark.parametrize("auth, status", [
    (None, 401), (("monitor", "wrong"), 401), (("intruder", "s3cret-token"), 401), (AUTH, 200),
])
def test_build_server_checks_basic_credentials(srv, auth, status):
    reply = get(srv, f"/job/{JOB1}/api/json", auth=auth)
    assert reply.status_code == status
    if status == 401:
        assert reply.headers["WWW-Authenticate"] == 'Basic realm="Jenkins"'
        assert "<html>" in reply.text
    seen = srv.requests[-1]
    assert (seen.user, seen.auth_ok) == ((auth[0] if auth else None), status == 200)


def test_build_documents_follow_the_job(srv):
    last = get(srv, f"/job/{JOB1}/lastBuild/api/json")
    assert last.headers["Content-Type"] == "application/json;charset=utf-8"
    doc = last.json()
    assert (doc["_class"], doc["building"], doc["number"], doc["result"]) == \
        ("hudson.model.FreeStyleBuild", False, 812, "SUCCESS")
    assert doc["url"] == f"{srv.url}/job/BUILD%20ALL%2010.6%20ZUD%205.5.1/812/"
    assert get(srv, f"/job/{JOB2}/lastBuild/api/json").json()["result"] is None

    job = get(srv, f"/job/{JOB1}/api/json").json()
    assert job["name"] == JOB1 and job["builds"][0]["number"] == 812
    assert job["lastBuild"] == {"_class": "hudson.model.FreeStyleBuild", "number": 812,
                                "url": f"{srv.url}/job/BUILD%20ALL%2010.6%20ZUD%205.5.1/812/"}

    # Tests change a job between refreshes; the next answer must show it.
    srv.job(JOB1).building = MISSING
    srv.job(JOB1).number = 813
    doc = get(srv, f"/job/{JOB1}/lastBuild/api/json").json()
    assert "building" not in doc and doc["number"] == 813
    srv.job(JOB1).building = None
    assert get(srv, f"/job/{JOB1}/lastBuild/api/json").json()["building"] is None


@pytest.mark.parametrize("kind, building, result, colour, last_failed", [
    ("freestyle", False, "FAILURE", "red", True),
    ("pipeline", False, "ABORTED", "aborted", False),
    ("pipeline", False, "SUCCESS", "blue", False),
    ("pipeline", True, None, "blue_anime", False),
])
def test_documents_of_an_ended_or_running_build_are_shaped_as_jenkins_shapes_them(srv, kind, building, result,
                                                                                  colour, last_failed):
    srv.add_job(Job(name="IMAGES", kind=kind, building=building, result=result, number=57,
                    console=sample_console([("box4k", "building")], result=result)))
    record = get(srv, "/job/IMAGES/57/api/json").json()
    assert get(srv, "/job/IMAGES/lastBuild/api/json").json() == record
    build_class = {"freestyle": "hudson.model.FreeStyleBuild",
                   "pipeline": "org.jenkinsci.plugins.workflow.job.WorkflowRun"}[kind]
    assert (record["_class"], record["building"], record["result"]) == (build_class, building, result)
    assert ("inProgress" in record, "builtOn" in record) == (kind == "pipeline", kind == "freestyle")
    job = get(srv, "/job/IMAGES/api/json").json()
    assert job["_class"].endswith("WorkflowJob" if kind == "pipeline" else "FreeStyleProject")
    assert job["color"] == colour and (job["lastFailedBuild"] is not None) == last_failed
    console = get(srv, "/job/IMAGES/57/consoleText").text
    # the log of an ended build ends as Jenkins ends it; a running one's has no end yet
    assert console.endswith(f"\nFinished: {result}\n") if result else "Finished:" not in console


def test_job_without_builds(srv):
    srv.add_job(Job(name="EMPTY JOB", number=None))
    assert get(srv, "/job/EMPTY JOB/api/json").json()["lastBuild"] is None
    assert get(srv, "/job/EMPTY JOB/lastBuild/api/json").status_code == 404
    srv.add_job(Job(name="ODD JOB", omit_last_build=True, number=3))
    assert "lastBuild" not in get(srv, "/job/ODD JOB/api/json").json()
    srv.add_job(Job(name="NO NUMBER", number=MISSING))
    assert get(srv, "/job/NO NUMBER/api/json").json()["lastBuild"] == {
        "_class": "hudson.model.FreeStyleBuild", "url": f"{srv.url}/job/NO%20NUMBER/lastBuild/"}


@pytest.mark.parametrize("path, status", [
    (f"/job/{JOB1}/812/api/json", 200),
    (f"/job/{JOB1}/811/api/json", 404),
    (f"/job/{JOB1}/812/consoleText", 200),
    (f"/job/{JOB1}/7/consoleText", 404),
    ("/job/NO SUCH JOB/api/json", 404),
    ("/job/NO SUCH JOB/lastBuild/api/json", 404),
    ("/view/all/api/json", 404),
])
def test_build_resources_exist_only_for_the_last_build(srv, path, status):
    reply = get(srv, path)
    assert reply.status_code == status
    if status == 404:
        assert reply.headers["Content-Type"].startswith("text/html")


def test_console_is_utf8_text_and_names_arrive_decoded(srv):
    srv.job(JOB1).console = "Compilazione per MACHINE=box4k\nCompilazione terminata – ok ✓\n"
    reply = get(srv, f"/job/{JOB1}/812/consoleText")
    assert reply.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert reply.text == srv.job(JOB1).console
    seen = srv.requests[-1]
    assert seen.raw_path == "/job/BUILD%20ALL%2010.6%20ZUD%205.5.1/812/consoleText"
    assert seen.path == f"/job/{JOB1}/812/consoleText"
    assert (seen.method, seen.query) == ("GET", "")
    assert seen.headers["user-agent"].startswith("python-requests/")
    assert [r.path for r in srv.requests_for("console", JOB1)] == [seen.path]
    assert srv.requests_for("console", JOB2) == []


def test_a_doubled_slash_still_reaches_the_job_and_is_recorded_as_sent(srv):
    # Over a plain socket: some HTTP clients fold a leading "//" into one slash, others do not.
    whole, _ = _raw(srv, f"//job/{JOB1}/api/json")
    head, _, body = whole.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and json.loads(body)["name"] == JOB1
    assert srv.requests[-1].raw_path == "//job/BUILD%20ALL%2010.6%20ZUD%205.5.1/api/json"


@pytest.mark.parametrize("kw, status, check", [
    (dict(status=500), 500, lambda r: "HTTP ERROR 500" in r.text),
    (dict(status=404), 404, lambda r: "HTTP ERROR 404" in r.text),
    (dict(body=b'{"building": tru'), 200, lambda r: pytest.raises(ValueError, r.json)),
    (dict(json=None), 200, lambda r: r.text == "null"),
    (dict(json=[]), 200, lambda r: r.json() == []),
    (dict(json={"building": "yes"}, status=203), 203, lambda r: r.json() == {"building": "yes"}),
])
def test_build_faults_replace_the_answer(srv, kw, status, check):
    srv.fault("lastBuild", **kw)
    reply = get(srv, f"/job/{JOB1}/lastBuild/api/json")
    assert reply.status_code == status
    assert check(reply)
    # Other endpoints keep answering normally.
    assert get(srv, f"/job/{JOB1}/api/json").json()["name"] == JOB1


def test_build_fault_scope_and_count(srv):
    srv.fault("job", JOB2, status=503, times=2)
    assert get(srv, f"/job/{JOB1}/api/json").status_code == 200
    assert [get(srv, f"/job/{JOB2}/api/json").status_code for _ in range(3)] == [503, 503, 200]
    srv.fault("console", status=500)
    srv.clear_faults()
    assert get(srv, f"/job/{JOB1}/812/consoleText").status_code == 200
    with pytest.raises(ValueError):
        srv.fault("builds", status=500)


def test_build_fault_drop_and_delay(srv):
    srv.fault("record", drop=True, times=1)
    with pytest.raises(requests.ConnectionError):
        get(srv, f"/job/{JOB1}/812/api/json")
    srv.fault("record", delay=60, times=1)
    start = time.monotonic()
    with pytest.raises(requests.Timeout):
        get(srv, f"/job/{JOB1}/812/api/json", timeout=0.3)
    assert time.monotonic() - start < 10
    assert get(srv, f"/job/{JOB1}/812/api/json").status_code == 200
    assert len(srv.requests_for("record")) == 3


def test_stop_returns_promptly_while_an_answer_is_held_back():
    server = BuildServer().start()
    server.add_job(Job(name=JOB1))
    server.fault("job", delay=30)
    outcome = []

    def client():
        try:
            requests.get(f"{server.url}/job/{JOB1}/api/json", auth=AUTH, timeout=10)
        except requests.RequestException as exc:
            outcome.append(exc)

    worker = threading.Thread(target=client)
    worker.start()
    assert server.wait_requests(1)
    start = time.monotonic()
    server.stop()
    assert time.monotonic() - start < 5     # not the 30 s the answer is held back
    worker.join(PATIENCE)
    assert len(outcome) == 1 and isinstance(outcome[0], requests.ConnectionError)


@pytest.mark.parametrize("server_kind", ["build", "movie"])
def test_clients_that_hang_up_early_leave_no_trace(server_kind, capfd):
    if server_kind == "build":
        server = BuildServer()
        server.add_job(Job(name=JOB1, number=1, console=big_console(4, 8)))
        target = "/job/BUILD%20ALL%2010.6%20ZUD%205.5.1/1/consoleText"
        head = "Authorization: Basic bW9uaXRvcjpzM2NyZXQtdG9rZW4=\r\n"
    else:
        server = MovieDB(api_key=KEY)
        server.add_movie(Movie(id=1, title="x", overview="y" * 8_000_000))
        target = f"/3/movie/1?api_key={KEY}"
        head = ""
    with server:
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", int(server.url.rsplit(":", 1)[1]))) as s:
                s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n{head}\r\n".encode())
                s.recv(100)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        assert server.wait_requests(3) and server.wait_connections_closed()
        if server_kind == "build":
            assert requests.get(server.url + target, auth=AUTH, timeout=5).status_code == 200
        else:
            assert requests.get(server.url + target, timeout=5).status_code == 200
        assert server.errors == []
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


# -- console logs ------------------------------------------------------------------------------

START = r"Compilazione per MACHINE=([\w\d_-]+)"


def test_sample_console_writes_the_build_lines():
    text = sample_console([("box4k", "done", (2, 15), "2024-05-01 12:34:56"),
                           ("tuner-x2", "building"),
                           ("mini_s", "done", 45, None),
                           ("box", "done", ("02", "05"), "2024-05-01 14:00:00")])
    assert re.findall(START, text) == ["box4k", "tuner-x2", "mini_s", "box"]
    assert "Tempo totale per MACHINE=box4k: 2 ore e 15 minuti\n" in text
    assert "MACHINE=box4k terminata il 2024-05-01 12:34:56\n" in text
    assert "Tempo totale per MACHINE=mini_s: 45 minuti\n" in text
    assert "Tempo totale per MACHINE=box: 02 ore e 05 minuti\n" in text
    assert not re.search(r"Tempo totale per MACHINE=tuner-x2|MACHINE=tuner-x2 terminata", text)
    assert not re.search("MACHINE=mini_s terminata", text)
    assert re.search(r"^\[2024-05-01 \d\d:\d\d:\d\d\] Compilazione per MACHINE=box4k$", text, re.M)
    with pytest.raises(ValueError):
        sample_console([("box4k", "failed")])


def test_big_console_size_and_machines():
    text = big_console(12, 3)
    assert 3 * 2**20 <= len(text.encode()) < 3.3 * 2**20
    machines = re.findall(START, text)
    assert machines == [f"model{i:03d}" for i in range(1, 13)]
    finished = re.findall(r"MACHINE=([\w-]+) terminata il \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", text)
    assert finished == machines[:-1]
    assert re.search(r"Tempo totale per MACHINE=model001: \d+ ore e \d+ minuti", text)
    assert re.search(r"Tempo totale per MACHINE=model002: \d+ minuti", text)


# -- movie database ----------------------------------------------------------------------------

INVALID_KEY = {"status_code": 7, "status_message": "Invalid API key: You must be granted a valid key.",
               "success": False}
NOT_FOUND = {"success": False, "status_code": 34,
             "status_message": "The resource you requested could not be found."}


@pytest.mark.parametrize("url_of", [
    lambda db: f"{db.url}/3/search/movie?query=Matrix",
    lambda db: search_url(db, "Matrix", key="f" * 32),
    lambda db: details_url(db, 603, key=""),
])
def test_movie_db_rejects_a_wrong_key(db, url_of):
    with pytest.raises(urllib.error.HTTPError) as err:
        fetch(url_of(db))
    assert err.value.code == 401
    assert err.value.headers["Content-Type"] == "application/json;charset=utf-8"
    assert json.loads(err.value.read()) == INVALID_KEY


def test_search_finds_titles_by_words(db):
    status, headers, body = fetch(search_url(db, "matrix"))
    doc = json.loads(body.decode("utf-8"))
    assert status == 200 and headers["Content-Type"] == "application/json;charset=utf-8"
    assert [r["id"] for r in doc["results"]] == [603, 604]
    assert (doc["page"], doc["total_pages"], doc["total_results"]) == (1, 1, 2)
    first = doc["results"][0]
    assert {"id", "title", "original_title", "overview", "release_date", "popularity"} <= set(first)
    assert first["genre_ids"] == [28, 878]

    assert [r["id"] for r in requests.get(search_url(db, "matrix reloaded")).json()["results"]] == [604]
    assert requests.get(search_url(db, "Nothing Like It")).json()["results"] == []

    db.search_results["Il Padrino – Parte II"] = [238, {"title": "no id here"}]
    doc = json.loads(fetch(search_url(db, "Il Padrino – Parte II"))[2])
    assert doc["results"][0]["id"] == 238 and doc["results"][1] == {"title": "no id here"}
    seen = db.requests[-1]
    assert seen.query == {"api_key": KEY, "query": "Il Padrino – Parte II"}
    assert "query=Il%20Padrino%20%E2%80%93%20Parte%20II" in seen.raw_query
    assert seen.path == seen.raw_path == "/3/search/movie"


def test_details_carry_credits_only_when_asked(db):
    doc = json.loads(fetch(details_url(db, 603))[2])
    assert (doc["id"], doc["title"], doc["release_date"]) == (603, "The Matrix", "1999-03-31")
    assert doc["production_countries"][-1]["name"] == "United States of America"
    assert [g["name"] for g in doc["genres"]] == ["Action", "Science Fiction"]
    assert {"adult", "runtime", "overview"} <= set(doc)
    cast = doc["credits"]["cast"]
    assert [(c["name"], c.get("character", MISSING)) for c in cast] == \
        [("Keanu Reeves", "Neo"), ("Uncredited Extra", MISSING)]
    assert doc["credits"]["crew"] == [] and doc["credits"]["id"] == 603
    assert db.requests[-1].query["language"] == "it-IT"

    assert "credits" not in json.loads(fetch(details_url(db, 603, append="videos"))[2])
    assert "credits" in json.loads(fetch(details_url(db, 603, append="videos,credits"))[2])

    db.movie(603).overview = MISSING
    db.movie(603).credits = MISSING
    db.movie(603).extra = {"release_date": None, "genres": MISSING}
    doc = json.loads(fetch(details_url(db, 603))[2])
    assert not {"overview", "credits", "genres"} & set(doc)
    assert doc["release_date"] is None


@pytest.mark.parametrize("path", ["/3/movie/9999", "/3/movie/abc", "/3/tv/603"])
def test_unknown_resource_gives_tmdb_not_found(db, path):
    with pytest.raises(urllib.error.HTTPError) as err:
        fetch(f"{db.url}{path}?api_key={KEY}")
    assert err.value.code == 404
    assert json.loads(err.value.read()) == NOT_FOUND


@pytest.mark.parametrize("kw, expect", [
    (dict(body=b'\xff\xfe{"results": []}'), UnicodeDecodeError),
    (dict(body=b"<html>oops</html>"), json.JSONDecodeError),
    (dict(json=None), None),
    (dict(json={"page": 1}), {"page": 1}),
])
def test_movie_faults_replace_the_body(db, kw, expect):
    db.fault("search", **kw)
    status, _, body = fetch(search_url(db, "matrix"))
    assert status == 200
    if isinstance(expect, type):
        with pytest.raises(expect):
            json.loads(body.decode("utf-8"))
    else:
        assert json.loads(body.decode("utf-8")) == expect
    # The details resource is not affected.
    assert json.loads(fetch(details_url(db, 603))[2])["id"] == 603


@pytest.mark.parametrize("status, code", [(500, 11), (503, 9), (429, 25)])
def test_movie_status_fault_answers_tmdb_error(db, status, code):
    db.fault("movie", status=status, times=1)
    with pytest.raises(urllib.error.HTTPError) as err:
        fetch(details_url(db, 603))
    assert err.value.code == status
    assert json.loads(err.value.read())["status_code"] == code
    assert fetch(details_url(db, 603))[0] == 200


@pytest.mark.parametrize("redirect_status", [301, 302])
def test_redirect_is_followed_by_urlopen(db, redirect_status):
    db.fault("search", redirect="/3/search/movie", status=redirect_status, times=1)
    status, _, body = fetch(search_url(db, "matrix"))
    assert status == 200 and json.loads(body)["results"][0]["id"] == 603
    first, second = db.requests_for("search")
    assert first.raw_query == second.raw_query


def test_movie_drop_and_delay(db):
    db.fault("movie", drop=True, times=1)
    with pytest.raises(OSError):
        fetch(details_url(db, 603))
    db.fault("search", delay=60, times=1)
    start = time.monotonic()
    with pytest.raises(OSError):   # socket time-out, possibly wrapped in URLError
        fetch(search_url(db, "matrix"), timeout=0.3)
    assert time.monotonic() - start < 10
    assert fetch(search_url(db, "matrix"))[0] == 200
    assert len(db.requests) == 3


# -- how an answer travels ---------------------------------------------------------------------

def _raw(srv, path, auth=AUTH):
    """The whole reply as bytes, read until the server closes, with the arrival times."""
    import base64
    host, port = srv.url.split("//")[1].split(":")
    token = base64.b64encode(f"{auth[0]}:{auth[1]}".encode()).decode()
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(f"GET {urllib.parse.quote(path)} HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {token}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data, times = b"", []
        while True:
            piece = s.recv(65536)
            if not piece:
                return data, times
            data += piece
            times.append(time.monotonic())


def test_build_answers_travel_as_the_fault_asks(srv):
    console = f"/job/{JOB1}/812/consoleText"
    whole, _ = _raw(srv, console)
    head, _, body = whole.partition(b"\r\n\r\n")
    assert body == b"Compilazione per MACHINE=box4k\n" and b"Content-Length: 31" in head

    srv.fault("console", cut=7, times=1)
    head, _, cut = _raw(srv, console)[0].partition(b"\r\n\r\n")
    assert cut == body[:7] and b"Content-Length: 31" in head

    srv.fault("console", unsized=True, times=1)
    head, _, unsized = _raw(srv, console)[0].partition(b"\r\n\r\n")
    assert unsized == body and b"Content-Length" not in head and b"Connection: close" in head

    srv.fault("console", gzip=True, times=1)
    reply = get(srv, console)
    assert reply.headers["Content-Encoding"] == "gzip" and reply.text == body.decode()

    srv.fault("console", drip=0.05, drip_after=10, times=1)
    data, times = _raw(srv, console)
    assert data.endswith(body) and times[-1] - times[0] > 20 * 0.05
    assert b"\r\n\r\n" + body[:10] in data[:len(data) - 20]   # the head and 10 bytes at once

    srv.fault("job", endless=b"[1,", times=1)
    reply = requests.get(srv.url + f"/job/{JOB1}/api/json", auth=AUTH, stream=True, timeout=5)
    chunks = reply.iter_content(65536)
    assert sum(len(next(chunks)) for _ in range(50)) >= 50 * 3
    reply.close()
    assert get(srv, f"/job/{JOB1}/api/json").json()["name"] == JOB1


def test_build_server_speaks_https_with_its_own_certificate(tmp_path):
    import subprocess
    cert, key = tmp_path / "c.pem", tmp_path / "k.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    with BuildServer(user=AUTH[0], token=AUTH[1], tls=(cert, key)) as server:
        server.add_job(Job(name=JOB1, number=3))
        assert server.url.startswith("https://127.0.0.1:")
        with pytest.raises(requests.exceptions.SSLError):
            get(server, f"/job/{JOB1}/api/json")
        assert get(server, f"/job/{JOB1}/api/json", verify=str(cert)).json()["name"] == JOB1
        assert server.errors == []
