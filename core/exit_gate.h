// The process's one gate between C++ code and the interpreter at exit. A thread passes it for as
// long as it runs Python code on top of our frames (a call into Python, or a bound function that
// calls Python with the GIL held) and again to take the GIL back after a region without it
// (bind/gil.h does both). The interpreter's exit closes the gate before finalisation begins,
// waiting for the threads inside, so that no thread is inside while the interpreter is torn down:
// before Python 3.14 a thread that wants the GIL then is ended with a forced unwind through
// whatever C++ frames it is in. A thread still inside when the wait gives up (Python code of the
// caller's or of a library, on top of our frames, that outlasts it) is stopped at the first of our
// frames that unwind reaches and waits there for the process to end (past_wait(), exit_gate.cpp,
// where the build links that stop in), so nothing of ours runs on it again. A thread that was not
// inside (a caller's own thread cancelled while in our frames) unwinds as ever. Plain C++, shared
// by every module through the core library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk::core {

class ExitGate {
 public:
  // A call runs new work in Python; a cleanup gives back what a call took (a lock's release, a
  // rollback, a dropped reference, a return to the Python caller), so that a thread the exit waits
  // for can finish while the gate closes.
  enum class Kind { kCall, kCleanup };

  // True when the calling thread may run Python now; it then counts as inside until the matching
  // leave() (entries nest). A call is refused from the moment the gate starts closing, a cleanup
  // once it has closed; the thread that closed the gate (the one finalising) is never refused.
  bool enter(Kind kind);
  void leave();

  // The calling thread gives up the GIL (a region without it): it stops counting as inside and
  // gets back its depth, to hand to resume() when it wants the GIL again. resume() admits it as a
  // cleanup, counting it inside (at least once) again; false: it must not take the GIL. A thread
  // that was not inside leaves again (leave()) once it holds the GIL.
  size_t suspend();
  bool resume(size_t depth);

  // Starts closing: refuses new calls, waits (at most `bound`) until no thread is inside, then
  // refuses every entry from other threads. Called once, by the thread about to finalise.
  // Work that runs to its end (below) is waited for however long it runs, and the bound counts
  // again from its end, so that its thread can come out. With `stopping_bound`: when threads are
  // still inside at the end of `bound` and one of them runs work marked as stopping by itself
  // (below), the wait goes on up to `stopping_bound` more.
  void close(std::chrono::milliseconds bound, std::chrono::milliseconds stopping_bound = {});

  // Work that gives up by itself once closing() is true (a model's decode asks between its steps)
  // marks the time it runs: it is known to end soon, but on a loaded machine it and the Python code
  // around it may need longer than the exit's usual wait, and a thread left inside is ended in the
  // middle of our frames.
  void begin_stopping_work();
  void end_stopping_work();

  // A library's own call that lets the GIL go in frames the interpreter cannot end (an OCR engine's
  // inference: onnxruntime's binding takes the GIL back in a destructor, where the forced unwind of
  // a thread ended during finalisation calls std::terminate) marks the time it runs: the exit
  // waits for it to end. Such a call ends by itself (one engine run on one image), and no new one
  // begins once closing() is true, since every call into Python is refused then.
  void begin_run_to_end();
  void end_run_to_end();

  bool closed() const;
  // True once the exit has gone past its wait, on a thread the interpreter may end: one that was
  // inside when the gate closed and is still (the closing thread never; or the interpreter
  // finalises without having closed it, see set_finalizing_probe). Python code running there may
  // be ended at any moment, and our frames below it must not run again. Asked by the unwinding of
  // such a thread; reads without waiting (no lock: the thread's own depth, and atomics).
  bool past_wait() const;
  // Tells the gate how to see an exit that never closed it (atexit's list cleared): a function,
  // safe on any thread without the GIL, that is true once the interpreter finalises. Set once.
  void set_finalizing_probe(bool (*probe)());
  // Waits for the process to end (a thread that must not go on or unwind).
  [[noreturn]] static void wait_for_process_end();
  // True from the moment close() begins, read without waiting (from any thread, the GIL held or
  // not): work that would outlast the exit's wait (a long loop building Python objects, a model's
  // decode) asks it between its steps and gives up, so the exit never waits past its bound for it.
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // The calling thread closed the gate, or installed the hook and none has closed it yet (the
  // thread that imports the package is, in practice, the one that will finalise).
  bool is_closer() const;
  // True for the first caller only: that one installs the exit hook for the process.
  bool claim_hook();

  // The process's gate, never destroyed (threads may pass it while static objects are torn down).
  static ExitGate& process();

 private:
  enum class State { kOpen, kClosing, kClosed };
  bool owner() const;  // is_closer() with mu_ held
  bool admits(Kind kind) const;  // with mu_ held
  size_t& depth();              // the calling thread's depth in this gate
  size_t depth_here() const;    // the same without adding an entry (any lock or none)
  void left();                  // this thread no longer counts as inside (with mu_ held)

  mutable std::mutex mu_;
  std::condition_variable idle_;  // signalled when inside_ drops to 0
  State state_ = State::kOpen;
  size_t inside_ = 0;  // threads inside
  size_t stopping_ = 0;  // marked work that stops by itself in flight
  size_t to_end_ = 0;    // marked work that runs to its end in flight
  std::optional<std::thread::id> closer_;
  bool hooked_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};  // state_ is kClosed; closer_ no longer changes
  std::atomic<bool (*)()> finalizing_{nullptr};
};

}  // namespace vesk::core
