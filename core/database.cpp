// SqliteDatabase: the corpus store's database interface over the SQLite C library, with Python
// sqlite3's default transaction behaviour and error classification, so the core's tests see the
// store behave as it does behind the Python binding.
#include "core/database.h"

#include <sqlite3.h>

#include <cctype>

namespace vesk::db {

std::vector<Row> Database::fetch_all(std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  execute(sql, params, [&rows](Row&& r) { rows.push_back(std::move(r)); });
  return rows;
}

// Every row is still stepped and converted; only the first reaches `first`, and the rest are
// dropped.
std::optional<Row> Database::fetch_one(std::string_view sql, const Params& params) {
  std::optional<Row> first;
  execute(sql, params, [&first](Row&& r) {
    if (!first) first = std::move(r);
  });
  return first;
}

// The base classification: only a DbError of kind kOperational counts, and any other exception is
// false.
bool Database::operational(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DbError& e) {
    return e.kind() == DbError::Kind::kOperational;
  } catch (...) {
    return false;
  }
}

// Returns 0 when there is no row, when the row is empty, or when the first column is not an
// integer (NULL or a float, for instance).
int64_t Database::fetch_count(std::string_view sql, const Params& params) {
  std::optional<Row> row = fetch_one(sql, params);
  if (!row || row->empty()) return 0;
  const int64_t* n = std::get_if<int64_t>(&row->front());
  return n ? *n : 0;
}

DbError::Kind classify_sqlite_error(int code) {
  // Masking keeps the primary code, so an extended code is classed as its family;
  // SQLITE_IOERR_READ (266) & 0xff = 10, which is SQLITE_IOERR, and that is operational.
  switch (code & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
    case SQLITE_NOMEM:
      return DbError::Kind::kInternal;
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return DbError::Kind::kOperational;
    case SQLITE_TOOBIG:
      return DbError::Kind::kData;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return DbError::Kind::kIntegrity;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return DbError::Kind::kInterface;
    // Codes not listed here fall to the generic database error.
    default:
      return DbError::Kind::kDatabase;
  }
}

bool is_data_change(std::string_view sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.substr(i, 2) == "--") {
      size_t nl = sql.find('\n', i);
      if (nl == std::string_view::npos) return false;
      i = nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      break;
    }
  }
  auto starts = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
    return true;
  };
  return starts("insert") || starts("update") || starts("delete") || starts("replace");
}

namespace {

// Reads the connection's extended code and message when there is a handle; without one it falls
// back to the generic text for `rc`.
[[noreturn]] void fail(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(classify_sqlite_error(code), code, msg);
}

// Finalizes on every exit, including throws; finalizing a null statement does nothing.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt, index, *i);
  } else if (const double* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt, index, *d);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's Params may go away once
    // binding is done.
    rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const Blob* b = std::get_if<Blob>(&v)) {
    rc = sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
  } else {
    // Host objects have no SQLite type, so they are refused as a programming error.
    throw DbError(DbError::Kind::kProgramming, 0,
                  "Error binding parameter " + std::to_string(index) + ": type not supported");
  }
  if (rc != SQLITE_OK) fail(db, rc);
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    // The length is taken from sqlite3_column_bytes, not from a terminator, so embedded NULs
    // survive; a null pointer (a zero-length value) gives an empty string.
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))};
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::string& path, int busy_timeout_ms) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // A failed open can still allocate a handle, which carries the message; it is closed here before
  // throwing.
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(classify_sqlite_error(rc), rc, msg);
  }
  // Extended codes make fail() report codes such as SQLITE_IOERR_READ; classification still masks
  // them.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

// close_v2 accepts a null handle.
SqliteDatabase::~SqliteDatabase() { sqlite3_close_v2(db_); }

void SqliteDatabase::run(std::string_view sql, const std::vector<Params>& rows,
                         const RowSink& on_row) {
  // Held for the whole statement, so the error message read on failure is this statement's.
  sqlite3_mutex* mu = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mu);
  struct Leave {
    sqlite3_mutex* m;
    ~Leave() { sqlite3_mutex_leave(m); }
  } leave{mu};

  Statement st;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.stmt, &tail);
  if (rc != SQLITE_OK) fail(db_, rc);
  // Only the first statement is prepared, so any trailing text other than whitespace or ';' is
  // refused; "SELECT 1; SELECT 2" throws.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p)
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';')
      throw DbError(DbError::Kind::kProgramming, 0, "You can only execute one statement at a time.");
  // SQL that is empty or holds only comments prepares to a null statement and runs nothing.
  if (!st.stmt) return;  // blank statement
  // Like Python's sqlite3, an implicit BEGIN is opened before a data change while in autocommit;
  // commit() or rollback() ends it.
  if (is_data_change(sql) && sqlite3_get_autocommit(db_)) {
    rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc);
  }
  int n_params = sqlite3_bind_parameter_count(st.stmt);
  for (const Params& params : rows) {
    if (static_cast<int>(params.size()) != n_params)
      throw DbError(DbError::Kind::kProgramming, 0,
                    "Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(n_params) + ", and there are " +
                        std::to_string(params.size()) + " supplied.");
    // Reset and cleared bindings let one prepared statement serve each parameter row in turn.
    sqlite3_reset(st.stmt);
    sqlite3_clear_bindings(st.stmt);
    for (int i = 0; i < n_params; ++i) bind_value(db_, st.stmt, i + 1, params[i]);
    int n_cols = sqlite3_column_count(st.stmt);
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
      // Without a sink the rows are still stepped, so the statement runs to completion.
      if (!on_row) continue;
      Row row;
      row.reserve(static_cast<size_t>(n_cols));
      for (int i = 0; i < n_cols; ++i) row.push_back(column_value(st.stmt, i));
      on_row(std::move(row));
    }
    if (rc != SQLITE_DONE) fail(db_, rc);
  }
}

void SqliteDatabase::execute(std::string_view sql, const Params& params, const RowSink& on_row) {
  // A single execution is a one-row batch through run().
  run(sql, std::vector<Params>{params}, on_row);
}

// Rows are batched into slices of kStreamSlice. A short final slice is flushed when `next` returns
// false, and if there are no rows at all, nothing runs.
void Database::execute_many(std::string_view sql, const RowSource& next) {
  std::vector<Params> slice;
  Params row;
  for (;;) {
    row.clear();
    const bool more = next(row);
    if (more) slice.push_back(std::move(row));
    if (slice.size() == kStreamSlice || (!more && !slice.empty())) {
      execute_many(sql, slice);
      slice.clear();
    }
    if (!more) return;
  }
}

void SqliteDatabase::execute_many(std::string_view sql, const std::vector<Params>& rows) {
  // Like Python's executemany, only INSERT, UPDATE, DELETE or REPLACE are accepted, as
  // is_data_change judges them.
  if (!is_data_change(sql))
    throw DbError(DbError::Kind::kProgramming, 0, "executemany() can only execute DML statements.");
  run(sql, rows, nullptr);
}

void SqliteDatabase::commit() {
  // With no open transaction, commit and rollback do nothing, matching Python's sqlite3.
  if (!in_transaction()) return;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(db_, sqlite3_extended_errcode(db_));
}

void SqliteDatabase::rollback() {
  if (!in_transaction()) return;
  if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(db_, sqlite3_extended_errcode(db_));
}

// SQLite reports autocommit as 0 while a transaction is open.
bool SqliteDatabase::in_transaction() { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace vesk::db
