// GoogleTest of the stream turns: one reader at a time, close() waiting for the read in progress,
// and a baton given back by another thread than the one that took it.
#include "core/turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::core {
namespace {

using Start = ReadTurn::Start;

TEST(ReadTurn, OneReaderAtATimeAndCloseWaitsForTheRead) {
  ReadTurn turn;
  ASSERT_EQ(turn.begin(), Start::kReading);
  Start other = Start::kReading;
  std::thread([&] { other = turn.begin(); }).join();
  EXPECT_EQ(other, Start::kBusy);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(turn.close());
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());  // the read in progress is not cut short
  turn.end();
  closer.join();
  EXPECT_EQ(turn.begin(), Start::kClosed);
  EXPECT_FALSE(turn.close());
}

TEST(Baton, IsGivenBackByWhicheverThreadHoldsItLast) {
  Baton baton;
  Baton::Hold first(baton);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    Baton::Hold second(baton);
    taken = true;
  });
  std::thread([held = std::move(first)]() mutable { held.release(); }).join();
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_FALSE(first.owns());  // NOLINT(bugprone-use-after-move): moved-from holds nothing
}

}  // namespace
}  // namespace vesk::core
