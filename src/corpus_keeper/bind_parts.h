// The CorpusKeeper binding's parts: bind.cpp (the class, construction, chunks, the answer cache,
// folders and the watcher), bind_memories.cpp (agent memories) and bind_annotations.cpp
// (citations, authority, project settings), and what they share: value conversion and the C++
// half of an instance. Each part defines its methods on the class when the module loads.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "gil.h"
#include "py_database.h"
#include "src/corpus_keeper/annotations.h"
#include "src/corpus_keeper/keeper.h"

namespace vesk::corpus_keeper::binding {

namespace py = pybind11;
namespace ck = vesk::corpus_keeper;
using namespace pybind11::literals;
using vesk::bind::cleanup_with_gil;
using vesk::bind::PythonError;
using vesk::bind::PyDatabase;
using vesk::bind::PyValue;
using vesk::bind::to_py;
using vesk::bind::to_tuple;
using vesk::bind::to_value;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::truth;
using vesk::bind::utf8;
using vesk::bind::with_gil;
using vesk::bind::without_gil;

class PyHost;

// The C++ side of one CorpusKeeper instance.
struct State {
  py::object conn;  // the connection construction opened (self._db may be replaced)
  std::shared_ptr<PyDatabase> db;
  std::shared_ptr<Store> store;
  std::unique_ptr<PyHost> host;
  std::unique_ptr<Keeper> keeper;     // destroyed first: it uses host
  py::object interval = py::int_(60);  // as last given to start_watcher
};
using Class = py::class_<State>;

// The C++ side of self, its database speaking to whatever connection self._db holds now.
State& state(py::handle self);
Store& core(py::handle self);
Keeper& keeper(py::handle self);

py::object rt();                      // the module's _rt, as it is now
py::object stdlib(const char* name);  // a module of the standard library
// A mapping's value for key, or dflt: dict.get for dicts, .get() for other mappings.
py::object get_or(py::handle mapping, const char* key, py::handle dflt);
py::object item(py::handle mapping, const char* key);  // mapping[key]
std::vector<std::string> utf8_list(py::handle iterable);
// A path (str, bytes or os.PathLike) as the store keeps it (ck::path_value of its file-system
// bytes); any other value as to_value gives it. path_of: a stored path back as os.fsdecode's str.
bool is_path(py::handle p);
ck::Value stored_path(py::handle p);
py::object path_of(const ck::Value& v);
// self._db_lock.acquire() and .release(), called without the GIL; a release that fails is reported
// as unraisable, since the core's unlock never fails.
void acquire_db_lock(py::handle self);
void release_db_lock(py::handle self) noexcept;
// Runs a core write holding self._db_lock; called without the GIL.
Guarded db_guard(py::handle self);

void define_memories(Class& cls);
void define_annotations(Class& cls);

}  // namespace vesk::corpus_keeper::binding
