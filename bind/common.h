// Conversions shared by every binding: Python str <-> UTF-8 std::string and UTF-32, lossless for
// lone surrogates ("surrogatepass"), so no text handed to the core can fail to convert.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vesk::bind {

namespace py = pybind11;

inline std::string utf8(py::handle obj) {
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
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

inline std::u32string u32(py::handle obj) {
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
  PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

}  // namespace vesk::bind
