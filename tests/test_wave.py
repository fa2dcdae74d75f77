"""vesk_retrieval._wave against a NumPy twin written from its formulas: frequency maps, signals,
fingerprints (np.fft.rfft), batch against single, similarity and rescoring; the query cache across
builds; caller rows and array shapes; the statistics records; the state before any build (in a
fresh interpreter, since the index is process-wide)."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vesk_retrieval import _wave

TWO_PI = 2.0 * np.pi
T_AXIS = np.arange(256) / 256.0


# ---- the twin ----------------------------------------------------------------------------------

def twin_freq_map(idf):
    stems = sorted(idf, key=lambda s: idf[s])  # stable: ties keep the map's order
    n = len(stems)
    return {s: 2.0 + (r / max(n - 1, 1)) * (128.0 - 2.0) for r, s in enumerate(stems)}


def twin_signal(tokens, idf):
    freq = twin_freq_map(idf)
    sig = np.zeros(256)
    for p, t in enumerate(tokens):
        if t in freq:
            sig += idf[t] * np.cos(TWO_PI * freq[t] * T_AXIS + TWO_PI * p / len(tokens))
    return sig


def twin_fingerprint(sig):
    x = np.fft.rfft(sig)
    power = (x * x.conj()).real[:128].reshape(64, 2).max(axis=1).astype(np.float32)
    phases = x[:128].reshape(4, 32).mean(axis=1).astype(np.complex64)
    return power, phases


def twin_similarity(pa, qa, pb, qb):
    """The batch form, one query against rows, in the precisions the index uses."""
    cross = np.sqrt(pa[None, :] * pb).sum(axis=1)
    denom = np.sqrt(pa.sum() * pb.sum(axis=1))
    bc = np.where(denom > np.float32(1e-12), cross / np.where(denom > 0, denom, 1), 0).astype(np.float64)
    xc = (qa[None, :] * qb.conj()).sum(axis=1)
    mag_a = np.sqrt(np.float64((qa * qa.conj()).real.sum()))
    mag_b = np.sqrt((qb * qb.conj()).real.sum(axis=1)).astype(np.float64)
    pden = mag_a * mag_b
    coh = np.where(pden > 1e-12, np.abs(xc).astype(np.float64) / np.where(pden > 0, pden, 1), 0.0)
    return bc * ((1.0 - 0.7) + 0.7 * coh)


def assert_fingerprints_close(got, want):
    (gp, gq), (wp, wq) = got, want
    scale = max(float(np.abs(wp).max()), 1e-30)
    np.testing.assert_allclose(gp, wp, rtol=1e-5, atol=1e-9 * scale)
    np.testing.assert_allclose(gq, wq, rtol=1e-5, atol=1e-6 * np.sqrt(scale))


# ---- fixtures ----------------------------------------------------------------------------------

IDF = {"lantern": 2.5, "harbour": 1.2, "red": 0.7, "ship": 3.1, "tide": 1.9}
DOCS = [
    ["harbour", "lantern", "the", "red", "lantern"],
    ["ship", "tide", "tide", "harbour"],
    [],
    ["nothing", "known"],
    ["lantern"],
    ["tide", "ship", "red", "harbour", "lantern", "ship"],
]


@pytest.fixture
def built():
    _wave.build_wave_index(DOCS, IDF, None)
    return DOCS


# ---- constants and the frequency map -----------------------------------------------------------

@pytest.mark.parametrize("name,value", [
    ("SIGNAL_LENGTH", 256), ("POWER_BINS", 64), ("PHASE_BANDS", 4), ("WAVE_WEIGHT", 2.0),
    ("PHASE_MIX", 0.7), ("_FREQ_LO", 2.0), ("_FREQ_HI", 128.0), ("_FFT_LEN", 129),
    ("_POWER_BIN_SIZE", 2), ("_POWER_USABLE", 128), ("_PHASE_BAND_SIZE", 32), ("_PHASE_USABLE", 128),
])
def test_constants(name, value):
    assert getattr(_wave, name) == value and type(getattr(_wave, name)) is type(value)


def test_time_axis():
    np.testing.assert_array_equal(_wave._t_axis, T_AXIS)
    assert _wave._t_axis.dtype == np.float64


@pytest.mark.parametrize("idf,want", [
    ({"a": 1.0, "b": 2.0, "c": 3.0, "d": 4.0, "e": 5.0}, [2.0, 33.5, 65.0, 96.5, 128.0]),
    ({"c": 3.0, "a": 1.0, "b": 2.0}, [2.0, 65.0, 128.0]),
    ({"only": 4.0}, [2.0]),
], ids=["five", "three", "one"])
def test_frequencies_spread_over_ranks(idf, want):
    _wave._build_freq_map(idf)
    assert list(_wave._freq_map.values()) == want
    assert _wave._freq_map == twin_freq_map(idf)


def test_equal_idf_keeps_map_order_and_waves_carry_the_idf():
    _wave._build_freq_map({"y": 1.0, "x": 1.0, "neg": -2.0, "zero": 0.0, "top": 9.0})
    assert list(_wave._freq_map) == ["neg", "zero", "y", "x", "top"]
    cos, sin = _wave._cos_waves, _wave._sin_waves
    np.testing.assert_array_equal(cos["zero"], np.zeros(256))
    np.testing.assert_allclose(cos["neg"], -2.0 * np.cos(TWO_PI * 2.0 * T_AXIS), atol=1e-12)
    # 128 cycles over 256 samples: +IDF, -IDF, ... and a sine of zeros
    np.testing.assert_allclose(cos["top"], 9.0 * (-1.0) ** np.arange(256), atol=1e-9)
    np.testing.assert_allclose(sin["top"], np.zeros(256), atol=1e-9)


# ---- signals and fingerprints ------------------------------------------------------------------

@pytest.mark.parametrize("tokens", [DOCS[0], DOCS[1], DOCS[5], ["lantern"], ["x", "lantern"], []],
                         ids=["repeats", "mixed", "long", "one", "shifted", "empty"])
def test_signal_and_fingerprint_match_the_twin(built, tokens):
    sig = _wave._build_signal(tokens, IDF)
    np.testing.assert_allclose(sig, twin_signal(tokens, IDF), atol=1e-9)
    got = _wave._fingerprint(sig)
    assert got[0].dtype == np.float32 and got[1].dtype == np.complex64
    assert_fingerprints_close(got, twin_fingerprint(sig))


def test_unknown_tokens_move_the_others(built):
    alone, after = _wave._build_signal(["lantern"], IDF), _wave._build_signal(["zzz", "lantern"], IDF)
    np.testing.assert_allclose(after, -alone, atol=1e-9)  # position 1 of 2: shifted by pi
    np.testing.assert_array_equal(alone, _wave._cos_waves["lantern"])


def test_batch_equals_single_and_the_twin():
    rng = np.random.default_rng(3)
    signals = rng.normal(size=(7, 256)) * 10
    power, phases = _wave._fingerprint_batch(signals)
    assert power.shape == (7, 64) and phases.shape == (7, 4)
    for i, row in enumerate(signals):
        p, q = _wave._fingerprint(row)
        np.testing.assert_array_equal(power[i], p)
        np.testing.assert_array_equal(phases[i], q)
        assert_fingerprints_close((p, q), twin_fingerprint(row))


def test_build_rows_are_the_twin_fingerprints(built):
    power, phases = _wave._power_spectra, _wave._phase_bands_arr
    assert power.shape == (len(DOCS), 64) and power.dtype == np.float32
    assert phases.shape == (len(DOCS), 4) and phases.dtype == np.complex64
    for r, tokens in enumerate(DOCS):
        assert_fingerprints_close((power[r], phases[r]), twin_fingerprint(twin_signal(tokens, IDF)))
    np.testing.assert_array_equal(power[2], np.zeros(64))  # empty
    np.testing.assert_array_equal(power[3], np.zeros(64))  # no known stem
    assert not power.flags.writeable


# ---- similarity and rescoring ------------------------------------------------------------------

def test_similarity_single_batch_and_twin(built):
    power, phases = _wave._power_spectra, _wave._phase_bands_arr
    batch = _wave._spectral_score_batch(power[0], phases[0], power, phases)
    np.testing.assert_allclose(batch, twin_similarity(power[0], phases[0], power, phases), rtol=1e-5, atol=1e-7)
    single = [_wave._spectral_score(power[0], phases[0], power[i], phases[i]) for i in range(len(DOCS))]
    np.testing.assert_allclose(single, batch, rtol=1e-6, atol=1e-9)
    assert batch[0] == pytest.approx(1.0, abs=1e-5) and batch[2] == 0.0
    assert _wave._spectral_score_batch(power[0], phases[0], power[:0], phases[:0]).shape == (0,)


def test_denominator_at_the_floor_single_scores_batch_does_not():
    p = np.zeros(64, np.float32)
    p[0] = np.float32(1e-12)
    q = np.zeros(4, np.complex64)
    assert _wave._spectral_score(p, q, p, q) > 0.0
    assert _wave._spectral_score_batch(p, q, p[None, :], q[None, :])[0] == 0.0


def test_no_phase_agreement_leaves_three_tenths():
    p = np.ones(64, np.float32)
    a, b = np.array([1, 0, 0, 0], np.complex64), np.array([0, 1, 0, 0], np.complex64)
    assert _wave._spectral_score(p, a, p, b) == pytest.approx(0.3, rel=1e-6)


def test_rescore_adds_twice_the_twin_similarity(built):
    query = ["harbour", "lantern", "red", "lantern"]
    rows = [0, 5, 2, 0, 4]
    scores = [1.0, 0.5, 3.0, 1.0, -1.0]
    got = _wave.wave_rescore(query, rows, scores, IDF)
    qp, qq = twin_fingerprint(twin_signal(query, IDF))
    power, phases = _wave._power_spectra, _wave._phase_bands_arr
    want = np.array(scores) + 2.0 * twin_similarity(qp, qq, power[rows], phases[rows])
    np.testing.assert_allclose(got, want, rtol=1e-5)
    assert got.dtype == np.float64 and got[0] == got[3]  # a row named twice gains the same
    assert np.all(got >= np.array(scores)) and np.all(got <= np.array(scores) + 2.0 + 1e-9)
    assert got[2] == 3.0  # an empty row gains nothing
    same = _wave.wave_rescore(DOCS[5], [5], [0.0], IDF)
    assert same[0] == pytest.approx(2.0, abs=1e-4)


def test_query_without_known_stems_changes_nothing(built):
    scores = np.array([1.5, 2.5])
    got = _wave.wave_rescore(["unknown"], np.array([0, 1], np.int64), scores, IDF)
    np.testing.assert_array_equal(got, scores)
    assert got is not scores
    assert _wave.wave_rescore(["lantern"], [], [], IDF).shape == (0,)


# ---- the query cache ---------------------------------------------------------------------------

def test_cache_is_reused_for_the_same_tokens_only(built):
    q = ["lantern", "tide"]
    power = _wave.query_fingerprint(q, IDF)
    assert _wave._query_cache_key == ("lantern", "tide")
    assert np.shares_memory(power, _wave._query_cache_power)
    first = _wave.wave_rescore(q, [0, 1], [0.0, 0.0], IDF)
    assert np.shares_memory(power, _wave._query_cache_power)  # not made again
    _wave.wave_rescore(["tide", "lantern"], [0], [0.0], IDF)
    assert _wave._query_cache_key == ("tide", "lantern")
    assert not np.shares_memory(power, _wave._query_cache_power)
    _wave.query_fingerprint(["x"], IDF)
    np.testing.assert_array_equal(_wave.wave_rescore(q, [0, 1], [0.0, 0.0], IDF), first)


def test_a_build_that_replaces_the_frequency_map_is_not_served_old_fingerprints(built):
    q = DOCS[0]
    _wave.query_fingerprint(q, IDF)
    reranked = {s: 10.0 - v for s, v in IDF.items()}  # the frequency order reversed
    _wave.build_wave_index(DOCS, reranked, None)
    got = _wave.wave_rescore(q, [0, 1, 5], [0.0, 0.0, 0.0], reranked)
    qp, qq = twin_fingerprint(twin_signal(q, reranked))
    power, phases = _wave._power_spectra, _wave._phase_bands_arr
    want = 2.0 * twin_similarity(qp, qq, power[[0, 1, 5]], phases[[0, 1, 5]])
    np.testing.assert_allclose(got, want, rtol=1e-5)
    np.testing.assert_allclose(_wave._query_cache_power, qp, rtol=1e-5)


# ---- caller rows and shapes --------------------------------------------------------------------

@pytest.mark.parametrize("rows,scores,error", [
    ([0, -1], [1.0, 1.0], IndexError),
    ([len(DOCS)], [1.0], IndexError),
    ([2**40], [1.0], IndexError),
    ([0, 1], [1.0], ValueError),
    ([[0, 1]], [[1.0, 1.0]], ValueError),
    ([0.5], [1.0], TypeError),
], ids=["negative", "one-past-end", "huge", "lengths-differ", "two-dimensional", "not-integers"])
def test_bad_rows_fail_before_anything_is_touched(built, rows, scores, error):
    _wave.query_fingerprint(["ship"], IDF)
    key, power = _wave._query_cache_key, _wave._query_cache_power
    given = np.array(scores, dtype=np.float64)
    with pytest.raises(error):
        _wave.wave_rescore(["lantern"], rows, given, IDF)
    assert _wave._query_cache_key == key and np.shares_memory(power, _wave._query_cache_power)
    np.testing.assert_array_equal(given, np.array(scores, dtype=np.float64))


@pytest.mark.parametrize("call", [
    lambda: _wave._fingerprint(np.zeros(255)),
    lambda: _wave._fingerprint_batch(np.zeros((2, 128))),
    lambda: _wave._spectral_score(np.zeros(63), np.zeros(4), np.zeros(64), np.zeros(4)),
    lambda: _wave._spectral_score_batch(np.zeros(64), np.zeros(4), np.zeros((3, 64)), np.zeros((2, 4))),
], ids=["signal-length", "batch-columns", "power-length", "batch-rows-differ"])
def test_wrong_shapes_are_value_errors(call):
    with pytest.raises(ValueError):
        call()


# ---- builds, appends and statistics ------------------------------------------------------------

def test_statistics_per_document_and_after_two_appends():
    rng = np.random.default_rng(11)
    idf = {f"s{i}": float(rng.uniform(0.1, 8.0)) for i in range(5000)}
    stems = list(idf)
    docs = [[stems[j] for j in rng.integers(0, 5000, size=20)] for _ in range(1000)]
    _wave.build_wave_index(docs, idf, None)
    assert _wave.wave_stats() == {
        "indexed": True, "n_docs": 1000, "n_frequencies": 5000, "bytes_per_doc": 288,
        "total_bytes": 288000, "signal_length": 256, "power_bins": 64, "phase_bands": 4}
    _wave.add_doc_to_wave_index(["s1", "new-stem"], {}, None)
    _wave.add_doc_to_wave_index([], None, None)
    stats = _wave.wave_stats()
    assert stats["n_docs"] == 1002 and stats["total_bytes"] == 288576
    assert_fingerprints_close((_wave._power_spectra[1000], _wave._phase_bands_arr[1000]),
                              twin_fingerprint(twin_signal(["s1", "new-stem"], idf)))


def test_an_empty_build_keeps_the_frequency_map(built):
    _wave.build_wave_index([], {}, None)
    assert _wave.wave_stats() == {
        "indexed": True, "n_docs": 0, "n_frequencies": len(IDF), "bytes_per_doc": 288,
        "total_bytes": 0, "signal_length": 256, "power_bins": 64, "phase_bands": 4}
    assert _wave._power_spectra.shape == (0, 64) and _wave._phase_bands_arr.shape == (0, 4)
    _wave.add_doc_to_wave_index(["lantern"], IDF, None)
    assert _wave._power_spectra.shape == (1, 64)


def test_a_view_taken_before_a_build_keeps_its_rows(built):
    before = _wave._power_spectra
    copy = before.copy()
    _wave.build_wave_index([["ship"]] * 3, IDF, None)
    np.testing.assert_array_equal(before, copy)
    assert _wave._power_spectra.shape == (3, 64)


def test_before_any_build_in_a_fresh_process():
    code = textwrap.dedent("""
        import numpy as np
        from vesk_retrieval import _wave
        assert _wave.wave_indexed() is False and _wave._wave_indexed is False
        assert _wave.wave_stats() == {"indexed": False}
        assert _wave.query_fingerprint(["a"], {}) is None
        given = np.array([1.0, 2.0])
        got = _wave.wave_rescore(["a"], [0, 7], given, {})
        assert got.dtype == np.float64 and list(got) == [1.0, 2.0]
        _wave.add_doc_to_wave_index(["a"], {"a": 1.0}, None)
        assert _wave._power_spectra is None and _wave._phase_bands_arr is None
        assert _wave._freq_map == {} and _wave._query_cache_key is None
        assert _wave._query_cache_power is None
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"


def test_token_lists_changed_by_another_thread_during_a_build():
    """The build runs without the interpreter lock: a thread that empties the caller's token lists
    meanwhile (and makes new strings where the old ones were) must not change what is built."""
    import threading

    docs = [[f"stem{(i * 7 + j) % 3000}x{j}" for j in range(60)] for i in range(20000)]
    fresh = [[s.encode().decode() for s in d] for d in docs]  # equal tokens, objects of their own
    started = threading.Event()

    class Idf(dict):
        def items(self):  # read last, right before the build lets the lock go
            started.set()
            return super().items()

    def empty_the_lists():
        started.wait()
        for d in docs:
            d.clear()
        [f"qqqq{i:05}x{i % 10}" for i in range(1_200_000)]  # the freed memory taken again

    idf = Idf({f"stem{k}x{j}": 1.0 + (k % 13) for k in range(3000) for j in range(60)})
    other = threading.Thread(target=empty_the_lists)
    other.start()
    _wave.build_wave_index(docs, idf, None)
    other.join()
    got = np.array(_wave._power_spectra)
    _wave.build_wave_index(fresh, dict(idf), None)
    assert np.array_equal(got, _wave._power_spectra)


def test_build_from_the_engine_snapshot_equals_the_build_from_lists():
    """The snapshot's rows reach the build as a C++ table; the fingerprints are bit for bit those of
    the same rows given as lists, with every token its own str object or shared ones."""
    from vesk_retrieval import _engine

    texts = ["Harbour lantern, the red lantern.", "Ship tide tide harbour", "", "nothing known",
             "café lantern ΟΔΟΣ", "tide ship red harbour lantern ship"] * 50
    _engine.index_corpus({f"d{i}": {"title": "", "text": t} for i, t in enumerate(texts)})
    try:
        snap = _engine._aux_snapshot()
        _wave.build_wave_index(snap["doc_tokens"], snap["idf"], None)
        power, phases = np.array(_wave._power_spectra), np.array(_wave._phase_bands_arr)
        shared = [list(row) for row in snap["doc_tokens"]]
        fresh = [[(t + "_")[:-1] for t in row] for row in shared]
        for lists in (shared, fresh):
            _wave.build_wave_index(lists, snap["idf"], None)
            np.testing.assert_array_equal(_wave._power_spectra, power)
            np.testing.assert_array_equal(_wave._phase_bands_arr, phases)
        assert power.shape == (len(texts), 64) and power[0].any() and not power[2].any()
    finally:
        _engine._indexed = False
