"""vesk_retrieval._negation: negation operators taken out of a query (a table of cases and a
differential test against a plain `re` rendering on generated queries), the score penalty and its
row bounds, the private helpers, and the vesk-negation-check self-check run as the installed command."""

import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

from vesk_retrieval import _negation as neg

SELF_CHECK_OUTPUT = """\
Negation handler \u2014 self-test

  PASS: basic NOT parsing
  PASS: hyphen negation
  PASS: quoted phrase negation
  PASS: lowercase 'not' preserved
  PASS: penalty application
  PASS: compounding penalty

  All self-tests passed.
"""


# ---- a plain rendering in Python, the twin the module is compared with ----------------------------

def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def ref_quoted(query):
    pattern = re.compile(r'(?:(?:^|(?<=\s))NOT\s+"([^"]+)")|(?:(?:^|(?<=\s))[-!]"([^"]+)")', re.IGNORECASE)
    phrases = []
    for m in pattern.finditer(query):
        phrase = (m.group(1) if m.group(1) is not None else m.group(2)).lower().strip()
        if phrase:
            phrases.append(phrase)
    return pattern.sub("", query), phrases


def ref_terms(query):
    tokens, kept, terms, i = query.split(), [], [], 0
    while i < len(tokens):
        t = tokens[i]
        if t == "NOT" and i + 1 < len(tokens):
            nxt = tokens[i + 1]
            if nxt not in ("NOT", "-", "!") and not nxt.startswith('"'):
                terms.append(nxt.lower())
                i += 2
            else:
                i += 1
            continue
        if len(t) > 1 and t[0] in "-!":
            rest = t[1:]
            if rest.startswith('"'):
                pass
            elif _is_number(rest):
                kept.append(t)
            else:
                terms.append(rest.lower())
            i += 1
            continue
        kept.append(t)
        i += 1
    return " ".join(kept), terms


def ref_parse(query):
    if not query or not query.strip():
        return query or "", []
    text, phrases = ref_quoted(query)
    text, terms = ref_terms(text)
    negated = phrases + terms
    clean = " ".join(text.split())
    if not clean and negated:
        return query, []
    return clean, negated


# ---- parse_negation --------------------------------------------------------------------------------

PARSE_CASES = [
    ("basic_not", "soup NOT onion", "soup", ["onion"]),
    ("minus", "soup -onion -leek", "soup", ["onion", "leek"]),
    ("quoted_phrase", 'soup -"green pepper"', "soup", ["green pepper"]),
    ("lower_not_before_word_kept", "whether or not to cook soup", "whether or not to cook soup", []),
    ("mixed_not_before_phrase", 'soup Not "green pepper"', "soup", ["green pepper"]),
    ("lower_not_before_word", "soup not onion", "soup not onion", []),
    ("not_last", "soup NOT", "soup NOT", []),
    ("not_not", "soup NOT NOT onion", "soup", ["onion"]),
    ("not_lone_minus", "soup NOT - onion", "soup - onion", []),
    ("not_minus_word", "soup NOT -onion", "soup", ["-onion"]),
    ("not_open_quote", 'soup NOT "green', 'soup "green', []),
    ("minus_open_quote", 'soup -"green', "soup", []),
    ("minus_empty_quote", '-""', "", []),
    ("numbers_kept", "rates -5 -2.5e3 -inf !7", "rates -5 -2.5e3 -inf !7", []),
    ("minus_three_kept", "top -3 soups", "top -3 soups", []),
    ("number_forms", "-.5 -5. -1e3 -1_000 -NaN --2 -\u0663", "-.5 -5. -1e3 -1_000 -NaN --2 -\u0663", []),
    ("hex", "soup -0x10", "soup", ["0x10"]),
    ("not_numbers", "-e5 -1.2.3 -1__0", "-e5 -1.2.3 -1__0", []),
    ("inner_operators", "salt-free soup!", "salt-free soup!", []),
    ("lone_minus", "soup - onion", "soup - onion", []),
    ("case_and_punctuation", "soup -Onion,", "soup", ["onion,"]),
    ("double_bang", "soup !!onion", "soup", ["!onion"]),
    ("phrases_first", '-leek soup NOT "green pepper"', "soup", ["green pepper", "leek"]),
    ("duplicates", "soup -onion NOT onion", "soup", ["onion", "onion"]),
    ("all_negations", "NOT onion", "NOT onion", []),
    ("all_negations_spaced", "  NOT   onion ", "  NOT   onion ", []),
    ("empty", "", "", []),
    ("absent", None, "", []),
    ("three_blanks", "   ", "   ", []),
    ("whitespace_collapses", "soup\t\t-onion   stew", "soup stew", ["onion"]),
    ("blank_phrase", 'soup NOT "  "', "soup", []),
]


@pytest.mark.parametrize("query, clean, negated", [c[1:] for c in PARSE_CASES], ids=[c[0] for c in PARSE_CASES])
def test_parse_negation(query, clean, negated):
    r = neg.parse_negation(query)
    assert (r.clean_query, r.negated) == (clean, negated)
    assert (type(r.clean_query), type(r.negated)) == (str, list)


def test_result_is_a_named_pair():
    clean, negated = neg.parse_negation("soup -onion")
    assert (clean, negated) == ("soup", ["onion"])
    r = neg.parse_negation("soup -onion")
    assert r == ("soup", ["onion"]) and r._fields == ("clean_query", "negated")
    assert isinstance(r, neg.NegationResult) and isinstance(r, tuple)


@pytest.mark.parametrize("query", ["   ", "NOT onion"], ids=["blank", "all_negations"])
def test_fallback_returns_the_query_itself(query):
    assert neg.parse_negation(query).clean_query is query


def test_query_must_be_text():
    with pytest.raises(TypeError, match="query must be str"):
        neg.parse_negation(b"soup")


WORDS = ["soup", "Onion", "NOT", "not", "Not", "nOT", "-", "!", "-leek", "!leek", "--x", "-5", "-2.5e3", "-1_000",
         "-1__0", "-inf", "-NaN", "-0x10", "-\u0663\u0660", "-\u2167", "caf\u00e9", "\u0130stanbul", "-\u03a3\u039f\u03a3",
         "\u00df", '"', '""', '"green', 'pepper"', '-"', '!"', '-"red', "NOT\u00a0x", "salt-free", "x!", "\u212aelvin",
         "-\U0001f600", "\u1e9e"]
SPACES = [" ", "  ", "\t", "\n", "\u00a0", "\u2003", "\u3000", "\x1c", "\u0085", ""]


def generated_queries(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        parts = [rng.choice(SPACES) if rng.random() < 0.3 else ""]
        for _ in range(rng.randint(0, 8)):
            parts.append(rng.choice(WORDS))
            parts.append(rng.choice(SPACES))
        yield "".join(parts)


@pytest.mark.parametrize("seed", range(4))
def test_parse_matches_the_re_rendering(seed):
    for query in generated_queries(seed, 2000):
        assert tuple(neg.parse_negation(query)) == ref_parse(query), repr(query)
        assert neg._extract_negated_quoted(query) == ref_quoted(query), repr(query)
        assert neg._extract_negated_terms(query) == ref_terms(query), repr(query)


NUMBER_ALPHABET = "0123456789_.eE+-xXinfatyINFATY\u0663\u0e55\u00b2\u2167\uff11"


def test_minus_keeps_exactly_what_float_accepts():
    rng = random.Random(7)
    for _ in range(20000):
        token = "".join(rng.choice(NUMBER_ALPHABET) for _ in range(rng.randint(1, 6)))
        clean, negated = neg._extract_negated_terms("-" + token)
        kept = _is_number(token) and not token.startswith('"')
        assert (clean, negated) == (("-" + token, []) if kept else ("", [token.lower()])), repr(token)


# ---- apply_negation_penalty ------------------------------------------------------------------------

TEXTS = ["soup onion recipe", "soup only guide", "soup leek onion book"]
COUNTS = [{w: 1 for w in t.split(" ")} for t in TEXTS]
TEN = [(0, 10.0), (1, 10.0), (2, 10.0)]

PENALTY_CASES = [
    ("one_term", TEN, ["onion"], TEXTS, COUNTS, [(0, 1.0), (1, 10.0), (2, 1.0)]),
    ("compounding", TEN, ["onion", "leek"], TEXTS, COUNTS, [(0, 1.0), (1, 10.0), (2, 0.10000000000000002)]),
    ("duplicates_count_twice", [(0, 10.0)], ["onion", "onion"], TEXTS, None, [(0, 0.10000000000000002)]),
    ("substring", [(0, 2.0)], ["cat"], ["catalog"], [{"catalog": 1}], [(0, 0.2)]),
    ("counts_add_hits", [(0, 2.0)], ["cat"], [""], [{"cat": 3}], [(0, 0.2)]),
    ("phrase_in_longer_word", [(0, 1.0)], ["green pepper"], ["green peppers"], None, [(0, 0.1)]),
    ("phrase_reversed", [(0, 1.0)], ["green pepper"], ["pepper green"], None, [(0, 1.0)]),
    ("phrase_two_blanks", [(0, 1.0)], ["green pepper"], ["green  pepper"], None, [(0, 1.0)]),
    ("beyond_both_lists", [(5, 3.0)], ["onion"], TEXTS, COUNTS, [(5, 3.0)]),
    ("beyond_texts_within_counts", [(1, 3.0)], ["onion"], ["x"], [{}, {"onion": 1}], [(1, 0.30000000000000004)]),
    ("absent_count_entry", [(0, 3.0)], ["onion"], ["x"], [None], [(0, 3.0)]),
    ("keeps_position", [(0, 5.0), (1, 4.0)], ["onion"], TEXTS, COUNTS, [(0, 0.5), (1, 4.0)]),
    ("no_terms", TEN, [], TEXTS, COUNTS, TEN),
    ("no_candidates", [], ["onion"], TEXTS, COUNTS, []),
]


@pytest.mark.parametrize("candidates, terms, texts, counts, expected", [c[1:] for c in PENALTY_CASES],
                         ids=[c[0] for c in PENALTY_CASES])
def test_apply_negation_penalty(candidates, terms, texts, counts, expected):
    before = list(candidates)
    got = neg.apply_negation_penalty(candidates, terms, texts, counts)
    assert got == expected and got is not candidates
    assert candidates == before


@pytest.mark.parametrize("row", [-1, -3, -(2 ** 70)], ids=["minus_one", "minus_len", "huge_negative"])
def test_negative_row_reads_nothing(row):
    # Every row holds the term, so a read from the end of either list would lower the score.
    texts = ["onion soup"] * 3
    counts = [{"onion": 1}] * 3
    assert neg.apply_negation_penalty([(row, 10.0)], ["onion"], texts, counts) == [(row, 10.0)]


def test_penalty_constant():
    assert neg._PENALTY_PER_TERM == 0.1 and type(neg._PENALTY_PER_TERM) is float


# ---- private helpers -------------------------------------------------------------------------------

@pytest.mark.parametrize("term, text, counts, expected", [
    ("cat", "catalog", None, True),
    ("cat", "dog", {"cat": 1}, True),
    ("cat", "dog", {}, False),
    ("green pepper", "pepper", {"green pepper": 1}, False),
    ("green pepper", "green peppers", None, True),
], ids=["substring", "count_key", "empty_counts", "phrase_ignores_counts", "phrase"])
def test_term_in_doc(term, text, counts, expected):
    assert neg._term_in_doc(term, text, counts) is expected


@pytest.mark.parametrize("phrase, text, expected", [
    ("Green Pepper", "green peppers", True),
    (" pepper ", "peppers", True),
    ("green pepper", "pepper green", False),
    ("green pepper", "green  pepper", False),
], ids=["lower_cased", "one_word_trimmed", "reversed", "other_spacing"])
def test_phrase_in_text(phrase, text, expected):
    assert neg._phrase_in_text(phrase, text) is expected


# ---- self-check ------------------------------------------------------------------------------------

def test_self_check_command():
    script = Path(sys.executable).with_name("vesk-negation-check")
    out = subprocess.run([str(script)], capture_output=True, text=True, encoding="utf-8", timeout=120, check=True)
    assert out.stdout == SELF_CHECK_OUTPUT


def test_self_check_in_process(capsys):
    neg._main()
    assert capsys.readouterr().out == SELF_CHECK_OUTPUT
