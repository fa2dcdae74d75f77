// Core chunker tests: the finder against plain std::find, paragraphs and chunk offsets.
#include "src/chunker/chunker.h"

#include <gtest/gtest.h>

#include <random>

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
