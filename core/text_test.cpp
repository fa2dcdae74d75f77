// Tests of the Python-exact text helpers against values Python itself gives.
#include "core/text.h"

#include <gtest/gtest.h>

using namespace vesk::text;

TEST(Text, Utf8RoundTripKeepsSurrogatesAndReplacesInvalidBytes) {
  std::u32string s = U"a\u00e9\u4e2d\U0001F600";
  s.push_back(0xD800);
  EXPECT_EQ(from_utf8(to_utf8(s)), s);
  // b"a\xff\xe2\x82b".decode("utf-8", "replace") == "a\ufffd\ufffdb"
  EXPECT_EQ(from_utf8("a\xff\xe2\x82" "b"), U"a\uFFFD\uFFFDb");
  EXPECT_EQ(utf8_length("a\u00e9\u4e2d"), 3u);
}

TEST(Text, ClassesFollowPythonStr) {
  for (char32_t c : {U' ', U'\t', U'\x1c', U'\x85', U'\u00a0', U'\u2028', U'\u3000'})
    EXPECT_TRUE(is_space(c)) << static_cast<uint32_t>(c);
  EXPECT_FALSE(is_space(U'\u200b'));  // zero-width space is not whitespace in Python
  EXPECT_TRUE(is_word(U'_'));
  EXPECT_TRUE(is_word(U'\u00b2'));    // superscript two is a digit, so \w
  EXPECT_FALSE(is_decimal(U'\u00b2'));
  EXPECT_TRUE(is_alnum(U'\u0663'));   // Arabic-Indic three
  EXPECT_FALSE(is_word(U'-'));
}

TEST(Text, CaseMappingsIncludingSpecialCases) {
  EXPECT_EQ(lower(U"\u0130"), U"i\u0307");        // "İ".lower()
  EXPECT_EQ(upper(U"stra\u00dfe"), U"STRASSE");
  EXPECT_EQ(lower(U"\u039f\u0394\u039f\u03a3"), U"\u03bf\u03b4\u03bf\u03c2");  // final sigma
  EXPECT_EQ(lower(U"\u03a3A"), U"\u03c3a");
  EXPECT_EQ(casefold(U"\u00df"), U"ss");
  EXPECT_EQ(title(U"hello wORLD's"), U"Hello World'S");
  EXPECT_EQ(capitalize(U"\u01c6ungla"), U"\u01c5ungla");  // title-case digraph
}

TEST(Text, StripSplitAndLines) {
  EXPECT_EQ(strip(std::u32string_view(U"\u00a0 a b \u3000")), U"a b");
  EXPECT_EQ(std::string(strip(std::string_view("\xc2\xa0 x \xe3\x80\x80"))), "x");
  auto parts = split(U"  a b  c  ", 1);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], U"a");
  EXPECT_EQ(parts[1], U"b  c  ");
  auto seps = split(U"a,,b", U",");
  EXPECT_EQ(seps.size(), 3u);
  auto r = rsplit(U"a:b:c", U":", 1);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], U"a:b");
  auto lines = splitlines(U"a\r\nb\rc\n\nd\x1c", false);
  std::vector<std::u32string> want = {U"a", U"b", U"c", U"", U"d"};
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
  EXPECT_TRUE(splitlines(U"").empty());
  EXPECT_EQ(with_commas(1234567), "1,234,567");
  EXPECT_EQ(with_commas(12345), "12,345");
  EXPECT_EQ(with_commas(-100), "-100");
}

TEST(Text, ReCaseModelAndDigits) {
  EXPECT_EQ(re_lower(U'\u0130'), U'i');        // first character of "i\u0307"
  EXPECT_EQ(re_upper(U'\u00df'), U'S');        // first character of "SS"
  EXPECT_EQ(re_lower(U'\u212a'), U'k');
  EXPECT_TRUE(re_is_cased(U'\u00df'));
  EXPECT_FALSE(re_is_cased(U'1'));
  EXPECT_EQ(re_extra_cases(U's'), U"\u017f");
  EXPECT_TRUE(re_extra_cases(U'a').empty());
  EXPECT_EQ(decimal_value(U'\u0663'), 3);
  EXPECT_EQ(decimal_value(U'\U0001d7d9'), 1);  // mathematical digits run in whole decades
  EXPECT_EQ(decimal_value(U'\u00b2'), -1);
  EXPECT_EQ(decimal_text(U"007"), "7");
  EXPECT_EQ(decimal_text(U"\U0001d7d9\u0663"), "13");
  EXPECT_EQ(decimal_text(U"000"), "0");
  EXPECT_EQ(decimal_text(U"1x"), "");
}

TEST(Text, ReprIdentifiersAndSlices) {
  EXPECT_EQ(repr(U"it's \"x\"\n\x7f\u00e9\u200b\U0001F600"),
            "'it\\'s \"x\"\\n\\x7f\xc3\xa9\\u200b\xf0\x9f\x98\x80'");
  EXPECT_EQ(repr(U"a'b"), "\"a'b\"");
  EXPECT_EQ(repr(U"\u0085\u00a0"), "'\\x85\\xa0'");
  std::u32string surrogate(1, static_cast<char32_t>(0xD800));
  EXPECT_EQ(repr(surrogate), "'\\ud800'");
  EXPECT_TRUE(is_identifier(U"\u0130X"));
  EXPECT_TRUE(is_identifier(U"_a1"));
  EXPECT_FALSE(is_identifier(U"1a"));
  EXPECT_FALSE(is_identifier(U""));
  EXPECT_EQ(slice(U"abcdef", -4, -1), U"cde");
  EXPECT_EQ(slice(U"abc", 5, 1), U"");
  EXPECT_EQ(slice(U"abc", -10, 2), U"ab");
  EXPECT_EQ(lstrip(U"xxaxx", U"x"), U"axx");
  EXPECT_EQ(rstrip(U"xxaxx", U"x"), U"xxa");
}

TEST(Text, PathPartsAsPurePosixPath) {
  struct Case {
    std::u32string path, name, stem, suffix;
  };
  for (const Case& c : std::vector<Case>{{U"", U"", U"", U""},
                                         {U".", U"", U"", U""},
                                         {U"a/..", U"..", U"..", U""},
                                         {U"a/./", U"a", U"a", U""},
                                         {U"/", U"", U"", U""},
                                         {U"a//b", U"b", U"b", U""},
                                         {U"a.", U"a.", U"a.", U""},
                                         {U".pdf", U".pdf", U".pdf", U""},
                                         {U"..pdf", U"..pdf", U".", U".pdf"},
                                         {U"d/x.tar.gz", U"x.tar.gz", U"x.tar", U".gz"},
                                         {U"a/b/", U"b", U"b", U""}}) {
    EXPECT_EQ(path_name(c.path), c.name) << to_utf8(c.path);
    EXPECT_EQ(path_stem(c.path), c.stem) << to_utf8(c.path);
    EXPECT_EQ(path_suffix(c.path), c.suffix) << to_utf8(c.path);
  }
}

TEST(Text, ValidUtf8DecodedInThePythonWidth) {
  const std::string ascii = "plain ASCII text, longer than eight bytes";
  EXPECT_EQ(utf8_str_width(ascii), 1);
  EXPECT_EQ(utf8_str_width("caf\xc3\xa9 \xc3\xbf"), 1);  // up to U+00FF
  EXPECT_EQ(utf8_str_width("\xc4\x80"), 2);              // U+0100
  EXPECT_EQ(utf8_str_width("a\xef\xbf\xbf"), 2);         // U+FFFF
  EXPECT_EQ(utf8_str_width("a\xf0\x9f\x98\x80"), 4);     // U+1F600
  for (const std::string& s : {ascii, std::string("caf\xc3\xa9 and more ASCII after it"),
                               std::string("\xe2\x82\xac 12345678 \xf0\x9f\x98\x80 x")}) {
    const std::u32string wide = from_utf8(s);
    EXPECT_EQ(decode_valid_utf8<char32_t>(s), wide) << s;
    if (utf8_str_width(s) <= 2)
      EXPECT_EQ(decode_valid_utf8<char16_t>(s), std::u16string(wide.begin(), wide.end())) << s;
  }
  EXPECT_TRUE(decode_valid_utf8<char8_t>("caf\xc3\xa9") ==
              (std::basic_string<char8_t>{'c', 'a', 'f', 0xE9}));  // gtest cannot print char8_t
  // a lone surrogate as to_utf8 writes it comes back
  EXPECT_EQ(decode_valid_utf8<char32_t>("\xed\xa0\x80"), std::u32string(1, char32_t{0xD800}));
}
