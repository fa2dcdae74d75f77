// GoogleTest of the database interface's streamed execute_many on a real SQLite file: every row
// made, in order, across the slices it is run in.
#include "core/database.h"

#include <gtest/gtest.h>

#include "core/test_dir.h"

namespace vesk::db {
namespace {

TEST(StreamedExecuteMany, WritesEveryRowInOrderAcrossSlices) {
  const size_t slice = Database::kStreamSlice;
  for (size_t n : {size_t{0}, size_t{1}, slice, slice + 1, 2 * slice + 3}) {
    vesk::testing::TempDir dir;
    SqliteDatabase db(dir.file("s.db"));
    db.execute("CREATE TABLE t (i INTEGER, s TEXT)");
    size_t made = 0;
    Database& any = db;
    any.execute_many("INSERT INTO t (i, s) VALUES (?, ?)", [&](Params& row) {
      if (made == n) return false;
      row.emplace_back(static_cast<int64_t>(made));
      row.emplace_back("r" + std::to_string(made));
      ++made;
      return true;
    });
    db.commit();
    std::vector<Row> rows = db.fetch_all("SELECT i, s FROM t ORDER BY rowid");
    ASSERT_EQ(rows.size(), n) << n;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(std::get<int64_t>(rows[i][0]), static_cast<int64_t>(i));
      EXPECT_EQ(*text_of(rows[i][1]), "r" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace vesk::db
