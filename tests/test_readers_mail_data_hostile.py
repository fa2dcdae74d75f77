"""Hostile inputs for the mail, document, structured-data and archive readers (zip bombs, entity
expansion, runaway nesting), each read in a child process that must answer with a status in
bounded memory; and every one of these formats reached through read_file and chunk_directory."""

import json
import subprocess
import sys
import textwrap
import zipfile
import zlib

import pytest
from odf import opendocument, text as odftext

from test_readers_mail_data_mail import u16, write_compound_file
from vesk_retrieval import chunker, readers

MiB = 1 << 20
DEEP = 100_000

CHILD = textwrap.dedent("""
    import json, sys, tracemalloc
    from vesk_retrieval import readers
    path, member_cap, total_cap = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if member_cap:
        readers._ZIP_MAX_MEMBER_BYTES, readers._ZIP_MAX_TOTAL_BYTES = member_cap, total_cap
    tracemalloc.start()
    text, status = readers.read_file(path)
    print(json.dumps({"text": text[:200], "status": status,
                      "peak": tracemalloc.get_traced_memory()[1]}))
""")


def read_in_child(path, limits=(0, 0)):
    out = subprocess.run([sys.executable, "-P", "-c", CHILD, str(path), *map(str, limits)],
                         capture_output=True, text=True, timeout=120)  # a hang guard only
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout)


def write(path, text):
    path.write_text(text)
    return path


def zeros_zip(path, members, small=()):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, size in members:
            z.writestr(name, bytes(size))
        for name, data in small:
            z.writestr(name, data)
    return path


def lying_size_zip(path):
    """A member whose listing claims 3 GiB; nothing past the listing is ever decompressed."""
    zeros_zip(path, [("big.txt", 1000)], [("ok.txt", "ok")])
    data = bytearray(path.read_bytes())
    at = data.find(b"PK\x01\x02")
    data[at + 24:at + 28] = (3 << 30).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    return path


def epub_repeating(path, size, times):
    opf = ('<package><manifest><item id="p" href="p.xhtml" media-type="application/xhtml+xml"/>'
           "</manifest><spine>" + '<itemref idref="p"/>' * times + "</spine></package>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("content.opf", opf)
        z.writestr("p.xhtml", b"<p>" + b" " * size + b"x</p>")
    return path


def odt_with(path, content=None, extra=(), pictures=()):
    doc = opendocument.OpenDocumentText()
    doc.text.addElement(odftext.P(text="shown"))
    for name, size in pictures:  # stored whole and listed in the manifest by odfpy itself
        doc.addPicture(name, "video/mp4", bytes(size))
    doc.save(str(path))
    with zipfile.ZipFile(path) as z:
        parts = [(i, z.read(i)) for i in z.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for info, data in parts:
            if content is not None and info.filename == "content.xml":
                data = content
            z.writestr(info, data)
        for name, size in extra:
            z.writestr(name, bytes(size))
    return path


LAUGHS = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
          + "".join(f'<!ENTITY lol{i} "{("&lol%s;" % (i - 1 if i > 1 else "")) * 10}">'
                    for i in range(1, 10))
          + "]><lolz>&lol9;</lolz>")
ODT_DEEP = ('<?xml version="1.0"?><office:document-content '
            'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
            "<office:body><office:text><text:p>" + "<text:span>" * DEEP + "x"
            + "</text:span>" * DEEP + "</text:p></office:text></office:body>"
            "</office:document-content>")
# each line names the previous list ten times: nine lines stand for a billion strings
YAML_ALIASES = 'a: &a ["x","x","x","x","x","x","x","x","x","x"]\n' + "".join(
    f"{b}: &{b} [{', '.join(['*' + a] * 10)}]\n" for a, b in zip("abcdefgh", "bcdefghi"))
# a table name of 1,200 dotted keys: the parser nests it without recursing, the walker would
TOML_DEEP_TABLES = "[" + ".".join(f"k{i}" for i in range(1200)) + "]\nv = 1\n"
EML_DEEP = "".join(f"Content-Type: multipart/mixed; boundary=b{i}\n\n--b{i}\n" for i in range(5000))


def build(tmp_path, case):
    p = tmp_path
    return {
        "zip bomb, total": lambda: zeros_zip(p / "b.zip", [(f"{i}.txt", 6 * MiB) for i in range(3)]),
        "zip bomb, one member": lambda: zeros_zip(p / "b.zip", [("big.txt", 12 * MiB)],
                                                  [("ok.txt", "ok")]),
        "zip listing lies": lambda: lying_size_zip(p / "b.zip"),
        "epub spine bomb": lambda: epub_repeating(p / "b.epub", 6 * MiB, 5),
        "odt bomb": lambda: odt_with(p / "b.odt", content=b"<a>" + bytes(12 * MiB) + b"</a>"),
        "odt unread member": lambda: odt_with(p / "b.odt", extra=[("junk.xml", 12 * MiB)]),
        "odt film": lambda: odt_with(p / "b.odt", pictures=[("Pictures/video.mp4", 70 * MiB)]),
        "odt laughs": lambda: odt_with(p / "b.odt", content=LAUGHS.encode()),
        "odt deep": lambda: odt_with(p / "b.odt", content=ODT_DEEP.encode()),
        "xml laughs": lambda: write(p / "b.xml", LAUGHS),
        "xml deep": lambda: write(p / "b.xml", "<a>" * DEEP + "</a>" * DEEP),
        "json deep": lambda: write(p / "b.json", "[" * DEEP + "]" * DEEP),
        "yaml deep": lambda: write(p / "b.yaml", "[" * DEEP + "]" * DEEP),
        "toml deep": lambda: write(p / "b.toml", "a = " + "[" * DEEP + "]" * DEEP),
        "toml deep tables": lambda: write(p / "b.toml", TOML_DEEP_TABLES),
        "yaml aliases": lambda: write(p / "b.yaml", YAML_ALIASES),
        "srt unclosed tags": lambda: write(p / "b.srt", "<" * 1_000_000),
        "eml deep": lambda: write(p / "b.eml", EML_DEEP),
    }[case]()


LIMITS = (8 * MiB, 16 * MiB)
HOSTILE = [
    ("zip bomb, total", LIMITS, "", "zip_error: archive expands beyond 16777216 bytes"),
    ("zip bomb, one member", LIMITS, "[ok.txt]\nok", "zip"),
    ("zip listing lies", (0, 0), "[ok.txt]\nok", "zip"),
    ("epub spine bomb", LIMITS, "", "epub_error: archive expands beyond 16777216 bytes"),
    ("odt bomb", LIMITS, "", "odf_error: member content.xml expands beyond 8388608 bytes"),
    ("odt unread member", LIMITS, "shown", "odt"),
    ("odt film", (0, 0), "shown", "odt"),  # never decompressed: the text is not lost with it
    ("odt laughs", (0, 0), "", "odf_error: limit on input amplification factor "
                               "(from DTD and entities) breached: "),
    ("odt deep", (0, 0), "", "odf_error: nesting deeper than 1000 levels"),
    ("xml laughs", (0, 0), "", "xml_error: limit on input amplification factor "
                               "(from DTD and entities) breached: "),
    ("xml deep", (0, 0), "", "xml_error: nesting deeper than 1000 levels"),
    ("json deep", (0, 0), "", "json_error: "),
    ("yaml deep", (0, 0), "[" * 200, "yaml"),
    ("toml deep", (0, 0), ("a = " + "[" * DEEP)[:200], "toml"),
    ("toml deep tables", (0, 0), "", "toml_error: nesting deeper than 1000 levels"),
    ("yaml aliases", (0, 0), YAML_ALIASES[:200], "yaml"),
    ("srt unclosed tags", (0, 0), "<" * 200, "srt"),
    ("eml deep", (0, 0), "", "eml_error: "),
]


@pytest.mark.parametrize("case, limits, text, status", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_input_ends_in_a_status_with_bounded_memory(tmp_path, case, limits, text, status):
    got = read_in_child(build(tmp_path, case), limits)
    assert got["text"] == text
    assert got["status"] == status if not status.endswith(": ") else got["status"].startswith(status)
    assert got["peak"] < 64 * MiB


# ---------------------------------------------------------------------------------------------
# what an archive costs the process: its resident set, C++ included

RSS_CHILD = textwrap.dedent("""
    import json, resource, sys
    from vesk_retrieval import readers
    readers._ZIP_MAX_MEMBER_BYTES, readers._ZIP_MAX_TOTAL_BYTES = int(sys.argv[2]), int(sys.argv[3])
    readers.TEXT_BUDGET_FLOOR = 64 << 20  # the archive's own cost, above its 32 MiB of answer
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    text, status = readers.read_file(sys.argv[1])
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"text": text[:30], "length": len(text), "status": status,
                      "grown": grown * 1024}))
""")


def longer_than_listed_zip(path, real, listed):
    """A member that expands to `real` bytes while its listing (and checksum) claim only the first
    `listed` of them."""
    zeros_zip(path, [("big.txt", real)], [("ok.txt", "ok")])
    data = bytearray(path.read_bytes())
    crc = zlib.crc32(bytes(listed)).to_bytes(4, "little")
    for sig, at in ((b"PK\x03\x04", 14), (b"PK\x01\x02", 16)):
        i = data.find(sig)
        data[i + at:i + at + 4] = crc
        data[i + at + 8:i + at + 12] = listed.to_bytes(4, "little")
    path.write_bytes(bytes(data))
    return path


ARCHIVE_COSTS = [  # (case, archive, text start, length, status, most the resident set may grow)
    ("listing past the total", lambda p: zeros_zip(p, [(f"{i}.txt", 8 * MiB) for i in range(5)]),
     "", 0, "zip_error: archive expands beyond 33554432 bytes", 24 * MiB),
    ("within the limits", lambda p: zeros_zip(p, [(f"{i}.txt", 8 * MiB) for i in range(4)]),
     "[0.txt]\n" + "\x00" * 22, 4 * (8 * MiB + 8) + 6, "zip", 3 * 32 * MiB),
    ("a member longer than listed", lambda p: longer_than_listed_zip(p, 200 * MiB, 1000),
     "[big.txt]\n" + "\x00" * 20, 10 + 1000 + 2 + 9 + 2, "zip", 24 * MiB),
]


@pytest.mark.parametrize("case, build_zip, text, length, status, most", ARCHIVE_COSTS,
                         ids=[c[0] for c in ARCHIVE_COSTS])
def test_an_archive_costs_at_most_its_answer_and_a_piece(tmp_path, case, build_zip, text, length,
                                                         status, most):
    path = build_zip(tmp_path / "a.zip")
    out = subprocess.run([sys.executable, "-P", "-c", RSS_CHILD, str(path), str(8 * MiB),
                          str(32 * MiB)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout)
    assert (got["text"], got["length"], got["status"]) == (text, length, status)
    assert got["grown"] < most


# ---------------------------------------------------------------------------------------------
# every format through read_file and chunk_directory

def sample_tree(root):
    root.mkdir()
    (root / "m.eml").write_text("Subject: eml words\n\nmail body\n")
    (root / "a.mbox").write_text("From x Mon Jan  1 00:00:00 2024\nSubject: box\n\nmbox body\n")
    write_compound_file(root / "o.msg", {"__substg1.0_0037001F": u16("msg subject")})
    with zipfile.ZipFile(root / "b.epub", "w") as z:
        z.writestr("ch.xhtml", "<p>epub words</p>")
    doc = opendocument.OpenDocumentText()
    doc.text.addElement(odftext.P(text="odt words"))
    doc.save(str(root / "d.odt"))
    (root / "j.json").write_text('{"k": "json words"}')
    (root / "x.xml").write_text("<r><t>xml words</t></r>")
    (root / "y.yaml").write_text("k: yaml words\n")
    (root / "t.toml").write_text('k = "toml words"\n')
    with zipfile.ZipFile(root / "z.zip", "w") as z:
        z.writestr("in.txt", "zip words")
    (root / "s.srt").write_text("1\n00:00:01,000 --> 00:00:02,000\nsrt words\n")
    (root / "v.vtt").write_text("WEBVTT\n\n00:01.000 --> 00:02.000\nvtt words\n")


EXPECTED = {
    "m.eml": ("Subject: eml words\n\nmail body\n", "eml"),
    "a.mbox": ("From:  | Subject: box | Date: \nmbox body\n", "mbox"),
    "o.msg": ("Subject: msg subject", "msg"),
    "b.epub": ("epub words", "epub"),
    "d.odt": ("odt words", "odt"),
    "j.json": ("k: json words", "json"),
    "x.xml": ("t: xml words", "xml"),
    "y.yaml": ("k: yaml words", "yaml"),
    "t.toml": ("k: toml words", "toml"),
    "z.zip": ("[in.txt]\nzip words", "zip"),
    "s.srt": ("srt words", "srt"),
    "v.vtt": ("vtt words", "vtt"),
}


def test_every_format_through_read_file_and_chunk_directory(tmp_path):
    root = tmp_path / "docs"
    sample_tree(root)
    for name, expected in EXPECTED.items():
        assert readers.read_file(str(root / name)) == expected, name
    records, _ = chunker.chunk_directory(str(root), "s")
    by_title = {r["title"]: r["text"] for r in records}
    assert set(by_title) == set(EXPECTED)
    for name, (text, _) in EXPECTED.items():
        assert text.split("\n")[-1].strip() in by_title[name], name
