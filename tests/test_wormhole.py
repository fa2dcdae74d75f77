"""vesk_retrieval._wormhole against a NumPy twin of the block scores and routes: the block count
boundaries (1,792 and 1,793 rows), ranges, the 200-term cut, counts, spectra or none, caller rows;
and the three auxiliary indexes built through the corpus store and the lexical engine, rebuilt
consistently after a removal renumbers the rows."""

import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from vesk_retrieval import _engine, _spatial, _wave, _wormhole
from vesk_retrieval import corpus_keeper as ck

from corpus_fixtures import records, wait_for_background, _no_thread_outlives_its_test  # noqa: F401


def postings_for(n, terms=("alpha", "beta", "gamma", "delta"), seed=0):
    rng = np.random.default_rng(seed)
    idx, tf = {}, {}
    for t in terms:
        rows = np.sort(rng.choice(n, size=min(n, 300), replace=False)).astype(np.int32)
        idx[t], tf[t] = rows, rng.integers(1, 5, size=len(rows)).astype(np.float32)
    return idx, tf


def twin_scores(idx, idf, spectra, n, tokens, power):
    n_blocks = (n + 255) // 256
    held = [set() for _ in range(n_blocks)]
    for t, rows in idx.items():
        if idf.get(t, 0.0) > 0:
            for r in rows:
                held[r // 256].add(t)
    scores = np.array([sum(idf.get(t, 0.0) for t in set(tokens) if t in held[b]) for b in range(n_blocks)])
    if spectra is not None and power is not None and np.linalg.norm(power) > 1e-12:
        means = np.stack([spectra[b * 256:(b + 1) * 256].mean(axis=0) for b in range(n_blocks)])
        norms = np.linalg.norm(means, axis=1)
        cos = np.where(norms > 1e-12, means @ power / np.where(norms > 0, norms, 1) / np.linalg.norm(power), 0)
        scores = scores + 0.5 * cos
    return scores


@pytest.mark.parametrize("name,value", [("BLOCK_SIZE", 256), ("MIN_BLOCKS", 8), ("TOP_BLOCKS", 16),
                                        ("_BLOCK_TERM_LIMIT", 200)])
def test_constants(name, value):
    assert getattr(_wormhole, name) == value


@pytest.mark.parametrize("n,blocks,indexed,last", [
    (0, 0, False, None), (1792, 7, False, None), (1793, 8, True, (1792, 1793)),
    (2048, 8, True, (1792, 2048)), (4097, 17, True, (4096, 4097)), (5000, 20, True, (4864, 5000)),
], ids=["empty", "1792", "1793", "2048", "4097", "5000"])
def test_block_counts_and_ranges(n, blocks, indexed, last):
    idx, tf = postings_for(max(n, 1))
    if n == 0:
        idx, tf = {}, {}
    _wormhole.build_wormhole_index(idx, tf, {"alpha": 1.0}, np.ones(n, np.float32), n)
    assert _wormhole.wormhole_indexed() is indexed and _wormhole._n_blocks == blocks
    routed = _wormhole.wormhole_route(["alpha"], {"alpha": 1.0})
    assert routed.dtype == np.int32
    if not indexed:
        assert _wormhole.wormhole_stats() == {"indexed": False} and len(routed) == 0
        return
    assert _wormhole._block_ranges[-1] == last and len(_wormhole._block_ranges) == blocks
    if blocks <= 16:
        np.testing.assert_array_equal(routed, np.arange(n))
    else:
        assert len(np.unique(routed // 256)) == 16


def test_statistics_of_5000_rows_with_spectra():
    idx, tf = postings_for(5000)
    spectra = np.random.default_rng(2).random((5000, 64), dtype=np.float32)
    _wormhole.build_wormhole_index(idx, tf, {t: 1.5 for t in idx}, None, 5000, spectra)
    stats = _wormhole.wormhole_stats()
    total = stats["total_terms_stored"]
    assert list(stats) == ["indexed", "n_docs", "n_blocks", "block_size", "block_ranges", "top_blocks",
                           "total_terms_stored", "avg_terms_per_block", "has_power_spectra", "power_bins",
                           "estimated_bytes"]
    assert stats["estimated_bytes"] == 80 * total + 5120
    assert stats["avg_terms_per_block"] == round(total / 20, 1)
    assert stats["has_power_spectra"] is True and stats["power_bins"] == 64
    np.testing.assert_allclose(_wormhole._block_powers[3], spectra[768:1024].mean(axis=0), rtol=1e-5)


def test_routing_scores_equal_the_twin_and_the_best_blocks_are_chosen():
    n = 300 * 256
    idx, tf = postings_for(n, terms=[f"t{i}" for i in range(30)], seed=4)
    idf = {t: float(i % 7) for i, t in enumerate(idx)}
    spectra = np.random.default_rng(5).random((n, 64), dtype=np.float32)
    _wormhole.build_wormhole_index(idx, tf, idf, np.ones(n, np.float32), n, spectra)
    tokens, power = ["t3", "t5", "t3", "t12"], spectra[77]
    want = twin_scores(idx, idf, spectra, n, tokens, power)
    np.testing.assert_allclose(_wormhole._block_scores(tokens, idf, power), want, rtol=1e-5, atol=1e-6)
    routed = _wormhole.wormhole_route(tokens, idf, power, 5)
    blocks = np.unique(routed // 256)
    assert len(routed) == 5 * 256 and len(blocks) == 5
    assert np.sort(want[blocks]).min() >= np.sort(want)[-5] - 1e-6
    for b in blocks:  # each chosen block is one contiguous ascending run
        np.testing.assert_array_equal(routed[routed // 256 == b], np.arange(b * 256, b * 256 + 256))


def test_the_worked_example_scores_3_8():
    n = 8 * 256
    rows = np.array([600], np.int32)
    idx = {"a": rows, "b": rows}
    tf = {"a": np.ones(1, np.float32), "b": np.ones(1, np.float32)}
    spectra = np.zeros((n, 2), np.float32)
    spectra[512:768] = [0.6, 0.8]  # block 2's mean spectrum
    idf = {"a": 2.0, "b": 1.5}
    _wormhole.build_wormhole_index(idx, tf, idf, None, n, spectra)
    scores = _wormhole._block_scores(["a", "b", "a"], idf, np.array([1.0, 0.0], np.float32))
    assert scores[2] == pytest.approx(3.8) and scores[0] == 0.0
    assert list(_wormhole.wormhole_route(["a", "b"], idf, None, 1)) == list(range(512, 768))


@pytest.mark.parametrize("top_blocks,rows", [(0, 0), (-1, 0), (-(2**70), 0), (3, 768), (20, 20 * 256 - 100),
                                             (10**30, 20 * 256 - 100)],
                         ids=["zero", "negative", "huge-negative", "three", "all", "huge"])
def test_counts(top_blocks, rows):
    n = 20 * 256 - 100
    idx, tf = postings_for(n)
    _wormhole.build_wormhole_index(idx, tf, {"alpha": 1.0}, None, n)
    got = _wormhole.wormhole_route(["alpha"], {"alpha": 1.0}, None, top_blocks)
    assert len(got) == rows
    if rows == n:
        np.testing.assert_array_equal(got, np.arange(n))


def test_a_block_keeps_200_terms_and_earlier_terms_win_ties():
    n = 8 * 256
    idx = {f"t{i}": np.array([0], np.int32) for i in range(201)}
    tf = {t: np.ones(1, np.float32) for t in idx}
    tf["t200"] = np.full(1, 2.0, np.float32)
    _wormhole.build_wormhole_index(idx, tf, {t: 1.0 for t in idx}, None, n)
    kept = list(_wormhole._block_terms[0])
    assert len(kept) == 200 and kept[0] == "t200" and "t199" not in kept and kept[-1] == "t198"
    assert _wormhole._build_term_fingerprints(idx, tf, {t: 1.0 for t in idx})[0] == _wormhole._block_terms[0]


@pytest.mark.parametrize("spectra", [None, np.ones((100, 64), np.float32)], ids=["none", "other-row-count"])
def test_without_usable_spectra_routing_uses_terms_alone(spectra):
    n = 9 * 256
    idx, tf = postings_for(n)
    _wormhole.build_wormhole_index(idx, tf, {"alpha": 1.0}, None, n, spectra)
    stats = _wormhole.wormhole_stats()
    assert stats["has_power_spectra"] is False and stats["power_bins"] == 0
    assert _wormhole._block_powers is None
    with_power = _wormhole._block_scores(["alpha"], {"alpha": 1.0}, np.ones(64, np.float32))
    np.testing.assert_array_equal(with_power, _wormhole._block_scores(["alpha"], {"alpha": 1.0}))


@pytest.mark.parametrize("idx,tf,error", [
    ({"a": np.array([0, -1], np.int32)}, {"a": np.ones(2, np.float32)}, IndexError),
    ({"a": np.array([0, 1], np.int32)}, {"a": np.ones(1, np.float32)}, ValueError),
    ({"a": np.array([0, 1], np.int32)}, {}, KeyError),
    ({"a": np.array([[0, 1]], np.int32)}, {"a": np.ones(2, np.float32)}, ValueError),
], ids=["negative-row", "tf-shorter", "tf-missing", "two-dimensional"])
def test_bad_postings_fail_before_anything_changes(idx, tf, error):
    good_idx, good_tf = postings_for(2048)
    _wormhole.build_wormhole_index(good_idx, good_tf, {"alpha": 1.0}, None, 2048)
    before = _wormhole.wormhole_stats()
    with pytest.raises(error):
        _wormhole.build_wormhole_index(idx, tf, {"a": 1.0}, None, 2048)
    assert _wormhole.wormhole_stats() == before


def test_rows_past_the_last_block_are_passed_over():
    # 1,793 rows: 8 blocks, the last covering row 1792 alone but holding terms up to row 2047.
    idx = {"inside": np.array([0, 1800, 2048, 2**31 - 1], np.int32),
           "beyond": np.array([2048, 9000], np.int32)}
    tf = {"inside": np.full(4, 2.0, np.float32), "beyond": np.ones(2, np.float32)}
    idf = {"inside": 1.5, "beyond": 1.0}
    _wormhole.build_wormhole_index(idx, tf, idf, None, 1793)
    assert _wormhole.wormhole_indexed() is True
    assert [dict(m) for m in _wormhole._block_terms] == [{"inside": 3.0}] + [{}] * 6 + [{"inside": 3.0}]
    assert _wormhole._build_term_fingerprints(idx, tf, idf) == _wormhole._block_terms
    np.testing.assert_array_equal(_wormhole._block_scores(["beyond"], idf), np.zeros(8))
    np.testing.assert_array_equal(_wormhole.wormhole_route(["inside"], idf), np.arange(1793))


def test_query_power_of_the_wrong_length_is_a_value_error():
    n = 8 * 256
    idx, tf = postings_for(n)
    _wormhole.build_wormhole_index(idx, tf, {"alpha": 1.0}, None, n, np.ones((n, 64), np.float32))
    with pytest.raises(ValueError):
        _wormhole.wormhole_route(["alpha"], {"alpha": 1.0}, np.ones(63, np.float32))
    with pytest.raises(ValueError):
        _wormhole.build_wormhole_index(idx, tf, {"alpha": 1.0}, None, n, np.ones(n, np.float32))


def test_before_any_build_in_a_fresh_process():
    code = textwrap.dedent("""
        from vesk_retrieval import _wormhole
        assert _wormhole.wormhole_indexed() is False and _wormhole._n_blocks == 0
        assert _wormhole.wormhole_stats() == {"indexed": False}
        assert len(_wormhole.wormhole_route(["a"], {})) == 0
        assert _wormhole._block_ranges == [] and _wormhole._block_powers is None
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr


# ---- through the corpus store and the lexical engine -------------------------------------------

@pytest.fixture
def host(monkeypatch):
    """The example hosts' road, whose build_aux_indexes and aux_retrieve are the host's side."""
    monkeypatch.syspath_prepend(str(Path(__file__).resolve().parent.parent / "examples"))
    return importlib.import_module("road")


def check_consistent(doc_ids):
    snap = _engine._aux_snapshot()
    n = _engine._N
    assert snap["doc_ids"] == doc_ids == list(_engine._doc_ids)
    assert snap["n_docs"] == n == len(snap["doc_tokens"]) == len(snap["doc_len"])
    assert _wave.wave_stats()["n_docs"] == _spatial._n_docs == _wormhole._n_docs == n
    for r in (0, n // 2, n - 1):  # each row's fingerprint is its own text's
        power, _ = _wave._fingerprint(_wave._build_signal(snap["doc_tokens"][r], snap["idf"]))
        assert snap["doc_tokens"][r] == _engine._tokenize(f"{_engine._doc_titles[r]} {_engine._doc_texts[r]}")
        np.testing.assert_allclose(_wave._power_spectra[r], power, rtol=1e-5)
    for term in ("harbours", "lantern"):
        stem = _engine._tokenize(term)[0]
        np.testing.assert_array_equal(snap["postings_idx"][stem], _engine._postings_idx[stem])


def test_indexes_built_from_a_stored_corpus_and_rebuilt_after_rows_renumber(tmp_path, host):
    store = ck.CorpusKeeper(str(tmp_path / "data"))
    wait_for_background()
    store.add_chunks("early", "file", "/e", records("early", 300))
    store.add_chunks("late", "file", "/l", records("late", 1600, source_file="late.txt"))
    doc_ids = host.build_aux_indexes()
    check_consistent(doc_ids)
    assert _engine._N == 1900 and _wormhole.wormhole_indexed() and _spatial.spatial_indexed()
    late_row = doc_ids.index("late:0")
    hits = host.aux_retrieve(store, "early chunk 12 lanterns", 5)
    assert hits and hits[0]["doc_id"] == "early:12"
    table = host._aux  # the id table is kept between queries while the corpus stays as it is
    assert table.doc_ids == doc_ids and host.aux_retrieve(store, "early chunk 12", 5) and host._aux is table
    tokens = _engine._tokenize("early chunk 12")
    routed = _wormhole.wormhole_route(tokens, _engine._idf, _wave.query_fingerprint(tokens, _engine._idf), 1)
    assert doc_ids.index("early:12") in routed.tolist() and len(routed) == 256

    store.remove_source("early")  # the rebuild renumbers the remaining rows
    doc_ids = host.build_aux_indexes()
    assert doc_ids.index("late:0") != late_row
    check_consistent(doc_ids)
    assert _engine._N == 1600 and not _wormhole.wormhole_indexed()  # 7 blocks: routing off
    hits = host.aux_retrieve(store, "late chunk 7 lanterns", 3)
    assert hits[0]["doc_id"] == "late:7" and all(h["doc_id"].startswith("late:") for h in hits)
    assert host._aux is not table and host._aux.doc_ids == doc_ids  # built again for the new rows
