"""vesk_retrieval._spatial and its _HashGrid against NumPy twins: the projection against
RandomState(42), positions and centroids, the query point, k nearest rows against brute force
(k-d tree and forced hash grid, which `_HAS_KDTREE` selects at build time); the 49/50 row boundary,
counts, the hash grid's cell keys, cell size floor and its two passes; caller rows."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vesk_retrieval import _spatial


def twin_projection(p):
    return (np.random.RandomState(42).randn(p, 8).astype(np.float32) * (1.0 / np.sqrt(8))).astype(np.float32)


def brute_nearest_distances(positions, point, k):
    d = np.sqrt(((positions.astype(np.float64) - point.astype(np.float64)) ** 2).sum(axis=1))
    return np.sort(d)[:k]


def spectra(n, p=64, seed=0):
    return np.random.default_rng(seed).gamma(1.0, 50.0, size=(n, p)).astype(np.float32)


POSTINGS = {
    "lantern": np.arange(0, 1000, 2, dtype=np.int32) % 60,
    "harbour": np.array([1, 5, 9], np.int32),
    "rare": np.array([3], np.int32),
    "common": np.array([0, 1], np.int32),
    "empty": np.array([], np.int32),
}
IDF = {"lantern": 1.0, "harbour": 3.0, "rare": 5.0, "common": 0.2, "empty": 9.0}


@pytest.fixture
def kdtree(monkeypatch):
    monkeypatch.setattr(_spatial, "_HAS_KDTREE", True)
    _spatial.build_spatial_index(spectra(60), POSTINGS, IDF)


@pytest.fixture
def hashgrid(monkeypatch):
    monkeypatch.setattr(_spatial, "_HAS_KDTREE", False)
    _spatial.build_spatial_index(spectra(60), POSTINGS, IDF)


# ---- the projection and the points -------------------------------------------------------------

@pytest.mark.parametrize("p", [64, 3, 1], ids=["64-bins", "odd", "one"])
def test_projection_is_randomstate_42_within_one_ulp(p):
    _spatial.build_spatial_index(spectra(50, p), {}, {})
    got = _spatial._projection
    assert got.dtype == np.float32 and got.shape == (p, 8)
    np.testing.assert_array_max_ulp(got, twin_projection(p), maxulp=1)


def test_positions_and_centroids_match_the_twin(kdtree):
    s = spectra(60)
    want = s @ twin_projection(64)
    np.testing.assert_allclose(_spatial._positions, want, rtol=1e-4, atol=1e-3 * np.abs(want).max())
    centroids = _spatial._term_centroids
    assert list(centroids) == ["lantern", "harbour", "rare"]  # empty rows and low IDF get none
    pos = _spatial._positions
    np.testing.assert_allclose(centroids["lantern"], pos[POSTINGS["lantern"][:500]].mean(axis=0), rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(centroids["rare"], pos[3], rtol=1e-6)


def test_two_builds_from_the_same_inputs_agree(kdtree):
    first = (_spatial._projection.copy(), _spatial._positions.copy(), dict(_spatial._term_centroids))
    _spatial.build_spatial_index(spectra(60), POSTINGS, IDF)
    np.testing.assert_array_equal(first[0], _spatial._projection)
    np.testing.assert_array_equal(first[1], _spatial._positions)
    for term, c in first[2].items():
        np.testing.assert_array_equal(c, _spatial._term_centroids[term])


@pytest.mark.parametrize("tokens,idf,weights", [
    (["lantern", "harbour"], {"lantern": 1.0, "harbour": 3.0}, {"lantern": 0.25, "harbour": 0.75}),
    (["harbour", "harbour", "harbour", "lantern"], {"lantern": 1.0, "harbour": 3.0}, {"lantern": 0.25, "harbour": 0.75}),
    (["rare", "lantern"], {"lantern": 3.0}, {"lantern": 0.75, "rare": 0.25}),
    (["lantern", "harbour"], {"lantern": 0.4, "harbour": 2.0}, {"harbour": 1.0}),
], ids=["idf-weights", "repeats-count-once", "absent-weighs-one", "below-floor-left-out"])
def test_token_centroid_weights(kdtree, tokens, idf, weights):
    c = _spatial._term_centroids
    want = sum(np.float32(w) * c[t] for t, w in weights.items())
    np.testing.assert_allclose(_spatial._compute_token_centroid(tokens, idf), want, rtol=1e-5)


@pytest.mark.parametrize("tokens,idf", [(["nothing"], {}), (["harbour"], {"harbour": 0.1})],
                         ids=["no-centroid", "low-idf"])
def test_query_without_usable_terms_uses_the_direct_point(kdtree, tokens, idf):
    assert _spatial._compute_token_centroid(tokens, idf) is None
    q = spectra(1, seed=9)[0]
    direct = q @ _spatial._projection
    got = _spatial.spatial_candidates(q, tokens, idf, k=5)
    np.testing.assert_allclose(brute_nearest_distances(_spatial._positions[got], direct, 5),
                               brute_nearest_distances(_spatial._positions, direct, 5), rtol=1e-5)


# ---- nearest rows ------------------------------------------------------------------------------

@pytest.mark.parametrize("k,want", [(None, 60), (1, 1), (10, 10), (500, 60), (0, 0), (-3, 0)],
                         ids=["default", "one", "ten", "above-n", "zero", "negative"])
def test_kdtree_answers_exactly_k_nearest(kdtree, k, want):
    q = spectra(1, seed=5)[0]
    tokens, idf = ["lantern", "rare"], {"lantern": 1.0, "rare": 2.0}
    got = _spatial.spatial_candidates(q, tokens, idf, k)
    assert got.dtype == np.int32 and got.shape == (want,)
    if want:
        point = 0.5 * (q @ _spatial._projection) + 0.5 * _spatial._compute_token_centroid(tokens, idf)
        dist = np.sqrt(((_spatial._positions[got].astype(np.float64) - point) ** 2).sum(axis=1))
        assert np.all(np.diff(dist) >= -1e-4 * dist.max())  # nearest first
        np.testing.assert_allclose(dist, brute_nearest_distances(_spatial._positions, point, want), rtol=1e-4)


def test_default_count_is_200_rows():
    _spatial.build_spatial_index(spectra(300), {}, {})
    assert len(_spatial.spatial_candidates(spectra(1, seed=2)[0], [], {})) == 200


def test_forced_hash_grid_returns_the_nearest_gathered_rows(hashgrid):
    stats = _spatial.spatial_stats()
    assert stats["backend"] == "hashgrid" and stats["has_kdtree"] is False
    assert list(stats)[-2:] == ["hashgrid_cells", "hashgrid_cell_size"]
    assert _spatial._tree is None and _spatial._hashgrid is not None
    pos = _spatial._positions
    got = _spatial.spatial_candidates(spectra(1)[0], [], {}, k=3)  # row 0's own point
    assert 0 < len(got) <= 3 and got[0] == 0


def test_kdtree_query_answers_like_the_library(kdtree):
    tree = _spatial._tree
    dist, idx = tree.query(_spatial._positions[7], k=1)
    assert idx == 7 and dist == 0.0
    dist, idx = tree.query(_spatial._positions[7], k=4)
    assert idx[0] == 7 and len(dist) == 4


# ---- the 49/50 boundary and the statistics -----------------------------------------------------

@pytest.mark.parametrize("n,indexed", [(49, False), (50, True), (10, False)], ids=["49", "50", "10"])
def test_fewer_than_50_rows_leave_the_index_off(n, indexed):
    _spatial.build_spatial_index(spectra(60), POSTINGS, IDF)
    _spatial.build_spatial_index(spectra(n), {}, {})
    assert _spatial.spatial_indexed() is indexed and _spatial._n_docs == n
    if not indexed:
        assert _spatial.spatial_stats() == {"indexed": False}
        got = _spatial.spatial_candidates(None, ["x"], {}, k=5)
        assert got.dtype == np.int32 and got.shape == (0,)


@pytest.mark.parametrize("has_kdtree", [True, False], ids=["kdtree", "hashgrid"])
def test_statistics_of_1000_rows(monkeypatch, has_kdtree):
    monkeypatch.setattr(_spatial, "_HAS_KDTREE", has_kdtree)
    _spatial.build_spatial_index(spectra(1000), POSTINGS, IDF)
    stats = _spatial.spatial_stats()
    head = {"indexed": True, "n_docs": 1000, "dims": 8, "n_term_centroids": 3, "has_kdtree": has_kdtree,
            "backend": "kdtree" if has_kdtree else "hashgrid", "bytes_per_doc": 32, "total_bytes": 32000}
    assert list(stats.items())[:8] == list(head.items())
    if has_kdtree:
        assert len(stats) == 8
    else:
        grid = _spatial._hashgrid
        assert stats["hashgrid_cells"] == grid.n_cells and stats["hashgrid_cell_size"] == grid._cell_size


# ---- caller rows and shapes --------------------------------------------------------------------

@pytest.mark.parametrize("rows", [[0, -1], [60], [2**31 - 1]], ids=["negative", "one-past-end", "far"])
def test_postings_rows_outside_the_corpus_fail_before_anything_changes(kdtree, rows):
    before = _spatial._positions.copy()
    with pytest.raises(IndexError):
        _spatial.build_spatial_index(spectra(60, seed=4), {"t": np.array(rows, np.int32)}, {"t": 2.0})
    np.testing.assert_array_equal(_spatial._positions, before)


@pytest.mark.parametrize("query_power,error", [
    (np.zeros(63, np.float32), ValueError), (np.zeros((2, 64), np.float32), ValueError), (None, TypeError),
], ids=["short", "two-dimensional", "none"])
def test_query_power_must_fit_the_build_even_for_k_zero(kdtree, query_power, error):
    with pytest.raises(error):
        _spatial.spatial_candidates(query_power, [], {}, k=0)


def test_nan_query_gives_an_answer_not_a_crash(hashgrid):
    q = np.full(64, np.nan, np.float32)
    assert len(_spatial.spatial_candidates(q, [], {}, k=5)) <= 5


# ---- the hash grid -----------------------------------------------------------------------------

@pytest.mark.parametrize("points,cell_size,want", [
    (np.full((50, 8), 1.25, np.float32), None, 1e-6),
    (np.zeros((3, 8), np.float32), 0.0, 1e-6),
    (np.zeros((3, 8), np.float32), 0.5, 0.5),
    (np.repeat(np.arange(101, dtype=np.float32)[:, None], 2, axis=1), None, 9.0),
], ids=["all-equal", "zero-given", "given", "percentile-spread"])
def test_cell_size_and_its_floor(points, cell_size, want):
    grid = _spatial._HashGrid(points, cell_size)
    assert grid._cell_size == pytest.approx(want)
    assert len(grid) == len(points)


@pytest.mark.parametrize("x,want", [
    (0.9, 0), (-0.9, 0), (1.5, 1), (-1.5, -1), (np.nan, -2147483648), (3e9, -2147483648),
    (-3e9, -2147483648), (np.inf, -2147483648), (-2147483648.0, -2147483648),
], ids=["0.9", "-0.9", "1.5", "-1.5", "nan", "huge", "-huge", "inf", "int32-min"])
def test_cell_keys_truncate_and_bad_values_give_the_sentinel(x, want):
    grid = _spatial._HashGrid(np.zeros((1, 2), np.float32), 1.0)
    assert grid._cell_key(np.array([x, 0.0], np.float32)) == (want, 0)


def test_the_grid_is_the_callers_array_and_files_rows_in_order():
    points = np.array([[0.1, 0.2], [5.0, 5.0], [0.3, 0.4]], np.float32)
    grid = _spatial._HashGrid(points, 1.0)
    assert grid._positions is points and grid._hash_dims == 2
    assert grid._grid == {(0, 0): [0, 2], (5, 5): [1]} and grid.n_cells == 2


@pytest.mark.parametrize("dims,first,second", [(8, 81, 625), (2, 9, 25)], ids=["eight", "two"])
def test_second_pass_looks_two_cells_away_only_when_the_first_found_nothing(dims, first, second):
    points = np.zeros((2, dims), np.float32)
    points[1, 0] = 2.5  # cell 2 along the first axis
    grid = _spatial._HashGrid(points, 1.0)
    assert grid._hash_dims == min(dims, 4)
    def at(x):
        p = np.zeros(dims, np.float32)
        p[0] = x
        return p
    assert list(grid.query(at(0.1), 10)) == [0]  # first pass: cells -1..1
    assert list(grid.query(at(4.5), 10)) == [1]  # cell 4: only the second pass reaches cell 2
    assert list(grid.query(at(9.5), 10)) == []  # beyond the second pass
    assert grid.n_cells == 2  # lookups never create cells


def test_grid_query_counts_and_order():
    rng = np.random.default_rng(1)
    points = rng.normal(size=(400, 8)).astype(np.float32)
    grid = _spatial._HashGrid(points, 3.0)
    q = points[17]
    everything = grid.query(q, 10_000)
    d = ((points[everything] - q) ** 2).sum(axis=1)
    assert np.all(np.diff(d) >= 0) and everything[0] == 17
    five = grid.query(q, 5)
    np.testing.assert_allclose(np.sort(((points[five] - q) ** 2).sum(axis=1)), np.sort(d)[:5], rtol=1e-6)
    assert len(grid.query(q, 0)) == 0 and len(grid.query(q, -2)) == 0


@pytest.mark.parametrize("size", [3, 5], ids=["fewer", "more"])
def test_grid_query_needs_a_point_of_the_grids_dimension(size):
    grid = _spatial._HashGrid(np.zeros((10, 4), np.float32), 1.0)
    with pytest.raises(ValueError, match=f"pos must hold 4 values, got {size}"):
        grid.query(np.zeros(size, np.float32), 5)
    assert grid._cell_key(np.zeros(5, np.float32)) == (0, 0, 0, 0)  # a key reads the first four


def test_has_kdtree_follows_the_library_in_a_fresh_process():
    code = textwrap.dedent("""
        import importlib.util
        from vesk_retrieval import _spatial
        assert _spatial._HAS_KDTREE is (importlib.util.find_spec("scipy.spatial") is not None)
        assert _spatial.spatial_indexed() is False and _spatial._n_docs == 0
        assert _spatial._positions is None and _spatial._tree is None and _spatial._term_centroids == {}
        assert _spatial.spatial_stats() == {"indexed": False}
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr


def test_forced_hash_grid_over_equal_points_floors_its_cell_size(monkeypatch):
    monkeypatch.setattr(_spatial, "_HAS_KDTREE", False)
    _spatial.build_spatial_index(np.ones((50, 64), np.float32), {}, {})
    stats = _spatial.spatial_stats()
    assert stats["hashgrid_cell_size"] == 1e-6 and stats["hashgrid_cells"] == 1
    assert len(_spatial.spatial_candidates(np.ones(64, np.float32), [], {}, k=7)) == 7
