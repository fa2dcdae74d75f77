"""The example HTTP host (examples/serve.py) on uvicorn at 127.0.0.1 against odd and hostile
requests: a body is bounded by the bytes received whatever its headers say."""

import json
import socket
import threading

import pytest

from corpus_fixtures import _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import no_admin_password  # noqa: F401
from test_enterprise_admin_host import MAX_BODY, host  # noqa: F401


def raw_post(url: str, key: str, headers: bytes, body: bytes) -> bytes:
    """The status line of a POST /query sent on a raw socket as written (headers a client library
    would not send together): the body goes from a thread of its own, so a refusal sent while it
    is still being written is read."""
    host_port = url.rsplit("/", 1)[1].split(":")
    sock = socket.create_connection((host_port[0], int(host_port[1])), timeout=60)
    head = (b"POST /query HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key.encode() + b"\r\n"
            b"Content-Type: application/json\r\nConnection: close\r\n" + headers + b"\r\n")

    def write():
        try:
            sock.sendall(head + body)
        except OSError:
            pass  # refused and closed before all was sent

    writer = threading.Thread(target=write)
    writer.start()
    answer = b""
    try:
        while data := sock.recv(65536):
            answer += data
    except ConnectionResetError:
        pass  # the host closed with the rest of the body unread, after its answer
    writer.join(60)
    sock.close()
    return answer.split(b"\r\n", 1)[0]


def chunked(body: bytes, piece: int = 4096) -> bytes:
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                    for i in range(0, len(body), piece)) + b"0\r\n\r\n"


BIG = json.dumps({"query": "ship " + "x" * 4 * MAX_BODY}).encode()
SMALL = json.dumps({"query": "ship"}).encode()
BODIES = [
    ("length-and-chunked", b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", chunked(BIG), 413),
    ("chunked", b"Transfer-Encoding: chunked\r\n", chunked(BIG), 413),
    ("declared", b"Content-Length: %d\r\n" % len(BIG), BIG, 413),
    ("small-length-and-chunked", b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", chunked(SMALL), 200),
    ("small-declared", b"Content-Length: %d\r\n" % len(SMALL), SMALL, 200),
]


@pytest.mark.parametrize("headers, body, status", [c[1:] for c in BODIES], ids=[c[0] for c in BODIES])
def test_a_body_is_bounded_by_the_bytes_received(host, headers, body, status):
    client, boot, _, url = host
    line = raw_post(url, boot["api_key"], headers, body)
    assert line.split(b" ")[1] == str(status).encode(), line

