"""A host restart on a store whose chunk texts did not change prints the co-occurrence build's lines
from the record the last build left, without counting again, and leaves the tables a full build
leaves; any change or doubt (texts changed by another connection or process, the graph's tables
edited by hand, a database of an earlier version, another connection or tokenizer) counts again."""

import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from corpus_fixtures import wait_for_background, _no_thread_outlives_its_test  # noqa: F401
from test_example_road import road  # noqa: F401  (examples/road.py, imported from the checkout)
from vesk_retrieval import corpus_keeper as ck
from vesk_retrieval import term_widener
from vesk_retrieval.term_widener import TermWidener

COUNTING = "SELECT text FROM chunks"  # the build's read of every text
LEAVES = ["anchor", "beacon", "cliff", "dune", "estuary", "fjord", "glacier", "harbour", "inlet"]


def texts(centre="lighthouse"):
    """Chunks where `centre` meets each leaf in several windows, and filler without it: edges and
    a hub."""
    return [f"{centre} {leaf} {centre} {leaf} {centre} {leaf}" for leaf in LEAVES] + [
        " ".join(f"filler{i}" for i in range(60))]


def records(prefix, chunks):
    return [{"doc_id": f"{prefix}:{i}", "title": "", "text": t, "source_file": "notes.txt",
             "source_name": prefix, "line": 1} for i, t in enumerate(chunks)]


def graph(db):
    return (db.execute("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2").fetchall(),
            db.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY term").fetchall())


@pytest.fixture
def seen(monkeypatch):
    """The statements every widener made from here on runs on its connection."""
    statements = []

    class Traced(TermWidener):
        def __init__(self, db):
            db.set_trace_callback(statements.append)
            super().__init__(db)

    monkeypatch.setattr(term_widener, "TermWidener", Traced)
    return statements


@pytest.fixture
def data_dir(tmp_path):
    d = tmp_path / "données"
    store = ck.CorpusKeeper(str(d))
    store.add_chunks("docs", "directory", str(tmp_path), records("docs", texts()))
    wait_for_background()
    store._db.close()
    return d


def host_open(road, data_dir, capsys):
    """The store as a widening host opens it, its first answer and the graph build's closing figures."""
    capsys.readouterr()
    store = road.open_store(data_dir, widen=True)
    out = capsys.readouterr().out
    hits = road.rank(store, "lighthouse anchor", 5)
    assert hits and store._expander._ready and store._expander.ready
    lines = [line for line in out.splitlines() if line.startswith("    Building co-occurrence graph...")]
    assert len(lines) == 1 and lines[0].startswith("    Building co-occurrence graph... done (")
    figures = lines[0][lines[0].index("s, "):]
    return store, [h.doc_id for h in hits], figures


def full_build_of_copy(db, tmp_path):
    """What a build that trusts no record leaves on a copy of the database as it is now."""
    copy = sqlite3.connect(tmp_path / "copy.db")
    db.backup(copy)
    copy.execute("DROP TABLE IF EXISTS cooccurrence_source")
    copy.commit()
    TermWidener(copy).build_from_corpus(copy)
    try:
        return graph(copy)
    finally:
        copy.close()


def test_a_host_restart_on_unchanged_texts_does_not_count_again(road, data_dir, seen, capsys, tmp_path):
    first, hits, figures = host_open(road, data_dir, capsys)
    assert COUNTING in seen and figures != "s, 0 terms, 0 edges, 0 hubs)"
    built = graph(first._db)
    assert built[0] and built[1]
    first._db.close()

    seen.clear()
    again, hits_again, figures_again = host_open(road, data_dir, capsys)
    assert COUNTING not in seen
    assert (figures_again, hits_again, graph(again._db)) == (figures, hits, built)
    assert full_build_of_copy(again._db, tmp_path) == built
    assert not again._db.in_transaction


def other_connection(*statements):
    def change(path):
        db = sqlite3.connect(path)
        for sql in statements:
            db.execute(sql)
        db.commit()
        db.close()
    return change


def other_process(sql):
    def change(path):
        subprocess.run([sys.executable, "-c", "import sqlite3, sys\n"
                        "db = sqlite3.connect(sys.argv[1]); db.execute(sys.argv[2]); db.commit()",
                        str(path), sql], check=True)
    return change


def triggers(path):
    db = sqlite3.connect(path)
    names = [n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' "
                                      "AND name LIKE 'cooccurrence_source_%'")]
    db.close()
    return names


def earlier_version(path):
    """The database as a version without the record leaves it (an older file restored)."""
    other_connection("DROP TABLE cooccurrence_source",
                     *(f"DROP TRIGGER {name}" for name in triggers(path)),
                     "UPDATE cooccurrence SET pmi = pmi / 2")(path)


@pytest.mark.parametrize("change", [
    other_connection("INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
                     "VALUES ('x', '', 'lighthouse dune lighthouse keeper', 'docs', 'notes.txt')"),
    other_connection("UPDATE chunks SET text = text || ' lighthouse keeper' WHERE doc_id = 'docs:1'"),
    other_connection("DELETE FROM chunks WHERE doc_id = 'docs:2'"),
    other_process("UPDATE chunks SET text = 'lighthouse cliff' WHERE doc_id = 'docs:3'"),
    other_connection("UPDATE cooccurrence SET pmi = pmi + 1 WHERE term1 = 'lighthous'"),
    other_connection("DELETE FROM cooccurrence WHERE term2 = 'lighthous'"),
    other_connection("INSERT OR REPLACE INTO cooccurrence SELECT term1, term2, 2 * pmi FROM cooccurrence "
                     "WHERE term1 = 'anchor'"),
    other_connection("INSERT INTO cooccurrence VALUES ('lighthous', 'keeper', 3.5)"),
    other_process("UPDATE hub_terms SET diversity = 0.9"),
    earlier_version,
], ids=["row inserted", "text changed", "row deleted", "text changed by another process",
        "edges edited", "edges deleted", "edges replaced", "edge inserted", "hubs edited by another process", "database of an earlier version"])
def test_any_change_counts_again_and_ends_as_a_full_build(road, data_dir, seen, capsys, tmp_path, change):
    first, _, _ = host_open(road, data_dir, capsys)
    first._db.close()
    change(data_dir / "corpus.db")
    probe = sqlite3.connect(data_dir / "corpus.db")
    expected = full_build_of_copy(probe, tmp_path)
    probe.close()

    seen.clear()
    again, _, _ = host_open(road, data_dir, capsys)
    assert COUNTING in seen
    assert graph(again._db) == expected


def test_a_restored_copy_of_an_earlier_state_ends_as_a_full_build_of_it(road, data_dir, seen, capsys, tmp_path):
    first, _, _ = host_open(road, data_dir, capsys)
    backup = sqlite3.connect(tmp_path / "backup.db")
    first._db.backup(backup)
    backup.close()
    first.add_chunks("more", "directory", str(tmp_path), records("more", texts("windmill")))
    wait_for_background()
    first._db.close()

    for suffix in ("", "-wal", "-shm"):
        Path(f"{data_dir / 'corpus.db'}{suffix}").unlink(missing_ok=True)
    shutil.copy(tmp_path / "backup.db", data_dir / "corpus.db")
    probe = sqlite3.connect(data_dir / "corpus.db")
    expected = full_build_of_copy(probe, tmp_path)
    probe.close()
    again, _, _ = host_open(road, data_dir, capsys)
    assert graph(again._db) == expected
    assert "windmil" not in {term for term, _, _ in graph(again._db)[0]}


@pytest.mark.parametrize("how", ["another connection", "another tokenizer"])
def test_no_record_is_trusted_for_another_connection_or_tokenizer(road, data_dir, seen, capsys, how):
    store, _, _ = host_open(road, data_dir, capsys)
    if how == "another connection":
        other = sqlite3.connect(data_dir / "corpus.db", check_same_thread=False)
        store._expander.build_from_corpus(other)
        other.close()
    else:
        engine = term_widener._rt
        term_widener._rt = type("Split", (), {"_tokenize": staticmethod(str.split), "_STOP": engine._STOP,
                                              "_postings_idx": engine._postings_idx})
        try:
            seen.clear()
            store._expander.build_from_corpus(store._db)
        finally:
            term_widener._rt = engine
        assert COUNTING in seen
    store._db.close()
    # The next start counts: what was written was not recorded as the engine's own graph.
    seen.clear()
    host_open(road, data_dir, capsys)
    assert COUNTING in seen
