// The multi-ray retrieval engine: anchor build, proximity pass, fusion and statistics.
// Called through the `ray_probe` binding; the lexical engine is reached through a `Lexicon`.
#include "src/ray_probe/ray_probe.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <immintrin.h>
#include <unistd.h>

#include "src/_engine/engine.h"
#include "core/md5.h"
#include "core/section_file.h"
#include "core/threads.h"
#include "core/text.h"

namespace vesk::ray_probe {
namespace {

double steady_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// A total order on scores: NaN below everything, so sorts and selections stay well defined.
inline bool score_greater(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// e^x for x <= 0 in float32, branch-free so the loop below vectorises (Cephes expf: range
// reduction by ln 2, degree-6 polynomial; about 1 ulp, as NumPy's own float32 exp).
inline float exp_neg(float x) {
  x = std::max(x, -87.0f);
  float n = std::nearbyint(x * 1.44269504088896341f);
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

struct QueryPoint {
  float x, y, z, idf;  // the query stem's point and IDF
};

// Every anchor stem's summed contribution over the query stems: the portable loop.
void stem_weights_scalar(const Tables& t, const std::vector<QueryPoint>& q, float decay,
                         size_t from, float* out) {
  for (size_t i = from; i < t.stem_idf.size(); ++i) {
    float total = 0;
    for (const QueryPoint& p : q) {
      float dx = t.stem_x[i] - p.x, dy = t.stem_y[i] - p.y, dz = t.stem_z[i] - p.z;
      float d = std::sqrt(dx * dx + dy * dy + dz * dz);
      total += (t.stem_idf[i] * p.idf) * exp_neg(-d * decay);
    }
    out[i] = total;
  }
}

// The hot loop in AVX2: 8 anchor stems at a time, the exponential as exp_neg above.
[[gnu::target("avx2,fma")]] size_t stem_weights_avx2(const Tables& t,
                                                      const std::vector<QueryPoint>& q,
                                                      float decay, float* out) {
  size_t n = t.stem_idf.size() / 8 * 8;
  const __m256 log2e = _mm256_set1_ps(1.44269504088896341f), c1 = _mm256_set1_ps(0.693359375f),
               c2 = _mm256_set1_ps(-2.12194440e-4f), lo = _mm256_set1_ps(-87.0f),
               one = _mm256_set1_ps(1.0f), vdecay = _mm256_set1_ps(decay),
               sign = _mm256_set1_ps(-0.0f);
  const __m256 p0 = _mm256_set1_ps(1.9875691500e-4f), p1 = _mm256_set1_ps(1.3981999507e-3f),
               p2 = _mm256_set1_ps(8.3334519073e-3f), p3 = _mm256_set1_ps(4.1665795894e-2f),
               p4 = _mm256_set1_ps(1.6666665459e-1f), p5 = _mm256_set1_ps(5.0000001201e-1f);
  for (size_t i = 0; i < n; i += 8) {
    __m256 x = _mm256_loadu_ps(&t.stem_x[i]), y = _mm256_loadu_ps(&t.stem_y[i]),
           z = _mm256_loadu_ps(&t.stem_z[i]), idf = _mm256_loadu_ps(&t.stem_idf[i]);
    __m256 total = _mm256_setzero_ps();
    for (const QueryPoint& p : q) {
      __m256 dx = _mm256_sub_ps(x, _mm256_set1_ps(p.x)), dy = _mm256_sub_ps(y, _mm256_set1_ps(p.y)),
             dz = _mm256_sub_ps(z, _mm256_set1_ps(p.z));
      // the same rounding steps as the scalar loop: no fused multiply-add in the distance
      __m256 d2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)),
                                _mm256_mul_ps(dz, dz));
      __m256 e = _mm256_xor_ps(_mm256_mul_ps(_mm256_sqrt_ps(d2), vdecay), sign);
      e = _mm256_max_ps(e, lo);
      __m256 k = _mm256_round_ps(_mm256_mul_ps(e, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      __m256 r = _mm256_sub_ps(e, _mm256_mul_ps(k, c1));
      r = _mm256_sub_ps(r, _mm256_mul_ps(k, c2));
      __m256 poly = _mm256_fmadd_ps(p0, r, p1);
      poly = _mm256_fmadd_ps(poly, r, p2);
      poly = _mm256_fmadd_ps(poly, r, p3);
      poly = _mm256_fmadd_ps(poly, r, p4);
      poly = _mm256_fmadd_ps(poly, r, p5);
      poly = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(poly, r), r, r), one);
      __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
      __m256 ex = _mm256_mul_ps(poly, _mm256_castsi256_ps(bits));
      total = _mm256_add_ps(total, _mm256_mul_ps(_mm256_mul_ps(idf, _mm256_set1_ps(p.idf)), ex));
    }
    _mm256_storeu_ps(out + i, total);
  }
  return n;
}

// Totals of eight consecutive documents from the column-major slot table: per slot one gather of
// eight weights, added in float64 in slot order (the order of the scalar sum; padding adds 0).
[[gnu::target("avx2")]] void slot_totals_avx2(const int32_t* slots, size_t stride, size_t width,
                                               const float* w, double* out8) {
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  for (size_t j = 0; j < width; ++j) {
    __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + j * stride));
    __m256 g = _mm256_i32gather_ps(w, idx, 4);
    lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(g)));
    hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(g, 1)));
  }
  _mm256_storeu_pd(out8, lo);
  _mm256_storeu_pd(out8 + 4, hi);
}

void stem_weights(const Tables& t, const std::vector<QueryPoint>& q, float decay, float* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  size_t done = avx2 ? stem_weights_avx2(t, q, decay, out) : 0;
  stem_weights_scalar(t, q, decay, done, out);
}

// Python's slice [:n] of a list of size items.
size_t slice_len(long n, size_t size) {
  if (n >= 0) return std::min(static_cast<size_t>(n), size);
  size_t cut = static_cast<size_t>(-(n + 1)) + 1;
  return cut >= size ? 0 : size - cut;
}

// Positions of distinct strings in the order first met, in open addressing over views whose
// storage outlives the index: a query's few thousand ids cost no allocation each.
class ViewIndex {
 public:
  explicit ViewIndex(size_t most)
      : mask_(std::bit_ceil(std::max<size_t>(16, 2 * most)) - 1), slots_(mask_ + 1, kEmpty) {
    keys_.reserve(most);
  }
  // key's position, and whether it is new (then it takes the next position). At most `most` keys.
  std::pair<uint32_t, bool> add(std::string_view key) {
    for (size_t i = std::hash<std::string_view>{}(key) & mask_;; i = (i + 1) & mask_) {
      uint32_t& slot = slots_[i];
      if (slot == kEmpty) {
        slot = static_cast<uint32_t>(keys_.size());
        keys_.push_back(key);
        return {slot, true};
      }
      if (keys_[slot] == key) return {slot, false};
    }
  }
  size_t size() const { return keys_.size(); }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  size_t mask_;
  std::vector<uint32_t> slots_;
  std::vector<std::string_view> keys_;
};

// doc_id -> score, first position, last score: a dict filled in hit order. The ids are views
// into the hits or the tables, which outlive the map.
struct ScoreMap {
  explicit ScoreMap(size_t most) : at(most) { items.reserve(most); }
  std::vector<std::pair<std::string_view, double>> items;
  ViewIndex at;
  void put(std::string_view id, double score) {
    auto [pos, fresh] = at.add(id);
    if (fresh)
      items.emplace_back(id, score);
    else
      items[pos].second = score;
  }
  std::vector<double> normalized() const {
    std::vector<double> v;
    v.reserve(items.size());
    for (const auto& [id, s] : items) v.push_back(s);
    return normalize(v);
  }
  double sum() const {
    double s = 0;
    for (const auto& [id, v] : items) s += v;
    return s;
  }
};

ScoreMap by_id(const std::vector<Hit>& hits) {
  ScoreMap m(hits.size());
  for (const Hit& h : hits) m.put(h.doc_id, h.score);
  return m;
}

class EngineLexicon final : public Lexicon {
 public:
  bool idf_empty() override { return engine().n_terms() == 0; }
  std::vector<std::pair<std::string, double>> idf_items() override { return engine().idf_items(); }
  std::optional<double> idf(const std::string& stem) override { return engine().idf(stem); }
  std::vector<std::string> tokenize(const std::string& text) override {
    thread_local engine::Tokenizer tok;
    return tok.tokenize(text);
  }
  bool is_stop(const std::string& stem) override { return engine::is_stop(stem); }
  bool concurrent() const override { return true; }
  bool engine_tokenizer() const override { return true; }
  std::vector<Hit> retrieve(const std::string& query, long top_k) override {
    return convert(engine().retrieve(query, top_k));
  }
  std::vector<Hit> keyword_search(const std::string& query, long limit) override {
    return convert(engine().keyword_search(query, limit));
  }

 private:
  static engine::Engine& engine() { return engine::Engine::instance(); }
  static std::vector<Hit> convert(std::vector<engine::Hit> hits) {
    std::vector<Hit> out;
    out.reserve(hits.size());
    for (auto& h : hits) out.push_back({std::move(h.doc_id), h.score});
    return out;
  }
};

LastQuery rounded(const LastQuery& q) {
  LastQuery r = q;
  for (double* v : {&r.bvh_ms, &r.bm25_ms, &r.keyword_ms, &r.fusion_ms, &r.total_ms})
    *v = round_half_even(*v, 2);
  for (double* v : {&r.bvh_pct, &r.bm25_pct, &r.keyword_pct}) *v = round_half_even(*v, 1);
  return r;
}

// The column-major slot table when documents hold few anchors each (padding stays small).
void build_slots(Tables& t) {
  size_t n_docs = t.n_docs(), width = 0;
  for (size_t d = 0; d < n_docs; ++d) width = std::max<size_t>(width, t.doc_first[d + 1] - t.doc_first[d]);
  if (width == 0 || width > kMaxSlots) return;
  int32_t pad = static_cast<int32_t>(t.stem_idf.size());
  t.width = width;
  t.slots.assign(width * n_docs, pad);
  for (size_t d = 0; d < n_docs; ++d)
    for (uint32_t a = t.doc_first[d], j = 0; a < t.doc_first[d + 1]; ++a, ++j)
      t.slots[j * n_docs + d] = t.anchor_stem[a];
}

}  // namespace

std::unique_ptr<Lexicon> engine_lexicon() { return std::make_unique<EngineLexicon>(); }

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value, ties to even, as Python's round() does.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

std::array<float, 3> stem_to_pos(const std::string& stem, double idf) {
  std::string hex = md5_hex(stem);
  float spread = static_cast<float>(std::sqrt(1.0 + idf));
  std::array<float, 3> p;
  for (int i = 0; i < 3; ++i) {
    float base = static_cast<float>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16) / 255.0);
    p[i] = base * spread;
  }
  return p;
}

std::vector<double> normalize(const std::vector<double>& scores) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : scores)
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  if (lo > hi) lo = hi = 0;  // no finite value
  double spread = hi - lo;
  std::vector<double> out;
  out.reserve(scores.size());
  for (double v : scores) {
    if (std::isnan(v) || v == -std::numeric_limits<double>::infinity())
      out.push_back(0.0);
    else if (std::isinf(v) || spread < kFlatSpread)
      out.push_back(1.0);
    else
      out.push_back((v - lo) / spread);
  }
  return out;
}

std::vector<std::pair<int32_t, double>> bvh_query(const Tables& t,
                                                  const std::vector<std::string>& stems,
                                                  const std::vector<double>& idfs, long top_k,
                                                  double decay,
                                                  const std::function<void()>& meanwhile) {
  std::vector<std::pair<int32_t, double>> out;
  if (stems.empty()) {
    if (meanwhile) meanwhile();
    return out;
  }
  size_t n_docs = t.n_docs();
  std::vector<QueryPoint> q;
  for (size_t s = 0; s < stems.size(); ++s) {
    auto pos = stem_to_pos(stems[s], idfs[s]);
    q.push_back({pos[0], pos[1], pos[2], static_cast<float>(idfs[s])});
  }
  thread_local std::vector<float> w;  // reused: no fresh pages per query
  w.resize(t.stem_idf.size() + 1);
  w.back() = 0;  // the padding slots' stem
  stem_weights(t, q, static_cast<float>(decay), w.data());
  // Every anchor once: a document's total is the sum of its anchor stems' weights, taken at once
  // by the selection, so no per-document array is written and read back.
  const int32_t* stem = t.anchor_stem.data();
  const uint32_t* first = t.doc_first.data();
  const float* wp = w.data();  // w is this thread's: helpers read it through wp
  auto total_of = [&](size_t d) {
    double tot = 0;
    for (uint32_t a = first[d]; a < first[d + 1]; ++a) tot += wp[stem[a]];
    return tot;
  };
  // Totals of documents [d, d + 8) into out8: eight at a time from the slot table when it exists.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  auto block = [&](size_t d, double* out8) {
    if (avx2 && !t.slots.empty() && d + 8 <= n_docs)
      slot_totals_avx2(t.slots.data() + d, n_docs, t.width, wp, out8);
    else
      for (size_t i = 0; i < 8 && d + i < n_docs; ++i) out8[i] = total_of(d + i);
  };
  // A negative top_k drops that many from the end of the selection, as a slice stop does.
  if (top_k < 0) top_k = static_cast<long>(text::head_length(n_docs, top_k));
  if (static_cast<size_t>(top_k) >= n_docs) {
    if (meanwhile) meanwhile();
    double tot8[8];
    for (size_t d = 0; d < n_docs; d += 8) {
      block(d, tot8);
      for (size_t i = 0; i < 8 && d + i < n_docs; ++i)
        if (tot8[i] != 0.0) out.emplace_back(static_cast<int32_t>(d + i), tot8[i]);
    }
    return out;
  }
  // Bounded min-heap of the best top_k (total, index); ties go to the lower index.
  using Entry = std::pair<double, int32_t>;
  auto better = [](const Entry& a, const Entry& b) {  // as the heap comparator: the worst on top
    if (score_greater(a.first, b.first)) return true;
    if (score_greater(b.first, a.first)) return false;
    return a.second < b.second;
  };
  size_t k = static_cast<size_t>(top_k);
  // The best k of documents [from, to), as a heap.
  // Adds documents [from, to), above every index the heap holds, to the best k kept in heap.
  auto select = [&](std::vector<Entry>& heap, size_t from, size_t to) {
    heap.reserve(k + 1);
    double floor = heap.size() == k ? heap.front().first : 0;  // the worst kept once full
    double sums[8];
    for (size_t d = from; d < to && k > 0; ++d) {
      if ((d - from) % 8 == 0) block(d, sums);
      Entry e{sums[(d - from) % 8], static_cast<int32_t>(d)};
      bool full = heap.size() == k;
      // Ascending indices: a total equal to the worst kept never wins its tie; NaN never enters.
      if (full && !std::isnan(floor) && !(e.first > floor)) continue;
      if (!full) {
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end(), better);
      } else if (better(e, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.back() = e;
        std::push_heap(heap.begin(), heap.end(), better);
      }
      if (heap.size() == k) floor = heap.front().first;
    }
  };
  // Large tables are scored on a few threads joined before the call returns, taking chunks of
  // documents in turn, so that the calling thread can first do `meanwhile` (the fused query's
  // lexical signals) and then take what chunks are left. Each thread meets its chunks in
  // ascending order; the best k of the threads' best k are the best k of all, since the order
  // (total, then index) is total.
  size_t threads = std::min<size_t>({kProximityThreads, core::usable_cpus(),
                                     t.n_anchors() / kAnchorsPerThread});
  std::vector<Entry> heap;
  if (threads <= 1) {
    if (meanwhile) meanwhile();
    select(heap, 0, n_docs);
  } else {
    const size_t chunks = (n_docs + kChunkDocs - 1) / kChunkDocs;
    std::atomic<size_t> next{0};
    std::vector<std::vector<Entry>> found(threads);
    core::run_parts(threads, [&](size_t p) {
      if (p == 0 && meanwhile) meanwhile();
      for (size_t c; (c = next.fetch_add(1)) < chunks;)
        select(found[p], c * kChunkDocs, std::min(n_docs, (c + 1) * kChunkDocs));
    });
    for (auto& f : found) heap.insert(heap.end(), f.begin(), f.end());
    std::make_heap(heap.begin(), heap.end(), better);
    while (heap.size() > k) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.pop_back();
    }
  }
  std::sort_heap(heap.begin(), heap.end(), better);  // best first
  for (const auto& [tot, i] : heap)
    if (tot > 0) out.emplace_back(i, tot);
  return out;
}

std::vector<std::string> query_stems(const std::vector<std::string>& tokens, Lexicon& lex) {
  std::vector<std::string> distinct;
  std::unordered_map<std::string, bool> seen;
  for (const auto& t : tokens)
    if (seen.try_emplace(t, true).second) distinct.push_back(t);
  std::vector<std::string> out;
  for (const auto& t : distinct)
    if (code_points(t) >= 2 && !lex.is_stop(t)) out.push_back(t);
  if (out.empty())
    out.assign(distinct.begin(), distinct.begin() + std::min(distinct.size(), kFallbackStems));
  return out;
}

RayProbe::RayProbe(Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_ms)) {}

std::optional<std::string> RayProbe::build_index(const std::vector<Doc>& docs,
                                                 const Options& options, Lexicon& lex) {
  struct Rows final : engine::RowsView {
    explicit Rows(const std::vector<Doc>& docs) : docs(docs) {}
    size_t size() const override { return docs.size(); }
    std::string_view doc_id(size_t d) const override { return docs[d].doc_id; }
    std::string_view title(size_t d) const override { return docs[d].title; }
    std::string_view text(size_t d) const override { return docs[d].text; }
    const std::vector<Doc>& docs;
  };
  return build_index(Rows(docs), options, lex);
}

std::optional<std::string> RayProbe::build_index(const engine::RowsView& corpus,
                                                 const Options& options, Lexicon& lex) {
  double t0 = clock_();
  if (lex.idf_empty()) {
    std::lock_guard lock(mu_);
    enabled_ = false;
    return "  RT BVH: skipped (BM25 index not ready yet)";
  }
  {
    std::lock_guard lock(mu_);
    n_docs_ = static_cast<int64_t>(corpus.size());
  }
  std::unordered_map<std::string, double> qualified;
  for (auto& [stem, idf] : lex.idf_items())
    if (idf >= options.min_idf) qualified.emplace(std::move(stem), idf);
  auto disable = [&] {
    std::lock_guard lock(mu_);
    enabled_ = false;
    return std::nullopt;
  };
  if (qualified.empty()) return disable();

  // Each document's kept (stem, IDF) pairs; documents are independent, so a lexicon that may be
  // called from several threads has them chosen in parallel over contiguous ranges.
  using Picked = std::vector<std::pair<const std::string*, double>>;
  std::vector<Picked> picked(corpus.size());
  auto pick_range = [&](size_t from, size_t to) {
    std::unordered_map<std::string_view, bool> in_doc;
    std::string joined;
    for (size_t d = from; d < to; ++d) {
      joined.assign(corpus.title(d)).append(" ").append(corpus.text(d));
      std::vector<std::string> tokens = lex.tokenize(std::string(text::strip(joined)));
      Picked& mine = picked[d];
      in_doc.clear();
      for (const auto& tok : tokens) {
        auto q = qualified.find(tok);
        if (q == qualified.end() || !in_doc.try_emplace(q->first, true).second) continue;
        mine.emplace_back(&q->first, q->second);
      }
      std::stable_sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
        return score_greater(a.second, b.second);
      });
      mine.resize(slice_len(options.anchors_per_doc, mine.size()));
      mine.shrink_to_fit();
    }
  };
  size_t n_threads = lex.concurrent() ? std::min<size_t>(core::usable_cpus(), 16) : 1;
  n_threads = std::max<size_t>(1, std::min(n_threads, corpus.size() / 256));
  if (lex.engine_tokenizer()) {
    // The engine's tokenizer: texts cut by the engine's word scanner, each distinct word of a
    // thread's rows looked up once among the qualified stems (the same stems, in the same order,
    // as the tokenizer's lists give them).
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<const std::string*> q_name;
    std::vector<double> q_idf;
    std::unordered_map<std::string_view, uint32_t> q_code;
    for (const auto& [stem, idf] : qualified) {
      q_code.emplace(stem, static_cast<uint32_t>(q_name.size()));
      q_name.push_back(&stem);
      q_idf.push_back(idf);
    }
    std::vector<std::string_view> texts;
    texts.reserve(2 * corpus.size());
    for (size_t d = 0; d < corpus.size(); ++d) {
      texts.push_back(corpus.title(d));
      texts.push_back(corpus.text(d));
    }
    // per part: the last document (+ 1) in which each qualified stem was taken
    std::vector<std::vector<uint32_t>> taken(n_threads);
    engine::cut_rows(
        texts, 2, static_cast<unsigned>(n_threads),
        [&](std::string_view stem) {
          auto it = q_code.find(stem);
          return it == q_code.end() ? kNone : it->second;
        },
        [&](size_t part, size_t d, std::span<const uint32_t> codes) {
          std::vector<uint32_t>& last = taken[part];
          if (last.empty()) last.assign(q_name.size(), 0);
          Picked& mine = picked[d];
          for (uint32_t c : codes) {
            if (c == kNone || last[c] == d + 1) continue;
            last[c] = static_cast<uint32_t>(d + 1);
            mine.emplace_back(q_name[c], q_idf[c]);
          }
          std::stable_sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
            return score_greater(a.second, b.second);
          });
          mine.resize(slice_len(options.anchors_per_doc, mine.size()));
          mine.shrink_to_fit();
        });
  } else if (n_threads == 1) {
    pick_range(0, corpus.size());
  } else {
    std::vector<std::exception_ptr> errors(n_threads);
    std::vector<std::thread> pool;
    for (size_t i = 0; i < n_threads; ++i)
      pool.emplace_back([&, i] {
        try {
          pick_range(corpus.size() * i / n_threads, corpus.size() * (i + 1) / n_threads);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    for (auto& th : pool) th.join();
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }

  auto t = std::make_shared<Tables>();
  std::unordered_map<std::string_view, int32_t> stem_id;  // anchor stems, numbered on first use
  t->doc_ids.reserve(corpus.size());
  t->doc_first.reserve(corpus.size() + 1);
  for (size_t d = 0; d < corpus.size(); ++d) {
    t->doc_ids.emplace_back(corpus.doc_id(d));
    t->doc_first.push_back(static_cast<uint32_t>(t->anchor_doc.size()));
    for (const auto& [stem, idf] : picked[d]) {
      auto [it, fresh] = stem_id.try_emplace(*stem, static_cast<int32_t>(t->stem_idf.size()));
      if (fresh) {
        auto p = stem_to_pos(*stem, idf);  // once per stem and build
        t->stem_x.push_back(p[0]);
        t->stem_y.push_back(p[1]);
        t->stem_z.push_back(p[2]);
        t->stem_idf.push_back(static_cast<float>(idf));
      }
      t->anchor_stem.push_back(it->second);
      t->anchor_doc.push_back(static_cast<int32_t>(d));
    }
  }
  t->doc_first.push_back(static_cast<uint32_t>(t->anchor_doc.size()));
  if (t->anchor_doc.empty()) return disable();
  build_slots(*t);

  size_t n = t->n_anchors();
  double elapsed = clock_() - t0;
  std::lock_guard lock(mu_);
  tables_ = std::move(t);
  n_anchors_ = static_cast<int64_t>(n);
  memory_mb_ = static_cast<double>(n) * 20 / 1048576;
  build_time_ms_ = elapsed;
  enabled_ = true;
  return std::nullopt;
}

std::vector<std::pair<int32_t, double>> RayProbe::bvh_query(const std::vector<std::string>& stems,
                                                            const std::vector<double>& idfs,
                                                            long top_k, double decay) const {
  std::shared_ptr<const Tables> t = tables();
  if (!t) return {};
  return ray_probe::bvh_query(*t, stems, idfs, top_k, decay);
}

std::optional<std::vector<FusedHit>> RayProbe::retrieve(const std::string& query, long top_k,
                                                        const std::array<double, 3>& weights,
                                                        Lexicon& lex) {
  std::shared_ptr<const Tables> t;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return std::nullopt;
    t = tables_;
  }
  // After the store's reset the lexical index is empty while the anchors remain: they would
  // return removed chunks.
  if (lex.idf_empty()) return std::nullopt;
  double t_start = clock_();
  std::vector<std::string> stems = query_stems(lex.tokenize(query), lex);
  std::vector<double> idfs;
  idfs.reserve(stems.size());
  for (const auto& s : stems) idfs.push_back(lex.idf(s).value_or(1.0));
  auto [w_bvh, w_bm25, w_kw] = weights;

  // The proximity pass and the lexical signals: on a large table the pass runs on other threads
  // while this one asks the lexical engine (which may need the interpreter), then helps it end.
  // bvh_ms is the time the pass adds: its span less the lexical calls made within it.
  std::vector<Hit> bm25_hits, kw_hits;
  double bm25_ms = 0, kw_ms = 0;
  auto lexical = [&] {
    double a = clock_();
    bm25_hits = lex.retrieve(query, kSignalLimit);
    double b = clock_();
    kw_hits = lex.keyword_search(query, kSignalLimit);
    bm25_ms = b - a;
    kw_ms = clock_() - b;
  };
  double t_bvh = clock_();
  std::vector<std::pair<int32_t, double>> near;
  if (t)
    near = ray_probe::bvh_query(*t, stems, idfs, kSignalLimit, kDecay, lexical);
  else
    lexical();
  ScoreMap bvh(near.size());
  for (auto [idx, total] : near)
    if (static_cast<size_t>(idx) < t->doc_ids.size()) bvh.put(t->doc_ids[idx], total);
  ScoreMap bm25 = by_id(bm25_hits), kw = by_id(kw_hits);
  double bvh_ms = std::max(0.0, clock_() - t_bvh - bm25_ms - kw_ms);
  std::vector<double> n_bvh = bvh.normalized(), n_bm25 = bm25.normalized(), n_kw = kw.normalized();

  double t_fusion = clock_();
  struct Cand {
    std::string_view id;  // into the hits or the tables, which outlive the fusion
    double s[3] = {0, 0, 0};
    double score = 0;
    int hits = 0;
  };
  std::vector<Cand> cands;
  ViewIndex at(bvh.items.size() + bm25.items.size() + kw.items.size());
  cands.reserve(bvh.items.size() + bm25.items.size() + kw.items.size());
  int signal = 0;
  for (auto [map, norm] : {std::pair{&bvh, &n_bvh}, {&bm25, &n_bm25}, {&kw, &n_kw}}) {
    for (size_t i = 0; i < norm->size(); ++i) {
      std::string_view id = map->items[i].first;
      auto [pos, fresh] = at.add(id);
      if (fresh) cands.push_back({id});
      cands[pos].s[signal] = (*norm)[i];
    }
    ++signal;
  }
  Consensus cons;
  for (Cand& c : cands) {
    c.score = w_bvh * c.s[0] + w_bm25 * c.s[1] + w_kw * c.s[2];
    c.hits = (c.s[0] > 0) + (c.s[1] > 0) + (c.s[2] > 0);
    if (c.hits == 3) {
      c.score *= 1.3;
      ++cons.three;
    } else if (c.hits == 2) {
      c.score *= 1.15;
      ++cons.two;
    } else {
      ++cons.one;
    }
  }
  double t_end = clock_();
  double fusion_ms = t_end - t_fusion, total_ms = t_end - t_start;

  // Best first, ties in union order; only the first top_k need ordering. A negative top_k is a
  // slice stop: that many candidates (zero-scored ones last) go from the end.
  std::vector<uint32_t> order(cands.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  size_t keep = text::head_length(order.size(), top_k);
  std::partial_sort(order.begin(), order.begin() + keep, order.end(), [&](uint32_t a, uint32_t b) {
    if (score_greater(cands[a].score, cands[b].score)) return true;
    if (score_greater(cands[b].score, cands[a].score)) return false;
    return a < b;
  });
  std::vector<FusedHit> fused;
  fused.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const Cand& c = cands[order[i]];
    if (c.score > 0) fused.push_back({std::string(c.id), c.score, c.hits});
  }

  double s_bvh = bvh.sum(), s_bm25 = bm25.sum(), s_kw = kw.sum(), all = s_bvh + s_bm25 + s_kw;
  LastQuery last{bvh_ms, bm25_ms, kw_ms, fusion_ms, total_ms, cons, 0, 0, 0,
                 static_cast<int64_t>(bvh.items.size()), static_cast<int64_t>(bm25.items.size()),
                 static_cast<int64_t>(kw.items.size()), static_cast<int64_t>(cands.size())};
  if (all > 0) {
    last.bvh_pct = s_bvh / all * 100;
    last.bm25_pct = s_bm25 / all * 100;
    last.keyword_pct = s_kw / all * 100;
  }
  std::lock_guard lock(mu_);
  stats_.query_count += 1;
  stats_.total_bvh_ms += bvh_ms;
  stats_.total_bm25_ms += bm25_ms;
  stats_.total_keyword_ms += kw_ms;
  stats_.total_fusion_ms += fusion_ms;
  stats_.total_ms += total_ms;
  stats_.last = rounded(last);
  return fused;
}

// ---- saved anchors ----
//
// Sections: each anchor stem's point and IDF; per anchor its stem and document; per document its
// first anchor; the slot table. Meta: documents, the build's options (anchors per document, and
// the least IDF's bits), slot width. The doc ids are the lexical index's rows, which carry the
// same stamp. Every index a query follows is checked when the file is read.
namespace {

constexpr std::string_view kAnchorsMagic = "VESKANC";
constexpr uint32_t kAnchorsVersion = 1;
enum AnchorSection : uint32_t { kStemX = 1, kStemY, kStemZ, kStemIdf, kAnchorStem, kAnchorDoc, kDocFirst, kSlots };
enum AnchorMeta : size_t { kDocs = 0, kPerDoc, kMinIdfBits, kWidth };

template <class T>
std::vector<T> copy_of(std::span<const T> s) {
  return std::vector<T>(s.begin(), s.end());
}

// Whether the tables can be queried: every count agrees and every index stays in its array.
bool tables_sound(const Tables& t) {
  const size_t n_stems = t.stem_idf.size(), n_docs = t.doc_ids.size(), n = t.anchor_doc.size();
  if (t.stem_x.size() != n_stems || t.stem_y.size() != n_stems || t.stem_z.size() != n_stems ||
      t.anchor_stem.size() != n || t.doc_first.size() != n_docs + 1 || t.doc_first[0] != 0 ||
      t.doc_first[n_docs] != n || n_stems > INT32_MAX)
    return false;
  for (size_t d = 0; d < n_docs; ++d) {
    if (t.doc_first[d] > t.doc_first[d + 1]) return false;
    for (uint32_t a = t.doc_first[d]; a < t.doc_first[d + 1]; ++a)
      if (t.anchor_doc[a] != static_cast<int32_t>(d) || t.anchor_stem[a] < 0 ||
          static_cast<size_t>(t.anchor_stem[a]) >= n_stems)
        return false;
  }
  if (t.width == 0) return t.slots.empty();
  if (t.width > kMaxSlots || t.slots.size() != t.width * n_docs) return false;
  for (size_t d = 0; d < n_docs; ++d)
    for (size_t j = 0; j < t.width; ++j) {
      const uint32_t a = t.doc_first[d] + static_cast<uint32_t>(j);
      const int32_t want = a < t.doc_first[d + 1] ? t.anchor_stem[a] : static_cast<int32_t>(n_stems);
      if (t.slots[j * n_docs + d] != want) return false;
    }
  return true;
}

uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

}  // namespace

void RayProbe::save(const std::string& dir, const std::string& name, const std::string& stamp,
                    const Options& options) const {
  std::shared_ptr<const Tables> t = tables();
  if (!t) return;
  section_file::Writer out(dir, name, kAnchorsMagic, kAnchorsVersion);
  out.put(kStemX, t->stem_x);
  out.put(kStemY, t->stem_y);
  out.put(kStemZ, t->stem_z);
  out.put(kStemIdf, t->stem_idf);
  out.put(kAnchorStem, t->anchor_stem);
  out.put(kAnchorDoc, t->anchor_doc);
  out.put(kDocFirst, t->doc_first);
  out.put(kSlots, t->slots);
  out.set_meta(kDocs, t->n_docs());
  out.set_meta(kPerDoc, static_cast<uint64_t>(options.anchors_per_doc));
  out.set_meta(kMinIdfBits, bits_of(options.min_idf));
  out.set_meta(kWidth, t->width);
  ::close(out.finish(stamp, true));
}

bool RayProbe::load(const std::string& path, const std::string& stamp, const Options& options,
                    const engine::RowsView& rows) {
  double t0 = clock_();
  auto m = section_file::Mapped::open(path, kAnchorsMagic, kAnchorsVersion);
  if (!m || stamp.empty() || m->stamp() != stamp || m->meta(kDocs) != rows.size() ||
      m->meta(kPerDoc) != static_cast<uint64_t>(options.anchors_per_doc) ||
      m->meta(kMinIdfBits) != bits_of(options.min_idf))
    return false;
  auto x = m->section<float>(kStemX), y = m->section<float>(kStemY), z = m->section<float>(kStemZ),
       idf = m->section<float>(kStemIdf);
  auto stem = m->section<int32_t>(kAnchorStem), doc = m->section<int32_t>(kAnchorDoc),
       slots = m->section<int32_t>(kSlots);
  auto first = m->section<uint32_t>(kDocFirst);
  if (!x || !y || !z || !idf || !stem || !doc || !slots || !first) return false;
  auto t = std::make_shared<Tables>();
  t->stem_x = copy_of(*x);
  t->stem_y = copy_of(*y);
  t->stem_z = copy_of(*z);
  t->stem_idf = copy_of(*idf);
  t->anchor_stem = copy_of(*stem);
  t->anchor_doc = copy_of(*doc);
  t->doc_first = copy_of(*first);
  t->slots = copy_of(*slots);
  t->width = m->meta(kWidth);
  t->doc_ids.reserve(rows.size());
  for (size_t d = 0; d < rows.size(); ++d) t->doc_ids.emplace_back(rows.doc_id(d));
  if (t->doc_first.empty() || t->anchor_doc.empty() || !tables_sound(*t)) return false;
  const size_t n = t->n_anchors();
  const int64_t n_docs = static_cast<int64_t>(t->n_docs());
  double elapsed = clock_() - t0;
  std::lock_guard lock(mu_);
  tables_ = std::move(t);
  n_docs_ = n_docs;
  n_anchors_ = static_cast<int64_t>(n);
  memory_mb_ = static_cast<double>(n) * 20 / 1048576;
  build_time_ms_ = elapsed;  // this build's time is the reading's
  enabled_ = true;
  return true;
}

std::optional<std::optional<std::string>> RayProbe::restore(const std::string& dir,
                                                            const std::string& name,
                                                            const std::string& stamp,
                                                            const Options& options, Lexicon& lex) {
  engine::Engine& e = engine::Engine::instance();
  std::shared_ptr<const engine::RowsView> rows = e.saved_rows(stamp);
  if (!rows) return std::nullopt;
  if (load(dir + "/" + name, stamp, options, *rows)) return std::optional<std::string>();
  std::optional<std::string> line = build_index(*rows, options, lex);
  // Kept only while the engine still holds the rows (and IDF) the build read. A file that cannot
  // be written costs the next start its build, nothing more.
  if (!line && enabled() && e.stamp() == stamp) {
    try {
      save(dir, name, stamp, options);
    } catch (const std::exception&) {
    }
  }
  return line;
}

Metrics RayProbe::metrics() const {
  std::lock_guard lock(mu_);
  double q = static_cast<double>(std::max<int64_t>(stats_.query_count, 1));
  Metrics m{enabled_,
            n_anchors_,
            n_docs_,
            round_half_even(build_time_ms_, 1),
            round_half_even(memory_mb_, 2),
            stats_.query_count,
            round_half_even(stats_.total_bvh_ms / q, 2),
            round_half_even(stats_.total_bm25_ms / q, 2),
            round_half_even(stats_.total_keyword_ms / q, 2),
            round_half_even(stats_.total_fusion_ms / q, 2),
            round_half_even(stats_.total_ms / q, 2),
            std::nullopt};
  m.last = stats_.last;
  return m;
}

Stats RayProbe::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}
std::shared_ptr<const Tables> RayProbe::tables() const {
  std::lock_guard lock(mu_);
  return tables_;
}
bool RayProbe::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}
void RayProbe::set_enabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
}
int64_t RayProbe::n_anchors() const {
  std::lock_guard lock(mu_);
  return n_anchors_;
}
int64_t RayProbe::n_docs() const {
  std::lock_guard lock(mu_);
  return n_docs_;
}
double RayProbe::build_time_ms() const {
  std::lock_guard lock(mu_);
  return build_time_ms_;
}
double RayProbe::memory_mb() const {
  std::lock_guard lock(mu_);
  return memory_mb_;
}

}  // namespace vesk::ray_probe
