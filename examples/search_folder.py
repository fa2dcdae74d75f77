"""Example host: index the text files of a folder with the lexical engine and print the best hits.

    .venv/bin/python -P examples/search_folder.py FOLDER "QUERY" [--top 5]

Each file is cut into ~500-word passages (with the line each starts on); hits print as
path:line, the BM25 score and a short preview.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

from vesk_retrieval import _engine as rt

TEXT_SUFFIXES = {".txt", ".md", ".rst", ".log", ".ini", ".cfg", ".py", ".c", ".h", ".sh", ""}
WORDS_PER_PASSAGE = 500


def passages(path: str):
    """(first line, text) of consecutive ~500-word passages of one file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return
    start, words, buf = 1, 0, []
    for n, line in enumerate(lines, 1):
        if not buf:
            start = n
        buf.append(line)
        words += len(line.split())
        if words >= WORDS_PER_PASSAGE:
            yield start, "\n".join(buf)
            buf, words = [], 0
    if buf and any(s.strip() for s in buf):
        yield start, "\n".join(buf)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("folder")
    ap.add_argument("query")
    ap.add_argument("--top", type=int, default=5)
    args = ap.parse_args(argv)

    t0 = time.perf_counter()
    corpus, where = {}, {}
    for root, dirs, files in os.walk(args.folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if os.path.splitext(name)[1].lower() not in TEXT_SUFFIXES or name.startswith("."):
                continue
            path = os.path.join(root, name)
            for i, (line, text) in enumerate(passages(path)):
                doc_id = f"{path}:{i}"
                corpus[doc_id] = {"title": name, "text": text}
                where[doc_id] = (path, line)
    if not corpus:
        print(f"no text files under {args.folder}", file=sys.stderr)
        return 1
    rt.index_corpus(corpus)
    print(f"  Indexed {len(corpus):,} passages from {len({p for p, _ in where.values()}):,} files "
          f"in {time.perf_counter() - t0:.2f}s")
    hits = rt.retrieve(args.query, top_k=args.top)
    if not hits:
        print(f"  No match for {args.query!r}")
    for hit in hits:
        path, line = where[hit["doc_id"]]
        preview = " ".join(corpus[hit["doc_id"]]["text"].split())[:100]
        print(f"{path}:{line}  ({hit['score']:.2f})  {preview}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
