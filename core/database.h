// The small database interface the corpus store and the modules beside it are written against:
// run a statement with bound parameters and read its rows, run one statement over many parameter
// rows, commit, roll back, and ask whether a transaction is open. SqliteDatabase implements it over
// the SQLite C library (used by the core's tests and by C++ callers); the bindings implement it over
// the host's sqlite3.Connection (bind/py_database.h), so that connection's transactions and
// exception classes are the ones callers see.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace vesk::db {

// A value the core neither reads nor converts (an object of the binding's language); only the
// database implementation of that binding knows how to bind it.
struct HostObject {
  virtual ~HostObject() = default;
};
using HostRef = std::shared_ptr<const HostObject>;

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// NULL, INTEGER, REAL, TEXT (UTF-8), BLOB, or a host value passed through untouched.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob, HostRef>;
using Params = std::vector<Value>;
using Row = std::vector<Value>;
using RowSink = std::function<void(Row&&)>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }
inline const std::string* text_of(const Value& v) { return std::get_if<std::string>(&v); }

// Transactions follow Python's sqlite3 default: a data-changing statement (INSERT, UPDATE, DELETE,
// REPLACE) opens a transaction when none is open, and it lasts until commit() or rollback(); other
// statements (reads, PRAGMA, CREATE, ALTER, SAVEPOINT) open none of their own.
class Database {
 public:
  virtual ~Database() = default;
  // Runs one statement; on_row (when given) receives every result row in order.
  virtual void execute(std::string_view sql, const Params& params = {},
                       const RowSink& on_row = nullptr) = 0;
  // Runs one data-changing statement once per parameter row, in order.
  virtual void execute_many(std::string_view sql, const std::vector<Params>& rows) = 0;
  // The same over rows made one at a time: `next` fills its argument and returns true, or returns
  // false when there are no more. No more rows than the statement is running on are held at once
  // (here: slices of kStreamSlice rows, each run as above).
  using RowSource = std::function<bool(Params&)>;
  virtual void execute_many(std::string_view sql, const RowSource& next);
  static constexpr size_t kStreamSlice = size_t{1} << 14;
  virtual void commit() = 0;    // no-op when no transaction is open
  virtual void rollback() = 0;  // no-op when no transaction is open
  virtual bool in_transaction() = 0;
  // Whether an error a statement raised is an operational failure as Python's sqlite3 classes
  // them (SQLite's generic error, permission, busy, locked, read-only, I/O, full disk, ...): a
  // DbError of that kind here; the binding's database asks the interpreter.
  virtual bool operational(std::exception_ptr error);

  std::vector<Row> fetch_all(std::string_view sql, const Params& params = {});
  std::optional<Row> fetch_one(std::string_view sql, const Params& params = {});
  // First column of the first row as an integer; 0 when there is no row or it is not an integer.
  int64_t fetch_count(std::string_view sql, const Params& params = {});
};

// Errors of SqliteDatabase, classified as Python's sqlite3 classifies SQLite's result codes.
class DbError : public std::runtime_error {
 public:
  enum class Kind { kOperational, kIntegrity, kProgramming, kInterface, kData, kInternal, kDatabase };
  DbError(Kind kind, int code, const std::string& message)
      : std::runtime_error(message), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  int code() const { return code_; }  // extended SQLite result code, 0 for misuse of the interface

 private:
  Kind kind_;
  int code_;
};

DbError::Kind classify_sqlite_error(int code);

// True for INSERT, UPDATE, DELETE and REPLACE (leading blanks and comments skipped), the statements
// before which Python's sqlite3 opens a transaction implicitly.
bool is_data_change(std::string_view sql);

// One connection over the SQLite C library, usable from any thread (serialized mode). Waits up to
// busy_timeout_ms for a database locked by another connection.
class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(const std::string& path, int busy_timeout_ms = 5000);
  ~SqliteDatabase() override;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  void execute(std::string_view sql, const Params& params = {},
               const RowSink& on_row = nullptr) override;
  using Database::execute_many;
  void execute_many(std::string_view sql, const std::vector<Params>& rows) override;
  void commit() override;
  void rollback() override;
  bool in_transaction() override;

 private:
  void run(std::string_view sql, const std::vector<Params>& rows, const RowSink& on_row);
  sqlite3* db_ = nullptr;
};

}  // namespace vesk::db
