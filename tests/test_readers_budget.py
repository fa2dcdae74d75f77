"""The text budget of a read: every reader gives at most TEXT_BUDGET_FLOOR characters, or
TEXT_BUDGET_PER_BYTE times its file's bytes when that is more, counted while the text is made.
Small files built to repeat one piece of text many times (a shared string, a spanning cell, a
spine, a slide id, aliases, entities, a deep key path) end with a status naming the budget, or
with text up to it where the format cuts its text (a sheet, an mbox); ordinary sparse sheets read
as the rendering gives them; a deep key path costs memory once, not once per level."""

import json
import re
import subprocess
import sys
import textwrap
import zipfile

import pytest

from vesk_retrieval import readers

docx = pytest.importorskip("docx")
openpyxl = pytest.importorskip("openpyxl")
pptx = pytest.importorskip("pptx")
from odf import opendocument, text as odftext  # noqa: E402

FLOOR, PER_BYTE = 200_000, 4  # the settings the hostile files are read under


def budget_of(path):
    return max(FLOOR, PER_BYTE * path.stat().st_size)


def marker(budget):
    return f"[...truncated at the text budget of {budget} characters]"


def refused(fmt, budget):
    return ("", f"{fmt}_error: text passes the budget of {budget} characters")


# ---------------------------------------------------------------------------------------------
# builders of small files that repeat one piece of text many times

def rezip(path, edits):
    """The package at `path` written again with each member named in `edits` (name -> a function
    of its text) changed by it."""
    with zipfile.ZipFile(path) as z:
        members = [(i.filename, z.read(i)) for i in z.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, edits[name](data.decode()) if name in edits else data)
    return path


def repeated(tag, times, rewrite):
    """An edit: the first element `tag` of a part repeated `times` times, the i-th rewritten by
    rewrite(element, i)."""
    def edit(text):
        one = re.search(f"<{tag} [^>]*/>", text).group(0)
        return text.replace(one, "".join(rewrite(one, i) for i in range(times)))
    return edit


def xlsx_shared_string(path, size=64 << 10):
    """One shared string of `size` characters referenced by 256 cells of one row: the file holds
    it once, the row gives it 256 times (16.8 million characters by default)."""
    wb = openpyxl.Workbook()
    wb.active["A1"] = "placeholder"
    wb.save(path)
    cells = "".join(f'<c r="{openpyxl.utils.get_column_letter(i)}1" t="s"><v>0</v></c>' for i in range(1, 257))
    rezip(path, {
        "xl/worksheets/sheet1.xml": lambda text: re.sub(
            r"<sheetData>.*</sheetData>", f'<sheetData><row r="1">{cells}</row></sheetData>', text
        ).replace('<dimension ref="A1:A1"/>', '<dimension ref="A1:IV1"/>'),
        "[Content_Types].xml": lambda text: text.replace("</Types>", (
            '<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')),
        "xl/_rels/workbook.xml.rels": lambda text: text.replace("</Relationships>", (
            '<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
            'relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>')),
    })
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/sharedStrings.xml", '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                   f'count="256" uniqueCount="1"><si><t>{"a" * size}</t></si></sst>')
    return path


def xlsx_far_value_rows(path):
    """A value in column IV (the 256th) of each of 5,000 rows: 766 characters a row."""
    wb = openpyxl.Workbook()
    for i in range(1, 5001):
        wb.active.cell(row=i, column=256, value="v")
    wb.save(path)
    return path


def xlsx_sheet_entries(path, entries=200):
    """`entries` sheets of the workbook all naming one worksheet part of 150 rows of 1,200 characters."""
    wb = openpyxl.Workbook()
    for i in range(1, 151):
        wb.active.cell(row=i, column=1, value=f"r{i}")
        wb.active.cell(row=i, column=400, value="x")
    wb.save(path)
    return rezip(path, {"xl/workbook.xml": repeated("sheet", entries, lambda one, i: re.sub(
        r'sheetId="\d+"', f'sheetId="{i + 1}"', re.sub(r'name="[^"]*"', f'name="S{i}"', one)))})


def docx_spanning_cell(path):
    """A table cell spanning 10,000 grid columns, its 2,000 characters repeated for each."""
    d = docx.Document()
    t = d.add_table(rows=1, cols=1)
    t.cell(0, 0).text = "w" * 2000
    d.save(path)
    grid = "<w:tblGrid>" + '<w:gridCol w:w="1"/>' * 10000 + "</w:tblGrid>"
    return rezip(path, {"word/document.xml": lambda text: re.sub(
        r"<w:tcPr>", '<w:tcPr><w:gridSpan w:val="10000"/>',
        re.sub(r"<w:tblGrid>.*?</w:tblGrid>", grid, text, flags=re.S), count=1)})


def pptx_slide_ids(path, ids=1000):
    """`ids` slide ids of the presentation all naming one slide of 2,000 characters."""
    p = pptx.Presentation()
    s = p.slides.add_slide(p.slide_layouts[5])
    s.shapes.title.text = "t" * 2000
    p.save(path)
    return rezip(path, {"ppt/presentation.xml": repeated(
        "p:sldId", ids, lambda one, i: re.sub(r'id="\d+"', f'id="{256 + i}"', one, count=1))})


def epub_spine(path, times=2000):
    """A spine naming one chapter of 10,000 characters `times` times."""
    opf = ('<package xmlns="http://www.idpf.org/2007/opf"><manifest>'
           '<item id="c" href="c.xhtml" media-type="application/xhtml+xml"/></manifest><spine>'
           + '<itemref idref="c"/>' * times + "</spine></package>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("content.opf", opf)
        z.writestr("c.xhtml", "<html><body><p>" + "chapter " * 1250 + "</p></body></html>")
    return path


def odt_nested_notes(path, depth=200):
    """Paragraphs nested through footnotes, each level's text given at every level above it."""
    doc = opendocument.OpenDocumentText()
    outer = odftext.P(text="level0 ")
    doc.text.addElement(outer)
    p = outer
    for i in range(1, depth):
        note = odftext.Note(noteclass="footnote", id=f"n{i}")
        note.addElement(odftext.NoteCitation(text=str(i)))
        body = odftext.NoteBody()
        inner = odftext.P(text=f"level{i} " + "x" * 100)
        body.addElement(inner)
        note.addElement(body)
        p.addElement(note)
        p = inner
    doc.save(str(path))
    return path


def write(path, text):
    path.write_text(text)
    return path


# each line names the one before it ten times, under a long key: 10,000 lines of 230 characters
YAML_ALIASES = ('a: &a {' + "k" * 200 + ': v}\n'
                + "".join(f"{b}: &{b} [{', '.join(['*' + a] * 10)}]\n" for a, b in zip("abcd", "bcde")))
# entities within expat's own bound (it allows 8 MiB before it judges the expansion)
XML_ENTITIES = ('<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "' + "e" * 1000 + '">'
                '<!ENTITY b "' + "&a;" * 100 + '">]><d>' + "&b;" * 50 + "</d>")
JSON_DEEP = "[" * 990 + "1," * 2000 + "1" + "]" * 990
TOML_DEEP = "[" + ".".join(["a"] * 500) + "]\n" + "".join(f"k{i} = 1\n" for i in range(1000))


def zip_deflated(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("log.txt", "same line\n" * 100_000)
    return path


# (case, builder, suffix, what the answer is: "refused", "cut" or "plain text")
HOSTILE = [
    ("xlsx shared string", xlsx_shared_string, ".xlsx", "cut"),
    ("xlsx far value in every row", xlsx_far_value_rows, ".xlsx", "cut"),
    ("xlsx sheet entries naming one part", xlsx_sheet_entries, ".xlsx", "cut"),
    ("docx cell spanning the grid", docx_spanning_cell, ".docx", "refused"),
    ("pptx slide ids naming one slide", pptx_slide_ids, ".pptx", "refused"),
    ("epub spine naming one chapter", epub_spine, ".epub", "refused"),
    ("odt notes nested in notes", odt_nested_notes, ".odt", "within"),
    ("yaml aliases", lambda p: write(p, YAML_ALIASES), ".yaml", "plain text"),
    ("xml entities", lambda p: write(p, XML_ENTITIES), ".xml", "refused"),
    ("json deep key paths", lambda p: write(p, JSON_DEEP), ".json", "refused"),
    ("toml deep key paths", lambda p: write(p, TOML_DEEP), ".toml", "refused"),
    ("zip of one line repeated", zip_deflated, ".zip", "refused"),
]
WORDS = {".xlsx": "xlsx", ".docx": "docx", ".pptx": "pptx", ".epub": "epub", ".xml": "xml",
         ".json": "json", ".toml": "toml", ".zip": "zip"}


@pytest.fixture
def settings(monkeypatch):
    monkeypatch.setattr(readers, "TEXT_BUDGET_FLOOR", FLOOR, raising=False)
    monkeypatch.setattr(readers, "TEXT_BUDGET_PER_BYTE", PER_BYTE, raising=False)


@pytest.mark.parametrize("build, suffix, answer", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_a_file_gives_at_most_its_budget(tmp_path, settings, build, suffix, answer):
    path = build(tmp_path / f"hostile{suffix}")
    budget = budget_of(path)
    text, status = readers.read_file(str(path))
    assert len(text) <= budget
    if answer == "refused":
        assert (text, status) == refused(WORDS[suffix], budget)
    elif answer == "cut":
        assert status == "xlsx" and marker(budget) in text
    elif answer == "plain text":
        assert (text, status) == (path.read_text(), suffix[1:])
    else:
        assert status == suffix[1:] and text


def test_a_sheet_past_its_share_leaves_the_others_their_text(tmp_path, settings):
    """200 sheet entries naming one part: each sheet's text ends with the marker where its share
    ends, and every sheet after the first keeps half an equal share of the budget."""
    path = xlsx_sheet_entries(tmp_path / "entries.xlsx")
    budget = budget_of(path)
    text, status = readers.read_file(str(path))
    blocks = text.split("\n\n")
    assert status == "xlsx" and len(text) <= budget
    assert [b.split("\n", 1)[0] for b in blocks] == [f"[Sheet: S{i}]" for i in range(200)]
    assert all(b.endswith(marker(budget)) for b in blocks)
    row = "r1" + " | " * 399 + "x"
    assert blocks[0].startswith(f"[Sheet: S0]\n{row}\nr2 | ")
    assert len(blocks[0]) <= budget - 199 * (budget // 400)  # the room kept for the other 199


def test_an_honest_sheet_after_a_hostile_one_reads_whole(tmp_path, settings):
    path = xlsx_far_value_rows(tmp_path / "two.xlsx")
    wb = openpyxl.load_workbook(path)
    ws = wb.create_sheet("Notes")
    for i in range(1, 101):
        ws.append([f"note {i}", i])
    wb.save(path)
    text, status = readers.read_file(str(path))
    assert status == "xlsx" and len(text) <= budget_of(path)
    first, second = text.split("\n\n")
    assert first.endswith(marker(budget_of(path)))
    assert second == "[Sheet: Notes]\n" + "\n".join(f"note {i} | {i}" for i in range(1, 101))


def test_footnote_paragraphs_are_given_once(tmp_path, settings):
    path = odt_nested_notes(tmp_path / "notes.odt", depth=3)
    assert readers.read_file(str(path)) == (
        "level0 1\n\nlevel1 " + "x" * 100 + "2\n\nlevel2 " + "x" * 100, "odt")


def test_mbox_gives_the_messages_that_fit_and_a_marker(tmp_path, monkeypatch):
    path = tmp_path / "box.mbox"
    path.write_text("".join(f"From a@b Mon Jan 1 00:00:00 2024\nSubject: m{i}\n\n{'body ' * 40}\n\n"
                            for i in range(20)))
    monkeypatch.setattr(readers, "TEXT_BUDGET_PER_BYTE", 0)
    monkeypatch.setattr(readers, "TEXT_BUDGET_FLOOR", 1000)
    text, status = readers.read_file(str(path))
    messages = text.split("\n\n---\n\n")
    assert status == "mbox" and len(text) <= 1000
    assert messages[-1] == marker(1000)
    assert [m.split(" | ")[1] for m in messages[:-1]] == [f"Subject: m{i}" for i in range(len(messages) - 1)]
    assert len(messages) > 2 and len(text) + len(messages[0]) + 7 > 1000  # one more would not fit


@pytest.mark.parametrize("value", [-1, 2.5, "10"])
def test_budget_settings_must_be_counts(tmp_path, monkeypatch, value):
    path = write(tmp_path / "a.json", '{"a": 1}')
    monkeypatch.setattr(readers, "TEXT_BUDGET_FLOOR", value)
    with pytest.raises(ValueError, match="TEXT_BUDGET_FLOOR"):
        readers.read_file(str(path))


def test_budget_settings_are_read_at_each_call(tmp_path, monkeypatch):
    assert (readers.TEXT_BUDGET_FLOOR, readers.TEXT_BUDGET_PER_BYTE) == (32 << 20, 32)
    path = write(tmp_path / "a.json", json.dumps({"k": "v" * 100}))
    assert readers.read_file(str(path)) == ("k: " + "v" * 100, "json")
    monkeypatch.setattr(readers, "TEXT_BUDGET_FLOOR", 50)
    monkeypatch.setattr(readers, "TEXT_BUDGET_PER_BYTE", 0)
    assert readers.read_file(str(path)) == refused("json", 50)
    monkeypatch.setattr(readers, "TEXT_BUDGET_PER_BYTE", None)  # no budget
    assert readers.read_file(str(path)) == ("k: " + "v" * 100, "json")


# ---------------------------------------------------------------------------------------------
# ordinary sparse sheets read as the rendering gives them

def rendering(path, cap=256):
    """The workbook's text: non-blank rows, cells up to the last value and padded with empty cells
    to the width the sheet declares, up to `cap` columns."""
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    blocks = []
    for ws in wb.worksheets:
        lines = []
        for row in ws.iter_rows(values_only=True):
            cells = ["" if v is None else str(v) for v in row]
            if not any(c.strip() for c in cells):
                continue
            last = max(i for i, v in enumerate(row) if v is not None) + 1
            lines.append(" | ".join(cells[:max(last, min(len(cells), cap))]))
        if lines:
            blocks.append(f"[Sheet: {ws.title}]\n" + "\n".join(lines))
    return "\n\n".join(blocks)


def sparse_note_column(path):
    """300 rows: an id in column A and a note in column 1,000."""
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    for i in range(1, 301):
        wb.active.cell(row=i, column=1, value=f"id{i}")
        wb.active.cell(row=i, column=1000, value=f"note {i}")
    wb.save(path)
    return path


def sparse_wide_rows(path):
    """100 rows 3,000 columns wide, three values each, and a second sheet of ordinary rows."""
    wb = openpyxl.Workbook()
    wb.active.title = "Wide"
    for i in range(1, 101):
        for c in (1, 1500, 3000):
            wb.active.cell(row=i, column=c, value=f"r{i}c{c}")
    wb.create_sheet("Plain").append(["a", 1, 2.5])
    wb.save(path)
    return path


@pytest.mark.parametrize("build", [sparse_note_column, sparse_wide_rows], ids=["note in column 1000", "3000 wide"])
def test_ordinary_sparse_sheets_read_as_rendered(tmp_path, build):
    path = build(tmp_path / "sparse.xlsx")
    text, status = readers.read_file(str(path))
    assert status == "xlsx"
    assert text == rendering(path)
    assert len(text) > 800_000  # 300 rows of 1,000 cells, or 100 of 3,000


# ---------------------------------------------------------------------------------------------
# a deep key path costs its depth once

DEEP_CHILD = textwrap.dedent("""
    import json, resource, sys
    from vesk_retrieval import readers
    # the address space the process has now, and 600 MB more
    vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (600 << 20), resource.RLIM_INFINITY))
    try:
        text, status = readers.read_file(sys.argv[1])
        print(json.dumps({"length": len(text), "status": status, "end": text[-20:]}))
    except MemoryError:
        print(json.dumps({"status": "MemoryError"}))
""")

KEY = "k" * 1000


def deep_json(path):
    """995 KB: 990 levels of 1,000-character keys, one leaf."""
    path.write_text("".join('{"%s":' % KEY for _ in range(990)) + '"leaf"' + "}" * 990)
    return path


def deep_toml(path):
    path.write_text("[" + ".".join([KEY] * 989) + "]\n" + KEY + ' = "leaf"\n')
    return path


@pytest.mark.parametrize("build, fmt", [(deep_json, "json"), (deep_toml, "toml")], ids=["json", "toml"])
def test_a_deep_key_path_is_held_once(tmp_path, build, fmt):
    """The path of keys to the leaf is 990 x 1,003 characters; held once for every level it would
    take 2 GB, held once in all a few MB."""
    path = build(tmp_path / f"deep.{fmt}")
    out = subprocess.run([sys.executable, "-P", "-c", DEEP_CHILD, str(path)],
                         capture_output=True, text=True, timeout=300)  # a hang guard only
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout)
    assert got == {"length": 990 * 1003 - 1 + 4, "status": fmt, "end": KEY[:14] + ": leaf"}
