"""vesk_retrieval._confidence: confidence levels of reranked score lists, the offline reports, the
guarded retriever's stages, reranker calls and fallback merge (with small fake collaborators), and
the vesk-confidence-check self-check run as the installed command."""

import dataclasses
import math
import subprocess
import sys
from pathlib import Path

import pytest

from vesk_retrieval import _confidence as conf

HIGH_LIST = [8.5, 3.2, 2.1, 1.8, 1.5, 1.2, 0.8, 0.5, 0.3, 0.1,
             -0.2, -0.5, -0.8, -1.0, -1.2, -1.5, -1.8, -2.0, -2.2, -2.5]
LOW_LIST = [1.1, 1.0, 0.95, 0.92, 0.9, 0.88, 0.86, 0.85, 0.84, 0.83,
            0.82, 0.81, 0.8, 0.79, 0.78, 0.77, 0.76, 0.75, 0.74, 0.73]
MED_LIST = [4.5, 3.8, 2.5, 1.5, 0.8, 0.3, -0.2, -0.5, -0.8, -1.0,
            -1.2, -1.5, -1.8, -2.0, -2.2, -2.5, -2.8, -3.0, -3.2, -3.5]
WEAK_LIST = [-1.5 - 0.1 * i for i in range(20)]

SELF_CHECK_OUTPUT = """\
Score Sentry \u2014 confidence detection self-test

  Test HIGH: level=HIGH, top=8.5, gap=5.3, entropy=0.03
  Test LOW:  level=LOW, top=1.1, gap=0.10, entropy=1.00
  Test MED:  level=MEDIUM, top=4.5, gap=0.70, entropy=0.40
  Test WEAK: level=LOW, top=-1.5, gap=0.10, entropy=0.95

  All self-tests passed.
"""

THRESHOLDS = {"_TOP_SCORE_HIGH": 5.0, "_TOP_SCORE_LOW": 2.0, "_GAP_HIGH": 2.0, "_GAP_LOW": 0.5,
              "_ENTROPY_HIGH": 0.8, "_VARIANCE_LOW": 1.0, "_TOP5_SPREAD_LOW": 3.5}


# ---- compute_confidence ------------------------------------------------------------------------

LEVEL_CASES = [
    pytest.param([], "LOW", "insufficient_candidates", id="empty"),
    pytest.param([3.0], "LOW", "insufficient_candidates", id="one"),
    pytest.param([6.0, 1.0], "HIGH", "ok", id="clear-winner"),
    pytest.param([1.0, 1.0], "LOW", "top_score=1.00<2.0; gap=0.00<0.5; norm_entropy=1.00>0.8; std=0.00<1.0",
                 id="flat"),
    pytest.param([2.0, 1.5], "LOW", "top_score=2.00<2.0; gap=0.50<0.5; norm_entropy=0.96>0.8; std=0.25<1.0",
                 id="equal-at-low-thresholds"),
    pytest.param([3.0, 1.0], "MEDIUM", "ok", id="gap-and-std-at-thresholds"),
    pytest.param([5.0, 2.9, 2.0, 1.8, 1.5, 1.4], "HIGH", "ok", id="top-and-spread-at-thresholds"),
    pytest.param([4.0, 3.5, -10.0], "MEDIUM", "gap=0.50<0.5", id="single-warning"),
    pytest.param([9.0, 8.9, 8.8, 8.7, 8.6, 8.5], "LOW",
                 "gap=0.10<0.5; norm_entropy=0.99>0.8; std=0.17<1.0; top5_spread=0.40<3.5", id="crowded-high"),
    pytest.param([4.9, -5.0], "MEDIUM", "ok", id="below-high-never-high"),
    pytest.param(HIGH_LIST, "HIGH", "ok", id="self-check-high"),
    pytest.param(LOW_LIST, "LOW", "top_score=1.10<2.0; gap=0.10<0.5; norm_entropy=1.00>0.8; std=0.09<1.0",
                 id="self-check-low"),
    pytest.param(MED_LIST, "MEDIUM", "ok", id="self-check-med"),
    pytest.param(WEAK_LIST, "LOW", "top_score=-1.50<2.0; gap=0.10<0.5; norm_entropy=0.95>0.8; std=0.58<1.0",
                 id="self-check-weak"),
]


@pytest.mark.parametrize("scores, level, reason", LEVEL_CASES)
def test_levels_and_reasons(scores, level, reason):
    m = conf.compute_confidence(scores)
    assert (m.level, m.reason) == (level, reason)


def test_metrics_of_a_clear_winner():
    m = conf.compute_confidence(scores=[6.0, 1.0])
    assert (m.top_score, m.second_score, m.score_gap, m.top20_mean, m.top20_std) == (6.0, 1.0, 5.0, 3.5, 2.5)
    p = [1 / (1 + math.exp(-5.0)), math.exp(-5.0) / (1 + math.exp(-5.0))]
    assert m.top20_entropy == pytest.approx(-sum(x * math.log(x + 1e-12) for x in p) / math.log(2), rel=1e-12)


def test_too_few_scores_leave_every_metric_zero():
    assert conf.compute_confidence([7.0]) == conf.ConfidenceMetrics(level="LOW", reason="insufficient_candidates")


def test_only_the_window_counts():
    base = conf.compute_confidence(HIGH_LIST)
    assert conf.compute_confidence(HIGH_LIST + [100.0, -100.0, float("nan")]) == base


def test_reads_only_the_head_of_a_long_sequence():
    class Scores:
        def __init__(self):
            self.read = set()

        def __len__(self):
            return 10**6

        def __getitem__(self, i):
            self.read.add(i)
            return 1.0

    s = Scores()
    conf.compute_confidence(s)
    assert s.read == set(range(20))


def test_thresholds_are_read_at_every_call(monkeypatch):
    assert conf.compute_confidence([3.0, 1.0]).level == "MEDIUM"
    monkeypatch.setattr(conf, "_TOP_SCORE_HIGH", 3.0)
    monkeypatch.setattr(conf, "_GAP_LOW", 0.25)
    assert conf.compute_confidence([3.0, 1.0]).level == "HIGH"
    assert conf.compute_confidence([1.0, 0.9]).reason.startswith("top_score=1.00<2.0; gap=0.10<0.25;")


def test_threshold_defaults():
    assert {name: getattr(conf, name) for name in THRESHOLDS} == THRESHOLDS
    assert conf._EXPANSION_STAGES == [200, 500, 1000]


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("scores, level, reason", [
    pytest.param([NAN, 1.0], "MEDIUM", "ok", id="nan-top"),
    pytest.param([NAN, NAN, NAN], "MEDIUM", "ok", id="all-nan"),
    pytest.param([INF, 1.0], "HIGH", "ok", id="inf-top"),
    pytest.param([1.0, -INF], "MEDIUM", "top_score=1.00<2.0", id="minus-inf-second"),
    pytest.param([-INF, -INF], "MEDIUM", "top_score=-inf<2.0", id="minus-inf-both"),
])
def test_non_finite_scores_follow_ieee(scores, level, reason):
    # A NaN satisfies no comparison, so a NaN metric casts no vote either way.
    m = conf.compute_confidence(scores)
    assert (m.level, m.reason) == (level, reason)


def test_records_are_dataclasses():
    m = conf.ConfidenceMetrics(top_score=1.5, level="HIGH")
    assert [f.name for f in dataclasses.fields(m)] == [
        "top_score", "second_score", "score_gap", "top20_mean", "top20_std", "top20_entropy", "level", "reason"]
    assert m == conf.ConfidenceMetrics(1.5, level="HIGH") and m != conf.ConfidenceMetrics()
    assert repr(conf.ConfidenceMetrics()) == (
        "ConfidenceMetrics(top_score=0.0, second_score=0.0, score_gap=0.0, top20_mean=0.0, top20_std=0.0, "
        "top20_entropy=0.0, level='LOW', reason='')")
    a, b = conf.GuardedResult(), conf.GuardedResult()
    assert [f.name for f in dataclasses.fields(a)] == [
        "results", "confidence", "expanded", "candidate_pool", "expansion_stages_tried", "latency_ms"]
    assert a == b and a.results is not b.results and a.confidence is not b.confidence
    assert (a.confidence, a.expanded, a.candidate_pool, a.expansion_stages_tried, a.latency_ms) == (
        conf.ConfidenceMetrics(), False, 200, 0, 0.0)


# ---- offline reports -----------------------------------------------------------------------------

def test_analysis_sorts_first():
    a = conf.analyze_score_distribution([1.0, 6.0])
    m = conf.compute_confidence([6.0, 1.0])
    assert list(a) == ["level", "top_score", "second_score", "score_gap", "top20_mean", "top20_std",
                       "top20_entropy", "reason"]
    assert a == {k: getattr(m, k) for k in a}


def test_analysis_puts_nan_last():
    # Descending with NaN after every number: the NaN is no evidence for its candidate.
    a = conf.analyze_score_distribution([NAN, 1.0, 6.0, NAN])
    assert (a["top_score"], a["second_score"]) == (6.0, 1.0)


@pytest.mark.parametrize("batch, expected", [
    pytest.param({}, {"high": 0, "medium": 0, "low": 0, "total": 0, "low_pct": 0.0, "low_queries": []}, id="empty"),
    pytest.param({"weak": [1.0, 1.0], "strong": [1.0, 6.0]},
                 {"high": 1, "medium": 0, "low": 1, "total": 2, "low_pct": 50.0, "low_queries": [
                     {"query": "weak", "top_score": 1.0, "score_gap": 0.0,
                      "reason": "top_score=1.00<2.0; gap=0.00<0.5; norm_entropy=1.00>0.8; std=0.00<1.0"}]},
                 id="low-and-high"),
    pytest.param({"a": [6.0, 1.0], "b": [3.0, 1.0], "c": [0.5]},
                 {"high": 1, "medium": 1, "low": 1, "total": 3, "low_pct": 33.33333333333333, "low_queries": [
                     {"query": "c", "top_score": 0.0, "score_gap": 0.0, "reason": "insufficient_candidates"}]},
                 id="one-in-three"),
])
def test_batch_report(batch, expected):
    report = conf.batch_confidence_report(query_scores=batch)
    assert report == expected and list(report) == list(expected)


# ---- GuardedRetriever ------------------------------------------------------------------------------

class FakePipeline:
    """Answers pool size N with the first N of its hits (or a scripted answer per call)."""

    def __init__(self, hits, answers=None):
        self.hits, self.answers, self.calls = hits, answers, []

    def retrieve(self, query, top_k):
        self.calls.append((query, top_k))
        if self.answers is not None:
            return self.answers[len(self.calls) - 1]
        return self.hits[:top_k]


class FakeReranker:
    """Scores a pair by the table of texts (default: 0.0) and records every call whole."""

    def __init__(self, by_text):
        self.by_text, self.calls = by_text, []

    def predict(self, pairs, **kwargs):
        self.calls.append((list(pairs), kwargs))
        return [self.by_text.get(text, 0.0) for _, text in pairs]


def hits(*ids):
    return [{"doc_id": d, "score": float(i)} for i, d in enumerate(ids)]


@pytest.mark.parametrize("max_expansion, stages", [
    pytest.param(1000, [200, 500, 1000], id="default"),
    pytest.param(500, [200, 500], id="500"),
    pytest.param(300, [200, 300], id="300"),
    pytest.param(100, [100], id="100"),
    pytest.param(2000, [200, 500, 1000, 2000], id="2000"),
    pytest.param(-5, [-5], id="negative-as-given"),
    pytest.param(10**30, [200, 500, 1000, 2**63 - 1], id="huge-clamps"),
])
def test_stages(max_expansion, stages):
    r = conf.GuardedRetriever(FakePipeline([]), FakeReranker({}), {}, max_expansion=max_expansion)
    assert r._stages == stages


def test_stages_read_expansion_stages_at_construction(monkeypatch):
    monkeypatch.setattr(conf, "_EXPANSION_STAGES", [10, 20])
    r = conf.GuardedRetriever(FakePipeline([]), FakeReranker({}), {})
    assert (r._stages, r._max_expansion) == ([10, 20, 1000], 1000)
    assert type(r).__mro__ == (conf.GuardedRetriever, object)


def test_reranker_call_shape_and_text_cut():
    long_text = "\U0001F600" * 2500  # code points, not bytes or UTF-16 units
    texts = {"a": long_text, "b": "short"}
    reranker = FakeReranker({"short": 9.0})
    r = conf.GuardedRetriever(FakePipeline(hits("a", "b", "c")), reranker, texts)
    r.retrieve("q")
    pairs, kwargs = reranker.calls[0]
    assert kwargs == {"batch_size": 64, "show_progress_bar": False}
    assert pairs == [("q", "\U0001F600" * 2000), ("q", "short"), ("q", "")]


def winner_scores(n_top, top=9.0):
    """Texts t0.. with one clear winner: HIGH."""
    return {"t0": top, **{f"t{i}": -float(i) for i in range(1, n_top)}}


def test_first_stage_high_stops():
    texts = {f"d{i}": f"t{i}" for i in range(300)}
    pipe = FakePipeline(hits(*texts))
    reranker = FakeReranker({"t0": 9.0, "t1": 1.0, "t2": 0.5, "t3": 0.0, "t4": -1.0})
    res = conf.GuardedRetriever(pipe, reranker, texts).retrieve("q", top_k=3)
    assert pipe.calls == [("q", 200)]
    assert res.results == [{"doc_id": "d0", "score": 9.0, "prefilter_score": 0.0},
                           {"doc_id": "d1", "score": 1.0, "prefilter_score": 1.0},
                           {"doc_id": "d2", "score": 0.5, "prefilter_score": 2.0}]
    assert (res.confidence.level, res.expanded, res.candidate_pool, res.expansion_stages_tried) == (
        "HIGH", False, 200, 1)
    assert isinstance(res.latency_ms, float) and res.latency_ms >= 0


def test_every_stage_low_widens_to_the_ceiling():
    pipe = FakePipeline(hits(*(f"d{i}" for i in range(1500))))
    reranker = FakeReranker({})
    res = conf.GuardedRetriever(pipe, reranker, {}).retrieve("q")
    assert [c[1] for c in pipe.calls] == [200, 500, 1000]
    assert [len(c[0]) for c in reranker.calls] == [200, 500, 1000]
    assert (res.confidence.level, res.expanded, res.candidate_pool, res.expansion_stages_tried) == (
        "LOW", True, 1000, 3)


@pytest.mark.parametrize("answers, expected", [
    pytest.param([[]], (False, 200, 0, []), id="nothing-found"),
    pytest.param([hits("d0"), []], (True, 200, 1, ["d0"]), id="second-stage-empty"),
])
def test_empty_answers_end_the_search(answers, expected):
    res = conf.GuardedRetriever(FakePipeline([], answers), FakeReranker({}), {"d0": "t0"}).retrieve("q")
    assert (res.expanded, res.candidate_pool, res.expansion_stages_tried, [h["doc_id"] for h in res.results]) == expected
    if not expected[3]:
        assert res.confidence == conf.ConfidenceMetrics()


# The results are the ranked pool[:top_k]: a negative top_k drops that many from the end.
@pytest.mark.parametrize("top_k, kept", [
    pytest.param(0, 0, id="zero"),
    pytest.param(-1, 4, id="minus-one-drops-the-last"),
    pytest.param(-3, 2, id="negative-drops-from-the-end"),
    pytest.param(-5, 0, id="minus-pool-size"),
    pytest.param(-10**30, 0, id="beyond-the-pool"),
    pytest.param(2, 2, id="two"),
    pytest.param(10**30, 5, id="huge-clamps"),
])
def test_top_k(top_k, kept):
    texts = {f"d{i}": f"t{i}" for i in range(5)}
    res = conf.GuardedRetriever(FakePipeline(hits(*texts)), FakeReranker(winner_scores(5)), texts).retrieve("q", top_k)
    assert [h["doc_id"] for h in res.results] == [f"d{i}" for i in range(5)][:top_k]
    assert len(res.results) == kept
    assert res.confidence.level == "HIGH" and res.expansion_stages_tried == 1


@pytest.mark.parametrize("top_k, ids", [
    pytest.param(4, ["f2", "d0", "d1", "f1"], id="four"),
    pytest.param(-1, ["f2", "d0", "d1", "f1", "d2", "d3"], id="minus-one-drops-the-last"),
    pytest.param(-3, ["f2", "d0"], id="negative-drops-from-the-end"),
    pytest.param(-9, [], id="beyond-the-merged-list"),
])
def test_fallback_top_k_is_a_slice_stop(top_k, ids):
    # A weak pool of six, cut by retrieve, then two new fallback hits merged in and the list cut again.
    texts = {"d0": "t0", "d1": "t1", "f1": "tf1", "f2": "tf2"}
    reranker = FakeReranker({"t0": 1.0, "t1": 1.0, "tf1": 1.0, "tf2": 9.0})
    r = conf.GuardedRetriever(FakePipeline(hits(*(f"d{i}" for i in range(6)))), reranker, texts, max_expansion=200)
    res = r.retrieve_with_fallback("q", top_k=top_k, bm25_fallback=lambda q, top_k: [{"doc_id": "f1"}, {"doc_id": "f2"}])
    kept = ["d0", "d1", "d2", "d3", "d4", "d5"][:top_k]
    merged = sorted(kept + ["f1", "f2"], key=lambda d: -reranker.by_text.get(texts.get(d, ""), 0.0))
    assert [h["doc_id"] for h in res.results] == merged[:top_k] == ids


def test_nan_scores_rank_last():
    texts = {"a": "ta", "b": "tb", "c": "tc"}
    res = conf.GuardedRetriever(FakePipeline(hits("a", "b", "c")), FakeReranker({"ta": NAN, "tb": 1.0, "tc": 3.0}),
                                texts).retrieve("q")
    assert [h["doc_id"] for h in res.results] == ["c", "b", "a"]


def test_reranker_errors_reach_the_caller():
    class Broken:
        def predict(self, pairs, **kwargs):
            raise RuntimeError("model gone")

    with pytest.raises(RuntimeError, match="model gone"):
        conf.GuardedRetriever(FakePipeline(hits("a", "b")), Broken(), {}).retrieve("q")
    with pytest.raises(KeyError):
        conf.GuardedRetriever(FakePipeline([{"score": 1.0}]), FakeReranker({}), {}).retrieve("q")


def test_fallback_merge():
    pool = hits(*(f"d{i}" for i in range(1000)))
    texts = {"d0": "t0", "d1": "t1", "f1": "tf1", "f2": "tf2"}
    # Every pool is weak and flat (LOW); the fallback brings f1 (tied with d0 and d1) and f2, and
    # repeats d1, which the largest pool holds.
    reranker = FakeReranker({"t0": 1.0, "t1": 1.0, "tf1": 1.0, "tf2": 9.0})
    fallback_calls = []

    def fallback(query, top_k):
        fallback_calls.append((query, top_k))
        return [{"doc_id": "f1", "score": 7.5}, {"doc_id": "d1"}, {"doc_id": "f2"}]

    r = conf.GuardedRetriever(FakePipeline(pool), reranker, texts)
    pipe_calls = lambda r: [c[1] for c in r._rt.calls]  # noqa: E731
    res = r.retrieve_with_fallback("q", top_k=4, bm25_fallback=fallback)
    assert fallback_calls == [("q", 200)]
    assert reranker.calls[-1][0] == [("q", "tf1"), ("q", "tf2")]
    assert res.results == [
        {"doc_id": "f2", "score": 9.0, "prefilter_score": 0.0, "source": "bm25_fallback"},
        {"doc_id": "d0", "score": 1.0, "prefilter_score": 0.0},
        {"doc_id": "d1", "score": 1.0, "prefilter_score": 1.0},
        {"doc_id": "f1", "score": 1.0, "prefilter_score": 7.5, "source": "bm25_fallback"},
    ]
    assert (res.candidate_pool, res.expansion_stages_tried, res.expanded) == (1002, 3, True)
    # Rated: the kept results (top_k of the last pool) and the new candidates, not the pools.
    assert res.confidence == conf.compute_confidence([9.0, 1.0, 1.0, 1.0, 0.0, 0.0])
    assert res.confidence.level == "HIGH"
    assert pipe_calls(r) == [200, 500, 1000, 1000]


@pytest.mark.parametrize("fallback", [
    pytest.param(None, id="none"),
    pytest.param(lambda q, top_k: [], id="empty"),
    pytest.param(lambda q, top_k: [{"doc_id": "d3"}], id="all-in-pool"),
])
def test_fallback_adds_nothing(fallback):
    pipe = FakePipeline(hits("d0", "d1", "d2", "d3"))
    r = conf.GuardedRetriever(pipe, FakeReranker({}), {})
    plain = r.retrieve("q")
    res = r.retrieve_with_fallback("q", bm25_fallback=fallback)
    assert (res.results, res.confidence, res.candidate_pool) == (plain.results, plain.confidence, plain.candidate_pool)


def test_no_fallback_when_not_low():
    texts = {f"d{i}": f"t{i}" for i in range(5)}
    called = []
    res = conf.GuardedRetriever(FakePipeline(hits(*texts)), FakeReranker({"t0": 9.0, "t1": 1.0, "t2": 0.5, "t3": 0.0,
                                                                          "t4": -1.0}), texts
                                ).retrieve_with_fallback("q", 10, lambda q, top_k: called.append(q) or [])
    assert res.confidence.level == "HIGH" and called == []


def own_answer(calls):
    """A replacement retrieve: records its call and answers one weak result of its own."""
    def retrieve(query, top_k=10):
        calls.append((query, top_k))
        return conf.GuardedResult(results=[{"doc_id": "own", "score": 0.5, "prefilter_score": 0.0}],
                                  candidate_pool=7, latency_ms=1.0)
    return retrieve


def subclass_retriever(calls, *args):
    class Custom(conf.GuardedRetriever):
        def retrieve(self, query, top_k=10):
            return own_answer(calls)(query, top_k)
    return Custom(*args)


def attribute_retriever(calls, *args):
    r = conf.GuardedRetriever(*args)
    r.retrieve = own_answer(calls)
    return r


@pytest.mark.parametrize("make", [
    pytest.param(subclass_retriever, id="subclass"),
    pytest.param(attribute_retriever, id="instance-attribute"),
])
def test_fallback_starts_from_the_instances_retrieve(make):
    calls = []
    pipe = FakePipeline(hits("d0", "d1"))
    r = make(calls, pipe, FakeReranker({"tf": 9.0}), {"f": "tf"})
    res = r.retrieve_with_fallback("q", 3, lambda q, top_k: [{"doc_id": "f"}])
    assert calls == [("q", 3)]
    assert pipe.calls == [("q", 1000)]  # only the largest pool, to tell new fallback hits apart
    assert res.results == [{"doc_id": "f", "score": 9.0, "prefilter_score": 0.0, "source": "bm25_fallback"},
                           {"doc_id": "own", "score": 0.5, "prefilter_score": 0.0}]
    assert res.candidate_pool == 8 and res.latency_ms > 1.0
    assert res.confidence == conf.compute_confidence([9.0, 0.5])


# ---- self-check ----------------------------------------------------------------------------------

def test_self_check_command():
    script = Path(sys.executable).with_name("vesk-confidence-check")
    out = subprocess.run([str(script)], capture_output=True, text=True, encoding="utf-8", timeout=120, check=True)
    assert out.stdout == SELF_CHECK_OUTPUT


def test_self_check_fails_on_a_wrong_level(monkeypatch, capsys):
    monkeypatch.setattr(conf, "_TOP_SCORE_HIGH", 9.0)
    with pytest.raises(AssertionError, match="^Expected HIGH, got MEDIUM$"):
        conf._main()
    assert capsys.readouterr().out.splitlines()[-1].startswith("  Test HIGH: level=MEDIUM")
