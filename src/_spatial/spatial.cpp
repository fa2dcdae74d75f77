// The spatial candidate index (spatial.h): the legacy Gaussian stream, the projection, the hash
// grid, the exact k-d tree and the process-wide index.
#include "src/_spatial/spatial.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <stdexcept>

namespace vesk::spatial {

namespace {

// A total order on floats with NaN after every number, for sorts and heaps (a NaN in a plain `<`
// comparator would break the sort's contract).
template <class F>
bool total_less(F a, F b) {
  // A NaN on the left is never less and a NaN on the right is greater than any number, so NaNs
  // sort after every number and two NaNs compare equal.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// (distance, row) ordered nearest first, ties by row.
template <class F>
bool nearer(const std::pair<F, int32_t>& a, const std::pair<F, int32_t>& b) {
  // Equal distances, including two NaNs, fall through to the row, so the order is strict and
  // total: (1.0, 7) comes before (1.0, 9).
  if (total_less(a.first, b.first)) return true;
  if (total_less(b.first, a.first)) return false;
  return a.second < b.second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The legacy generator

LegacyRandom::LegacyRandom(uint32_t seed) {
  // pos_ starts at 624, so the first next_u32 regenerates the whole state before any word is
  // returned.
  mt_[0] = seed;
  for (uint32_t i = 1; i < 624; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
}

uint32_t LegacyRandom::next_u32() {
  // All 624 words are regenerated at once when the buffer runs out; the indices wrap modulo 624,
  // so the last words read the front entries that were already updated.
  if (pos_ >= 624) {
    constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu, kMatrix = 0x9908b0dfu;
    for (size_t i = 0; i < 624; ++i) {
      uint32_t y = (mt_[i] & kUpper) | (mt_[(i + 1) % 624] & kLower);
      mt_[i] = mt_[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    pos_ = 0;
  }
  uint32_t y = mt_[pos_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

double LegacyRandom::next_double() {
  // Keeps 27 bits of the first draw and 26 of the second; a * 2^26 + b is a 53-bit integer, and
  // dividing by 2^53 gives a double in [0, 1). Each call uses two words.
  const uint32_t a = next_u32() >> 5, b = next_u32() >> 6;
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) / 9007199254740992.0;
}

// The value held back from the previous pair is returned first, so gaussians come out in pairs and
// keep the generator's stream order.
double LegacyRandom::gauss() {
  if (has_gauss_) {
    has_gauss_ = false;
    return gauss_;
  }
  double x1, x2, r2;
  // The pair is redrawn until it lies strictly inside the unit circle and is not the origin, where
  // log(r2) / r2 is undefined.
  do {
    x1 = 2.0 * next_double() - 1.0;
    x2 = 2.0 * next_double() - 1.0;
    r2 = x1 * x1 + x2 * x2;
  } while (r2 >= 1.0 || r2 == 0.0);
  const double f = std::sqrt(-2.0 * std::log(r2) / r2);
  gauss_ = f * x1;
  has_gauss_ = true;
  return f * x2;
}

std::vector<float> projection(size_t p) {
  // A fresh generator with the fixed seed on each call makes projection(p) deterministic, and
  // because the stream is drawn row-major, the first rows are the same for any p.
  LegacyRandom rng(kSeed);
  const double scale = 1.0 / std::sqrt(static_cast<double>(kDims));  // 0.35355339059327373
  std::vector<float> out(p * kDims);
  // Narrowed to float32 first, scaled in 64-bit, stored as float32.
  for (float& v : out) v = static_cast<float>(static_cast<double>(static_cast<float>(rng.gauss())) * scale);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The hash grid

size_t HashGrid::KeyHash::operator()(const Key& k) const {
  // Mixes all 4 key components, including the zero padding past hash_dims_; the final shift folds
  // the high bits into the low ones.
  uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (int32_t c : k) h = (h ^ static_cast<uint32_t>(c)) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<size_t>(h ^ (h >> 31));
}

HashGrid::HashGrid(const float* points, size_t n, size_t d, std::optional<double> cell_size)
    : points_(points), n_(n), d_(d), hash_dims_(std::min(d, kMaxHashDims)) {
  double size;
  if (cell_size) {
    size = *cell_size;
  } else {
    // Only a derived size needs points; an explicit cell_size is accepted with n == 0.
    if (n == 0) throw std::invalid_argument("_HashGrid: no points to derive a cell size from");
    // Linear interpolation between order statistics, as NumPy's percentile does.
    auto percentile = [&](const std::vector<double>& v, double pct) {
      // With 5 sorted values and pct 95: x = 4 * 0.95 = 3.8 and i = 3, giving v[3] + 0.8 * (v[4] -
      // v[3]). The guard returns the last value when x lands on it, as at pct 100.
      const double x = static_cast<double>(v.size() - 1) * pct / 100.0;
      const size_t i = static_cast<size_t>(std::floor(x));
      if (i + 1 >= v.size()) return v.back();
      return v[i] + (v[i + 1] - v[i]) * (x - static_cast<double>(i));
    };
    double spread_sum = 0.0;
    std::vector<double> col(n);
    for (size_t j = 0; j < hash_dims_; ++j) {
      for (size_t r = 0; r < n; ++r) col[r] = points[r * d + j];
      std::sort(col.begin(), col.end(), total_less<double>);
      spread_sum += percentile(col, 95.0) - percentile(col, 5.0);
    }
    // The mean 5th-to-95th percentile spread of the hashed columns, divided by 10: spreads of 2.0
    // and 4.0 give 0.3. With d == 0 the size is 0, which the floor below raises to kMinCellSize.
    size = hash_dims_ ? spread_sum / static_cast<double>(hash_dims_) / 10.0 : 0.0;
  }
  // The floor also catches a NaN size (from NaN points), which would put every point in one cell.
  cell_size_ = size >= kMinCellSize ? size : kMinCellSize;
  file(points, n);
}

HashGrid::Key HashGrid::cell_key(const float* pos) const {
  // Zero-initialised, so the components past hash_dims_ stay 0 and match the keys that query
  // builds.
  Key key{};
  const float size = static_cast<float>(cell_size_);
  for (size_t j = 0; j < hash_dims_; ++j) {
    // The division is in float32. Truncation makes cell 0 twice as wide as the others: with size
    // 0.2, the positions -0.18 and 0.18 both map to 0.
    const float q = pos[j] / size;
    // Truncation toward zero; what int32 cannot hold (NaN, beyond the range) is the bad cell.
    key[j] = (q >= -2147483648.0f && q < 2147483648.0f) ? static_cast<int32_t>(q) : kBadCell;
  }
  return key;
}

void HashGrid::file(const float* points, size_t n) {
  for (size_t r = 0; r < n; ++r) {
    Key key = cell_key(points + r * d_);
    // Ids are handed out in order of first appearance, which keeps keys_ and cells_ aligned with
    // cell_of_; rows enter each cell in ascending order because r only grows.
    auto [it, inserted] = cell_of_.try_emplace(key, static_cast<uint32_t>(keys_.size()));
    if (inserted) {
      keys_.push_back(key);
      cells_.emplace_back();
    }
    cells_[it->second].push_back(static_cast<int32_t>(r));
    ++filed_;
  }
}

std::vector<int32_t> HashGrid::query(const float* pos, long k, QueryStats* stats) const {
  const Key centre = cell_key(pos);
  std::vector<int32_t> gathered;
  size_t lookups = 0, passes = 0;
  // Pass 1 scans the 3^h block around the centre (81 keys for h = 4). Only when that block is
  // empty does pass 2 scan the 5^h block (625 keys), which re-reads the inner one. A point farther
  // away than that gets nothing.
  for (int reach = 1; reach <= 2 && gathered.empty(); ++reach) {
    ++passes;
    const int width = 2 * reach + 1;
    size_t combos = 1;
    for (size_t j = 0; j < hash_dims_; ++j) combos *= static_cast<size_t>(width);
    // c is read as h base-width digits, each turned into an offset in [-reach, reach]; for width
    // 3, c = 5 gives offsets +1, 0, -1, -1.
    for (size_t c = 0; c < combos; ++c) {
      Key key{};
      size_t rest = c;
      for (size_t j = 0; j < hash_dims_; ++j) {
        const int32_t off = static_cast<int32_t>(rest % width) - reach;
        rest /= width;
        // Neighbours wrap around as unsigned 32-bit: the bad cell's left neighbour is INT32_MAX.
        key[j] = static_cast<int32_t>(static_cast<uint32_t>(centre[j]) + static_cast<uint32_t>(off));
      }
      ++lookups;
      auto it = cell_of_.find(key);
      if (it != cell_of_.end()) {
        const auto& rows = cells_[it->second];
        gathered.insert(gathered.end(), rows.begin(), rows.end());
      }
    }
  }
  // Stats are written before the k check, so a call with k <= 0 still reports its lookups.
  if (stats) *stats = {lookups, passes};
  if (gathered.empty() || k <= 0) return {};
  std::sort(gathered.begin(), gathered.end());
  std::vector<std::pair<float, int32_t>> ranked;
  ranked.reserve(gathered.size());
  for (int32_t r : gathered) {
    const float* p = points_ + static_cast<size_t>(r) * d_;
    // The ranking uses all d_ coordinates, not only the hashed ones, summed in float32.
    float d2 = 0.0f;
    for (size_t j = 0; j < d_; ++j) {
      const float diff = p[j] - pos[j];
      d2 += diff * diff;
    }
    ranked.emplace_back(d2, r);
  }
  const size_t take = std::min(static_cast<size_t>(k), ranked.size());
  // Only the first take entries are ordered; nearer breaks equal distances by row and puts NaN
  // distances last.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take), ranked.end(),
                    nearer<float>);
  std::vector<int32_t> out(take);
  for (size_t i = 0; i < take; ++i) out[i] = ranked[i].second;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The k-d tree

KdTree::KdTree(const float* points, size_t n) : points_(points, points + n * kDims), perm_(n), n_(n) {
  // The permutation is set up even for n == 0; no node is made then, and query returns before it
  // reaches nodes_ because want is 0.
  std::iota(perm_.begin(), perm_.end(), 0u);
  if (n == 0) return;
  // make reads points_ through perm_ using input row numbers, so the copy must still be in input
  // order here; only afterwards is it replaced by the tree-ordered one.
  make(0, static_cast<uint32_t>(n));
  // Points in tree order, so a leaf's points are contiguous.
  std::vector<float> ordered(n * kDims);
  for (size_t i = 0; i < n; ++i)
    std::copy_n(points + static_cast<size_t>(perm_[i]) * kDims, kDims, ordered.begin() + i * kDims);
  points_.swap(ordered);
}

int32_t KdTree::make(uint32_t begin, uint32_t end) {
  constexpr uint32_t kLeaf = 32;  // points scanned flat; larger leaves suit k in the hundreds
  const int32_t id = static_cast<int32_t>(nodes_.size());
  Node node{begin, end};
  // The box starts empty (+inf, -inf). NaN coordinates leave it unchanged, since std::min and
  // std::max return their first argument when the comparison is false.
  node.lo.fill(std::numeric_limits<float>::infinity());
  node.hi.fill(-std::numeric_limits<float>::infinity());
  for (uint32_t i = begin; i < end; ++i)
    for (size_t j = 0; j < kDims; ++j) {
      const float v = points_[perm_[i] * kDims + j];
      node.lo[j] = std::min(node.lo[j], v);
      node.hi[j] = std::max(node.hi[j], v);
    }
  // The node is pushed before its children, so ids are in pre-order and the root is 0. The
  // children are linked through nodes_[id] afterwards, because the recursive push_backs may
  // reallocate nodes_.
  nodes_.push_back(node);
  if (end - begin <= kLeaf) return id;
  size_t dim = 0;
  float best_spread = -1.0f;
  // Splits along the widest side of the box; on a tie the strict comparison keeps the lower
  // dimension.
  for (size_t j = 0; j < kDims; ++j)
    if (node.hi[j] - node.lo[j] > best_spread) {
      best_spread = node.hi[j] - node.lo[j];
      dim = j;
    }
  // A range of equal points stays a leaf whatever its size, so a leaf can hold more than 32
  // points.
  if (!(best_spread > 0.0f)) return id;  // all points equal (or NaN): a leaf
  // nth_element puts the median by that coordinate at mid: 100 points split into 50 and 50, then
  // each 50 into leaves of 25 and 25.
  const uint32_t mid = begin + (end - begin) / 2;
  std::nth_element(perm_.begin() + begin, perm_.begin() + mid, perm_.begin() + end,
                   [&](uint32_t a, uint32_t b) {
                     return total_less(points_[a * kDims + dim], points_[b * kDims + dim]);
                   });
  const int32_t left = make(begin, mid);
  const int32_t right = make(mid, end);
  nodes_[id].left = left;
  nodes_[id].right = right;
  return id;
}

std::vector<int32_t> KdTree::query(const float* pos, long k, std::vector<double>* dist2) const {
  // k = 500 over 300 points asks for 300.
  const size_t want = k <= 0 ? 0 : std::min(static_cast<size_t>(k), n_);
  if (want == 0) {
    if (dist2) dist2->clear();
    return {};
  }
  // Squared distance from pos to a node's box: a lower bound for every point inside it.
  auto box_dist = [&](const Node& node) {
    double d2 = 0.0;
    for (size_t j = 0; j < kDims; ++j) {
      const double q = pos[j];
      const double out = q < node.lo[j] ? node.lo[j] - q : q > node.hi[j] ? q - node.hi[j] : 0.0;
      d2 += out * out;
    }
    return d2;
  };
  // Max-heap of the best `want` so far, as (squared distance, tree position); NaN counts as
  // infinitely far.
  std::vector<std::pair<double, uint32_t>> heap;
  heap.reserve(want);
  // Until the heap holds want entries, every branch is worth visiting.
  auto worst = [&] { return heap.size() < want ? std::numeric_limits<double>::infinity() : heap.front().first; };
  auto consider = [&](uint32_t i) {
    const float* p = points_.data() + static_cast<size_t>(i) * kDims;
    double d2 = 0.0;
    for (size_t j = 0; j < kDims; ++j) {
      const double diff = static_cast<double>(p[j]) - static_cast<double>(pos[j]);
      d2 += diff * diff;
    }
    // A NaN distance counts as infinity, which keeps the heap order valid; such a point is still
    // returned when fewer than want finite ones exist.
    if (std::isnan(d2)) d2 = std::numeric_limits<double>::infinity();
    std::pair<double, uint32_t> item(d2, i);
    if (heap.size() < want) {
      heap.push_back(item);
      std::push_heap(heap.begin(), heap.end());
    } else if (item < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = item;
      std::push_heap(heap.begin(), heap.end());
    }
  };
  auto visit = [&](auto&& self, int32_t id, double bound) -> void {
    // Prunes only when the heap is full and the box is strictly farther than the worst kept point;
    // an equal bound is still explored, since its points may win the position tie-break.
    if (heap.size() == want && bound > heap.front().first) return;
    const Node& node = nodes_[static_cast<size_t>(id)];
    if (node.left < 0) {
      for (uint32_t i = node.begin; i < node.end; ++i) consider(i);
      return;
    }
    const double dl = box_dist(nodes_[static_cast<size_t>(node.left)]);
    const double dr = box_dist(nodes_[static_cast<size_t>(node.right)]);
    // The nearer child goes first so the heap tightens early; an equal bound goes left.
    const bool left_first = !(dr < dl);
    self(self, left_first ? node.left : node.right, left_first ? dl : dr);
    const double far = left_first ? dr : dl;
    // worst() is read again after the first subtree, which may have shrunk it enough to skip the
    // far one.
    if (far <= worst()) self(self, left_first ? node.right : node.left, far);
  };
  visit(visit, 0, 0.0);
  // sort_heap leaves the pairs in ascending order; perm_ maps tree positions back to input rows.
  std::sort_heap(heap.begin(), heap.end());
  std::vector<int32_t> out(heap.size());
  if (dist2) dist2->resize(heap.size());
  for (size_t i = 0; i < heap.size(); ++i) {
    out[i] = static_cast<int32_t>(perm_[heap[i].second]);
    if (dist2) (*dist2)[i] = heap[i].first;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The process-wide index

SpatialIndex::SpatialIndex() : state_(std::make_shared<State>()) {}

// Never destroyed: the host may still hold views of its positions while the process exits.
SpatialIndex& SpatialIndex::instance() {
  static SpatialIndex* index = new SpatialIndex;
  return *index;
}

std::shared_ptr<const State> SpatialIndex::state() const {
  // Only the pointer copy is taken under the lock; the caller's shared_ptr keeps that state alive
  // even after a later build replaces it.
  std::lock_guard lock(mu_);
  return state_;
}

void SpatialIndex::build(const float* spectra, size_t n, size_t p, std::span<const Postings> postings,
                         aux::IdfLookup& idf, Backend backend) {
  // The new state is prepared without the lock and published at the end in one assignment, so
  // readers see the whole old build or the whole new one.
  auto next = std::make_shared<State>();
  next->n_docs = n;
  if (n < kMinDocs) {
    // With fewer than kMinDocs rows, indexed stays false and candidates returns nothing, but the
    // earlier build is carried over.
    next->built = state()->built;  // kept, unused, until a build indexes again
  } else {
    auto b = std::make_shared<Built>();
    b->n_docs = n;
    b->p = p;
    b->projection = projection(p);
    b->positions.assign(n * kDims, 0.0f);
    // Each position is the row's spectrum times the p x 8 projection: out[j] = sum over q of
    // spectra[r][q] * projection[q][j].
    for (size_t r = 0; r < n; ++r) {
      float* out = b->positions.data() + r * kDims;
      for (size_t q = 0; q < p; ++q) {
        const float s = spectra[r * p + q];
        for (size_t j = 0; j < kDims; ++j) out[j] += s * b->projection[q * kDims + j];
      }
    }
    for (const Postings& term : postings) {
      if (term.rows.empty()) continue;
      // The default of 0.0 puts a term missing from the IDF table below kIdfFloor, so it gets no
      // centroid.
      if (idf.get(term.term, 0.0) < kIdfFloor) continue;
      // The centroid is the mean position of at most the first 500 posting rows; later rows are
      // neither read nor checked.
      const size_t take = std::min(term.rows.size(), kCentroidSample);
      Point sum{};
      for (size_t i = 0; i < take; ++i) {
        aux::check_row(term.rows[i], n, "build_spatial_index: postings");
        const float* pos = b->positions.data() + static_cast<size_t>(term.rows[i]) * kDims;
        for (size_t j = 0; j < kDims; ++j) sum[j] += pos[j];
      }
      for (float& v : sum) v /= static_cast<float>(take);
      bool inserted;
      // A term repeated in postings keeps its first id and its slot in terms, and the later
      // centroid overwrites the earlier one.
      const uint32_t id = b->term_id.insert(term.term, static_cast<uint32_t>(b->terms.size()), &inserted);
      if (inserted) {
        b->terms.emplace_back(term.term);
        b->centroids.push_back(sum);
      } else {
        b->centroids[id] = sum;
      }
    }
    // The tree copies the positions, while the grid points into b->positions, which lives in the
    // same Built.
    if (backend == Backend::kKdTree) b->tree = std::make_unique<KdTree>(b->positions.data(), n);
    else b->grid = std::make_unique<HashGrid>(b->positions.data(), n, kDims, std::nullopt);
    next->built = std::move(b);
    next->indexed = true;
  }
  std::lock_guard lock(mu_);
  state_ = std::move(next);
}

std::optional<Point> SpatialIndex::token_centroid(const Built& b, std::span<const std::string_view> tokens,
                                                  aux::IdfLookup& idf) const {
  std::vector<std::pair<float, uint32_t>> used;
  // A repeated token counts once.
  for (std::string_view t : aux::distinct(tokens)) {
    const uint32_t id = b.term_id.find(t);
    if (id == StrMap::kMissing) continue;
    // Here an unknown IDF defaults to 1.0, but only terms that got a centroid in build reach this
    // line.
    const double w = idf.get(t, 1.0);
    if (w < kIdfFloor) continue;
    used.emplace_back(static_cast<float>(w), id);
  }
  if (used.empty()) return std::nullopt;
  float total = 0.0f;
  for (const auto& u : used) total += u.first;
  Point out{};
  for (const auto& [w, id] : used) {
    // The weights sum to 1: IDFs of 2 and 6 give 0.25 and 0.75 of the two centroids.
    const float weight = w / total;
    for (size_t j = 0; j < kDims; ++j) out[j] += weight * b.centroids[id][j];
  }
  return out;
}

std::optional<Point> SpatialIndex::token_centroid(std::span<const std::string_view> tokens,
                                                  aux::IdfLookup& idf) const {
  std::shared_ptr<const State> s = state();
  // Uses the last build that indexed, even while the index is off.
  if (!s->built) return std::nullopt;
  return token_centroid(*s->built, tokens, idf);
}

std::vector<int32_t> SpatialIndex::candidates(const std::function<std::span<const float>()>& power_of,
                                              std::span<const std::string_view> tokens,
                                              aux::IdfLookup& idf, std::optional<long> k) const {
  std::shared_ptr<const State> s = state();
  // This check comes before power_of(), so the query power is not computed while the index is off.
  if (!s->indexed || !s->built) return {};
  const Built& b = *s->built;
  const long want = k.value_or(kSpatialK);
  const std::span<const float> query_power = power_of();
  // The size is checked before k, so a mismatched query throws even when k <= 0.
  if (query_power.size() != b.p)
    throw std::length_error("spatial_candidates: query_power holds " + std::to_string(query_power.size()) +
                            " values, the index was built with " + std::to_string(b.p));
  Point point{};
  for (size_t q = 0; q < b.p; ++q)
    for (size_t j = 0; j < kDims; ++j) point[j] += query_power[q] * b.projection[q * kDims + j];
  // A centroid moves the point halfway towards it (kCentroidMix 0.5); without one, the projected
  // point is used as it is.
  if (std::optional<Point> centroid = token_centroid(b, tokens, idf))
    for (size_t j = 0; j < kDims; ++j)
      point[j] = (1.0f - kCentroidMix) * point[j] + kCentroidMix * (*centroid)[j];
  // The count is capped at the build's rows: k 200 on 120 rows asks for 120.
  const long kk = std::min<long>(want, static_cast<long>(b.n_docs));
  if (kk <= 0) return {};
  return b.tree ? b.tree->query(point.data(), kk) : b.grid->query(point.data(), kk);
}

Stats SpatialIndex::stats() const {
  std::shared_ptr<const State> s = state();
  Stats out;
  out.indexed = s->indexed && s->built;
  if (!out.indexed) return out;
  out.n_docs = s->n_docs;
  out.n_term_centroids = s->built->terms.size();
  out.backend = s->built->tree ? Backend::kKdTree : Backend::kHashGrid;
  // The grid fields stay 0 for a k-d tree build.
  if (s->built->grid) {
    out.hashgrid_cells = s->built->grid->n_cells();
    out.hashgrid_cell_size = s->built->grid->cell_size();
  }
  return out;
}

}  // namespace vesk::spatial
