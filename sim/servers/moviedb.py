"""Stand-in for The Movie Database's version-3 web interface.

It serves the two resources the converter reads, /3/search/movie and /3/movie/<id>, with
answers shaped like TMDB's own (compact JSON, TMDB's error bodies), checks the api_key query
parameter, and records every request.

    with MovieDB(api_key="0123456789abcdef0123456789abcdef") as db:
        db.add_movie(Movie(id=603, title="The Matrix", overview="...", release_date="1999-03-31"))
        db.fault("movie", status=500, times=1)
        db.fault("search", drip=1.0)          # the answer, one byte a second
        ...  # point the converter at db.url

MovieDB(tls=(certfile, keyfile)) speaks https with that certificate; db.url then says https.
"""

from __future__ import annotations

import http
import json as _json
import re
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Optional

from httpstub import DROP, MISSING, Fault, Reply, StubServer, _Handler, headers_of, prune, target_of

__all__ = ["MovieDB", "Movie", "Received", "MISSING"]

_AUTO = object()
_JSON_TYPE = "application/json;charset=utf-8"
_PAGE_SIZE = 20
_SERVER_HEADERS = [("Cache-Control", "public, max-age=14400")]

# TMDB's own error bodies, by HTTP status.
_ERRORS = {
    400: (22, "Invalid page: Pages start at 1 and max at 500. They are expected to be an integer."),
    401: (7, "Invalid API key: You must be granted a valid key."),
    404: (34, "The resource you requested could not be found."),
    405: (42, "This resource does not support the request method."),
    429: (25, "Your request count (#) is over the allowed limit of (40)."),
    500: (11, "Internal error: Something went wrong, contact TMDB."),
    502: (43, "Couldn't connect to the backend server."),
    503: (9, "Service offline: This service is temporarily offline, try again later."),
    504: (24, "Your request to the backend server timed out. Try again."),
}


def error_body(status):
    code, message = _ERRORS.get(status, _ERRORS[500])
    return {"success": False, "status_code": code, "status_message": message}


@dataclass
class Movie:
    """One film. Any member may be MISSING (left out of the answers) or any JSON value.

    cast and crew fill "credits"; credits=MISSING leaves "credits" out even when asked for,
    and any other value given for credits replaces the whole object. extra is merged into the
    details answer last (a MISSING value there removes a member).
    """

    id: Any
    title: Any = ""
    overview: Any = ""
    release_date: Any = ""
    production_countries: Any = field(default_factory=list)
    genres: Any = field(default_factory=list)
    cast: Any = field(default_factory=list)
    crew: Any = field(default_factory=list)
    credits: Any = _AUTO
    original_title: Any = _AUTO           # the title unless given
    original_language: Any = "en"
    runtime: Any = 120
    popularity: Any = 42.5
    adult: Any = False
    extra: dict = field(default_factory=dict)


class Received(NamedTuple):
    path: str           # percent-decoded
    raw_path: str       # as sent, without the query
    query: dict         # decoded values, the first of each name
    raw_query: str      # as sent, "" when none
    headers: dict       # as sent; lookups ignore case
    t: float            # time.monotonic() at arrival


def classify(raw_path):
    """(endpoint, movie reference) for a request path; endpoint None if not one we serve."""
    seg = [urllib.parse.unquote(s) for s in raw_path.split("/") if s]
    if seg == ["3", "search", "movie"]:
        return "search", None
    if len(seg) == 3 and seg[:2] == ["3", "movie"]:
        return "movie", seg[2]
    return None, None


def _first_values(raw_query):
    out = {}
    for name, value in urllib.parse.parse_qsl(raw_query, keep_blank_values=True):
        out.setdefault(name, value)
    return out


def _json_body(value):
    return _json.dumps(prune(value), separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _person(entry, i, movie_id, kind):
    """A credits element with the members TMDB sends around the ones given."""
    if not isinstance(entry, dict):
        return entry
    person = {"adult": False, "gender": 2 if i % 2 == 0 else 1, "id": 6384 + 97 * i,
              "known_for_department": "Acting" if kind == "cast" else "Directing"}
    if "name" in entry:
        person["name"] = entry["name"]
        person["original_name"] = entry["name"]
    person.update({"popularity": round(30.0 / (i + 1), 3), "profile_path": None})
    if kind == "cast":
        person["cast_id"] = i + 1
        if "character" in entry:
            person["character"] = entry["character"]
        person["credit_id"] = f"52fe425bc3a36847f80181{i:02x}"[-24:]
        person["order"] = i
    else:
        person["credit_id"] = f"52fe425bc3a36847f80182{i:02x}"[-24:]
        person.setdefault("department", "Directing")
        person.setdefault("job", "Director")
    person.update(entry)
    return person


@dataclass
class _DeliveryFault(Fault):
    """A fault in how the answer travels rather than in what it says."""

    drip: Optional[float] = None        # seconds between single bytes of the whole answer
    cut: Optional[int] = None           # body bytes sent before hanging up, Content-Length kept
    size: Optional[int] = None          # an answer of that many bytes of JSON ...
    announce: bool = True               # ... with its Content-Length, or chunked without one

    @property
    def changes_answer(self):
        return super().changes_answer or self.size is not None


_FILLER = b" " * 65536


class _Delivery:
    """How one answer goes out when a _DeliveryFault applies; written by _MovieHandler."""

    def __init__(self, fault, reply):
        self.fault = fault
        self.reply = reply

    def head(self, length):
        status = self.reply.status
        lines = [f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}", "Connection: close"]
        if self.reply.content_type:
            lines.append(f"Content-Type: {self.reply.content_type}")
        lines += [f"{name}: {value}" for name, value in self.reply.headers]
        lines.append(f"Content-Length: {length}" if length is not None else "Transfer-Encoding: chunked")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def write(self, out, stopping):
        fault, body = self.fault, self.reply.body
        if fault.size is not None:
            self._write_large(out, stopping, fault.size, fault.announce)
        elif fault.drip is not None:
            for i, byte in enumerate(self.head(len(body)) + body):
                if i and stopping.wait(fault.drip):
                    return
                out.write(bytes([byte]))
        else:
            out.write(self.head(len(body)) + body[:fault.cut])

    def _write_large(self, out, stopping, size, announce):
        """`size` bytes of JSON (an empty result list padded with blanks), made as they are sent."""
        opening, closing = b'{"results": [', b']}'

        def send(piece):
            out.write(piece if announce else b"%x\r\n%s\r\n" % (len(piece), piece))

        out.write(self.head(size if announce else None))
        send(opening)
        left = size - len(opening) - len(closing)
        while left > 0:
            if stopping.is_set():
                return
            piece = _FILLER[:min(left, len(_FILLER))]
            send(piece)
            left -= len(piece)
        send(closing)
        if not announce:
            out.write(b"0\r\n\r\n")


class _MovieHandler(_Handler):
    """The stand-in's handler, with answers that travel badly on request."""

    def _serve(self):
        self.delivery = None
        super()._serve()                    # a delivery fault makes it hang up without a word
        if self.delivery is not None:
            self.delivery.write(self.wfile, self.server.stub._stopping)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _serve


class MovieDB(StubServer):
    endpoints = frozenset({"search", "movie"})
    server_header = "openresty"

    def __init__(self, api_key="0123456789abcdef0123456789abcdef", tls=None):
        super().__init__(tls=tls)
        self.api_key = api_key
        self.movies: list = []
        self.search_results: dict = {}   # query text -> [ids or whole result objects]

    def start(self, *, tls=None, port=0):
        super().start(tls=tls, port=port)
        # Nothing has connected yet: whoever started it has not been told the port.
        self._server.RequestHandlerClass = _MovieHandler
        return self

    # -- test-facing API ---------------------------------------------------------------------

    def add_movie(self, movie: Movie) -> Movie:
        self.movies.append(movie)
        return movie

    def movie(self, movie_id) -> Movie:
        for m in self.movies:
            if m.id == movie_id:
                return m
        raise KeyError(movie_id)

    def fault(self, endpoint, *, status=None, body=None, json=..., delay=None, drop=False,
              redirect=None, times=None, drip=None, cut=None, size=None, announce=True):
        """Misbehave on `endpoint` ("search" or "movie").

        status alone answers TMDB's JSON error body for it; body (bytes) or json replace the
        answer (status 200 unless given); redirect="/3/..." answers 301 (or `status`) with a
        Location on this server, carrying the original query when the target has none;
        delay holds the answer back (stop() cuts it short); drop hangs up without answering.
        How the answer travels: drip=S sends all of it, status line first, one byte every S
        seconds; cut=N announces the whole body but hangs up after N bytes of it; size=N sends
        a JSON answer of N bytes, made while it is sent (announce=False: chunked, with no
        Content-Length). A fault takes precedence over the key check. times=N: only the next N
        requests. A redirect to the same endpoint needs times=1, or it redirects for ever.
        """
        kinds = dict(status=status, body=body, json=json, delay=delay, drop=drop, redirect=redirect, times=times)
        if drip is None and cut is None and size is None:
            return self._add_fault(Fault(endpoint, **kinds))
        return self._add_fault(_DeliveryFault(endpoint, **kinds, drip=drip, cut=cut, size=size, announce=announce))

    def requests_for(self, endpoint):
        return [r for r in list(self.requests) if classify(r.raw_path)[0] == endpoint]

    # -- serving -----------------------------------------------------------------------------

    def _answer(self, handler):
        raw_path, _, raw_query = target_of(handler).partition("?")
        query = _first_values(raw_query)
        self._record(Received(urllib.parse.unquote(raw_path), raw_path, query, raw_query,
                              headers_of(handler), time.monotonic()))
        endpoint, ref = classify(raw_path)
        fault = self._take_fault(endpoint) if endpoint else None
        if not self._hold_back(fault) or (fault is not None and fault.drop):
            return DROP
        if isinstance(fault, _DeliveryFault):
            if fault.size is not None:
                handler.delivery = _Delivery(fault, Reply(200, b"", _JSON_TYPE, list(_SERVER_HEADERS)))
            else:
                handler.delivery = _Delivery(fault, self._answer_to(fault, endpoint, ref, query, raw_query, handler))
            return DROP
        return self._answer_to(fault, endpoint, ref, query, raw_query, handler)

    def _answer_to(self, fault, endpoint, ref, query, raw_query, handler):
        if fault is not None and fault.changes_answer:
            return self._faulty(fault, raw_query)
        if query.get("api_key") != self.api_key:
            return self._error(401)
        if handler.command not in ("GET", "HEAD"):
            return self._error(405)
        if endpoint == "search":
            return self._search(query)
        if endpoint == "movie":
            return self._details(ref, query)
        return self._error(404)

    def _faulty(self, fault, raw_query):
        if fault.redirect is not None:
            target = fault.redirect
            if "?" not in target and raw_query:
                target += "?" + raw_query
            if target.startswith("/"):
                target = self.url + target
            status = fault.status if fault.status is not None else 301
            page = (f"<html>\r\n<head><title>{status} Moved</title></head>\r\n<body>\r\n"
                    f"<center><h1>{status} Moved</h1></center>\r\n</body>\r\n</html>\r\n")
            return Reply(status, page.encode("ascii"), "text/html",
                         [("Location", target)])
        status = fault.status if fault.status is not None else 200
        if fault.body is not None:
            return Reply(status, bytes(fault.body), _JSON_TYPE, list(_SERVER_HEADERS))
        if fault.has_json:
            return Reply(status, _json_body(fault.json), _JSON_TYPE, list(_SERVER_HEADERS))
        return self._error(status)

    def _error(self, status):
        return Reply(status, _json_body(error_body(status)), _JSON_TYPE, list(_SERVER_HEADERS))

    def _ok(self, doc):
        return Reply(200, _json_body(doc), _JSON_TYPE, list(_SERVER_HEADERS))

    # -- search ------------------------------------------------------------------------------

    def _search(self, query):
        text = query.get("query", "")
        try:
            page = int(query.get("page", "1"))
        except ValueError:
            return self._error(400)
        if not 1 <= page <= 500:
            return self._error(400)
        if text in self.search_results:
            hits = [self._hit(item) for item in self.search_results[text]]
        else:
            words = text.lower().split()
            hits = [self._result(m) for m in self.movies
                    if words and isinstance(m.title, str)
                    and all(w in m.title.lower() for w in words)]
        chunk = hits[(page - 1) * _PAGE_SIZE: page * _PAGE_SIZE]
        total_pages = max(1, -(-len(hits) // _PAGE_SIZE))
        return self._ok({"page": page, "results": chunk, "total_pages": total_pages,
                         "total_results": len(hits)})

    def _hit(self, item):
        if isinstance(item, dict):
            return item
        for m in self.movies:
            if m.id == item:
                return self._result(m)
        return {"id": item}

    @staticmethod
    def _genre_ids(movie):
        if not isinstance(movie.genres, list):
            return []
        return [g["id"] for g in movie.genres if isinstance(g, dict) and "id" in g]

    def _result(self, m):
        return {
            "adult": m.adult,
            "backdrop_path": None,
            "genre_ids": self._genre_ids(m),
            "id": m.id,
            "original_language": m.original_language,
            "original_title": m.title if m.original_title is _AUTO else m.original_title,
            "overview": m.overview,
            "popularity": m.popularity,
            "poster_path": None,
            "release_date": m.release_date,
            "title": m.title,
            "video": False,
            "vote_average": 7.9,
            "vote_count": 25104,
        }

    # -- details -----------------------------------------------------------------------------

    def _find(self, ref):
        digits = re.match(r"(\d+)(?:-.*)?$", ref)
        for m in self.movies:
            if m.id is MISSING:
                continue
            if str(m.id) == ref or (digits and isinstance(m.id, int)
                                    and not isinstance(m.id, bool) and m.id == int(digits[1])):
                return m
        return None

    def _details(self, ref, query):
        m = self._find(ref)
        if m is None:
            return self._error(404)
        doc = {
            "adult": m.adult,
            "backdrop_path": None,
            "belongs_to_collection": None,
            "budget": 63000000,
            "genres": m.genres,
            "homepage": "",
            "id": m.id,
            "imdb_id": None,
            "original_language": m.original_language,
            "original_title": m.title if m.original_title is _AUTO else m.original_title,
            "overview": m.overview,
            "popularity": m.popularity,
            "poster_path": None,
            "production_companies": [],
            "production_countries": m.production_countries,
            "release_date": m.release_date,
            "revenue": 463517383,
            "runtime": m.runtime,
            "spoken_languages": [{"english_name": "English", "iso_639_1": "en", "name": "English"}],
            "status": "Released",
            "tagline": "",
            "title": m.title,
            "video": False,
            "vote_average": 7.9,
            "vote_count": 25104,
        }
        appended = [a.strip() for a in query.get("append_to_response", "").split(",")]
        if "credits" in appended and m.credits is not MISSING:
            doc["credits"] = self._credits(m) if m.credits is _AUTO else m.credits
        doc.update(m.extra)
        return self._ok(doc)

    @staticmethod
    def _credits(m):
        def people(entries, kind):
            if not isinstance(entries, list):
                return entries
            return [_person(e, i, m.id, kind) for i, e in enumerate(entries)]
        return {"id": m.id, "cast": people(m.cast, "cast"), "crew": people(m.crew, "crew")}
