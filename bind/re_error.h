// The core regex engine's errors (vesk::re::Error: a pattern re would refuse, or a match past the
// engine's resource limits) as the interpreter's own re.error with the same message. Every binding
// whose calls can meet one registers this for itself.
#pragma once

#include <exception>

#include "common.h"
#include "core/pyre.h"

namespace vesk::bind {

// Call once in PYBIND11_MODULE, after set_self.
inline void translate_re_errors() {
  // kept for the life of the process (no decref after the interpreter has gone)
  static PyObject* re_error = py::object(py::module_::import("re").attr("error")).release().ptr();
  translate_errors([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const vesk::re::Error& e) {
      set_error(re_error, e.what());
    }
  });
}

}  // namespace vesk::bind
