"""chunk_text on hard-wrapped prose at 16, 64 and 256 MB, beside semantic-text-splitter and, with
--baseline, another build of the package (an older one, say), all in the same run.

    bench/get_corpus.sh && bench/setup_peers.sh      # once, as root
    .venv/bin/python bench/bench_wrapped.py [--sizes 16,64,256] [--baseline DIR] [--cap 600]
    .venv/bin/python bench/bench_wrapped.py --one-paragraph [--prose] [--sizes 8,32,128] [--baseline DIR]
    .venv/bin/python bench/bench_wrapped.py --alike [--sizes 0.512,2,8] [--baseline DIR]
    .venv/bin/python bench/bench_wrapped.py --line-after [--sizes 0.512,2,8] [--baseline DIR]
    .venv/bin/python bench/bench_wrapped.py --carried-far [--sizes 12.6,25.5,52,107] [--baseline DIR]

The text: the corpus's paragraphs with their words reflowed into lines of at most 72 characters,
as plain-text books and mail are written. Only documents whose characters all lie below U+0100 are
taken, so the text is stored one byte per character, as English prose is. When the corpus is used
up it is reflowed again one column narrower, so no stretch of the text repeats. Every line ends in
a line feed, so a chunk's carried words, which the chunker joins with single blanks, occur nowhere
in the text: the case where each chunk's start was looked for through the rest of the text.

--one-paragraph leaves the blank lines out: the whole text is one paragraph of hard-wrapped
sentences (a log, a book without paragraph breaks), which the chunker cuts into sentence pieces,
each looked for from the paragraph's start. The corpus's headings, lists and code then sit inside
that paragraph as they are (most of its text then lies in "sentences" longer than a chunk), and
its sentences that recur (notices, boilerplate) recur in it. --prose keeps only the corpus's
paragraphs that end a sentence and whose sentences have at most 60 words, so the paragraph is
made of sentences, as a book's is. A plain Python rendering also splits the same text at its sentence ends into pieces
of at most 500 words (no offsets, no lines, no names): what splitting alone costs in Python.

--alike needs no corpus: one paragraph of sentences of 601 words alike but for their last one,
"alpha alpha ... alpha w<n>.", each longer than a chunk, so each is a sentence piece of its own
whose every window occurs in every sentence: the shape that made the pieces' search quadratic.

--line-after needs no corpus either: paragraphs of 501 words alike but for their last one,
"alpha alpha ... alpha w<n>.", hard-wrapped as above, then one line of "alpha" as long as all of
them together. Each paragraph makes a chunk whose carried words, joined with single blanks, are
not where the paragraph stands; their inner words are at every place of the line: the shape that
made the search for the carried words walk the line for every chunk.

--carried-far needs no corpus: pairs of paragraphs of 420 words, "w<3k>x<i>" and "w<3k+1>x<i>",
hard-wrapped 8 words a line, each pair followed by a short paragraph "zq<k mod 10000>"; after them
the last 75 words of each pair's first paragraph on one line, then "zq " 1,333 times a pair. Each
first paragraph's carried words are found far on, in that line, and the short paragraph after the
pair, carried whole into the next chunk, is searched from there: it occurs nowhere after. The
shape that made that search scan the rest of the text for every chunk.

DIR holds a `vesk_retrieval` package folder (`pip install --no-deps --target DIR <checkout>`).
Each splitter chunks each size in a child process of its own, one thread; a child still running
after --cap seconds is stopped and shown as "> cap". The baseline's chunks must equal ours.
semantic-text-splitter counts characters, so it gets the text's characters per 500 (and 75)
words as its chunk size (and overlap). "Peak MB" is the child's largest resident set (VmHWM) less
what it held once the text was read and the splitter imported.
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

# A child: chunks the text file and prints seconds, chunk count, peak MB and a digest of the chunks.
CHILD = r"""
import hashlib, re, sys, time
kind, path, capacity, overlap = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with open(path, encoding="latin-1") as f:
    text = f.read()
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":")) / 1024
if kind == "semantic-text-splitter":
    from semantic_text_splitter import TextSplitter
    split = TextSplitter(capacity, overlap=overlap).chunks
    digest = lambda chunks: ""
elif kind == "python-split":
    sentence_end = re.compile(r"(?<=[.!?])\s+")
    def split(text):
        pieces, current, words = [], [], 0
        for sentence in sentence_end.split(text):
            n = len(sentence.split())
            if current and words + n > 500:
                pieces.append(" ".join(current))
                current, words = [], 0
            current.append(sentence)
            words += n
        if current:
            pieces.append(" ".join(current))
        return pieces
    digest = lambda chunks: ""
else:
    from vesk_retrieval import chunker
    split = chunker.chunk_text
    def digest(chunks):
        h = hashlib.sha1()
        for c in chunks:
            h.update(repr((c["text"], c["char_start"], c["line_start"])).encode("utf-8", "surrogatepass"))
        return h.hexdigest()
before = status("VmRSS")
t = time.perf_counter()
chunks = split(text)
elapsed = time.perf_counter() - t
print(elapsed, len(chunks), status("VmHWM") - before, digest(chunks))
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


SENTENCE_END = re.compile(r"(?<=[.!?])\s+")


def wrapped_text(size: int, one_paragraph: bool = False, prose: bool = False) -> Path:
    """A file of at least `size` bytes of hard-wrapped prose (Latin-1, one byte a character),
    built once into bench/data; without blank lines when `one_paragraph`; only the corpus's
    paragraphs that end a sentence and whose sentences have at most 60 words when `prose`."""
    name = ("one-" if one_paragraph else "") + ("prose-" if prose else "")
    path = corpus.DATA / f"wrapped-{name}{size}.txt"
    if path.exists():
        return path
    docs = [t for _, t in corpus.documents() if max(map(ord, t), default=0) < 0x100]
    out, total, width = [], 0, WIDTH
    while total < size:
        for text in docs:
            for para in re.split(r"\n\s*\n", text):
                words = para.split()
                if prose and (not para.rstrip().endswith((".", "!", "?")) or
                              any(len(s.split()) > 60 for s in SENTENCE_END.split(para.strip()))):
                    continue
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
    tmp.write_text(("\n" if one_paragraph else "\n\n").join(out), encoding="latin-1")
    tmp.rename(path)
    return path


def alike_text(size: int) -> Path:
    """One paragraph of at least `size` bytes: sentences alike but for their last word."""
    path = corpus.DATA / f"alike-{size}.txt"
    if path.exists():
        return path
    out, total, n = [], 0, 0
    while total < size:
        out.append("alpha " * 600 + f"w{n}. ")
        total += len(out[-1])
        n += 1
    corpus.DATA.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_text("".join(out), encoding="latin-1")
    tmp.rename(path)
    return path


def line_after_text(size: int) -> Path:
    """Hard-wrapped paragraphs alike but for their last word, then one line of their word: at
    least `size` bytes, half of them paragraphs."""
    path = corpus.DATA / f"line-after-{size}.txt"
    if path.exists():
        return path
    out, total, n = [], 0, 0
    while total < size // 2:
        out.append(reflow(["alpha"] * 500 + [f"w{n}."], WIDTH))
        total += len(out[-1]) + 2
        n += 1
    out.append(" ".join(["alpha"] * ((size - total) // 6 + 1)))
    corpus.DATA.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_text("\n\n".join(out), encoding="latin-1")
    tmp.rename(path)
    return path


def carried_far_text(size: int) -> Path:
    """Pairs of hard-wrapped paragraphs, each pair followed by a short paragraph, then the first
    paragraphs' last 75 words on one line and a line of "zq ": at least `size` bytes."""
    path = corpus.DATA / f"carried-far-{size}.txt"
    if path.exists():
        return path

    def lines(words):
        return "\n".join(" ".join(words[i:i + 8]) for i in range(0, len(words), 8))

    paragraphs, tails, total, k = [], [], 0, 0
    while total < size:
        first = [f"w{3 * k}x{i}" for i in range(420)]
        paragraphs += [lines(first), lines([f"w{3 * k + 1}x{i}" for i in range(420)]),
                       f"zq{k % 10000}"]
        tails += first[-75:]
        total += sum(len(p) + 2 for p in paragraphs[-3:]) + sum(len(w) + 1 for w in tails[-75:]) + 3999
        k += 1
    corpus.DATA.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_text("\n\n".join(paragraphs + [" ".join(tails), "zq " * (1333 * k)]), encoding="latin-1")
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
    seconds, chunks, peak, digest = (done.stdout.split() + [""])[:4]
    return float(seconds), int(chunks), digest, float(peak)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", help="megabytes of text, comma-separated (16,64,256; 8,32,128 "
                    "with --one-paragraph)")
    ap.add_argument("--one-paragraph", action="store_true", help="no blank lines: one paragraph")
    ap.add_argument("--prose", action="store_true",
                    help="only paragraphs that end a sentence, of sentences of at most 60 words")
    ap.add_argument("--alike", action="store_true",
                    help="one paragraph of sentences alike but for their last word (no corpus)")
    ap.add_argument("--line-after", action="store_true",
                    help="hard-wrapped paragraphs alike but for their last word, then one line of "
                    "their word (no corpus)")
    ap.add_argument("--carried-far", action="store_true",
                    help="hard-wrapped paragraphs whose carried words are found far on, each pair "
                    "followed by a short paragraph found nowhere after (no corpus)")
    ap.add_argument("--baseline", help="a folder holding another build's vesk_retrieval package")
    ap.add_argument("--cap", type=float, default=600.0, help="seconds a child may take")
    args = ap.parse_args(argv)

    args.one_paragraph |= args.alike
    sizes = args.sizes or ("0.512,2,8" if args.alike or args.line_after else
                           "12.6,25.5,52,107" if args.carried_far else
                           "8,32,128" if args.one_paragraph else "16,64,256")
    sizes = [int(float(s) * 1e6) for s in sizes.split(",")]
    paths = [alike_text(size) if args.alike else line_after_text(size) if args.line_after else
             carried_far_text(size) if args.carried_far else
             wrapped_text(size, args.one_paragraph, args.prose) for size in sizes]
    sample = paths[0].read_text(encoding="latin-1")[:16_000_000]
    chars_per_word = len(sample) / max(1, len(sample.split()))
    capacity, overlap = round(500 * chars_per_word), round(75 * chars_per_word)
    have_peer = (corpus.PEERS / "semantic_text_splitter").exists()
    if args.alike:
        print(f"one paragraph of sentences alike but for their last word, one byte a character; "
              f"{chars_per_word:.2f} characters a word; one thread each")
    elif args.carried_far:
        print(f"hard-wrapped paragraphs whose carried words are found far on, each pair followed by "
              f"a short paragraph found nowhere after, one byte a character; {chars_per_word:.2f} "
              "characters a word; one thread each")
    elif args.line_after:
        print(f"hard-wrapped paragraphs alike but for their last word, then one line of their word, "
              f"one byte a character; {chars_per_word:.2f} characters a word; one thread each")
    else:
        print(f"hard-wrapped prose{', one paragraph' if args.one_paragraph else ''}"
              f"{', sentences of at most 60 words' if args.prose else ''}, lines of at most "
              f"{WIDTH} characters, one byte a character; {chars_per_word:.2f} characters a word; "
              "one thread each")
    if not have_peer:
        print("semantic-text-splitter is not installed (bench/setup_peers.sh): left out")

    peers = (["baseline"] if args.baseline else []) + (["semantic-text-splitter"] if have_peer else [])
    peers += ["python-split"] if args.one_paragraph else []
    cols = ["MB", "chunks", "chunk_text s", "MB/s", "peak MB"]
    for peer in peers:
        cols += [f"{peer} s", "MB/s", "peak MB", f"{peer} / ours"]
    print("\n| " + " | ".join(cols) + " |")
    print("|" + "---:|" * len(cols))
    for size, path in zip(sizes, paths):
        mb = path.stat().st_size / 1e6
        ours = run("ours", path, capacity, overlap, args.cap, None)
        if ours is None:
            raise SystemExit(f"chunk_text took more than {args.cap:.0f} s on {mb:.0f} MB")
        row = [f"{mb:.{0 if mb >= 8 else 1}f}", f"{ours[1]:,}", f"{ours[0]:.2f}", f"{mb / ours[0]:.1f}", f"{ours[3]:.0f}"]
        for peer in peers:
            where = os.path.abspath(args.baseline) if peer == "baseline" else None
            theirs = run(peer, path, capacity, overlap, args.cap, where)
            if theirs is None:
                row += [f"> {args.cap:.0f}", f"< {mb / args.cap:.2f}", "-", f"> {args.cap / ours[0]:.0f}x"]
                continue
            if peer == "baseline" and theirs[1:3] != ours[1:3]:
                raise SystemExit(f"the baseline's chunks differ from ours on {mb:.0f} MB")
            row += [f"{theirs[0]:.2f}", f"{mb / theirs[0]:.1f}", f"{theirs[3]:.0f}",
                    f"{theirs[0] / ours[0]:.1f}x"]
        print("| " + " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    main()
