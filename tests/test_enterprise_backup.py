"""Backup and restore of a data directory: consistent images while others write, restores under
open connections, hostile archives refused with nothing written, and entries of other names passed
over without a trace."""

import hashlib
import io
import json
import os
import sqlite3
import threading
import warnings
import zipfile

import pytest

from vesk_retrieval import enterprise
from enterprise_support import CHUNK_INSERT, PASSWORD, make_corpus, no_admin_password, peek, store, with_headers  # noqa: F401


def members(archive):
    return zipfile.ZipFile(io.BytesIO(archive)).namelist()


def zip_of(*entries):
    buf = io.BytesIO()
    with warnings.catch_warnings(), zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        warnings.simplefilter("ignore", UserWarning)  # a repeated name is what some cases want
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def snapshot(folder):
    """Every file of the folder by name and digest."""
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir()) if p.is_file()}


def integrity(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("PRAGMA integrity_check").fetchall()
    finally:
        con.close()


@pytest.mark.parametrize("present,expected", [
    (("corpus.db", "sources.json"), ["corpus.db", "enterprise.db", "sources.json"]),
    (("corpus.db",), ["corpus.db", "enterprise.db"]),
    ((), ["enterprise.db"]),
], ids=["all", "no-manifest", "store-only"])
def test_backup_members(store, tmp_path, present, expected):
    make_corpus(tmp_path)
    (tmp_path / "notes.txt").write_text("not in the set")
    for name in ("corpus.db", "sources.json"):
        if name not in present:
            (tmp_path / name).unlink()
    archive = store.create_backup()
    assert members(archive) == expected
    z = zipfile.ZipFile(io.BytesIO(archive))
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
    if "sources.json" in present:
        assert z.read("sources.json") == (tmp_path / "sources.json").read_bytes()


def test_backup_while_others_write_is_consistent(store, tmp_path):
    make_corpus(tmp_path, rows=0)
    stop = threading.Event()
    errors = []

    def corpus_writer():
        con = sqlite3.connect(tmp_path / "corpus.db")
        try:
            while not stop.is_set():
                with con:  # ten rows per transaction: a consistent image holds a multiple of ten
                    con.executemany(CHUNK_INSERT, [("x" * 500,)] * 10)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
        finally:
            con.close()

    def audit_writer():
        try:
            while not stop.is_set():
                store.log_audit("busy")
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=corpus_writer), threading.Thread(target=audit_writer)]
    for t in threads:
        t.start()
    try:
        archives = [store.create_backup() for _ in range(3)]
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert errors == []
    archives.append(store.create_backup())  # once the writers stopped: every committed row is in it
    live = sqlite3.connect(tmp_path / "corpus.db")
    live_rows = live.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
    live.close()
    for i, archive in enumerate(archives):
        out = tmp_path / f"extract{i}"
        zipfile.ZipFile(io.BytesIO(archive)).extractall(out)
        for name in ("corpus.db", "enterprise.db"):
            assert integrity(out / name) == [("ok",)]
        con = sqlite3.connect(out / "corpus.db")
        rows = con.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
        con.close()
        assert rows % 10 == 0
    assert rows == live_rows > 0
    assert peek(out, "SELECT COUNT(*) FROM audit_log") == [(store.get_enterprise_stats()["audit_entries"],)]


def test_restore_under_open_connections(store, tmp_path):
    make_corpus(tmp_path, rows=3)
    store.bootstrap(PASSWORD)
    archive = store.create_backup()
    store.create_user("later", "pw", "viewer", "default")
    enterprise._create_session(store.authenticate_password("admin", PASSWORD))
    corpus = sqlite3.connect(tmp_path / "corpus.db")  # the corpus store's connection stays open
    corpus.executemany(CHUNK_INSERT, [("later",)] * 5)
    corpus.commit()
    assert corpus.execute("SELECT COUNT(*) FROM chunks").fetchone() == (8,)
    (tmp_path / "sources.json").write_text("{}")
    store._bootstrapped = False

    assert store.restore_backup(archive) == {"restored": ["corpus.db", "enterprise.db", "sources.json"]}

    assert corpus.execute("SELECT COUNT(*) FROM chunks").fetchone() == (3,)
    assert corpus.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    corpus.execute(CHUNK_INSERT, ("after",))
    corpus.commit()
    corpus.close()
    assert integrity(tmp_path / "corpus.db") == [("ok",)]
    assert json.loads((tmp_path / "sources.json").read_text()) == {"docs": {"files": 3}}
    assert store._bootstrapped is True and enterprise._sessions == {}
    assert [u["username"] for u in store.list_users()] == ["admin"]
    assert peek(tmp_path, "PRAGMA journal_mode") == [("wal",)]
    assert store.authenticate_password("admin", PASSWORD)["role"] == "admin"  # the restored store works on
    store.log_audit("after")
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".restore")]


def test_a_restore_failing_after_the_users_were_replaced_still_drops_their_sessions(store, tmp_path):
    store.bootstrap(PASSWORD)
    archive = store.create_backup()
    store.create_user("later", "pw", "admin", "default")
    enterprise._create_session(store.authenticate_password("later", "pw"))
    store._bootstrapped = False
    (tmp_path / "sources.json").mkdir()  # the manifest, the last step, cannot be replaced
    (tmp_path / "sources.json" / "x").write_text("")
    with pytest.raises(OSError):
        store.restore_backup(zip_of(
            ("enterprise.db", zipfile.ZipFile(io.BytesIO(archive)).read("enterprise.db")),
            ("sources.json", b"{}")))
    assert [u["username"] for u in store.list_users()] == ["admin"]  # enterprise.db was applied
    assert store._bootstrapped is True and enterprise._sessions == {}


def test_restore_recomputes_a_bootstrapped_flag(store, tmp_path):
    store.bootstrap(PASSWORD)
    archive = store.create_backup()
    store._bootstrapped = False
    store.restore_backup(archive)
    assert store._bootstrapped is True


def test_restored_store_without_some_tables_gets_them(store, tmp_path, db_image):
    """A store file holding its users but not every table, and a table of its own: the missing
    tables are made, the other table stays."""
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    enterprise.EnterpriseDB(theirs).bootstrap(PASSWORD)
    image = tmp_path / "image.db"
    image.write_bytes(db_image)
    con = sqlite3.connect(image)
    con.execute("ATTACH ? AS theirs", (str(theirs / "enterprise.db"),))
    for name in ("organizations", "users"):
        con.execute(peek(theirs, "SELECT sql FROM sqlite_master WHERE name = ?", (name,))[0][0])
        con.execute(f"INSERT INTO {name} SELECT * FROM theirs.{name}")
    con.commit()
    con.close()
    assert store.restore_backup(zip_of(("enterprise.db", image.read_bytes()))) == {"restored": ["enterprise.db"]}
    assert store._bootstrapped is True
    assert store.get_enterprise_stats() == {"users": 1, "active_api_keys": 0, "organizations": 1, "audit_entries": 0}
    assert peek(tmp_path, "SELECT COUNT(*) FROM t") == [(200,)]
    store.log_audit("after")
    assert store.authenticate_password("admin", PASSWORD)["role"] == "admin"


def test_restore_repeated_name_lists_it_twice(store, tmp_path):
    make_corpus(tmp_path)
    manifest = json.dumps({"a": {}}).encode()
    r = store.restore_backup(zip_of(("sources.json", b"{}"), ("sources.json", manifest)))
    assert r == {"restored": ["sources.json", "sources.json"]}
    assert (tmp_path / "sources.json").read_bytes() == manifest


@pytest.fixture(scope="module")
def db_image(tmp_path_factory):
    """The bytes of a small sound SQLite database of several pages."""
    path = tmp_path_factory.mktemp("image") / "src.db"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (x)")
    con.executemany("INSERT INTO t VALUES (?)", [("y" * 300,)] * 200)
    con.execute("CREATE INDEX ix ON t (x)")
    con.commit()
    con.close()
    return path.read_bytes()


def damaged(data):
    data = bytearray(data)
    data[4096 * 2 + 10:4096 * 2 + 400] = b"\xa5" * 390
    return bytes(data)


CAP = 4096 * 60  # above the image's size
HOSTILE = {  # name: (archive from a sound database image, member cap)
    "not-sqlite": (lambda db: zip_of(("corpus.db", b"just text, long enough " * 20)), CAP),
    "damaged-sqlite": (lambda db: zip_of(("enterprise.db", damaged(db))), CAP),
    "manifest-not-json": (lambda db: zip_of(("corpus.db", db), ("sources.json", b"{not json")), CAP),
    "manifest-not-object": (lambda db: zip_of(("sources.json", b"[1, 2]")), CAP),
    "huge": (lambda db: zip_of(("corpus.db", db)), 4096),
    "encrypted": (lambda db: with_headers(zip_of(("corpus.db", db)), flag=0x01), CAP),
    "unknown-method": (lambda db: with_headers(zip_of(("corpus.db", db)), method=9), CAP),
}


@pytest.mark.parametrize("build,cap", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_archives_write_nothing(store, tmp_path, monkeypatch, db_image, build, cap):
    make_corpus(tmp_path)
    monkeypatch.setattr(enterprise, "_RESTORE_MAX_MEMBER_BYTES", cap)
    archive = build(db_image)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="^Backup archive refused: "):
        store.restore_backup(archive)
    assert snapshot(tmp_path) == before
    assert not (tmp_path.parent / "enterprise.db").exists()


DB = object()  # stands for the sound database image
IGNORED = {  # entries of other names: each passed over, nothing written anywhere
    "other-files": [("notes.txt", b"x"), ("backup/corpus.db", DB)],
    "parent": [("../corpus.db", DB), ("../enterprise.db", DB), ("x/../sources.json", b"{}")],
    "absolute": [("/abs/corpus.db", DB), ("/tmp/enterprise.db", DB)],
    "spelled-otherwise": [("Corpus.db", DB), ("./sources.json", b"{}"), ("corpus.db.bak", DB)],
}


@pytest.mark.parametrize("entries", IGNORED.values(), ids=IGNORED.keys())
def test_restore_ignores_every_other_entry(store, tmp_path, db_image, entries):
    make_corpus(tmp_path)
    before, beside = snapshot(tmp_path), snapshot(tmp_path.parent)
    archive = zip_of(*[(name, db_image if data is DB else data) for name, data in entries])
    assert store.restore_backup(archive) == {"restored": []}
    assert (snapshot(tmp_path), snapshot(tmp_path.parent)) == (before, beside)
    assert not any(os.path.exists(p) for p in ("/abs", "/tmp/enterprise.db"))


def test_restore_writes_the_three_names_and_passes_over_the_rest(store, tmp_path, db_image):
    make_corpus(tmp_path)
    archive = zip_of(("notes.txt", b"x"), ("corpus.db", db_image), ("../sources.json", b"{}"),
                     ("sources.json", b'{"b": {}}'))
    assert store.restore_backup(archive) == {"restored": ["corpus.db", "sources.json"]}
    assert (tmp_path / "sources.json").read_bytes() == b'{"b": {}}'
    con = sqlite3.connect(tmp_path / "corpus.db")
    try:
        assert con.execute("SELECT COUNT(*) FROM t").fetchone() == (200,)
    finally:
        con.close()
    assert not (tmp_path / "notes.txt").exists() and not (tmp_path.parent / "sources.json").exists()


def test_member_larger_than_declared_is_cut_at_the_cap(store, tmp_path, monkeypatch, db_image):
    # A header that understates the size: the reader stops one byte past the cap.
    archive = bytearray(zip_of(("corpus.db", db_image)))
    z = zipfile.ZipFile(io.BytesIO(bytes(archive)))
    info = z.infolist()[0]
    central = archive.rindex(b"PK\x01\x02")
    archive[central + 24:central + 28] = (100).to_bytes(4, "little")  # uncompressed size field
    monkeypatch.setattr(enterprise, "_RESTORE_MAX_MEMBER_BYTES", 4096)
    before = snapshot(tmp_path)
    with pytest.raises((ValueError, zipfile.BadZipFile)):
        store.restore_backup(bytes(archive))
    assert snapshot(tmp_path) == before
    assert info.file_size == len(db_image)


def test_not_a_zip_writes_nothing(store, tmp_path):
    make_corpus(tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(zipfile.BadZipFile):
        store.restore_backup(b"PK\x03\x04 certainly not")
    assert snapshot(tmp_path) == before


def test_declared_size_past_the_total_cap(store, tmp_path, monkeypatch):
    monkeypatch.setattr(enterprise, "_RESTORE_MAX_TOTAL_BYTES", 100)
    with pytest.raises(ValueError, match="archive too large"):
        store.restore_backup(zip_of(("sources.json", b"{}" + b" " * 60), ("corpus.db", b" " * 60)))


BEFORE_THE_COLUMNS = """
    CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, source_name TEXT NOT NULL,
                         source_file TEXT NOT NULL, line INTEGER);
    CREATE TABLE knowledge_artifacts (query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, answer_text TEXT NOT NULL,
                                      sources_cited TEXT NOT NULL, corpus_version TEXT NOT NULL,
                                      chunks_processed INTEGER NOT NULL, batches INTEGER NOT NULL,
                                      hit_count INTEGER DEFAULT 0, created_at TEXT NOT NULL, last_used TEXT NOT NULL);
"""
EARLIER_STORES = {  # corpus.db as earlier versions left it: (script, whether the store opened it since)
    "before-the-column-migrations": (BEFORE_THE_COLUMNS, False),
    "migrated-since": (BEFORE_THE_COLUMNS, True),
    "with-a-table-of-its-own": ("CREATE TABLE t (x); CREATE INDEX ix ON t (x);", True),
}


@pytest.mark.parametrize("script,opened", EARLIER_STORES.values(), ids=EARLIER_STORES.keys())
def test_corpus_stores_of_earlier_versions_restore(store, tmp_path, script, opened):
    from vesk_retrieval.corpus_keeper import CorpusKeeper
    from corpus_fixtures import records, wait_for_background

    store.bootstrap(PASSWORD)
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    con = sqlite3.connect(theirs / "corpus.db")
    con.executescript(script)
    con.close()
    if opened:
        CorpusKeeper(theirs)
        wait_for_background()
    image = zipfile.ZipFile(io.BytesIO(enterprise.EnterpriseDB(theirs).create_backup())).read("corpus.db")
    assert store.restore_backup(zip_of(("corpus.db", image))) == {"restored": ["corpus.db"]}
    keeper = CorpusKeeper(tmp_path)  # the host restarted: the store opens on it and works on
    wait_for_background()
    keeper.add_chunks("docs", "file", "/d", records("docs", 2))
    assert keeper.total_chunks == 2


# Serves the store's admin routes on uvicorn at 127.0.0.1, downloads one backup to a file, and
# prints how far the process's peak resident size grew while it did.
BACKUP_OVER_HTTP = r"""
import json, resource, socket, sys, threading, time
import httpx, uvicorn
from fastapi import FastAPI
from vesk_retrieval import enterprise

data_dir, out = sys.argv[1:3]
store = enterprise.EnterpriseDB(data_dir)
key = store.bootstrap("pw")["api_key"]
app = FastAPI()
app.middleware("http")(enterprise.enterprise_middleware(store))
enterprise.mount_admin_routes(app, store)
sock = socket.socket()
sock.bind(("127.0.0.1", 0))
server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True).start()
deadline = time.monotonic() + 60  # hang guard only
while not server.started and time.monotonic() < deadline:
    time.sleep(0.01)
with httpx.Client(base_url=f"http://127.0.0.1:{sock.getsockname()[1]}", headers={"X-API-Key": key},
                  timeout=600) as client:
    assert client.get("/admin/stats").status_code == 200  # every code path of a request is loaded
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with client.stream("POST", "/admin/backup") as r, open(out, "wb") as f:
        assert r.status_code == 200, r.status_code
        for piece in r.iter_bytes():
            f.write(piece)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
server.should_exit = True
print(json.dumps({"grown": grown * 1024}))
"""


def test_a_backup_over_http_needs_memory_of_a_buffer_not_of_the_store(tmp_path):
    """A store of 64 MiB that does not compress: the host's peak memory grows by a small part of it
    while the backup is made and sent, and the archive restores to the same rows."""
    import subprocess
    import sys

    data_dir = tmp_path / "data"
    data_dir.mkdir()
    con = sqlite3.connect(data_dir / "corpus.db")
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE t (x)")
    con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1024) "
                "INSERT INTO t SELECT randomblob(65536) FROM n")
    con.commit()
    con.close()
    size = os.path.getsize(data_dir / "corpus.db")
    assert size > 64 << 20
    archive = tmp_path / "backup.zip"
    run = subprocess.run([sys.executable, "-c", BACKUP_OVER_HTTP, str(data_dir), str(archive)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    grown = json.loads(run.stdout.strip().splitlines()[-1])["grown"]
    assert grown < size / 4, (grown, size)  # about 3 MB here; holding the store once would be 64 MB
    assert not [p.name for p in data_dir.iterdir() if p.name.startswith(".backup")]

    def digest(folder):
        con = sqlite3.connect(folder / "corpus.db")
        try:
            h = hashlib.sha256()
            for (x,) in con.execute("SELECT x FROM t ORDER BY rowid"):
                h.update(x)
            return h.hexdigest()
        finally:
            con.close()

    other = tmp_path / "other"
    other.mkdir()
    with open(archive, "rb") as f:
        assert enterprise.EnterpriseDB(other).restore_backup(f) == {"restored": ["corpus.db", "enterprise.db"]}
    assert digest(other) == digest(data_dir)
