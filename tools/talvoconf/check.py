"""The check of a configuration file: its entries as the modules read them (configfile.load),
then the two jobs on the build server and one search in the movie database, asked side by side.

Each request ends within its time-out (the monitor's 5 s for a job, the file's for the movie
database), whatever the network does, the name lookup included: the resolver's own wait (5 s and
two tries for each name server) is not bounded by any client's time-out, so the lookup runs on a
thread of its own and the request waits for it only as long as its time-out allows; the one who
asked (ask_servers) waits for each request no longer than that either, and says in the monitor's
words where it stood when its time was up.

A failed request is put in the monitor's own words, those of its host-log line ("connection
refused", "time-out: no answer within 5 s", "HTTP 401 Unauthorized", "certificate not trusted
(...)"), with what the user can do about it after them. The HTTP client is imported here, at
the first request, never when the configuration library is."""

import base64
import json
import socket
import sys
import threading
import time
from urllib.parse import quote, urlsplit

from . import configfile
from .rules import BUILD, MOVIE

# What the monitor asks the build server for, and how (its job-document request).
JOBS = ("BUILD ALL 10.6 ZUD 5.5.1", "BUILD ALL 10.7 ZUD 5.6")
MONITOR_HEADERS = {"User-Agent": "TALVO-Monitor/1.0 (Enigma2; Linux)"}
JOB_TIMEOUT = 5
SEARCH_TITLE = "Metropolis"   # any title will do: only the answer's form is looked at
ANSWER_LIMIT = 4 << 20        # bytes of an answer read at most


class Failed(Exception):
    """A request that brought no answer; the message says why in a few words, never a value."""


# --- why a request failed, as the monitor's host log says it --------------------------------

def _chain(error):
    """The error and everything it was raised from or about: causes, contexts, and the
    `reason` and arguments the HTTP clients' errors carry."""
    seen, todo = [], [error]
    while todo and len(seen) < 16:
        e = todo.pop()
        if not isinstance(e, BaseException) or any(s is e for s in seen):
            continue
        todo.append(e.__cause__)
        todo.append(e.__context__)
        for name in ("reason", "args"):
            value = getattr(e, name, None)
            todo.extend(value if isinstance(value, tuple) else [value])
        seen.append(e)
    return seen


def _is(error, module, name):
    # Only a client already imported can have raised it: nothing is imported to ask.
    cls = getattr(sys.modules.get(module), name, None)
    return isinstance(cls, type) and isinstance(error, cls)


def seconds(timeout):
    return f"{timeout:g} s"


def why_failed(error, timeout, answered=False, proxy_named=False):
    """What went wrong with a request, in the words of the monitor's host-log line for the
    same failure; the rules in the monitor's order. `answered`: the answer had begun. The
    monitor's watchdog calls a server that has sent nothing since the connection stood
    "no answer", one that stopped sending "no data"."""
    chain = _chain(error)

    def any_of(module, name):
        return any(_is(e, module, name) for e in chain)

    def any_os(kind):
        return any(isinstance(e, kind) for e in chain)

    secs = seconds(timeout)
    if any_of("requests.exceptions", "InvalidProxyURL"):
        return f"proxy not usable ({error})"
    if not proxy_named and any_of("requests.exceptions", "ProxyError"):
        return "proxy: " + why_failed(error, timeout, answered, True)
    for e in chain:
        if _is(e, "ssl", "SSLCertVerificationError"):
            detail = getattr(e, "verify_message", None)
            return "certificate not trusted" + (f" ({detail})" if detail else "")
    if any_of("ssl", "SSLError") or any_of("requests.exceptions", "SSLError"):
        return "secure connection failed"
    # What the socket said comes first: urllib3 files a refused connection under its
    # connect time-out error.
    if any_os(ConnectionRefusedError):
        return "connection refused"
    if any_of("socket", "gaierror"):
        return "host name not found"
    import errno
    if any(isinstance(e, OSError) and e.errno in (errno.EHOSTUNREACH, errno.ENETUNREACH) for e in chain):
        return "host unreachable"
    # The connection itself failed: urllib3 says so with its own error, urllib with a URLError
    # around the socket's.
    refused = any_of("urllib3.exceptions", "NewConnectionError") or (
        _is(error, "urllib.error", "URLError") and isinstance(error.reason, OSError))
    if refused and not any_os(TimeoutError):
        for e in chain:
            if isinstance(e, OSError) and not _is(e, "requests.exceptions", "RequestException") \
                    and not _is(e, "urllib.error", "URLError"):
                return f"no connection ({e})"
        return "no connection"
    if any_of("requests.exceptions", "ConnectTimeout") or any_of("urllib3.exceptions", "ConnectTimeoutError") \
            or (_is(error, "urllib.error", "URLError") and isinstance(error.reason, TimeoutError)):
        return f"time-out: no connection within {secs}"
    if any_of("requests.exceptions", "ReadTimeout") or any_of("urllib3.exceptions", "ReadTimeoutError") \
            or any_os(TimeoutError):
        return f"time-out: no data for {secs}" if answered else f"time-out: no answer within {secs}"
    for e in chain:
        if _is(e, "urllib3.exceptions", "IncompleteRead") and isinstance(getattr(e, "partial", None), int) \
                and isinstance(getattr(e, "expected", None), int):
            return f"answer cut short ({e.partial} of {e.partial + e.expected} bytes)"
    if any_of("http.client", "IncompleteRead") or any_of("urllib3.exceptions", "IncompleteRead") \
            or any_of("requests.exceptions", "ChunkedEncodingError"):
        return "answer cut short"
    if any_os(ConnectionResetError) or any_os(BrokenPipeError) or any_of("http.client", "RemoteDisconnected"):
        return "connection closed by the server"
    if any(any_of("requests.exceptions", n) for n in ("InvalidURL", "MissingSchema", "InvalidSchema")):
        return "not a valid URL"
    if any_of("requests.exceptions", "ContentDecodingError"):
        return "answer could not be decompressed"
    if any_of("requests.exceptions", "TooManyRedirects"):
        return "too many redirects"
    return f"request failed ({type(error).__name__})"


def failure(error, timeout, answered, where, trusted, ca_option):
    """The monitor's words for a failed request, and after them what the user can do."""
    why = why_failed(error, timeout, answered)
    if why.startswith("certificate not trusted"):
        if trusted is None:
            return f"{why}; {ca_option} can name the one to trust"
        return f"{why} by {ca_option}"
    if why in ("connection refused", "host unreachable"):
        return f"{why} by {where}"
    if why == "host name not found":
        return f"{why} ({urlsplit('//' + where).hostname})"
    return why


# --- one request ----------------------------------------------------------------------------

def basic_auth(user, token):
    """The Authorization header of the monitor's requests: Basic, the pair as UTF-8 (RFC 7617)."""
    return "Basic " + base64.b64encode(f"{user}:{token}".encode("utf-8")).decode("ascii")


class Answer:
    __slots__ = ("status", "reason", "body")

    def __init__(self, status, reason, body):
        self.status, self.reason, self.body = status, reason, body


class Exchange:
    """One request's time: it has `timeout` seconds from its start, and says where it stood when
    they are up in the monitor's words for that stage."""

    LOOKUP, REQUEST, ANSWER = "lookup", "request", "answer"

    def __init__(self, timeout):
        self.timeout = timeout
        self.deadline = time.monotonic() + timeout
        self.stage = self.LOOKUP

    def left(self):
        return self.deadline - time.monotonic()

    def overdue(self):
        secs = seconds(self.timeout)
        return {self.LOOKUP: f"time-out: host name not resolved within {secs}",
                self.REQUEST: f"time-out: no answer within {secs}",
                self.ANSWER: f"time-out: not done within {secs}"}[self.stage]


class _Lookup:
    __slots__ = ("done", "error")

    def __init__(self):
        self.done = threading.Event()
        self.error = None


_lookups = {}                     # (host, port) -> _Lookup under way
_lookups_lock = threading.Lock()


def _resolve(host, port):
    """A _Lookup of (host, port) under way on a thread of its own, or the one already under way:
    a silent name server costs one thread per name, not one per request. A lookup nobody waits
    for any more goes on until the resolver gives up; its answer is dropped."""
    key = (host, port)
    with _lookups_lock:
        lookup = _lookups.get(key)
        if lookup is not None:
            return lookup
        lookup = _lookups[key] = _Lookup()

    def run():
        try:
            socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)
        except Exception as error:  # kept for the one who waits
            lookup.error = error
        finally:
            with _lookups_lock:
                _lookups.pop(key, None)
            lookup.done.set()

    threading.Thread(target=run, name="talvo-lookup", daemon=True).start()
    return lookup


def _host_to_reach(parts):
    """The host name and port a request for `parts` connects to: the proxy's when the
    environment names one for it, as both clients read the environment."""
    from urllib.request import getproxies, proxy_bypass
    proxy = getproxies().get(parts.scheme.lower())
    if proxy and not proxy_bypass(parts.hostname or ""):
        proxied = urlsplit(proxy if "//" in proxy else "//" + proxy)
        return proxied.hostname, proxied.port or (443 if proxied.scheme == "https" else 80)
    return parts.hostname, parts.port or (443 if parts.scheme.lower() == "https" else 80)


def _look_up(parts, exchange):
    """Waits for the lookup of the host to reach, as long as the exchange may; a failed lookup
    raises the resolver's error, one that does not come back in time Failed."""
    host, port = _host_to_reach(parts)
    if not host:
        return
    try:   # an address written out needs no resolver
        socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM, 0, socket.AI_NUMERICHOST)
        return
    except (socket.gaierror, UnicodeError):
        pass
    lookup = _resolve(host, port)
    if not lookup.done.wait(max(exchange.left(), 0)):
        raise Failed(exchange.overdue())
    if lookup.error is not None:
        raise lookup.error


def _read(chunks, exchange):
    body = bytearray()
    for chunk in chunks:
        body += chunk
        if len(body) > ANSWER_LIMIT:
            break
        if exchange.left() <= 0:
            raise Failed(exchange.overdue())
    return bytes(body)


def load_client(client, url):
    """The modules a request with `client` (None: urllib) needs, imported before any request is
    made: requests side by side then find them loaded, instead of importing them in turn."""
    if client is None:
        import urllib.error  # noqa: F401
        import urllib.request  # noqa: F401
        if urlsplit(url).scheme.lower() == "https":
            import ssl  # noqa: F401


def get(url, exchange, ca_file, ca_option, headers=None, client=None, auth=None):
    """The Answer to one GET within the exchange's time, through requests when given (`auth`
    as the monitor hands it over: a (user, token) pair of UTF-8 bytes), else urllib (with
    `auth` sent in the same header). The certificate is always checked, against ca_file when
    given, else the system's store (ca_option: where a user gives ca_file). Failed says why
    when no answer came."""
    parts = urlsplit(url)
    timeout = exchange.timeout
    headers = dict(headers or {})
    try:
        _look_up(parts, exchange)
        exchange.stage = Exchange.REQUEST
        # The client's own time-out bounds each wait; the exchange's, the whole request.
        wait = max(min(timeout, exchange.left()), 0.001)
        if client is not None:
            with client.get(url, headers=headers, timeout=wait, stream=True, auth=auth,
                            verify=ca_file if ca_file else True) as reply:
                exchange.stage = Exchange.ANSWER
                return Answer(reply.status_code, reply.reason, _read(reply.iter_content(65536), exchange))
        import urllib.error
        import urllib.request
        if auth is not None:
            headers["Authorization"] = "Basic " + base64.b64encode(b":".join(auth)).decode("ascii")
        context = None
        if parts.scheme.lower() == "https":
            import ssl
            context = ssl.create_default_context(cafile=ca_file)
        request = urllib.request.Request(url, headers=headers)
        try:
            reply = urllib.request.urlopen(request, timeout=wait, context=context)
        except urllib.error.HTTPError as error:
            reply = error
        exchange.stage = Exchange.ANSWER
        with reply:
            status = reply.status if hasattr(reply, "status") else reply.code
            return Answer(status, reply.reason, _read(iter(lambda: reply.read(65536), b""), exchange))
    except Failed:
        raise
    except Exception as error:  # whatever the client raises is turned into words
        if exchange.left() <= 0 and exchange.stage != Exchange.LOOKUP:
            raise Failed(exchange.overdue()) from None
        raise Failed(failure(error, timeout, exchange.stage == Exchange.ANSWER, parts.netloc, ca_file,
                             ca_option)) from None


def json_of(body):
    try:
        return json.loads(body.decode("utf-8"))
    except ValueError:
        return None


def status_words(answer):
    """An answer's status as the monitor's host log gives it: "HTTP 404 Not Found"."""
    return f"HTTP {answer.status}" + (f" {answer.reason}" if answer.reason else "")


def job_url(settings, job):
    return f"{settings['url']}/job/{quote(job)}/api/json"


def ask_job(settings, job, client, exchange):
    auth = (settings["user"].encode("utf-8"), settings["token"].encode("utf-8"))
    try:
        answer = get(job_url(settings, job), exchange, settings.get("ca_file"), f"[{BUILD}] ca_file",
                     MONITOR_HEADERS, client, auth)
    except Failed as error:
        return False, str(error)
    if answer.status == 200:
        doc = json_of(answer.body)
        if not isinstance(doc, dict):
            return False, "answers, but not with a job's JSON document (is url the build server's?)"
        last = doc.get("lastBuild")
        if isinstance(last, dict) and last.get("number") is not None:
            return True, f"ok, last build #{last['number']}"
        return True, "ok, no build yet"
    if answer.status == 401:
        return False, f"{status_words(answer)}: user {settings['user']!r} with this API token was refused"
    if answer.status == 403:
        return False, f"{status_words(answer)}: user {settings['user']!r} may not read this job"
    if answer.status == 404:
        return False, f"{status_words(answer)}: unknown job"
    return False, status_words(answer)


def search_url(settings):
    return f"{settings['base_url']}/3/search/movie?api_key={settings['api_key']}&query={quote(SEARCH_TITLE)}"


def movie_timeout(settings):
    return float(settings.get("timeout", "5"))


def ask_movie_database(settings, exchange):
    try:
        answer = get(search_url(settings), exchange, settings.get("ca_file"), f"[{MOVIE}] ca_file")
    except Failed as error:
        return False, str(error)
    if answer.status == 200:
        doc = json_of(answer.body)
        if not isinstance(doc, dict) or not isinstance(doc.get("results"), list):
            return False, "answers, but not as the movie database does (is base_url right?)"
        return True, f"ok (a search for {SEARCH_TITLE!r} found {len(doc['results'])} films)"
    if answer.status == 401:
        return False, "bad API key (HTTP 401)"
    if answer.status == 404:
        return False, "HTTP 404: no version-3 search there (is base_url right?)"
    return False, status_words(answer)


# --- both servers, side by side, each within its time-out ----------------------------------

class Asked:
    """What one request of the check found: `job` names the build server's job it asked for
    (None: the movie database's search), `ok` and `text` what it found."""
    __slots__ = ("job", "label", "ok", "text")

    def __init__(self, job, label, ok, text):
        self.job, self.label, self.ok, self.text = job, label, ok, text


CANCEL_POLL = 0.1    # how often the one who asked looks whether it is still wanted


def ask_servers(build, movie, client, cancelled=None):
    """Asks the build server for both jobs (`build`: its usable entries, or None) through
    `client` (requests, or None: urllib) and the movie database for one search (`movie`, or
    None), all at once. Returns a list of Asked, jobs first, each within its own time-out from
    now whatever the network does; None as soon as `cancelled` (an Event) is set, within
    CANCEL_POLL. A request still under way then is left to end by its own time-out."""
    requests = []       # (job, label, function, arguments, exchange)
    if build is not None:
        load_client(client, build["url"])
        for job in JOBS:
            exchange = Exchange(JOB_TIMEOUT)
            requests.append((job, f"build server, job {job!r}", ask_job, (build, job, client, exchange), exchange))
    if movie is not None:
        load_client(None, movie["base_url"])
        exchange = Exchange(movie_timeout(movie))
        requests.append((None, "movie database, one search", ask_movie_database, (movie, exchange), exchange))
    answers = [None] * len(requests)
    changed = threading.Event()

    def run(i, fn, fn_args):
        try:
            answers[i] = fn(*fn_args)
        except Exception as error:  # a fault of this code must not hide the others' lines
            answers[i] = (False, f"could not be asked ({type(error).__name__})")
        changed.set()

    for i, (_, _, fn, fn_args, _) in enumerate(requests):
        threading.Thread(target=run, args=(i, fn, fn_args), name="talvo-check", daemon=True).start()
    while True:
        if cancelled is not None and cancelled.is_set():
            return None
        waiting = [r[4].left() for i, r in enumerate(requests) if answers[i] is None]
        if not waiting or max(waiting) <= 0:
            break
        changed.wait(min(max(waiting), CANCEL_POLL if cancelled is not None else max(waiting)))
        changed.clear()
    found = list(answers)   # what is not there now is overdue, whatever comes later
    return [Asked(job, label, *(found[i] if found[i] is not None else (False, exchange.overdue())))
            for i, (job, label, _, _, exchange) in enumerate(requests)]


# --- the check ------------------------------------------------------------------------------

class Checker:
    """Collects what is wrong, one line each, and whether anything was."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self.problems = 0

    def problem(self, text):
        self.lines.append(text)
        self.problems += 1

    def note(self, text):
        self.lines.append(text)


def check(config=None, section="all"):
    """A Checker with the lines of the check of the file `config` (default: the modules'),
    for both sections or the one named."""
    loaded = configfile.load(config)
    chk = Checker(loaded.path)
    sections = [BUILD, MOVIE] if section == "all" else [section]
    if loaded.problem is not None:
        chk.problem(f"{loaded.path}: {loaded.problem}")
        return chk
    if loaded.readable_by_others:
        chk.problem(f"{loaded.path}: is readable by others: chmod 600 {loaded.path}")
    build = movie = client = None
    if BUILD in sections:
        for problem in loaded.problems_of(BUILD):
            chk.problem(f"{loaded.path}: {problem}")
        build = loaded.usable(BUILD)
        try:
            import requests as client
        except ImportError:
            chk.note("note: this Python has no requests (python3-requests), which the build monitor "
                     "needs; the build server is asked with urllib instead")
        if build is None:
            chk.note(f"build server: not asked until the [{BUILD}] entries above are right")
    if MOVIE in sections:
        for problem in loaded.problems_of(MOVIE):
            chk.problem(f"{loaded.path}: {problem}")
        movie = loaded.usable(MOVIE)
        if movie is None:
            chk.note(f"movie database: not asked until the [{MOVIE}] entries above are right")
    for asked in ask_servers(build, movie, client):
        (chk.note if asked.ok else chk.problem)(f"{asked.label}: {asked.text}")
    return chk
