"""Benchmark corpora, from Debian documentation packages (bench/get_corpus.sh installs them).

Chunker and engine benchmarks: the plain text of every document is extracted once into
bench/data/docs.jsonl (path, text) and reused. `word_chunks(n)` cuts the word stream into ~500-word
chunks; when the documentation holds fewer than n distinct chunks, windows start every `stride`
words instead (overlapping chunks, as a chunker with overlap makes them), so large sizes stay real
text without exact duplicates.

Ingest benchmark: `build_tree` lays the HTML, text and Markdown files of the ingest packages out as
one folder tree (hard links, or copies across file systems); with a size it adds further copies
under new folder names until the tree's extracted text reaches that size:

    .venv/bin/python bench/corpus.py                         # statistics of the text corpus
    .venv/bin/python bench/corpus.py --tree DIR --size 1G    # a folder of 1 GB of extracted text
"""

from __future__ import annotations

import argparse
import gzip
import html
import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
CACHE = DATA / "docs.jsonl"
SIZES = DATA / "ingest_sizes.json"  # {path: bytes of extracted text}, filled on first need
# bench/setup_peers.sh installs the peers here; appended, so the project's own packages win
PEERS = HERE / ".peers"
if PEERS.is_dir() and str(PEERS) not in sys.path:
    sys.path.append(str(PEERS))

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
# the ingest benchmark's documents: every file of these packages with one of these suffixes
INGEST_PACKAGES = ["rust-doc", "python3.11-doc", "libboost1.74-doc", "postgresql-doc-15", "git-doc",
                   "sqlite3-doc", "debian-reference-en", "python-scipy-doc", "libstdc++-12-doc",
                   "erlang-doc", "openjdk-17-doc"]
INGEST_SUFFIXES = (".html", ".htm", ".txt", ".md")

_TAG = re.compile(r"<(script|style)[^>]*>.*?</\1>|<[^>]+>", re.S | re.I)


def package_files(pkg: str) -> list[str]:
    try:
        listing = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        raise SystemExit(f"{pkg} is not installed: run bench/get_corpus.sh first")
    return listing.stdout.splitlines()


def doc_files() -> list[Path]:
    files = []
    for pkg, wanted in PACKAGES.items():
        files += [Path(p) for p in package_files(pkg) if wanted.search(p) and Path(p).is_file()]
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


def pinned(cmd: list[str], cores: int) -> list[str]:
    """cmd run in a process pinned (os.sched_setaffinity, before it execs) to the first `cores`
    cores this process may use: whatever starts there, threads included, uses only those."""
    allowed = sorted(os.sched_getaffinity(0))[:cores]
    launcher = "import os, sys; os.sched_setaffinity(0, %r); os.execv(sys.argv[1], sys.argv[1:])" % allowed
    return [sys.executable, "-c", launcher, *cmd]


def run_pinned(cmd: list[str], cores: int) -> dict:
    """The JSON object that cmd, run pinned to `cores` cores (see pinned), prints as its last line."""
    done = subprocess.run(pinned(cmd, cores), capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"{' '.join(cmd)} on {cores} core(s) failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def edge_write_seconds(db) -> float:
    """The co-occurrence graph's edge write again, timed as the build writes: its rows in write
    order, with the same statement through the same connection, into a fresh table of the same
    schema whose term1 index is made after the insert."""
    import time

    rows = db.execute("SELECT term1, term2, pmi FROM cooccurrence ORDER BY rowid").fetchall()
    db.execute("CREATE TABLE edges_again (term1 TEXT NOT NULL, term2 TEXT NOT NULL, "
               "pmi REAL NOT NULL, PRIMARY KEY (term1, term2))")
    db.commit()
    t = time.perf_counter()
    db.executemany("INSERT OR REPLACE INTO edges_again (term1, term2, pmi) VALUES (?, ?, ?)", rows)
    db.execute("CREATE INDEX idx_edges_again_term1 ON edges_again (term1)")
    db.commit()
    return time.perf_counter() - t


# ---- the ingest tree ----

# The pure-Python extraction, step by step as the package's readers define it: strict UTF-8 with a
# Latin-1 fallback and universal newlines; HTML without script and style blocks, tags as blanks,
# references decoded, whitespace runs as one blank.
_SCRIPT_STYLE = re.compile(r"<(script|style)[^>]*>.*?</\1>", re.S | re.I)
_ANY_TAG = re.compile(r"<[^>]+>")
_SPACES = re.compile(r"\s+")


def py_read(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except UnicodeDecodeError:
        with open(path, encoding="latin-1") as f:
            return f.read()


def py_strip_html(text: str) -> str:
    text = _ANY_TAG.sub(" ", _SCRIPT_STYLE.sub("", text))
    return _SPACES.sub(" ", html.unescape(text)).strip()


def py_extract(path: str) -> str:
    text = py_read(path)
    return py_strip_html(text) if path.lower().endswith((".html", ".htm")) and text else text


def ingest_files() -> list[str]:
    """The ingest packages' documents, in package order, then dpkg's. Files under folders that the
    folder walk passes over (SKIP_DIRS, dot folders) stay out, so every pipeline sees the same."""
    from vesk_retrieval.chunker import SKIP_DIRS

    files, seen = [], set()
    for pkg in INGEST_PACKAGES:
        for p in package_files(pkg):
            parts = Path(p).parts[:-1]
            if (not p.lower().endswith(INGEST_SUFFIXES) or not os.path.isfile(p) or p in seen
                    or any(d in SKIP_DIRS or d.startswith(".") for d in parts)):
                continue
            seen.add(p)
            files.append(p)
    return files


def _text_bytes(path: str) -> int:
    return len(py_extract(path).encode("utf-8", "surrogatepass"))


def extracted_sizes(files: list[str]) -> dict[str, int]:
    """Bytes of extracted text (UTF-8) per file, computed once on all cores and cached."""
    sizes = json.loads(SIZES.read_text()) if SIZES.exists() else {}
    missing = [p for p in files if p not in sizes]
    if missing:
        with ProcessPoolExecutor() as pool:
            sizes.update(zip(missing, pool.map(_text_bytes, missing, chunksize=64)))
        DATA.mkdir(parents=True, exist_ok=True)
        SIZES.write_text(json.dumps(sizes))
    return {p: sizes[p] for p in files}


def parse_size(text: str) -> int:
    """'1G', '300M', '50k' or a number of bytes."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)\s*([kKmMgG]?)[bB]?", text.strip())
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}")
    return int(float(m.group(1)) * {"": 1, "k": 1e3, "m": 1e6, "g": 1e9}[m.group(2).lower()])


def build_tree(root: Path, size: int | None = None, limit_files: int = 0) -> dict:
    """Lay the ingest documents (or an even sample of limit_files of them) out under root, copy k
    of a file at root/c<k>/<its path>, and return {files, disk_bytes, text_bytes}. Without a size:
    each document once. A tree already built with the same settings is reused."""
    files = ingest_files()
    if limit_files:  # an even sample of every package
        files = files[:: max(1, len(files) // limit_files)][:limit_files]
    manifest = root.parent / f"{root.name}.json"  # beside the tree: no walk may meet it
    settings = {"size": size, "limit_files": limit_files, "sources": len(files)}
    if manifest.exists():
        info = json.loads(manifest.read_text())
        if info.get("settings") == settings:
            return info
    if root.exists():
        shutil.rmtree(root)
    manifest.unlink(missing_ok=True)
    sizes = extracted_sizes(files)
    if size is None or not files:
        chosen = [(0, p) for p in files]
    else:
        if not any(sizes.values()):
            raise SystemExit("the documents hold no text")
        chosen, total, copy = [], 0, 0
        while total < size:
            for p in files:
                chosen.append((copy, p))
                total += sizes[p]
                if total >= size:
                    break
            copy += 1
    disk = 0
    for copy, p in chosen:
        dest = root / f"c{copy}" / p.lstrip("/")
        dest.parent.mkdir(parents=True, exist_ok=True)
        src = os.path.realpath(p)  # a link in the package: its target's content under this name
        try:
            os.link(src, dest)
        except OSError:
            shutil.copyfile(src, dest)
        disk += dest.stat().st_size
    info = {"settings": settings, "files": len(chosen), "disk_bytes": disk,
            "text_bytes": sum(sizes[p] for _, p in chosen)}
    manifest.write_text(json.dumps(info))
    return info


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tree", type=Path, help="lay the ingest documents out as a folder tree here")
    ap.add_argument("--size", type=parse_size, help="with --tree: copies until this much extracted text")
    ap.add_argument("--limit-files", type=int, default=0, help="with --tree: only the first N documents")
    args = ap.parse_args(argv)
    if args.tree:
        info = build_tree(args.tree, args.size, args.limit_files)
        print(f"{args.tree}: {info['files']:,} files, {info['disk_bytes'] / 1e6:,.0f} MB on disk, "
              f"{info['text_bytes'] / 1e6:,.0f} MB of extracted text")
        return
    docs = documents()
    w = words()
    print(f"{len(docs):,} documents, {sum(len(t) for _, t in docs) / 1e6:.0f} MB of text, "
          f"{len(w):,} words, {len(w) // 500:,} distinct 500-word chunks")


if __name__ == "__main__":
    main()


# ---- many-word and local trees (no documentation packages needed) ----

def zipf_words(vocabulary: int) -> list[str]:
    """vocabulary distinct letter-only words (the stemmer keeps them apart: each ends in a vowel
    after a consonant pair the suffix rules do not strip)."""
    consonants, vowels = "bdfgklmnprstvz", "aeiou"
    syllables = [c + v for c in consonants for v in vowels]  # 70
    words = []
    for i in range(vocabulary):
        w, n = [], i
        while True:
            w.append(syllables[n % len(syllables)])
            n //= len(syllables)
            if n == 0:
                break
        words.append("".join(w) + "k" + vowels[i % 5])
    return words


def build_zipf_tree(root: Path, size: int, vocabulary: int = 300_000, seed: int = 1) -> dict:
    """A folder of text files of about 1 MB each, size bytes in all, of sentences whose words are
    drawn from a Zipf distribution (exponent 1) over vocabulary words: prose with a very large
    vocabulary, where the co-occurrence graph meets the most distinct pairs. Reused when built
    with the same settings."""
    import numpy as np

    manifest = root.parent / f"{root.name}.json"
    settings = {"zipf": size, "vocabulary": vocabulary, "seed": seed}
    if manifest.exists() and json.loads(manifest.read_text()).get("settings") == settings:
        return json.loads(manifest.read_text())
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    words = np.array(zipf_words(vocabulary))
    p = 1.0 / np.arange(1, vocabulary + 1)
    p /= p.sum()
    rng = np.random.default_rng(seed)
    written, files = 0, 0
    while written < size:
        ids = rng.choice(vocabulary, size=150_000, p=p)
        picked = words[ids]
        sentences = [" ".join(picked[i:i + 12]).capitalize() + "." for i in range(0, len(picked), 12)]
        paragraphs = ["\n".join(sentences[i:i + 6]) for i in range(0, len(sentences), 6)]
        text = "\n\n".join(paragraphs) + "\n"
        folder = root / f"d{files // 100:03}"
        folder.mkdir(exist_ok=True)
        (folder / f"f{files:05}.txt").write_text(text)
        written += len(text.encode())
        files += 1
    info = {"settings": settings, "files": files, "disk_bytes": written, "text_bytes": written}
    manifest.write_text(json.dumps(info))
    return info


def build_local_tree(root: Path, sources: list[str], size: int | None = None) -> dict:
    """Real text found on this machine without the documentation packages: the .txt, .md, .rst,
    .py, .h and .cpp files (and the gzipped plain text, unpacked) under sources, copied under root
    until size bytes (all of them without a size). Reused when built with the same settings."""
    manifest = root.parent / f"{root.name}.json"
    settings = {"local": sources, "size": size}
    if manifest.exists() and json.loads(manifest.read_text()).get("settings") == settings:
        return json.loads(manifest.read_text())
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    suffixes = {".txt", ".md", ".rst", ".py", ".h", ".cpp", ".c"}
    written = files = 0
    for source in sources:
        for dirpath, dirnames, names in os.walk(source):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d not in ("build", "data"))
            for name in sorted(names):
                path = Path(dirpath) / name
                try:
                    if name.endswith(".gz") and Path(name[:-3]).suffix in ("", ".txt"):
                        data = gzip.decompress(path.read_bytes())
                        name = name[:-3] + ".txt"
                    elif path.suffix in suffixes and path.is_file():
                        data = path.read_bytes()
                    else:
                        continue
                    text = data.decode("utf-8")
                except (OSError, UnicodeDecodeError, EOFError, gzip.BadGzipFile):
                    continue
                if not text.strip():
                    continue
                out = root / f"s{files // 500:04}" / name
                out.parent.mkdir(exist_ok=True)
                out.write_text(text)
                written += len(text.encode())
                files += 1
                if size and written >= size:
                    break
            if size and written >= size:
                break
    info = {"settings": settings, "files": files, "disk_bytes": written, "text_bytes": written}
    manifest.write_text(json.dumps(info))
    return info


def named_tree(spec: str) -> tuple[Path, dict]:
    """The tree a benchmark's --tree names: zipf:SIZE (build_zipf_tree), local:SIZE
    (build_local_tree over /usr/share/doc and this repository), or debian:SIZE|all (build_tree)."""
    kind, _, size = spec.partition(":")
    if kind == "zipf":
        root = DATA / f"zipf-{size}"
        return root, build_zipf_tree(root, parse_size(size))
    if kind == "local":
        root = DATA / f"local-{size or 'all'}"
        return root, build_local_tree(root, ["/usr/share/doc", str(HERE.parent)], parse_size(size) if size else None)
    root = DATA / ("tree-all" if size in ("", "all") else f"tree-{parse_size(size) // 10**6}M")
    return root, build_tree(root, None if size in ("", "all") else parse_size(size))
