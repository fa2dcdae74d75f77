// Tests of the wave index core: frequency ranks, signals against their closed form, the FFT against
// a direct DFT, similarity bounds and denominators, and the index's build, append, query cache
// and row checks.
#include "src/_wave/wave.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

using namespace vesk::wave;

namespace {

using Tokens = std::vector<std::string_view>;

// Builds a TokenTable from word rows: each distinct word gets the next id on first sight and is
// stored once in words, each row's ids are pushed, then the row ends. An empty row still ends a
// row, so the table has exactly rows.size() rows.
vesk::aux::TokenTable table(const std::vector<Tokens>& rows) {
  vesk::aux::TokenTable t;
  std::map<std::string_view, uint32_t> id;
  for (const auto& r : rows) {
    for (std::string_view w : r) {
      auto [it, fresh] = id.try_emplace(w, static_cast<uint32_t>(t.words.size()));
      if (fresh) t.words.push_back(w);
      t.push(it->second);
    }
    t.end_row();
  }
  return t;
}

// The IDFs already ascend in map order, so make_waves gives cat rank 0, dog 1 and bird 2; the
// closed form below relies on this to map a stem id back to its IDF.
const IdfItems kIdf = {{"cat", 1.0}, {"dog", 2.0}, {"bird", 3.0}};

}  // namespace

TEST(WaveFreqMap, RanksSpreadLinearlyAndTiesKeepMapOrder) {
  auto w = make_waves({{"e", 5.0}, {"a", 1.0}, {"c", 3.0}, {"b", 2.0}, {"d", 4.0}});
  EXPECT_EQ(w->stems, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Five ranks spread linearly from 2 to 128 in steps of (128 - 2) / 4 = 31.5, giving 2, 33.5, 65,
  // 96.5 and 128.
  EXPECT_EQ(w->freq, (std::vector<double>{2.0, 33.5, 65.0, 96.5, 128.0}));
  auto tie = make_waves({{"y", 1.0}, {"x", 1.0}});
  // Equal IDFs keep the caller's order, so y stays before x.
  EXPECT_EQ(tie->stems, (std::vector<std::string>{"y", "x"}));
  // A single stem gets the lowest frequency, not a midpoint.
  EXPECT_EQ(make_waves({{"only", 1.0}})->freq, std::vector<double>{2.0});
  auto with_nan = make_waves({{"n", std::nan("")}, {"a", 1.0}});
  // The NaN IDF ranks above every number, so "n" comes last.
  EXPECT_EQ(with_nan->stems, (std::vector<std::string>{"a", "n"}));
}

TEST(WaveSignal, ClosedFormAndPositionsOfUnknownTokens) {
  auto w = make_waves(kIdf);
  Tokens one = {"dog"};
  Signal s = build_signal(*w, one);
  // A lone token sits at position 0 of 1 and has no shift, so the signal is exactly dog's cosine
  // wave (id 1).
  for (size_t k = 0; k < kSignalLength; ++k) EXPECT_EQ(s[k], w->cos_wave(1)[k]);
  // "dog" at position 1 of 2 is shifted by pi: the negated wave.
  Tokens shifted = {"unknown", "dog"};
  // "unknown" has no wave but still takes position 0, so dog is at position 1 of 2.
  Signal t = build_signal(*w, shifted);
  for (size_t k = 0; k < kSignalLength; ++k) EXPECT_NEAR(t[k], -w->cos_wave(1)[k], 1e-12);
  Tokens many = {"cat", "bird", "cat", "x", "dog"};
  Signal u = build_signal(*w, many);
  for (size_t k = 0; k < kSignalLength; ++k) {
    double want = 0.0;
    // Closed form: each known token at position p adds IDF * cos(2 pi f k / 256 + 2 pi p / 5); the
    // divisor is 5 because the unknown "x" still counts as a position.
    for (size_t p = 0; p < many.size(); ++p) {
      uint32_t id = w->id.find(many[p]);
      if (id == vesk::StrMap::kMissing) continue;
      // Ids 0, 1 and 2 match kIdf's order, so the id picks the stem's IDF.
      double amp = kIdf[id == 0 ? 0 : id == 1 ? 1 : 2].second;
      want += amp * std::cos(2 * std::numbers::pi * w->freq[id] * k / 256.0 + 2 * std::numbers::pi * p / 5.0);
    }
    EXPECT_NEAR(u[k], want, 1e-9);
  }
}

TEST(WaveFft, MatchesDirectDft) {
  std::array<double, kSignalLength> x;
  for (size_t k = 0; k < kSignalLength; ++k) x[k] = std::sin(0.37 * k) + 0.01 * k * k - 3.0;
  std::array<std::complex<double>, kFftLen> got;
  rfft256(x.data(), got.data());
  for (size_t j = 0; j < kFftLen; ++j) {
    std::complex<double> want = 0.0;
    for (size_t k = 0; k < kSignalLength; ++k)
      want += x[k] * std::polar(1.0, -2 * std::numbers::pi * double(j * k % 256) / 256.0);
    EXPECT_NEAR(got[j].real(), want.real(), 1e-8);
    EXPECT_NEAR(got[j].imag(), want.imag(), 1e-8);
  }
}

TEST(WaveScore, IdenticalIsOneAndDenominatorsAtTheFloor) {
  auto w = make_waves(kIdf);
  Tokens doc = {"cat", "dog", "bird"};
  Signal s = build_signal(*w, doc);
  Fingerprint fp = fingerprint(s.data());
  // Fingerprints are stored as floats, so identical inputs score 1 only to about 1e-5.
  EXPECT_NEAR(spectral_score(fp.power.data(), fp.phases.data(), fp.power.data(), fp.phases.data()), 1.0, 1e-5);
  // Power sums whose product's root is exactly the 32-bit floor: the single form scores, the
  // batch form gives 0.
  std::array<float, kPowerBins> a{}, b{};
  // Both power sums are the floor rounded to float, and all phases are zero, so only the power
  // term can make the single form's score positive.
  a[0] = static_cast<float>(kDenomFloor);
  b[0] = static_cast<float>(kDenomFloor);
  std::array<Complex32, kPhaseBands> none{};
  EXPECT_GT(spectral_score(a.data(), none.data(), b.data(), none.data()), 0.0);
  // Starts at -1 so the check proves the batch form wrote 0 and did not skip the slot.
  double batch = -1.0;
  spectral_score_batch(a.data(), none.data(), b.data(), none.data(), 1, &batch);
  EXPECT_EQ(batch, 0.0);
}

TEST(WaveIndex, BuildAppendAndStats) {
  WaveIndex ix;
  ix.append(Tokens{"cat"});
  // An append before any build publishes no matrices.
  EXPECT_FALSE(ix.state()->matrices);
  // The empty row and the row of an unknown token still count as documents; the three frequencies
  // are the three IDF stems.
  ix.build(table({{"cat", "dog"}, {}, {"zzz"}}), kIdf);
  EXPECT_EQ(ix.stats().n_docs, 3u);
  EXPECT_EQ(ix.stats().n_frequencies, 3u);
  auto before = ix.state()->waves;
  ix.build(table({}), {});
  EXPECT_EQ(ix.state()->waves, before);  // an empty build keeps the frequency map
  // The empty build still publishes matrices, with zero rows, so the next append has a matrix to
  // extend.
  EXPECT_EQ(ix.state()->matrices->rows, 0u);
  ix.append(Tokens{"dog"});
  EXPECT_EQ(ix.state()->matrices->rows, 1u);
}

TEST(WaveIndex, CacheServesSameTokensUnderTheSameFrequencyMapOnly) {
  WaveIndex ix;
  ix.build(table({{"cat", "dog"}, {"bird"}}), kIdf);
  Tokens q = {"cat", "dog"};
  // Row 0 appears twice with scores 0 and 1: both get the same similarity, so their results differ
  // by exactly 1.
  std::vector<int64_t> rows = {0, 1, 0};
  std::vector<double> scores = {0.0, 0.0, 1.0};
  // This fills the cache, so the following rescore with the same tokens makes no new fingerprint.
  ix.query_fingerprint(q);
  auto first = ix.rescore(q, rows, scores);
  EXPECT_EQ(ix.fingerprints_made(), 1u);
  ix.rescore(q, rows, scores);
  EXPECT_EQ(ix.fingerprints_made(), 1u);
  EXPECT_EQ(first[0] + 1.0, first[2]);
  // The same tokens in another order are a different cache key and cost a second fingerprint.
  ix.rescore(Tokens{"dog", "cat"}, rows, scores);
  EXPECT_EQ(ix.fingerprints_made(), 2u);

  // A build that reorders the frequencies: the next rescoring must not reuse the old fingerprints.
  const IdfItems reversed = {{"bird", 1.0}, {"dog", 2.0}, {"cat", 3.0}};
  // A separate index built straight under the reversed IDFs gives the expected scores.
  WaveIndex fresh;
  fresh.build(table({{"cat", "dog"}, {"bird"}}), reversed);
  ix.query_fingerprint(q);
  const uint64_t made = ix.fingerprints_made();
  // The rebuild makes a new frequency map with a new generation, so the entry cached for q must
  // not be reused: one more fingerprint is made and the scores match the fresh index.
  ix.build(table({{"cat", "dog"}, {"bird"}}), reversed);
  EXPECT_EQ(ix.rescore(q, rows, scores), fresh.rescore(q, rows, scores));
  EXPECT_EQ(ix.fingerprints_made(), made + 1);
  // An append keeps the frequency map, so the entry stays good.
  ix.append(Tokens{"cat"});
  ix.rescore(q, rows, scores);
  EXPECT_EQ(ix.fingerprints_made(), made + 1);
}

TEST(WaveIndex, RowsAndLengthsAreCheckedBeforeTheCache) {
  WaveIndex ix;
  ix.build(table({{"cat"}, {"dog"}}), kIdf);
  // One below the range, one past the two rows, and the most negative value.
  for (int64_t bad : {int64_t{-1}, int64_t{2}, INT64_MIN}) {
    std::vector<int64_t> rows = {0, bad};
    EXPECT_THROW(ix.rescore(Tokens{"cat"}, rows, std::vector<double>{1.0, 1.0}), std::out_of_range);
  }
  // One row but two scores.
  EXPECT_THROW(ix.rescore(Tokens{"cat"}, std::vector<int64_t>{0}, std::vector<double>{1.0, 2.0}),
               std::length_error);
  // None of the failed calls made or cached a fingerprint, because the checks come first.
  EXPECT_EQ(ix.fingerprints_made(), 0u);
  EXPECT_FALSE(ix.cache().fingerprint);
}
