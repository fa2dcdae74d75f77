"""Names that are not ASCII, or not even UTF-8, end to end: a path goes to the file system as the
bytes os.fsencode gives and comes back as the str os.fsdecode gives, whichever form it was given
in (str, str with surrogate escapes, os.PathLike, bytes)."""

import os
import pathlib

import pytest

from vesk_retrieval import corpus_keeper as ck
from vesk_retrieval import enterprise

RAW = b"caf\xe9"  # a Latin-1 name: not UTF-8


@pytest.fixture
def store(tmp_path):
    return ck.CorpusKeeper(tmp_path / "data")


@pytest.mark.parametrize("given, text", [
    ("/srv/Bücher", "/srv/Bücher"),
    (os.fsdecode(b"/srv/" + RAW), "/srv/caf\udce9"),
    (pathlib.PurePosixPath("/srv/Bücher"), "/srv/Bücher"),
    (b"/srv/" + RAW, "/srv/caf\udce9"),
], ids=["non-ascii", "surrogate-escaped", "pathlike", "bytes"])
def test_add_chunks_takes_a_source_path_in_any_form(store, given, text):
    res = store.add_chunks("n", "directory", given, [{"doc_id": "n:0", "text": "lantern"}])
    assert res["chunks"] == 1
    assert store.sources["n"]["path"] == text
    assert os.fsencode(text) == os.fsencode(given)


def test_the_enterprise_store_opens_the_folder_the_os_names(tmp_path):
    raw = os.fsencode(tmp_path) + b"/" + RAW
    os.mkdir(raw)
    db = enterprise.EnterpriseDB(os.fsdecode(raw))
    assert os.path.exists(raw + b"/enterprise.db")
    assert db._data_dir == os.fsdecode(raw)


# ---- the store: a path keeps its bytes; a record's text and title are stored with U+FFFD for a
# lone surrogate; any other text that cannot be stored is a clear ValueError ----

def make_folder(tmp_path):
    """A folder whose own name is not UTF-8, holding two names that differ only in such a byte."""
    root = os.fsencode(tmp_path) + b"/B\xfccher"
    os.mkdir(root)
    for name, text in [(b"caf\xe9.txt", "lantern keepers"), (b"caf\xe8.txt", "harbour bells"),
                       (b"plain.txt", "bread and flour")]:
        with open(root + b"/" + name, "w") as f:
            f.write(text)
    return root


def test_a_folder_named_in_bytes_round_trips_through_the_store(store, tmp_path):
    from vesk_retrieval import chunker

    root = make_folder(tmp_path)
    folder = os.fsdecode(root)
    records, _ = chunker.chunk_directory(folder, "docs")
    assert store.add_chunks("docs", "directory", folder, records)["files"] == 3
    ids = [r["doc_id"] for r in records]
    got = store.get_chunks_batch(ids)
    assert sorted(got) == sorted(ids)
    for r in records:
        path = store.get_chunk_meta(r["doc_id"])["source_file"]
        assert path == r["source_file"] and os.path.exists(os.fsencode(path))
    assert store.check_for_changes("docs") == {"new": [], "changed": [], "deleted": []}
    assert store.refresh_source("docs")["chunks_added"] == 0
    os.remove(root + b"/caf\xe9.txt")
    gone = os.fsdecode(root + b"/caf\xe9.txt")
    assert store.check_for_changes("docs")["deleted"] == [gone]
    assert store.refresh_source("docs")["chunks_removed"] == 1
    again = ck.CorpusKeeper(tmp_path / "data")  # the manifest and the rows, read back
    assert again.sources["docs"]["path"] == folder
    assert again.check_for_changes("docs") == {"new": [], "changed": [], "deleted": []}


def test_annotations_find_a_path_by_its_bytes(store, tmp_path):
    root = make_folder(tmp_path)
    e9, e8 = os.fsdecode(root + b"/caf\xe9.txt"), os.fsdecode(root + b"/caf\xe8.txt")
    store.add_chunks("docs", "directory", os.fsdecode(root),
                     [{"doc_id": "a:0", "text": "t", "source_file": e9},
                      {"doc_id": "b:0", "text": "t", "source_file": e8}])
    store.set_authority(e9, 2.0, "primary")
    assert (store.get_authority(e9), store.get_authority(e8)) == (2.0, 1.0)
    assert store.get_authority_batch([e9, e8]) == {e9: 2.0, e8: 1.0}
    store.store_citations({e8: {"author": "Keeper", "year": "1901"}})
    assert store.get_citation(e8)["author"] == "Keeper" and store.get_citation(e9) is None
    assert list(store.get_citations_batch([e9, e8])) == [e8]
    store.auto_classify_all()
    assert store.get_authority(e9) == 2.0 and store.get_authority_summary()


S = "caf\udce9"  # what os.fsdecode makes of b"caf\xe9"

CANNOT_BE_STORED = {
    "source name": lambda s: s.add_chunks(S, "file", "/p", [{"doc_id": "x:0", "text": "t"}]),
    "chunk id": lambda s: s.add_chunks("m", "file", "/p", [{"doc_id": S, "text": "t"}]),
    "get_chunk_text": lambda s: s.get_chunk_text(S),
    "get_chunk_meta": lambda s: s.get_chunk_meta(S),
    "get_chunks_batch": lambda s: s.get_chunks_batch([S]),
    "get_chunks_with_authority": lambda s: s.get_chunks_with_authority([S]),
    "remember": lambda s: s.remember(S, ["n:0"], "HIGH"),
    "store_artifact query": lambda s: s.store_artifact(S, "a", [], 1, 1),
    "store_artifact answer": lambda s: s.store_artifact("lantern", S, [], 1, 1),
    "store_memory": lambda s: s.store_memory(S),
    "get_memory": lambda s: s.get_memory(S),
    "delete_memory": lambda s: s.delete_memory(S),
    "list_memories": lambda s: s.list_memories(session_id=S),
    "authority category": lambda s: s.set_authority("/d/x", 1.0, S),
    "citation field": lambda s: s.store_citations({"/d/x": {"author": S}}),
    "config value": lambda s: s.set_project_config("k", S),
    "config key": lambda s: s.set_project_config(S, "v"),
    "get_project_config": lambda s: s.get_project_config(S),
    "project instructions": lambda s: s.set_project_instructions(S),
}


@pytest.mark.parametrize("call", CANNOT_BE_STORED.values(), ids=CANNOT_BE_STORED.keys())
def test_text_that_cannot_be_stored_is_a_clear_value_error(store, call):
    store.add_chunks("n", "file", "/p", [{"doc_id": "n:0", "text": "lantern harbour"}])
    rows = store._db.execute("SELECT COUNT(*) FROM chunks").fetchone()
    with pytest.raises(ValueError, match=r"cannot be stored: it holds the lone surrogate U\+DCE9 at index 3"):
        call(store)
    assert store._db.execute("SELECT COUNT(*) FROM chunks").fetchone() == rows
    assert list(store.sources) == ["n"] and not store._db.in_transaction


def add_in_batches(store, records):
    with store.add_chunks_in_batches("m", "directory", "/p") as batches:
        batches.add(records)


@pytest.mark.parametrize("add", [
    lambda s, records: s.add_chunks("m", "directory", "/p", records),
    add_in_batches,
], ids=["add_chunks", "batches"])
def test_a_record_text_or_title_holding_a_lone_surrogate_is_stored_with_u_fffd(store, add):
    add(store, [{"doc_id": "m:0", "title": S + ".json", "text": "lantern \udcff keepers \ud800"}])
    row = store._db.execute("SELECT title, text FROM chunks WHERE doc_id = 'm:0'").fetchone()
    assert row == ("caf\ufffd.json", "lantern \ufffd keepers \ufffd")
    assert store.get_chunk_text("m:0") == row[1]


JSON_ESCAPE = '{"note": "lantern \\udcff keepers"}'  # valid JSON: json.loads gives a lone surrogate


def test_a_folder_whose_name_and_text_are_not_utf8_is_ingested_and_watched(tmp_path, capsys):
    """The example host run as a shell runs it, then the store's watcher over the same folder."""
    import subprocess
    import sys

    root = os.fsencode(tmp_path) + b"/B\xfccher"
    os.mkdir(root)
    with open(root + b"/notes.json", "w") as f:
        f.write(JSON_ESCAPE)
    with open(root + b"/bells.txt", "w") as f:
        f.write("harbour bells")
    data = str(tmp_path / "d")
    example = pathlib.Path(__file__).resolve().parent.parent / "examples" / "ingest_and_search.py"
    run = subprocess.run([sys.executable, example, root, "lantern", "--data-dir", data],
                         capture_output=True, timeout=300, env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    assert run.returncode == 0, run.stderr
    assert b"Ingested 2 chunks from 2 files of " + root + b" in " in run.stdout
    assert b"Skipped" not in run.stdout
    assert b"1. " + root + b"/notes.json" in run.stdout
    assert "note: lantern \ufffd keepers".encode() in run.stdout

    from corpus_fixtures import wait_for_background
    wait_for_background()
    store = ck.CorpusKeeper(data)
    assert list(store.sources) == ["B\ufffdcher"]
    store.sources["B\ufffdcher"]["watch"] = True
    with open(root + b"/more\xe9.json", "w") as f:
        f.write(JSON_ESCAPE.replace("lantern", "beacon"))
    for _ in range(2):  # the second pass finds nothing left to do
        store._poll_watched_sources()
    out = capsys.readouterr().out
    assert "Refresh failed" not in out and out.count("Auto-refresh") == 1
    assert store.check_for_changes("B\ufffdcher") == {"new": [], "changed": [], "deleted": []}
    texts = [t for (t,) in store._db.execute("SELECT text FROM chunks ORDER BY text")]
    assert texts == ["harbour bells", "note: beacon \ufffd keepers", "note: lantern \ufffd keepers"]
