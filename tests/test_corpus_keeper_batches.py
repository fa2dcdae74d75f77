"""Records handed to the store in batches: chunk_directory's sink and CorpusKeeper.add_chunks_in_batches
store, count and index exactly what add_chunks does with the whole list, whether the batches are
indexed as they come (every id new to the store) or left to the closing rebuild (ids replaced)."""

import json
import sqlite3

import pytest

from vesk_retrieval import _engine, chunker
from vesk_retrieval import corpus_keeper as ck

from corpus_fixtures import records, wait_for_background, _no_thread_outlives_its_test  # noqa: F401

QUERIES = ["lanterns", "harbours chunk", "chunk 3", "zebra stripes"]


def reading(store):
    """Everything the store and the lexical engine show of what was added."""
    rows = store._db.execute("SELECT doc_id, title, text, source_name, source_file, line, file_mtime "
                             "FROM chunks ORDER BY rowid").fetchall()
    entries = {n: {k: v for k, v in e.items() if k != "ingested_at"} for n, e in store.sources.items()}
    return {"rows": rows, "entries": entries, "count": store.total_chunks, "ids": list(_engine._doc_ids),
            "idf": list(_engine._idf.items()),
            "ranked": [[_engine.retrieve(q, top_k=30), _engine.keyword_search(q, limit=30)] for q in QUERIES]}


def batches_of(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


BEFORE = ("old", records("old", 5, source_file="/old/a.txt"))
CASES = {
    # (source and records already stored, the batched source's records)
    "into_an_empty_store": (None, records("n", 23, source_file="/n/a.txt")),
    "after_other_rows": (BEFORE, records("n", 23, source_file="/n/a.txt") + [
        {"doc_id": "zebra", "title": "Zebra", "text": "zebra stripes", "source_file": "/n/b.txt"}]),
    "replacing_its_stored_rows": (("new", records("n", 5)), records("n", 9, source_file="/n/c.txt")),
    "one_id_twice": (None, records("n", 9) + records("n", 2, source_file="/n/d.txt")),
    "ids_that_are_not_text": (None, records("n", 4) + [{"doc_id": 77, "text": "numbered id"}]),
    "taking_ids_another_source_holds": (BEFORE, records("n", 7) + records("old", 3, source_file="/old/a.txt")[1:]),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("size", [1, 4, 1000])
def test_batches_store_and_index_what_one_add_does(tmp_path, case, size):
    before, added = CASES[case]
    whole = ck.CorpusKeeper(tmp_path / "whole")
    if before:
        whole.add_chunks(before[0], "file", "/old", before[1])
    want = whole.add_chunks("new", "directory", "/new", added)
    expected = reading(whole)

    batched = ck.CorpusKeeper(tmp_path / "batched")
    if before:
        batched.add_chunks(before[0], "file", "/old", before[1])
    with batched.add_chunks_in_batches("new", "directory", "/new") as b:
        for part in batches_of(added, size):
            b.add(part)
    got = b.close()  # the result of the closing, again
    assert b.closed and (got["chunks"], got["files"]) == (want["chunks"], want["files"])
    assert reading(batched) == expected


def tree(root):
    """A folder of text files (some long enough for several chunks) and a .bib file."""
    root.mkdir()
    for i in range(9):
        (root / f"f{i}.txt").write_text(" ".join(f"word{i}x{j}" for j in range(120 * (i % 4) + 10)))
    (root / "sub").mkdir()
    (root / "sub" / "Smith2020.md").write_text("lantern keepers of the north")
    (root / "refs.bib").write_text("@article{smith2020, author={Smith, Jo}, title={Lanterns}, year={2020}}")
    return root


def test_sink_hands_the_records_over_in_walk_order(tmp_path, monkeypatch):
    folder = tree(tmp_path / "docs")
    records_, citations = chunker.chunk_directory(str(folder), "docs")
    monkeypatch.setattr(chunker, "SINK_RECORDS", 3)
    handed = []
    rest, cited = chunker.chunk_directory(str(folder), "docs", sink=handed.append)
    assert rest == [] and cited == citations
    assert [r for batch in handed for r in batch] == records_
    assert all(len(batch) >= 3 for batch in handed[:-1]) and handed[-1]


def test_sink_into_the_store_equals_adding_the_whole_folder(tmp_path, monkeypatch):
    folder = tree(tmp_path / "docs")
    whole = ck.CorpusKeeper(tmp_path / "whole")
    whole.add_chunks("docs", "directory", str(folder), chunker.chunk_directory(str(folder), "docs")[0])
    expected = reading(whole)
    monkeypatch.setattr(chunker, "SINK_RECORDS", 4)
    batched = ck.CorpusKeeper(tmp_path / "batched")
    with batched.add_chunks_in_batches("docs", "directory", str(folder)) as b:
        chunker.chunk_directory(str(folder), "docs", sink=b.add)
    assert reading(batched) == expected


def mixed_tree(root):
    """Files the pool reads natively (text, HTML, Markdown, non-ASCII and non-UTF-8 names) between
    files whose readers are Python's (CSV, JSON), so a batch can switch kinds at any file."""
    tree(root)
    (root / "a.csv").write_text("name,city\nAda,London\nGrace,Arlington\n")
    (root / "Bücher ☃.html").write_text("<html><body><h1>Lanterns</h1><p>Brücke &amp; Kai</p>"
                                        "<p>&#x1F600; emoji</p></body></html>")
    (root / "g.json").write_text('{"harbours": ["north", "south"]}')
    with open(bytes(root) + b"/caf\xe9.txt", "wb") as f:
        f.write("caf\u00e9 lanterns in harbours".encode("latin-1"))
    (root / "sub" / "\u6771\u4eac.md").write_text("# \u6771\u4eac\n\nharbours " * 300)
    return root


@pytest.mark.parametrize("size", [1, 4, 1000])
def test_a_mixed_folder_through_the_sink_is_stored_as_one_add_stores_it(tmp_path, monkeypatch, size):
    # Batches that switch between the pool's files and Python's readers at any size: the rows,
    # their order and the index are what one add of the whole list gives.
    folder = mixed_tree(tmp_path / "docs")
    records_, _ = chunker.chunk_directory(str(folder), "docs")
    assert {r["source_file"].rsplit(".", 1)[1] for r in records_} >= {"csv", "json", "html", "md", "txt"}
    whole = ck.CorpusKeeper(tmp_path / "whole")
    whole.add_chunks("docs", "directory", str(folder), records_)
    expected = reading(whole)
    monkeypatch.setattr(chunker, "SINK_RECORDS", size)
    batched = ck.CorpusKeeper(tmp_path / "batched")
    with batched.add_chunks_in_batches("docs", "directory", str(folder)) as b:
        assert chunker.chunk_directory(str(folder), "docs", sink=b.add)[0] == []
    assert reading(batched) == expected
    # a sink that only calls the store's add still gets the records as dicts
    handed = []
    relayed = ck.CorpusKeeper(tmp_path / "relayed")
    with relayed.add_chunks_in_batches("docs", "directory", str(folder)) as b:
        chunker.chunk_directory(str(folder), "docs", sink=lambda batch: (handed.extend(batch), b.add(batch)))
    assert handed == records_ and reading(relayed) == expected


def test_a_failing_batch_or_caller_still_closes_with_what_was_written(tmp_path):
    s = ck.CorpusKeeper(tmp_path / "data")
    with pytest.raises(RuntimeError, match="reader gave up"):
        with s.add_chunks_in_batches("n", "file", "/n") as b:
            b.add(records("n", 3))
            with pytest.raises(KeyError):
                b.add([{"doc_id": "n:9", "title": "no text"}])  # nothing of this batch is written
            b.add(records("m", 2))
            raise RuntimeError("reader gave up")
    assert s.sources["n"]["chunks"] == 5 and s.total_chunks == 5 == _engine._N
    with pytest.raises(ValueError, match="closed"):
        b.add(records("x", 1))


def test_the_store_waits_for_an_open_batched_add(tmp_path):
    s = ck.CorpusKeeper(tmp_path / "data")
    b = s.add_chunks_in_batches("n", "file", "/n")
    b.add(records("n", 2))
    with pytest.raises(RuntimeError, match="batched add of this store is open on this thread"):
        s.add_chunks("m", "file", "/m", records("m", 1))  # would wait for itself
    b.close()
    s.add_chunks("m", "file", "/m", records("m", 1))
    assert list(s.sources) == ["n", "m"] and _engine._N == 3


def test_a_batch_the_database_refuses_is_undone_and_raised_at_a_later_call(tmp_path):
    s = ck.CorpusKeeper(tmp_path / "data")
    b = s.add_chunks_in_batches("n", "file", "/n")
    b.add(records("n", 3))
    b.add([{"doc_id": "bad", "text": None}])  # NOT NULL: refused when it is written
    with pytest.raises(sqlite3.IntegrityError):
        b.add(records("m", 2))  # written behind the caller: the refusal comes at the next call
        b.close()
    ids = [r[0] for r in s._db.execute("SELECT doc_id FROM chunks ORDER BY rowid")]
    assert ids == ["n:0", "n:1", "n:2"]  # neither the refused batch nor any after it
    if not b.closed:  # refused at the third add: close() records what was written
        assert b.close()["chunks"] == 3 and s.sources["n"]["chunks"] == 3
    else:  # refused at close(): nothing recorded (the next opening reconciles the rows)
        assert "n" not in s.sources
        with pytest.raises(ValueError, match="closed"):
            b.close()


def test_a_batch_holding_another_sources_ids_takes_them(tmp_path):
    s = ck.CorpusKeeper(tmp_path / "data")
    s.add_chunks("old", "file", "/old", records("old", 3))
    with s.add_chunks_in_batches("new", "file", "/new") as b:
        b.add(records("n", 2))
        b.add(records("n", 1, source_file="x") + records("old", 1))  # old:0 moves to "new"
        b.add(records("m", 1))
    rows = s._db.execute("SELECT source_name, doc_id FROM chunks ORDER BY source_name, doc_id").fetchall()
    assert rows == [("new", "m:0"), ("new", "n:0"), ("new", "n:1"), ("new", "old:0"), ("old", "old:1"), ("old", "old:2")]
    assert {n: (e["chunks"], e["files"]) for n, e in s.sources.items()} == {"old": (2, 1), "new": (5, 2)}
    assert json.loads((tmp_path / "data" / "sources.json").read_text()) == s.sources


HELD = records("d", 6)  # the folder's chunks, stored under "docs"


def by_add_chunks(s):
    s.add_chunks("copy", "directory", "/d", HELD)


def in_batches_of_one(s):
    with s.add_chunks_in_batches("copy", "directory", "/d") as b:
        for part in batches_of(HELD, 1):
            b.add(part)


def batches_then_close(s):
    b = s.add_chunks_in_batches("copy", "directory", "/d")
    for part in batches_of(HELD, 4):
        b.add(part)
    assert b.close()["chunks"] == 6


def in_one_batch(s):
    with s.add_chunks_in_batches("copy", "directory", "/d") as b:
        b.add(HELD)


@pytest.mark.parametrize("writer", ["the store's own", "a replaced method"])
@pytest.mark.parametrize("road", [by_add_chunks, in_batches_of_one, batches_then_close, in_one_batch],
                         ids=lambda f: f.__name__)
def test_a_folder_another_source_holds_moves_to_the_new_name(tmp_path, writer, road):
    data = tmp_path / "data"
    s = ck.CorpusKeeper(data)
    s.add_chunks("docs", "directory", "/d", HELD)
    if writer == "a replaced method":  # the batches then go through the host's connection
        s._get_corpus_dict = lambda: ck.CorpusKeeper._get_corpus_dict(s)
    s.store_artifact("harbour lanterns", "an answer", ["d:0"], 1, 1)
    road(s)
    assert {n: (e["chunks"], e["files"]) for n, e in s.sources.items()} == {"docs": (0, 0), "copy": (6, 1)}
    assert s.sources == json.loads((data / "sources.json").read_text())
    assert s._db.execute("SELECT source_name, COUNT(*) FROM chunks GROUP BY source_name").fetchall() == [("copy", 6)]
    assert s.total_chunks == 6 and _engine._N == 6
    assert s.recall_artifact("harbour lanterns")["stale"] is True
    assert s.remove_source("docs") == {"removed": 1, "chunks_removed": 0}  # the rename's last step
    assert list(s.sources) == ["copy"] and s.total_chunks == 6 and _engine._N == 6
