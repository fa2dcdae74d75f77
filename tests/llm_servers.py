"""A loopback server that speaks a language-model provider's wire format, for the _llm tests: it
records every request and answers with what the test scripted (whole bodies, streamed lines)."""

import json
import select
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Scripted:
    """answer(request) -> (status, content type, list of body pieces written one by one, with a
    flush; a callable piece is called with the handler instead, to wait or watch the client)."""

    def __init__(self, port):
        self.port = port
        self.requests = []  # dicts: path, headers (lower-cased names), body (parsed JSON), raw
        self.lock = threading.Lock()
        self.answer = lambda req: (200, "application/json", [b"{}"])
        self.client_gone = threading.Event()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait_for_hangup(self, handler, limit=10):
        """Blocks until the client closes the connection (or limit seconds as a hang guard)."""
        r, _, _ = select.select([handler.connection], [], [], limit)
        if r and handler.connection.recv(1) == b"":
            self.client_gone.set()


class _Handler(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True

    def do_POST(self):
        site = self.server.site
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        req = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "raw": raw,
               "body": json.loads(raw) if raw else None}
        with site.lock:
            site.requests.append(req)
        status, ctype, pieces = site.answer(req)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for piece in pieces:
                if callable(piece):
                    piece(self)
                    continue
                self.wfile.write(piece.encode() if isinstance(piece, str) else piece)
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            site.client_gone.set()

    def log_message(self, *args):
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def serve():
    """(site, stop): a started server and the function that stops it."""
    server = _Server(("127.0.0.1", 0), _Handler)
    server.site = Scripted(server.server_address[1])
    thread = threading.Thread(target=server.serve_forever, args=(0.02,), daemon=True)
    thread.start()

    def stop():
        server.shutdown()
        server.server_close()
    return server.site, stop
