// The exit gate (see exit_gate.h).
#include "core/exit_gate.h"

#ifdef VESK_UNWIND_THROUGH_GATE
#include <unwind.h>
#endif

#include <unordered_map>

namespace vesk::core {

bool ExitGate::owner() const { return closer_ && *closer_ == std::this_thread::get_id(); }

bool ExitGate::admits(Kind kind) const {
  return state_ == State::kOpen || owner() || (state_ == State::kClosing && kind == Kind::kCleanup);
}

namespace {
// Per thread and per gate (the tests make gates of their own).
thread_local std::unordered_map<const ExitGate*, size_t> depths;
}  // namespace

size_t& ExitGate::depth() { return depths[this]; }

size_t ExitGate::depth_here() const {
  auto it = depths.find(this);
  return it == depths.end() ? 0 : it->second;
}

bool ExitGate::enter(Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!admits(kind)) return false;
  if (depth()++ == 0) ++inside_;
  return true;
}

void ExitGate::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t& d = depth();
  if (d == 0) return;
  if (--d == 0) left();
}

void ExitGate::left() {
  --inside_;
  if (state_ != State::kOpen) idle_.notify_all();  // close() may be waiting for it
}

size_t ExitGate::suspend() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t& d = depth();
  const size_t was = d;
  if (d > 0) {
    d = 0;
    left();
  }
  return was;
}

bool ExitGate::resume(size_t was) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!admits(Kind::kCleanup)) return false;
  size_t& d = depth();
  if (d == 0) ++inside_;
  d += was > 0 ? was : 1;
  return true;
}

void ExitGate::begin_stopping_work() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stopping_;
}

void ExitGate::end_stopping_work() {
  std::lock_guard<std::mutex> lock(mu_);
  --stopping_;
}

void ExitGate::begin_run_to_end() {
  std::lock_guard<std::mutex> lock(mu_);
  ++to_end_;
}

void ExitGate::end_run_to_end() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--to_end_ == 0 && state_ != State::kOpen) idle_.notify_all();
}

void ExitGate::close(std::chrono::milliseconds bound, std::chrono::milliseconds stopping_bound) {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ == State::kClosed) return;
  state_ = State::kClosing;
  closer_ = std::this_thread::get_id();
  closing_.store(true, std::memory_order_release);
  // A thread inside past the bound (a read stalled on the network, say) is left to the
  // interpreter. The closing thread itself does not count (it runs the hook).
  const size_t own = depth();
  auto out = [&] { return inside_ <= (own > 0 ? 1u : 0u); };
  auto until = std::chrono::steady_clock::now() + bound;
  // Work that runs to its end must not be left inside: it is waited for whatever its length, and
  // its thread then gets the usual bound to come out (its next call into Python is refused).
  while (idle_.wait_until(lock, until, [&] { return out() || to_end_ > 0; }) && !out()) {
    idle_.wait(lock, [&] { return out() || to_end_ == 0; });
    until = std::chrono::steady_clock::now() + bound;
  }
  if (!out() && stopping_ > 0) idle_.wait_for(lock, stopping_bound, out);
  state_ = State::kClosed;
  closed_.store(true, std::memory_order_release);
}

bool ExitGate::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::kClosed;
}

bool ExitGate::past_wait() const {
  // Only a thread inside runs Python on top of our frames, so only it can be ended by the
  // interpreter; any other unwinding (pthread_cancel of a caller's thread) goes on as ever.
  if (depth_here() == 0) return false;
  if (closed_.load(std::memory_order_acquire)) return *closer_ != std::this_thread::get_id();
  // No hook ran (nothing closed the gate): the interpreter's end is seen through the probe. It is
  // asked only on a forced unwind, and the interpreter never ends its finalising thread so.
  bool (*finalizing)() = finalizing_.load(std::memory_order_acquire);
  return finalizing && finalizing();
}

void ExitGate::set_finalizing_probe(bool (*probe)()) { finalizing_.store(probe, std::memory_order_release); }

void ExitGate::wait_for_process_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool ExitGate::is_closer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return owner();
}

bool ExitGate::claim_hook() {
  std::lock_guard<std::mutex> lock(mu_);
  if (hooked_) return false;
  hooked_ = true;
  if (!closer_) closer_ = std::this_thread::get_id();
  return true;
}

ExitGate& ExitGate::process() {
  static ExitGate* gate = new ExitGate;
  return *gate;
}

}  // namespace vesk::core

#ifdef VESK_UNWIND_THROUGH_GATE
// Every frame of the core and of the extension modules unwinds through this personality: where the
// interpreter ends threads with a forced unwind at exit (Python before 3.14) and libstdc++'s
// personality has this signature (Linux on x86-64 and AArch64), both are linked with
// --wrap=__gxx_personality_v0 (CMakeLists.txt), so this is what the unwinder calls on each of our
// frames that has something to do on the way out. Past the exit's wait the interpreter ends a
// daemon thread that comes back for the GIL (a callback of the caller's that slept past the wait,
// a library's subprocess) with a forced unwind from inside its own frames; ours below it would then
// drop Python references and free Python memory while the interpreter is torn down on the main
// thread (SIGSEGV, "PyThreadState_Get ... finalizing"). So the first of our frames that unwind
// reaches stops it there: the thread waits for the process to end, and none of our code runs on
// it again. Any other unwinding goes on as ever.
extern "C" _Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                           _Unwind_Exception_Class exception_class,
                                                           _Unwind_Exception* exception,
                                                           _Unwind_Context* context);

extern "C" __attribute__((visibility("default"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
    _Unwind_Exception* exception, _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) && vesk::core::ExitGate::process().past_wait())
    vesk::core::ExitGate::wait_for_process_end();
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}
#endif
