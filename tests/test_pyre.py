"""The core's Python-compatible regex engine compared with the interpreter's own re.

Generated patterns and texts (tests/pyre_gen.py) go through both; every search, match, fullmatch,
finditer, sub and split must agree, spans, lastindex and error messages included. The patterns the
modules use are compared over texts built to hit their edge cases.
"""
import random
import re
import warnings

import pytest

from vesk_retrieval import _pyre

import pyre_gen
from pyre_gen import FLAG_SETS, known_deviation, pattern, py_compile, spans, subject


def compare(p, flags, subjects, rnd=None):
    """Differences between re and the engine for one pattern, as readable tuples."""
    diffs = []
    try:
        cp = py_compile(p, flags)
        expected_error = None
    except (re.error, ValueError, OverflowError) as e:
        cp, expected_error = None, str(e)
    try:
        info = _pyre.compile(p, flags)
        error = None
    except re.error as e:
        error = str(e)
    if expected_error or error:
        if expected_error != error:
            diffs.append(("compile", p, flags, expected_error, error))
        return diffs
    if info != (cp.groups, cp.groupindex, cp.flags):
        diffs.append(("info", p, flags, info))
    for s in subjects:
        for name in ("search", "match", "fullmatch"):
            want, got = spans(getattr(cp, name)(s)), getattr(_pyre, name)(p, s, flags)
            if want != got:
                diffs.append((name, p, flags, s, want, got))
        want = [spans(m) for m in cp.finditer(s)]
        if want != _pyre.finditer(p, s, flags):
            diffs.append(("finditer", p, flags, s))
        if cp.split(s) != _pyre.split(p, s, 0, flags):
            diffs.append(("split", p, flags, s))
        if cp.subn(r"<\g<0>>", s) != _pyre.sub(p, r"<\g<0>>", s, 0, flags):
            diffs.append(("sub", p, flags, s))
        if rnd is not None:
            pos, end = rnd.randint(0, len(s) + 1), rnd.randint(0, len(s) + 1)
            if spans(cp.search(s, pos, end)) != _pyre.search(p, s, flags, pos, end):
                diffs.append(("search_pos", p, flags, s, pos, end))
    return diffs


@pytest.mark.parametrize("seed", range(8))
def test_generated_patterns_agree_with_re(seed):
    rnd = random.Random(seed)
    diffs, compared, skipped = [], 0, 0
    for _ in range(400):
        p, flags = pattern(rnd), rnd.choice(FLAG_SETS)
        if known_deviation(p, flags):
            skipped += 1
            continue
        compared += 1
        diffs += compare(p, flags, [subject(rnd, p) for _ in range(6)], rnd)
    assert diffs == []
    assert skipped < compared / 4  # the exclusions stay a small corner


MODULE_PATTERNS = [
    (r"@(\w+)\s*\{([^,]+),\s*(.*?)\n\s*\}", re.S),
    (r'(\w+)\s*=\s*(?:\{((?:[^{}]|\{[^{}]*\})*)\}|"([^"]*)"|(\d+))', 0),
    (r"^(\d{4}\.\d{4,5})(v\d+)?\.pdf$", 0),
    (r"^([A-Z][a-z]+(?:[-_]et[-_]al)?)[_\-](\d{4})(?:[_\-]|$)", 0),
    (r"^([a-z]+)(\d{4})[a-z]*\.pdf$", re.I),
    (r"((?:19|20)\d{2})", 0),
    (r"\[Page\s+(\d+)\]", re.I),
    (r"\[(\d+)\]", 0),
    (r"\s+and\s+", 0),
    (r"\bet\b al", 0),
    (r"[{}]", 0),
    (r"\s+", 0),
    (r"\n\s*\n", 0),
    (r"(?<=[.!?])\s+", 0),
    (r"\b[A-Z][a-z]+\b", 0),
    (r"<(script|style)[^>]*>.*?</\1>", re.S | re.I),
    (r"<[^>]+>", 0),
    (r"[\s\u00a0\u2028]+", 0),
    (r"[^\w\s]+", 0),
]

MODULE_TEXTS = [
    "@ARTICLE{lee2019,\n  author = {Lee, Ann and Tom Ruiz},\n  title={{Deep} Work},\n year = 2019\n}\n",
    "@misc{x, title = {a {b} c}, note=\"q\" }\n}\n@book{y,\nauthor={Z}}",
    "2301.01234v2.pdf", "2301.01234.PDF\n", "Lee_et_al_2019.pdf", "Lee-et-al-2019", "\u017fmith2019.PDF",
    "\u212aELVIN2019x.pdf", "\u0130stanbul1999.pdf", "report-2021-final.docx",
    "[PAGE\n12] [Page \u0663] [page 007] [Pg 3] [Page twelve]",
    "Runoff doubled [1] while storage fell [2]. See also [3] and [K1] [01] [0].",
    "Ann Lee and\u00a0Tom and\u2028X AND y and",
    "Hello. World!\u00a0Next?\u3000Yes\n\n \n\u2029new para",
    "\u00d6d\u00f6n \u00c9mile \u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2 Stra\u00dfe STRASSE \u1e9e",
    "<SCRIPT>x</script><\u017fcript>y</script><style a=1>\n</STYLE><b>bold</b>",
    "a\x1c\x1d\x1e\x1fb\n\n \n c\r\n\r\nd",
    "x\u00b2\u00b3 \u0663 \u00b9 12 \U0001d7ce",
]


@pytest.mark.parametrize("p,flags", MODULE_PATTERNS, ids=[p for p, _ in MODULE_PATTERNS])
def test_patterns_of_the_modules_agree_with_re(p, flags):
    assert compare(p, flags, MODULE_TEXTS) == []


@pytest.mark.parametrize("p,flags", [
    ("(a", 0), ("a)", 0), ("*a", 0), ("a**", 0), (r"\q", 0), ("[z-a]", 0), (r"[\d-z]", 0),
    ("(?<=a|bc)", 0), ("(?<=a*)", 0), ("a(?i)", 0), ("(?P<1>a)", 0), ("(?P<a>x)(?P<a>y)", 0),
    ("(a\n", 0), ("a", re.A | re.U), ("(?L)a", 0), ("[a", 0), ("(?P=n)", 0), (r"(a)\2", 0),
    (r"(?(2)a)", 0), (r"(?(0)a)", 0), ("(?<n>a)", 0), ("a{3,2}", 0), ("a{4294967295}", 0),
    (r"\x4", 0), (r"\u12", 0), (r"\U00110000", 0), (r"\400", 0), ("(?#abc", 0), ("(?", 0),
    ("(?z)", 0), ("(?i-i:a)", 0), ("(?-a:a)", 0), ("(?iu-:a)", 0), ("(a)(?<=\\1)", 0),
    ("(?<=(a)\\1)", 0), ("(?(1)a|b|c)", 0), (r"(?P<\u00e9>x)(?P=\u00e9)", 0), ("\\", 0),
])
def test_compile_errors_agree_with_re(p, flags):
    assert compare(p, flags, ["a", "aa"]) == []


def test_sub_with_a_function_and_templates():
    p = r"(?P<last>\w+), (?P<first>\w+)(x)?"
    text = "Lee, Ann and Ruiz, Tom"
    for repl in [r"\g<first> \2 \g<0>\n\\", r"\1\g<2>\-", r"[\3]", r"\0\012\1000"]:
        assert _pyre.sub(p, repl, text) == tuple(re.subn(p, repl, text))

    def upper(groups):
        return groups[2].upper() + ("" if groups[3] is None else "!")
    assert _pyre.sub(p, upper, text) == ("ANN and TOM", 2)
    assert _pyre.sub(p, upper, text, 1) == ("ANN and Ruiz, Tom", 1)
    with pytest.raises(ZeroDivisionError):
        _pyre.sub(p, lambda g: 1 / 0, text)


def test_escape_agrees_with_re():
    rnd = random.Random(7)
    for _ in range(200):
        s = "".join(rnd.choice(pyre_gen.TEXT_CHARS + list("()[]{}?*+-|^$\\.&~# \t\r\v\f")) for _ in range(8))
        assert _pyre.escape(s) == re.escape(s)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert _pyre.fullmatch(_pyre.escape(s), s) is not None
