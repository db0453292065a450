"""A forwarding HTTP proxy on 127.0.0.1, as a receiver's environment may name one in
HTTP_PROXY or HTTPS_PROXY.

A request in absolute form ("GET http://host:port/path HTTP/1.1") is sent on to its server on a
connection of its own and the answer relayed until that server hangs up; CONNECT opens a tunnel
(for https). With drip=S everything that goes back to the client, the tunnel's answer line and
a TLS handshake included, goes one byte every S seconds. stop() returns promptly even while an
answer drips, and a client that hangs up never makes it print a traceback.
"""

from __future__ import annotations

import socket
import socketserver
import threading
import urllib.parse
from typing import Optional


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, proxy):
        self.proxy = proxy
        super().__init__(("127.0.0.1", 0), _Handler)

    def handle_error(self, request, client_address):
        pass    # a client or a server that hangs up is all this can meet


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        proxy = self.server.proxy
        proxy._track(self.request)
        head = _read_head(self.request)
        if head is None:
            return
        line, rest = head
        method, target, _ = (line.split(" ", 2) + ["", ""])[:3]
        proxy._record(method, target)
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            upstream = socket.create_connection((host, int(port)), timeout=30)
            proxy._track(upstream)
            answer = b"HTTP/1.1 200 Connection established\r\n\r\n"
        else:
            url = urllib.parse.urlsplit(target)
            upstream = socket.create_connection((url.hostname, url.port or 80), timeout=30)
            proxy._track(upstream)
            path = url.path + ("?" + url.query if url.query else "")
            headers = [h for h in rest.split(b"\r\n") if h and not h.lower().startswith((b"proxy-", b"connection:"))]
            upstream.sendall(f"{method} {path} HTTP/1.1\r\n".encode("latin-1") + b"\r\n".join(headers)
                             + b"\r\nConnection: close\r\n\r\n")
            answer = b""
        with upstream:
            threading.Thread(target=_pump, args=(self.request, upstream, proxy), daemon=True).start()
            proxy._send(self.request, answer)
            while True:
                data = upstream.recv(65536)
                if not data or not proxy._send(self.request, data):
                    break


def _read_head(conn):
    """The request line and the raw header block, or None when the client hangs up first."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, _ = data.partition(b"\r\n\r\n")
    line, _, rest = head.partition(b"\r\n")
    return line.decode("latin-1"), rest


def _pump(client, upstream, proxy):
    """What the client sends after its head, on to the server (a tunnel's TLS handshake)."""
    try:
        while not proxy._stopping.is_set():
            data = client.recv(65536)
            if not data:
                break
            upstream.sendall(data)
    except OSError:
        pass


class Proxy:
    def __init__(self, drip: Optional[float] = None):
        self.drip = drip
        self.requests: list = []        # (method, target) as each arrived
        self._stopping = threading.Event()
        self._open: set = set()
        self._lock = threading.Lock()
        self._server: Optional[_Server] = None

    def start(self):
        self._server = _Server(self)
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                         name="Proxy", daemon=True).start()
        return self

    def stop(self):
        if self._server is None or self._stopping.is_set():
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            for conn in self._open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def _record(self, method, target):
        with self._lock:
            self.requests.append((method, target))

    def _track(self, conn):
        with self._lock:
            self._open.add(conn)

    def _send(self, conn, data):
        """Relays `data` to the client; False once the client or the proxy is gone."""
        try:
            if self.drip is None:
                conn.sendall(data)
                return not self._stopping.is_set()
            for i in range(len(data)):
                if self._stopping.wait(self.drip):
                    return False
                conn.sendall(data[i:i + 1])
            return True
        except OSError:
            return False
