"""Lexical engine benchmark: index build time and query latency of vesk_retrieval._engine beside
tantivy, bm25s and SQLite FTS5 (bm25() ranking) on the same ~500-word chunks of Debian
documentation and the same queries, measured in one run.

    bench/get_corpus.sh && bench/setup_peers.sh      # once, as root
    .venv/bin/python bench/bench_engine.py [--sizes 30000 300000] [--queries 300]

Every engine ranks with BM25 over stemmed English words (k1 = 1.2, b = 0.75 where it can be set)
and returns the ids of its top 10; tantivy is asked for no hit count (count=False), as the others
count nothing. Each engine builds twice: in this process with the threads it chooses on all the
machine's cores, and in a child process pinned to one core (os.sched_setaffinity), which the
engines that size their pools by the cores they may use (tantivy) see as one thread; ours and the
others keep their thread counts, time-sliced on the one core. Queries run one at a time on one
thread. Ratios are peer / ours: above 1 means we are faster.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import pickle
import random
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import corpus  # the script's own folder is first on sys.path

from vesk_retrieval import _engine as rt

TOP_K = 10


def make_queries(chunks: list[str], n: int, seed: int = 7) -> list[str]:
    rng = random.Random(seed)
    out = []
    while len(out) < n:
        words = re.findall(r"\b[A-Za-z]{3,}\b", rng.choice(chunks))
        words = [w.lower() for w in words if not set(rt._tokenize(w)) & rt._STOP]
        if len(words) < 4:
            continue
        out.append(" ".join(rng.sample(words, rng.randint(1, 4))))
    return out


def percentile(values: list[float], q: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def time_queries(search, queries: list[str]) -> tuple[float, float, list[list[str]]]:
    for q in queries[:20]:  # warm caches
        search(q)
    lat, results = [], []
    for q in queries:
        t = time.perf_counter()
        ids = search(q)
        lat.append((time.perf_counter() - t) * 1000)
        results.append(ids)
    return percentile(lat, 0.5), percentile(lat, 0.99), results


# ---- engines: build(ids, chunks) -> search(query) -> list of ids ----

def build_ours(ids, chunks):
    docs = {i: {"title": "", "text": c} for i, c in zip(ids, chunks)}
    t = time.perf_counter()
    rt.index_corpus(docs)
    elapsed = time.perf_counter() - t
    del docs
    return elapsed, lambda q: [h["doc_id"] for h in rt.retrieve(q, top_k=TOP_K)]


def build_tantivy(ids, chunks):
    import tantivy

    t = time.perf_counter()
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("doc_id", stored=True, tokenizer_name="raw")
    sb.add_text_field("text", stored=False, tokenizer_name="en_stem")
    index = tantivy.Index(sb.build())
    writer = index.writer(heap_size=1 << 30)
    for i, c in zip(ids, chunks):
        writer.add_document(tantivy.Document(doc_id=i, text=c))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    searcher = index.searcher()
    elapsed = time.perf_counter() - t

    def search(q):
        res = searcher.search(index.parse_query(q, ["text"]), TOP_K, count=False)
        return [searcher.doc(addr)["doc_id"][0] for _, addr in res.hits]

    return elapsed, search


def build_bm25s(ids, chunks):
    import bm25s
    import Stemmer

    stemmer = Stemmer.Stemmer("english")
    t = time.perf_counter()
    tokens = bm25s.tokenize(chunks, stopwords="en", stemmer=stemmer, show_progress=False)
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(tokens, show_progress=False)
    elapsed = time.perf_counter() - t
    del tokens

    def search(q):
        qt = bm25s.tokenize(q, stopwords="en", stemmer=stemmer, show_progress=False)
        try:
            docs, scores = retriever.retrieve(qt, k=TOP_K, show_progress=False, n_threads=1)
        except ValueError:  # no query token known to the index
            return []
        return [ids[d] for d, s in zip(docs[0], scores[0]) if s > 0]

    return elapsed, search


def build_fts5(ids, chunks):
    tmp = tempfile.mkdtemp()
    db = sqlite3.connect(Path(tmp) / "fts.db")
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    t = time.perf_counter()
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(doc_id UNINDEXED, text, "
               "tokenize='porter unicode61')")
    with db:
        db.executemany("INSERT INTO docs (doc_id, text) VALUES (?, ?)", zip(ids, chunks))
    db.execute("INSERT INTO docs(docs) VALUES ('optimize')")
    db.commit()
    elapsed = time.perf_counter() - t

    def search(q):
        match = " OR ".join('"%s"' % w for w in q.split())
        return [r[0] for r in db.execute(
            "SELECT doc_id FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT ?", (match, TOP_K))]

    return elapsed, search


ENGINES = {"vesk _engine": build_ours, "tantivy": build_tantivy, "bm25s": build_bm25s,
           "sqlite fts5": build_fts5}


def one_core_build(name: str, data: Path) -> float:
    """Build seconds of one engine in a child process pinned to one core."""
    cmd = [sys.executable, __file__, "--one-core-build", name, "--data", str(data)]
    done = subprocess.run(corpus.pinned(cmd, 1), capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"{name}: the one-core build failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])["build_s"]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[30000, 300000])
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--peers", nargs="*", default=["tantivy", "bm25s", "sqlite fts5"])
    ap.add_argument("--one-core-build", choices=list(ENGINES), help=argparse.SUPPRESS)
    ap.add_argument("--data", type=Path, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.one_core_build:
        assert len(os.sched_getaffinity(0)) == 1
        with open(args.data, "rb") as f:
            ids, chunks = pickle.load(f)
        build_s, _ = ENGINES[args.one_core_build](ids, chunks)
        print(json.dumps({"build_s": build_s}))
        return

    cores = len(os.sched_getaffinity(0))
    stream = corpus.words()
    print(f"corpus: {len(stream):,} words of Debian documentation "
          f"({len(stream) // 500:,} distinct 500-word chunks)")
    print(f"threads: builds on all {cores} cores (each engine's own thread count) and pinned to 1 "
          f"core; queries one at a time on 1 thread")
    rows = []
    for size in args.sizes:
        chunks = corpus.word_chunks(size, 500, stream)
        ids = [f"c{i}" for i in range(size)]
        queries = make_queries(chunks, args.queries)
        overlap = "consecutive" if size <= len(stream) // 500 else "overlapping windows"
        print(f"\n{size:,} chunks ({overlap}), {len(queries)} queries of 1-4 words")
        corpus.DATA.mkdir(parents=True, exist_ok=True)
        with tempfile.NamedTemporaryFile(dir=corpus.DATA, suffix=".pkl") as data:
            pickle.dump((ids, chunks), data, protocol=pickle.HIGHEST_PROTOCOL)
            data.flush()
            ours = None
            for name in ["vesk _engine"] + args.peers:
                gc.collect()
                build_1 = one_core_build(name, Path(data.name))
                build_s, search = ENGINES[name](ids, chunks)
                p50, p99, results = time_queries(search, queries)
                if ours is None:
                    ours = (build_s, build_1, p50, p99, results)
                    empty = sum(1 for r in results if not r)
                    assert empty == 0, f"{empty} queries drawn from the corpus found nothing"
                    agree = 1.0
                else:
                    agree = statistics.mean(len(set(a) & set(b)) / max(1, len(a))
                                            for a, b in zip(ours[4], results))
                rows.append((size, name, build_s, build_1, p50, p99, ours))
                print(f"  {name:13s} build {build_s:8.2f} s ({cores} cores) {build_1:8.2f} s (1 core)"
                      f"   p50 {p50:7.3f} ms   p99 {p99:7.3f} ms   top-10 agreement with ours {agree:.0%}",
                      flush=True)
                search = None
                gc.collect()
        rt._indexed = False

    print(f"\n| chunks | engine | build s, {cores} cores | build s, 1 core | p50 ms | p99 ms | "
          f"build ratio, {cores} cores | build ratio, 1 core | p50 ratio | p99 ratio |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for size, name, build_s, build_1, p50, p99, ours in rows:
        print(f"| {size:,} | {name} | {build_s:.2f} | {build_1:.2f} | {p50:.3f} | {p99:.3f} | "
              f"{build_s / ours[0]:.1f}x | {build_1 / ours[1]:.1f}x | {p50 / ours[2]:.1f}x | "
              f"{p99 / ours[3]:.1f}x |")


if __name__ == "__main__":
    main()
