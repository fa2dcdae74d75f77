// The one boundary every binding goes through: text conversion (lossless for lone surrogates),
// argument checks with clear errors, truth tests that never swallow an exception, frozensets,
// the module's own object, and the module-local translation of core errors. Bindings include
// nothing else of their own for these jobs.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/turns.h"
#include "gil.h"

namespace vesk::bind {

namespace py = pybind11;

// Text and paths are converted only while the GIL is held (a conversion inside without_gil reads a
// Python object another thread may be changing or freeing). The sanitizer build checks it, as
// pybind11 checks its reference counts there.
inline void require_gil([[maybe_unused]] const char* what) {
#ifdef PYBIND11_ASSERT_GIL_HELD_INCREF_DECREF
  if (!PyGILState_Check()) {
    std::fprintf(stderr, "vesk_retrieval: %s called without the GIL\n", what);
    std::abort();
  }
#endif
}

// ---- text ----------------------------------------------------------------------------------
// Policy: text crosses as UTF-8 (std::string) or code points (std::u32string) with
// "surrogatepass", so no str can fail to convert; a non-str where text is expected is a
// TypeError naming what was expected; file system paths go through os.fspath, and where the
// exact name on disk matters (hashing, opening) through os.fsencode, so undecodable names survive.

inline std::string utf8(py::handle obj) {
  require_gil("utf8");
  if (!PyUnicode_Check(obj.ptr())) throw py::type_error(std::string("expected str, got ") + Py_TYPE(obj.ptr())->tp_name);
  if (PyUnicode_IS_ASCII(obj.ptr())) {
    // ASCII text is its own UTF-8: no conversion and nothing cached on the object.
    return std::string(static_cast<const char*>(PyUnicode_DATA(obj.ptr())),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(obj.ptr())));
  }
  // Not PyUnicode_AsUTF8AndSize: it would keep a UTF-8 copy alive on every str it sees.
  py::object bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

inline py::str str(std::string_view s) {
  require_gil("str");
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

inline std::u32string u32(py::handle obj) {
  require_gil("u32");
  if (!PyUnicode_Check(obj.ptr())) throw py::type_error(std::string("expected str, got ") + Py_TYPE(obj.ptr())->tp_name);
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj.ptr()));
  const void* data = PyUnicode_DATA(obj.ptr());
  switch (PyUnicode_KIND(obj.ptr())) {
    case PyUnicode_1BYTE_KIND: {
      const auto* p = static_cast<const Py_UCS1*>(data);
      return std::u32string(p, p + n);
    }
    case PyUnicode_2BYTE_KIND: {
      const auto* p = static_cast<const Py_UCS2*>(data);
      return std::u32string(p, p + n);
    }
    default: {
      const auto* p = static_cast<const char32_t*>(data);
      return std::u32string(p, p + n);
    }
  }
}

inline py::str str(std::u32string_view s) {
  require_gil("str");
  PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// A new reference returned by the C API, or the Python error it set.
inline py::object checked(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// An argument that must be str: the str itself, else TypeError "<what> must be str, not <type>".
inline py::str text_arg(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(obj.ptr())->tp_name);
  return py::reinterpret_borrow<py::str>(obj);
}

// A path argument as str: os.fspath (str, bytes or an os.PathLike), bytes decoded with
// os.fsdecode. An object without __fspath__, or whose __fspath__ gives neither str nor bytes, is
// TypeError "<what> must be a path, not <type>"; whatever __fspath__ itself raises (a Ctrl-C, a
// MemoryError, its own TypeError) passes on unchanged, as it does through open() and os.fspath.
inline py::str path_arg(py::handle obj, const char* what) {
  require_gil("path_arg");
  auto not_a_path = [&] {
    return py::type_error(std::string(what) + " must be a path, not " + Py_TYPE(obj.ptr())->tp_name);
  };
  if (PyUnicode_Check(obj.ptr())) return py::reinterpret_borrow<py::str>(obj);
  py::object fs = py::reinterpret_borrow<py::object>(obj);
  if (!PyBytes_Check(obj.ptr())) {
    // os.fspath's own steps: the method looked up on the type and bound, then called.
    static PyObject* const name = PyUnicode_InternFromString("__fspath__");  // kept for the process
    if (!name) throw py::error_already_set();
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), name);  // borrowed; sets no error
    if (!found || found == Py_None) throw not_a_path();
    py::object method = py::reinterpret_borrow<py::object>(found);
    if (descrgetfunc get = Py_TYPE(found)->tp_descr_get)
      method = checked(get(found, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
    fs = checked(PyObject_CallNoArgs(method.ptr()));
    if (PyUnicode_Check(fs.ptr())) return py::reinterpret_borrow<py::str>(fs);
    if (!PyBytes_Check(fs.ptr())) throw not_a_path();
  }
  return checked(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.ptr()), PyBytes_GET_SIZE(fs.ptr())));
}

// The file system's bytes of a path (os.fsencode(os.fspath(obj))): what to hash or open when a
// name need not be valid UTF-8.
inline std::string fs_bytes(py::handle obj, const char* what = "path") {
  require_gil("fs_bytes");
  py::str s = path_arg(obj, what);
  py::object b = checked(PyUnicode_EncodeFSDefault(s.ptr()));
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The str os.fsdecode gives for a path's file system bytes (undecodable bytes as lone surrogates).
inline py::str fs_text(std::string_view bytes) {
  require_gil("fs_text");
  py::object text = checked(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  return py::reinterpret_borrow<py::str>(text);
}

// Where the first lone surrogate of a str is (a byte os.fsdecode could not decode, say); none when
// it holds none, or for any other object.
inline std::optional<Py_ssize_t> lone_surrogate(py::handle obj) {
  if (!PyUnicode_Check(obj.ptr()) || PyUnicode_KIND(obj.ptr()) == PyUnicode_1BYTE_KIND) return std::nullopt;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(obj.ptr());
  const int kind = PyUnicode_KIND(obj.ptr());
  const void* data = PyUnicode_DATA(obj.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return i;
  }
  return std::nullopt;
}

// The str with every lone surrogate replaced by U+FFFD, for showing a name that is not UTF-8 as
// text; the same object when it holds none.
inline py::object without_surrogates(py::handle obj) {
  if (!lone_surrogate(obj)) return py::reinterpret_borrow<py::object>(obj);
  std::u32string out = u32(obj);
  for (char32_t& c : out)
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  return str(std::u32string_view(out));
}

// Text going into storage that is not a record's own text: a str holding a lone surrogate cannot
// be stored as text (SQLite's and JSON's text is Unicode), and a key, a name or a setting changed
// on the way in would no longer find itself, so it is a ValueError saying so; only paths keep
// such bytes. A record's text and title are read, never looked up: they go in through
// storable_text instead.
inline void check_storable(py::handle obj) {
  std::optional<Py_ssize_t> at = lone_surrogate(obj);
  if (!at) return;
  char code[8];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(PyUnicode_READ_CHAR(obj.ptr(), *at)));
  throw py::value_error(std::string("text cannot be stored: it holds the lone surrogate U+") + code +
                        " at index " + std::to_string(*at) +
                        " (a byte that is not UTF-8); only a path may name such bytes");
}

// A record's text or title going into storage: a lone surrogate (a JSON "\udcff", a name's
// undecodable byte a reader wrote into its text) is stored as U+FFFD, as errors="replace" decodes,
// so one file's odd character never refuses the folder it is in.
inline py::object storable_text(py::handle obj) { return without_surrogates(obj); }

// ---- values --------------------------------------------------------------------------------

// bool(obj), raising what __bool__ or __len__ raised (PyObject_IsTrue's -1 is an error, not true).
inline bool truth(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A count as a slice bound takes it: any int (or object with __index__), clamped to the machine's
// range rather than wrapped or refused.
inline long count_arg(py::handle n) {
  py::object index = checked(PyNumber_Index(n.ptr()));
  Py_ssize_t v = PyNumber_AsSsize_t(index.ptr(), nullptr);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<long>(v);
}

// A size setting of a module (an attribute read when it is used) as it is now: a non-negative int
// (beyond 2**64 - 1 is no limit), or None: no limit (UINT64_MAX); anything else raises.
inline uint64_t byte_setting(py::handle module, const char* name) {
  py::object cap = module.attr(name);
  if (cap.is_none()) return UINT64_MAX;
  if (!PyLong_Check(cap.ptr())) throw py::type_error(std::string(name) + " must be an int or None");
  if (cap < py::int_(0)) throw py::value_error(std::string(name) + " must not be negative");
  const unsigned long long bytes = PyLong_AsUnsignedLongLong(cap.ptr());
  if (PyErr_Occurred()) PyErr_Clear();  // too large: (unsigned long long)-1 is no limit either
  return bytes;
}

// frozenset of the strings in items (const char*, std::string or std::string_view, UTF-8).
template <class Range>
py::object frozenset_of(const Range& items) {
  py::list l;
  for (const auto& s : items) l.append(str(std::string_view(s)));
  return checked(PyFrozenSet_New(l.ptr()));
}

// ---- streams that any thread may read ----------------------------------------------------------

// One read of a stream in its turn (core/turns.h): fn() runs without the GIL; a second thread
// reading meanwhile gets RuntimeError, and a closed stream ends the iteration.
template <class F>
auto read_in_turn(vesk::core::ReadTurn& turn, F&& fn) -> decltype(fn()) {
  switch (turn.begin()) {
    case vesk::core::ReadTurn::Start::kBusy:
      throw std::runtime_error("another thread is reading this stream");
    case vesk::core::ReadTurn::Start::kClosed:
      throw py::stop_iteration();
    case vesk::core::ReadTurn::Start::kReading:
      break;
  }
  struct Ended {
    vesk::core::ReadTurn& turn;
    ~Ended() { turn.end(); }
  } ended{turn};
  return without_gil(std::forward<F>(fn));
}

// Closes a stream's turn: waits, without the GIL, for a read in progress on another thread.
inline void close_turn(vesk::core::ReadTurn& turn) {
  without_gil([&] { turn.close(); });
}

// ---- the module's own object -----------------------------------------------------------------
// Each extension module is its own shared object with hidden symbols, so this slot is per module.
// The reference is kept for the process's life: a daemon thread may still look attributes up
// while the interpreter finalises, and tests replace attributes on this very object.

inline PyObject*& self_slot() {
  static PyObject* module = nullptr;
  return module;
}

// Called once, first thing in PYBIND11_MODULE; also guards the module at exit (gil.h).
inline void set_self(const py::module_& m) {
  self_slot() = py::object(m).release().ptr();
  guard_module();
}

inline py::module_ self() { return py::reinterpret_borrow<py::module_>(self_slot()); }

// An attribute of the module as it is now (looked up at call time so callers may replace it).
inline py::object self_attr(const char* name) { return self().attr(name); }

// ---- errors ----------------------------------------------------------------------------------
// Each module registers one translator for the core errors it can meet, local to that module, so
// what a Python caller sees never depends on which modules were imported first. The translator
// rethrows the exception_ptr and sets a Python error for the kinds it knows; anything it does not
// catch falls through to pybind11's own translation (std::invalid_argument -> ValueError, ...).
template <class F>
void translate_errors(F&& translator) {
  py::register_local_exception_translator(std::forward<F>(translator));
}

// Raise an instance of Python class cls made from args (as cls(*args)).
template <class... Args>
void set_error(py::handle cls, Args&&... args) {
  py::object err = py::reinterpret_borrow<py::object>(cls)(std::forward<Args>(args)...);
  PyErr_SetObject(cls.ptr(), err.ptr());
}

}  // namespace vesk::bind
