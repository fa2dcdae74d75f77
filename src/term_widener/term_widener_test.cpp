// GoogleTest of the co-occurrence graph core on a real SQLite file, with a whitespace tokenizer
// standing in for the lexical engine and a failing database wrapper for the build's fault cases.
#include "src/term_widener/term_widener.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "src/_engine/engine.h"
#include "src/corpus_keeper/test_support.h"

namespace vesk::term_widener {
namespace {

using corpus_keeper::Params;
using corpus_keeper::Row;
using corpus_keeper::SqliteDatabase;

class SplitLexicon final : public Lexicon {
 public:
  std::vector<std::string> tokenize(const std::string& text) override {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  std::function<bool(const std::string&)> stop_test() override {
    return [](const std::string& s) { return s == "the"; };
  }
};

// Passes every call on, but fails the first statement whose text starts with fail_on.
class FailingDatabase final : public corpus_keeper::Database {
 public:
  FailingDatabase(std::shared_ptr<Database> inner, std::string fail_on)
      : inner_(std::move(inner)), fail_on_(std::move(fail_on)) {}
  void execute(std::string_view sql, const Params& params,
               const corpus_keeper::RowSink& on_row) override {
    check(sql);
    inner_->execute(sql, params, on_row);
  }
  void execute_many(std::string_view sql, const std::vector<Params>& rows) override {
    check(sql);
    inner_->execute_many(sql, rows);
  }
  void commit() override { inner_->commit(); }
  void rollback() override { inner_->rollback(); }
  bool in_transaction() override { return inner_->in_transaction(); }
  bool armed = false;

 private:
  void check(std::string_view sql) {
    if (armed && sql.substr(0, fail_on_.size()) == fail_on_) throw std::runtime_error("injected");
  }
  std::shared_ptr<Database> inner_;
  std::string fail_on_;
};

class WidenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_shared<SqliteDatabase>(dir.file("corpus.db"));
    db->execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL)");
  }
  void add(const std::string& text) {
    db->execute("INSERT INTO chunks VALUES (?, '', ?)", {"c" + std::to_string(++n), text});
    db->commit();
  }
  std::string build(TermWidener& w) {
    std::string out;
    w.build_from_corpus(*db, lexicon, [&](const std::string& s) { out += s; });
    return out;
  }
  // One stem beside nine others that never meet one another, and filler text without it, so the
  // stem is in only some windows and each of its pairs has a positive pmi.
  void add_star() {
    for (int i = 0; i < 9; ++i) {
      std::string t = "n" + std::to_string(i);
      add("hub " + t + " hub " + t + " hub " + t);
    }
    std::string filler;
    for (int i = 0; i < 60; ++i) filler += " f" + std::to_string(i);
    add(filler);
  }
  std::vector<Row> edges() {
    return db->fetch_all("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2");
  }
  corpus_keeper::test_support::TempDir dir;
  std::shared_ptr<SqliteDatabase> db;
  SplitLexicon lexicon;
  int n = 0;
};

TEST_F(WidenerTest, EmptyCorpusPrintsAndWritesNothing) {
  TermWidener w(db);
  EXPECT_FALSE(w.ready());
  EXPECT_EQ(build(w), "");
  EXPECT_FALSE(w.ready());
}

TEST_F(WidenerTest, XyxzCorpusWritesNoEdgeButBecomesReady) {
  add("x y x z");
  TermWidener w(db);
  std::string out = build(w);
  EXPECT_TRUE(out.starts_with("    Building co-occurrence graph... done ("));
  EXPECT_TRUE(out.ends_with("s, 0 terms, 0 edges, 0 hubs)\n"));
  EXPECT_TRUE(edges().empty());
  EXPECT_TRUE(w.ready());
}

TEST_F(WidenerTest, NineNeighboursWriteEightRows) {
  add_star();
  TermWidener w(db);
  build(w);
  EXPECT_EQ(db->fetch_count("SELECT COUNT(*) FROM cooccurrence WHERE term1 = 'hub'"), 8);
  EXPECT_EQ(db->fetch_count("SELECT degree FROM hub_terms WHERE term = 'hub'"), 9);
}

TEST_F(WidenerTest, FailedBuildLeavesNothingPending) {
  add_star();
  TermWidener first(db);
  build(first);
  std::vector<Row> edges_before = edges();
  std::vector<Row> hubs_before = db->fetch_all("SELECT * FROM hub_terms ORDER BY term");
  ASSERT_FALSE(hubs_before.empty());
  add("p q p q p q r s r s r s");

  auto failing = std::make_shared<FailingDatabase>(db, "INSERT OR REPLACE INTO hub_terms");
  TermWidener w(failing);
  failing->armed = true;
  EXPECT_THROW(w.build_from_corpus(*db, lexicon, [](const std::string&) {}), std::runtime_error);
  db->commit();
  EXPECT_EQ(edges(), edges_before);
  EXPECT_EQ(db->fetch_all("SELECT * FROM hub_terms ORDER BY term"), hubs_before);
}

TEST_F(WidenerTest, ExpandAsksInSlicesKeepingTermOrder) {
  TermWidener w(db);
  db->execute("INSERT INTO cooccurrence VALUES ('zeta', 'z1', 2.0), ('alpha', 'a1', 1.0)");
  db->commit();
  w.set_ready(true);
  std::string query = "zeta";
  for (size_t i = 0; i < 3 * TermWidener::kMaxParams; ++i) query += " w" + std::to_string(i);
  query += " alpha zeta";
  auto none = [](const std::string&) -> std::optional<size_t> { return std::nullopt; };
  EXPECT_EQ(w.expand(query, lexicon, none), (std::vector<std::string>{"a1", "z1"}));
}

// The engine's tokenizer as a Lexicon that lets the build cut texts itself.
class NativeLexicon final : public Lexicon {
 public:
  std::vector<std::string> tokenize(const std::string& text) override {
    return engine::Tokenizer().tokenize(text);
  }
  std::function<bool(const std::string&)> stop_test() override {
    return [](const std::string&) { return false; };
  }
  bool native() override { return true; }
};

TEST_F(WidenerTest, EveryThreadCountAndTokenizerPathWritesTheSameGraph) {
  // Small vocabularies so that pairs repeat across texts (the first-counted order decides ties),
  // texts shorter than a window and repeats inside one, and a hub.
  std::mt19937 rng(7);
  for (int t = 0; t < 300; ++t) {
    std::string text;
    int words = std::uniform_int_distribution<int>(0, 60)(rng);
    int vocab = std::uniform_int_distribution<int>(4, 40)(rng);
    for (int i = 0; i < words; ++i)
      text += "word" + std::to_string(std::uniform_int_distribution<int>(0, vocab)(rng)) + " ";
    add(text);
  }
  add_star();
  auto written = [&](Lexicon& lex, size_t threads, size_t round_tokens = 0) {
    db->execute("DROP TABLE IF EXISTS cooccurrence");
    db->execute("DROP TABLE IF EXISTS hub_terms");
    TermWidener w(db);
    w.build_from_corpus(*db, lex, [](const std::string&) {}, threads, round_tokens);
    return std::make_pair(db->fetch_all("SELECT term1, term2, pmi FROM cooccurrence ORDER BY rowid"),
                          db->fetch_all("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid"));
  };
  NativeLexicon native;
  auto one = written(native, 1);
  ASSERT_GT(one.first.size(), 100u);
  ASSERT_FALSE(one.second.empty());
  EXPECT_EQ(written(native, 3), one);
  EXPECT_EQ(written(native, 8), one);
  // Stays handed over in many rounds (a pair's stays reach its table out of text order), down to
  // one text a round.
  EXPECT_EQ(written(native, 2, 200), one);
  EXPECT_EQ(written(native, 5, 1), one);
  struct Calling final : Lexicon {  // the same stems, handed over one text at a time
    std::vector<std::string> tokenize(const std::string& text) override {
      return engine::Tokenizer().tokenize(text);
    }
    std::function<bool(const std::string&)> stop_test() override {
      return [](const std::string&) { return false; };
    }
  } calling;
  EXPECT_EQ(written(calling, 5), one);
}

}  // namespace
}  // namespace vesk::term_widener
