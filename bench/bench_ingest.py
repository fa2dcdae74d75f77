"""Ingest benchmark, end to end: a folder of Debian documentation (HTML, text, Markdown; laid out by
corpus.build_tree) is walked, read, stripped, chunked, stored and indexed by

- ours, in batches: chunker.chunk_directory handing its records to
  CorpusKeeper.add_chunks_in_batches as it goes (each batch written, committed and indexed as it
  comes), on 1 and on 2 cores;
- ours, whole: chunker.chunk_directory's list of every record, then CorpusKeeper.add_chunks (one
  write, then the index built from the table), on 1 and on 2 cores;
- a pure-Python pipeline of the same steps on 1 core: os.walk, open().read(), the readers' four
  substitutions with re and html.unescape, 500-word windows overlapping by 75 words, sqlite3, and
  a BM25 index of dicts and arrays;
- SQLite FTS5 loading the chunks ours made (insert and commit) on 1 core;

and the store is reopened: CorpusKeeper(data_dir) until its first lexical query is answered (the
start-up build included), then with a RayProbe attached until its first fused query is answered
(rebuild_index with no expander, as a host that attaches the probe does), beside SQLite FTS5
reopening its own database until its first MATCH is answered; and the store as the example hosts
open it (examples/road.open_store: a RayProbe and a TermWidener attached, then rebuild_index, whose
last step is the co-occurrence graph) until road.rank's first answer, with the graph's own seconds.
Every run is its own process, pinned with os.sched_setaffinity to the cores shown, so its time and
peak memory are its own; the tree is read once before, so that every run finds it in the page
cache.

    bench/get_corpus.sh && .venv/bin/python bench/bench_ingest.py [--limit-files N] [--size 1G]
        [--before OTHER_PYTHON] [--skip python fts5 batched]

--size copies documents under new folder names until the tree holds that much extracted text.
--before adds the rows of another build of the package (the interpreter of its virtual environment,
e.g. one of an earlier commit), measured in the same run on its own store.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pickle
import re
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from array import array
from collections import Counter
from pathlib import Path

import corpus  # the script's own folder is first on sys.path

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
QUERY = "iterator trait implementation"

# The pure-Python pipeline's chunker: windows of 500 words overlapping by 75, each starting on the
# line where its first word is.
TARGET_WORDS, OVERLAP_WORDS = 500, 75
_WORD_RE = re.compile(r"\S+")
_TOKEN_RE = re.compile(r"\w+")


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def fallback_chunks(text: str, path: str, source_name: str) -> list[dict]:
    words = [(m.start(), m.group()) for m in _WORD_RE.finditer(text)]
    if not words:
        return []
    name = os.path.basename(path)
    out, start, i = [], 0, 0
    while True:
        window = words[start:start + TARGET_WORDS]
        out.append({"doc_id": f"{path}:{i}", "title": name, "text": " ".join(w for _, w in window),
                    "source_file": path, "source_name": source_name,
                    "line": text.count("\n", 0, window[0][0]) + 1})
        if start + TARGET_WORDS >= len(words):
            return out
        start += TARGET_WORDS - OVERLAP_WORDS
        i += 1


def py_walk(root: str):
    """Files in sorted order, folders depth first, dot folders passed over."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if name.lower().endswith(corpus.INGEST_SUFFIXES):
                yield os.path.join(folder, name)


class PyBM25:
    """Inverted index of postings arrays (document numbers, term counts), k1 1.2, b 0.75."""

    def __init__(self, texts):
        self.postings: dict[str, tuple[array, array]] = {}
        self.lengths = array("I")
        for doc, text in enumerate(texts):
            counts = Counter(_TOKEN_RE.findall(text.lower()))
            self.lengths.append(sum(counts.values()))
            for term, tf in counts.items():
                entry = self.postings.get(term)
                if entry is None:
                    entry = self.postings[term] = (array("I"), array("I"))
                entry[0].append(doc)
                entry[1].append(tf)
        n = len(self.lengths)
        self.avg = sum(self.lengths) / max(1, n)
        self.idf = {t: math.log(1 + (n - len(d) + 0.5) / (len(d) + 0.5)) for t, (d, _) in self.postings.items()}

    def search(self, query: str, k: int = 10) -> list[int]:
        scores: Counter = Counter()
        for term in _TOKEN_RE.findall(query.lower()):
            if term not in self.postings:
                continue
            docs, tfs = self.postings[term]
            idf = self.idf[term]
            for d, tf in zip(docs, tfs):
                norm = 1.2 * (0.25 + 0.75 * self.lengths[d] / self.avg)
                scores[d] += idf * tf * 2.2 / (tf + norm)
        return [d for d, _ in scores.most_common(k)]


# ---- the runs; each returns a dict that its process prints as JSON ----

def run_ours(args) -> dict:
    from vesk_retrieval import _engine, chunker
    from vesk_retrieval import corpus_keeper as ck

    t0 = time.perf_counter()
    records, _citations = chunker.chunk_directory(str(args.tree), "docs")
    t1 = time.perf_counter()
    store = ck.CorpusKeeper(str(args.store))
    res = store.add_chunks("docs", "directory", str(args.tree), records)
    t2 = time.perf_counter()
    index_s = res["index_time_ms"] / 1000.0
    # the store's answers must agree with what went in
    unique = len({r["doc_id"] for r in records})
    assert store.total_chunks == unique == _engine._N, (store.total_chunks, unique, _engine._N)
    assert _engine.retrieve(QUERY, top_k=10)
    if args.records:
        with open(args.records, "wb") as f:
            pickle.dump(records, f, protocol=pickle.HIGHEST_PROTOCOL)
    return {"chunk_s": t1 - t0, "store_s": t2 - t1 - index_s, "index_s": index_s, "total_s": t2 - t0,
            "chunks": len(records), "peak_mb": peak_rss_mb()}


def run_ours_batched(args) -> dict:
    from vesk_retrieval import _engine, chunker
    from vesk_retrieval import corpus_keeper as ck

    t0 = time.perf_counter()
    store = ck.CorpusKeeper(str(args.store))
    with store.add_chunks_in_batches("docs", "directory", str(args.tree)) as batches:
        rest, _citations = chunker.chunk_directory(str(args.tree), "docs", sink=batches.add)
    res = batches.close()
    t1 = time.perf_counter()
    assert rest == [] and store.total_chunks == res["chunks"] == _engine._N, (store.total_chunks, res)
    assert _engine.retrieve(QUERY, top_k=10)
    index_s = res["index_time_ms"] / 1000.0
    # Chunking, storing and indexing overlap: only the closing step is timed apart.
    return {"chunk_s": None, "store_s": t1 - t0 - index_s, "index_s": index_s, "total_s": t1 - t0,
            "chunks": res["chunks"], "peak_mb": peak_rss_mb(), "end_to_end": True}


def run_python(args) -> dict:
    t0 = time.perf_counter()
    records, text_bytes = [], 0
    for path in py_walk(str(args.tree)):
        try:
            text = corpus.py_read(path)
        except OSError:
            continue
        if path.lower().endswith((".html", ".htm")) and text:
            text = corpus.py_strip_html(text)
        text_bytes += len(text.encode("utf-8", "surrogatepass"))
        records += fallback_chunks(text, path, "docs")
    t1 = time.perf_counter()
    db = sqlite3.connect(args.store / "py.db")
    for pragma in ("journal_mode=WAL", "synchronous=NORMAL", "cache_size=-64000", "temp_store=MEMORY"):
        db.execute(f"PRAGMA {pragma}")
    db.execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, source_name TEXT, source_file TEXT, "
               "title TEXT, text TEXT, line INTEGER)")
    with db:
        db.executemany("INSERT OR REPLACE INTO chunks VALUES (?, ?, ?, ?, ?, ?)",
                       ((r["doc_id"], r["source_name"], r["source_file"], r["title"], r["text"], r["line"])
                        for r in records))
    t2 = time.perf_counter()
    index = PyBM25(r["text"] for r in records)
    t3 = time.perf_counter()
    assert db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0] == len(records)
    assert index.search(QUERY)
    db.close()
    return {"chunk_s": t1 - t0, "store_s": t2 - t1, "index_s": t3 - t2, "total_s": t3 - t0,
            "chunks": len(records), "text_bytes": text_bytes, "peak_mb": peak_rss_mb()}


def run_fts5(args) -> dict:
    with open(args.records, "rb") as f:
        records = pickle.load(f)
    db = sqlite3.connect(args.store / "fts.db")
    for pragma in ("journal_mode=WAL", "synchronous=NORMAL", "cache_size=-64000", "temp_store=MEMORY",
                   "mmap_size=268435456"):  # the store's own settings
        db.execute(f"PRAGMA {pragma}")
    db.execute("CREATE VIRTUAL TABLE chunks USING fts5(doc_id UNINDEXED, title, text, "
               "source_file UNINDEXED, line UNINDEXED)")
    t0 = time.perf_counter()
    db.executemany("INSERT INTO chunks (doc_id, title, text, source_file, line) VALUES (?, ?, ?, ?, ?)",
                   ((r["doc_id"], r["title"], r["text"], r["source_file"], r["line"]) for r in records))
    db.commit()
    seconds = time.perf_counter() - t0
    assert db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0] == len(records)
    assert db.execute("SELECT doc_id FROM chunks WHERE chunks MATCH 'iterator' LIMIT 1").fetchone()
    db.close()
    return {"store_s": seconds, "total_s": seconds, "chunks": len(records), "peak_mb": peak_rss_mb()}


def run_reopen(args) -> dict:
    from vesk_retrieval import _engine
    from vesk_retrieval import corpus_keeper as ck
    from vesk_retrieval.ray_probe import RayProbe

    t0 = time.perf_counter()
    store = ck.CorpusKeeper(str(args.store))
    t1 = time.perf_counter()
    while store.indexing:  # the start-up build runs on its own thread
        time.sleep(0.002)
    hits = _engine.retrieve(QUERY, top_k=10)
    t2 = time.perf_counter()
    assert hits and store.total_chunks == _engine._N
    store._ray_probe = probe = RayProbe()
    store.rebuild_index()  # the start-up build fills the lexical index only
    fused = probe.retrieve(QUERY, top_k=10)
    t3 = time.perf_counter()
    assert fused and probe.enabled and "ray_hits" in fused[0]
    return {"open_s": t1 - t0, "total_s": t2 - t0, "fused_s": t3 - t0, "chunks": store.total_chunks,
            "peak_mb": peak_rss_mb()}


def run_host_reopen(args) -> dict:
    """The store as the example hosts open it (examples/road.open_store: a RayProbe and a
    TermWidener attached, rebuild_index), until road.rank's first answer on the hosts' road."""
    import contextlib
    import io

    sys.path.insert(0, str(HERE.parent / "examples"))
    import road

    t0 = time.perf_counter()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        store = road.open_store(args.store)
    t1 = time.perf_counter()
    hits = road.rank(store, QUERY, 10)
    t2 = time.perf_counter()
    assert hits and store._expander.ready and store._ray_probe.enabled
    # The graph's own line: "    Building co-occurrence graph... done (12.3s, N terms, N edges, N hubs)"
    done = re.search(r"Building co-occurrence graph\.\.\. done \(([\d.]+)s, (.*)\)", out.getvalue())
    assert done, out.getvalue()
    return {"open_s": t1 - t0, "total_s": t2 - t0, "graph_s": float(done.group(1)), "graph": done.group(2),
            "chunks": store.total_chunks, "peak_mb": peak_rss_mb()}


def run_fts5_reopen(args) -> dict:
    t0 = time.perf_counter()
    db = sqlite3.connect(args.store / "fts.db")
    for pragma in ("journal_mode=WAL", "synchronous=NORMAL", "cache_size=-64000", "temp_store=MEMORY",
                   "mmap_size=268435456"):
        db.execute(f"PRAGMA {pragma}")
    hits = db.execute("SELECT doc_id FROM chunks WHERE chunks MATCH ? ORDER BY rank LIMIT 10",
                      (QUERY,)).fetchall()
    seconds = time.perf_counter() - t0
    assert hits
    chunks = db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
    db.close()
    return {"open_s": seconds, "total_s": seconds, "chunks": chunks, "peak_mb": peak_rss_mb()}


RUNS = {"ours": run_ours, "ours_batched": run_ours_batched, "python": run_python, "fts5": run_fts5, "reopen": run_reopen,
        "host_reopen": run_host_reopen, "fts5_reopen": run_fts5_reopen}


def warm_page_cache(tree: Path) -> None:
    """Read every file of the tree once, so that no run pays for the disk and all pay alike."""
    from concurrent.futures import ThreadPoolExecutor

    def read(path: str) -> None:
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass

    paths = [os.path.join(d, n) for d, _, names in os.walk(tree) for n in names]
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(read, paths, chunksize=256))


def spawn(run: str, cores: int, tree: Path, store: Path, records: Path | None = None,
          python: str | None = None) -> dict:
    cmd = [python or sys.executable, __file__, "--run", run, "--cores", str(cores), "--tree", str(tree),
           "--store", str(store)]
    if records:
        cmd += ["--records", str(records)]
    done = subprocess.run(corpus.pinned(cmd, cores), capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"run {run} on {cores} core(s) failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--limit-files", type=int, default=0, help="an even sample of N documents (quick runs)")
    ap.add_argument("--size", type=corpus.parse_size, help="copies until this much extracted text, e.g. 1G")
    ap.add_argument("--skip", nargs="*", default=[], choices=["python", "fts5", "batched"],
                    help="leave out these peers (the pure-Python pipeline takes longest)")
    ap.add_argument("--before", metavar="PYTHON",
                    help="also measure the package installed for this interpreter (e.g. an earlier build)")
    ap.add_argument("--run", choices=list(RUNS), help=argparse.SUPPRESS)
    ap.add_argument("--cores", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--tree", type=Path, help=argparse.SUPPRESS)
    ap.add_argument("--store", type=Path, help=argparse.SUPPRESS)
    ap.add_argument("--records", type=Path, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        assert len(os.sched_getaffinity(0)) == args.cores  # pinned by the parent before it started
        print(json.dumps(RUNS[args.run](args)))
        return

    available = len(os.sched_getaffinity(0))
    if available < 2:
        sys.exit("needs at least 2 cores")
    name = f"tree-{args.size // 10**6}M" if args.size else f"tree-{args.limit_files or 'all'}"
    tree = DATA / name
    info = corpus.build_tree(tree, args.size, args.limit_files)
    warm_page_cache(tree)
    text_mb = info["text_bytes"] / 1e6
    rows, reopen = [], []
    with tempfile.TemporaryDirectory(dir=DATA) as work:
        work = Path(work)
        records = work / "records.pkl"
        for cores in (1, 2) if "batched" not in args.skip else ():
            r = spawn("ours_batched", cores, tree, work / f"batched-{cores}")
            rows.append(("vesk: chunk_directory(sink=) + CorpusKeeper.add_chunks_in_batches", cores, r))
            shutil.rmtree(work / f"batched-{cores}", ignore_errors=True)
        builds = [("vesk", None)] + ([("vesk before", args.before)] if args.before else [])
        for name, python in builds:
            for cores in (1, 2):
                store = work / f"{name}-store-{cores}".replace(" ", "-")
                keep = records if cores == 2 and python is None and "fts5" not in args.skip else None
                r = spawn("ours", cores, tree, store, keep, python)
                rows.append((f"{name}: chunk_directory + CorpusKeeper.add_chunks", cores, r))
            store = work / f"{name}-store-2".replace(" ", "-")
            # The ingest attached no RayProbe: the first reopening builds (and keeps) its anchors.
            reopen.append((f"{name}, first after the ingest", 2, spawn("reopen", 2, tree, store, python=python)))
            for cores in (1, 2):
                reopen.append((name, cores, spawn("reopen", cores, tree, store, python=python)))
            # As the hosts open it: the first opening builds the co-occurrence graph.
            hosts = f"{name} as the hosts open it (examples/road.open_store)"
            reopen.append((f"{hosts}, first", 2, spawn("host_reopen", 2, tree, store, python=python)))
            for cores in (1, 2):
                reopen.append((hosts, cores, spawn("host_reopen", cores, tree, store, python=python)))
            for cores in (1, 2):
                shutil.rmtree(work / f"{name}-store-{cores}".replace(" ", "-"), ignore_errors=True)
        if "python" not in args.skip:
            store = work / "python"
            store.mkdir()
            rows.append(("pure Python: os.walk, re + html.unescape, windows, sqlite3, BM25", 1,
                         spawn("python", 1, tree, store)))
        if "fts5" not in args.skip:
            store = work / "fts5"
            store.mkdir()
            rows.append(("SQLite FTS5: insert ours' chunks + commit", 1, spawn("fts5", 1, tree, store, records)))
            for cores in (1, 2):
                reopen.append(("SQLite FTS5", cores, spawn("fts5_reopen", cores, tree, store)))

    print(f"corpus: {info['files']:,} files ({info['disk_bytes'] / 1e6:,.0f} MB on disk) of "
          f"{', '.join(corpus.INGEST_PACKAGES)}")
    print(f"        {text_mb:,.1f} MB of extracted text (UTF-8, as the readers extract it)")
    print(f"machine: {available} cores; each run is one process pinned to the cores shown "
          f"(os.sched_setaffinity)\n")
    fmt = lambda v, spec: format(v, spec) if v is not None else ""  # noqa: E731
    print("| pipeline | cores | walk+read+strip+chunk s | store s | index s | total s | s/GB | "
          "read+strip+chunk MB/s | end-to-end MB/s | chunks | peak MB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, cores, r in rows:
        chunk_s = r.get("chunk_s")
        whole = bool(chunk_s) or r.get("end_to_end", False)  # the walk to the index, all of it
        print(f"| {label} | {cores} | {fmt(chunk_s, '.2f')} | {r['store_s']:.2f} | "
              f"{fmt(r.get('index_s'), '.2f')} | {r['total_s']:.2f} | "
              f"{fmt(r['total_s'] / (text_mb / 1000) if whole else None, '.1f')} | "
              f"{fmt(text_mb / chunk_s if chunk_s else None, '.1f')} | "
              f"{fmt(text_mb / r['total_s'] if whole else None, '.1f')} | {r['chunks']:,} | "
              f"{r['peak_mb']:,.0f} |")
    print("\n| reopen until the first query is answered | cores | constructor s | lexical s | fused s "
          "| open_store s (graph s) | road.rank s | chunks | peak MB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, cores, r in reopen:
        fused, hosts = r.get("fused_s"), "graph_s" in r
        opened = f"{r['open_s']:.3f} ({r['graph_s']:.1f})" if hosts else ""
        print(f"| {name} | {cores} | {'' if hosts else format(r['open_s'], '.3f')} | "
              f"{'' if hosts else format(r['total_s'], '.3f')} | {fmt(fused, '.3f')} | {opened} | "
              f"{format(r['total_s'], '.3f') if hosts else ''} | {r['chunks']:,} | {r['peak_mb']:,.0f} |")
    for name, cores, r in reopen:
        if "graph" in r and cores == 2 and name.endswith(", first"):
            print(f"{name}: the graph as built: {r['graph']}")
    fts_reopen = {cores: r for name, cores, r in reopen if name == "SQLite FTS5"}
    for name, cores, r in reopen:
        if name in ("vesk", "vesk before") and cores in fts_reopen:
            print(f"{name} on {cores} core(s): reopen to the first lexical query "
                  f"{r['total_s'] / fts_reopen[cores]['total_s']:.1f}x FTS5's time")

    ours = {cores: r for label, cores, r in rows if label.startswith("vesk: chunk_directory +")}
    print()
    print(f"ours, speed-up of 2 cores over 1: read+strip+chunk {ours[1]['chunk_s'] / ours[2]['chunk_s']:.2f}x, "
          f"end to end {ours[1]['total_s'] / ours[2]['total_s']:.2f}x")
    py = next((r for label, _, r in rows if label.startswith("pure Python")), None)
    if py:
        print(f"ours over pure Python on 1 core: read+strip+chunk {py['chunk_s'] / ours[1]['chunk_s']:.1f}x, "
              f"end to end {py['total_s'] / ours[1]['total_s']:.1f}x as fast "
              f"(text the Python pipeline read: {py['text_bytes'] / 1e6:,.1f} MB)")
    fts = next((r for label, _, r in rows if label.startswith("SQLite")), None)
    if fts:
        print(f"ours' store + index on 1 core / FTS5 insert: "
              f"{(ours[1]['store_s'] + ours[1]['index_s']) / fts['total_s']:.2f}x the time")


if __name__ == "__main__":
    main()
