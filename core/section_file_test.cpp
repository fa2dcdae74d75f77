// Tests of section files: what is written reads back, a file changed in any byte is refused,
// temporaries never outlive their writer, and stale ones are told from live ones.
#include "core/section_file.h"
#include "core/test_dir.h"
#include "core/test_section_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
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

// Known values of XXH64 (those of the reference library), each fed whole and in pieces.
TEST(SectionFile, Xxh64GivesTheReferenceValues) {
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += static_cast<char>(i * 7 % 256);
  struct Case {
    std::string text;
    uint64_t seed, want;
  };
  const std::vector<Case> cases = {
      {"", 0, 0xef46db3751d8e999ULL},
      {"a", 0, 0xd24ec4f1a98c6e5bULL},
      {"abc", 0, 0x44bc2cf5ad770999ULL},
      {"Nobody inspects the spammish repetition", 0, 0xfbcea83c8a378bf1ULL},
      {pattern, 5, 0xe601b8c13cd8cacdULL},
      {pattern, ~uint64_t{0}, 0x819ccccccdceed4dULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    for (size_t piece : {size_t{1}, size_t{7}, size_t{32}, size_t{33}, c.text.size() + 1}) {
      Xxh64 h(c.seed);
      for (size_t at = 0; at < c.text.size(); at += piece)
        h.update(c.text.data() + at, std::min(piece, c.text.size() - at));
      EXPECT_EQ(h.digest(), c.want) << "pieces of " << piece;
    }
  }
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(SectionFile, AnyChangedByteOrLengthRefusesTheFile) {
  TempDir dir;
  {
    Writer w(dir.path(), "idx", "TESTFMT", 1);
    w.put(1, std::vector<uint64_t>{1, 2, 3});
    w.put(2, std::vector<char>{'a', 'b', 'c', 'd', 'e'});  // followed by padding
    w.put(3, std::vector<uint32_t>{});
    w.put(4, std::vector<uint16_t>{7, 8, 9});
    w.set_meta(0, 5);
    ::close(w.finish("s", true));
  }
  const std::string path = dir.file("idx");
  const std::string good = file_bytes(path);
  ASSERT_TRUE(Mapped::open(path, "TESTFMT", 1));
  // Every byte is a section's, the header's or padding that must stay zero: no change goes unseen.
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  size_t accepted = 0;
  for (size_t at = 0; at < good.size() && accepted < 5; ++at) {
    const char bad = static_cast<char>(good[at] ^ 0x10);
    ASSERT_EQ(::pwrite(fd, &bad, 1, static_cast<off_t>(at)), 1);
    if (Mapped::open(path, "TESTFMT", 1)) {
      ADD_FAILURE() << "a changed byte at " << at << " was read";
      ++accepted;
    }
    ASSERT_EQ(::pwrite(fd, &good[at], 1, static_cast<off_t>(at)), 1);
  }
  ::close(fd);
  for (size_t size : {size_t{0}, size_t{100}, kHeaderBytes, good.size() - 1}) {
    SCOPED_TRACE(size);
    put_bytes(path, good.substr(0, size));
    EXPECT_FALSE(Mapped::open(path, "TESTFMT", 1));
    EXPECT_EQ(read_stamp(path, "TESTFMT", 1), "");
  }
  put_bytes(path, good + std::string(64, '\0'));
  EXPECT_FALSE(Mapped::open(path, "TESTFMT", 1));
  put_bytes(path, good);
  EXPECT_TRUE(Mapped::open(path, "TESTFMT", 1));
  // A resealed change (the tests' way past the checksums, to the checks of a file's readers) reads.
  std::string changed = good;
  changed[good.size() - 1] ^= 1;  // the high byte of section 4's last element
  put_bytes(path, changed);
  EXPECT_FALSE(Mapped::open(path, "TESTFMT", 1));
  vesk::testing::reseal(dir.path(), "idx");
  auto m = Mapped::open(path, "TESTFMT", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m->section<uint16_t>(4))[2], 9 ^ 0x100);
  EXPECT_EQ(m->stamp(), "s");
  EXPECT_EQ(m->meta(0), 5u);
}

// Sections of several MB, streamed in pieces of every size or put whole, checked on as many
// threads as the machine gives: the same bytes give the same checksum whichever way they came.
TEST(SectionFile, LargeSectionsAreCheckedWhicheverWayTheyWereWritten) {
  TempDir dir;
  std::vector<uint32_t> values(5'000'000);
  std::iota(values.begin(), values.end(), 11u);
  {
    Writer w(dir.path(), "idx", "TESTFMT", 1);
    w.put(1, values);
    w.begin(2, sizeof(uint32_t));
    std::mt19937 rng(5);
    const char* p = reinterpret_cast<const char*>(values.data());
    size_t left = values.size() * sizeof(uint32_t);
    while (left > 0) {
      size_t piece = std::min<size_t>(left, rng() % 3 == 0 ? rng() % 5'000'000 : rng() % 300);
      w.append(p, piece);
      p += piece;
      left -= piece;
    }
    w.end();
    w.put(3, std::vector<char>(777, 'x'));
    ::close(w.finish("s", true));
  }
  const std::string path = dir.file("idx");
  const std::string good = file_bytes(path);
  Header h;
  std::memcpy(&h, good.data(), sizeof h);
  ASSERT_EQ(h.n_sections, 3u);
  EXPECT_EQ(h.sections[0].checksum, h.sections[1].checksum);
  EXPECT_EQ(h.sections[0].checksum, section_checksum(values.data(), values.size() * 4));
  EXPECT_NE(h.sections[0].checksum, h.sections[2].checksum);
  {
    auto m = Mapped::open(path, "TESTFMT", 1);
    ASSERT_TRUE(m);
    auto a = m->section<uint32_t>(1), b = m->section<uint32_t>(2);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::equal(a->begin(), a->end(), values.begin(), values.end()));
    EXPECT_TRUE(std::equal(b->begin(), b->end(), values.begin(), values.end()));
  }
  const size_t bytes = values.size() * sizeof(uint32_t);
  for (size_t at : {h.sections[0].offset, h.sections[0].offset + bytes / 2,
                    h.sections[1].offset + bytes - 1, h.sections[2].offset + 776}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    bad[at] ^= 1;
    put_bytes(path, bad);
    EXPECT_FALSE(Mapped::open(path, "TESTFMT", 1));
  }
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
