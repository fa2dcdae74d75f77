"""readers.read_docx's time on a large honest Word document: what the check of every member's real
expansion costs before python-docx opens the file, beside an earlier build of the package without
it (--baseline DIR, a folder holding a vesk_retrieval package, e.g. one copied from another
checkout's .venv). The document is generated: paragraphs of English-like sentences with headings,
a table, and pictures of noise (deflated, as Word stores them).

    .venv/bin/python bench/bench_office_package.py [--paragraphs 40000] [--baseline DIR]

Each reading runs in a child process of its own, alternating builds, best of --runs; the answers
of both builds are checked equal (length and digest).
"""

from __future__ import annotations

import argparse
import io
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

CHILD = textwrap.dedent("""
    import hashlib, json, sys, time
    from vesk_retrieval import readers
    t = time.perf_counter()
    text, status = readers.read_docx(sys.argv[1])
    secs = time.perf_counter() - t
    print(json.dumps({"secs": secs, "status": status, "chars": len(text),
                      "digest": hashlib.sha1(text.encode()).hexdigest()}))
""")


def make_docx(path: pathlib.Path, paragraphs: int) -> None:
    import docx
    from PIL import Image
    rng = random.Random(7)
    d = docx.Document()
    for i in range(paragraphs):
        if i % 50 == 0:
            d.add_heading(f"Section {i // 50}", level=1 + (i // 50) % 3)
        d.add_paragraph(" ".join(rng.choice(WORDS) for _ in range(40)) + ".")
    t = d.add_table(rows=200, cols=4)
    for r, row in enumerate(t.rows):
        for c, cell in enumerate(row.cells):
            cell.text = f"{rng.choice(WORDS)} {r}.{c}"
    for _ in range(4):
        buf = io.BytesIO()
        Image.frombytes("RGB", (800, 600), rng.randbytes(800 * 600 * 3)).save(buf, "PNG")
        buf.seek(0)
        d.add_picture(buf)
    d.save(str(path))


def run(path: pathlib.Path, baseline: str | None) -> dict:
    env = dict(os.environ)
    if baseline:
        env["PYTHONPATH"] = baseline
    out = subprocess.run([sys.executable, "-P", "-c", CHILD, str(path)], capture_output=True,
                         text=True, env=env, check=True)
    return json.loads(out.stdout)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--paragraphs", type=int, default=40000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--baseline")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "large.docx"
        make_docx(path, args.paragraphs)
        with zipfile.ZipFile(path) as z:
            expanded = sum(i.file_size for i in z.infolist())
        builds = [("read_docx", None)] + ([("before", args.baseline)] if args.baseline else [])
        best: dict[str, dict] = {}
        for _ in range(args.runs):
            for name, where in builds:
                got = run(path, where)
                if name not in best or got["secs"] < best[name]["secs"]:
                    best[name] = got
        if args.baseline:
            a, b = best["read_docx"], best["before"]
            assert (a["chars"], a["digest"], a["status"]) == (b["chars"], b["digest"], b["status"])
        print(f"file {path.stat().st_size / 1e6:.1f} MB, members expand to {expanded / 1e6:.1f} MB")
        print("| build | status | chars | s |")
        print("|---|---|---:|---:|")
        for name, _ in builds:
            g = best[name]
            print(f"| {name} | {g['status']} | {g['chars']:,} | {g['secs']:.2f} |")


if __name__ == "__main__":
    main()
