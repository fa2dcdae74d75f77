"""vesk_retrieval._search_syntax: the query syntax parser (ParsedQuery, parse_query) and the
result filters and boosts, checked on named cases and against a plain `re` twin of the parser."""

import dataclasses
import random
import re

import pytest

from vesk_retrieval import _search_syntax as ss
from vesk_retrieval._search_syntax import (
    ParsedQuery,
    apply_field_filters,
    apply_or_boost,
    apply_phrase_boost,
    parse_query,
)

# ---- the twin: the parser written plainly with Python's re --------------------------------------

_FIELD = re.compile(r'\b(title|source|tag|type)\s*:\s*("([^"]*)"|(\S+))')
_QUOTED = re.compile(r'"([^"]*)"')
_OR_GROUP = re.compile(r"\(([^)]+)\)")
_NEGATION = re.compile(r"(?:^|\s)(?:NOT\s+|-(?=\w))(\w+)")
_OR_SEP = re.compile(r"\s+OR\s+", re.IGNORECASE)


def twin_parse(query):
    out = dict(terms=[], phrases=[], field_filters=[], or_groups=[], negated=[])
    text = query
    for m in _FIELD.finditer(text):
        value = m.group(3) or m.group(4) or ""
        if value:
            out["field_filters"].append((m.group(1).lower(), value.lower()))
    text = _FIELD.sub(" ", text)
    for m in _QUOTED.finditer(text):
        if m.group(1).strip():
            out["phrases"].append(m.group(1).strip())
    text = _QUOTED.sub(" ", text)
    for m in _OR_GROUP.finditer(text):
        pieces = [p.strip().lower() for p in _OR_SEP.split(m.group(1)) if p.strip()]
        if len(pieces) >= 2:
            out["or_groups"].append(pieces)
        elif pieces:
            out["terms"].append(pieces[0])
    text = _OR_GROUP.sub(" ", text)
    out["negated"] += [m.group(1).lower() for m in _NEGATION.finditer(text)]
    text = _NEGATION.sub(" ", text)
    out["terms"] += [w for w in text.lower().split() if w not in ("and", "or", "not")]
    words = list(out["terms"])
    for p in out["phrases"]:
        words += p.lower().split()
    for g in out["or_groups"]:
        words += g
    return ParsedQuery(**out, clean_query=" ".join(words))


# ---- ParsedQuery ---------------------------------------------------------------------------------


def test_parsed_query_record():
    a, b = ParsedQuery(), ParsedQuery()
    assert a == b and a.terms is not b.terms
    assert [f.name for f in dataclasses.fields(ParsedQuery)] == [
        "terms", "phrases", "field_filters", "or_groups", "negated", "clean_query"]
    assert ParsedQuery(["x"], ["P"]) == ParsedQuery(terms=["x"], phrases=["P"])
    a.terms.append("x")
    a.clean_query = "x"
    assert a != b and a.has_structure is False
    a.negated.append("y")
    assert a.has_structure is True
    with pytest.raises(AttributeError):
        a.has_structure = False


def test_parse_query_patterns_are_module_constants():
    assert [p.pattern for p in (ss._FIELD, ss._QUOTED, ss._OR_GROUP, ss._NEGATION)] == [
        p.pattern for p in (_FIELD, _QUOTED, _OR_GROUP, _NEGATION)]


# ---- parse_query: the examples, field by field ---------------------------------------------------

F = "field_filters"
EXAMPLES = [
    ("empty", "", {}, ""),
    ("mixed", 'title:report "Annual Budget" (tax OR levy) -winter plans',
     {F: [("title", "report")], "phrases": ["Annual Budget"], "or_groups": [["tax", "levy"]],
      "negated": ["winter"], "terms": ["plans"]}, "plans annual budget tax levy"),
    ("or-outside-group", "apple OR pear", {"terms": ["apple", "pear"]}, "apple pear"),
    ("lower-or-in-group", "(pear or plum)", {"or_groups": [["pear", "plum"]]}, "pear plum"),
    ("repeats-remain", "(fig OR fig)", {"or_groups": [["fig", "fig"]]}, "fig fig"),
    ("single-alternative", "(Red Apple)", {"terms": ["red apple"]}, "red apple"),
    ("separator-needs-blanks", "(a OR)", {"terms": ["a or"]}, "a or"),
    ("empty-group", "( ) river", {"terms": ["river"]}, "river"),
    ("blank-phrase", '"  " river', {"terms": ["river"]}, "river"),
    ("field-upper", "Title:Apple", {"terms": ["title:apple"]}, "title:apple"),
    ("field-lower", "title:Apple", {F: [("title", "apple")]}, ""),
    ("colon-spacing", "source : notes type:pdf", {F: [("source", "notes"), ("type", "pdf")]}, ""),
    ("quoted-value", 'title:"a b" c', {F: [("title", "a b")], "terms": ["c"]}, "c"),
    ("quoted-wins", 'title:"a"b', {F: [("title", "a")], "terms": ["b"]}, "b"),
    ("unterminated", 'title:"unterminated stone', {F: [("title", '"unterminated')], "terms": ["stone"]}, "stone"),
    ("empty-quoted", 'title:""x', {"terms": ["x"]}, "x"),
    ("subtitle", "subtitle:x", {"terms": ["subtitle:x"]}, "subtitle:x"),
    ("titles", "titles:x", {"terms": ["titles:x"]}, "titles:x"),
    ("field-takes-paren", "type:(pdf OR txt)", {F: [("type", "(pdf")], "terms": ["txt)"]}, "txt)"),
    ("field-in-group", "(title:a OR b)", {F: [("title", "a")], "terms": ["b"]}, "b"),
    ("phrase-in-group", '(pear OR "plum cake")', {"phrases": ["plum cake"], "terms": ["pear"]}, "pear plum cake"),
    ("nested", "(a (b OR c)) d", {"or_groups": [["a (b", "c"]], "terms": [")", "d"]}, ") d a (b c"),
    ("lower-not", "apple not pear", {"terms": ["apple", "pear"]}, "apple pear"),
    ("not-and", "AND OR NOT and Or", {"negated": ["and"]}, ""),
    ("trailing-not", "pear NOT", {"terms": ["pear"]}, "pear"),
    ("minus-hyphen", "oak -elm-ash", {"negated": ["elm"], "terms": ["oak", "-ash"]}, "oak -ash"),
    ("minus-plus", "x -a+b y", {"negated": ["a"], "terms": ["x", "+b", "y"]}, "x +b y"),
    ("hyphenated", "state-of-the-art", {"terms": ["state-of-the-art"]}, "state-of-the-art"),
    ("minus-phrase", '-"exact phrase" x', {"phrases": ["exact phrase"], "terms": ["-", "x"]}, "- x exact phrase"),
    ("not-group", "NOT (pear OR plum)", {"or_groups": [["pear", "plum"]]}, "pear plum"),
    ("punctuation-kept", 'iron,copper "Steel Bridge" Iron',
     {"terms": ["iron,copper", "iron"], "phrases": ["Steel Bridge"]}, "iron,copper iron steel bridge"),
    ("inner-spacing", '"Stone  Wall"  gate', {"phrases": ["Stone  Wall"], "terms": ["gate"]}, "gate stone wall"),
]


@pytest.mark.parametrize("query,fields,clean", [e[1:] for e in EXAMPLES], ids=[e[0] for e in EXAMPLES])
def test_parse_query_examples(query, fields, clean):
    got = parse_query(query)
    for name in ("terms", "phrases", "field_filters", "or_groups", "negated"):
        assert getattr(got, name) == fields.get(name, []), name
    assert got.clean_query == clean
    assert got.has_structure == any(fields.get(n) for n in ("phrases", F, "or_groups", "negated"))


def test_parse_query_needs_text():
    with pytest.raises(TypeError):
        parse_query(None)


# ---- parse_query against the twin ----------------------------------------------------------------

PIECES = ["title", "Title", "source", "tag", "type", ":", " : ", '"', '""', "(", ")", " OR ", " or ", " Or ",
          "OR", "NOT ", "NOT", "not", "and", "-", "-x", "x-y", "a+b", "ÉTÉ", "straße", "ΣΑΣ", "日本語", "١٢",
          "\u00a0", "\u2003", "\t", "\n", "  ", " ", "_", "word", "İstanbul", "ﬁ", "'", ",", "\u3000OR\u3000"]


def gen_query(rng):
    return "".join(rng.choice(PIECES) + rng.choice(["", " ", ""]) for _ in range(rng.randint(0, 14)))


def gen_code_points(rng):
    """Any code points (lone surrogates too) among the syntax characters."""
    syntax = '"():- \t'
    return "".join(rng.choice(syntax) if rng.random() < 0.4 else chr(rng.randrange(0x110000))
                   for _ in range(rng.randint(0, 30)))


def test_parse_query_matches_twin():
    rng = random.Random(12)
    queries = [gen_query(rng) for _ in range(4000)] + [gen_code_points(rng) for _ in range(2000)]
    queries += [e[1] for e in EXAMPLES] + ["x " * 20000 + '"' + "(a OR b) " * 5000]
    diffs = [q for q in queries if parse_query(q) != twin_parse(q)]
    assert diffs == []


# ---- field filters -------------------------------------------------------------------------------

CHUNKS = {
    "report": {"title": "Annual Report", "source_file": "a/Notes.txt", "source_name": "PDF", "tags": "Fruit, Tree"},
    "no-title": {"source_file": "x"},
    "null-title": {"title": None},
    "empty-title": {"title": ""},
    "tags-null": {"title": "t", "tags": None},
    "tags-list": {"title": "t", "tags": ["a"]},
    "fruit-only": {"tags": "fruit"},
}


def hits(*ids):
    return [{"doc_id": d, "score": 1.0, "extra": i} for i, d in enumerate(ids)]


FILTER_CASES = [
    ("substring-lower", [("title", "port")], ["report"], ["report"]),
    ("hand-built-upper", [("title", "Report")], ["report"], []),
    ("missing-null-empty-title", [("title", "")], ["no-title", "null-title", "empty-title", "report"],
     ["no-title", "null-title", "empty-title", "report"]),
    ("title-fails-without", [("title", "a")], ["no-title", "null-title", "empty-title"], []),
    ("source", [("source", "notes")], ["report", "no-title"], ["report"]),
    ("type", [("type", "pdf")], ["report", "no-title"], ["report"]),
    ("no-tags-key-fails", [("tag", "fruit")], ["no-title"], []),
    ("tags-null-or-list-pass", [("tag", "fruit")], ["tags-null", "tags-list"], ["tags-null", "tags-list"]),
    ("unknown-field-passes", [("colour", "red")], ["no-title", "report"], ["no-title", "report"]),
    ("and-of-filters", [("tag", "fruit"), ("tag", "tree")], ["report", "fruit-only"], ["report"]),
    ("null-chunk-dropped", [("colour", "red")], ["missing", "report"], ["report"]),
]


@pytest.mark.parametrize("filters,ids,kept", [c[1:] for c in FILTER_CASES], ids=[c[0] for c in FILTER_CASES])
def test_field_filters(filters, ids, kept):
    results = hits(*ids)
    before = [dict(r) for r in results]
    calls = []

    def lookup(doc_id):
        calls.append(doc_id)
        return CHUNKS.get(doc_id)

    got = apply_field_filters(results, ParsedQuery(field_filters=filters), lookup)
    assert got is not results and [r["doc_id"] for r in got] == kept
    assert all(any(g is r for r in results) for g in got)
    assert calls == ids and results == before


@pytest.mark.parametrize("parsed,lookup", [
    (ParsedQuery(), lambda d: pytest.fail("called")),
    (ParsedQuery(field_filters=[("title", "a")]), None),
], ids=["no-filters", "no-lookup"])
def test_field_filters_untouched(parsed, lookup):
    results = hits("a")
    assert apply_field_filters(results, parsed, lookup) is results


def test_field_filters_empty_and_any_sequence():
    empty = []
    got = apply_field_filters(empty, ParsedQuery(field_filters=[("title", "a")]), CHUNKS.get)
    assert got == [] and got is not empty
    got = apply_field_filters(tuple(hits("report")), ParsedQuery(field_filters=[("title", "port")]), CHUNKS.get)
    assert [r["doc_id"] for r in got] == ["report"]


def boom(doc_id):
    raise RuntimeError(doc_id)


@pytest.mark.parametrize("filters,results,lookup,error", [
    ([("title", "a")], hits("report"), boom, RuntimeError),
    ([("title", "a")], [{"score": 1.0}], CHUNKS.get, KeyError),
    ([("title",)], hits("report"), CHUNKS.get, ValueError),
    ([("title", "a", "b")], hits("report"), CHUNKS.get, ValueError),
    ([5], hits("report"), CHUNKS.get, TypeError),
], ids=["lookup-error", "no-doc-id", "short-pair", "long-pair", "not-a-pair"])
def test_field_filters_errors_pass_through(filters, results, lookup, error):
    with pytest.raises(error):
        apply_field_filters(results, ParsedQuery(field_filters=filters), lookup)


# ---- boosts --------------------------------------------------------------------------------------

TEXTS = {"a": "The Annual Budget, budget", "b": "tax and LEVY", "c": "taxation", "d": "fig", "e": None,
         "f": "tax fig", "g": ""}


def scored(*pairs):
    return [{"doc_id": d, "score": s, "keep": d} for d, s in pairs]


BOOST_CASES = [
    ("phrase-once", apply_phrase_boost, dict(phrases=["Annual Budget", "budget"]), {}, [("a", 1.0)], [("a", 2.0)]),
    ("phrase-third", apply_phrase_boost, dict(phrases=["fig"]), {}, [("b", 1.0), ("c", 0.9), ("d", 0.8)],
     [("d", 1.6), ("b", 1.0), ("c", 0.9)]),
    ("phrase-int-score-float", apply_phrase_boost, dict(phrases=["fig"]), {"boost": 2}, [("d", 3)], [("d", 6.0)]),
    ("or-two", apply_or_boost, dict(or_groups=[["tax", "levy"]]), {}, [("b", 1.0)], [("b", 1.4300000000000002)]),
    ("or-repeat", apply_or_boost, dict(or_groups=[["fig", "fig"]]), {}, [("d", 1.0)], [("d", 1.4300000000000002)]),
    ("or-five", apply_or_boost, dict(or_groups=[["fig"] * 5]), {}, [("d", 1.0)], [("d", 1.8199999999999998)]),
    ("or-groups-compound", apply_or_boost, dict(or_groups=[["tax", "zz"], ["fig", "qq"]]), {}, [("f", 1.0)],
     [("f", 1.3 * 1.3)]),
    ("or-substring", apply_or_boost, dict(or_groups=[["tax", "levy"]]), {}, [("c", 1.0)], [("c", 1.3)]),
    ("boost-one-sorts", apply_or_boost, dict(or_groups=[["tax", "zz"]]), {"boost": 1.0},
     [("e", 0.5), ("c", 1.0)], [("c", 1.0), ("e", 0.5)]),
    ("no-match-sorts", apply_phrase_boost, dict(phrases=["zzz"]), {}, [("e", 0.1), ("g", 0.3), ("a", 0.2)],
     [("g", 0.3), ("a", 0.2), ("e", 0.1)]),
    ("stable-ties", apply_phrase_boost, dict(phrases=["fig"]), {},
     [("a", 1.0), ("b", 1.0), ("d", 0.5), ("c", 1.0)], [("a", 1.0), ("b", 1.0), ("d", 1.0), ("c", 1.0)]),
    ("stable-ties-or", apply_or_boost, dict(or_groups=[["fig", "q"]]), {},
     [("g", 2.0), ("d", 1.0), ("e", 1.3)], [("g", 2.0), ("d", 1.3), ("e", 1.3)]),
]


@pytest.mark.parametrize("fn,parsed,kw,given,expected", [c[1:] for c in BOOST_CASES], ids=[c[0] for c in BOOST_CASES])
def test_boosts(fn, parsed, kw, given, expected):
    results = scored(*given)
    records = list(results)
    calls = []

    def lookup(doc_id):
        calls.append(doc_id)
        return TEXTS[doc_id]

    got = fn(results, ParsedQuery(**parsed), lookup, **kw)
    assert got is results
    assert [(r["doc_id"], r["score"]) for r in results] == expected
    assert all(type(r["score"]) is float for r in results if (r["doc_id"], r["score"]) not in given)
    assert all(any(r is x for x in records) for r in results) and calls == [d for d, _ in given]


@pytest.mark.parametrize("fn,parsed,lookup", [
    (apply_phrase_boost, ParsedQuery(), TEXTS.get),
    (apply_phrase_boost, ParsedQuery(phrases=["fig"]), None),
    (apply_or_boost, ParsedQuery(), TEXTS.get),
    (apply_or_boost, ParsedQuery(or_groups=[["fig", "x"]]), None),
], ids=["phrase-no-phrases", "phrase-no-lookup", "or-no-groups", "or-no-lookup"])
def test_boosts_untouched(fn, parsed, lookup):
    results = scored(("a", 0.1), ("d", 0.9))
    assert fn(results, parsed, lookup) is results
    assert [r["score"] for r in results] == [0.1, 0.9]
    empty = []
    assert fn(empty, ParsedQuery(phrases=["x"], or_groups=[["x", "y"]]), TEXTS.get) is empty


@pytest.mark.parametrize("fn,parsed", [
    (apply_phrase_boost, ParsedQuery(phrases=["fig"])),
    (apply_or_boost, ParsedQuery(or_groups=[["fig", "zz"]])),
], ids=["phrase", "or"])
def test_boost_errors_pass_through(fn, parsed):
    def failing(doc_id):
        if doc_id == "x":
            raise RuntimeError("lookup")
        return TEXTS[doc_id]

    results = scored(("g", 0.5), ("d", 1.0), ("x", 9.0))
    with pytest.raises(RuntimeError):
        fn(results, parsed, failing)
    assert [r["doc_id"] for r in results] == ["g", "d", "x"] and results[1]["score"] > 1.0

    no_score = [{"doc_id": "g", "score": 2.0}, {"doc_id": "g"}]
    with pytest.raises(KeyError):
        fn(no_score, parsed, TEXTS.get)
    assert [r.get("score") for r in no_score] == [2.0, None]
    with pytest.raises(KeyError):
        fn([{"doc_id": "d"}], parsed, TEXTS.get)
    with pytest.raises(KeyError):
        fn([{"score": 1.0}], parsed, TEXTS.get)
    with pytest.raises(TypeError):
        fn([{"doc_id": "d", "score": "1.0"}], parsed, TEXTS.get)


def test_parse_query_on_threads_matches_serial():
    from concurrent.futures import ThreadPoolExecutor

    queries = [e[1] for e in EXAMPLES] * 20
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(parse_query, queries)) == [twin_parse(q) for q in queries]
