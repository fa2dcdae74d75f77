"""The hosts' --aux query (examples/road.py aux_retrieve) with its id table kept between queries,
beside the same query building a dict over every id per query (as the host did before), in one run.

A seeded corpus of Zipf-distributed words is indexed by the lexical engine and the auxiliary
indexes are built from it once; then each query of 2-3 words is answered both ways and the two
answers are checked equal before they are timed. The table gives the median and 95th percentile
per query and the ratio before / now (above 1: now is faster).

    .venv/bin/python bench/bench_host_aux.py [--chunks 100000] [--queries 200]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import road  # noqa: E402


class Store:
    """What aux_retrieve asks of the store: a corpus version that stays put between queries."""

    def _corpus_version(self) -> str:
        return "bench"


def aux_retrieve_with_dict_per_query(doc_ids: list[str], query: str, top_k: int) -> list[dict]:
    """The query as the host ran it before: the row of every id made into a dict per query."""
    return road.aux_ranked(road.AuxTable(None, doc_ids, {d: r for r, d in enumerate(doc_ids)}), query, top_k)


def corpus(n: int, vocab: int = 50_000, words: int = 120, seed: int = 30) -> tuple[dict, list[str]]:
    rng = np.random.default_rng(seed)
    names = [f"w{i}x" for i in range(vocab)]
    ranks = np.minimum(rng.zipf(1.2, size=n * words) - 1, vocab - 1)
    docs = {f"d{i}": {"title": f"doc {i}", "text": " ".join(names[r] for r in ranks[i * words:(i + 1) * words])}
            for i in range(n)}
    picks = rng.integers(20, 2000, size=(10_000, 3))
    queries = [" ".join(names[r] for r in row[: 2 + (i % 2)]) for i, row in enumerate(picks)]
    return docs, queries


def timed(fn, queries: list[str]) -> list[float]:
    out = []
    for q in queries:
        t = time.perf_counter()
        fn(q)
        out.append((time.perf_counter() - t) * 1000)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--chunks", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    args = ap.parse_args()
    from vesk_retrieval import _engine

    docs, queries = corpus(args.chunks)
    queries = queries[: args.queries]
    t = time.perf_counter()
    _engine.index_corpus(docs)
    print(f"  lexical index: {args.chunks:,} chunks in {time.perf_counter() - t:.1f}s")
    store, top_k = Store(), 20
    t = time.perf_counter()
    table = road.aux_table(store)
    print(f"  auxiliary indexes and id table: {time.perf_counter() - t:.1f}s")
    for q in queries[:20]:
        assert road.aux_retrieve(store, q, top_k) == aux_retrieve_with_dict_per_query(table.doc_ids, q, top_k), q
    before = timed(lambda q: aux_retrieve_with_dict_per_query(table.doc_ids, q, top_k), queries)
    now = timed(lambda q: road.aux_retrieve(store, q, top_k), queries)
    p95 = lambda xs: sorted(xs)[int(0.95 * (len(xs) - 1))]  # noqa: E731
    print(f"\n  --aux query, {args.chunks:,} chunks, top {top_k}, {len(queries)} queries, 1 thread\n")
    print("| road | p50 ms | p95 ms |")
    print("|---|---:|---:|")
    print(f"| id table kept between queries (now) | {statistics.median(now):.2f} | {p95(now):.2f} |")
    print(f"| dict over every id per query (before) | {statistics.median(before):.2f} | {p95(before):.2f} |")
    print(f"\n  before / now (p50): {statistics.median(before) / statistics.median(now):.1f}x")


if __name__ == "__main__":
    main()
