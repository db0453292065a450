"""Common ground of the stand-in build server and movie database.

Both are real HTTP/1.1 servers on 127.0.0.1 with an ephemeral port, one daemon thread per
connection, speaking https instead when started with a certificate (self_signed_certificate
makes one). A test sees every request they received, can ask them to misbehave for a while
(status codes, broken bodies, slow answers, dropped connections), and can stop them at any
moment: stop() returns promptly even while an answer is being held back, and a client that
hangs up early never makes them print a traceback.

Besides what an answer says, a fault may change how it travels: dripped a byte at a time
(drip=seconds per byte, from the status line on, paced by the clock; with drip_after=N the
head and the first N bytes of the body go at once), cut
short after `cut` bytes of the body while announcing all of it, sent without a length and
ended by closing the connection (unsized, as Jenkins streams a console log), made endless (a
body without a length that repeats `endless` until the client hangs up), or gzip-compressed.
Given tls=(certificate file, key file) a server speaks https.
"""

from __future__ import annotations

import http
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional


class _Missing:
    """Marks a document member that must be left out of the answer altogether."""

    _instance = None

    def __new__(cls):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self):
        return "MISSING"

    def __bool__(self):
        return False

    def __reduce__(self):
        return (_Missing, ())


MISSING = _Missing()


def prune(value):
    """A copy of a JSON-like value with every MISSING member or element left out."""
    if isinstance(value, dict):
        return {k: prune(v) for k, v in value.items() if v is not MISSING}
    if isinstance(value, (list, tuple)):
        return [prune(v) for v in value if v is not MISSING]
    return value


class Headers(dict):
    """Request headers as sent (original spelling kept), looked up without regard to case."""

    def _key(self, name):
        if isinstance(name, str):
            low = name.lower()
            for k in dict.keys(self):
                if k.lower() == low:
                    return k
        return name

    def __getitem__(self, name):
        return dict.__getitem__(self, self._key(name))

    def __contains__(self, name):
        return dict.__contains__(self, self._key(name))

    def get(self, name, default=None):
        key = self._key(name)
        return dict.get(self, key, default)


@dataclass
class Reply:
    status: int
    body: bytes = b""
    content_type: Optional[str] = None
    headers: list = field(default_factory=list)   # extra (name, value) pairs
    pace: Optional[float] = None   # send the body spread evenly over that many seconds,
    pace_gate: Optional[threading.Event] = None   # and the rest at once when this is set
    # How the reply travels (see the module's description); the defaults send it plainly.
    drip: Optional[float] = None
    drip_after: Optional[int] = None
    cut: Optional[int] = None
    endless: Optional[bytes] = None
    unsized: bool = False

    @property
    def shaped(self):
        return self.drip is not None or self.cut is not None or self.endless is not None or self.unsized


# A handler answers DROP to hang up without sending a byte.
DROP = object()

_NO_JSON = Ellipsis   # json=None is a legitimate fault ("null"), so the default is Ellipsis


@dataclass
class Fault:
    endpoint: str
    job: Optional[str] = None
    status: Optional[int] = None
    body: Optional[bytes] = None
    json: Any = _NO_JSON
    delay: Optional[float] = None
    drop: bool = False
    redirect: Optional[str] = None
    times: Optional[int] = None
    drip: Optional[float] = None
    drip_after: Optional[int] = None
    cut: Optional[int] = None
    endless: Optional[bytes] = None
    unsized: bool = False
    gzip: bool = False

    @property
    def has_json(self):
        return self.json is not _NO_JSON

    @property
    def changes_answer(self):
        return (self.status is not None or self.body is not None or self.has_json
                or self.redirect is not None)


# What a client hanging up looks like from the server side (or refusing our certificate);
# anything else is a fault of ours.
_CLIENT_GONE = (ConnectionError, TimeoutError, socket.timeout, ssl.SSLError)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, stub, handler, port=0):
        self.stub = stub
        self._open = set()
        self._open_lock = threading.Lock()
        self.all_closed = threading.Condition(self._open_lock)   # notified as each connection ends
        super().__init__(("127.0.0.1", port), handler)

    def get_request(self):
        conn, addr = super().get_request()
        if self.stub._tls is not None:
            # The handshake runs on the connection's own thread (see _Handler.setup).
            conn = self.stub._tls.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        with self._open_lock:
            self._open.add(conn)
        return conn, addr

    def shutdown_request(self, request):
        super().shutdown_request(request)
        with self._open_lock:
            self._open.discard(request)
            self.all_closed.notify_all()

    def close_connections(self):
        # Keep-alive connections would otherwise leave handler threads blocked in a read.
        with self._open_lock:
            conns = list(self._open)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, _CLIENT_GONE) or self.stub._stopping.is_set():
            return
        self.stub.errors.append(exc)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60            # an idle keep-alive connection is closed after this
    server_version = "stub"
    sys_version = ""

    def log_message(self, format, *args):   # noqa: A002 - the base class's name
        pass

    def setup(self):
        super().setup()
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()

    def _raw_head(self, reply, length):
        try:
            phrase = http.HTTPStatus(reply.status).phrase
        except ValueError:
            phrase = ""
        lines = [f"HTTP/1.1 {reply.status} {phrase}", f"Server: {self.version_string()}",
                 f"Date: {self.date_time_string()}"]
        if reply.content_type:
            lines.append(f"Content-Type: {reply.content_type}")
        lines += [f"{name}: {value}" for name, value in reply.headers]
        lines.append(f"Content-Length: {length}" if length is not None else "Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _send_shaped(self, reply):
        """Sends a reply as its fault asks; False when the server stops meanwhile."""
        stopping = self.server.stub._stopping
        self.close_connection = True
        if reply.endless is not None:
            head = self._raw_head(reply, None)
            # The same bytes for ever, some 64 KiB to a write: a few bytes to a system call
            # would take the server a second for each 300 KB.
            piece = reply.endless * max(1, 65536 // max(1, len(reply.endless)))
            body = iter(lambda: piece, None)
        elif reply.unsized:
            head = self._raw_head(reply, None)
            body = iter([reply.body])
        else:
            head = self._raw_head(reply, len(reply.body))
            body = iter([reply.body if reply.cut is None else reply.body[:reply.cut]])
        budget = 0 if reply.drip_after is None else len(head) + reply.drip_after
        started, dripped = None, 0
        for data in _chain([head], [] if self.command == "HEAD" else body):
            if stopping.is_set():
                return False
            if reply.drip is None:
                self.wfile.write(data)
                continue
            at_once, data = data[:budget], data[budget:]
            budget -= len(at_once)
            if at_once:
                self.wfile.write(at_once)
            # Byte n goes n + 1 drips after dripping began: kept to the clock, not to the
            # sleeps, so that a sleep that overshoots (a busy machine, an emulator) is made
            # up by the bytes due meanwhile going together, and the pace holds.
            sent = 0
            while sent < len(data):
                if started is None:
                    started = time.monotonic()
                due = int((time.monotonic() - started) / reply.drip) - dripped
                if due <= 0:
                    if stopping.wait(started + (dripped + 1) * reply.drip - time.monotonic()):
                        return False
                    continue
                piece = data[sent:sent + due]
                self.wfile.write(piece)
                sent += len(piece)
                dripped += len(piece)
        return True

    def _serve(self):
        length = self.headers.get("Content-Length")
        if length and length.isdigit():
            self.rfile.read(int(length))
        stub = self.server.stub
        reply = stub._answer(self)
        if reply is DROP:
            self.close_connection = True
            return
        if reply.shaped:
            self._send_shaped(reply)
            return
        self.send_response(reply.status)
        if reply.content_type:
            self.send_header("Content-Type", reply.content_type)
        for name, value in reply.headers:
            self.send_header(name, value)
        body = b"" if self.command == "HEAD" else reply.body
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if body and reply.pace:
            self._send_paced(body, reply.pace, reply.pace_gate)
        elif body:
            self.wfile.write(body)

    def _send_paced(self, body, seconds, gate=None):
        """A slow line: the body in even pieces, twenty a second; stop() cuts it short, and
        once `gate` is set the rest goes at once."""
        pieces = max(1, int(seconds * 20))
        size = -(-len(body) // pieces)
        start = time.monotonic()
        for i in range(pieces):
            if gate is not None and gate.is_set():
                self.wfile.write(body[i * size:])
                return
            self.wfile.write(body[i * size:(i + 1) * size])
            if self.server.stub._stopping.wait(max(0.0, start + (i + 1) * seconds / pieces - time.monotonic())):
                self.close_connection = True
                return

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _serve

    def version_string(self):
        return self.server.stub.server_header


def _chain(*parts):
    for part in parts:
        yield from part


class StubServer:
    """Start/stop, the request record and the fault list; subclasses answer the requests."""

    endpoints: frozenset = frozenset()
    server_header = "stub"

    def __init__(self, tls=None):
        self._tls = None
        if tls is not None:
            self._use_tls(tls)
        self.requests: list = []
        self.errors: list = []          # exceptions raised while answering (bugs, not hang-ups)
        self._faults: list = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._server: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None

    def _use_tls(self, tls):
        certificate, key = tls
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(certificate, key)

    # -- life cycle --------------------------------------------------------------------------

    def start(self, *, tls=None, port=0):
        """Serves http, or https with tls=(certificate file, key file), on `port` of 127.0.0.1
        (0: a free one). A port that is taken raises OSError."""
        if self._server is not None:
            raise RuntimeError("server already started")
        if tls is not None:
            self._use_tls(tls)
        self._server = _Server(self, _Handler, port)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        name=type(self).__name__, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None or self._stopping.is_set():
            return
        self._stopping.set()            # wakes every handler that is holding back an answer
        self._server.shutdown()
        self._server.server_close()
        self._server.close_connections()
        self._thread.join(timeout=2)

    def __enter__(self):
        if self._server is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        if self._server is None:
            raise RuntimeError("server not started")
        host, port = self._server.server_address[:2]
        return f"{'https' if self._tls is not None else 'http'}://{host}:{port}"

    # -- faults ------------------------------------------------------------------------------

    def _add_fault(self, fault: Fault):
        if fault.endpoint not in self.endpoints:
            raise ValueError(f"unknown endpoint {fault.endpoint!r}; one of {sorted(self.endpoints)}")
        if fault.times is not None and (not isinstance(fault.times, int) or fault.times < 1):
            raise ValueError("times must be a positive integer or None")
        if fault.body is not None and not isinstance(fault.body, (bytes, bytearray)):
            raise TypeError("body must be bytes")
        with self._lock:
            self._faults.append(fault)
        return fault

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def _take_fault(self, endpoint, job=None) -> Optional[Fault]:
        """The first fault that applies to this request, counting it against its `times`."""
        with self._lock:
            for fault in self._faults:
                if fault.endpoint != endpoint or (fault.job is not None and fault.job != job):
                    continue
                if fault.times is not None:
                    fault.times -= 1
                    if fault.times <= 0:
                        self._faults.remove(fault)
                return fault
        return None

    @staticmethod
    def _shaped(reply, fault: Optional[Fault]):
        """The reply, travelling as the fault asks."""
        if fault is None or reply is DROP:
            return reply
        if fault.gzip:
            import gzip
            reply.body = gzip.compress(reply.body)
            reply.headers = list(reply.headers) + [("Content-Encoding", "gzip")]
        reply.drip, reply.drip_after, reply.cut, reply.endless, reply.unsized = (
            fault.drip, fault.drip_after, fault.cut, fault.endless, fault.unsized)
        return reply

    def _hold_back(self, fault: Optional[Fault]) -> bool:
        """Wait out a fault's delay; False when the server is stopping meanwhile."""
        if fault is not None and fault.delay:
            return not self._stopping.wait(fault.delay)
        return not self._stopping.is_set()

    # -- request record ----------------------------------------------------------------------

    def _record(self, received):
        with self._arrived:
            self.requests.append(received)
            self._arrived.notify_all()

    def wait_requests(self, count, predicate: Optional[Callable] = None, timeout=60.0) -> bool:
        """Wait until at least `count` recorded requests satisfy `predicate` (all when None)."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while True:
                seen = [r for r in self.requests if predicate is None or predicate(r)]
                if len(seen) >= count:
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._arrived.wait(left)

    def wait_connections_closed(self, timeout=60.0) -> bool:
        """Wait until every connection made so far has been answered and closed: whatever
        answering them went wrong with is in `errors` by then."""
        server = self._server
        with server.all_closed:
            return server.all_closed.wait_for(lambda: not server._open, timeout)

    def _answer(self, handler) -> Reply:
        raise NotImplementedError


def self_signed_certificate(folder, host="127.0.0.1"):
    """(certificate file, key file) for `host`, the certificate signed by its own key and valid
    for a day, made with the openssl command in `folder`. A client trusts it only when told to."""
    cert, key = os.path.join(folder, f"{host}.crt"), os.path.join(folder, f"{host}.key")
    san = f"IP:{host}" if host.replace(".", "").isdigit() or ":" in host else f"DNS:{host}"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", f"/CN={host}", "-addext", f"subjectAltName={san}",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def target_of(handler) -> str:
    """The request target exactly as sent.

    handler.path is not: http.server folds a leading "//" into "/", and a doubled slash
    after the host is just what a base URL with a trailing slash produces.
    """
    words = handler.requestline.split()
    return words[1] if len(words) >= 2 else handler.path


def headers_of(handler) -> Headers:
    return Headers((k, v) for k, v in handler.headers.items())
