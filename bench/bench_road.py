"""The query road on the judged sets of bench/judged_sets.py: the lexical engine alone, the fused
retriever alone, the hosts' road (examples/road.py) with each stage on and off, and two outside
baselines (bm25s, SQLite FTS5) over the same chunks, in one run. Every set is reported every time.

Each set's folder is ingested as the hosts do it (chunk_directory, CorpusKeeper with a RayProbe and
a TermWidener attached). Every system ranks the top 100 chunks for a query; a chunk stands for its
document, and a document counts once, at its best chunk's place. Scores: nDCG@10 (gain = grade,
log2 discount), MRR@10 and Recall@100 over the judged documents, as means over the queries. The
last column is a paired randomization test of nDCG@10 against the lexical engine (10,000 sign
flips; p below 0.05 marked *).

    .venv/bin/python bench/judged_sets.py && bench/setup_peers.sh    # once
    .venv/bin/python bench/bench_road.py [--sets man-known pydoc-topics] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import re
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
import judged_sets  # noqa: E402
import road  # noqa: E402
from corpus import PEERS  # noqa: E402,F401 - puts bench/.peers on the import path

DEPTH = 100


# ---- scores ------------------------------------------------------------------------------------

def documents(paths: list[str]) -> list[str]:
    """The ranked documents of a ranked chunk list (their paths): each once, at its first place."""
    seen, out = set(), []
    for p in paths:
        if p not in seen:
            seen.add(p)
            out.append(p)
    return out


def ndcg(ranked: list[str], relevant: dict[str, int], k: int = 10) -> float:
    dcg = sum(relevant.get(d, 0) / math.log2(i + 2) for i, d in enumerate(ranked[:k]))
    ideal = sum(g / math.log2(i + 2) for i, g in enumerate(sorted(relevant.values(), reverse=True)[:k]))
    return dcg / ideal if ideal else 0.0


def mrr(ranked: list[str], relevant: dict[str, int], k: int = 10) -> float:
    return next((1.0 / (i + 1) for i, d in enumerate(ranked[:k]) if relevant.get(d, 0) > 0), 0.0)


def recall(ranked: list[str], relevant: dict[str, int], k: int = DEPTH) -> float:
    judged = {d for d, g in relevant.items() if g > 0}
    return len(judged.intersection(ranked[:k])) / len(judged) if judged else 0.0


def randomization_p(a: list[float], b: list[float], rounds: int = 10_000, seed: int = 29) -> float:
    """Two-sided p of the mean paired difference a - b under random sign flips."""
    diffs = [x - y for x, y in zip(a, b)]
    observed = abs(sum(diffs))
    if observed == 0:
        return 1.0
    rng = random.Random(seed)
    hits = sum(1 for _ in range(rounds) if abs(sum(d if rng.random() < 0.5 else -d for d in diffs)) >= observed)
    return (hits + 1) / (rounds + 1)


# ---- systems -----------------------------------------------------------------------------------

class Fts5:
    """SQLite FTS5 (porter stemmer) over the same chunks, ranked by its bm25(); a query's words are
    OR'ed, as a ranked search of plain words is."""

    def __init__(self, records: list[dict]):
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE VIRTUAL TABLE c USING fts5(title, text, path UNINDEXED, tokenize='porter unicode61')")
        self.db.executemany("INSERT INTO c VALUES (?, ?, ?)",
                            [(r["title"], r["text"], r["source_file"]) for r in records])

    def search(self, query: str) -> list[str]:
        words = re.findall(r"\w+", query.lower())
        if not words:
            return []
        match = " OR ".join(f'"{w}"' for w in words)
        rows = self.db.execute("SELECT path FROM c WHERE c MATCH ? ORDER BY bm25(c) LIMIT ?", (match, DEPTH))
        return [p for (p,) in rows]


class Bm25s:
    """bm25s (English stop words, PyStemmer's English stemmer) over the same chunks."""

    def __init__(self, records: list[dict]):
        import bm25s
        import Stemmer

        self.bm25s, self.stemmer = bm25s, Stemmer.Stemmer("english")
        self.paths = [r["source_file"] for r in records]
        tokens = bm25s.tokenize([f"{r['title']} {r['text']}" for r in records], stopwords="en",
                                stemmer=self.stemmer, show_progress=False)
        self.index = bm25s.BM25()
        self.index.index(tokens, show_progress=False)

    def search(self, query: str) -> list[str]:
        q = self.bm25s.tokenize([query], stopwords="en", stemmer=self.stemmer, show_progress=False)
        if not q.vocab:
            return []
        k = min(DEPTH, len(self.paths))
        docs, _scores = self.index.retrieve(q, k=k, show_progress=False)
        return [self.paths[i] for i in docs[0]]


ROADS = {  # name -> the road's options; "default" is road.DEFAULT
    "road: default": road.DEFAULT,
    "road: fused retriever": road.Road(retriever="fused"),
    "road: blend retriever (RRF of lexical and fused)": road.Road(retriever="blend"),
    "road: blend, widen rare words": road.Road(retriever="blend", widen="rare"),
    "road: aux retriever": road.Road(retriever="aux"),
    "road: widen rare words": road.Road(widen="rare"),
    "road: widen as the graph says": road.Road(widen="all"),
    "road: no syntax": road.Road(syntax=False),
    "road: fused, widen as the graph says": road.Road(retriever="fused", widen="all"),
}


def systems(store, records: list[dict]) -> dict:
    """name -> search(query) giving ranked chunk paths, best first."""
    from vesk_retrieval import _engine

    def chunk_paths(hits):
        chunks = store.get_chunks_batch([h["doc_id"] for h in hits])
        return [chunks[h["doc_id"]]["source_file"] for h in hits if h["doc_id"] in chunks]

    out = {
        "lexical engine (_engine.retrieve)": lambda q: chunk_paths(_engine.retrieve(q, top_k=DEPTH)),
        "fused retriever (RayProbe.retrieve)": lambda q: chunk_paths(store._ray_probe.retrieve(q, top_k=DEPTH)),
    }
    for name, options in ROADS.items():
        out[name] = (lambda o: lambda q: [h.chunk["source_file"] for h in road.rank(store, q, DEPTH, o)])(options)
    try:
        peer = Bm25s(records)
        out["bm25s (peer)"] = peer.search
    except ImportError:
        print("  bm25s is not installed: run bench/setup_peers.sh", file=sys.stderr)
    out["SQLite FTS5 (peer)"] = Fts5(records).search
    return out


def run_set(name: str) -> dict:
    from vesk_retrieval import chunker

    docs, queries = judged_sets.load(name)
    with tempfile.TemporaryDirectory() as data:
        store = road.open_store(data, build=False)
        t = time.perf_counter()
        road.ingest(store, chunker, str(docs), name)
        print(f"  {name}: {store.total_chunks:,} chunks ingested in {time.perf_counter() - t:.1f}s", file=sys.stderr)
        records = list(store.get_chunks_batch(list(_all_ids())).values())
        per_system = {}
        for system, search in systems(store, records).items():
            scores = {"ndcg": [], "mrr": [], "recall": []}
            t = time.perf_counter()
            for q in queries:
                ranked = documents([os.path.relpath(p, docs) for p in search(q["query"])])
                scores["ndcg"].append(ndcg(ranked, q["relevant"]))
                scores["mrr"].append(mrr(ranked, q["relevant"]))
                scores["recall"].append(recall(ranked, q["relevant"]))
            scores["ms"] = (time.perf_counter() - t) * 1000 / len(queries)
            per_system[system] = scores
    return {"queries": len(queries), "chunks": len(records), "systems": per_system}


def _all_ids():
    from vesk_retrieval import _engine
    return list(_engine._doc_ids)


def table(name: str, result: dict) -> list[str]:
    base = result["systems"]["lexical engine (_engine.retrieve)"]["ndcg"]
    lines = [f"{name} ({result['queries']} queries, {result['chunks']:,} chunks)", "",
             "| system | nDCG@10 | MRR@10 | Recall@100 | ms/query | nDCG@10 vs lexical engine |",
             "|---|---:|---:|---:|---:|---|"]
    for system, s in result["systems"].items():
        mean = {k: sum(v) / len(v) for k, v in s.items() if k != "ms"}
        diff = mean["ndcg"] - sum(base) / len(base)
        p = randomization_p(s["ndcg"], base)
        vs = "" if s["ndcg"] is base else f"{diff:+.3f} (p={p:.3f}){' *' if p < 0.05 else ''}"
        lines.append(f"| {system} | {mean['ndcg']:.3f} | {mean['mrr']:.3f} | {mean['recall']:.3f} | "
                     f"{s['ms']:.2f} | {vs} |")
    return lines + [""]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sets", nargs="+", default=list(judged_sets.BUILDERS), help="which judged sets (default: all)")
    ap.add_argument("--json", help="write the per-query scores here")
    args = ap.parse_args()
    results = {name: run_set(name) for name in args.sets}
    for name, result in results.items():
        print("\n".join(table(name, result)))
    if args.json:
        Path(args.json).write_text(json.dumps(results))


if __name__ == "__main__":
    main()
