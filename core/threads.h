// Splitting one call's work across threads that all end before it returns.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::core {

// The cores this process may run on (its affinity mask, as taskset or a container sets it); the
// machine's count where the mask cannot be read. Threads beyond it only take turns.
inline size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(0) .. work(parts - 1), each part on a thread of its own except part 0, which the
// calling thread takes, as it does any part whose thread the system refuses to start. Every part
// ends before this returns; then the first part's error (in part order) propagates.
template <class F>
void run_parts(size_t parts, F&& work) {
  if (parts == 0) return;
  std::vector<std::exception_ptr> errors(parts);
  auto guarded = [&](size_t p) {
    try {
      work(p);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  size_t started = 1;
  try {
    pool.reserve(parts - 1);
    for (; started < parts; ++started) pool.emplace_back(guarded, started);
  } catch (const std::exception&) {
    // no more threads (or no memory for one): the remaining parts run here
  }
  guarded(0);
  for (size_t p = started; p < parts; ++p) guarded(p);
  for (std::thread& t : pool) t.join();
  for (std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace vesk::core
