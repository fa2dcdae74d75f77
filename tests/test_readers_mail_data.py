"""Contract of the structured-data, archive and subtitle readers of vesk_retrieval.readers:
_flatten_json and _extract_xml_text line forms, read_json/read_xml/read_yaml/read_toml with their
fallbacks, read_zip's members and read_subtitle's line rules, over real files in tmp_path."""

import datetime
import random
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
import xml.parsers.expat
import zipfile

import pytest

from test_readers_mail_data_hostile import LAUGHS
from vesk_retrieval import readers


def write(tmp_path, name, data):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    path.write_bytes(data)
    return str(path)


# ---------------------------------------------------------------------------------------------
# _flatten_json

TZ = datetime.timezone(datetime.timedelta(hours=-8))
FLATTEN = [
    ("worked example", {"a": {"b": [1, "x"]}, "c": "", "d": None, "e": [True, 2.50], "f": " v "},
     ["a: .b: [0] 1", "a: .b: [1] x", "d: None", "e: [0] True", "e: [1] 2.5", "f:  v "]),
    ("top-level list", [[1, 2], {"k": "v"}], ["[0] [0] 1", "[0] [1] 2", "[1] .k: v"]),
    ("keys unescaped", {"a.b": {"c:[0]": 1}}, ["a.b: .c:[0]: 1"]),
    ("blank scalars", {"s": " \t\n", "e": {}, "l": []}, []),
    ("string alone", "only", ["only"]),
    ("null alone", None, ["None"]),
    ("multi-line string", {"k": "a\nb"}, ["k: a\nb"]),
    ("floats", [1e16, 1e-05, 1e15, 0.0001, 1.0, float("inf"), -float("inf"), float("nan")],
     ["[0] 1e+16", "[1] 1e-05", "[2] 1000000000000000.0", "[3] 0.0001", "[4] 1.0", "[5] inf",
      "[6] -inf", "[7] nan"]),
    ("big ints", [10**30, -(2**70)], ["[0] " + "1" + "0" * 30, "[1] -1180591620717411303424"]),
    ("booleans and non-str keys", {1: True, None: False, 2.5: "x"},
     ["1: True", "None: False", "2.5: x"]),
    ("dates and times", {"d": datetime.date(2024, 1, 31),
                         "t": datetime.datetime(1979, 5, 27, 7, 32, 0, tzinfo=TZ),
                         "f": datetime.datetime(2024, 1, 1, 0, 0, 0, 500),
                         "c": datetime.time(7, 32, 0, 250000)},
     ["d: 2024-01-31", "t: 1979-05-27 07:32:00-08:00", "f: 2024-01-01 00:00:00.000500",
      "c: 07:32:00.250000"]),
    ("tuple and set are scalars", {"t": (1, 2), "s": {3}}, ["t: (1, 2)", "s: {3}"]),
]


@pytest.mark.parametrize("obj, lines", [c[1:] for c in FLATTEN], ids=[c[0] for c in FLATTEN])
def test_flatten_json_line_forms(obj, lines):
    texts = []
    assert readers._flatten_json(obj, texts) is None
    assert texts == lines


def test_flatten_json_appends_after_existing_lines_under_a_prefix():
    texts = ["kept"]
    readers._flatten_json({"b": [1]}, texts, prefix="a: ")
    readers._flatten_json(3, texts, "p ")
    assert texts == ["kept", "a: .b: [0] 1", "p 3"]


def test_flatten_json_subclasses_count_and_errors_of_str_propagate():
    class D(dict):
        pass

    class L(list):
        pass

    class Bad:
        def __str__(self):
            raise ValueError("no form")

    texts = []
    readers._flatten_json(D(k=L([1])), texts)
    assert texts == ["k: [0] 1"]
    with pytest.raises(ValueError, match="no form"):
        readers._flatten_json({"k": Bad()}, [])


def test_flatten_json_refuses_runaway_nesting_as_recursion_error():
    deep = []
    for _ in range(5000):
        deep = [deep]
    with pytest.raises(RecursionError):
        readers._flatten_json(deep, [])


# ---------------------------------------------------------------------------------------------
# read_json

JSON = [
    ("nested", '{"a": {"b": [1, "x"]}}', ("a: .b: [0] 1\na: .b: [1] x", "json")),
    ("string document", '"hello"', ("hello", "json")),
    ("null document", "null", ("None", "json")),
    ("empty object", "{}", ("", "json")),
    ("empty array", "[]", ("", "json")),
    ("blank scalars", '{"a": " ", "b": [""]}', ("", "json")),
    ("repeated key: last value, first place", '{"a": 1, "b": 2, "a": 3}', ("a: 3\nb: 2", "json")),
    ("NaN accepted", '[NaN, Infinity]', ("[0] nan\n[1] inf", "json")),
    ("exact big int", "12345678901234567890123", ("12345678901234567890123", "json")),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in JSON], ids=[c[0] for c in JSON])
def test_read_json(tmp_path, text, expected):
    assert readers.read_json(write(tmp_path, "d.json", text)) == expected


@pytest.mark.parametrize("data", [b"", b"\xef\xbb\xbf{}", b'{"a": "\xff"}', b"{oops"],
                         ids=["empty", "bom", "not utf-8", "invalid"])
def test_read_json_failures_are_statuses(tmp_path, data):
    text, status = readers.read_json(write(tmp_path, "d.json", data))
    assert text == "" and status.startswith("json_error: ")


def test_read_json_missing_file(tmp_path):
    missing = str(tmp_path / "none.json")
    assert readers.read_json(missing) == (
        "", f"json_error: [Errno 2] No such file or directory: '{missing}'")


# ---------------------------------------------------------------------------------------------
# XML

XML = [
    ("text and tail", "<doc><title>Pump  </title>intro<sec/></doc>", "title: Pump\nintro"),
    ("tail before descendants", "<a><b>x<c>y</c>z</b>w</a>", "b: x\nw\nc: y\nz"),
    ("namespace prefix", '<r xmlns:p="urn:x"><p:title>T</p:title></r>', "title: T"),
    ("default namespace", '<r xmlns="urn:x"><title>T</title></r>', "title: T"),
    ("attributes, comments, instructions", '<r a="1"><!-- c --><?pi x?><e b="2"/></r>', ""),
    ("inner whitespace kept", "<r><p> a\n  b </p></r>", "p: a\n  b"),
    ("entities and CDATA", "<r><p>&amp;&#65;<![CDATA[<x>]]></p></r>", "p: &A<x>"),
    ("declared encoding", '<?xml version="1.0" encoding="ISO-8859-1"?><r>\xe9</r>', "r: \xe9"),
]


@pytest.mark.parametrize("doc, text", [c[1:] for c in XML], ids=[c[0] for c in XML])
def test_read_xml(tmp_path, doc, text):
    data = doc.encode("latin-1") if "ISO-8859-1" in doc else doc.encode()
    assert readers.read_xml(write(tmp_path, "d.xml", data)) == (text, "xml")


@pytest.mark.parametrize("doc", XML[:6], ids=[c[0] for c in XML[:6]])
def test_extract_xml_text_on_elementtree_elements(doc):
    texts = []
    readers._extract_xml_text(ET.fromstring(doc[1]), texts)
    assert "\n".join(texts) == doc[2]


@pytest.mark.parametrize("doc, word", [
    ("<r><a></r>", "mismatched tag: line 1, column 8"),
    ("", "no element found: line 1, column 0"),
], ids=["malformed", "empty"])
def test_read_xml_parser_errors(tmp_path, doc, word):
    assert readers.read_xml(write(tmp_path, "d.xml", doc)) == ("", "xml_error: " + word)


@pytest.mark.parametrize("doc", [
    "<r>a&nbsp;b</r>",
    '<!DOCTYPE r SYSTEM "r.dtd"><r>a&nbsp;b</r>',
    '<!DOCTYPE r PUBLIC "-//x//y" "http://127.0.0.1:9/r.dtd">\n<r>\n  a &nbsp; b</r>',
], ids=["no DTD", "external DTD", "public DTD"])
def test_read_xml_undefined_entity_with_or_without_a_dtd(tmp_path, doc):
    with pytest.raises(ET.ParseError) as raised:  # the interpreter's own parser
        ET.fromstring(doc)
    assert readers.read_xml(write(tmp_path, "d.xml", doc)) == ("", f"xml_error: {raised.value}")
    assert str(raised.value).startswith("undefined entity")


# {secret}: a file beside the document; {url}: a page of the test site
ENTITIES = [
    ("internal in text", '<!DOCTYPE r [<!ENTITY co "Acme &amp; Sons">]><r><name>&co;</name></r>'),
    ("internal in attribute", '<!DOCTYPE r [<!ENTITY co "Acme">]><r a="&co;"><n>x &co; y</n></r>'),
    ("internal, nested", '<!DOCTYPE r [<!ENTITY a "A"><!ENTITY b "&a;-&a;">]><r><n>&b;</n></r>'),
    ("internal, markup", '<!DOCTYPE r [<!ENTITY m "<b>bold</b> tail">]><r><n>&m;</n></r>'),
    ("internal parameter entity",
     '<!DOCTYPE r [<!ENTITY % p "<!ENTITY co \'Acme\'>"> %p;]><r><n>&co;</n></r>'),
    ("external, file", '<!DOCTYPE r [<!ENTITY e SYSTEM "{secret}">]><r><n>&e;</n></r>'),
    ("external, public", '<!DOCTYPE r [<!ENTITY e PUBLIC "-//x//y" "{url}">]><r>&e;</r>'),
    ("external, declared only", '<!DOCTYPE r [<!ENTITY e SYSTEM "{secret}">]><r><n>ok</n></r>'),
    ("unparsed", '<!DOCTYPE r [<!NOTATION png SYSTEM "png"><!ENTITY pic SYSTEM "{secret}" '
                 'NDATA png>]><r><n>ok</n></r>'),
    ("external parameter entity",
     '<!DOCTYPE r [<!ENTITY % p SYSTEM "{url}"> %p;]><r><n>x</n></r>'),
    ("external DTD", '<!DOCTYPE r SYSTEM "{url}"><r><n>&co;</n></r>'),
    ("billion laughs", LAUGHS),
]


@pytest.mark.parametrize("doc", [c[1] for c in ENTITIES], ids=[c[0] for c in ENTITIES])
def test_read_xml_entities_as_elementtree_reads_them(tmp_path, site, doc):
    secret = tmp_path / "secret.txt"
    secret.write_text("SECRET")
    site.page("/x", "<!ENTITY co 'FETCHED'>", ctype="application/xml-dtd")
    path = write(tmp_path, "d.xml", doc.format(secret=secret, url=site.url("/x")))
    try:
        texts = []
        readers._extract_xml_text(ET.parse(path).getroot(), texts)
        expected = ("\n".join(texts), "xml")
    except ET.ParseError as e:
        expected = ("", f"xml_error: {e}")
    assert readers.read_file(path) == expected
    assert "SECRET" not in expected[0] and site.requests == []  # nothing outside is read


def test_entity_declarations_are_refused_where_expat_bounds_no_expansion(tmp_path, monkeypatch):
    path = write(tmp_path, "a.xml", ENTITIES[0][1])
    assert readers.read_xml(path) == ("name: Acme & Sons", "xml")
    monkeypatch.setattr(xml.parsers.expat, "version_info", (2, 3, 0))
    assert readers.read_xml(path) == (
        "", "xml_error: entity declarations are not allowed: this expat does not bound their "
        "expansion")
    plain = write(tmp_path, "b.xml", "<r><n>x</n></r>")
    assert readers.read_xml(plain) == ("n: x", "xml")


# ---------------------------------------------------------------------------------------------
# YAML and TOML

YAML = [
    ("mapping", "a: 1\nb: [x, yes]\n", ("a: 1\nb: [0] x\nb: [1] True", "yaml")),
    ("null value", "owner:\n", ("owner: None", "yaml")),
    ("date and int keys", "d: 2024-01-31\n1: one\n", ("d: 2024-01-31\n1: one", "yaml")),
    ("comments only", "# nothing\n", ("# nothing\n", "yaml")),
    ("empty", "", ("", "yaml")),
    ("false scalar", "false\n", ("false\n", "yaml")),
    ("two documents", "a: 1\n---\nb: 2\n", ("a: 1\n---\nb: 2\n", "yaml")),
    ("invalid", "a: [\n", ("a: [\n", "yaml")),
    ("refused tag", "a: !!python/object:os.system x\n", ("a: !!python/object:os.system x\n",
                                                           "yaml")),
]


@pytest.mark.parametrize("doc, expected", [c[1:] for c in YAML], ids=[c[0] for c in YAML])
def test_read_yaml(tmp_path, doc, expected):
    assert readers.read_yaml(write(tmp_path, "d.yaml", doc)) == expected


@pytest.mark.parametrize("name, doc, expected", [
    ("CONFIG.YML", "a: 1\n", ("a: 1", "yaml")),
    ("CONFIG.YML", "a: [\n", ("a: [\n", "YML")),
    ("latin.yml", b"a: \xe9\n", ("a: \xe9\n", "yml")),
], ids=["parses", "fallback keeps the suffix", "not utf-8"])
def test_read_yaml_format_names(tmp_path, name, doc, expected):
    assert readers.read_yaml(write(tmp_path, name, doc)) == expected


def test_read_yaml_without_the_package_reads_plain_text(tmp_path, monkeypatch):
    monkeypatch.setattr(readers, "HAS_YAML", False)
    assert readers.read_yaml(write(tmp_path, "d.yaml", "a: 1\n")) == ("a: 1\n", "yaml")


TOML = [
    ("table order", '[server]\nport = 8080\nhost = "a"\n',
     ("server: .port: 8080\nserver: .host: a", "toml")),
    ("array of tables", '[[item]]\nname = "x"\n[[item]]\nname = "y"\n',
     ("item: [0] .name: x\nitem: [1] .name: y", "toml")),
    ("offset date-time", "t = 1979-05-27T07:32:00-08:00\n", ("t: 1979-05-27 07:32:00-08:00",
                                                             "toml")),
    ("empty", "", ("", "toml")),
    ("invalid", "a = \n", ("a = \n", "toml")),
]


@pytest.mark.parametrize("doc, expected", [c[1:] for c in TOML], ids=[c[0] for c in TOML])
def test_read_toml(tmp_path, doc, expected):
    assert readers.read_toml(write(tmp_path, "d.toml", doc)) == expected


def test_read_toml_missing_file_is_the_plain_text_status(tmp_path):
    assert readers.read_toml(str(tmp_path / "none.toml")) == ("", "read_error")


TOML_FALLBACK = textwrap.dedent("""
    import sys
    sys.modules["tomllib"] = None
    {extra}
    from vesk_retrieval import readers
    print(repr(readers.read_toml(sys.argv[1])))
""")


@pytest.mark.parametrize("extra, expected", [
    ("", ("server: .port: 8080", "toml")),
    ('sys.modules["toml"] = None', ("[server]\nport = 8080\n", "toml")),
], ids=["toml package", "no parser at all"])
def test_read_toml_without_tomllib(tmp_path, extra, expected):
    path = write(tmp_path, "d.toml", "[server]\nport = 8080\n")
    out = subprocess.run([sys.executable, "-P", "-c", TOML_FALLBACK.format(extra=extra), path],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(expected)


# ---------------------------------------------------------------------------------------------
# read_zip

def make_zip(tmp_path, members, name="a.zip"):
    path = tmp_path / name
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for member, data in members:
            if member.endswith("/"):
                z.mkdir(member)
            else:
                z.writestr(member, data)
    return str(path)


ZIP = [
    ("folder, text, image, nested zip",
     [("docs/", None), ("docs/Readme.TXT", "hi\n"), ("logo.png", b"\x89PNG"), ("inner.zip", b"PK")],
     "[docs/Readme.TXT]\nhi\n"),
    ("blank and empty members", [("a.txt", " \n"), ("b.md", "")], ""),
    ("no members", [], ""),
    ("dot names", [("x/.env", "A=1"), (".gitignore", "*"), ("prod.env", "B=2"), ("README", "r")],
     "[prod.env]\nB=2"),
    ("raw structured text, joined blocks", [("d.json", '{"a": 1}\n'), ("s.srt", "1\nHi\n")],
     '[d.json]\n{"a": 1}\n\n\n[s.srt]\n1\nHi\n'),
    ("bad utf-8 and bom", [("a.txt", b"\xef\xbb\xbfa\xffb")], "[a.txt]\n\ufeffa\ufffdb"),
    ("utf-16 as utf-8", [("u.txt", "hi".encode("utf-16-le"))], "[u.txt]\nh\x00i\x00"),
]


@pytest.mark.parametrize("members, text", [c[1:] for c in ZIP], ids=[c[0] for c in ZIP])
def test_read_zip(tmp_path, members, text):
    assert readers.read_zip(make_zip(tmp_path, members)) == (text, "zip")


def test_read_zip_long_members_read_as_the_documented_reading(tmp_path):
    """Members longer than the pieces the reader streams them in, with sequences (valid, invalid
    and cut short) across the pieces' boundaries, and a name that is not ASCII."""
    rng = random.Random(5)
    atoms = [b"a", b" ", b"\n", "\u00e9".encode(), "\u20ac".encode(), "\U0001F600".encode(), b"\xff",
             b"\xe2\x82", b"\xf0\x9f\x98", b"\xed\xa0\x80", "\u3000".encode(), b"\x80"]
    mixed = b"".join(rng.choice(atoms) for _ in range(1_200_000))
    members = [("gro\u00dfe/\u00fc.txt", mixed), ("r.md", mixed[::-1])]
    members += [(f"cut{k}.txt", b"a" * ((1 << 20) - k) + "\U0001F600".encode() * 2) for k in (1, 2, 3)]
    members += [("blank.txt", "\u3000 \n".encode() * 400_000), ("tail.txt", b"x" * (1 << 20) + b"\xe2\x82")]
    want = "\n\n".join(f"[{n}]\n{d.decode('utf-8', 'replace')}" for n, d in members
                       if d.decode("utf-8", "replace").strip())
    assert readers.read_zip(make_zip(tmp_path, members)) == (want, "zip")


def test_read_zip_duplicate_names_give_the_later_member_twice(tmp_path):
    with pytest.warns(UserWarning):
        path = make_zip(tmp_path, [("a.txt", "first"), ("a.txt", "second")])
    assert readers.read_zip(path) == ("[a.txt]\nsecond\n\n[a.txt]\nsecond", "zip")


def test_read_zip_skips_a_member_with_a_bad_crc(tmp_path):
    path = tmp_path / "a.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("bad.txt", "AAAA")
        z.writestr("good.txt", "fine")
    data = path.read_bytes().replace(b"AAAA", b"AAAB", 1)
    path.write_bytes(data)
    assert readers.read_zip(str(path)) == ("[good.txt]\nfine", "zip")


def encrypted_zip(tmp_path):
    """An archive whose first member carries the encryption flag (traditional PKWARE)."""
    path = tmp_path / "enc.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("secret.txt", "x" * 20)
        z.writestr("open.txt", "visible")
    data = bytearray(path.read_bytes())
    for sig, flag_at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = data.find(sig)
        data[at + flag_at] |= 1
    path.write_bytes(bytes(data))
    return str(path)


def test_read_zip_skips_an_encrypted_member(tmp_path):
    assert readers.read_zip(encrypted_zip(tmp_path)) == ("[open.txt]\nvisible", "zip")


@pytest.mark.parametrize("data", [b"not a zip", b""], ids=["text", "empty"])
def test_read_zip_not_an_archive(tmp_path, data):
    text, status = readers.read_zip(write(tmp_path, "a.zip", data))
    assert text == "" and status == "zip_error: File is not a zip file"


def test_read_zip_member_suffixes_follow_text_extensions_at_call_time(tmp_path, monkeypatch):
    path = make_zip(tmp_path, [("a.txt", "t"), ("b.weird", "w")])
    monkeypatch.setattr(readers, "TEXT_EXTENSIONS", frozenset({".weird"}))
    assert readers.read_zip(path) == ("[b.weird]\nw", "zip")


# ---------------------------------------------------------------------------------------------
# read_subtitle

SRT = "1\n00:00:01,000 --> 00:00:04,000\n<i>Hello</i> there.\n\n2\n00:00:05,000 --> 00:00:06,000\n- Yes.\n- No.\n"
SUBTITLES = [
    ("srt worked example", SRT, "Hello there.\n- Yes.\n- No."),
    ("crlf", SRT.replace("\n", "\r\n"), "Hello there.\n- Yes.\n- No."),
    ("vtt voice span", "WEBVTT\n\n00:01.000 --> 00:04.000\n<v Roger>Hi\n", "Hi"),
    ("empty tags", "<b></b>\n<i>Hi</i> <b></b>\n<i></i> <b></b>\n", "Hi \n "),
    ("unclosed and empty brackets", "a < b\nx <> y\n", "a < b\nx <> y"),
    ("one-digit hours stay", "0:00:01.000 --> 0:00:04.000\n", "0:00:01.000 --> 0:00:04.000"),
    ("digits and clock dialogue dropped", "1984\n12:30 we leave\n\u00b2\u00b3\n", ""),
    ("bom keeps the first cue number", "\ufeff1\nHi\n", "\ufeff1\nHi"),
    ("notes, metadata, references kept",
     "WEBVTT Title\nKind: captions\n\nNOTE hi\n\nintro\n00:01.000 --> 00:02.000\n{\\an8}&amp;\n",
     "Kind: captions\nNOTE hi\nintro\n{\\an8}&amp;"),
    ("only cues", "1\n00:00:01,000 --> 00:00:02,000\n", ""),
    ("empty", "", ""),
    ("bad utf-8", b"caf\xe9\n", "caf\ufffd"),
]


@pytest.mark.parametrize("data, text", [c[1:] for c in SUBTITLES], ids=[c[0] for c in SUBTITLES])
def test_read_subtitle_line_rules(tmp_path, data, text):
    assert readers.read_subtitle(write(tmp_path, "a.srt", data)) == (text, "srt")


@pytest.mark.parametrize("name, word", [("MOVIE.SRT", "SRT"), ("notes.en.vtt", "vtt")])
def test_read_subtitle_format_name_is_the_suffix_as_written(tmp_path, name, word):
    assert readers.read_subtitle(write(tmp_path, name, "Hi\n")) == ("Hi", word)


def test_read_subtitle_unreadable_is_the_plain_text_status(tmp_path):
    assert readers.read_subtitle(str(tmp_path / "none.srt")) == ("", "read_error")
    assert readers.read_subtitle(str(tmp_path)) == ("", "read_error")
