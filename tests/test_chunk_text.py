"""chunk_text and its helpers: worked examples, edge cases, and a randomized comparison with a
short Python rendering of the same rules (the slow twin below)."""

import os
import random
import re
import subprocess
import sys
import textwrap

import pytest

from vesk_retrieval import chunker

# ---------------------------------------------------------------------------------------------
# The slow twin: the chunking rules written plainly with Python's re and str.

_SENT = re.compile(r"(?<=[.!?])\s+")
_NAME = re.compile(r"\b([A-Z][a-z]{2,})\b")
_MULTI = re.compile(r"\b([A-Z][a-z]{2,}(?:\s+[A-Z][a-z]{2,})+)\b")
_CTX = re.compile(r"\[Context:[^\]]*\]")
STOP = chunker._CONTEXT_STOP


def ref_names(text):
    if not text:
        return []
    clean = _CTX.sub("", text)
    seen, consumed, names = set(), set(), []
    for m in _MULTI.finditer(clean):
        full = m.group(0)
        parts = full.split()
        if any(p not in STOP for p in parts) and full not in seen:
            seen.add(full)
            names.append(full)
            consumed.update(parts)
    for m in _NAME.finditer(clean):
        w = m.group(1)
        if w in STOP or w in seen or w in consumed:
            continue
        seen.add(w)
        names.append(w)
    return names[:8]


def ref_prefix(window):
    if not window:
        return ""
    pairs = sorted(window.items(), key=lambda kv: (-kv[1], kv[0]))
    return "[Context: " + ", ".join(n for n, _ in pairs[:8]) + "]"


def ref_record(window, names, idx):
    for n in names:
        window[n] = idx
    for k in [k for k, v in window.items() if v < idx - 5]:
        del window[k]


def ref_line(starts, offset):
    import bisect
    return max(1, bisect.bisect_right(starts, offset))


def ref_split_long(text, target, overlap):
    pieces, cur, cur_t = [], [], 0
    for sent in _SENT.split(text):
        st = len(sent.split())
        if cur and cur_t + st > target:
            pieces.append(" ".join(cur))
            last = cur[-1]
            cur, cur_t = ([last], len(last.split())) if len(last.split()) <= overlap else ([], 0)
        cur.append(sent)
        cur_t += st
    if cur:
        pieces.append(" ".join(cur))
    return pieces


def ref_chunk_text(text, target=500, overlap=75):
    if not text.strip():
        return []
    starts = [0] + [i + 1 for i, c in enumerate(text) if c == "\n"]
    chunks, parts, tokens, char_pos, start, window = [], [], 0, 0, 0, {}

    def emit():
        body = "\n\n".join(parts)
        chunks.append({"text": body, "char_start": start, "line_start": ref_line(starts, start)})
        ref_record(window, ref_names(body), len(chunks) - 1)

    for raw in re.split(r"\n\s*\n", text):
        para = raw.strip()
        if not para:
            char_pos += 2
            continue
        pt = len(para.split())
        if pt > target * 2.0 and not parts:
            for sc in ref_split_long(para, target, overlap):
                sc_start = text.find(sc, char_pos)
                if sc_start == -1:
                    sc_start = char_pos
                prefix = ref_prefix(window)
                body = prefix + "\n" + sc if chunks and prefix else sc
                chunks.append({"text": body, "char_start": sc_start,
                               "line_start": ref_line(starts, sc_start)})
                ref_record(window, ref_names(sc), len(chunks) - 1)
            char_pos = text.find(para, char_pos) + len(para)
            continue
        if parts and tokens + pt > target:
            emit()
            last = parts[-1]
            words = last.split()
            carried = last if len(words) <= overlap else " ".join(words[-overlap:])
            prefix = ref_prefix(window)
            parts = [prefix, carried] if prefix else [carried]
            tokens = sum(len(p.split()) for p in parts)
            found = text.find(carried, start)
            start = found if found != -1 else char_pos
        if not parts:
            start = text.find(para, char_pos)
        parts.append(para)
        tokens += pt
        char_pos = text.find(para, char_pos) + len(para)
    if parts:
        emit()
    return chunks


# ---------------------------------------------------------------------------------------------


def test_randomized_texts_match_the_python_rendering():
    rng = random.Random(1101)
    words = ["alpha", "beta", "gamma", "the", "cat.", "sat!", "why?", "Kessa", "Morwen", "Dunmore",
             "Tavi", "The", "However", "Because", "Introduction", "Dunmore's", "HTML", "Ab", "naïve",
             "Ōsaka", "end.", "x", "[Context:", "Kessa]", "Zed", "Île", "Kessa2", "_Zed",
             "Zed_", "McDonald", "(Tavi)", "Éva", "𝔘nit", "Kessa𝔘"]
    spaces = [" "] * 12 + ["  ", "\t", "\n", "\r\n", "\u00a0", "\u2028", "\x1c", "\u3000"]
    breaks = ["\n\n", "\n \n", "\r\n\r\n", "\n\n\n", " \n\t\n ", "\n\u00a0\n"]
    for case in range(3000):
        paragraphs = []
        for _ in range(rng.randint(0, 9)):
            n = rng.choice([0, 1, 3, 8, 15, 30, 70])
            para = "".join(rng.choice(words) + rng.choice(spaces) for _ in range(n))
            if paragraphs and rng.random() < 0.15:
                para = rng.choice(paragraphs)  # repeated text: find() meets earlier copies
            paragraphs.append(para)
        text = rng.choice(["", " ", "\n\n"]) + "".join(p + rng.choice(breaks) for p in paragraphs)
        target = rng.choice([3, 5, 10, 20, 40])
        overlap = rng.choice([1, 2, 4, 8, 75])
        got = chunker.chunk_text(text, target, overlap)
        assert got == ref_chunk_text(text, target, overlap), (case, text, target, overlap)


@pytest.mark.parametrize("text, want", [
    ("", []),
    (" \n\t\n ", []),
    ("\n\nAlpha beta.", [{"text": "Alpha beta.", "char_start": 2, "line_start": 3}]),
    ("  one line\nand two", [{"text": "one line\nand two", "char_start": 2, "line_start": 1}]),
    # a CRLF blank line separates paragraphs; a paragraph's trailing CR is trimmed, inner CRs stay
    ("a\r\n\r\nb\rc", [{"text": "a\n\nb\rc", "char_start": 0, "line_start": 1}]),
    ("x\ry\rz", [{"text": "x\ry\rz", "char_start": 0, "line_start": 1}]),
], ids=["empty", "blank", "leading-blank-line", "no-blank-line", "crlf", "cr-only"])
def test_small_texts(text, want):
    assert chunker.chunk_text(text) == want


def test_first_paragraph_between_target_and_twice_target_is_one_chunk():
    para = " ".join(["word"] * 700)
    assert chunker.chunk_text(para) == [{"text": para, "char_start": 0, "line_start": 1}]


def test_overlong_first_paragraph_takes_the_sentence_path():
    sentences = [f"Kessa saw item {i} and left." for i in range(400)]  # 6 words each, 2,400 words
    para = " ".join(sentences)
    text = para + "\n\nAfter that Tavi came home."
    got = chunker.chunk_text(text)
    assert got == ref_chunk_text(text)
    assert not got[0]["text"].startswith("[Context:")
    assert got[1]["text"].startswith("[Context: Kessa]\nKessa saw")
    assert got[-1]["text"] == "After that Tavi came home."  # fresh chunk: no context, no overlap


def test_overlong_paragraph_after_an_ordinary_one_goes_whole_into_one_chunk():
    long_para = " ".join(["filler"] * 1200)
    text = "quiet opening.\n\n" + long_para + "\n\ntail words here."
    got = chunker.chunk_text(text)
    assert [c["text"] for c in got] == [
        "quiet opening.",
        "quiet opening.\n\n" + long_para,
        " ".join(["filler"] * 75) + "\n\ntail words here.",
    ]
    # the carried words also open the long paragraph: the earlier occurrence wins
    assert got[2]["char_start"] == text.index(long_para)
    assert got == ref_chunk_text(text)


def test_overlap_carried_whole_or_respaced_and_its_char_start():
    p1 = " ".join(f"w{i}" for i in range(10))
    short_last = "Last para\nwith a line break."
    text = p1 + "\n\n" + short_last + "\n\nNext one here."
    got = chunker.chunk_text(text, target_tokens=16, overlap_tokens=10)
    assert got[1]["text"] == short_last + "\n\nNext one here."
    assert got[1]["char_start"] == text.index(short_last)
    wrapped = "one two three\nfour five"
    text = wrapped + "\n\nsix seven"
    got = chunker.chunk_text(text, target_tokens=5, overlap_tokens=3)
    assert got[1]["text"] == "three four five\n\nsix seven"
    assert got[1]["char_start"] == len(wrapped)  # re-spaced words are not in the input


@pytest.mark.parametrize("text, names", [
    ("Then Kessa Morwen left.", ["Then Kessa Morwen"]),
    ("Kessa met Morwen. Kessa Morwen came.", ["Kessa Morwen"]),
    ("However Because nothing.", []),
    ("Dunmore's hat", ["Dunmore"]),
    ("HTML and Ab and Abc", ["Abc"]),
    ("Introduction\n\nThe start", ["Introduction\n\nThe"]),
    ("[Context: Kessa, Tavi]\nDunmore spoke.", ["Dunmore"]),
    ("Name1 Name2 and ABc", []),
    ("Aaa, Bbb, Ccc, Ddd, Eee, Fff, Ggg, Hhh, Iii, Jjj", ["Aaa", "Bbb", "Ccc", "Ddd", "Eee", "Fff",
                                                         "Ggg", "Hhh"]),
])
def test_entity_names(text, names):
    assert chunker._extract_entity_names(text) == names == ref_names(text)


def distinct_names(n):
    """n distinct name words: "Q" and a base-26 spelling of the index in lower case."""
    out = []
    for i in range(1, n + 1):
        word = "Q"
        while i:
            word += chr(97 + i % 26)
            i //= 26
        out.append(word + "xx")
    return out


# Many distinct names without whitespace (a JSON export), and one run of them joined by blanks.
LONG_NAME_TEXTS = {
    "json": lambda names: "[" + ",".join('{"name":"%s","n":%d}' % (w, i)
                                         for i, w in enumerate(names)) + "]",
    "one-run": lambda names: " ".join(names) + ". " + " ".join(reversed(names)),
    "run-then-words": lambda names: " ".join(names[:50]) + "." + ",".join(names),
}


@pytest.mark.parametrize("shape", LONG_NAME_TEXTS, ids=list(LONG_NAME_TEXTS))
def test_entity_names_of_long_texts_match_the_twin(shape):
    text = LONG_NAME_TEXTS[shape](distinct_names(5000))
    assert chunker._extract_entity_names(text) == ref_names(text)
    assert chunker.chunk_text(text) == ref_chunk_text(text)


@pytest.mark.parametrize("shape", LONG_NAME_TEXTS, ids=list(LONG_NAME_TEXTS))
def test_entity_names_of_400000_distinct_names_finish(shape):
    # Work linear in the text takes well under a second here; work quadratic in the number of
    # names would take minutes. The time-out only guards against the hang.
    child = f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from test_chunk_text import LONG_NAME_TEXTS, distinct_names
from vesk_retrieval import chunker
text = LONG_NAME_TEXTS[{shape!r}](distinct_names(400000))
print(len(chunker._extract_entity_names(text)))
"""
    done = subprocess.run([sys.executable, "-P", "-c", child], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) >= 1


def test_context_prefix_and_window_helpers():
    window = {"Kessa Morwen": 3, "Tavi": 4, "Dunmore": 4}
    assert chunker._make_context_prefix(window) == "[Context: Dunmore, Tavi, Kessa Morwen]"
    assert chunker._make_context_prefix({}) == ""
    assert chunker._entity_sort_key(("Tavi", 4)) == (-4, "Tavi")
    chunks = []
    line_starts = chunker._build_line_starts("a\nb\n\nc")
    assert line_starts == [0, 2, 4, 5]
    assert [chunker._line_at_char(line_starts, o) for o in (0, 1, 2, 5, 99, -3)] == [1, 1, 2, 4, 4, 1]
    window = {"Old": 0, "Kept": 2}
    for _ in range(7):
        chunks.append({})
    chunker._emit_chunk(["[Context: Kept]", "Zora came."], 5, chunks, line_starts, window)
    assert chunks[-1] == {"text": "[Context: Kept]\n\nZora came.", "char_start": 5, "line_start": 4}
    assert window == {"Kept": 2, "Zora": 7}  # Old (index 0 < 7 - 5) pruned
    assert chunker._estimate_tokens(" a\u00a0b\u2028c ") == 3
    assert chunker._split_long_paragraph("One. Two!  Three? four", 2, 1) == [
        {"text": "One. Two!"}, {"text": "Two! Three?"}, {"text": "Three? four"}]


def test_names_older_than_five_chunks_leave_the_context_line():
    text = "\n\n".join(f"Zulu{chr(97 + i)} walks far away" for i in range(8))
    got = chunker.chunk_text(text, target_tokens=4, overlap_tokens=1)
    assert got == ref_chunk_text(text, 4, 1)
    last = got[-1]["text"]
    assert "Zulua" not in last and "Zulug" in last


# ---------------------------------------------------------------------------------------------
# Texts of each of the three widths Python stores a str in (one, two or four bytes per
# character), chunked in that width: each gets its own search and word-count kernels.

WIDTH_LETTERS = {1: "é", 2: "ő", 4: "𝔘"}  # the widest character of a text sets its width


def str_width(text):
    top = max(map(ord, text), default=0)
    return 1 if top < 0x100 else 2 if top < 0x10000 else 4


@pytest.mark.parametrize("width", [1, 2, 4], ids=["1-byte", "2-byte", "4-byte"])
def test_randomized_texts_of_each_width_match_the_python_rendering(width):
    rng = random.Random(width)
    wide = WIDTH_LETTERS[width]
    words = ["alpha", "beta", "the", "cat.", "sat!", "Kessa", "Morwen", "Tavi", "The", "x",
             "[Context:", "Zed]", "naïve", f"{wide}ra", f"Ab{wide}", "Dunmore's"]
    spaces = [" "] * 10 + ["  ", "\t", "\n", "\r\n", "\u00a0", "\x85", "\x1c"]
    if width > 1:
        spaces += ["\u2028", "\u3000", "\u1680"]
    breaks = ["\n\n", "\n \n", "\r\n\r\n", " \n\t\n "]
    for case in range(600):
        paragraphs = []
        for _ in range(rng.randint(1, 8)):
            para = "".join(rng.choice(words) + rng.choice(spaces)
                           for _ in range(rng.choice([1, 3, 8, 15, 30, 70])))
            if paragraphs and rng.random() < 0.3:
                para = rng.choice(paragraphs)
            paragraphs.append(para)
        text = wide + " " + "".join(p + rng.choice(breaks) for p in paragraphs)
        assert str_width(text) == width
        target, overlap = rng.choice([3, 5, 10, 20, 40]), rng.choice([1, 2, 4, 8, 75])
        assert chunker.chunk_text(text, target, overlap) == ref_chunk_text(text, target, overlap), (
            case, text, target, overlap)


def repeated_prefixes(wide):
    # paragraphs sharing a long opening and differing only in their last words: every place where
    # one begins is a candidate for the others
    opening = " ".join(["same", wide, "words"] * 30)
    return "\n\n".join(f"{opening} tail{i % 3} end{i}." for i in range(40))


def match_at_the_end(wide):
    # the carried words occur again only as the very end of the text
    last = " ".join(f"w{i}{wide}" for i in range(20))
    return "\n\n".join([last, " ".join(["fill"] * 30), "other words " * 5, last])


def no_match(wide):
    # paragraphs with line breaks: their re-spaced overlap is nowhere in the text, on a text long
    # enough for the finder to stop scanning and build its filter
    return "\n\n".join("\n".join(f"line {i} {wide} {j} of the paragraph" for j in range(12))
                       for i in range(300))


@pytest.mark.parametrize("width", [1, 2, 4], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("make", [repeated_prefixes, match_at_the_end, no_match],
                         ids=["repeated-prefixes", "match-at-the-end", "no-match"])
@pytest.mark.parametrize("target, overlap", [(500, 75), (40, 10), (7, 5)], ids=str)
def test_searches_of_each_width_match_str_find(width, make, target, overlap):
    text = make(WIDTH_LETTERS[width])
    assert str_width(text) == width
    assert chunker.chunk_text(text, target, overlap) == ref_chunk_text(text, target, overlap)


# ---------------------------------------------------------------------------------------------
# Hard-wrapped prose: a paragraph's lines end in line feeds, so a chunk's last words, carried over
# joined by single blanks, are not where the paragraph stands; they may still occur further on
# (the same paragraph again without its line breaks), and then that is where the chunk starts.

def wrap(words, width):
    return textwrap.fill(" ".join(words), width, break_long_words=False, break_on_hyphens=False)


def wrapped_paragraphs(wide, count=12, seed=7):
    rng = random.Random(seed)
    vocabulary = ["the", "of", "and", "Kessa", "Morwen", "walked", "river", "stone", "light.",
                  f"{wide}ra", "a", "ab", "ba", "aba", "Tavi", "said", "far", "away."]
    return [[rng.choice(vocabulary) for _ in range(rng.randint(20, 90))] for _ in range(count)]


def lengthen(words):
    """The words with their first one longer in front and their last one longer behind."""
    return ["xy" + words[0]] + words[1:-1] + [words[-1] + "yz"]


HARD_WRAPPED = {
    "wrapped-only": lambda ps: "\n\n".join(wrap(p, 60) for p in ps),
    # the paragraphs once wrapped, then again on single lines further on
    "unwrapped-copy-later": lambda ps: "\n\n".join([wrap(p, 60) for p in ps] + [" ".join(p) for p in ps]),
    # the copy's words run on into longer ones at both ends of every paragraph
    "longer-words-in-copy": lambda ps: "\n\n".join([wrap(p, 60) for p in ps] +
                                                   [" ".join(lengthen(p)) for p in ps]),
    # one long line holding every paragraph, before the wrapped ones and after them
    "copies-on-both-sides": lambda ps: "\n\n".join([" ".join(w for p in ps for w in p)] +
                                                   [wrap(p, 50) for p in ps] +
                                                   [" ".join(w for p in ps for w in p)]),
    # long lines broken by two blanks, a tab, a no-break space or an ideographic space
    "other-gaps-in-long-lines": lambda ps: "\n\n".join(
        [wrap(p, 40) for p in ps] +
        [" ".join(p[:5]) + gap + " ".join(p[5:]) for p, gap in
         zip(ps, ["  ", "\t", "\u00a0", "\u3000", " \n", " "] * 2)]),
}


@pytest.mark.parametrize("width", [1, 2, 4], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("shape", HARD_WRAPPED, ids=list(HARD_WRAPPED))
@pytest.mark.parametrize("target, overlap", [(500, 75), (60, 15), (25, 6), (12, 3), (9, 2)], ids=str)
def test_hard_wrapped_texts_match_the_python_rendering(width, shape, target, overlap):
    wide = WIDTH_LETTERS[width]
    text = wide + " " + HARD_WRAPPED[shape](wrapped_paragraphs(wide))
    if width == 1:
        text = text.replace("\u3000", "\x85")
    assert str_width(text) == width
    assert chunker.chunk_text(text, target, overlap) == ref_chunk_text(text, target, overlap)


# ---------------------------------------------------------------------------------------------
# Texts without a blank line (a log, a book without paragraph breaks): the over-long paragraph's
# sentence pieces are each looked for from the paragraph's start. Repeated sentences put a piece
# earlier than where it lies, or (when its own sentences are broken by line ends) further on.

def sentences_text(rng, vocabulary, count, words=(3, 14), ends=".!?"):
    return [" ".join(rng.choice(vocabulary) for _ in range(rng.randint(*words))) + rng.choice(ends)
            for _ in range(count)]


def joined(rng, sentences, width=None, gaps=(" ",)):
    """The sentences joined by single blanks (or one of `gaps`), then hard-wrapped at `width`."""
    text = sentences[0]
    for s in sentences[1:]:
        text += rng.choice(gaps) + s
    return wrap(text.split(" "), width) if width else text


def one_paragraph(kind, wide, seed=3):
    rng = random.Random(seed)
    vocabulary = ["the", "of", "and", "Kessa", "Morwen", "walked", "river", "stone", "light",
                  f"{wide}ra", "a", "ab", "Tavi", "said", "far", "away", "Dunmore"]
    few = sentences_text(rng, vocabulary, 6)  # a handful of sentences, said again and again
    many = sentences_text(rng, vocabulary, 400)
    if kind == "distinct-wrapped":
        return joined(rng, many, 60)
    if kind == "repeated-wrapped":
        return joined(rng, [rng.choice(few) for _ in range(400)], 60)
    if kind == "repeated-single-line":
        return joined(rng, [rng.choice(few) for _ in range(400)])
    if kind == "block-again-unbroken":  # a run of sentences, some parted by line ends, then again
        block = many[:150]                # parted by single blanks only, then wrapped
        return " ".join([joined(rng, block, gaps=[" "] * 3 + ["\n"]), joined(rng, block),
                         joined(rng, block, 70)])
    if kind == "periodic":  # the same three sentences over and over, wrapped
        return joined(rng, few[:3] * 130, 72)
    if kind == "crlf":
        return joined(rng, [rng.choice(few + many[:20]) for _ in range(400)], 60).replace("\n", "\r\n")
    if kind == "other-gaps":  # sentences parted by two blanks, a tab, a no-break space, a line end
        return joined(rng, [rng.choice(few + many[:30]) for _ in range(400)],
                      gaps=[" "] * 8 + ["  ", "\t", "\u00a0", "\n", " \n"])
    if kind == "long-sentences":  # sentences longer than a chunk between ordinary ones
        longs = sentences_text(rng, vocabulary, 4, words=(60, 140))
        return joined(rng, [rng.choice(few + longs) for _ in range(120)], 64)
    if kind == "ends-inside-words":  # "1.5" and "end.Next": no sentence boundary
        words = vocabulary + ["v1.5", "end.Next", "e.g.", "?!", "a.b."]
        return joined(rng, sentences_text(rng, words, 300) + few * 20, 66)
    raise ValueError(kind)


ONE_PARAGRAPH_KINDS = ["distinct-wrapped", "repeated-wrapped", "repeated-single-line",
                       "block-again-unbroken", "periodic", "crlf", "other-gaps", "long-sentences",
                       "ends-inside-words"]


@pytest.mark.parametrize("width", [1, 2, 4], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("kind", ONE_PARAGRAPH_KINDS)
@pytest.mark.parametrize("target, overlap", [(500, 75), (60, 15), (20, 6), (9, 40)], ids=str)
def test_one_long_paragraph_matches_the_python_rendering(width, kind, target, overlap):
    wide = WIDTH_LETTERS[width]
    text = wide + " " + one_paragraph(kind, wide)
    assert str_width(text) == width
    assert chunker.chunk_text(text, target, overlap) == ref_chunk_text(text, target, overlap)


LEADING_LONG_PARAGRAPHS = {
    # two over-long paragraphs, the second the first's sentences on one line: the first's pieces
    # whose sentences are parted by line ends are found in the second
    "broken-then-unbroken": lambda rng, s: (joined(rng, s, gaps=[" "] * 4 + ["\n"]) + "\n\n" +
                                            joined(rng, s)),
    # the unwrapped copy only after an ordinary paragraph, which ends the sentence path
    "copy-after-ordinary": lambda rng, s: (joined(rng, s, gaps=[" "] * 4 + ["\n"]) +
                                           "\n\nA short one.\n\n" + joined(rng, s)),
    "blank-lines-around": lambda rng, s: "\n \n" + joined(rng, s, 55) + "\r\n\r\n" + joined(rng, s[::-1], 80) + "\n\n",
}


@pytest.mark.parametrize("shape", LEADING_LONG_PARAGRAPHS, ids=list(LEADING_LONG_PARAGRAPHS))
@pytest.mark.parametrize("target, overlap", [(500, 75), (40, 10)], ids=str)
def test_leading_long_paragraphs_match_the_python_rendering(shape, target, overlap):
    rng = random.Random(5)
    vocabulary = ["the", "of", "Kessa", "walked", "river", "stone", "naïve", "Tavi", "said"]
    sentences = sentences_text(rng, vocabulary, 8) * 12 + sentences_text(rng, vocabulary, 200)
    rng.shuffle(sentences)
    text = LEADING_LONG_PARAGRAPHS[shape](rng, sentences)
    assert chunker.chunk_text(text, target, overlap) == ref_chunk_text(text, target, overlap)


# ---------------------------------------------------------------------------------------------
# Paragraphs made to defeat the sentence pieces' indexes: once those have cost a few passes over
# the text, a suffix array answers, and the chunks must stay exactly those of the rule (the first
# occurrence from the paragraph's start, an earlier copy, one after the paragraph, or none).

def sentences_until(size, sentence):
    out, n, total = [], 0, 0
    while total < size:
        out.append(sentence(n))
        total += len(out[-1])
        n += 1
    return "".join(out)


def parted_by_line_feeds(w):
    return lambda n: f"alph{w} " * 600 + f"w{n}.\n"


DEFEATING = {  # name: (the n-th sentence, given the text's widest letter)
    "alike-but-the-last-word": lambda w: lambda n: f"alph{w} " * 600 + f"w{n}. ",
    "alike-but-a-middle-word": lambda w: lambda n: f"alph{w} " * 300 + f"w{n} " + "alpha " * 300 + "end. ",
    "alike-but-the-first-word": lambda w: lambda n: f"w{n} " + f"alph{w} " * 600 + "end. ",
    "short-pieces-between-long-sentences": lambda w: lambda n: f"x{n}{w}. " + "alpha " * 600 + "end. ",
    "short-sentences-alike": lambda w: lambda n: "a. " * 40 + f"w{n}{w}. ",
    # most pieces also occur earlier: found there
    "repeated-pieces": lambda w: lambda n: f"alph{w} " * 600 + f"w{n % 7 if n % 3 else n}. ",
    # pieces of sentences parted by line feeds, or by two blanks or a tab: not in the text
    "parted-by-line-feeds": parted_by_line_feeds,
    "parted-by-other-gaps": lambda w: lambda n: f"alph{w} " * 600 + f"w{n}." + ["  ", "\t", " "][n % 3],
}


@pytest.mark.parametrize("width", [1, 2, 4], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("shape", [*DEFEATING, "found-only-after-the-paragraph"])
def test_paragraphs_that_defeat_the_piece_indexes_match_the_python_rendering(width, shape):
    wide = WIDTH_LETTERS[width]
    if shape == "found-only-after-the-paragraph":  # the same sentences again on single blanks
        first = sentences_until(150_000, parted_by_line_feeds(wide))
        text = first + "\n\n" + first.replace("\n", " ")
    else:
        text = sentences_until(300_000, DEFEATING[shape](wide))
    assert str_width(text) == width
    assert chunker.chunk_text(text) == ref_chunk_text(text)


# ---------------------------------------------------------------------------------------------
# Texts made to defeat the search for a chunk's carried words: hard-wrapped paragraphs, whose
# carried words (joined by single blanks) are not where the paragraph stands, before one long line
# of their words, where the carried words' inner words are everywhere; copies of those paragraphs
# on single blanks further on, in reverse order, so that one chunk's carried words are found far
# on and the next one's only before where its search starts; two carried words, which no index of
# word runs holds;
# a short paragraph carried whole again and again, or from a chunk start found far on, after
# which it occurs nowhere. Past a few passes over the text a suffix array answers, and the chunks
# must stay exactly those of the rule.

def wrapped_alike(w, count=150):
    """Paragraphs of 201 words alike but for their last one, hard-wrapped."""
    return [wrap([f"alph{w}"] * 200 + [f"w{n}."], 72) for n in range(count)]


def wrapped_then_one_line(w):
    return "\n\n".join(wrapped_alike(w)) + "\n\n" + f"alph{w} " * 30000


def found_far_on_or_before(w):
    paragraphs = wrapped_alike(w)
    copies = " ".join(p.replace("\n", " ") for p in paragraphs[::-1])
    return "\n\n".join(paragraphs) + "\n\n" + f"alph{w} " * 10000 + copies


def two_carried_words(w):
    paragraphs = [f"a b{n % 7}\nc{w}" for n in range(3000)]
    return "\n\n".join(paragraphs + [" ".join(p.replace("\n", " ") for p in paragraphs[::-5])])


def carried_far_then_a_short_paragraph(w, pairs=60):
    """Pairs of hard-wrapped paragraphs of 420 words, 8 a line, each pair followed by a short
    paragraph; then the first paragraphs' last 75 words on one line, where their carried words
    are found, and a line of the short paragraphs' common start."""
    def lines(words):
        return "\n".join(" ".join(words[i:i + 8]) for i in range(0, len(words), 8))
    paragraphs, tails = [], []
    for k in range(pairs):
        first = [f"w{3 * k}x{i}{w}" for i in range(420)]
        paragraphs += [lines(first), lines([f"w{3 * k + 1}x{i}" for i in range(420)]), f"zq{k}"]
        tails += first[-75:]
    return "\n\n".join(paragraphs + [" ".join(tails), "zq " * (1333 * pairs)])


CARRIED = {  # name: (the text, given the text's widest letter; target; overlap)
    "wrapped-then-one-line": (wrapped_then_one_line, 500, 75),
    "found-far-on-or-before": (found_far_on_or_before, 500, 75),
    "two-carried-words": (two_carried_words, 3, 2),
    "the-same-short-paragraph-again": (lambda w: f"Kessa walked far{w}.\n\n" * 20000, 500, 75),
    "carried-far-on-then-a-short-paragraph": (carried_far_then_a_short_paragraph, 500, 75),
}


@pytest.mark.parametrize("width", [1, 2, 4], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("shape", CARRIED)
def test_texts_that_defeat_the_search_for_carried_words_match_the_python_rendering(width, shape):
    make, target, overlap = CARRIED[shape]
    text = make(WIDTH_LETTERS[width])
    assert str_width(text) == width
    assert chunker.chunk_text(text, target, overlap) == ref_chunk_text(text, target, overlap)
