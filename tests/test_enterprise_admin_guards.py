"""What one request may not cost the host, through the real stack (httpx against uvicorn on
127.0.0.1): its last administrator, a key it made, a guessing rate bound by spreading guesses over
addresses, or a corpus replaced under an ingest."""

import fcntl
import hashlib
import io
import json
import secrets
import sqlite3
import threading
import time
import urllib.parse
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest

from vesk_retrieval import enterprise
from enterprise_support import PASSWORD, booted, make_corpus, no_admin_password, store  # noqa: F401
from test_enterprise_admin import admin, server  # noqa: F401

LAST_ADMIN = ("The last administrator cannot be deleted or given another role: make another user an "
              "administrator first")
WRITES_RUNNING = ("Restore refused: an ingest or another write to the corpus is running; try again when it has "
                  "finished")
ZIP = {"Content-Type": "application/zip"}


def data_dir(admin):
    return Path(admin.store._data_dir)


# ---- the last administrator ----

@pytest.mark.parametrize("method,body", [("DELETE", None), ("PATCH", {"role": "editor"}), ("PATCH", {"role": "viewer"})],
                         ids=["delete", "to-editor", "to-viewer"])
@pytest.mark.parametrize("by", ["key", "session"])
def test_the_last_administrator_cannot_remove_itself(admin, method, body, by):
    uid = admin.boot["user_id"]
    kw = {"json": body} if body is not None else {}
    if by == "key":
        r = admin.call(method, f"/admin/users/{uid}", **kw)
    else:
        r = admin.call(method, f"/admin/users/{uid}", key=False, cookie=admin.login(), origin=admin.server.url, **kw)
    assert (r.status_code, r.json()) == (409, {"detail": LAST_ADMIN})
    # The host stays administered, by the key and by the password.
    assert admin.store._user_role(uid) == "admin"
    assert admin.call("GET", "/admin/users").status_code == 200
    assert admin.login()


def test_with_a_second_administrator_either_may_go(admin):
    second = admin.call("POST", "/admin/users", json={"username": "second", "password": "pw", "role": "admin"}).json()
    uid = admin.boot["user_id"]
    assert admin.call("PATCH", f"/admin/users/{second['user_id']}", json={"role": "viewer"}).status_code == 200
    assert admin.call("PATCH", f"/admin/users/{uid}", json={"role": "viewer"}).status_code == 409
    assert admin.call("PATCH", f"/admin/users/{second['user_id']}", json={"role": "admin"}).status_code == 200
    assert admin.call("DELETE", f"/admin/users/{second['user_id']}").json() == {"deleted": second["user_id"]}


@pytest.mark.parametrize("how", ["delete", "demote"])
def test_two_administrators_removed_at_once_leave_one(booted, how):
    """Each removal counts the administrators and changes the row in one step: two sent at once
    cannot both see the other still there."""
    store, boot = booted
    second = store.create_user("second", "pw", "admin")
    start = threading.Barrier(2)

    def attempt(uid):
        start.wait()
        try:
            store.delete_user(uid) if how == "delete" else store.update_user_role(uid, "editor")
            return "removed"
        except enterprise._LastAdministratorError:
            return "refused"

    with ThreadPoolExecutor(2) as pool:
        assert sorted(pool.map(attempt, [boot["user_id"], second["user_id"]])) == ["refused", "removed"]
    assert [u["role"] for u in store.list_users()].count("admin") == 1


def test_a_restore_of_users_without_an_administrator_is_refused(admin, tmp_path):
    (tmp_path / "other").mkdir()
    other = enterprise.EnterpriseDB(tmp_path / "other")
    other.create_org("default", "Default")
    other.create_user("vic", "pw", "viewer")
    archive = other.create_backup()
    r = admin.call("POST", "/admin/restore", content=archive, headers=ZIP)
    assert (r.status_code, r.json()) == (400, {"detail": "Backup archive refused: its users hold no administrator: "
                                                         "enterprise.db"})
    assert [u["username"] for u in admin.store.list_users()] == ["admin"]
    assert admin.login()


# ---- keys of any organisation ----

ORGS = ["a/b/c", "東京", "Zürich", "..", "x%2Fy ?#"]


@pytest.mark.parametrize("org", ORGS, ids=["slashes", "cjk", "latin-1", "dots", "url-signs"])
def test_a_new_key_of_any_organisation_travels_in_the_header_and_is_revoked_by_its_route(admin, org):
    assert admin.call("POST", "/admin/orgs", json={"org_id": org}).status_code == 200
    new = admin.call("POST", "/admin/api-keys", json={"org_id": org}).json()
    assert new["api_key"].isascii()
    assert admin.call("GET", "/admin/me", key=new["api_key"]).status_code == 200
    assert admin.call("DELETE", f"/admin/api-keys/{new['prefix']}").json() == {"revoked": new["prefix"]}
    assert admin.call("GET", "/admin/me", key=new["api_key"]).status_code == 401
    assert [k["revoked"] for k in admin.store.list_api_keys(org)] == [True]


def old_key(admin, org):
    """A key on file as the store made them before keys became ASCII: the organisation id's first
    four characters as they stand."""
    raw = "vesk_" + org[:4] + "_" + secrets.token_urlsafe(32)
    con = sqlite3.connect(data_dir(admin) / "enterprise.db")
    with con:
        con.execute("INSERT OR IGNORE INTO organizations VALUES (?, ?, ?)", (org, org, "2026-01-01T00:00:00+00:00"))
        con.execute("INSERT INTO api_keys (key_hash, key_prefix, org_id, user_id, name, created_at) "
                    "VALUES (?, ?, ?, ?, 'old', '2026-01-01T00:00:00+00:00')",
                    (hashlib.sha256(raw.encode()).hexdigest(), raw[:16], org, admin.boot["user_id"]))
    con.close()
    return raw


# (organisation, how the client encodes the header, how the prefix goes into the path)
OLD_KEYS = [
    ("a/b/c", "ascii", "as-is"),
    ("a/b/c", "ascii", "quoted"),
    ("東京", "utf-8", "as-is"),
    ("Zürich", "utf-8", "quoted"),
    ("Zürich", "latin-1", "as-is"),
]


@pytest.mark.parametrize("org,encoding,path", OLD_KEYS, ids=["-".join(c) for c in OLD_KEYS])
def test_keys_made_before_still_work_from_the_header_and_are_revoked_by_their_route(admin, org, encoding, path):
    raw = old_key(admin, org)
    header = raw.encode(encoding)  # the bytes on the wire, whatever the client chose
    assert admin.client.get("/admin/me", headers={"X-API-Key": header}).status_code == 200
    assert admin.call("GET", "/admin/me", key=False, params={"api_key": raw}).status_code == 200
    prefix = raw[:16]
    target = prefix if path == "as-is" else urllib.parse.quote(prefix, safe="")
    assert admin.call("DELETE", f"/admin/api-keys/{target}").json() == {"revoked": prefix}
    assert admin.client.get("/admin/me", headers={"X-API-Key": header}).status_code == 401


# ---- guesses on one name ----

def test_guesses_on_one_name_sent_at_once_from_many_addresses_wait_their_turns(admin):
    """Five typing mistakes are free. Three wrong passwords then sent at once, each from an address
    of its own, are judged one after another: the last answer comes no sooner than their delays
    added up (1 + 2 + 4 s) after the last free attempt was sent."""
    def attempt(address):
        with httpx.Client(transport=httpx.HTTPTransport(local_address=address), base_url=admin.server.url,
                          timeout=60) as client:
            return client.post("/admin/login", json={"username": "admin", "password": "wrong"}).status_code

    for i in range(4):
        assert attempt(f"127.0.0.{10 + i}") == 401
    sent = time.monotonic()
    assert attempt("127.0.0.14") == 401
    with ThreadPoolExecutor(3) as pool:
        assert list(pool.map(attempt, ["127.0.0.20", "127.0.0.21", "127.0.0.22"])) == [401] * 3
    assert time.monotonic() - sent >= 1 + 2 + 4
    addresses = {e["ip"] for e in admin.store.query_audit(action="POST /admin/login", limit=50)}
    assert len(addresses) == 8  # eight clients, as the server saw them


# ---- restore beside the corpus store's writes ----

class Ingest:
    """The corpus store's writers' share of the data directory's write lock, held from Python."""

    def __init__(self, folder):
        self.file = open(folder / ".write.lock", "a")
        fcntl.flock(self.file, fcntl.LOCK_SH)

    def end(self):
        self.file.close()


def corpus_files(folder):
    return {n: (folder / n).read_bytes() for n in ("corpus.db", "sources.json")}


def test_a_restore_during_an_ingest_is_409_and_changes_nothing(admin, monkeypatch):
    folder = data_dir(admin)
    make_corpus(folder)
    archive = admin.call("POST", "/admin/backup").content
    (folder / "sources.json").write_text('{"docs": {"files": 9000}}')
    token = admin.login()
    before = corpus_files(folder)
    monkeypatch.setattr(enterprise, "_RESTORE_WRITE_WAIT", 0.3)
    ingest = Ingest(folder)
    try:
        r = admin.call("POST", "/admin/restore", content=archive, headers=ZIP)
        assert (r.status_code, r.json()) == (409, {"detail": WRITES_RUNNING})
        assert corpus_files(folder) == before
        assert token in enterprise._sessions
        assert not [p.name for p in folder.iterdir() if p.name.startswith(".restore")]
    finally:
        ingest.end()
    r = admin.call("POST", "/admin/restore", content=archive, headers=ZIP)
    assert (r.status_code, r.json()) == (200, {"restored": ["corpus.db", "enterprise.db", "sources.json"]})
    assert (folder / "sources.json").read_bytes() != before["sources.json"]


def test_a_restore_waits_for_the_ingest_while_the_host_serves_others(admin, monkeypatch):
    """The restore waits on a worker thread: the host answers other requests meanwhile, and the
    restore goes ahead once the ingest ends."""
    folder = data_dir(admin)
    make_corpus(folder)
    archive = admin.call("POST", "/admin/backup").content
    monkeypatch.setattr(enterprise, "_RESTORE_WRITE_WAIT", 60.0)
    ingest = Ingest(folder)
    with ThreadPoolExecutor(1) as pool:
        try:
            restore = pool.submit(admin.call, "POST", "/admin/restore", content=archive, headers=ZIP)
            deadline = time.monotonic() + 30  # hang guard only
            while not any(p.name.startswith(".restore") for p in folder.iterdir()) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert admin.call("GET", "/admin/stats").status_code == 200
            assert not restore.done()
        finally:
            ingest.end()
        assert restore.result().status_code == 200


@pytest.mark.parametrize("members", [{}, {"sources.json": b"{}"}], ids=["empty", "manifest-only"])
def test_an_archive_without_the_users_keeps_the_sessions(admin, members):
    token = admin.login()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    r = admin.call("POST", "/admin/restore", content=buf.getvalue(), headers=ZIP)
    assert (r.status_code, r.json()) == (200, {"restored": list(members)})
    assert admin.call("GET", "/admin/me", key=False, cookie=token).json()["username"] == "admin"


def test_a_real_batched_ingest_keeps_a_restore_out_until_it_closes(tmp_path, monkeypatch):
    """The corpus store's own writers take the lock (the tests above hold it from Python): an open
    batched add keeps out a restore of the same folder reached by another spelling; once closed,
    the restore goes ahead and the store's files are the archive's."""
    from vesk_retrieval.corpus_keeper import CorpusKeeper

    def rec(name, i):
        return {"doc_id": f"{name}:{i}", "title": name, "text": f"text {i} of {name}",
                "source_file": f"/{name}/f.txt", "source_name": name, "line": 1}

    data = tmp_path / "dätä"
    data.mkdir()
    keeper = CorpusKeeper(str(data))
    keeper.add_chunks("old", "directory", "/old", [rec("old", 0)])
    admin_db = enterprise.EnterpriseDB(f"{data}/./")
    admin_db.bootstrap(PASSWORD)
    archive = admin_db.create_backup()
    monkeypatch.setattr(enterprise, "_RESTORE_WRITE_WAIT", 0.3)
    batches = keeper.add_chunks_in_batches("new", "directory", "/new")
    batches.add([rec("new", i) for i in range(50)])
    with pytest.raises(sqlite3.OperationalError, match="an ingest or another write"):
        admin_db.restore_backup(archive)
    assert batches.close()["chunks"] == 50
    assert admin_db.restore_backup(archive) == {"restored": ["corpus.db", "enterprise.db", "sources.json"]}
    con = sqlite3.connect(data / "corpus.db")
    assert con.execute("SELECT doc_id FROM chunks").fetchall() == [("old:0",)]
    assert list(json.loads((data / "sources.json").read_text())) == ["old"]
