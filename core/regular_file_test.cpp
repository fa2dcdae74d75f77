// Opening files to read: what was opened decides (devices, FIFOs and folders refused without
// blocking), the size cap holds for a file that grows, a held path is one descriptor, and below a
// checked folder nothing outside it is opened for reading, whatever its names lead to meanwhile.
#include "core/regular_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <future>

#include "core/test_dir.h"

namespace fs = std::filesystem;
using namespace vesk::files;

namespace {

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string contents(const File& f, uint64_t cap = UINT64_MAX, int* error = nullptr) {
  std::string out;
  EXPECT_TRUE(f.read_all(out, cap, error));
  return out;
}

}  // namespace

// Each row opens one thing; a FIFO without a writer is among them, so a blocking open would hang
// the test (guarded by a future with a generous wait).
TEST(RegularFile, WhatWasOpenedDecides) {
  vesk::testing::TempDir dir;
  write(dir.file("a.txt"), "alpha");
  ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.file("zero.txt"));
  fs::create_symlink("/dev/urandom", dir.file("random.txt"));
  fs::create_symlink(dir.file("pipe.txt"), dir.file("to-pipe.txt"));
  fs::create_directory(dir.file("folder.txt"));
  struct Row {
    std::string path;
    Opened opened;
    int error;
  } rows[] = {
      {dir.file("a.txt"), Opened::kRegular, 0},
      {dir.file("pipe.txt"), Opened::kNotRegular, EINVAL},
      {dir.file("to-pipe.txt"), Opened::kNotRegular, EINVAL},
      {dir.file("zero.txt"), Opened::kNotRegular, EINVAL},
      {dir.file("random.txt"), Opened::kNotRegular, EINVAL},
      {"/dev/null", Opened::kNotRegular, EINVAL},
      {dir.file("folder.txt"), Opened::kFolder, EISDIR},
      {dir.file("missing.txt"), Opened::kFailed, ENOENT},
      {dir.file("a.txt") + std::string(1, '\0') + ".x", Opened::kFailed, EINVAL},
  };
  for (const Row& row : rows) {
    auto opening = std::async(std::launch::async, [&] { return open_for_reading(row.path); });
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(60)), std::future_status::ready) << row.path;
    const File f = opening.get();
    EXPECT_EQ(f.opened(), row.opened) << row.path;
    EXPECT_EQ(f.error(), row.error) << row.path;
    EXPECT_EQ(f.ok(), row.opened == Opened::kRegular) << row.path;
    std::string out = "untouched";
    int error = 0;
    if (!f.ok()) EXPECT_FALSE(f.read_all(out, 100, &error)) << row.path;
    if (!f.ok()) EXPECT_EQ(error, row.error) << row.path;
  }
  EXPECT_EQ(message(open_for_reading(dir.file("pipe.txt"))), "Not a regular file");
  EXPECT_EQ(message(open_for_reading(dir.file("missing.txt"))), std::strerror(ENOENT));
  const File a = open_for_reading(dir.file("a.txt"));
  EXPECT_EQ(contents(a), "alpha");
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(::fcntl(a.handed_fd(), F_GETFL) & O_NONBLOCK, 0);  // cleared when handed on
}

TEST(RegularFile, TheCapHoldsForALargeFileAndOneThatGrows) {
  vesk::testing::TempDir dir;
  write(dir.file("ten.txt"), "0123456789");
  std::string out;
  int error = 0;
  EXPECT_EQ(contents(open_for_reading(dir.file("ten.txt")), 10), "0123456789");
  EXPECT_FALSE(open_for_reading(dir.file("ten.txt")).read_all(out, 9, &error));
  EXPECT_EQ(error, EFBIG);
  EXPECT_TRUE(out.empty());
  // five bytes at open, twenty when read: read to the cap and one byte past it, then refused
  write(dir.file("grows.txt"), "01234");
  const File grows = open_for_reading(dir.file("grows.txt"));
  std::ofstream(dir.file("grows.txt"), std::ios::app) << std::string(15, 'x');
  error = 0;
  EXPECT_FALSE(grows.read_all(out, 10, &error));
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(contents(grows, 20).size(), 20u);  // within the cap, the bytes it holds now
}

// The held path is one descriptor for every open on this thread while the hold lives, read from
// its start each time; its name opens the very file even after the path names another.
TEST(RegularFile, AHeldPathIsOneDescriptorAndItsNameOpensThatFile) {
  vesk::testing::TempDir dir;
  write(dir.file("a.txt"), "first");
  write(dir.file("b.txt"), "other");
  int held_fd;
  {
    Hold hold(dir.file("a.txt"));
    held_fd = hold.file().fd();
    EXPECT_EQ(open_for_reading(dir.file("a.txt")).fd(), held_fd);
    EXPECT_EQ(contents(open_for_reading(dir.file("a.txt"))), "first");
    EXPECT_EQ(contents(open_for_reading(dir.file("a.txt"))), "first");
    EXPECT_NE(open_for_reading(dir.file("b.txt")).fd(), held_fd);
    {
      Hold inner(dir.file("b.txt"));
      EXPECT_EQ(open_for_reading(dir.file("a.txt")).fd(), held_fd);
    }
    auto other_thread = std::async(std::launch::async, [&] { return open_for_reading(dir.file("a.txt")).fd(); });
    EXPECT_NE(other_thread.get(), held_fd);
    const std::string name = hold.file().fd_name();
    ASSERT_EQ(name, "/proc/self/fd/" + std::to_string(held_fd));
    fs::rename(dir.file("b.txt"), dir.file("a.txt"));  // the path now names the other file
    std::ifstream by_name(name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(by_name), {}), "first");
  }
  EXPECT_EQ(contents(open_for_reading(dir.file("a.txt"))), "other");
}

// Below a checked folder every open goes through its descriptor: names that lead outside (a
// subfolder exchanged for a link, "..", an absolute link out) are refused, links that stay inside
// still work, folders are entered through no link, and paths not below the folder's text are
// opened as ever.
TEST(RegularFile, BelowACheckedFolderNothingOutsideIsOpened) {
  vesk::testing::TempDir dir;
  const std::string root = dir.file("root"), outside = dir.file("outside");
  fs::create_directories(root + "/sub");
  fs::create_directories(outside + "/sub");
  write(root + "/a.txt", "inside a");
  write(root + "/sub/b.txt", "inside b");
  write(outside + "/secret.txt", "outside");
  write(outside + "/sub/b.txt", "outside b");
  fs::create_symlink(root + "/a.txt", root + "/absolute-in.txt");
  fs::create_symlink("a.txt", root + "/relative-in.txt");
  fs::create_symlink(outside + "/secret.txt", root + "/out.txt");
  fs::create_symlink("../outside/secret.txt", root + "/relative-out.txt");
  fs::create_symlink(outside, root + "/linked");
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto folder = std::make_shared<const Folder>(fd, root);
  EXPECT_EQ(folder->kernel(), fs::canonical(root).string());
  {
    FolderScope scope(folder);
    struct Row {
      std::string path;
      Opened opened;
      std::string text;
    } rows[] = {
        {root + "/a.txt", Opened::kRegular, "inside a"},
        {root + "//sub/b.txt", Opened::kRegular, "inside b"},
        {root + "/absolute-in.txt", Opened::kRegular, "inside a"},
        {root + "/relative-in.txt", Opened::kRegular, "inside a"},
        {root + "/out.txt", Opened::kOutside, ""},
        {root + "/relative-out.txt", Opened::kOutside, ""},
        {root + "/../outside/secret.txt", Opened::kOutside, ""},
        {root + "/linked/secret.txt", Opened::kOutside, ""},
        {outside + "/secret.txt", Opened::kRegular, "outside"},  // not below the folder's text
    };
    for (const Row& row : rows) {
      const File f = open_for_reading(row.path);
      EXPECT_EQ(f.opened(), row.opened) << row.path;
      if (f.ok()) EXPECT_EQ(contents(f), row.text) << row.path;
    }
    // the subfolder exchanged for a link to a folder outside, as a rename exchange leaves it
    fs::rename(root + "/sub", dir.file("sub-aside"));
    fs::create_symlink(outside + "/sub", root + "/sub");
    EXPECT_EQ(open_for_reading(root + "/sub/b.txt").opened(), Opened::kOutside);
    EXPECT_LT(folder->open("sub", O_RDONLY | O_CLOEXEC, true), 0);
    EXPECT_LT(folder->open("linked", O_RDONLY | O_CLOEXEC, true), 0);
    const int same = folder->open("", O_RDONLY | O_CLOEXEC, true);
    EXPECT_GE(same, 0);
    EXPECT_EQ(kernel_path(same), folder->kernel());
    ::close(same);
    // the root itself moved away and a link put in its place: reads stay with what was checked
    fs::rename(root, dir.file("root-moved"));
    fs::create_symlink(outside, root);
    const File moved = open_for_reading(root + "/a.txt");
    EXPECT_EQ(moved.ok(), true);
    if (moved.ok()) EXPECT_EQ(contents(moved), "inside a");
    EXPECT_EQ(open_for_reading(root + "/secret.txt").opened(), Opened::kFailed);
  }
  EXPECT_EQ(current_folder(), nullptr);
  EXPECT_EQ(contents(open_for_reading(root + "/secret.txt")), "outside");  // the scope is over
  ::close(fd);
}

// A name below the checked folder that leads outside (an absolute link, a relative one climbing
// out) is refused before the file outside is opened: a device's open can have effects, a FIFO's
// wakes its writer. inotify sees every open of the outside file; a link that names a file inside
// by its absolute path still opens, through the location that was judged.
TEST(RegularFile, AnOutsideFileIsRefusedBeforeItIsOpened) {
  vesk::testing::TempDir dir;
  const std::string root = dir.file("root"), outside = dir.file("outside");
  fs::create_directories(root);
  fs::create_directories(outside);
  write(root + "/a.txt", "inside a");
  write(outside + "/secret.txt", "outside");
  fs::create_symlink(outside + "/secret.txt", root + "/out.txt");
  fs::create_symlink("../outside/secret.txt", root + "/relative-out.txt");
  fs::create_symlink(root + "/a.txt", root + "/absolute-in.txt");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (outside + "/secret.txt").c_str(), IN_OPEN), 0);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    FolderScope scope(std::make_shared<const Folder>(fd, root));
    for (const char* name : {"/out.txt", "/relative-out.txt", "/../outside/secret.txt"})
      EXPECT_EQ(open_for_reading(root + name).opened(), Opened::kOutside) << name;
    const File in = open_for_reading(root + "/absolute-in.txt");
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(contents(in), "inside a");
  }
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the outside file was opened";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(contents(open_for_reading(outside + "/secret.txt")), "outside");  // the watch works
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(watch);
  ::close(fd);
}

// Every read stops at the size seen when the file was opened and a little slack: a file that grew
// meanwhile, or a /proc file (regular, of size 0, endless), is refused within that many bytes,
// while one appended to within the slack reads whole.
TEST(RegularFile, ReadsStopAtTheSizeWhenOpened) {
  vesk::testing::TempDir dir;
  write(dir.file("log.txt"), "line\n");
  const File log = open_for_reading(dir.file("log.txt"));
  EXPECT_EQ(log.read_limit(), 5 + File::kReadSlack);
  std::ofstream(dir.file("log.txt"), std::ios::app) << "appended\n";
  std::string out;
  EXPECT_TRUE(log.read_all(out));
  EXPECT_EQ(out, "line\nappended\n");
  EXPECT_EQ(log.size_now(), 14);
  ASSERT_EQ(::truncate(dir.file("log.txt").c_str(), 64 << 20), 0);  // grown past the slack
  int error = 0;
  EXPECT_FALSE(log.read_all(out, &error));
  EXPECT_EQ(error, EFBIG);
  char piece[8];
  EXPECT_EQ(log.read_at(1, piece, 4), 4);
  EXPECT_EQ(std::string(piece, 4), "ine\n");
  errno = 0;
  EXPECT_EQ(log.read_at(log.read_limit() - 4, piece, 8), -1);  // reaches past the limit
  EXPECT_EQ(errno, EFBIG);
  const File endless = open_for_reading("/proc/self/pagemap");
  if (!endless.ok()) GTEST_SKIP() << "no /proc/self/pagemap here";
  EXPECT_EQ(endless.size(), 0u);
  error = 0;
  EXPECT_FALSE(endless.read_all(out, &error));
  EXPECT_EQ(error, EFBIG);
}

// A reader's limit is judged once, when the file is opened, by the size of what was opened (a
// held file too): a larger file is refused before a byte is read, saying its size and the limit,
// while a hold keeps its descriptor; a file no larger reads as ever, up to its read limit, which
// the limit does not move. Other refusals stay what they were.
TEST(RegularFile, ALimitIsJudgedAtOpenByTheOpenedSize) {
  vesk::testing::TempDir dir;
  write(dir.file("ten.txt"), "0123456789");
  ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
  struct Row {
    uint64_t max_bytes;
    Opened opened;
  } rows[] = {{UINT64_MAX, Opened::kRegular}, {10, Opened::kRegular},
              {9, Opened::kTooLarge}, {0, Opened::kTooLarge}};
  for (const Row& row : rows) {
    const File f = open_for_reading(dir.file("ten.txt"), row.max_bytes);
    EXPECT_EQ(f.opened(), row.opened) << row.max_bytes;
    EXPECT_EQ(f.size(), 10u) << row.max_bytes;
    if (row.opened == Opened::kRegular) {
      EXPECT_EQ(contents(f), "0123456789");
      continue;
    }
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.fd(), -1);
    EXPECT_EQ(f.error(), EFBIG);
    EXPECT_EQ(f.max_bytes(), row.max_bytes);
    EXPECT_EQ(message(f), "File of 10 bytes is larger than the read limit of " +
                              std::to_string(row.max_bytes) + " bytes");
    std::string out = "untouched";
    int error = 0;
    EXPECT_FALSE(f.read_all(out, &error));
    EXPECT_EQ(error, EFBIG);
  }
  auto opening =
      std::async(std::launch::async, [&] { return open_for_reading(dir.file("pipe.txt"), 0); });
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(opening.get().opened(), Opened::kNotRegular);
  EXPECT_EQ(open_for_reading(dir.file("missing.txt"), 0).opened(), Opened::kFailed);
  {  // a held file is judged by the same rule, and stays held
    Hold hold(dir.file("ten.txt"));
    EXPECT_EQ(open_for_reading(dir.file("ten.txt"), 9).opened(), Opened::kTooLarge);
    EXPECT_TRUE(hold.file().ok());
    EXPECT_EQ(open_for_reading(dir.file("ten.txt"), 10).fd(), hold.file().fd());
  }
  // opened at the limit and appended to: read whole within the slack, as any file
  const File log = open_for_reading(dir.file("ten.txt"), 10);
  std::ofstream(dir.file("ten.txt"), std::ios::app) << "abc";
  EXPECT_EQ(contents(log), "0123456789abc");
  // a sparse file of 100 GB: its size decides, nothing is read
  ASSERT_EQ(::truncate(dir.file("ten.txt").c_str(), int64_t{100} << 30), 0);
  const File huge = open_for_reading(dir.file("ten.txt"), uint64_t{512} << 20);
  EXPECT_EQ(huge.opened(), Opened::kTooLarge);
  EXPECT_EQ(message(huge),
            "File of 107374182400 bytes is larger than the read limit of 536870912 bytes");
}
