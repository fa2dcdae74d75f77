"""Office readers on inputs built to take the machine: what they cost is bounded by what the
file holds, and what they give is otherwise what the plain reading gives."""

import csv
import random
import subprocess
import sys

import pytest

from vesk_retrieval import readers

docx = pytest.importorskip("docx")


# ---------------------------------------------------------------------------------------------
# Word: python-docx searches the style table for every paragraph's style

def test_docx_styles_are_looked_up_once_per_style(tmp_path, monkeypatch):
    styles = [None, "Heading 1", "Heading 3", "Title", "Heading 1"]
    d = docx.Document()
    for i in range(300):
        d.add_paragraph(f"p{i}", style=styles[i % len(styles)])
    path = tmp_path / "long.docx"
    d.save(str(path))
    expected = "\n\n".join({"Heading 1": "# ", "Heading 3": "### "}.get(styles[i % 5], "") + f"p{i}"
                           for i in range(300))

    from docx.parts.document import DocumentPart
    asked = []
    get_style = DocumentPart.get_style
    monkeypatch.setattr(DocumentPart, "get_style",
                        lambda self, style_id, kind: asked.append(style_id) or get_style(self, style_id, kind))
    assert readers.read_docx(str(path)) == (expected, "docx")
    assert len(asked) == 4 and set(asked) == {None, "Heading1", "Heading3", "Title"}


# ---------------------------------------------------------------------------------------------
# spreadsheets: the library pads every row to the width the sheet declares

openpyxl = pytest.importorskip("openpyxl")


def test_xlsx_with_a_far_cell_pads_its_other_rows_to_the_cap(tmp_path):
    """One cell in the last column (XFD) makes the sheet 16,384 columns wide: 20 KB that used to
    read as 98 MB of separators."""
    wb = openpyxl.Workbook()
    ws = wb.active
    for i in range(1, 2001):
        ws.cell(row=i, column=1, value=f"v{i}")
    ws["XFD1"] = "far"
    path = tmp_path / "far.xlsx"
    wb.save(str(path))
    assert path.stat().st_size < 40_000
    lines = ["v1" + " | " * 16383 + "far"] + [f"v{i}" + " | " * 255 for i in range(2, 2001)]
    assert readers._XLSX_MAX_PADDED_COLUMNS == 256
    assert readers.read_xlsx(str(path)) == ("[Sheet: Sheet]\n" + "\n".join(lines), "xlsx")


@pytest.mark.parametrize("cap", [256, None], ids=["default-cap", "no-cap"])
def test_xlsx_with_one_far_value_a_row_reads_as_it_stands(tmp_path, monkeypatch, cap):
    """A value in the last column of every row: its empty cells come before the value, where the
    padding cap does not reach, and are written as they stand. What bounds them is the text budget
    (test_readers_budget.py): 2,000 such rows (16 KB) read as 98 million characters before it."""
    wb = openpyxl.Workbook()
    for i in range(1, 51):
        wb.active.cell(row=i, column=16384, value=f"v{i}")
    path = tmp_path / "far-rows.xlsx"
    wb.save(str(path))
    monkeypatch.setattr(readers, "_XLSX_MAX_PADDED_COLUMNS", cap)
    lines = [" | " * 16383 + f"v{i}" for i in range(1, 51)]
    assert readers.read_file(str(path)) == ("[Sheet: Sheet]\n" + "\n".join(lines), "xlsx")


@pytest.mark.parametrize("cap, lines", [
    (None, ["a |  |  |  |  |  |  |  |  | x", "b |  |  |  |  |  |  |  |  | "]),
    (20, ["a |  |  |  |  |  |  |  |  | x", "b |  |  |  |  |  |  |  |  | "]),
    (3, ["a |  |  |  |  |  |  |  |  | x", "b |  | "]),
    (0, ["a |  |  |  |  |  |  |  |  | x", "b"]),
], ids=["no-cap", "above-the-width", "below-the-width", "zero"])
def test_xlsx_padding_follows_the_setting(tmp_path, monkeypatch, cap, lines):
    wb = openpyxl.Workbook()
    wb.active.append(["a"] + [None] * 8 + ["x"])
    wb.active.append(["b"])
    path = tmp_path / "ten.xlsx"
    wb.save(str(path))
    monkeypatch.setattr(readers, "_XLSX_MAX_PADDED_COLUMNS", cap)
    assert readers.read_xlsx(str(path)) == ("[Sheet: Sheet]\n" + "\n".join(lines), "xlsx")


@pytest.mark.parametrize("cap", [-1, 2.5, "10"])
def test_xlsx_padding_setting_must_be_a_count(tmp_path, monkeypatch, cap):
    wb = openpyxl.Workbook()
    wb.active.append(["a"])
    path = tmp_path / "one.xlsx"
    wb.save(str(path))
    monkeypatch.setattr(readers, "_XLSX_MAX_PADDED_COLUMNS", cap)
    with pytest.raises(ValueError, match="_XLSX_MAX_PADDED_COLUMNS"):
        readers.read_xlsx(str(path))


# ---------------------------------------------------------------------------------------------
# delimited text: the delimiter is the one csv.Sniffer names, found without its backtracking

def sniffed_read(path):
    """read_csv_file's answer written out with csv.Sniffer and csv.reader."""
    with open(path, encoding="utf-8", errors="replace") as f:
        sample = f.read(4096)
    try:
        delimiter = csv.Sniffer().sniff(sample).delimiter
    except csv.Error:
        delimiter = "\t" if path.suffix.lower() == ".tsv" else ","
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            rows = list(csv.reader(f, delimiter=delimiter))
    except (csv.Error, ValueError) as e:  # a quote named as the delimiter
        return "", f"csv_error: {e}"
    if not rows:
        return "", "csv_empty"
    return "\n".join(" | ".join(r) for r in rows if any(c.strip() for c in r)), "csv"


PIECES = ["a", "b", "1", "é", "_", ",", ";", "\t", " ", ":", "|", '"', "'", "\n", "\n", "x y",
          '"q"', "'s'", ", ", "€", "\u00a0", "-", "."]


def random_samples(rnd):
    """Scraps of quotes, delimiters and words, then tables of one delimiter with some noise."""
    for _ in range(1500):
        yield "".join(rnd.choice(PIECES) for _ in range(rnd.randint(0, 40)))
    for _ in range(300):
        delimiter, width = rnd.choice([",", ";", "\t", "|", " ", ":", "-"]), rnd.randint(1, 6)
        rows = [[rnd.choice(["a", "12", "3.5", "x y", "'q'", "c;d", "", "1,2"])
                 for _ in range(width if rnd.random() < 0.85 else rnd.randint(1, 8))]
                for _ in range(rnd.randint(1, 40))]
        yield "\n".join(delimiter.join(r) for r in rows)


def test_csv_delimiter_is_what_the_sniffer_names(tmp_path):
    rnd = random.Random(8109)
    for i, sample in enumerate(random_samples(rnd)):
        path = tmp_path / ("t.tsv" if i % 3 == 0 else "t.csv")
        path.write_text(sample, encoding="utf-8")
        assert readers.read_csv_file(str(path)) == sniffed_read(path), repr(sample)


def test_csv_sample_the_sniffer_backtracks_on_is_read_at_once(tmp_path):
    # csv.Sniffer's check for doubled quotes backtracks over a run of quotes: 100 take it half
    # a second, 400 a few minutes, 2,000 years. The delimiter its first pattern finds is a comma.
    path = tmp_path / "quotes.csv"
    path.write_text(',"a",\n' + '"' * 2000 + "x\n")
    with open(path) as f:
        want = "\n".join(" | ".join(r) for r in csv.reader(f, delimiter=","))
    child = "import sys; from vesk_retrieval import readers; print(repr(readers.read_csv_file(sys.argv[1])))"
    out = subprocess.run([sys.executable, "-P", "-c", child, str(path)],
                         capture_output=True, text=True, timeout=60)  # a hang guard only
    assert out.stdout == repr((want, "csv")) + "\n", out.stderr
