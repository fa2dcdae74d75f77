"""Fused retrieval benchmark: anchor build time, anchor memory and query latency of
vesk_retrieval.ray_probe.RayProbe.retrieve beside the lexical engine's retrieve alone and beside a
NumPy rendering of the same fused retrieval, on the same ~500-word chunks of Debian documentation
and the same queries, measured in one run.

    bench/get_corpus.sh                               # once, as root
    .venv/bin/python bench/bench_retrieve.py [--sizes 30000 300000] [--queries 200]

The NumPy rendering takes the probe's own anchor tables and does, per query stem, one n x 3
subtraction, row norms, an exponential and a per-document sum (np.bincount) over every anchor, then
a partial selection of 500 (np.argpartition), normalisation and fusion in Python; its lexical
signals are the same engine calls. Before timing, its proximity totals are checked against
RayProbe._bvh_query and its top 10 against RayProbe.retrieve. Queries run one at a time on one
thread. Ratios are peer / ours: above 1 means we are faster.
"""

from __future__ import annotations

import argparse
import gc
import time

import numpy as np

import corpus  # the script's own folder is first on sys.path
from bench_engine import make_queries, time_queries

from vesk_retrieval import _engine as rt
from vesk_retrieval.ray_probe import RayProbe

TOP_K = 10
LIMIT = 500
DECAY = 5.0


class NumpyFusion:
    """The fused retrieval written out with NumPy over the probe's anchor tables."""

    def __init__(self, probe: RayProbe):
        self.pos = probe._anchor_positions
        self.doc_idx = probe._anchor_doc_idx
        self.idf = probe._anchor_idf
        self.doc_ids = probe._doc_ids
        self.weights = tuple(probe._weights)

    def stems(self, query):
        tokens = list(dict.fromkeys(rt._tokenize(query)))
        sub = [t for t in tokens if t not in rt._STOP and len(t) >= 2]
        return sub or tokens[:5]

    def totals(self, stems):
        scores = np.zeros(len(self.doc_ids), dtype=np.float64)
        for s in stems:
            idf = rt._idf.get(s, 1.0)
            q = RayProbe._stem_to_pos(s, idf)
            dists = np.sqrt(((self.pos - q) ** 2).sum(axis=1))
            contrib = self.idf * np.float32(idf) * np.exp(-dists * np.float32(DECAY))
            scores += np.bincount(self.doc_idx, weights=contrib, minlength=len(scores))
        return scores

    def bvh(self, stems):
        if not stems:
            return {}
        scores = self.totals(stems)
        top = np.argpartition(-scores, LIMIT)[:LIMIT] if LIMIT < len(scores) else np.arange(len(scores))
        return {self.doc_ids[i]: float(scores[i]) for i in top if scores[i] > 0}

    @staticmethod
    def normalize(m):
        if not m:
            return {}
        lo, hi = min(m.values()), max(m.values())
        if hi - lo < 1e-12:
            return {k: 1.0 for k in m}
        return {k: (v - lo) / (hi - lo) for k, v in m.items()}

    def retrieve(self, query, top_k):
        sigs = [self.bvh(self.stems(query)),
                {h["doc_id"]: h["score"] for h in rt.retrieve(query, top_k=LIMIT)},
                {h["doc_id"]: h["score"] for h in rt.keyword_search(query, limit=LIMIT)}]
        norm = [self.normalize(s) for s in sigs]
        fused = {}
        for d in set().union(*norm):
            vals = [n.get(d, 0.0) for n in norm]
            score = sum(w * v for w, v in zip(self.weights, vals))
            hits = sum(v > 0 for v in vals)
            fused[d] = score * (1.3 if hits == 3 else 1.15 if hits == 2 else 1.0)
        best = sorted(fused.items(), key=lambda kv: -kv[1])[:top_k]
        return [{"doc_id": d, "score": s} for d, s in best if s > 0]


def check_twin(probe: RayProbe, twin: NumpyFusion, queries: list[str]) -> tuple[float, float]:
    """Largest relative difference of the proximity totals, and the top-10 agreement."""
    worst, agree = 0.0, []
    for q in queries[:20]:
        stems = twin.stems(q)
        idf = {s: rt._idf.get(s, 1.0) for s in stems}
        ours = probe._bvh_query(stems, idf, top_k=len(twin.doc_ids))
        theirs = twin.totals(stems)
        keys = np.fromiter(ours, dtype=np.int64)
        vals = np.fromiter(ours.values(), dtype=np.float64)
        assert len(keys) == np.count_nonzero(theirs), q
        worst = max(worst, float(np.max(np.abs(vals - theirs[keys]) / np.abs(theirs[keys]))))
        a = {h["doc_id"] for h in probe.retrieve(q, top_k=TOP_K)}
        b = {h["doc_id"] for h in twin.retrieve(q, TOP_K)}
        agree.append(len(a & b) / max(1, len(a)))
    assert worst < 1e-5, f"proximity totals differ from NumPy by {worst:.2e}"
    return worst, sum(agree) / len(agree)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[30000, 300000])
    ap.add_argument("--queries", type=int, default=200)
    args = ap.parse_args(argv)

    stream = corpus.words()
    print(f"corpus: {len(stream):,} words of Debian documentation "
          f"({len(stream) // 500:,} distinct 500-word chunks)")
    rows = []
    for size in args.sizes:
        chunks = corpus.word_chunks(size, 500, stream)
        docs = {f"c{i}": {"title": "", "text": c} for i, c in enumerate(chunks)}
        queries = make_queries(chunks, args.queries)
        print(f"\n{size:,} chunks, {len(queries)} queries of 1-4 words", flush=True)
        t = time.perf_counter()
        rt.index_corpus(docs)
        engine_s = time.perf_counter() - t
        probe = RayProbe()
        t = time.perf_counter()
        probe.build_index(docs)
        build_s = time.perf_counter() - t
        del docs, chunks
        gc.collect()
        twin = NumpyFusion(probe)
        worst, agree = check_twin(probe, twin, queries)
        print(f"  engine index {engine_s:.2f} s; anchors {probe._n_anchors:,} built in {build_s:.2f} s, "
              f"{probe._memory_mb:.1f} MiB; proximity totals within {worst:.1e} of NumPy, "
              f"top-10 agreement {agree:.0%}", flush=True)
        peers = {
            "RayProbe.retrieve": lambda q: probe.retrieve(q, top_k=TOP_K),
            "_engine.retrieve alone": lambda q: rt.retrieve(q, top_k=TOP_K),
            "NumPy fused rendering": lambda q: twin.retrieve(q, TOP_K),
        }
        ours = None
        for name, search in peers.items():
            p50, p99, _ = time_queries(search, queries)
            ours = ours or (p50, p99)
            rows.append((size, probe._n_anchors, build_s, probe._memory_mb, name, p50, p99, ours))
            print(f"  {name:24s} p50 {p50:8.3f} ms   p99 {p99:8.3f} ms", flush=True)
        m = probe.get_metrics()
        print(f"  RayProbe stages (averages, ms): proximity {m['avg_bvh_ms']}, BM25 {m['avg_bm25_ms']}, "
              f"keyword {m['avg_keyword_ms']}, fusion {m['avg_fusion_ms']}")
        twin = probe = None
        rt._indexed = False
        gc.collect()

    print("\n| chunks | anchors | anchor build s | anchor MiB | query path | p50 ms | p99 ms | "
          "p50 ratio | p99 ratio |")
    print("|---:|---:|---:|---:|---|---:|---:|---:|---:|")
    for size, n, build_s, mib, name, p50, p99, ours in rows:
        print(f"| {size:,} | {n:,} | {build_s:.2f} | {mib:.1f} | {name} | {p50:.3f} | {p99:.3f} | "
              f"{p50 / ours[0]:.2f}x | {p99 / ours[1]:.2f}x |")


if __name__ == "__main__":
    main()
