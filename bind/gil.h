// The one way between C++ code and the interpreter's lock (the GIL), for every binding:
//   with_gil(fn)         runs fn with the GIL from any thread: a C++ thread, or code running inside
//                        without_gil. Refused at once with InterpreterExiting once the interpreter
//                        has begun to exit.
//   cleanup_with_gil(fn) the same for giving back what a call took (a lock's release, a rollback):
//                        still admitted while the exit waits for calls in flight; skipped after.
//   without_gil(fn)      runs fn with the GIL released; takes it back in plain code.
//   GilRef               a reference that C++ objects may drop on any thread.
// A Python exception leaving a with_gil that took the GIL crosses the C++ frames that run without
// it as PythonError (released with the GIL, or left to the interpreter at exit) and is raised
// again, the same object, when without_gil gives control back to Python. The interpreter's exit
// closes the process's gate (core/exit_gate.h) from an atexit hook before finalisation, so no
// thread of ours takes the GIL while the interpreter is torn down: before Python 3.14 such a thread
// is ended with a forced unwind through whatever C++ frames it is in. One still running Python on
// top of our frames past the gate's wait is ended so by the interpreter; that unwind stops at the
// first of our frames it reaches (core/exit_gate.cpp), and the thread waits there for the process
// to end. A library's call that cannot be ended so (RunsToItsEnd) is waited for to its end.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/exit_gate.h"

namespace vesk::bind {

namespace py = pybind11;

// How long the exit waits for calls into Python still in flight on other threads.
inline constexpr std::chrono::milliseconds kExitWait{2000};
// How much longer it waits when one of those is work that gives up by itself at exit (StopsAtExit).
inline constexpr std::chrono::milliseconds kStoppingWait{30000};

// The interpreter is exiting: no new Python code may run on this thread.
class InterpreterExiting : public std::runtime_error {
 public:
  InterpreterExiting() : std::runtime_error("the Python interpreter is exiting") {}
};

namespace detail {

using Gate = vesk::core::ExitGate;

// Whether the process's gate lets this thread run Python now (it then counts as inside until
// leave()). An exit that ran no hook (atexit's list cleared) is seen through Py_IsFinalizing.
inline bool enter(Gate::Kind kind) {
  Gate& gate = Gate::process();
  if (!gate.enter(kind)) return false;
  if (Py_IsFinalizing() && !gate.is_closer()) {
    gate.leave();
    return false;
  }
  return true;
}

// Leaves the gate when the scope ends (plain C++: nothing here touches Python).
struct Passed {
  ~Passed() { Gate::process().leave(); }
};

// A thread that released the GIL inside a call from Python and finds the interpreter finalising
// can never return into it: it waits here for the process to end, with nothing of ours held.
[[noreturn]] inline void wait_for_process_end() { Gate::wait_for_process_end(); }

}  // namespace detail

// A Python object held by C++ objects that may be dropped on any thread, with or without the GIL:
// released with the GIL, or left to the interpreter once it is exiting.
class GilRef {
 public:
  explicit GilRef(py::object o) : obj_(std::move(o)) {}
  ~GilRef() { drop(); }
  GilRef(const GilRef&) = delete;
  GilRef& operator=(const GilRef&) = delete;
  const py::object& get() const { return obj_; }  // needs the GIL

  // Releases the reference now (from any thread). The last reference runs the object's finalizer
  // on top of this frame, and a finalizer may let the GIL go (a model freed through ctypes): so
  // even with the GIL held the drop passes the gate, and the exit waits for it or it is skipped.
  void drop() noexcept {
    if (!obj_) return;
    if (!detail::enter(detail::Gate::Kind::kCleanup)) {
      obj_.release();  // the interpreter frees what is left
      return;
    }
    detail::Passed passed;
    if (PyGILState_Check()) {
      obj_ = py::object();
      return;
    }
    PyGILState_STATE st = PyGILState_Ensure();
    obj_ = py::object();
    PyGILState_Release(st);
  }

 private:
  py::object obj_;
};

// A Python exception carried across C++ frames. what() is its "Type: message" text, taken when it
// was caught, so C++ code may read it without the GIL.
class PythonError : public std::exception {
 public:
  explicit PythonError(py::error_already_set& e)  // needs the GIL
      : error_(std::make_shared<GilRef>(e.value())), what_(describe(e)) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const py::object& value() const { return error_->get(); }  // needs the GIL
  bool matches(py::handle type) const {                      // needs the GIL
    return PyErr_GivenExceptionMatches(value().ptr(), type.ptr()) != 0;
  }
  // Sets the exception as the current Python error (needs the GIL).
  void restore() const {
    py::handle v = value();
    PyErr_Restore(py::type::handle_of(v).inc_ref().ptr(), v.inc_ref().ptr(), PyException_GetTraceback(v.ptr()));
  }
  // Reports it as sys.unraisablehook does (needs the GIL), for an error nobody can receive.
  void discard_as_unraisable(const char* context) const {
    restore();
    PyErr_WriteUnraisable(py::str(context).ptr());
  }

 private:
  static std::string describe(py::error_already_set& e) {
    py::object type = py::getattr(e.type(), "__name__", py::str("Exception"));
    PyObject* text = PyObject_Str(e.value().ptr());
    if (!text) {
      PyErr_Clear();
      return py::str(type).cast<std::string>();
    }
    py::object s = py::reinterpret_steal<py::object>(text);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!utf8) {
      PyErr_Clear();
      return py::str(type).cast<std::string>();
    }
    return py::str(type).cast<std::string>() + ": " + std::string(utf8, static_cast<size_t>(n));
  }

  std::shared_ptr<GilRef> error_;
  std::string what_;
};

namespace detail {

// fn() with the GIL taken for it, its Python exception as PythonError (it leaves the GIL behind).
template <class F>
auto run_held(F& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    throw PythonError(e);
  }
}

template <class F>
auto run_entered(F& fn) -> decltype(fn()) {
  using R = decltype(fn());
  Passed passed;
  PyGILState_STATE st = PyGILState_Ensure();
  std::exception_ptr err;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  try {
    if constexpr (std::is_void_v<R>)
      run_held(fn);
    else
      result.emplace(run_held(fn));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    err = std::current_exception();
  }
  PyGILState_Release(st);
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace detail

// fn() with the GIL, from any thread; the exit waits for it. fn's result must not be a Python
// object (it outlives the GIL). A thread that holds the GIL already just calls fn (its errors are
// error_already_set, as ever).
template <class F>
auto with_gil(F&& fn) -> decltype(fn()) {
  static_assert(!std::is_base_of_v<py::handle, std::decay_t<decltype(fn())>>,
                "a Python object must not leave with_gil");
  if (!detail::enter(detail::Gate::Kind::kCall)) throw InterpreterExiting();
  if (PyGILState_Check()) {
    detail::Passed passed;
    return fn();
  }
  return detail::run_entered(fn);
}

// fn() with the GIL to give back what a call took; false (fn not run) once the interpreter exits.
template <class F>
bool cleanup_with_gil(F&& fn) {
  if (!detail::enter(detail::Gate::Kind::kCleanup)) return false;
  if (PyGILState_Check()) {
    detail::Passed passed;
    fn();
    return true;
  }
  detail::run_entered(fn);
  return true;
}

// True on any thread but the finalising one once the exit has begun: work in flight there stops at
// its next step (core/exit_gate.h). Plain C++: any thread, with or without the GIL.
inline bool exiting_elsewhere() {
  detail::Gate& gate = detail::Gate::process();
  return gate.closing() && !gate.is_closer();
}

// Marks, for its lifetime, work on this thread that gives up by itself once the exit begins (a
// model's decode that asks exiting_elsewhere() between its steps): the exit waits longer for it.
class StopsAtExit {
 public:
  StopsAtExit() { detail::Gate::process().begin_stopping_work(); }
  ~StopsAtExit() { detail::Gate::process().end_stopping_work(); }
  StopsAtExit(const StopsAtExit&) = delete;
  StopsAtExit& operator=(const StopsAtExit&) = delete;
};

// Marks, for its lifetime, a library's call on this thread that lets the GIL go in native frames
// the interpreter cannot end (an OCR engine's inference): the exit waits for it to end, however
// long it runs, instead of leaving it to a forced unwind that would abort the process.
class RunsToItsEnd {
 public:
  RunsToItsEnd() { detail::Gate::process().begin_run_to_end(); }
  ~RunsToItsEnd() { detail::Gate::process().end_run_to_end(); }
  RunsToItsEnd(const RunsToItsEnd&) = delete;
  RunsToItsEnd& operator=(const RunsToItsEnd&) = delete;
};

// Held by a bound function for as long as it runs Python code on top of its own frames with the
// GIL (a reader calling a Python library page by page, say), or holds Python objects on them while
// calling what may let the GIL go for a moment (numpy's conversions, a ctypes call), so that the
// exit waits for it and it is never ended in the middle of them. Refused with InterpreterExiting
// once the exit has begun.
class PythonOnTop {
 public:
  PythonOnTop() {
    if (!detail::enter(detail::Gate::Kind::kCall)) throw InterpreterExiting();
  }
  ~PythonOnTop() { detail::Gate::process().leave(); }
  // A step of a long loop: once the exit has begun, InterpreterExiting instead of the rest, so the
  // exit's wait ends at once (raised with the GIL held, the loop's objects are freed safely).
  void checkpoint() const {
    if (exiting_elsewhere()) throw InterpreterExiting();
  }
  PythonOnTop(const PythonOnTop&) = delete;
  PythonOnTop& operator=(const PythonOnTop&) = delete;
};

// fn() without the GIL (released here when the caller holds it); its result, or its error raised
// again once the GIL is back (a PythonError as the Python exception it carries). A thread that
// finds the interpreter finalising on its way back waits for the process to end.
template <class F>
auto without_gil(F&& fn) -> decltype(fn()) {
  if (!PyGILState_Check()) return fn();  // already without it
  using R = decltype(fn());
  std::exception_ptr err;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  const size_t inside = detail::Gate::process().suspend();  // C++ alone needs no waiting for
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
  if (!detail::Gate::process().resume(inside)) detail::wait_for_process_end();
  PyEval_RestoreThread(ts);
  if (inside == 0) detail::Gate::process().leave();  // counted only while taking the GIL back
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const PythonError& e) {
      e.restore();
      throw py::error_already_set();
    }
  }
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// The next item of a Python iterator (the caller holds the GIL), or nullopt at its end; the
// iterator's error is raised.
inline std::optional<py::object> next_item(py::handle it) {
  PyObject* item = PyIter_Next(it.ptr());
  if (!item) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  return py::reinterpret_steal<py::object>(item);
}

// Installs, once per process, the exit hook that closes the gate, and lets this module raise a
// PythonError that reaches it as the exception it carries. Called by set_self (common.h).
inline void guard_module() {
  if (detail::Gate::process().claim_hook()) {
    // An exit that runs no hook is seen by the gate's unwinding too (Py_IsFinalizing needs no GIL).
    detail::Gate::process().set_finalizing_probe([] { return Py_IsFinalizing() != 0; });
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
      PyThreadState* ts = PyEval_SaveThread();  // calls in flight may need the GIL to finish
      detail::Gate::process().close(kExitWait, kStoppingWait);
      PyEval_RestoreThread(ts);  // this thread is the one finalising: always admitted
    }));
  }
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const PythonError& e) {
      e.restore();
    }
  });
}

}  // namespace vesk::bind
