"""Contract of the office readers of vesk_retrieval.readers: PDF, Word (.docx and .doc),
spreadsheets, presentations, delimited text and RTF, the format report and the command line.
Fixtures are written by the real writers (reportlab, python-docx, openpyxl, xlwt, python-pptx);
the .doc goes through the real antiword and stand-ins for it on PATH. OCR and captions are
stand-ins set on the module, as a host would replace them."""

import base64
import csv
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import zipfile
import zlib

import pytest

from vesk_retrieval import chunker, readers

docx = pytest.importorskip("docx")
openpyxl = pytest.importorskip("openpyxl")
pptx = pytest.importorskip("pptx")
xlwt = pytest.importorskip("xlwt")
from PIL import Image, ImageDraw  # noqa: E402
from reportlab.lib.utils import ImageReader  # noqa: E402
from reportlab.pdfgen import canvas  # noqa: E402


def png(w, h, text="text"):
    im = Image.new("RGB", (w, h), "white")
    ImageDraw.Draw(im).text((4, 4), text, fill="black")
    out = io.BytesIO()
    im.save(out, "PNG")
    return out.getvalue()


@pytest.fixture
def pictures(monkeypatch):
    """OCR and captions by stand-ins that name the picture's size; both flags on."""
    monkeypatch.setattr(readers, "_ocr_image", lambda im: (f"ocr {im.width}x{im.height}", "ocr-x"),
                        raising=False)
    monkeypatch.setattr(readers, "_caption_image", lambda im: f"a picture {im.width}x{im.height}",
                        raising=False)
    for flag in ("HAS_OCR", "HAS_PILLOW", "HAS_FLORENCE"):
        monkeypatch.setattr(readers, flag, True)


def through_all(path):
    """What the reader gives, checked to be what read_file gives and what the chunker reads."""
    got = readers.read_file(str(path))
    assert readers.read_file(pathlib.Path(path)) == got
    return got


# ---------------------------------------------------------------------------------------------
# PDF

LINE1 = "First page holds this sentence of text."
LINE3 = "Third page text line here, long enough."


@pytest.fixture
def pdf(tmp_path):
    path = tmp_path / "report.pdf"
    c = canvas.Canvas(str(path))
    c.drawString(72, 720, LINE1)
    c.showPage()
    c.showPage()  # blank
    c.drawImage(ImageReader(io.BytesIO(png(640, 480, "SCAN"))), 72, 300, width=320, height=240)
    c.drawImage(ImageReader(io.BytesIO(png(120, 80))), 72, 100, width=120, height=80)
    c.showPage()  # image only
    c.drawString(72, 720, LINE3)
    c.save()
    return path


def test_pdf_pages_numbered_with_gaps_without_ocr(pdf, monkeypatch):
    monkeypatch.setattr(readers, "HAS_OCR", False)  # an installed engine would read the scan
    # pypdf ends each extracted line with a line break; the page text is kept untrimmed.
    assert through_all(pdf) == (f"[Page 1]\n{LINE1}\n\n\n[Page 4]\n{LINE3}\n", "pdf")


def test_pdf_scanned_page_read_by_the_installed_ocr_engine(pdf, monkeypatch):
    """The real picture readers behind read_pdf: the image-only page's rendered word is read."""
    if not readers.HAS_OCR:
        pytest.skip("no OCR engine installed")
    monkeypatch.setattr(readers, "HAS_FLORENCE", False)
    text, fmt = readers.read_pdf(str(pdf))
    assert fmt == "pdf+ocr"
    page3 = text.split("[Page 3]\n")[1].split("[Page 4]")[0]
    assert "SCAN" in page3


def test_pdf_ocr_of_scanned_page_and_descriptions_of_large_images(pdf, pictures):
    text, fmt = readers.read_pdf(str(pdf))
    assert fmt == "pdf+ocr+visual"
    assert text == (f"[Page 1]\n{LINE1}\n\n\n"
                    "[Page 3]\nocr 120x80\nocr 640x480\n\n[VISUAL]\na picture 640x480\n\n"
                    f"[Page 4]\n{LINE3}\n")


def test_pdf_page_helpers_skip_a_failing_image(pdf, pictures, monkeypatch):
    import pypdf
    page = pypdf.PdfReader(str(pdf)).pages[2]

    def flaky(im):
        if im.width == 120:
            raise ValueError("unreadable")
        return ("big", "ocr-x")
    monkeypatch.setattr(readers, "_ocr_image", flaky)
    assert readers._ocr_page_images(page) == "big"
    assert readers._caption_page_images(page) == "a picture 640x480"
    assert readers._caption_page_images(pypdf.PdfReader(str(pdf)).pages[0]) == ""


def test_pdf_short_text_is_dropped_even_when_ocr_finds_nothing(tmp_path, monkeypatch):
    path = tmp_path / "short.pdf"
    c = canvas.Canvas(str(path))
    c.drawString(72, 720, "nineteen characters")  # 19
    c.showPage()
    c.drawString(72, 720, "twenty characters!!")
    c.drawString(72, 700, "")
    c.save()
    monkeypatch.setattr(readers, "HAS_OCR", True)
    monkeypatch.setattr(readers, "_ocr_page_images", lambda page: "")
    text, fmt = readers.read_pdf(str(path))
    assert fmt == "pdf" and "[Page 1]" not in text


@pytest.mark.parametrize("helper", ["_ocr_image", "_ocr_page_images"])
def test_pdf_never_swallows_an_interrupt(pdf, pictures, monkeypatch, helper):
    def interrupted(obj):
        raise KeyboardInterrupt
    monkeypatch.setattr(readers, helper, interrupted)
    with pytest.raises(KeyboardInterrupt):
        readers.read_pdf(str(pdf))


@pytest.mark.parametrize("content", [b"", b"not a pdf at all"], ids=["empty", "text"])
def test_pdf_damaged_file_is_an_error_status(tmp_path, content):
    path = tmp_path / "broken.pdf"
    path.write_bytes(content)
    text, fmt = readers.read_pdf(str(path))
    assert text == "" and fmt.startswith("pdf_error: ")


# ---------------------------------------------------------------------------------------------
# Word

@pytest.fixture
def docx_file(tmp_path):
    d = docx.Document()
    d.add_heading("Intro", level=1)
    d.add_paragraph("  body  ")
    d.add_paragraph("")
    t = d.add_table(rows=3, cols=3)
    t.cell(0, 0).text = " a "
    t.cell(0, 2).text = "c"
    t.cell(2, 1).text = "in a cell"
    d.add_heading("Detail", level=3)
    d.add_picture(io.BytesIO(png(640, 480)))
    d.add_picture(io.BytesIO(png(99, 400)))
    d.add_picture(io.BytesIO(png(100, 100)))
    path = tmp_path / "memo.docx"
    d.save(str(path))
    return path


def test_docx_headings_then_tables(docx_file):
    assert through_all(docx_file) == ("# Intro\n\nbody\n\n### Detail\n\na |  | c\n | in a cell | ",
                                      "docx")


@pytest.mark.parametrize("style, prefix", [
    ("Heading 100", "#" * 100),
    ("Heading 101", "#" * 100),  # deeper levels are written as the deepest, the text kept
    ("Heading 99999999999999999999", "#" * 100),
], ids=["100", "101", "vast"])
def test_docx_deep_heading_keeps_the_document(tmp_path, style, prefix):
    d = docx.Document()
    d.styles.add_style(style, docx.enum.style.WD_STYLE_TYPE.PARAGRAPH)
    d.add_paragraph("Deep", style=style)
    d.add_paragraph("After")
    path = tmp_path / "deep.docx"
    d.save(str(path))
    assert readers.read_docx(str(path)) == (prefix + " Deep\n\nAfter", "docx")


def test_docx_descriptions_last_by_relationship(docx_file, pictures):
    text, fmt = readers.read_docx(str(docx_file))
    assert fmt == "docx+visual"
    assert text.endswith("\n\n[VISUAL]\na picture 640x480\n\n[VISUAL]\na picture 100x100")


def test_docx_empty_document_and_damaged_file(tmp_path):
    empty = tmp_path / "empty.docx"
    docx.Document().save(str(empty))
    assert readers.read_docx(str(empty)) == ("", "docx")
    bad = tmp_path / "bad.docx"
    bad.write_text("plain text")
    text, fmt = readers.read_docx(str(bad))
    assert text == "" and fmt.startswith("docx_error: ")


def test_extract_table_directly(docx_file):
    table = docx.Document(str(docx_file)).tables[0]
    assert readers._extract_table(table) == "a |  | c\n | in a cell | "


@pytest.mark.parametrize("span, status", [
    (63, None),  # Word's widest row: read as usual
    (200_000_000, "docx_error: table row spans 200000000 columns"),
], ids=["word-width", "vast-span"])
def test_docx_table_row_spanning_vast_columns(tmp_path, span, status):
    """The library repeats a spanning cell once per grid column: a row claiming millions of them
    is refused before its cells are listed (in a child, with a hang guard)."""
    from docx.oxml.ns import qn

    d = docx.Document()
    d.add_paragraph("before")
    table = d.add_table(rows=1, cols=1)
    table.cell(0, 0).text = "wide"
    tc_pr = table.cell(0, 0)._tc.get_or_add_tcPr()
    grid_span = tc_pr.makeelement(qn("w:gridSpan"), {qn("w:val"): str(span)})
    tc_pr.append(grid_span)
    path = tmp_path / "wide.docx"
    d.save(str(path))
    child = "import sys; from vesk_retrieval import readers; print(repr(readers.read_docx(sys.argv[1])))"
    out = subprocess.run([sys.executable, "-P", "-c", child, str(path)],
                         capture_output=True, text=True, timeout=120)  # a hang guard only
    text, fmt = eval(out.stdout)
    if status is None:
        assert fmt == "docx" and text.startswith("before\n\nwide")
    else:
        assert (text, fmt) == ("", status)


# ---------------------------------------------------------------------------------------------
# .doc: real antiword, stand-ins for it, the compound-file fallback

# A Word 97 document of five short lines (two with accented letters), made once with
# `soffice --headless --convert-to "doc:MS Word 97" sample.txt` and stored zlib-compressed.
SAMPLE_DOC_B64 = (
    "eNrtWs1vVFUUP3e+OlOxDMPYYkH6qBMgfAwFiimxifQDKLWlxZJi/MwwM6VTOjO1M0hJXBA/EheaYFy4MSEmuNIY1D9AY6I7"
    "oxsWrER2JCaCURIS6fg75903fQytvJk2CuWdyen9PB/33HPvO+e9/vzTqiuffNn8K1XA0+Sl2VKIArY+BVxlNcJEHt03WyqV"
    "rO6SCw8U3NYl76EP++cHBsztpSAwBKwHPgJcAXwU2ABcqfedMaLrLjx48Bzl8SuSQfsph3KazlA10AiPsfNzQjPrcJ5TcOXX"
    "Ll/ZzrH9/Nc5OP9h/Tzg878aGAU+Jj5B1ARcA3wc2AxcC1ynZa1H2aLrG9y7438FBet7600fCoQ84hPfmq5xgPdvMJOczhfy"
    "Y0XjWH46tb03f/JUNp0rik8MjnBfbz4pnsD1OBoyHu+gP/d+9dq9fVGZYUTNEIHH1YPLi+KRJrwA17xR8nAJXz6M+22aspSg"
    "Se3HO2O0Jaa6YkQ7qHsLDfV76Qiwp38NZftCvgJwuN9HuT5fsAh8BfUExl7t2+v7V10O0GyLIo86IOenj9KQmaIM7tUTcnJW"
    "0uoL1yl6YYYCMYXTMdTvh2A/BK8jFmgKWkft1B1mPu1y/o6Cz4zc0N1YSUru5zB+kVRUKXDEubvwnpyuHWGlIopPmY8GILcA"
    "KjYvn9FOagXPVtUpuvVAsymMZsAxJ7pFwGlGdFsB3RrEGE8FFa/75aBqlZXtQsk3xCHQpEQrbq0WCqJRmdOtRuVWGIbN0zRW"
    "tn0RvzSojPJ6+F6Jav1JrBGANQKQHIU1ArBGANaIimWbFK9J3Ew8la+meL15U1n1Or0LPJfBE7Z1DJu3mUw62HhOOXGtozBP"
    "FsoWoPRhlKdR8uOSl8NG2wM+Tnx3BFuWpeOgZAfcvdGZ9C4YLqOdtguSnBD1QssJ0IzSKeg6ghbzGMPIM4HaOPBKC0y/cXH0"
    "h/Ysht6gQXHUPGZ0wxFU8H3cTd/D+ONqnguF94avBsUtvxyHt8757+r1a4pNXgggmebCYq7itqXnWXG+DIebVLUmZ2tVcLbE"
    "7uSZ77lGV945/8etofHwZx8Eaeumry+zVm/o+IrHO3R8tU/HWAP6+fS8jrVSOt6a0oa4dptova63aToLnNTng98+VWrQCMGq"
    "1yPf2I2nb1U8CRL5yUSuYx6ThnyNeObMtZvUveLUleW1c73OVq+Ed+XvVc3xqoO7g+dEq9i5m8q0ssdjlhbsQPs7tXjXbagx"
    "rrnhJTpuo232mFG1C8sTGir8778CD112je+CCw81HEGgnUCaUJRkYRKpiiGBdlEnPmYGZ6A9jh5Dsrq5rNbQ84oUR6RyEKN/"
    "0y8yLwG+TP8s3QTXHG0Tvgn6nV6X8STqY3RN6I5q3klJrrLgbWaL3McJGOe+HP7PacFlBtI4n0yB0xmZMWabkRUKbhmSRKSk"
    "PCH6m3nonRynoGVCeipXzNZJijzWnPXdL7VpkTomaV1K2pU63ElpSEY+Z0FTgyRa22w6WrSZco5t0R2HRTOQVRSp02IrQ2xV"
    "KOuf0WsyM2zLtpalJmU8XdbTTnNaVp0CL9bmJGZNiaQC6PPiH3GJRV1YZqDjfBceSlC8/wPAt4HtSEavhEx/+Ms+q5aGC/cZ"
    "1EfJG6NErPzKlV+A+7dTZxvtGybqHvZQy8U348bFH7o2XMz5WoFPnsv5YsDdGN+8ixraXCsuN1jo/RX3eC79eOnj+Nrwhx8F"
    "aeu2W1/0os9f0fcSmd/5lMaw7V3VQv0u3D+wlN//eZ8rvyHOR+MFng1aD6AeiWSnaAgR7kTV+kfgVSyRXwuXqviuPlF+AA4h"
    "Ck7XfqtCOsv1ViGf9bXeVO5EhJ7AymvVoUHLr+b7P+s6ov+xy08jyCuy8lGL956/7dm/2llfCBeCzZBv/c+AU/lPAD/X9WM6"
    "7+hFmRRN0uKHTqG5hvXze2frvbX/LsnV2aOjBvkGsLiEZ3gx///xDwIrAHU="
)


def sample_doc_bytes():
    return zlib.decompress(base64.b64decode(SAMPLE_DOC_B64))


SAMPLE_TEXT = ("\nQuarterly notes for the reading test.\nGrüße aus Köln, naïve café.\n")


@pytest.fixture
def doc_file(tmp_path):
    path = tmp_path / "sample.doc"
    path.write_bytes(sample_doc_bytes())
    return path


@pytest.mark.skipif(shutil.which("antiword") is None, reason="antiword is installed by scripts/setup")
def test_doc_through_real_antiword(doc_file, monkeypatch):
    text, fmt = through_all(doc_file)
    assert fmt == "doc"
    assert text.startswith(SAMPLE_TEXT) and text.endswith("kept short.\n")
    # A name that begins with "-" is a file, not an option.
    monkeypatch.chdir(doc_file.parent)
    shutil.copy(doc_file, doc_file.parent / "-h.doc")
    assert readers.read_doc("-h.doc") == (text, "doc")


def fake_antiword(tmp_path, monkeypatch, body):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    prog = bin_dir / "antiword"
    prog.write_text("#!/bin/sh\n" + body + "\n")
    prog.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    return bin_dir


NEEDS_DOC = ("", "needs: antiword or pip install olefile")


@pytest.mark.parametrize("body,olefile,want", [
    pytest.param(r"printf 'caf\351 ok\r\nline\n'", False, ("caf\ufffd ok\nline\n", "doc"),
                 id="non-utf8-output-replaced"),
    # the checked file as its standard input, named by that descriptor: what it reads is what was judged
    pytest.param("printf 'args:'; printf '%s|' \"$@\"; wc -c < \"$3\" | tr -d ' \\n'", False, None,
                 id="asked-for-utf8-reading-the-checked-file"),
    pytest.param("echo text; exit 2", False, NEEDS_DOC, id="failing-status"),
    pytest.param("printf '  \\n'", False, NEEDS_DOC, id="blank-output"),
    pytest.param("echo text; exit 2", True, ("Q u a r t e r l y", "doc"),
                 id="failing-then-olefile"),
], )
def test_doc_with_stand_in_antiword(tmp_path, monkeypatch, doc_file, body, olefile, want):
    fake_antiword(tmp_path, monkeypatch, body)
    monkeypatch.setattr(readers, "HAS_OLEFILE", olefile)
    got = readers.read_doc(str(doc_file))
    if want is None:
        assert got == (f"args:-m|UTF-8.txt|/proc/self/fd/0|{doc_file.stat().st_size}", "doc")
    elif olefile:
        assert got[1] == "doc" and want[0] in got[0]
    else:
        assert got == want


def test_doc_time_out_kills_the_child_and_falls_through(tmp_path, monkeypatch, doc_file):
    pid_file = tmp_path / "pid"
    fake_antiword(tmp_path, monkeypatch, f"echo $$ > {pid_file}; exec sleep 60")
    monkeypatch.setattr(readers, "_ANTIWORD_TIMEOUT", 0.3)
    monkeypatch.setattr(readers, "HAS_OLEFILE", False)
    assert readers.read_doc(str(doc_file)) == NEEDS_DOC
    pid = int(pid_file.read_text())
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)  # already reaped
    assert not pathlib.Path(f"/proc/{pid}").exists()


def test_doc_missing_antiword_and_program_that_cannot_start(tmp_path, monkeypatch, doc_file):
    bin_dir = fake_antiword(tmp_path, monkeypatch, "echo never")
    (bin_dir / "antiword").chmod(0o644)
    monkeypatch.setenv("PATH", str(bin_dir))  # else the search goes on to an installed antiword
    monkeypatch.setattr(readers, "HAS_OLEFILE", False)
    with pytest.raises(PermissionError):
        readers.read_doc(str(doc_file))
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))
    assert readers.read_doc(str(doc_file)) == NEEDS_DOC


def test_doc_path_holding_a_nul_is_refused_not_cut(tmp_path, monkeypatch, doc_file):
    """The part before the NUL names another file: the program is never started on it."""
    fake_antiword(tmp_path, monkeypatch, "echo read")
    with pytest.raises(ValueError, match="embedded null byte"):
        readers.read_doc(str(doc_file) + "\0-x.doc")


def ole_with_word_stream(payload):
    """The sample document with its WordDocument stream overwritten (same size) by payload."""
    import olefile
    data = bytearray(sample_doc_bytes())
    ole = olefile.OleFileIO(bytes(data), write_mode=False)
    size = ole.get_size("WordDocument")
    ole.close()
    path = io.BytesIO(bytes(data))
    ole = olefile.OleFileIO(path, write_mode=True)
    ole.write_stream("WordDocument", payload.ljust(size, b"\0"))
    ole.close()
    return path.getvalue()


@pytest.mark.parametrize("chars,want", [
    (20, NEEDS_DOC),
    (21, ("x" * 21, "doc")),
], ids=["20-is-too-few", "21-is-enough"])
def test_doc_fallback_boundary(tmp_path, monkeypatch, chars, want):
    path = tmp_path / "f.doc"
    path.write_bytes(ole_with_word_stream(b"\x01\x02  " + b"x" * chars + b"   \x00"))
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))
    monkeypatch.setattr(readers, "HAS_OLEFILE", True)
    assert readers.read_doc(str(path)) == want


# ---------------------------------------------------------------------------------------------
# spreadsheets

@pytest.fixture
def xlsx_file(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Q3 Sales"
    ws.append(["", "   ", "x"])
    ws.append([" ", None])
    ws.append(["  lead", "a\nb", 3, 2.5, True])
    ws.append(["=1+1"])  # a formula saved without its result reads as empty
    wb.create_sheet("Blank").append(["  "])
    wb.create_sheet("Last").append(["v"])
    path = tmp_path / "book.xlsx"
    wb.save(str(path))
    return path


def test_xlsx_sheet_blocks(xlsx_file):
    assert through_all(xlsx_file) == (
        # read-only rows run to the sheet's widest column
        "[Sheet: Q3 Sales]\n |     | x |  | \n  lead | a\nb | 3 | 2.5 | True\n\n[Sheet: Last]\nv", "xlsx")


def test_xlsx_declaring_a_vast_sheet_is_read_by_its_rows(tmp_path):
    """One cell on the last row of a sheet that declares itself 16,384 columns by 1,048,576 rows:
    the rows it skips are passed over, the one it holds is padded to at most 256 columns."""
    wb = openpyxl.Workbook()
    wb.active["A1"] = "far"
    base = tmp_path / "base.xlsx"
    wb.save(str(base))
    vast = tmp_path / "vast.xlsx"
    with zipfile.ZipFile(base) as src, zipfile.ZipFile(vast, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = src.read(info)
            if info.filename == "xl/worksheets/sheet1.xml":
                data = (data.replace(b'<dimension ref="A1:A1"/>', b'<dimension ref="A1:XFD1048576"/>')
                        .replace(b'<row r="1"', b'<row r="1048576"').replace(b'r="A1"', b'r="A1048576"'))
                assert b"XFD1048576" in data and b'r="A1048576"' in data
            dst.writestr(info, data)
    child = "import sys; from vesk_retrieval import readers; print(repr(readers.read_xlsx(sys.argv[1])))"
    out = subprocess.run([sys.executable, "-P", "-c", child, str(vast)],
                         capture_output=True, text=True, timeout=120)  # a hang guard only
    assert out.stdout == repr(("[Sheet: Sheet]\nfar" + " | " * 255, "xlsx")) + "\n", out.stderr


def test_xls_sheet_blocks_padded_to_the_widest_row(tmp_path):
    wb = xlwt.Workbook()
    ws = wb.add_sheet("Q3 Sales")
    ws.write(0, 0, "only")
    ws.write(1, 0, "a")
    ws.write(1, 1, 2)
    ws.write(1, 2, "c")
    wb.add_sheet("Empty")
    path = tmp_path / "old.xls"
    wb.save(str(path))
    assert through_all(path) == ("[Sheet: Q3 Sales]\nonly |  | \na | 2.0 | c", "xls")


@pytest.mark.parametrize("reader,suffix,prefix", [
    ("read_xlsx", ".xlsx", "xlsx_error: "), ("read_xls", ".xls", "xls_error: "),
    ("read_pptx", ".pptx", "pptx_error: "), ("read_docx", ".docx", "docx_error: "),
    ("read_pdf", ".pdf", "pdf_error: "), ("read_csv_file", ".csv", "csv_error: "),
    ("read_rtf", ".rtf", "rtf_error: "),
])
@pytest.mark.parametrize("state", ["missing", "damaged"])
def test_error_statuses(tmp_path, reader, suffix, prefix, state):
    path = tmp_path / ("f" + suffix)
    if state == "damaged":
        if suffix in (".csv", ".rtf"):
            path.mkdir()  # a folder cannot be read as a file
        else:
            path.write_bytes(b"PK\x03\x04 truncated")
    text, fmt = getattr(readers, reader)(str(path))
    assert text == "" and fmt.startswith(prefix)


# ---------------------------------------------------------------------------------------------
# presentations

@pytest.fixture
def pptx_file(tmp_path):
    from pptx.util import Inches
    prs = pptx.Presentation()
    s = prs.slides.add_slide(prs.slide_layouts[1])
    s.shapes.title.text = "Title"
    tf = s.placeholders[1].text_frame
    tf.text = "  Alpha "
    tf.add_paragraph().text = "  "
    tf.add_paragraph().text = "Beta"
    s.notes_slide.notes_text_frame.text = "first\nsecond"
    pic = prs.slides.add_slide(prs.slide_layouts[6])
    pic.shapes.add_picture(io.BytesIO(png(200, 200)), Inches(1), Inches(1))
    s3 = prs.slides.add_slide(prs.slide_layouts[6])
    tb = s3.shapes.add_table(2, 3, Inches(1), Inches(1), Inches(4), Inches(1)).table
    tb.cell(0, 0).text = " a "
    tb.cell(0, 2).text = "b"
    group = s3.shapes.add_group_shape()
    group.shapes.add_textbox(Inches(1), Inches(3), Inches(1), Inches(1)).text_frame.text = "hidden"
    s3.notes_slide  # a notes page without text
    path = tmp_path / "deck.pptx"
    prs.save(str(path))
    return path


def test_pptx_slides_tables_notes(pptx_file):
    assert through_all(pptx_file) == (
        "[Slide 1]\nTitle\nAlpha\nBeta\n[Notes] first\nsecond\n\n[Slide 3]\na |  | b", "pptx")


def test_pptx_without_slides(tmp_path):
    path = tmp_path / "empty.pptx"
    pptx.Presentation().save(str(path))
    assert readers.read_pptx(str(path)) == ("", "pptx")


# ---------------------------------------------------------------------------------------------
# delimited text and RTF

def write_rows(path, n, blank_rows=(), delimiter=","):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, delimiter=delimiter)
        w.writerow(["id", "name"])
        for i in range(1, n):
            w.writerow(["", " "] if i in blank_rows else [i, f"n{i}"])


def expected_csv(n, blank_rows=()):
    rows = [["id", "name"]] + [["", " "] if i in blank_rows else [str(i), f"n{i}"] for i in range(1, n)]
    keep = lambda r: any(c.strip() for c in r)  # noqa: E731
    if n <= 200:
        return "\n".join(" | ".join(r) for r in rows if keep(r))
    lines = ["Headers: id | name", f"({n - 1} rows)"]
    lines += [" | ".join(r) for r in rows[1:5001] if keep(r)]
    if n > 5001:
        lines.append(f"[...{n - 5001} more rows truncated]")
    return "\n".join(lines)


@pytest.mark.parametrize("n,blank", [
    (200, ()), (201, ()), (5001, ()), (5002, ()), (6000, tuple(range(100, 110))),
], ids=["200", "201", "5001", "5002", "6000-with-10-blank"])
def test_csv_layouts(tmp_path, n, blank):
    path = tmp_path / "t.csv"
    write_rows(path, n, blank)
    text, fmt = through_all(path)
    assert fmt == "csv" and text == expected_csv(n, blank)
    if n == 6000:
        assert text.splitlines()[1] == "(5999 rows)" and len(text.splitlines()) == 2 + 4990 + 1


@pytest.mark.parametrize("name,content,want", [
    ("empty.csv", b"", ("", "csv_empty")),
    ("blank.csv", b"\n\n\n", ("", "csv")),
    ("bom.csv", "\ufeffa,b\n1,2\n".encode(), ("\ufeffa | b\n1 | 2", "csv")),
    ("bad.csv", b"a,\xff\xfeb\n1,2\n", ("a | \ufffd\ufffdb\n1 | 2", "csv")),
    ("semi.csv", b"a;b;c\n1;2;3\n4;5;6\n", ("a | b | c\n1 | 2 | 3\n4 | 5 | 6", "csv")),
    ("tabs.tsv", b"a\tb\n", ("a | b", "csv")),
    ("commas.tsv", b"a,b,c\n1,2,3\n4,5,6\n", ("a | b | c\n1 | 2 | 3\n4 | 5 | 6", "csv")),
    ("quoted.csv", b'x,"a,b\r\nc",y\n1,2,3\n', ("x | a,b\nc | y\n1 | 2 | 3", "csv")),
    ("spaces.csv", b" a ,,b\n", (" a  |  | b", "csv")),
], ids=lambda v: v if isinstance(v, str) and v.endswith(("csv", "tsv")) else None)
def test_csv_cases(tmp_path, name, content, want):
    path = tmp_path / name
    path.write_bytes(content)
    assert through_all(path) == want


def test_csv_follows_the_sniffer(tmp_path):
    """The delimiter is exactly what csv.Sniffer says of the first 4096 characters."""
    path = tmp_path / "mixed.csv"
    path.write_text("a|b;c\n1|2;3\n" * 10)
    with open(path, encoding="utf-8") as f:
        sample = f.read(4096)
    try:
        delim = csv.Sniffer().sniff(sample).delimiter
    except csv.Error:
        delim = ","
    with open(path, encoding="utf-8") as f:
        rows = list(csv.reader(f, delimiter=delim))
    assert readers.read_csv_file(str(path)) == ("\n".join(" | ".join(r) for r in rows), "csv")


RTF = r"{\rtf1\ansi{\fonttbl\f0\fswiss Helvetica;}\f0\pard Hello {\b bold} world.\par Second line.\par}"


def test_rtf_converted_untrimmed(tmp_path):
    from striprtf.striprtf import rtf_to_text
    path = tmp_path / "note.rtf"
    path.write_text(RTF)
    text, fmt = through_all(path)
    assert (text, fmt) == (rtf_to_text(RTF), "rtf")
    assert text.startswith("Hello bold world.\nSecond line.") and text.endswith("\n")


# ---------------------------------------------------------------------------------------------
# packages that expand beyond the limits are refused before their library reads them

def with_declared_size(data, member, size):
    """The package with one member's uncompressed size in the central directory replaced."""
    data = bytearray(data)
    name = member.encode()
    at = 0
    while True:
        at = data.index(b"PK\x01\x02", at)
        n = int.from_bytes(data[at + 28:at + 30], "little")
        if data[at + 46:at + 46 + n] == name:
            data[at + 24:at + 28] = size.to_bytes(4, "little")
            return bytes(data)
        at += 46


@pytest.mark.parametrize("fixture,reader,member", [
    ("docx_file", "read_docx", "word/document.xml"),
    ("xlsx_file", "read_xlsx", "xl/workbook.xml"),
    ("pptx_file", "read_pptx", "ppt/presentation.xml"),
])
def test_package_declaring_a_huge_member_is_refused(request, tmp_path, fixture, reader, member):
    path = request.getfixturevalue(fixture)
    hostile = tmp_path / ("hostile" + path.suffix)
    hostile.write_bytes(with_declared_size(path.read_bytes(), member, 0xFFFFFFF0))
    text, fmt = getattr(readers, reader)(str(hostile))
    word = path.suffix[1:]
    assert text == ""
    assert fmt == (f"{word}_error: archive member {member} expands to 4294967280 bytes, "
                   "over the limit of 268435456")


def padded_sheet(tmp_path, pad_bytes):
    """A workbook written by openpyxl whose sheet XML is padded with blanks after <sheetData>
    (written through zipfile in pieces): it expands about a thousand times, as a deflate bomb does."""
    wb = openpyxl.Workbook()
    wb.active.append(["name", "value"])
    wb.active.append(["pump", 3])
    plain = tmp_path / "plain.xlsx"
    wb.save(str(plain))
    path = tmp_path / "padded.xlsx"
    sheet = "xl/worksheets/sheet1.xml"
    with zipfile.ZipFile(plain) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = src.read(info)
            if info.filename != sheet:
                dst.writestr(info, data)
                continue
            head, tail = data.split(b"<sheetData>")
            with dst.open(sheet, "w", force_zip64=True) as m:
                m.write(head + b"<sheetData>")
                blanks = b" " * (1 << 20)
                for _ in range(pad_bytes >> 20):
                    m.write(blanks)
                m.write(tail)
    return path


def test_large_honest_sheet_is_read(tmp_path):
    path = padded_sheet(tmp_path, 260 << 20)
    assert path.stat().st_size < 1 << 20
    assert readers.read_xlsx(str(path)) == ("[Sheet: Sheet]\nname | value\npump | 3", "xlsx")


def member_file(tmp_path, kind):
    """A document with one more member: a film stored as it is, or zeros deflated (a bomb)."""
    d = docx.Document()
    d.add_paragraph("kept text")
    path = tmp_path / f"{kind}.docx"
    d.save(str(path))
    method = zipfile.ZIP_STORED if kind == "film" else zipfile.ZIP_DEFLATED
    data = os.urandom(2 << 20) if kind == "film" else bytes(2 << 20)
    with zipfile.ZipFile(path, "a", compression=method) as z:
        z.writestr("word/media/" + kind + ".bin", data)
    return path


@pytest.mark.parametrize("make, settings, expected", [
    (lambda p: member_file(p, "film"), {}, ("kept text", "docx")),
    (lambda p: member_file(p, "zeros"), {}, (
        "", "docx_error: archive member word/media/zeros.bin expands to 2097152 bytes, "
            "over the limit of 1048576")),
    (lambda p: padded_sheet(p, 2 << 20), {}, ("[Sheet: Sheet]\nname | value\npump | 3", "xlsx")),
    (lambda p: padded_sheet(p, 2 << 20), {"_PACKAGE_MAX_SHEET_BYTES": 1 << 20}, None),
    (lambda p: padded_sheet(p, 2 << 20), {"_PACKAGE_MAX_TOTAL_BYTES": 1 << 20},
     ("", "xlsx_error: archive expands to more than 1048576 bytes")),
], ids=["film-stored", "zeros-deflated", "sheet", "sheet-over-its-setting", "total"])
def test_package_limits_are_settings(tmp_path, monkeypatch, make, settings, expected):
    monkeypatch.setattr(readers, "_PACKAGE_MAX_MEMBER_BYTES", 1 << 20)
    for name, value in settings.items():
        monkeypatch.setattr(readers, name, value)
    path = make(tmp_path)
    got = getattr(readers, "read_" + path.suffix[1:])(str(path))
    if expected is None:
        size = zipfile.ZipFile(path).getinfo("xl/worksheets/sheet1.xml").file_size
        expected = ("", f"xlsx_error: archive member xl/worksheets/sheet1.xml expands to {size} "
                        "bytes, over the limit of 1048576")
    assert got == expected


def test_docx_with_a_real_deflate_bomb_is_refused(docx_file, tmp_path):
    bomb = tmp_path / "bomb.docx"
    shutil.copy(docx_file, bomb)
    with zipfile.ZipFile(bomb, "a", compression=zipfile.ZIP_DEFLATED) as z:
        with z.open("word/media/zeros.bin", "w", force_zip64=True) as m:
            chunk = bytes(1 << 20)
            for _ in range(257):
                m.write(chunk)
    assert bomb.stat().st_size < 2 << 20
    assert readers.read_docx(str(bomb)) == (
        "", "docx_error: archive member word/media/zeros.bin expands to 269484032 bytes, "
            "over the limit of 268435456")

def small_package(tmp_path, kind):
    path = tmp_path / f"small.{kind}"
    if kind == "docx":
        d = docx.Document()
        d.add_paragraph("kept text")
        d.save(str(path))
    elif kind == "xlsx":
        wb = openpyxl.Workbook()
        wb.active.append(["name", "value"])
        wb.save(str(path))
    else:
        prs = pptx.Presentation()
        prs.slides.add_slide(prs.slide_layouts[5]).shapes.title.text = "kept text"
        prs.save(str(path))
    return path


def with_lying_member(path, member, method, pad):
    """The package rewritten with `member` compressed by `method` as its own bytes followed by
    `pad` blanks, while its local header and central directory declare (and check) only its own
    bytes: the zip reader yields the honest member, yet its whole-member read inflates the rest."""
    with zipfile.ZipFile(path) as z:
        infos = [(info.filename, z.read(info)) for info in z.infolist()]
    honest = dict(infos)[member]
    out = path.with_name("lying" + path.suffix)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in infos:
            if name != member:
                z.writestr(name, data)
                continue
            info = zipfile.ZipInfo(member)
            info.compress_type = method
            with z.open(info, "w") as m:
                m.write(honest)
                blanks = b" " * (1 << 20)
                for _ in range(pad >> 20):
                    m.write(blanks)
    data = bytearray(out.read_bytes())
    crc, size = zlib.crc32(honest).to_bytes(4, "little"), len(honest).to_bytes(4, "little")
    for sig, crc_at, name_len_at, name_at in ((b"PK\x03\x04", 14, 26, 30),
                                              (b"PK\x01\x02", 16, 28, 46)):
        at = data.index(sig)
        while data[at + name_at:at + name_at + int.from_bytes(
                data[at + name_len_at:at + name_len_at + 2], "little")] != member.encode():
            at = data.index(sig, at + 4)
        data[at + crc_at:at + crc_at + 4] = crc
        data[at + crc_at + 8:at + crc_at + 12] = size
    out.write_bytes(bytes(data))
    return out, len(honest)


SHEET = "xl/worksheets/sheet1.xml"
LYING_MEMBERS = [  # (package, member, method, refused): 32 MiB of blanks past the declared size
    ("docx", "word/document.xml", zipfile.ZIP_DEFLATED, True),
    ("docx", "word/document.xml", zipfile.ZIP_BZIP2, True),
    ("docx", "word/document.xml", zipfile.ZIP_LZMA, True),
    ("pptx", "ppt/slides/slide1.xml", zipfile.ZIP_DEFLATED, True),
    ("xlsx", "xl/workbook.xml", zipfile.ZIP_DEFLATED, True),
    ("xlsx", SHEET, zipfile.ZIP_BZIP2, True),  # streamed, but zipfile inflates bzip2 unbounded
    ("xlsx", SHEET, zipfile.ZIP_DEFLATED, False),  # streamed in bounded pieces, cut at its size
]


@pytest.mark.parametrize("kind, member, method, refused", LYING_MEMBERS,
                         ids=[f"{k}-{m.split('/')[-1]}-{c}" for k, m, c, _ in LYING_MEMBERS])
@pytest.mark.parametrize("pad", [0, 32 << 20], ids=["honest", "lying"])
def test_member_expanding_past_its_declared_size_is_refused(tmp_path, kind, member, method,
                                                            refused, pad):
    plain = small_package(tmp_path, kind)
    read = getattr(readers, "read_" + kind)
    honest = read(str(plain))
    assert honest[1] == kind
    path, size = with_lying_member(plain, member, method, pad)
    expected = honest
    if pad and refused:
        expected = ("", f"{kind}_error: archive member {member} expands past its declared "
                        f"{size} bytes")
    assert read(str(path)) == expected


LYING_RSS_CHILD = textwrap.dedent("""
    import json, resource, sys
    from vesk_retrieval import readers
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    got = readers.read_file(sys.argv[1])
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"got": got, "grown": grown * 1024}))
""")


def test_lying_member_costs_no_more_than_a_piece(tmp_path):
    path, size = with_lying_member(small_package(tmp_path, "docx"), "word/document.xml",
                                   zipfile.ZIP_DEFLATED, 300 << 20)
    assert path.stat().st_size < 1 << 20
    out = subprocess.run([sys.executable, "-P", "-c", LYING_RSS_CHILD, str(path)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout)
    assert got["got"] == ["", "docx_error: archive member word/document.xml expands past its "
                              f"declared {size} bytes"]
    assert got["grown"] < 48 << 20  # the whole-member read grew it by about 600 MiB


# ---------------------------------------------------------------------------------------------
# the chunker reads these formats through read_file

@pytest.mark.parametrize("fixture,word", [
    ("pdf", "Third"), ("docx_file", "Intro"), ("xlsx_file", "lead"), ("pptx_file", "Alpha"),
    ("doc_file", "Quarterly"),
])
def test_chunker_reads_office_files(request, fixture, word):
    path = request.getfixturevalue(fixture)
    if path.suffix == ".doc" and shutil.which("antiword") is None:
        pytest.skip("antiword is installed by scripts/setup")
    chunks = chunker.chunk_file(str(path), path.name)
    assert chunks and word in " ".join(c["text"] for c in chunks)


# ---------------------------------------------------------------------------------------------
# install hints with the packages missing, the format report and the command line

MISSING_SCRIPT = textwrap.dedent("""
    import json, sys
    import vesk_retrieval.readers as r
    out = {name: getattr(r, name)(sys.argv[1] + suffix) for name, suffix in [
        ("read_pdf", ".pdf"), ("read_docx", ".docx"), ("read_doc", ".doc"), ("read_xlsx", ".xlsx"),
        ("read_xls", ".xls"), ("read_pptx", ".pptx"), ("read_rtf", ".rtf")]}
    print(json.dumps(out))
""")

OPTIONAL = ["pypdf", "docx", "openpyxl", "pptx", "striprtf", "odf", "rapidocr", "PIL", "yaml",
            "xlrd", "olefile", "pytesseract", "paddleocr", "transformers", "fitz", "skimage"]


def run_without_packages(tmp_path, args, script=None):
    root = tmp_path / "stubs"
    for name in OPTIONAL:
        (root / name).mkdir(parents=True, exist_ok=True)
        (root / name / "__init__.py").write_text("raise ModuleNotFoundError('not installed')\n")
    env = dict(os.environ, PYTHONPATH=str(root), PATH=str(tmp_path / "no-bin"))
    cmd = [sys.executable, "-P", "-c", script] if script else [
        sys.executable, "-P", "-c", "import sys; from vesk_retrieval import readers; readers._main()"]
    return subprocess.run(cmd + args, env=env, capture_output=True, text=True, check=True,
                          timeout=60).stdout


def test_every_install_hint_with_its_package_missing(tmp_path):
    out = json.loads(run_without_packages(tmp_path, [str(tmp_path / "nowhere")], MISSING_SCRIPT))
    assert out == {
        "read_pdf": ["", "needs: pip install pypdf"],
        "read_docx": ["", "needs: pip install python-docx"],
        "read_doc": ["", "needs: antiword or pip install olefile"],
        "read_xlsx": ["", "needs: pip install openpyxl"],
        "read_xls": ["", "needs: pip install xlrd"],
        "read_pptx": ["", "needs: pip install python-pptx"],
        "read_rtf": ["", "needs: pip install striprtf"],
    }


IMAGE_HINT = "needs: pip install getvesk[ocr]  (pytesseract + Tesseract binary)"
CAPTIONS_SETUP = [
    "Image captions (Florence-2), loaded from local files only:",
    '  pip install torch "transformers>=4.56"',
    "  hf download florence-community/Florence-2-base   (into the Hugging Face cache, "
    "~/.cache/huggingface/hub)",
    "  or put that checkpoint in a folder and set VESK_FLORENCE_MODEL to the folder",
]


def test_formats_with_nothing_installed(tmp_path):
    lines = run_without_packages(tmp_path, ["--formats"]).split("\n")
    ready = sorted(readers.TEXT_EXTENSIONS | {".eml", ".epub", ".mbox", ".zip"})
    install = [".bmp", ".doc", ".docx", ".gif", ".jpeg", ".jpg", ".msg", ".odp", ".ods", ".odt",
               ".pdf", ".png", ".pptx", ".rtf", ".tif", ".tiff", ".webp", ".xls", ".xlsx"]
    assert lines[:3] == ["", "Ready to search (53 formats):", "  " + "  ".join(ready)]
    assert lines[3:5] == ["", "Install to unlock (19 more):"]
    assert [ln[2:10].strip() for ln in lines[5:24]] == install
    assert lines[5] == f"  .bmp     -> {IMAGE_HINT}"
    assert lines[6] == "  .doc     -> needs: antiword or pip install olefile"
    assert lines[24:] == ["", *CAPTIONS_SETUP, ""]  # no transformers: the way to install it


@pytest.mark.parametrize("flags,suffix,status", [
    ({}, ".doc", "needs: antiword or pip install olefile"),
    ({"HAS_OLEFILE": True}, ".doc", "supported (basic)"),
    ({"HAS_OLEFILE": True}, ".msg", "supported"),
    ({"HAS_SKIMAGE": True, "HAS_FLORENCE": True}, ".png",
     IMAGE_HINT + " + deskew (angled text) + visual captioning (Florence-2)"),
    ({"HAS_RAPIDOCR": True, "HAS_TESSERACT": True}, ".jpg", "supported (rapidocr)"),
    ({"HAS_PADDLEOCR": True, "HAS_RAPIDOCR": True}, ".gif", "supported (PaddleOCR)"),
    ({"HAS_TESSERACT": True}, ".webp", "supported (Tesseract)"),
], ids=["doc-off", "doc-olefile", "msg-olefile", "image-hint-notes", "rapid", "paddle", "tesseract"])
def test_report_statuses(monkeypatch, flags, suffix, status):
    for name in dir(readers):
        if name.startswith("HAS_"):
            monkeypatch.setattr(readers, name, flags.get(name, False))
    report = readers.get_supported_formats()
    assert len(report) == 72 and ".ppt" not in report
    assert report[suffix] == status
    assert report is not readers.get_supported_formats()


def locked(p):
    (p / "locked.txt").write_text("x")
    (p / "locked.txt").chmod(0)
    return p / "locked.txt"


# what the path is, the format its reader names, why it cannot be opened
CANNOT_OPEN = [
    ("missing", lambda p: p / "missing.txt", "read_error",
     "[Errno 2] No such file or directory: '{path}'"),
    ("missing, unsupported suffix", lambda p: p / "missing.xyz", "unsupported",
     "[Errno 2] No such file or directory: '{path}'"),
    ("folder named .txt", lambda p: (p / "notes.txt").mkdir() or p / "notes.txt", "read_error",
     "[Errno 21] Is a directory: '{path}'"),
    ("folder", lambda p: (p / "notes").mkdir() or p / "notes", "unsupported",
     "[Errno 21] Is a directory: '{path}'"),
    ("unreadable", locked, "read_error", "[Errno 13] Permission denied: '{path}'"),
]


@pytest.mark.parametrize("make, fmt, reason", [c[1:] for c in CANNOT_OPEN],
                         ids=[c[0] for c in CANNOT_OPEN])
def test_command_line_file_that_cannot_be_opened_reports_then_fails(tmp_path, make, fmt, reason):
    path = make(tmp_path)
    if reason.startswith("[Errno 13]") and os.access(path, os.R_OK):
        pytest.skip("this user reads files without read permission (root)")
    done = command(str(path))
    assert (done.returncode, done.stdout, done.stderr) == (
        1, f"Reading: {path}\nFormat: {fmt}\nLength: 0 chars\nPreview: \n",
        "vesk-readers: " + reason.format(path=path) + "\n")


@pytest.mark.parametrize("loaded, block", [(True, False), (False, True)],
                         ids=["captions_running", "captions_not_here"])
def test_report_with_everything(monkeypatch, loaded, block):
    for name in dir(readers):
        if name.startswith("HAS_"):
            monkeypatch.setattr(readers, name, True)
    monkeypatch.setattr(readers, "_florence_model", object() if loaded else None)
    monkeypatch.setitem(sys.modules, "transformers", None)  # not importable: no captions unloaded
    monkeypatch.setattr(sys, "argv", ["vesk-readers", "--formats"])
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    readers._main()
    lines = out.getvalue().split("\n")
    assert lines[:3] == ["", "Ready to search (72 formats):",
                         "  " + "  ".join(sorted(readers.get_supported_formats()))]
    # nothing follows the list, unless captions cannot run here
    assert lines[3:] == (["", *CAPTIONS_SETUP, ""] if block else [""])


def command(*args):
    exe = pathlib.Path(sys.executable).parent / "vesk-readers"
    return subprocess.run([str(exe), *args], capture_output=True, text=True, timeout=60,
                          cwd=pathlib.Path(__file__).parent)


def test_command_line(tmp_path):
    assert command().stdout == ("VESK Universal Document Reader\n"
                                "  vesk-readers --formats          Show supported formats\n"
                                "  vesk-readers /path/to/file       Test reading a file\n")
    (tmp_path / "--FORMATS").write_text("")
    done = subprocess.run([str(pathlib.Path(sys.executable).parent / "vesk-readers"), "--FORMATS"],
                          capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (
        0, "Reading: --FORMATS\nFormat: unsupported\nLength: 0 chars\nPreview: \n")
    note = tmp_path / "note.txt"
    note.write_text("twelve chars")
    assert command(str(note), "--formats").stdout == (
        f"Reading: {note}\nFormat: txt\nLength: 12 chars\nPreview: twelve chars\n")
    assert command("--formats", str(note)).stdout.startswith("\nReady to search (")


@pytest.mark.parametrize("name, why", [
    ("pg1342", "a file without a suffix: the readers choose by suffix; give it one, such as .txt for plain text, "
               "to have it read"),
    ("notes.xyz", ".xyz files; vesk-readers --formats lists the suffixes read"),
], ids=["no-suffix", "unknown-suffix"])
def test_command_line_file_no_reader_takes_says_why(tmp_path, name, why):
    """A file of plain text without a suffix (as a corpus of books ships them) reads as nothing:
    standard error says why and what to do; the exit status stays 0 (nothing failed)."""
    path = tmp_path / name
    path.write_text("It is a truth universally acknowledged.\n")
    done = command(str(path))
    assert (done.returncode, done.stdout, done.stderr) == (
        0, f"Reading: {path}\nFormat: unsupported\nLength: 0 chars\nPreview: \n",
        f"vesk-readers: no reader takes {why}\n")
