"""chunk_text on hard-wrapped prose at 16, 64 and 256 MB, beside semantic-text-splitter and, with
--baseline, another build of the package (an older one, say), all in the same run.

    bench/get_corpus.sh && bench/setup_peers.sh      # once, as root
    .venv/bin/python bench/bench_wrapped.py [--sizes 16,64,256] [--baseline DIR] [--cap 600]

The text: the corpus's paragraphs with their words reflowed into lines of at most 72 characters,
as plain-text books and mail are written. Only documents whose characters all lie below U+0100 are
taken, so the text is stored one byte per character, as English prose is. When the corpus is used
up it is reflowed again one column narrower, so no stretch of the text repeats. Every line ends in
a line feed, so a chunk's carried words, which the chunker joins with single blanks, occur nowhere
in the text: the case where each chunk's start was looked for through the rest of the text.

DIR holds a `vesk_retrieval` package folder (`pip install --no-deps --target DIR <checkout>`).
Each splitter chunks each size in a child process of its own, one thread; a child still running
after --cap seconds is stopped and shown as "> cap". The baseline's chunks must equal ours.
semantic-text-splitter counts characters, so it gets the text's characters per 500 (and 75)
words as its chunk size (and overlap).
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import corpus  # the script's own folder is first on sys.path

WIDTH = 72

# A child: chunks the text file and prints seconds, chunk count and a digest of the chunks.
CHILD = r"""
import hashlib, sys, time
kind, path, capacity, overlap = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with open(path, encoding="latin-1") as f:
    text = f.read()
if kind == "semantic-text-splitter":
    from semantic_text_splitter import TextSplitter
    split = TextSplitter(capacity, overlap=overlap).chunks
    digest = lambda chunks: ""
else:
    from vesk_retrieval import chunker
    split = chunker.chunk_text
    def digest(chunks):
        h = hashlib.sha1()
        for c in chunks:
            h.update(repr((c["text"], c["char_start"], c["line_start"])).encode("utf-8", "surrogatepass"))
        return h.hexdigest()
t = time.perf_counter()
chunks = split(text)
elapsed = time.perf_counter() - t
print(elapsed, len(chunks), digest(chunks))
"""


def reflow(words: list[str], width: int) -> str:
    lines, line = [], ""
    for w in words:
        if line and len(line) + 1 + len(w) > width:
            lines.append(line)
            line = w
        else:
            line = f"{line} {w}" if line else w
    lines.append(line)
    return "\n".join(lines)


def wrapped_text(size: int) -> Path:
    """A file of at least `size` bytes of hard-wrapped prose (Latin-1, one byte a character),
    built once into bench/data."""
    path = corpus.DATA / f"wrapped-{size}.txt"
    if path.exists():
        return path
    docs = [t for _, t in corpus.documents() if max(map(ord, t), default=0) < 0x100]
    out, total, width = [], 0, WIDTH
    while total < size:
        for text in docs:
            for para in re.split(r"\n\s*\n", text):
                words = para.split()
                if words:
                    out.append(reflow(words, width))
                    total += len(out[-1]) + 2
                    if total >= size:
                        break
            if total >= size:
                break
        width -= 1
    corpus.DATA.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_text("\n\n".join(out), encoding="latin-1")
    tmp.rename(path)
    return path


def run(kind: str, path: Path, capacity: int, overlap: int, cap: float, pythonpath: str | None):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    extra = [str(corpus.PEERS)] if kind == "semantic-text-splitter" else []
    if pythonpath:
        extra.insert(0, pythonpath)
    if extra:
        env["PYTHONPATH"] = os.pathsep.join(extra)
    cmd = corpus.pinned([sys.executable, "-c", CHILD, kind, str(path), str(capacity), str(overlap)], 1)
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=cap, check=True)
    except subprocess.TimeoutExpired:
        return None
    except subprocess.CalledProcessError as e:
        raise SystemExit(f"{kind} failed:\n{e.stderr}")
    seconds, chunks, digest = (done.stdout.split() + [""])[:3]
    return float(seconds), int(chunks), digest


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="16,64,256", help="megabytes of text, comma-separated")
    ap.add_argument("--baseline", help="a folder holding another build's vesk_retrieval package")
    ap.add_argument("--cap", type=float, default=600.0, help="seconds a child may take")
    args = ap.parse_args(argv)

    sizes = [int(float(s) * 1e6) for s in args.sizes.split(",")]
    paths = [wrapped_text(size) for size in sizes]
    sample = paths[0].read_text(encoding="latin-1")[:16_000_000]
    chars_per_word = len(sample) / max(1, len(sample.split()))
    capacity, overlap = round(500 * chars_per_word), round(75 * chars_per_word)
    have_peer = (corpus.PEERS / "semantic_text_splitter").exists()
    print(f"hard-wrapped prose, lines of at most {WIDTH} characters, one byte a character; "
          f"{chars_per_word:.2f} characters a word; one thread each")
    if not have_peer:
        print("semantic-text-splitter is not installed (bench/setup_peers.sh): left out")

    cols = ["MB", "chunks", "chunk_text s", "MB/s"]
    if args.baseline:
        cols += ["baseline s", "MB/s", "baseline / ours"]
    if have_peer:
        cols += ["semantic-text-splitter s", "MB/s"]
    print("\n| " + " | ".join(cols) + " |")
    print("|" + "---:|" * len(cols))
    for size, path in zip(sizes, paths):
        mb = path.stat().st_size / 1e6
        ours = run("ours", path, capacity, overlap, args.cap, None)
        if ours is None:
            raise SystemExit(f"chunk_text took more than {args.cap:.0f} s on {mb:.0f} MB")
        row = [f"{mb:.0f}", f"{ours[1]:,}", f"{ours[0]:.2f}", f"{mb / ours[0]:.1f}"]
        if args.baseline:
            base = run("baseline", path, capacity, overlap, args.cap, os.path.abspath(args.baseline))
            if base is None:
                row += [f"> {args.cap:.0f}", f"< {mb / args.cap:.2f}", f"> {args.cap / ours[0]:.0f}x"]
            else:
                if base[1:] != ours[1:]:
                    raise SystemExit(f"the baseline's chunks differ from ours on {mb:.0f} MB")
                row += [f"{base[0]:.2f}", f"{mb / base[0]:.1f}", f"{base[0] / ours[0]:.1f}x"]
        if have_peer:
            peer = run("semantic-text-splitter", path, capacity, overlap, args.cap, None)
            row += ["> cap", "-"] if peer is None else [f"{peer[0]:.2f}", f"{mb / peer[0]:.1f}"]
        print("| " + " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    main()
