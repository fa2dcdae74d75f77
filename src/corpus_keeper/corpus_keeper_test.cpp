// Tests of the corpus store core on real SQLite files in a temporary folder: schema and migrations,
// writes that undo themselves on failure, remembered queries, the answer cache, the identifier
// helpers against known digests, similar-query scoring against a direct computation, and the
// manifest file's replacement.
#include "src/corpus_keeper/corpus_keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "src/corpus_keeper/sha256.h"
#include "src/corpus_keeper/test_support.h"

using namespace vesk::corpus_keeper;
namespace fs = std::filesystem;

namespace {

using test_support::FailingDatabase;
using test_support::read_file;
using test_support::TempDir;

// Runs sql and collects the first column of every row; std::get throws if a value in that column
// is not text, so use it only for columns that hold text.
std::vector<std::string> names(Database& db, const std::string& sql) {
  std::vector<std::string> out;
  for (Row& r : db.fetch_all(sql)) out.push_back(std::get<std::string>(r[0]));
  return out;
}

ChunkRow chunk(const std::string& id, Value text, const std::string& file = "f.txt") {
  return {id, std::string("title"), std::move(text), file, int64_t{1}, std::monostate{}};
}

// A database made before the two migrated columns existed.
std::shared_ptr<SqliteDatabase> older_database(const std::string& path) {
  // Creates chunks without file_mtime and knowledge_artifacts without query_tokens, so
  // create_schema finds both column migrations still to run.
  auto db = std::make_shared<SqliteDatabase>(path);
  db->execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT "
              "NULL, source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER)");
  db->execute("CREATE TABLE knowledge_artifacts (query_hash TEXT PRIMARY KEY, query_text TEXT NOT "
              "NULL, answer_text TEXT NOT NULL, sources_cited TEXT NOT NULL, corpus_version TEXT "
              "NOT NULL, chunks_processed INTEGER NOT NULL, batches INTEGER NOT NULL, hit_count "
              "INTEGER DEFAULT 0, created_at TEXT NOT NULL, last_used TEXT NOT NULL)");
  return db;
}

// Passes every statement to a real database and keeps the ALTERs it ran; with read_only, they run
// while SQLite refuses writes on the connection, as for a database file the process may only read.
class Alters final : public Database {
 public:
  explicit Alters(std::shared_ptr<Database> real) : real_(std::move(real)) {}
  bool read_only = false;
  std::vector<std::string> seen;

  // Only statements that begin with "ALTER" are recorded or altered. Under read_only, query_only
  // is switched off again on both the failing and the passing path, so the statements
  // create_schema runs after the migrations can still write.
  void execute(std::string_view sql, const Params& params, const RowSink& on_row) override {
    if (sql.substr(0, 5) != "ALTER") return real_->execute(sql, params, on_row);
    seen.emplace_back(sql);
    if (!read_only) return real_->execute(sql, params, on_row);
    real_->execute("PRAGMA query_only = 1");
    try {
      real_->execute(sql, params, on_row);
    } catch (...) {
      real_->execute("PRAGMA query_only = 0");
      throw;
    }
    real_->execute("PRAGMA query_only = 0");
  }
  // Batch statements and transaction control pass straight through, so the wrapped database keeps
  // one transaction state.
  void execute_many(std::string_view sql, const std::vector<Params>& rows) override {
    real_->execute_many(sql, rows);
  }
  void commit() override { real_->commit(); }
  void rollback() override { real_->rollback(); }
  bool in_transaction() override { return real_->in_transaction(); }

 private:
  std::shared_ptr<Database> real_;
};

// Members are built in declaration order: dir must exist before db opens its file, and db before
// store takes it. Every test gets a fresh folder with the schema already created.
struct StoreFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<SqliteDatabase> db = std::make_shared<SqliteDatabase>(dir.file("corpus.db"));
  Store store{db};
  void SetUp() override { store.create_schema(); }
};

}  // namespace

// ---- identifiers and texts ----

TEST(Sha256, KnownDigests) {
  // The empty-string digest also checks hash_tokens({}) below, which must equal its first 16
  // digits.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the first padding block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The second argument cuts the digest to its first 16 hex digits, the form kIdDigits names. A
  // million bytes run through many blocks.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a'), 16), "cdc76e5c9914fb92");
}

TEST(Texts, ThousandsAndTimestamps) {
  // The cases cover the edge at exactly three digits and a negative number, whose sign stays ahead
  // of the first group.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {500001, "500,001"}, {1234567, "1,234,567"},
      {-1234, "-1,234"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(thousands(n), want) << n;
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00+00:00");  // no fraction at zero microseconds
  // 1700000000123456 microseconds is 1700000000 seconds plus 123456 microseconds, so the fraction
  // prints as .123456.
  EXPECT_EQ(utc_timestamp(1700000000123456), "2023-11-14T22:13:20.123456+00:00");
  // A single microsecond keeps all six fraction digits, zero-padded, instead of dropping them.
  EXPECT_EQ(utc_timestamp(1700000000000001), "2023-11-14T22:13:20.000001+00:00");
  std::string now = utc_timestamp();
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  EXPECT_EQ(size_warning_line(500001, kMaxChunks),
            "  WARNING: 500,001 chunks exceeds recommended max (500,000). Consider removing "
            "sources or increasing RAM.");
  EXPECT_EQ(memory_warning_text(500001, kMaxChunks),
            "Corpus (500,001 chunks) exceeds recommended max (500,000). Performance may degrade.");
  // 0.25 seconds is expected as "0.2s", with one digit after the point.
  EXPECT_EQ(background_done_line(1234, 0.25), "  Background indexing complete: 1,234 chunks in 0.2s");
}

TEST(Texts, QueryHashAndTokenSets) {
  // With no tokens the hashed text is empty, so the result is the 16-digit prefix of the
  // empty-string digest checked above.
  EXPECT_EQ(hash_tokens({}), "e3b0c44298fc1c14");
  // The duplicate "cat" is dropped before joining, so the hashed text is exactly "cat dog".
  EXPECT_EQ(hash_tokens({"cat", "dog", "cat"}), sha256_hex("cat dog", 16));
  // Order and repeats in the input make no difference: both calls hash "cat dog".
  EXPECT_EQ(hash_tokens({"dog", "cat"}), hash_tokens({"cat", "dog", "dog"}));
  // Uppercase "Z" sorts before the lowercase letters, and the two-byte sequence sorts last because
  // its first byte is above every ASCII byte.
  EXPECT_EQ(encode_tokens({"b", "a", "\xc3\xa9", "Z"}), "Z|a|b|\xc3\xa9");  // code-point order
  EXPECT_EQ(encode_tokens({}), "");
  EXPECT_TRUE(decode_tokens("").empty());
  // Decoding yields a set, so a repeated member collapses to one.
  EXPECT_EQ(decode_tokens("a|b|a"), (std::set<std::string>{"a", "b"}));
}

TEST(Texts, CorpusVersion) {
  // The entries are sorted by name, docs before notes, whatever order they are passed in. The
  // count comes first, followed by "|".
  EXPECT_EQ(corpus_version("120", {{"notes", "30", "T2"}, {"docs", "90", "T1"}}),
            sha256_hex("120|docs:90:T1|notes:30:T2", 16));
  // With no entries the hashed text is just the count and its separator.
  EXPECT_EQ(corpus_version("0", {}), sha256_hex("0|", 16));
}

// With every weight 1.0 the score is the plain Jaccard ratio. For "half", the shared {a,b} against
// the union {a,b,c,d} gives 2/4 = 0.5. The "exactly_threshold_hits" case gives 2/5 = 0.4 and still
// matches, so the threshold is inclusive. The "one_third_misses" case gives 1/3 and falls below
// it.
TEST(Similarity, WorkedValuesWithUnitWeights) {
  auto unit = [](const std::string&) { return 1.0; };
  struct Case {
    const char* name;
    std::set<std::string> query, stored;
    std::optional<double> score;
  } cases[] = {
      {"half", {"a", "b", "c"}, {"a", "b", "d"}, 0.5},
      {"two_thirds", {"a", "b"}, {"a", "b", "c"}, 2.0 / 3.0},
      {"one_third_misses", {"a"}, {"a", "b", "c"}, std::nullopt},
      {"exactly_threshold_hits", {"a", "b"}, {"a", "b", "c", "d", "e"}, 0.4},
      {"nothing_shared", {"x"}, {"a", "b"}, std::nullopt},
      {"empty_stored_skipped", {"a"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case is scored against a list holding one candidate, so any match has index 0.
    auto m = best_similar(c.query, {c.stored}, unit, kSimilarityThreshold);
    ASSERT_EQ(m.has_value(), c.score.has_value()) << c.name;
    if (m) EXPECT_DOUBLE_EQ(m->score, *c.score) << c.name;
  }
}

// Terms missing from the map weigh 2.5, the largest IDF here, which mirrors how term_weights
// treats unknown terms. Candidate 3 holds the same set as the query, so its score is 1.0.
TEST(Similarity, WeightedScoreMatchesDirectSumAndFirstBestWins) {
  std::map<std::string, double> idf = {{"a", 0.3}, {"b", 2.5}, {"c", 1.1}, {"d", 0.7}};
  auto weight = [&](const std::string& t) { return idf.count(t) ? idf[t] : 2.5; };
  std::set<std::string> q = {"a", "b", "zz"};
  std::vector<std::set<std::string>> stored = {{"a", "c"}, {"b", "d"}, {"d", "b"}, {"b", "zz", "a"}};
  auto m = best_similar(q, stored, weight, 0.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 3u);
  EXPECT_DOUBLE_EQ(m->score, 1.0);
  stored.pop_back();
  // Without the exact match, {b,d} scores 2.5/(0.3+2.5+2.5+0.7) = 2.5/6.0 ≈ 0.417. {a,c} scores
  // only 0.3/6.4. A threshold of 0.0 accepts any candidate that shares a token.
  m = best_similar(q, stored, weight, 0.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 1u);  // {b,d} and {d,b} tie; the first one wins
  EXPECT_DOUBLE_EQ(m->score, 2.5 / (0.3 + 2.5 + 2.5 + 0.7));
}

// ---- schema ----

TEST_F(StoreFixture, CreatesTablesIndexesAndSettings) {
  // sqlite_master rowid order follows creation order, so this fixes the order in which
  // create_schema makes its tables.
  EXPECT_EQ(names(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"chunks", "remembered", "knowledge_artifacts",
                                      "file_citations", "source_authority", "project_config",
                                      "memories", "files_without_chunks", "file_stamps",
                                      "source_origins", "index_stamp", "writes_in_progress"}));
  // idx_chunks_source_file comes last. The migration test looks for it to confirm that the steps
  // after the migrations ran.
  EXPECT_EQ(names(*db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                       "ORDER BY rowid"),
            (std::vector<std::string>{"idx_memories_tags", "idx_memories_session",
                                      "idx_memories_created", "idx_memories_expires",
                                      "idx_chunks_source_name", "idx_chunks_source_name_file",
                                      "idx_artifacts_lru", "idx_chunks_source_file"}));
  EXPECT_EQ(store.columns("chunks"),
            (std::vector<std::string>{"doc_id", "title", "text", "source_name", "source_file",
                                      "line", "file_mtime"}));
  EXPECT_EQ(store.columns("knowledge_artifacts").back(), "query_tokens");
  EXPECT_EQ(names(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(db->fetch_count("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_FALSE(db->in_transaction());
  // A second run must leave the schema unchanged and open no transaction. The chunks table keeps
  // its seven columns.
  store.create_schema();  // a second start changes nothing
  EXPECT_EQ(store.columns("chunks").size(), 7u);
}

// Existing rows take each new column's default: file_mtime has none and becomes NULL, while
// query_tokens is declared DEFAULT '' and reads back as the empty string.
TEST(Schema, MigratesAnOlderDatabase) {
  TempDir dir;
  std::shared_ptr<SqliteDatabase> db = older_database(dir.file("corpus.db"));
  db->execute("INSERT INTO chunks VALUES ('d', 't', 'x', 's', 'f', 3)");
  db->execute("INSERT INTO knowledge_artifacts VALUES ('h', 'q', 'a', '[]', 'v', 1, 1, 0, 'c', 'l')");
  db->commit();
  Store store(db);
  store.create_schema();
  Row chunk = *db->fetch_one("SELECT file_mtime FROM chunks");
  EXPECT_TRUE(is_null(chunk[0]));
  Row art = *db->fetch_one("SELECT query_tokens FROM knowledge_artifacts");
  EXPECT_EQ(std::get<std::string>(art[0]), "");
}

// Only the error Kind decides the outcome. kOperational is passed over, whatever its code.
// kDatabase, kInternal and kIntegrity reach the caller and stop create_schema.
TEST(Schema, ColumnMigrationsPassOverOperationalFailuresOnly) {
  using Kind = DbError::Kind;
  struct Case {
    const char* name;
    std::optional<DbError> failure;  // none: SQLite's own refusal of a write
    bool opens;
  };
  const std::vector<Case> cases = {
      {"read-only (SQLite's own refusal)", std::nullopt, true},
      {"busy", DbError(Kind::kOperational, 5, "database is locked"), true},
      {"disk full", DbError(Kind::kOperational, 13, "database or disk is full"), true},
      {"corrupt", DbError(Kind::kDatabase, 11, "database disk image is malformed"), false},
      {"not a database", DbError(Kind::kDatabase, 26, "file is not a database"), false},
      {"out of memory", DbError(Kind::kInternal, 7, "out of memory"), false},
      {"constraint", DbError(Kind::kIntegrity, 19, "constraint failed"), false},
  };
  for (const Case& c : cases) {
    // Each case uses its own folder and database, so a case that throws leaves nothing behind for
    // the next one.
    TempDir dir;
    std::shared_ptr<SqliteDatabase> real = older_database(dir.file("corpus.db"));
    std::shared_ptr<Database> db;
    // FailingDatabase throws the given DbError on statements that begin with "ALTER". The case
    // without a failure instead lets real SQLite refuse the write through query_only.
    if (c.failure) {
      auto failing = std::make_shared<FailingDatabase>(real);
      failing->fail_prefix = "ALTER";
      failing->failure = *c.failure;
      db = failing;
    } else {
      auto alters = std::make_shared<Alters>(real);
      alters->read_only = true;
      db = alters;
    }
    Store store(db);
    if (!c.opens) {
      EXPECT_THROW(store.create_schema(), DbError) << c.name;
      continue;
    }
    EXPECT_NO_THROW(store.create_schema()) << c.name;  // construction goes on, silently
    // The chunks columns still end at "line", so no migration took effect.
    EXPECT_EQ(store.columns("chunks").back(), "line") << c.name;  // nothing was added
    EXPECT_EQ(names(*real, "SELECT name FROM sqlite_master WHERE name = 'idx_chunks_source_file'"),
              std::vector<std::string>{"idx_chunks_source_file"})
        << c.name;  // the steps after the migrations ran
  }
}

// The fixture's database is already migrated, so both ALTERs run again and fail as duplicate
// columns. seen records the order: knowledge_artifacts first, then chunks.
TEST_F(StoreFixture, EveryStartRunsBothMigrations) {
  // The columns are there: both ALTERs fail as duplicate columns and are passed over.
  auto alters = std::make_shared<Alters>(db);
  Store again(alters);
  EXPECT_NO_THROW(again.create_schema());
  EXPECT_EQ(alters->seen,
            (std::vector<std::string>{
                "ALTER TABLE knowledge_artifacts ADD COLUMN query_tokens TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE chunks ADD COLUMN file_mtime REAL"}));
  EXPECT_EQ(again.columns("chunks").size(), 7u);
}

// ---- chunks ----

TEST_F(StoreFixture, WriteChunksReplacesRowsAndCounts) {
  // Row "2" is first written under "a" and then rewritten under "b". It replaces the earlier row,
  // so the total is 3, not 4, and "a" keeps only row "1".
  ChunkCount first =
      store.write_chunks(std::string("a"), {chunk("1", std::string("one")), chunk("2", std::string("two"))});
  ChunkCount second = store.write_chunks(
      std::string("b"), {chunk("2", std::string("moved")), chunk("3", std::string("three"))});
  EXPECT_EQ(first.count, 2);
  EXPECT_EQ(second.count, 3);  // the moved row is replaced, not counted twice
  EXPECT_GT(second.seq, first.seq);
  EXPECT_EQ(store.count_chunks(), 3);
  EXPECT_EQ(store.count_source(std::string("a")), 1);
  EXPECT_EQ(std::get<std::string>(*store.chunk_text(std::string("2"))), "moved");
  EXPECT_FALSE(store.chunk_text(std::string("zz")));
  Row meta = *store.chunk_meta(std::string("2"));
  EXPECT_EQ(std::get<std::string>(meta[0]), "b");
  EXPECT_EQ(std::get<int64_t>(meta[2]), 1);
  std::vector<std::string> got;
  // The repeated "3" and the unknown "zz" still yield each existing row once. Result order is not
  // relied on, hence the sort. With authority asked, r[6] is expected to be 1.0 for sources that
  // have no weight set.
  store.chunks_batch({std::string("3"), std::string("3"), std::string("zz"), std::string("1")}, true,
                     [&](Row&& r) {
                       got.push_back(std::get<std::string>(r[0]));
                       EXPECT_EQ(std::get<double>(r[6]), 1.0);
                     });
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3"}));
  // Deleting "b" removes rows 2 and 3, so the returned count after the write is 1.
  EXPECT_EQ(store.delete_source(std::string("b")).count, 1);
  EXPECT_EQ(store.count_chunks(), 1);
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(StoreFixture, CorpusDocsFeedTheLexicalIndexOrDeclineNonText) {
  store.write_chunks(std::string("a"), {chunk("1", std::string("red lantern")),
                                        chunk("2", std::string("blue harbour"))});
  auto docs = store.corpus_docs();
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1].doc_id, "2");
  EXPECT_EQ((*docs)[1].text, "blue harbour");
  // The engine is a process-wide singleton, so this index stays loaded for any later test in the
  // same run.
  vesk::engine::Engine::instance().index_corpus(std::move(*docs));
  EXPECT_EQ(vesk::engine::Engine::instance().retrieve("lantern", 5).front().doc_id, "1");
  // A Blob text makes corpus_docs decline the whole table instead of skipping that row.
  store.write_chunks(std::string("b"), {chunk("3", Blob{"raw bytes"})});
  EXPECT_FALSE(store.corpus_docs());
}

TEST_F(StoreFixture, FailedBatchUndoesItselfButKeepsOthersPendingWork) {
  store.write_chunks(std::string("keep"), {chunk("k", std::string("kept"))});
  // Another writer's change is pending on the shared connection.
  db->execute("INSERT INTO project_config (key, value) VALUES ('pending', 'yes')");
  ASSERT_TRUE(db->in_transaction());
  // Row 2's NULL text breaks NOT NULL in the middle of the batch. Row 1 must then be undone, and
  // row 3 must never be written.
  std::vector<ChunkRow> rows = {chunk("1", std::string("ok")), chunk("2", std::monostate{}),
                                chunk("3", std::string("never"))};
  // The failure rolls back only to the unit's savepoint, so the project_config insert stays
  // pending on the connection.
  EXPECT_THROW(store.write_chunks(std::string("bad"), rows), DbError);
  EXPECT_EQ(store.count_source(std::string("bad")), 0);
  EXPECT_TRUE(db->in_transaction());
  db->commit();  // a later commit makes nothing of the failed batch permanent
  EXPECT_EQ(store.count_chunks(), 1);
  EXPECT_EQ(db->fetch_count("SELECT COUNT(*) FROM project_config"), 1);
  // With nothing pending, the failed batch leaves no transaction open.
  EXPECT_THROW(store.write_chunks(std::string("bad"), rows), DbError);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(store.count_chunks(), 1);
}

TEST_F(StoreFixture, AUnitThatReadsBeforeItWritesWaitsForAnotherProcesssWriter) {
  // Another process's writer (a connection of its own) holds SQLite's write lock for a moment.
  SqliteDatabase other(dir.file("corpus.db"));
  // BEGIN IMMEDIATE takes SQLite's write lock on the other connection at once. The lock is
  // released 300 ms later by the thread that commits.
  other.execute("BEGIN IMMEDIATE");
  other.execute("INSERT INTO project_config (key, value) VALUES ('theirs', '1')");
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.commit();
  });
  // The stored value "1" shows that the count already included the other connection's 'theirs'
  // row: the unit's read ran only after that writer committed.
  EXPECT_NO_THROW(store.write([&] {
    int64_t before = db->fetch_count("SELECT COUNT(*) FROM project_config");
    db->execute("INSERT INTO project_config (key, value) VALUES ('mine', ?)", {std::to_string(before)});
  }));
  let_go.join();
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(names(*db, "SELECT value FROM project_config WHERE key = 'mine'"), std::vector<std::string>{"1"});
  // A unit that fails takes back its own transaction, and with it the write lock.
  EXPECT_THROW(store.write([&] { db->execute("INSERT INTO no_such_table VALUES (1)"); }), DbError);
  EXPECT_FALSE(db->in_transaction());
  // BEGIN IMMEDIATE on the other connection succeeds only if the failed unit released its lock.
  other.execute("BEGIN IMMEDIATE");  // free: it would wait and fail while the store held it
  other.rollback();
}

// ---- remembered queries and the answer cache ----

TEST_F(StoreFixture, RememberInsertsThenCountsFromManyThreads) {
  std::vector<std::thread> threads;
  // 8 threads × 25 calls on one hash give 200 calls. The final count of 200 means the first insert
  // counts as one hit and each repeat adds one.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        store.remember(std::string("h"), std::string("q" + std::to_string(t)), "[\"d\"]",
                       std::string("HIGH"), utc_timestamp());
    });
  for (auto& th : threads) th.join();
  Row r = *store.recall(std::string("h"));
  EXPECT_EQ(std::get<int64_t>(r[1]), 200);
  EXPECT_EQ(db->fetch_count("SELECT COUNT(*) FROM remembered"), 1);
  EXPECT_FALSE(store.recall(std::string("other")));
}

TEST_F(StoreFixture, EvictionDropsOldestThenLeastHit) {
  // The arguments follow put_artifact's parameter order. last_used also serves as created_at, and
  // "q" as the non-empty token-set text.
  auto put = [&](const std::string& hash, const std::string& last_used) {
    store.put_artifact({hash, std::string("q"), std::string("a"), std::string("[]"),
                        std::string("v"), int64_t{1}, int64_t{1}, last_used, last_used,
                        std::string("q")});
  };
  put("old_hit", "2024-01-01T00:00:00+00:00");
  put("old_cold", "2024-01-01T00:00:00+00:00");
  put("new", "2024-01-02T00:00:00+00:00");
  db->execute("UPDATE knowledge_artifacts SET hit_count = 5 WHERE query_hash = 'old_hit'");
  db->commit();
  // old_hit and old_cold share the oldest last_used. The tie goes to fewer hits, so old_cold is
  // evicted and old_hit, with 5 hits, stays.
  store.evict_artifacts(2);
  EXPECT_EQ(names(*db, "SELECT query_hash FROM knowledge_artifacts ORDER BY query_hash"),
            (std::vector<std::string>{"new", "old_hit"}));
  store.evict_artifacts(2);  // at the limit: nothing goes
  EXPECT_EQ(db->fetch_count("SELECT COUNT(*) FROM knowledge_artifacts"), 2);
  store.count_artifact_hit(std::string("new"), "2024-01-03T00:00:00+00:00");
  // Index 5 is hit_count, which goes from 0 to 1 after a single counted hit.
  EXPECT_EQ(std::get<int64_t>((*store.artifact(std::string("new")))[5]), 1);
  store.mark_artifacts_stale();
  EXPECT_EQ(names(*db, "SELECT DISTINCT corpus_version FROM knowledge_artifacts"),
            std::vector<std::string>{"stale"});
  EXPECT_EQ(store.artifacts_with_tokens().size(), 2u);
  store.clear_artifacts();
  EXPECT_TRUE(store.artifacts_with_tokens().empty());
}

TEST_F(StoreFixture, ConcurrentWritersKeepCountsConsistent) {
  std::vector<std::thread> threads;
  // 6 threads × 20 distinct ids give 120 chunks. Every put is followed by an eviction to 50, so
  // exactly 50 answers remain once all threads finish.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string id = std::to_string(t) + ":" + std::to_string(i);
        store.write_chunks(std::string("s" + std::to_string(t)), {chunk(id, std::string("x"))});
        store.put_artifact({id, id, std::string("a"), std::string("[]"), std::string("v"),
                            int64_t{1}, int64_t{1}, utc_timestamp(), utc_timestamp(), id});
        store.evict_artifacts(50);
        if (i % 5 == 4) store.mark_artifacts_stale();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.count_chunks(), 120);
  EXPECT_EQ(db->fetch_count("SELECT COUNT(*) FROM knowledge_artifacts"), 50);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(names(*db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// ---- the SQLite backend's transaction rules ----

TEST_F(StoreFixture, DataChangesOpenATransactionReadsDoNot) {
  // Leading whitespace and both comment styles are skipped, and case is ignored. REPLACE counts as
  // a data change, while CREATE, like SELECT, does not.
  EXPECT_TRUE(is_data_change("  -- note\n /* x */ insert into t values (1)"));
  EXPECT_TRUE(is_data_change("REPLACE INTO t VALUES (1)"));
  EXPECT_FALSE(is_data_change("SELECT 1"));
  EXPECT_FALSE(is_data_change("CREATE TABLE t (x)"));
  db->fetch_all("SELECT * FROM chunks");
  EXPECT_FALSE(db->in_transaction());
  db->execute("DELETE FROM chunks");
  EXPECT_TRUE(db->in_transaction());
  db->rollback();
  EXPECT_FALSE(db->in_transaction());
  // A text holding two statements and a marker left without a bound value are both rejected with
  // DbError.
  EXPECT_THROW(db->execute("SELECT 1; SELECT 2"), DbError);
  EXPECT_THROW(db->execute("SELECT ?", {}), DbError);
}

// ---- the manifest file ----

TEST(ManifestFile, ReplaceWritesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.file("sources.json");
  replace_file(path, "{}");
  EXPECT_EQ(read_file(path), "{}");
  replace_file(path, "{\n  \"a\": 1\n}");
  EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");
  size_t entries = 0;
  // Only sources.json should remain; any extra entry would be a temporary file left behind.
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) ++entries, (void)e;
  EXPECT_EQ(entries, 1u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once. The new file
  // must carry 0666 less that mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  try {
    // A missing folder surfaces as FileError carrying the errno, here ENOENT.
    replace_file(dir.file("missing/sources.json"), "{}");
    FAIL() << "expected an error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(ManifestFile, KeepAsideTakesTheFirstFreeName) {
  TempDir dir;
  std::string path = dir.file("sources.json");
  std::ofstream(path) << "{broken";
  EXPECT_EQ(keep_aside(path), path + ".corrupt");
  std::ofstream(path) << "[]";
  // ".corrupt" is already taken by the first call, so the second one falls through to
  // ".corrupt.1". Each call moves the file, leaving no sources.json behind.
  EXPECT_EQ(keep_aside(path), path + ".corrupt.1");
  EXPECT_EQ(read_file(path + ".corrupt"), "{broken");
  EXPECT_FALSE(fs::exists(path));
}
