"""Contract of vesk_retrieval.page_grabber against a real HTTP server on 127.0.0.1: fetch_url
(User-Agent, redirects, errors, time-out, size cap, schemes), charset detection, strip_html and
extract_links (checked against plain-Python twins), and crawl (depths, budget, console lines,
linked documents read through the readers, temporary files)."""

import html as html_mod
import re
import socket
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
from html.parser import HTMLParser

import pytest

from vesk_retrieval import page_grabber as pg
from vesk_retrieval import readers

MB = 1048576


@pytest.fixture
def tmpdir_only(tmp_path, monkeypatch):
    """The system temporary folder, redirected to an empty folder the test can inspect."""
    folder = tmp_path / "system_tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


# ---------------------------------------------------------------------------------------------
# fetch_url


def test_fetch_sends_user_agent_and_returns_body_type_and_url(site):
    site.page("/p", "<p>hi</p>")
    body, ctype, final = pg.fetch_url(site.url("/p"))
    assert (body, ctype, final) == (b"<p>hi</p>", "text/html; charset=utf-8", site.url("/p"))
    assert site.requests == [("/p", "VESK/0.3")]
    assert (pg._USER_AGENT, pg._VERSION, pg._MAX_BYTES) == ("VESK/0.3", "0.3", 50 * MB)


def test_fetch_follows_redirects_to_the_final_url(site):
    site.redirect("/old", "/older", status=301)
    site.redirect("/older", site.url("/new"), status=307)
    site.page("/new", "new", ctype="text/plain")
    assert pg.fetch_url(url=site.url("/old"), timeout=5) == (b"new", "text/plain", site.url("/new"))
    assert [ua for _, ua in site.requests] == ["VESK/0.3"] * 3


@pytest.mark.parametrize("ctype,expected", [
    (None, ""),
    ('TEXT/HTML;  Charset="ISO-8859-1"', 'TEXT/HTML;  Charset="ISO-8859-1"'),
    ("application/x-odd", "application/x-odd"),
], ids=["missing", "kept_as_received", "odd"])
def test_fetch_reports_content_type_as_received(site, ctype, expected):
    site.page("/t", b"x", ctype=ctype)
    assert pg.fetch_url(site.url("/t"))[1] == expected


def test_fetch_takes_the_first_of_two_content_types(site):
    site.page("/t", b"x", ctype="text/plain", headers=[("Content-Type", "text/html")])
    assert pg.fetch_url(site.url("/t"))[1] == "text/plain"


def test_fetch_errors_reach_the_caller(site):
    with pytest.raises(urllib.error.HTTPError) as e:
        pg.fetch_url(site.url("/missing"))
    assert e.value.code == 404
    site.slow("/slow", 5)
    with pytest.raises((TimeoutError, urllib.error.URLError)):
        pg.fetch_url(site.url("/slow"), timeout=0.2)
    with pytest.raises(ValueError, match="unknown url type"):
        pg.fetch_url("127.0.0.1/no-scheme")


def test_fetch_size_cap(site):
    site.sized("/exact", 50 * MB)
    site.sized("/over", 50 * MB + 1)
    assert len(pg.fetch_url(site.url("/exact"))[0]) == 50 * MB
    with pytest.raises(ValueError) as e:
        pg.fetch_url(site.url("/over"))
    assert str(e.value) == "Response exceeds 50 MB limit"
    assert e.value.__cause__ is None


@pytest.mark.parametrize("target", [
    "file:///etc/passwd", "ftp://127.0.0.1/x", "data:text/plain,hi", "FILE:///etc/hostname"])
def test_fetch_refuses_other_schemes_also_after_a_redirect(site, target):
    with pytest.raises(ValueError, match="only http and https"):
        pg.fetch_url(target)
    site.redirect("/jump", target)
    with pytest.raises(ValueError, match="only http and https"):
        pg.fetch_url(site.url("/jump"))


class Dribbler:
    """A server on 127.0.0.1 that answers each request one byte every eighth of a second: the
    status line and headers too ("head"), only the body ("body"), or the start of a TLS handshake
    record ("tls", for https). Each byte arrives well within any per-read time-out, so only a
    deadline for the whole request ends the wait. It hangs up after `give_up` seconds, so a
    client without such a deadline fails the test instead of hanging."""

    def __init__(self, mode, give_up=15.0):
        self.mode, self.give_up = mode, give_up
        self.stop = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path="/"):
        scheme = "https" if self.mode == "tls" else "http"
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n"
        slow = {"head": head + b"x" * 100000, "body": b"x" * 100000,
                "tls": b"\x16\x03\x03\x40\x00" + b"\x00" * 16384}[self.mode]
        end = time.monotonic() + self.give_up
        with conn:
            try:
                conn.recv(65536)
                if self.mode == "body":
                    conn.sendall(head)
                for byte in slow:
                    if self.stop.wait(0.125) or time.monotonic() > end:
                        return
                    conn.sendall(bytes([byte]))
            except OSError:
                return  # the client hung up

    def close(self):
        self.stop.set()
        self.listener.close()


@pytest.fixture
def dribbler():
    servers = []

    def start(mode):
        servers.append(Dribbler(mode))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


@pytest.mark.parametrize("mode", ["head", "body", "tls"])
def test_fetch_timeout_bounds_the_whole_request(dribbler, mode):
    server = dribbler(mode)
    began = time.monotonic()
    with pytest.raises(TimeoutError):
        pg.fetch_url(server.url("/slow"), timeout=1)
    assert time.monotonic() - began < 10  # hang guard; the server gives up after 15 s
    with pytest.raises(ValueError, match=r"^Failed to fetch .*/slow: timed out$"):
        pg.crawl(server.url("/slow"), timeout=1)


# ---------------------------------------------------------------------------------------------
# charset detection, text and links, each against a plain-Python twin


def twin_detect(content_type, html_bytes):
    if content_type:
        m = re.search(r"charset=([^\s;]+)", content_type, re.I)
        if m:
            return m.group(1).strip("\"'")
    m = re.search(rb"<meta[^>]+charset=[\"']?([^\"'\s;>]+)", html_bytes[:4096], re.I)
    if m:
        return m.group(1).decode("ascii", errors="replace")
    return "utf-8"


def twin_decode(html_bytes, content_type):
    try:
        return html_bytes.decode(twin_detect(content_type, html_bytes), errors="replace")
    except Exception:  # unknown names, non-text codecs, names the codec registry rejects
        return html_bytes.decode("utf-8", errors="replace")


class TwinText(HTMLParser):
    def __init__(self):
        super().__init__()
        self.parts, self.title, self.depth, self.in_title = [], "", 0, False

    def handle_starttag(self, tag, attrs):
        tag = tag.lower()
        if tag in pg._SKIP_TAGS:
            self.depth += 1
        elif tag == "title":
            self.in_title = True
        elif tag in pg._BLOCK_TAGS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        tag = tag.lower()
        if tag in pg._SKIP_TAGS:
            self.depth = max(0, self.depth - 1)
        elif tag == "title":
            self.in_title = False
        elif tag in pg._BLOCK_TAGS:
            self.parts.append("\n")

    def handle_data(self, data):
        if self.depth > 0:
            return
        if self.in_title:
            self.title += data
        self.parts.append(data)


def twin_strip(html_bytes, content_type=None):
    p = TwinText()
    try:
        p.feed(twin_decode(html_bytes, content_type))
        p.close()
    except Exception:
        pass
    text = re.sub(r"\n{3,}", "\n\n", re.sub(r"[ \t]+", " ", "".join(p.parts))).strip()
    return p.title.strip(), text


DETECT_CASES = [
    ("header_quoted_caps", 'text/html; CHARSET="ISO-8859-1"', b"", "ISO-8859-1"),
    ("header_wins_over_meta", "text/html; charset=utf-8", b"<meta charset=latin-1>", "utf-8"),
    ("header_quotes_only", "text/html; charset=\"\"", b"<meta charset=koi8-r>", ""),
    ("meta_short_form", "text/html", b'<META charset="windows-1252">', "windows-1252"),
    ("meta_long_form", None,
     b'<meta http-equiv="Content-Type" content="text/html; charset=koi8-r">', "koi8-r"),
    ("meta_unquoted", "", b"<meta charset=iso-8859-2>", "iso-8859-2"),
    ("meta_beyond_4096", None, b" " * 5000 + b"<meta charset=latin-1>", "utf-8"),
    ("meta_cut_at_4096", None, b" " * 4090 + b"<meta charset=latin-1>", "utf-8"),
    ("meta_non_ascii_value", None, b"<meta charset=\xe9x>", "\ufffdx"),
    ("nothing", None, b"<p>plain</p>", "utf-8"),
]


@pytest.mark.parametrize("ctype,data,expected", [c[1:] for c in DETECT_CASES],
                         ids=[c[0] for c in DETECT_CASES])
def test_detect_encoding(ctype, data, expected):
    assert pg._detect_encoding(ctype, data) == expected == twin_detect(ctype, data)


STRIP_PAGES = [
    ("two_paragraphs", b"<p>One</p><p>Two</p>", None, ("", "One\n\nTwo")),
    ("nested_blocks", b"<div><div><section><p>x</p></section></div></div>", None, ("", "x")),
    ("entities_and_nbsp", b"<p>a &amp;  \t b&nbsp;&nbsp; c</p>", None, ("", "a & b\xa0\xa0 c")),
    ("space_only_line", b"<p>a</p> <p>b</p>", None, ("", "a\n \nb")),
    ("skipped_elements", b"<header>H</header><nav><p>N</p></nav><p>body</p><script>s</script>"
     b"<style>c</style><noscript>n</noscript><footer>F</footer>", None, ("", "body")),
    ("nested_skips_count", b"<nav><nav>a</nav>b</nav>c</nav>d", None, ("", "cd")),
    ("title_stripped_and_in_text", b"<title>  My  Page </title><p>x</p>", None,
     ("My  Page", "My Page \nx")),
    ("line_breaks", b"a<br>b<br/>c", None, ("", "a\nb\n\nc")),
    ("table_cells_run_together", b"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr>",
     None, ("", "ab\n\nc")),
    ("latin1_from_header", b"<p>caf\xe9</p>", "text/html; charset=ISO-8859-1", ("", "caf\xe9")),
    ("latin1_from_meta", b"<meta charset='latin-1'><p>caf\xe9</p>", None, ("", "caf\xe9")),
    ("unknown_charset", b"<meta charset=bogus><p>caf\xe9</p>", None, ("", "caf\ufffd")),
    ("quotes_only_charset", b"<p>caf\xc3\xa9</p>", 'text/html; charset="', ("", "caf\xe9")),
    ("charset_naming_nul", b"<meta charset=a\x00b><p>ok</p>", None, ("", "ok")),
    ("non_text_codec", b"<p>x</p>", "text/html; charset=rot13", ("", "x")),
    ("empty", b"", None, ("", "")),
]

# What the tokenizer holds back at the end of the input while it waits for more (an unfinished
# reference, an unfinished tag) is handed over when the parser is closed.
STRIP_TAILS = [
    ("unfinished_entity", b"AT&T", ("", "AT&T")),
    ("unfinished_entity_after_tag", b"<p>AT&T", ("", "AT&T")),
    ("title_with_unfinished_entity", b"<title>R&D", ("R&D", "R&D")),
    ("reference_without_semicolon", b"<div>x</div>tail &copy", ("", "x\ntail \xa9")),
    ("unfinished_tag_at_end", b"<p>a</p><p", ("", "a\n<p")),
]


@pytest.mark.parametrize("data,ctype,expected", [c[1:] for c in STRIP_PAGES],
                         ids=[c[0] for c in STRIP_PAGES])
def test_strip_html(data, ctype, expected):
    assert pg.strip_html(data, content_type=ctype) == expected == twin_strip(data, ctype)


@pytest.mark.parametrize("data,expected", [c[1:] for c in STRIP_TAILS],
                         ids=[c[0] for c in STRIP_TAILS])
def test_strip_html_keeps_the_last_run(data, expected):
    assert pg.strip_html(data) == expected == twin_strip(data)


def test_text_extractor_fields():
    x = pg._TextExtractor()
    assert (x.parts, x.title, x._skip_depth, x._in_title) == ([], "", 0, False)
    x.feed("<TITLE>t</TITLE></nav><nav><p>hidden</p>")
    assert (x.parts, x.title, x._skip_depth, x._in_title) == (["t", "\n", "\n"], "t", 1, False)


def twin_links(html_bytes, base_url, content_type=None):
    class P(HTMLParser):
        def __init__(self):
            super().__init__()
            self.links = []

        def handle_starttag(self, tag, attrs):
            if tag.lower() == "a":
                self.links += [v for k, v in attrs if k.lower() == "href" and v]

    p = P()
    p.feed(twin_decode(html_bytes, content_type))
    host = urllib.parse.urlparse(base_url).netloc.lower()
    out = set()
    for href in p.links:
        if href.startswith(("mailto:", "tel:", "javascript:", "#", "data:")):
            continue
        try:
            parts = urllib.parse.urlparse(urllib.parse.urljoin(base_url, href))
        except ValueError:
            continue
        if parts.netloc.lower() == host and parts.scheme in ("http", "https"):
            out.add(parts._replace(fragment="").geturl())
    return sorted(out)


def anchors(*hrefs):
    return "".join(f'<a href="{html_mod.escape(h)}">x</a>' for h in hrefs).encode()


LINK_CASES = [
    ("one_page_three_ways", "http://h.test/docs/",
     anchors("page.html#intro", "/docs/page.html", "http://h.test/docs/page.html"),
     ["http://h.test/docs/page.html"]),
    ("bare_question_mark", "http://h.test/", anchors("/x?"), ["http://h.test/x"]),
    ("skipped_prefixes", "http://h.test/",
     anchors("#top", "mailto:a@b", "tel:1", "javascript:void(0)", "data:text/plain,x"), []),
    ("mailto_in_capitals_fails_host_test", "http://h.test/", anchors("MAILTO:a@b"), []),
    ("host_case", "http://H.Test/", anchors("/a", "http://h.TEST/b"),
     ["http://H.Test/a", "http://h.TEST/b"]),
    ("foreign", "http://h.test/",
     anchors("http://h.test:81/p", "http://www.h.test/", "//other.test/x", "ftp://h.test/f",
             "http://u@h.test/"), []),
    ("query_kept_fragment_dropped", "http://h.test/", anchors("/search?q=1#r"),
     ["http://h.test/search?q=1"]),
    ("code_point_order", "http://h.test/", anchors("/a", "/B", "/a"),
     ["http://h.test/B", "http://h.test/a"]),
    ("malformed_href_skipped", "http://h.test/", anchors("http://[::1", "/ok", "http://a\uff0fb/"),
     ["http://h.test/ok"]),
    ("no_href_values", "http://h.test/", b'<a>x</a><a href="">y</a><a href>z</a><area href="/q">',
     []),
    ("empty_page", "http://h.test/", b"", []),
]


@pytest.mark.parametrize("base,data,expected", [c[1:] for c in LINK_CASES],
                         ids=[c[0] for c in LINK_CASES])
def test_extract_links(base, data, expected):
    assert pg.extract_links(data, base) == expected == twin_links(data, base)


def test_link_extractor_collects_every_href_value():
    x = pg._LinkExtractor()
    x.feed('<a href="/1" HREF="/2"><A href=/3><link href="/4"><a href>')
    assert x.links == ["/1", "/2", "/3"]


# ---------------------------------------------------------------------------------------------
# numeric references of any length: past int()'s digit limit html.unescape raises, and the parse
# would stop there; html.unescape's own rule (the limit lifted) is the answer, as in the readers'
# stripper, and the rest of the page stays


def unlimited(fn, *args):
    """fn(*args) with int()'s digit limit lifted: html.unescape's rule at any length."""
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        return fn(*args)
    finally:
        sys.set_int_max_str_digits(limit)


NINES = b"9" * 6000

LONG_REFERENCE_PAGES = [
    ("past_the_limit", b"<p>before &#" + NINES + b"; after</p>", None, ("", "before \ufffd after")),
    ("zeros_past_the_limit", b"<p>a&#" + b"0" * 6000 + b"66c</p>", None, ("", "aBc")),
    ("all_zeros", b"<p>a&#" + b"0" * 6000 + b";b</p>", None, ("", "a\ufffdb")),
    ("eight_significant_digits", b"<p>a&#" + b"0" * 40 + b"11141110;b</p>", None,
     ("", "a\ufffdb")),
    ("seven_significant_digits", b"<p>a&#" + b"0" * 40 + b"1114109;b</p>", None,
     ("", "a\U0010fffdb")),
    ("at_the_unchecked_length", b"<p>a&#" + b"1" * 640 + b";b</p>", None, ("", "a\ufffdb")),
    ("several", b"<p>&#" + NINES + b";&#65;&#" + b"0" * 50 + b"66&#" + NINES + b"</p>", None,
     ("", "\ufffdAB\ufffd")),
    ("in_the_title", b"<title>t &#" + NINES + b"</title><p>x</p>", None, ("t \ufffd", "t \ufffd\nx")),
    ("in_an_unfinished_tag", b"<p>a</p><p &#" + NINES, None, ("", "a\n<p \ufffd")),
    ("latin1_text", b"<p>caf\xe9 &#" + NINES + b";</p>", "text/html; charset=latin-1",
     ("", "caf\xe9 \ufffd")),
    ("two_byte_text", "<p>\u20ac &#".encode() + NINES + b"; &#8364;</p>", None,
     ("", "\u20ac \ufffd \u20ac")),
    ("four_byte_text", "<p>\U0001f600 &#".encode() + NINES + b";</p>", None,
     ("", "\U0001f600 \ufffd")),
    ("long_hexadecimal", b"<p>&#x" + b"0" * 6000 + b"41;</p>", None, ("", "A")),
    ("inside_a_skipped_element", b"<script>&#" + NINES + b";</script><p>x</p>", None, ("", "x")),
]


@pytest.mark.parametrize("data,ctype,expected", [c[1:] for c in LONG_REFERENCE_PAGES],
                         ids=[c[0] for c in LONG_REFERENCE_PAGES])
def test_strip_html_reads_a_reference_of_any_length(data, ctype, expected):
    assert pg.strip_html(data, content_type=ctype) == expected == unlimited(twin_strip, data, ctype)


def test_a_long_reference_reads_as_in_the_readers():
    page = "<p>before &#" + "9" * 6000 + "; after</p>"
    assert pg.strip_html(page.encode())[1] == readers._strip_html(page) == "before \ufffd after"


def test_links_past_and_inside_a_long_reference():
    data = (b"<p>&#" + NINES + b";</p><a href='/after'>x</a>"
            b"<a href='/q?v=&#" + NINES + b";&#" + b"0" * 5000 + b"65;'>y</a>")
    expected = ["http://h.test/after", "http://h.test/q?v=\ufffdA"]
    assert pg.extract_links(data, "http://h.test/") == expected == unlimited(
        twin_links, data, "http://h.test/")


def test_crawl_reads_and_follows_past_a_long_reference(site):
    site.page("/", b"<title>Home</title><p>before &#" + NINES + b"; after</p><a href='/next'></a>")
    site.page("/next", b"<p>next</p>")
    pages = pg.crawl(site.url("/"), max_depth=1)
    assert pages == [
        {"url": site.url("/"), "title": "Home", "text": "Home\nbefore \ufffd after"},
        {"url": site.url("/next"), "title": site.url("/next"), "text": "next"},
    ]


# ---------------------------------------------------------------------------------------------
# crawl


def link_page(title, *hrefs, text="text"):
    return f"<title>{title}</title><p>{text}</p>" + "".join(f'<a href="{h}"></a>' for h in hrefs)


@pytest.fixture
def small_site(site):
    site.page("/", link_page("Home", "/b", "/a#frag", "/files/data.csv", "/notes.txt",
                             "mailto:x@y", "http://other.test/", "/a"))
    site.page("/a", link_page("A", "/c", "/"))
    site.page("/b", link_page("B", "/a"))
    site.page("/c", link_page("C", "/d"))
    site.page("/d", link_page("D", "/e"))
    site.page("/e", link_page("E"))
    site.page("/files/data.csv", "a,b\n1,2\n", ctype="text/html")  # a file URL, whatever it says
    site.page("/notes.txt", "   \n", ctype="text/plain")  # whitespace-only documents count
    return site


@pytest.mark.parametrize("depth,paths", [
    (0, ["/"]),
    (1, ["/", "/a", "/b", "/files/data.csv", "/notes.txt"]),
    (2, ["/", "/a", "/b", "/files/data.csv", "/notes.txt", "/c"]),
    (3, ["/", "/a", "/b", "/files/data.csv", "/notes.txt", "/c", "/d"]),
    (9, ["/", "/a", "/b", "/files/data.csv", "/notes.txt", "/c", "/d"]),
])
def test_crawl_depths(small_site, tmpdir_only, depth, paths):
    pages = pg.crawl(small_site.url("/"), max_depth=depth)
    assert [p["url"] for p in pages] == [small_site.url(p) for p in paths]
    assert all(small_site.hits(p) == 1 for p in paths)  # linked twice, fetched once
    assert small_site.hits("/e") == 0
    assert list(tmpdir_only.iterdir()) == []


def test_crawl_records_and_console_lines(small_site, tmpdir_only, capsys):
    pages = pg.crawl(small_site.url("/"), 1)
    u = small_site.url
    assert pages == [
        {"url": u("/"), "title": "Home", "text": "Home\ntext"},
        {"url": u("/a"), "title": "A", "text": "A\ntext"},
        {"url": u("/b"), "title": "B", "text": "B\ntext"},
        {"url": u("/files/data.csv"), "title": "data.csv", "text": "a | b\n1 | 2"},  # the CSV reader
        {"url": u("/notes.txt"), "title": "notes.txt", "text": "   \n"},
    ]
    assert capsys.readouterr().out.splitlines() == [
        f"  Fetching page {i}/500: {u(p)}"
        for i, p in enumerate(["/", "/a", "/b", "/files/data.csv", "/notes.txt"], 1)]


def test_crawl_one_page_prints_nothing(small_site, capsys):
    assert len(pg.crawl(small_site.url("/"))) == 1
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("max_pages,shown,paths", [
    (2, 2, ["/", "/a"]),
    (0, 1, ["/"]),
    (100000, 5000, ["/", "/a", "/b", "/files/data.csv", "/notes.txt", "/c", "/d"]),
])
def test_crawl_page_budget(small_site, capsys, max_pages, shown, paths):
    pages = pg.crawl(small_site.url("/"), max_depth=3, max_pages=max_pages)
    assert [p["url"] for p in pages] == [small_site.url(p) for p in paths]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"  Fetching page 1/{shown}: {small_site.url('/')}"
    assert len(lines) == len(paths)


def test_linked_document_goes_through_the_readers_in_a_removed_temporary_file(
        small_site, tmpdir_only, monkeypatch):
    seen = []
    real = readers.read_file

    def spy(path):
        seen.append((path, open(path, "rb").read()))
        return real(path)

    monkeypatch.setattr(readers, "read_file", spy)
    pages = pg.crawl(small_site.url("/files/data.csv"))
    assert pages == [{"url": small_site.url("/files/data.csv"), "title": "data.csv",
                      "text": "a | b\n1 | 2"}]  # read as a table
    (path, data), = seen
    assert path.startswith(str(tmpdir_only)) and path.endswith(".csv")
    assert data == b"a,b\n1,2\n"
    assert list(tmpdir_only.iterdir()) == []


def test_unreadable_document_warns_and_leaves_no_file(small_site, tmpdir_only, monkeypatch,
                                                      capsys):
    def broken(path):
        raise OSError("disk on fire")

    monkeypatch.setattr(readers, "read_file", broken)
    pages = pg.crawl(small_site.url("/"), max_depth=1)
    assert small_site.url("/files/data.csv") not in [p["url"] for p in pages]
    out = capsys.readouterr().out.splitlines()
    assert f"  Warning: failed to read {small_site.url('/files/data.csv')}: disk on fire" in out
    assert list(tmpdir_only.iterdir()) == []


@pytest.mark.parametrize("url,ctype,suffix", [
    ("http://h.test/docs/Report.PDF?x=1", "", ".PDF"),
    ("http://h.test/get", "Application/PDF", ".pdf"),
    ("http://h.test/get", "text/html", ".txt"),
    ("http://h.test/get", None, ".txt"),
    ("http://h.test/view.php", "text/html", ".php"),
    ("http://h.test/a.t%2Fx", "", ""),
    ("http://h.test/a.t x", "", ""),
    ("http://h.test/a." + "x" * 300, "", ""),
], ids=["upper_pdf", "pdf_by_type", "txt_by_type", "no_type", "php", "escaped_slash", "blank",
        "overlong"])
def test_read_file_url_temporary_suffix(tmpdir_only, monkeypatch, url, ctype, suffix):
    seen = []
    monkeypatch.setattr(readers, "read_file", lambda p: (seen.append(p), ("text", "x"))[1])
    assert pg._read_file_url(b"data", url, ctype) == "text"
    (path,) = seen
    name = path.rsplit("/", 1)[1]
    assert path.startswith(str(tmpdir_only)) and "/" not in name
    assert (name[name.rindex("."):] if "." in name else "") == suffix
    assert list(tmpdir_only.iterdir()) == []


@pytest.mark.parametrize("url,expected", [
    ("http://h.test/docs/Report.PDF?q=x.html", True),
    ("http://h.test/get?file=a.pdf", False),
    ("http://h.test/release-2.1/page", False),
    ("http://h.test/a/.csv", False),
    ("http://h.test/x.Log#frag.html", True),
    ("http://h.test/page.html", False),
])
def test_is_file_url(url, expected):
    assert pg._is_file_url(url) is expected


def test_crawl_first_fetch_failure_raises_with_cause(site):
    with pytest.raises(ValueError) as e:
        pg.crawl(site.url("/missing"), max_depth=2)
    assert str(e.value) == f"Failed to fetch {site.url('/missing')}: HTTP Error 404: Not Found"
    assert isinstance(e.value.__cause__, urllib.error.HTTPError)


def test_crawl_oversized_start_raises(site, monkeypatch):
    site.page("/big", b"x" * 2048)
    monkeypatch.setattr(pg, "_MAX_BYTES", 1024)
    with pytest.raises(ValueError, match=r"^Failed to fetch .*/big: Response exceeds 0 MB limit$"):
        pg.crawl(site.url("/big"))


@pytest.mark.parametrize("start_text,outcome", [("", "raises"), ("words", "skips")])
def test_crawl_later_failures(site, start_text, outcome):
    site.page("/", f"<p>{start_text}</p><a href='/gone'></a><a href='/ok'></a>")
    site.page("/ok", "<p>ok</p>")
    if outcome == "raises":  # nothing collected yet: the link's failure ends the crawl
        with pytest.raises(ValueError, match=re.escape(f"Failed to fetch {site.url('/gone')}")):
            pg.crawl(site.url("/"), max_depth=1)
    else:
        pages = pg.crawl(site.url("/"), max_depth=1)
        assert [p["url"] for p in pages] == [site.url("/"), site.url("/ok")]
        assert site.hits("/gone") == 1


def test_crawl_redirects(site):
    site.redirect("/start", "/home")
    site.redirect("/alias", "/home")
    site.page("/home", "<title>H</title><a href='/home'>self</a><a href='/alias'>a</a>")
    pages = pg.crawl(site.url("/start"), max_depth=2)
    assert [p["url"] for p in pages] == [site.url("/home"), site.url("/home")]
    assert site.hits("/home") == 2  # once for /start, once for /alias; never as a link


def test_crawl_page_kinds(site):
    site.page("/", "<a href='/plain'>1</a><a href='/pdf'>2</a><a href='/bare'>3</a>"
                   "<a href='/blank'>4</a><a href='/bad'>5</a><a href='/latin'>6</a><p>home</p>")
    site.page("/latin", b"<meta charset=koi8-r><p>caf\xe9</p>", ctype="text/html; charset=latin-1")
    site.page("/plain", b"caf\xe9 ok", ctype="text/plain; charset=ISO-8859-1")
    site.page("/pdf", b"%PDF-1.4", ctype="application/pdf")
    site.page("/bare", b"<p>no type</p>", ctype=None)
    site.page("/blank", b"<p> </p>")
    site.page("/bad", b"<a href='http://[::1'>broken</a><a href='/after'>fine</a><p>bad</p>")
    site.page("/after", b"<p>after</p>")
    pages = pg.crawl(site.url("/"), max_depth=2)
    by_url = {p["url"]: p for p in pages}
    assert list(by_url) == [site.url(p) for p in ["/", "/bad", "/bare", "/latin", "/plain",
                                                  "/after"]]
    assert by_url[site.url("/latin")]["text"] == "caf\xe9"  # the header's charset wins
    assert by_url[site.url("/plain")] == {"url": site.url("/plain"), "title": site.url("/plain"),
                                          "text": "caf\ufffd ok"}
    assert by_url[site.url("/bare")]["text"] == "no type"
    assert by_url[site.url("/bare")]["title"] == site.url("/bare")


def fake_site(monkeypatch, page):
    """fetch_url replaced by page(url) -> (body, Content-Type); returns the list of fetched URLs."""
    fetched = []

    def fetch(url, timeout=30):
        fetched.append(url)
        body, ctype = page(url)
        if body is None:
            raise urllib.error.HTTPError(url, 404, "Not Found", {}, None)
        return body, ctype, url

    monkeypatch.setattr(pg, "fetch_url", fetch)
    return fetched


def children(url, n=10):
    return "".join(f"<a href='{url.rstrip('/')}/{i}'></a>" for i in range(n)).encode()


@pytest.mark.parametrize("max_pages,page", [
    (1, lambda url: (children(url), "text/html")),  # no page has text: nothing is ever collected
    (2, lambda url: (b"<p>home</p>" + children(url, 1000), "text/html") if url == "http://h.test/"
     else (None, None)),  # every link fails after the first record
], ids=["blank_pages", "failing_links"])
def test_crawl_bounds_its_fetches(monkeypatch, max_pages, page):
    fetched = fake_site(monkeypatch, page)
    pg.crawl("http://h.test/", max_depth=3, max_pages=max_pages)
    assert len(fetched) < 100  # a few per page wanted, not the whole site (1,111 pages here)


def test_crawl_takes_what_a_redirect_brings_from_another_host(site, other_site):
    site.page("/", link_page("Home", "/jump", "/b", "/notes.txt"))
    site.redirect("/jump", other_site.url("/away"))
    site.redirect("/notes.txt", other_site.url("/kept/notes.txt"))
    other_site.page("/away", link_page("Away", "/deep", site.url("/back")))
    other_site.page("/kept/notes.txt", "plain notes", ctype="text/plain")
    other_site.page("/deep", link_page("Deep"))
    site.page("/b", link_page("B"))
    site.page("/back", link_page("Back"))
    pages = pg.crawl(site.url("/"), max_depth=3)
    assert [(p["url"], p["title"]) for p in pages] == [
        (site.url("/"), "Home"), (site.url("/b"), "B"), (other_site.url("/away"), "Away"),
        (other_site.url("/kept/notes.txt"), "notes.txt")]
    assert pages[3]["text"] == "plain notes"
    # Links found over there are not followed: the crawl walks the start host only.
    assert (other_site.hits("/away"), other_site.hits("/deep"), site.hits("/back")) == (1, 0, 0)


def test_crawl_takes_its_host_from_where_the_start_page_is_served(site):
    site.redirect("/", site.url("/home"))
    site.page("/home", link_page("Home", "/b"))
    site.page("/b", link_page("B"))
    pages = pg.crawl(f"http://localhost:{site.port}/", max_depth=1)
    assert [p["url"] for p in pages] == [site.url("/home"), site.url("/b")]
