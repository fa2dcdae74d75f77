"""The example HTTP host (examples/serve.py) on uvicorn at 127.0.0.1: the routes the admin page and
the middleware name, a folder ingested and searched, the cross-site rule on the host's own routes,
and an access log that holds no API key."""

import importlib.util
import logging
import socket
import threading
import time
from pathlib import Path

import httpx
import pytest

from vesk_retrieval import enterprise
from enterprise_support import PASSWORD, no_admin_password  # noqa: F401

SERVE = Path(__file__).resolve().parent.parent / "examples" / "serve.py"


def load_serve():
    spec = importlib.util.spec_from_file_location("vesk_example_serve", SERVE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def start(app, **options):
    """The app on uvicorn at 127.0.0.1, as the host runs it (make_server's options): (base URL,
    access log lines, stop)."""
    serve = load_serve()
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    server = serve.make_server(app, log_level="info", lifespan="off", **options)
    log = Lines()
    logging.getLogger("uvicorn.access").addHandler(log)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 30  # hang guard only
    while not server.started and time.monotonic() < deadline:
        time.sleep(0.01)

    def stop():
        server.should_exit = True
        thread.join(30)
        logging.getLogger("uvicorn.access").removeHandler(log)

    return f"http://127.0.0.1:{sock.getsockname()[1]}", log, stop


MAX_BODY = 1 << 16  # the hosts of these tests refuse bodies past 64 KiB


@pytest.fixture
def host(tmp_path):
    serve = load_serve()
    app = serve.build_app(tmp_path / "data", allow_roots=[tmp_path], max_body_bytes=MAX_BODY)
    boot = app.state.enterprise.bootstrap(PASSWORD)
    url, log, stop = start(app)
    with httpx.Client(base_url=url, timeout=60, headers={"X-API-Key": boot["api_key"]}) as client:
        yield client, boot, log, url
    stop()


def test_host_routes(host, tmp_path):
    client, boot, _, url = host
    assert httpx.get(f"{url}/health").json() == {"status": "ok", "chunks": 0}
    assert httpx.get(f"{url}/stats").status_code == 401
    assert list(client.get("/stats").json()) == ["chunks", "sources", "total_queries", "avg_latency_ms", "version",
                                                  "uptime_seconds", "reranker"]
    assert client.get("/admin/rt-stats").json()["enabled"] is False
    assert ".txt" in httpx.get(f"{url}/formats").json()["extensions"]

    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship in a leather book.\n")
    (folder / "b.txt").write_text("Bread dough rises slowly in a cool kitchen overnight.\n")
    r = client.post("/ingest", json={"path": str(folder), "source": "notes"})
    assert r.status_code == 200 and r.json()["chunks"] == 2
    hits = client.get("/search", params={"q": "lighthouse ship"}).json()["results"]
    assert hits and hits[0]["source"].endswith("a.txt:1")
    answer = client.post("/query", json={"query": "bread dough"}).json()
    assert answer["results"][0]["source"].endswith("b.txt:1") and answer["answer"].startswith("LLM not configured")
    assert [s["name"] for s in client.get("/sources").json()["sources"]] == ["notes"]
    metrics = client.get("/admin/rt-stats").json()
    # the anchors are built; the default road ranks by BM25 and never asks the RayProbe
    assert metrics["enabled"] is True and metrics["query_count"] == 0
    assert client.post("/config", json={"provider": "ollama", "model": "m", "api_key": "s"}).json() == {
        "provider": "ollama", "model": "m"}
    assert client.get("/stats").json()["total_queries"] == 2
    assert client.delete("/sources", params={"name": "notes"}).json() == {"removed": "notes"}
    assert client.get("/admin").headers["content-type"].startswith("text/html")


def test_host_writes_by_cookie_need_the_same_origin(host):
    client, _, _, url = host
    login = httpx.post(f"{url}/admin/login", json={"username": "admin", "password": PASSWORD})
    cookie = {"Cookie": f"vesk_session={login.cookies['vesk_session']}"}
    r = httpx.post(f"{url}/config", json={"provider": "ollama"}, headers={**cookie, "Origin": "http://evil.example"})
    assert (r.status_code, r.json()) == (403, {"error": "Cross-site request refused"})
    assert client.get("/config").json() == {}
    r = httpx.post(f"{url}/config", json={"provider": "ollama"}, headers={**cookie, "Origin": url})
    assert r.status_code == 200


def test_access_log_holds_no_key(host):
    client, boot, log, url = host
    key = boot["api_key"]
    assert httpx.get(f"{url}/stats", params={"api_key": key, "q": "x"}).status_code == 200
    deadline = time.monotonic() + 10  # hang guard only
    while not any("/stats" in line for line in log.lines) and time.monotonic() < deadline:
        time.sleep(0.01)
    lines = [line for line in log.lines if "/stats" in line]
    assert lines and all(key not in line for line in log.lines)
    assert "/stats?api_key=REDACTED&q=x" in lines[-1]
    assert enterprise._redact_target(f"/a?api_key={key}") == "/a?api_key=REDACTED"


@pytest.fixture
def provider(host, tmp_path):
    """A scripted provider on loopback answering "Dough rises overnight [1].", and a kitchen
    folder ingested for it to answer about."""
    import json

    from llm_servers import serve

    client = host[0]
    site, stop = serve()
    site.answer = lambda req: (200, "application/json", [json.dumps(
        {"choices": [{"message": {"content": "Dough rises overnight [1]."}}], "model": "m"})])
    folder = tmp_path / "kitchen"
    folder.mkdir()
    (folder / "b.txt").write_text("Bread dough rises slowly in a cool kitchen overnight.\n")
    assert client.post("/ingest", json={"path": str(folder), "source": "kitchen"}).status_code == 200
    yield site
    stop()


def test_query_answers_through_the_configured_provider(host, provider, tmp_path):
    """POST /config keeps the provider in the corpus store (the key sealed, never sent back);
    POST /query then answers from the ranked chunks with an inline citation."""
    client, _, _, _ = host
    site = provider
    assert client.post("/config", json={"model": "m"}).status_code == 400  # no provider
    saved = client.post("/config", json={"provider": "openai", "model": "m", "api_key": "sk-test-9",
                                         "base_url": site.url()})
    assert saved.json() == {"provider": "openai", "model": "m", "base_url": site.url()}
    assert client.get("/config").json() == saved.json()
    out = client.post("/query", json={"query": "bread dough"}).json()
    assert out["answer"].startswith("Dough rises overnight [")
    assert "b.txt" in out["answer"]  # the reference list names the cited chunk
    (request,) = site.requests
    assert request["headers"]["authorization"] == "Bearer sk-test-9"
    assert "Bread dough rises slowly" in request["raw"].decode()
    assert b"sk-test-9" not in (tmp_path / "data" / "corpus.db").read_bytes()


@pytest.mark.parametrize("change", [{"base_url": "elsewhere"}, {"provider": "openai", "base_url": "elsewhere"}],
                         ids=["new-address", "same-provider-new-address"])
def test_a_new_provider_address_does_not_inherit_the_stored_key(host, provider, change):
    """Pointing the provider elsewhere (an editor may) leaves the key given for the old address
    behind: a stored key is never sent to an address it was not given with."""
    client, _, _, _ = host
    assert client.post("/config", json={"provider": "openai", "model": "m", "api_key": "sk-admin-1",
                                        "base_url": "http://127.0.0.1:9/v1"}).status_code == 200
    editor = client.post("/admin/users", json={"username": "ed", "password": "pw", "role": "editor"}).json()
    key = client.post("/admin/api-keys", json={"user_id": editor["user_id"]}).json()["api_key"]
    new = {k: (provider.url() if v == "elsewhere" else v) for k, v in change.items()}
    assert client.post("/config", json=new, headers={"X-API-Key": key}).status_code == 200
    client.post("/query", json={"query": "bread dough"})
    assert provider.requests  # the provider at the new address was asked
    assert all("sk-admin-1" not in str(r["headers"]) + r["raw"].decode() for r in provider.requests)


# ---- what a single request or value may do ----

@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
def test_bodies_past_the_bound_are_413(host, chunked):
    client, _, _, url = host
    big = b'{"query": "' + b"x" * MAX_BODY + b'"}'
    content = iter([big[:100], big[100:]]) if chunked else big
    r = client.post("/query", content=content, headers={"Content-Type": "application/json"})
    assert (r.status_code, r.json()) == (413, {"detail": f"Request body larger than {MAX_BODY} bytes"})
    small = client.post("/query", json={"query": "x" * (MAX_BODY // 2)})
    assert small.status_code == 200
    # Without a credential the refusal is the access layer's, before any body is read.
    assert httpx.post(f"{url}/query", content=big, headers={"Content-Type": "application/json"}).status_code == 401


def test_the_provider_settings_refuse_text_that_cannot_be_stored(host):
    client, _, _, _ = host
    body = b'{"provider": "openai", "model": "sur\\udce9"}'
    r = client.post("/config", content=body, headers={"Content-Type": "application/json"})
    assert (r.status_code, r.json()) == (400, {"detail": "'model' holds text that cannot be stored as UTF-8"})
    assert client.get("/config").status_code == 200


def folders(tmp_path):
    """An allowed root with a folder, a hidden folder and a link out; a folder beside the root."""
    root, outside, sibling = tmp_path / "allowed", tmp_path / "other", tmp_path / "allowed-not"
    for d in (root / "notes", root / ".secret", outside, sibling):
        d.mkdir(parents=True)
        (d / "a.txt").write_text("A lighthouse keeper logs every passing ship.\n")
    (root / "link").symlink_to(outside)
    return root


INGEST = [
    ("inside", "allowed/notes", 200, None),
    ("the-root", "allowed", 200, None),
    ("outside", "other", 403, "'path' is not below a folder this host allows (--allow-root)"),
    ("dot-dot", "allowed/../other", 403, "'path' is not below a folder this host allows (--allow-root)"),
    ("link-out", "allowed/link", 403, "'path' is not below a folder this host allows (--allow-root)"),
    ("same-prefix", "allowed-not", 403, "'path' is not below a folder this host allows (--allow-root)"),
    ("hidden", "allowed/.secret", 403, "'path' names a hidden folder"),
    ("missing", "allowed/none", 400, "'path' must name a folder on this machine"),
]


@pytest.mark.parametrize("path,status,detail", [c[1:] for c in INGEST], ids=[c[0] for c in INGEST])
def test_ingest_reads_only_below_the_allowed_roots(tmp_path, path, status, detail):
    serve = load_serve()
    root = folders(tmp_path)
    app = serve.build_app(tmp_path / "data", allow_roots=[str(root)])
    key = app.state.enterprise.bootstrap(PASSWORD)["api_key"]
    url, _, stop = start(app)
    try:
        r = httpx.post(f"{url}/ingest", json={"path": str(tmp_path / path), "source": "s"},
                       headers={"X-API-Key": key}, timeout=60)
    finally:
        stop()
    assert r.status_code == status
    if detail:
        assert r.json() == {"detail": detail}


def test_ingest_without_an_allowed_root_is_off(tmp_path):
    serve = load_serve()
    root = folders(tmp_path)
    app = serve.build_app(tmp_path / "data")
    key = app.state.enterprise.bootstrap(PASSWORD)["api_key"]
    url, _, stop = start(app)
    try:
        r = httpx.post(f"{url}/ingest", json={"path": str(root / "notes")}, headers={"X-API-Key": key}, timeout=60)
    finally:
        stop()
    assert (r.status_code, r.json()) == (403, {"detail": serve.INGEST_OFF})
    assert "--allow-root DIR" in serve.INGEST_OFF


def readme_roles():
    """(method, path, role) of each request in the README's table of who may send what."""
    import re
    text = (SERVE.parent.parent / "README.md").read_text()
    section = text[text.index("### Serving the HTTP API"):]
    section = section[:section.index("\n## ")]
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 2 and "`" in cells[0]:
            for method, path in re.findall(r"`(GET|POST|DELETE) (/[\w/-]*)`", cells[0]):
                rows.append((method, path, cells[1]))
    return rows


def test_the_readme_says_who_may_send_each_request(host):
    """Each request of the README's table is refused by the access layer to every role below the
    one named, and let through for that role."""
    client, boot, _, url = host
    rows = readme_roles()
    assert ("GET", "/admin/rt-stats", "admin") in rows and len(rows) >= 12
    keys = {"admin": boot["api_key"]}
    for role in ("viewer", "editor"):
        user = client.post("/admin/users", json={"username": role, "password": "pw", "role": role}).json()
        keys[role] = client.post("/admin/api-keys", json={"user_id": user["user_id"]}).json()["api_key"]
    order = ["anyone", "viewer", "editor", "admin"]
    for method, path, needed in rows:
        for caller in order:
            headers = {"X-API-Key": keys[caller]} if caller != "anyone" else {}
            kw = {"json": {}} if method == "POST" else {}
            r = httpx.request(method, f"{url}{path}", headers=headers, timeout=60, **kw)
            refused = r.status_code in (401, 403) and "error" in r.json()
            assert refused == (order.index(caller) < order.index(needed)), (method, path, caller, r.status_code)


def test_the_icon_request_is_judged_like_any_other_once_it_carries_a_credential(host, tmp_path):
    """GET /favicon.ico without a credential is a browser's own request: 401 and no audit row. With a
    wrong or revoked key, in the header or the query, or a session that has ended, it is refused and
    audited exactly as /search is; with a valid key it is a handled request (404, audited)."""
    import sqlite3

    client, boot, _, url = host
    user = client.post("/admin/users", json={"username": "viv", "password": "pw", "role": "viewer"}).json()
    made = client.post("/admin/api-keys", json={"user_id": user["user_id"]}).json()
    assert client.delete(f"/admin/api-keys/{made['prefix']}").status_code == 200
    signed_in = httpx.post(f"{url}/admin/login", json={"username": "viv", "password": "pw"})
    ended = signed_in.cookies["vesk_session"]
    assert httpx.post(f"{url}/admin/logout", cookies={"vesk_session": ended},
                      headers={"Origin": url}).status_code == 200
    cases = {  # name: (headers, query, cookie, status)
        "none": ({}, {}, None, 401),
        "wrong-key": ({"X-API-Key": "vesk_defa_" + "x" * 43}, {}, None, 401),
        "revoked-key": ({"X-API-Key": made["api_key"]}, {}, None, 401),
        "wrong-key-in-query": ({}, {"api_key": "wrong"}, None, 401),
        "ended-session": ({}, {}, ended, 401),
        "valid-key": ({"X-API-Key": boot["api_key"]}, {}, None, 404),
    }

    def rows_of(path, headers, query, cookie):
        con = sqlite3.connect(tmp_path / "data" / "enterprise.db")
        (last,) = con.execute("SELECT COALESCE(MAX(id), 0) FROM audit_log").fetchone()
        cookies = {"vesk_session": cookie} if cookie else {}
        r = httpx.get(f"{url}{path}", headers=headers, params=query, cookies=cookies, timeout=60)
        rows = con.execute("SELECT action, resource, detail, username, user_id FROM audit_log WHERE id > ? "
                           "ORDER BY id", (last,)).fetchall()
        con.close()
        return r.status_code, rows

    for name, (headers, query, cookie, status) in cases.items():
        icon_status, icon_rows = rows_of("/favicon.ico", headers, query, cookie)
        assert icon_status == status, name
        if name == "none":
            assert icon_rows == [], name
            continue
        search_status, search_rows = rows_of("/search", headers, {**query, "q": "x"}, cookie)
        if status == 401:  # refused and audited exactly as /search refuses
            assert search_status == 401 and icon_rows == [("GET /favicon.ico", "", "unauthorized", "", "")], name
            assert [row[2:] for row in search_rows] == [row[2:] for row in icon_rows], name
        else:
            assert icon_rows == [("GET /favicon.ico", "/favicon.ico", "status=404", "admin", boot["user_id"])], name
