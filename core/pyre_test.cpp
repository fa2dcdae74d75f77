// Tests of the Python-compatible regex engine (core/pyre.h) against answers taken from Python 3.13's
// re. The exhaustive comparison with re over generated patterns lives in tests/test_pyre.py; these
// pin the behaviour the modules lean on, without Python.
#include "core/pyre.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"

using vesk::re::Error;
using vesk::re::Match;
using vesk::re::Pattern;
namespace re = vesk::re;

namespace {

using Span = std::pair<long, long>;

// Collects the group-0 span of each match in order, so a finditer result can be compared with a
// literal list of pairs.
std::vector<Span> spans_of(const std::vector<Match>& ms) {
  std::vector<Span> out;
  for (const auto& m : ms) out.push_back(m.span());
  return out;
}

// Builds a Pattern only to see whether construction throws, and returns the Error's message, or ""
// when the pattern compiles.
std::string error_of(std::u32string_view pattern, int flags = 0) {
  try {
    Pattern p(pattern, flags);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// One row of the parameterised search table; name becomes the test's suffix through the lambda
// given to INSTANTIATE_TEST_SUITE_P.
struct SearchCase {
  const char* name;
  std::u32string pattern;
  int flags;
  std::u32string subject;
  Span span;  // {-1, -1}: no match
};

class Search : public ::testing::TestWithParam<SearchCase> {};

// Searches from position 0 and compares only group 0; a failed search is mapped to {-1, -1}, so
// one span field covers both match and no match.
TEST_P(Search, FindsWhatPythonFinds) {
  const SearchCase& c = GetParam();
  Pattern p(c.pattern, c.flags);
  auto m = p.search(c.subject);
  Span got = m ? m->span() : Span{-1, -1};
  EXPECT_EQ(got, c.span);
}

INSTANTIATE_TEST_SUITE_P(
    Pyre, Search,
    ::testing::Values(
        // \s is str.isspace: NBSP, line separator and the information separators included
        SearchCase{"space_nbsp", U"a\\sb", 0, U"xa\u00a0b", {1, 4}},
        SearchCase{"space_u2028", U"\\s", 0, U"ab\u2028", {2, 3}},
        SearchCase{"space_x1c", U"\\s+", 0, U"a\x1c\x1f b", {1, 4}},
        SearchCase{"space_ascii_flag", U"\\s", re::kAscii, U"\x1c\u00a0 ", {2, 3}},
        SearchCase{"zero_width_space_is_not_space", U"\\s", 0, U"a\u200bb", {-1, -1}},
        // \d is str.isdecimal; \w is str.isalnum or "_"
        SearchCase{"digit_arabic_indic", U"\\d", 0, U"x\u0663", {1, 2}},
        SearchCase{"superscript_not_digit", U"\\d", 0, U"\u00b2", {-1, -1}},
        SearchCase{"superscript_is_word", U"\\w+", 0, U"-x\u00b2y-", {1, 4}},
        SearchCase{"word_non_ascii", U"\\b\\w+\\b", 0, U"  \u00d6d\u00f6n ", {2, 6}},
        SearchCase{"word_ascii_flag", U"\\w+", re::kAscii, U"\u00d6d\u00f6n", {1, 2}},
        SearchCase{"boundary_before_nonascii", U"\\bn", 0, U"\u00e9n n", {3, 4}},
        SearchCase{"capital_word", U"\\b[A-Z][a-z]+\\b", 0, U"see Lee's work", {4, 7}},
        // IGNORECASE with Python's equivalences
        SearchCase{"kelvin_matches_k", U"k", re::kIgnoreCase, U"\u212a", {0, 1}},
        SearchCase{"long_s_matches_s", U"S", re::kIgnoreCase, U"\u017f", {0, 1}},
        SearchCase{"dotted_I_matches_i", U"\u0130", re::kIgnoreCase, U"i", {0, 1}},
        SearchCase{"sigma_forms", U"\u03c3+", re::kIgnoreCase, U"\u03a3\u03c2\u03c3", {0, 3}},
        SearchCase{"sharp_s_capital", U"\u00df", re::kIgnoreCase, U"\u1e9e", {0, 1}},
        SearchCase{"class_a_z_takes_kelvin", U"[a-z]+", re::kIgnoreCase, U"\u212a\u017fx", {0, 3}},
        SearchCase{"non_bmp_member_quirk", U"[\\U00010400a]", re::kIgnoreCase, U"\U00010400", {-1, -1}},
        // anchors
        SearchCase{"dollar_before_final_newline", U"a$", 0, U"a\n", {0, 1}},
        SearchCase{"dollar_not_before_inner_newline", U"a$", 0, U"a\nb", {-1, -1}},
        SearchCase{"Z_is_end_only", U"a\\Z", 0, U"a\n", {-1, -1}},
        SearchCase{"multiline_caret_after_final_newline", U"^", re::kMultiline, U"a\n", {0, 0}},
        SearchCase{"dot_excludes_only_newline", U".+", 0, U"a\r\u2028b\nc", {0, 4}},
        SearchCase{"dotall", U".+", re::kDotAll, U"a\nb", {0, 3}},
        // braces that are not quantifiers
        SearchCase{"brace_literal", U"a{", 0, U"a{", {0, 2}},
        SearchCase{"brace_not_quantifier", U"a{1,x}", 0, U"a{1,x}", {0, 6}},
        SearchCase{"brace_upto", U"a{,2}", 0, U"aaa", {0, 2}},
        SearchCase{"brace_empty", U"x{}", 0, U"x{}", {0, 3}},
        // look-behind sentence splitting
        SearchCase{"lookbehind", U"(?<=[.!?])\\s+", 0, U"One. Two", {4, 5}},
        SearchCase{"verbose", U"a b # comment\n c", re::kVerbose, U"abc", {0, 3}},
        SearchCase{"inline_flags", U"(?i)ab(?-i:C)", 0, U"ABC ABc", {0, 3}},
        SearchCase{"lone_surrogate", U"\\ud800.", 0, std::u32string{U'x', 0xD800, U'y'}, {1, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// On "Lee_2019_soil", group 1 is {0, 3} and group 2 is {4, 8}. (_x)? fails against "_s", yet it
// still counts in group_count(). lastindex is 2, the last group that closed.
TEST(Pyre, GroupsNamesAndLastindex) {
  Pattern p(U"(?P<author>[A-Z][a-z]+)_(?P<year>\\d{4})(_x)?");
  auto m = p.match(U"Lee_2019_soil");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), U"Lee");
  EXPECT_EQ(m->group(p.group_index("year")), U"2019");
  EXPECT_FALSE(m->matched(3));
  EXPECT_EQ(m->span(3), Span(-1, -1));
  EXPECT_EQ(m->lastindex(), 2);
  EXPECT_EQ(p.group_count(), 3u);
  EXPECT_EQ(p.group_index("nope"), -1);
  // the group closed last, also when a look-ahead captured further right
  auto la = Pattern(U"(?=(ab))(a)").match(U"ab");
  ASSERT_TRUE(la);
  EXPECT_EQ(la->lastindex(), 2);
  // The inner (a) closes before the outer group does, so lastindex names the outer group, 1.
  EXPECT_EQ(Pattern(U"((a)b)").match(U"ab")->lastindex(), 1);
}

TEST(Pyre, MatchFullmatchPosAndEndpos) {
  Pattern p(U"\\d+");
  // match anchors at pos, and position 0 holds "a"; from pos 1 it takes "12", {1, 3}.
  EXPECT_FALSE(p.match(U"a12"));
  EXPECT_EQ(p.match(U"a12", 1)->span(), Span(1, 3));
  EXPECT_FALSE(p.fullmatch(U"12a"));
  // With endpos 2 the subject is cut to "12", so fullmatch succeeds where the whole "12a" fails.
  EXPECT_EQ(p.fullmatch(U"12a", 0, 2)->span(), Span(0, 2));
  // fullmatch must backtrack into the second alternative to reach the end, where match would stop
  // at "a".
  EXPECT_EQ(Pattern(U"a|ab").fullmatch(U"ab")->span(), Span(0, 2));
  // "^" is the start of the string, not of the search; look-behind sees before pos
  EXPECT_FALSE(Pattern(U"^b").search(U"ab", 1));
  EXPECT_EQ(Pattern(U"(?<=a)b").search(U"ab", 1)->span(), Span(1, 2));
  // endpos cuts the string: "$" matches there
  EXPECT_EQ(Pattern(U"b$").search(U"abc", 0, 2)->span(), Span(1, 2));
}

TEST(Pyre, BackReferencesFollowPythonCaseRules) {
  Pattern tags(U"<(script|style)[^>]*>.*?</\\1>", re::kDotAll | re::kIgnoreCase);
  // [^>]* passes over attributes, the lazy .*? stops at the first closing tag, and DotAll lets it
  // cross the newline. \1 accepts "script" after "SCRIPT" only because of IGNORECASE, so both
  // elements go and "abc" is left.
  EXPECT_EQ(tags.sub(U"", U"a<SCRIPT>x\n</script>b<style>y</STYLE>c"), U"abc");
  // long s matches s in a literal but not through a back-reference: re compares lower-cased
  // characters, and the lower case of long s is itself
  EXPECT_EQ(tags.sub(U"", U"<\u017fcript>x</script>"), U"<\u017fcript>x</script>");
  EXPECT_TRUE(Pattern(U"(k)\\1", re::kIgnoreCase).fullmatch(U"k\u212a"));
  EXPECT_FALSE(Pattern(U"(\u03c3)\\1", re::kIgnoreCase).fullmatch(U"\u03c3\u03c2"));
  EXPECT_TRUE(Pattern(U"(a+)x\\1", re::kIgnoreCase).fullmatch(U"aAxAa"));
  EXPECT_FALSE(Pattern(U"(a)?b\\1", re::kIgnoreCase).search(U"b"));  // an unset group never matches
}

TEST(Pyre, FinditerSubAndSplitFollowEmptyMatchRules) {
  // x* on "abxd": empty at 0 and 1, "x" at {2, 3}, then an empty match at 3 right after it, and
  // one at 4.
  EXPECT_EQ(spans_of(Pattern(U"x*").finditer(U"abxd")),
            (std::vector<Span>{{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}));
  EXPECT_EQ(Pattern(U"x*").sub(U"-", U"abxd"), U"-a-b--d-");
  EXPECT_EQ(Pattern(U"a??").sub(U"-", U"a"), U"---");
  size_t n = 0;
  // count 1 stops after the first run " \n "; the NBSP run stays, and n_subs reports 1.
  EXPECT_EQ(Pattern(U"\\s+").sub(U" ", U"a \n b\u00a0\u00a0c", 1, &n), U"a b\u00a0\u00a0c");
  EXPECT_EQ(n, 1u);
  // Each separator yields both groups, with the one that did not take part as nullopt.
  auto parts = Pattern(U"(-)|(\\+)").split(U"a-b+c");
  std::vector<std::optional<std::u32string>> want = {U"a", U"-", std::nullopt, U"b",
                                                     std::nullopt, U"+", U"c"};
  EXPECT_EQ(parts, want);
  auto empties = Pattern(U"x*").split(U"axb");
  // Matches of x* at 0 (empty), {1, 2}, 2 (empty) and 3 (empty) cut "axb" into "", "a", "", "b",
  // "".
  EXPECT_EQ(empties, (std::vector<std::optional<std::u32string>>{U"", U"a", U"", U"b", U""}));
  // maxsplit 1 allows a single cut, so there are two pieces whatever follows.
  EXPECT_EQ(Pattern(U"\\n\\s*\\n").split(U"p1\n \n\np2", 1).size(), 2u);
}

TEST(Pyre, SubTemplatesAndFunctions) {
  Pattern p(U"(?P<last>\\w+), (?P<first>\\w+)");
  EXPECT_EQ(p.sub(U"\\g<first> \\2 \\g<0>\\n\\\\", U"Lee, Ann"), U"Ann Ann Lee, Ann\n\\");
  EXPECT_EQ(p.sub(U"\\1\\g<2>\\-", U"Lee, Ann"), U"LeeAnn\\-");  // unknown non-letter escape kept
  EXPECT_EQ(Pattern(U"(a)|b").sub(U"[\\1]", U"ab"), U"[a][]");   // unmatched group: ""
  // "[K1]" fails \d+ and is left as it is; the function only sees real matches, and m.group(1)
  // keeps leading zeros.
  EXPECT_EQ(Pattern(U"\\[(\\d+)\\]").sub(
                [](const Match& m) { return U"<" + std::u32string(m.group(1)) + U">"; },
                U"x [1] [K1] [02]"),
            U"x <1> [K1] <02>");
  // Positions count code points of the template; an unknown group name is reported without one.
  for (auto [repl, msg] : std::vector<std::pair<std::u32string, std::string>>{
           {U"\\3", "invalid group reference 3 at position 1"},
           {U"\\g<x", "missing >, unterminated name at position 3"},
           {U"\\q", "bad escape \\q at position 0"},
           {U"\\g<zz>", "unknown group name 'zz'"}}) {
    try {
      p.sub(repl, U"Lee, Ann");
      // Reaching this line means sub accepted the template; to_utf8 makes it printable in the
      // failure.
      ADD_FAILURE() << "no error for " << vesk::text::to_utf8(repl);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
  }
}

TEST(Pyre, CompileErrorsUsePythonWords) {
  // Positions are code-point offsets into the pattern where the fault is found: the opening
  // parenthesis, the stray ")", the second "*".
  EXPECT_EQ(error_of(U"(a"), "missing ), unterminated subpattern at position 0");
  EXPECT_EQ(error_of(U"a)"), "unbalanced parenthesis at position 1");
  EXPECT_EQ(error_of(U"*a"), "nothing to repeat at position 0");
  EXPECT_EQ(error_of(U"a**"), "multiple repeat at position 2");
  EXPECT_EQ(error_of(U"\\q"), "bad escape \\q at position 0");
  EXPECT_EQ(error_of(U"[z-a]"), "bad character range z-a at position 1");
  EXPECT_EQ(error_of(U"(?<=a|bc)"), "look-behind requires fixed-width pattern");
  EXPECT_EQ(error_of(U"a(?i)"), "global flags not at the start of the expression at position 1");
  EXPECT_EQ(error_of(U"(?P<1>a)"), "bad character in group name '1' at position 4");
  // A pattern spanning lines also gets a line and column after its position.
  EXPECT_EQ(error_of(U"(a\n"), "missing ), unterminated subpattern at position 0 (line 1, column 1)");
  EXPECT_EQ(error_of(U"a", 4), "cannot use LOCALE flag with a str pattern");
  EXPECT_EQ(error_of(U"[a"), "unterminated character set at position 0");
  EXPECT_EQ(error_of(U"(?P=n)"), "unknown group name 'n' at position 4");
}

TEST(Pyre, FlagsCacheAndEscape) {
  // kUnicode is added unless kAscii is given, in which case kAscii takes its place; inline flags
  // such as (?i) are included.
  EXPECT_EQ(Pattern(U"a").flags(), re::kUnicode);
  EXPECT_EQ(Pattern(U"(?i)a").flags(), re::kUnicode | re::kIgnoreCase);
  EXPECT_EQ(Pattern(U"a", re::kAscii).flags(), re::kAscii);
  auto a = re::compile(U"\\s+");
  // The same text given as UTF-32 or UTF-8 returns the very same cached object, while other flags
  // give a different one.
  EXPECT_EQ(a, re::compile(std::string_view("\\s+")));
  EXPECT_NE(a, re::compile(U"\\s+", re::kAscii));
  EXPECT_THROW(re::compile(U"("), Error);
  EXPECT_EQ(re::escape(U"a.b*c d\u00e9"), U"a\\.b\\*c\\ d\u00e9");
  EXPECT_TRUE(re::search_utf8(Pattern(U"\u00e9"), "caf\xc3\xa9"));
  // " \xc2\xa0 " decodes to space, NBSP, space: one \s+ run, replaced by a single space.
  EXPECT_EQ(re::sub_utf8(Pattern(U"\\s+"), U" ", "a \xc2\xa0 b"), "a b");
}

TEST(Pyre, RepeatedGroupOverALongTextAndUseFromManyThreads) {
  // one iteration per character: the JIT stack must hold them
  std::u32string field = U"title = {" + std::u32string(2000000, U'x') + U"}";
  Pattern p(U"(\\w+)\\s*=\\s*(?:\\{((?:[^{}]|\\{[^{}]*\\})*)\\})");
  auto m = p.search(field);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->span(2), Span(9, 2000009));

  Pattern words(U"\\b[A-Z][a-z]+\\b");
  std::u32string text;
  for (int i = 0; i < 2000; ++i) text += U"Lee and Ruiz wrote \u00c9mile. ";
  size_t expect = words.finditer(text).size();
  std::vector<std::thread> threads;
  std::vector<size_t> got(8);
  // Eight threads run finditer on one shared Pattern at once, and each must count what the
  // single-threaded run counted.
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = words.finditer(text).size(); });
  for (auto& th : threads) th.join();
  for (size_t g : got) EXPECT_EQ(g, expect);
  // Each repetition of the sentence gives two matches, Lee and Ruiz, so 2000 repetitions give
  // 4000.
  EXPECT_EQ(expect, 4000u);  // Lee and Ruiz; [A-Z] is ASCII only, and \u00c9mile has no \b
}
