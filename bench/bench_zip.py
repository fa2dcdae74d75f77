"""readers.read_zip's peak memory and time: an archive of 4 text members of 60 MB each (within
the 256 MiB total) and one of 5 (past it), beside Python's zipfile reading the same archives as
the reader is documented to (each text member read whole, decoded with replacement, the blocks
joined), and optionally beside an earlier build of the package (--baseline DIR, a folder holding
a vesk_retrieval package, e.g. one copied from another checkout's .venv).

    .venv/bin/python bench/bench_zip.py [--mb 60] [--baseline DIR]

Each reading runs in a child process of its own; "peak MB" is how far the child's largest
resident set grew during the call (ru_maxrss), so it counts what C++ holds as well as Python. The
texts of ours, the baseline and the peer are checked equal (length and digest) on the archive
within the limits.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import textwrap
import zipfile

WORDS = ("archive index folder reader page table sheet text search record answer source citation "
         "paragraph heading value column row summary note").split()
MB = 1_000_000

CHILD = textwrap.dedent("""
    import hashlib, json, resource, sys, time, zipfile
    which, path = sys.argv[1], sys.argv[2]

    def peer(path):
        blocks = []
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                name = info.filename
                if name.endswith("/") or not name.lower().endswith(".txt"):
                    continue
                content = z.read(name).decode("utf-8", "replace")
                if content.strip():
                    blocks.append(f"[{name}]\\n{content}")
        return "\\n\\n".join(blocks), "zip"

    if which == "zipfile":
        read = peer
    else:
        from vesk_retrieval import readers
        read = readers.read_zip
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t = time.perf_counter()
    text, status = read(path)
    secs = time.perf_counter() - t
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"secs": secs, "peak_mb": grown / 1024, "status": status[:60],
                      "chars": len(text), "digest": hashlib.sha1(text.encode()).hexdigest()}))
""")


def write_archive(path, members, mb, seed=7):
    """`members` text members of `mb` MB each: 1 MB blocks of sentences, deflated."""
    rng = random.Random(seed)
    blocks = []
    for _ in range(8):
        s = []
        while sum(map(len, s)) < MB:
            s.append(" ".join(rng.choice(WORDS) for _ in range(12)).capitalize() + ".\n")
        blocks.append("".join(s).encode()[:MB])
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for m in range(members):
            with z.open(f"part{m}.txt", "w") as f:
                for i in range(mb):
                    f.write(blocks[(i + m) % len(blocks)])
    return path


def run(which, path, baseline=None):
    env = dict(os.environ)
    if which == "before":
        env["PYTHONPATH"] = baseline
    out = subprocess.run([sys.executable, "-c", CHILD, which, str(path)], capture_output=True,
                         text=True, env=env, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=60)
    ap.add_argument("--baseline", help="folder holding an earlier vesk_retrieval package")
    args = ap.parse_args()
    readers = ["read_zip"] + (["before"] if args.baseline else []) + ["zipfile"]
    with tempfile.TemporaryDirectory() as d:
        cases = [(f"4 x {args.mb} MB", write_archive(pathlib.Path(d) / "in.zip", 4, args.mb)),
                 (f"5 x {args.mb} MB", write_archive(pathlib.Path(d) / "past.zip", 5, args.mb))]
        print("| archive | reader | status | MB of text | s | peak MB |")
        print("|---|---|---|---:|---:|---:|")
        for label, path in cases:
            got = {r: run(r, path, args.baseline) for r in readers}
            if label.startswith("4"):
                digests = {(g["chars"], g["digest"]) for g in got.values()}
                assert len(digests) == 1, got
            for r, g in got.items():
                print(f"| {label} | {r} | {g['status']} | {g['chars'] / MB:.0f} | {g['secs']:.2f} "
                      f"| {g['peak_mb']:.0f} |")

if __name__ == "__main__":
    main()
