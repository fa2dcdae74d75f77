// Block routing: the corpus rows cut into blocks of 256, each block summarised by its strongest
// terms (summed tf * idf, at most 200) and its mean power fingerprint; a query is routed to the rows
// of its best-scoring blocks, which the host lets BM25 score. Called by the `_wormhole` binding
// (the host, after the wave index is built and on its query road).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/aux_inputs.h"
#include "core/strmap.h"

namespace vesk::wormhole {

constexpr size_t kBlockSize = 256;
constexpr size_t kMinBlocks = 8;         // fewest blocks with which routing is on
constexpr long kTopBlocks = 16;          // blocks a route returns when the caller gives no count
constexpr size_t kBlockTermLimit = 200;  // most terms kept in one block's map
constexpr double kNormFloor = 1e-12;     // a fingerprint norm at or below it counts as zero
constexpr double kSpectralWeight = 0.5;  // weight of the block cosine in a block's score
constexpr size_t kBytesPerTerm = 80;     // flat memory estimate per stored term

struct Postings {
  std::string_view term;
  std::span<const int32_t> rows;
  std::span<const float> tfs;  // aligned with rows; at least as long
};

// A caller's spectra argument as it came: rows, and columns when it is two-dimensional.
struct Spectra {
  const float* data = nullptr;
  size_t rows = 0;
  std::optional<size_t> cols;
};

using TermMap = std::vector<std::pair<std::string, double>>;  // kept terms, in map order

// Every block's term map (n_blocks maps). Rows must not be negative; rows past the last block
// are passed over, and rows past the row count but inside the last block count there. Terms with
// an IDF (default 0.0) of 0 or below, or NaN, are skipped; a map of more than 200 terms keeps its
// 200 largest sums.
std::vector<TermMap> term_maps(size_t n_blocks, std::span<const Postings> postings,
                               aux::IdfLookup& idf);

// One published build; never changed once made.
struct Built {
  bool indexed = false;
  size_t n_docs = 0;
  size_t n_blocks = 0;
  std::vector<std::pair<size_t, size_t>> ranges;  // [start, end) rows of each block
  std::vector<TermMap> block_terms;
  StrMap term_id;                               // every kept term
  std::vector<std::vector<uint32_t>> blocks_of;  // by term id: blocks whose map holds it
  bool has_powers = false;
  std::vector<float> powers;  // n_blocks x power_bins: each block's mean spectrum
  size_t power_bins = 0;
  size_t total_terms = 0;
};

struct Stats {
  bool indexed = false;
  size_t n_docs = 0, n_blocks = 0, total_terms = 0, power_bins = 0;
  std::vector<std::pair<size_t, size_t>> ranges;
  double avg_terms_per_block = 0.0;  // to one decimal, halves to even
  bool has_powers = false;
  size_t estimated_bytes = 0;
};

using PowerQuery = std::function<std::optional<std::span<const float>>()>;

class Router {
 public:
  static Router& instance();
  Router();

  std::shared_ptr<const Built> state() const;
  // Spectra are used when present with n_docs rows (then they must be two-dimensional).
  void build(std::span<const Postings> postings, aux::IdfLookup& idf, size_t n_docs,
             std::optional<Spectra> spectra);
  // One score per block (term IDFs plus half the spectral cosine); empty while routing is off.
  std::vector<double> block_scores(std::span<const std::string_view> tokens, aux::IdfLookup& idf,
                                   const PowerQuery& power_query) const;
  // Rows of the best blocks (ascending, block by block); every row when the count covers all
  // blocks; nothing while off or for a count of 0 or below. top_blocks: none is kTopBlocks.
  std::vector<int32_t> route(std::span<const std::string_view> tokens, aux::IdfLookup& idf,
                             const PowerQuery& power_query, std::optional<long> top_blocks) const;
  Stats stats() const;

 private:
  std::vector<double> scores_of(const Built& b, std::span<const std::string_view> tokens,
                                aux::IdfLookup& idf, const PowerQuery& power_query) const;
  mutable std::mutex mu_;
  std::shared_ptr<const Built> state_;  // guarded by mu_
};

// value rounded to `decimals` places from its exact binary value, exact halves to even.
double round_decimals(double value, int decimals);

}  // namespace vesk::wormhole
