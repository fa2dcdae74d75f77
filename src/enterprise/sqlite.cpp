// The enterprise store's SQLite connection (see sqlite.h).
#include "src/enterprise/sqlite.h"

#include <sqlite3.h>

namespace vesk::enterprise {

// Text comes back as it is, an integer as its decimal text (42 gives "42"), and NULL as nullopt.
std::optional<std::string> opt_text(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::nullopt;
}

std::string text(const Value& v) { return opt_text(v).value_or(std::string()); }

// Only an INTEGER value counts; text such as "5" is not parsed and gives 0.
int64_t integer(const Value& v) {
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  return 0;
}

Connection::Connection(const std::string& path, OpenMode mode, int busy_timeout_ms) {
  // FULLMUTEX serialises use of the handle, so one connection may be shared across threads.
  // kCreate is the only mode that may create the file.
  int flags = SQLITE_OPEN_FULLMUTEX | (mode == OpenMode::kReadOnly ? SQLITE_OPEN_READONLY
                                       : mode == OpenMode::kExisting
                                           ? SQLITE_OPEN_READWRITE
                                           : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that holds the error text; it is closed either way,
    // and db_ is reset so the destructor closes nothing.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "unable to open database file";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(corpus_keeper::classify_sqlite_error(rc), rc, msg);
  }
  // Error codes from here on are extended codes, and those are what reach classify_sqlite_error.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::fail(int rc) {
  throw DbError(corpus_keeper::classify_sqlite_error(rc), rc, sqlite3_errmsg(db_));
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  sqlite3_stmt* st = nullptr;
  // The explicit length lets the view lack a terminating NUL; only the first statement in sql is
  // prepared and any tail is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  // Finalizes the statement on every exit, including the throws from fail() below.
  struct Finalize {
    sqlite3_stmt* st;
    ~Finalize() { sqlite3_finalize(st); }
  } guard{st};
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite parameters count from 1, so params[0] binds ?1.
    const int n = static_cast<int>(i + 1);
    const Value& v = params[i];
    if (auto s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text(st, n, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else if (auto x = std::get_if<int64_t>(&v))
      rc = sqlite3_bind_int64(st, n, *x);
    else
      rc = sqlite3_bind_null(st, n);
    if (rc != SQLITE_OK) fail(rc);
  }
  std::vector<Row> rows;
  // The column count is fixed by the prepared statement, so it is read once.
  const int cols = sqlite3_column_count(st);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row row;
    row.reserve(cols);
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        case SQLITE_INTEGER: row.emplace_back(int64_t(sqlite3_column_int64(st, c))); break;
        // REAL and BLOB columns also land here and come back as text.
        default: {
          auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          // The length comes from sqlite3_column_bytes after the text call, so embedded NUL bytes
          // are kept; a null pointer with zero length gives "".
          row.emplace_back(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  // A step error throws, and the rows read before it are dropped.
  if (rc != SQLITE_DONE) fail(rc);
  return rows;
}

int64_t Connection::changes() { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_rowid() { return sqlite3_last_insert_rowid(db_); }

void Connection::exec_script(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(corpus_keeper::classify_sqlite_error(rc), rc, msg);
  }
}

void Connection::transaction(const std::function<void()>& fn) {
  // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here rather than partway
  // through fn.
  exec_script("BEGIN IMMEDIATE");
  try {
    fn();
    exec_script("COMMIT");
  } catch (...) {
    // SQLite may already have rolled back on its own; ROLLBACK runs only while a transaction is
    // open, and its result is ignored so that the original exception is the one rethrown.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Connection::restore_from(Connection& src) {
  sqlite3_backup* b = sqlite3_backup_init(db_, "main", src.db_, "main");
  if (!b) fail(sqlite3_errcode(db_));
  int rc;
  // A busy or locked step is retried: the busy handler does not cover the backup's own locks.
  for (int tries = 0;; ++tries) {
    // -1 copies every page in one step, overwriting this connection's main database.
    rc = sqlite3_backup_step(b, -1);
    // At most 201 attempts 50 ms apart, about 10 seconds in all.
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 200) {
      sqlite3_sleep(50);
      continue;
    }
    break;
  }
  // finish always runs to release the backup before any throw; a step error is reported ahead of a
  // finish error.
  int frc = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) fail(rc);
  if (frc != SQLITE_OK) fail(frc);
}

}  // namespace vesk::enterprise
