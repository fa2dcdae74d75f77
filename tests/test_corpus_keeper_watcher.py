"""Change detection, refresh and the watcher of vesk_retrieval.corpus_keeper over real folders and
the real chunker: new, changed and deleted files by modification time, the refresh's result, the
watcher's lines and its one loop, and the store staying whole while the watcher, adds and
memories write at once."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

from vesk_retrieval import chunker
from vesk_retrieval import corpus_keeper as ck

from corpus_fixtures import data_dir, store, _no_thread_outlives_its_test  # noqa: F401

BASE = 1_700_000_000  # a whole second, so stored and set times compare exactly
HANG_GUARD = 10.0     # seconds; only ever reached when something hangs


def set_time(path, seconds):
    ns = int(round(seconds * 1e9))
    os.utime(path, ns=(ns, ns))


def write(path, text, seconds=BASE):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    set_time(path, seconds)


@pytest.fixture
def folder(tmp_path):
    root = tmp_path / "docs"
    write(root / "a.txt", "Harbour lanterns are lit at dusk by the keeper.")
    write(root / "b.md", "Cranes lift crates from the quay at dawn.")
    return root


def ingest(store, folder, name="docs"):
    records, _ = chunker.chunk_directory(str(folder), name)
    store.add_chunks(name, "directory", str(folder), records)


@pytest.fixture
def watched(store, folder):
    ingest(store, folder)
    yield store
    stop(store)


def stop(store):
    store.stop_watcher()
    for t in threading.enumerate():
        if t.name == "vesk-watcher":
            t.join(HANG_GUARD)
            assert not t.is_alive(), "watcher did not end"


def wait_until(cond):
    deadline = time.monotonic() + HANG_GUARD
    while not cond():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


def changes(new=(), changed=(), deleted=()):
    return {"new": list(new), "changed": list(changed), "deleted": list(deleted)}


def test_added_folder_chunks_carry_their_file_time(watched, folder):
    rows = dict(watched._db.execute("SELECT source_file, file_mtime FROM chunks"))
    assert rows == {str(folder / "a.txt"): BASE, str(folder / "b.md"): BASE}
    assert watched.check_for_changes("docs") == changes()


@pytest.mark.parametrize("edit", [
    pytest.param(lambda p: set_time(p, BASE + 0.2), id="0.2s-later"),
    pytest.param(lambda p: set_time(p, BASE + 1e-6), id="a-microsecond-later"),
    pytest.param(lambda p: write(p, "Harbour lanterns are lit at dusk by the old keeper."), id="same-time-other-size"),
])
def test_any_edit_of_a_stored_file_is_a_change(watched, folder, edit):
    edit(folder / "a.txt")
    assert watched.check_for_changes("docs") == changes(changed=[str(folder / "a.txt")])


def test_a_quick_second_save_after_a_refresh_is_stored(watched, folder):
    write(folder / "a.txt", "Harbour lanterns burn oil.", BASE + 7)
    watched.refresh_source("docs")
    write(folder / "a.txt", "Harbour lanterns burn gas.", BASE + 7.1)
    assert watched.refresh_source("docs")["changed_files"] == 1
    texts = [t for (t,) in watched._db.execute(
        "SELECT text FROM chunks WHERE source_file = ?", (str(folder / "a.txt"),))]
    assert len(texts) == 1 and "gas" in texts[0]


def drop_exact_stamps(store):
    """Leaves the store as an older version wrote it: each file's time on its rows alone."""
    if store._db.execute("SELECT 1 FROM sqlite_master WHERE name = 'file_stamps'").fetchone():
        store._db.execute("DELETE FROM file_stamps")
        store._db.commit()


def the_next_refresh_writes(folder):
    """A change that makes the next refresh write: a new file."""
    write(folder / "c.txt", "Gulls circle the breakwater.")


@pytest.mark.parametrize("shift, reported", [(0.3, False), (0.5, False), (0.6, True)], ids=["0.3s", "0.5s", "0.6s"])
def test_an_old_store_keeps_half_a_second_of_slack(watched, folder, shift, reported):
    drop_exact_stamps(watched)
    a = str(folder / "a.txt")
    set_time(folder / "a.txt", BASE + shift)
    assert watched.check_for_changes("docs") == (changes(changed=[a]) if reported else changes())
    if not reported:
        # the next refresh that writes takes the file's exact state as its baseline: a quick edit is then seen
        the_next_refresh_writes(folder)
        watched.refresh_source("docs")
        set_time(folder / "a.txt", BASE + shift + 0.1)
        assert watched.check_for_changes("docs") == changes(changed=[a])


def database_state(store, data_dir):
    return store._db.total_changes, {p.name: p.read_bytes() for p in data_dir.glob("corpus.db*")
                                     if not p.name.endswith("-shm")}


@pytest.mark.parametrize("stored", ["no time", "a time without its stamp"])
def test_a_check_writes_nothing_and_the_next_refresh_takes_the_baseline(watched, folder, data_dir, stored):
    watched._db.execute("UPDATE chunks SET file_mtime = ?", (None if stored == "no time" else BASE + 0.2,))
    watched._db.execute("DELETE FROM file_stamps")
    watched._db.commit()
    before = database_state(watched, data_dir)
    for _ in range(2):
        assert watched.check_for_changes("docs") == changes()
    assert database_state(watched, data_dir) == before
    # as nothing was written, an edit within the slack of what is stored is not seen yet
    set_time(folder / "b.md", BASE + 0.4)
    assert watched.check_for_changes("docs") == changes()

    the_next_refresh_writes(folder)
    assert watched.refresh_source("docs")["chunks_added"] == 1
    times = dict(watched._db.execute("SELECT source_file, file_mtime FROM chunks"))
    assert times == {str(folder / n): os.stat(folder / n).st_mtime for n in ("a.txt", "b.md", "c.txt")}
    set_time(folder / "a.txt", BASE + 0.1)
    assert watched.check_for_changes("docs") == changes(changed=[str(folder / "a.txt")])


def test_new_changed_deleted_and_refresh(watched, folder):
    write(folder / "c.txt", "Tides rise nightly over the breakwater.")
    write(folder / "a.txt", "Harbour lanterns now burn gas.", BASE + 3)
    (folder / "b.md").unlink()
    want = changes([str(folder / "c.txt")], [str(folder / "a.txt")], [str(folder / "b.md")])
    assert watched.check_for_changes("docs") == want
    stale_before = watched._corpus_version()
    result = watched.refresh_source("docs")
    assert list(result.items()) == [("new_files", 1), ("changed_files", 1), ("deleted_files", 1),
                                    ("chunks_added", 2), ("chunks_removed", 2)]
    assert watched.check_for_changes("docs") == changes()
    assert watched.sources["docs"]["chunks"] == 2 and watched.sources["docs"]["files"] == 2
    assert watched._corpus_version() != stale_before
    assert watched.total_chunks == watched._count_chunks_db() == 2
    texts = {watched.get_chunk_text(i) for (i,) in watched._db.execute("SELECT doc_id FROM chunks")}
    assert any("gas" in t for t in texts)


def drop_watch(entry):
    del entry["watch"]


@pytest.mark.parametrize("edit", [
    lambda e: e.update(note="keep me"),
    drop_watch,
    lambda e: e.update(watch=1),
    lambda e: e.update(watch="yes", type="directory", extra=[1, 2]),
], ids=["extra-key", "no-watch", "watch-as-int", "several"])
def test_a_refresh_changes_only_chunks_files_and_time_of_the_entry(watched, folder, data_dir, edit):
    entry = watched.sources["docs"]
    edit(entry)
    before = dict(entry)
    write(folder / "c.txt", "Tides rise nightly over the breakwater.")
    watched.refresh_source("docs")
    assert watched.sources["docs"] is entry  # changed in place
    assert list(entry) == list(before)
    assert {k: v for k, v in entry.items() if k not in ("chunks", "files", "ingested_at")} == {
        k: v for k, v in before.items() if k not in ("chunks", "files", "ingested_at")}
    assert (entry["chunks"], entry["files"]) == (3, 3) and entry["ingested_at"] > before["ingested_at"]
    assert json.loads((data_dir / "sources.json").read_text())["docs"] == entry


@pytest.mark.parametrize("relative, reported", [
    ("__pycache__/n.txt", False),
    (".hidden/n.txt", False),
    (".notes.md", True),
    ("REPORT.TXT", True),
    ("deep/er/n.txt", True),
    ("picture.xyz", False),
])
def test_which_new_files_are_seen(watched, folder, relative, reported):
    write(folder / relative, "Some words about the harbour.")
    want = changes(new=[str(folder / relative)]) if reported else changes()
    assert watched.check_for_changes("docs") == want


@pytest.mark.parametrize("case", ["unknown", "other-type", "folder-gone"])
def test_what_is_never_compared(watched, folder, case):
    name = "docs"
    if case == "unknown":
        name = "nope"
    elif case == "other-type":
        watched.sources["docs"]["type"] = "git"
        write(folder / "c.txt", "New words.")
    else:
        for f in list(folder.iterdir()):
            f.unlink()
        folder.rmdir()
    count = watched.total_chunks
    assert watched.check_for_changes(name) == changes()
    assert list(watched.refresh_source(name).values()) == [0] * 5
    assert watched.total_chunks == count


def test_a_file_without_records_is_read_once(watched, folder, monkeypatch):
    rebuilds = []
    real = watched.rebuild_index
    monkeypatch.setattr(watched, "rebuild_index", lambda: (rebuilds.append(1), real())[1])
    write(folder / "empty.txt", "")
    assert watched.refresh_source("docs")["new_files"] == 1 and len(rebuilds) == 1
    assert watched.check_for_changes("docs") == changes()
    assert list(watched.refresh_source("docs").values()) == [0] * 5 and len(rebuilds) == 1
    write(folder / "empty.txt", "Now it holds words.", BASE + 4)
    assert watched.check_for_changes("docs") == changes(new=[str(folder / "empty.txt")])
    assert watched.refresh_source("docs")["chunks_added"] == 1


def picture_without_words(path):
    from PIL import Image

    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", (64, 64), "white").save(path)


def batched(store, folder, name="docs"):
    """The folder stored as the hosts store it: its records in batches as the chunker makes them."""
    with store.add_chunks_in_batches(name, "directory", str(folder)) as batches:
        chunker.chunk_directory(str(folder), name, sink=batches.add)


@pytest.mark.parametrize("store_it", [ingest, batched], ids=["add_chunks", "batches"])
def test_what_an_ingest_read_without_text_is_not_new_to_the_first_poll(store, tmp_path, capsys, store_it):
    """The files the ingest read and took nothing from are not new to the watcher's first poll; a
    file whose reader failed is tried again, and a file without text that changes is new."""
    folder = tmp_path / "docs"
    write(folder / "a.txt", "Harbour lanterns are lit at dusk by the keeper.")
    write(folder / "empty.txt", "")
    write(folder / "sub" / "blank.md", "\n  \n")
    picture_without_words(folder / "white.png")
    write(folder / "broken.json", '{"k": "v"]')  # its reader reports an error
    store_it(store, folder)
    assert store.check_for_changes("docs") == changes(new=[str(folder / "broken.json")])
    write(folder / "broken.json", '{"k": "v"}')
    write(folder / "empty.txt", "Now the keeper writes here.", BASE + 4)
    capsys.readouterr()
    store._poll_watched_sources()
    said = capsys.readouterr().out.splitlines()
    assert said[0] == "  Auto-refresh [docs]: 2 new, 0 changed, 0 deleted"
    assert said[-1] == "    Refreshed: +2 -0 chunks"
    assert store.check_for_changes("docs") == changes()


@pytest.mark.parametrize("error", [lambda path: PermissionError(13, "Permission denied", path),
                                   lambda path: MemoryError("std::bad_alloc")],  # too large for memory
                         ids=["unreadable", "out-of-memory"])
@pytest.mark.parametrize("others", [0, 20], ids=["read-alone", "folder-ingest"])
def test_a_file_whose_read_failed_is_read_at_the_next_refresh(watched, folder, monkeypatch, others, error):
    target = folder / "c.txt"
    for p in [target, *(folder / f"n{i:02}.txt" for i in range(others))]:
        write(p, f"Words of {p.name} about the quay.")
    failing = {str(target)}
    real_file, real_folder = chunker.chunk_file, chunker.chunk_directory

    def chunk_file(path, source_name):
        if path in failing:
            raise error(path)
        return real_file(path, source_name)

    def chunk_directory(path, source_name, **kw):  # leaves out what it cannot read, silently
        records, citations = real_folder(path, source_name, **kw)
        return [r for r in records if r["source_file"] not in failing], citations

    monkeypatch.setattr(chunker, "chunk_file", chunk_file)
    monkeypatch.setattr(chunker, "chunk_directory", chunk_directory)
    assert watched.refresh_source("docs")["new_files"] == 1 + others
    assert watched.check_for_changes("docs") == changes(new=[str(target)])
    failing.clear()
    assert watched.refresh_source("docs")["chunks_added"] == 1
    assert watched.check_for_changes("docs") == changes()


def in_a_process_permissions_bind(tmp_path):
    """The command prefix under which a file's permissions stop a read: none for a user, setpriv
    without root's override of them for root; skipped when neither can be had."""
    if os.geteuid() != 0:
        return []
    prefix = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]
    probe = tmp_path / "probe"
    probe.write_text("x")
    probe.chmod(0)
    try:
        tried = subprocess.run(prefix + [sys.executable, "-c", f"open({str(probe)!r}).read()"],
                               capture_output=True)
    except FileNotFoundError:
        pytest.skip("root, and no setpriv to drop its override of file permissions")
    if tried.returncode == 0:
        pytest.skip("root's override of file permissions could not be dropped here")
    return prefix


@pytest.mark.parametrize("way", ["permission", "reader-error"])
@pytest.mark.parametrize("case", ["new", "changed"])
def test_a_file_that_cannot_be_read_is_tried_at_every_poll_and_costs_nothing(tmp_path, way, case):
    # The readers answer a failed read with no text and an error status (not an exception): the
    # file is read again at every poll until a read succeeds, also when it becomes readable without
    # its time or size changing; a changed file keeps its old chunks meanwhile, and a refresh that
    # could read nothing leaves the cached answers fresh.
    prefix = in_a_process_permissions_bind(tmp_path) if way == "permission" else []
    script = os.path.join(os.path.dirname(__file__), "store_read_failures.py")
    done = subprocess.run(prefix + [sys.executable, script, way, case, str(tmp_path)],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    name = "x.txt" if way == "permission" else "x.json"
    reported = {"new": [], "changed": [], "deleted": []}
    reported["new" if case == "new" else "changed"] = [name]
    counts = {"new_files": int(case == "new"), "changed_files": int(case == "changed"),
              "deleted_files": 0, "chunks_added": 0, "chunks_removed": 0}
    assert seen["refreshes"] == [counts, counts]
    assert seen["checks"] == [reported, reported]
    assert seen["check_mended"] == reported
    assert seen["version_kept"]
    if case == "new":
        assert seen["texts_meanwhile"] == []
    else:
        assert len(seen["texts_meanwhile"]) == 1 and "cranes" in seen["texts_meanwhile"][0]
    assert seen["refresh_mended"]["chunks_added"] == 1
    assert seen["refresh_mended"]["chunks_removed"] == int(case == "changed")
    assert len(seen["texts_mended"]) == 1 and "gulls" in seen["texts_mended"][0]
    assert seen["check_after"] == {"new": [], "changed": [], "deleted": []}


def test_new_files_are_listed_in_the_folders_order(watched, folder):
    names = [f"z{i:02}.txt" for i in range(12)]
    for n in names:
        write(folder / n, "Gulls over the quay.")
    listed = [str(folder / n) for n in os.listdir(folder) if n in names]
    if listed == sorted(listed):
        pytest.skip("this file system lists these names sorted")
    assert watched.check_for_changes("docs")["new"] == listed


def test_a_file_another_source_holds_is_new_here_and_its_rows_move(watched, folder, data_dir):
    write(folder / "sub" / "x.txt", "Buoys mark the channel.")
    ingest(watched, folder / "sub", "sub")
    held = str(folder / "sub" / "x.txt")
    assert watched.check_for_changes("docs") == changes(new=[held])
    assert watched.refresh_source("docs")["chunks_added"] == 1
    assert watched.get_chunk_meta(watched._db.execute(
        "SELECT doc_id FROM chunks WHERE source_file = ?", (held,)).fetchone()[0])["source_name"] == "docs"
    # the source that lost the rows is recounted in the same write, and saved
    assert {n: (e["chunks"], e["files"]) for n, e in watched.sources.items()} == {"docs": (3, 3), "sub": (0, 0)}
    assert json.loads((data_dir / "sources.json").read_text()) == watched.sources
    assert watched.check_for_changes("docs") == changes()
    assert watched.check_for_changes("sub") == changes(new=[held])  # its file, under another name now


def test_an_edit_during_the_read_is_not_lost(watched, folder, monkeypatch):
    target = folder / "a.txt"
    real = chunker.chunk_file
    edited = []

    def chunk_then_edit(path, source_name):
        got = real(path, source_name)
        if path == str(target) and not edited:
            edited.append(1)
            write(target, "Edited while it was read: harbour bells.", BASE + 9)
        return got

    set_time(target, BASE + 2)
    monkeypatch.setattr(chunker, "chunk_file", chunk_then_edit)
    watched.refresh_source("docs")
    for _ in range(2):  # the edit is stored, or still reported for the next refresh
        if not watched.check_for_changes("docs")["changed"]:
            break
        watched.refresh_source("docs")
    texts = [t for (t,) in watched._db.execute(
        "SELECT text FROM chunks WHERE source_file = ?", (str(target),))]
    assert any("bells" in t for t in texts)


def test_watcher_lines_and_clean_stop(watched, folder, capsys):
    assert watched._watcher_running is False
    watched.start_watcher(0.2)
    watched.start_watcher(5)  # already running: nothing
    assert watched._watcher_interval == 0.2
    write(folder / "c.txt", "Tides rise nightly over the breakwater.")
    wait_until(lambda: watched.total_chunks == 3)
    stop(watched)
    assert watched._watcher_running is False
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "  Auto-refresh watcher started (interval=0.2s)"
    assert "  Auto-refresh [docs]: 1 new, 0 changed, 0 deleted" in lines
    assert lines[-1] == "    Refreshed: +1 -0 chunks"


def test_a_failed_refresh_is_reported_and_the_poll_goes_on(watched, folder, tmp_path, capsys):
    other = tmp_path / "other"
    write(other / "x.txt", "Other folder words.")
    ingest(watched, other, "other")
    write(folder / "c.txt", "More words.")
    write(other / "y.txt", "Even more words.")
    real = watched.refresh_source

    def refresh(name):
        if name == "docs":
            raise RuntimeError("disk says no")
        return real(name)

    watched.refresh_source = refresh
    watched._poll_watched_sources()
    out = capsys.readouterr().out
    assert "    Refresh failed: disk says no" in out
    assert "  Auto-refresh [other]: 1 new, 0 changed, 0 deleted" in out
    assert watched.check_for_changes("other") == changes()


def test_stop_and_start_while_the_loop_sleeps_leaves_one_loop(watched):
    pollers = set()
    watched._poll_watched_sources = lambda: pollers.add(threading.get_ident())
    watched.start_watcher(0.3)
    watched.stop_watcher()
    watched.start_watcher(0.1)
    wait_until(lambda: len(pollers) >= 1)
    time.sleep(0.5)  # the first loop's sleep has long ended: it must not poll
    assert len(pollers) == 1
    assert [t.name for t in threading.enumerate()].count("vesk-watcher") == 1


@pytest.mark.parametrize("interval, error", [
    (-1, ValueError), (float("nan"), ValueError), ("60", TypeError), (None, TypeError)])
def test_a_bad_interval_is_refused(store, interval, error):
    with pytest.raises(error):
        store.start_watcher(interval)
    assert store._watcher_running is False
    store.stop_watcher()  # without a running watcher: nothing


def test_watcher_refreshes_while_others_write(watched, folder, tmp_path):
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except Exception as e:  # noqa: BLE001 - collected and asserted on below
                errors.append(e)
        return run

    def adder():
        for i in range(15):
            watched.add_chunks(f"extra{i}", "file", f"e{i}.txt", [
                {"doc_id": f"e{i}:0", "title": "t", "text": f"extra words {i}",
                 "source_file": f"e{i}.txt"}])

    def rememberer():
        for i in range(40):
            watched.store_memory(f"memory number {i} about harbours", tags=["t"])
            watched.recall_memories("harbours", limit=2)
        watched.cleanup_expired_memories()

    def editor():
        for i in range(15):
            write(folder / f"n{i}.txt", f"new file {i} words", BASE + i)
            time.sleep(0.02)

    watched.start_watcher(0.1)
    threads = [threading.Thread(target=guarded(f)) for f in (adder, rememberer, editor)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    stop(watched)
    assert errors == []
    watched.refresh_source("docs")
    assert watched.check_for_changes("docs") == changes()
    assert watched.total_chunks == watched._count_chunks_db() == 2 + 15 + 15 + 40
    assert not watched._db.in_transaction


def test_many_files_go_through_the_folder_ingest(watched, folder, monkeypatch):
    real = chunker.chunk_directory
    calls = []
    monkeypatch.setattr(chunker, "chunk_directory",
                        lambda *a, **k: (calls.append(a), real(*a, **k))[1])
    for i in range(20):
        write(folder / f"n{i:02}.txt", f"Note {i} about the harbour wall.")
    result = watched.refresh_source("docs")
    assert (len(calls), result["new_files"], result["chunks_added"]) == (1, 20, 20)
    assert watched.check_for_changes("docs") == changes()
    write(folder / "n03.txt", "One edit in a large folder.", BASE + 2)
    watched.refresh_source("docs")
    assert len(calls) == 1  # one file to read: read on its own
    assert watched.check_for_changes("docs") == changes()


def test_a_replaced_chunk_file_reads_what_the_folder_ingest_reads(watched, folder, monkeypatch):
    own, folder_ingest = chunker.chunk_file, chunker.chunk_directory
    walks = []
    monkeypatch.setattr(chunker, "chunk_directory",
                        lambda *a, **k: (walks.append(a), folder_ingest(*a, **k))[1])
    monkeypatch.setattr(chunker, "chunk_file", lambda path, name: [
        dict(r, text="[checked] " + r["text"]) for r in own(path, name)])
    for i in range(20):
        write(folder / f"n{i:02}.txt", f"Note {i} about the harbour wall.")
    assert watched.refresh_source("docs")["chunks_added"] == 20 and len(walks) == 1
    texts = [t for (t,) in watched._db.execute("SELECT text FROM chunks WHERE source_file LIKE "
                                                "'%/n__.txt'")]
    assert len(texts) == 20 and all(t.startswith("[checked] ") for t in texts)


class _SlowExpander:
    """An expander that writes on the store's connection in a unit of its own and, inside it,
    lets another thread store a memory (waiting for it no longer than a hang guard)."""

    def __init__(self, store):
        self.store = store
        self.other = None

    def build_from_corpus(self, db, merge=True):
        db.execute("SAVEPOINT expander_build")
        db.execute("DELETE FROM hub_terms")
        self.other = threading.Thread(target=self.store.store_memory,
                                      args=("a memory stored while the graph was written",))
        self.other.start()
        self.other.join(0.5)  # a unit of the store must wait for the build to end
        db.execute("RELEASE expander_build")
        db.commit()


def test_the_expander_build_takes_its_turn_with_other_writes(watched, folder):
    from vesk_retrieval.term_widener import TermWidener
    TermWidener(watched._db)  # its tables
    watched._expander = _SlowExpander(watched)
    write(folder / "c.txt", "Gulls circle the breakwater at noon.", BASE + 5)
    result = watched.refresh_source("docs")
    watched._expander.other.join(HANG_GUARD)
    assert result["new_files"] == 1
    assert len(watched.list_memories()) == 1
    assert not watched._db.in_transaction
