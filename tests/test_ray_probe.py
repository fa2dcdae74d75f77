"""ray_probe: stem placement, anchor build, proximity pass (against a NumPy twin), fused retrieval,
metrics, and the store's rebuild and reset with a probe attached."""

import math
import random
import threading
import types

import numpy as np
import pytest

from vesk_retrieval import _engine, ray_probe
from vesk_retrieval import corpus_keeper as ck
from vesk_retrieval.ray_probe import RayProbe

from corpus_fixtures import data_dir, records, store  # noqa: F401


class FakeLexicon(types.SimpleNamespace):
    """A lexical engine of fixed tables: tokens are the text's blank-separated words."""

    def __init__(self, idf, bm25=(), keyword=(), stop=frozenset()):
        super().__init__(_idf=dict(idf), _STOP=set(stop), calls=[],
                         bm25=list(bm25), keyword=list(keyword))

    def _tokenize(self, text):
        return text.split()

    def retrieve(self, query, top_k):
        self.calls.append(("retrieve", query, top_k))
        return [dict(h) for h in self.bm25][:max(top_k, 0)]

    def keyword_search(self, query, limit):
        self.calls.append(("keyword_search", query, limit))
        return [dict(h) for h in self.keyword][:max(limit, 0)]


@pytest.fixture
def fake(monkeypatch):
    def install(*args, **kwargs):
        lex = FakeLexicon(*args, **kwargs)
        monkeypatch.setattr(ray_probe, "_rt", lex)
        return lex
    return install


def hit(doc_id, score):
    return {"doc_id": doc_id, "score": score}


# ---- placement and build ----

@pytest.mark.parametrize("args, point", [
    pytest.param(("abc",), (0.7986147, 0.0055459, 0.4436749), id="default-idf"),
    pytest.param(("abc", 3.0), (1.1294118, 0.0078431, 0.6274510), id="idf-3"),
    pytest.param(("abc", 0.0), (0.5647059, 0.0039216, 0.3137255), id="base-point"),
])
def test_stem_to_pos(args, point):
    p = RayProbe._stem_to_pos(*args)
    assert p.dtype == np.float32 and p.shape == (3,)
    assert p.tolist() == pytest.approx(point, abs=1e-7)


def test_new_probe_state():
    p = RayProbe()
    assert (p.enabled, p._n_anchors, p._n_docs, p._build_time_ms, p._memory_mb) == (False, 0, 0, 0.0, 0.0)
    assert (p._anchors_per_doc, p._min_idf, tuple(p._weights)) == (10, 0.5, (0.3, 0.5, 0.2))
    assert p._anchor_positions is None and p._anchor_doc_idx is None and p._anchor_idf is None
    assert (p._query_count, p._total_ms, p._last_query) == (0, 0.0, None)
    assert not hasattr(p, "_doc_ids")
    assert p.get_metrics() == {
        "enabled": False, "n_anchors": 0, "n_docs": 0, "build_time_ms": 0.0, "memory_mb": 0.0,
        "query_count": 0, "avg_bvh_ms": 0.0, "avg_bm25_ms": 0.0, "avg_keyword_ms": 0.0,
        "avg_fusion_ms": 0.0, "avg_total_ms": 0.0, "last_query": None}


def test_skip_line_on_empty_index(fake, capsys):
    p = RayProbe()
    fake({"alpha": 2.0})
    p.build_index({"d": {"title": "", "text": "alpha"}})
    fake({})
    p.build_index({"d": {"text": "alpha"}, "e": {"text": "alpha"}})
    assert capsys.readouterr().out == "  RT BVH: skipped (BM25 index not ready yet)\n"
    assert (p.enabled, p._n_docs, p._n_anchors) == (False, 1, 1)


@pytest.mark.parametrize("idf, enabled, n_anchors", [
    pytest.param({"alpha": 0.49, "beta": 0.1}, False, 0, id="all-below"),
    pytest.param({"alpha": 0.5, "beta": 0.1}, True, 1, id="exactly-half-qualifies"),
])
def test_min_idf(fake, capsys, idf, enabled, n_anchors):
    fake(idf)
    p = RayProbe()
    p.build_index({"a": {"title": "alpha", "text": "beta"}, "b": {"title": "", "text": ""}})
    assert (p.enabled, p._n_docs, p._n_anchors) == (enabled, 2, n_anchors)
    assert capsys.readouterr().out == ""


def test_anchor_order_limits_and_indices(fake):
    # 15 distinct stems in doc "many": 10 kept, highest IDF first, ties in first-occurrence order.
    idf = {f"s{i}": 1.0 + (i % 5) for i in range(15)}
    fake(idf)
    words = " ".join(f"s{i}" for i in range(15)) + " s4 s4"
    p = RayProbe()
    p.build_index({"empty": {"title": "", "text": ""}, "many": {"title": "", "text": words},
                   "one": {"text": "s0"}})
    expected = [f"s{i}" for i in (4, 9, 14, 3, 8, 13, 2, 7, 12, 1)]
    assert p._anchor_doc_idx.tolist() == [1] * 10 + [2]
    assert p._anchor_idf.tolist() == [idf[s] for s in expected] + [1.0]
    assert np.allclose(p._anchor_positions[:10], [RayProbe._stem_to_pos(s, idf[s]) for s in expected])
    assert p._doc_ids == ["empty", "many", "one"]
    assert p._doc_id_to_idx == {"empty": 0, "many": 1, "one": 2}


def test_memory_and_second_build(fake):
    fake({f"w{i}": 2.0 for i in range(1000)})
    p = RayProbe()
    p.build_index({f"d{d}": {"title": "", "text": " ".join(f"w{d * 10 + i}" for i in range(10))}
                   for d in range(100)})
    assert (p._n_anchors, p._memory_mb, p.enabled) == (1000, 0.019073486328125, True)
    p.retrieve("w1")
    p.build_index({"x": {"text": "w1 w2"}})
    assert (p._n_anchors, p._doc_ids, p._query_count) == (2, ["x"], 1)


# ---- proximity pass against the formula in NumPy ----

def numpy_bvh(p, stems, query_idf, decay=5.0):
    """The proximity totals written out in NumPy, one stem at a time."""
    totals = np.zeros(len(p._doc_ids), dtype=np.float64)
    pos, idx, aidf = p._anchor_positions, p._anchor_doc_idx, p._anchor_idf
    for s in stems:
        idf = query_idf.get(s, 1.0)
        q = RayProbe._stem_to_pos(s, idf)
        dists = np.linalg.norm(pos - q, axis=1)
        np.add.at(totals, idx, aidf * np.float32(idf) * np.exp(-dists * np.float32(decay)))
    return totals


@pytest.fixture(params=[10, 40], ids=["slot-table", "long-documents"])
def random_probe(fake, request):
    """600 random documents; with 40 anchors a document the per-document pass takes its plain loop."""
    rnd = random.Random(7)
    vocab = {f"t{i}": rnd.uniform(0.2, 6.0) for i in range(400)}
    fake(vocab)
    corpus = {f"doc{d}": {"title": "", "text": " ".join(rnd.choices(list(vocab), k=rnd.randint(0, 30)))}
              for d in range(600)}
    p = RayProbe(anchors_per_doc=request.param)
    p.build_index(corpus)
    return p, vocab


@pytest.mark.parametrize("stems", [["t1"], ["t5", "t77", "missing"], ["t3", "t3"]], ids=str)
def test_bvh_query_matches_numpy(random_probe, stems):
    p, vocab = random_probe
    query_idf = {s: vocab[s] for s in stems if s in vocab}
    twin = numpy_bvh(p, stems, query_idf)
    every = p._bvh_query(stems, query_idf, top_k=10_000)
    assert list(every) == [i for i in range(len(twin)) if twin[i] != 0]
    assert np.allclose([every[i] for i in every], twin[list(every)], rtol=1e-6)
    top = p._bvh_query(stems, query_idf, top_k=50)
    assert sorted(top.values(), reverse=True) == pytest.approx(sorted(twin, reverse=True)[:50], rel=1e-6)


# A negative top_k selects all but that many of the 600 documents (those with a total kept).
@pytest.mark.parametrize("top_k, selected", [(-1, 599), (-550, 50), (-600, 0), (-10**30, 0), (0, 0),
                                             (10**30, 600)], ids=str)
def test_bvh_query_top_k(random_probe, top_k, selected):
    p, vocab = random_probe
    every = p._bvh_query(["t1"], vocab, top_k=10_000)
    got = p._bvh_query(["t1"], vocab, top_k=top_k)
    assert sorted(got.values(), reverse=True) == sorted(every.values(), reverse=True)[:selected]


# ---- normalisation ----

@pytest.mark.parametrize("scores, expected", [
    pytest.param({}, {}, id="empty"),
    pytest.param({"a": 3.0}, {"a": 1.0}, id="single"),
    pytest.param({"a": 2.0, "b": 2.0}, {"a": 1.0, "b": 1.0}, id="flat"),
    pytest.param({"b": 1.0, "a": 3.0, "c": 2.0}, {"b": 0.0, "a": 1.0, "c": 0.5}, id="range"),
    pytest.param({"a": math.nan, "b": 1.0, "c": 3.0}, {"a": 0.0, "b": 0.0, "c": 1.0}, id="nan"),
    pytest.param({"a": math.inf, "b": -math.inf, "c": 1.0, "d": 3.0},
                 {"a": 1.0, "b": 0.0, "c": 0.0, "d": 1.0}, id="infinities"),
])
def test_normalize(scores, expected):
    got = RayProbe._normalize(scores)
    assert got == expected and list(got) == list(expected)


# ---- fused retrieval ----

FUSION_IDF = {"lantern": 3.0, "harbour": 2.0, "quay": 1.5}
FUSION_CORPUS = {
    "top": {"title": "", "text": "lantern harbour"},
    "two": {"title": "", "text": "quay"},
    "low": {"title": "", "text": "quay"},
}


@pytest.fixture
def fused(fake):
    lex = fake(FUSION_IDF,
               bm25=[hit("top", 9.0), hit("two", 4.0), hit("low", 1.0)],
               keyword=[hit("top", 5.0), hit("two", 5.0), hit("kwonly", 1.0), hit("kwonly2", 2.0)])
    p = RayProbe()
    p.build_index(FUSION_CORPUS)
    lex.calls.clear()
    return p, lex


def test_fusion_factors_and_bottom_of_range(fused):
    p, lex = fused
    got = p.retrieve("lantern harbour", top_k=10)
    assert lex.calls == [("retrieve", "lantern harbour", 500), ("keyword_search", "lantern harbour", 500)]
    by_id = {h["doc_id"]: h for h in got}
    assert list(got[0]) == ["doc_id", "score", "ray_hits"]
    assert (by_id["top"]["score"], by_id["top"]["ray_hits"]) == (pytest.approx(1.3), 3)
    # "two": BM25 (4-1)/8, keyword 1.0, proximity at the bottom of its range (0.0): factor 1.15.
    assert by_id["two"]["ray_hits"] == 2
    assert by_id["two"]["score"] == pytest.approx((0.5 * 3 / 8 + 0.2 * 1.0) * 1.15)
    assert "low" not in by_id and "kwonly" not in by_id  # 0.0 everywhere: dropped, yet counted
    last = p._last_query
    assert last["ray_consensus"] == {"three": 1, "two": 1, "one": 3}
    assert last["candidates"] == {"bvh": 3, "bm25": 3, "keyword": 4, "fused": 5}
    assert [h["score"] for h in got] == sorted((h["score"] for h in got), reverse=True)


def test_top_k_zero_still_counts(fused):
    p, _ = fused
    assert p.retrieve("lantern", top_k=0) == []
    assert p._query_count == 1 and p._last_query["candidates"]["fused"] == 5


# The ranked candidates[:top_k], then those scoring above 0: of the five candidates, "top", "two"
# and "kwonly2" score, "low" and "kwonly" rank last at 0.0; a negative top_k drops from the end.
@pytest.mark.parametrize("top_k, ids", [
    (10**40, ["top", "two", "kwonly2"]), (1, ["top"]), (0, []),
    (-1, ["top", "two", "kwonly2"]), (-2, ["top", "two", "kwonly2"]), (-3, ["top", "two"]),
    (-4, ["top"]), (-5, []), (-10**40, []),
], ids=str)
def test_top_k_is_a_slice_stop(fused, top_k, ids):
    p, _ = fused
    assert [h["doc_id"] for h in p.retrieve("lantern harbour", top_k=top_k)] == ids


def test_disabled_returns_engine_list(fake):
    lex = fake({}, bm25=[hit("a", 1.0)])
    p = RayProbe()
    assert p.retrieve("query", top_k=-7) == [hit("a", 1.0)][:0]
    assert p.retrieve("query") == [hit("a", 1.0)]
    assert lex.calls[-1] == ("retrieve", "query", 100)
    assert (p._query_count, p._last_query) == (0, None)


def test_stop_word_query_falls_back_to_tokens(fused):
    p, lex = fused
    lex._STOP = {"lantern", "harbour"}
    assert p.retrieve("lantern harbour q")[0]["doc_id"] == "top"
    assert p._last_query["candidates"]["bvh"] == 3


@pytest.mark.parametrize("bad", [
    pytest.param([hit("a", math.nan), hit("b", 2.0), hit("c", math.inf)], id="nan-inf"),
    pytest.param([hit("a", -math.inf), hit("b", math.nan)], id="no-finite"),
    pytest.param([hit(f"d{i}", [math.nan, 1.0, -math.inf, math.inf][i % 4]) for i in range(40)], id="many"),
])
def test_non_finite_scores_stay_ordered(fused, bad):
    p, lex = fused
    lex.bm25 = bad
    lex.keyword = list(reversed(bad))
    got = p.retrieve("lantern", top_k=100)
    scores = [h["score"] for h in got]
    assert all(s > 0 for s in scores) and scores == sorted(scores, reverse=True)


def test_weights_must_be_three(fused):
    p, lex = fused
    p._weights = (0.5, 0.5)
    with pytest.raises(ValueError):
        p.retrieve("lantern")
    assert lex.calls == [] and p._query_count == 0


def test_metrics_rounding_and_shares(fused):
    p, _ = fused
    for _ in range(3):
        p.retrieve("lantern harbour")
    m = p.get_metrics()
    assert m["query_count"] == 3 and m["last_query"] == p._last_query
    assert m["avg_total_ms"] == round(p._total_ms / 3, 2)
    assert m["build_time_ms"] == round(p._build_time_ms, 1)
    shares = m["last_query"]["signal_contributions"]
    assert sum(shares.values()) == pytest.approx(100, abs=0.2)


def test_all_zero_raw_scores_share_nothing(fake):
    fake({"x": 1.0}, bm25=[hit("a", 0.0)], keyword=[hit("a", 0.0)])
    p = RayProbe()
    p.build_index({"a": {"text": "x"}})
    p.retrieve("")  # no stems: no proximity candidates
    assert p._last_query["signal_contributions"] == {"bvh_pct": 0.0, "bm25_pct": 0.0, "keyword_pct": 0.0}


# ---- threads ----

def test_queries_during_rebuilds_see_one_build(fake):
    fake({f"w{i}": 1.0 + i / 10 for i in range(30)})
    builds = {p: {f"{p}{d}": {"text": f"w{d % 30} w{(d * 7) % 30}"} for d in range(200)} for p in "ab"}
    probe = RayProbe()
    probe.build_index(builds["a"])
    stop = threading.Event()
    seen, errors = [], []

    def rebuild():
        while not stop.is_set():
            for corpus in builds.values():
                probe.build_index(corpus)

    def query():
        try:
            for _ in range(150):
                got = probe.retrieve("w3 w11 w17", top_k=500)
                seen.append({h["doc_id"][0] for h in got})
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    builder = threading.Thread(target=rebuild)
    readers = [threading.Thread(target=query) for _ in range(4)]
    builder.start()
    for t in readers:
        t.start()
    for t in readers:
        t.join(60)
    stop.set()
    builder.join(60)
    assert errors == [] and len(seen) == 600
    assert all(len(prefixes) == 1 for prefixes in seen)
    assert probe._query_count == 600


# ---- the real engine and the store ----

def fast_and_slow(monkeypatch, corpus):
    """Probes built on the engine's index of corpus: through the engine itself, then through the
    same engine functions seen as a Python engine (left installed as `_rt`)."""
    _engine.index_corpus(corpus)
    fast = RayProbe()
    fast.build_index(corpus)
    wrapped = types.SimpleNamespace(**{k: getattr(_engine, k) for k in
                                       ("_idf", "_STOP", "_tokenize", "retrieve", "keyword_search")})
    monkeypatch.setattr(ray_probe, "_rt", wrapped)
    slow = RayProbe()
    slow.build_index(corpus)
    return fast, slow


def test_engine_fast_path_equals_python_path(monkeypatch):
    corpus = {f"c{i}": {"title": f"note {i}", "text": f"lanterns {'harbour ' * (i % 3)} quay{i % 7} tides"}
              for i in range(60)}
    fast, slow = fast_and_slow(monkeypatch, corpus)
    assert np.array_equal(fast._anchor_positions, slow._anchor_positions)
    assert fast._anchor_doc_idx.tolist() == slow._anchor_doc_idx.tolist()
    a = slow.retrieve("harbour lanterns", top_k=20)
    monkeypatch.setattr(ray_probe, "_rt", _engine)
    b = fast.retrieve("harbour lanterns", top_k=20)
    assert {h["doc_id"]: h["score"] for h in a} == pytest.approx({h["doc_id"]: h["score"] for h in b})


def test_engine_fast_build_on_threads_equals_python_path(monkeypatch):
    """Anchors chosen from the engine's own cutting of the texts, on several threads, are those the
    tokenizer's lists give: non-ASCII words, over-long runs, stems repeated in a text, equal IDFs in
    first-occurrence order, empty rows."""
    words = ["Café", "ΟΔΟΣ", "x" * 65, "harbour", "Lanterns", "quay", "tide", "don’t", "ABC123"]
    corpus = {f"c{i}": {"title": "Title" if i % 4 == 0 else "",
                        "text": " ".join(words[(i + j) % len(words)] for j in range(i % 11)) + f" w{i % 37} w{i % 53}"}
              for i in range(1200)}
    corpus["c7"]["text"] = ""
    fast, slow = fast_and_slow(monkeypatch, corpus)
    assert fast._n_anchors == slow._n_anchors > 1200
    np.testing.assert_array_equal(fast._anchor_positions, slow._anchor_positions)
    np.testing.assert_array_equal(fast._anchor_doc_idx, slow._anchor_doc_idx)
    np.testing.assert_array_equal(fast._anchor_idf, slow._anchor_idf)


def test_store_rebuild_retrieve_and_reset(store, capsys):
    store._ray_probe = RayProbe()
    store.add_chunks("harbour", "directory", "/x", records("harbour", 4))
    line = capsys.readouterr().out.splitlines()[-1]
    assert line.startswith("    RT BVH: ") and line.endswith("ms")
    assert line.split()[2] == f"{store._ray_probe._n_anchors:,}" and store._ray_probe._n_anchors > 0
    got = store._ray_probe.retrieve("lanterns harbours chunk 2", top_k=10)
    assert got and got[0]["doc_id"] == "harbour:2" and "ray_hits" in got[0]
    store.remove_all()
    assert store._ray_probe.enabled  # the reset never reaches the probe...
    assert store._ray_probe.retrieve("lanterns harbours chunk 2", top_k=10) == []  # ...nor its anchors
    store.add_chunks("tides", "directory", "/y", records("tides", 2))
    ids = {h["doc_id"] for h in store._ray_probe.retrieve("lanterns harbours", top_k=10)}
    assert ids and all(i.startswith("tides:") for i in ids)
