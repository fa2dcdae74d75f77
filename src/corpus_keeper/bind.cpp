// vesk_retrieval.corpus_keeper: the Python class CorpusKeeper over the store core (corpus_keeper.h).
// The host builds one per data directory. What callers see is Python's own: `_db` is a
// sqlite3.Connection (its transactions and exception classes), the locks are threading.Lock, the
// start-up build runs on a threading.Thread, console lines go through print(), sources.json is
// json.dumps(indent=2). Methods call one another through the instance, and module attributes
// (_rt, MAX_CHUNKS, Source) are read when used, so hosts and tests can replace them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "common.h"
#include "src/corpus_keeper/corpus_keeper.h"

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::bind::str;
using vesk::bind::utf8;
namespace ck = vesk::corpus_keeper;

namespace {

PyObject* g_module = nullptr;  // this module; lives as long as the process holds it in sys.modules
// The engine's own index_corpus and the class's own _get_corpus_dict, as loaded (references kept
// for the process's life): while both are in place a rebuild may skip the Python CorpusDict.
PyObject* g_engine_index_corpus = nullptr;
PyObject* g_own_corpus_dict = nullptr;

py::object module_attr(const char* name) {
  return py::reinterpret_borrow<py::object>(g_module).attr(name);
}
py::object rt() { return module_attr("_rt"); }
py::object stdlib(const char* name) { return py::module_::import(name); }

void print_line(const std::string& line) { py::print(str(line)); }

// False on a daemon thread that the interpreter's shutdown is unwinding (pthread_exit while the GIL
// was released): cleanup must then leave Python alone.
bool python_usable() { return !Py_IsFinalizing() && PyGILState_Check(); }

// ---- values between Python and the core ----

// A Python object passed through the core untouched (bound by sqlite3 itself, so its own rules
// and errors apply).
struct PyValue final : ck::HostObject {
  explicit PyValue(py::object o) : obj(std::move(o)) {}
  ~PyValue() override {
    if (Py_IsFinalizing()) {
      obj.release();  // the interpreter is going away; its objects with it
      return;
    }
    py::gil_scoped_acquire gil;
    obj = py::object();
  }
  py::object obj;
};

ck::Value host(py::handle o) {
  return ck::HostRef(std::make_shared<PyValue>(py::reinterpret_borrow<py::object>(o)));
}

// Plain str, int and float become core values the core can read; anything else passes through.
ck::Value to_value(py::handle o) {
  if (o.is_none()) return std::monostate{};
  if (PyUnicode_CheckExact(o.ptr())) return utf8(o);
  if (PyLong_CheckExact(o.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (!overflow && !(v == -1 && PyErr_Occurred())) return static_cast<int64_t>(v);
    PyErr_Clear();
  }
  if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
  return host(o);
}

py::object to_py(const ck::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return py::none();
  if (const int64_t* i = std::get_if<int64_t>(&v)) return py::int_(*i);
  if (const double* d = std::get_if<double>(&v)) return py::float_(*d);
  if (const std::string* s = std::get_if<std::string>(&v)) return str(*s);
  if (const ck::Blob* b = std::get_if<ck::Blob>(&v)) return py::bytes(b->bytes);
  const auto& ref = std::get<ck::HostRef>(v);
  if (const auto* pv = dynamic_cast<const PyValue*>(ref.get())) return pv->obj;
  return py::none();
}

py::tuple to_tuple(const ck::Params& params) {
  py::tuple t(params.size());
  for (size_t i = 0; i < params.size(); ++i) t[i] = to_py(params[i]);
  return t;
}

// The core's database interface over the host's sqlite3.Connection (or whatever object the store's
// `_db` holds). Called with or without the GIL; takes it for every call into Python.
//
// One statement at a time, its rows read whole: Python's sqlite3 hands one cached prepared
// statement to every cursor running the same SQL text, so two threads running one query at once on
// a shared connection get each other's rows or "bad parameter or other API misuse".
class PyDatabase final : public ck::Database {
 public:
  explicit PyDatabase(py::object conn) : conn_(std::move(conn)) {}
  ~PyDatabase() override {
    if (Py_IsFinalizing()) {
      conn_.release();
      return;
    }
    py::gil_scoped_acquire gil;
    conn_ = py::object();
  }
  void set_connection(py::object conn) { conn_ = std::move(conn); }  // needs the GIL

  void execute(std::string_view sql, const ck::Params& params, const ck::RowSink& on_row) override {
    py::gil_scoped_acquire gil;
    Turn turn(mu_);
    py::object cursor = conn_.attr("execute")(str(sql), to_tuple(params));
    if (!on_row) return;
    for (py::handle row : cursor) {
      ck::Row r;
      for (py::handle v : row) r.push_back(to_value(v));
      on_row(std::move(r));
    }
  }

  void execute_many(std::string_view sql, const std::vector<ck::Params>& rows) override {
    py::gil_scoped_acquire gil;
    py::list params(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) params[i] = to_tuple(rows[i]);
    Turn turn(mu_);
    conn_.attr("executemany")(str(sql), params);
  }

  void commit() override {
    py::gil_scoped_acquire gil;
    Turn turn(mu_);
    conn_.attr("commit")();
  }
  void rollback() override {
    py::gil_scoped_acquire gil;
    Turn turn(mu_);
    conn_.attr("rollback")();
  }
  bool in_transaction() override {
    py::gil_scoped_acquire gil;
    return py::bool_(conn_.attr("in_transaction"));
  }

 private:
  // Holds mu for a scope. Called with the GIL held; never waits for mu while holding it, since the
  // holder may need the GIL to finish its statement.
  class Turn {
   public:
    explicit Turn(std::mutex& mu) : mu_(mu) {
      if (!mu_.try_lock()) {
        py::gil_scoped_release nogil;
        mu_.lock();
      }
    }
    ~Turn() { mu_.unlock(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    std::mutex& mu_;
  };

  py::object conn_;
  std::mutex mu_;  // one statement at a time on the connection
};

// The C++ side of one CorpusKeeper instance.
struct Keeper {
  std::shared_ptr<PyDatabase> db;
  std::shared_ptr<ck::Store> store;
  uint64_t count_seq = 0;  // ChunkCount.seq behind self._chunk_count; needs the GIL
  py::object save_lock;    // threading.Lock: one sources.json write at a time
};

// The store core of self, speaking to whatever connection self._db holds now.
ck::Store& core(py::handle self) {
  Keeper& k = py::cast<Keeper&>(self);
  if (!k.store) throw py::attribute_error("CorpusKeeper is not initialised (call __init__)");
  py::object conn = py::getattr(self, "_db", py::none());
  if (!conn.is_none()) k.db->set_connection(conn);
  return *k.store;
}

// Writes take the core's write lock, which must never be waited for while holding the GIL.
template <class F>
auto without_gil(F&& f) {
  py::gil_scoped_release nogil;
  return f();
}

// Calls fn(*args) when the scope ends, errors included (an error of its own is reported as
// unraisable). On a thread that shutdown is unwinding, Python is left alone and the call dropped.
class AtExit {
 public:
  AtExit(py::object fn, py::tuple args) : fn_(std::move(fn)), args_(std::move(args)) {}
  ~AtExit() {
    if (!python_usable()) {
      fn_.release();
      args_.release();
      return;
    }
    try {
      fn_(*args_);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(fn_);
    }
  }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  py::object fn_;
  py::tuple args_;
};

// Sets self._chunk_count from a count taken right after a write, unless a later write's count is
// already there (threads finish in any order; the cached count must end as the table's).
void apply_count(py::handle self, const ck::ChunkCount& c) {
  Keeper& k = py::cast<Keeper&>(self);
  if (c.seq <= k.count_seq) return;
  k.count_seq = c.seq;
  py::setattr(self, "_chunk_count", py::int_(c.count));
}

// Holds a Python lock (threading.Lock or anything with acquire/release) for a scope.
class Held {
 public:
  explicit Held(const py::object& lock) : release_(acquire(lock), py::tuple()) {}

 private:
  static py::object acquire(const py::object& lock) {
    lock.attr("acquire")();
    return lock.attr("release");
  }
  AtExit release_;
};

// A mapping's value for key, or dflt: dict.get for dicts, .get() for other mappings.
py::object get_or(py::handle mapping, const char* key, py::handle dflt) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());  // borrowed
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(dflt);
  }
  return mapping.attr("get")(key, dflt);
}

py::object item(py::handle mapping, const char* key) {
  PyObject* v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

std::vector<std::string> utf8_list(py::handle iterable) {
  std::vector<std::string> out;
  for (py::handle t : iterable) out.push_back(utf8(t));
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int64_t as_int64(py::handle o) { return py::cast<int64_t>(o); }

// ---- construction and the manifest ----

void init_keeper(py::object self, py::object data_dir) {
  py::object pathlib = stdlib("pathlib");
  py::object dir;
  if (data_dir.is_none()) {
    // _data beside the package folder: <site>/vesk_retrieval/corpus_keeper.so -> <site>/_data
    py::object here = pathlib.attr("Path")(module_attr("__file__")).attr("resolve")();
    dir = here.attr("parent").attr("parent").attr("__truediv__")("_data");
  } else {
    dir = pathlib.attr("Path")(data_dir);
  }
  py::setattr(self, "_data_dir", dir);
  dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  py::setattr(self, "sources", py::dict());
  py::object conn = stdlib("sqlite3").attr("connect")(dir.attr("__truediv__")("corpus.db"),
                                                      "check_same_thread"_a = false);
  py::setattr(self, "_db", conn);
  Keeper& k = py::cast<Keeper&>(self);
  k.db = std::make_shared<PyDatabase>(conn);
  k.store = std::make_shared<ck::Store>(k.db);
  k.save_lock = stdlib("threading").attr("Lock")();
  without_gil([&] { k.store->create_schema(); });
  py::setattr(self, "_expander", py::none());
  py::object threading = stdlib("threading");
  py::setattr(self, "_index_lock", threading.attr("Lock")());
  py::setattr(self, "_db_lock", threading.attr("Lock")());
  py::setattr(self, "_chunk_count", self.attr("_count_chunks_db")());
  self.attr("_load_state")();
}

py::object sources_path(py::object self) {
  return self.attr("_data_dir").attr("__truediv__")("sources.json");
}

std::string fs_path(py::handle path) { return py::bytes(stdlib("os").attr("fsencode")(path)); }

// A manifest that cannot be used is moved aside, never overwritten by the next save.
void keep_manifest_aside(py::handle path, const std::string& reason) {
  std::string kept = ck::keep_aside(fs_path(path));
  std::string name = kept.substr(kept.find_last_of('/') + 1);
  print_line("  Warning: sources.json could not be loaded (" + reason + "); kept it as " + name +
             " and started with an empty manifest");
}

void load_state(py::object self) {
  py::object p = self.attr("_sources_path")();
  if (py::bool_(p.attr("exists")())) {
    py::object text = py::none();
    try {
      text = p.attr("read_text")("encoding"_a = "utf-8");
    } catch (py::error_already_set& e) {
      // Unreadable (a folder in its place, no permission): start empty, leave the entry alone.
      if (!e.matches(PyExc_OSError)) throw;
    }
    if (!text.is_none()) {
      py::object json = stdlib("json");
      py::object parsed = py::none();
      bool parsed_ok = false;
      try {
        parsed = json.attr("loads")(text);
        parsed_ok = true;
      } catch (py::error_already_set& e) {
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        keep_manifest_aside(p, py::str(e.value()));
      }
      if (parsed_ok) {
        if (PyDict_Check(parsed.ptr()))
          py::setattr(self, "sources", parsed);
        else
          keep_manifest_aside(p, "not a JSON object");
      }
    }
  }
  py::object corpus = self.attr("_get_corpus_dict")();
  if (py::len(corpus) > 0) {
    py::setattr(self, "_indexing", py::bool_(true));
    py::object thread = stdlib("threading").attr("Thread")(
        "target"_a = self.attr("_background_index"), "args"_a = py::make_tuple(corpus),
        "daemon"_a = true);
    thread.attr("start")();
  }
}

void save_sources(py::object self) {
  // One save at a time, each writing the manifest as it stands when its turn comes, so the last
  // file written holds every change made before it.
  Held turn(py::cast<Keeper&>(self).save_lock);
  py::object json = stdlib("json");
  // The compact encoder copies each map's items in one step; the indenting one iterates live maps
  // that another thread may be changing. So: a snapshot first, then the indented text from it.
  py::object snapshot = json.attr("loads")(json.attr("dumps")(self.attr("sources")));
  std::string bytes = utf8(json.attr("dumps")(snapshot, "indent"_a = 2));  // ensure_ascii: ASCII
  std::string path = fs_path(self.attr("_sources_path")());
  without_gil([&] { ck::replace_file(path, bytes); });
}

// ---- index lifecycle ----

// Marks an index build: self._indexing is True from here and False when the scope ends, errors
// included.
class IndexingFlag {
 public:
  explicit IndexingFlag(const py::object& self)
      : clear_(stdlib("builtins").attr("setattr"), py::make_tuple(self, "_indexing", false)) {
    py::setattr(self, "_indexing", py::bool_(true));
  }

 private:
  AtExit clear_;
};

void background_index(py::object self, py::object corpus) {
  Held lock(self.attr("_index_lock"));
  IndexingFlag flag(self);
  try {
    int64_t n = static_cast<int64_t>(py::len(corpus));
    print_line(ck::background_start_line(n));
    auto t0 = std::chrono::steady_clock::now();
    rt().attr("index_corpus")(corpus);
    print_line(ck::background_done_line(n, seconds_since(t0)));
  } catch (py::error_already_set& e) {
    // The thread reports its failure and ends; the store goes on working.
    if (!e.matches(PyExc_Exception)) throw;
    print_line("  Background indexing failed: " + utf8(py::str(e.value())));
  } catch (const std::exception& e) {
    print_line(std::string("  Background indexing failed: ") + e.what());
  }
}

// Builds the lexical index straight from the table when nothing could tell the difference from
// index_corpus(_get_corpus_dict()): the engine's and the class's own functions are in place and no
// retrieval engine needs the CorpusDict. Saves the whole corpus as Python objects. False when it
// cannot (the caller then goes the general way).
bool index_directly(py::object self, py::handle probe) {
  if (!probe.is_none()) return false;
  if (!py::object(rt().attr("index_corpus")).is(py::handle(g_engine_index_corpus))) return false;
  py::object method = self.attr("_get_corpus_dict");
  if (!py::getattr(method, "__func__", py::none()).is(py::handle(g_own_corpus_dict))) return false;
  std::optional<std::vector<vesk::engine::DocInput>> docs = core(self).corpus_docs();
  if (!docs) return false;
  if (!docs->empty()) {
    py::gil_scoped_release nogil;
    vesk::engine::Engine::instance().index_corpus(std::move(*docs));
  }
  return true;
}

void rebuild_index(py::object self) {
  Held lock(self.attr("_index_lock"));
  IndexingFlag flag(self);
  {
    py::object total = self.attr("total_chunks");
    py::object max_chunks = module_attr("MAX_CHUNKS");
    if (total > max_chunks)
      print_line(ck::size_warning_line(as_int64(total), as_int64(max_chunks)));
    py::object probe = py::getattr(self, "_ray_probe", py::none());
    py::object corpus = index_directly(self, probe) ? py::dict() : self.attr("_get_corpus_dict")();
    if (py::bool_(corpus)) {
      rt().attr("index_corpus")(corpus);
      if (!probe.is_none()) {
        probe.attr("build_index")(corpus);
        py::object format = stdlib("builtins").attr("format");
        print_line("    RT BVH: " + utf8(format(probe.attr("_n_anchors"), ",")) + " anchors, " +
                   utf8(format(probe.attr("_build_time_ms"), ".0f")) + "ms");
      }
    }
    py::object expander = self.attr("_expander");
    if (!expander.is_none()) expander.attr("build_from_corpus")(self.attr("_db"), "merge"_a = true);
  }
}

void reset_rt_index(py::object self) {
  // Under the index lock, so a start-up build still running cannot put the old corpus back.
  Held lock(self.attr("_index_lock"));
  py::object engine = rt();
  py::setattr(engine, "_indexed", py::bool_(false));
  for (const char* table :
       {"_postings_idx", "_postings_tf", "_idf", "_doc_ids", "_doc_texts", "_doc_titles"})
    engine.attr(table).attr("clear")();
  py::setattr(engine, "_N", py::int_(0));
}

// ---- chunks ----

py::dict add_chunks(py::object self, py::object source_name, py::object source_type,
                    py::object source_path, py::object chunks) {
  // Every row is built before anything is written, so a record without doc_id or text (or a
  // chunks argument without a length) fails here.
  size_t n_chunks = py::len(chunks);
  std::vector<ck::ChunkRow> rows;
  rows.reserve(n_chunks);
  py::set files;
  py::str empty("");
  py::object none = py::none();
  for (py::handle c : chunks) {
    ck::ChunkRow row;
    row.doc_id = host(item(c, "doc_id"));
    row.title = host(get_or(c, "title", empty));
    row.text = host(item(c, "text"));
    py::object source_file = get_or(c, "source_file", source_path);
    row.source_file = host(source_file);
    row.line = host(get_or(c, "line", none));
    row.file_mtime = host(get_or(c, "file_mtime", none));
    rows.push_back(std::move(row));
    py::object counted = get_or(c, "source_file", empty);
    if (py::bool_(counted)) files.add(counted);
  }
  ck::Store& store = core(self);
  ck::Value name = to_value(source_name);
  ck::ChunkCount count = without_gil([&] { return store.write_chunks(name, rows); });
  rows.clear();

  size_t n_files = py::len(files) ? py::len(files) : 1;
  py::object sources = self.attr("sources");
  py::object previous = sources.attr("get")(source_name);
  py::object watch;
  if (!previous.is_none() && PyDict_Check(previous.ptr()) && previous.contains("watch"))
    watch = previous[py::str("watch")];
  else
    watch = py::bool_(source_type.equal(py::str("directory")));
  py::dict entry;
  entry["type"] = source_type;
  entry["path"] = source_path;
  entry["chunks"] = n_chunks;
  entry["files"] = n_files;
  entry["ingested_at"] = str(ck::utc_timestamp());
  entry["watch"] = watch;
  sources[source_name] = entry;
  apply_count(self, count);

  auto t0 = std::chrono::steady_clock::now();
  self.attr("rebuild_index")();
  double index_time_ms = seconds_since(t0) * 1000.0;
  self.attr("_mark_artifacts_stale")();
  self.attr("_save_sources")();
  return py::dict("chunks"_a = n_chunks, "files"_a = n_files, "index_time_ms"_a = index_time_ms);
}

py::dict remove_result(py::object removed, py::object chunks_removed) {
  return py::dict("removed"_a = removed, "chunks_removed"_a = chunks_removed);
}

py::dict remove_source(py::object self, py::object name) {
  py::object sources = self.attr("sources");
  if (!sources.contains(name)) return remove_result(py::int_(0), py::int_(0));
  ck::Store& store = core(self);
  ck::Value key = to_value(name);
  int64_t removed = store.count_source(key);
  self.attr("_mark_artifacts_stale")();
  ck::ChunkCount count = without_gil([&] { return store.delete_source(key); });
  sources.attr("pop")(name, py::none());  // a concurrent removal of the same name may be first
  apply_count(self, count);
  if (py::object(self.attr("total_chunks")) > py::int_(0))
    self.attr("rebuild_index")();
  else
    self.attr("_reset_rt_index")();
  self.attr("_save_sources")();
  return remove_result(py::int_(1), py::int_(removed));
}

py::dict remove_all(py::object self) {
  py::object sources = self.attr("sources");
  py::int_ removed(py::len(sources));
  ck::Store& store = core(self);
  int64_t chunks_removed = store.count_chunks();
  ck::ChunkCount count = without_gil([&] { return store.delete_all_chunks(); });
  self.attr("_clear_artifacts")();
  without_gil([&] { store.db().commit(); });
  sources.attr("clear")();
  apply_count(self, count);
  self.attr("_reset_rt_index")();
  self.attr("_save_sources")();
  return remove_result(removed, py::int_(chunks_removed));
}

py::list get_sources(py::object self) {
  py::object source = module_attr("Source");
  py::list out;
  py::object sources = self.attr("sources");
  for (py::handle name : sources) {
    py::object e = sources[name];
    out.append(source("name"_a = name, "type"_a = item(e, "type"), "path"_a = item(e, "path"),
                      "chunks"_a = item(e, "chunks"), "files"_a = item(e, "files"),
                      "ingested_at"_a = item(e, "ingested_at"),
                      "watch"_a = get_or(e, "watch", py::bool_(false))));
  }
  return out;
}

py::dict corpus_dict(py::object self) {
  py::dict out;
  py::str title("title"), text("text");
  core(self).each_chunk([&](ck::Row&& r) {
    py::gil_scoped_acquire gil;
    py::dict rec;
    rec[title] = to_py(r[1]);
    rec[text] = to_py(r[2]);
    out[to_py(r[0])] = rec;
  });
  return out;
}

py::dict chunks_batch(py::object self, py::object doc_ids, bool with_authority) {
  py::dict out;
  if (doc_ids.is_none() || !py::bool_(doc_ids)) return out;
  std::vector<ck::Value> ids;
  for (py::handle id : doc_ids) ids.push_back(to_value(id));
  core(self).chunks_batch(ids, with_authority, [&](ck::Row&& r) {
    py::gil_scoped_acquire gil;
    py::dict rec;
    rec["title"] = to_py(r[1]);
    rec["text"] = to_py(r[2]);
    rec["source_name"] = to_py(r[3]);
    rec["source_file"] = to_py(r[4]);
    rec["line"] = to_py(r[5]);
    if (with_authority) rec["authority_weight"] = to_py(r[6]);
    out[to_py(r[0])] = rec;
  });
  return out;
}

// ---- remembered queries and the answer cache ----

py::object query_token_set(py::object query) {
  py::object engine = rt();
  py::object stop = engine.attr("_STOP");
  py::set out;
  for (py::handle t : engine.attr("_tokenize")(query)) {
    if (stop.contains(t)) continue;
    if (py::len(t) < ck::kMinFuzzyTokenChars) continue;
    out.add(t);
  }
  return out;
}

py::str hash_query(py::object, py::object query) {
  return str(ck::hash_tokens(utf8_list(rt().attr("_tokenize")(query))));
}

py::str corpus_version(py::object self) {
  py::object sources = self.attr("sources");
  std::vector<ck::VersionEntry> entries;
  for (py::handle name : sources) {
    py::object e = sources[name];
    entries.push_back({utf8(name), utf8(py::str(item(e, "chunks"))),
                       utf8(py::str(item(e, "ingested_at")))});
  }
  return str(ck::corpus_version(utf8(py::str(self.attr("total_chunks"))), std::move(entries)));
}

void remember(py::object self, py::object query, py::object top_doc_ids, py::object confidence) {
  py::object hash = self.attr("_hash_query")(query);
  std::string ts = ck::utc_timestamp();
  std::string ids = utf8(stdlib("json").attr("dumps")(top_doc_ids));
  ck::Store& store = core(self);
  ck::Value h = to_value(hash), q = to_value(query), c = to_value(confidence);
  without_gil([&] { store.remember(h, q, ids, c, ts); });
}

py::tuple recall(py::object self, py::object query) {
  py::object hash = self.attr("_hash_query")(query);
  std::optional<ck::Row> row = core(self).recall(to_value(hash));
  if (!row) return py::make_tuple(py::list(), 0);
  return py::make_tuple(stdlib("json").attr("loads")(to_py((*row)[0])), to_py((*row)[1]));
}

void store_artifact(py::object self, py::object query, py::object answer_text,
                    py::object sources_cited, py::object chunks_processed, py::object batches) {
  py::object hash = self.attr("_hash_query")(query);
  py::object version = self.attr("_corpus_version")();
  py::object tokens = self.attr("_encode_tokens")(self.attr("_query_token_set")(query));
  std::string ts = ck::utc_timestamp();
  py::object cited = stdlib("json").attr("dumps")(sources_cited);
  ck::Params params = {to_value(hash),  to_value(query),   to_value(answer_text),
                       to_value(cited), to_value(version), to_value(chunks_processed),
                       to_value(batches), ts, ts, to_value(tokens)};
  Held lock(self.attr("_db_lock"));
  ck::Store& store = core(self);
  without_gil([&] { store.put_artifact(params); });
  self.attr("_evict_artifacts")();
}

void evict_artifacts(py::object self) {
  int64_t limit = as_int64(self.attr("_artifact_limit"));
  ck::Store& store = core(self);
  without_gil([&] { store.evict_artifacts(limit); });
}

void count_hit(py::object self, const ck::Value& hash) {
  std::string ts = ck::utc_timestamp();
  Held lock(self.attr("_db_lock"));
  ck::Store& store = core(self);
  without_gil([&] { store.count_artifact_hit(hash, ts); });
}

py::object recall_artifact(py::object self, py::object query) {
  py::object hash = self.attr("_hash_query")(query);
  ck::Value h = to_value(hash);
  std::optional<ck::Row> row;
  {
    Held lock(self.attr("_db_lock"));
    row = core(self).artifact(h);
  }
  if (!row) return self.attr("_find_similar_artifact")(query);
  const ck::Row& r = *row;
  py::object version = self.attr("_corpus_version")();
  py::object stored = to_py(r[2]);
  bool stale = !stored.equal(version);
  count_hit(self, h);
  return py::dict("answer_text"_a = to_py(r[0]), "sources_cited"_a = to_py(r[1]),
                  "corpus_version"_a = stored, "chunks_processed"_a = to_py(r[3]),
                  "batches"_a = to_py(r[4]), "hit_count"_a = to_py(r[5]) + py::int_(1),
                  "created_at"_a = to_py(r[6]), "stale"_a = stale, "similar"_a = false,
                  "original_query"_a = py::none());
}

py::object find_similar_artifact(py::object self, py::object query, py::object threshold) {
  py::object qset = self.attr("_query_token_set")(query);
  if (!py::bool_(qset)) return py::none();
  std::set<std::string> wanted;
  for (py::handle t : qset) wanted.insert(utf8(t));

  // Weights from the lexical index as it stands; a term it does not know weighs as much as its
  // rarest one (its largest IDF), found only when some term needs it.
  py::object idf = rt().attr("_idf");
  bool has_idf = py::bool_(idf);
  std::optional<double> fallback;
  std::unordered_map<std::string, double> weights;
  py::object missing = py::reinterpret_borrow<py::object>(Py_Ellipsis);
  auto weight = [&](const std::string& token) {
    auto it = weights.find(token);
    if (it != weights.end()) return it->second;
    double w;
    py::object v = has_idf ? idf.attr("get")(str(token), missing) : missing;
    if (!v.is(missing)) {
      w = py::cast<double>(v);
    } else {
      if (!fallback)
        fallback = has_idf ? py::cast<double>(stdlib("builtins").attr("max")(idf.attr("values")()))
                           : 1.0;
      w = *fallback;
    }
    weights.emplace(token, w);
    return w;
  };

  std::vector<ck::Row> rows;
  {
    Held lock(self.attr("_db_lock"));
    rows = core(self).artifacts_with_tokens();
  }
  if (rows.empty()) return py::none();
  std::vector<std::set<std::string>> candidates;
  candidates.reserve(rows.size());
  for (const ck::Row& r : rows) {
    const std::string* tokens = ck::text_of(r[2]);
    candidates.push_back(tokens ? ck::decode_tokens(*tokens) : std::set<std::string>{});
  }
  std::optional<ck::SimilarMatch> match =
      ck::best_similar(wanted, candidates, weight, py::cast<double>(threshold));
  if (!match) return py::none();
  const ck::Row& r = rows[match->index];
  py::object version = self.attr("_corpus_version")();
  py::object stored = to_py(r[5]);
  bool stale = !stored.equal(version);
  count_hit(self, r[0]);
  py::object score = stdlib("builtins").attr("round")(match->score, 3);
  return py::dict("answer_text"_a = to_py(r[3]), "sources_cited"_a = to_py(r[4]),
                  "corpus_version"_a = stored, "chunks_processed"_a = to_py(r[6]),
                  "batches"_a = to_py(r[7]), "hit_count"_a = to_py(r[8]) + py::int_(1),
                  "created_at"_a = to_py(r[9]), "stale"_a = stale, "similar"_a = true,
                  "similarity_score"_a = score, "original_query"_a = to_py(r[1]));
}

void locked_write(py::object self, void (ck::Store::*op)()) {
  Held lock(self.attr("_db_lock"));
  ck::Store& store = core(self);
  without_gil([&] { (store.*op)(); });
}

}  // namespace

PYBIND11_MODULE(corpus_keeper, m) {
  g_module = m.ptr();
  m.doc() = "Corpus store: one SQLite database and one source manifest per data directory.";
  m.attr("_rt") = py::module_::import("vesk_retrieval._engine");
  g_engine_index_corpus = py::object(m.attr("_rt").attr("index_corpus")).release().ptr();
  m.attr("Source") = py::module_::import("vesk_retrieval.models").attr("Source");
  m.attr("MAX_CHUNKS") = ck::kMaxChunks;

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ck::FileError& e) {
      py::object name = stdlib("os").attr("fsdecode")(py::bytes(e.path()));
      py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(
          e.code().value(), e.code().message(), name);
      PyErr_SetObject(PyExc_OSError, err.ptr());
    }
  });

  py::class_<Keeper> cls(m, "CorpusKeeper", py::dynamic_attr(),
                         "The corpus store of one data directory: corpus.db and sources.json.");
  cls.def(py::init<>());
  // The C++ half is made by pybind11's constructor; the rest of construction needs the instance.
  py::object make_core = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [make_core](py::object self, py::object data_dir) {
        make_core(self);
        init_keeper(self, data_dir);
      },
      py::name("__init__"), py::is_method(cls), py::sibling(py::none()),
      py::arg("data_dir") = py::none(),
      "Open (creating when needed) the store of data_dir, or of _data beside the package.");

  cls.def("_sources_path", &sources_path, "Path of sources.json in the data directory.")
      .def("_load_state", &load_state,
           "Read sources.json and start the background build when chunks are stored.")
      .def("_background_index", &background_index, py::arg("corpus"),
           "Body of the start-up thread: build the lexical index under _index_lock.")
      .def("_save_sources", &save_sources, "Replace sources.json atomically with the manifest.")
      .def("_get_corpus_dict", &corpus_dict, "Every stored chunk as {doc_id: {'title', 'text'}}.")
      .def("add_chunks", &add_chunks, py::arg("source_name"), py::arg("source_type"),
           py::arg("source_path"), py::arg("chunks"),
           "Store chunk records under source_name, record the source and rebuild the indexes.")
      .def("remove_source", &remove_source, py::arg("name"),
           "Delete one source's chunks and manifest entry.")
      .def("remove_all", &remove_all, "Delete every chunk, cached answer and manifest entry.")
      .def("_reset_rt_index", &reset_rt_index, "Empty the lexical index.")
      .def("get_sources", &get_sources, "The manifest entries as Source records, in order.")
      .def(
          "get_chunk_text",
          [](py::object self, py::object doc_id) -> py::object {
            std::optional<ck::Value> v = core(self).chunk_text(to_value(doc_id));
            return v ? to_py(*v) : py::str("");
          },
          py::arg("doc_id"), "Text of one chunk, or '' when it is not stored.")
      .def(
          "get_chunk_meta",
          [](py::object self, py::object doc_id) {
            std::optional<ck::Row> r = core(self).chunk_meta(to_value(doc_id));
            if (!r) return py::dict();
            return py::dict("source_name"_a = to_py((*r)[0]), "source_file"_a = to_py((*r)[1]),
                            "line"_a = to_py((*r)[2]));
          },
          py::arg("doc_id"), "Origin of one chunk, or {} when it is not stored.")
      .def(
          "get_chunks_batch",
          [](py::object self, py::object ids) { return chunks_batch(self, ids, false); },
          py::arg("doc_ids"), "The stored chunks among doc_ids, by one statement.")
      .def(
          "get_chunks_with_authority",
          [](py::object self, py::object ids) { return chunks_batch(self, ids, true); },
          py::arg("doc_ids"), "As get_chunks_batch, each with its file's authority weight.")
      .def(
          "_count_chunks_db", [](py::object self) { return core(self).count_chunks(); },
          "Number of rows in table chunks.")
      .def_property_readonly(
          "total_chunks", [](py::object self) { return self.attr("_chunk_count"); },
          "Stored chunks (cached count).")
      .def_property_readonly(
          "total_sources", [](py::object self) { return py::len(self.attr("sources")); },
          "Number of manifest entries.")
      .def_property_readonly(
          "indexing",
          [](py::object self) { return py::getattr(self, "_indexing", py::bool_(false)); },
          "True while an index build runs.")
      .def("rebuild_index", &rebuild_index,
           "Rebuild the lexical index, the attached retrieval engine and the expander.")
      .def("remember", &remember, py::arg("query"), py::arg("top_doc_ids"), py::arg("confidence"),
           "Remember the best doc ids of a query.")
      .def("recall", &recall, py::arg("query"),
           "(doc ids, times remembered) of a query, or ([], 0).")
      .def("_hash_query", &hash_query, py::arg("query"),
           "16 hex digits of SHA-256 over the query's distinct sorted tokens.")
      .def_property_readonly(
          "memory_warning",
          [](py::object self) -> py::object {
            py::object total = self.attr("total_chunks");
            py::object max_chunks = module_attr("MAX_CHUNKS");
            if (!(total > max_chunks)) return py::none();
            return str(ck::memory_warning_text(as_int64(total), as_int64(max_chunks)));
          },
          "The size warning when the corpus exceeds MAX_CHUNKS, else None.")
      .def_static("_query_token_set", &query_token_set, py::arg("query"),
                  "Tokens of the query that are not stop words and have 2 or more characters.")
      .def_static(
          "_encode_tokens",
          [](py::object tokens) { return str(ck::encode_tokens(utf8_list(tokens))); },
          py::arg("tokens"), "Tokens sorted and joined by '|'.")
      .def_static(
          "_decode_tokens",
          [](py::object encoded) {
            py::set out;
            if (encoded.is_none() || !py::bool_(encoded)) return out;
            for (const std::string& t : ck::decode_tokens(utf8(encoded))) out.add(str(t));
            return out;
          },
          py::arg("encoded"), "The set of a '|'-joined token text.")
      .def_property_readonly(
          "_artifact_limit", [](py::object) { return ck::kArtifactLimit; },
          "Cached answers kept after each store.")
      .def("_corpus_version", &corpus_version,
           "16 hex digits identifying the chunk count and the manifest's counts and times.")
      .def("store_artifact", &store_artifact, py::arg("query"), py::arg("answer_text"),
           py::arg("sources_cited"), py::arg("chunks_processed"), py::arg("batches"),
           "Cache an answer for a query.")
      .def("recall_artifact", &recall_artifact, py::arg("query"),
           "The cached answer of the query or of the most similar cached query, or None.")
      .def("_find_similar_artifact", &find_similar_artifact, py::arg("query"),
           py::arg("threshold") = ck::kSimilarityThreshold,
           "The cached answer of the most similar query scoring at least threshold, or None.")
      .def(
          "_mark_artifacts_stale",
          [](py::object self) { locked_write(self, &ck::Store::mark_artifacts_stale); },
          "Mark every cached answer stale.")
      .def(
          "_clear_artifacts",
          [](py::object self) { locked_write(self, &ck::Store::clear_artifacts); },
          "Delete every cached answer.")
      .def("_evict_artifacts", &evict_artifacts,
           "Drop the least recently used cached answers beyond the limit (caller holds _db_lock).");
  g_own_corpus_dict = py::object(cls.attr("_get_corpus_dict").attr("__func__")).release().ptr();
}
