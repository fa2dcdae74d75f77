"""Contract of the e-book and OpenDocument readers of vesk_retrieval.readers: read_epub's package
lookup, spine and fallbacks over archives built here, read_odf and _odf_element_text over
documents written by odfpy itself."""

import zipfile

import pytest
from odf import opendocument, table, text as odftext

from vesk_retrieval import readers

CONTAINER = ('<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="{}" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')


def opf(items, spine):
    manifest = "".join(f'<item id="{i}" href="{h}" media-type="{m}"/>' for i, h, m in items)
    refs = "".join(f'<itemref idref="{i}"/>' for i in spine)
    return ('<package xmlns="http://www.idpf.org/2007/opf" version="3.0">'
            f"<manifest>{manifest}</manifest><spine>{refs}</spine></package>")


def page(words):
    return f"<html><body><p>{words}</p></body></html>"


XHTML = "application/xhtml+xml"


def make_epub(tmp_path, members):
    path = tmp_path / "book.epub"
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members:
            z.writestr(name, data)
    return str(path)


EPUB = [
    ("container and folder", [
        ("META-INF/container.xml", CONTAINER.format("OEBPS/content.opf")),
        ("OEBPS/content.opf", opf([("c1", "Text/ch1.xhtml", XHTML)], ["c1"])),
        ("OEBPS/Text/ch1.xhtml", page("One"))], ("One", "epub")),
    ("package at the root, spine order and duplicates", [
        ("META-INF/container.xml", CONTAINER.format("content.opf")),
        ("content.opf", opf([("a", "a.xhtml", XHTML), ("b", "b.xhtml", XHTML)], ["b", "a", "b"])),
        ("a.xhtml", page("A")), ("b.xhtml", page("B"))], ("B\n\nA\n\nB", "epub")),
    ("svg page read, css not", [
        ("content.opf", opf([("s", "s.svg", "image/svg+xml"), ("c", "c.css", "text/css")],
                            ["s", "c"])),
        ("s.svg", "<svg><text>drawn</text></svg>"), ("c.css", "p {}")], ("drawn", "epub")),
    ("escaped href names no member: empty, no fallback", [
        ("content.opf", opf([("a", "a%20b.xhtml", XHTML)], ["a"])),
        ("a b.xhtml", page("x"))], ("", "epub_empty")),
    ("missing package document: fallback list", [
        ("META-INF/container.xml", CONTAINER.format("gone.opf")),
        ("z.html", page("Z")), ("a.xhtml", page("A")), ("META-INF/x.html", page("no")),
        ("B.XHTML", page("no")), ("c.htm", page("C"))], ("A\n\nC\n\nZ", "epub")),
    ("rootfile without full-path: first opf", [
        ("META-INF/container.xml", CONTAINER.replace('full-path="{}" ', "")),
        ("first.opf", opf([("a", "a.xhtml", XHTML)], ["a"])), ("a.xhtml", page("A"))],
     ("A", "epub")),
    ("no container, no opf", [("ch.xhtml", page("only"))], ("only", "epub")),
    ("blank pages", [("a.xhtml", "<html><body> </body></html>")], ("", "epub_empty")),
    ("malformed container", [("META-INF/container.xml", "<oops"), ("a.xhtml", page("A"))],
     ("A", "epub")),
]


@pytest.mark.parametrize("members, expected", [c[1:] for c in EPUB], ids=[c[0] for c in EPUB])
def test_read_epub(tmp_path, members, expected):
    assert readers.read_epub(make_epub(tmp_path, members)) == expected


def test_read_epub_not_a_zip(tmp_path):
    path = tmp_path / "book.epub"
    path.write_bytes(b"plain")
    assert readers.read_epub(str(path)) == ("", "epub_error: File is not a zip file")


def test_read_epub_container_and_package_entities_are_expanded(tmp_path):
    container = ('<!DOCTYPE c [<!ENTITY p "OEBPS/book.opf">]><container><rootfile full-path="&p;"/>'
                 "</container>")
    package = ('<!DOCTYPE package [<!ENTITY ch "Text/ch">]>'
               + opf([("one", "&ch;1.xhtml", XHTML), ("two", "&ch;2.xhtml", XHTML)], ["two", "one"]))
    pages = [("OEBPS/Text/ch1.xhtml", page("One")), ("OEBPS/Text/ch2.xhtml", page("Two"))]
    path = make_epub(tmp_path, [("META-INF/container.xml", container),
                                ("OEBPS/book.opf", package), *pages])
    assert readers.read_epub(path) == ("Two\n\nOne", "epub")  # in spine order


# ---------------------------------------------------------------------------------------------
# OpenDocument

def odt(tmp_path, build, name="doc.odt"):
    doc = opendocument.OpenDocumentText()
    build(doc.text)
    path = tmp_path / name
    doc.save(str(path))
    return str(path)


def nested_note(body):
    outer = odftext.P(text="Outer ")
    note = odftext.Note(noteclass="footnote", id="n1")
    note.addElement(odftext.NoteCitation(text="1"))
    nb = odftext.NoteBody()
    nb.addElement(odftext.P(text="inner"))
    note.addElement(nb)
    outer.addElement(note)
    body.addElement(outer)


def spaced(body):
    p = odftext.P(text="a")
    p.addElement(odftext.S())
    p.addText("b")
    p.addElement(odftext.Tab())
    p.addElement(odftext.Span(text="c"))
    p.addElement(odftext.LineBreak())
    p.addText("d")
    body.addElement(p)


def headings_and_blanks(body):
    body.addElement(odftext.H(outlinelevel=1, text="Title"))
    body.addElement(odftext.P(text="   "))


def padded(body):
    body.addElement(odftext.P(text=" keep  "))
    body.addElement(odftext.P(text="two"))


ODF = [
    # a footnote's paragraph is given once, after the paragraph that holds it
    ("nested paragraph given once", nested_note, "Outer 1\n\ninner"),
    ("empty elements join words", spaced, "abcd"),
    ("headings and blank paragraphs", headings_and_blanks, ""),
    ("blanks kept around text", padded, " keep  \n\ntwo"),
]


@pytest.mark.parametrize("build, text", [c[1:] for c in ODF], ids=[c[0] for c in ODF])
def test_read_odf(tmp_path, build, text):
    assert readers.read_odf(odt(tmp_path, build)) == (text, "odt")


def test_read_odf_spreadsheet_cells_and_capital_suffix(tmp_path):
    doc = opendocument.OpenDocumentSpreadsheet()
    sheet = table.Table(name="S")
    for row in (["a", "b"], ["", "c"]):
        tr = table.TableRow()
        for value in row:
            cell = table.TableCell()
            if value:
                cell.addElement(odftext.P(text=value))
            tr.addElement(cell)
        sheet.addElement(tr)
    doc.spreadsheet.addElement(sheet)
    path = tmp_path / "book.ODS"
    doc.save(str(path))
    assert readers.read_odf(str(path)) == ("a\n\nb\n\nc", "ods")


def test_odf_element_text_of_one_element():
    p = odftext.P(text="x")
    p.addElement(odftext.Span(text="y"))
    p.addElement(odftext.S())
    assert readers._odf_element_text(p) == "xy"
    assert readers._odf_element_text(odftext.S()) == ""


@pytest.mark.parametrize("data, prefix", [(b"not a package", "odf_error: "),
                                          (None, "odf_error: ")], ids=["not a zip", "missing"])
def test_read_odf_failures(tmp_path, data, prefix):
    path = tmp_path / "x.odt"
    if data is not None:
        path.write_bytes(data)
    text, status = readers.read_odf(str(path))
    assert text == "" and status.startswith(prefix) and len(status) > len(prefix)


def test_read_odf_without_odfpy_needs_it_even_for_a_missing_file(tmp_path, monkeypatch):
    monkeypatch.setattr(readers, "HAS_ODF", False)
    assert readers.read_odf(str(tmp_path / "none.odt")) == ("", "needs: pip install odfpy")
