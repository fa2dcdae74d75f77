// Tests of the citations core (src/citations/citations.h) without Python: the worked example of
// inline rewriting, BibTeX entries that run into each other, the three matching passes, and
// damaged input. The full tables and the comparison with a plain Python twin are in
// tests/test_citations.py.
#include "src/citations/citations.h"

#include <gtest/gtest.h>

#include <random>

using namespace vesk::citations;

namespace {

Record rec(std::vector<std::pair<Text, Text>> fields) { return Record{std::move(fields)}; }

const Record kLee = rec({{U"author", U"Lee, Ann and Tom Ruiz"},
                         {U"year", U"2019"},
                         {U"title", U"Soil water in dry valleys"},
                         {U"journal", U"Hydrology Letters"},
                         {U"volume", U"12"},
                         {U"number", U"3"},
                         {U"pages", U"45-60"},
                         {U"doi", U"10.1000/hl.2019.12"}});

}  // namespace

// Labels 1 and 3 name the same source with metadata, and label 2 has none, so it falls back to its
// base name and line. Chunk 3 holds two page markers, and only the first one (9) reaches the
// label. "[K1]" is not numeric and stays as written. The expected text lists the Lee reference
// once, although it is cited twice.
TEST(Citations, InlineCitationsWorkedExample) {
  std::vector<Text> labels = {U"data/lee2019.pdf:40", U"notes/2021/plan.md:14", U"data/lee2019.pdf:88"};
  std::vector<Text> chunks = {U"[Page 5]\nRunoff", U"no marker", U"x\n[Page 9]\ny [Page 10]"};
  std::vector<MetaEntry> meta = {{U"data/lee2019.pdf", true, kLee}};
  Text out = format_inline_citations(U"Runoff doubled [1] while storage fell [2]. See also [3] and [K1].",
                                     labels, meta, &chunks);
  EXPECT_EQ(out,
            U"Runoff doubled [Lee & Ruiz, 2019, p.5] while storage fell [plan.md:14]. See also "
            U"[Lee & Ruiz, 2019, p.9] and [K1].\n\nReferences:\n  [Lee & Ruiz, 2019] Lee, A., Ruiz, T. "
            U"(2019). Soil water in dry valleys. Hydrology Letters, 12(3), 45-60. doi:10.1000/hl.2019.12\n");
  // With no labels, "[1]" has no source: the answer comes back unchanged and no "References:"
  // block is appended.
  EXPECT_EQ(format_inline_citations(U"[1]", {}, meta, nullptr), U"[1]");
}

TEST(Citations, BibtexEntriesRunOnUntilALineStartingWithABrace) {
  // Entry a's closing brace does not start a line, so a runs on into b. "Title" is lower-cased and
  // replaces a's title in place, year is added, and note is not kept. Entry c's key is trimmed,
  // its type is lower-cased, and the empty author is kept.
  auto entries = parse_bibtex(
      U"@ARTICLE{a,\n title = {X}}\n@article{b,\n Title = \"Y\",\n year = {2001},\n note = {n}\n}\n"
      U"@Book{ c ,\n author = {}\n}\n@misc{d,\n doi = {10/x}\n}\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], rec({{U"key", U"a"}, {U"type", U"article"}, {U"title", U"Y"}, {U"year", U"2001"}}));
  EXPECT_EQ(entries[1], rec({{U"key", U"c"}, {U"type", U"book"}, {U"author", U""}}));
  // Without a closing brace at the start of a line, the only entry is never finished and nothing
  // is returned.
  EXPECT_TRUE(parse_bibtex(U"@article{a,\n title = {X}}").empty());
}

TEST(Citations, FieldsStartWhereTheirNameRunStartsOrWhereTheLastFieldEnded) {
  // a digit value ends inside a word run; the next field may start right there
  auto entries = parse_bibtex(U"@a{k,\n year=12title={T} xauthor=\"A\" no_field ,\n}\n@b{\n}\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], rec({{U"key", U"k"}, {U"type", U"a"}, {U"year", U"12"}, {U"title", U"T"}}));
  // openings after the last comma cannot be entries
  EXPECT_EQ(parse_bibtex(U"@a{k, title={T}\n}\n@b{c\n@d{e\n}\n").size(), 1u);
}

TEST(Citations, FileNamesTellWhatTheyCan) {
  // The lambda gives "-" when there is no record or it has no year, so the cases below read as one
  // column.
  auto year_of = [](std::u32string_view name) -> Text {
    auto r = extract_from_filename(name);
    return r && r->get(U"year") ? *r->get(U"year") : U"-";
  };
  // The arXiv version suffix "v2" is not part of the id.
  EXPECT_EQ(*extract_from_filename(U"2301.01234v2.pdf")->get(U"arxiv_id"), U"2301.01234");
  EXPECT_EQ(*extract_from_filename(U"d/Lee_et_al_2019.pdf")->get(U"author"), U"Lee et al.");
  // An all-capital name still yields the author in the form "Lee".
  EXPECT_EQ(*extract_from_filename(U"LEE2019.PDF")->get(U"author"), U"Lee");
  // Only four digits are taken as the year from the longer run "20190".
  EXPECT_EQ(year_of(U"Lee_20190.pdf"), U"2019");
  // The name looks like an arXiv id but ends in ".PDF", and the expected result has no year.
  EXPECT_EQ(year_of(U"2301.01234.PDF"), U"-");
  EXPECT_FALSE(extract_from_filename(U""));
}

// Pass 1 matches x's file field to path 2 despite the different case. Pass 2 matches key ruiz2020
// to path 1's name. Pass 3 matches surname Wu and year 2018 to path 0. k4's author has no surname,
// so k4 and path 3 stay unmatched.
TEST(Citations, ThreeMatchingPassesInOrder) {
  std::vector<BibFields> entries = {
      {U"x", U"Full text:papers/Lee2019.pdf:application/pdf", U"", U""},  // pass 1
      {U"ruiz2020", U"", U"", U""},                                         // pass 2
      {U"k3", U"", U"Wu, Chen", U"2018"},                                   // pass 3
      {U"k4", U"", U", Ann", U"2019"},                                      // no surname
  };
  std::vector<Text> paths = {U"/d/wu_2018_notes.txt", U"/d/ruiz2020.txt", U"/d/papers/lee2019.PDF",
                             U"/d/ann2019.pdf"};
  auto got = match_bib_to_files(entries, paths);
  // Pairs come in the order paths were first matched, so the pass-1 match leads.
  std::vector<std::pair<size_t, size_t>> want = {{2, 0}, {1, 1}, {0, 2}};
  EXPECT_EQ(got, want);
}

TEST(Citations, LabelsAndReferences) {
  // The expected "Ruiz" shows that upper-case "AND" does not split authors: the whole text is one
  // author, and its last word is taken.
  EXPECT_EQ(author_short(U"Ann Lee AND Tom Ruiz"), U"Ruiz");
  EXPECT_EQ(author_short(U"Lee and "), U"Lee & ");
  // "Jan van der Berg" keeps only the last word as surname and turns the other words into
  // initials. In the comma form, "van der Berg" stays whole as the surname.
  EXPECT_EQ(abbreviate_authors(U"Jan van der Berg and van der Berg, Jan"), U"Berg, J.v.d., van der Berg, J.");
  EXPECT_EQ(format_citation(rec({{U"author_short", U"Lee et al."}, {U"year", U"2020"}})), U"[Lee et al., 2020]");
  // A page of "0" is still printed.
  EXPECT_EQ(format_citation(rec({{U"year", U"2019"}}), Text(U"0")), U"[2019, p.0]");
  EXPECT_EQ(format_citation(rec({{U"title", U"T"}}), Text(U"3")), U"");
  // A period follows the title even when the title already ends with one. Pages alone, with no
  // journal, do not appear.
  EXPECT_EQ(format_reference(rec({{U"title", U"Done."}, {U"pages", U"1"}})), U"Done..");
  // The marker matches in any case and across a newline, and leading zeros are dropped.
  EXPECT_EQ(extract_page(U"[page\n007]"), "7");
  EXPECT_FALSE(extract_page(U"[Page twelve]"));
  EXPECT_EQ(fallback_label(U"notes/2021/plan.md:14"), U"plan.md:14");
  // The full path is not a key, so the first key in order with base name "a.pdf" wins: index 1,
  // not 2.
  EXPECT_EQ(find_citation_meta(U"C:/w/docs/a.pdf", {U"x/b.pdf", U"docs/a.pdf", U"y/a.pdf"}), 1u);
}

TEST(Citations, RandomAndTruncatedInputNeverFails) {
  // The fixed seed makes every run use the same 300 inputs.
  std::mt19937 rng(7);
  // The pieces include a capital dotted I, a no-break space and a lone surrogate (0xD800),
  // alongside BibTeX, marker and path fragments.
  const std::vector<Text> pieces = {U"@article{", U"k,", U"\n", U"}", U"{", U"\"", U"=", U"title",
                                    U"author", U"2019", U" and ", U"[Page ", U"[1]", U":", U"/",
                                    U"\u0130", U"\u00a0", Text(1, static_cast<char32_t>(0xD800))};
  for (int i = 0; i < 300; ++i) {
    Text t;
    for (int k = std::uniform_int_distribution<int>(0, 40)(rng); k > 0; --k)
      t += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    auto entries = parse_bibtex(t);
    extract_from_filename(t);
    std::vector<BibFields> fields;
    for (const Record& e : entries)
      fields.push_back({*e.get(U"key"), e.get(U"file") ? *e.get(U"file") : U"", U"", U""});
    match_bib_to_files(fields, {t, U"a.pdf"});
    author_short(t);
    abbreviate_authors(t);
    std::vector<Text> labels = {t, U"a.pdf:1"};
    std::vector<MetaEntry> meta = {{t, true, rec({{U"author", t}, {U"year", t}})}};
    // The labels also serve as chunk texts, so page extraction sees random text too.
    format_inline_citations(t, labels, meta, &labels);
  }
  // The test passes when no call throws or crashes; results are not checked.
  SUCCEED();
}
