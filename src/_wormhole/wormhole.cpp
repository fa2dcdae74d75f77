// Block routing (wormhole.h): block term maps, block spectra, scores and the partial selection of
// the best blocks.
#include "src/_wormhole/wormhole.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

namespace vesk::wormhole {

// For each block, sums tf * IDF of each positive-IDF term over the block's rows. Terms keep
// first-seen order, and only blocks over kBlockTermLimit are sorted and trimmed.
std::vector<TermMap> term_maps(size_t n_blocks, std::span<const Postings> postings,
                               aux::IdfLookup& idf) {
  std::vector<TermMap> maps(n_blocks);
  // The entry of the current term in each block, valid when stamp[b] is the term's number.
  std::vector<size_t> stamp(n_blocks, SIZE_MAX), entry(n_blocks, 0);
  for (size_t t = 0; t < postings.size(); ++t) {
    const Postings& p = postings[t];
    // A longer tf array is allowed; only its first rows.size() values are read.
    if (p.tfs.size() < p.rows.size())
      throw std::length_error("postings_tf of '" + std::string(p.term) + "' is shorter than its rows");
    // A negative row would land in a block counted from the end: refused before anything is read.
    // Rows past the last block are passed over below (the index has no block for them).
    for (int32_t r : p.rows)
      if (r < 0)
        throw std::out_of_range("build_wormhole_index: postings of '" + std::string(p.term) +
                                "': row " + std::to_string(r) + " is negative");
    const double w = idf.get(p.term, 0.0);
    // Also skips zero, negative and NaN IDFs, so such terms appear in no block.
    if (!(w > 0.0)) continue;
    for (size_t i = 0; i < p.rows.size(); ++i) {
      // Example: row 300 / 256 = block 1.
      const size_t b = static_cast<size_t>(p.rows[i]) / kBlockSize;
      if (b >= n_blocks) continue;
      if (stamp[b] != t) {
        stamp[b] = t;
        entry[b] = maps[b].size();
        maps[b].emplace_back(std::string(p.term), 0.0);
      }
      maps[b][entry[b]].second += static_cast<double>(p.tfs[i]) * w;
    }
  }
  for (TermMap& m : maps) {
    // Blocks within the limit stay unsorted, in first-seen term order.
    if (m.size() <= kBlockTermLimit) continue;
    // Largest sums first, earlier terms first among equals; NaN sums last.
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) {
      if (std::isnan(a.second)) return false;
      if (std::isnan(b.second)) return true;
      return a.second > b.second;
    });
    // Keeps the kBlockTermLimit heaviest terms; dropped terms no longer count for this block's
    // lexical score.
    m.resize(kBlockTermLimit);
  }
  return maps;
}

double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value, halves to even: what Python's round() gives.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

// Starts from an empty Built, so state() is never null, even before the first build.
Router::Router() : state_(std::make_shared<Built>()) {}

// Never destroyed, like the other process-wide indexes.
Router& Router::instance() {
  static Router* router = new Router;
  return *router;
}

std::shared_ptr<const Built> Router::state() const {
  // The lock is held only to copy the pointer; callers read the Built without it.
  std::lock_guard lock(mu_);
  return state_;
}

void Router::build(std::span<const Postings> postings, aux::IdfLookup& idf, size_t n_docs,
                   std::optional<Spectra> spectra) {
  // The new state is filled off the lock and published whole at the end, so readers keep the Built
  // they took.
  auto b = std::make_shared<Built>();
  b->n_docs = n_docs;
  b->power_bins = state()->power_bins;  // kept by a build that leaves routing off
  // Ceiling division: 2049 rows give 9 blocks, the last being [2048, 2049).
  b->n_blocks = (n_docs + kBlockSize - 1) / kBlockSize;
  // Below kMinBlocks routing stays off, but n_docs, n_blocks and the kept power_bins are still
  // published.
  if (b->n_blocks >= kMinBlocks) {
    for (size_t k = 0; k < b->n_blocks; ++k)
      b->ranges.emplace_back(k * kBlockSize, std::min(k * kBlockSize + kBlockSize, n_docs));
    b->block_terms = term_maps(b->n_blocks, postings, idf);
    for (size_t k = 0; k < b->n_blocks; ++k) {
      b->total_terms += b->block_terms[k].size();
      for (const auto& [term, sum] : b->block_terms[k]) {
        bool inserted;
        // A new term gets the next slot in blocks_of; since k rises, each block list ascends.
        const uint32_t id = b->term_id.insert(term, static_cast<uint32_t>(b->blocks_of.size()), &inserted);
        if (inserted) b->blocks_of.emplace_back();
        b->blocks_of[id].push_back(static_cast<uint32_t>(k));
      }
    }
    // Routing on means power_bins reflects this build alone: zero unless matching spectra follow.
    b->power_bins = 0;
    // Spectra whose row count differs from n_docs are ignored; matching but one-dimensional
    // spectra are an error.
    if (spectra && spectra->rows == n_docs) {
      if (!spectra->cols)
        throw std::invalid_argument("power_spectra must be two-dimensional");
      const size_t cols = *spectra->cols;
      b->has_powers = true;
      b->power_bins = cols;
      b->powers.assign(b->n_blocks * cols, 0.0f);
      for (size_t k = 0; k < b->n_blocks; ++k) {
        float* mean = b->powers.data() + k * cols;
        const auto [start, end] = b->ranges[k];
        for (size_t r = start; r < end; ++r)
          for (size_t c = 0; c < cols; ++c) mean[c] += spectra->data[r * cols + c];
        // Divides the sums into means; end - start is never zero.
        for (size_t c = 0; c < cols; ++c) mean[c] /= static_cast<float>(end - start);
      }
    }
    b->indexed = true;
  }
  std::lock_guard lock(mu_);
  state_ = std::move(b);
}

std::vector<double> Router::scores_of(const Built& b, std::span<const std::string_view> tokens,
                                      aux::IdfLookup& idf, const PowerQuery& power_query) const {
  std::vector<double> scores(b.n_blocks, 0.0);
  // Each distinct query token adds its IDF once to every block whose trimmed term map kept it.
  for (std::string_view t : aux::distinct(tokens)) {
    const uint32_t id = b.term_id.find(t);
    if (id == StrMap::kMissing) continue;
    const double w = idf.get(t, 0.0);
    for (uint32_t k : b.blocks_of[id]) scores[k] += w;
  }
  if (!b.has_powers) return scores;
  // The query spectrum is fetched only when block spectra exist, so the conversion is skipped
  // otherwise.
  std::optional<std::span<const float>> q = power_query();
  if (!q) return scores;
  float q_sq = 0.0f;
  for (float v : *q) q_sq += v * v;
  const float q_norm = std::sqrt(q_sq);
  // A zero or NaN query norm leaves the lexical scores as they are; this comes before the length
  // check, so a wrong-length all-zero query does not throw.
  if (!(static_cast<double>(q_norm) > kNormFloor)) return scores;
  if (q->size() != b.power_bins)
    throw std::length_error("power_query holds " + std::to_string(q->size()) +
                            " values, the block spectra " + std::to_string(b.power_bins));
  for (size_t k = 0; k < b.n_blocks; ++k) {
    const float* mean = b.powers.data() + k * b.power_bins;
    float dot = 0.0f, m_sq = 0.0f;
    for (size_t c = 0; c < b.power_bins; ++c) {
      dot += mean[c] * (*q)[c];
      m_sq += mean[c] * mean[c];
    }
    const float m_norm = std::sqrt(m_sq);
    // A block whose mean spectrum has near-zero norm gets cosine 0 rather than a division by zero.
    const float cosine = static_cast<double>(m_norm) > kNormFloor ? dot / (m_norm * q_norm) : 0.0f;
    scores[k] += kSpectralWeight * static_cast<double>(cosine);
  }
  return scores;
}

std::vector<double> Router::block_scores(std::span<const std::string_view> tokens, aux::IdfLookup& idf,
                                         const PowerQuery& power_query) const {
  std::shared_ptr<const Built> b = state();
  if (!b->indexed) return {};
  return scores_of(*b, tokens, idf, power_query);
}

std::vector<int32_t> Router::route(std::span<const std::string_view> tokens, aux::IdfLookup& idf,
                                   const PowerQuery& power_query, std::optional<long> top_blocks) const {
  std::shared_ptr<const Built> b = state();
  if (!b->indexed || b->n_blocks == 0) return {};
  const long want = top_blocks.value_or(kTopBlocks);
  // Scores are computed before the count is checked, so a bad power_query throws even when every
  // row would be returned.
  std::vector<double> scores = scores_of(*b, tokens, idf, power_query);
  if (want >= static_cast<long>(b->n_blocks)) {
    std::vector<int32_t> all(b->n_docs);
    std::iota(all.begin(), all.end(), 0);
    return all;
  }
  // A zero or negative count selects no rows.
  if (want <= 0) return {};
  const size_t k = static_cast<size_t>(want);
  // Partial selection of the k best blocks (higher score, then lower block; NaN scores last);
  // the chosen blocks are emitted in block order so the result ascends.
  std::vector<uint32_t> order(b->n_blocks);
  std::iota(order.begin(), order.end(), 0u);
  // Places the k best blocks first: non-NaN before NaN, then higher score, then lower block
  // number. Example: scores [1, 3, 3, NaN] with k = 2 pick blocks 1 and 2.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(),
                   [&](uint32_t x, uint32_t y) {
                     const double sx = scores[x], sy = scores[y];
                     if (std::isnan(sx) != std::isnan(sy)) return std::isnan(sy);
                     if (!std::isnan(sx) && sx != sy) return sx > sy;
                     return x < y;
                   });
  order.resize(k);
  // Block order makes the emitted rows ascend.
  std::sort(order.begin(), order.end());
  std::vector<int32_t> rows;
  for (uint32_t blk : order)
    for (size_t r = b->ranges[blk].first; r < b->ranges[blk].second; ++r) rows.push_back(static_cast<int32_t>(r));
  return rows;
}

Stats Router::stats() const {
  std::shared_ptr<const Built> b = state();
  Stats s;
  s.indexed = b->indexed;
  if (!s.indexed) return s;
  s.n_docs = b->n_docs;
  s.n_blocks = b->n_blocks;
  s.ranges = b->ranges;
  s.total_terms = b->total_terms;
  s.avg_terms_per_block =
      round_decimals(static_cast<double>(b->total_terms) / static_cast<double>(b->n_blocks), 1);
  s.has_powers = b->has_powers;
  s.power_bins = b->power_bins;
  // kBytesPerTerm per stored term, plus one float per block and power bin when spectra exist.
  s.estimated_bytes = kBytesPerTerm * b->total_terms +
                      (b->has_powers ? b->n_blocks * b->power_bins * sizeof(float) : 0);
  return s;
}

}  // namespace vesk::wormhole
