// Tests of the confidence rating and the guarded retrieval flow (confidence.h) with fake hosts in
// place of the Python collaborators: levels and reason texts, Python's number texts, the total
// order of scores, the stage sequence, the fallback merge, the clock accounting, failing
// collaborators, and the self-check's lines and failure.
#include "src/_confidence/confidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "core/text.h"

using namespace vesk::confidence;

namespace {

// A NaN score models one the reranker could not give; ranks_before sorts it after every number,
// including minus infinity.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Thresholds that count their reads and can be changed between calls.
class FakeThresholds : public Thresholds {
 public:
  // Counts every read before answering, so a test can check how often the rating consults each
  // threshold; a threshold set in `values` wins, any other comes from DefaultThresholds.
  double get(Threshold which) override {
    ++reads[which];
    auto it = values.find(which);
    return it == values.end() ? defaults_.get(which) : it->second;
  }
  // Overrides keyed by threshold; one added between calls governs the next call's reads.
  std::map<Threshold, double> values;
  // Read counts per threshold, accumulated over every call made with this object.
  std::map<Threshold, int> reads;

 private:
  DefaultThresholds defaults_;
};

// One table row: a name for failure messages, a score list already best first, and the expected
// level and reason text.
struct LevelCase {
  const char* name;
  std::vector<double> scores;
  const char* level;
  const char* reason;
};

// Each reason text joins the warning signs in a fixed order, each printing the value with two
// decimals and the threshold as Python's repr; the rows named "at thresholds" pin which side of
// each boundary an equal value falls on.
TEST(ComputeConfidence, LevelsAndReasons) {
  const LevelCase cases[] = {
      {"empty", {}, "LOW", "insufficient_candidates"},
      {"one", {3.0}, "LOW", "insufficient_candidates"},
      {"clear winner", {6.0, 1.0}, "HIGH", "ok"},
      {"flat", {1.0, 1.0}, "LOW", "top_score=1.00<2.0; gap=0.00<0.5; norm_entropy=1.00>0.8; std=0.00<1.0"},
      {"equal at low", {2.0, 1.5}, "LOW", "top_score=2.00<2.0; gap=0.50<0.5; norm_entropy=0.96>0.8; std=0.25<1.0"},
      {"gap and std at thresholds", {3.0, 1.0}, "MEDIUM", "ok"},
      {"top and spread at thresholds", {5.0, 2.9, 2.0, 1.8, 1.5, 1.4}, "HIGH", "ok"},
      {"single warning", {4.0, 3.5, -10.0}, "MEDIUM", "gap=0.50<0.5"},
      {"crowded high", {9.0, 8.9, 8.8, 8.7, 8.6, 8.5}, "LOW",
       "gap=0.10<0.5; norm_entropy=0.99>0.8; std=0.17<1.0; top5_spread=0.40<3.5"},
      {"nan top casts no vote", {kNan, 1.0}, "MEDIUM", "ok"},
      {"minus inf", {-kInf, -kInf}, "MEDIUM", "top_score=-inf<2.0"},
  };
  // A fresh DefaultThresholds per row, so no row's reads or values can affect another.
  for (const LevelCase& c : cases) {
    DefaultThresholds t;
    Metrics m = compute_confidence(c.scores, t);
    EXPECT_EQ(m.level, c.level) << c.name;
    EXPECT_EQ(m.reason, c.reason) << c.name;
  }
}

// For {6.0, 1.0}: gap 6-1=5, mean 3.5, population deviation sqrt((2.5²+2.5²)/2)=2.5; softmax gives
// about 0.9933 and 0.0067, entropy about 0.040 nats, divided by ln 2 about 0.058.
TEST(ComputeConfidence, MetricsOfAClearWinner) {
  DefaultThresholds t;
  Metrics m = compute_confidence(std::vector<double>{6.0, 1.0}, t);
  EXPECT_EQ(m.score_gap, 5.0);
  EXPECT_EQ(m.top20_mean, 3.5);
  EXPECT_EQ(m.top20_std, 2.5);
  EXPECT_NEAR(m.top20_entropy, 0.058, 0.001);
}

// Twenty scores 10, 9, ..., -9 fill the window exactly.
TEST(ComputeConfidence, OnlyTheWindowCounts) {
  std::vector<double> s;
  for (int i = 0; i < 20; ++i) s.push_back(10.0 - i);
  DefaultThresholds t;
  const Metrics base = compute_confidence(s, t);
  // Past the window, even a score larger than any in it, a NaN or minus infinity leaves every
  // metric unchanged, since the list is taken as already best first.
  s.insert(s.end(), {100.0, kNan, -kInf});
  EXPECT_EQ(compute_confidence(s, t), base);
  // A head shorter than the count (what the binding reads of a long sequence) rates the same.
  EXPECT_EQ(compute_confidence(std::span<const double>(s).first(20), 1000000, t), base);
}

// The crowded list raises the spread warning, so each of the two threshold reads happens.
TEST(ComputeConfidence, ReadsEachThresholdWhereItIsUsed) {
  FakeThresholds t;
  compute_confidence(std::vector<double>{9.0, 8.9, 8.8, 8.7, 8.6, 8.5}, t);
  // The top score's HIGH threshold is read again for the spread test.
  EXPECT_EQ(t.reads[Threshold::kTopScoreHigh], 2);
  EXPECT_EQ(t.reads[Threshold::kTop5SpreadLow], 1);
  // Lowering the gap threshold after the first call takes effect at once: the gap of about 0.10
  // between 3.0 and 2.9 no longer appears in the reason.
  t.values[Threshold::kGapLow] = 0.05;
  EXPECT_EQ(compute_confidence(std::vector<double>{3.0, 2.9}, t).reason.find("gap="), std::string::npos);
}

// Python switches repr to exponent notation at 1e16 and below 1e-4, with at least two exponent
// digits; 1e15 stays positional with a trailing ".0".
TEST(ConfidenceText, PythonNumberTexts) {
  const std::pair<double, const char*> reprs[] = {
      {2.0, "2.0"}, {0.5, "0.5"}, {0.8, "0.8"}, {3.5, "3.5"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {1e15, "1000000000000000.0"}, {0.0001, "0.0001"},
      {1e-5, "1e-05"}, {-2.5, "-2.5"}, {kNan, "nan"}, {-kInf, "-inf"}, {-0.0, "-0.0"},
  };
  for (const auto& [v, text] : reprs) EXPECT_EQ(float_repr(v), text) << text;
  EXPECT_EQ(fixed(-kNan, 2), "nan");
  EXPECT_EQ(fixed(0.125, 2), "0.12");  // exact binary value, halves to even
  // Rounding a negative value to zero keeps its minus sign, as Python does.
  EXPECT_EQ(fixed(-0.001, 2), "-0.00");
  EXPECT_EQ(fixed(kInf, 1), "inf");
}

// analyze_score_distribution sorts its own copy: +inf first, then 3.0; both NaNs land after -inf.
TEST(ConfidenceOrder, DescendingWithNanLast) {
  std::vector<double> s{1.0, kNan, kInf, -kInf, 3.0, kNan, 0.0};
  DefaultThresholds t;
  Metrics m = analyze_score_distribution(s, t);
  EXPECT_EQ(m.top_score, kInf);
  EXPECT_EQ(m.second_score, 3.0);
  // NaN never ranks before NaN, which keeps the order a strict weak order.
  EXPECT_FALSE(ranks_before(kNan, kNan));
  EXPECT_TRUE(ranks_before(-kInf, kNan));
  EXPECT_FALSE(ranks_before(kNan, -kInf));
}

// {1.0, 6.0} is sorted to {6.0, 1.0} and rates HIGH, {0.5} has too few scores and rates LOW, and
// {3.0, 1.0} rates MEDIUM.
TEST(ConfidenceBatchReport, CountsAndLowQueries) {
  DefaultThresholds t;
  std::vector<std::vector<double>> batch{{1.0, 6.0}, {0.5}, {3.0, 1.0}};
  Report r = batch_confidence_report(batch, t);
  EXPECT_EQ(std::make_tuple(r.high, r.medium, r.low, r.total()), std::make_tuple(1, 1, 1, 3));
  EXPECT_EQ(r.low_pct, 1.0 / 3.0 * 100.0);  // 33.33333333333333, as the count divided first gives
  ASSERT_EQ(r.low_queries.size(), 1u);
  EXPECT_EQ(r.low_queries[0].index, 1u);
  // An empty batch divides by max(0, 1), so the percentage is 0.0, not a division by zero.
  EXPECT_EQ(batch_confidence_report({}, t).low_pct, 0.0);
}

// The exact lines: a title, a blank line, one line per fixed list with its level and rounded
// metrics, a blank line and the closing line.
TEST(ConfidenceSelfCheck, PrintsTheLines) {
  DefaultThresholds t;
  std::vector<std::string> lines;
  self_check(t, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Score Sentry \u2014 confidence detection self-test", "",
                       "  Test HIGH: level=HIGH, top=8.5, gap=5.3, entropy=0.03",
                       "  Test LOW:  level=LOW, top=1.1, gap=0.10, entropy=1.00",
                       "  Test MED:  level=MEDIUM, top=4.5, gap=0.70, entropy=0.40",
                       "  Test WEAK: level=LOW, top=-1.5, gap=0.10, entropy=0.95", "",
                       "  All self-tests passed."}));
}

// With the HIGH threshold at 9.0, the first list's top of 8.5 rates MEDIUM and the exception ends
// the check right after that list's line is printed.
TEST(ConfidenceSelfCheck, StopsAtTheFirstWrongLevel) {
  FakeThresholds t;
  t.values[Threshold::kTopScoreHigh] = 9.0;  // the first list's 8.5 no longer counts as high
  std::vector<std::string> lines;
  try {
    self_check(t, [&](const std::string& l) { lines.push_back(l); });
    FAIL() << "no failure";
  } catch (const SelfCheckFailed& e) {
    EXPECT_STREQ(e.what(), "Expected HIGH, got MEDIUM");
  }
  EXPECT_EQ(lines.size(), 3u);  // the title, the blank line and the first list's line
}

// ---- guarded retrieval ---------------------------------------------------------------------------

class FakeList : public HitList {
 public:
  // Holds the doc ids; doc_id uses at(), so an out-of-range index throws.
  explicit FakeList(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  size_t size() const override { return ids_.size(); }
  std::string doc_id(size_t i) const override { return ids_.at(i); }

 private:
  std::vector<std::string> ids_;
};

// Ids are the prefix plus a decimal index: ids("d", 3) gives d0, d1, d2.
std::vector<std::string> ids(const std::string& prefix, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A pipeline answering the first N of its ids (or nothing after `empty_from` calls), a reranker
// scoring ids from a table (0.0 otherwise), and a clock that advances 1 ms per reading.
class FakeHost : public GuardHost {
 public:
  // Records every top_k asked; an answer is pool[:top_k] until more than empty_from calls have
  // been made, and empty after that.
  HitListRef pipeline(int64_t top_k) override {
    pipeline_calls.push_back(top_k);
    // With empty_from 0 every call answers nothing; with 1, the second and later calls do.
    if (pipeline_calls.size() > empty_from) return std::make_shared<FakeList>(std::vector<std::string>{});
    auto n = vesk::text::head_length(pool.size(), top_k);  // pool[:top_k]
    return std::make_shared<FakeList>(std::vector<std::string>(pool.begin(), pool.begin() + n));
  }
  HitListRef fallback(int64_t top_k) override {
    fallback_calls.push_back(top_k);
    return std::make_shared<FakeList>(fallback_ids);
  }
  // A failure is thrown before the call is recorded; ids missing from `scores` score 0.0, and
  // short_answer returns one score fewer than the hits asked for.
  std::vector<double> rerank(const HitList& list, std::span<const size_t> which, const RerankCall& call) override {
    if (fail_rerank) throw std::runtime_error("model gone");
    calls.push_back(call);
    std::vector<double> out;
    for (size_t i : which) {
      auto it = scores.find(list.doc_id(i));
      out.push_back(it == scores.end() ? 0.0 : it->second);
    }
    if (short_answer) out.pop_back();
    reranked.push_back(which.size());
    return out;
  }
  // Each reading advances the clock by 1 ms, so a span read at two points measures 1 ms.
  double now_ms() override { return clock += 1.0; }

  // 1500 ids exceed the largest stage of 1000, so every stage gets a full answer.
  std::vector<std::string> pool = ids("d", 1500), fallback_ids;
  std::map<std::string, double> scores;
  // SIZE_MAX means answers never become empty.
  size_t empty_from = SIZE_MAX;
  bool fail_rerank = false, short_answer = false;
  std::vector<int64_t> pipeline_calls, fallback_calls;
  std::vector<size_t> reranked;
  std::vector<RerankCall> calls;
  double clock = 0.0;
};

// Maps each ranked hit back to its doc id through the answer it came from.
std::vector<std::string> result_ids(const GuardResult& r) {
  std::vector<std::string> out;
  for (const RankedHit& h : r.results) out.push_back(h.list->doc_id(h.index));
  return out;
}

// Stages up to the maximum are kept and the maximum is appended when larger: 300 gives {200, 300};
// 100 leaves none, so {100}; -7 gives {-7}.
TEST(GuardStages, FromMaxExpansion) {
  const std::pair<int64_t, std::vector<int64_t>> cases[] = {
      {1000, {200, 500, 1000}}, {500, {200, 500}}, {300, {200, 300}}, {100, {100}},
      {2000, {200, 500, 1000, 2000}}, {-7, {-7}}, {INT64_MAX, {200, 500, 1000, INT64_MAX}},
  };
  for (const auto& [max, stages] : cases) EXPECT_EQ(stages_for(kExpansionStages, max), stages) << max;
}

// d5 scores 9.0 and every unlisted id 0.0, so the first stage's 200 candidates already rate HIGH
// and no wider stage is asked for.
TEST(GuardedRetrieve, HighFirstStageStops) {
  FakeHost host;
  host.scores = {{"d5", 9.0}, {"d6", 1.0}, {"d7", -1.0}};
  DefaultThresholds t;
  const std::vector<int64_t> stages{200, 500, 1000};
  GuardResult r = guarded_retrieve(host, stages, 2, t);
  EXPECT_EQ(host.pipeline_calls, (std::vector<int64_t>{200}));
  EXPECT_EQ(result_ids(r), (std::vector<std::string>{"d5", "d6"}));
  EXPECT_EQ(r.confidence.level, "HIGH");
  EXPECT_EQ(std::make_tuple(r.expanded, r.candidate_pool, r.expansion_stages_tried), std::make_tuple(false, 200, 1));
  EXPECT_EQ(r.latency_ms, 1.0);  // two clock readings
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(std::make_tuple(host.calls[0].batch_size, host.calls[0].show_progress_bar, host.calls[0].max_text_chars),
            std::make_tuple(int64_t{64}, false, size_t{2000}));
}

// Every score is 0.0, so each stage rates LOW; all three stages are asked and reranked in full,
// and only the first 10 are returned.
TEST(GuardedRetrieve, LowWidensToTheCeiling) {
  FakeHost host;
  DefaultThresholds t;
  const std::vector<int64_t> stages{200, 500, 1000};
  GuardResult r = guarded_retrieve(host, stages, 10, t);
  EXPECT_EQ(host.pipeline_calls, stages);
  EXPECT_EQ(host.reranked, (std::vector<size_t>{200, 500, 1000}));
  EXPECT_EQ(std::make_tuple(r.expanded, r.candidate_pool, r.expansion_stages_tried), std::make_tuple(true, 1000, 3));
  EXPECT_EQ(r.results.size(), 10u);
}

// Nothing is answered at the first stage, so no stage counts, the pool keeps kDefaultPool and the
// metrics keep their defaults.
TEST(GuardedRetrieve, EmptyAnswersEndTheSearch) {
  DefaultThresholds t;
  const std::vector<int64_t> stages{100, 500};
  FakeHost none;
  none.empty_from = 0;
  GuardResult r = guarded_retrieve(none, stages, 10, t);
  EXPECT_EQ(std::make_tuple(r.expanded, r.candidate_pool, r.expansion_stages_tried), std::make_tuple(false, 200, 0));
  EXPECT_EQ(r.confidence, Metrics{});
  EXPECT_EQ(r.latency_ms, 1.0);

  // The first stage's 100 hits are kept when the 500-hit stage answers nothing; `expanded` is
  // still true.
  FakeHost second;
  second.empty_from = 1;
  r = guarded_retrieve(second, stages, 10, t);
  EXPECT_EQ(std::make_tuple(r.expanded, r.candidate_pool, r.expansion_stages_tried), std::make_tuple(true, 100, 1));
  EXPECT_EQ(r.results.size(), 10u);
}

// results[:top_k], as a slice: a negative top_k drops that many from the end.
TEST(GuardedRetrieve, TopKIsASliceStop) {
  DefaultThresholds t;
  const std::vector<int64_t> stages{5};
  // The stage answers 5 hits: top_k -3 keeps 5-3=2, -5 and below keep none, and INT64_MIN and
  // INT64_MAX keep 0 and all 5 without overflow.
  for (auto [top_k, kept] : {std::pair<int64_t, size_t>{0, 0}, {-3, 2}, {-5, 0}, {-9, 0}, {INT64_MIN, 0}, {2, 2},
                             {INT64_MAX, 5}}) {
    FakeHost host;
    EXPECT_EQ(guarded_retrieve(host, stages, top_k, t).results.size(), kept) << top_k;
  }
}

// c (3.0) leads, b and d tie at 1.0 and keep pipeline order, and a's NaN comes last.
TEST(GuardedRetrieve, NanScoresRankLastAndTiesKeepPipelineOrder) {
  FakeHost host;
  host.pool = {"a", "b", "c", "d"};
  host.scores = {{"a", kNan}, {"b", 1.0}, {"c", 3.0}, {"d", 1.0}};
  DefaultThresholds t;
  const std::vector<int64_t> stages{4};
  EXPECT_EQ(result_ids(guarded_retrieve(host, stages, 10, t)), (std::vector<std::string>{"c", "b", "d", "a"}));
}

// The retriever's own answer as the fallback step sees it: here what guarded_retrieve gave.
class FakePrior : public PriorResult {
 public:
  // results() rebuilds a list of ids from the stored answer on each call, so its positions match
  // result.results.
  explicit FakePrior(GuardResult r) : result(std::move(r)) {}
  std::string level() override { return result.confidence.level; }
  HitListRef results() override { return std::make_shared<FakeList>(result_ids(result)); }
  double score(const HitList&, size_t i) override { return result.results.at(i).score; }
  void update(const std::vector<RankedHit>& merged, const Metrics& confidence, int64_t added,
              double extra_ms) override {
    std::vector<RankedHit> out;
    // An entry without the fallback mark carries a position in results(), which is mapped back to
    // the stored hit; at() throws on a bad position.
    for (const RankedHit& h : merged) out.push_back(h.fallback ? h : result.results.at(h.index));
    result.results = std::move(out);
    result.confidence = confidence;
    result.candidate_pool += added;
    result.latency_ms += extra_ms;
    ++updates;
  }

  GuardResult result;
  int updates = 0;
};

// retrieve climbs all three stages, since d0 and d1 at 1.0 over zeros stay LOW, and keeps d0, d1,
// d2, d3. The fallback is asked for 200 hits, and the pipeline again for 1000 to get the largest
// pool. d1 is dropped, and f1, f2, f1 are reranked (3). Merging gives f2 9.0, then d0, d1 and f1
// at 1.0, then zeros, cut to 4. The pool grows 1000+3.
TEST(GuardedRetrieve, FallbackMerge) {
  FakeHost host;
  host.scores = {{"d0", 1.0}, {"d1", 1.0}, {"f1", 1.0}, {"f2", 9.0}};
  host.fallback_ids = {"f1", "d1", "f2", "f1"};  // d1 is in the largest pool; the repeated f1 stays
  DefaultThresholds t;
  const std::vector<int64_t> stages{200, 500, 1000};
  FakePrior prior(guarded_retrieve(host, stages, 4, t));
  guarded_fallback(host, prior, 1000, 4, true, t);
  const GuardResult& r = prior.result;
  EXPECT_EQ(host.fallback_calls, (std::vector<int64_t>{200}));
  EXPECT_EQ(host.pipeline_calls, (std::vector<int64_t>{200, 500, 1000, 1000}));
  EXPECT_EQ(host.reranked.back(), 3u);
  EXPECT_EQ(result_ids(r), (std::vector<std::string>{"f2", "d0", "d1", "f1"}));
  std::vector<bool> from_fallback;
  for (const RankedHit& h : r.results) from_fallback.push_back(h.fallback);
  EXPECT_EQ(from_fallback, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(r.candidate_pool, 1003);
  // The confidence is rated over every merged score, both f1 copies included, before the cut to
  // top_k.
  EXPECT_EQ(r.confidence, compute_confidence(std::vector<double>{9.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0}, t));
  // retrieve read the clock twice (1 ms), the fallback twice more (1 ms).
  EXPECT_EQ(r.latency_ms, 2.0);
}

// No update in each case: no fallback, an empty answer, an answer already in the pool (d3 is among
// the 200), or a level other than LOW, which skips the fallback call entirely.
TEST(GuardedRetrieve, FallbackThatAddsNothingLeavesTheResult) {
  DefaultThresholds t;
  const std::vector<int64_t> stages{200};
  struct Case {
    const char* name;
    bool has_fallback;
    std::vector<std::string> fallback_ids;
    size_t fallback_calls;
    const char* level;  // of the retriever's own answer
  };
  for (const Case& c : {Case{"none", false, {}, 0, "LOW"}, Case{"empty", true, {}, 1, "LOW"},
                        Case{"all pooled", true, {"d3"}, 1, "LOW"}, Case{"not low", true, {"f1"}, 0, "MEDIUM"}}) {
    FakeHost host;
    host.fallback_ids = c.fallback_ids;
    FakePrior prior(guarded_retrieve(host, stages, 10, t));
    // Overwriting the stored level is what guarded_fallback reads through level().
    prior.result.confidence.level = c.level;
    guarded_fallback(host, prior, 200, 10, c.has_fallback, t);
    EXPECT_EQ(host.fallback_calls.size(), c.fallback_calls) << c.name;
    EXPECT_EQ(prior.updates, 0) << c.name;
  }
}

// A reranker failure during the fallback propagates and leaves the prior answer unchanged.
TEST(GuardedRetrieve, FailingFallbackLeavesTheResult) {
  DefaultThresholds t;
  const std::vector<int64_t> stages{200};
  FakeHost host;
  host.fallback_ids = {"f1"};
  FakePrior prior(guarded_retrieve(host, stages, 10, t));
  host.fail_rerank = true;
  EXPECT_THROW(guarded_fallback(host, prior, 200, 10, true, t), std::runtime_error);
  EXPECT_EQ(prior.updates, 0);
}

// A thrown reranker error passes through unchanged; one score too few surfaces as
// std::invalid_argument.
TEST(GuardedRetrieve, FailingCollaboratorsPropagate) {
  DefaultThresholds t;
  const std::vector<int64_t> stages{200};
  FakeHost broken;
  broken.fail_rerank = true;
  EXPECT_THROW(guarded_retrieve(broken, stages, 10, t), std::runtime_error);
  FakeHost short_answer;
  short_answer.short_answer = true;
  EXPECT_THROW(guarded_retrieve(short_answer, stages, 10, t), std::invalid_argument);
}

}  // namespace
