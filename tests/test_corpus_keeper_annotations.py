"""Citations and source authority of vesk_retrieval.corpus_keeper on a real data directory: the
rows a citation map becomes, look-ups one at a time and in batches, classification of paths,
manual and automatic weights and the summary."""

import sqlite3

import pytest

from vesk_retrieval import corpus_keeper as ck

from corpus_fixtures import data_dir, store, _no_thread_outlives_its_test  # noqa: F401

META_KEYS = ["author", "author_short", "year", "title", "doi", "arxiv_id", "journal", "pages",
             "bibtex_key"]


def meta(**values):
    return {k: values.get(k, "") for k in META_KEYS}


# ---- citations ----

@pytest.mark.parametrize("record, want", [
    pytest.param({"author": "Smith, John and Doe, Jane", "year": "2020"},
                 meta(author="Smith, John and Doe, Jane", author_short="Smith & Doe", year="2020"),
                 id="two-authors"),
    pytest.param({"author": "Smith, J and Doe, J and Roe, R"},
                 meta(author="Smith, J and Doe, J and Roe, R", author_short="Smith et al."),
                 id="three-authors"),
    pytest.param({"author": "Smith, J", "author_short": "Own"},
                 meta(author="Smith, J", author_short="Own"), id="own-short-kept"),
    pytest.param({"journal": "", "booktitle": "Proc. X"}, meta(journal="Proc. X"),
                 id="booktitle-for-empty-journal"),
    pytest.param({"arxiv": "1234.5678", "eprint": "1234.5678", "key": "k1", "type": "article"},
                 meta(bibtex_key="k1"), id="bibtex-arxiv-not-stored"),
    pytest.param({"year": "1999"}, meta(year="1999"), id="file-name-year-only"),
    pytest.param({"title": "", "doi": "10.1/x", "arxiv_id": "2101.00001", "pages": "1--2"},
                 meta(doi="10.1/x", arxiv_id="2101.00001", pages="1--2"), id="kept-unchanged"),
])
def test_a_citation_record_becomes_one_row(store, record, want):
    store.store_citations({"p.pdf": record})
    assert store.get_citation("p.pdf") == want
    assert list(store.get_citation("p.pdf")) == META_KEYS


def test_a_second_record_replaces_the_whole_row(store):
    store.store_citations({"p.pdf": {"author": "Smith, J", "title": "T", "raw_bibtex": "@x{}"}})
    store.store_citations({"p.pdf": {"year": "2001"}})
    assert store.get_citation("p.pdf") == meta(year="2001")
    assert store._db.execute("SELECT raw_bibtex FROM file_citations").fetchone() == ("",)


def test_citation_batches(store):
    assert store.get_citation("nope") is None
    assert store.get_citations_batch([]) == {} and store.get_citations_batch(None) == {}
    store.store_citations(None)
    store.store_citations({})
    store.store_citations({"a": {"year": "1"}, "b": {"year": "2"}})
    got = store.get_citations_batch(["b", "missing", "a", "b"])
    assert got == {"a": meta(year="1"), "b": meta(year="2")}


@pytest.mark.parametrize("lookup, table", [("get_citations_batch", "file_citations"),
                                           ("get_authority_batch", "source_authority")])
def test_a_batch_look_up_is_one_statement_up_to_the_parameter_bound(store, lookup, table):
    store._db.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, 999)
    paths = [f"f{i}.pdf" for i in range(999)]
    store.store_citations({p: {"year": "2000"} for p in paths[::2]})
    store.set_authority_bulk({p: ("old", 0.5) for p in paths[::2]})
    statements = []
    store._db.set_trace_callback(statements.append)
    got = getattr(store, lookup)(paths)
    store._db.set_trace_callback(None)
    assert len(statements) == 1 and f"FROM {table} WHERE source_file IN (" in statements[0]
    assert len(got) == (500 if lookup == "get_citations_batch" else 999)
    with pytest.raises(sqlite3.OperationalError, match="too many SQL variables"):
        getattr(store, lookup)(paths + ["one more.pdf"])


def test_a_failing_record_writes_nothing(store):
    with pytest.raises(AttributeError):
        store.store_citations({"a": {"year": "1"}, "b": "not a map"})
    assert store.get_citation("a") is None


# ---- authority ----

@pytest.mark.parametrize("path, want", [
    ("contracts/SOW_v2.pdf", ("project-sow", 1.25)),
    ("Scope of Work/plan.pdf", ("project-sow", 1.25)),
    ("seeds/sowing.pdf", ("general", 1.0)),
    ("SOW/anything.pdf", ("project-sow", 1.25)),
    ("SOW/deeper/anything.pdf", ("general", 1.0)),
    ("IFC_Set/A-101.pdf", ("deliverable", 1.15)),
    ("Permits/fire.pdf", ("general", 1.0)),
    ("permit_2021.pdf", ("project-permit", 1.1)),
    ("noncompliance.pdf", ("project-permit", 1.1)),
    ("Go-By Letter.docx", ("reference", 0.85)),
    ("Templates/cover.docx", ("reference", 0.85)),
    ("GoBy_Letter.docx", ("general", 1.0)),
    ("QVT.4 Guidance.pdf", ("reference", 0.85)),
    ("QVT 4.pdf", ("general", 1.0)),
    ("SOW issued for construction.pdf", ("project-sow", 1.25)),
    ("notes.txt", ("general", 1.0)),
    ("projects/contracts/plan.pdf", ("general", 1.0)),
])
def test_classification(store, path, want):
    assert store.classify_source(path) == want
    assert ck.CorpusKeeper.classify_source(store, path) == want  # a method of the class


def test_automatic_classification_asks_the_instances_classify_source(data_dir):
    class Keeper(ck.CorpusKeeper):
        def classify_source(self, source_file):
            asked.append(source_file)
            if source_file.endswith(".log"):
                return ("logs", 0.5)
            return super().classify_source(source_file)

    asked = []
    store = Keeper(data_dir)
    add_paths(store, ["c/SOW.pdf", "x/run.log"])
    assert store.auto_classify_all() == {"project-sow": 1, "logs": 1}
    assert sorted(asked) == ["c/SOW.pdf", "x/run.log"]
    assert store.get_authority_batch(["c/SOW.pdf", "x/run.log"]) == {"c/SOW.pdf": 1.25,
                                                                   "x/run.log": 0.5}
    assert store._db.execute("SELECT category FROM source_authority WHERE source_file = "
                             "'x/run.log'").fetchone() == ("logs",)


def test_the_patterns_are_the_class_constant():
    patterns = ck.CorpusKeeper._AUTHORITY_PATTERNS
    assert [(c, w) for _, c, w in patterns] == [
        ("project-sow", 1.25), ("deliverable", 1.15), ("project-permit", 1.1),
        ("reference", 0.85), ("reference", 0.85)]
    assert all(p.pattern.startswith("(?i)") for p, _, _ in patterns)


def add_paths(store, paths):
    store.add_chunks("docs", "file", "docs", [
        {"doc_id": f"d:{i}", "title": "t", "text": "words", "source_file": p}
        for i, p in enumerate(paths)])


def test_automatic_classification_leaves_set_rows(store):
    add_paths(store, ["c/SOW.pdf", "Templates/a.docx", "x/plain.txt"])
    store.set_authority("x/plain.txt", 2.0, "vip")
    counts = store.auto_classify_all()
    assert counts == {"project-sow": 1, "reference": 1, "general": 1}
    assert store.get_authority("x/plain.txt") == 2.0
    assert store.get_authority("c/SOW.pdf") == 1.25
    rows = store._db.execute("SELECT COUNT(*) FROM source_authority").fetchone()[0]
    assert store.auto_classify_all() == counts
    assert store._db.execute("SELECT COUNT(*) FROM source_authority").fetchone()[0] == rows
    assert store.get_authority("unknown") == 1.0
    assert store.get_authority_batch(["unknown", "c/SOW.pdf", "unknown"]) == {
        "unknown": 1.0, "c/SOW.pdf": 1.25}
    assert store.get_authority_batch([]) == {} and store.get_authority_batch(None) == {}


@pytest.mark.parametrize("weight, stored", [
    ("heavy", "heavy"), ("2.5", 2.5), (3, 3.0), (b"\x01", b"\x01")],
    ids=["word", "digit-text", "integer", "bytes"])
def test_a_weight_is_read_back_as_stored(store, weight, stored):
    store.set_authority("x/odd.txt", weight, "odd")
    assert store.get_authority("x/odd.txt") == stored
    assert store.get_authority_batch(["x/odd.txt"]) == {"x/odd.txt": stored}


def test_bulk_settings(store):
    store.set_authority_bulk({})
    store.set_authority_bulk(None)
    store.set_authority_bulk({"a": ("x", 1.5), "b": ["y", 0.5]})
    assert store.get_authority_batch(["a", "b"]) == {"a": 1.5, "b": 0.5}
    with pytest.raises(ValueError):
        store.set_authority_bulk({"c": ("x", 1.0), "d": ("only one",)})
    assert store.get_authority("c") == 1.0


def test_summary(store):
    assert store.get_authority_summary() == {}
    store.set_authority_bulk({
        "a/one.pdf": ("reference", 0.85), "b/two.pdf": ("reference", 0.85),
        "c/three.pdf": ("reference", 0.85), "d/four.pdf": ("reference", 0.85),
        "e/five.pdf": ("reference", 0.9), "s/sow.pdf": ("project-sow", 1.25),
        "g/x.txt": ("general", 1.0)})
    summary = store.get_authority_summary()
    assert list(summary) == ["project-sow", "general", "reference"]
    ref = summary["reference"]
    assert (ref["count"], ref["weight"], len(ref["examples"])) == (4, 0.85, 3)
    assert set(ref["examples"]) <= {"one.pdf", "two.pdf", "three.pdf", "four.pdf"}
    assert summary["project-sow"] == {"count": 1, "weight": 1.25, "examples": ["sow.pdf"]}
