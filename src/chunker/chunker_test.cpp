// Core chunker tests: the finders, the suffix array and the block scans against plain twins in
// each of the three widths, paragraphs and chunk offsets.
#include "src/chunker/chunker.h"
#include "src/chunker/suffix_finder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.h"

using namespace vesk::chunker;

TEST(TextFinder, AgreesWithPlainFindAlsoWhenTheFilterRulesOut) {
  std::mt19937 rng(7);
  const std::u32string alphabet = U"ab \n.";
  for (int round = 0; round < 300; ++round) {
    std::u32string text;
    for (int i = 0, n = rng() % 400; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    TextFinder<char32_t> finder(text);
    for (int q = 0; q < 20; ++q) {
      std::u32string needle;
      if (!text.empty() && rng() % 2) {
        size_t at = rng() % text.size();
        needle = text.substr(at, rng() % 20);
        if (rng() % 3 == 0 && !needle.empty()) needle[rng() % needle.size()] = U' ';
      } else {
        for (int i = 0, n = rng() % 12; i < n; ++i) needle += alphabet[rng() % alphabet.size()];
      }
      size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
      size_t limit = from + rng() % 30;
      size_t want = text.find(needle, from);
      EXPECT_EQ(finder.find(needle, from, limit), want == std::u32string::npos ? -1 : long(want));
    }
  }
}

TEST(ChunkText, OffsetsLinesAndContext) {
  std::u32string text = U"\n\nKessa Morwen walked.\n\nShe met Tavi there.";
  auto chunks = chunk_text<char32_t>(text, 3, 1);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, U"Kessa Morwen walked.");
  EXPECT_EQ(chunks[0].char_start, 2);
  EXPECT_EQ(chunks[0].line_start, 3);
  EXPECT_EQ(chunks[1].text, U"[Context: Kessa Morwen]\n\nwalked.\n\nShe met Tavi there.");
  EXPECT_EQ(chunks[1].char_start, 15);  // the carried word
  EXPECT_TRUE(chunk_text<char32_t>(U" \u3000\n").empty());
}

TEST(ChunkText, BudgetsBelowOneAreClamped) {
  // target < 1 behaves as 1; overlap 0 carries nothing and the next paragraph gives char_start
  auto chunks = chunk_text<char32_t>(U"aa bb\n\ncc", 0, 0);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, U"aa bb");
  EXPECT_EQ(chunks[1].text, U"cc");
  EXPECT_EQ(chunks[1].char_start, 7);
}

// ---- the scans against their one-by-one twins, in each of the three widths ----

template <class Ch>
long plain_find(std::basic_string_view<Ch> text, std::basic_string_view<Ch> needle, size_t from) {
  if (from > text.size()) return -1;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (text.substr(i, needle.size()) == needle) return static_cast<long>(i);
  }
  return -1;
}

template <class Ch>
size_t plain_tokens(std::basic_string_view<Ch> text) {
  size_t n = 0;
  bool prev_space = true;
  for (Ch c : text) {
    const bool space = vesk::text::is_space(c);
    n += prev_space && !space;
    prev_space = space;
  }
  return n;
}

// Code units that differ from one another only in their high bytes (or share the low 16 bits of
// a wider unit), so that a comparison that looks at the wrong bytes shows.
template <class Ch>
std::basic_string<Ch> find_alphabet() {
  if constexpr (sizeof(Ch) == 1) return {Ch('a'), Ch('b'), Ch(' '), Ch(0xE1)};
  else if constexpr (sizeof(Ch) == 2) return {Ch('a'), Ch(0x6100), Ch(0x0161), Ch(' ')};
  else return {Ch('a'), Ch(0x10061), Ch(0x6100), Ch(' ')};
}

template <class Ch>
class Widths : public ::testing::Test {};
using CodeUnits = ::testing::Types<char8_t, char16_t, char32_t>;
TYPED_TEST_SUITE(Widths, CodeUnits);

TYPED_TEST(Widths, FindTextAgreesWithPlainSearch) {
  using Ch = TypeParam;
  using S = std::basic_string<Ch>;
  using V = std::basic_string_view<Ch>;
  std::mt19937 rng(11);
  const S alphabet = find_alphabet<Ch>();
  auto random_text = [&](size_t n, size_t letters) {
    S out;
    for (size_t i = 0; i < n; ++i) out += alphabet[rng() % letters];
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    // few letters: many candidates that share long prefixes with the needle
    const size_t letters = 1 + rng() % alphabet.size();
    const S text = random_text(rng() % 300, letters);
    for (int q = 0; q < 20; ++q) {
      S needle;
      switch (rng() % 4) {
        case 0:  // a piece of the text, often its end
          if (!text.empty()) {
            const size_t at = rng() % 2 ? rng() % text.size() : text.size() - 1 - rng() % std::min<size_t>(text.size(), 40);
            needle = text.substr(at, rng() % 50);
          }
          break;
        case 1:  // a piece of the text with one unit changed: absent or elsewhere
          if (!text.empty()) {
            needle = text.substr(rng() % text.size(), 1 + rng() % 40);
            needle[rng() % needle.size()] = alphabet[rng() % alphabet.size()];
          }
          break;
        case 2:  // a repeated prefix and a different last unit
          needle = S(1 + rng() % 40, alphabet[0]) + alphabet[1 + rng() % (alphabet.size() - 1)];
          break;
        default:
          needle = random_text(rng() % 24, letters);
      }
      const size_t from = rng() % (text.size() + 2);
      EXPECT_EQ(find_text<Ch>(text, needle, from), plain_find<Ch>(text, needle, from))
          << "round " << round << " from " << from << " needle size " << needle.size();
    }
  }
}

TYPED_TEST(Widths, FinderOfAPieceOfTheTextAgreesWithPlainSearch) {
  using Ch = TypeParam;
  std::mt19937 rng(3);
  const std::basic_string<Ch> alphabet = find_alphabet<Ch>();
  for (int round = 0; round < 300; ++round) {
    std::basic_string<Ch> text;
    const size_t letters = 1 + rng() % alphabet.size();
    for (int i = 0, n = 1 + rng() % 200; i < n; ++i) text += alphabet[rng() % letters];
    TextFinder<Ch> finder(text);
    const std::basic_string_view<Ch> view = text;
    for (int q = 0; q < 20; ++q) {
      const size_t at = rng() % text.size();
      const auto needle = view.substr(at, rng() % 30);
      const size_t from = rng() % (at + 1);
      EXPECT_EQ(finder.find_before(needle, from, at), plain_find(view, needle, from))
          << "round " << round << " at " << at << " from " << from;
    }
  }
}

TYPED_TEST(Widths, FinderOfManyNeedlesFromOnePlaceAgreesWithPlainSearch) {
  using Ch = TypeParam;
  using S = std::basic_string<Ch>;
  std::mt19937 rng(9);
  const S alphabet = find_alphabet<Ch>();
  for (int round = 0; round < 60; ++round) {
    // few letters: windows repeat, so chains hold misses and, with one letter, run over budget
    const size_t letters = 1 + rng() % alphabet.size();
    S text;
    for (int i = 0, n = 1 + rng() % 3000; i < n; ++i) text += alphabet[rng() % letters];
    const std::basic_string_view<Ch> view = text;
    TextFinder<Ch> finder(text);
    const size_t from = rng() % text.size();
    const size_t end = from + rng() % (text.size() - from + 1);  // the paragraph
    for (int q = 0; q < 200; ++q) {
      const size_t at = from + rng() % (text.size() - from);
      S needle(view.substr(at, rng() % 80));
      if (!needle.empty() && rng() % 3 == 0) needle[rng() % needle.size()] = alphabet[rng() % alphabet.size()];
      EXPECT_EQ(finder.find_from_anchor(needle, from, end, at), plain_find<Ch>(view, needle, from))
          << "round " << round << " from " << from << " end " << end << " at " << at;
    }
  }
}

TYPED_TEST(Widths, FinderOfManyNeedlesFromOnePlaceOnAPeriodicText) {
  using Ch = TypeParam;
  using S = std::basic_string<Ch>;
  const Ch a = find_alphabet<Ch>()[0], b = find_alphabet<Ch>()[1];
  // the needle's first window starts at each of the first 65 offsets without the needle, one
  // more than the chain may miss; the occurrence is right after the last of them
  const S text = S(105, a) + b + S(50, a);
  const S needle = S(40, a) + b;
  TextFinder<Ch> finder(text);
  for (int q = 0; q < 20; ++q) {  // the first ones scan; then the index answers
    EXPECT_EQ(finder.find_from_anchor(needle, 0, text.size(), 65), 65) << q;
    EXPECT_EQ(finder.find_from_anchor(S(41, a), 0, text.size(), 0), 0) << q;
  }
}

// Words that are suffixes and prefixes of one another, joined mostly by single blanks: a needle
// of re-spaced words may start inside a word and end inside another.
template <class Ch>
std::vector<std::basic_string<Ch>> run_words() {
  const Ch wide = find_alphabet<Ch>()[sizeof(Ch) == 1 ? 3 : 1];
  return {{Ch('a')}, {Ch('b'), Ch('a')}, {Ch('a'), Ch('b'), Ch('a')}, {wide}, {Ch('a'), wide}};
}
template <class Ch>
std::vector<std::basic_string<Ch>> run_gaps() {
  std::vector<std::basic_string<Ch>> gaps(12, {Ch(' ')});
  for (char32_t c : {U'\n', U'\t', U'\u00a0', U'\x1c'}) gaps.push_back({static_cast<Ch>(c)});
  gaps.push_back({Ch(' '), Ch(' ')});
  gaps.push_back({Ch(' '), Ch('\n')});
  if constexpr (sizeof(Ch) > 1) gaps.push_back({static_cast<Ch>(0x3000)});
  return gaps;
}

TYPED_TEST(Widths, FinderOfReSpacedWordsAgreesWithPlainSearch) {
  using Ch = TypeParam;
  using S = std::basic_string<Ch>;
  std::mt19937 rng(13);
  const auto words = run_words<Ch>();
  const auto gaps = run_gaps<Ch>();
  for (int round = 0; round < 300; ++round) {
    // long single-blank runs in some texts, short ones in others
    const size_t gap_kinds = rng() % 2 ? 12 : gaps.size();
    S text;
    std::vector<S> text_words;
    for (int i = 0, n = rng() % 200; i < n; ++i) {
      text_words.push_back(words[rng() % words.size()]);
      text += text_words.back();
      text += gaps[rng() % gap_kinds];
    }
    // now and then a long line of one word, where words alike but for their first or last one
    // are compared at every place: the finder hands over to its suffix array, searched from
    // positions in any order
    if (round % 4 == 0) {
      for (int i = 0; i < 2000; ++i) text += words[0] + S(1, Ch(' '));
      text += words[1];
    }
    const std::basic_string_view<Ch> view = text;
    TextFinder<Ch> finder(text);
    const size_t k = 3 + rng() % 4;
    for (int q = 0; q < 30; ++q) {
      std::vector<S> picked;
      if (round % 4 == 0 && rng() % 2) {  // the line's word but at one end
        picked.assign(k, words[0]);
        (rng() % 2 ? picked.front() : picked.back()) = words[1 + rng() % (words.size() - 1)];
      } else if (text_words.size() >= k && rng() % 4) {  // words of the text, re-spaced
        const size_t at = rng() % (text_words.size() - k + 1);
        picked.assign(text_words.begin() + at, text_words.begin() + at + k);
        if (rng() % 2) picked.front() = picked.front().substr(rng() % picked.front().size());
        if (rng() % 2) picked.back().resize(1 + rng() % picked.back().size());
      } else {
        for (size_t i = 0; i < k; ++i) picked.push_back(words[rng() % words.size()]);
      }
      S needle;
      for (const S& w : picked) needle += (needle.empty() ? S() : S(1, Ch(' '))) + w;
      const size_t from = rng() % (text.size() + 2);
      const size_t limit = from + rng() % 40;
      EXPECT_EQ(finder.find_words(needle, k, from, limit), plain_find<Ch>(view, needle, from))
          << "round " << round << " from " << from << " limit " << limit;
    }
  }
}

// A paragraph's sentences the plain way: split after ".", "!" or "?" at each whitespace run.
template <class Ch>
std::vector<std::basic_string_view<Ch>> plain_sentences(std::basic_string_view<Ch> para) {
  std::vector<std::basic_string_view<Ch>> out;
  size_t start = 0;
  for (size_t i = 0; i + 1 < para.size(); ++i) {
    const Ch c = para[i];
    if ((c == Ch('.') || c == Ch('!') || c == Ch('?')) && vesk::text::is_space(para[i + 1])) {
      size_t j = i + 1;
      while (j < para.size() && vesk::text::is_space(para[j])) ++j;
      out.push_back(para.substr(start, i + 1 - start));
      start = j;
      i = j - 1;
    }
  }
  out.push_back(para.substr(start));
  return out;
}

TYPED_TEST(Widths, SentenceFinderAgreesWithPlainSearch) {
  using Ch = TypeParam;
  using S = std::basic_string<Ch>;
  using V = std::basic_string_view<Ch>;
  std::mt19937 rng(29);
  const Ch wide = find_alphabet<Ch>()[sizeof(Ch) == 1 ? 3 : 1];
  // sentences that end one another ("b." and "ab."), begin one another ("a b." and "a b.c") or
  // hold a stop without a blank after it; parted mostly by single blanks
  const std::vector<S> pool = {{Ch('a'), Ch('.')},
                               {Ch('b'), Ch('.')},
                               {Ch('a'), Ch('b'), Ch('.')},
                               {Ch('a'), Ch(' '), Ch('b'), Ch('!')},
                               {wide, Ch('?')},
                               {Ch('a'), Ch(' '), Ch('b'), Ch('.'), Ch('c')},
                               {wide, Ch(' '), Ch('a')}};
  const auto gaps = run_gaps<Ch>();
  for (int round = 0; round < 400; ++round) {
    const size_t kinds = 2 + rng() % (pool.size() - 1);
    const size_t gap_kinds = rng() % 2 ? 12 : gaps.size();
    auto part = [&](int sentences) {
      S out;
      for (int i = 0; i < sentences; ++i) {
        if (i) out += gaps[rng() % gap_kinds];
        out += pool[rng() % kinds];
      }
      return out;
    };
    // text before the paragraph, the paragraph, and more paragraphs after it (the same sentences
    // again, often parted by single blanks only)
    const S before = rng() % 4 ? part(1 + rng() % 30) + S(2, Ch('\n')) : S();
    const S para = part(3 + rng() % 60);
    S after;
    for (int i = 0, n = rng() % 3; i < n; ++i) after += S(2, Ch('\n')) + part(1 + rng() % 40);
    const S text = before + para + after;
    const V view = text;
    // searches start where the paragraph's search starts, at or after where the finder begins
    const size_t from = rng() % (before.size() + 1);
    const V paragraph = view.substr(before.size(), para.size());
    const std::vector<V> sentences = plain_sentences(paragraph);
    SentenceFinder<Ch> finder(view, rng() % (from + 1));
    for (int q = 0; q < 30 && sentences.size() >= 3; ++q) {
      const size_t count = 3 + rng() % std::min<size_t>(sentences.size() - 2, 12);
      const size_t first = rng() % (sentences.size() - count + 1);
      S needle;
      for (size_t k = first; k < first + count; ++k) {
        if (k != first) needle += Ch(' ');
        needle += sentences[k];
      }
      EXPECT_EQ(finder.find(sentences, first, count, from), plain_find<Ch>(view, needle, from))
          << "round " << round << " first " << first << " count " << count;
    }
  }
}

TYPED_TEST(Widths, SentenceFinderFindTextAgreesWithPlainSearch) {
  using Ch = TypeParam;
  using S = std::basic_string<Ch>;
  using V = std::basic_string_view<Ch>;
  std::mt19937 rng(31);
  const S alphabet = find_alphabet<Ch>();
  const size_t shortest = 32 / sizeof(Ch) + 15;  // a window and a step less one
  for (int round = 0; round < 150; ++round) {
    // few letters: windows repeat, so most samples share their key with many others
    const size_t letters = 1 + rng() % alphabet.size();
    S text;
    for (int i = 0, n = rng() % 3000; i < n; ++i) text += alphabet[rng() % letters];
    if (rng() % 3 == 0 && text.size() > 200) {  // a long stretch again further on
      const size_t at = rng() % (text.size() - 150);
      text += text.substr(at, 150);
    }
    const V view = text;
    const size_t begin = text.empty() ? 0 : rng() % (text.size() / 2 + 1);
    SentenceFinder<Ch> finder(view, begin);
    for (int q = 0; q < 40 && text.size() > shortest + 1; ++q) {
      const size_t size = shortest - 1 + rng() % 120;
      S needle(view.substr(rng() % (text.size() - std::min(text.size(), size) + 1), size));
      if (rng() % 3 == 0) needle[rng() % needle.size()] = alphabet[rng() % alphabet.size()];
      const size_t from = begin + rng() % (text.size() - begin + 1);
      const long want = needle.size() < shortest ? SentenceFinder<Ch>::kCannot
                                                 : plain_find<Ch>(view, needle, from);
      EXPECT_EQ(finder.find_text(needle, from), want)
          << "round " << round << " from " << from << " size " << needle.size();
    }
  }
}

TYPED_TEST(Widths, FindTextOnPeriodicTextsHandsOverToKmp) {
  using Ch = TypeParam;
  using S = std::basic_string<Ch>;
  const Ch a = find_alphabet<Ch>()[0], b = find_alphabet<Ch>()[1];
  // every offset is a candidate that fails at the needle's last units: the checks exceed their
  // budget early and the rest of the text is searched by KMP
  const S text = S(20000, a) + b + S(300, a) + b;
  struct Case {
    S needle;
    size_t from;
    long want;
  };
  const Case cases[] = {
      {S(500, a) + b, 0, 20000 - 500},
      {S(500, a) + b, 19501, -1},
      {S(300, a) + b, 19701, 20001},  // the match at the very end
      {S(1000, a) + b + b, 0, -1},
      {S(2, a) + b + S(300, a) + b, 0, 19998},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_text<Ch>(text, c.needle, c.from), c.want) << c.needle.size();
    EXPECT_EQ(plain_find<Ch>(text, c.needle, c.from), c.want);
  }
}

// Random, periodic, or a block repeated with small changes, of few letters and the width's
// largest code unit: each reaches the suffix sort's recursion and its largest bucket.
template <class Ch>
std::basic_string<Ch> suffix_text(std::mt19937& rng) {
  std::basic_string<Ch> alphabet = find_alphabet<Ch>();
  alphabet += static_cast<Ch>(sizeof(Ch) == 4 ? 0x10FFFF : sizeof(Ch) == 2 ? 0xFFFF : 0xFF);
  const size_t kinds = 1 + rng() % alphabet.size();
  const size_t n = rng() % 4 == 0 ? rng() % 20 : rng() % 2000;
  std::basic_string<Ch> text, period;
  const unsigned kind = rng() % 3;
  for (size_t i = 0, p = kind == 1 ? 1 + rng() % 7 : 1 + rng() % 60; i < p; ++i)
    period += alphabet[rng() % kinds];
  while (text.size() < n) {
    if (kind == 0) {
      text += alphabet[rng() % kinds];
    } else {
      text += period;
      if (kind == 2 && rng() % 2) text.back() = alphabet[rng() % kinds];
    }
  }
  return text;
}

TYPED_TEST(Widths, SuffixArrayIsTheSortedSuffixes) {
  using Ch = TypeParam;
  using V = std::basic_string_view<Ch>;
  std::mt19937 rng(41);
  for (int round = 0; round < 250; ++round) {
    const std::basic_string<Ch> text = suffix_text<Ch>(rng);
    const V view = text;
    std::vector<uint32_t> want(text.size());
    for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
    std::sort(want.begin(), want.end(),
              [&](uint32_t a, uint32_t b) { return view.substr(a) < view.substr(b); });
    EXPECT_EQ(suffix_array(view), want) << "round " << round << " size " << text.size();
  }
}

TYPED_TEST(Widths, SuffixFinderAgreesWithPlainSearch) {
  using Ch = TypeParam;
  using V = std::basic_string_view<Ch>;
  std::mt19937 rng(43);
  const std::basic_string<Ch> alphabet = find_alphabet<Ch>();
  for (int round = 0; round < 300; ++round) {
    const std::basic_string<Ch> text = suffix_text<Ch>(rng);
    const V view = text;
    const size_t begin = rng() % (text.size() + 1);
    SuffixFinder<Ch> finder(view, begin);
    size_t from = begin;
    for (int q = 0; q < 40; ++q) {
      std::basic_string<Ch> needle;
      if (!text.empty() && rng() % 4) {  // a piece of the text, sometimes changed in one place
        needle = text.substr(rng() % text.size(), rng() % 80);
        if (rng() % 4 == 0 && !needle.empty())
          needle[rng() % needle.size()] = alphabet[rng() % alphabet.size()];
      } else {
        for (size_t i = 0, n = rng() % 6; i < n; ++i) needle += alphabet[rng() % alphabet.size()];
      }
      // mostly growing positions, as the chunker asks, sometimes an earlier one or past the end
      from = rng() % 8 == 0 ? begin + rng() % (text.size() - begin + 2) : from + rng() % 50;
      EXPECT_EQ(finder.find(needle, from), plain_find<Ch>(view, needle, from))
          << "round " << round << " begin " << begin << " from " << from << " size "
          << needle.size();
    }
  }
}

// The chunker searches from positions that go back and forth (one chunk's carried words found
// far on, the next one's nowhere, searched from well before): past one matrix of the starts, made
// once, each search costs the needle times the log of the text, wherever the one before started.
TEST(SuffixFinder, SearchesFromPositionsInAnyOrderCostTheNeedleTimesTheLog) {
  std::u32string text;
  for (int i = 0; i < 100000; ++i) text += U"alpha ";
  const std::u32string_view view = text;
  SuffixFinder<char32_t> finder(view, 0);
  const size_t built = finder.searched();
  const std::u32string needle = U"alpha alpha alpha ";
  const size_t searches = 2000;
  for (size_t q = 0; q < searches; ++q) {
    const size_t from = q % 2 ? text.size() - 100 - q : q * 7;
    EXPECT_EQ(finder.find(needle, from), plain_find<char32_t>(view, needle, from)) << from;
  }
  EXPECT_LT(finder.searched() - built, 32 * text.size() + searches * 64 * needle.size());
}

TYPED_TEST(Widths, EstimateTokensAgreesWithOneByOneCount) {
  using Ch = TypeParam;
  // every whitespace character of the width, and the characters right next to them
  std::vector<char32_t> pool;
  for (char32_t c = 0; c < 0x2100; ++c) {
    if (vesk::text::is_space(c) || vesk::text::is_space(c + 1) || (c && vesk::text::is_space(c - 1)))
      pool.push_back(c);
  }
  for (char32_t c : {U'a', U'Z', U'\u00e9', U'\u3000', U'\u3001', U'\uffff', U'\U00010020',
                     U'\U0001F600', U'\U00010085'})
    pool.push_back(c);
  std::erase_if(pool, [](char32_t c) {
    return sizeof(Ch) == 1 ? c > 0xFF : sizeof(Ch) == 2 ? c > 0xFFFF : false;
  });
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::basic_string<Ch> text;
    const size_t n = rng() % 100;
    const bool mostly_plain = rng() % 2;  // long runs of words and blanks, as in prose
    for (size_t i = 0; i < n; ++i) {
      const char32_t c = mostly_plain && rng() % 4 ? (rng() % 3 ? U'x' : U' ') : pool[rng() % pool.size()];
      text += static_cast<Ch>(c);
    }
    EXPECT_EQ(estimate_tokens<Ch>(text), plain_tokens<Ch>(text)) << "round " << round;
  }
}

// 300 words of 2 to 8 random letters.
std::vector<std::u32string> random_vocabulary(std::mt19937& rng) {
  std::vector<std::u32string> vocabulary;
  for (int i = 0; i < 300; ++i) {
    std::u32string w;
    for (int j = 0, n = 2 + rng() % 7; j < n; ++j) w += static_cast<char32_t>(U'a' + rng() % 26);
    vocabulary.push_back(w);
  }
  return vocabulary;
}

// A text that words are added to, hard-wrapped into lines of at most 72 characters.
struct WrappedText {
  std::u32string text;
  size_t line = 0;  // length of the last line
  void add(const std::u32string& w) {
    if (line && line + 1 + w.size() > 72) {
      text += U'\n';
      line = 0;
    } else if (line) {
      text += U' ';
      ++line;
    }
    text += w;
    line += w.size();
  }
};

// Hard-wrapped prose: lines of at most 72 characters, so a chunk's re-spaced overlap is nowhere in
// the text. Few distinct words, as in real prose, so its pieces are everywhere.
std::u32string hard_wrapped(size_t size) {
  std::mt19937 rng(17);
  const std::vector<std::u32string> vocabulary = random_vocabulary(rng);
  WrappedText out;
  while (out.text.size() < size) {
    out.line = 0;
    for (int i = 0, n = 40 + rng() % 120; i < n; ++i)
      out.add(vocabulary[std::min<size_t>(rng() % 300, rng() % 300)]);
    out.text += U".\n\n";
  }
  return out.text;
}

TEST(ChunkText, HardWrappedProseIsSearchedInLinearWork) {
  const std::u32string text = hard_wrapped(2 << 20);
  size_t searched = 0;
  const auto chunks = chunk_text<char32_t>(text, kDefaultTarget, kDefaultOverlap, searched);
  ASSERT_GT(chunks.size(), 500u);
  // each chunk's own stretch once or twice, plus one pass of the index: a search of the rest of
  // the text for every chunk would be hundreds of text lengths
  EXPECT_LT(searched, 4 * text.size());
}

// One paragraph of hard-wrapped sentences and no blank line (a log, a book without paragraph
// breaks): every sentence piece is searched from the paragraph's start. A fifth of the sentences
// come from a small set, so pieces also occur before where they lie; one in fifty is longer than
// a chunk (a table or code without a sentence end), and some of those come from a small set too.
std::u32string hard_wrapped_sentences(size_t size) {
  std::mt19937 rng(23);
  const std::vector<std::u32string> vocabulary = random_vocabulary(rng);
  auto sentence = [&](int words_at_least, int more) {
    std::vector<std::u32string> words;
    for (int i = 0, n = words_at_least + rng() % more; i < n; ++i)
      words.push_back(vocabulary[rng() % 300]);
    words.back() += U".!?"[rng() % 3];
    return words;
  };
  std::vector<std::vector<std::u32string>> common;
  for (int i = 0; i < 5; ++i) common.push_back(sentence(4, 20));
  for (int i = 0; i < 2; ++i) common.push_back(sentence(600, 900));
  WrappedText out;
  while (out.text.size() < size) {
    const unsigned pick = rng() % 50;
    for (const std::u32string& w : pick < 40   ? sentence(4, 20)
                                   : pick < 49 ? common[rng() % 5]
                                   : rng() % 2 ? sentence(600, 900)
                                               : common[5 + rng() % 2])
      out.add(w);
  }
  return out.text;
}

TEST(ChunkText, OneHardWrappedParagraphIsSearchedAndCountedInLinearWork) {
  const std::u32string text = hard_wrapped_sentences(2 << 20);
  ASSERT_EQ(text.find(U"\n\n"), std::u32string::npos);
  size_t searched = 0, lines_counted = 0;
  const auto chunks =
      chunk_text<char32_t>(text, kDefaultTarget, kDefaultOverlap, searched, &lines_counted);
  ASSERT_GT(chunks.size(), 500u);
  // the split into sentences, the indexes, each piece compared where it is found, and the few
  // pieces too short for an index (beside the long sentences) searched for plainly: a scan from
  // the paragraph's start for every piece would be hundreds of text lengths
  EXPECT_LT(searched, 4 * text.size());
  // the pieces not found start at the paragraph's start, between pieces far into the text: the
  // line feeds before each are not counted again from there
  EXPECT_LT(lines_counted, 3 * text.size());
}

// Texts made to defeat the indexes that answer the searches for a chunk's first text, as a name,
// a maker and the chunks' budgets. One paragraph of sentences against the sentence pieces'
// indexes: alike but for one word (so every window of a piece is everywhere), short pieces
// between long sentences, many short sentences alike, sentences parted by line feeds (so no piece
// is in the text). Paragraphs against the search for a chunk's carried words: hard-wrapped ones,
// whose carried words are not where they stand, before one long line of their words, where the
// inner carried words are everywhere (and the paragraphs again in that line, last first); two
// carried words, which the runs of words do not index, or a short paragraph carried whole again
// and again. Each also with the text again on single blanks after it, where most of what was not
// found is.
struct DefeatingShape {
  const char* name;
  std::u32string (*sentence)(size_t n);  // the n-th sentence of the one paragraph, or
  std::u32string (*text)() = nullptr;     // the whole text
  long target = kDefaultTarget, overlap = kDefaultOverlap;
};

std::u32string repeated(const std::u32string& s, size_t times) {
  std::u32string out;
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

std::u32string number(size_t n) {
  std::u32string out;
  for (char c : std::to_string(n)) out += static_cast<char32_t>(c);
  return out;
}

// Paragraphs of 501 words alike but for their last one, hard-wrapped, then one line of the word
// they share; with `copies`, the paragraphs again on that line, the last first.
std::u32string wrapped_then_one_line(bool copies) {
  WrappedText out;
  std::u32string line = repeated(U"alpha ", 50000), copy;
  for (size_t n = 0; n < 250; ++n) {
    out.line = 0;
    copy = repeated(U"alpha ", 500) + U"w" + number(n) + U". ";
    for (int i = 0; i < 500; ++i) out.add(U"alpha");
    out.add(U"w" + number(n) + U".");
    out.text += U"\n\n";
    if (copies) line.insert(50000 * 6, copy);
  }
  return out.text + line;
}

// Pairs of hard-wrapped paragraphs of 420 words, each pair followed by a short paragraph; after
// them the last 75 words of each pair's first paragraph on one line, then a long line of the
// short paragraphs' common start. The first paragraph's carried words are found far on, in that
// line, and the short paragraph, carried whole, is searched from there: it occurs nowhere after.
std::u32string carried_far_then_a_short_paragraph(size_t pairs) {
  std::u32string text, tails;
  auto paragraph = [&](size_t n, bool tail) {
    for (size_t i = 0; i < 420; ++i) {
      const std::u32string word = U"w" + number(n) + U"x" + number(i);
      text += word + (i % 8 == 7 ? U"\n" : U" ");
      if (tail && i >= 420 - 75) tails += word + U" ";
    }
    text.back() = U'\n';
    text += U"\n";
  };
  for (size_t k = 0; k < pairs; ++k) {
    paragraph(3 * k, true);
    paragraph(3 * k + 1, false);
    text += U"zq" + number(k % 10000) + U"\n\n";
  }
  return text + tails + U"\n\n" + repeated(U"zq ", 1333 * pairs);
}

const DefeatingShape kDefeatingShapes[] = {
    {"alike-but-the-last-word",
     [](size_t n) { return repeated(U"alpha ", 600) + U"w" + number(n) + U". "; }},
    {"alike-but-a-middle-word",
     [](size_t n) {
       return repeated(U"alpha ", 300) + U"w" + number(n) + U" " + repeated(U"alpha ", 300) + U"end. ";
     }},
    {"alike-but-the-first-word",
     [](size_t n) { return U"w" + number(n) + U" " + repeated(U"alpha ", 600) + U"end. "; }},
    {"short-pieces-between-long-sentences",
     [](size_t n) { return U"x" + number(n) + U". " + repeated(U"alpha ", 600) + U"end. "; }},
    {"short-sentences-alike",
     [](size_t n) { return repeated(U"a. ", 40) + U"w" + number(n) + U". "; }},
    {"parted-by-line-feeds",
     [](size_t n) { return repeated(U"alpha ", 600) + U"w" + number(n) + U".\n"; }},
    {"wrapped-paragraphs-then-one-line-of-their-words", nullptr,
     [] { return wrapped_then_one_line(false); }},
    // one chunk's carried words found far on, the next one's only before where its search starts
    {"and-the-paragraphs-again-on-that-line-last-first", nullptr,
     [] { return wrapped_then_one_line(true); }},
    {"two-carried-words", nullptr, [] { return repeated(U"a b\nc\n\n", 10000); }, 3, 2},
    {"the-same-short-paragraph-again", nullptr,
     [] { return repeated(U"Kessa walked far.\n\n", 60000); }},
    {"carried-words-far-on-then-a-short-paragraph", nullptr,
     [] { return carried_far_then_a_short_paragraph(300); }},
};

// One paragraph of at least a mebibyte, or the whole text.
std::u32string defeating_text(const DefeatingShape& shape) {
  if (!shape.sentence) return shape.text();
  std::u32string text;
  for (size_t n = 0; text.size() < (1 << 20); ++n) text += shape.sentence(n);
  return text;
}

TEST(ChunkText, TextsThatDefeatTheIndexesAreSearchedInBoundedWork) {
  for (const DefeatingShape& shape : kDefeatingShapes) {
    for (bool copy_after : {false, true}) {  // the text again on single blanks after it
      std::u32string text = defeating_text(shape);
      if (copy_after) {
        std::u32string copy = text;
        std::replace(copy.begin(), copy.end(), U'\n', U' ');
        text += U"\n\n" + copy;
      }
      size_t searched = 0;
      const auto chunks = chunk_text<char32_t>(text, shape.target, shape.overlap, searched);
      ASSERT_GT(chunks.size(), 200u) << shape.name;
      // a few passes before the indexes give way, a suffix array of the text, and each search
      // looked up in it: searching the paragraph again for each piece, or the rest of the text
      // or its line for each chunk, would be hundreds of text lengths
      EXPECT_LT(searched, 64 * text.size()) << shape.name << (copy_after ? ", copied after" : "");
    }
  }
}

// A text longer than the longest suffix array (lowered here) keeps its chunks' texts, and its far
// searches, once they have cost the allowance, answer "not found" instead of scanning on.
TEST(ChunkText, TextsPastTheLongestSuffixArrayAreChunkedInBoundedWork) {
  for (const DefeatingShape& shape : kDefeatingShapes) {
    const std::u32string text = defeating_text(shape);
    size_t searched = 0, lowered = 0;
    const auto want = chunk_text<char32_t>(text, shape.target, shape.overlap, searched);
    const auto chunks =
        chunk_text<char32_t>(text, shape.target, shape.overlap, lowered, nullptr, 4096);
    ASSERT_EQ(chunks.size(), want.size()) << shape.name;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].text, want[i].text) << shape.name << " chunk " << i;
      EXPECT_LE(static_cast<size_t>(chunks[i].char_start), text.size()) << shape.name;
    }
    EXPECT_LT(lowered, 32 * text.size()) << shape.name;
  }
}

// The suffix array's 31-bit entries: a longer text is refused before any of it is read (the
// pages here cannot be read at all).
TEST(SuffixFinder, RefusesATextPastTheLongestSuffixArray) {
  const size_t size = kMaxSuffixes + 1;
  void* pages = mmap(nullptr, size + 1, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::u8string_view text(static_cast<const char8_t*>(pages), size);
  EXPECT_THROW(suffix_array(text), std::length_error);
  EXPECT_THROW(SuffixFinder<char8_t>(text, 0), std::length_error);
  EXPECT_THROW(SuffixFinder<char8_t>(text.substr(0, 8), 9), std::out_of_range);
  munmap(pages, size + 1);
}
