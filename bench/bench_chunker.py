"""Chunking throughput: chunker.chunk_text beside semantic-text-splitter and LangChain's
RecursiveCharacterTextSplitter on the same documents (Debian documentation, at least 100 MB),
measured in one run.

    bench/get_corpus.sh && bench/setup_peers.sh      # once, as root
    .venv/bin/python bench/bench_chunker.py [--mb 120] [--ingest]

--ingest takes the ingest benchmark's documents as the readers extract them instead: HTML pages
stripped to one line each, so every page is one paragraph, and a long one takes the sentence path.

Every splitter chunks each document on its own, as file ingestion does, one document at a time on
this one thread. chunk_text counts words (500 per chunk, 75 carried); the peers count characters,
so they get the corpus's average number of characters per 500 (and 75) words as their chunk size
(and overlap). A second table splits ours by the width Python stores each document in (1, 2 or 4
bytes per character), since chunk_text works in that width.
"""

from __future__ import annotations

import argparse
import statistics
import time

import corpus  # the script's own folder is first on sys.path

from vesk_retrieval import chunker


def run(name, split, docs, mb):
    t = time.perf_counter()
    results = [split(text) for text in docs]
    elapsed = time.perf_counter() - t
    n_chunks = sum(len(r) for r in results)
    words = [len(p.split()) for r in results for p in r[:50]]
    return name, elapsed, mb / elapsed, n_chunks, statistics.mean(words) if words else 0


def ingest_documents():
    from concurrent.futures import ProcessPoolExecutor

    files = corpus.ingest_files()
    with ProcessPoolExecutor() as pool:
        for path, text in zip(files, pool.map(corpus.py_extract, files, chunksize=64)):
            if text.strip():
                yield path, text


def width(text: str) -> int:
    top = max(map(ord, text), default=0)
    return 1 if top < 0x100 else 2 if top < 0x10000 else 4


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=float, default=120.0, help="megabytes of text to chunk (UTF-8)")
    ap.add_argument("--ingest", action="store_true", help="the ingest documents, as the readers extract them")
    args = ap.parse_args(argv)

    docs, size = [], 0
    for _, text in ingest_documents() if args.ingest else corpus.documents():
        docs.append(text)
        size += len(text.encode("utf-8"))
        if size >= args.mb * 1e6:
            break
    mb = size / 1e6
    chars_per_word = sum(len(d) for d in docs) / max(1, sum(len(d.split()) for d in docs))
    capacity, overlap = round(500 * chars_per_word), round(75 * chars_per_word)
    print(f"{len(docs):,} documents, {mb:.1f} MB; peers: {capacity} characters per chunk, "
          f"{overlap} overlap ({chars_per_word:.2f} characters per word)")

    from langchain_text_splitters import RecursiveCharacterTextSplitter
    from semantic_text_splitter import TextSplitter

    sts = TextSplitter(capacity, overlap=overlap)
    lc = RecursiveCharacterTextSplitter(chunk_size=capacity, chunk_overlap=overlap)
    ours_split = lambda t: [c["text"] for c in chunker.chunk_text(t)]  # noqa: E731
    rows = [
        run("vesk chunk_text", ours_split, docs, mb),
        run("semantic-text-splitter", sts.chunks, docs, mb),
        run("langchain RecursiveCharacterTextSplitter", lc.split_text, docs, mb),
    ]
    ours = rows[0][2]
    print("\nthreads: 1 (every splitter chunks one document at a time on this thread)")
    print("\n| splitter | seconds | MB/s | chunks | mean words per chunk | ours / theirs |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, elapsed, rate, n, mean_words in rows:
        print(f"| {name} | {elapsed:.2f} | {rate:.1f} | {n:,} | {mean_words:.0f} | {ours / rate:.1f}x |")

    print("\n| chunk_text on documents of one str width | documents | MB | seconds | MB/s |")
    print("|---|---:|---:|---:|---:|")
    for w in (1, 2, 4):
        part = [d for d in docs if width(d) == w]
        part_mb = sum(len(d.encode("utf-8")) for d in part) / 1e6
        if part:
            _, elapsed, rate, _, _ = run(f"{w}-byte", ours_split, part, part_mb)
            print(f"| {w} byte{'s' if w > 1 else ''} per character | {len(part):,} | {part_mb:.1f} | "
                  f"{elapsed:.2f} | {rate:.1f} |")


if __name__ == "__main__":
    main()
