"""The auxiliary ranking indexes beside NumPy/SciPy renderings of the same operations, in one run.

Data are made reproducibly (seeded): Zipf-distributed token lists over a vocabulary of IDF-ranked
stems, gamma-distributed power spectra, postings drawn per term. Each operation's result is
checked against its peer before it is timed; the table gives median times and the ratio
peer / ours (above 1: ours is faster).

    .venv/bin/python bench/bench_aux.py [--chunks 100000] [--spatial-rows 500000] [--route-rows 300000]

The host's reading of the lexical engine, `_engine._aux_snapshot()`, is timed apart on the ingest
benchmark's Debian documentation cut into 500-word chunks (bench/get_corpus.sh), each run its own
process pinned (os.sched_setaffinity) to 1 or 2 cores, beside the same reading rendered in Python
from the engine's public tables (a token list per row from `_tokenize`, postings copied per term),
and the host's whole aux build (examples/road.py: a snapshot, then the wave, spatial and routing
builds from it); with --before the same runs are made with another install's Python in the same
session.

    .venv/bin/python bench/bench_aux.py --snapshot-chunks 300000 [--cores 1 2] [--before PY]
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

from vesk_retrieval import _spatial, _wave, _wormhole

TWO_PI = 2.0 * np.pi


def median_time(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


# ---- data --------------------------------------------------------------------------------------

def make_corpus(n_docs: int, vocab: int, mean_len: int, seed: int = 1):
    rng = np.random.default_rng(seed)
    stems = [f"w{i}" for i in range(vocab)]
    ranks = np.minimum(rng.zipf(1.3, size=n_docs * mean_len) - 1, vocab - 1)
    lengths = rng.integers(mean_len // 2, mean_len * 3 // 2, size=n_docs)
    docs, at = [], 0
    for n in lengths:
        take = ranks[at:at + n] if at + n <= len(ranks) else ranks[:n]
        at = at + n if at + n <= len(ranks) else n
        docs.append([stems[i] for i in take])
    idf = {s: float(np.log(1.0 + vocab / (1.0 + i))) for i, s in enumerate(stems)}
    return docs, idf


# ---- NumPy renderings --------------------------------------------------------------------------

class NumpyWave:
    """The wave build and rescoring as NumPy computes them: waves once per stem, one gather and two
    vector-matrix products per document, one batched real FFT."""

    def __init__(self, idf):
        order = sorted(idf, key=lambda s: idf[s])
        n = len(order)
        self.index = {s: i for i, s in enumerate(order)}
        freq = 2.0 + (np.arange(n) / max(n - 1, 1)) * 126.0
        amp = np.array([idf[s] for s in order])
        phase = (TWO_PI * freq)[:, None] * (np.arange(256) / 256.0)[None, :]
        self.cos, self.sin = amp[:, None] * np.cos(phase), amp[:, None] * np.sin(phase)

    def build(self, docs):
        signals = np.zeros((len(docs), 256))
        for d, tokens in enumerate(docs):
            ids = [(self.index[t], p) for p, t in enumerate(tokens) if t in self.index]
            if ids:
                idx = np.array([i for i, _ in ids])
                ph = TWO_PI * np.array([p for _, p in ids]) / len(tokens)
                signals[d] = np.cos(ph) @ self.cos[idx] - np.sin(ph) @ self.sin[idx]
        x = np.fft.rfft(signals, axis=1)
        power = (x * x.conj()).real[:, :128].reshape(-1, 64, 2).max(axis=2).astype(np.float32)
        phases = x[:, :128].reshape(-1, 4, 32).mean(axis=2).astype(np.complex64)
        return power, phases


def numpy_rescore(qp, qq, power, phases, rows, scores):
    pb, qb = power[rows], phases[rows]
    cross = np.sqrt(qp[None, :] * pb).sum(axis=1)
    denom = np.sqrt(qp.sum() * pb.sum(axis=1))
    bc = np.where(denom > 1e-12, cross / np.maximum(denom, 1e-30), 0).astype(np.float64)
    xc = (qq[None, :] * qb.conj()).sum(axis=1)
    mag_a = np.sqrt(np.float64((qq * qq.conj()).real.sum()))
    pden = mag_a * np.sqrt((qb * qb.conj()).real.sum(axis=1)).astype(np.float64)
    coh = np.where(pden > 1e-12, np.abs(xc) / np.maximum(pden, 1e-300), 0.0)
    return scores + 2.0 * bc * (0.3 + 0.7 * coh)


def numpy_route(block_terms, powers, tokens, idf, q, k):
    scores = np.array([sum(idf.get(t, 0.0) for t in set(tokens) if t in held) for held in block_terms])
    norms = np.linalg.norm(powers, axis=1)
    scores += 0.5 * np.where(norms > 1e-12, powers @ q / np.maximum(norms, 1e-30) / np.linalg.norm(q), 0)
    chosen = np.argpartition(-scores, k - 1)[:k]
    return np.concatenate([np.arange(b * 256, min(b * 256 + 256, len(block_terms) * 256)) for b in chosen])


# ---- the runs ----------------------------------------------------------------------------------

def bench_wave(n_chunks: int, rows: list):
    docs, idf = make_corpus(n_chunks, 30_000, 120)
    t = time.perf_counter()
    _wave.build_wave_index(docs, idf, None)
    ours = time.perf_counter() - t
    peer = NumpyWave(idf)
    t = time.perf_counter()
    power, phases = peer.build(docs)
    theirs = time.perf_counter() - t
    np.testing.assert_allclose(_wave._power_spectra, power, rtol=1e-3, atol=1e-3 * float(power.max()))
    rows.append((f"wave build, {n_chunks:,} chunks", ours, theirs, ""))

    query = docs[7][:6]
    rng = np.random.default_rng(5)
    cand = rng.integers(0, n_chunks, size=500)
    scores = rng.random(500)
    qp = _wave.query_fingerprint(query, idf)
    qq = _wave._query_cache_phases
    got = _wave.wave_rescore(query, cand, scores, idf)
    want = numpy_rescore(qp, qq, _wave._power_spectra, _wave._phase_bands_arr, cand, scores)
    np.testing.assert_allclose(got, want, rtol=1e-4)
    ours = median_time(lambda: _wave.wave_rescore(query, cand, scores, idf), 2000)
    theirs = median_time(lambda: numpy_rescore(qp, qq, _wave._power_spectra, _wave._phase_bands_arr, cand, scores), 500)
    rows.append(("rescore 500 candidates", ours, theirs, "0.1 ms"))


def bench_spatial(n_rows: int, rows: list):
    from scipy.spatial import cKDTree

    spectra = np.random.default_rng(3).gamma(1.0, 50.0, size=(n_rows, 64)).astype(np.float32)
    _spatial._HAS_KDTREE = True
    t = time.perf_counter()
    _spatial.build_spatial_index(spectra, {}, {})
    ours_build = time.perf_counter() - t
    positions = np.asarray(_spatial._positions)
    t = time.perf_counter()
    tree = cKDTree(positions)
    theirs_build = time.perf_counter() - t
    rows.append((f"spatial build, {n_rows:,} rows", ours_build, theirs_build, ""))
    queries = spectra[np.random.default_rng(4).integers(0, n_rows, size=200)] * 1.1
    points = queries @ _spatial._projection
    for q, p in zip(queries[:20], points[:20]):
        got = _spatial.spatial_candidates(q, [], {}, k=200)
        d, _ = tree.query(p, k=200)
        np.testing.assert_allclose(np.linalg.norm(positions[got] - p, axis=1), d, rtol=1e-4)
    it = iter(range(10**9))
    ours = median_time(lambda: _spatial.spatial_candidates(queries[next(it) % 200], [], {}, k=200), 400)
    it2 = iter(range(10**9))
    theirs = median_time(lambda: tree.query(points[next(it2) % 200] , k=200), 400)
    rows.append((f"spatial k=200 of {n_rows:,} rows", ours, theirs, "0.5 ms"))


def bench_route(n_rows: int, rows: list):
    rng = np.random.default_rng(6)
    terms = [f"t{i}" for i in range(2000)]
    idx, tf = {}, {}
    for i, t in enumerate(terms):
        n = max(1, int(n_rows / (i + 10)))
        idx[t] = np.sort(rng.choice(n_rows, size=min(n, n_rows), replace=False)).astype(np.int32)
        tf[t] = rng.integers(1, 4, size=len(idx[t])).astype(np.float32)
    idf = {t: float(np.log(n_rows / len(idx[t]))) + 0.1 for t in terms}
    spectra = rng.gamma(1.0, 50.0, size=(n_rows, 64)).astype(np.float32)
    t = time.perf_counter()
    _wormhole.build_wormhole_index(idx, tf, idf, None, n_rows, spectra)
    rows.append((f"routing build, {n_rows:,} rows", time.perf_counter() - t, float("nan"), ""))
    block_terms = [set(m) for m in _wormhole._block_terms]
    powers = np.asarray(_wormhole._block_powers)
    tokens, q = ["t3", "t40", "t900"], spectra[11]
    got = _wormhole._block_scores(tokens, idf, q)
    ours = median_time(lambda: _wormhole.wormhole_route(tokens, idf, q), 300)
    theirs = median_time(lambda: numpy_route(block_terms, powers, tokens, idf, q, 16), 50)
    assert len(_wormhole.wormhole_route(tokens, idf, q)) == len(numpy_route(block_terms, powers, tokens, idf, q, 16))
    assert got.shape == (len(block_terms),)
    rows.append((f"route of {n_rows:,} rows (16 blocks)", ours, theirs, ""))


def run_snapshot(n_chunks: int, peer: bool) -> dict:
    """In this (pinned) process: the snapshot, the host's three builds from it, and the Python peer."""
    import gc
    import importlib.util
    import sys
    from pathlib import Path

    import corpus  # the script's own folder is first on sys.path
    from vesk_retrieval import _engine

    chunks = corpus.word_chunks(n_chunks, 500)
    _engine.index_corpus({f"c{i}": {"title": "", "text": c} for i, c in enumerate(chunks)})
    del chunks
    gc.collect()
    out = {}
    t = time.perf_counter()
    snap = _engine._aux_snapshot()
    out["snapshot_s"] = time.perf_counter() - t
    n_docs = snap["n_docs"]
    del snap
    gc.collect()
    spec = importlib.util.spec_from_file_location("road", Path(__file__).resolve().parents[1] / "examples" / "road.py")
    road = importlib.util.module_from_spec(spec)
    sys.modules["road"] = road  # its dataclasses look their module up
    spec.loader.exec_module(road)
    t = time.perf_counter()
    road.build_aux_indexes()  # the host's: a snapshot, then the three builds from it
    out["host_s"] = time.perf_counter() - t
    if peer:
        t = time.perf_counter()
        titles, texts = list(_engine._doc_titles), list(_engine._doc_texts)
        rendered = {"doc_ids": list(_engine._doc_ids),
                    "doc_tokens": [_engine._tokenize(f"{ti} {tx}") for ti, tx in zip(titles, texts)],
                    "doc_len": _engine._doc_lengths().astype(np.float32), "idf": dict(_engine._idf.items()),
                    "postings_idx": dict(_engine._postings_idx.items()),
                    "postings_tf": {k: v.astype(np.float32) for k, v in _engine._postings_tf.items()}}
        out["peer_s"] = time.perf_counter() - t
        assert len(rendered["doc_tokens"]) == n_docs
    return out


def bench_snapshot(args) -> None:
    import json
    import sys

    import corpus

    pythons = [("ours", sys.executable)] + ([("before", args.before)] if args.before else [])
    rows = []
    for cores in args.cores:
        for label, python in pythons:
            cmd = [python, __file__, "--run-snapshot", str(args.snapshot_chunks)]
            if label == "ours":
                cmd.append("--with-peer")
            r = corpus.run_pinned(cmd, cores)
            rows.append((cores, label, r))
            print(f"snapshot, {cores} core(s), {label}: {json.dumps(r)}", flush=True)
    print(f"\n| _engine._aux_snapshot, {args.snapshot_chunks:,} chunks | cores | snapshot s | "
          "Python rendering s | ratio | the host's aux build s (snapshot and three builds) |")
    print("|---|---:|---:|---:|---:|---:|")
    for cores, label, r in rows:
        peer = r.get("peer_s")
        print(f"| {label} | {cores} | {r['snapshot_s']:.2f} | {fmt_opt(peer)} | "
              f"{fmt_opt(peer / r['snapshot_s'] if peer else None, 'x')} | {r['host_s']:.2f} |")


def fmt_opt(v, unit=""):
    return "" if v is None else f"{v:.2f}{unit}" if unit == "" else f"{v:.1f}{unit}"


def fmt(seconds: float) -> str:
    if seconds != seconds:
        return "-"
    return f"{seconds * 1e3:.3f} ms" if seconds < 1 else f"{seconds:.2f} s"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--chunks", type=int, default=100_000)
    ap.add_argument("--spatial-rows", type=int, default=500_000)
    ap.add_argument("--route-rows", type=int, default=300_000)
    ap.add_argument("--snapshot-chunks", type=int, help="time the aux snapshot alone at this size")
    ap.add_argument("--cores", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--before", help="another install's Python, run the same way in the same session")
    ap.add_argument("--run-snapshot", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--with-peer", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run_snapshot:
        import json
        print(json.dumps(run_snapshot(args.run_snapshot, args.with_peer)))
        return
    if args.snapshot_chunks:
        bench_snapshot(args)
        return
    rows: list = []
    bench_wave(args.chunks, rows)
    bench_spatial(args.spatial_rows, rows)
    bench_route(args.route_rows, rows)
    print(f"{'operation':40} {'ours':>12} {'NumPy/SciPy':>12} {'ratio':>8} {'goal':>8}")
    for name, ours, theirs, goal in rows:
        ratio = f"{theirs / ours:.1f}x" if theirs == theirs else "-"
        print(f"{name:40} {fmt(ours):>12} {fmt(theirs):>12} {ratio:>8} {goal:>8}")


if __name__ == "__main__":
    main()
