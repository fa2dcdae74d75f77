// The spatial candidate index: every corpus row's power fingerprint projected to 8 coordinates by a
// fixed Gaussian matrix, and a query answered with the rows nearest to its projected point (mixed
// with the IDF-weighted centroids of its terms). Called by the `_spatial` binding (the host, after
// the wave index is built and on its query road).
//
// The projection is NumPy's RandomState(42).randn(P, 8) stream (MT19937 seeded by init_genrand,
// 53-bit uniforms, Marsaglia's polar Gaussians), cast to float32 and scaled by 1/sqrt(8). Nearest
// rows come from an exact k-d tree, or from the hash grid when the tree is switched off.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/aux_inputs.h"
#include "core/strmap.h"

namespace vesk::spatial {

constexpr size_t kDims = 8;
constexpr long kSpatialK = 200;          // rows a query asks for when the caller gives no count
constexpr size_t kMinDocs = 50;          // fewest rows with which the index is built
constexpr size_t kCentroidSample = 500;  // postings (the first ones) that enter a term's centroid
constexpr float kCentroidMix = 0.5f;     // share of the token centroid in the query point
constexpr double kIdfFloor = 0.5;        // below it a term gets no centroid and no weight
constexpr uint32_t kSeed = 42;
constexpr size_t kBytesPerCoord = 4;

using Point = std::array<float, kDims>;

// MT19937 as NumPy's legacy RandomState drives it, with its Gaussian pairs.
class LegacyRandom {
 public:
  explicit LegacyRandom(uint32_t seed);
  uint32_t next_u32();
  double next_double();  // genrand_res53
  double gauss();        // polar method; the second of each pair is held back

 private:
  std::array<uint32_t, 624> mt_{};
  size_t pos_ = 624;
  bool has_gauss_ = false;
  double gauss_ = 0.0;
};

// P x 8 float32, row-major: randn(P, 8) of seed 42, cast to float32, times 1/sqrt(8) (in 64-bit),
// stored as float32.
std::vector<float> projection(size_t p);

// ---- the hash grid ----

// A spatial hash over n points of d float32 coordinates (not owned: the caller keeps them alive and
// unchanged). The first min(d, 4) coordinates are cut into cells; a query gathers the cells around
// the query's cell (3^h, then 5^h when those hold nothing) and ranks by the full distance.
class HashGrid {
 public:
  static constexpr size_t kMaxHashDims = 4;
  static constexpr double kMinCellSize = 1e-6;
  static constexpr int32_t kBadCell = INT32_MIN;  // NaN or out-of-range quotients
  using Key = std::array<int32_t, kMaxHashDims>;  // components past hash_dims are 0

  // cell_size: none derives it from the 5th..95th percentile spread of the hashed columns.
  HashGrid(const float* points, size_t n, size_t d, std::optional<double> cell_size);

  Key cell_key(const float* pos) const;
  void file(const float* points, size_t n);  // files rows 0..n-1 (construction does it once)
  struct QueryStats {
    size_t lookups = 0;  // keys looked up
    size_t passes = 0;   // 1, or 2 when the first gathered nothing
  };
  // At most k rows near pos: all gathered rows nearest first when k covers them, else the k
  // nearest (also nearest first). A negative k is 0.
  std::vector<int32_t> query(const float* pos, long k, QueryStats* stats = nullptr) const;

  size_t size() const { return filed_; }
  size_t n_cells() const { return keys_.size(); }
  size_t hash_dims() const { return hash_dims_; }
  size_t dims() const { return d_; }
  double cell_size() const { return cell_size_; }
  // Occupied cells in the order of their first filing, with their rows (ascending).
  const std::vector<Key>& keys() const { return keys_; }
  const std::vector<int32_t>& rows_of(size_t cell) const { return cells_[cell]; }

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  const float* points_;
  size_t n_, d_, hash_dims_;
  double cell_size_;
  std::unordered_map<Key, uint32_t, KeyHash> cell_of_;
  std::vector<Key> keys_;
  std::vector<std::vector<int32_t>> cells_;
  size_t filed_ = 0;
};

// ---- the k-d tree ----

// An exact nearest-neighbour tree over n points of kDims float32 coordinates (copied in).
class KdTree {
 public:
  KdTree(const float* points, size_t n);
  // The min(k, n) nearest rows, nearest first (squared distances in 64-bit); a negative k is 0.
  std::vector<int32_t> query(const float* pos, long k, std::vector<double>* dist2 = nullptr) const;
  size_t size() const { return n_; }

 private:
  struct Node {
    uint32_t begin, end;  // rows perm_[begin, end)
    int32_t left = -1, right = -1;
    Point lo{}, hi{};     // bounding box of the node's points
  };
  int32_t make(uint32_t begin, uint32_t end);
  std::vector<float> points_;  // n x kDims, in tree order (row perm_[i] at i)
  std::vector<uint32_t> perm_;
  std::vector<Node> nodes_;
  size_t n_;
};

// ---- the process-wide index ----

struct Postings {
  std::string_view term;
  std::span<const int32_t> rows;
};

enum class Backend { kKdTree, kHashGrid };

// One published build; never changed once made.
struct Built {
  size_t n_docs = 0;
  size_t p = 0;                  // power bins of the build
  std::vector<float> projection;  // p x 8
  std::vector<float> positions;   // n_docs x 8
  std::unique_ptr<KdTree> tree;
  std::unique_ptr<HashGrid> grid;  // over positions
  std::vector<std::string> terms;  // terms with a centroid, in postings order
  std::vector<Point> centroids;
  StrMap term_id;
};

struct State {
  size_t n_docs = 0;                    // rows given to the last build
  bool indexed = false;
  std::shared_ptr<const Built> built;   // the last build that indexed (kept while off)
};

struct Stats {
  bool indexed = false;
  size_t n_docs = 0;
  size_t n_term_centroids = 0;
  Backend backend = Backend::kKdTree;
  size_t hashgrid_cells = 0;
  double hashgrid_cell_size = 0.0;
};

class SpatialIndex {
 public:
  static SpatialIndex& instance();
  SpatialIndex();

  std::shared_ptr<const State> state() const;
  // spectra: n x p float32. idf is read with a default of 0.0. Postings rows must be below n.
  void build(const float* spectra, size_t n, size_t p, std::span<const Postings> postings,
             aux::IdfLookup& idf, Backend backend);
  // The IDF-weighted mean of the centroids of the distinct tokens (default IDF 1.0), or none.
  std::optional<Point> token_centroid(std::span<const std::string_view> tokens, aux::IdfLookup& idf) const;
  // Candidate rows; empty while off, and then query_power (asked for only when needed) is not
  // read. It must hold the build's p values (else std::length_error), checked before the count.
  // k: none is kSpatialK; 0 or below gives nothing.
  std::vector<int32_t> candidates(const std::function<std::span<const float>()>& query_power,
                                  std::span<const std::string_view> tokens, aux::IdfLookup& idf,
                                  std::optional<long> k) const;
  Stats stats() const;

 private:
  std::optional<Point> token_centroid(const Built& b, std::span<const std::string_view> tokens,
                                      aux::IdfLookup& idf) const;
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;  // guarded by mu_
};

}  // namespace vesk::spatial
