"""The Python contract of vesk_retrieval.citations: BibTeX entries, file-name guesses, matching of
entries to files, labels, reference lines and inline citations; compared whole with the expected
records, and over generated and damaged input with the plain Python twin (citations_twin.py).
"""
import random
import re
import subprocess
import sys
import threading

import pytest

from vesk_retrieval import citations as cit

import citations_twin as twin

LEE_RECORD = {
    "author": "Lee, Ann and Tom Ruiz",
    "year": "2019",
    "title": "Soil water in dry valleys",
    "journal": "Hydrology Letters",
    "volume": "12",
    "number": "3",
    "pages": "45-60",
    "doi": "10.1000/hl.2019.12",
}
LEE_REFERENCE = ("Lee, A., Ruiz, T. (2019). Soil water in dry valleys. Hydrology Letters, 12(3), "
                 "45-60. doi:10.1000/hl.2019.12")


# ---- parse_bibtex ---------------------------------------------------------------------------

BIBTEX_CASES = {
    "article_on_several_lines": (
        "@ARTICLE{lee2019,\n  author = {Lee, Ann},\n  title = {Soil},\n  year = 2019\n}\n",
        [{"key": "lee2019", "type": "article", "author": "Lee, Ann", "title": "Soil", "year": "2019"}]),
    "key_stripped_and_may_span_lines": (
        "@book{ lee\n2019 ,\ntitle={T}\n}",
        [{"key": "lee\n2019", "type": "book", "title": "T"}]),
    "closing_brace_on_field_line_swallows_next_entry": (
        "@article{a,\n title = {X}}\n@article{b,\n title = {Y},\n year = {2001}\n}\n",
        [{"key": "a", "type": "article", "title": "Y", "year": "2001"}]),
    "no_line_starts_with_brace": ("@article{a,\n title = {X}}", []),
    "value_line_starting_with_brace_ends_entry": (
        "@article{a,\n author = {A},\n title = {X\n} more},\n year = 2000\n}\n",
        [{"key": "a", "type": "article", "author": "A"}]),
    "braces_two_levels_deep_are_not_a_field": (
        "@article{a,\n author = {A},\n title = {{Deep {GPU} Work}},\n year = 1999\n}\n",
        [{"key": "a", "type": "article", "author": "A", "year": "1999"}]),
    "without_author_it_drops_out": ("@article{a,\n title = {{Deep {GPU} Work}}\n}\n", []),
    "double_braces_removed": (
        "@article{a,\n title = {{Deep Work}}\n}\n",
        [{"key": "a", "type": "article", "title": "Deep Work"}]),
    "bare_words_and_concatenation_are_not_fields": (
        "@article{a,\n title = {T},\n month = jan,\n journal = \"J\" # \" X\",\n year = x2000\n}\n",
        [{"key": "a", "type": "article", "title": "T", "journal": "J"}]),
    "matched_value_hides_inner_fields": (
        "@article{a,\n title = {year = 1999},\n author = \"B\"\n}\n",
        [{"key": "a", "type": "article", "title": "year = 1999", "author": "B"}]),
    "unmatched_value_exposes_inner_fields": (
        "@article{a,\n author = {A},\n title = {{x {y}} year = 1999}\n}\n",
        [{"key": "a", "type": "article", "author": "A", "year": "1999"}]),
    "empty_author_keeps_entry": (
        "@article{a,\n author = {}\n}\n", [{"key": "a", "type": "article", "author": ""}]),
    "doi_and_year_only_dropped": ("@article{a,\n doi = {10.1/x},\n year = 2000\n}\n", []),
    "escapes_and_uninteresting_fields": (
        "@article{a,\n journal = {Soil \\& Water},\n title = {50\\% less \\'e},\n note = {x}\n}\n",
        [{"key": "a", "type": "article", "journal": "Soil & Water", "title": "50% less \\'e"}]),
    "repeated_field_keeps_first_position_last_value": (
        "@article{a,\n Year = {1999},\n title = {T},\n YEAR = \"2001\"\n}\n",
        [{"key": "a", "type": "article", "year": "2001", "title": "T"}]),
    "strings_comments_preambles_drop_out": (
        "@string{jh = \"J. Hydrol.\"\n}\n@comment{x,\n y\n}\n@preamble{\"\\newcommand\"\n}\n", []),
    "inner_line_breaks_and_blanks_stay": (
        "@article{a,\n title = {  Two\n   lines  }\n}\n", [{"key": "a", "type": "article", "title": "Two\n   lines"}]),
    "unicode_names_lower_cased_fully": (
        "@ART\u0130CLE{a,\n T\u0130TLE = {x},\n author = {\u00c9mile \u00d6d\u00f6n}\n}\n",
        [{"key": "a", "type": "arti\u0307cle", "author": "\u00c9mile \u00d6d\u00f6n"}]),
    "empty_text": ("", []),
}


@pytest.mark.parametrize("text,expected", BIBTEX_CASES.values(), ids=BIBTEX_CASES.keys())
def test_parse_bibtex(text, expected):
    got = cit.parse_bibtex(text)
    assert got == expected
    assert [list(e) for e in got] == [list(e) for e in expected]  # key order too
    assert got == twin.parse_bibtex(text)


def test_fields_of_interest_is_read_at_call_time():
    assert cit._FIELDS_OF_INTEREST == twin.FIELDS
    text = "@misc{a,\n title = {T},\n note = {N}\n}\n"
    cit._FIELDS_OF_INTEREST.add("note")
    try:
        assert cit.parse_bibtex(text=text) == [{"key": "a", "type": "misc", "title": "T", "note": "N"}]
    finally:
        cit._FIELDS_OF_INTEREST.discard("note")
    assert cit.parse_bibtex(text) == [{"key": "a", "type": "misc", "title": "T"}]


def test_pattern_constants_are_the_interpreters_compiled_patterns():
    for name in ("_ENTRY_RE", "_FIELD_RE", "_FN_ARXIV", "_FN_AUTHOR_YEAR", "_FN_COMPACT",
                 "_FN_YEAR_ONLY", "_PAGE_MARKER_RE", "_CITE_NUM_RE"):
        mine, theirs = getattr(cit, name), getattr(twin, name.lstrip("_"))
        assert isinstance(mine, re.Pattern)
        assert (mine.pattern, mine.flags) == (theirs.pattern, theirs.flags)


# ---- extract_from_filename ------------------------------------------------------------------

FILENAME_CASES = {
    "arxiv_with_version": ("2301.01234v2.pdf", {"arxiv_id": "2301.01234", "year": "2023"}),
    "arxiv_in_folder": ("papers/1912.1234.pdf", {"arxiv_id": "1912.1234", "year": "2019"}),
    "arxiv_upper_case_suffix": ("2301.01234.PDF", None),
    "author_year": ("Lee_2019_soil_water.pdf", {"author": "Lee", "year": "2019"}),
    "author_et_al": ("Lee_et_al_2019.pdf", {"author": "Lee et al.", "year": "2019"}),
    "author_et_al_dashes": ("x/Lee-et-al-2019-notes.txt", {"author": "Lee et al.", "year": "2019"}),
    "author_any_digits": ("Lee_1234.pdf", {"author": "Lee", "year": "1234"}),
    "fifth_digit_falls_to_year": ("Lee_20190.pdf", {"year": "2019"}),
    "two_names_fall_to_year": ("Lee-Ruiz_2019.pdf", {"year": "2019"}),
    "inner_capital_falls_to_year": ("McLee_2019.pdf", {"year": "2019"}),
    "compact": ("lee2019soil.pdf", {"author": "Lee", "year": "2019"}),
    "compact_upper": ("LEE2019.PDF", {"author": "Lee", "year": "2019"}),
    "compact_long_s": ("\u017fmith2019.pdf", {"author": "Smith", "year": "2019"}),
    "compact_kelvin": ("\u212aIM2019.pdf", {"author": "\u212aim", "year": "2019"}),
    "year_anywhere": ("report-2021-final.docx", {"year": "2021"}),
    "year_inside_digits": ("x120199.txt", {"year": "2019"}),
    "year_not_in_extension": ("notes.2019", None),
    "nothing": ("notes.txt", None),
    "empty": ("", None),
    "trailing_slash": ("Lee_2019/", {"author": "Lee", "year": "2019"}),
}


@pytest.mark.parametrize("name,expected", FILENAME_CASES.values(), ids=FILENAME_CASES.keys())
def test_extract_from_filename(name, expected):
    got = cit.extract_from_filename(filename=name)
    assert got == expected
    if expected:
        assert list(got) == list(expected)
    assert got == twin.extract_from_filename(name)


# ---- match_bib_to_files ---------------------------------------------------------------------

def entry(key, **fields):
    return {"key": key, "type": "article", **fields}


MATCH_CASES = {
    "pass1_reference_manager_field_case_insensitive": (
        [entry("x", file="Full text:papers/Lee2019.pdf:application/pdf")],
        ["/data/notes.txt", "/data/papers/lee2019.PDF"], {"/data/papers/lee2019.PDF": 0}),
    "pass1_first_path_wins_other_stays_free": (
        [entry("zz", file="lee2019.pdf"), entry("b2019")],
        ["a/lee2019.pdf", "b/lee2019.pdf", "c/b2019.txt"],
        {"a/lee2019.pdf": 0, "c/b2019.txt": 1}),
    "pass1_later_entry_wins_the_file_both_used": (
        [entry("x", file="x.pdf"), entry("y", file="x.pdf")], ["x.pdf"], {"x.pdf": 1}),
    "pass1_first_used_entry_not_retried": (
        [entry("x", file="x.pdf", author="Lee", year="2019"), entry("q", file="x.pdf")],
        ["x.pdf", "lee2019.pdf"], {"x.pdf": 1}),
    "pass1_attachments_take_first_path": (
        [entry("q", file="A:one.pdf:pdf;B:two.pdf:pdf")], ["two.pdf", "one.pdf"], {"one.pdf": 0}),
    "pass1_missing_file_falls_through": (
        [entry("lee2019", file="gone.pdf")], ["lee2019.pdf"], {"lee2019.pdf": 0}),
    "pass2_key_in_stem_and_stem_in_key": (
        [entry("lee2019"), entry("ruiz2020soil")],
        ["lee2019_soil_water.pdf", "ruiz2020.txt"],
        {"lee2019_soil_water.pdf": 0, "ruiz2020.txt": 1}),
    "pass2_short_stem_matches_loosely": (
        [entry("bbb"), entry("xay")], ["a.pdf"], {"a.pdf": 1}),
    "pass2_empty_key_takes_first_free_stem": (
        [entry("")], ["one.pdf", "two.pdf"], {"one.pdf": 0}),
    "pass2_same_stem_keeps_later_path": (
        [entry("lee2019")], ["x/lee2019.pdf", "y/Lee2019.txt"], {"y/Lee2019.txt": 0}),
    "pass2_earlier_entries_choose_first": (
        [entry("lee"), entry("lee2019")], ["lee2019.pdf", "lee.pdf"], {"lee2019.pdf": 0, "lee.pdf": 1}),
    "pass3_substrings_of_the_name": (
        [entry("k1", author="Lee, Ann", year="2019")],
        ["lee_19.pdf", "sleeper_2019_notes.pdf"], {"sleeper_2019_notes.pdf": 0}),
    "pass3_no_commas_uses_last_word_of_list": (
        [entry("k1", author="Ann Lee and Tom Ruiz", year="2019")],
        ["lee2019.pdf", "ruiz2019.pdf"], {"ruiz2019.pdf": 0}),
    "pass3_author_starting_with_comma_skipped": (
        [entry("k1", author=", Ann", year="2019")], ["ann2019.pdf"], {}),
    "pass3_year_as_written": (
        [entry("k1", author="Lee", year="2019a")], ["lee2019.pdf", "lee2019a.pdf"], {"lee2019a.pdf": 0}),
    "pass3_needs_author_and_year": (
        [entry("k1", author="Lee"), entry("k2", year="2019")], ["lee2019.pdf"], {}),
    "order_is_first_match_order": (
        [entry("k9", author="Ruiz", year="2020"), entry("lee2019")],
        ["ruiz2020.pdf", "lee2019.pdf"], {"lee2019.pdf": 1, "ruiz2020.pdf": 0}),
    "equal_paths_are_one_path": (
        [entry("lee2019"), entry("k2", author="Lee", year="2019")],
        ["lee2019.pdf", "lee2019.pdf"], {"lee2019.pdf": 0}),
    "nothing_given": ([], [], {}),
}


@pytest.mark.parametrize("entries,paths,expected", MATCH_CASES.values(), ids=MATCH_CASES.keys())
def test_match_bib_to_files(entries, paths, expected):
    got = cit.match_bib_to_files(bib_entries=entries, file_paths=paths)
    assert list(got) == list(expected)
    for path, index in expected.items():
        assert got[path] is entries[index]  # the caller's own dicts
    assert got == twin.match_bib_to_files(entries, paths)


def test_match_needs_a_key():
    with pytest.raises(KeyError):
        cit.match_bib_to_files([{"type": "article", "title": "T"}], ["a.pdf"])


# ---- labels and references ------------------------------------------------------------------

AUTHOR_SHORT_CASES = {
    "empty": ("", ""),
    "none": (None, ""),
    "comma_form": ("Lee, Ann", "Lee"),
    "comma_form_suffix": ("Lee, Jr., Ann", "Lee"),
    "two_authors": ("Lee, Ann and Ruiz, Tom", "Lee & Ruiz"),
    "three_authors": ("Lee, A and Ruiz, T and Wu, C", "Lee et al."),
    "given_names_first": ("Ann Marie Lee", "Lee"),
    "particles": ("Jan van der Berg", "Berg"),
    "separator_case_sensitive": ("Ann Lee AND Tom Ruiz", "Ruiz"),
    "empty_piece_kept": ("Lee and ", "Lee & "),
    "unicode_white_space": ("Ann\u00a0Lee and\u2028Tom\u3000Ruiz", "Lee & Ruiz"),
    "blank_only": ("   ", ""),
}


@pytest.mark.parametrize("author,expected", AUTHOR_SHORT_CASES.values(), ids=AUTHOR_SHORT_CASES.keys())
def test_author_short(author, expected):
    assert cit.author_short(author_str=author) == expected
    assert twin.author_short(author) == expected


ABBREVIATE_CASES = {
    "mixed_forms": ("Lee, Ann Marie and Tom Ruiz and Wenzlow", "Lee, A.M., Ruiz, T., Wenzlow"),
    "particles_without_comma": ("Jan van der Berg", "Berg, J.v.d."),
    "particles_with_comma": ("van der Berg, Jan", "van der Berg, J."),
    "whole_characters": ("\u00c9mile \U0001d400bc Zola", "Zola, \u00c9.\U0001d400."),
    "no_given_names": ("Lee,", "Lee, "),
}


@pytest.mark.parametrize("author,expected", ABBREVIATE_CASES.values(), ids=ABBREVIATE_CASES.keys())
def test_abbreviate_authors(author, expected):
    assert cit._abbreviate_authors(author_str=author) == expected
    assert twin._abbreviate_authors(author) == expected


CITATION_CASES = {
    "author_year_page": ({"author": "Lee, Ann and Ruiz, Tom", "year": "2019"}, 7, "[Lee & Ruiz, 2019, p.7]"),
    "author_year": ({"author": "Lee, Ann and Ruiz, Tom", "year": "2019"}, None, "[Lee & Ruiz, 2019]"),
    "author_only": ({"author": "A Lee and B Wu and C Xu"}, None, "[Lee et al.]"),
    "year_page": ({"year": "2019"}, 3, "[2019, p.3]"),
    "page_zero_shown": ({"year": "2019"}, 0, "[2019, p.0]"),
    "stored_short_when_author_empty": ({"author": "", "author_short": "Lee et al.", "year": 2020}, None,
                                       "[Lee et al., 2020]"),
    "author_beats_stored_short": ({"author": "Ruiz, T", "author_short": "Lee"}, None, "[Ruiz]"),
    "nothing_known_even_with_page": ({"title": "T", "author": "", "year": ""}, 4, ""),
    "number_year": ({"author": "Lee", "year": 2019}, None, "[Lee, 2019]"),
}


@pytest.mark.parametrize("meta,page,expected", CITATION_CASES.values(), ids=CITATION_CASES.keys())
def test_format_citation(meta, page, expected):
    assert cit.format_citation(meta=meta, page=page) == expected
    assert twin.format_citation(meta, page) == expected


REFERENCE_CASES = {
    "full_record": (LEE_RECORD, LEE_REFERENCE),
    "pages_without_venue_left_out": ({"title": "T", "pages": "1-2", "volume": "3"}, "T."),
    "number_without_volume_left_out": ({"journal": "J", "number": "4", "pages": "5"}, "J, 5."),
    "title_full_stop_doubled": ({"title": "Done."}, "Done.."),
    "booktitle_when_journal_empty": ({"journal": "", "booktitle": "Proc. X", "volume": "2"}, "Proc. X, 2."),
    "doi_alone": ({"doi": "10.1/x"}, "doi:10.1/x"),
    "short_author_only_gives_nothing": ({"author_short": "Lee"}, ""),
    "empty": ({}, ""),
}


@pytest.mark.parametrize("meta,expected", REFERENCE_CASES.values(), ids=REFERENCE_CASES.keys())
def test_format_reference(meta, expected):
    assert cit.format_reference(meta=meta) == expected
    assert twin.format_reference(meta) == expected


PAGE_CASES = {
    "marker_line": ("[Page 5]\ntext", 5),
    "first_marker_counts": ("end of page\n[Page 9]\nmore\n[Page 10]", 9),
    "upper_case": ("x [PAGE 12] y", 12),
    "line_break_inside": ("[page\n12]", 12),
    "leading_zeros": ("[Page 007]", 7),
    "other_script_digits": ("[Page \u0663\u0664]", 34),
    "word_number": ("[Page twelve]", None),
    "other_marker": ("[Pg 12]", None),
    "no_marker": ("plain text", None),
    "huge_number": ("[Page 123456789012345678901234567890]", 123456789012345678901234567890),
}


@pytest.mark.parametrize("text,expected", PAGE_CASES.values(), ids=PAGE_CASES.keys())
def test_extract_page(text, expected):
    assert cit.extract_page(chunk_text=text) == expected
    assert twin.extract_page(text) == expected


def test_find_citation_meta_and_fallback_label():
    metas = {"x/a.pdf": {"year": "1"}, "docs/a.pdf": {"year": "2"}, "C:/work/docs/b.pdf": {}}
    assert cit._find_citation_meta("docs/a.pdf", metas) is metas["docs/a.pdf"]
    assert cit._find_citation_meta(source_path="C:/work/docs/a.pdf", citation_meta=metas) is metas["x/a.pdf"]
    assert cit._find_citation_meta("b.pdf/", metas) is metas["C:/work/docs/b.pdf"]  # trailing separator
    assert cit._find_citation_meta("c.pdf", metas) is None
    assert cit._find_citation_meta("A.pdf", metas) is None  # case-sensitive
    assert cit._fallback_label("notes/2021/plan.md:14") == "plan.md:14"
    assert cit._fallback_label(src_label="notes/plan.md") == "plan.md"
    assert cit._fallback_label("https://x.org/a") == "https://x.org/a"
    assert cit._fallback_label("C:/work/a.pdf") == "C:/work/a.pdf"


# ---- format_inline_citations ----------------------------------------------------------------

def test_inline_citations_worked_example():
    answer = "Runoff doubled [1] while storage fell [2]. See also [3] and [K1]."
    labels = ["data/lee2019.pdf:40", "notes/2021/plan.md:14", "data/lee2019.pdf:88"]
    chunks = ["[Page 5]\nRunoff ...", "storage without marker", "end of 8\n[Page 9]\nmore [Page 10]"]
    got = cit.format_inline_citations(answer=answer, source_labels=labels,
                                      citation_meta={"data/lee2019.pdf": LEE_RECORD}, chunk_texts=chunks)
    assert got == (
        "Runoff doubled [Lee & Ruiz, 2019, p.5] while storage fell [plan.md:14]. "
        "See also [Lee & Ruiz, 2019, p.9] and [K1].\n\nReferences:\n"
        "  [Lee & Ruiz, 2019] " + LEE_REFERENCE + "\n")


INLINE_CASES = {
    "no_labels_answer_unchanged": ("See [1].", [], {"a.pdf": LEE_RECORD}, None, "See [1]."),
    "absent_labels_answer_unchanged": ("See [1].", None, {}, None, "See [1]."),
    "markers_that_stay": (
        "[0] [01] [2] [K3] [1a] [ 1]", ["a.pdf"], {}, None, "[0] [a.pdf] [2] [K3] [1a] [ 1]"),
    "other_script_digits_are_numbers": ("[\u0661]", ["x/a.pdf:3"], {}, None, "[a.pdf:3]"),
    "same_label_listed_once": (
        "[1] [2]", ["a.pdf:1", "b.pdf:2"],
        {"a.pdf": {"author": "Lee", "year": "2019", "title": "One"},
         "b.pdf": {"author": "Lee", "year": "2019", "title": "Two"}}, None,
        "[Lee, 2019] [Lee, 2019]\n\nReferences:\n  [Lee, 2019] Lee (2019). One.\n"),
    "one_source_two_pages_one_reference": (
        "[1] [2]", ["a.pdf:1", "a.pdf:9"], {"a.pdf": {"author": "Lee", "year": "2019"}},
        ["[Page 1]", "[Page 4]"],
        "[Lee, 2019, p.1] [Lee, 2019, p.4]\n\nReferences:\n  [Lee, 2019] Lee (2019).\n"),
    "empty_reference_still_blocks_label": (
        "[1] [2]", ["a.pdf", "b.pdf"], {"a.pdf": {"author_short": "Lee"}, "b.pdf": {"author": "Lee"}},
        None, "[Lee] [Lee]"),
    "empty_metadata_falls_back": ("[1]", ["d/a.pdf:3"], {"d/a.pdf": {}}, None, "[a.pdf:3]"),
    "label_less_metadata_falls_back": ("[1]", ["d/a.pdf:3"], {"d/a.pdf": {"title": "T"}}, None, "[a.pdf:3]"),
    "base_name_lookup": ("[1]", ["/abs/d/a.pdf:3"], {"d/a.pdf": {"year": "2001"}}, None,
                         "[2001]\n\nReferences:\n  [2001] (2001).\n"),
    "chunk_texts_shorter": ("[1] [2]", ["a.pdf:1", "a.pdf:2"], {"a.pdf": {"year": "2000"}}, ["[Page 3]"],
                            "[2000, p.3] [2000]\n\nReferences:\n  [2000] (2000).\n"),
    "empty_chunk_texts": ("[1]", ["a.pdf:1"], {"a.pdf": {"year": "2000"}}, [],
                          "[2000]\n\nReferences:\n  [2000] (2000).\n"),
    "uncited_sources_still_listed": ("No markers.", ["a.pdf:1"], {"a.pdf": {"year": "2000"}}, None,
                                     "No markers.\n\nReferences:\n  [2000] (2000).\n"),
    "label_without_line": ("[1]", ["notes/plan.md"], {}, None, "[plan.md]"),
}


@pytest.mark.parametrize("answer,labels,meta,chunks,expected", INLINE_CASES.values(), ids=INLINE_CASES.keys())
def test_format_inline_citations(answer, labels, meta, chunks, expected):
    assert cit.format_inline_citations(answer, labels, meta, chunks) == expected
    assert twin.format_inline_citations(answer, labels, meta, chunks) == expected


# ---- damaged and generated input ------------------------------------------------------------

BIB_PIECES = ["@article{", "@BOOK{", "@misc {", "lee2019", ",", "\n", "}", "{", "\"", "=", " ",
              "author = ", "title=", "year = 2019", "file = {a:b/lee2019.pdf:pdf}", "\\&", "\\%",
              "\u00e9", "\u0130", "\u00a0", "\u2028", "\x00", "\ud800", "\U0001f600", "#", "2019",
              "note = {", "{x}", "}}", "\n}\n", "journal = \"J\"", "Lee, Ann and Tom Ruiz"]
NAME_CHARS = list("abcLRxy0123456789._-/ :") + ["et", "al", "pdf", "PDF", "2019", "\u017f", "\u212a",
                                                "\u0130", "\u0663", "\u00e9", "\ud800", "\n"]


def random_bibtex(rnd):
    text = "".join(rnd.choice(BIB_PIECES) for _ in range(rnd.randint(0, 60)))
    if rnd.random() < 0.3:
        text = text[: rnd.randint(0, len(text))]  # truncated
    if rnd.random() < 0.2:
        text += "".join(chr(rnd.randint(0, 0x2FFF)) for _ in range(rnd.randint(0, 40)))  # noise
    return text


def random_name(rnd):
    return "".join(rnd.choice(NAME_CHARS) for _ in range(rnd.randint(0, 12)))


def test_damaged_and_generated_input_gives_the_twins_answer():
    rnd = random.Random(2024)
    real = ("@article{lee2019,\n  author = {Lee, Ann and Tom Ruiz},\n  title = {Soil {water}},\n"
            "  file = {Full text:papers/lee2019.pdf:application/pdf},\n  year = 2019\n}\n") * 3
    for i in range(600):
        text = random_bibtex(rnd) if i % 3 else real[: rnd.randint(0, len(real))]
        entries = cit.parse_bibtex(text)
        assert entries == twin.parse_bibtex(text)
        names = [random_name(rnd) for _ in range(rnd.randint(0, 6))]
        for name in names:
            assert cit.extract_from_filename(name) == twin.extract_from_filename(name)
        assert cit.match_bib_to_files(entries, names) == twin.match_bib_to_files(entries, names)
        author = rnd.choice([e.get("author", "") for e in entries] or [text[:40]])
        assert cit.author_short(author) == twin.author_short(author)
        assert cit._abbreviate_authors(author) == twin._abbreviate_authors(author)
        meta = {n: e for n, e in zip(names, entries)}
        for e in entries:
            page = rnd.choice([None, 0, 12])
            assert cit.format_citation(e, page) == twin.format_citation(e, page)
            assert cit.format_reference(e) == twin.format_reference(e)
        assert cit.extract_page(text) == twin.extract_page(text)
        answer = text[:80] + " [1] [2] [3]"
        labels = [n + ":" + str(k) for k, n in enumerate(names)]
        chunks = [text[k:] for k in range(len(names) // 2)]
        assert (cit.format_inline_citations(answer, labels, meta, chunks)
                == twin.format_inline_citations(answer, labels, meta, chunks))
        for label in labels:
            assert cit._fallback_label(label) == twin._fallback_label(label)
            assert cit._find_citation_meta(label, meta) is twin._find_citation_meta(label, meta)


def test_field_values_dense_in_braces_quotes_and_digits():
    # Brace-heavy bodies exercise the field pattern where backtracking could matter.
    rnd = random.Random(11)
    alphabet = list('{}{}"= ,\n1a') + ["title", "year", "\\&"]
    for _ in range(1500):
        body = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 30)))
        text = "@article{k,\n author = {A},\n" + body + "\n}\n"
        assert cit.parse_bibtex(text) == twin.parse_bibtex(text), body


def test_random_bytes_and_enormous_fields():
    rnd = random.Random(5)
    for _ in range(50):
        blob = bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 3000)))
        text = blob.decode("utf-8", "replace")  # as the chunker reads a .bib file
        assert cit.parse_bibtex(text) == twin.parse_bibtex(text)
        assert cit.extract_from_filename(text[:200]) == twin.extract_from_filename(text[:200])
    huge = "x" * 3_000_000
    text = "@article{big,\n title = {" + huge + "},\n author = \"" + huge + "\"\n}\n"
    assert cit.parse_bibtex(text) == [{"key": "big", "type": "article", "title": huge, "author": huge}]
    unclosed = "@article{big,\n title = {" + huge
    assert cit.parse_bibtex(unclosed) == []
    # Python's int() refuses more than 4300 digits: no page rather than a failure, and such a
    # marker in an answer stays as written
    assert cit.extract_page("[Page " + "9" * 4300 + "]") == int("9" * 4300)
    assert cit.extract_page("[Page " + "9" * 100_000 + "]") is None
    many = "[" + "1" * 5000 + "]"
    assert cit.format_inline_citations("a " + many, ["x.pdf"], {"x.pdf": {"year": "1"}},
                                       ["[Page " + "2" * 5000 + "]"]) == "a " + many + (
        "\n\nReferences:\n  [1] (1).\n")
    assert cit.author_short(" and ".join(["A B"] * 50_000)) == "B et al."


# Texts where an attempt at every "@" or every word character used to scan to the end, written as
# expressions of the length N.
SLOW_SHAPES = [
    ("openings_without_commas", "'@a{b\\n' * (N // 5) + '\\n}'"),
    ("bare_openings", "'@a{' * (N // 3) + '\\n}'"),
    ("an_entry_then_comma_free_openings", "'@x{k, title={T}\\n}\\n' + '@a{b\\n' * (N // 5) + '\\n}'"),
    ("openings_then_one_late_comma", "'@a{b\\n' * (N // 5) + ',title={T}\\n}'"),
    ("long_word_that_is_no_field", "'@a{k,\\n' + 'a' * N + ' b=1\\n}'"),
    ("words_then_fields", "'@a{k,\\n' + 'ab_c1 ' * (N // 6) + 'title={T} year=1\\n}'"),
    ("digit_values_inside_words", "'@a{k,\\n' + 'title=12ab' * (N // 10) + '=3\\n}'"),
]


@pytest.mark.parametrize("expr", [c[1] for c in SLOW_SHAPES], ids=[c[0] for c in SLOW_SHAPES])
def test_parse_bibtex_in_linear_time(expr):
    small = eval(expr, {"N": 3000})
    assert cit.parse_bibtex(small) == twin.parse_bibtex(small)
    # a hang guard, not a timing: 4 MiB takes well under a second when linear and hours when not
    code = f"from vesk_retrieval import citations; N = 1 << 22; citations.parse_bibtex({expr})"
    subprocess.run([sys.executable, "-P", "-c", code], check=True, timeout=60)


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("call", [
    lambda: cit.format_citation({"author": NoTruth()}),
    lambda: cit.format_reference({"title": "T", "year": NoTruth()}),
    lambda: cit.format_inline_citations("a [1]", ["x.pdf"], {"x.pdf": NoTruth()}),
    lambda: cit.format_inline_citations("a [1]", ["x.pdf"], {"x.pdf": {"author": NoTruth()}}),
], ids=["citation_field", "reference_field", "meta_record", "meta_record_field"])
def test_a_failing_truth_test_propagates(call):
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        call()


def test_callers_mistakes_raise():
    with pytest.raises(TypeError):
        cit.parse_bibtex(None)
    with pytest.raises(TypeError):
        cit.extract_from_filename(3)
    with pytest.raises(TypeError):
        cit.format_inline_citations("a [1]", ["x.pdf"], None)


def test_calls_from_many_threads_agree():
    text = ("@article{lee2019,\n author = {Lee, Ann},\n title = {T},\n year = 2019\n}\n") * 2000
    expected = cit.parse_bibtex(text)
    results = []

    def work():
        results.append(cit.parse_bibtex(text))
    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 6
