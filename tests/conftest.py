"""Fixtures shared by the test modules: a small web site served on 127.0.0.1."""

import contextlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

MB = 1048576


class Site:
    """Routes of the test server: path (with query) -> handler(request)."""

    def __init__(self, port):
        self.port = port
        self.routes = {}
        self.requests = []  # (path, User-Agent) in arrival order
        self.stop = threading.Event()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def page(self, path, body, ctype="text/html; charset=utf-8", status=200, headers=()):
        if isinstance(body, str):
            body = body.encode()
        all_headers = ([("Content-Type", ctype)] if ctype is not None else []) + list(headers)
        self.routes[path] = lambda h: respond(h, status, all_headers, body)

    def redirect(self, path, location, status=302):
        self.routes[path] = lambda h: respond(h, status, [("Location", location)], b"")

    def slow(self, path, seconds):
        def handler(h):
            self.stop.wait(seconds)
            respond(h, 200, [("Content-Type", "text/plain")], b"late")
        self.routes[path] = handler

    def sized(self, path, n):
        def handler(h):
            h.send_response(200)
            h.send_header("Content-Type", "application/octet-stream")
            h.send_header("Content-Length", str(n))
            h.end_headers()
            chunk = b"a" * MB
            left = n
            try:
                while left:
                    h.wfile.write(chunk[:min(left, MB)])
                    left -= min(left, MB)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client stopped reading at the cap
        self.routes[path] = handler

    def hits(self, path):
        return sum(1 for p, _ in self.requests if p == path)


def respond(h, status, headers, body):
    h.send_response(status)
    for k, v in headers:
        h.send_header(k, v)
    h.send_header("Content-Length", str(len(body)))
    h.end_headers()
    h.wfile.write(body)


class _Handler(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True  # headers and body in separate writes would wait for ACKs

    def do_GET(self):
        site = self.server.site
        site.requests.append((self.path, self.headers.get("User-Agent")))
        route = site.routes.get(self.path)
        if route is None:
            self.send_error(404)
            return
        route(self)

    def log_message(self, *args):
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


@contextlib.contextmanager
def _serving():
    server = _Server(("127.0.0.1", 0), _Handler)
    server.site = Site(server.server_address[1])
    thread = threading.Thread(target=server.serve_forever, args=(0.02,), daemon=True)
    thread.start()
    yield server.site
    server.site.stop.set()
    server.shutdown()
    server.server_close()


@pytest.fixture
def site():
    with _serving() as s:
        yield s


@pytest.fixture
def other_site():
    """A second server on 127.0.0.1: another host to a crawler, which tells hosts by their port too."""
    with _serving() as s:
        yield s


