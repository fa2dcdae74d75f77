// GoogleTest of the exit gate: what each state admits, that closing waits for the entries in
// flight (cleanups included) but no longer than its bound, except for work that runs to its end,
// that a thread inside ended past the wait runs none of our cleanups, and that any other thread
// unwinds through our frames as ever.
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

TEST(ExitGate, MarkedWorkIsWaitedForPastTheBound) {
  // A thread inside leaves 300 ms after the closing began; the usual bound is 20 ms. Marked as
  // stopping by itself, it is waited for up to the stopping bound; marked as running to its end,
  // however long it runs (here past a stopping bound of 20 ms too); unmarked, it is left inside.
  enum class Mark { kNone, kStops, kRunsToItsEnd };
  struct Case {
    Mark mark;
    milliseconds stopping_bound;
    bool waited_for;
  };
  for (const Case& c : {Case{Mark::kNone, milliseconds(60'000), false},
                        Case{Mark::kStops, milliseconds(60'000), true},
                        Case{Mark::kRunsToItsEnd, milliseconds(20), true}}) {
    ExitGate gate;
    std::atomic<bool> entered{false}, left{false};
    std::thread worker([&] {
      ASSERT_TRUE(gate.enter(Kind::kCall));
      if (c.mark == Mark::kStops) gate.begin_stopping_work();
      if (c.mark == Mark::kRunsToItsEnd) gate.begin_run_to_end();
      entered = true;
      while (!gate.closing()) std::this_thread::yield();
      std::this_thread::sleep_for(milliseconds(300));
      if (c.mark == Mark::kStops) gate.end_stopping_work();
      if (c.mark == Mark::kRunsToItsEnd) gate.end_run_to_end();
      left = true;
      gate.leave();
    });
    while (!entered) std::this_thread::yield();
    gate.close(milliseconds(20), c.stopping_bound);
    EXPECT_EQ(left.load(), c.waited_for) << static_cast<int>(c.mark);
    worker.join();
  }
}

TEST(ExitGate, AThreadWhoseWorkRanToItsEndGetsTheBoundToComeOut) {
  // The work ends long after the bound; the thread then takes a moment to leave (its next call
  // is refused, its frames unwind), and the closing waits for that too.
  ExitGate gate;
  std::atomic<bool> entered{false}, left{false};
  std::thread worker([&] {
    ASSERT_TRUE(gate.enter(Kind::kCall));
    gate.begin_run_to_end();
    entered = true;
    while (!gate.closing()) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(200));
    gate.end_run_to_end();
    EXPECT_FALSE(admits_other(gate, Kind::kCall));  // what its next call meets
    left = true;
    gate.leave();
  });
  while (!entered) std::this_thread::yield();
  gate.close(milliseconds(60'000));
  EXPECT_TRUE(left.load());
  worker.join();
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
// unwind (pthread_exit) from inside its own frames, through ours below them. What a caller may do
// to a thread of its own that is in our frames: cancel it (a forced unwind too) and join it.
std::atomic<int> cleanups_run{0};
struct Cleanup {
  ~Cleanup() { ++cleanups_run; }
};

// A thread with a cleanup in its frame: inside the process's gate (`inside`) or not, it is ended
// with pthread_exit once the gate has closed (at once when `closed` is false), or, not `ending`,
// waits in a cancellation point for its caller to cancel it.
struct Ended {
  bool inside = false, closed = false, ending = true;
  std::atomic<bool> ready{false};
};

void* ended_in_our_frame(void* arg) {
  auto* e = static_cast<Ended*>(arg);
  Cleanup c;
  if (e->inside && !ExitGate::process().enter(Kind::kCall)) return nullptr;
  e->ready = true;
  if (!e->ending) {
    for (;;) pause();  // a cancellation point
  }
  while (e->closed && !ExitGate::process().closed()) std::this_thread::yield();
  pthread_exit(nullptr);
}

pthread_t start_ended(Ended& e) {
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, nullptr, ended_in_our_frame, &e), 0);
  while (!e.ready) std::this_thread::yield();
  return t;
}

TEST(ExitGateDeathTest, AThreadInsideEndedPastTheWaitRunsNoneOfOurCleanups) {
#ifndef VESK_UNWIND_THROUGH_GATE
  GTEST_SKIP() << "built without the gate's personality: nothing stops an unwinding";
#endif
  // In a child of its own: the process's gate closes there for good. A thread that never stopped
  // would hang the child: the alarm ends it instead.
  EXPECT_EXIT(
      {
        alarm(120);
        Ended before{.inside = true};
        pthread_join(start_ended(before), nullptr);  // before the exit: unwound as ever
        const int ran = cleanups_run.load();
        Ended past;
        past.inside = past.closed = true;
        pthread_t t = start_ended(past);
        ExitGate::process().close(milliseconds(0));
        // past the wait: stopped at our frame, waiting for the process end
        std::this_thread::sleep_for(milliseconds(300));
        pthread_detach(t);
        _exit(ran == 1 && cleanups_run.load() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExitGateDeathTest, AThreadNotInsideUnwindsThroughOurFramesAfterTheGateClosed) {
  // A caller's own threads, ended past the wait by pthread_exit or cancelled and joined: each
  // runs its cleanups and ends, so the join returns.
  EXPECT_EXIT(
      {
        alarm(120);
        ExitGate::process().close(milliseconds(0));
        Ended exiting;
        pthread_join(start_ended(exiting), nullptr);
        Ended cancelled{.ending = false};
        pthread_t t = start_ended(cancelled);
        pthread_cancel(t);
        pthread_join(t, nullptr);
        _exit(cleanups_run.load() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::core
