// A small SQLite connection for the enterprise store: prepared statements with bound text and
// integer parameters, one transaction helper that rolls back on any exception, and the online
// backup between two connections. Errors are the corpus store's DbError, classified as Python's
// sqlite3 classifies SQLite's result codes, so both modules raise the same classes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/corpus_keeper/database.h"

struct sqlite3;

namespace vesk::enterprise {

using DbError = corpus_keeper::DbError;
using Value = std::variant<std::monostate, int64_t, std::string>;  // NULL, INTEGER, TEXT
using Params = std::vector<Value>;
using Row = std::vector<Value>;

inline Value text_or_null(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(std::monostate{});
}
std::optional<std::string> opt_text(const Value& v);
std::string text(const Value& v);  // "" for NULL
int64_t integer(const Value& v);   // 0 for NULL or text

enum class OpenMode { kCreate, kExisting, kReadOnly };

class Connection {
 public:
  // Opens the file (or ":memory:"); usable from any thread.
  explicit Connection(const std::string& path, OpenMode mode = OpenMode::kCreate,
                      int busy_timeout_ms = 10000);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; returns its rows.
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  int64_t changes();  // rows changed by the last statement
  int64_t last_insert_rowid();
  void exec_script(const char* sql);
  // BEGIN IMMEDIATE, fn, COMMIT; ROLLBACK when fn or COMMIT throws.
  void transaction(const std::function<void()>& fn);
  // Copies the whole of src's main database into this connection's, in one step.
  void restore_from(Connection& src);
  sqlite3* handle() { return db_; }

 private:
  [[noreturn]] void fail(int rc);
  sqlite3* db_ = nullptr;
};

}  // namespace vesk::enterprise
