// GoogleTest of the co-occurrence graph core on a real SQLite file, with a whitespace tokenizer
// standing in for the lexical engine and a failing database wrapper for the build's fault cases;
// the record that spares a build over unchanged texts, on the corpus store's own tables.
#include "src/term_widener/term_widener.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "src/_engine/engine.h"
#include "src/corpus_keeper/corpus_keeper.h"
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

// Passes every call on and notes each statement's text, but fails the first statement whose text
// starts with fail_on once armed.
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
  std::vector<std::string> seen;

 private:
  void check(std::string_view sql) {
    seen.emplace_back(sql);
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
  // texts shorter than a window and repeats inside one, and a hub. Between them, long texts of a
  // large vocabulary: tens of thousands of rare pairs, which push the frequent ones out of a
  // counting thread's running sums in long rounds, and hardly at all in rounds of one text.
  std::mt19937 rng(7);
  for (int t = 0; t < 300; ++t) {
    std::string text;
    int words = std::uniform_int_distribution<int>(0, 60)(rng);
    int vocab = std::uniform_int_distribution<int>(4, 40)(rng);
    for (int i = 0; i < words; ++i)
      text += "word" + std::to_string(std::uniform_int_distribution<int>(0, vocab)(rng)) + " ";
    add(text);
    if (t % 3 == 0) {
      std::string rare;
      for (int i = 0; i < 400; ++i)
        rare += "rare" + std::to_string(std::uniform_int_distribution<int>(0, 5000)(rng)) + " ";
      add(rare);
    }
  }
  add_star();
  size_t passes = 0;
  auto written = [&](Lexicon& lex, size_t threads, size_t round_tokens = 0, size_t memory = 0) {
    db->execute("DROP TABLE IF EXISTS cooccurrence");
    db->execute("DROP TABLE IF EXISTS hub_terms");
    TermWidener w(db);
    w.build_from_corpus(*db, lex, [](const std::string&) {}, threads, round_tokens, memory);
    passes = w.passes();
    return std::make_pair(db->fetch_all("SELECT term1, term2, pmi FROM cooccurrence ORDER BY rowid"),
                          db->fetch_all("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid"));
  };
  NativeLexicon native;
  auto one = written(native, 1);
  ASSERT_GT(one.first.size(), 100u);
  ASSERT_FALSE(one.second.empty());
  ASSERT_EQ(passes, 1u);
  // Pair tables bounded far below the pairs: counted in many slices, one pass over the texts each.
  for (size_t threads : {1, 3}) {
    EXPECT_EQ(written(native, threads, 500, 48 << 10), one) << threads;
    EXPECT_GT(passes, 4u);
  }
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

// A store's database with named chunk texts, built once through a connection that notes its
// statements; each case changes something and builds again as a restarted host would.
class RecordTest : public ::testing::Test {
 public:
  void SetUp() override {
    db = std::make_shared<SqliteDatabase>(dir.file("corpus.db"));
    store = std::make_unique<corpus_keeper::Store>(db);
    store->create_schema();
    std::mt19937 rng(11);
    for (int t = 0; t < 120; ++t) {
      std::string text;
      for (int i = 0; i < 40; ++i)
        text += "word" + std::to_string(std::uniform_int_distribution<int>(0, 12)(rng)) + " ";
      add(text);
    }
    for (int i = 0; i < 9; ++i) {
      std::string t = " n" + std::to_string(i);
      add("hub" + t + " hub" + t + " hub" + t);
    }
    db->commit();
    store->renew_index_stamp();
    logged = std::make_shared<FailingDatabase>(db, "\x01");
  }
  void add(const std::string& text) {
    db->execute("INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
                "VALUES (?, '', ?, 's', 'f')",
                {"c" + std::to_string(++n), text});
  }
  // A host's start: a new widener on the store's connection, its build; the closing figures.
  std::string restart(Lexicon& lex) {
    logged->seen.clear();
    TermWidener w(logged);
    std::string out;
    w.build_from_corpus(*logged, lex, [&](const std::string& s) { out += s; });
    EXPECT_TRUE(w.ready());
    EXPECT_TRUE(out.starts_with("    Building co-occurrence graph... done (")) << out;
    return out.substr(out.find("s, "));
  }
  bool counted() const {
    return std::any_of(logged->seen.begin(), logged->seen.end(),
                       [](const std::string& sql) { return sql == "SELECT text FROM chunks"; });
  }
  static std::pair<std::vector<Row>, std::vector<Row>> graph(Database& d) {
    return {d.fetch_all("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2"),
            d.fetch_all("SELECT term, degree, diversity FROM hub_terms ORDER BY term")};
  }
  // What a build that trusts nothing leaves on a copy of the database as it is now.
  std::pair<std::vector<Row>, std::vector<Row>> full_build_of_copy() {
    db->commit();
    std::string path = dir.file("copy-" + std::to_string(++copies) + ".db");
    db->execute("VACUUM INTO ?", {path});
    auto copy = std::make_shared<SqliteDatabase>(path);
    copy->execute("DELETE FROM cooccurrence_source");
    copy->commit();
    TermWidener w(copy);
    w.build_from_corpus(*copy, native, [](const std::string&) {});
    return graph(*copy);
  }
  corpus_keeper::test_support::TempDir dir;
  std::shared_ptr<SqliteDatabase> db;
  std::unique_ptr<corpus_keeper::Store> store;
  std::shared_ptr<FailingDatabase> logged;
  NativeLexicon native;
  SplitLexicon lexicon;
  int n = 0, copies = 0;
};

TEST_F(RecordTest, UnchangedTextsAreNotCountedAgain) {
  const std::string figures = restart(native);
  ASSERT_TRUE(counted());
  const auto built = graph(*db);
  ASSERT_GT(built.first.size(), 20u);
  ASSERT_FALSE(built.second.empty());

  EXPECT_EQ(restart(native), figures);
  EXPECT_FALSE(counted());
  EXPECT_EQ(graph(*db), built);
  EXPECT_EQ(full_build_of_copy(), built);
  EXPECT_FALSE(db->in_transaction());
}

struct Change {
  const char* name;
  std::function<void(RecordTest&)> make;  // after the first build
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

// Statements run through a connection of their own, as another process runs them.
Change other(const char* name, std::vector<std::string> statements) {
  return {name, [statements](RecordTest& t) {
            SqliteDatabase d(t.dir.file("corpus.db"));
            for (const std::string& sql : statements) d.execute(sql);
            d.commit();
          }};
}

class RecordDoubtTest : public RecordTest, public ::testing::WithParamInterface<Change> {};

TEST_P(RecordDoubtTest, CountsAgainAndEndsAsAFullBuild) {
  restart(native);
  GetParam().make(*this);
  const auto expected = full_build_of_copy();
  restart(native);
  EXPECT_TRUE(counted());
  EXPECT_EQ(graph(*db), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RecordDoubtTest,
    ::testing::Values(
        other("chunk_inserted", {"INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
                                 "VALUES ('new', '', 'hub n1 hub n2 zeta', 's', 'f')"}),
        other("chunk_text_changed", {"UPDATE chunks SET text = text || ' hub n3' WHERE doc_id = 'c1'"}),
        other("chunk_deleted", {"DELETE FROM chunks WHERE doc_id = 'c2'"}),
        other("edge_value_edited", {"UPDATE cooccurrence SET pmi = pmi + 1 WHERE rowid = 1"}),
        other("edge_deleted", {"DELETE FROM cooccurrence WHERE rowid = 2"}),
        other("edge_inserted", {"INSERT INTO cooccurrence VALUES ('aa', 'bb', 9.0)"}),
        other("edge_replaced", {"INSERT OR REPLACE INTO cooccurrence "
                                "SELECT term1, term2, pmi + 1 FROM cooccurrence WHERE rowid = 4"}),
        other("hub_edited", {"UPDATE hub_terms SET degree = degree + 1"}),
        other("hubs_emptied", {"DELETE FROM hub_terms"}),
        Change{"store_named_the_table_anew", [](RecordTest& t) { t.store->renew_index_stamp(); }},
        other("table_without_a_name", {"UPDATE index_stamp SET token = NULL"}),
        other("record_of_another_version", {"UPDATE cooccurrence_source SET version = version + 1"}),
        other("edge_edited_while_the_record_triggers_were_dropped",
              {"DROP TRIGGER cooccurrence_source_cooccurrence_update",
               "UPDATE cooccurrence SET pmi = 0.5 WHERE rowid = 3"}),
        other("text_edited_while_the_store_triggers_were_dropped",
              {"DROP TRIGGER index_stamp_update",
               "UPDATE chunks SET text = 'hub n5 hub' WHERE doc_id = 'c3'"}),
        other("stamp_table_gone", {"DROP TABLE index_stamp"})),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST_F(RecordTest, ARecordTableOfAnotherShapeIsReplaced) {
  db->execute("CREATE TABLE cooccurrence_source (stamp TEXT, version INTEGER)");
  db->execute("INSERT INTO cooccurrence_source VALUES ('x', 1)");
  db->commit();
  restart(native);
  EXPECT_TRUE(counted());
  restart(native);
  EXPECT_FALSE(counted());
}

TEST_F(RecordTest, NoRecordIsTrustedForAnotherSourceOrTokenizer) {
  restart(native);
  // Texts read through another connection: counted, and what it wrote leaves no record.
  logged->seen.clear();
  TermWidener w(logged);
  w.build_from_corpus(*db, native, [](const std::string&) {});
  EXPECT_TRUE(std::any_of(logged->seen.begin(), logged->seen.end(), [](const std::string& sql) {
    return sql.starts_with("INSERT OR REPLACE INTO cooccurrence");
  }));
  restart(native);
  EXPECT_TRUE(counted());
  // Another tokenizer counts, and the engine's own counts again after it.
  restart(lexicon);
  EXPECT_TRUE(counted());
  restart(native);
  EXPECT_TRUE(counted());
  restart(native);
  EXPECT_FALSE(counted());
}

}  // namespace
}  // namespace vesk::term_widener
