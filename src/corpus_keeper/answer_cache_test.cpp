// Tests of the answer cache's flows (answer_cache.h) on a real SQLite file, with a fake host in
// place of the Python class: store, eviction under the lock, exact and similar hits with their
// counts and stale flags, the similarity threshold, and what a failing database leaves behind.
#include "src/corpus_keeper/answer_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "src/corpus_keeper/test_support.h"

using namespace vesk::corpus_keeper;

namespace {

using test_support::FailingDatabase;
using test_support::TempDir;

// The query's hash is "h:" + the query; its fuzzy tokens are its blank-separated words; the IDF
// table is `idf`; the similar look-up answers a marker and eviction runs the cache's own.
class FakeCacheHost final : public CacheHost {
 public:
  std::string query;
  std::string version = "v1";
  std::map<std::string, double> idf_table;
  int64_t limit = kArtifactLimit;
  AnswerCache* cache = nullptr;
  bool locked = false;
  int locks = 0, evictions = 0, similar_lookups = 0;
  Value similar_answer = std::string("similar look-up");

  void lock_db() override {
    EXPECT_FALSE(locked) << "the lock is not re-entrant";
    locked = true;
    ++locks;
  }
  void unlock_db() noexcept override { locked = false; }
  Value query_hash() override { return "h:" + query; }
  Value corpus_version() override { return version; }
  Value encoded_tokens() override {
    std::set<std::string> w = words();
    return encode_tokens({w.begin(), w.end()});
  }
  std::optional<std::set<std::string>> fuzzy_tokens() override {
    std::set<std::string> w = words();
    if (w.empty()) return std::nullopt;
    return w;
  }
  bool has_idf() override { return !idf_table.empty(); }
  std::optional<double> idf(const std::string& token) override {
    auto it = idf_table.find(token);
    if (it == idf_table.end()) return std::nullopt;
    return it->second;
  }
  double max_idf() override {
    double m = 0.0;
    for (const auto& [t, v] : idf_table) m = std::max(m, v);
    return m;
  }
  int64_t artifact_limit() override { return limit; }
  void evict() override {
    EXPECT_TRUE(locked) << "eviction runs inside the store's section";
    ++evictions;
    cache->evict();
  }
  Value find_similar() override {
    ++similar_lookups;
    return similar_answer;
  }

 private:
  std::set<std::string> words() const {
    std::set<std::string> out;
    std::istringstream in(query);
    for (std::string w; in >> w;) out.insert(w);
    return out;
  }
};

struct CacheFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FailingDatabase> db =
      std::make_shared<FailingDatabase>(std::make_shared<SqliteDatabase>(dir.file("corpus.db")));
  Store store{db};
  FakeCacheHost host;
  AnswerCache cache{store, host};
  CacheFixture() {
    store.create_schema();
    host.cache = &cache;
  }
  void put(const std::string& query, const std::string& answer = "answer") {
    host.query = query;
    cache.store({query, answer, std::string("[\"doc\"]"), int64_t{3}, int64_t{1}});
  }
  int64_t rows() { return db->fetch_count("SELECT COUNT(*) FROM knowledge_artifacts"); }
  std::variant<ArtifactHit, Value> recall(const std::string& query) {
    host.query = query;
    return cache.recall();
  }
  std::optional<ArtifactHit> similar(const std::string& query, double threshold = kSimilarityThreshold) {
    host.query = query;
    return cache.find_similar(threshold);
  }
};

int64_t count_of(const ArtifactHit& h) { return std::get<int64_t>(h.hit_count); }

}  // namespace

TEST_F(CacheFixture, ExactHitsCountAndReportStaleness) {
  put("alpha beta");
  auto first = recall("alpha beta");
  ASSERT_TRUE(std::holds_alternative<ArtifactHit>(first));
  const ArtifactHit& hit = std::get<ArtifactHit>(first);
  EXPECT_EQ(hit.answer_text, Value(std::string("answer")));
  EXPECT_EQ(hit.sources_cited, Value(std::string("[\"doc\"]")));
  EXPECT_EQ(count_of(hit), 0);  // the stored count; the hit is the first
  EXPECT_FALSE(hit.stale);
  EXPECT_FALSE(hit.similar);
  EXPECT_EQ(count_of(std::get<ArtifactHit>(recall("alpha beta"))), 1);

  host.version = "v2";
  EXPECT_TRUE(std::get<ArtifactHit>(recall("alpha beta")).stale);
  put("alpha beta", "again");  // stored again: fresh, counted from zero
  const ArtifactHit again = std::get<ArtifactHit>(recall("alpha beta"));
  EXPECT_EQ(std::make_tuple(again.answer_text, count_of(again), again.stale),
            std::make_tuple(Value(std::string("again")), int64_t{0}, false));
  EXPECT_EQ(host.similar_lookups, 0);
  EXPECT_FALSE(host.locked);
}

TEST_F(CacheFixture, MissGoesToTheSimilarLookUp) {
  put("alpha beta");
  auto found = recall("gamma");
  ASSERT_TRUE(std::holds_alternative<Value>(found));
  EXPECT_EQ(std::get<Value>(found), host.similar_answer);
  EXPECT_EQ(host.similar_lookups, 1);
}

TEST_F(CacheFixture, StoreEvictsBeyondTheLimitInsideItsSection) {
  host.limit = 2;
  put("one");
  put("two");
  put("three");
  EXPECT_EQ(host.evictions, 3);
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(std::holds_alternative<Value>(recall("one")));  // the least recently used went
  put("three");  // replaces its row, deletes nothing more
  EXPECT_EQ(rows(), 2);
}

TEST_F(CacheFixture, SimilarScoresAgainstTheThreshold) {
  struct Case {
    const char* name;
    const char* stored;
    const char* query;
    std::optional<double> score;  // rounded to 3 places; none: no hit
  };
  const Case cases[] = {
      {"half", "a b d", "a b c", 0.5},
      {"two thirds", "a b c", "a b", 0.667},
      {"one third", "a b c", "a", std::nullopt},
      {"exactly the threshold", "a b c d e", "a b", 0.4},
      {"nothing shared", "x y", "a b", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir other;
    auto real = std::make_shared<SqliteDatabase>(other.file("corpus.db"));
    Store s{real};
    s.create_schema();
    FakeCacheHost h;
    AnswerCache ac{s, h};
    h.cache = &ac;
    h.query = c.stored;
    ac.store({std::string(c.stored), std::string("answer"), std::string("[]"), int64_t{1}, int64_t{1}});
    h.query = c.query;
    std::optional<ArtifactHit> hit = ac.find_similar(kSimilarityThreshold);
    ASSERT_EQ(hit.has_value(), c.score.has_value()) << c.name;
    if (!hit) continue;
    EXPECT_NEAR(hit->score, *c.score, 0.0005) << c.name;
    EXPECT_TRUE(hit->similar) << c.name;
    EXPECT_EQ(hit->original_query, Value(std::string(c.stored))) << c.name;
    EXPECT_EQ(count_of(*hit), 0) << c.name;
  }
}

TEST_F(CacheFixture, UnknownTermsWeighAsTheRarestKnownOne) {
  put("unseen common");
  EXPECT_DOUBLE_EQ(similar("unseen")->score, 0.5);  // no IDF table: plain Jaccard
  host.idf_table = {{"common", 1.0}, {"rare", 4.0}};
  // "unseen" weighs 4.0, the largest IDF: 4 / (4 + 1).
  EXPECT_DOUBLE_EQ(similar("unseen")->score, 0.8);
}

TEST_F(CacheFixture, EmptyTokenSetNeverReadsTheTable) {
  put("alpha");
  db->fail_prefix = "SELECT";
  EXPECT_FALSE(similar("").has_value());
  EXPECT_EQ(host.locks, 1);  // the store's section only
}

TEST_F(CacheFixture, FailingDatabaseReleasesTheLockAndCountsNothing) {
  put("alpha beta");
  db->fail_prefix = "UPDATE";
  EXPECT_THROW(recall("alpha beta"), DbError);
  EXPECT_THROW(similar("alpha"), DbError);
  EXPECT_FALSE(host.locked);
  db->fail_prefix = "\x01";
  EXPECT_EQ(count_of(std::get<ArtifactHit>(recall("alpha beta"))), 0);  // no hit was counted

  db->fail_prefix = "INSERT";
  EXPECT_THROW(put("gamma"), DbError);
  EXPECT_FALSE(host.locked);
  EXPECT_EQ(host.evictions, 1);  // the first store's only
  EXPECT_EQ(rows(), 1);
}

TEST_F(CacheFixture, FailingEvictionLeavesTheArtifactStored) {
  host.limit = 1;
  put("one");
  db->fail_prefix = "DELETE";
  EXPECT_THROW(put("two"), DbError);
  EXPECT_FALSE(host.locked);
  EXPECT_EQ(rows(), 2);  // committed before the eviction; over the cap until the next store
  db->fail_prefix = "\x01";
  put("three");
  EXPECT_EQ(rows(), 1);
}
