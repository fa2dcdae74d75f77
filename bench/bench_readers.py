"""Office readers' throughput: readers.read_pdf (pages per second), read_docx and read_xlsx
(documents per second) beside the same libraries called from plain Python in the same way, on
corpora generated here, measured in one run. The ratio is the binding's overhead.

    .venv/bin/python bench/bench_readers.py [--pages 400] [--docs 60] [--repeat 3] [--baseline DIR]

The peers are a few lines each that walk pypdf, python-docx and openpyxl exactly as the readers do
and build the same text; each peer's text is checked against the reader's before timing.

With --baseline DIR (an earlier build of the package, `pip install --no-deps --target DIR`),
read_file over the same folder (the office files, --texts small text files and one delimited-text
and one JSON file of about 1 MB for every 50 of them) is timed with this
package and with the baseline, each in a child process of its own, their texts checked equal: what
opening every file through the check of what was opened costs.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

import docx
import openpyxl
import pypdf
from reportlab.pdfgen import canvas

from vesk_retrieval import readers

WORDS = ("archive index folder reader page table sheet text search record answer source citation "
         "paragraph heading value column row summary note").split()


def sentence(rng, n=12):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def make_pdf(path, pages, rng):
    c = canvas.Canvas(str(path))
    for _ in range(pages):
        for line in range(30):
            c.drawString(72, 750 - 22 * line, sentence(rng))
        c.showPage()
    c.save()


def make_docx(path, rng):
    d = docx.Document()
    for s in range(8):
        d.add_heading(sentence(rng, 4), level=1 + s % 3)
        for _ in range(6):
            d.add_paragraph(" ".join(sentence(rng) for _ in range(4)))
    t = d.add_table(rows=20, cols=4)
    for row in t.rows:
        for cell in row.cells:
            cell.text = rng.choice(WORDS)
    d.save(str(path))


def make_xlsx(path, rng):
    wb = openpyxl.Workbook()
    for s in range(3):
        ws = wb.active if s == 0 else wb.create_sheet()
        ws.title = f"Sheet{s}"
        for r in range(300):
            ws.append([rng.choice(WORDS), r, r * 0.5, sentence(rng, 5), None])
    wb.save(str(path))


# ---- the peers: the libraries walked from plain Python ----

def py_pdf(path):
    blocks = []
    for i, page in enumerate(pypdf.PdfReader(path).pages):
        t = page.extract_text() or ""
        if len(t.strip()) >= 20:
            blocks.append(f"[Page {i + 1}]\n{t}")
    return "\n\n".join(blocks), "pdf"


def py_docx(path):
    d = docx.Document(path)
    parts = []
    for p in d.paragraphs:
        t = p.text.strip()
        if not t:
            continue
        style = p.style  # looked up once: python-docx resolves it anew on every access
        name = style.name if style is not None else None
        if name and name.startswith("Heading"):
            level = name.replace("Heading ", "").strip()
            parts.append(("#" * int(level) if level.isdigit() else "#") + " " + t)
        else:
            parts.append(t)
    for table in d.tables:
        lines = []
        for row in table.rows:
            cells = [c.text.strip() for c in row.cells]
            if any(cells):
                lines.append(" | ".join(cells))
        if lines:
            parts.append("\n".join(lines))
    return "\n\n".join(parts), "docx"


def py_xlsx(path):
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    blocks = []
    for name in wb.sheetnames:
        lines = []
        for row in wb[name].iter_rows(values_only=True):
            cells = ["" if v is None else str(v) for v in row]
            if any(c.strip() for c in cells):
                lines.append(" | ".join(cells))
        if lines:
            blocks.append(f"[Sheet: {name}]\n" + "\n".join(lines))
    wb.close()
    return "\n\n".join(blocks), "xlsx"


def best_of(repeat, fn, files):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for f in files:
            fn(f)
        best = min(best, time.perf_counter() - t)
    return best


KINDS = (("txt", "files/s"), ("pdf", "files/s"), ("docx", "files/s"), ("xlsx", "files/s"),
         ("csv", "files/s"), ("json", "files/s"))


def measure_read_file(folder, repeat):
    """Child mode: best time of read_file over each kind of file in folder, and a digest of what
    it read (checked equal between the packages)."""
    from vesk_retrieval import readers as r
    for flag in ("HAS_OCR", "HAS_FLORENCE"):
        setattr(r, flag, False)
    out = {}
    for kind, _ in KINDS:
        files = sorted(str(p) for p in pathlib.Path(folder).glob(f"*.{kind}"))
        digest = hashlib.sha256("\0".join(r.read_file(f)[0] for f in files).encode()).hexdigest()
        out[kind] = (len(files), best_of(repeat, r.read_file, files), digest)
    print(json.dumps(out))


def before_after(folder, baseline, repeat, rounds=3):
    """(kind, unit, ours per s, baseline per s, ours / baseline time) of read_file over folder:
    the two packages' children alternate, `rounds` each, and each one's best time counts, so a
    change of the machine's load during the run falls on both."""
    def run(pythonpath):
        env = dict(os.environ)
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        done = subprocess.run([sys.executable, __file__, "--measure", folder, "--repeat", str(repeat)],
                              env=env, capture_output=True, text=True, check=True)
        return json.loads(done.stdout.splitlines()[-1])
    best = {}
    for _ in range(rounds):
        for who, path in (("ours", None), ("base", baseline)):
            for kind, (n, t, digest) in run(path).items():
                old = best.get((who, kind))
                best[(who, kind)] = (n, min(t, old[1]) if old else t, digest)
    rows = []
    for kind, unit in KINDS:
        (n, t_ours, d_ours), (_, t_base, d_base) = best[("ours", kind)], best[("base", kind)]
        assert d_ours == d_base, f"{kind}: the texts differ from the baseline's"
        rows.append((f"read_file .{kind}", unit, n / t_ours, n / t_base, t_ours / t_base))
    return rows


def make_texts(root, count, rng):
    for i in range(count):
        (root / f"t{i}.txt").write_text("\n\n".join(" ".join(sentence(rng) for _ in range(5))
                                                     for _ in range(12)))
    # files a library reads from a stream: delimited text and JSON of about 1 MB each
    for i in range(max(1, count // 50)):
        (root / f"c{i}.csv").write_text("".join(f"{j},{rng.choice(WORDS)},{sentence(rng, 4)},{j * 7 % 1000}\n"
                                                for j in range(20000)))
        (root / f"j{i}.json").write_text(json.dumps([{"id": j, "title": sentence(rng, 3), "body": sentence(rng)}
                                                     for j in range(8000)]))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", type=int, default=400, help="PDF pages (in files of 20 pages)")
    ap.add_argument("--docs", type=int, default=60, help="docx and xlsx documents of each kind")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the best counts")
    ap.add_argument("--texts", type=int, default=2000, help="small text files for --baseline")
    ap.add_argument("--baseline", metavar="DIR", help="an earlier build of the package to time read_file against")
    ap.add_argument("--rounds", type=int, default=3, help="children of each package for --baseline, alternating")
    ap.add_argument("--measure", metavar="FOLDER", help=argparse.SUPPRESS)  # the child's mode
    args = ap.parse_args(argv)
    if args.measure:
        return measure_read_file(args.measure, args.repeat)
    for flag in ("HAS_OCR", "HAS_FLORENCE"):  # text layers only, as the peers read them
        setattr(readers, flag, False)

    rng = random.Random(15)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        pdfs = [str(root / f"p{i}.pdf") for i in range(max(1, args.pages // 20))]
        for p in pdfs:
            make_pdf(p, 20, rng)
        docs = [str(root / f"d{i}.docx") for i in range(args.docs)]
        for d in docs:
            make_docx(d, rng)
        books = [str(root / f"b{i}.xlsx") for i in range(args.docs)]
        for b in books:
            make_xlsx(b, rng)

        rows = []
        for name, ours, peer, files, unit, per_file in (
                ("pdf", readers.read_pdf, py_pdf, pdfs, "pages/s", 20),
                ("docx", readers.read_docx, py_docx, docs, "docs/s", 1),
                ("xlsx", readers.read_xlsx, py_xlsx, books, "docs/s", 1)):
            for f in files[:3]:
                assert ours(f) == peer(f), f"{name}: the peer's text differs on {f}"
            t_ours = best_of(args.repeat, ours, files)
            t_peer = best_of(args.repeat, peer, files)
            n = len(files) * per_file
            rows.append((name, unit, n / t_ours, n / t_peer, t_ours / t_peer))
        if args.baseline:
            make_texts(root, args.texts, rng)
            against = before_after(str(root), args.baseline, args.repeat, args.rounds)

    print(f"{'format':8} {'unit':8} {'readers':>10} {'plain Python':>13} {'time ratio':>11}")
    for name, unit, ours, peer, ratio in rows:
        print(f"{name:8} {unit:8} {ours:10.1f} {peer:13.1f} {ratio:11.3f}")
    if args.baseline:
        print(f"\n{'read_file':15} {'unit':8} {'after':>10} {'before':>10} {'after / before time':>20}")
        for name, unit, ours, base, ratio in against:
            print(f"{name:15} {unit:8} {ours:10.1f} {base:10.1f} {ratio:20.3f}")


if __name__ == "__main__":
    main()
