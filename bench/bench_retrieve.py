"""Fused retrieval benchmark: anchor build time, anchor memory and query latency of
vesk_retrieval.ray_probe.RayProbe.retrieve beside the lexical engine's retrieve alone and beside a
NumPy rendering of the same fused retrieval, on the same ~500-word chunks of Debian documentation
and the same queries, measured in one run.

    bench/get_corpus.sh                               # once, as root
    .venv/bin/python bench/bench_retrieve.py [--sizes 30000 300000] [--queries 200] [--cores 1 2]
        [--before /path/to/other/.venv/bin/python]

Each size and core count runs in its own process pinned (os.sched_setaffinity) to that many cores;
with --before the same runs are made with another install's Python in the same session. The NumPy
rendering takes the probe's own anchor tables and does, per query stem, one n x 3 subtraction, row
norms, an exponential and a per-document sum (np.bincount) over every anchor, then a partial
selection of 500 (np.argpartition), normalisation and fusion in Python; its lexical signals are the
same engine calls. Before timing, its proximity totals are checked against RayProbe._bvh_query and
its top 10 against RayProbe.retrieve. Queries run one at a time on one thread. Ratios are peer /
ours: above 1 means we are faster.
"""

from __future__ import annotations

import argparse
import gc
import json
import sys
import time

import numpy as np

import corpus  # the script's own folder is first on sys.path
from bench_engine import make_queries, time_queries

TOP_K = 10
LIMIT = 500
DECAY = 5.0


class NumpyFusion:
    """The fused retrieval written out with NumPy over the probe's anchor tables."""

    def __init__(self, probe, rt, ray_probe_class):
        self.rt, self.stem_to_pos = rt, ray_probe_class._stem_to_pos
        self.pos = probe._anchor_positions
        self.doc_idx = probe._anchor_doc_idx
        self.idf = probe._anchor_idf
        self.doc_ids = probe._doc_ids
        self.weights = tuple(probe._weights)

    def stems(self, query):
        tokens = list(dict.fromkeys(self.rt._tokenize(query)))
        sub = [t for t in tokens if t not in self.rt._STOP and len(t) >= 2]
        return sub or tokens[:5]

    def totals(self, stems):
        scores = np.zeros(len(self.doc_ids), dtype=np.float64)
        for s in stems:
            idf = self.rt._idf.get(s, 1.0)
            q = self.stem_to_pos(s, idf)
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
                {h["doc_id"]: h["score"] for h in self.rt.retrieve(query, top_k=LIMIT)},
                {h["doc_id"]: h["score"] for h in self.rt.keyword_search(query, limit=LIMIT)}]
        norm = [self.normalize(s) for s in sigs]
        fused = {}
        for d in set().union(*norm):
            vals = [n.get(d, 0.0) for n in norm]
            score = sum(w * v for w, v in zip(self.weights, vals))
            hits = sum(v > 0 for v in vals)
            fused[d] = score * (1.3 if hits == 3 else 1.15 if hits == 2 else 1.0)
        best = sorted(fused.items(), key=lambda kv: -kv[1])[:top_k]
        return [{"doc_id": d, "score": s} for d, s in best if s > 0]


def check_twin(probe, twin: NumpyFusion, queries: list[str]) -> tuple[float, float]:
    """Largest relative difference of the proximity totals, and the top-10 agreement."""
    worst, agree = 0.0, []
    for q in queries[:20]:
        stems = twin.stems(q)
        idf = {s: twin.rt._idf.get(s, 1.0) for s in stems}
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


def run_size(size: int, n_queries: int) -> dict:
    """One size in this (pinned) process: the rows of every query path."""
    from vesk_retrieval import _engine as rt
    from vesk_retrieval.ray_probe import RayProbe

    chunks = corpus.word_chunks(size, 500)
    docs = {f"c{i}": {"title": "", "text": c} for i, c in enumerate(chunks)}
    queries = make_queries(chunks, n_queries)
    t = time.perf_counter()
    rt.index_corpus(docs)
    engine_s = time.perf_counter() - t
    probe = RayProbe()
    t = time.perf_counter()
    probe.build_index(docs)
    build_s = time.perf_counter() - t
    del docs, chunks
    gc.collect()
    twin = NumpyFusion(probe, rt, RayProbe)
    worst, agree = check_twin(probe, twin, queries)
    peers = {
        "RayProbe.retrieve": lambda q: probe.retrieve(q, top_k=TOP_K),
        "_engine.retrieve alone": lambda q: rt.retrieve(q, top_k=TOP_K),
        "NumPy fused rendering": lambda q: twin.retrieve(q, TOP_K),
    }
    paths = {}
    for name, search in peers.items():
        p50, p99, _ = time_queries(search, queries)
        paths[name] = (p50, p99)
    m = probe.get_metrics()
    return {"anchors": probe._n_anchors, "engine_s": engine_s, "build_s": build_s,
            "mib": probe._memory_mb, "worst": worst, "agree": agree, "paths": paths,
            "stages": {k: m[f"avg_{k}_ms"] for k in ("bvh", "bm25", "keyword", "fusion")}}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[30000, 300000])
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--cores", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--before", help="another install's Python, run the same way in the same session")
    ap.add_argument("--run-size", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.run_size:
        print(json.dumps(run_size(args.run_size, args.queries)))
        return

    stream = corpus.words()
    print(f"corpus: {len(stream):,} words of Debian documentation "
          f"({len(stream) // 500:,} distinct 500-word chunks)")
    del stream
    pythons = [("ours", sys.executable)] + ([("before", args.before)] if args.before else [])
    rows = []
    for size in args.sizes:
        for cores in args.cores:
            for label, python in pythons:
                r = corpus.run_pinned([python, __file__, "--run-size", str(size),
                                       "--queries", str(args.queries)], cores)
                rows.append((size, cores, label, r))
                s = r["stages"]
                print(f"{size:,} chunks, {cores} core(s), {label}: anchors {r['anchors']:,} built in "
                      f"{r['build_s']:.2f} s ({r['mib']:.1f} MiB), engine index {r['engine_s']:.2f} s; "
                      f"totals within {r['worst']:.1e} of NumPy, top-10 agreement {r['agree']:.0%}; "
                      f"stages (ms): proximity {s['bvh']}, BM25 {s['bm25']}, keyword {s['keyword']}, "
                      f"fusion {s['fusion']}", flush=True)

    print("\n| chunks | cores | build | anchors | anchor build s | query path | p50 ms | p99 ms | "
          "p50 ratio | p99 ratio |")
    print("|---:|---:|---|---:|---:|---|---:|---:|---:|---:|")
    for size, cores, label, r in rows:
        ours = r["paths"]["RayProbe.retrieve"]
        for name, (p50, p99) in r["paths"].items():
            print(f"| {size:,} | {cores} | {label} | {r['anchors']:,} | {r['build_s']:.2f} | {name} | "
                  f"{p50:.3f} | {p99:.3f} | {p50 / ours[0]:.2f}x | {p99 / ours[1]:.2f}x |")
    if args.before:
        print()
        for size in args.sizes:
            for cores in args.cores:
                got = {label: r["paths"]["RayProbe.retrieve"][0] for s, c, label, r in rows
                       if s == size and c == cores}
                print(f"{size:,} chunks, {cores} core(s): RayProbe.retrieve p50 before / ours "
                      f"{got['before']:.3f} / {got['ours']:.3f} ms = {got['before'] / got['ours']:.2f}x")


if __name__ == "__main__":
    main()
