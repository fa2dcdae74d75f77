// Helpers of the corpus store's GoogleTest files: a temporary data directory removed at the end of
// the test, a whole file's bytes, and a database that fails chosen statements.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/test_dir.h"
#include "src/corpus_keeper/database.h"

namespace vesk::corpus_keeper::test_support {

using TempDir = vesk::testing::TempDir;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A Database that fails every statement beginning with fail_prefix (else the real one's answer)
// with the error given, and counts the statements that are not reads.
class FailingDatabase final : public Database {
 public:
  explicit FailingDatabase(std::shared_ptr<Database> real) : real_(std::move(real)) {}
  std::string fail_prefix = "\x01";  // fails nothing
  DbError failure{DbError::Kind::kOperational, 10, "disk I/O error"};
  int writes = 0;                     // statements run that do not begin with SELECT, commits

  void execute(std::string_view sql, const Params& params, const RowSink& on_row) override {
    check(sql);
    real_->execute(sql, params, on_row);
  }
  void execute_many(std::string_view sql, const std::vector<Params>& rows) override {
    check(sql);
    real_->execute_many(sql, rows);
  }
  void commit() override {
    ++writes;
    real_->commit();
  }
  void rollback() override { real_->rollback(); }
  bool in_transaction() override { return real_->in_transaction(); }

 private:
  void check(std::string_view sql) {
    if (sql.substr(0, 6) != "SELECT") ++writes;
    if (sql.substr(0, fail_prefix.size()) == fail_prefix)
      throw failure;
  }
  std::shared_ptr<Database> real_;
};

}  // namespace vesk::corpus_keeper::test_support
