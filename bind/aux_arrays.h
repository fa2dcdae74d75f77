// Conversions shared by the bindings of the auxiliary ranking indexes (_wave, _spatial,
// _wormhole) and the lexical engine's arrays they read: NumPy arrays in (checked dtype and shape)
// and out (read-only views that keep the core's published state alive, new arrays of results),
// token sequences into a core TokenTable, and the caller's IDF mapping as the core's IdfLookup.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <deque>
#include <memory>
#include <ranges>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "core/aux_inputs.h"

namespace vesk::bind {

namespace py = pybind11;

// A read-only NumPy array over data owned by `owner` (a published, never-changed core object);
// the array holds the owner alive, so a later build never pulls memory from under a reader.
template <class T, class Owner>
py::array frozen_view(std::shared_ptr<Owner> owner, const T* data, std::vector<py::ssize_t> shape) {
  auto* keep = new std::shared_ptr<Owner>(std::move(owner));
  py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<Owner>*>(p); });
  py::array_t<T> a(shape, data, base);
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return std::move(a);
}

// A new one-dimensional NumPy array holding a copy of C++ results (a vector, an array). Allocated
// empty and filled here, so that numpy's copy loop, which lets the GIL go for a large array (the
// exit would then end the thread with the caller's objects on our frames), never runs; the
// allocation holds the exit gate, as every numpy call of these bindings does.
template <class Range>
auto result_array(const Range& values) {
  using T = std::remove_cv_t<std::ranges::range_value_t<Range>>;
  PythonOnTop on_top;
  const size_t n = std::ranges::size(values);
  py::array_t<T> out(static_cast<py::ssize_t>(n));
  if (n > 0) std::memcpy(out.mutable_data(), std::ranges::data(values), n * sizeof(T));
  return out;
}

// A NumPy array of dtype T made from obj (np.asarray(obj, dtype)), C-contiguous, with ndim
// dimensions; anything else is ValueError naming the argument.
template <class T>
py::array_t<T, py::array::c_style> array_arg(py::handle obj, int ndim, const char* what) {
  if (obj.is_none()) throw py::type_error(std::string(what) + " must be an array, not None");
  py::array a = [&]() -> py::array {
    PythonOnTop on_top;  // numpy's cast may let the GIL go with the caller's objects on our frames
    return py::module_::import("numpy").attr("ascontiguousarray")(obj, py::dtype::of<T>());
  }();
  if (a.ndim() != ndim)
    throw py::value_error(std::string(what) + " must be " + std::to_string(ndim) +
                          "-dimensional, got " + std::to_string(a.ndim()) + " dimensions");
  return py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(a);
}

// Caller-given rows: any integer sequence or array, one-dimensional, as int64 (checked by the core).
inline std::vector<int64_t> rows_arg(py::handle obj, const char* what) {
  py::array raw = [&]() -> py::array {
    PythonOnTop on_top;  // as in array_arg
    return py::module_::import("numpy").attr("asarray")(obj);
  }();
  if (raw.ndim() != 1)
    throw py::value_error(std::string(what) + " must be one-dimensional");
  if (raw.size() > 0) {
    char kind = raw.dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'b')
      throw py::type_error(std::string(what) + " must hold integers, not " +
                           py::str(raw.dtype()).cast<std::string>());
  }
  auto a = array_arg<int64_t>(raw, 1, what);
  return std::vector<int64_t>(a.data(), a.data() + a.size());
}

// Token sequences as views into the Python str objects (ASCII: their own bytes) or into an arena
// of UTF-8 copies (other text, lone surrogates kept); hold the GIL and the objects while in use.
// In the table, each str object is one word however often it occurs.
class TokenStore {
 public:
  aux::TokenTable table;

  // Appends the tokens of one sequence as a new row.
  void add_row(py::handle seq) {
    py::object fast = checked(PySequence_Fast(seq.ptr(), "token lists must be sequences"));
    // The caller's own list could be emptied by another thread while a build runs without the
    // GIL, freeing the str objects the views point into: a tuple of them holds them instead.
    if (fast.ptr() == seq.ptr() && PyList_Check(fast.ptr()))
      fast = checked(PyList_AsTuple(fast.ptr()));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto [it, fresh] = word_of_.try_emplace(items[i], static_cast<uint32_t>(table.words.size()));
      if (fresh) table.words.push_back(view(items[i]));
      table.push(it->second);
    }
    keep_.push_back(std::move(fast));
    table.end_row();
  }

 private:
  std::string_view view(PyObject* o) {
    if (!PyUnicode_Check(o)) throw py::type_error(std::string("tokens must be str, not ") + Py_TYPE(o)->tp_name);
    if (PyUnicode_IS_ASCII(o))
      return {static_cast<const char*>(PyUnicode_DATA(o)), static_cast<size_t>(PyUnicode_GET_LENGTH(o))};
    arena_.push_back(utf8(o));
    return arena_.back();
  }
  std::unordered_map<PyObject*, uint32_t> word_of_;  // the objects are held by keep_
  std::deque<std::string> arena_;
  std::vector<py::object> keep_;
};

// One token sequence as views (see TokenStore); hold the GIL and the sequence while in use.
class TokenRow {
 public:
  explicit TokenRow(py::handle seq) {
    store_.add_row(seq);
    for (uint32_t id : store_.table.row(0)) views_.push_back(store_.table.words[id]);
  }
  std::span<const std::string_view> only_row() const { return views_; }

 private:
  TokenStore store_;
  std::vector<std::string_view> views_;
};

inline TokenRow tokens_arg(py::handle seq) { return TokenRow(seq); }

// The token table a C++ maker handed over in a capsule (the lexical engine's snapshot rows, through
// their `_token_table`), or null for any other sequence.
inline std::shared_ptr<const aux::TokenTable> shared_token_table(py::handle seq) {
  if (PyList_Check(seq.ptr()) || PyTuple_Check(seq.ptr())) return nullptr;
  py::object c = py::getattr(seq, "_token_table", py::none());
  if (!PyCapsule_IsValid(c.ptr(), aux::kTokenTableCapsule)) return nullptr;
  return *static_cast<std::shared_ptr<const aux::TokenTable>*>(
      PyCapsule_GetPointer(c.ptr(), aux::kTokenTableCapsule));
}

// The caller's IDF mapping, looked up when the core needs a term: a dict directly, any other
// mapping through `in` and `[]`. A value becomes float as float() makes it; its error propagates.
class PyIdf : public aux::IdfLookup {
 public:
  explicit PyIdf(py::handle map) : map_(py::reinterpret_borrow<py::object>(map)) {}
  std::optional<double> find(std::string_view term) override {
    py::str key = str(term);
    PyObject* v = nullptr;
    py::object hold;
    if (PyDict_CheckExact(map_.ptr())) {
      v = PyDict_GetItemWithError(map_.ptr(), key.ptr());
      if (!v && PyErr_Occurred()) throw py::error_already_set();
    } else {
      int has = PySequence_Contains(map_.ptr(), key.ptr());
      if (has < 0) throw py::error_already_set();
      if (has) {
        hold = checked(PyObject_GetItem(map_.ptr(), key.ptr()));
        v = hold.ptr();
      }
    }
    if (!v) return std::nullopt;
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }

 private:
  py::object map_;
};

// The (term, float IDF) pairs of a mapping in its iteration order.
inline std::vector<std::pair<std::string, double>> idf_items(py::handle map) {
  std::vector<std::pair<std::string, double>> out;
  if (!py::hasattr(map, "items")) throw py::type_error("idf must be a mapping of term to IDF");
  for (py::handle item : map.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    double d = PyFloat_AsDouble(kv[1].ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    out.emplace_back(utf8(kv[0]), d);
  }
  return out;
}

// An optional count: None gives `dflt`; any int is clamped to the machine's range.
inline long count_or(py::handle n, long dflt) { return n.is_none() ? dflt : count_arg(n); }

// The one core failure these indexes can meet, as MemoryError (a module-local translator).
inline void translate_out_of_memory() {
  translate_errors([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory in an auxiliary ranking index");
    }
  });
}

// A read-only property whose getter reads the module's published state at every access.
inline py::object state_property(py::object (*get)()) {
  py::object property = py::module_::import("builtins").attr("property");
  return property(py::cpp_function([get](py::handle) { return get(); }));
}

// Gives module m a class of its own holding the properties of ns, so that reading a state
// attribute (m._power_spectra, say) is always current.
inline void set_module_class(py::module_& m, const char* cls_name, py::dict ns) {
  ns["__module__"] = self_attr("__name__");
  py::object builtins = py::module_::import("builtins");
  py::object module_type = py::module_::import("types").attr("ModuleType");
  m.attr("__class__") = builtins.attr("type")(cls_name, py::make_tuple(module_type), ns);
}

}  // namespace vesk::bind
