// Confidence of a reranked retrieval and the guard that widens a low-confidence search: the rating
// of a score list (compute_confidence and its offline helpers), the stage sequence and the fallback
// merge of GuardedRetriever, and the self-check. Called by src/_confidence/bind.cpp; the thresholds,
// the pipeline, the reranker, the chunk texts and the fallback stay on the host's side and are
// reached through the interfaces below, looked up at the moment of use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command.h"

namespace vesk::confidence {

// ---- rating ------------------------------------------------------------------------------------

enum class Threshold { kTopScoreHigh, kTopScoreLow, kGapHigh, kGapLow, kEntropyHigh, kVarianceLow, kTop5SpreadLow };

// The thresholds as they are at the moment of reading; the rating reads each one where it is used,
// so a host that changes one between calls governs the next call.
class Thresholds {
 public:
  virtual ~Thresholds() = default;
  virtual double get(Threshold which) = 0;
};

// The values a module starts with, for C++ callers and tests.
class DefaultThresholds : public Thresholds {
 public:
  double get(Threshold which) override;
};

struct Metrics {
  double top_score = 0.0;      // first score
  double second_score = 0.0;   // second score
  double score_gap = 0.0;      // top_score - second_score
  double top20_mean = 0.0;     // mean of the window (first 20 scores)
  double top20_std = 0.0;      // population standard deviation of the window
  double top20_entropy = 0.0;  // normalised entropy of the window's softmax, 0..1
  std::string level = "LOW";   // "HIGH", "MEDIUM" or "LOW"
  std::string reason;          // warning signs joined by "; ", "ok", or "insufficient_candidates"
  bool operator==(const Metrics&) const = default;
};

inline constexpr size_t kWindow = 20;  // scores that enter mean, deviation and entropy
inline constexpr size_t kSpreadAt = 5;  // the top-5 spread is first minus fifth

// Rates a score list that is already best first. `head` holds its first min(count, kWindow) scores
// (more are ignored), `count` its length; nothing past the window is read.
Metrics compute_confidence(std::span<const double> head, size_t count, Thresholds& t);
inline Metrics compute_confidence(std::span<const double> scores, Thresholds& t) {
  return compute_confidence(scores, scores.size(), t);
}

// The order every sort of scores here uses: descending, with NaN after every number (a score the
// reranker could not give says nothing for the candidate), equal scores (all NaNs alike) in their
// previous order. A strict weak order, so sorts stay well defined whatever the reranker returns.
bool ranks_before(double a, double b);

// Sorts the scores best first (ranks_before, stable) and rates them.
Metrics analyze_score_distribution(std::vector<double> scores, Thresholds& t);

struct LowQuery {
  size_t index;  // position of the query in the batch
  Metrics metrics;
};
struct Report {
  int64_t high = 0, medium = 0, low = 0;
  double low_pct = 0.0;             // low / max(total, 1) * 100
  std::vector<LowQuery> low_queries;  // in batch order
  int64_t total() const { return high + medium + low; }
};
// Counts the levels of a batch of score lists (any order each), in batch order.
Report batch_confidence_report(std::span<const std::vector<double>> batch, Thresholds& t);

// Python's repr of a float: shortest text that reads back the same, Python's choice of notation.
std::string float_repr(double v);
// Python's format(v, ".<decimals>f") ("nan", "inf", "-inf" for non-finite values).
std::string fixed(double v, int decimals);

// ---- self-check --------------------------------------------------------------------------------

// Failure of the self-check, with its message ("Expected HIGH, got LOW", ...).
class SelfCheckFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rates the four fixed lists and hands each printed line to `print`, stopping with SelfCheckFailed
// at the first level that is not the expected one.
void self_check(Thresholds& t, const std::function<void(const std::string&)>& print);

// What the vesk-confidence-check command's -h/--help says (the command runs self_check).
core::CommandUsage command_usage();

// ---- guarded retrieval ---------------------------------------------------------------------------

inline constexpr int64_t kExpansionStages[] = {200, 500, 1000};  // the module's _EXPANSION_STAGES
inline constexpr int64_t kDefaultPool = 200;       // GuardedResult.candidate_pool before any stage
inline constexpr int64_t kFallbackTopK = 200;      // hits asked of the fallback
inline constexpr int64_t kRerankBatch = 64;        // reranker batch size
inline constexpr size_t kRerankTextChars = 2000;   // code points of a chunk text the reranker sees

// The stages a retriever tries: the configured sizes up to max_expansion, then max_expansion
// itself when none is left or the last is smaller.
std::vector<int64_t> stages_for(std::span<const int64_t> expansion_stages, int64_t max_expansion);

// An answer of the pipeline or the fallback, held by the host.
class HitList {
 public:
  virtual ~HitList() = default;
  virtual size_t size() const = 0;
  // The i-th hit's doc_id, to tell fallback hits already in the pipeline's pool apart.
  virtual std::string doc_id(size_t i) const = 0;
};
using HitListRef = std::shared_ptr<const HitList>;

struct RankedHit {
  HitListRef list;       // the answer it came from
  size_t index;          // its position there
  double score;          // reranker score
  bool fallback = false;  // added by the fallback merge (carries "source")
};

struct RerankCall {
  int64_t batch_size = kRerankBatch;
  bool show_progress_bar = false;
  size_t max_text_chars = kRerankTextChars;
};

// The collaborators of one call, all on the caller's thread, one call at a time.
class GuardHost {
 public:
  virtual ~GuardHost() = default;
  virtual HitListRef pipeline(int64_t top_k) = 0;  // rt_pipeline.retrieve(query, top_k=...)
  virtual HitListRef fallback(int64_t top_k) = 0;  // bm25_fallback(query, top_k=...)
  // The reranker's scores for (query, text cut to call.max_text_chars) of the hits `which` of
  // `list`, in that order; exactly one per hit.
  virtual std::vector<double> rerank(const HitList& list, std::span<const size_t> which, const RerankCall& call) = 0;
  virtual double now_ms() = 0;  // a monotonic clock
};

struct GuardResult {
  std::vector<RankedHit> results;  // best first, at most top_k
  Metrics confidence;
  bool expanded = false;
  int64_t candidate_pool = kDefaultPool;
  int64_t expansion_stages_tried = 0;
  double latency_ms = 0.0;
};

GuardResult guarded_retrieve(GuardHost& host, std::span<const int64_t> stages, int64_t top_k, Thresholds& t);

// The answer of the retriever's own `retrieve`, looked up on the instance at call time (a
// subclass or an instance attribute may replace it), which the fallback step reads and updates.
class PriorResult {
 public:
  virtual ~PriorResult() = default;
  virtual std::string level() = 0;    // confidence.level
  virtual HitListRef results() = 0;   // results, in order
  virtual double score(const HitList& results, size_t i) = 0;  // the i-th result's "score"
  // Replaces results and confidence, and adds `added` to candidate_pool and `extra_ms` to
  // latency_ms. Entries of `results` without the fallback mark are entries of results().
  virtual void update(const std::vector<RankedHit>& results, const Metrics& confidence, int64_t added,
                      double extra_ms) = 0;
};

// The fallback step after the instance's retrieve: when its answer is rated "LOW" and a fallback
// was given, reranks the fallback's hits that the pipeline's largest pool lacks and merges them in.
void guarded_fallback(GuardHost& host, PriorResult& prior, int64_t max_expansion, int64_t top_k, bool has_fallback,
                      Thresholds& t);

}  // namespace vesk::confidence
