// Tests of section files: what is written reads back, temporaries never outlive their writer, and
// stale ones are told from live ones.
#include "core/section_file.h"
#include "core/test_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

using namespace vesk::section_file;

using vesk::testing::TempDir;

TEST(SectionFile, SectionsMetaAndStampReadBack) {
  TempDir dir;
  {
    Writer w(dir.path(), "idx", "TESTFMT", 3);
    w.begin(7, 1);
    w.append("abc", 3);  // a section streamed in pieces
    w.append("de", 2);
    w.end();
    w.put(9, std::vector<uint64_t>{1, 2, 3});
    w.put(4, std::vector<uint16_t>{});
    w.set_meta(2, 42);
    EXPECT_EQ(dir.names().size(), 1u);  // only the temporary so far
    ::close(w.finish("stamp-1", true));
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"idx"});
  EXPECT_EQ(read_stamp(dir.file("idx"), "TESTFMT", 3), "stamp-1");
  EXPECT_EQ(read_stamp(dir.file("idx"), "TESTFMT", 4), "");  // another version
  EXPECT_EQ(read_stamp(dir.file("idx"), "OTHER", 3), "");
  auto m = Mapped::open(dir.file("idx"), "TESTFMT", 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stamp(), "stamp-1");
  EXPECT_EQ(m->meta(2), 42u);
  auto bytes = m->section<char>(7);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abcde");
  auto nums = m->section<uint64_t>(9);
  ASSERT_TRUE(nums);
  EXPECT_EQ(std::vector<uint64_t>(nums->begin(), nums->end()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(m->section<uint16_t>(4)->empty());
  EXPECT_FALSE(m->section<uint32_t>(9));  // not its element size
  EXPECT_FALSE(m->section<char>(8));      // absent
}

TEST(SectionFile, UnkeptAndAbandonedFilesLeaveNoName) {
  TempDir dir;
  {
    Writer w(dir.path(), "idx", "TESTFMT", 1);
    w.put(1, std::vector<uint32_t>{5, 6});
    int fd = w.finish("", false);
    EXPECT_TRUE(dir.names().empty());
    auto m = Mapped::map_fd(fd, "TESTFMT", 1);  // still readable through its descriptor
    ::close(fd);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m->section<uint32_t>(1))[1], 6u);
  }
  {
    Writer w(dir.path(), "idx", "TESTFMT", 1);
    w.put(1, std::vector<uint32_t>{5});
  }  // never finished
  EXPECT_TRUE(dir.names().empty());
}

TEST(SectionFile, OnlyStaleTemporariesAreRemoved) {
  TempDir dir;
  auto make = [&](const std::string& name, bool old) {
    std::ofstream(dir.file(name)) << "x";
    if (old) {
      struct timespec times[2] = {{1, 0}, {1, 0}};
      ::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0);
    }
  };
  make(".idx.tmp-dead01", true);    // a killed writer's
  make(".idx.tmp-young1", false);   // may be a writer that has not locked it yet
  make(".other.tmp-dead02", true);  // another file's
  make("idx", true);
  Writer live(dir.path(), "idx", "TESTFMT", 1);  // holds its temporary
  {
    std::string held;
    for (const std::string& n : dir.names())
      if (n.rfind(".idx.tmp-", 0) == 0 && n != ".idx.tmp-dead01" && n != ".idx.tmp-young1") held = n;
    ASSERT_FALSE(held.empty());
    struct timespec times[2] = {{1, 0}, {1, 0}};
    ::utimensat(AT_FDCWD, dir.file(held).c_str(), times, 0);  // old, but locked
  }
  EXPECT_EQ(remove_stale_temporaries(dir.path(), "idx"), 1);
  const std::vector<std::string> left = dir.names();
  EXPECT_EQ(left.size(), 4u);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".idx.tmp-dead01"), 0);
}
