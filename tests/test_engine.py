"""Contract of vesk_retrieval._engine: ranking, the live state tables, appends and rebuilds."""

import math
import subprocess
import sys
import threading
from collections.abc import Mapping, Sequence

import numpy as np
import pytest

from vesk_retrieval import _engine as rt

CORPUS = {
    "cats": {"title": "Cats", "text": "The cat sat on the mat. Cats purr when cats are happy."},
    "dogs": {"title": "", "text": "Dogs bark at cats and at the mailman every morning."},
    "birds": {"title": "Birds", "text": "Birds sing; a bird flies over the dogs and the trees."},
    "empty": {"title": "", "text": ""},
}


@pytest.fixture(autouse=True)
def fresh_index():
    rt.index_corpus(CORPUS)
    yield
    rt._indexed = False


def reference_bm25(corpus, query, k1=rt.K1, b=rt.B):
    """Float-explicit BM25 over the engine's own tokens: the slow twin of retrieve()."""
    docs = []
    for doc_id, rec in corpus.items():
        toks = [t for t in rt._tokenize(rec["title"]) + rt._tokenize(rec["text"]) if t not in rt._STOP]
        docs.append((doc_id, toks))
    n = len(docs)
    avgdl = sum(len(t) for _, t in docs) / n
    terms = []
    for t in rt._tokenize(query):
        if t not in rt._STOP and t not in terms:
            terms.append(t)
    scores = {}
    for t in terms:
        df = sum(1 for _, toks in docs if t in toks)
        if df == 0:
            continue
        idf = math.log(1.0 + (n - df + 0.5) / (df + 0.5))
        for doc_id, toks in docs:
            tf = toks.count(t)
            if tf:
                k = k1 * (1 - b) + k1 * b / avgdl * len(toks)
                scores[doc_id] = scores.get(doc_id, 0.0) + idf * (k1 + 1) * tf / (tf + k)
    order = sorted(scores.items(), key=lambda kv: -kv[1])
    return order


@pytest.mark.parametrize("query", ["cat", "cats and dogs", "bird tree", "happy mailman morning"])
def test_retrieve_matches_reference_bm25(query):
    got = rt.retrieve(query, top_k=10)
    want = reference_bm25(CORPUS, query)
    assert [h["doc_id"] for h in got] == [d for d, _ in want]
    assert [h["score"] for h in got] == pytest.approx([s for _, s in want], rel=1e-12)
    assert all(list(h) == ["doc_id", "score"] for h in got)


def test_top_k_keeps_the_best_and_breaks_ties_by_row():
    full = rt.retrieve("cats dogs", top_k=10)
    assert rt.retrieve("cats dogs", top_k=1) == full[:1]
    assert rt.retrieve("cats dogs", top_k=0) == []
    rt.index_corpus({f"d{i}": {"title": "", "text": "same words here"} for i in range(5)})
    assert [h["doc_id"] for h in rt.retrieve("words", top_k=3)] == ["d0", "d1", "d2"]


@pytest.mark.parametrize("count, n", [(-1, 0), (-10**30, 0), (10**30, 5), (True, 1)], ids=str)
def test_counts_clamp(count, n):
    rt.index_corpus({f"d{i}": {"title": "", "text": "same words here"} for i in range(5)})
    assert len(rt.retrieve("words", top_k=count)) == n
    assert len(rt.keyword_search("words", limit=count)) == n


@pytest.mark.parametrize("query", ["", "the of and", "zzzunknown", "!!! ???"])
def test_queries_without_indexed_stems_find_nothing(query):
    assert rt.retrieve(query, top_k=5) == []
    assert rt.keyword_search(query, limit=5) == []


def test_keyword_search_ranks_by_stems_held_then_idf():
    rt.index_corpus({
        "one": {"title": "", "text": "alpha alpha alpha alpha"},
        "two": {"title": "", "text": "alpha beta"},
        "rare": {"title": "", "text": "gamma"},
        "common": {"title": "", "text": "alpha"},
    })
    hits = rt.keyword_search("alpha beta gamma", limit=10)
    assert hits[0]["doc_id"] == "two"                     # holds two of the stems
    assert [h["doc_id"] for h in hits[1:]] == ["rare", "one", "common"]  # rarer stem first, then row
    assert hits[1]["score"] > hits[2]["score"] == hits[3]["score"]
    assert len(rt.keyword_search("alpha", limit=2)) == 2


def test_empty_index():
    rt._indexed = False
    assert (rt._indexed, rt._N) == (False, 0)
    assert rt.retrieve("cat", top_k=5) == [] and rt.keyword_search("cat", limit=5) == []
    assert not rt._idf and len(rt._postings_idx) == 0 and list(rt._doc_ids) == []
    rt.index_corpus({})
    assert (rt._indexed, rt._N) == (True, 0)
    assert rt.retrieve("cat", top_k=5) == []


@pytest.mark.parametrize("table", ["_postings_idx", "_postings_tf", "_idf", "_doc_ids", "_doc_texts",
                                   "_doc_titles"])
def test_clearing_any_table_in_place_empties_the_index(table):
    obj = getattr(rt, table)
    obj.clear()
    assert getattr(rt, table) is obj  # same object, emptied in place
    assert rt.retrieve("cat", top_k=5) == []
    assert (rt._indexed, rt._N) == (False, 0)
    for name in ["_postings_idx", "_postings_tf", "_idf", "_doc_ids", "_doc_texts", "_doc_titles"]:
        assert len(getattr(rt, name)) == 0


def test_store_reset_sequence_then_rebuild():
    rt._indexed = False
    for name in ["_postings_idx", "_postings_tf", "_idf", "_doc_ids", "_doc_texts", "_doc_titles"]:
        getattr(rt, name).clear()
    rt._N = 0
    assert rt.retrieve("cat", top_k=5) == []
    rt.index_corpus(CORPUS)
    assert rt.retrieve("cat", top_k=1)[0]["doc_id"] == "cats"
    with pytest.raises(ValueError):
        rt._N = 7


def test_state_tables_agree_with_rows_and_postings():
    assert isinstance(rt._idf, Mapping) and isinstance(rt._postings_idx, Mapping)
    assert isinstance(rt._doc_ids, Sequence)
    assert list(rt._doc_ids) == list(CORPUS)
    assert rt._doc_texts[0] == CORPUS["cats"]["text"] and rt._doc_titles[-1] == ""
    assert rt._doc_ids[1:3] == ["dogs", "birds"]
    with pytest.raises(IndexError):
        rt._doc_ids[4]
    rows, tfs = rt._postings_idx["cat"], rt._postings_tf["cat"]
    assert rows.dtype == np.int32 and tfs.dtype == np.int32
    assert rows.tolist() == [0, 1] and tfs.tolist() == [4, 1]  # title + text of "cats"
    assert set(rt._idf) == set(rt._postings_idx) and len(rt._idf) == len(rt._postings_tf)
    assert "the" not in rt._idf and rt._idf.get("the", 1.0) == 1.0
    with pytest.raises(KeyError):
        rt._idf["nope"]
    for stem, rows in rt._postings_idx.items():
        assert np.all(np.diff(rows) > 0), stem
        for r in rows:
            assert stem in rt._tokenize(rt._doc_titles[r] + " " + rt._doc_texts[r])


def test_idf_is_finite_and_non_negative_even_for_ubiquitous_stems():
    rt.index_corpus({f"d{i}": {"title": "", "text": "everywhere" + (" rare" if i == 0 else "")}
                     for i in range(50)})
    values = list(rt._idf.values())
    assert values and all(math.isfinite(v) and v >= 0 for v in values)
    assert rt._idf["everywher"] > 0  # in every row, still a small positive weight
    assert rt._idf["rare"] > rt._idf["everywher"]


def test_add_to_index_is_found_at_once_and_replaces_a_known_id():
    rt.add_to_index("mem1", "zebras cross the road", title="note")
    assert rt.retrieve("zebra", top_k=5)[0]["doc_id"] == "mem1"
    assert rt._N == 5 and rt._doc_ids[4] == "mem1" and rt._postings_idx["zebra"].tolist() == [4]
    rt.add_to_index("cats", "now about zebras")  # replaces row 0
    assert rt._N == 5 and rt._doc_ids[0] == "cats"
    assert rt._postings_idx["zebra"].tolist() == [0, 4]
    assert "purr" not in rt._idf
    assert [h["doc_id"] for h in rt.retrieve("cat", top_k=5)] == ["dogs"]
    rt._indexed = False
    rt.add_to_index("solo", "lonely text")
    assert rt._indexed and rt._N == 1 and rt.retrieve("lonely", top_k=1)[0]["doc_id"] == "solo"


def test_tokenize_is_stemmed_lowercased_unicode_and_keeps_stop_stems():
    assert rt._tokenize("The Running DOGS ran") == ["the", "run", "dog", "ran"]
    assert rt._tokenize("ΟΔΟΣ Straße naïve x_y 2024") == ["οδος", "straße", "naïv", "x", "y", "2024"]
    assert rt._tokenize("") == []
    assert "the" in rt._STOP and "dog" not in rt._STOP


@pytest.mark.parametrize("bad, error", [
    (["not", "a", "mapping"], TypeError),
    ({"a": "just text"}, TypeError),
    ({"a": {"title": "t"}}, KeyError),
    ({1: {"text": "x"}}, TypeError),
    ({"a": {"text": 5}}, TypeError),
])
def test_index_corpus_rejects_malformed_input_and_keeps_the_old_index(bad, error):
    with pytest.raises(error):
        rt.index_corpus(bad)
    assert rt._N == len(CORPUS)


def test_queries_during_rebuilds_see_one_whole_index():
    old = {f"old{i}": {"title": "", "text": f"alpha shared token{i}"} for i in range(300)}
    new = {f"new{i}": {"title": "", "text": f"beta shared token{i}"} for i in range(400)}
    rt.index_corpus(old)
    stop = threading.Event()
    errors = []

    def reader():
        while not stop.is_set():
            hits = rt.retrieve("alpha beta shared", top_k=1000)
            prefixes = {h["doc_id"][:3] for h in hits}
            if len(prefixes) != 1 or len(hits) not in (300, 400):
                errors.append((prefixes, len(hits)))
            kw = rt.keyword_search("alpha beta", limit=1000)
            if len({h["doc_id"][:3] for h in kw}) != 1:
                errors.append(("keyword", len(kw)))

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for i in range(30):
        rt.index_corpus(new if i % 2 == 0 else old)
    stop.set()
    for t in threads:
        t.join()
    assert errors == []


def test_pruned_top_k_equals_exhaustive_ranking():
    """Skipping rows that cannot reach the top k must not change it: compare every top-k with the
    head of a ranking too long for any pruning, on a skewed corpus with appended and replaced rows."""
    import random

    rng = random.Random(3)
    vocab = [f"w{i}" for i in range(400)]
    weights = [1 / (i + 1) for i in range(len(vocab))]

    def text():
        return " ".join(rng.choices(vocab, weights, k=rng.randint(5, 120)))

    rt.index_corpus({f"d{i}": {"title": "", "text": text()} for i in range(3000)})
    for i in range(200):  # tails, and base rows replaced
        rt.add_to_index(f"d{rng.randrange(3000)}" if i % 2 else f"new{i}", text())
    for i in range(300):
        query = " ".join(rng.sample(vocab[:60] + vocab[200:], rng.randint(1, 5)))
        for k in (1, 10, 37):
            for search in (rt.retrieve, rt.keyword_search):
                everything = search(query, 100000)
                assert search(query, k) == everything[:k], (query, k, search.__name__)


EXIT_DURING_BUILD = """
import sys, threading
from vesk_retrieval import _engine
corpus = {f"d{i}": {"title": "t", "text": f"lantern harbour word{i % 997} other{i % 113}"} for i in range(60_000)}
ballast = [[i] for i in range(1_500_000)]  # freed while the interpreter finalises
threading.Thread(target=_engine.index_corpus, args=(corpus,), daemon=True).start()
"""


def test_exit_while_a_daemon_thread_indexes_is_clean():
    # The build ends while the interpreter finalises: the thread must not take the GIL back then.
    child = subprocess.run([sys.executable, "-P", "-c", EXIT_DURING_BUILD], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr


# Texts the snapshot's own word scanner must cut as _tokenize does: non-ASCII letters and separators
# next to ASCII words, runs at the length limits, a lone surrogate, empty rows.
SNAPSHOT_TEXTS = ["", "Running RUNS, runner's x_y cafÉ!", "x" * 64 + " " + "Y" * 65,
                  "a" * 16 + "," + "B" * 17 + "." + "ABCDEFGHIJKLMNOp", "don’t stop—now",
                  "ΟΔΟΣ straße", "MiXeD123abc 42 end", "é", "x" * 64 + "é", "tailé", "lone \ud800 x"]


def snapshot_corpus():
    """Enough rows for the snapshot to cut them on several threads, rows replaced after the build
    (postings in the tails), and the tricky texts."""
    corpus = {f"r{i}": {"title": "Title" if i % 3 == 0 else "",
                        "text": f"{SNAPSHOT_TEXTS[i % len(SNAPSHOT_TEXTS)]} word{i % 97} w{i} {i * 31 % 1000}"}
              for i in range(1300)}
    rt.index_corpus(corpus)
    rt.add_to_index("r5", "replaced word7 now", "")
    rt.add_to_index("new", "word7 fresh", "Fresh")


def test_aux_snapshot_reads_the_index_its_tables_show():
    snapshot_corpus()
    snap = rt._aux_snapshot()
    n = rt._N
    assert snap["n_docs"] == n == len(snap["doc_tokens"]) == len(snap["doc_len"])
    assert snap["doc_ids"] == list(rt._doc_ids)
    want = [rt._tokenize(f"{rt._doc_titles[r]} {rt._doc_texts[r]}") for r in range(n)]
    rows = snap["doc_tokens"]
    assert isinstance(rows, Sequence) and list(rows) == want
    assert rows[-1] == want[-1] and rows[5] == ["replac", "word7", "now"]
    assert rows[2:9:3] == want[2:9:3] and rows[::-1][:2] == want[::-1][:2]
    with pytest.raises(IndexError):
        rows[n]
    np.testing.assert_array_equal(snap["doc_len"], rt._doc_lengths())
    assert snap["doc_len"].dtype == np.float32
    assert list(snap["idf"]) == list(rt._idf) and snap["idf"] == dict(rt._idf.items())
    for stem in rt._idf:
        got_rows, got_tfs = snap["postings_idx"][stem], snap["postings_tf"][stem]
        assert got_rows.dtype == np.int32 and got_tfs.dtype == np.float32
        np.testing.assert_array_equal(got_rows, rt._postings_idx[stem])
        np.testing.assert_array_equal(got_tfs, rt._postings_tf[stem])
        assert not got_rows.flags.writeable and not got_tfs.flags.writeable


def test_aux_snapshot_outlives_the_index_it_read():
    snapshot_corpus()
    snap = rt._aux_snapshot()
    rows, postings = snap["doc_tokens"], snap["postings_idx"]["word7"].copy()
    del snap
    rt._indexed = False
    assert len(rows) == 1301 and rows[1300] == ["fresh", "word7", "fresh"]
    np.testing.assert_array_equal(postings[:2], [5, 7])
