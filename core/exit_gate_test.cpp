// GoogleTest of the exit gate: what each state admits, that closing waits for the entries in
// flight (cleanups included) but no longer than its bound, and that a thread ended past the wait
// runs none of our cleanups.
#include "core/exit_gate.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vesk::core {
namespace {

using Kind = ExitGate::Kind;
using std::chrono::milliseconds;

// Whether another thread is admitted for a kind (leaving at once when it is).
bool admits_other(ExitGate& gate, Kind kind) {
  bool admitted = false;
  std::thread([&] {
    admitted = gate.enter(kind);
    if (admitted) gate.leave();
  }).join();
  return admitted;
}

TEST(ExitGate, EachStateAdmitsWhatItShould) {
  ExitGate gate;
  EXPECT_TRUE(admits_other(gate, Kind::kCall));
  EXPECT_TRUE(admits_other(gate, Kind::kCleanup));

  // A call in flight on another thread while this one closes the gate.
  std::atomic<bool> entered{false};
  bool call_while_closing = true, cleanup_while_closing = false;
  std::thread holder([&] {
    ASSERT_TRUE(gate.enter(Kind::kCall));
    entered = true;
    while (admits_other(gate, Kind::kCall)) std::this_thread::yield();  // closing has begun
    call_while_closing = false;
    cleanup_while_closing = admits_other(gate, Kind::kCleanup);  // what a call waits for
    gate.leave();
  });
  while (!entered) std::this_thread::yield();
  gate.close(milliseconds(60'000));  // returns once the holder has left
  holder.join();
  EXPECT_FALSE(call_while_closing);
  EXPECT_TRUE(cleanup_while_closing);
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(admits_other(gate, Kind::kCall));
  EXPECT_FALSE(admits_other(gate, Kind::kCleanup));
  EXPECT_TRUE(gate.is_closer());
}

TEST(ExitGate, TheClosingThreadIsAlwaysAdmitted) {
  ExitGate gate;
  gate.close(milliseconds(0));
  EXPECT_TRUE(gate.is_closer());
  EXPECT_TRUE(gate.enter(Kind::kCall));
  gate.leave();
}

TEST(ExitGate, ClosingWaitsNoLongerThanItsBound) {
  ExitGate gate;
  ASSERT_TRUE(gate.enter(Kind::kCall));  // never leaves
  gate.close(milliseconds(20));
  EXPECT_TRUE(gate.closed());
  gate.leave();
}

TEST(ExitGate, WorkThatStopsByItselfIsWaitedForPastTheBound) {
  // A thread inside leaves 200 ms after the closing began; the usual bound is 20 ms. Marked as
  // stopping by itself, it is waited for; unmarked, it is left inside.
  for (bool marked : {true, false}) {
    ExitGate gate;
    std::atomic<bool> entered{false}, left{false};
    std::thread worker([&] {
      ASSERT_TRUE(gate.enter(Kind::kCall));
      if (marked) gate.begin_stopping_work();
      entered = true;
      while (!gate.closing()) std::this_thread::yield();
      std::this_thread::sleep_for(milliseconds(200));
      if (marked) gate.end_stopping_work();
      left = true;
      gate.leave();
    });
    while (!entered) std::this_thread::yield();
    gate.close(milliseconds(20), milliseconds(60'000));
    EXPECT_EQ(left.load(), marked) << (marked ? "marked" : "unmarked");
    worker.join();
  }
}

TEST(ExitGate, AThreadCountsOnceAndNotWhileItHasGivenUpTheGil) {
  ExitGate gate;
  ASSERT_TRUE(gate.enter(Kind::kCall));
  ASSERT_TRUE(gate.enter(Kind::kCall));  // nested: the same thread, counted once
  gate.leave();
  const size_t depth = gate.suspend();  // a region without the GIL: closing need not wait
  EXPECT_EQ(depth, 1u);
  std::thread([&] { gate.close(milliseconds(60'000)); }).join();
  EXPECT_FALSE(gate.resume(depth));  // closed: this thread must not take the GIL back
  gate.leave();                      // nothing left to leave: harmless
}

TEST(ExitGate, ResumingCountsTheThreadWhileClosingWaits) {
  ExitGate gate;
  const size_t none = gate.suspend();  // a thread that was not inside
  EXPECT_EQ(none, 0u);
  ASSERT_TRUE(gate.resume(none));  // taking the GIL back: inside until it leaves
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.close(milliseconds(60'000));
    closed = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(closed.load());
  gate.leave();
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(ExitGate, WorkInFlightSeesTheClosingBeginAndGivesUp) {
  ExitGate gate;
  EXPECT_FALSE(gate.closing());
  std::atomic<bool> entered{false};
  bool saw_closing = false;
  std::thread worker([&] {  // a long loop that looks at the gate between its steps
    ASSERT_TRUE(gate.enter(Kind::kCall));
    entered = true;
    for (int step = 0; step < 60'000 && !saw_closing; ++step) {
      saw_closing = gate.closing();
      std::this_thread::sleep_for(milliseconds(1));
    }
    gate.leave();  // gives up: closing need not wait for the rest
  });
  while (!entered) std::this_thread::yield();
  gate.close(milliseconds(120'000));
  worker.join();
  EXPECT_TRUE(saw_closing);
  EXPECT_TRUE(gate.closing());
}

TEST(ExitGate, OnlyTheFirstClaimInstallsTheHookAndMarksItsThread) {
  ExitGate gate;
  EXPECT_FALSE(gate.is_closer());
  EXPECT_TRUE(gate.claim_hook());
  EXPECT_TRUE(gate.is_closer());
  EXPECT_FALSE(gate.claim_hook());
  bool other_claims = true;
  std::thread([&] { other_claims = gate.claim_hook() || gate.is_closer(); }).join();
  EXPECT_FALSE(other_claims);
}

// What the interpreter does to a daemon thread that wants the GIL during finalisation: a forced
// unwind (pthread_exit) from inside its own frames, through ours below them.
std::atomic<int> cleanups_run{0};
struct Cleanup {
  ~Cleanup() { ++cleanups_run; }
};
void* ended_in_our_frame(void*) {
  Cleanup c;
  pthread_exit(nullptr);
}
void end_a_thread(bool join) {
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, ended_in_our_frame, nullptr), 0);
  if (join) {
    pthread_join(t, nullptr);
  } else {
    std::this_thread::sleep_for(milliseconds(300));
    pthread_detach(t);
  }
}

TEST(ExitGateDeathTest, AThreadEndedPastTheWaitRunsNoneOfOurCleanups) {
  // In a child of its own: the process's gate closes there for good.
  EXPECT_EXIT(
      {
        end_a_thread(true);  // before the exit: unwound as ever
        const int before = cleanups_run.load();
        ExitGate::process().close(milliseconds(0));
        end_a_thread(false);  // past the wait: stopped at our frame, waiting for the process end
        _exit(before == 1 && cleanups_run.load() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::core
