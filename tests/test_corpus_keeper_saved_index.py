"""The store's saved indexes (corpus.index, corpus.anchors beside corpus.db): a reopened store answers
exactly as one that built its indexes from the table, and a store whose rows changed behind the saved
files (another process, a restored database, an older database, a damaged file) builds them again.
Each reopening is a new process, as a host's restart is."""

import json
import shutil
import sqlite3
import struct
import subprocess
import sys
import textwrap

import pytest

from vesk_retrieval import _engine
from vesk_retrieval import corpus_keeper as ck
from vesk_retrieval.ray_probe import RayProbe

from corpus_fixtures import data_dir, records, wait_for_background, _no_thread_outlives_its_test  # noqa: F401

QUERIES = ["lantern", "harbour keeper", "chunk 7 lanterns", "tide pools", "zebra"]

# Reopens the store, waits for its start-up build, attaches a retrieval engine, rebuilds as the
# example host does, and prints what every reader of the indexes can see, as JSON.
CHILD = textwrap.dedent("""
    import io, json, sys, time
    from contextlib import redirect_stdout
    from vesk_retrieval import _engine
    from vesk_retrieval import corpus_keeper as ck
    from vesk_retrieval.ray_probe import RayProbe

    queries = json.loads(sys.argv[2])
    console = io.StringIO()
    with redirect_stdout(console):
        store = ck.CorpusKeeper(sys.argv[1])
        while store.indexing:
            time.sleep(0.005)
        lexical = {q: [_engine.retrieve(q, top_k=20), _engine.keyword_search(q, limit=20)] for q in queries}
        store._ray_probe = probe = RayProbe()
        store.rebuild_index()
    print(json.dumps({
        "console": console.getvalue().splitlines(),
        "lexical": lexical,
        "fused": {q: probe.retrieve(q, top_k=20) for q in queries},
        "n": _engine._N, "ids": list(_engine._doc_ids), "texts": list(_engine._doc_texts),
        "idf": sorted(_engine._idf.items()),
        "anchors": [probe._n_anchors, probe._anchor_doc_idx.tolist(), probe._anchor_idf.tolist()],
    }))
""")


def reopen(data_dir):
    """What a new process sees of the store at data_dir."""
    child = subprocess.run([sys.executable, "-c", CHILD, str(data_dir), json.dumps(QUERIES)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


def fill(data_dir):
    """A store of two sources (one of them on the retrieval engine's build) and a memory."""
    s = ck.CorpusKeeper(data_dir)
    s._ray_probe = RayProbe()
    s.add_chunks("harbour", "file", "/h", records("h", 40))
    s.add_chunks("lamps", "file", "/l", records("l", 25))
    return s


def without_timing(seen):
    """The reading with the console's timings blanked."""
    out = dict(seen)
    out["console"] = [line.split(" in ")[0].split(" anchors, ")[0] for line in seen["console"]]
    return out


def test_a_reopened_store_answers_exactly_as_a_rebuilt_one(data_dir):
    fill(data_dir)
    wait_for_background()
    saved = {p: (data_dir / p).stat().st_mtime_ns for p in ("corpus.index", "corpus.anchors")}
    reopened = reopen(data_dir)
    # read back, not written again
    assert {p: (data_dir / p).stat().st_mtime_ns for p in saved} == saved
    for p in saved:
        (data_dir / p).unlink()
    rebuilt = reopen(data_dir)  # from the table, as before the files existed
    assert (data_dir / "corpus.index").exists() and (data_dir / "corpus.anchors").exists()
    assert without_timing(reopened) == without_timing(rebuilt)
    assert reopened["n"] == 65 and reopened["anchors"][0] > 0
    assert reopened["lexical"]["harbour keeper"][0] and reopened["fused"]["harbour keeper"]
    # the start-up and the retrieval engine's lines, whatever stood behind them
    assert without_timing(reopened)["console"] == ["  Background indexing 65 chunks...",
                                                   "  Background indexing complete: 65 chunks",
                                                   "    RT BVH: " + format(reopened["anchors"][0], ",")]


def another_process(*statements):
    """A change made to the database by a connection that is not the store's."""
    def change(data_dir):
        other = sqlite3.connect(data_dir / "corpus.db")
        for statement in statements:
            other.execute(statement)
        other.commit()
        other.close()
    return change


def damage(name, how):
    def change(data_dir):
        path = data_dir / name
        if how == "torn":
            with open(path, "r+b") as f:
                f.truncate(path.stat().st_size // 2)
        else:  # a file of another kind under the same name
            path.write_bytes(b"\0" * 8192)
    return change


@pytest.mark.parametrize("change, zebra", [
    pytest.param(another_process("INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
                                 "VALUES ('z:0', '', 'a zebra crossing', 'lamps', '/l')"),
                 "z:0", id="rows_added_by_another_process"),
    pytest.param(another_process("UPDATE chunks SET text = 'zebra' WHERE doc_id = 'l:3'"), "l:3",
                 id="text_changed_by_another_process"),
    pytest.param("restore", None, id="database_restored"),
    pytest.param(another_process(*[f"DROP TRIGGER index_stamp_{t}" for t in ("insert", "update", "delete")],
                                 "DROP TABLE index_stamp"), None, id="database_of_an_older_version"),
    pytest.param(another_process(*[f"DROP TRIGGER index_stamp_{t}" for t in ("insert", "update", "delete")],
                                 "UPDATE chunks SET text = 'zebra' WHERE doc_id = 'l:3'"), "l:3",
                 id="text_changed_while_the_stamp_triggers_were_gone"),
    pytest.param(damage("corpus.index", "torn"), None, id="lexical_file_torn"),
    pytest.param(damage("corpus.index", "foreign"), None, id="lexical_file_foreign"),
    pytest.param(damage("corpus.anchors", "torn"), None, id="anchors_file_torn"),
])
def test_a_store_changed_behind_its_saved_index_is_rebuilt(data_dir, tmp_path, change, zebra):
    s = ck.CorpusKeeper(data_dir)
    s.add_chunks("harbour", "file", "/h", records("h", 30))
    backup = tmp_path / "backup.db"
    with sqlite3.connect(backup) as b:
        s._db.backup(b)  # the state before the second source, for the restore
    s.add_chunks("lamps", "file", "/l", records("l", 10))
    before = reopen(data_dir)  # the saved files now hold this state
    assert {"h:0", "l:0"} <= set(before["ids"]) and before["lexical"]["zebra"] == [[], []]
    if change == "restore":
        # put back by file name, as a restore of a backup does
        s._db.close()
        for suffix in ("-wal", "-shm"):
            (data_dir / f"corpus.db{suffix}").unlink(missing_ok=True)
        shutil.copyfile(backup, tmp_path / "staged.db")
        (tmp_path / "staged.db").replace(data_dir / "corpus.db")
    else:
        change(data_dir)
    after = reopen(data_dir)
    rows = sqlite3.connect(data_dir / "corpus.db").execute("SELECT doc_id, text FROM chunks").fetchall()
    assert (after["ids"], after["texts"], after["n"]) == ([r[0] for r in rows], [r[1] for r in rows], len(rows))
    if change == "restore":
        assert "l:0" not in after["ids"] and len(rows) == 30
    hits = after["lexical"]["zebra"][0]
    assert (hits[0]["doc_id"] if hits else None) == zebra
    # built again means kept again: a third opening reads what the second one wrote
    third = reopen(data_dir)
    assert {k: v for k, v in third.items() if k != "console"} == {k: v for k, v in after.items() if k != "console"}


def test_emptied_store_drops_its_saved_indexes(data_dir):
    s = fill(data_dir)
    assert (data_dir / "corpus.index").exists()
    s.remove_all()
    assert not (data_dir / "corpus.index").exists() and not (data_dir / "corpus.anchors").exists()
    assert _engine._N == 0


# The saved files' header as they lay it out (native byte order): magic, version, byte order, file
# size, stamp, 16 meta values, the section count and layout, then one entry per section.
HEADER = struct.Struct("=8sIIQ64s16QII")
ENTRY = struct.Struct("=IIQQQ")  # id, bytes per element, offset, elements, checksum

# Each file's sections in the order their writers put them.
SECTIONS = {
    "corpus.index": ["texts", "text_offsets", "titles", "title_offsets", "ids", "id_offsets", "lengths",
                     "stems", "stem_offsets", "df", "posting_offsets", "posting_rows", "posting_tfs"],
    "corpus.anchors": ["stem_x", "stem_y", "stem_z", "stem_idf", "anchor_stem", "anchor_doc", "doc_first",
                       "slots"],
}


def section_spans(data):
    """{section number: (offset, bytes per element, elements)} of a saved file's bytes."""
    n_sections = HEADER.unpack_from(data)[-2]
    spans = {}
    for i in range(n_sections):
        sid, elem, offset, count, _ = ENTRY.unpack_from(data, HEADER.size + i * ENTRY.size)
        spans[sid] = (offset, elem, count)
    return spans


@pytest.fixture(scope="module")
def saved_store(tmp_path_factory):
    """A filled store with its saved files, and what a store that builds them from the table reads."""
    kept = tmp_path_factory.mktemp("saved") / "data"
    fill(kept)
    wait_for_background()
    fresh = tmp_path_factory.mktemp("fresh") / "data"
    shutil.copytree(kept, fresh)
    for name in SECTIONS:
        (fresh / name).unlink()
    return kept, without_timing(reopen(fresh)), {name: (fresh / name).read_bytes() for name in SECTIONS}


@pytest.mark.parametrize("name, section", [
    pytest.param(name, section, id=f"{name}-{section}")
    for name, sections in SECTIONS.items() for section in ["header"] + sections])
def test_a_flipped_byte_in_a_saved_file_rebuilds_it(saved_store, tmp_path, name, section):
    kept, fresh, fresh_files = saved_store
    data_dir = tmp_path / "data"
    shutil.copytree(kept, data_dir)
    data = bytearray((data_dir / name).read_bytes())
    if section == "header":
        at, bit = HEADER.size + ENTRY.size + 8, 0x01  # the second section's offset
    else:
        offset, elem, count = section_spans(data)[SECTIONS[name].index(section) + 1]
        assert count > 0
        # the low bit of the middle number, or a letter's case bit of the middle character
        at, bit = offset + count // 2 * elem, 0x01 if elem > 1 else 0x20
    data[at] ^= bit
    (data_dir / name).write_bytes(data)
    assert without_timing(reopen(data_dir)) == fresh
    # and kept again as a build from the table keeps it
    assert (data_dir / name).read_bytes() == fresh_files[name]
