// Leaving and taking the GIL in bindings whose work may run on a daemon thread (the store's start-up
// build) while the interpreter exits. A thread that takes the GIL during finalisation is ended by
// the interpreter (pthread_exit); when that unwinds through a destructor, as in pybind11's
// gil_scoped_release, the process aborts. So the GIL is taken back in plain code, and never once
// the interpreter is finalising: the thread then waits for the process to end.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vesk::bind {

// Never returns while the interpreter finalises; nothing of Python may run on this thread then.
inline void park_if_finalizing() {
  while (Py_IsFinalizing()) std::this_thread::sleep_for(std::chrono::hours(1));
}

// fn() without the GIL (the caller holds it); its result, or its error rethrown with the GIL held.
template <class F>
auto without_gil(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::exception_ptr err;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  PyThreadState* ts = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<R>)
      fn();
    else
      result.emplace(fn());
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; let it go
  } catch (...) {
    err = std::current_exception();
  }
  park_if_finalizing();
  PyEval_RestoreThread(ts);
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Holds the GIL for a scope, from any thread; never takes it while the interpreter finalises.
class GilHeld {
 public:
  GilHeld() {
    park_if_finalizing();
    state_ = PyGILState_Ensure();
  }
  ~GilHeld() { PyGILState_Release(state_); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

// A Python reference held by C++ objects that may be dropped on any thread, with or without the
// GIL: released under the GIL, or left alone once the interpreter is finalising (it frees it).
class GilRef {
 public:
  explicit GilRef(pybind11::object o) : obj_(std::move(o)) {}
  ~GilRef() {
    if (PyGILState_Check()) {
      obj_ = pybind11::object();
    } else if (Py_IsFinalizing()) {
      obj_.release();
    } else {
      GilHeld gil;
      obj_ = pybind11::object();
    }
  }
  GilRef(const GilRef&) = delete;
  GilRef& operator=(const GilRef&) = delete;
  const pybind11::object& get() const { return obj_; }

 private:
  pybind11::object obj_;
};

// The next item of a Python iterator (the caller holds the GIL), or nullopt at its end; the
// iterator's error is raised.
inline std::optional<pybind11::object> next_item(pybind11::handle it) {
  PyObject* item = PyIter_Next(it.ptr());
  if (!item) {
    if (PyErr_Occurred()) throw pybind11::error_already_set();
    return std::nullopt;
  }
  return pybind11::reinterpret_steal<pybind11::object>(item);
}

}  // namespace vesk::bind
