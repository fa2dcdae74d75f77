// The corpus store's statements and helpers (see corpus_keeper.h for the formats on disk). Called by
// the CorpusKeeper binding from request threads, the start-up index thread and the watcher; every
// write goes through Store::write so a failing one leaves nothing of itself pending.
#include "src/corpus_keeper/corpus_keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <unordered_map>

#include "core/text.h"
#include "src/corpus_keeper/sha256.h"

namespace vesk::corpus_keeper {

// Settings applied on every open before any table work: WAL journaling, NORMAL sync, a page cache
// given in KiB because the value is negative (64000 KiB), temporary tables kept in memory, and up
// to 268435456 bytes (256 MiB) of the file memory-mapped.
const char* const kPragmas[5] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA cache_size=-64000",
    "PRAGMA temp_store=MEMORY",
    "PRAGMA mmap_size=268435456",
};

namespace {

// Each statement uses IF NOT EXISTS, so on an existing database it leaves the table and its
// columns as they are. Columns added later come only through kMigrations: chunks is made here
// without file_mtime, which insert_chunks writes, so create_schema must have run its migrations
// before any chunk is stored.
const char* const kTables[] = {
    R"(CREATE TABLE IF NOT EXISTS chunks (
    doc_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    text TEXT NOT NULL,
    source_name TEXT NOT NULL,
    source_file TEXT NOT NULL,
    line INTEGER
))",
    R"(CREATE TABLE IF NOT EXISTS remembered (
    query_hash TEXT PRIMARY KEY,
    query_text TEXT NOT NULL,
    top_doc_ids TEXT NOT NULL,
    confidence TEXT NOT NULL,
    hit_count INTEGER DEFAULT 1,
    last_used TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS knowledge_artifacts (
    query_hash TEXT PRIMARY KEY,
    query_text TEXT NOT NULL,
    answer_text TEXT NOT NULL,
    sources_cited TEXT NOT NULL,
    corpus_version TEXT NOT NULL,
    chunks_processed INTEGER NOT NULL,
    batches INTEGER NOT NULL,
    hit_count INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    last_used TEXT NOT NULL,
    query_tokens TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS file_citations (
    source_file TEXT PRIMARY KEY,
    author TEXT,
    author_short TEXT,
    year TEXT,
    title TEXT,
    doi TEXT,
    arxiv_id TEXT,
    journal TEXT,
    pages TEXT,
    bibtex_key TEXT,
    raw_bibtex TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS source_authority (
    source_file TEXT PRIMARY KEY,
    weight REAL NOT NULL DEFAULT 1.0,
    category TEXT NOT NULL DEFAULT 'general'
))",
    R"(CREATE TABLE IF NOT EXISTS project_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS memories (
    memory_id TEXT PRIMARY KEY,
    text TEXT NOT NULL,
    tags TEXT NOT NULL DEFAULT '[]',
    session_id TEXT,
    source TEXT DEFAULT 'agent',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    expires_at TEXT,
    supersedes TEXT,
    superseded_by TEXT,
    query_tokens TEXT NOT NULL DEFAULT '',
    recall_count INTEGER DEFAULT 0,
    last_recalled TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS files_without_chunks (
    source_name TEXT NOT NULL,
    source_file TEXT NOT NULL,
    file_mtime REAL,
    PRIMARY KEY (source_name, source_file)
))",
    R"(CREATE TABLE IF NOT EXISTS file_stamps (
    source_name TEXT NOT NULL,
    source_file TEXT NOT NULL,
    mtime_ns INTEGER NOT NULL,
    size INTEGER NOT NULL,
    PRIMARY KEY (source_name, source_file)
))",
    R"(CREATE TABLE IF NOT EXISTS source_origins (
    source_name TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    path TEXT NOT NULL,
    watch INTEGER NOT NULL
))",
    "CREATE TABLE IF NOT EXISTS index_stamp (token TEXT)",
    R"(CREATE TABLE IF NOT EXISTS writes_in_progress (
    source_name TEXT PRIMARY KEY,
    type TEXT,
    path TEXT,
    watch INTEGER,
    chunks INTEGER,
    files INTEGER,
    ingested_at TEXT
))",
};

// Whoever changes what an index is built from (another process, an older version of this code, a
// hand-made edit), the triggers clear the stamp, so a saved index never passes for the table's.
const char* const kStampStatements[] = {
    "INSERT INTO index_stamp (token) SELECT NULL WHERE NOT EXISTS (SELECT 1 FROM index_stamp)",
    "CREATE TRIGGER IF NOT EXISTS index_stamp_insert AFTER INSERT ON chunks "
    "BEGIN UPDATE index_stamp SET token = NULL WHERE token IS NOT NULL; END",
    "CREATE TRIGGER IF NOT EXISTS index_stamp_update AFTER UPDATE OF doc_id, title, text ON chunks "
    "BEGIN UPDATE index_stamp SET token = NULL WHERE token IS NOT NULL; END",
    "CREATE TRIGGER IF NOT EXISTS index_stamp_delete AFTER DELETE ON chunks "
    "BEGIN UPDATE index_stamp SET token = NULL WHERE token IS NOT NULL; END",
};

// Indexes for the memories table, created right after the tables exist and before the migrations
// run.
const char* const kMemoryIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_memories_tags ON memories(tags)",
    "CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_memories_expires ON memories(expires_at)",
};

// Columns that came after the first databases were made.
const char* const kMigrations[] = {
    "ALTER TABLE knowledge_artifacts ADD COLUMN query_tokens TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE chunks ADD COLUMN file_mtime REAL",
};

// Created after the migrations. idx_artifacts_lru has the same column order as evict_artifacts'
// ORDER BY, so eviction can read the oldest entries straight from the index.
const char* const kLookupIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_name ON chunks(source_name)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_name_file ON chunks(source_name, source_file)",
    "CREATE INDEX IF NOT EXISTS idx_artifacts_lru ON knowledge_artifacts(last_used ASC, hit_count ASC)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_file ON chunks(source_file)",
};

}  // namespace

// Strict UTF-8 is stored as TEXT; any other filesystem bytes go in as a BLOB, so a path that is
// not valid UTF-8 comes back byte for byte through path_bytes.
Value path_value(std::string fs_bytes) {
  if (text::is_strict_utf8(fs_bytes)) return fs_bytes;
  return Blob{std::move(fs_bytes)};
}

// Reverses path_value and accepts either storage type. NULL, integers and reals give nullopt,
// which the readers below treat as a row to skip.
std::optional<std::string> path_bytes(const Value& v) {
  if (const std::string* s = text_of(v)) return *s;
  if (const Blob* b = std::get_if<Blob>(&v)) return b->bytes;
  return std::nullopt;
}

// For n = 3 this gives "?,?,?"; for n = 0 it gives an empty string.
std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

// ---- schema ----

std::vector<std::string_view> column_migrations() {
  // The views point at the static literals in kMigrations, so they stay valid for the life of the
  // program.
  return {std::begin(kMigrations), std::end(kMigrations)};
}

// Each row of table_info holds the column name at index 1. Rows that are shorter, or whose name is
// not text, are skipped.
std::vector<std::string> Store::columns(const std::string& table) {
  std::vector<std::string> names;
  // PRAGMA arguments cannot be bound; the table names are the store's own constants.
  db_->execute("PRAGMA table_info(" + table + ")", {}, [&names](Row&& r) {
    if (r.size() > 1)
      if (const std::string* name = text_of(r[1])) names.push_back(*name);
  });
  return names;
}

// Only errors the database classifies as operational, such as adding a column that already exists,
// are swallowed. Any other failure propagates to the caller of create_schema.
void Store::migrate(std::string_view alter) {
  try {
    db_->execute(alter);
  } catch (...) {
    if (!db_->operational(std::current_exception())) throw;
  }
}

// The order matters. made_before_marks_ has to be read before kTables creates writes_in_progress,
// or it would always come out false. The trigger count has to be checked before the triggers are
// recreated, or a missing trigger would never be noticed.
void Store::create_schema() {
  for (const char* pragma : kPragmas) db_->execute(pragma);
  // source_origins came with this store's adds; a database holding it but no marks is one of
  // ours from before them.
  made_before_marks_ =
      db_->fetch_count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                       "'source_origins'") > 0 &&
      db_->fetch_count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                       "'writes_in_progress'") == 0;
  for (const char* table : kTables) db_->execute(table);
  for (const char* index : kMemoryIndexes) db_->execute(index);
  // Both fail on every start but a database's first (a duplicate column), and that is passed over.
  for (const char* alter : kMigrations) migrate(alter);
  for (const char* index : kLookupIndexes) db_->execute(index);
  // Adds the single stamp row, with a NULL token, only when the table is empty, so the table holds
  // at most one row and index_stamp's fetch_one reads that row.
  db_->execute(kStampStatements[0]);
  // A stamp trigger that is gone (dropped by hand, or by a tool that rewrote the schema) let edits
  // pass without clearing the name: the saved indexes named for it cannot be trusted any more.
  if (db_->fetch_count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                       "('index_stamp_insert', 'index_stamp_update', 'index_stamp_delete')") < 3)
    db_->execute("UPDATE index_stamp SET token = NULL WHERE token IS NOT NULL");
  // Starts at 1 because element 0 is the seed insert that has already run.
  for (size_t i = 1; i < std::size(kStampStatements); ++i) db_->execute(kStampStatements[i]);
  db_->commit();
}

// write_mu_ puts every writer in this process in one line, one after another.
void Store::write(const std::function<void()>& body) {
  std::lock_guard<std::mutex> guard(write_mu_);
  write_locked(body);
}

// The count is taken while the lock is still held, so it is the table size right after this write
// and before any other. count_seq_ rises by one on each count: a caller given seq 8 knows its
// count is newer than one given seq 7.
ChunkCount Store::counted_write(const std::function<void()>& body) {
  std::lock_guard<std::mutex> guard(write_mu_);
  write_locked(body);
  return {++count_seq_, count_chunks()};
}

// Can be nested. When a transaction is already open, only the savepoint is added, so a failing
// body undoes its own changes and nothing that came before it.
void Store::write_locked(const std::function<void()>& body) {
  // A unit that opens the transaction takes SQLite's write lock first, waiting for another
  // process's writer as long as the busy timeout allows: one that read first and wrote later
  // would be told "database is locked" at once (SQLite makes no reader wait to become a writer).
  const bool opened = !db_->in_transaction();
  if (opened) db_->execute("BEGIN IMMEDIATE");
  try {
    // If the savepoint cannot be made, the BEGIN this call opened is rolled back so no transaction
    // is left open.
    db_->execute("SAVEPOINT vesk_write");
  } catch (...) {
    if (opened) db_->rollback();
    throw;
  }
  try {
    body();
    db_->commit();
  } catch (...) {
    // Undo only this unit: changes others left pending before the savepoint stay pending.
    try {
      if (opened) {
        db_->rollback();
      } else if (db_->in_transaction()) {
        // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack. The RELEASE
        // that follows removes it.
        db_->execute("ROLLBACK TO vesk_write");
        db_->execute("RELEASE vesk_write");
      }
    } catch (...) {
      // The original error is the one the caller needs.
    }
    throw;
  }
}

// ---- chunks ----

int64_t Store::count_chunks() { return db_->fetch_count("SELECT COUNT(*) FROM chunks"); }

// Streams the rows to fn one at a time, in the order SQLite returns them, without building a list
// first.
void Store::each_chunk(const std::function<void(Row&&)>& fn) {
  db_->execute("SELECT doc_id, title, text FROM chunks", {}, fn);
}

namespace {

// A (doc_id, title, text) row as lexical-index input; false, leaving docs alone, when a value is
// not text.
bool take_doc(Row& r, std::vector<engine::DocInput>& docs) {
  // The row must hold at least three values. The strings are moved out, so the row is left holding
  // empty strings afterwards. A NULL, a BLOB or a number in any of the three columns makes the row
  // unusable.
  std::string* id = std::get_if<std::string>(&r[0]);
  std::string* title = std::get_if<std::string>(&r[1]);
  std::string* text = std::get_if<std::string>(&r[2]);
  if (!id || !title || !text) return false;
  docs.push_back({std::move(*id), std::move(*title), std::move(*text)});
  return true;
}

}  // namespace

// After the first row that is not text, the && stops calling take_doc and the remaining rows are
// read but ignored. The result is then nullopt rather than a partial corpus, so no index is built
// from part of the table.
std::optional<std::vector<engine::DocInput>> Store::corpus_docs() {
  std::vector<engine::DocInput> docs;
  bool all_text = true;
  each_chunk([&](Row&& r) { all_text = all_text && take_doc(r, docs); });
  if (!all_text) return std::nullopt;
  return docs;
}

// A stamp cleared to NULL by a trigger and a missing row both give nullopt.
std::optional<std::string> Store::index_stamp() {
  std::optional<Row> row = db_->fetch_one("SELECT token FROM index_stamp");
  if (!row || row->empty()) return std::nullopt;
  const std::string* token = text_of(row->front());
  if (!token) return std::nullopt;
  return *token;
}

// Four 32-bit draws, each printed as 8 hex digits, make 32 characters. Each snprintf writes 9
// bytes including its NUL, and hex[33] leaves room for the last one.
std::string new_stamp_token() {
  std::random_device random;
  char hex[33];
  for (int i = 0; i < 4; ++i) std::snprintf(hex + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
  return std::string(hex, 32);
}

// The DELETE and INSERT run as one unit, so the table always ends with exactly one row. Nothing in
// chunks changes, so the triggers do not clear the new token. The token is returned so the caller
// can label the index it has just saved.
std::string Store::renew_index_stamp() {
  std::string token = new_stamp_token();
  write([&] {
    db_->execute("DELETE FROM index_stamp");
    db_->execute("INSERT INTO index_stamp (token) VALUES (?)", {token});
  });
  return token;
}

// Opened on first use and kept. Callers must hold scan_mu_. It is a connection separate from db_,
// so it sees only what has been committed, not a transaction db_ has left pending.
Database& Store::scan_db() {
  if (!scan_db_) scan_db_ = std::make_unique<SqliteDatabase>(scan_path_);
  return *scan_db_;
}

// Reads the stamp through scan_db, so a token that db_ has written but not yet committed is not
// seen.
std::optional<std::string> Store::committed_stamp() {
  std::lock_guard<std::mutex> guard(scan_mu_);
  std::optional<Row> row;
  try {
    row = scan_db().fetch_one("SELECT token FROM index_stamp");
  } catch (const DbError&) {
    return std::nullopt;  // a database made before the stamp existed
  }
  const std::string* token = row && !row->empty() ? text_of(row->front()) : nullptr;
  if (!token) return std::nullopt;
  return *token;
}

Store::Look Store::look() {
  std::lock_guard<std::mutex> guard(look_mu_);
  Look out;
  try {
    if (!look_db_) look_db_ = std::make_unique<SqliteDatabase>(scan_path_);
    std::optional<Row> row = look_db_->fetch_one("PRAGMA data_version");
    if (row && !row->empty())
      if (const int64_t* v = std::get_if<int64_t>(&row->front())) out.version = *v;
    row = look_db_->fetch_one("SELECT token FROM index_stamp");
    if (const std::string* token = row && !row->empty() ? text_of(row->front()) : nullptr) out.stamp = *token;
  } catch (const DbError&) {
    // unreadable now (or made before the stamp existed): what was read stands, the rest is unknown
  }
  return out;
}

// Takes write_mu_ so the count cannot fall in the middle of a write, and numbers it in the same
// sequence as counted_write.
ChunkCount Store::recount() {
  std::lock_guard<std::mutex> guard(write_mu_);
  return {++count_seq_, count_chunks()};
}

// fn gets the batch by reference and the vector is cleared after each call, so fn may move the
// documents out. With batch 0 the size check is true after every row, so each row is passed on its
// own. A false result means a row that was not text was found; batches handed to fn before that
// row are not taken back.
bool Store::scan_docs(size_t batch, const std::function<void(std::vector<engine::DocInput>&)>& fn,
                      std::string* token) {
  std::lock_guard<std::mutex> guard(scan_mu_);
  Database& db = scan_db();
  // One read transaction: the stamp and the rows are of the same moment.
  db.execute("BEGIN");
  bool all_text = true;
  try {
    // Cleared first, so a stamp that cannot be read, or a NULL one, leaves the token empty rather
    // than holding a caller's old value.
    token->clear();
    try {
      if (std::optional<Row> row = db.fetch_one("SELECT token FROM index_stamp"))
        if (const std::string* t = text_of(row->front())) *token = *t;
    } catch (const DbError&) {
      // a database made before the stamp existed: the rows have no name
    }
    std::vector<engine::DocInput> docs;
    db.execute("SELECT doc_id, title, text FROM chunks", {}, [&](Row&& r) {
      all_text = all_text && take_doc(r, docs);
      if (all_text && docs.size() >= batch) {
        fn(docs);
        docs.clear();
      }
    });
    if (all_text && !docs.empty()) fn(docs);
  } catch (...) {
    db.rollback();
    throw;
  }
  db.rollback();  // nothing was written
  return all_text;
}

// INSERT OR REPLACE on the doc_id key: a doc_id already held by another source is overwritten and
// moves to source_name. holders() finds such sources beforehand. Each inserted row fires the
// insert trigger, which clears the stamp.
void Store::insert_chunks(Database& db, const Value& source_name, const std::vector<ChunkRow>& rows) {
  std::vector<Params> params;
  params.reserve(rows.size());
  for (const ChunkRow& r : rows)
    params.push_back({r.doc_id, r.title, r.text, source_name, r.source_file, r.line, r.file_mtime});
  db.execute_many(
      "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line, "
      "file_mtime) VALUES (?, ?, ?, ?, ?, ?, ?)",
      params);
}

ChunkCount Store::write_chunks(const Value& source_name, const std::vector<ChunkRow>& rows) {
  return counted_write([&] { insert_chunks(*db_, source_name, rows); });
}

// The stamp is read before the insert because the insert trigger clears it. Example: stamp "A",
// expect "A", next "B" ends with stamp "B" and returns true. Stamp "A" with expect "C" ends NULL
// and returns false. With no rows the trigger never fires, and a mismatched stamp stays as it was.
bool Store::insert_named_chunks(Database& db, const Value& source_name,
                                const std::vector<ChunkRow>& rows, const std::string& expect,
                                const std::string& next) {
  std::optional<Row> row = db.fetch_one("SELECT token FROM index_stamp");
  const std::string* token = row && !row->empty() ? text_of(row->front()) : nullptr;
  const bool named = token && *token == expect;
  insert_chunks(db, source_name, rows);
  if (named) db.execute("UPDATE index_stamp SET token = ?", {next});
  return named;
}

namespace {

// Each slice also binds the name, so a statement has at most 501 parameters.
constexpr size_t kInSlice = 500;  // values per IN list, well below SQLite's smallest limit

// Runs head + "?,...)" over values in slices, name first among the parameters.
template <class T>
void in_slices(Database& db, const std::string& head, const Value& name,
               const std::vector<T>& values, const RowSink& fn) {
  // 1200 values run as three statements with 500, 500 and 200 placeholders. An empty vector runs
  // no statement.
  for (size_t start = 0; start < values.size(); start += kInSlice) {
    size_t end = std::min(values.size(), start + kInSlice);
    Params params{name};
    params.insert(params.end(), values.begin() + start, values.begin() + end);
    db.execute(head + placeholders(end - start) + ")", params, fn);
  }
}

}  // namespace

// DISTINCT only applies within one slice, so the std::set removes names repeated across slices and
// returns them sorted. The result lists the other sources that hold any of these doc_ids, which an
// insert under source_name would take over.
std::vector<std::string> Store::holders(Database& db, const Value& source_name,
                                        const std::vector<Value>& doc_ids) {
  std::set<std::string> out;
  in_slices(db, "SELECT DISTINCT source_name FROM chunks WHERE source_name != ? AND doc_id IN (",
            source_name, doc_ids, [&](Row&& r) {
              if (const std::string* holder = text_of(r[0])) out.insert(*holder);
            });
  return {out.begin(), out.end()};
}

// The path goes through path_value so non-UTF-8 bytes are kept, and watch is stored as 0 or 1.
void Store::put_origin(Database& db, const Value& source_name, const SourceOrigin& origin) {
  db.execute(
      "INSERT OR REPLACE INTO source_origins (source_name, type, path, watch) VALUES (?, ?, ?, ?)",
      {source_name, origin.type, path_value(origin.path), int64_t{origin.watch}});
}

// Each Params entry is (source_name, source_file, mtime_ns, size), in the order of the
// placeholders.
void Store::put_stamps(Database& db, const std::vector<Params>& stamps) {
  if (stamps.empty()) return;
  db.execute_many(
      "INSERT OR REPLACE INTO file_stamps (source_name, source_file, mtime_ns, size) "
      "VALUES (?, ?, ?, ?)",
      stamps);
}

// Each entry is a (source_name, source_file) pair. The file is dropped from both the stamp table
// and the no-chunks table.
void Store::forget_files(const std::vector<Params>& files) {
  if (files.empty()) return;
  db_->execute_many("DELETE FROM file_stamps WHERE source_name = ? AND source_file = ?", files);
  db_->execute_many("DELETE FROM files_without_chunks WHERE source_name = ? AND source_file = ?",
                    files);
}

// Each entry is (source_name, source_file, file_mtime). An existing pair is overwritten with the
// new mtime.
void Store::put_files_without_chunks(const std::vector<Params>& files) {
  if (files.empty()) return;
  db_->execute_many(
      "INSERT OR REPLACE INTO files_without_chunks (source_name, source_file, file_mtime) "
      "VALUES (?, ?, ?)",
      files);
}

// A row is skipped when any column has the wrong type. A nonzero watch reads as true.
std::map<std::string, SourceOrigin> Store::origins() {
  std::map<std::string, SourceOrigin> out;
  db_->execute("SELECT source_name, type, path, watch FROM source_origins", {}, [&](Row&& r) {
    const std::string *name = text_of(r[0]), *type = text_of(r[1]);
    std::optional<std::string> path = path_bytes(r[2]);
    const int64_t* watch = std::get_if<int64_t>(&r[3]);
    if (name && type && path && watch) out[*name] = {*type, std::move(*path), *watch != 0};
  });
  return out;
}

int64_t Store::count_source(const Value& source_name) {
  return db_->fetch_count("SELECT COUNT(*) FROM chunks WHERE source_name = ?", {source_name});
}

// agent_memory is left out. NULLIF turns '' into NULL, which COUNT ignores, so chunks without a
// file do not count as a file. When MIN equals MAX, every chunk comes from that one file and its
// name is returned; otherwise it is empty. Example: chunks from a.txt and b.txt give files = 2 and
// an empty name.
std::vector<Store::SourceRows> Store::rows_by_source() {
  std::vector<SourceRows> out;
  db_->execute(
      "SELECT source_name, COUNT(*), COUNT(DISTINCT NULLIF(source_file, '')), MIN(source_file), "
      "MAX(source_file) FROM chunks WHERE source_name != 'agent_memory' GROUP BY source_name",
      {}, [&](Row&& r) {
        const std::string* name = text_of(r[0]);
        if (!name) return;  // a name no manifest entry could hold
        std::optional<std::string> lo = path_bytes(r[3]), hi = path_bytes(r[4]);
        const int64_t* chunks = std::get_if<int64_t>(&r[1]);
        const int64_t* files = std::get_if<int64_t>(&r[2]);
        out.push_back({*name, chunks ? *chunks : 0, files ? *files : 0,
                       lo && hi && *lo == *hi ? *lo : std::string()});
      });
  return out;
}

namespace {

// A mark whose other columns are all NULL stands for a removal; pending_entries reads the NULL
// chunks as removed. The upsert overwrites any add mark already there for the same name.
void mark_removal(Database& db, const Value& source_name) {
  db.execute(
      "INSERT INTO writes_in_progress (source_name) VALUES (?) ON CONFLICT(source_name) DO UPDATE "
      "SET type = NULL, path = NULL, watch = NULL, chunks = NULL, files = NULL, ingested_at = NULL",
      {source_name});
}

}  // namespace

// Deleting the chunks fires the delete trigger and clears the stamp. The deletes and the mark run
// in one counted write, so either all of them are stored or none, and the returned count is the
// one after the removal.
ChunkCount Store::delete_source(const Value& source_name) {
  return counted_write([&] {
    db_->execute("DELETE FROM chunks WHERE source_name = ?", {source_name});
    for (const char* table : {"files_without_chunks", "file_stamps", "source_origins"})
      db_->execute(std::string("DELETE FROM ") + table + " WHERE source_name = ?", {source_name});
    mark_removal(*db_, source_name);
  });
}

// Every mark is wiped first, then each given name is marked as removed, so those are the only
// marks left. Every chunk deleted clears the stamp through the trigger.
ChunkCount Store::delete_all_chunks(const std::vector<std::string>& names) {
  return counted_write([&] {
    for (const char* table :
         {"chunks", "files_without_chunks", "file_stamps", "source_origins", "writes_in_progress"})
      db_->execute(std::string("DELETE FROM ") + table);
    for (const std::string& name : names) mark_removal(*db_, name);
  });
}

// A missing row or a value that is not an integer counts as 0. Unlike rows_by_source, this counts
// every distinct source_file, '' included.
std::pair<int64_t, int64_t> Store::count_entry(Database& db, const Value& source_name) {
  std::optional<Row> counts = db.fetch_one(
      "SELECT COUNT(*), COUNT(DISTINCT source_file) FROM chunks WHERE source_name = ?",
      {source_name});
  auto int_at = [&](size_t i) -> int64_t {
    const int64_t* v = counts && counts->size() > i ? std::get_if<int64_t>(&(*counts)[i]) : nullptr;
    return v ? *v : 0;
  };
  return {int_at(0), int_at(1)};
}

namespace {

// On a name that already has a mark, only the counts change: type, path and watch stay as they
// are, and COALESCE keeps the earlier ingested_at when the new one is NULL. A mark first made here
// has no origin, so pending_entries gives it no whole.
Store::EntryCounts recount_and_mark(Database& db, const std::string& name, const Value& ingested_at) {
  auto [chunks, files] = Store::count_entry(db, name);
  db.execute(
      "INSERT INTO writes_in_progress (source_name, chunks, files, ingested_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(source_name) DO UPDATE SET chunks = excluded.chunks, files = excluded.files, "
      "ingested_at = COALESCE(excluded.ingested_at, ingested_at)",
      {name, chunks, files, ingested_at});
  return {name, chunks, files};
}

}  // namespace

// agent_memory is skipped. The NULL timestamp keeps each existing mark's ingested_at.
std::vector<Store::EntryCounts> Store::recount_marked(Database& db,
                                                      const std::vector<std::string>& names) {
  std::vector<EntryCounts> out;
  for (const std::string& name : names)
    if (name != "agent_memory") out.push_back(recount_and_mark(db, name, Value()));
  return out;
}

// Unlike the list overload, this one sets ingested_at and does not skip agent_memory.
Store::EntryCounts Store::recount_marked(Database& db, const std::string& name,
                                         const std::string& ingested_at) {
  return recount_and_mark(db, name, ingested_at);
}

// Unlike recount_and_mark, this overwrites every column, so an earlier removal mark becomes a
// complete add.
void Store::mark_add(Database& db, const Value& source_name, const SourceOrigin& origin,
                     int64_t chunks, int64_t files, const std::string& ingested_at) {
  db.execute(
      "INSERT INTO writes_in_progress (source_name, type, path, watch, chunks, files, ingested_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(source_name) DO UPDATE SET type = excluded.type, "
      "path = excluded.path, watch = excluded.watch, chunks = excluded.chunks, "
      "files = excluded.files, ingested_at = excluded.ingested_at",
      {source_name, origin.type, path_value(origin.path), int64_t{origin.watch}, chunks, files,
       ingested_at});
}

// An upsert updates the existing row and keeps its rowid, so ordering by rowid lists marks in the
// order each name was first marked. A NULL chunks value means a removal. whole is set only when
// type, path and watch are all valid.
std::vector<Store::PendingEntry> Store::pending_entries() {
  std::vector<PendingEntry> out;
  db_->execute(
      "SELECT source_name, type, path, watch, chunks, files, ingested_at FROM writes_in_progress "
      "ORDER BY rowid",
      {}, [&](Row&& r) {
        const std::string* name = text_of(r[0]);
        if (!name) return;
        PendingEntry e;
        e.name = *name;
        const int64_t* chunks = std::get_if<int64_t>(&r[4]);
        const int64_t* files = std::get_if<int64_t>(&r[5]);
        if (!chunks) {
          e.removed = true;
        } else {
          e.chunks = *chunks;
          e.files = files ? *files : 0;
        }
        const std::string* type = text_of(r[1]);
        std::optional<std::string> path = path_bytes(r[2]);
        const int64_t* watch = std::get_if<int64_t>(&r[3]);
        if (type && path && watch) e.whole = SourceOrigin{*type, std::move(*path), *watch != 0};
        if (const std::string* at = text_of(r[6])) e.ingested_at = *at;
        out.push_back(std::move(e));
      });
  return out;
}

// Each name becomes a one-value parameter set, and all of them are deleted in one write.
void Store::clear_marks(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::vector<Params> params;
  params.reserve(names.size());
  for (const std::string& n : names) params.push_back({n});
  write([&] { db_->execute_many("DELETE FROM writes_in_progress WHERE source_name = ?", params); });
}

void Store::clear_all_marks() {
  write([&] { db_->execute("DELETE FROM writes_in_progress"); });
}

// The value is returned as stored, with no conversion, so a text that is not TEXT comes back as it
// is.
std::optional<Value> Store::chunk_text(const Value& doc_id) {
  std::optional<Row> row = db_->fetch_one("SELECT text FROM chunks WHERE doc_id = ?", {doc_id});
  if (!row || row->empty()) return std::nullopt;
  return std::move(row->front());
}

std::optional<Row> Store::chunk_meta(const Value& doc_id) {
  return db_->fetch_one("SELECT source_name, source_file, line FROM chunks WHERE doc_id = ?",
                        {doc_id});
}

// All doc_ids go into one IN list without slicing, so the caller's list must fit within SQLite's
// parameter limit. A file with no source_authority row gets weight 1.0. Rows come back in SQLite's
// order, not in the order of doc_ids.
void Store::chunks_batch(const std::vector<Value>& doc_ids, bool with_authority,
                         const RowSink& fn) {
  std::string sql = with_authority
                        ? "SELECT c.doc_id, c.title, c.text, c.source_name, c.source_file, c.line, "
                          "COALESCE(a.weight, 1.0) FROM chunks c LEFT JOIN source_authority a ON "
                          "c.source_file = a.source_file WHERE c.doc_id IN ("
                        : "SELECT doc_id, title, text, source_name, source_file, line FROM chunks "
                          "WHERE doc_id IN (";
  sql += placeholders(doc_ids.size());
  sql += ")";
  db_->execute(sql, doc_ids, fn);
}

// ---- remembered queries ----

void Store::remember(const Value& query_hash, const Value& query,
                     const std::string& top_doc_ids_json, const Value& confidence,
                     const std::string& timestamp) {
  // The first sighting stores hit_count 1. After that the count goes up by one and the top ids and
  // confidence are replaced, while the first query_text is kept.
  write([&] {
    db_->execute(
        "INSERT INTO remembered (query_hash, query_text, top_doc_ids, confidence, hit_count, "
        "last_used) VALUES (?, ?, ?, ?, 1, ?) ON CONFLICT(query_hash) DO UPDATE SET "
        "hit_count = hit_count + 1, last_used = excluded.last_used, "
        "top_doc_ids = excluded.top_doc_ids, confidence = excluded.confidence",
        {query_hash, query, top_doc_ids_json, confidence, timestamp});
  });
}

// Yields the top doc ids and hit count stored for this hash, or no row when the hash was never
// remembered.
std::optional<Row> Store::recall(const Value& query_hash) {
  return db_->fetch_one("SELECT top_doc_ids, hit_count FROM remembered WHERE query_hash = ?",
                        {query_hash});
}

// ---- answer cache ----

void Store::put_artifact(const Params& params) {
  // params fill the ten placeholders in this order: hash, query, answer, sources, version, chunks
  // processed, batches, created_at, last_used, tokens. A replaced entry starts over at hit_count
  // 0.
  write([&] {
    db_->execute(
        "INSERT OR REPLACE INTO knowledge_artifacts (query_hash, query_text, answer_text, "
        "sources_cited, corpus_version, chunks_processed, batches, hit_count, created_at, "
        "last_used, query_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
        params);
  });
}

// The count and the delete run in one write, so no insert can fall between them. Example: 105
// entries with limit 100 deletes the 5 least recently used, and among equal times the ones with
// fewer hits go first.
void Store::evict_artifacts(int64_t limit) {
  write([&] {
    int64_t count = db_->fetch_count("SELECT COUNT(*) FROM knowledge_artifacts");
    if (count <= limit) return;
    db_->execute(
        "DELETE FROM knowledge_artifacts WHERE query_hash IN (SELECT query_hash FROM "
        "knowledge_artifacts ORDER BY last_used ASC, hit_count ASC LIMIT ?)",
        {count - limit});
  });
}

std::optional<Row> Store::artifact(const Value& query_hash) {
  return db_->fetch_one(
      "SELECT answer_text, sources_cited, corpus_version, chunks_processed, batches, hit_count, "
      "created_at FROM knowledge_artifacts WHERE query_hash = ?",
      {query_hash});
}

// Entries saved before query_tokens existed hold the default '' and are left out.
std::vector<Row> Store::artifacts_with_tokens() {
  return db_->fetch_all(
      "SELECT query_hash, query_text, query_tokens, answer_text, sources_cited, corpus_version, "
      "chunks_processed, batches, hit_count, created_at FROM knowledge_artifacts "
      "WHERE query_tokens != ''");
}

// A hash with no entry changes nothing.
void Store::count_artifact_hit(const Value& query_hash, const std::string& timestamp) {
  write([&] {
    db_->execute(
        "UPDATE knowledge_artifacts SET hit_count = hit_count + 1, last_used = ? "
        "WHERE query_hash = ?",
        {timestamp, query_hash});
  });
}

// Every entry is kept but its corpus_version is set to 'stale'.
void Store::mark_artifacts_stale() {
  write([&] { db_->execute("UPDATE knowledge_artifacts SET corpus_version = 'stale'"); });
}

void Store::clear_artifacts() {
  write([&] { db_->execute("DELETE FROM knowledge_artifacts"); });
}

// ---- identifiers and texts ----

std::string utc_timestamp(int64_t unix_micros) {
  int64_t secs = unix_micros / 1000000;
  int64_t micros = unix_micros % 1000000;
  if (micros < 0) micros += 1000000, secs -= 1;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Whole seconds get no fraction: 1700000000000000 gives 2023-11-14T22:13:20+00:00.
  if (micros) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  return out + "+00:00";
}

// Reads the system clock, truncated to whole microseconds.
std::string utc_timestamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_timestamp(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// A comma goes before each group of three digits counted from the right. Example: 1234567 has len
// 7, so commas go before i = 1 and i = 4, giving "1,234,567"; -1234 gives "-1,234".
std::string thousands(int64_t n) {
  std::string digits = std::to_string(n);
  size_t start = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, start);
  size_t len = digits.size() - start;
  for (size_t i = 0; i < len; ++i) {
    if (i && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[start + i]);
  }
  return out;
}

// Sorting and removing duplicates make the hash ignore order and repeats: {"b", "a", "a"} is
// hashed as "a b".
std::string hash_tokens(std::vector<std::string> tokens) {
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::string joined;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += tokens[i];
  }
  return sha256_hex(joined, kIdDigits);
}

// Unlike hash_tokens, duplicates are kept. An empty vector gives "".
std::string encode_tokens(std::vector<std::string> tokens) {
  std::sort(tokens.begin(), tokens.end());  // UTF-8 byte order is code-point order
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out.push_back('|');
    out += tokens[i];
  }
  return out;
}

// "" gives an empty set rather than a set holding one empty string. "a||b" gives {"", "a", "b"},
// and repeated tokens collapse into one.
std::set<std::string> decode_tokens(std::string_view encoded) {
  std::set<std::string> out;
  if (encoded.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t bar = encoded.find('|', start);
    out.emplace(encoded.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

// Sorting by name makes the hash independent of input order. Example: count "120" with entries
// b:20:T2 and a:100:T1 hashes "120|a:100:T1|b:20:T2"; with no entries it hashes "120|".
std::string corpus_version(std::string_view chunk_count, std::vector<VersionEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const VersionEntry& a, const VersionEntry& b) { return a.name < b.name; });
  std::string text(chunk_count);
  text.push_back('|');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) text.push_back('|');
    text += entries[i].name + ":" + entries[i].chunks + ":" + entries[i].ingested_at;
  }
  return sha256_hex(text, kIdDigits);
}

// Weighted Jaccard: the sum of the shared tokens' weights divided by the sum over the union.
// Example, all weights 1: query {a, b} and stored {b, c} give 1 / 3 = 0.333.
std::optional<SimilarMatch> best_similar(const std::set<std::string>& query,
                                         const std::vector<std::set<std::string>>& candidates,
                                         const std::function<double(const std::string&)>& weight,
                                         double threshold) {
  double best = 0.0;
  std::optional<size_t> best_index;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::set<std::string>& stored = candidates[i];
    if (stored.empty()) continue;
    double shared = 0.0, uni = 0.0;
    bool any_shared = false;
    // One merge pass over both sorted sets gives the intersection and the union.
    auto q = query.begin(), s = stored.begin();
    while (q != query.end() || s != stored.end()) {
      if (s == stored.end() || (q != query.end() && *q < *s)) {
        uni += weight(*q++);
      } else if (q == query.end() || *s < *q) {
        uni += weight(*s++);
      } else {
        double w = weight(*q);
        shared += w;
        uni += w;
        any_shared = true;
        ++q, ++s;
      }
    }
    // Written as !(uni > 0.0) so a zero or NaN union is skipped as well.
    if (!any_shared || !(uni > 0.0)) continue;
    double score = shared / uni;
    // Strictly greater, so on a tie the earlier candidate wins, and a score of 0 is never chosen.
    if (score > best) {
      best = score;
      best_index = i;
    }
  }
  // The threshold is checked only on the winner, and a score equal to it passes. The index is the
  // candidate's position in candidates.
  if (!best_index || best < threshold) return std::nullopt;
  return SimilarMatch{*best_index, best};
}

// The returned function remembers each token's weight. Without idf every token weighs 1.0. A token
// idf does not know gets max_idf(), which is called at most once and kept.
std::function<double(const std::string&)> term_weights(
    bool has_idf, std::function<std::optional<double>(const std::string&)> idf,
    std::function<double()> max_idf) {
  struct State {
    std::optional<double> fallback;
    std::unordered_map<std::string, double> weights;
  };
  // Held in a shared_ptr, so every copy of the returned function shares one cache.
  auto state = std::make_shared<State>();
  return [=, idf = std::move(idf), max_idf = std::move(max_idf)](const std::string& token) {
    auto it = state->weights.find(token);
    if (it != state->weights.end()) return it->second;
    std::optional<double> w = has_idf ? idf(token) : std::nullopt;
    if (!w) {
      if (!state->fallback) state->fallback = has_idf ? max_idf() : 1.0;
      w = state->fallback;
    }
    state->weights.emplace(token, *w);
    return *w;
  };
}

// The count uses thousands separators, as in "  Background indexing 1,234 chunks...".
std::string background_start_line(int64_t n) {
  return "  Background indexing " + thousands(n) + " chunks...";
}

// The time has one decimal, so 12.06 seconds prints as "12.1s".
std::string background_done_line(int64_t n, double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return "  Background indexing complete: " + thousands(n) + " chunks in " + buf + "s";
}

// Both counts are printed with thousands separators.
std::string size_warning_line(int64_t n, int64_t max_chunks) {
  return "  WARNING: " + thousands(n) + " chunks exceeds recommended max (" + thousands(max_chunks) +
         "). Consider removing sources or increasing RAM.";
}

// The message text without the indent and the WARNING prefix used for the line form.
std::string memory_warning_text(int64_t n, int64_t max_chunks) {
  return "Corpus (" + thousands(n) + " chunks) exceeds recommended max (" + thousands(max_chunks) +
         "). Performance may degrade.";
}

// ---- the manifest file ----

namespace {

// "a/b/c" gives "a/b", "file" gives ".", and "/file" gives "/".
std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Everything after the last slash; a path with no slash is returned whole.
std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The temporary file sits in the same folder, so the rename stays on one filesystem and readers
// see either the old file or the new one, never a partial one. The process id, the counter and
// O_EXCL keep concurrent writers from sharing a temporary name. Every failure removes the
// temporary file and throws FileError with the target path.
void replace_file(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string dir = parent_dir(path);
  std::string tmp = dir + "/." + base_name(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter++);
  // 0666 so the umask gives the permissions a plain new file would get.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw FileError(errno, path);
  // Closes the descriptor unless it is already -1, removes the temporary file and throws, so a
  // failed write leaves no temporary file behind.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw FileError(err, path);
  };
  size_t done = 0;
  // Loops because write may store fewer bytes than asked; an interrupted call is retried.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so the name never points at contents that are not yet on disk.
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    // Set to -1 before fail so a descriptor that close has already released is not closed a second
    // time.
    fd = -1;
    fail(errno);
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
  // Make the rename itself durable; a folder that cannot be synced still holds the new file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Creates an empty file without O_TRUNC, so an existing mark stays as it is. errno is saved before
// close, which could overwrite it.
void mark_restored(const std::string& dir) {
  const std::string path = dir + "/" + kRestoreMarkName;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw FileError(errno, path);
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (synced) throw FileError(synced, path);
  // As for the manifest: a folder that cannot be synced still holds the file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Tries the path with the suffix, then .1, .2 and so on. Example: if "m.json.corrupt" exists,
// "m.json.corrupt.1" is tried next. lstat counts a dangling symlink as taken, and an error other
// than ENOENT is thrown.
std::string free_name(const std::string& path, const std::string& suffix) {
  for (int i = 0;; ++i) {
    std::string target = path + suffix + (i ? "." + std::to_string(i) : "");
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (errno != ENOENT) throw FileError(errno, target);
    return target;
  }
}

// Moves the file to the first free ".corrupt" name and returns that path, so the damaged file is
// kept rather than overwritten.
std::string keep_aside(const std::string& path) {
  std::string target = free_name(path, ".corrupt");
  if (::rename(path.c_str(), target.c_str()) != 0) throw FileError(errno, path);
  return target;
}

}  // namespace vesk::corpus_keeper
