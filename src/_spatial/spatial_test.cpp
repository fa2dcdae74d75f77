// Tests of the spatial index core: the generator against MT19937's reference output, the hash
// grid's cell keys (truncation, bad cell, wrap-around), its two passes and cell size floor, the
// k-d tree against brute force, and the index's thresholds and row checks.
#include "src/_spatial/spatial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

using namespace vesk::spatial;

namespace {

using FakeIdf = vesk::aux::MapIdf;

// Draws n * d values from the tested generator into one row-major block, so a given seed always
// yields the same cloud; the k-d tree test uses seeds 7 and 8 to keep its points and its queries
// apart.
std::vector<float> cloud(size_t n, size_t d, uint32_t seed) {
  LegacyRandom rng(seed);
  std::vector<float> p(n * d);
  for (float& v : p) v = static_cast<float>(rng.gauss());
  return p;
}

}  // namespace

// Seed 5489 is the default seed of std::mt19937, so the tested generator must reproduce the
// standard engine; v keeps only the last of the 10000 draws.
TEST(SpatialRandom, ReferenceMersenneTwisterOutput) {
  LegacyRandom rng(5489);
  uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = rng.next_u32();
  EXPECT_EQ(v, 4123659995u);  // the C++ standard's check value for mt19937
}

TEST(HashGrid, CellKeysTruncateAndBadValuesGoToTheSentinel) {
  std::vector<float> pts = {0.0f, 0.0f};
  HashGrid g(pts.data(), 1, 2, 1.0);
  auto key = [&](float x, float y) {
    float p[2] = {x, y};
    auto k = g.cell_key(p);
    return std::pair(k[0], k[1]);
  };
  EXPECT_EQ(key(0.9f, -0.9f), std::pair(0, 0));
  EXPECT_EQ(key(1.5f, -1.5f), std::pair(1, -1));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(key(nan, 3e9f), std::pair(HashGrid::kBadCell, HashGrid::kBadCell));
  EXPECT_EQ(key(-inf, -2147483648.0f), std::pair(HashGrid::kBadCell, INT32_MIN));
}

TEST(HashGrid, TheSentinelCellIsSearchedWithoutOverflow) {
  // NaN, beyond the range and -2^31 itself all land in the sentinel cell; its neighbours wrap
  // (INT32_MAX on one side), which the sanitizer build checks is never a signed overflow.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> pts = {nan, 0.0f, 3e9f, 0.0f, -2147483648.0f, 0.0f, 5.0f, 0.0f};
  HashGrid g(pts.data(), 4, 2, 1.0);
  // Rows 0 to 2 share the sentinel cell and row 3 at x = 5 has its own, which makes two cells. The
  // NaN query searches the sentinel cell and its neighbours, and row 3 lies outside them.
  EXPECT_EQ(g.n_cells(), 2u);
  float query[2] = {nan, 0.0f};
  std::vector<int32_t> got = g.query(query, 10);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2}));
}

TEST(HashGrid, SecondPassOnlyWhenTheFirstFindsNothing) {
  std::vector<float> pts = {0.0f, 0.0f, 0.0f, 0.0f, 2.5f, 0.0f, 0.0f, 0.0f};
  HashGrid g(pts.data(), 2, 4, 1.0);
  HashGrid::QueryStats st;
  float at_origin[4] = {0.1f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(g.query(at_origin, 10, &st), (std::vector<int32_t>{0}));
  // With four dimensions, the first pass visits the 3^4 = 81 cells within one step of the query's
  // cell, counting its own.
  EXPECT_EQ(st.lookups, 81u);
  float between[4] = {4.5f, 0.0f, 0.0f, 0.0f};  // cell 4: cell 2 is two away
  // The query at 4.5 finds nothing within one step of cell 4, so it also runs the radius-2 pass
  // over 5^4 = 625 cells. The stats describe this query alone, as the passes count of the next
  // query shows.
  EXPECT_EQ(g.query(between, 10, &st), (std::vector<int32_t>{1}));
  EXPECT_EQ(st.lookups, 81u + 625u);
  float far[4] = {100.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_TRUE(g.query(far, 10, &st).empty());
  EXPECT_EQ(st.passes, 2u);
  // Querying adds no cells; a negative count gives no rows.
  EXPECT_EQ(g.n_cells(), 2u);
  EXPECT_TRUE(g.query(at_origin, -3).empty());
}

TEST(HashGrid, CellSizeFloorAndDerivation) {
  std::vector<float> same(50 * 8, 1.25f);
  // With no size, or a size of 0, identical points leave nothing to derive a size from, so the
  // size falls to kMinCellSize. A positive size is used as given.
  EXPECT_EQ(HashGrid(same.data(), 50, 8, std::nullopt).cell_size(), HashGrid::kMinCellSize);
  EXPECT_EQ(HashGrid(same.data(), 50, 8, 0.0).cell_size(), HashGrid::kMinCellSize);
  EXPECT_EQ(HashGrid(same.data(), 50, 8, 0.5).cell_size(), 0.5);
  std::vector<float> ramp(101 * 2);
  for (size_t i = 0; i <= 100; ++i) ramp[i * 2] = ramp[i * 2 + 1] = static_cast<float>(i);
  EXPECT_DOUBLE_EQ(HashGrid(ramp.data(), 101, 2, std::nullopt).cell_size(), 9.0);  // (95 - 5) / 10
}

TEST(KdTree, EqualsBruteForce) {
  const size_t n = 3000;
  std::vector<float> pts = cloud(n, kDims, 7);
  KdTree tree(pts.data(), n);
  std::vector<float> queries = cloud(20, kDims, 8);
  for (size_t q = 0; q < 20; ++q) {
    const float* x = queries.data() + q * kDims;
    std::vector<std::pair<double, int32_t>> all;
    for (size_t r = 0; r < n; ++r) {
      double d = 0;
      for (size_t j = 0; j < kDims; ++j) d += std::pow(double(pts[r * kDims + j]) - x[j], 2);
      all.emplace_back(d, static_cast<int32_t>(r));
    }
    std::sort(all.begin(), all.end());
    std::vector<double> d2;
    std::vector<int32_t> got = tree.query(x, 50, &d2);
    ASSERT_EQ(got.size(), 50u);
    // The check is exact equality with no tolerance: the tree's squared distances must equal these
    // double sums, in ascending order.
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(d2[i], all[i].first);
  }
  // Asking for more rows than exist returns all n; a negative count returns none.
  EXPECT_EQ(tree.query(queries.data(), 5000).size(), n);
  EXPECT_TRUE(tree.query(queries.data(), -1).empty());
}

TEST(SpatialIndex, ThresholdRowChecksAndCounts) {
  SpatialIndex ix;
  FakeIdf idf;
  idf.values = {{"a", 2.0}, {"low", 0.4}};
  std::vector<float> spectra(50 * 64);
  for (size_t i = 0; i < spectra.size(); ++i) spectra[i] = static_cast<float>(i % 7);
  std::vector<int32_t> rows = {0, 1, 2};
  std::vector<Postings> postings = {{"a", rows}, {"low", rows}};
  // A build over 49 rows leaves the index unbuilt; 50 rows build it.
  ix.build(spectra.data(), 49, 64, postings, idf, Backend::kKdTree);
  EXPECT_FALSE(ix.state()->indexed);
  ix.build(spectra.data(), 50, 64, postings, idf, Backend::kHashGrid);
  EXPECT_TRUE(ix.state()->indexed);
  // Only "a" (IDF 2.0) gets a term centroid; "low" at 0.4 gets none.
  EXPECT_EQ(ix.stats().n_term_centroids, 1u);
  std::vector<float> q(64, 1.0f);
  auto power = [&] { return std::span<const float>(q); };
  std::vector<std::string_view> tokens = {"a"};
  // Counts of zero or below yield no candidates.
  EXPECT_TRUE(ix.candidates(power, tokens, idf, -5).empty());
  EXPECT_TRUE(ix.candidates(power, tokens, idf, 0).empty());
  std::vector<float> short_q(10, 1.0f);
  // The short query throws even with count 0, so the power length is checked before the count can
  // end the call.
  EXPECT_THROW(ix.candidates([&] { return std::span<const float>(short_q); }, tokens, idf, 0),
               std::length_error);

  // Both -1 and 50 fall outside rows [0, 50), and the build rejects them before publishing
  // anything.
  for (int32_t bad : {-1, 50}) {
    std::vector<int32_t> bad_rows = {0, bad};
    std::vector<Postings> bad_postings = {{"a", bad_rows}};
    EXPECT_THROW(ix.build(spectra.data(), 50, 64, bad_postings, idf, Backend::kKdTree), std::out_of_range);
  }
  EXPECT_EQ(ix.stats().backend, Backend::kHashGrid);  // the failed builds changed nothing
}
