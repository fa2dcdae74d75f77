"""What the store's source and change checks cost beside the work they guard.

- add_chunks looks up which other sources hold ids of the call (those rows move to it, and those
  sources are recounted): one lookup over every id of the call. Timed here alone (the same
  statements through the store's connection) beside the write of the same records (add_chunks
  with the index rebuild left out) and the whole add_chunks.
- check_for_changes walks a folder source and compares every file with its stored state (time
  and exact stamp). Timed beside a plain Python walk that only stats the same files.

Records and files are generated; each phase runs once in this process.

    .venv/bin/python bench/bench_store_checks.py [--chunks 100000] [--files 2000]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import tempfile
import time
from pathlib import Path


def records(n: int) -> list[dict]:
    out = []
    for i in range(n):
        path = f"/bench/docs/f{i // 20}.txt"
        digest = hashlib.md5(path.encode()).hexdigest()[:8]
        out.append({"doc_id": f"{digest}:f{i // 20}.txt:{i % 20}", "title": "f",
                    "text": f"chunk {i} about harbours, lanterns and the quay " * 8,
                    "source_file": path, "line": 1 + (i % 20) * 40})
    return out


def holders_lookup_seconds(store, name: str, ids: list[str]) -> float:
    t = time.perf_counter()
    for start in range(0, len(ids), 500):
        part = ids[start:start + 500]
        store._db.execute("SELECT DISTINCT source_name FROM chunks WHERE source_name != ? AND doc_id IN ("
                          + ",".join("?" * len(part)) + ")", [name, *part]).fetchall()
    return time.perf_counter() - t


def bench_add(n: int) -> None:
    from vesk_retrieval import corpus_keeper as ck

    recs = records(n)
    with tempfile.TemporaryDirectory() as tmp:
        s = ck.CorpusKeeper(os.path.join(tmp, "data"))
        s.rebuild_index = lambda: None
        t = time.perf_counter()
        s.add_chunks("docs", "file", "/bench/docs", recs)
        write = time.perf_counter() - t
        check = holders_lookup_seconds(s, "again", [r["doc_id"] for r in recs])
        del s.rebuild_index
        t = time.perf_counter()
        s.add_chunks("docs", "file", "/bench/docs", recs)
        whole = time.perf_counter() - t
    print(f"add_chunks, {n:,} records")
    print("| step | seconds | share of the write |")
    print("|---|---:|---:|")
    print(f"| holders lookup alone | {check:.3f} | {check / write:.0%} |")
    print(f"| add_chunks without the rebuild (lookup included) | {write:.3f} | 100% |")
    print(f"| add_chunks with the rebuild | {whole:.3f} | |")


def bench_check(files: int) -> None:
    from vesk_retrieval import chunker
    from vesk_retrieval import corpus_keeper as ck

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "docs"
        for i in range(files):
            folder = root / f"d{i % 20}"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"n{i}.txt").write_text(f"Note {i} about the harbour wall and its lanterns.")
        s = ck.CorpusKeeper(os.path.join(tmp, "data"))
        s.add_chunks("docs", "directory", str(root), chunker.chunk_directory(str(root), "docs")[0])
        s.check_for_changes("docs")  # warm the file system's caches
        t = time.perf_counter()
        for _ in range(5):
            assert s.check_for_changes("docs") == {"new": [], "changed": [], "deleted": []}
        ours = (time.perf_counter() - t) / 5
        t = time.perf_counter()
        for _ in range(5):
            for folder, _dirs, names in os.walk(root):
                for name in names:
                    os.stat(os.path.join(folder, name))
        walk = (time.perf_counter() - t) / 5
    print(f"\ncheck_for_changes, {files:,} unchanged files")
    print("| what | ms | ratio |")
    print("|---|---:|---:|")
    print(f"| check_for_changes | {ours * 1000:.1f} | {ours / walk:.1f}x |")
    print(f"| os.walk + os.stat (peer) | {walk * 1000:.1f} | 1.0x |")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--chunks", type=int, default=100_000)
    p.add_argument("--files", type=int, default=2000)
    a = p.parse_args()
    bench_add(a.chunks)
    bench_check(a.files)


if __name__ == "__main__":
    main()
