"""The preview's web server on 127.0.0.1.

It never touches the stand-in host. The demonstration's main thread, which drives the host's
GUI loop, publishes a snapshot of the screen now and then; the server's threads only read the
latest one and queue the key presses of the page, which the main thread delivers to the
screen's action map on its next turn.
"""

import http.server
import json
import queue
import threading
from pathlib import Path

STATIC = Path(__file__).resolve().parent / "static"
_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
          ".css": "text/css; charset=utf-8", ".png": "image/png"}


class Board:
    """What the main thread shares with the server: the published state and the key queue."""

    def __init__(self, layout):
        self._lock = threading.Lock()
        self._state = {"version": 0}
        self._body = json.dumps(self._state).encode()
        self.layout = layout
        self._layout_body = json.dumps(layout).encode()
        self.keys = queue.Queue()

    def publish(self, state):
        body = json.dumps(state, sort_keys=True).encode()
        with self._lock:
            self._state = state
            self._body = body

    def current(self):
        with self._lock:
            return self._state, self._body


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def handle_error(self, request, client_address):
        # A browser that hangs up mid-answer is no fault of the preview's.
        pass


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "TalvoPreview/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    @property
    def board(self):
        return self.server.board

    def _send(self, status, body, content_type, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if not any(name == "Cache-Control" for name, _ in extra):
            self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _error(self, status, text):
        self._send(status, (text + "\n").encode(), "text/plain; charset=utf-8")

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path in ("/", "/index.html"):
            return self._index()
        if path == "/state":
            _, body = self.board.current()
            return self._send(200, body, "application/json")
        if path == "/layout":
            return self._send(200, self.board._layout_body, "application/json")
        if path.startswith("/picture/"):
            return self._picture(path[len("/picture/"):])
        if path.startswith("/static/"):
            name = path[len("/static/"):]
            target = (STATIC / name).resolve()
            if target.parent != STATIC or not target.is_file():
                return self._error(404, "not found")
            return self._send(200, target.read_bytes(), _TYPES.get(target.suffix, "application/octet-stream"))
        return self._error(404, "not found")

    def _index(self):
        page = (STATIC / "index.html").read_text(encoding="utf-8")
        state, body = self.board.current()
        # The first picture comes with the page, so a browser that captures the page right after
        # loading it (a headless screenshot) shows the screen without waiting for a poll.
        inline = json.dumps({"layout": self.board.layout, "state": state})
        inline = inline.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
        page = page.replace("/*INITIAL*/null", inline)
        self._send(200, page.encode("utf-8"), _TYPES[".html"])

    def _picture(self, index):
        state, _ = self.board.current()
        pictures = state.get("pictures") or []
        try:
            path = pictures[int(index.split(".")[0])]
        except (ValueError, IndexError):
            return self._error(404, "no such picture")
        # Only the files that the screen's rows name are served, read at the time of asking.
        try:
            data = Path(path).read_bytes()
        except OSError:
            return self._error(404, "picture not readable")
        self._send(200, data, "image/png", [("Cache-Control", "max-age=60")])

    def do_POST(self):
        path = self.path.partition("?")[0]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, 4096)) if length else b""
        if path != "/key":
            return self._error(404, "not found")
        try:
            asked = json.loads(body or b"{}")
            action, key = asked.get("action"), asked.get("key")
        except (ValueError, AttributeError):
            action = key = None
        state, _ = self.board.current()
        if key is not None:
            # A remote-control key, for a screen published with the keys it takes.
            if not isinstance(key, str) or key not in (state.get("keys") or ()):
                return self._error(400, f"the screen takes no key {key!r}")
            self.board.keys.put(key)
            return self._send(202, b'{"queued": true}', "application/json")
        bound = state.get("actions") or {}
        if not isinstance(action, str) or action not in bound:
            return self._error(400, f"the screen has no action {action!r}")
        self.board.keys.put(action)
        self._send(202, b'{"queued": true}', "application/json")


class PreviewServer:
    def __init__(self, board, port=0):
        self.board = board
        self._httpd = _Server(("127.0.0.1", port), _Handler)
        self._httpd.board = board
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="preview-http", daemon=True)

    @property
    def url(self):
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}/"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
