"""The markup kernel behind both HTML strippers: the web intake's strip_html (the kernel's events
under the text extractor's rules, html.parser for what the kernel declines) and the readers'
_strip_html, each checked against its plain-Python twin on a table of pages, generated pages and
the machine's own HTML documents."""

import html.parser
import random

import pytest

from test_page_grabber import twin_strip
from test_reader_kernels import machine_files
from test_readers import strip_html_twin
from vesk_retrieval import page_grabber as pg
from vesk_retrieval import readers


@pytest.fixture
def parsers(monkeypatch):
    """How many html.parser tokenizers strip_html made (none when the kernel took the page)."""
    made = []
    init = html.parser.HTMLParser.__init__

    def counting(self, *args, **kwargs):
        made.append(type(self).__name__)
        init(self, *args, **kwargs)
    monkeypatch.setattr(html.parser.HTMLParser, "__init__", counting)
    return made


DOC_PAGE = (b'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            b'<title>pathlib &#8212; Object-oriented paths</title>'
            b'<link rel="stylesheet" href="_static/a.css" type="text/css" />'
            b'<script src="_static/doc.js"></script>'
            b'<script>var x = "<div>" + 1 < 2 && "</p>";</script>'
            b'<style>p > a { color: red }</style></head>\n<body>'
            b'<nav class="top"><ul><li><a href="/">Home</a></li></ul></nav>'
            b'<!-- main part -->\n<div class=body role=main><section id="pathlib">'
            b'<h1>pathlib<a class="headerlink" href="#pathlib" title="Link">\xc2\xb6</a></h1>'
            b'<p>Source: <a href="x.py"><code>Lib/pathlib/</code></a></p><hr/>'
            b'<pre><span class="gp">&gt;&gt;&gt; </span>p = Path(&#39;.&#39;)\n'
            b'<span class="go">[PosixPath(&#x27;docs&#x27;)]</span></pre>'
            b'<table><tr><td>a&nbsp;b</td><td>caf&eacute; &amp;c &copy 2026</td></tr></table>'
            b'<img src=logo.png alt="a > b"><br>line<br />end &lt;tag&gt; AT&T</section></div>'
            b'<footer>\xc2\xa9 Footer</footer></body></html>\n')
WORD_TAGS = b"<p>" + b" ".join(b"<span class=w%d>word%d</span>" % (i % 7, i)
                              for i in range(300)) + b"</p>"

# Pages the kernel takes: every construct it knows.
KERNEL_PAGES = [
    ("documentation", DOC_PAGE),
    ("tag_around_every_word", WORD_TAGS),
    ("two_paragraphs", b"<p>One</p><p>Two</p>"),
    ("skips_and_blocks", b"<header>H</header><nav><p>N</p><nav>x</nav>y</nav></nav>z<br/>w"),
    ("title_twice_and_in_a_skip", b"<title> A </title><svg><TITLE>B</TITLE></svg>"
                                 b"<noscript><title>C</title></noscript>d"),
    ("processing_instruction", b"<?xml version='1.0'?><p>x</p>"),
    ("lone_angles_and_references", b"a < b, 3<4 &amp;&amp c &#0; &#x1F600; &unknown; &"),
    ("latin1_bytes", "<p>caf\xe9 \u00a0 na\xefve</p>".encode("latin-1")),
    ("long_reference", b"<p>&#" + b"0" * 5000 + b"65;</p>"),
    ("empty", b""),
]
# Pages left to html.parser: malformed or read differently by the interpreter's versions.
DECLINED_PAGES = [
    ("unfinished_tag", b"<p>a</p><p"),
    ("cdata_section", b"<p>a<![CDATA[x<y]]>b</p>"),
    ("bogus_comment", b"<!x>a<p>b"),
    ("comment_bang_end", b"<!-- a --!> b --><p>c"),
    ("tags_in_a_title", b"<title>a <b>bold</b></title><p>x"),
    ("script_end_tag_with_space", b"<script>a</script >b"),
    ("unquoted_value_before_slash", b"<a href=x/>l</a>"),
    ("attributes_without_space", b'<a x="1"y="2">l</a>'),
    ("unfinished_script", b"<p>a<script>b"),
]


@pytest.mark.parametrize("page,taken", [(p, True) for _, p in KERNEL_PAGES] +
                         [(p, False) for _, p in DECLINED_PAGES],
                         ids=[n for n, _ in KERNEL_PAGES + DECLINED_PAGES])
def test_both_strippers_give_their_twins_output(parsers, page, taken):
    got = pg.strip_html(page)
    made = list(parsers)
    assert made == ([] if taken else ["_TextExtractor"])
    parsers.clear()
    if b"&#00000" in page:  # html.parser cannot read that reference; its digits are fewer here
        page = page.replace(b"0" * 5000, b"0" * 30)
    assert got == twin_strip(page)
    text = page.decode("utf-8", errors="replace")
    assert readers._strip_html(text) == strip_html_twin(text)


FRAGMENTS = ["<p>", "</p>", "<br/>", "<div class='a b'>", "</div>", "<title>", "</title>",
             "<nav>", "</nav>", "<script>", "</script>", "<style>", "</style>", "<SPAN id=x>",
             "</span>", "<li>", "<!-- c -->", "<!---->", "<!-- -- >", "<!DOCTYPE html>", "<?pi?>",
             "<a href=\"/x?a=1&amp;b=2\">", "</a>", "<img src=x />", "<a b=c/>", "<a", ">", "<",
             "</", "</ p>", "&amp;", "&copy", "&#65;", "&#x42", "&", ";", "text", " ", "\t",
             "\n", "\n\n\n", "\xa0", "caf\xe9", "\u2003", "<x y='>'>", "<![CDATA[z]]>", "</x y>",
             "<!-- a --!>", "<textarea>", "</textarea>", "<header>", "</footer>", "<ScRiPt>",
             "</sCrIpT>", "if (a<b)", "'</div>'", "<!--", "-->", "</script x>", "<p\x0b>"]


def test_generated_pages_read_as_html_parser_reads_them(parsers):
    rnd = random.Random(11)
    taken = 0
    for _ in range(3000):
        page = "".join(rnd.choice(FRAGMENTS) for _ in range(rnd.randint(0, 14))).encode()
        parsers.clear()
        got = pg.strip_html(page)
        taken += not parsers
        assert got == twin_strip(page), page
        text = page.decode()
        assert readers._strip_html(text) == strip_html_twin(text), text
    assert taken > 600  # the kernel takes a good part of them


def test_the_machines_html_documents(parsers):
    files = machine_files("*.htm*", 300)
    if not files:
        pytest.skip("no HTML documents on this machine")
    taken = 0
    for path in files:
        data = path.read_bytes()
        parsers.clear()
        got = pg.strip_html(data)
        taken += not parsers
        assert got == twin_strip(data), str(path)
    assert taken > len(files) // 2


def test_replaced_tag_sets_and_extractor_are_honoured(parsers, monkeypatch):
    page = b"<nav>n</nav><p>a</p><b>b</b>"
    monkeypatch.setattr(pg, "_SKIP_TAGS", frozenset({"b"}))
    monkeypatch.setattr(pg, "_BLOCK_TAGS", {"nav"})
    assert pg.strip_html(page) == ("", "n\na")
    assert parsers == []  # still the kernel, with the sets as they are now
    assert twin_strip(page) == ("", "n\na")
    parsers.clear()
    monkeypatch.setattr(pg, "_BLOCK_TAGS", ["nav"])  # not a set: html.parser decides
    assert pg.strip_html(page) == ("", "n\na") and parsers == ["_TextExtractor"]

    class Loud(pg._TextExtractor):
        def handle_data(self, data):
            super().handle_data(data.upper())
    parsers.clear()
    monkeypatch.setattr(pg, "_TextExtractor", Loud)
    assert pg.strip_html(page) == ("", "N\nA") and parsers == ["Loud"]
