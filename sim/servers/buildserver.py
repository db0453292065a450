"""Stand-in for the Jenkins server that builds the receiver images.

It answers the JSON/text resources the build monitor reads, below /job/<name>/, with
documents shaped like Jenkins' own, checks HTTP Basic credentials, and records every request.

The console log is kept as Jenkins stores it: the text with console notes (Job.console_notes),
which neither `consoleText` nor `logText/progressiveText` shows. The progressive log (served
when the server is made with progressive=True, else 404) answers as Jenkins' LargeText does:
from `start` on, in bytes of the stored log, with `X-Text-Size` (start plus the stored bytes the
answer covers) and `X-More-Data: true` while the build runs; while it runs only complete lines,
at most `progressive_lines` of them; a `start` beyond the log starts again from 0; a build with
no log yet (console None) answers an empty text with `X-Text-Size: 0`.

    with BuildServer(user="monitor", token="s3cret-token") as srv:
        srv.add_job(Job(name="BUILD ALL 10.6 ZUD 5.5.1", number=812, console=sample_console([...])))
        srv.fault("console", status=500, times=1)
        ...  # point the monitor at srv.url

Job names travel percent-encoded (%20 for the spaces) and are decoded before they are looked up.
Empty path segments are ignored, so a base URL written with a trailing slash still finds the job;
the request record keeps the path exactly as sent.
"""

from __future__ import annotations

import base64
import binascii
import datetime as _dt
import html
import http
import json as _json
import re
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Optional

from httpstub import DROP, MISSING, Fault, Reply, StubServer, headers_of, prune, target_of

__all__ = ["BuildServer", "Job", "Received", "MISSING", "sample_console", "big_console"]

_AUTO = object()   # a member derived from the job's other fields
_JSON_TYPE = "application/json;charset=utf-8"
_HTML_TYPE = "text/html;charset=utf-8"
# The classes Jenkins names in its documents, by kind of job.
_CLASSES = {"freestyle": ("hudson.model.FreeStyleProject", "hudson.model.FreeStyleBuild"),
            "pipeline": ("org.jenkinsci.plugins.workflow.job.WorkflowJob",
                         "org.jenkinsci.plugins.workflow.job.WorkflowRun")}
# The ball colour of a job whose last build ended so; "_anime" is added while one runs.
_COLOURS = {"SUCCESS": "blue", "UNSTABLE": "yellow", "FAILURE": "red", "NOT_BUILT": "notbuilt",
            "ABORTED": "aborted"}
_TEXT_TYPE = "text/plain;charset=UTF-8"
# A console note as Jenkins stores one (hudson.console.ConsoleNote: preamble, Base64, postamble),
# and how its plain-text output leaves notes out (PlainTextConsoleOutputStream).
_NOTE = b"\x1b[8mha:////4H8Pzv0rG+2QbYy3B9pZ1zYvQmF0Y2hOb3RlAAA=\x1b[0m"
_NOTES = re.compile(rb"\x1b\[8mha:[^\x1b\r\n]*\x1b\[0m")
# Where LargeText ends a line while the log is written.
_LINE_END = re.compile(rb"[\r\n]")
_SERVER_HEADERS = [("X-Content-Type-Options", "nosniff"), ("X-Jenkins", "2.440.3"),
                   ("X-Jenkins-Session", "5f1c7e2a")]


@dataclass
class Job:
    """One job as the server knows it; tests change the fields between requests.

    number=None means the job has never been built; any member may be MISSING to leave it
    out of the documents. extra_job / extra_build are merged into the job document and into
    both build documents (a MISSING value there removes a member). kind "freestyle" or
    "pipeline" shapes the documents as Jenkins does for that kind of job.
    """

    name: str
    kind: str = "freestyle"
    building: Any = False
    number: Any = 1
    console: Any = ""                      # str, or bytes served as they are; None: no log yet
    console_notes: int = 0                 # a console note in front of every Nth line (and the first)
    result: Any = _AUTO                    # null while building, else "SUCCESS"
    timestamp: Any = 1714558780000         # start of the build, ms since the epoch
    duration: Any = _AUTO                  # 0 while building, as Jenkins reports it
    estimated_duration: Any = -1           # ms the server expects the build to take; -1: unknown
    description: Any = ""
    omit_last_build: bool = False          # leave "lastBuild" out of the job document
    console_type: str = "text/plain; charset=utf-8"
    console_pace: Optional[float] = None   # seconds over which the console log is sent,
    console_gate: Any = None               # or less: the rest goes at once when this Event is set
    extra_job: dict = field(default_factory=dict)
    extra_build: dict = field(default_factory=dict)

    def has_build(self):
        return self.number is not None and self.number is not MISSING

    def last_result(self):
        """The result the build documents give: null while building, else SUCCESS unless set."""
        return self.result if self.result is not _AUTO else (None if self.building else "SUCCESS")

    def classes(self):
        if self.kind not in _CLASSES:
            raise ValueError(f"kind of job {self.name!r} must be one of {sorted(_CLASSES)}, not {self.kind!r}")
        return _CLASSES[self.kind]


class Received(NamedTuple):
    method: str
    path: str            # percent-decoded
    raw_path: str        # as sent, without the query
    query: str           # raw query string, "" when none was sent
    headers: dict        # as sent; lookups ignore case
    user: Optional[str]  # user name of the Basic credentials, None when absent or malformed
    auth_ok: bool
    t: float             # time.monotonic() at arrival


def _segments(raw_path):
    return [urllib.parse.unquote(s) for s in raw_path.split("/") if s]


def classify(raw_path):
    """(endpoint, job name, build reference) for a request path; endpoint None if unknown."""
    seg = _segments(raw_path)
    if len(seg) < 3 or seg[0] != "job":
        return None, None, None
    name, rest = seg[1], seg[2:]
    if rest == ["lastBuild", "api", "json"]:
        return "lastBuild", name, "lastBuild"
    if rest == ["api", "json"]:
        return "job", name, None
    if len(rest) == 3 and rest[1:] == ["api", "json"]:
        return "record", name, rest[0]
    if len(rest) == 2 and rest[1] == "consoleText":
        return "console", name, rest[0]
    if len(rest) == 3 and rest[1:] == ["logText", "progressiveText"]:
        return "progressive", name, rest[0]
    return None, name, None


def _error_page(status, raw_path, message=None):
    if message is None:
        try:
            message = http.HTTPStatus(status).phrase
        except ValueError:
            message = "Error"
    uri = html.escape(raw_path)
    return (f"<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"/>\n"
            f"<title>Error {status} {html.escape(message)}</title>\n</head>\n"
            f"<body><h2>HTTP ERROR {status} {html.escape(message)}</h2>\n<table>\n"
            f"<tr><th>URI:</th><td>{uri}</td></tr>\n<tr><th>STATUS:</th><td>{status}</td></tr>\n"
            f"<tr><th>MESSAGE:</th><td>{html.escape(message)}</td></tr>\n"
            f"<tr><th>SERVLET:</th><td>Stapler</td></tr>\n</table>\n</body>\n</html>\n").encode("utf-8")


def _tree(doc, query):
    """The members a `tree=a,b,c` query names (one level, as the build watch asks), with the
    class Jenkins always adds; the whole document without one."""
    for name, value in urllib.parse.parse_qsl(query):
        if name == "tree":
            wanted = {"_class", *value.split(",")}
            return {k: v for k, v in doc.items() if k in wanted}
    return doc


def _json_body(value):
    return _json.dumps(prune(value), separators=(",", ":"), ensure_ascii=False).encode("utf-8")


class BuildServer(StubServer):
    endpoints = frozenset({"lastBuild", "job", "record", "console", "progressive"})
    server_header = "Jetty(10.0.20)"

    def __init__(self, user="monitor", token="s3cret-token", tls=None, progressive=False):
        super().__init__(tls=tls)
        self.user = user
        self.token = token
        self.jobs: dict = {}
        self.progressive = progressive   # False: logText/progressiveText answers 404
        self.progressive_lines = 10000   # lines an answer carries at most while the build runs
        self._console_cache = (None, b"")
        self._stored_cache = (None, 0, b"", 0)   # text, notes, stored log, its lines
        self.before_answer = None      # callable(Received), called before each answer

    # -- test-facing API ---------------------------------------------------------------------

    def add_job(self, job: Job) -> Job:
        self.jobs[job.name] = job
        return job

    def job(self, name) -> Job:
        return self.jobs[name]

    def fault(self, endpoint, job=None, *, status=None, body=None, json=..., delay=None,
              drop=False, times=None, drip=None, drip_after=None, cut=None, endless=None, unsized=False,
              gzip=False):
        """Misbehave on `endpoint` (for one job, or any when job is None).

        status alone answers a Jenkins-like HTML error page; body (bytes) or json replace the
        document (with status 200 unless status is given too); delay holds the answer back
        that many seconds (stop() cuts it short); drop hangs up without answering. A fault
        takes precedence over the credential check. times=N: only the next N requests.
        How the answer travels: drip=seconds per byte (with drip_after=N only after the
        head and N bytes of the body),
        cut=N sends N bytes of the body while announcing all of it, unsized sends the body
        without a length and closes the connection after it, endless=bytes repeats them as a
        body without end, gzip compresses the body.
        """
        return self._add_fault(Fault(endpoint, job=job, status=status, body=body, json=json,
                                     delay=delay, drop=drop, times=times, drip=drip,
                                     drip_after=drip_after, cut=cut, endless=endless,
                                     unsized=unsized, gzip=gzip))

    def requests_for(self, endpoint, job=None):
        out = []
        for r in list(self.requests):
            ep, name, _ = classify(r.raw_path)
            if ep == endpoint and (job is None or name == job):
                out.append(r)
        return out

    # -- serving -----------------------------------------------------------------------------

    def _check_auth(self, headers):
        value = headers.get("Authorization")
        if not value:
            return None, False
        scheme, _, data = value.partition(" ")
        if scheme.lower() != "basic":
            return None, False
        try:
            decoded = base64.b64decode(data.strip(), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            return None, False
        user, sep, password = decoded.partition(":")
        if not sep:
            return None, False
        return user, (user == self.user and password == self.token)

    def _answer(self, handler):
        fault_seen = []
        reply = self._reply(handler, fault_seen)
        return self._shaped(reply, fault_seen[0] if fault_seen else None)

    def _reply(self, handler, fault_seen):
        raw_path, _, query = target_of(handler).partition("?")
        headers = headers_of(handler)
        user, auth_ok = self._check_auth(headers)
        received = Received(handler.command, urllib.parse.unquote(raw_path), raw_path, query,
                            headers, user, auth_ok, time.monotonic())
        self._record(received)
        if self.before_answer is not None:
            self.before_answer(received)       # a test's hook, run on the handler thread
        endpoint, name, ref = classify(raw_path)
        fault = self._take_fault(endpoint, name) if endpoint else None
        fault_seen.append(fault)
        if not self._hold_back(fault) or (fault is not None and fault.drop):
            return DROP
        if fault is not None and fault.changes_answer:
            return self._faulty(fault, endpoint, raw_path)
        if not auth_ok:
            message = ("Authentication required" if user is None
                       else f"Invalid password/token for user: {user}")
            return Reply(401, _error_page(401, raw_path, message), _HTML_TYPE,
                         [("WWW-Authenticate", 'Basic realm="Jenkins"')] + _SERVER_HEADERS)
        if handler.command not in ("GET", "HEAD"):
            return Reply(405, _error_page(405, raw_path), _HTML_TYPE,
                         [("Allow", "GET")] + _SERVER_HEADERS)
        job = self.jobs.get(name) if name is not None else None
        if endpoint is None or job is None:
            return self._not_found(raw_path)
        if endpoint == "job":
            return self._json(self._job_doc(job))
        if not job.has_build() and job.number is not MISSING:
            return self._not_found(raw_path)
        if endpoint == "lastBuild":
            return self._json(_tree(self._build_doc(job), query))
        if ref != "lastBuild" and (job.number is MISSING or ref != str(job.number)):
            return self._not_found(raw_path)
        if endpoint == "record":
            return self._json(_tree(self._build_doc(job), query))
        if endpoint == "progressive":
            return self._progressive(job, raw_path, query) if self.progressive else self._not_found(raw_path)
        return Reply(200, self._console_bytes(job), job.console_type, list(_SERVER_HEADERS),
                     pace=job.console_pace, pace_gate=job.console_gate)

    def _progressive(self, job, raw_path, query):
        if job.console is None:
            return Reply(200, b"", _TEXT_TYPE, [("X-Text-Size", "0"), ("X-More-Data", "true")] + _SERVER_HEADERS)
        try:
            start = int(urllib.parse.parse_qs(query).get("start", ["0"])[0])
        except ValueError:
            return Reply(500, _error_page(500, raw_path), _HTML_TYPE, list(_SERVER_HEADERS))
        stored = self.stored_log(job)
        if start > len(stored):
            start = 0                        # the log was replaced: from the top again
        end = len(stored)
        if job.building:
            # Up to the last line end, and no more than so many lines.
            end, at = start, start
            for _ in range(self.progressive_lines):
                found = _LINE_END.search(stored, at)
                if found is None:
                    break
                end = at = found.end()
        headers = [("X-Text-Size", str(end))] + ([("X-More-Data", "true")] if job.building else [])
        return Reply(200, _NOTES.sub(b"", stored[start:end]), _TEXT_TYPE, headers + _SERVER_HEADERS,
                     pace=job.console_pace, pace_gate=job.console_gate)

    def stored_log(self, job):
        """The console log as Jenkins stores it: the text with its console notes."""
        text = self._console_bytes(job)
        cached_text, notes, data, count = self._stored_cache
        if cached_text is text and notes == job.console_notes:
            return data
        every = job.console_notes
        if not every:
            self._stored_cache = (text, every, text, 0)
            return text
        # A log that grew by whole lines keeps what it had: only the new lines get their notes.
        grown = (cached_text is not None and notes == every and cached_text.endswith(b"\n")
                 and len(text) > len(cached_text) and text.startswith(cached_text))
        start, data, count = (len(cached_text), data, count) if grown else (0, b"", 0)
        lines = text[start:].splitlines(keepends=True)
        data += b"".join(_NOTE + line if (count + n) % every == 0 else line for n, line in enumerate(lines))
        self._stored_cache = (text, every, data, count + len(lines))
        return data

    def _faulty(self, fault, endpoint, raw_path):
        content_type = "text/plain; charset=utf-8" if endpoint in ("console", "progressive") else _JSON_TYPE
        status = fault.status if fault.status is not None else 200
        if fault.body is not None:
            return Reply(status, bytes(fault.body), content_type, list(_SERVER_HEADERS))
        if fault.has_json:
            return Reply(status, _json_body(fault.json), _JSON_TYPE, list(_SERVER_HEADERS))
        return Reply(status, _error_page(status, raw_path), _HTML_TYPE, list(_SERVER_HEADERS))

    def _not_found(self, raw_path):
        return Reply(404, _error_page(404, raw_path), _HTML_TYPE, list(_SERVER_HEADERS))

    def _json(self, doc):
        return Reply(200, _json_body(doc), _JSON_TYPE, list(_SERVER_HEADERS))

    def _console_bytes(self, job):
        text = job.console
        if text is None:
            return b""
        if isinstance(text, (bytes, bytearray)):
            return bytes(text)
        cached_text, data = self._console_cache
        if cached_text is not text:
            # The benchmark serves the same large log many times over.
            data = str(text).encode("utf-8")
            self._console_cache = (text, data)
        return data

    # -- documents ---------------------------------------------------------------------------

    def _job_url(self, job):
        return f"{self.url}/job/{urllib.parse.quote(job.name)}/"

    def _build_ref(self, job, number):
        return {"_class": job.classes()[1], "number": number, "url": f"{self._job_url(job)}{number}/"}

    def _build_doc(self, job):
        building = job.building
        number = job.number
        shown = "" if number is MISSING else number
        result = job.last_result()
        duration = job.duration if job.duration is not _AUTO else (0 if building else 8116000)
        cause = {"_class": "hudson.model.CauseAction",
                 "causes": [{"_class": "hudson.model.Cause$UserIdCause",
                             "shortDescription": f"Started by user {self.user}",
                             "userId": self.user, "userName": self.user}]}
        if job.kind == "pipeline":
            actions = [cause, {"_class": "org.jenkinsci.plugins.workflow.libs.LibrariesAction"}, {},
                       {"_class": "org.jenkinsci.plugins.workflow.cps.EnvActionImpl"}, {},
                       {"_class": "org.jenkinsci.plugins.workflow.job.views.FlowGraphAction"}, {}, {}]
        else:
            actions = [cause, {}]
        doc = {
            "_class": job.classes()[1],
            "actions": actions,
            "artifacts": [],
            "building": building,
            "description": None,
            "displayName": f"#{shown}",
            "duration": duration,
            "estimatedDuration": job.estimated_duration,
            "executor": {"_class": "hudson.model.Executor"} if building else None,
            "fullDisplayName": f"{job.name} #{shown}",
            "id": str(shown),
            "keepLog": False,
            "number": number,
            "queueId": 4711,
            "result": result,
            "timestamp": job.timestamp,
            "url": f"{self._job_url(job)}{'lastBuild' if number is MISSING else number}/",
        }
        if job.kind == "pipeline":
            previous = number - 1 if isinstance(number, int) and not isinstance(number, bool) else None
            doc.update({
                "changeSets": [],
                "culprits": [],
                "inProgress": building,
                "nextBuild": None,
                "previousBuild": self._build_ref(job, previous) if previous else None,
            })
        else:
            doc.update({
                "builtOn": "",
                "changeSet": {"_class": "hudson.scm.EmptyChangeLogSet", "items": [], "kind": None},
                "culprits": [],
            })
        doc.update(job.extra_build)
        return doc

    def _job_doc(self, job):
        number = job.number
        if job.has_build():
            if isinstance(number, int) and not isinstance(number, bool):
                numbers = list(range(number, max(number - 5, 0), -1)) or [number]
            else:
                numbers = [number]
            builds = [self._build_ref(job, n) for n in numbers]
            last = self._build_ref(job, number)
            completed = builds[1] if job.building and len(builds) > 1 else (
                None if job.building else last)
            first = builds[-1]
            next_number = number + 1 if isinstance(number, int) else MISSING
        elif number is MISSING:
            builds = []
            last = {"_class": job.classes()[1], "number": MISSING, "url": f"{self._job_url(job)}lastBuild/"}
            completed = first = None
            next_number = MISSING
        else:
            builds, last, completed, first, next_number = [], None, None, None, 1
        # The earlier builds all succeeded; the last one's result decides the rest.
        result = job.last_result() if completed is last else "SUCCESS"
        ended_well = completed if result in ("SUCCESS", "UNSTABLE") else None
        colour = _COLOURS.get(result, "red") if job.has_build() else "notbuilt"
        doc = {
            "_class": job.classes()[0],
            "actions": [{}, {"_class": "com.cloudbees.plugins.credentials.ViewCredentialsAction"}],
            "description": job.description,
            "displayName": job.name,
            "displayNameOrNull": None,
            "fullDisplayName": job.name,
            "fullName": job.name,
            "name": job.name,
            "url": self._job_url(job),
            "buildable": True,
            "builds": builds,
            "color": colour + ("_anime" if job.building and job.has_build() else ""),
            "firstBuild": first,
            "healthReport": [],
            "inQueue": False,
            "keepDependencies": False,
            "lastBuild": MISSING if job.omit_last_build else last,
            "lastCompletedBuild": completed,
            "lastFailedBuild": completed if completed is not None and result == "FAILURE" else None,
            "lastStableBuild": completed if result == "SUCCESS" else None,
            "lastSuccessfulBuild": ended_well,
            "lastUnstableBuild": completed if result == "UNSTABLE" else None,
            "lastUnsuccessfulBuild": completed if completed is not None and result != "SUCCESS" else None,
            "nextBuildNumber": next_number,
            "property": [],
            "queueItem": None,
            "concurrentBuild": job.kind == "pipeline",
            "disabled": False,
        }
        if job.kind == "pipeline":
            doc["resumeBlocked"] = False
        else:
            doc.update({"downstreamProjects": [], "labelExpression": None,
                        "scm": {"_class": "hudson.scm.NullSCM"}, "upstreamProjects": []})
        doc.update(job.extra_job)
        return doc


# -- console logs --------------------------------------------------------------------------

_TS = "%Y-%m-%d %H:%M:%S"
_RECIPES = [
    ("core", "busybox", "1.36.1"), ("core", "glibc", "2.39"), ("devtools", "python3", "3.12.4"),
    ("graphics", "libpng", "1.6.43"), ("multimedia", "gstreamer1.0", "1.22.12"),
    ("connectivity", "openssl", "3.2.1"), ("support", "libxml2", "2.12.7"),
    ("kernel", "linux-yocto", "6.6.30"), ("core", "util-linux", "2.39.3"),
    ("support", "sqlite3", "3.45.3"), ("devtools", "cmake", "3.28.3"),
]
_TASKS = ["do_fetch", "do_unpack", "do_patch", "do_configure", "do_compile", "do_install",
          "do_package", "do_package_write_ipk", "do_populate_sysroot"]
_TUNES = [("arm-oe-linux-gnueabi", "arm armv7ve vfp thumb neon vfpv4 callconvention-hard cortexa15"),
          ("mipsel-oe-linux", "mips32r2 fpu-hard o32"),
          ("arm-oe-linux-gnueabi", "arm armv7a vfp thumb neon callconvention-hard cortexa9")]


def _task_line(k, total, i):
    grp, pkg, ver = _RECIPES[i % len(_RECIPES)]
    task = _TASKS[(i // len(_RECIPES)) % len(_TASKS)]
    return (f"NOTE: Running task {k} of {total} "
            f"(/home/build/sources/oe-core/meta/recipes-{grp}/{pkg}/{pkg}_{ver}.bb:{task})")


def _config_block(machine, n):
    target, tune = _TUNES[n % len(_TUNES)]
    return [
        "",
        "Build Configuration:",
        'BB_VERSION           = "2.8.0"',
        'BUILD_SYS            = "x86_64-linux"',
        f'TARGET_SYS           = "{target}"',
        f'MACHINE              = "{machine}"',
        'DISTRO               = "talvo"',
        f'TUNE_FEATURES        = "{tune}"',
        "",
        "Initialising tasks...done.",
        "Sstate summary: Wanted 1842 Local 1611 Mirrors 0 Missed 231 Current 0 (87% match, 0% complete)",
        "NOTE: Executing Tasks",
    ]


def _format_total(machine, total):
    if isinstance(total, (tuple, list)):
        hours, minutes = total
        return f"Tempo totale per MACHINE={machine}: {hours} ore e {minutes} minuti"
    return f"Tempo totale per MACHINE={machine}: {total} minuti"


def _total_minutes(total):
    try:
        if isinstance(total, (tuple, list)):
            return int(total[0]) * 60 + int(total[1])
        return int(total)
    except (TypeError, ValueError):
        return 7


# How a build's console log ends, by the build's result, as Jenkins and the build script
# write it. A log without one is still being written.
_ENDINGS = {
    "SUCCESS": ["Archiving artifacts", "Finished: SUCCESS"],
    "UNSTABLE": ["Archiving artifacts", "Build step 'Execute shell' marked build as unstable",
                 "Finished: UNSTABLE"],
    "FAILURE": ["ERROR: Task (/home/build/sources/oe-core/meta/recipes-kernel/linux/linux-yocto_6.6.30.bb:"
                "do_compile) failed with exit code '1'",
                "NOTE: Tasks Summary: Attempted 3120 tasks of which 3004 didn't need to be rerun and 1 failed.",
                "Summary: 1 task failed:",
                "  /home/build/sources/oe-core/meta/recipes-kernel/linux/linux-yocto_6.6.30.bb:do_compile",
                "Summary: There was 1 ERROR message, returning a non-zero exit code.",
                "Build step 'Execute shell' marked build as failure", "Finished: FAILURE"],
    "ABORTED": ["Build was aborted", "Aborted by monitor", "Finished: ABORTED"],
    "NOT_BUILT": ["Finished: NOT_BUILT"],
}


def _console(machines, start, job, noise_for, result=None, images=None):
    """Shared writer: noise_for(index, machine) gives the task lines of one machine."""
    clock = _dt.datetime.strptime(start, _TS)
    stamp = lambda: f"[{clock.strftime(_TS)}]"  # noqa: E731
    lines = [
        "Started by user monitor",
        "Running as SYSTEM",
        f"Building in workspace /var/lib/jenkins/workspace/{job}",
        f"[{job}] $ /bin/bash -xe /tmp/jenkins4183120597465121453.sh",
        "+ cd /home/build",
        "+ ./build-images.sh --all",
        f"{stamp()} Avvio della compilazione di {images or len(machines)} immagini",
    ]
    all_done = True
    for n, entry in enumerate(machines):
        machine, state, total, finished = (tuple(entry) + (None, None))[:4]
        if state not in ("done", "building"):
            raise ValueError(f"state of {machine!r} must be 'done' or 'building', not {state!r}")
        all_done = all_done and state == "done"
        lines.append(f"{stamp()} Compilazione per MACHINE={machine}")
        lines.extend(_config_block(machine, n))
        lines.extend(noise_for(n, machine))
        if state == "done":
            lines.append("NOTE: Tasks Summary: Attempted 5120 tasks of which 4871 didn't need "
                         "to be rerun and all succeeded.")
        if finished is not None:
            clock = _dt.datetime.strptime(finished, _TS)
        elif total is not None:
            clock += _dt.timedelta(minutes=_total_minutes(total))
        if total is not None:
            lines.append(f"{stamp()} {_format_total(machine, total)}")
        if finished is not None:
            lines.append(f"{stamp()} MACHINE={machine} terminata il {finished}")
        if state == "done":
            lines.append(f"{stamp()} Immagine copiata in /srv/images/{machine}/")
        clock += _dt.timedelta(seconds=14)
    if result is None and all_done:
        result = "SUCCESS"
    if result is not None:
        lines += _ENDINGS.get(result, [f"Finished: {result}"])
    return "\n".join(lines) + "\n"


def sample_console(machines, *, start="2024-05-01 10:19:40", job="BUILD ALL 10.6 ZUD 5.5.1", result=None,
                   images=None):
    """A console log of an image build, as the build system writes it.

    machines: entries (name, state[, total[, finished]]) with state "done" or "building";
    total (h, m) writes the long form of the total-time line, a single value the minutes-only
    form (values are written as given, so ("02", "05") keeps its zeros), None no such line;
    finished "YYYY-MM-DD HH:MM:SS" writes the finishing line, None leaves it out. Around these
    lines stand the usual build chatter and a configuration block per machine. result (the
    build's, "FAILURE", "ABORTED", ...) writes the end of the log as the build ended so; without
    it a log whose machines are all done ends in success, any other is still being written.
    images: how many images the build sets out to make (default: as many as `machines`), so that
    the log of a build further on begins as the log of the same build earlier did.
    """
    def noise(n, machine):
        return [_task_line(k, 5120, n * 7 + k) for k in range(1, 7)]
    return _console(machines, start, job, noise, result, images)


def big_console(n_machines, size_mb):
    """A console log of about size_mb megabytes naming n_machines machines, for benchmarks.

    Machines are model001, model002, ...; they alternate between the long and the short
    total-time forms, every one has a finishing line except the last, which is still building.
    """
    budget = int(size_mb * 1024 * 1024) // max(n_machines, 1)
    machines = []
    when = _dt.datetime(2024, 5, 1, 10, 19, 40)
    for i in range(n_machines):
        name = f"model{i + 1:03d}"
        if i == n_machines - 1:
            machines.append((name, "building"))
            continue
        when += _dt.timedelta(minutes=47 + i % 90)
        total = (1 + i % 3, f"{i % 60:02d}") if i % 2 == 0 else 40 + i % 19
        machines.append((name, "done", total, when.strftime(_TS)))

    def noise(n, machine):
        out, used, k = [], 0, 1
        while used < budget:
            line = _task_line(k, 5120, n + k)
            out.append(line)
            used += len(line) + 1
            k += 1
        return out
    return _console(machines, "2024-05-01 10:19:40", "BUILD ALL 10.6 ZUD 5.5.1", noise)
