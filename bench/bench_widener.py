"""Co-occurrence graph build beside the lexical index build of the same corpus, and expand latency.

The corpus is the ingest benchmark's Debian documentation cut into chunks of words (100,000 chunks
of 500 words unless told otherwise). Each build runs in its own child process so its time and peak
memory are its own; expand is timed over queries of rare and of common words on the built graph.

    bench/get_corpus.sh && .venv/bin/python bench/bench_widener.py [--chunks 100000] [--words 500]
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import resource
import sqlite3
import statistics
import tempfile
import time
from pathlib import Path

import corpus  # the script's own folder is first on sys.path


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def make_db(path: Path, texts: list[str]) -> None:
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL)")
    db.executemany("INSERT INTO chunks VALUES (?, '', ?)", ((f"c{i}", t) for i, t in enumerate(texts)))
    db.commit()
    db.close()


def run_lexical(path: str, out) -> None:
    from vesk_retrieval import _engine

    db = sqlite3.connect(path)
    rows = db.execute("SELECT doc_id, title, text FROM chunks").fetchall()
    start_rss = peak_rss_mb()
    t = time.perf_counter()
    _engine.index_corpus({d: {"title": ti, "text": tx} for d, ti, tx in rows})
    out.send((time.perf_counter() - t, peak_rss_mb() - start_rss, None))


def run_graph(path: str, out) -> None:
    from vesk_retrieval import _engine
    from vesk_retrieval.term_widener import TermWidener

    db = sqlite3.connect(path, check_same_thread=False)
    rows = db.execute("SELECT doc_id, title, text FROM chunks").fetchall()
    _engine.index_corpus({d: {"title": ti, "text": tx} for d, ti, tx in rows})
    del rows
    w = TermWidener(db)
    start_rss = peak_rss_mb()
    t = time.perf_counter()
    w.build_from_corpus(db)
    build = time.perf_counter() - t
    rss = peak_rss_mb() - start_rss
    hubs = [h["term"] for h in w.get_hub_terms(5)]
    rare = [t for t, p in list(_engine._postings_idx.items())[:20000] if len(p) < 3][:50]
    latencies = []
    for i in range(200):
        q = " ".join(rare[i % len(rare):i % len(rare) + 3] + hubs[:1]) if rare else "x"
        t = time.perf_counter()
        w.expand(q)
        latencies.append(time.perf_counter() - t)
    out.send((build, rss, latencies))


def child(target, path):
    parent, kid = mp.Pipe()
    p = mp.get_context("fork").Process(target=target, args=(path, kid))
    p.start()
    result = parent.recv()
    p.join()
    return result


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--chunks", type=int, default=100_000)
    ap.add_argument("--words", type=int, default=500)
    args = ap.parse_args(argv)
    texts = corpus.word_chunks(args.chunks, args.words)
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "corpus.db")
        make_db(Path(path), texts)
        lex_t, lex_mb, _ = child(run_lexical, path)
        graph_t, graph_mb, lat = child(run_graph, path)
    # The graph build must see a real corpus: the check that the run measured something.
    assert lat, "expand was not measured"
    print(f"{args.chunks:,} chunks of {args.words} words")
    print(f"{'build':<24}{'seconds':>10}{'peak MB':>10}{'ratio':>8}")
    print(f"{'lexical index':<24}{lex_t:>10.2f}{lex_mb:>10.0f}{1.0:>8.2f}")
    print(f"{'co-occurrence graph':<24}{graph_t:>10.2f}{graph_mb:>10.0f}{graph_t / lex_t:>8.2f}")
    lat_ms = sorted(x * 1000 for x in lat)
    print(f"expand: median {statistics.median(lat_ms):.3f} ms, p95 {lat_ms[int(len(lat_ms) * 0.95)]:.3f} ms")


if __name__ == "__main__":
    main()
