"""The example HTTP host (examples/serve.py) on uvicorn at 127.0.0.1 against odd and hostile
requests: a body is bounded by the bytes received whatever its headers say, the client is the
socket's address unless proxies are named, a request the host cannot serve is a 4xx with its reason
and writes nothing, and a file whose chunks the store refuses is named while the rest is stored."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import httpx
import pytest

from corpus_fixtures import wait_for_background, _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import PASSWORD, no_admin_password  # noqa: F401
from test_enterprise_admin_host import MAX_BODY, SERVE, host, load_serve, start  # noqa: F401
from test_example_command_lines import CHATTY, chatty_folder, chatty_library, library_lines
from test_example_road import passed_over_folder

EXAMPLES = SERVE.parent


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


@pytest.mark.parametrize("allowed, seen", [(None, "127.0.0.1"), ("127.0.0.1", "203.0.113.9")],
                         ids=["by-default", "proxy-named"])
def test_the_client_is_the_socket_unless_its_proxy_is_named(tmp_path, allowed, seen):
    """A client naming itself in X-Forwarded-For is believed only when the host was told to believe
    its address: else any local client escapes what is kept per address (sign-in delays, the
    audit's ip) by sending a new one each time."""
    serve = load_serve()
    app = serve.build_app(tmp_path / "data")
    key = app.state.enterprise.bootstrap(PASSWORD)["api_key"]
    url, _, stop = start(app, forwarded_allow_ips=allowed)
    try:
        r = httpx.get(f"{url}/stats", headers={"X-API-Key": key, "X-Forwarded-For": "203.0.113.9"}, timeout=60)
    finally:
        stop()
    assert r.status_code == 200
    (row,) = app.state.enterprise.query_audit(action="GET /stats")
    assert row["ip"] == seen


@pytest.mark.parametrize("argv, proxy_headers", [([], False), (["--forwarded-allow-ips", "10.0.0.7"], True)])
def test_the_command_believes_forwarded_headers_only_when_told(tmp_path, monkeypatch, argv, proxy_headers):
    import uvicorn

    serve = load_serve()
    configs = []
    monkeypatch.setattr(uvicorn.Server, "run", lambda self: configs.append(self.config))
    assert serve.main(["--data-dir", str(tmp_path / "data"), *argv]) == 0
    (config,) = configs
    assert config.proxy_headers is proxy_headers
    if proxy_headers:
        assert config.forwarded_allow_ips == "10.0.0.7"


# ---- requests the host cannot serve ------------------------------------------------------------

@pytest.fixture
def held(host, tmp_path):
    """Two folders stored: notes/ (with a sub-folder) as "notes", kitchen/ as "kitchen"."""
    client = host[0]
    for rel, text in {"notes/a.txt": "The lighthouse keeper logs every passing ship.\n",
                      "notes/deep/b.txt": "A gull circles the lighthouse at dawn.\n",
                      "kitchen/c.txt": "Bread dough rises slowly overnight.\n"}.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    for name in ("notes", "kitchen"):
        assert client.post("/ingest", json={"path": str(tmp_path / name), "source": name}).status_code == 200
    return client


def stored(client) -> list:
    return sorted((s["name"], s["path"], s["chunks"]) for s in client.get("/sources").json()["sources"])


REFUSED = [
    ("query-lone-surrogate", "/query", '{"query": "ship \\ud800"}', 400,
     "'query' holds text that cannot be stored as UTF-8"),
    ("path-NUL", "/ingest", '{"path": "ROOT/no\\u0000tes"}', 400, "'path' holds a NUL character"),
    ("path-lone-surrogate", "/ingest", '{"path": "ROOT/no\\ud800tes"}', 400,
     "'path' holds a lone surrogate that no file name can hold"),
    ("source-lone-surrogate", "/ingest", '{"path": "ROOT/notes", "source": "n\\ud800"}', 400,
     "'source' holds text that cannot be stored as UTF-8"),
    ("folder-another-source-holds", "/ingest", '{"path": "ROOT/notes", "source": "again"}', 409,
     "source 'notes' already holds ROOT/notes: search it, or remove it first with DELETE /sources?name=notes"),
    ("folder-within-one-held", "/ingest", '{"path": "ROOT/notes/deep", "source": "deep"}', 409,
     "ROOT/notes/deep lies in ROOT/notes, which source 'notes' holds: remove it first with DELETE /sources?name=notes"),
    ("folder-holding-one-held", "/ingest", '{"path": "ROOT", "source": "all"}', 409,
     "ROOT holds ROOT/notes, which source 'notes' holds: remove it first with DELETE /sources?name=notes"),
    # the name's old folder stays until the new one can be stored
    ("name-kept-for-a-held-folder", "/ingest", '{"path": "ROOT/kitchen", "source": "notes"}', 409,
     "source 'kitchen' already holds ROOT/kitchen: search it, or remove it first with DELETE "
     "/sources?name=kitchen"),
]


@pytest.mark.parametrize("route, body, status, detail", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_request_the_host_cannot_serve_is_refused_with_its_reason(held, tmp_path, route, body, status, detail):
    root = str(tmp_path.resolve())
    before = stored(held)
    r = held.post(route, content=body.replace("ROOT", root), headers={"Content-Type": "application/json"})
    assert (r.status_code, r.json()) == (status, {"detail": detail.replace("ROOT", root)})
    assert stored(held) == before


def test_a_text_holding_a_lone_surrogate_is_stored_with_u_fffd(host, tmp_path):
    client = host[0]
    folder = tmp_path / "mixed"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    (folder / "bad.json").write_text('{"note": "a ship \\udcff in the night"}')  # JSON's escape of a lone surrogate
    (folder / "c.txt").write_text("Bread dough rises slowly overnight.\n")
    r = client.post("/ingest", json={"path": str(folder), "source": "mixed"})
    assert r.status_code == 200
    result = r.json()
    assert (result["chunks"], result["files"], result["skipped"]) == (3, 3, [])
    assert [(s["name"], s["chunks"]) for s in client.get("/sources").json()["sources"]] == [("mixed", 3)]
    hits = client.get("/search", params={"q": "ship"}).json()["results"]
    assert sorted(h["source"].rsplit("/", 1)[1] for h in hits) == ["a.txt:1", "bad.json:1"]


def test_a_reader_fault_is_a_500_naming_the_file_and_nothing_is_stored(host, tmp_path, monkeypatch):
    """A reader that raises ends the ingest: a 500 whose detail names the file and the error, and
    no source holding the part of the folder that had gone to the store before it."""
    from vesk_retrieval import chunker, readers

    def broken(path):
        raise RuntimeError("broken reader")

    monkeypatch.setitem(readers._READERS, ".md", broken)
    monkeypatch.setattr(chunker, "SINK_RECORDS", 1)
    client = host[0]
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    (folder / "b.md").write_text("A gull circles the lighthouse at dawn.\n")
    (folder / "c.txt").write_text("A ship in a bottle stands on the shelf.\n")
    r = client.post("/ingest", json={"path": str(folder), "source": "notes"})
    assert (r.status_code, r.json()) == (
        500, {"detail": f"reading {folder.resolve() / 'b.md'} failed: RuntimeError: broken reader"})
    assert stored(client) == []
    assert client.get("/search", params={"q": "ship"}).json()["results"] == []


def test_a_file_name_that_is_not_utf8_reaches_the_answers(host, tmp_path):
    """A folder's file whose name is not UTF-8 is stored by its bytes; the answers that name it
    (ingest, search) carry it as the JSON escape of os.fsdecode's str, which a client's
    json.loads and os.fsencode turn back into the file's bytes."""
    import os

    client = host[0]
    folder = tmp_path / "latin"
    folder.mkdir()
    name = os.fsdecode(b"caf\xe9.txt")
    (folder / name).write_text("The lighthouse keeper logs every passing ship.\n")
    r = client.post("/ingest", json={"path": str(folder), "source": "latin"})
    assert r.status_code == 200 and r.json()["chunks"] == 1
    r = client.get("/search", params={"q": "ship"})
    assert r.status_code == 200
    (hit,) = r.json()["results"]
    assert os.fsencode(hit["source"].rsplit("/", 1)[1]) == b"caf\xe9.txt:1"


def test_the_answer_counts_what_the_walk_passed_over(host, tmp_path):
    r = host[0].post("/ingest", json={"path": str(passed_over_folder(tmp_path)), "source": "project"})
    assert r.status_code == 200
    assert (r.json()["files"], r.json()["passed_over"]) == (
        2, {"files": 4, "folders": 2, "suffixes": {"": 3, ".xyz": 1}, "folder_names": {".cache": 1, "dist": 1}})


# ---- the host as a command ---------------------------------------------------------------------

class Serving:
    """examples/serve.py run as a command on a port of its own, its output lines kept as they come."""

    def __init__(self, *argv, env=None, key_shown=True):
        self.out, self.err = [], []
        self.process = subprocess.Popen([sys.executable, str(SERVE), "--port", "0", *argv], text=True,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env={**os.environ, "VESK_ADMIN_PASSWORD": PASSWORD, **(env or {})})
        for stream, lines in ((self.process.stdout, self.out), (self.process.stderr, self.err)):
            threading.Thread(target=lambda s=stream, kept=lines: kept.extend(iter(s.readline, "")), daemon=True).start()
        self.url = self.wait_for(self.err, "Uvicorn running on ").split("running on ")[1].split()[0]
        self.key = self.wait_for(self.out, "  Bootstrapped: ").split("API key ")[1].split()[0] if key_shown else None
        self.client = httpx.Client(base_url=self.url, timeout=60, headers={"X-API-Key": self.key} if self.key else {})

    def wait_for(self, lines: list, part: str, timeout: float = 120) -> str:
        """The first line holding part, once it came."""
        deadline = time.monotonic() + timeout  # a hang guard only
        while time.monotonic() < deadline:
            found = [ln for ln in list(lines) if part in ln]
            if found:
                return found[0].rstrip("\n")
            assert self.process.poll() is None, "".join(self.err)
            time.sleep(0.05)
        raise AssertionError(f"no line {part!r} in {lines}")

    def stop(self) -> int:
        self.client.close()
        self.process.send_signal(signal.SIGINT)  # Ctrl-C
        status = self.process.wait(120)
        self.process.stdout.close()
        self.process.stderr.close()
        return status


def test_the_host_watches_its_folder_sources(tmp_path):
    """Started with a watch interval, the host keeps its folder sources in step: a file added after
    the ingest is found without another ingest; Ctrl-C stops it cleanly with the watcher running."""
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    host = Serving("--data-dir", str(tmp_path / "data"), "--allow-root", str(tmp_path), "--watch-interval", "1")
    try:
        started = host.wait_for(host.out, "  Auto-refresh watcher started")
        assert started == "  Auto-refresh watcher started (interval=1s)"
        assert host.client.post("/ingest", json={"path": str(folder), "source": "notes"}).json()["files"] == 1
        (folder / "b.txt").write_text("A gull circles the quay at dawn.\n")
        host.wait_for(host.out, "  Auto-refresh [notes]: 1 new, 0 changed, 0 deleted")
        deadline = time.monotonic() + 60  # a hang guard only
        while not host.client.get("/search", params={"q": "gull"}).json()["results"] and time.monotonic() < deadline:
            time.sleep(0.2)
        (hit,) = host.client.get("/search", params={"q": "gull"}).json()["results"]
        assert hit["source"] == f"{folder.resolve() / 'b.txt'}:1"
    finally:
        status = host.stop()
    assert status == 128 + signal.SIGINT and not [ln for ln in host.err if "Traceback" in ln], "".join(host.err)


def watched_host(tmp_path, allowed):
    """(serve, the store of an HTTP host on uvicorn allowing the folders below `allowed`, a client
    of its administrator, stop); its watcher's polls are made by the test, one at a time."""
    serve = load_serve()
    app = serve.build_app(tmp_path / "data", allow_roots=allowed, watch_interval=0)
    key = app.state.enterprise.bootstrap(PASSWORD)["api_key"]
    url, _, stop = start(app)
    return serve, app.state.store, httpx.Client(base_url=url, timeout=60, headers={"X-API-Key": key}), stop


def polls_say(store, capsys, polls=3) -> list[str]:
    capsys.readouterr()
    for _ in range(polls):
        store._poll_watched_sources()
    return capsys.readouterr().out.splitlines()


def test_a_host_says_once_why_it_does_not_read_a_folder_source(tmp_path, capsys):
    """Without --allow-root no folder source is read: each is said once, not at every poll, and said
    again when the reason changes (its folder gone); its chunks stay."""
    from vesk_retrieval import chunker
    from vesk_retrieval.corpus_keeper import CorpusKeeper

    tmp_path = tmp_path.resolve()
    road = load_serve().road
    folders, stored = {}, CorpusKeeper(str(tmp_path / "data"))
    for name in ("logs", "notes"):  # as the command line stores them
        folders[name] = tmp_path / name
        folders[name].mkdir()
        (folders[name] / "a.txt").write_text(f"The keeper's {name} of every passing ship.\n")
        road.ingest(stored, chunker, str(folders[name]), name)
    wait_for_background()
    serve, store, client, stop = watched_host(tmp_path, [])
    try:
        assert polls_say(store, capsys) == [f"  Auto-refresh [{name}]: not read: {serve.INGEST_OFF}"
                                            for name in ("logs", "notes")]
        (folders["notes"] / "a.txt").unlink()
        folders["notes"].rmdir()
        assert polls_say(store, capsys) == [f"  Auto-refresh [notes]: not read: {folders['notes']} does not exist"]
        assert polls_say(store, capsys) == []
        assert {s["name"]: s["chunks"] for s in client.get("/sources").json()["sources"]} == {"logs": 1, "notes": 1}
    finally:
        client.close()
        stop()


def test_after_an_ingest_the_files_read_without_text_are_not_new(tmp_path, capsys):
    """The files POST /ingest read and took nothing from (an empty file, a picture without words)
    give the watcher's first poll nothing to say."""
    from PIL import Image

    tmp_path = tmp_path.resolve()
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    (folder / "empty.txt").write_text("")
    Image.new("RGB", (64, 64), "white").save(folder / "white.png")
    _, store, client, stop = watched_host(tmp_path, [str(tmp_path)])
    try:
        r = client.post("/ingest", json={"path": str(folder), "source": "notes"}).json()
        assert sorted(s["path"] for s in r["skipped"]) == [str(folder / "empty.txt"), str(folder / "white.png")]
        assert polls_say(store, capsys) == []
        (folder / "b.txt").write_text("A gull circles the quay at dawn.\n")
        said = polls_say(store, capsys, 1)
        assert (said[0], said[-1]) == ("  Auto-refresh [notes]: 1 new, 0 changed, 0 deleted",
                                       "    Refreshed: +1 -0 chunks")
    finally:
        client.close()
        stop()


@pytest.mark.parametrize("body", [{"provider": "bogus"}, {"provider": "OpenAI", "model": "m"}], ids=["unknown", "case"])
def test_a_provider_that_does_not_exist_is_not_saved(host, body):
    client = host[0]
    assert client.post("/config", json={"provider": "ollama", "model": "m1"}).status_code == 200
    r = client.post("/config", json=body)
    assert (r.status_code, r.json()) == (400, {"detail": "'provider' must be one of local, ollama, openai, "
                                                         "anthropic, groq"})
    assert client.get("/config").json() == {"provider": "ollama", "model": "m1"}


SETTINGS_REFUSED = [
    ("temperature-text", b'{"provider": "ollama", "temperature": "hot"}', "temperature"),
    ("temperature-negative", b'{"provider": "ollama", "temperature": -0.5}', "temperature"),
    ("temperature-too-high", b'{"provider": "ollama", "temperature": 2.5}', "temperature"),
    ("temperature-nan", b'{"provider": "ollama", "temperature": NaN}', "temperature"),
    ("temperature-infinite", b'{"provider": "ollama", "temperature": Infinity}', "temperature"),
    ("temperature-boolean", b'{"provider": "ollama", "temperature": true}', "temperature"),
    ("temperature-list", b'{"provider": "ollama", "temperature": [0.2]}', "temperature"),
    ("max-tokens-zero", b'{"provider": "ollama", "max_tokens": 0}', "max_tokens"),
    ("max-tokens-negative", b'{"provider": "ollama", "max_tokens": -5}', "max_tokens"),
    ("max-tokens-fraction", b'{"provider": "ollama", "max_tokens": 1.5}', "max_tokens"),
    ("max-tokens-text", b'{"provider": "ollama", "max_tokens": "512"}', "max_tokens"),
    ("max-tokens-boolean", b'{"provider": "ollama", "max_tokens": true}', "max_tokens"),
    ("max-tokens-huge", b'{"provider": "ollama", "max_tokens": 1' + b"0" * 40 + b'}', "max_tokens"),
    ("model-number", b'{"provider": "ollama", "model": 5}', "model"),
    ("base-url-list", b'{"provider": "ollama", "base_url": ["http://127.0.0.1"]}', "base_url"),
    ("base-url-scheme", b'{"provider": "openai", "base_url": "ftp://127.0.0.1/v1"}', "base_url"),
    ("api-key-number", b'{"provider": "openai", "api_key": 12345}', "api_key"),
    ("api-key-over-http", b'{"provider": "openai", "api_key": "sk-9", "base_url": "http://10.0.0.1/v1"}', "API key"),
]


@pytest.mark.parametrize("body, field", [c[1:] for c in SETTINGS_REFUSED], ids=[c[0] for c in SETTINGS_REFUSED])
def test_a_setting_no_answer_could_use_is_refused_and_not_saved(host, body, field):
    """A value of the wrong type or out of range would break every later answer: 400 naming the
    setting, and the configuration stored before stays."""
    client = host[0]
    assert client.post("/config", json={"provider": "ollama", "model": "m1"}).status_code == 200
    r = client.post("/config", content=body, headers={"Content-Type": "application/json"})
    assert r.status_code == 400 and field in r.json()["detail"], r.text
    assert "sk-9" not in r.text and "12345" not in r.text
    assert client.get("/config").json() == {"provider": "ollama", "model": "m1"}


@pytest.mark.parametrize("body", [
    {"provider": "ollama", "temperature": 0.2, "max_tokens": 512},
    {"provider": "ollama", "temperature": 0, "max_tokens": 1},
    {"provider": "ollama", "temperature": 2, "max_tokens": None},
    {"provider": "local", "model": None, "base_url": None, "temperature": 1},
    {"provider": "openai", "model": "m", "base_url": "https://api.example.com/v1"},
], ids=["typical", "lowest", "highest", "local-without-model", "openai"])
def test_settings_an_answer_can_use_are_saved(host, body):
    client = host[0]
    r = client.post("/config", json=body)
    assert (r.status_code, r.json()) == (200, body)
    assert client.get("/config").json() == body


@pytest.mark.parametrize("route", ["POST /query", "command line"])
def test_a_stored_setting_no_answer_can_use_is_said_as_such(host, tmp_path, route):
    """A configuration stored before its values were checked (an older version's) gives an answer
    that says which setting is wrong, never a cast error."""
    client, _, _, _ = host
    folder = tmp_path / "kitchen"
    folder.mkdir()
    (folder / "b.txt").write_text("Bread dough rises slowly in a cool kitchen overnight.\n")
    assert client.post("/ingest", json={"path": str(folder), "source": "kitchen"}).status_code == 200
    from vesk_retrieval.corpus_keeper import CorpusKeeper
    CorpusKeeper(str(tmp_path / "data")).set_llm_config({"provider": "ollama", "temperature": "hot"})
    if route == "POST /query":
        answer = client.post("/query", json={"query": "bread dough"}).json()["answer"]
    else:
        run = subprocess.run([sys.executable, str(EXAMPLES / "ingest_and_search.py"), "--no-ingest", "bread dough",
                              "--data-dir", str(tmp_path / "data")], capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        answer = run.stdout.splitlines()[-1].strip()
    assert answer.startswith("No answer: ") and "temperature" in answer and "cast" not in answer, answer


def test_the_libraries_warn_once_per_kind(tmp_path):
    """The HTTP host keeps the libraries' log lines as the command does, over an ingest and the
    searches after it (which read the files again for their lines)."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(CHATTY)  # the reader, patched in the host's process
    folder = chatty_folder(tmp_path)
    host = Serving("--data-dir", str(tmp_path / "data"), "--allow-root", str(tmp_path), "--watch-interval", "0",
                   env=chatty_library(tmp_path, site))
    try:
        r = host.client.post("/ingest", json={"path": str(folder), "source": "notes"})
        assert r.json()["skipped"] == [{"path": str(folder.resolve() / "blank.txt"), "reason": "no text"}]
        assert len(host.client.get("/search", params={"q": "ship"}).json()["results"]) == 10
    finally:
        assert host.stop() == 128 + signal.SIGINT
    assert library_lines("".join(host.out + host.err)) == [1, 1, 0]


def test_the_start_up_line_is_the_address_a_person_signs_in_at(tmp_path):
    """At the first start the line holds the administrator's new key, as the README says to open
    it; the page it names answers a browser (no credential but the key in the address) with the
    sign-in page, not a JSON 401. At a later start the key is the user's own."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = str(sock.getsockname()[1])
    sock.close()
    argv = ("--data-dir", str(tmp_path / "data"), "--port", port, "--watch-interval", "0")
    host = Serving(*argv)
    try:
        line = host.wait_for(host.out, "Sign in")
        assert line == (f"  Sign in: open http://127.0.0.1:{port}/admin?api_key={host.key} as admin (then the "
                        f"session cookie opens http://127.0.0.1:{port}/admin)")
        page = httpx.get(line.split()[3], timeout=60)
        assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    finally:
        host.stop()
    host = Serving(*argv, key_shown=False)
    try:
        assert host.wait_for(host.out, "Sign in") == (
            f"  Sign in: open http://127.0.0.1:{port}/admin?api_key=YOUR_API_KEY with a key of yours (then the "
            f"session cookie opens http://127.0.0.1:{port}/admin)")
    finally:
        host.stop()


# ---- a folder exchanged for a link while it is checked and read ---------------------------------

def exchange(a, b):
    """renameat2(RENAME_EXCHANGE): the two names swap what they name, atomically."""
    import ctypes
    import os

    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    if libc.renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), str(a))


def test_no_file_from_outside_the_allowed_root_is_stored_while_its_folders_are_exchanged(tmp_path):
    """The ingested folder, and a folder inside it, are exchanged for links to a folder outside the
    allowed root again and again while it is ingested over and over: every answer stores files of
    the folder itself or refuses, and no path or text from outside is ever stored."""
    import os
    import time

    from test_enterprise_admin_host import load_serve, start

    allowed, outside = tmp_path / "allowed", tmp_path / "outside"
    docs = allowed / "docs"
    for base, word in ((docs, "inside"), (outside, "outside")):
        (base / "sub").mkdir(parents=True)
        (base / "a.txt").write_text(f"The {word} lighthouse keeper logs every ship.\n")
        (base / "sub" / "b.md").write_text(f"A gull circles the {word} lighthouse.\n")
        (base / "c.csv").write_text(f"where,what\n{word},lighthouse\n")
    (allowed / "swap").symlink_to(outside)  # exchanged with docs
    (docs / ".swap").symlink_to(outside / "sub")  # exchanged with docs/sub (a hidden name: never walked)

    serve = load_serve()
    app = serve.build_app(tmp_path / "data", allow_roots=[str(allowed)])
    key = app.state.enterprise.bootstrap(PASSWORD)["api_key"]
    url, _, stop = start(app)
    store = app.state.store
    exchanges, done = [0], threading.Event()

    def exchanger():
        while not done.is_set():
            for a, b in ((docs, allowed / "swap"), (docs / "sub", docs / ".swap")):
                exchange(a, b)
                exchange(a, b)  # and back, so the next pair finds both names as they were
                exchanges[0] += 2

    thread = threading.Thread(target=exchanger, daemon=True)
    statuses = []
    deadline = time.monotonic() + 600  # a hang guard only
    try:
        thread.start()
        with httpx.Client(base_url=url, timeout=60, headers={"X-API-Key": key}) as client:
            while (len(statuses) < 30 or exchanges[0] < 200) and time.monotonic() < deadline:
                r = client.post("/ingest", json={"path": str(docs), "source": "docs"})
                statuses.append(r.status_code)
                assert r.status_code in (200, 400, 403, 409), r.text
                rows = store._db.execute("SELECT source_file, text FROM chunks").fetchall()
                assert [p for p, _ in rows if not p.startswith(str(docs) + os.sep)] == []
                assert [t for _, t in rows if "outside" in t] == []
            done.set()
            thread.join(60)
            r = client.post("/ingest", json={"path": str(docs), "source": "docs"})
    finally:
        done.set()
        stop()
    assert exchanges[0] >= 200 and len(statuses) >= 30
    assert r.status_code == 200 and r.json()["files"] == 3  # with the folder left alone, all of it
