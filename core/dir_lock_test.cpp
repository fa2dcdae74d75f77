/*
 * GoogleTest of the directory write lock across threads of one process: writers share it and keep
 * a restore out, a restore makes writers wait and non-waiting readers give up, and a directory
 * where the lock file cannot be made yields an unheld Hold rather than a refusal.
 */
#include "core/dir_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/test_dir.h"

namespace vesk::dir_lock {
namespace {

using std::chrono::milliseconds;

TEST(DirLock, WritersShareAndKeepARestoreOut) {
  testing::TempDir dir;
  {
    Hold a = shared(dir.path());
    Hold b = shared(dir.path());
    EXPECT_TRUE(a.held());
    EXPECT_TRUE(b.held());
    // With both shared holds alive, 60 ms of polling never gets the exclusive lock.
    EXPECT_FALSE(exclusive(dir.path(), milliseconds(60)));
  }
  // Leaving the scope closed both writers' descriptors, so a zero wait succeeds on its first try.
  std::optional<Hold> restore = exclusive(dir.path(), milliseconds(0));
  ASSERT_TRUE(restore);
  EXPECT_TRUE(restore->held());
}

TEST(DirLock, AWriterWaitsForTheRestore) {
  testing::TempDir dir;
  std::optional<Hold> restore = exclusive(dir.path(), milliseconds(0));
  ASSERT_TRUE(restore);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    Hold h = shared(dir.path());
    wrote = true;
  });
  // 100 ms gives the writer time to block inside shared(); wrote still false shows it is waiting.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(wrote);
  restore.reset();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(DirLock, AReaderThatWillNotWaitIsToldARestoreHoldsTheDirectory) {
  testing::TempDir dir;
  {
    std::optional<Hold> restore = exclusive(dir.path(), milliseconds(0));
    ASSERT_TRUE(restore);
    EXPECT_FALSE(try_shared(dir.path()));
  }
  Hold writer = shared(dir.path());
  std::optional<Hold> reader = try_shared(dir.path());
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->held());
  // A missing folder still gives a Hold, but one that is not held.
  std::optional<Hold> nowhere = try_shared("/nonexistent-folder-of-vesk/");
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE(nowhere->held());
}

TEST(DirLock, ARestoreWaitsForAWriterThatEndsInTime) {
  testing::TempDir dir;
  std::optional<Hold> writer(shared(dir.path()));
  std::thread ends([&] {
    std::this_thread::sleep_for(milliseconds(80));
    writer.reset();
  });
  // The writer lets go after 80 ms, well inside the 5000 ms wait, so a later poll succeeds.
  EXPECT_TRUE(exclusive(dir.path(), milliseconds(5000)));
  ends.join();
}

TEST(DirLock, AFolderWithoutRoomIsWrittenWithoutTheLock) {
  Hold h = shared("/nonexistent-folder-of-vesk/");
  EXPECT_FALSE(h.held());
  std::optional<Hold> x = exclusive("/nonexistent-folder-of-vesk/", milliseconds(0));
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->held());
}

}  // namespace
}  // namespace vesk::dir_lock
