// The Database interface (core/database.h) over a Python sqlite3 connection, and the values that
// cross it, for every binding whose core runs SQL through the host's connection.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"
#include "gil.h"
#include "core/database.h"

namespace vesk::bind {

namespace db = vesk::db;

// A Python object passed through the core untouched (bound by sqlite3 itself, so its own rules
// and errors apply).
struct PyValue final : db::HostObject {
  explicit PyValue(pybind11::object o) : obj(std::move(o)) {}
  ~PyValue() override { GilRef drop(std::move(obj)); }  // dropped on any thread
  pybind11::object obj;
};

inline db::Value host_value(pybind11::handle o) {
  return db::HostRef(std::make_shared<PyValue>(pybind11::reinterpret_borrow<pybind11::object>(o)));
}

// Plain str, int, float and bytes become core values the core can read; anything else passes
// through.
inline db::Value to_value(pybind11::handle o) {
  if (o.is_none()) return std::monostate{};
  if (PyUnicode_CheckExact(o.ptr())) return utf8(o);
  if (PyBytes_CheckExact(o.ptr()))
    return db::Blob{std::string(PyBytes_AS_STRING(o.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(o.ptr())))};
  if (PyLong_CheckExact(o.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (!overflow && !(v == -1 && PyErr_Occurred())) return static_cast<int64_t>(v);
    PyErr_Clear();
  }
  if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
  return host_value(o);
}

inline pybind11::object to_py(const db::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return pybind11::none();
  if (const int64_t* i = std::get_if<int64_t>(&v)) return pybind11::int_(*i);
  if (const double* d = std::get_if<double>(&v)) return pybind11::float_(*d);
  if (const std::string* s = std::get_if<std::string>(&v)) return str(*s);
  if (const db::Blob* b = std::get_if<db::Blob>(&v)) return pybind11::bytes(b->bytes);
  const auto& ref = std::get<db::HostRef>(v);
  if (const auto* pv = dynamic_cast<const PyValue*>(ref.get())) return pv->obj;
  return pybind11::none();
}

// The parameters of one statement; text that cannot be stored is a ValueError before it runs.
inline pybind11::tuple to_tuple(const db::Params& params) {
  pybind11::tuple t(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    pybind11::object v = to_py(params[i]);
    check_storable(v);
    t[i] = std::move(v);
  }
  return t;
}

// The Database interface over a sqlite3.Connection (or whatever object stands in for one). Callable
// with or without the GIL; takes it for every call into Python. Every value goes as a bound
// parameter.
//
// One statement at a time, its rows read whole: Python's sqlite3 hands one cached prepared
// statement to every cursor running the same SQL text, so two threads running one query at once on
// a shared connection get each other's rows or "bad parameter or other API misuse".
class PyDatabase final : public db::Database {
 public:
  explicit PyDatabase(pybind11::object conn) : conn_(std::move(conn)) {}
  ~PyDatabase() override { GilRef drop(std::move(conn_)); }  // dropped on any thread
  void set_connection(pybind11::object conn) { conn_ = std::move(conn); }  // needs the GIL

  void execute(std::string_view sql, const db::Params& params, const db::RowSink& on_row) override {
    with_gil([&] {
      Turn turn(mu_);
      pybind11::object cursor = conn_.attr("execute")(str(sql), to_tuple(params));
      if (!on_row) return;
      for (pybind11::handle row : cursor) {
        db::Row r;
        for (pybind11::handle v : row) r.push_back(to_value(v));
        on_row(std::move(r));
      }
    });
  }

  void execute_many(std::string_view sql, const std::vector<db::Params>& rows) override {
    with_gil([&] {
      pybind11::list params(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) params[i] = to_tuple(rows[i]);
      Turn turn(mu_);
      conn_.attr("executemany")(str(sql), params);
    });
  }

  using db::Database::execute_many;
  // One executemany over a lazy iterable: slices of kStreamSlice rows made as sqlite3 reaches
  // them (chain.from_iterable over iter(callable, sentinel); a call per slice, not per row), so
  // neither the core's rows nor the Python ones are ever all held.
  void execute_many(std::string_view sql, const RowSource& next) override {
    with_gil([&] {
      pybind11::object done = pybind11::module_::import("builtins").attr("object")();
      db::Params row;
      pybind11::cpp_function step([&]() -> pybind11::object {
        pybind11::list slice;
        for (size_t i = 0; i < kStreamSlice; ++i) {
          row.clear();
          if (!next(row)) break;
          slice.append(to_tuple(row));
        }
        if (slice.empty()) return done;
        return std::move(slice);
      });
      pybind11::object rows = pybind11::module_::import("itertools").attr("chain").attr("from_iterable")(
          pybind11::module_::import("builtins").attr("iter")(step, done));
      Turn turn(mu_);
      conn_.attr("executemany")(str(sql), rows);
    });
  }

  void commit() override {
    with_gil([&] {
      Turn turn(mu_);
      conn_.attr("commit")();
    });
  }
  // Undoes what a refused or failed flow wrote, even while the interpreter's exit waits for it.
  void rollback() override {
    cleanup_with_gil([&] {
      Turn turn(mu_);
      conn_.attr("rollback")();
    });
  }
  bool in_transaction() override {
    return with_gil([&] { return truth(conn_.attr("in_transaction")); });
  }
  bool operational(std::exception_ptr error) override {
    return with_gil([&] {
      pybind11::object kind = pybind11::module_::import("sqlite3").attr("OperationalError");
      try {
        std::rethrow_exception(error);
      } catch (const PythonError& e) {
        return e.matches(kind);
      } catch (pybind11::error_already_set& e) {
        return e.matches(kind);
      } catch (...) {
        return db::Database::operational(error);
      }
    });
  }

 private:
  // Holds mu for a scope. Called with the GIL held; never waits for mu while holding it, since the
  // holder may need the GIL to finish its statement.
  class Turn {
   public:
    explicit Turn(std::mutex& mu) : mu_(mu) {
      if (!mu_.try_lock()) without_gil([this] { mu_.lock(); });
    }
    ~Turn() { mu_.unlock(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    std::mutex& mu_;
  };

  pybind11::object conn_;
  std::mutex mu_;  // one statement at a time on the connection
};

}  // namespace vesk::bind
