"""Benchmark corpus: real English text from Debian documentation packages (bench/get_corpus.sh).

The plain text of every document is extracted once into bench/data/docs.jsonl (path, text) and
reused. `word_chunks(n)` cuts the word stream into ~500-word chunks; when the documentation holds
fewer than n distinct chunks, windows start every `stride` words instead (overlapping chunks, as a
chunker with overlap makes them), so large sizes stay real text without exact duplicates.
"""

from __future__ import annotations

import gzip
import html
import json
import re
import subprocess
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"
CACHE = DATA / "docs.jsonl"

# package -> which of its files are documents (sources preferred over rendered HTML)
PACKAGES = {
    "python3.11-doc": re.compile(r"/_sources/.*\.txt$"),
    "linux-doc-6.1": re.compile(r"/Documentation/.*\.(rst|txt)\.gz$"),
    "perl-doc": re.compile(r"\.pod$"),
    "git-doc": re.compile(r"\.txt$"),
    "python-django-doc": re.compile(r"\.html$"),
    "postgresql-doc-15": re.compile(r"\.html$"),
    "erlang-doc": re.compile(r"\.(html|txt)$"),
    "libboost1.74-doc": re.compile(r"\.(html|txt)$"),
    "debian-handbook": re.compile(r"/en-US/.*\.html$"),
    "openjdk-17-doc": re.compile(r"/api/.*\.html$"),
}

_TAG = re.compile(r"<(script|style)[^>]*>.*?</\1>|<[^>]+>", re.S | re.I)


def doc_files() -> list[Path]:
    files = []
    for pkg, wanted in PACKAGES.items():
        try:
            listing = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True, check=True)
        except subprocess.CalledProcessError:
            raise SystemExit(f"{pkg} is not installed: run bench/get_corpus.sh first")
        files += [Path(p) for p in listing.stdout.splitlines() if wanted.search(p) and Path(p).is_file()]
    return sorted(set(files))


def read_text(path: Path) -> str:
    data = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
    text = data.decode("utf-8", errors="replace")
    if ".htm" in path.name:
        text = html.unescape(_TAG.sub(" ", text))
    return text


def documents() -> list[tuple[str, str]]:
    """(path, text) of every documentation file, extracted once and cached."""
    if not CACHE.exists():
        DATA.mkdir(parents=True, exist_ok=True)
        tmp = CACHE.with_suffix(".tmp")
        with tmp.open("w") as f:
            for p in doc_files():
                text = read_text(p)
                if text.strip():
                    f.write(json.dumps([str(p), text]) + "\n")
        tmp.rename(CACHE)
    with CACHE.open() as f:
        return [tuple(json.loads(line)) for line in f]


def words() -> list[str]:
    out = []
    for _, text in documents():
        out += text.split()
    return out


def word_chunks(n: int, size: int = 500, stream: list[str] | None = None) -> list[str]:
    """n chunks of `size` words: consecutive when the text suffices, else overlapping windows."""
    stream = words() if stream is None else stream
    distinct = len(stream) // size
    stride = size if distinct >= n else max(1, (len(stream) - size) // n)
    return [" ".join(stream[i * stride:i * stride + size]) for i in range(n)]


if __name__ == "__main__":
    docs = documents()
    w = words()
    print(f"{len(docs):,} documents, {sum(len(t) for _, t in docs) / 1e6:.0f} MB of text, "
          f"{len(w):,} words, {len(w) // 500:,} distinct 500-word chunks")
