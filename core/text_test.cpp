// Tests of the Python-exact text helpers against values Python itself gives.
#include "core/text.h"

#include <gtest/gtest.h>

#include <random>

#include "core/walk.h"

using namespace vesk::text;

TEST(Text, Utf8RoundTripKeepsSurrogatesAndReplacesInvalidBytes) {
  // The string ends in a lone high surrogate, pushed as a raw value because C++ forbids naming a
  // surrogate in a U literal; the round trip only holds if to_utf8 writes it as three bytes and
  // from_utf8 reads those back as one character.
  std::u32string s = U"a\u00e9\u4e2d\U0001F600";
  s.push_back(0xD800);
  EXPECT_EQ(from_utf8(to_utf8(s)), s);
  // b"a\xff\xe2\x82b".decode("utf-8", "replace") == "a\ufffd\ufffdb"
  EXPECT_EQ(from_utf8("a\xff\xe2\x82" "b"), U"a\uFFFD\uFFFDb");
  // The count is of code points, not bytes: 1 + 2 + 3 = 6 bytes give 3.
  EXPECT_EQ(utf8_length("a\u00e9\u4e2d"), 3u);
}

// Each row as Python 3.13 decodes the bytes: bytes.decode("utf-8", "replace") (decode_utf8),
// the same with "surrogatepass" tried first (from_utf8, our own text), "surrogateescape"
// (os.fsdecode), and whether the strict decoder takes them.
TEST(Text, Utf8DecodersMatchPythonsCodec) {
  // Builds a one-character string from a raw value, the only way to put surrogates such as 0xDE39
  // or the escapes 0xDC80..0xDCFF into the expected strings.
  auto sur = [](char32_t c) { return std::u32string(1, c); };
  // Each row gives one input and the result of each decoder: replaced for decode_utf8, passed for
  // from_utf8, escaped for fs_decode, and strict for is_strict_utf8.
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string replaced, passed, escaped;
    bool strict;
  };
  // Under surrogatepass only a complete three-byte encoded surrogate becomes one character, e.g.
  // ED B8 B9 gives 0xD000 | (0x38 << 6) | 0x39 = 0xDE39, while a cut one (ED A0) still gives
  // replacements; under surrogateescape every byte b of a bad sequence becomes 0xDC00 + b on its
  // own.
  const Case cases[] = {
      {"ascii", "plain", U"plain",
       U"plain",
       U"plain", true},
      {"two-byte", "caf\xc3\xa9", U"caf\u00E9",
       U"caf\u00E9",
       U"caf\u00E9", true},
      {"encoded surrogate", "\xed\xb8\xb9", U"\uFFFD\uFFFD\uFFFD",
       U"" + sur(0xDE39),
       std::u32string() + sur(0xDCED) + sur(0xDCB8) + sur(0xDCB9), false},
      {"encoded surrogate in text", "a\xed\xa0\x80" "b", U"a\uFFFD\uFFFD\uFFFDb",
       U"a" + sur(0xD800) + U"b",
       U"a" + sur(0xDCED) + sur(0xDCA0) + sur(0xDC80) + U"b", false},
      {"surrogate start cut by the end", "\xed\xa0", U"\uFFFD\uFFFD",
       U"\uFFFD\uFFFD",
       std::u32string() + sur(0xDCED) + sur(0xDCA0), false},
      {"surrogate start then ASCII", "\xed\xbf" "A", U"\uFFFD\uFFFDA",
       U"\uFFFD\uFFFDA",
       std::u32string() + sur(0xDCED) + sur(0xDCBF) + U"A", false},
      {"last before the surrogates", "\xed\x9f\xbf", U"\uD7FF",
       U"\uD7FF",
       U"\uD7FF", true},
      {"first after the surrogates", "\xee\x80\x80", U"\uE000",
       U"\uE000",
       U"\uE000", true},
      {"overlong two-byte", "\xc0\xaf\xc1\xbf", U"\uFFFD\uFFFD\uFFFD\uFFFD",
       U"\uFFFD\uFFFD\uFFFD\uFFFD",
       std::u32string() + sur(0xDCC0) + sur(0xDCAF) + sur(0xDCC1) + sur(0xDCBF), false},
      {"overlong three-byte", "\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD",
       U"\uFFFD\uFFFD\uFFFD",
       std::u32string() + sur(0xDCE0) + sur(0xDC80) + sur(0xDCAF), false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", U"\uFFFD\uFFFD\uFFFD\uFFFD",
       U"\uFFFD\uFFFD\uFFFD\uFFFD",
       std::u32string() + sur(0xDCF0) + sur(0xDC8F) + sur(0xDCBF) + sur(0xDCBF), false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD",
       U"\uFFFD\uFFFD\uFFFD\uFFFD",
       std::u32string() + sur(0xDCF4) + sur(0xDC90) + sur(0xDC80) + sur(0xDC80), false},
      {"lead F5 and above", "\xf5\x80\xfe\xff", U"\uFFFD\uFFFD\uFFFD\uFFFD",
       U"\uFFFD\uFFFD\uFFFD\uFFFD",
       std::u32string() + sur(0xDCF5) + sur(0xDC80) + sur(0xDCFE) + sur(0xDCFF), false},
      {"largest code point", "\xf4\x8f\xbf\xbf", U"\U0010FFFF",
       U"\U0010FFFF",
       U"\U0010FFFF", true},
      {"three-byte cut by ASCII", "\xe4\xb8x", U"\uFFFDx",
       U"\uFFFDx",
       std::u32string() + sur(0xDCE4) + sur(0xDCB8) + U"x", false},
      {"four-byte cut by the end", "a\xf0\x9f\x98", U"a\uFFFD",
       U"a\uFFFD",
       U"a" + sur(0xDCF0) + sur(0xDC9F) + sur(0xDC98), false},
      {"lone continuation bytes", "\x80\xbf", U"\uFFFD\uFFFD",
       U"\uFFFD\uFFFD",
       std::u32string() + sur(0xDC80) + sur(0xDCBF), false},
      {"two-byte lead then a lead", "\xc3\xc3\xa9", U"\uFFFD\u00E9",
       U"\uFFFD\u00E9",
       std::u32string() + sur(0xDCC3) + U"\u00E9", false},
      {"Big5 without a charset", "\xda\xcf\xed\xaa\xbbP\xa5\xdb\xed\xab", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDP\uFFFD\uFFFD\uFFFD\uFFFD",
       U"\uFFFD\uFFFD" + sur(0xDABB) + U"P\uFFFD\uFFFD\uFFFD\uFFFD",
       std::u32string() + sur(0xDCDA) + sur(0xDCCF) + sur(0xDCED) + sur(0xDCAA) + sur(0xDCBB) + U"P" + sur(0xDCA5) + sur(0xDCDB) + sur(0xDCED) + sur(0xDCAB), false},
      {"GB2312 without a charset", "\xd0\xdd\xed\xac\xb5\xc4", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD",
       U"\uFFFD\uFFFD" + sur(0xDB35) + U"\uFFFD",
       std::u32string() + sur(0xDCD0) + sur(0xDCDD) + sur(0xDCED) + sur(0xDCAC) + sur(0xDCB5) + sur(0xDCC4), false},
      {"Latin-1 without a charset", "Gr\xfc\xdf" "e \xe0", U"Gr\uFFFD\uFFFDe \uFFFD",
       U"Gr\uFFFD\uFFFDe \uFFFD",
       U"Gr" + sur(0xDCFC) + sur(0xDCDF) + U"e " + sur(0xDCE0), false},
      {"invalid byte between ASCII runs", "0123456789\xff" "0123456789abcdef", U"0123456789\uFFFD0123456789abcdef",
       U"0123456789\uFFFD0123456789abcdef",
       U"0123456789" + sur(0xDCFF) + U"0123456789abcdef", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8(c.bytes), c.replaced) << c.name;
    EXPECT_EQ(from_utf8(c.bytes), c.passed) << c.name;
    // decode_valid_utf8 is only fed bytes the strict decoder accepts, so only strict rows test it.
    if (c.strict) EXPECT_EQ(decode_valid_utf8<char32_t>(c.bytes), c.replaced) << c.name;
    // fs_decode lives in the walk code, where it decodes file names.
    EXPECT_EQ(vesk::walk::fs_decode(c.bytes), c.escaped) << c.name;
    EXPECT_EQ(is_strict_utf8(c.bytes), c.strict) << c.name;
    // after every length of ASCII run, so the eight-byte road ends anywhere in the bytes
    for (size_t k = 1; k <= 9; ++k) {
      const std::string ascii(k, 'a');
      // ASCII on both sides must come through untouched, so a bad sequence may swallow none of the
      // padding.
      EXPECT_EQ(decode_utf8(ascii + c.bytes + ascii), std::u32string(k, U'a') + c.replaced +
                                                          std::u32string(k, U'a'))
          << c.name << " after " << k;
      // Only a prefix is added here, so a sequence cut by the end stays cut and the strict verdict
      // stays the row's.
      EXPECT_EQ(is_strict_utf8(ascii + c.bytes), c.strict) << c.name << " after " << k;
    }
  }
}

// Python's bytes.decode("utf-16-le", "replace"), row by row.
TEST(Text, Utf16DecoderMatchesPythonsCodec) {
  // Rows cover pairing rules: a high surrogate with no low one after it, a low one first, and an
  // odd last byte each give one U+FFFD, and a high surrogate followed by an odd last byte gives a
  // single U+FFFD for both.
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string decoded;
  } cases[] = {
      {"pair", std::string("a\0\x3d\xd8\x00\xde", 6), U"a\U0001F600"},
      {"high then a letter", std::string("\x3d\xd8" "a\0", 4), U"\uFFFDa"},
      {"low first", std::string("\x00\xde" "a\0", 4), U"\uFFFDa"},
      {"high at the end", std::string("a\0\x3d\xd8", 4), U"a\uFFFD"},
      {"high then an odd last byte", std::string("a\0\x3d\xd8" "b", 5), U"a\uFFFD"},
      {"odd last byte", std::string("a\0" "b", 3), U"a\uFFFD"},
      {"high, high, low", std::string("\x00\xd8\x00\xd8\x00\xdc", 6), U"\uFFFD\U00010000"},
      {"high, then high and odd byte", std::string("\x00\xd8\x00\xd8" "b", 5), U"\uFFFD\uFFFD"},
      {"empty", "", U""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf16le(c.bytes), c.decoded) << c.name;
}

// Over random bytes biased to the edges of the UTF-8 ranges, the decoders agree with each other
// the way Python's handlers do: "replace" and "surrogatepass" differ only at encoded surrogates;
// the strict decoder takes exactly what "replace" reads back unchanged, and the fast decoder of
// valid text reads it as "replace" does; "surrogateescape" gives back the very bytes.
TEST(Text, Utf8DecodersAgreeOnGeneratedBytes) {
  // The UTF-8 range edges: ASCII ends, the continuation range 0x80..0xBF and its inner bounds, the
  // never-valid leads 0xC0 and 0xC1, the leads whose second byte is narrowed (0xE0, 0xED, 0xF0,
  // 0xF4), and the invalid 0xF5 and above.
  static constexpr unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                             0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                             0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFE, 0xFF};
  // A fixed seed keeps every run on the same inputs, so a failure can be repeated.
  std::mt19937 rng(36);
  for (int round = 0; round < 20000; ++round) {
    // Lengths of 0 to 11 bytes, so empty input and sequences cut by the end both come up.
    std::string b(rng() % 12, '\0');
    for (char& ch : b)
      ch = static_cast<char>(rng() % 4 ? kEdges[rng() % std::size(kEdges)] : rng() % 256);
    const std::u32string replaced = decode_utf8(b);
    bool encoded_surrogate = false;
    // The bound i + 2 < size keeps all three bytes in range and skips inputs shorter than three;
    // the test marks ED, a byte in A0..BF and a continuation byte, the one pattern where
    // surrogatepass and replace part ways.
    for (size_t i = 0; i + 2 < b.size(); ++i)
      encoded_surrogate |= static_cast<unsigned char>(b[i]) == 0xED &&
                           (static_cast<unsigned char>(b[i + 1]) & 0xE0) == 0xA0 &&
                           (static_cast<unsigned char>(b[i + 2]) & 0xC0) == 0x80;
    if (!encoded_surrogate) EXPECT_EQ(from_utf8(b), replaced);
    // A replaced sequence re-encodes as EF BF BD, so the bytes come back equal only when nothing
    // was replaced, which is what the strict decoder must agree with.
    EXPECT_EQ(is_strict_utf8(b), to_utf8(replaced) == b);
    if (is_strict_utf8(b)) EXPECT_EQ(decode_valid_utf8<char32_t>(b), replaced);
    std::string back;
    // Escapes 0xDC80..0xDCFF turn back into the byte they stand for and every other character is
    // re-encoded, so the rebuilt bytes must equal the input.
    for (char32_t c : vesk::walk::fs_decode(b)) {
      if (c >= 0xDC80 && c <= 0xDCFF) back.push_back(static_cast<char>(c - 0xDC00));
      else append_utf8(back, c);
    }
    EXPECT_EQ(back, b);
  }
  // our own text, lone surrogates included, comes back whole by either road
  for (int round = 0; round < 2000; ++round) {
    std::u32string u(rng() % 8, U'\0');
    // Two characters in three fall in 0xD700..0xDFFF, around and inside the surrogates, and the
    // rest anywhere up to 0x10FFFF.
    for (char32_t& c : u) c = rng() % 3 ? 0xD700 + rng() % 0x900 : rng() % 0x110000;
    const std::string b = to_utf8(u);
    EXPECT_EQ(from_utf8(b), u);
    EXPECT_EQ(decode_valid_utf8<char32_t>(b), u);
  }
}

TEST(Text, ClassesFollowPythonStr) {
  // Python's str.isspace also counts the separator controls such as 0x1C, NEL (0x85) and the
  // no-break and ideographic spaces.
  for (char32_t c : {U' ', U'\t', U'\x1c', U'\x85', U'\u00a0', U'\u2028', U'\u3000'})
    EXPECT_TRUE(is_space(c)) << static_cast<uint32_t>(c);
  EXPECT_FALSE(is_space(U'\u200b'));  // zero-width space is not whitespace in Python
  EXPECT_TRUE(is_word(U'_'));
  EXPECT_TRUE(is_word(U'\u00b2'));    // superscript two is a digit, so \w
  // The superscript is a digit but not decimal, so the two classes differ here.
  EXPECT_FALSE(is_decimal(U'\u00b2'));
  EXPECT_TRUE(is_alnum(U'\u0663'));   // Arabic-Indic three
  EXPECT_FALSE(is_word(U'-'));
}

TEST(Text, CaseMappingsIncludingSpecialCases) {
  EXPECT_EQ(lower(U"\u0130"), U"i\u0307");        // "İ".lower()
  EXPECT_EQ(upper(U"stra\u00dfe"), U"STRASSE");
  // A capital sigma at the end of a word lowers to the final form; followed by a letter, as in the
  // next line, it lowers to the plain form.
  EXPECT_EQ(lower(U"\u039f\u0394\u039f\u03a3"), U"\u03bf\u03b4\u03bf\u03c2");  // final sigma
  EXPECT_EQ(lower(U"\u03a3A"), U"\u03c3a");
  EXPECT_EQ(casefold(U"\u00df"), U"ss");
  // Title case restarts after any non-letter, so the letter after an apostrophe is raised too.
  EXPECT_EQ(title(U"hello wORLD's"), U"Hello World'S");
  EXPECT_EQ(capitalize(U"\u01c6ungla"), U"\u01c5ungla");  // title-case digraph
}

TEST(Text, StripSplitAndLines) {
  EXPECT_EQ(strip(std::u32string_view(U"\u00a0 a b \u3000")), U"a b");
  // The byte form strips the UTF-8 encodings of the no-break and ideographic spaces as well.
  EXPECT_EQ(std::string(strip(std::string_view("\xc2\xa0 x \xe3\x80\x80"))), "x");
  // With no separator and one split, leading whitespace is dropped and the rest is kept as it
  // stands, trailing spaces included.
  auto parts = split(U"  a b  c  ", 1);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], U"a");
  EXPECT_EQ(parts[1], U"b  c  ");
  // An explicit separator keeps the empty field between two commas: a, empty, b.
  auto seps = split(U"a,,b", U",");
  EXPECT_EQ(seps.size(), 3u);
  auto r = rsplit(U"a:b:c", U":", 1);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], U"a:b");
  // \r\n counts as one break and 0x1C is a line boundary too; a break at the very end opens no
  // empty last line.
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
  // The single-character mappings take the first character of the full mapping.
  EXPECT_EQ(re_lower(U'\u0130'), U'i');        // first character of "i\u0307"
  EXPECT_EQ(re_upper(U'\u00df'), U'S');        // first character of "SS"
  EXPECT_EQ(re_lower(U'\u212a'), U'k');
  EXPECT_TRUE(re_is_cased(U'\u00df'));
  EXPECT_FALSE(re_is_cased(U'1'));
  // Extra cases are the characters besides upper and lower that match under ignore-case, here the
  // long s for s.
  EXPECT_EQ(re_extra_cases(U's'), U"\u017f");
  EXPECT_TRUE(re_extra_cases(U'a').empty());
  EXPECT_EQ(decimal_value(U'\u0663'), 3);
  EXPECT_EQ(decimal_value(U'\U0001d7d9'), 1);  // mathematical digits run in whole decades
  EXPECT_EQ(decimal_value(U'\u00b2'), -1);
  // Leading zeros go, an all-zero run gives "0", and any non-decimal character gives the empty
  // string.
  EXPECT_EQ(decimal_text(U"007"), "7");
  EXPECT_EQ(decimal_text(U"\U0001d7d9\u0663"), "13");
  EXPECT_EQ(decimal_text(U"000"), "0");
  EXPECT_EQ(decimal_text(U"1x"), "");
}

TEST(Text, ReprIdentifiersAndSlices) {
  // Quotes are single unless the text has a single quote and no double one; non-printable
  // characters such as 0x7F and U+200B are escaped, printable ones such as é and the emoji stay as
  // UTF-8.
  EXPECT_EQ(repr(U"it's \"x\"\n\x7f\u00e9\u200b\U0001F600"),
            "'it\\'s \"x\"\\n\\x7f\xc3\xa9\\u200b\xf0\x9f\x98\x80'");
  EXPECT_EQ(repr(U"a'b"), "\"a'b\"");
  EXPECT_EQ(repr(U"\u0085\u00a0"), "'\\x85\\xa0'");
  std::u32string surrogate(1, static_cast<char32_t>(0xD800));
  // A lone surrogate is escaped rather than written as bytes.
  EXPECT_EQ(repr(surrogate), "'\\ud800'");
  EXPECT_TRUE(is_identifier(U"\u0130X"));
  EXPECT_TRUE(is_identifier(U"_a1"));
  EXPECT_FALSE(is_identifier(U"1a"));
  EXPECT_FALSE(is_identifier(U""));
  EXPECT_EQ(slice(U"abcdef", -4, -1), U"cde");
  EXPECT_EQ(slice(U"abc", 5, 1), U"");
  EXPECT_EQ(slice(U"abc", -10, 2), U"ab");
  // head_length is the length of the first stop characters of a length-n text, negative stops
  // counting from the end and clamped at zero: {5, -1} gives 4, {5, -6} gives 0, and INT64_MIN
  // must not overflow.
  struct Head { size_t n; int64_t stop; size_t len; };
  for (Head h : {Head{5, 2, 2}, {5, 9, 5}, {5, 0, 0}, {5, -1, 4}, {5, -5, 0}, {5, -6, 0}, {0, -1, 0},
                 {5, INT64_MIN, 0}, {5, INT64_MAX, 5}})
    EXPECT_EQ(head_length(h.n, h.stop), h.len) << h.n << " " << h.stop;
  EXPECT_EQ(lstrip(U"xxaxx", U"x"), U"axx");
  EXPECT_EQ(rstrip(U"xxaxx", U"x"), U"xxa");
}

TEST(Text, PathPartsAsPurePosixPath) {
  struct Case {
    std::u32string path, name, stem, suffix;
  };
  // As PurePosixPath: "." and "/" have no name, trailing "/" and "/." are dropped, a leading dot
  // starts no suffix, so ".pdf" has none while "..pdf" splits into "." and ".pdf".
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
  // The width is 1, 2 or 4 bytes per character by the highest code point: up to U+00FF, up to
  // U+FFFF, or beyond.
  EXPECT_EQ(utf8_str_width(ascii), 1);
  EXPECT_EQ(utf8_str_width("caf\xc3\xa9 \xc3\xbf"), 1);  // up to U+00FF
  EXPECT_EQ(utf8_str_width("\xc4\x80"), 2);              // U+0100
  EXPECT_EQ(utf8_str_width("a\xef\xbf\xbf"), 2);         // U+FFFF
  EXPECT_EQ(utf8_str_width("a\xf0\x9f\x98\x80"), 4);     // U+1F600
  for (const std::string& s : {ascii, std::string("caf\xc3\xa9 and more ASCII after it"),
                               std::string("\xe2\x82\xac 12345678 \xf0\x9f\x98\x80 x")}) {
    const std::u32string wide = from_utf8(s);
    EXPECT_EQ(decode_valid_utf8<char32_t>(s), wide) << s;
    // The 16-bit form is only checked when no character needs a surrogate pair, so each char32_t
    // narrows to one char16_t.
    if (utf8_str_width(s) <= 2)
      EXPECT_EQ(decode_valid_utf8<char16_t>(s), std::u16string(wide.begin(), wide.end())) << s;
  }
  EXPECT_TRUE(decode_valid_utf8<char8_t>("caf\xc3\xa9") ==
              (std::basic_string<char8_t>{'c', 'a', 'f', 0xE9}));  // gtest cannot print char8_t
  // a lone surrogate as to_utf8 writes it comes back
  EXPECT_EQ(decode_valid_utf8<char32_t>("\xed\xa0\x80"), std::u32string(1, char32_t{0xD800}));
}
