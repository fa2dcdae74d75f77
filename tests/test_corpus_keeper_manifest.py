"""The corpus store's manifest and its rows kept in agreement: arguments checked before anything is
written, entries checked when sources.json is read (unusable ones set aside, not lost), leftover
temporary files removed, database and manifest reconciled when a store opens, and writers of one
data directory (threads of a process, processes, a writer killed half-way) taking turns."""

import fcntl
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest

from vesk_retrieval import _engine, chunker
from vesk_retrieval import corpus_keeper as ck

from corpus_fixtures import data_dir, records, store, wait_for_background, _no_thread_outlives_its_test  # noqa: F401


def entry(chunks=1, **over):
    return {"type": "file", "path": "/p", "chunks": chunks, "files": 1, "ingested_at": "t", "watch": False, **over}


def rows_by_source(db_path):
    db = sqlite3.connect(db_path)
    try:
        return dict(db.execute("SELECT source_name, COUNT(*) FROM chunks GROUP BY source_name"))
    finally:
        db.close()


def agree(data):
    """sources.json names exactly the sources that have rows (and entries of empty adds)."""
    manifest = json.loads((data / "sources.json").read_text())
    rows = rows_by_source(data / "corpus.db")
    claimed = {n for n, e in manifest.items() if e["chunks"] > 0}
    return claimed == set(rows), (sorted(claimed), sorted(rows))


# ---- arguments are checked before anything is written ----

@pytest.mark.parametrize("name, path, error, saved_path", [
    pytest.param("a", pathlib.Path("/p/a"), None, "/p/a", id="path_as_pathlib"),
    pytest.param("a", b"/p/a", None, "/p/a", id="path_as_bytes"),
    pytest.param("a", ("/p", "a"), TypeError, None, id="path_as_tuple"),
    pytest.param(pathlib.Path("a"), "/p/a", TypeError, None, id="name_as_pathlib"),
    pytest.param(b"a", "/p/a", TypeError, None, id="name_as_bytes"),
    pytest.param(("a",), "/p/a", TypeError, None, id="name_as_tuple"),
])
def test_add_chunks_arguments(store, data_dir, name, path, error, saved_path):
    recs = records("a", 2)
    if error:
        with pytest.raises(error):
            store.add_chunks(name, "file", path, recs)
        assert store._count_chunks_db() == 0 and store.sources == {} and store.total_chunks == 0
    else:
        store.add_chunks(name, "file", path, [{k: v for k, v in r.items() if k != "source_file"} for r in recs])
        assert store.sources["a"]["path"] == saved_path
        assert store.get_chunk_meta("a:0")["source_file"] == saved_path
    # the store goes on working and saving
    store.add_chunks("b", "file", "/b", records("b", 1))
    assert json.loads((data_dir / "sources.json").read_text()) == store.sources


# ---- entries checked on load; leftovers of a killed write removed ----

def test_unusable_entries_are_set_aside_with_a_warning(data_dir, capsys):
    data_dir.mkdir(parents=True)
    ck.CorpusKeeper(data_dir).add_chunks("good", "file", "/g", records("good", 1))
    bad = {"number": 5, "list": [1], "no_path": {"type": "file", "chunks": 0}, "text_count": entry(chunks="3"),
           "watch_text": entry(chunks=0, watch="yes")}
    manifest = json.loads((data_dir / "sources.json").read_text())
    (data_dir / "sources.json").write_text(json.dumps({**manifest, **bad}))
    temporary = data_dir / ".sources.json.tmp-999-0"
    temporary.write_text("{")  # left by a writer killed before its rename
    capsys.readouterr()

    s = ck.CorpusKeeper(data_dir)
    assert list(s.sources) == ["good"]
    out = capsys.readouterr().out
    assert out.startswith("  Warning: sources.json entries that cannot be used were set aside in "
                          "sources.json.rejected: number, list, no_path, text_count, watch_text\n")
    assert json.loads((data_dir / "sources.json.rejected").read_text()) == bad
    assert json.loads((data_dir / "sources.json").read_text()) == s.sources
    assert not temporary.exists()
    # every call that reads the entries works
    assert [x.name for x in s.get_sources()] == ["good"]
    s.store_artifact("lanterns", "answer", ["g:1"], 1, 1)
    assert s.recall_artifact("lanterns")["stale"] is False
    wait_for_background()
    # reopening finds nothing more to set aside and keeps what was kept
    capsys.readouterr()
    assert ck.CorpusKeeper(data_dir).sources == s.sources
    assert "set aside" not in capsys.readouterr().out
    assert json.loads((data_dir / "sources.json.rejected").read_text()) == bad


class Falsy:
    def __bool__(self):
        raise ValueError("no truth here")


@pytest.mark.parametrize("call", [
    pytest.param(lambda s: s.get_chunks_batch(Falsy()), id="batch_ids"),
    pytest.param(lambda s: s.add_chunks("a", "file", "/a", [{"doc_id": "a", "text": "t", "source_file": Falsy()}]),
                 id="record_source_file"),
    pytest.param(lambda s: s._decode_tokens(Falsy()), id="token_text"),
])
def test_a_failing_truth_test_is_an_error(store, call):
    with pytest.raises(ValueError, match="no truth here"):
        call(store)
    assert store._count_chunks_db() == 0 and store.sources == {}


# ---- what a store opens with: the manifest as saved, finished where a write was cut short ----

def reopen(data_dir, capsys):
    """The store opened again, as the next process opens it, and what that opening printed."""
    wait_for_background()
    capsys.readouterr()
    r = ck.CorpusKeeper(data_dir)
    wait_for_background()
    return r, capsys.readouterr().out


def test_rows_and_entries_that_disagree_are_left_as_they_are(data_dir, capsys):
    s = ck.CorpusKeeper(data_dir)
    s.add_chunks("kept", "file", "/k", records("kept", 2))
    s.add_chunks("empty", "file", "/e", [])  # an entry of no rows by right
    s._db.executemany("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES (?, 't', ?, ?, ?)",
                      [("o1", "orphan text", "orphan", "/o/a.txt"), ("o2", "orphan text", "orphan", "/o/b.txt"),
                       ("m1", "memory", "agent_memory", "memory")])
    s._db.commit()
    s.sources["ghost"] = entry(chunks=3)
    s._save_sources()
    saved = (data_dir / "sources.json").read_bytes()
    r, out = reopen(data_dir, capsys)
    assert "Warning" not in out
    assert list(r.sources) == ["kept", "empty", "ghost"] and r.sources == s.sources
    assert (data_dir / "sources.json").read_bytes() == saved


def test_a_re_add_with_fewer_records_opens_as_it_was_saved(data_dir, capsys):
    s = ck.CorpusKeeper(data_dir)
    s.add_chunks("docs", "file", "/d", records("d", 3))
    s.add_chunks("docs", "file", "/d", records("d", 1))  # the other rows stay; the entry counts this call's
    s.store_artifact("harbour lanterns", "an answer", ["d:0"], 1, 1)
    saved = (data_dir / "sources.json").read_bytes()
    r, out = reopen(data_dir, capsys)
    assert "Warning" not in out
    assert (r.sources["docs"]["chunks"], r.total_chunks) == (1, 3)
    assert (data_dir / "sources.json").read_bytes() == saved
    assert r.recall_artifact("harbour lanterns")["stale"] is False


def killed_when_it_hangs(script, *args):
    """Runs script in an interpreter of its own until it prints HANG, then kills it (SIGKILL)."""
    child = subprocess.Popen([sys.executable, "-P", "-c", script, *map(str, args)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "HANG"
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait(30)


INTERRUPTED = textwrap.dedent("""
    import sys, time
    from vesk_retrieval import corpus_keeper as ck
    s = ck.CorpusKeeper(sys.argv[1])

    def recs(prefix, n):
        return [{"doc_id": f"{prefix}:{i}", "text": f"{prefix} text {i}", "source_file": f"/{prefix}/f{i % 2}.txt"}
                for i in range(n)]

    s.add_chunks("a", "file", "/a", recs("a", 4))
    s.add_chunks("b", "file", "/b", recs("b", 2))

    def hang():
        print("HANG", flush=True)
        time.sleep(60)

    s._save_sources = hang  # the rows are committed; the manifest is never saved
    CASE
""")

INTERRUPTED_CASES = {
    # case: (the call cut short, {name: (type, path, chunks, files)} after the next opening, names finished)
    "new-source": ('s.add_chunks("c", "web", "/c", recs("c", 3))',
                   {"a": ("file", "/a", 4, 2), "b": ("file", "/b", 2, 2), "c": ("web", "/c", 3, 2)}, "c"),
    "fewer-records": ('s.add_chunks("a", "file", "/a2", recs("a", 1))',
                      {"a": ("file", "/a2", 1, 1), "b": ("file", "/b", 2, 2)}, "a"),
    "move": ('s.add_chunks("c", "file", "/c", recs("a", 3))',
             {"a": ("file", "/a", 1, 1), "b": ("file", "/b", 2, 2), "c": ("file", "/c", 3, 2)}, "c, a"),
    "batched": ('with s.add_chunks_in_batches("c", "file", "/c") as w:\n'
                '        w.add(recs("c", 2))\n'
                '        w.add(recs("c", 3)[2:] + recs("b", 1))',
                {"a": ("file", "/a", 4, 2), "b": ("file", "/b", 1, 1), "c": ("file", "/c", 4, 3)}, "c, b"),
    "remove": ('s.remove_source("a")', {"b": ("file", "/b", 2, 2)}, "a"),
}


@pytest.mark.parametrize("case", list(INTERRUPTED_CASES))
def test_a_write_killed_before_its_save_is_finished_at_the_next_opening(data_dir, capsys, case):
    call, want, names = INTERRUPTED_CASES[case]
    killed_when_it_hangs(INTERRUPTED.replace("CASE", call), data_dir)
    r, out = reopen(data_dir, capsys)
    assert out.splitlines()[0] == (
        "  Warning: a write to corpus.db ended before sources.json was saved; entries brought up to date: " + names)
    assert {n: (e["type"], e["path"], e["chunks"], e["files"]) for n, e in r.sources.items()} == want
    assert json.loads((data_dir / "sources.json").read_text()) == r.sources
    again, out = reopen(data_dir, capsys)  # finished once: the next opening has nothing to do
    assert "Warning" not in out and again.sources == r.sources


def test_a_store_from_before_the_marks_is_reconciled_once_as_it_was_at_every_opening(data_dir, capsys):
    s = ck.CorpusKeeper(data_dir)
    s.add_chunks("docs", "file", "/d", records("d", 3))
    s.add_chunks("docs", "file", "/d", records("d", 1))
    s._db.execute("DROP TABLE writes_in_progress")  # as an earlier version left it
    s._db.commit()
    s.sources["ghost"] = entry(chunks=3)
    s._save_sources()
    r, out = reopen(data_dir, capsys)
    assert out.splitlines()[0] == (
        "  Warning: corpus.db and sources.json disagreed; dropped entries without chunks: ghost; "
        "recounted entries from their chunks: docs")
    assert list(r.sources) == ["docs"] and r.sources["docs"]["chunks"] == 3
    r.add_chunks("docs", "file", "/d", records("d", 1))  # from now on the marks tell
    again, out = reopen(data_dir, capsys)
    assert "Warning" not in out and again.sources["docs"]["chunks"] == 1


def test_a_manifest_that_is_not_utf8_is_kept_aside_and_rebuilt_from_the_rows(data_dir, capsys):
    # as a restore from another machine may leave it: the store opens, and its rows name their sources
    s = ck.CorpusKeeper(data_dir)
    s.add_chunks("docs", "directory", "/d", records("d", 2))
    s.add_chunks("notes", "file", "/n", records("n", 1))
    wait_for_background()
    damaged = '{"docs": {"type": "directory", "path": "/café"}}'.encode("latin-1")
    (data_dir / "sources.json").write_bytes(damaged)
    capsys.readouterr()

    r = ck.CorpusKeeper(data_dir)
    wait_for_background()
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == [
        "  Warning: sources.json could not be loaded ('utf-8' codec can't decode byte 0xe9 in position "
        "44: invalid continuation byte); kept it as sources.json.corrupt and started with an empty manifest",
        "  Warning: corpus.db and sources.json disagreed; added entries for chunks without one: docs, notes"]
    assert (data_dir / "sources.json.corrupt").read_bytes() == damaged
    assert {n: (e["type"], e["path"], e["chunks"], e["watch"]) for n, e in r.sources.items()} == {
        "docs": ("directory", "/d", 2, True), "notes": ("file", "/n", 1, False)}
    assert json.loads((data_dir / "sources.json").read_text()) == r.sources
    assert r.remove_source("docs") == {"removed": 1, "chunks_removed": 2}


# ---- a chunk another source holds moves, and that source's entry is recounted ----

@pytest.mark.parametrize("again, rows, docs", [
    pytest.param(lambda: records("d", 3), {"copy": 3}, (0, 0), id="all-again"),
    pytest.param(lambda: records("d", 3)[1:2], {"docs": 2, "copy": 1}, (2, 1), id="one-of-them"),
    pytest.param(lambda: records("n", 2) + records("d", 1), {"docs": 2, "copy": 3}, (2, 1), id="mixed-with-new"),
])
def test_chunks_another_source_holds_move_to_the_new_name(store, data_dir, again, rows, docs):
    store.add_chunks("docs", "directory", "/d", records("d", 3))
    added = again()
    assert store.add_chunks("copy", "directory", "/d", added)["chunks"] == len(added)
    assert rows_by_source(data_dir / "corpus.db") == rows and store.total_chunks == sum(rows.values())
    assert (store.sources["docs"]["chunks"], store.sources["docs"]["files"]) == docs
    assert store.sources["copy"]["chunks"] == len(added)
    assert json.loads((data_dir / "sources.json").read_text()) == store.sources
    assert set(_engine._doc_ids) == {r["doc_id"] for r in records("d", 3) + added}


def test_a_source_renamed_by_adding_it_again_then_removing_the_old_name(data_dir, tmp_path, capsys):
    folder = tmp_path / "harbour"
    folder.mkdir()
    (folder / "lanterns.txt").write_text("Harbour lanterns are lit at dusk by the keeper.")
    (folder / "cranes.md").write_text("Cranes lift crates from the quay at dawn.\n\nGulls follow the boats.")
    s = ck.CorpusKeeper(data_dir)
    recs, _ = chunker.chunk_directory(str(folder), "docs")
    s.add_chunks("docs", "directory", str(folder), recs)
    s.store_artifact("harbour lanterns", "an answer", [recs[0]["doc_id"]], 1, 1)
    ids = {r["doc_id"] for r in recs}
    counts = lambda: {n: (e["chunks"], e["files"]) for n, e in s.sources.items()}  # noqa: E731
    assert counts() == {"docs": (len(recs), 2)}

    # the same folder under the new name: every row moves in the same write that recounts the old entry
    again, _ = chunker.chunk_directory(str(folder), "papers")
    assert {r["doc_id"] for r in again} == ids
    s.add_chunks("papers", "directory", str(folder), again)
    assert counts() == {"docs": (0, 0), "papers": (len(recs), 2)}
    assert json.loads((data_dir / "sources.json").read_text()) == s.sources
    assert rows_by_source(data_dir / "corpus.db") == {"papers": len(recs)} and s.total_chunks == len(recs)
    assert s.recall_artifact("harbour lanterns")["stale"] is True

    assert s.remove_source("docs") == {"removed": 1, "chunks_removed": 0}
    assert counts() == {"papers": (len(recs), 2)} and s.total_chunks == len(recs)
    assert rows_by_source(data_dir / "corpus.db") == {"papers": len(recs)}
    assert {h["doc_id"] for h in _engine.retrieve("lanterns cranes gulls", top_k=10)} == ids
    assert {s.get_chunk_meta(i)["source_name"] for i in ids} == {"papers"}
    assert s.check_for_changes("papers") == {"new": [], "changed": [], "deleted": []}
    r, out = reopen(data_dir, capsys)
    assert "Warning" not in out and r.sources == s.sources


# ---- writers take turns ----

def test_add_chunks_racing_remove_all(store, data_dir):
    store.add_chunks("old", "file", "/o", records("old", 2))
    added = threading.Event()
    clear = store._clear_artifacts

    def clear_while_an_add_comes():
        # an add let in here would land between the deletion of the rows and that of the entries
        threading.Thread(target=lambda: (store.add_chunks("new", "file", "/n", records("new", 2)),
                                         added.set())).start()
        added.wait(1.0)
        clear()

    store._clear_artifacts = clear_while_an_add_comes
    store.remove_all()
    del store._clear_artifacts
    assert added.wait(30)
    assert list(store.sources) == ["new"] and rows_by_source(data_dir / "corpus.db") == {"new": 2}
    ok, detail = agree(data_dir)
    assert ok, detail


def restore_lock(data_dir):
    """The data directory's write lock taken exclusive, as a restore takes it, or None while
    writers hold it."""
    f = open(data_dir / ".write.lock", "a+b")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        f.close()
        return None
    return f


def test_a_restore_cannot_land_inside_a_write_and_a_write_waits_for_it(store, data_dir):
    b = store.add_chunks_in_batches("n", "file", "/n")
    b.add(records("n", 2))
    assert restore_lock(data_dir) is None  # between the batches of an open add
    b.close()
    restore = restore_lock(data_dir)
    assert restore is not None

    done = threading.Event()
    writer = threading.Thread(target=lambda: (store.add_chunks("m", "file", "/m", records("m", 1)), done.set()))
    writer.start()
    assert not done.wait(0.3)  # waits for the restore to end
    assert rows_by_source(data_dir / "corpus.db") == {"n": 2}
    assert list(json.loads((data_dir / "sources.json").read_text())) == ["n"]
    restore.close()
    writer.join(30)
    assert done.is_set() and list(store.sources) == ["n", "m"]
    ok, detail = agree(data_dir)
    assert ok, detail


ROUNDS = 20
WRITER = textwrap.dedent("""
    import os, sys, time
    from vesk_retrieval import corpus_keeper as ck
    data_dir, tag, go = sys.argv[1], sys.argv[2], sys.argv[3]
    s = ck.CorpusKeeper(data_dir)
    while not os.path.exists(go):
        time.sleep(0.01)
    for j in range(ROUNDS):
        name = f"{tag}{j}"
        s.add_chunks(name, "file", "/" + name,
                     [{"doc_id": f"{name}:{i}", "text": f"{name} text {i}"} for i in range(5)])
        if j == 5:
            s.remove_source(f"{tag}1")
""").replace("ROUNDS", str(ROUNDS))


def test_two_processes_write_one_data_directory(data_dir, tmp_path):
    ck.CorpusKeeper(data_dir)
    go = tmp_path / "go"
    children = [subprocess.Popen([sys.executable, "-P", "-c", WRITER, str(data_dir), tag, str(go)],
                                 stdout=subprocess.DEVNULL) for tag in "xy"]
    go.touch()
    for c in children:
        assert c.wait(120) == 0
    manifest = json.loads((data_dir / "sources.json").read_text())
    assert sorted(manifest) == sorted(f"{t}{j}" for t in "xy" for j in range(ROUNDS) if j != 1)
    ok, detail = agree(data_dir)
    assert ok, detail


OTHER = textwrap.dedent("""
    import sys
    from vesk_retrieval import corpus_keeper as ck
    s = ck.CorpusKeeper(sys.argv[1])
    s.add_chunks("theirs", "file", "/theirs", [{"doc_id": "t:0", "text": "t"}])
    s.remove_source("gone")
    with s.add_chunks_in_batches("open", "directory", "/open") as batches:
        batches.add([{"doc_id": "o:0", "text": "o"}])
        print("OPEN", flush=True)
        sys.stdin.readline()  # the batched add holds the data directory until the test goes on
""")


def test_a_store_takes_up_what_another_process_saved_and_keeps_its_own(store, data_dir):
    """reload_sources: the entries another process saved are taken up and the ones it removed go,
    while an entry this store never saved stays; without waiting, a listing does not wait for
    another process's write under way (the map stays as it is)."""
    store.add_chunks("gone", "file", "/gone", records("g", 1))
    store.sources["mine"] = entry()  # never saved
    other = subprocess.Popen([sys.executable, "-P", "-c", OTHER, str(data_dir)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert "OPEN\n" in iter(other.stdout.readline, "")  # after the store's own lines
        assert store.reload_sources(wait=False) is False and list(store.sources) == ["gone", "mine"]
    finally:
        other.stdin.close()
        assert other.wait(120) == 0
        other.stdout.close()
    assert store.reload_sources(wait=False) is True
    assert [(s.name, s.chunks) for s in store.get_sources()] == [("theirs", 1), ("open", 1), ("mine", 1)]
    store.remove_source("mine")
    assert json.loads((data_dir / "sources.json").read_text()) == store.sources
    assert list(ck.CorpusKeeper(data_dir).sources) == ["theirs", "open"]


KILLED = textwrap.dedent("""
    import sys, time
    from vesk_retrieval import corpus_keeper as ck
    s = ck.CorpusKeeper(sys.argv[1])
    for name in ("a", "b"):
        s.add_chunks(name, "file", "/" + name, [{"doc_id": f"{name}:{i}", "text": "t"} for i in range(4)])

    def hang():
        print("HANG", flush=True)
        time.sleep(60)

    s._reset_rt_index = hang  # rows and entries gone in memory, the manifest not yet saved
    s.remove_all()
""")


def test_sigkill_inside_remove_all(data_dir, capsys):
    killed_when_it_hangs(KILLED, data_dir)
    assert sorted(json.loads((data_dir / "sources.json").read_text())) == ["a", "b"]
    s = ck.CorpusKeeper(data_dir)
    assert s.sources == {} and s.total_chunks == 0
    assert ("  Warning: a write to corpus.db ended before sources.json was saved; entries brought up to date: "
            "a, b") in capsys.readouterr().out.splitlines()
    assert json.loads((data_dir / "sources.json").read_text()) == {}


# ---- a kill between the rows and the manifest ----

KILLED_AFTER_ROWS = textwrap.dedent("""
    import pathlib, sys, time
    from vesk_retrieval import chunker, corpus_keeper as ck
    data, folder, step = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3]
    s = ck.CorpusKeeper(data)

    def hang():
        print("HANG", flush=True)
        time.sleep(60)

    def ingest():
        s.add_chunks("docs", "directory", str(folder), chunker.chunk_directory(str(folder), "docs")[0])

    if step == "new-source-add":
        s.rebuild_index = hang  # the rows are committed, the new entry not yet saved
        ingest()
    else:
        ingest()
        (folder / "a.txt").unlink()
        s._save_sources = hang  # the refresh's rows are committed, its counts not yet saved
        s.refresh_source("docs")
""")


@pytest.mark.parametrize("step", ["new-source-add", "refresh"])
def test_sigkill_between_the_rows_and_the_manifest(data_dir, tmp_path, capsys, step):
    folder = tmp_path / "docs"
    folder.mkdir()
    (folder / "a.txt").write_text("Harbour lanterns are lit at dusk by the keeper.")
    (folder / "b.md").write_text("Cranes lift crates from the quay at dawn.")
    killed_when_it_hangs(KILLED_AFTER_ROWS, data_dir, folder, step)
    s = ck.CorpusKeeper(data_dir)
    wait_for_background()
    entry = dict(s.sources["docs"])
    rows, files = s._db.execute("SELECT COUNT(*), COUNT(DISTINCT source_file) FROM chunks").fetchone()
    assert entry.pop("ingested_at")
    assert entry == {"type": "directory", "path": str(folder), "chunks": rows, "files": files, "watch": True}
    assert json.loads((data_dir / "sources.json").read_text()) == s.sources
    # the watched folder is still followed
    (folder / "d.txt").write_text("Nets dry on the harbour wall.")
    assert s.check_for_changes("docs")["new"] == [str(folder / "d.txt")]
