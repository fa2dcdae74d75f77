"""The corpus store under stress on real files: many threads at once (no deadlock, no error, counts
that agree afterwards) and a process killed with SIGKILL in the middle of add_chunks (the restarted
store finds an intact database, a parsable manifest and every source added before the kill)."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from vesk_retrieval import _engine
from vesk_retrieval import corpus_keeper as ck

from corpus_fixtures import data_dir, records, store, wait_for_background, _no_thread_outlives_its_test  # noqa: F401

THREADS, ROUNDS = 8, 5


def run_threads(target, n):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 -- every failure counts
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "deadlock: threads still running"
    assert errors == []


def test_many_threads_at_once(store, data_dir):
    start = threading.Barrier(THREADS)
    store.add_chunks("seed", "file", "/seed", records("seed", 3))
    store.store_artifact("seed lanterns", "seed answer", ["seed:1"], 1, 1)

    def work(i):
        start.wait()
        for j in range(ROUNDS):
            name = f"t{i}-{j}"
            store.remember("shared brand new question", [name], "HIGH")
            store.add_chunks(name, "file", f"/{name}", records(name, 4))
            store.store_artifact(f"question {name}", f"answer {name}", [f"{name}.txt:1"], 4, 1)
            assert store.recall_artifact("seed lanterns")["answer_text"] == "seed answer"
            assert store.recall("shared brand new question")[1] >= 1
            assert len(store.get_chunks_batch([f"{name}:0", f"{name}:3", "seed:0"])) == 3
            if j == ROUNDS - 1:
                assert store.remove_source(f"t{i}-0")["chunks_removed"] == 4

    run_threads(work, THREADS)
    db = store._db
    count = lambda sql: db.execute(sql).fetchone()[0]  # noqa: E731
    expected = 3 + THREADS * (ROUNDS - 1) * 4
    assert store.total_chunks == store._count_chunks_db() == expected
    assert _engine._N == expected
    assert len(store.sources) == 1 + THREADS * (ROUNDS - 1)
    assert json.loads((data_dir / "sources.json").read_text()) == store.sources
    assert count("SELECT hit_count FROM remembered") == THREADS * ROUNDS
    assert count("SELECT COUNT(*) FROM knowledge_artifacts") == 1 + THREADS * ROUNDS
    assert count("SELECT hit_count FROM knowledge_artifacts WHERE query_text = 'seed lanterns'") == THREADS * ROUNDS
    assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert not db.in_transaction and not store.indexing


def test_concurrent_reads_get_their_own_rows(store):
    # One query text run by many threads on the shared connection at once must not mix their rows.
    store.add_chunks("r", "file", "/r", records("r", 100))

    def work(i):
        for j in range(150):
            ids = [f"r:{(i * 13 + j + k) % 100}" for k in range(3)]
            assert set(store.get_chunks_batch(ids)) == set(ids)
            assert store.get_chunk_text(ids[0]).startswith(f"r chunk {ids[0][2:]} ")
            if j % 25 == 0:
                store.remember(f"question {i}", ids, "HIGH")

    run_threads(work, THREADS)


def test_same_new_query_remembered_from_threads_at_once(store):
    start = threading.Barrier(THREADS)

    def work(i):
        start.wait()
        store.remember("a question never seen", [f"d{i}"], "HIGH")

    run_threads(work, THREADS)
    ids, hits = store.recall("a question never seen")
    assert hits == THREADS and len(ids) == 1


CHILD = textwrap.dedent("""
    import sys, time
    from vesk_retrieval import corpus_keeper as ck

    data_dir, mode = sys.argv[1], sys.argv[2]

    def records(prefix, n):
        return [{"doc_id": f"{prefix}:{i}", "title": prefix, "text": f"{prefix} text {i} " * 20,
                 "source_file": f"/{prefix}/{i % 7}.txt", "line": i + 1} for i in range(n)]

    class Hang:
        def build_from_corpus(self, db, merge):
            print("HANG", flush=True)
            time.sleep(60)

    s = ck.CorpusKeeper(data_dir)
    s.add_chunks("first", "directory", "/first", records("first", 50))
    s.add_chunks("second", "file", "/second", records("second", 20))
    big = records("third", 40000)
    if mode == "rebuild":
        s._expander = Hang()
    print("WRITING", flush=True)
    s.add_chunks("third", "file", "/third", big)
    print("DONE", flush=True)
""")


@pytest.mark.parametrize("mode, delay", [
    pytest.param("rebuild", None, id="killed_in_rebuild"),
    pytest.param("batch", 0.0, id="killed_at_write_start"),
    pytest.param("batch", 0.05, id="killed_during_write"),
    pytest.param("batch", 0.2, id="killed_later"),
])
def test_sigkill_in_the_middle_of_add_chunks(tmp_path, mode, delay):
    data = tmp_path / "data"
    child = subprocess.Popen([sys.executable, "-P", "-c", CHILD, str(data), mode],
                             stdout=subprocess.PIPE, text=True)
    try:
        wanted = "HANG" if mode == "rebuild" else "WRITING"
        for line in child.stdout:
            if line.strip() == wanted:
                break
        else:
            pytest.fail(f"child ended before {wanted}")
        if delay:
            threading.Event().wait(delay)
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait(30)
    assert child.returncode in (-signal.SIGKILL, 0)

    manifest = json.loads((data / "sources.json").read_text())
    s = ck.CorpusKeeper(data)
    wait_for_background()
    db = s._db
    assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert list(manifest)[:2] == ["first", "second"]
    assert {k: v for k, v in s.sources.items() if k != "third"} == {k: v for k, v in manifest.items() if k != "third"}
    for name, n in (("first", 50), ("second", 20)):
        assert s.sources[name]["chunks"] == n
        got = s.get_chunks_batch([f"{name}:{i}" for i in range(n)])
        assert len(got) == n and got[f"{name}:3"]["text"] == f"{name} text 3 " * 20
    third = db.execute("SELECT COUNT(*) FROM chunks WHERE source_name = 'third'").fetchone()[0]
    assert third in (0, 40000)  # the batch is one transaction: all of it or none
    if "third" in manifest:
        assert third == 40000 and manifest["third"]["chunks"] == 40000
    # rows and entries agree once reopened: rows the kill left without an entry got one
    assert ("third" in s.sources) == (third == 40000)
    if third and "third" not in manifest:  # rebuilt whole, from what was written with the rows
        third_entry = s.sources["third"]
        assert (third_entry["type"], third_entry["path"], third_entry["chunks"], third_entry["files"],
                third_entry["watch"]) == ("file", "/third", 40000, 7, False)
    assert s.total_chunks == 70 + third
