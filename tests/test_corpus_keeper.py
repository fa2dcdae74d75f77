"""The Python contract of vesk_retrieval.corpus_keeper on real data directories: schema, settings
and migrations of corpus.db, the bytes of sources.json, start-up indexing, the chunk store and its
index lifecycle, batches, remembered queries and the answer cache."""

import json
import os
import re
import sqlite3
import threading
import types

import pytest

from vesk_retrieval import _engine
from vesk_retrieval import corpus_keeper as ck
from vesk_retrieval.models import Source

from corpus_fixtures import data_dir, records, store, wait_for_background, _no_thread_outlives_its_test  # noqa: F401

TABLES = ["chunks", "remembered", "knowledge_artifacts", "file_citations", "source_authority",
          "project_config", "memories", "files_without_chunks", "file_stamps", "source_origins",
          "index_stamp", "writes_in_progress"]
INDEXES = ["idx_memories_tags", "idx_memories_session", "idx_memories_created",
           "idx_memories_expires", "idx_chunks_source_name", "idx_chunks_source_name_file",
           "idx_artifacts_lru", "idx_chunks_source_file"]


def columns(db, table):
    return [r[1] for r in db.execute(f"PRAGMA table_info({table})")]


def manifest_bytes(data_dir):
    return (data_dir / "sources.json").read_bytes()


# ---- construction, schema, settings ----

def test_new_directory_gets_schema_and_no_manifest(data_dir):
    before = threading.active_count()
    s = ck.CorpusKeeper(str(data_dir))
    assert (data_dir / "corpus.db").is_file()
    assert not (data_dir / "sources.json").exists()
    assert list(vars(s)) == ["_data_dir", "sources", "_db", "_expander", "_index_lock", "_db_lock",
                             "_chunk_count"]
    assert (s.sources, s.total_chunks, s.total_sources, s.indexing) == ({}, 0, 0, False)
    assert s._data_dir == data_dir and s._sources_path() == data_dir / "sources.json"
    assert isinstance(s._db, sqlite3.Connection) and s._expander is None
    assert type(s._index_lock) is type(threading.Lock()) and s._index_lock is not s._db_lock
    assert not hasattr(s, "_ray_probe") and threading.active_count() == before
    got = s._db.execute("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                        "ORDER BY rowid").fetchall()
    assert [n for t, n in got if t == "table"] == TABLES
    assert [n for t, n in got if t == "index"] == INDEXES
    assert columns(s._db, "chunks") == ["doc_id", "title", "text", "source_name", "source_file",
                                        "line", "file_mtime"]
    assert columns(s._db, "knowledge_artifacts")[-1] == "query_tokens"
    assert len(columns(s._db, "memories")) == 13 and len(columns(s._db, "file_citations")) == 11


def test_settings_are_applied_to_the_connection(store):
    pragma = lambda name: store._db.execute(f"PRAGMA {name}").fetchone()[0]  # noqa: E731
    assert (pragma("journal_mode"), pragma("synchronous"), pragma("cache_size"),
            pragma("temp_store"), pragma("mmap_size")) == ("wal", 1, -64000, 2, 268435456)
    assert not store._db.in_transaction


def test_reopening_and_migrating_an_older_database(data_dir):
    data_dir.mkdir(parents=True)
    old = sqlite3.connect(data_dir / "corpus.db")
    old.execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT "
                "NULL, source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER)")
    old.execute("CREATE TABLE knowledge_artifacts (query_hash TEXT PRIMARY KEY, query_text TEXT NOT "
                "NULL, answer_text TEXT NOT NULL, sources_cited TEXT NOT NULL, corpus_version TEXT "
                "NOT NULL, chunks_processed INTEGER NOT NULL, batches INTEGER NOT NULL, hit_count "
                "INTEGER DEFAULT 0, created_at TEXT NOT NULL, last_used TEXT NOT NULL)")
    old.execute("INSERT INTO chunks VALUES ('old:0', 't', 'old text', 'old', 'old.txt', 1)")
    old.execute("INSERT INTO knowledge_artifacts VALUES ('h', 'q', 'a', '[]', 'v', 1, 1, 0, 'c', 'l')")
    old.commit()
    old.close()
    s = ck.CorpusKeeper(data_dir)
    assert columns(s._db, "chunks")[-1] == "file_mtime"
    assert columns(s._db, "knowledge_artifacts")[-1] == "query_tokens"
    assert s._db.execute("SELECT file_mtime FROM chunks").fetchall() == [(None,)]
    assert s._db.execute("SELECT query_tokens FROM knowledge_artifacts").fetchall() == [("",)]
    assert s.total_chunks == 1
    wait_for_background()
    again = ck.CorpusKeeper(data_dir)  # both columns present: nothing to add, nothing fails
    assert columns(again._db, "chunks") == columns(s._db, "chunks")
    wait_for_background()


def test_data_dir_that_is_a_file_fails_with_the_os_error(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    with pytest.raises(FileExistsError):
        ck.CorpusKeeper(str(f))


def test_default_data_dir_is_beside_the_package_folder(tmp_path, monkeypatch):
    pkg = tmp_path / "site" / "vesk_retrieval"
    pkg.mkdir(parents=True)
    monkeypatch.setattr(ck, "__file__", str(pkg / "corpus_keeper.so"))
    s = ck.CorpusKeeper()
    assert s._data_dir == tmp_path / "site" / "_data" and (s._data_dir / "corpus.db").exists()


def test_module_face():
    assert ck.MAX_CHUNKS == 500000 and ck._rt is _engine and ck.Source is Source
    assert ck.CorpusKeeper._encode_tokens({"b", "a", "é"}) == "a|b|é"
    assert ck.CorpusKeeper._encode_tokens(set()) == ""
    assert ck.CorpusKeeper._decode_tokens("") == set() and ck.CorpusKeeper._decode_tokens(None) == set()
    assert ck.CorpusKeeper._decode_tokens("a|b") == {"a", "b"}
    assert ck.CorpusKeeper._query_token_set("The lanterns of a harbour, x y") == {"lantern", "harbour"}


# ---- sources.json ----

def test_manifest_bytes_are_json_dumps_indent_2(store, data_dir):
    store.add_chunks("Zürich notes", "file", "/n/z.txt", records("z", 2))
    store.add_chunks("docs", "directory", "/d", records("d", 3, source_file=""))
    want = json.dumps(store.sources, indent=2).encode()
    assert manifest_bytes(data_dir) == want
    text = want.decode()
    assert text.startswith('{\n  "Z\\u00fcrich notes": {\n    "type": "file",\n')
    assert text.endswith('    "watch": true\n  }\n}') and text.isascii()
    assert list(store.sources["docs"]) == ["type", "path", "chunks", "files", "ingested_at", "watch"]
    reopened = ck.CorpusKeeper(data_dir)
    assert reopened.sources == store.sources and list(reopened.sources) == ["Zürich notes", "docs"]
    reopened.remove_all()
    assert manifest_bytes(data_dir) == b"{}"


@pytest.mark.parametrize("content", [
    pytest.param(b"", id="empty"),
    pytest.param(b'{"a": {"type": "file"', id="truncated"),
    pytest.param(b"not json", id="not_json"),
    pytest.param(b'\xef\xbb\xbf{}', id="byte_order_mark"),
    pytest.param(b"[1, 2]", id="not_an_object"),
    pytest.param(b'{"\xff": 1}', id="not_utf8"),
    pytest.param('{"Zürich": 1}'.encode("latin-1"), id="latin_1"),
])
def test_unusable_manifest_is_kept_aside_with_a_warning(data_dir, capsys, content):
    data_dir.mkdir(parents=True)
    (data_dir / "sources.json").write_bytes(content)
    s = ck.CorpusKeeper(data_dir)
    assert s.sources == {}
    kept = data_dir / "sources.json.corrupt"
    assert kept.read_bytes() == content and not (data_dir / "sources.json").exists()
    out = capsys.readouterr().out
    assert re.fullmatch(r"  Warning: sources\.json could not be loaded \(.+\); kept it as "
                        r"sources\.json\.corrupt and started with an empty manifest\n", out)
    s.add_chunks("a", "file", "/a", records("a", 1))
    assert json.loads(manifest_bytes(data_dir))["a"]["chunks"] == 1
    assert kept.read_bytes() == content  # the next save does not touch what was kept


def test_manifest_edge_cases_at_start(data_dir, capsys):
    data_dir.mkdir(parents=True)
    (data_dir / "sources.json").write_bytes(b"{}")
    assert ck.CorpusKeeper(data_dir).sources == {} and capsys.readouterr().out == ""
    (data_dir / "sources.json").unlink()
    (data_dir / "sources.json").mkdir()  # unreadable: empty manifest, the entry left alone
    assert ck.CorpusKeeper(data_dir).sources == {} and (data_dir / "sources.json").is_dir()


def test_failed_save_raises_the_os_error_and_keeps_memory(store, data_dir):
    (data_dir / "sources.json").mkdir()
    (data_dir / "sources.json" / "x").write_text("keeps the folder non-empty")
    with pytest.raises(IsADirectoryError) as err:
        store.add_chunks("a", "file", "/a", records("a", 1))
    assert err.value.filename == str(data_dir / "sources.json")
    assert "a" in store.sources and store.total_chunks == 1
    assert sorted(p.name for p in data_dir.iterdir()) == [".write.lock", "corpus.db", "corpus.db-shm", "corpus.db-wal",
                                                          "corpus.index", "sources.json"]  # no temporary file left


# ---- start-up indexing ----

class BlockingEngine:
    """The lexical engine with an index_corpus that waits for a go (or fails)."""

    def __init__(self, fail=None):
        self.go = threading.Event()
        self.fail = fail
        self.calls = []

    def __getattr__(self, name):
        return getattr(_engine, name)

    def index_corpus(self, corpus):
        self.calls.append(dict(corpus))
        self.go.wait(10)
        if self.fail:
            raise self.fail
        _engine.index_corpus(corpus)


def test_start_up_build_runs_on_a_daemon_thread_and_prints(data_dir, capsys, monkeypatch):
    ck.CorpusKeeper(data_dir).add_chunks("a", "file", "/a", records("a", 1234))
    capsys.readouterr()
    engine = BlockingEngine()
    monkeypatch.setattr(ck, "_rt", engine)
    s = ck.CorpusKeeper(data_dir)
    assert s.indexing is True and s._indexing is True
    [t] = [t for t in threading.enumerate() if "_background_index" in t.name]
    assert t.daemon and s._index_lock.locked()
    engine.go.set()
    wait_for_background()
    assert s.indexing is False and not s._index_lock.locked()
    assert len(engine.calls) == 1 and len(engine.calls[0]) == 1234
    assert engine.calls[0]["a:7"] == {"title": "a title", "text": "a chunk 7 about lanterns and harbours"}
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "  Background indexing 1,234 chunks..."
    assert re.fullmatch(r"  Background indexing complete: 1,234 chunks in \d+\.\ds", out[1])
    assert _engine._N == 1234


def test_failed_start_up_build_prints_and_the_store_goes_on(data_dir, capsys, monkeypatch):
    ck.CorpusKeeper(data_dir).add_chunks("a", "file", "/a", records("a", 2))
    engine = BlockingEngine(fail=RuntimeError("disk on fire"))
    engine.go.set()
    monkeypatch.setattr(ck, "_rt", engine)
    s = ck.CorpusKeeper(data_dir)
    wait_for_background()
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "  Background indexing failed: disk on fire"
    assert s.indexing is False and not s._index_lock.locked()
    monkeypatch.setattr(ck, "_rt", _engine)
    s.add_chunks("b", "file", "/b", records("b", 1))
    assert _engine._N == 3


@pytest.mark.parametrize("operation, indexed", [
    pytest.param(lambda s: s.add_chunks("b", "file", "/b", records("b", 1)), 3, id="rebuild_then_wins"),
    # a reset must not run first: the build, ending after it, would put the removed chunks back
    pytest.param(lambda s: s.remove_all(), 0, id="reset_after_it"),
])
def test_operations_wait_for_a_running_start_up_build(data_dir, monkeypatch, operation, indexed):
    ck.CorpusKeeper(data_dir).add_chunks("a", "file", "/a", records("a", 2))
    engine = BlockingEngine()
    monkeypatch.setattr(ck, "_rt", engine)
    s = ck.CorpusKeeper(data_dir)
    done = threading.Event()
    threading.Thread(target=lambda: (operation(s), done.set())).start()
    assert not done.wait(0.2)  # waiting on _index_lock
    engine.go.set()
    assert done.wait(10)
    assert _engine._N == indexed and s.indexing is False


# ---- chunk store and index lifecycle ----

def test_add_remove_flow_and_ids_another_source_holds(store, data_dir):
    res = store.add_chunks("alpha", "directory", "/alpha", records("x", 3, source_file="/alpha/a.txt"))
    assert set(res) == {"chunks", "files", "index_time_ms"} and list(res) == ["chunks", "files", "index_time_ms"]
    assert (res["chunks"], res["files"]) == (3, 1) and isinstance(res["index_time_ms"], float)
    # x:1 is alpha's: its row is replaced whole and moves to beta, and alpha is recounted
    moved = records("x", 2, source_file="/beta/b.txt")[1:] + records("y", 1, source_file="/beta/c.txt")
    assert store.add_chunks("beta", "file", "/beta", moved)["files"] == 2
    assert store.total_chunks == 4 and store._count_chunks_db() == 4
    assert store.get_chunk_meta("x:1") == {"source_name": "beta", "source_file": "/beta/b.txt", "line": 41}
    assert [s.name for s in store.get_sources()] == ["alpha", "beta"]
    assert store.get_sources()[0] == Source(name="alpha", type="directory", path="/alpha", chunks=2,
                                            files=1, ingested_at=store.sources["alpha"]["ingested_at"],
                                            watch=True)
    assert store.sources["beta"]["watch"] is False
    assert json.loads(manifest_bytes(data_dir)) == store.sources
    assert _engine._N == 4 and {h["doc_id"] for h in _engine.retrieve("lanterns", top_k=10)} == {
        "x:0", "x:1", "x:2", "y:0"}

    # again under alpha with fewer records: other rows stay, the entry keeps watch and place
    store.sources["alpha"]["watch"] = False
    assert store.add_chunks("alpha", "directory", "/alpha", records("x", 1))["chunks"] == 1
    assert list(store.sources) == ["alpha", "beta"] and store.sources["alpha"]["watch"] is False
    assert store.get_chunk_meta("x:2")["source_name"] == "alpha"

    assert store.remove_source("alpha") == {"removed": 1, "chunks_removed": 2}
    assert store.total_chunks == 2 and _engine._N == 2 and list(store.sources) == ["beta"]
    assert json.loads(manifest_bytes(data_dir)) == store.sources
    before = manifest_bytes(data_dir)
    assert store.remove_source("nope") == {"removed": 0, "chunks_removed": 0}
    assert manifest_bytes(data_dir) == before

    assert store.remove_source("beta") == {"removed": 1, "chunks_removed": 2}
    assert store.total_chunks == 0 and _engine._N == 0 and len(_engine._idf) == 0
    assert store.remove_all() == {"removed": 0, "chunks_removed": 0}
    assert manifest_bytes(data_dir) == b"{}"


@pytest.mark.parametrize("chunks, files", [
    pytest.param([], 1, id="empty_list"),
    pytest.param([{"doc_id": "n:0", "text": "t"}], 1, id="no_source_file"),
    pytest.param([{"doc_id": f"n:{i}", "text": "t", "source_file": f} for i, f in enumerate("aab")], 2,
                 id="distinct_files"),
    pytest.param([{"doc_id": "n:0", "text": "t", "source_file": ""}], 1, id="empty_file_not_counted"),
])
def test_file_counts(store, chunks, files):
    res = store.add_chunks("n", "file", "/n", chunks)
    assert (res["chunks"], res["files"]) == (len(chunks), files)
    assert store.sources["n"]["files"] == files and store.sources["n"]["chunks"] == len(chunks)


def test_record_defaults_are_stored(store):
    store.add_chunks("n", "file", "/path/n.txt", [{"doc_id": "n:0", "text": "t", "file_mtime": 12.5}])
    row = store._db.execute("SELECT * FROM chunks").fetchone()
    assert row == ("n:0", "", "t", "n", "/path/n.txt", None, 12.5)


def test_a_folder_with_a_file_name_that_is_not_utf8_is_stored_whole(store, tmp_path):
    from vesk_retrieval import chunker

    folder = tmp_path / "notes"
    folder.mkdir()
    with open(os.fsencode(folder) + b"/caf\xe9.txt", "w") as f:  # a Latin-1 name
        f.write("Lighthouse keepers trim the wick.")
    (folder / "plain.txt").write_text("Bread needs flour.")
    records_, _ = chunker.chunk_directory(str(folder), "notes")
    assert len(records_) == 2
    assert store.add_chunks("notes", "directory", str(folder), records_) == {
        "chunks": 2, "files": 2, "index_time_ms": pytest.approx(0, abs=1e9)}
    hit = _engine.retrieve("lighthouse", top_k=1)[0]["doc_id"]
    # the id shows the byte as U+FFFD and keeps the hash of the name's own bytes; the path is the
    # file's own name, given back as os.fsdecode gives it
    assert hit == records_[0]["doc_id"] and "\ufffd" in hit
    assert store.get_chunk_meta(hit)["source_file"] == os.fsdecode(os.fsencode(folder) + b"/caf\xe9.txt")


def test_record_without_text_fails_before_anything_is_written(store):
    store.add_chunks("keep", "file", "/k", records("k", 1))
    manifest = json.dumps(store.sources)
    with pytest.raises(KeyError, match="text"):
        store.add_chunks("bad", "file", "/b", records("b", 2) + [{"doc_id": "b:9"}])
    assert store.total_chunks == 1 and json.dumps(store.sources) == manifest


def test_bad_record_mid_batch_undoes_its_rows_before_raising(store):
    store.add_chunks("keep", "file", "/k", records("k", 1))
    bad = records("b", 3)
    bad[1]["text"] = None
    with pytest.raises(sqlite3.IntegrityError):
        store.add_chunks("bad", "file", "/b", bad)
    assert not store._db.in_transaction
    store.remember("later commit", ["k:0"], "HIGH")  # a later commit on the shared connection
    assert store._db.execute("SELECT doc_id FROM chunks").fetchall() == [("k:0",)]
    assert "bad" not in store.sources and store.total_chunks == 1
    bad[1]["text"] = {"not": "bindable"}
    with pytest.raises(sqlite3.ProgrammingError):
        store.add_chunks("bad", "file", "/b", bad)
    assert store._count_chunks_db() == 1


def test_failed_write_keeps_other_pending_work(store):
    store._db.execute("INSERT INTO project_config (key, value) VALUES ('host', 'pending')")
    bad = records("b", 2)
    bad[1]["text"] = None
    with pytest.raises(sqlite3.IntegrityError):
        store.add_chunks("bad", "file", "/b", bad)
    assert store._db.in_transaction
    store._db.commit()
    assert store._db.execute("SELECT value FROM project_config").fetchall() == [("pending",)]
    assert store._count_chunks_db() == 0


class Probe:
    def __init__(self, anchors=0, ms=0.0):
        self.calls, self._n_anchors, self._build_time_ms = [], anchors, ms

    def build_index(self, corpus):
        self.calls.append(len(corpus))
        self._n_anchors, self._build_time_ms = 1234, 12.5


class Expander:
    """Learns from the texts through the store's own connection, as the query expander does."""

    def __init__(self, db):
        db.execute("CREATE TABLE IF NOT EXISTS hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT "
                   "NULL, diversity REAL NOT NULL)")
        db.commit()
        self.calls = []

    def build_from_corpus(self, db, merge=False):
        texts = [r[0] for r in db.execute("SELECT text FROM chunks")]
        self.calls.append((len(texts), merge))
        if texts:
            db.execute("INSERT OR REPLACE INTO hub_terms VALUES (?, ?, ?)", ("lantern", len(texts), 1.0))
            db.commit()


def test_rebuild_calls_engine_probe_and_expander(store, capsys):
    store._ray_probe = Probe()
    store._expander = Expander(store._db)
    store.rebuild_index()  # empty corpus: only the expander runs
    assert store._ray_probe.calls == [] and store._expander.calls == [(0, True)]
    assert capsys.readouterr().out == ""
    store.add_chunks("a", "file", "/a", records("a", 2))
    assert store._ray_probe.calls == [2] and store._expander.calls[-1] == (2, True)
    assert capsys.readouterr().out == "    RT BVH: 1,234 anchors, 12ms\n"
    assert store._db.execute("SELECT degree FROM hub_terms").fetchall() == [(2,)]
    store._ray_probe = None
    store.rebuild_index()
    assert capsys.readouterr().out == ""
    store.remove_source("a")  # the last chunks go: reset, neither the probe nor the expander runs
    assert store._expander.calls[-1] == (2, True) and _engine._N == 0
    assert store._db.execute("SELECT degree FROM hub_terms").fetchall() == [(2,)]


def test_probe_that_skips_prints_its_old_figures(store, capsys):
    class Skipping(Probe):
        def build_index(self, corpus):
            self.calls.append(len(corpus))

    store._ray_probe = Skipping()
    store.add_chunks("a", "file", "/a", records("a", 1))
    assert capsys.readouterr().out == "    RT BVH: 0 anchors, 0ms\n"


def test_size_warnings_follow_max_chunks(store, capsys, monkeypatch):
    store._chunk_count = 500000
    assert store.memory_warning is None
    store.rebuild_index()
    assert capsys.readouterr().out == ""
    store._chunk_count = 500001
    assert store.memory_warning == ("Corpus (500,001 chunks) exceeds recommended max (500,000). "
                                    "Performance may degrade.")
    store.rebuild_index()
    assert capsys.readouterr().out == ("  WARNING: 500,001 chunks exceeds recommended max (500,000). "
                                       "Consider removing sources or increasing RAM.\n")
    monkeypatch.setattr(ck, "MAX_CHUNKS", 10)
    assert store.memory_warning == "Corpus (500,001 chunks) exceeds recommended max (10). Performance may degrade."


def test_failing_rebuild_releases_the_lock_and_clears_indexing(store, monkeypatch):
    class Broken:
        def build_from_corpus(self, db, merge):
            assert store.indexing and store._index_lock.locked()
            raise RuntimeError("expander broke")

    store._expander = Broken()
    with pytest.raises(RuntimeError, match="expander broke"):
        store.add_chunks("a", "file", "/a", records("a", 1))
    assert store.indexing is False and not store._index_lock.locked()
    # the rows are committed and the entry is in memory, but the manifest was not saved
    assert store._count_chunks_db() == 1 and "a" in store.sources
    assert not store._sources_path().exists()


def test_remove_all_keeps_what_was_learned(store):
    store.add_chunks("a", "file", "/a", records("a", 2))
    store.add_chunks("b", "file", "/b", records("b", 1))
    store.remember("lanterns", ["a:0"], "HIGH")
    store.store_artifact("lanterns", "answer", ["a.txt:1"], 2, 1)
    store._db.execute("INSERT INTO source_authority (source_file, weight, category) VALUES ('x', 2.0, 'c')")
    store._db.commit()
    assert store.remove_all() == {"removed": 2, "chunks_removed": 3}
    assert store.total_chunks == 0 and store.sources == {} and _engine._N == 0
    count = lambda t: store._db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]  # noqa: E731
    assert (count("chunks"), count("knowledge_artifacts"), count("remembered"),
            count("source_authority")) == (0, 0, 1, 1)


def test_get_sources_needs_the_entry_keys(store):
    store.sources["hand"] = {"type": "file", "path": "/h", "chunks": 1, "files": 1, "ingested_at": "t"}
    assert store.get_sources()[0].watch is False
    del store.sources["hand"]["path"]
    with pytest.raises(KeyError):
        store.get_sources()


# ---- reads and batches ----

def test_single_reads(store):
    store.add_chunks("a", "file", "/a", records("a", 1))
    assert store.get_chunk_text("a:0") == "a chunk 0 about lanterns and harbours"
    assert store.get_chunk_text("zz") == "" and store.get_chunk_meta("zz") == {}


def test_batches(store):
    store.add_chunks("a", "file", "/a", records("a", 3, source_file="/a/a.txt"))
    statements = []
    store._db.set_trace_callback(statements.append)
    assert store.get_chunks_batch([]) == {} and store.get_chunks_batch(None) == {}
    assert store.get_chunks_with_authority([]) == {} and statements == []
    got = store.get_chunks_batch(["a:2", "missing", "a:2", "a:0"])
    assert len(statements) == 1 and "WHERE doc_id IN (" in statements[0]
    assert set(got) == {"a:0", "a:2"}
    assert got["a:2"] == {"title": "a title", "text": "a chunk 2 about lanterns and harbours",
                          "source_name": "a", "source_file": "/a/a.txt", "line": 81}
    store._db.set_trace_callback(None)
    weighted = store.get_chunks_with_authority(["a:1"])
    assert list(weighted["a:1"]) == ["title", "text", "source_name", "source_file", "line", "authority_weight"]
    assert weighted["a:1"]["authority_weight"] == 1.0
    store._db.execute("INSERT INTO source_authority (source_file, weight) VALUES ('/a/a.txt', 1.7)")
    assert store.get_chunks_with_authority(["a:1"])["a:1"]["authority_weight"] == 1.7
    store._db.rollback()
    limit = store._db.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
    with pytest.raises(sqlite3.OperationalError):
        store.get_chunks_batch([f"id{i}" for i in range(limit + 1)])


# ---- remembered queries ----

def test_remember_and_recall(store):
    assert store.recall("lantern harbour") == ([], 0)
    assert store._db.execute("SELECT COUNT(*) FROM remembered").fetchone() == (0,)
    store.remember("lantern harbour", ["a:0", "b:1"], "HIGH")
    store.remember("Harbour lanterns harbour", ["é:0"], "MEDIUM")  # same distinct tokens
    assert store.recall("harbours lantern") == (["é:0"], 2)
    row = store._db.execute("SELECT query_text, top_doc_ids, confidence, hit_count FROM remembered").fetchall()
    assert row == [("lantern harbour", '["\\u00e9:0"]', "MEDIUM", 2)]
    assert store.recall("harbours lantern") == (["é:0"], 2)  # recall writes nothing
    assert store._hash_query("") == "e3b0c44298fc1c14"
    assert store._hash_query("b a a") == store._hash_query("a b")


# ---- the answer cache ----

def test_exact_hits_count_and_turn_stale_after_a_change(store):
    store.add_chunks("a", "file", "/a", records("a", 1))
    store.store_artifact("lantern harbour", "It is red.", ["a.txt:1", "é.txt"], 4, 2)
    hit = store.recall_artifact("harbour lantern")
    assert hit == {"answer_text": "It is red.", "sources_cited": '["a.txt:1", "\\u00e9.txt"]',
                   "corpus_version": store._corpus_version(), "chunks_processed": 4, "batches": 2,
                   "hit_count": 1, "created_at": hit["created_at"], "stale": False, "similar": False,
                   "original_query": None}
    assert list(hit)[-3:] == ["stale", "similar", "original_query"]
    assert store.recall_artifact("lantern harbour")["hit_count"] == 2
    store.add_chunks("b", "file", "/b", records("b", 1))
    hit = store.recall_artifact("lantern harbour")
    assert (hit["stale"], hit["corpus_version"], hit["hit_count"]) == (True, "stale", 3)
    store.store_artifact("lantern harbour", "Now blue.", [], 1, 1)
    hit = store.recall_artifact("lantern harbour")
    assert (hit["answer_text"], hit["stale"], hit["hit_count"]) == ("Now blue.", False, 1)
    store.remove_source("b")
    assert store.recall_artifact("lantern harbour")["stale"] is True
    assert store.recall_artifact("nothing stored here") is None


def test_corpus_version_text(store):
    import hashlib
    digest = lambda t: hashlib.sha256(t.encode()).hexdigest()[:16]  # noqa: E731
    assert store._corpus_version() == digest("0|")
    store.add_chunks("notes", "file", "/n", records("n", 1))
    store.add_chunks("docs", "file", "/d", records("d", 2))
    s = store.sources
    assert store._corpus_version() == digest(
        f"3|docs:2:{s['docs']['ingested_at']}|notes:1:{s['notes']['ingested_at']}")


@pytest.mark.parametrize("stored, asked, score", [
    pytest.param("alpha beta gamma", "alpha beta delta", 0.5, id="half"),
    pytest.param("alpha beta gamma", "alpha beta", 0.667, id="two_thirds"),
    pytest.param("alpha beta gamma", "alpha", None, id="one_third_misses"),
    pytest.param("alpha beta gamma delta epsilon", "alpha beta", 0.4, id="threshold_hits"),
    pytest.param("alpha beta", "the alpha of a beta", 1.0, id="only_dropped_tokens_differ"),
    pytest.param("alpha beta", "a of the", None, id="empty_fuzzy_set"),
])
def test_similar_hits_with_an_empty_idf_table(store, stored, asked, score):
    store._reset_rt_index()
    store.store_artifact(stored, "answer", [], 1, 1)
    hit = store.recall_artifact(asked)
    if score is None:
        assert hit is None
        return
    assert (hit["similar"], hit["similarity_score"], hit["original_query"]) == (True, score, stored)
    assert list(hit)[-3:] == ["similar", "similarity_score", "original_query"] and hit["hit_count"] == 1
    assert store.recall_artifact(asked)["hit_count"] == 2


def test_similar_weights_come_from_the_idf_table(store, monkeypatch):
    idf = {"alpha": 0.5, "beta": 3.0, "gamma": 1.25}
    monkeypatch.setattr(ck, "_rt", types.SimpleNamespace(_tokenize=_engine._tokenize,
                                                         _STOP=_engine._STOP, _idf=idf))
    store.store_artifact("alpha gamma", "first", [], 1, 1)
    store.store_artifact("beta zeta", "second", [], 1, 1)
    hit = store._find_similar_artifact("alpha beta zeta", threshold=0.0)
    w = lambda t: idf.get(t, max(idf.values()))  # noqa: E731 -- unknown terms weigh the largest IDF
    want = (w("beta") + w("zeta")) / (w("alpha") + w("beta") + w("zeta"))
    assert hit["answer_text"] == "second" and hit["similarity_score"] == round(want, 3)
    assert store._find_similar_artifact("alpha beta zeta", threshold=0.95) is None


def test_rows_without_token_text_match_only_exactly(store):
    store.store_artifact("alpha beta", "answer", [], 1, 1)
    store._db.execute("UPDATE knowledge_artifacts SET query_tokens = ''")
    store._db.commit()
    assert store.recall_artifact("alpha beta gamma") is None
    assert store.recall_artifact("beta alpha")["similar"] is False


def test_eviction_at_500(store):
    for i in range(500):
        store.store_artifact(f"question number{i}", "a", [], 1, 1)
    db = store._db
    db.execute("UPDATE knowledge_artifacts SET last_used = '2030-01-01T00:00:00+00:00'")
    db.execute("UPDATE knowledge_artifacts SET last_used = '2020-01-01T00:00:00+00:00' "
               "WHERE query_text IN ('question number7', 'question number9')")
    db.execute("UPDATE knowledge_artifacts SET hit_count = 3 WHERE query_text = 'question number7'")
    db.commit()
    store.store_artifact("question number3", "again", [], 1, 1)  # replaces, deletes nothing
    assert db.execute("SELECT COUNT(*) FROM knowledge_artifacts").fetchone() == (500,)
    store.store_artifact("brand new question", "a", [], 1, 1)
    assert db.execute("SELECT COUNT(*) FROM knowledge_artifacts").fetchone() == (500,)
    gone = {f"question number{i}" for i in range(500)} - {
        r[0] for r in db.execute("SELECT query_text FROM knowledge_artifacts")}
    assert gone == {"question number9"}  # oldest last_used, and of those the fewer hits
    assert store._artifact_limit == 500
