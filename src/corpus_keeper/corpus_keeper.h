// The corpus store of one data directory: the schema of corpus.db, every statement the store runs
// on it (chunks, remembered queries, the answer cache), the manifest file's safe replacement, and
// the pure helpers behind identifiers, timestamps and similar-query matching. The store's flows
// (keeper.h) drive it; the Python class CorpusKeeper (bind.cpp) owns what callers see: the manifest
// map, locks, threads, console lines.
//
// corpus.db (SQLite, WAL journal), tables created by create_schema():
//   chunks(doc_id TEXT PK, title, text, source_name, source_file NOT NULL TEXT, line INTEGER,
//          file_mtime REAL -- added by migration)
//   remembered(query_hash TEXT PK, query_text, top_doc_ids (JSON array), confidence, hit_count,
//              last_used)
//   knowledge_artifacts(query_hash TEXT PK, query_text, answer_text, sources_cited (JSON array),
//              corpus_version (16 hex digits or 'stale'), chunks_processed, batches, hit_count,
//              created_at, last_used, query_tokens (token-set text) -- also added by migration)
//   file_citations, source_authority, project_config, memories: kept for the citation store,
//              authority weights, project settings and agent memories (memory.h).
//   files_without_chunks(source_name, source_file, file_mtime): files of folder sources read
//              without a chunk, with their time then (watcher.h).
//   file_stamps(source_name, source_file, mtime_ns, size): the exact state of each folder file
//              when its chunks (or its lack of any) were stored, so any later edit is seen.
//   source_origins(source_name, type, path, watch): each source's manifest fields as its rows were
//              last written, in the same unit as the rows, so a kill before the manifest's save
//              cannot lose them.
//   index_stamp(token): one row; a random token naming the state of `chunks` that the saved
//              indexes were built from. Triggers on chunks set it to NULL at every insert, delete
//              and change of doc_id, title or text, by whatever connection, so a token read back
//              equal means the rows are those it named.
//   writes_in_progress(source_name, type, path, watch, chunks, files, ingested_at): one row per
//              manifest entry a write changed, written in the same unit as its rows and deleted
//              once sources.json holds the change: what the entry must then say. type, path and
//              watch are set by an add (the entry is replaced whole) and NULL when only the counts
//              change (ingested_at NULL: kept); chunks NULL: the entry goes.
//              A store that opens with rows here finishes those entries (a kill came between the
//              rows' commit and the manifest's save), and only those.
// sources.json beside it: the manifest as json.dumps(indent=2) writes it; replaced atomically.
// .reconcile-sources beside them: an empty file, the mark a restore sets before it replaces
// corpus.db or sources.json (possibly from another installation); the next opening brings every
// entry into agreement with the rows once, then removes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/_engine/engine.h"
#include "src/corpus_keeper/database.h"

namespace vesk::corpus_keeper {

constexpr int64_t kMaxChunks = 500000;       // recommended ceiling; only warned about
constexpr int64_t kArtifactLimit = 500;      // cached answers kept after each store
constexpr double kSimilarityThreshold = 0.4; // least score of a similar cached answer
constexpr size_t kIdDigits = 16;             // hex digits of query hashes and corpus versions
constexpr size_t kMinFuzzyTokenChars = 2;    // shorter tokens never make queries similar

// The five connection settings, in the order they are executed.
extern const char* const kPragmas[5];

// One chunk as written: doc_id, title, text, source_file, line, file_mtime.
struct ChunkRow {
  Value doc_id, title, text, source_file, line, file_mtime;
  std::string path;  // the file's path (file-system bytes) when the record names one
};

// What the manifest says of a source besides its counts.
struct SourceOrigin {
  std::string type;
  std::string path;
  bool watch = false;
};

// How a file's path is stored (source_file): its text when its file-system bytes are UTF-8, as in
// every store so far, else the bytes themselves as a BLOB, so that a name that is not UTF-8 comes
// back as the same name and compares equal to nothing else.
Value path_value(std::string fs_bytes);
// The file-system bytes of a stored path (text or BLOB); none for any other value.
std::optional<std::string> path_bytes(const Value& v);

// The number of chunk rows right after a write, numbered in the order the writes ran, so that of
// several threads' counts the caller can keep the latest.
struct ChunkCount {
  uint64_t seq;   // 1 for the store's first counted write, then increasing
  int64_t count;  // rows in table chunks after that write
};

class Store {
 public:
  explicit Store(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  Database& db() { return *db_; }

  // Settings, tables, indexes and column migrations, then one commit. Idempotent.
  void create_schema();
  // Runs one column migration (ALTER TABLE ... ADD COLUMN): an operational failure (the column
  // is there already, a database this process may only read, a lock held elsewhere) is passed
  // over without a word, so the store still opens; any other failure goes to the caller.
  void migrate(std::string_view alter);
  std::vector<std::string> columns(const std::string& table);

  // ---- chunks ----
  // The file a connection of the store's own reads the whole table through (scan_docs).
  void set_scan_path(std::string path) { scan_path_ = std::move(path); }
  // The token naming the table's present state, or none when it changed since one was given.
  std::optional<std::string> index_stamp();
  // Names the table's present state with a fresh token (one unit) and returns it.
  std::string renew_index_stamp();
  // The stamp as committed, read through the store's own connection for scans.
  std::optional<std::string> committed_stamp();
  // What a connection of the store's own, kept for this look, sees of the database now: SQLite's
  // change counter (PRAGMA data_version: it moves whenever another connection commits, another
  // process's or this store's other ones) and the stamp. Reads no table but the stamp's; nothing
  // of either when the database cannot be read.
  struct Look {
    std::optional<int64_t> version;
    std::optional<std::string> stamp;
  };
  Look look();
  // The table's rows counted as a count after every write so far (a later ChunkCount.seq).
  ChunkCount recount();
  // Every row as lexical-index input, handed to fn in batches of at most `batch`, with the stamp
  // of the same moment in *token ("" when none): one read transaction on a connection of its own,
  // so only committed rows are read. False when a row holds a value that is not text (the caller
  // then goes the general way, which reports it).
  bool scan_docs(size_t batch, const std::function<void(std::vector<engine::DocInput>&)>& fn,
                 std::string* token);
  int64_t count_chunks();
  // Every row as (doc_id, title, text), in the table's order.
  void each_chunk(const std::function<void(Row&&)>& fn);
  // The same rows as lexical-index input, or none when a row holds a value that is not text (the
  // caller then goes the general way, which reports it).
  std::optional<std::vector<engine::DocInput>> corpus_docs();
  // Writes all rows under source_name by one batch statement and one commit; a row that fails
  // undoes the rows written before it, so nothing of the batch stays pending.
  ChunkCount write_chunks(const Value& source_name, const std::vector<ChunkRow>& rows);
  // The rows written under source_name on db, in a transaction the caller holds.
  static void insert_chunks(Database& db, const Value& source_name,
                            const std::vector<ChunkRow>& rows);
  // insert_chunks, and whether the table's state was named `expect` just before the rows went
  // in; if so the state after them is named `next` in the same transaction.
  static bool insert_named_chunks(Database& db, const Value& source_name,
                                  const std::vector<ChunkRow>& rows, const std::string& expect,
                                  const std::string& next);
  // The sources other than source_name whose rows hold any of doc_ids, in name order: a write
  // of those ids replaces the rows whole, so they move to source_name.
  static std::vector<std::string> holders(Database& db, const Value& source_name,
                                          const std::vector<Value>& doc_ids);
  // ---- beside the rows; callers run these inside a write unit (on db, a transaction of its) ----
  static void put_origin(Database& db, const Value& source_name, const SourceOrigin& origin);
  // (source_name, source_file, mtime_ns, size) rows, replacing a file's earlier stamp.
  void put_stamps(const std::vector<Params>& stamps) { put_stamps(*db_, stamps); }
  static void put_stamps(Database& db, const std::vector<Params>& stamps);
  // (source_name, source_file) rows: their stamps and their places among the files without chunks.
  void forget_files(const std::vector<Params>& files);
  // (source_name, source_file, file_mtime) rows: files read without a chunk, and their time then.
  void put_files_without_chunks(const std::vector<Params>& files);
  std::map<std::string, SourceOrigin> origins();
  int64_t count_source(const Value& source_name);
  // Per source name (memory chunks left out), in name order: rows, distinct non-empty files, and
  // the one file all its rows came from (empty when several).
  struct SourceRows {
    std::string name;
    int64_t chunks;
    int64_t files;
    std::string single_file;
  };
  std::vector<SourceRows> rows_by_source();
  // Its rows, with the entry's removal marked in the same unit; committed.
  ChunkCount delete_source(const Value& source_name);
  // Every row, with the removal of each named entry marked in the same unit; committed.
  ChunkCount delete_all_chunks(const std::vector<std::string>& names);
  // A source's rows and distinct source files (the recount of a refresh).
  static std::pair<int64_t, int64_t> count_entry(Database& db, const Value& source_name);

  // ---- writes in progress (callers run the marks inside the write unit of the rows) ----
  struct EntryCounts {
    std::string name;
    int64_t chunks;  // rows
    int64_t files;   // distinct source files of those rows
  };
  // Each named source recounted from its rows and the counts marked (its time kept); memory
  // chunks, which no entry counts, are left out.
  static std::vector<EntryCounts> recount_marked(Database& db,
                                                 const std::vector<std::string>& names);
  // One source recounted and marked with the time of the write (a refresh).
  static EntryCounts recount_marked(Database& db, const std::string& name,
                                    const std::string& ingested_at);
  // The entry an add writes: replaced whole by origin, these counts and this time.
  static void mark_add(Database& db, const Value& source_name, const SourceOrigin& origin,
                       int64_t chunks, int64_t files, const std::string& ingested_at);
  // What each mark asks of the manifest, in the order first marked.
  struct PendingEntry {
    std::string name;
    std::optional<SourceOrigin> whole;  // set by an add
    bool removed = false;               // the entry goes
    int64_t chunks = 0, files = 0;
    std::optional<std::string> ingested_at;  // none: the entry's is kept
  };
  std::vector<PendingEntry> pending_entries();
  // The marks of these entries, once sources.json holds them (a unit of its own).
  void clear_marks(const std::vector<std::string>& names);
  void clear_all_marks();
  // Whether create_schema found a database of this store's made before the marks existed (its
  // opening then cannot tell a write cut short from one that ended).
  bool made_before_marks() const { return made_before_marks_; }
  std::optional<Value> chunk_text(const Value& doc_id);
  std::optional<Row> chunk_meta(const Value& doc_id);  // source_name, source_file, line
  // One statement for all ids; rows are doc_id, title, text, source_name, source_file, line
  // (and the authority weight when asked). ids must not be empty.
  void chunks_batch(const std::vector<Value>& doc_ids, bool with_authority, const RowSink& fn);

  // ---- remembered queries ----
  // One statement inserts the row or counts the repeat, then a commit.
  void remember(const Value& query_hash, const Value& query, const std::string& top_doc_ids_json,
                const Value& confidence, const std::string& timestamp);
  std::optional<Row> recall(const Value& query_hash);  // top_doc_ids, hit_count

  // ---- answer cache; callers hold the store's db lock ----
  // params: query_hash, query_text, answer_text, sources_cited, corpus_version, chunks_processed,
  // batches, created_at, last_used, query_tokens
  void put_artifact(const Params& params);
  // Deletes the least recently used rows beyond limit (ties: fewer hits first), committed.
  void evict_artifacts(int64_t limit);
  // answer_text, sources_cited, corpus_version, chunks_processed, batches, hit_count, created_at
  std::optional<Row> artifact(const Value& query_hash);
  // Rows whose token-set text is not empty: query_hash, query_text, query_tokens, answer_text,
  // sources_cited, corpus_version, chunks_processed, batches, hit_count, created_at
  std::vector<Row> artifacts_with_tokens();
  void count_artifact_hit(const Value& query_hash, const std::string& timestamp);
  void mark_artifacts_stale();
  void clear_artifacts();

  // Runs body as one unit on the shared connection: BEGIN IMMEDIATE when no transaction is open,
  // SAVEPOINT, body, commit; on failure rolls back what it opened, or to the savepoint (changes
  // pending from others stay), and rethrows. Every write of the store
  // (chunks, memories, citations, authority, settings) goes through here, so no two threads'
  // statements and commits interleave on the one connection.
  void write(const std::function<void()>& body);
  // write(), then the chunk count, both before another unit can run.
  ChunkCount counted_write(const std::function<void()>& body);

 private:
  void write_locked(const std::function<void()>& body);  // needs write_mu_

  std::shared_ptr<Database> db_;
  bool made_before_marks_ = false;
  std::string scan_path_;
  std::mutex scan_mu_;                  // one scan at a time on scan_db_
  std::unique_ptr<Database> scan_db_;   // opened at the first scan; needs scan_mu_
  Database& scan_db();                  // needs scan_mu_
  std::mutex look_mu_;                  // one look at a time on look_db_
  std::unique_ptr<Database> look_db_;   // opened at the first look; needs look_mu_
  std::mutex write_mu_;    // one unit of writes at a time on the connection
  uint64_t count_seq_ = 0;  // needs write_mu_
};

// ---- identifiers and texts ----

// A fresh name for a state of the chunks table: 32 random hexadecimal digits.
std::string new_stamp_token();

// "?,?,...": n bound-parameter marks for an IN list.
std::string placeholders(size_t n);

// UTC now as Python's datetime.isoformat(): YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00.
std::string utc_timestamp();
std::string utc_timestamp(int64_t unix_micros);
// 1234567 -> "1,234,567".
std::string thousands(int64_t n);
// Query hash: distinct tokens sorted by code point, joined by one blank, SHA-256, 16 hex digits.
std::string hash_tokens(std::vector<std::string> tokens);
// Token-set text: members sorted by code point joined by "|"; the empty set is "".
std::string encode_tokens(std::vector<std::string> tokens);
std::set<std::string> decode_tokens(std::string_view encoded);

struct VersionEntry {
  std::string name;         // source name
  std::string chunks;       // its chunk count as written in decimal
  std::string ingested_at;  // its timestamp
};
// count|name:chunks:ingested_at|... over the names in code-point order, SHA-256, 16 hex digits.
std::string corpus_version(std::string_view chunk_count, std::vector<VersionEntry> entries);

struct SimilarMatch {
  size_t index;  // position of the best candidate
  double score;  // its weighted Jaccard score
};
// Weighted Jaccard of the query's token set against each candidate's; the first candidate with the
// highest score wins; none when no candidate shares a token or the best stays below threshold.
std::optional<SimilarMatch> best_similar(const std::set<std::string>& query,
                                         const std::vector<std::set<std::string>>& candidates,
                                         const std::function<double(const std::string&)>& weight,
                                         double threshold);

// Weights of similar-query scoring: a term's IDF from the lexical index; a term the index does not
// know weighs as much as its rarest term (the largest IDF), or 1.0 when the index is empty. Each
// term is looked up once, and the largest IDF only when a term needs it.
std::function<double(const std::string&)> term_weights(
    bool has_idf, std::function<std::optional<double>(const std::string&)> idf,
    std::function<double()> max_idf);

std::string background_start_line(int64_t n);
std::string background_done_line(int64_t n, double seconds);
std::string size_warning_line(int64_t n, int64_t max_chunks);
std::string memory_warning_text(int64_t n, int64_t max_chunks);

// ---- the manifest file ----

// A file-system failure with the errno it came from and the path it concerns.
class FileError : public std::system_error {
 public:
  FileError(int err, std::string path)
      : std::system_error(err, std::generic_category(), path), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes bytes to a new file in path's folder, syncs it, renames it over path and syncs the
// folder: readers see the old file or the new one, never a part.
void replace_file(const std::string& path, std::string_view bytes);
// The restore mark in a data directory (see the top of this file).
constexpr const char* kRestoreMarkName = ".reconcile-sources";
// Sets the mark in dir, synced with its folder entry: a restore calls it before it replaces a
// file the mark stands for, so no replaced file goes without it.
void mark_restored(const std::string& dir);

// The column migrations create_schema runs, in order ("ALTER TABLE t ADD COLUMN definition"): a
// database made before one of them holds its table without that column.
std::vector<std::string_view> column_migrations();

// The first of path + suffix, path + suffix + ".1", ... that names nothing.
std::string free_name(const std::string& path, const std::string& suffix);
// Renames path to free_name(path, ".corrupt"); returns that name.
std::string keep_aside(const std::string& path);

}  // namespace vesk::corpus_keeper
