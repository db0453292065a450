"""The check of a configuration file: its entries as the modules read them (configfile.load),
then the two jobs on the build server and one search in the movie database, asked side by side.

A failed request is put in the monitor's own words, those of its host-log line ("connection
refused", "time-out: no answer within 5 s", "HTTP 401 Unauthorized", "certificate not trusted
(...)"), with what the user can do about it after them. The HTTP client is imported here, at
the first request, never when the configuration library is."""

import base64
import json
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


def _read(chunks, deadline, timeout):
    body = bytearray()
    for chunk in chunks:
        body += chunk
        if len(body) > ANSWER_LIMIT:
            break
        if time.monotonic() > deadline:
            raise Failed(f"time-out: not done within {seconds(2 * timeout)}")
    return bytes(body)


def get(url, timeout, ca_file, ca_option, headers=None, client=None, auth=None):
    """The Answer to one GET, through requests when given (`auth` as the monitor hands it
    over: a (user, token) pair of UTF-8 bytes), else urllib (with `auth` sent in the same
    header). The answer has to be complete within twice the time-out; the certificate is
    always checked, against ca_file when given, else the system's store (ca_option: where a
    user gives ca_file). Failed says why when no answer came."""
    parts = urlsplit(url)
    deadline = time.monotonic() + 2 * timeout
    answered = False
    headers = dict(headers or {})
    try:
        if client is not None:
            with client.get(url, headers=headers, timeout=timeout, stream=True, auth=auth,
                            verify=ca_file if ca_file else True) as reply:
                answered = True
                return Answer(reply.status_code, reply.reason,
                              _read(reply.iter_content(65536), deadline, timeout))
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
            reply = urllib.request.urlopen(request, timeout=timeout, context=context)
        except urllib.error.HTTPError as error:
            reply = error
        answered = True
        with reply:
            status = reply.status if hasattr(reply, "status") else reply.code
            return Answer(status, reply.reason, _read(iter(lambda: reply.read(65536), b""), deadline, timeout))
    except Failed:
        raise
    except Exception as error:  # whatever the client raises is turned into words
        raise Failed(failure(error, timeout, answered, parts.netloc, ca_file, ca_option)) from None


def json_of(body):
    try:
        return json.loads(body.decode("utf-8"))
    except ValueError:
        return None


def status_words(answer):
    """An answer's status as the monitor's host log gives it: "HTTP 404 Not Found"."""
    return f"HTTP {answer.status}" + (f" {answer.reason}" if answer.reason else "")


def ask_job(settings, job, client):
    url = f"{settings['url']}/job/{quote(job)}/api/json"
    auth = (settings["user"].encode("utf-8"), settings["token"].encode("utf-8"))
    try:
        answer = get(url, JOB_TIMEOUT, settings.get("ca_file"), f"[{BUILD}] ca_file", MONITOR_HEADERS, client, auth)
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


def ask_movie_database(settings):
    url = (f"{settings['base_url']}/3/search/movie?api_key={settings['api_key']}"
           f"&query={quote(SEARCH_TITLE)}")
    timeout = float(settings.get("timeout", "5"))
    try:
        answer = get(url, timeout, settings.get("ca_file"), f"[{MOVIE}] ca_file")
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
    probes = []   # (label, function, arguments), asked side by side
    if BUILD in sections:
        for problem in loaded.problems_of(BUILD):
            chk.problem(f"{loaded.path}: {problem}")
        build = loaded.usable(BUILD)
        try:
            import requests as client
        except ImportError:
            client = None
            chk.note("note: this Python has no requests (python3-requests), which the build monitor "
                     "needs; the build server is asked with urllib instead")
        if build is not None:
            probes += [(f"build server, job {job!r}", ask_job, (build, job, client)) for job in JOBS]
        else:
            chk.note(f"build server: not asked until the [{BUILD}] entries above are right")
    if MOVIE in sections:
        for problem in loaded.problems_of(MOVIE):
            chk.problem(f"{loaded.path}: {problem}")
        movie = loaded.usable(MOVIE)
        if movie is not None:
            probes.append(("movie database, one search", ask_movie_database, (movie,)))
        else:
            chk.note(f"movie database: not asked until the [{MOVIE}] entries above are right")
    answers = [None] * len(probes)

    def run(i, fn, fn_args):
        try:
            answers[i] = fn(*fn_args)
        except Exception as error:  # a fault of this command must not hide the others' lines
            answers[i] = (False, f"could not be asked ({type(error).__name__})")

    threads = [threading.Thread(target=run, args=(i, fn, a), daemon=True) for i, (_, fn, a) in enumerate(probes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (label, _, _), (ok, text) in zip(probes, answers):
        (chk.note if ok else chk.problem)(f"{label}: {text}")
    return chk
