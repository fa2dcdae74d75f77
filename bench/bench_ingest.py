"""Ingest benchmark: the text of Debian documentation packages (bench/get_corpus.sh installs them) is
chunked, stored with CorpusKeeper.add_chunks (one batch write, then the full rebuild of the lexical
index), and, as the peer, loaded into an SQLite FTS5 table in the same run. Each phase runs in its
own process so its peak memory is its own; a table of seconds, peak memory and ratios is printed.

    bench/get_corpus.sh && .venv/bin/python bench/bench_ingest.py [--limit-files N]
"""

from __future__ import annotations

import argparse
import html
import json
import os
import pickle
import re
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PACKAGES = ["rust-doc", "python3.11-doc", "libboost1.74-doc", "postgresql-doc-15", "git-doc",
            "sqlite3-doc", "debian-reference-en", "python-scipy-doc", "libstdc++-12-doc", "erlang-doc",
            "openjdk-17-doc"]
SUFFIXES = (".html", ".htm", ".txt", ".md")
HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
MIN_CHUNKS = 100_000

# Fallback chunking when vesk_retrieval.chunker is not installed: markup stripped, then windows of
# 500 words overlapping by 75, each starting on the line where its first word is.
TARGET_WORDS, OVERLAP_WORDS = 500, 75
_DROP_RE = re.compile(r"<(script|style)\b.*?</\1\s*>", re.S | re.I)
_TAG_RE = re.compile(r"<[^>]+>")
_WORD_RE = re.compile(r"\S+")


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def doc_files() -> list[tuple[str, str]]:
    """(package, path) of every text-like file of the packages, in dpkg's order."""
    files = []
    for pkg in PACKAGES:
        try:
            listed = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            sys.exit(f"package {pkg} is not installed: run bench/get_corpus.sh first")
        files += [(pkg, p) for p in listed.splitlines() if p.endswith(SUFFIXES) and os.path.isfile(p)]
    return files


def fallback_chunks(path: str, source_name: str) -> list[dict]:
    raw = Path(path).read_text(encoding="utf-8", errors="replace")
    if path.endswith((".html", ".htm")):
        raw = html.unescape(_TAG_RE.sub(" ", _DROP_RE.sub(" ", raw)))
    words = [(m.start(), m.group()) for m in _WORD_RE.finditer(raw)]
    if not words:
        return []
    name = os.path.basename(path)
    out, start, i = [], 0, 0
    while True:
        window = words[start:start + TARGET_WORDS]
        out.append({"doc_id": f"{path}:{i}", "title": name, "text": " ".join(w for _, w in window),
                    "source_file": path, "source_name": source_name,
                    "line": raw.count("\n", 0, window[0][0]) + 1})
        if start + TARGET_WORDS >= len(words):
            return out
        start += TARGET_WORDS - OVERLAP_WORDS
        i += 1


def phase_chunk(args) -> dict:
    try:
        from vesk_retrieval import chunker
        chunk_file, how = chunker.chunk_file, "vesk_retrieval.chunker.chunk_file"
    except ImportError:
        chunk_file, how = fallback_chunks, "fallback: 500-word windows (vesk_retrieval.chunker not installed)"
    files = doc_files()[: args.limit_files or None]
    t0 = time.perf_counter()
    records = []
    for _, path in files:
        records += chunk_file(path, "debian-docs")
    seconds = time.perf_counter() - t0
    with open(args.chunks, "wb") as f:
        pickle.dump(records, f, protocol=pickle.HIGHEST_PROTOCOL)
    words = sum(len(r["text"].split()) for r in records)
    return {"chunker": how, "files": len(files), "chunks": len(records), "words": words,
            "seconds": seconds, "peak_mb": peak_rss_mb()}


def load(args) -> list[dict]:
    with open(args.chunks, "rb") as f:
        return pickle.load(f)


def phase_store(args) -> dict:
    from vesk_retrieval import _engine
    from vesk_retrieval import corpus_keeper as ck

    records = load(args)
    base = peak_rss_mb()
    with tempfile.TemporaryDirectory(dir=DATA) as d:
        store = ck.CorpusKeeper(d)
        t0 = time.perf_counter()
        res = store.add_chunks("debian-docs", "directory", "/usr/share/doc", records)
        total = time.perf_counter() - t0
        unique = len({r["doc_id"] for r in records})
        # the store's own answers must agree with what went in
        assert store.total_chunks == unique == _engine._N, (store.total_chunks, unique, _engine._N)
        sample = records[:: max(1, len(records) // 50)]
        got = store.get_chunks_batch([r["doc_id"] for r in sample])
        assert all(got[r["doc_id"]]["text"] == r["text"] for r in sample)
        assert _engine.retrieve("iterator trait implementation", top_k=10)
        db_mb = os.path.getsize(Path(d) / "corpus.db") / 1e6 + os.path.getsize(Path(d) / "corpus.db-wal") / 1e6
    return {"write_seconds": total - res["index_time_ms"] / 1000.0,
            "rebuild_seconds": res["index_time_ms"] / 1000.0, "seconds": total,
            "baseline_mb": base, "peak_mb": peak_rss_mb(), "db_mb": db_mb}


def phase_fts5(args) -> dict:
    records = load(args)
    base = peak_rss_mb()
    with tempfile.TemporaryDirectory(dir=DATA) as d:
        db = sqlite3.connect(Path(d) / "fts.db")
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
        db_mb = sum(p.stat().st_size for p in Path(d).iterdir()) / 1e6
    return {"seconds": seconds, "baseline_mb": base, "peak_mb": peak_rss_mb(), "db_mb": db_mb}


def run_phase(name: str, args) -> dict:
    cmd = [sys.executable, __file__, "--phase", name, "--chunks", str(args.chunks)]
    if args.limit_files:
        cmd += ["--limit-files", str(args.limit_files)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--phase", choices=["chunk", "store", "fts5"], help=argparse.SUPPRESS)
    ap.add_argument("--chunks", type=Path, default=DATA / "chunks.pkl", help="chunk cache file")
    ap.add_argument("--limit-files", type=int, default=0, help="only the first N files (quick runs)")
    args = ap.parse_args()
    DATA.mkdir(parents=True, exist_ok=True)
    if args.phase:
        print(json.dumps({"chunk": phase_chunk, "store": phase_store, "fts5": phase_fts5}[args.phase](args)))
        return

    chunk = run_phase("chunk", args)
    store = run_phase("store", args)
    fts = run_phase("fts5", args)
    print(f"corpus: {chunk['files']:,} files of {', '.join(PACKAGES)}")
    print(f"        {chunk['chunks']:,} chunks, {chunk['words']:,} words; chunker: {chunk['chunker']}")
    if chunk["chunks"] < MIN_CHUNKS:
        print(f"note: fewer than {MIN_CHUNKS:,} chunks: not the full corpus")
    print()
    print(f"{'phase':<44}{'seconds':>9}{'peak MB':>10}{'+MB':>8}{'db MB':>8}")
    rows = [
        ("chunk (read, strip, split)", chunk["seconds"], chunk["peak_mb"], None, None),
        ("CorpusKeeper.add_chunks", store["seconds"], store["peak_mb"],
         store["peak_mb"] - store["baseline_mb"], store["db_mb"]),
        ("  of which: batch write + commit", store["write_seconds"], None, None, None),
        ("  of which: rebuild (lexical index)", store["rebuild_seconds"], None, None, None),
        ("peer: SQLite FTS5 insert + commit", fts["seconds"], fts["peak_mb"],
         fts["peak_mb"] - fts["baseline_mb"], fts["db_mb"]),
    ]
    fmt = lambda v, how: format(v, how) if v is not None else ""  # noqa: E731
    for name, sec, peak, plus, db in rows:
        print(f"{name:<44}{sec:>9.2f}{fmt(peak, '>10.0f'):>10}{fmt(plus, '>8.0f'):>8}{fmt(db, '>8.0f'):>8}")
    print()
    print(f"add_chunks / FTS5 time: {store['seconds'] / fts['seconds']:.2f}x; "
          f"memory above loaded chunks: {(store['peak_mb'] - store['baseline_mb']) / max(1.0, fts['peak_mb'] - fts['baseline_mb']):.2f}x")
    print("(+MB: peak resident memory above the process with the chunk list loaded)")


if __name__ == "__main__":
    main()
