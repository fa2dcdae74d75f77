// Tests of the multi-ray engine's flows (ray_probe.h) with a fake lexical engine and a fake clock:
// the build's early exits and what they keep, a failing tokenizer, the fallback when the lexical
// index is empty, fusion, statistics under concurrent queries, and rounding.
#include "src/ray_probe/ray_probe.h"

#include "core/section_file.h"
#include "core/test_dir.h"
#include "core/test_section_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace vesk::ray_probe;

namespace {

// Tokens are the blank-separated words; hits and IDFs are fixed tables.
class FakeLexicon final : public Lexicon {
 public:
  std::map<std::string, double> idf_table;
  std::vector<Hit> bm25, keyword;
  std::string fail_on;  // tokenize throws on a text holding this word
  int retrieve_calls = 0;

  bool idf_empty() override { return idf_table.empty(); }
  std::vector<std::pair<std::string, double>> idf_items() override {
    return {idf_table.begin(), idf_table.end()};
  }
  std::optional<double> idf(const std::string& stem) override {
    auto it = idf_table.find(stem);
    if (it == idf_table.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> tokenize(const std::string& text) override {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
      if (!fail_on.empty() && w == fail_on) throw std::runtime_error("tokenizer failed");
      out.push_back(w);
    }
    return out;
  }
  bool is_stop(const std::string& stem) override { return stem == "the"; }
  std::vector<Hit> retrieve(const std::string&, long) override {
    ++retrieve_calls;
    return bm25;
  }
  bool fail_keyword = false;
  std::vector<Hit> keyword_search(const std::string&, long) override {
    if (fail_keyword) throw std::runtime_error("keyword search failed");
    return keyword;
  }
};

// Each reading advances by step milliseconds.
RayProbe::Clock ticking(double step) {
  auto now = std::make_shared<std::atomic<double>>(0);
  return [now, step] { return now->fetch_add(step) + step; };
}

std::vector<Doc> docs(std::initializer_list<std::pair<const char*, const char*>> items) {
  std::vector<Doc> out;
  for (auto [id, text] : items) out.push_back({id, "", text});
  return out;
}

TEST(RayProbeBuild, EarlyExitsKeepThePreviousBuild) {
  FakeLexicon lex;
  lex.idf_table = {{"alpha", 2.0}, {"beta", 0.2}};
  RayProbe probe(ticking(1234.56));
  EXPECT_EQ(probe.build_index(docs({{"a", "alpha"}, {"b", "beta"}}), {}, lex), std::nullopt);
  EXPECT_TRUE(probe.enabled());
  EXPECT_EQ(probe.n_anchors(), 1);
  EXPECT_EQ(probe.metrics().build_time_ms, 1234.6);  // the clock read twice: 1234.56 apart

  // No anchor: disabled, new document count, old tables and figures.
  probe.build_index(docs({{"x", "beta"}, {"y", "beta"}, {"z", ""}}), {}, lex);
  EXPECT_FALSE(probe.enabled());
  EXPECT_EQ(probe.n_docs(), 3);
  EXPECT_EQ(probe.n_anchors(), 1);
  EXPECT_EQ(probe.tables()->doc_ids, (std::vector<std::string>{"a", "b"}));

  lex.idf_table.clear();
  EXPECT_EQ(probe.build_index(docs({{"q", "alpha"}}), {}, lex),
            "  RT BVH: skipped (BM25 index not ready yet)");
  EXPECT_EQ(probe.n_docs(), 3);
}

TEST(RayProbeBuild, FailingTokenizerLeavesTablesAndFlag) {
  FakeLexicon lex;
  lex.idf_table = {{"alpha", 2.0}};
  RayProbe probe;
  probe.build_index(docs({{"a", "alpha"}}), {}, lex);
  auto before = probe.tables();
  lex.fail_on = "boom";
  EXPECT_THROW(probe.build_index(docs({{"b", "alpha"}, {"c", "boom"}}), {}, lex),
               std::runtime_error);
  EXPECT_TRUE(probe.enabled());
  EXPECT_EQ(probe.tables(), before);
  EXPECT_EQ(probe.n_docs(), 2);
}

TEST(RayProbeRetrieve, EmptyLexicalIndexAnswersAsDisabled) {
  FakeLexicon lex;
  lex.idf_table = {{"alpha", 2.0}};
  RayProbe probe;
  probe.build_index(docs({{"gone", "alpha"}}), {}, lex);
  lex.idf_table.clear();  // the store's reset: the anchors of "gone" remain
  EXPECT_EQ(probe.retrieve("alpha", 10, {0.3, 0.5, 0.2}, lex), std::nullopt);
  EXPECT_EQ(lex.retrieve_calls, 0);
  EXPECT_EQ(probe.stats().query_count, 0);
}

TEST(RayProbeRetrieve, FusionBoostsAndNonFiniteScores) {
  FakeLexicon lex;
  lex.idf_table = {{"alpha", 3.0}, {"beta", 1.0}};
  RayProbe probe;
  probe.build_index(docs({{"top", "alpha"}, {"low", "beta"}}), {}, lex);
  double nan = std::numeric_limits<double>::quiet_NaN(), inf = HUGE_VAL;
  lex.bm25 = {{"top", 5.0}, {"low", 1.0}, {"n", nan}, {"i", inf}};
  lex.keyword = {{"top", 2.0}, {"low", 1.0}, {"i", -inf}};
  auto hits = *probe.retrieve("alpha", 100, {0.3, 0.5, 0.2}, lex);
  ASSERT_GE(hits.size(), 2u);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
  for (const auto& h : hits) EXPECT_TRUE(h.score > 0 && std::isfinite(h.score)) << h.doc_id;
  auto last = *probe.stats().last;
  EXPECT_EQ(last.cand_fused, 4);
  // A negative count is a slice stop over the four ranked candidates.
  EXPECT_EQ(probe.retrieve("alpha", -1, {0.3, 0.5, 0.2}, lex)->size(), std::min<size_t>(hits.size(), 3));
  EXPECT_TRUE(probe.retrieve("alpha", -4, {0.3, 0.5, 0.2}, lex)->empty());
  EXPECT_TRUE(probe.retrieve("alpha", -5, {0.3, 0.5, 0.2}, lex)->empty());
}

// A doc_id a signal repeats keeps its first place and its last score; equal fused scores keep the
// order in which the union met them (proximity, then BM25, then keyword).
TEST(RayProbeRetrieve, RepeatedIdsAndTiesKeepTheUnionOrder) {
  FakeLexicon lex;
  lex.idf_table = {{"alpha", 3.0}};
  RayProbe probe;
  probe.build_index(docs({{"p", "alpha"}}), {}, lex);
  lex.bm25 = {{"x", 4.0}, {"y", 2.0}, {"x", 1.0}, {"z", 1.0}};
  lex.keyword = {{"b", 1.0}, {"a", 1.0}};
  auto hits = *probe.retrieve("alpha", 10, {0.3, 0.5, 0.2}, lex);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& h : hits) got.emplace_back(h.doc_id, h.score);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"y", 0.5}, {"p", 0.3}, {"b", 0.2}, {"a", 0.2}}));
  auto last = *probe.stats().last;
  EXPECT_EQ(last.cand_bm25, 3);
  EXPECT_EQ(last.cand_fused, 6);
}

TEST(RayProbeRetrieve, StatisticsStayConsistentAcrossThreads) {
  FakeLexicon lex;
  lex.idf_table = {{"alpha", 3.0}, {"beta", 1.0}};
  RayProbe probe(ticking(1.0));
  probe.build_index(docs({{"a", "alpha beta"}, {"b", "beta"}}), {}, lex);
  constexpr int kThreads = 8, kQueries = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      FakeLexicon own = lex;  // the fake itself keeps a call counter
      for (int i = 0; i < kQueries; ++i) probe.retrieve("alpha", 10, {0.3, 0.5, 0.2}, own);
    });
  for (auto& t : threads) t.join();
  Stats s = probe.stats();
  EXPECT_EQ(s.query_count, kThreads * kQueries);
  // The fake clock moves under every thread, but each query's total is at least the clock's
  // step, so the sum can never fall below one step per query when no update is lost.
  EXPECT_GE(s.total_ms, 1.0 * kThreads * kQueries);
}

TEST(RayProbeRounding, HalvesToEvenOnTheStoredValue) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  for (Case c : {Case{1234.56, 1, 1234.6}, Case{0.125, 2, 0.12}, Case{0.375, 2, 0.38},
                 Case{2.675, 2, 2.67}, Case{-1.005, 2, -1.0}, Case{0.0, 2, 0.0}})
    EXPECT_EQ(round_half_even(c.value, c.decimals), c.expected) << c.value;
}

TEST(RayProbeQuery, StemsAndFallback) {
  FakeLexicon lex;
  EXPECT_EQ(query_stems({"the", "ab", "c", "ab", "de"}, lex), (std::vector<std::string>{"ab", "de"}));
  EXPECT_EQ(query_stems({"the", "a", "b", "the", "c", "d", "e", "f"}, lex),
            (std::vector<std::string>{"the", "a", "b", "c", "d"}));
  EXPECT_TRUE(query_stems({}, lex).empty());
}

}  // namespace

namespace {

// Over a million anchors: `n_docs` documents of ten of `n_stems` stems (IDFs 0.5 to 10.1), the
// stems of document d at (d * a + j * b) % n_stems.
std::vector<Doc> large_corpus(FakeLexicon& lex, int n_stems, int n_docs, int a, int b) {
  for (int i = 0; i < n_stems; ++i) lex.idf_table["s" + std::to_string(i)] = 0.5 + (i % 97) / 10.0;
  std::vector<Doc> corpus;
  for (int d = 0; d < n_docs; ++d) {
    std::string text;
    for (int j = 0; j < 10; ++j) text += "s" + std::to_string((d * a + j * b) % n_stems) + " ";
    corpus.push_back({"d" + std::to_string(d), "", text});
  }
  return corpus;
}

// Over a million anchors the selection runs on several threads: its answer must be the best
// totals of the one-thread pass over every document, ties to the lower index.
TEST(RayProbeQuery, SplitSelectionEqualsWholePass) {
  FakeLexicon lex;
  RayProbe probe;
  probe.build_index(large_corpus(lex, 2000, 120'000, 7, 131), {}, lex);
  ASSERT_GE(probe.n_anchors(), 1'000'000);
  std::vector<std::string> stems{"s5", "s77"};
  std::vector<double> idfs{2.0, 1.0};
  auto every = probe.bvh_query(stems, idfs, 1 << 30);
  std::stable_sort(every.begin(), every.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  every.resize(500);
  EXPECT_EQ(probe.bvh_query(stems, idfs, 500), every);

  // With work for the calling thread meanwhile: the same answer, the work done once, and its
  // error passed on once every thread has ended.
  std::shared_ptr<const Tables> t = probe.tables();
  int calls = 0;
  EXPECT_EQ(bvh_query(*t, stems, idfs, 500, kDecay, [&] { ++calls; }), every);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(bvh_query(*t, stems, idfs, 500, kDecay, [] { throw std::runtime_error("lexicon"); }),
               std::runtime_error);
  for (long k : {0L, 1L << 30}) {
    calls = 0;
    bvh_query(*t, stems, idfs, k, kDecay, [&] { ++calls; });
    EXPECT_EQ(calls, 1) << k;
  }
  calls = 0;
  EXPECT_TRUE(bvh_query(*t, {}, {}, 500, kDecay, [&] { ++calls; }).empty());
  EXPECT_EQ(calls, 1);
}

// The lexical signals run while other threads score a large table: their results fuse as before,
// and an error of the lexicon reaches the caller with no statistic changed.
TEST(RayProbeRetrieve, LexicalSignalsBesideALargeProximityPass) {
  FakeLexicon lex;
  RayProbe probe;
  probe.build_index(large_corpus(lex, 500, 110'000, 13, 41), {}, lex);
  ASSERT_GE(probe.n_anchors(), 1'000'000);
  lex.bm25 = {{"d7", 3.0}, {"d9", 1.0}};
  lex.keyword = {{"d7", 2.0}, {"d11", 1.0}};
  auto hits = *probe.retrieve("s5 s77", 3, {0.3, 0.5, 0.2}, lex);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(lex.retrieve_calls, 1);
  auto last = *probe.stats().last;
  EXPECT_EQ(last.cand_bm25, 2);
  EXPECT_EQ(last.cand_keyword, 2);
  EXPECT_EQ(last.cand_bvh, 500);
  lex.fail_keyword = true;
  EXPECT_THROW(probe.retrieve("s5 s77", 3, {0.3, 0.5, 0.2}, lex), std::runtime_error);
  EXPECT_EQ(probe.stats().query_count, 1);
}

}  // namespace

namespace {

// ---- saved anchors ----

bool same_tables(const Tables& a, const Tables& b) {
  return a.stem_x == b.stem_x && a.stem_y == b.stem_y && a.stem_z == b.stem_z &&
         a.stem_idf == b.stem_idf && a.anchor_stem == b.anchor_stem &&
         a.anchor_doc == b.anchor_doc && a.doc_first == b.doc_first && a.doc_ids == b.doc_ids &&
         a.slots == b.slots && a.width == b.width;
}

TEST(RayProbeSaved, RestoredAnchorsAreTheBuildOfTheSameRows) {
  vesk::testing::TempDir dir;
  std::vector<vesk::engine::DocInput> rows;
  std::vector<Doc> corpus;
  for (int d = 0; d < 900; ++d) {
    std::string text;
    for (int j = 0; j < 30; ++j) text += "w" + std::to_string((d * 13 + j * j * 7) % 1500) + " ";
    rows.push_back({"d" + std::to_string(d), d % 5 ? "" : "Heading", text});
    corpus.push_back({rows.back().doc_id, rows.back().title, text});
  }
  vesk::engine::Builder lexical(dir.path(), "lexical", 2);
  lexical.add(rows);
  ASSERT_TRUE(lexical.install("s"));
  auto lex = engine_lexicon();
  RayProbe whole;
  ASSERT_EQ(whole.build_index(corpus, {}, *lex), std::nullopt);

  RayProbe first(ticking(5));  // builds from the engine's rows and keeps them
  // restored: answered (outer), and without a skip line (inner)
  auto restored = [&](RayProbe& p) {
    auto r = p.restore(dir.path(), "anchors", "s", {}, *lex);
    return r.has_value() && !r->has_value();
  };
  ASSERT_TRUE(restored(first));
  EXPECT_TRUE(same_tables(*first.tables(), *whole.tables()));
  RayProbe second(ticking(3));  // reads them back
  ASSERT_TRUE(restored(second));
  EXPECT_TRUE(same_tables(*second.tables(), *whole.tables()));
  EXPECT_TRUE(second.enabled());
  EXPECT_EQ(second.n_anchors(), whole.n_anchors());
  EXPECT_EQ(second.n_docs(), 900);
  EXPECT_EQ(second.build_time_ms(), 3.0);  // the reading's time
  EXPECT_EQ(second.bvh_query({"w7", "w99"}, {3.0, 2.0}, 40), whole.bvh_query({"w7", "w99"}, {3.0, 2.0}, 40));

  // other settings, another table state, a damaged file: not read
  RayProbe fewer;
  fewer.restore(dir.path(), "anchors", "s", {4, 0.5}, *lex);
  RayProbe fewer_whole;
  fewer_whole.build_index(corpus, {4, 0.5}, *lex);
  EXPECT_TRUE(same_tables(*fewer.tables(), *fewer_whole.tables()));
  RayProbe other;
  EXPECT_FALSE(other.restore(dir.path(), "anchors", "t", {}, *lex).has_value());
  EXPECT_FALSE(other.tables());
  auto saved = vesk::engine::Engine::instance().saved_rows("s");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(RayProbe().load(dir.file("anchors"), "s", {}, *saved));  // kept for 4 per document
  RayProbe again;
  ASSERT_TRUE(restored(again));  // builds and keeps the default ones again
  ASSERT_TRUE(RayProbe().load(dir.file("anchors"), "s", {}, *saved));
  {
    // one anchor's document changed in the file: the tables would not add up
    std::fstream f(dir.file("anchors"), std::ios::in | std::ios::out | std::ios::binary);
    vesk::section_file::Header h;
    f.read(reinterpret_cast<char*>(&h), sizeof h);
    for (uint32_t i = 0; i < h.n_sections; ++i)
      if (h.sections[i].elem == 4 && h.sections[i].count == static_cast<uint64_t>(whole.n_anchors())) {
        int32_t v = 7;  // a document index no first anchor of document 0 has
        f.seekp(static_cast<std::streamoff>(h.sections[i].offset));
        f.write(reinterpret_cast<const char*>(&v), 4);
      }
  }
  EXPECT_FALSE(RayProbe().load(dir.file("anchors"), "s", {}, *saved));
  vesk::testing::reseal(dir.path(), "anchors");  // refused by the tables' own checks too
  EXPECT_FALSE(RayProbe().load(dir.file("anchors"), "s", {}, *saved));
  vesk::engine::Engine::instance().reset();
}

}  // namespace
