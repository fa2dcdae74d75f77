"""Co-occurrence graph build beside the lexical index build of the same corpus, and expand latency.

The corpus is the ingest benchmark's Debian documentation cut into chunks of words (500-word chunks
at each of --sizes). Each build runs in its own process pinned (os.sched_setaffinity) to 1 or 2
cores, so its time and peak memory are its own; with --before the same runs are made with another
install's Python in the same session. The graph's edge write is measured apart: its rows written
again, in their order, with the same statement through the same connection into a fresh table of
the same schema. expand is timed over queries of three low-coverage stems (held by fewer than 3
chunks, or held by none where every stem of the corpus is common) and a hub.

    bench/get_corpus.sh && .venv/bin/python bench/bench_widener.py [--sizes 30000 300000]
        [--words 500] [--cores 1 2] [--before /path/to/other/.venv/bin/python]
"""

from __future__ import annotations

import argparse
import json
import math
import resource
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

import corpus  # the script's own folder is first on sys.path

HERE = Path(__file__).resolve().parent


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def make_db(path: Path, texts: list[str]) -> None:
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL)")
    db.executemany("INSERT INTO chunks VALUES (?, '', ?)", ((f"c{i}", t) for i, t in enumerate(texts)))
    db.commit()
    db.close()


def connect(path: str) -> sqlite3.Connection:
    db = sqlite3.connect(path, check_same_thread=False)
    for pragma in ("journal_mode=WAL", "synchronous=NORMAL", "cache_size=-64000", "temp_store=MEMORY",
                   "mmap_size=268435456"):  # the store's own settings
        db.execute(f"PRAGMA {pragma}")
    return db


def index(db: sqlite3.Connection) -> float:
    from vesk_retrieval import _engine

    rows = db.execute("SELECT doc_id, title, text FROM chunks").fetchall()
    t = time.perf_counter()
    _engine.index_corpus({d: {"title": ti, "text": tx} for d, ti, tx in rows})
    return time.perf_counter() - t


def run_lexical(path: str) -> dict:
    db = connect(path)
    start = peak_rss_mb()
    return {"seconds": index(db), "mb": peak_rss_mb() - start}


def low_coverage_queries(hubs: list[str], n: int = 200) -> tuple[list[str], str]:
    """Queries of three stems held by fewer than 3 chunks (IDF at or above that of 2 chunks), or of
    three words no chunk holds when there is no such stem, each with a hub."""
    from vesk_retrieval import _engine

    n_docs = _engine._N
    two = math.log(1.0 + (n_docs - 2 + 0.5) / (2 + 0.5))
    rare = [t for t, idf in _engine._idf.items() if idf >= two][:50]
    kind = "stems of fewer than 3 chunks"
    if len(rare) < 3:
        rare, kind = [f"zqx{i}" for i in range(50)], "words no chunk holds"
    return [" ".join(rare[i % len(rare):i % len(rare) + 3] + hubs[:1]) for i in range(n)], kind


def run_graph(path: str) -> dict:
    from vesk_retrieval.term_widener import TermWidener

    db = connect(path)
    index(db)
    w = TermWidener(db)
    start_rss = peak_rss_mb()
    t = time.perf_counter()
    w.build_from_corpus(db)
    build = time.perf_counter() - t
    rss = peak_rss_mb() - start_rss
    write = corpus.edge_write_seconds(db)
    edges = db.execute("SELECT COUNT(*) FROM cooccurrence").fetchone()[0]
    queries, kind = low_coverage_queries([h["term"] for h in w.get_hub_terms(5)])
    for q in queries[:20]:
        w.expand(q)
    latencies = []
    for q in queries:
        t = time.perf_counter()
        w.expand(q)
        latencies.append((time.perf_counter() - t) * 1000)
    latencies.sort()
    return {"seconds": build, "mb": rss, "write": write, "edges": edges, "kind": kind,
            "p50": statistics.median(latencies), "p95": latencies[int(len(latencies) * 0.95)]}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[30000, 300000])
    ap.add_argument("--words", type=int, default=500)
    ap.add_argument("--cores", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--before", help="another install's Python, run the same way in the same session")
    ap.add_argument("--run", choices=["lexical", "graph"], help=argparse.SUPPRESS)
    ap.add_argument("--db", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.run:
        print(json.dumps((run_lexical if args.run == "lexical" else run_graph)(args.db)))
        return

    pythons = [("ours", sys.executable)] + ([("before", args.before)] if args.before else [])
    rows = []
    for size in args.sizes:
        with tempfile.TemporaryDirectory(dir=HERE / "data") as tmp:
            chunks = Path(tmp) / "chunks.db"
            make_db(chunks, corpus.word_chunks(size, args.words))
            path = str(Path(tmp) / "corpus.db")
            for cores in args.cores:
                for label, python in pythons:
                    lex = corpus.run_pinned([python, __file__, "--run", "lexical", "--db", str(chunks)], cores)
                    shutil.copyfile(chunks, path)  # every graph build starts from the chunks alone
                    graph = corpus.run_pinned([python, __file__, "--run", "graph", "--db", path], cores)
                    rows.append((size, cores, label, lex, graph))
                    print(f"{size:,} chunks, {cores} core(s), {label}: lexical {lex['seconds']:.2f} s, graph "
                          f"{graph['seconds']:.2f} s (edge write {graph['write']:.2f} s), expand p50 "
                          f"{graph['p50']:.3f} ms over {graph['kind']}", flush=True)

    print(f"\nchunks of {args.words} words")
    print("| chunks | cores | build | lexical index s | co-occurrence graph s | ratio | edge write s | "
          "graph without the write s | edges | graph peak MB | expand p50 ms | expand p95 ms |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for size, cores, label, lex, g in rows:
        print(f"| {size:,} | {cores} | {label} | {lex['seconds']:.2f} | {g['seconds']:.2f} | "
              f"{g['seconds'] / lex['seconds']:.1f}x | {g['write']:.2f} | {g['seconds'] - g['write']:.2f} | "
              f"{g['edges']:,} | {g['mb']:,.0f} | {g['p50']:.3f} | {g['p95']:.3f} |")


if __name__ == "__main__":
    main()
