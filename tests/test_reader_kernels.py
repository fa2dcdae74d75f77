"""The readers' text kernels against their obviously-right twins in Python: _strip_html against
Python's re and html.unescape (the four steps written out), _read_text against open().read()
with strict UTF-8 and the Latin-1 retry, over generated inputs and real documents of the machine."""

import html
import html.entities
import pathlib
import random
import subprocess
import sys

import pytest

from test_readers import strip_html_twin
from vesk_retrieval import readers


def read_text_twin(path):
    p = pathlib.Path(path)
    try:
        with open(p, encoding="utf-8") as f:
            return f.read(), p.suffix[1:]
    except UnicodeDecodeError:
        with open(p, encoding="latin-1") as f:
            return f.read(), p.suffix[1:]
    except OSError:
        return "", "read_error"


# ---------------------------------------------------------------------------------------------
# references

NAMES = sorted(html.entities.html5)
REFERENCE_PIECES = [
    "&", "#", "x", "X", ";", "&#", "&#x", "&#X", "0", "9", "12", "65", "a", "F", "g", "amp",
    "AMP", "ampx", "lt", "notin", "noti", "not", "&#0;", "&#128;", "&#x80", "&#xD800;", "&#xdfff",
    "&#1114111;", "&#1114112;", "&#x110000;", "&#xFFFFFFFFFFFFFFFFFFFF;", "&#65535;", "&#xFFFE;",
    "&#11;", "&#x0b;", "&#13;", "&#9;", "&#x1F600;", "&#000065;", "&nbsp", "&nbsp;", "\t", "\n",
    "\r", "\x0b", "\f", " ", "\xa0", "\u2003", "\x85", "\x1c", "<", ">", "<b>", "\xe9", "\U0001f600",
    "\u0130", "\u0131", "\u017f", "<script>", "</script>", "<style x>", "</STYLE>", "a" * 31,
    "b" * 33,
]


def random_markup(rnd, size):
    parts = []
    for _ in range(size):
        if rnd.random() < 0.2:
            name = rnd.choice(NAMES)
            parts.append("&" + (name if rnd.random() < 0.8 else name.rstrip(";") + rnd.choice("xy1;")))
        else:
            parts.append(rnd.choice(REFERENCE_PIECES))
    return "".join(parts)


def test_strip_html_over_generated_references_matches_python():
    rnd = random.Random(11)
    for _ in range(4000):
        s = random_markup(rnd, rnd.randint(0, 30))
        assert readers._strip_html(s) == strip_html_twin(s), repr(s)


def test_every_named_reference_decodes_as_html_unescape_does():
    for name in NAMES:
        for tail in ("", "x", ";", "1 "):
            s = "[&" + name + tail + "]"
            assert readers._strip_html(s) == strip_html_twin(s), repr(s)


LONG_NUMBERS = [
    # int() converts up to 640 digits without consulting the interpreter's limit
    ("decimal_at_the_unchecked_length", "&#" + "1" * 640 + ";", "\ufffd"),
    ("decimal_under_the_limit", "&#" + "0" * 1000 + "65;", "A"),
    ("long_hexadecimal", "&#x" + "0" * 5000 + "41;", "A"),
    # past int()'s limit (4,300 digits) html.unescape raises ValueError; its rule, with the limit
    # lifted, is still the answer
    ("decimal_past_the_limit", "&#" + "1" * 6000 + ";", "\ufffd"),
    ("zeros_past_the_limit", "a&#" + "0" * 6000 + "66c", "aBc"),
]


@pytest.mark.parametrize("s,expected", [c[1:] for c in LONG_NUMBERS], ids=[c[0] for c in LONG_NUMBERS])
def test_long_numeric_references(s, expected):
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        twin = strip_html_twin(s)
    finally:
        sys.set_int_max_str_digits(limit)
    assert readers._strip_html(s) == twin == expected


def test_a_reference_of_thousands_of_digits_is_read(tmp_path):
    page = tmp_path / "page.html"
    page.write_text("<p>x &#" + "7" * 6000 + "; y</p>")
    assert readers.read_file(str(page)) == ("x \ufffd y", "html")
    mail = tmp_path / "note.eml"
    mail.write_text("Content-Type: text/html\n\n<b>&#" + "1" * 6000 + "</b>")
    assert readers.read_file(str(mail)) == ("\ufffd", "eml")
    shown = subprocess.run([pathlib.Path(sys.executable).parent / "vesk-readers", page],
                           capture_output=True, text=True, timeout=60)
    assert (shown.returncode, shown.stderr) == (0, "")
    assert "Format: html\nLength: 5 chars\n" in shown.stdout


# ---------------------------------------------------------------------------------------------
# real documents

def machine_files(pattern, limit):
    roots = [pathlib.Path("/usr/share/debian-reference"), pathlib.Path("/usr/share/doc")]
    found = []
    for root in roots:
        if root.is_dir():
            found.extend(p for p in sorted(root.rglob(pattern)) if p.is_file() and not p.is_symlink())
    rnd = random.Random(3)
    rnd.shuffle(found)
    return found[:limit]


def test_strip_html_over_real_documents_matches_python():
    files = machine_files("*.htm*", 400)
    if not files:
        pytest.skip("no HTML documents on this machine")
    for path in files:
        text = path.read_bytes().decode("latin-1")
        assert readers._strip_html(text) == strip_html_twin(text), str(path)


def test_read_text_over_real_documents_matches_open_read():
    files = machine_files("*", 600)
    if not files:
        pytest.skip("no documents on this machine")
    for path in files:
        assert readers._read_text(path) == read_text_twin(path), str(path)


# ---------------------------------------------------------------------------------------------
# generated files

BYTE_PIECES = [b"a", b"line", b"\n", b"\r", b"\r\n", b"\n\r", b"\xc3\xa9", b"\xe2\x82\xac",
               b"\xf0\x9f\x98\x80", b"\xef\xbb\xbf", b"\xc3", b"\xe2\x82", b"\x80", b"\xff",
               b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe0\x80\x80", b"\x00",
               b"01234567" * 3, b"\x7f"]


def test_read_text_over_generated_files_matches_open_read(tmp_path):
    rnd = random.Random(5)
    for i in range(1500):
        data = b"".join(rnd.choice(BYTE_PIECES) for _ in range(rnd.randint(0, 40)))
        if rnd.random() < 0.5:  # long ASCII runs around the pieces, for the eight-byte steps
            data = b"x" * rnd.randint(0, 17) + data + b"y" * rnd.randint(0, 17)
        path = tmp_path / f"f{i}.Txt"
        path.write_bytes(data)
        assert readers._read_text(path) == read_text_twin(path), data
