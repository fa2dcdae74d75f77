"""Contract of vesk_retrieval.readers: feature flags probed at import, suffix sets, the registry
`_READERS`, read_file's dispatch over real files, _read_text's fallbacks and _strip_html.
Flag probing is exercised in subprocesses with stub packages on PYTHONPATH."""

import html
import json
import os
import pathlib
import random
import re
import subprocess
import sys
import textwrap

import pytest

from vesk_retrieval import readers

# ---------------------------------------------------------------------------------------------
# tables

PROBE_ORDER = ["pypdf", "docx", "openpyxl", "pptx", "striprtf", "odf", "rapidocr", "PIL", "yaml",
               "tomllib", "xlrd", "olefile", "pytesseract", "paddleocr", "transformers", "fitz",
               "skimage"]
PROBED_FLAGS = ["HAS_PYPDF", "HAS_DOCX", "HAS_OPENPYXL", "HAS_PPTX", "HAS_STRIPRTF", "HAS_ODF",
                "HAS_RAPIDOCR", "HAS_PILLOW", "HAS_YAML", "HAS_TOML", "HAS_XLRD", "HAS_OLEFILE",
                "HAS_TESSERACT", "HAS_PADDLEOCR", "HAS_FLORENCE", "HAS_FITZ", "HAS_SKIMAGE"]

TEXT = (".txt .md .log .ini .cfg .csv .tsv .json .xml .yaml .yml .py .js .ts .jsx .tsx .java .c "
        ".cpp .hpp .h .go .rs .rb .sh .bash .zsh .fish .sql .html .htm .css .scss .less .swift .kt "
        ".scala .r .m .pl .lua .toml .env .gitignore .dockerfile .tex .bib .srt .vtt").split()
DOCUMENT = ".pdf .docx .doc .xlsx .xls .pptx .ppt .rtf .odt .ods .odp .epub .eml .msg .mbox".split()
IMAGE = ".png .jpg .jpeg .tiff .tif .bmp .gif .webp".split()
REGISTRY_ORDER = (".pdf .docx .doc .xlsx .xls .pptx .rtf .epub .odt .ods .odp .eml .msg .mbox .csv "
                  ".tsv .json .xml .yaml .yml .toml .png .jpg .jpeg .tiff .tif .bmp .gif .webp .srt "
                  ".vtt .zip").split()


def test_suffix_sets_are_frozensets_with_the_listed_members():
    assert type(readers.TEXT_EXTENSIONS) is frozenset and len(readers.TEXT_EXTENSIONS) == 49
    assert readers.TEXT_EXTENSIONS == set(TEXT)
    assert readers.DOCUMENT_EXTENSIONS == frozenset(DOCUMENT)
    assert readers.IMAGE_EXTENSIONS == frozenset(IMAGE)
    assert readers.ARCHIVE_EXTENSIONS == frozenset({".zip"})
    assert type(readers.ALL_EXTENSIONS) is frozenset and len(readers.ALL_EXTENSIONS) == 73
    assert readers.ALL_EXTENSIONS == (readers.TEXT_EXTENSIONS | readers.DOCUMENT_EXTENSIONS
                                      | readers.IMAGE_EXTENSIONS | readers.ARCHIVE_EXTENSIONS)


def test_fixed_flags_ocr_constants_and_engine_slots():
    assert (readers.HAS_TROCR, readers.HAS_XML, readers.HAS_MBOX) == (False, True, True)
    assert readers.HAS_OCR == (readers.HAS_RAPIDOCR or readers.HAS_PADDLEOCR
                               or readers.HAS_TESSERACT)
    for flag in PROBED_FLAGS:
        assert type(getattr(readers, flag)) is bool, flag
    assert (readers._CONF_ACCEPT, readers._CONF_RETRY) == (0.85, 0.7)
    assert readers._ISO_ANGLES == list(range(0, 360, 30))
    # the slots as loading leaves them: a fresh process, since any earlier OCR call in this one
    # (a picture in an ingested folder) fills them
    code = ("import vesk_retrieval.readers as r; print([getattr(r, s) for s in "
            "('_paddle_instance', '_rapid_instance', '_florence_model', '_florence_processor')])")
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True,
                         check=True, timeout=60)
    assert out.stdout.split("\n")[-2] == "[None, None, None, None]"


def test_registry_holds_defined_readers_in_table_order():
    table = readers._READERS
    assert type(table) is dict
    assert list(table) == [s for s in REGISTRY_ORDER if s in table]
    for suffix, reader in table.items():
        assert reader is getattr(readers, reader.__name__), suffix
    assert not {".html", ".htm", ".ppt"} & set(table)


# ---------------------------------------------------------------------------------------------
# read_file over real files

HTML_PAGE = (b"<html><head><title>T</title><style>p {color: red}</style>"
             b"<SCRIPT type='x'>var s = '<p>';</script></head>"
             b"<body><p>Hello</p>\n<p>world &amp; all</p></body></html>")

READ_CASES = [
    # id, file name, bytes (None: not created; "dir": a directory), expected result
    ("utf8_bom", "notes.txt", b"\xef\xbb\xbfhello", ("\ufeffhello", "txt")),
    ("latin1_fallback", "w.txt", b"say \x93hi\x94", ("say \x93hi\x94", "txt")),
    ("crlf_and_cr", "a.log", b"a\r\nb\rc\n", ("a\nb\nc\n", "log")),
    ("suffix_case_kept", "notes.MD", b"# T", ("# T", "MD")),
    ("empty_text", "notes.txt", b"", ("", "txt")),
    ("empty_markup_file", "INDEX.HTM", b"", ("", "HTM")),
    ("dotted_env_name", "prod.env", b"A=1", ("A=1", "env")),
    ("html_entities", "page.HTML", b"<p>a &amp; b</p>", ("a & b", "html")),
    ("html_script_style", "s.html", HTML_PAGE, ("T Hello world & all", "html")),
    ("html_markup_only", "m.html", b"<div><br/></div>", ("", "html")),
    ("unknown_suffix", "data.xyz", b"x", ("", "unsupported")),
    ("no_suffix", "README", b"x", ("", "unsupported")),
    ("only_dot_at_end", "notes.", b"x", ("", "unsupported")),
    ("env_as_whole_name", ".env", b"x", ("", "unsupported")),
    ("gitignore_as_whole_name", ".gitignore", b"x", ("", "unsupported")),
    ("tar_gz", "a.tar.gz", b"x", ("", "unsupported")),
    ("ppt_has_no_reader", "deck.ppt", b"x", ("", "unsupported")),
    ("unsupported_never_opened", "absent.xyz", None, ("", "unsupported")),
    ("missing_text", "missing.txt", None, ("", "read_error")),
    ("missing_html", "missing.html", None, ("", "read_error")),
    ("directory", "folder.txt", "dir", ("", "read_error")),
]


@pytest.mark.parametrize("name,content,expected", [c[1:] for c in READ_CASES],
                         ids=[c[0] for c in READ_CASES])
def test_read_file(tmp_path, name, content, expected):
    path = tmp_path / name
    if content == "dir":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    assert readers.read_file(str(path)) == expected


def test_read_file_takes_path_objects_and_the_path_keyword(tmp_path):
    p = tmp_path / "k.py"
    p.write_text("print(1)\n")
    assert readers.read_file(p) == ("print(1)\n", "py")
    assert readers.read_file(path=p) == ("print(1)\n", "py")
    assert readers._read_text(p) == ("print(1)\n", "py")


def test_unreadable_files_are_read_errors(tmp_path):
    link = tmp_path / "dangling.txt"
    link.symlink_to(tmp_path / "nowhere")
    assert readers.read_file(str(link)) == ("", "read_error")
    if os.geteuid() != 0:  # root reads through any permission
        locked = tmp_path / "locked.txt"
        locked.write_text("secret")
        locked.chmod(0)
        assert readers.read_file(str(locked)) == ("", "read_error")


@pytest.mark.parametrize("bad", [None, 3])
def test_non_paths_raise_type_error(bad):
    with pytest.raises(TypeError):
        readers.read_file(bad)
    with pytest.raises(TypeError):
        readers._read_text(bad)


def test_tables_and_helpers_are_read_at_call_time(tmp_path, monkeypatch):
    seen = []

    def fake_reader(path):
        seen.append(path)
        return ("from reader", "pdf")

    monkeypatch.setitem(readers._READERS, ".pdf", fake_reader)
    monkeypatch.setitem(readers._READERS, ".csv", fake_reader)
    arg = tmp_path / "X.PDF"
    assert readers.read_file(arg) == ("from reader", "pdf")
    assert seen == [arg]  # the path exactly as received, upper-case suffix looked up lower-cased
    assert readers.read_file("t.csv") == ("from reader", "pdf")  # an entry wins over plain text

    def broken_reader(path):
        raise RuntimeError("reader failed")

    monkeypatch.setitem(readers._READERS, ".pdf", broken_reader)
    with pytest.raises(RuntimeError, match="reader failed"):
        readers.read_file("a.pdf")  # read_file turns nothing into a status

    (tmp_path / "a.xyz").write_text("xyz text")
    monkeypatch.setattr(readers, "TEXT_EXTENSIONS", frozenset({".xyz"}))
    assert readers.read_file(str(tmp_path / "a.xyz")) == ("xyz text", "xyz")
    assert readers.read_file(str(tmp_path / "a.txt")) == ("", "unsupported")

    monkeypatch.setattr(readers, "_read_text", lambda path: ("<b>x</b>", "html"))
    monkeypatch.setattr(readers, "_strip_html", lambda html: "stripped " + html)
    assert readers.read_file("any.htm") == ("stripped <b>x</b>", "html")


# ---------------------------------------------------------------------------------------------
# _strip_html

STRIP_CASES = [
    ("script_then_text", "<script>var a = 1;</script>y", "y"),
    ("script_caps_open_lower_close", "<SCRIPT type='t'>x</script>y", "y"),
    ("style_blocks_around", "<style>a{}</style>b<style>c{}</style>", "b"),
    ("unclosed_script_keeps_text", "<script src=x>x", "x"),
    ("closing_word_must_repeat", "<script>a</style>b</script>c", "c"),
    ("longer_tag_name_needs_exact_close", "<scripts>a</scripts>b", "a b"),
    ("line_break_tag", "a<br>b", "a b"),
    ("tag_over_lines", "a<p\nclass=x>b", "a b"),
    ("escaped_tag_survives", "&lt;b&gt;", "<b>"),
    ("nbsp_collapses", "a&nbsp;&nbsp;b", "a b"),
    ("whitespace_runs", " \t\na \n\t b\n ", "a b"),
    ("unicode_spaces", "a\u2003\u3000b\x1c", "a b"),
    ("numeric_references", "&#65;&#x42;&copy", "AB\xa9"),
    ("empty", "", ""),
]


@pytest.mark.parametrize("html,expected", [c[1:] for c in STRIP_CASES],
                         ids=[c[0] for c in STRIP_CASES])
def test_strip_html(html, expected):
    assert readers._strip_html(html) == expected


def strip_html_twin(s):
    """The obviously-right twin: the same four steps with Python's own re and html modules."""
    s = re.sub(r"<(script|style)[^>]*>.*?</\1>", "", s, flags=re.DOTALL | re.IGNORECASE)
    s = re.sub(r"<[^>]+>", " ", s)
    s = html.unescape(s)
    return re.sub(r"\s+", " ", s).strip()


def test_strip_html_matches_python_re(tmp_path):
    twin = strip_html_twin
    samples = [HTML_PAGE.decode(), "<Style>x</STYLE >y", "<script>a</SCRIPT>b</script>c",
               "x<sCrIpT>1</ScRiPt>z", "<p>\u00e9\u0301&eacute;\u2028line</p>", "<<a>>", "a<b",
               # case-insensitive names and back-references follow re's own case rules
               "<SCR\u0130PT>x</script>y", "<\u017ftyle>a</\u017ftyle>b",
               "<\u017fcript>x</script>y"]
    for s in samples:
        assert readers._strip_html(s) == twin(s), s


MARKUP_PIECES = ["<script>", "<SCRIPT a=1>", "</script>", "</Script>", "<style>", "</style>",
                 "</STYLE>", "</style >", "<\u017fcript>", "</\u017fcript>", "<SCR\u0130PT>",
                 "<scripts>", "</scripts>", "<b>", "<", ">", "x", "\n", "&lt;", "&amp;", " "]


def test_strip_html_over_generated_markup_matches_python_re():
    rnd = random.Random(7)
    for _ in range(3000):
        s = "".join(rnd.choice(MARKUP_PIECES) for _ in range(rnd.randint(0, 24)))
        assert readers._strip_html(s) == strip_html_twin(s), s


# Openings without a closing tag of their name, written as expressions of the length N: each
# such opening used to be tried against the whole rest of the text.
UNCLOSED_BLOCKS = [
    ("one_opening_then_text", "'<script>' + 'x' * N"),
    ("script_openings", "'<script>' * (N // 8)"),
    ("style_openings_with_attributes", "'<style a>' * (N // 9)"),
    ("openings_then_the_other_closing", "'<script>' * (N // 8) + '</style>'"),
    ("case_mixed_openings_then_a_block", "'<ScRipt>x<STYLE>' * (N // 16) + '<style>y</StYlE>z'"),
    ("closed_blocks_between_openings", "'<script>a</script>b<style>' * (N // 26) + 'c'"),
    ("re_case_variants_of_the_names", "'<\u017fcript>1<SCR\u0130PT>2' * (N // 16) + '</script>3'"),
]


@pytest.mark.parametrize("expr", [c[1] for c in UNCLOSED_BLOCKS], ids=[c[0] for c in UNCLOSED_BLOCKS])
def test_strip_html_unclosed_blocks_in_linear_time(expr):
    small = eval(expr, {"N": 3000})
    assert readers._strip_html(small) == strip_html_twin(small)
    # a hang guard, not a timing: 1 MiB takes milliseconds when linear and minutes when not
    code = f"from vesk_retrieval import readers; N = 1 << 20; readers._strip_html({expr})"
    subprocess.run([sys.executable, "-P", "-c", code], check=True, timeout=30)


# ---------------------------------------------------------------------------------------------
# feature flags, probed in a fresh interpreter with stub packages first on the path

PROBE_SCRIPT = textwrap.dedent("""
    import json, sys
    sys.probe_log = []
    try:
        import vesk_retrieval.readers as r
    except BaseException as e:
        print(json.dumps({"error": type(e).__name__, "message": str(e), "log": sys.probe_log}))
    else:
        flags = {k: getattr(r, k) for k in dir(r) if k.startswith("HAS_")}
        print(json.dumps({"flags": flags, "log": sys.probe_log,
                          "loaded": sorted(m for m in sys.probe_log if m in sys.modules)}))
""")


MISSING = "raise ModuleNotFoundError('not installed')"


def probe(tmp_path, stubs):
    """Import readers in a subprocess; stubs maps a package name to the body of its __init__.
    Every optional package not given is stubbed as missing (whatever the machine has installed);
    the interpreter's own tomllib is left alone unless given."""
    stubs = {**{n: MISSING for n in PROBE_ORDER + ["toml"] if n != "tomllib"}, **stubs}
    root = tmp_path / "stubs"
    for name, body in stubs.items():
        pkg = root / name
        pkg.mkdir(parents=True)
        (pkg / "__init__.py").write_text(f"import sys\nsys.probe_log.append({name!r})\n{body}\n")
    env = dict(os.environ, PYTHONPATH=str(root))
    out = subprocess.run([sys.executable, "-P", "-c", PROBE_SCRIPT], env=env, capture_output=True,
                         text=True, check=True, timeout=60)
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_probes_run_in_order_and_set_each_flag(tmp_path):
    stubs = {name: "" for name in PROBE_ORDER + ["toml"]}
    stubs["docx"] = "raise ImportError('no docx here')"
    stubs["tomllib"] = "raise ModuleNotFoundError('shadowed')"
    stubs["PIL"] = MISSING
    result = probe(tmp_path, stubs)
    expected_log = list(PROBE_ORDER)
    expected_log.insert(expected_log.index("tomllib") + 1, "toml")  # probed because tomllib failed
    assert result["log"] == expected_log
    flags = result["flags"]
    assert flags["HAS_PYPDF"] and not flags["HAS_DOCX"] and not flags["HAS_PILLOW"]
    assert flags["HAS_TOML"] and flags["HAS_OCR"] and flags["HAS_FLORENCE"]
    assert "pypdf" in result["loaded"]  # a successful probe leaves the package loaded
    assert (flags["HAS_TROCR"], flags["HAS_XML"], flags["HAS_MBOX"]) == (False, True, True)


@pytest.mark.parametrize("stubs,on,off", [
    ({}, ["HAS_TOML"], ["HAS_PYPDF", "HAS_OCR", "HAS_FLORENCE"]),
    ({"pytesseract": ""}, ["HAS_TESSERACT", "HAS_OCR"], ["HAS_RAPIDOCR", "HAS_PADDLEOCR"]),
    ({"rapidocr": "raise ImportError('x')", "paddleocr": ""}, ["HAS_PADDLEOCR", "HAS_OCR"],
     ["HAS_RAPIDOCR"]),
], ids=["nothing_installed", "tesseract_only", "paddle_with_broken_rapid"])
def test_flag_combinations(tmp_path, stubs, on, off):
    result = probe(tmp_path, stubs)
    assert "toml" not in result["log"]  # the interpreter's own tomllib answers first
    for flag in on:
        assert result["flags"][flag] is True, flag
    for flag in off:
        assert result["flags"][flag] is False, flag


def test_a_package_failing_otherwise_fails_the_import(tmp_path):
    stubs = {"pypdf": "", "openpyxl": "raise RuntimeError('broken install')", "pptx": ""}
    result = probe(tmp_path, stubs)
    assert (result["error"], result["message"]) == ("RuntimeError", "broken install")
    assert result["log"] == ["pypdf", "docx", "openpyxl"]  # nothing after it was probed


def test_available_probe(tmp_path, monkeypatch):
    pkg = tmp_path / "vesk_probe_broken"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("raise KeyError('inner')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    assert readers._available("json") is True
    assert readers._available("vesk_no_such_package") is False
    with pytest.raises(KeyError):
        readers._available("vesk_probe_broken")
