// Tests of block routing: the block count thresholds, block ranges, the 200-term cut with its tie
// rule, block scores (terms plus half the cosine), the partial selection and counts, row checks,
// rows past the last block, and the one-decimal rounding of the statistics.
#include "src/_wormhole/wormhole.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <numeric>
#include <set>

using namespace vesk::wormhole;

namespace {

using FakeIdf = vesk::aux::MapIdf;

const PowerQuery kNoPower = [] { return std::nullopt; };

}  // namespace

TEST(Router, BlockThresholdsAndRanges) {
  Router r;
  FakeIdf idf;
  r.build({}, idf, 1792, std::nullopt);
  EXPECT_FALSE(r.state()->indexed);
  EXPECT_EQ(r.state()->n_blocks, 7u);
  r.build({}, idf, 1793, std::nullopt);
  EXPECT_TRUE(r.state()->indexed);
  EXPECT_EQ(r.state()->ranges.back(), (std::pair<size_t, size_t>(1792, 1793)));
  std::vector<std::string_view> q = {"x"};
  EXPECT_EQ(r.route(q, idf, kNoPower, std::nullopt).size(), 1793u);  // 8 blocks <= 16
  EXPECT_TRUE(r.route(q, idf, kNoPower, 0).empty());
  EXPECT_TRUE(r.route(q, idf, kNoPower, -4).empty());
  EXPECT_EQ(r.route(q, idf, kNoPower, 3).size(), 768u);
  r.build({}, idf, 0, std::nullopt);
  EXPECT_EQ(r.state()->n_blocks, 0u);
  EXPECT_TRUE(r.route(q, idf, kNoPower, std::nullopt).empty());
}

TEST(Router, ScoresAreTermIdfsPlusHalfTheCosine) {
  // Block 2 holds "a" (IDF 2.0) and "b" (1.5); its mean spectrum (0.6, 0.8) has cosine 0.6 with
  // the query (1, 0): 2.0 + 1.5 + 0.5 x 0.6.
  const size_t n = 8 * 256;
  std::vector<int32_t> rows = {600};
  std::vector<float> tfs = {1.0f};
  std::vector<Postings> postings = {{"a", rows, tfs}, {"b", rows, tfs}};
  FakeIdf idf;
  idf.values = {{"a", 2.0}, {"b", 1.5}};
  std::vector<float> spectra(n * 2, 0.0f);
  for (size_t r = 512; r < 768; ++r) {
    spectra[r * 2] = 0.6f;
    spectra[r * 2 + 1] = 0.8f;
  }
  Router r;
  r.build(postings, idf, n, Spectra{spectra.data(), n, 2});
  std::vector<float> q = {1.0f, 0.0f};
  std::vector<std::string_view> tokens = {"a", "b", "a"};
  std::vector<double> s = r.block_scores(tokens, idf, [&] { return std::optional(std::span<const float>(q)); });
  ASSERT_EQ(s.size(), 8u);
  EXPECT_NEAR(s[2], 3.8, 1e-6);
  EXPECT_EQ(s[0], 0.0);  // a zero mean spectrum: cosine 0
  std::vector<int32_t> routed = r.route(tokens, idf, kNoPower, 1);
  EXPECT_EQ(routed.front(), 512);
  EXPECT_EQ(routed.size(), 256u);
  std::vector<float> wrong = {1.0f, 0.0f, 0.0f};
  EXPECT_THROW(r.block_scores(tokens, idf, [&] { return std::optional(std::span<const float>(wrong)); }),
               std::length_error);
}

TEST(Router, CutKeepsTheLargestSumsAndEarlierTermsOnTies) {
  std::vector<std::string> names;
  for (int i = 0; i < 201; ++i) names.push_back("t" + std::to_string(i));
  std::vector<int32_t> row = {0};
  std::vector<float> one = {1.0f}, two = {2.0f};
  std::vector<Postings> postings;
  FakeIdf idf;
  for (int i = 0; i < 201; ++i) {
    postings.push_back({names[i], row, i == 200 ? two : one});
    idf.values[names[i]] = 1.0;
  }
  std::vector<TermMap> maps = term_maps(8, postings, idf);
  ASSERT_EQ(maps[0].size(), 200u);
  EXPECT_EQ(maps[0][0].first, "t200");
  EXPECT_EQ(maps[0][1].first, "t0");
  EXPECT_EQ(maps[0].back().first, "t198");  // t199, the last of the equal sums, loses its place
}

TEST(Router, CallerRowsAndLengthsAreChecked) {
  FakeIdf idf;
  idf.values = {{"a", 1.0}};
  std::vector<float> tfs = {1.0f, 1.0f};
  for (int32_t bad : {-1, INT32_MIN}) {
    std::vector<int32_t> rows = {0, bad};
    std::vector<Postings> postings = {{"a", rows, tfs}};
    EXPECT_THROW(term_maps(8, postings, idf), std::out_of_range);
  }
  std::vector<int32_t> rows = {0, 1};
  std::vector<float> short_tfs = {1.0f};
  std::vector<Postings> postings = {{"a", rows, short_tfs}};
  EXPECT_THROW(term_maps(8, postings, idf), std::length_error);
  Router r;
  std::vector<float> flat(2048, 1.0f);
  EXPECT_THROW(r.build({}, idf, 2048, Spectra{flat.data(), 2048, std::nullopt}), std::invalid_argument);
  EXPECT_FALSE(r.state()->indexed);
}

TEST(Router, RowsPastTheLastBlockArePassedOver) {
  FakeIdf idf;
  idf.values = {{"a", 2.0}, {"b", 1.0}};
  std::vector<int32_t> a_rows = {0, 1800, 2048, INT32_MAX}, b_rows = {2048};
  std::vector<float> a_tfs(4, 1.0f), b_tfs(1, 1.0f);
  std::vector<Postings> postings = {{"a", a_rows, a_tfs}, {"b", b_rows, b_tfs}};
  Router r;
  r.build(postings, idf, 1793, std::nullopt);  // 8 blocks, the last one ending at row 1793
  ASSERT_TRUE(r.state()->indexed);
  const std::vector<TermMap>& maps = r.state()->block_terms;
  EXPECT_EQ(maps[0], (TermMap{{"a", 2.0}}));
  EXPECT_EQ(maps[7], (TermMap{{"a", 2.0}}));  // 1800 lies past the rows but inside the last block
  for (size_t k = 1; k < 7; ++k) EXPECT_TRUE(maps[k].empty()) << k;
  std::vector<int32_t> all(1793);
  std::iota(all.begin(), all.end(), 0);
  std::vector<std::string_view> query = {"b"};
  EXPECT_EQ(r.route(query, idf, kNoPower, std::nullopt), all);  // never a row past the count
}

TEST(Router, RoundsToOneDecimalFromTheExactValue) {
  EXPECT_EQ(round_decimals(0.25, 1), 0.2);
  EXPECT_EQ(round_decimals(0.35, 1), 0.3);  // 0.35 is 0.34999... in binary
  EXPECT_EQ(round_decimals(2.45, 1), 2.5);  // 2.45 is 2.4500000000000002
  EXPECT_EQ(round_decimals(12.0 / 8.0, 1), 1.5);
}
