// The enterprise module's bindings, split by subject beside bind.cpp: the store (bind.cpp) and
// the access layer (bind_access.cpp: sessions and the HTTP middleware). Shared helpers live here.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::enterprise::bind {

// A standard library module (imported once by the interpreter, then a dictionary lookup).
inline pybind11::module_ stdlib(const char* name) { return pybind11::module_::import(name); }

// The session table, `_create_session`, `_get_session` and `enterprise_middleware`.
void define_access(pybind11::module_& m);
void define_admin(pybind11::module_& m);  // bind_admin.cpp: the /admin routes and page

}  // namespace vesk::enterprise::bind
