// vesk_retrieval.corpus_keeper: the Python class CorpusKeeper over the store core (keeper.h,
// corpus_keeper.h). The core runs every flow; this file converts values and implements the core's
// interfaces over what callers see and may replace: `_db` is a sqlite3.Connection (its transactions
// and exception classes), `sources` a dict, the locks are threading.Lock, the start-up build runs
// on a threading.Thread, console lines go through print(), sources.json is json.dumps(indent=2).
// Methods are called through the instance and module attributes (_rt, MAX_CHUNKS, Source) are read
// when used, so hosts and tests can replace them. Memories and the annotations (citations,
// authority, settings) bind in their own files beside this one (bind_parts.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "bind_parts.h"
#include "src/corpus_keeper/answer_cache.h"
#include "src/corpus_keeper/corpus_keeper.h"

namespace vesk::corpus_keeper::binding {

// The engine's own index_corpus and the class's own _get_corpus_dict and _background_index, as
// loaded (references kept for the process's life): while they are in place a build may skip the
// Python CorpusDict and keep the index on disk.
PyObject* g_engine_index_corpus = nullptr;
// Filled at module load from the class's unbound functions; own_lexical compares these by identity
// with what the instance has now.
PyObject* g_own_corpus_dict = nullptr;
PyObject* g_own_background = nullptr;

// The engine is read from the module attribute on every use, so assigning a new _rt to the module
// takes effect on the next call.
py::object rt() { return self_attr("_rt"); }
py::object stdlib(const char* name) { return py::module_::import(name); }

// ---- values between Python and the core ----

ck::Value host(py::handle o) { return vesk::bind::host_value(o); }

// The HostRef must hold a PyValue, as host() makes for host objects. The reference returned lives
// only as long as ref does.
const py::object& host_obj(const ck::HostRef& ref) {
  return static_cast<const PyValue&>(*ref).obj;
}

// A mapping's value for key, or dflt: dict.get for dicts, .get() for other mappings.
py::object get_or(py::handle mapping, const char* key, py::handle dflt) {
  if (PyDict_Check(mapping.ptr())) {
    // The lookup returns null both for a missing key and for an error, so PyErr_Occurred tells the
    // two apart. A dict subclass's own get or __missing__ is not consulted.
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());  // borrowed
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(dflt);
  }
  return mapping.attr("get")(key, dflt);
}

py::object item(py::handle mapping, const char* key) {
  // Unlike get_or, a missing key is an error: PyObject_GetItem sets KeyError and returns null.
  return vesk::bind::checked(PyObject_GetItem(mapping.ptr(), py::str(key).ptr()));
}

std::vector<std::string> utf8_list(py::handle iterable) {
  std::vector<std::string> out;
  for (py::handle t : iterable) out.push_back(utf8(t));
  return out;
}

// Paths go to the core as their file-system bytes and come back as the str os.fsdecode gives.
std::vector<std::string> fs_list(py::handle iterable) {
  std::vector<std::string> out;
  for (py::handle t : iterable) out.push_back(vesk::bind::fs_bytes(t));
  return out;
}

// __fspath__ is looked up on the type, as os.fspath does, so an instance attribute of that name
// does not make a path.
bool is_path(py::handle p) {
  return PyUnicode_Check(p.ptr()) || PyBytes_Check(p.ptr()) ||
         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(p.ptr())), "__fspath__");
}

ck::Value stored_path(py::handle p) {
  // A path goes to the store as its file-system bytes, and any other value is converted as it is.
  // A source_file of None therefore stays NULL.
  if (!is_path(p)) return to_value(p);
  return ck::path_value(vesk::bind::fs_bytes(p));
}

py::object path_of(const ck::Value& v) {
  // Every Blob read back is taken for a path's bytes and decoded with os.fsdecode's rules; any
  // other value is converted as it is.
  if (const ck::Blob* b = std::get_if<ck::Blob>(&v)) return vesk::bind::fs_text(b->bytes);
  return to_py(v);
}

// py::cast raises for a non-int or for an int outside int64's range.
int64_t as_int64(py::handle o) { return py::cast<int64_t>(o); }

// Runs fn holding a Python lock (threading.Lock or anything with acquire/release).
template <class F>
auto holding(const py::object& lock, F&& fn) {
  // The acquire happens before the try, so if acquiring fails there is nothing to release.
  lock.attr("acquire")();
  py::object release = lock.attr("release");
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      release();
    } else {
      auto r = fn();
      release();
      return r;
    }
  } catch (...) {
    // An error from release while another exception is unwinding is reported as unraisable, so the
    // caller sees fn's exception and not the release's.
    try {
      release();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(release);
    }
    throw;
  }
}

// This works only on a real dict, because PyDict_GetItemWithError does not go through a mapping's
// __getitem__.
ck::FieldKind kind_of(py::handle mapping, std::string_view key) {
  PyObject* v = PyDict_GetItemWithError(mapping.ptr(), str(key).ptr());  // borrowed
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return ck::FieldKind::kMissing;
  }
  if (PyUnicode_Check(v)) return ck::FieldKind::kText;
  // Bool is tested before int because bool is a subclass of int. Without that order, True would
  // count as an integer.
  if (PyBool_Check(v)) return ck::FieldKind::kBoolean;
  if (PyLong_Check(v)) return ck::FieldKind::kInteger;
  return ck::FieldKind::kOther;
}

py::object chunker() { return py::module_::import("vesk_retrieval.chunker"); }

// A refresh's chunk records as rows (a record without doc_id or text raises KeyError); the file's
// path as the store keeps paths.
std::vector<ck::ChunkRow> chunk_rows(py::handle records) {
  std::vector<ck::ChunkRow> rows;
  py::str empty("");
  for (py::handle c : records) {
    ck::ChunkRow row;
    // Plain values where they are text or numbers: the rows are dropped off the interpreter.
    row.doc_id = to_value(item(c, "doc_id"));
    // Title and text pass through storable_text, which replaces lone surrogates with U+FFFD,
    // before conversion.
    row.title = to_value(vesk::bind::storable_text(get_or(c, "title", empty)));
    row.text = to_value(vesk::bind::storable_text(item(c, "text")));
    py::object file = get_or(c, "source_file", empty);
    row.source_file = stored_path(file);
    // Only a str source_file gets a file-system path. For bytes or path objects, the stored value
    // from stored_path is the only record of the file.
    if (PyUnicode_Check(file.ptr())) row.path = vesk::bind::fs_bytes(file);
    row.line = to_value(get_or(c, "line", py::none()));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The core's view of one CorpusKeeper instance: its methods and attributes, looked up when used.
class PyHost final : public ck::KeeperHost {
 public:
  explicit PyHost(py::handle self) : self_(self) {}  // self owns this host

  std::vector<std::string> source_names() override {
    // Each method takes the GIL itself because the core calls the host from threads that do not
    // hold it.
    return with_gil([&] {
      std::vector<std::string> names;
      for (py::handle name : sources())
        if (PyUnicode_Check(name.ptr())) names.push_back(utf8(name));  // a hand-put key is no name
      return names;
    });
  }
  size_t source_count() override {
    return with_gil([&] { return py::len(sources()); });
  }
  bool has_source(const std::string& name) override {
    return with_gil([&] { return sources().contains(str(name)); });
  }
  std::optional<std::string> source_problem(const std::string& name) override {
    return with_gil([&]() -> std::optional<std::string> {
      // Indexing sources raises KeyError when the name is absent. entry_problem receives whether
      // the entry is a dict and a function reporting each key's kind.
      py::object e = sources()[str(name)];
      return ck::entry_problem(PyDict_Check(e.ptr()),
                               [&](std::string_view key) { return kind_of(e, key); });
    });
  }
  int64_t source_chunks(const std::string& name) override {
    // entry() uses sources.get, so a missing name or an entry that is not a dict gives 0 through
    // int_field.
    return with_gil([&] { return int_field(entry(name), "chunks"); });
  }
  std::optional<bool> source_watch(const std::string& name) override {
    return with_gil([&]() -> std::optional<bool> {
      py::object e = entry(name);
      if (!PyDict_Check(e.ptr()) || !e.contains("watch")) return std::nullopt;
      return truth(item(e, "watch"));
    });
  }
  // The whole entry is replaced by a fresh dict, so keys a caller added by hand to the old entry
  // are lost. The path is decoded from its bytes with fs_text.
  void put_source(const std::string& name, const ck::SourceEntry& e) override {
    with_gil([&] {
      py::dict d;
      d["type"] = str(e.type);
      d["path"] = vesk::bind::fs_text(e.path);
      d["chunks"] = e.chunks;
      d["files"] = e.files;
      d["ingested_at"] = str(e.ingested_at);
      d["watch"] = e.watch;
      sources()[str(name)] = d;
    });
  }
  void set_source_counts(const std::string& name, int64_t chunks, int64_t files) override {
    with_gil([&] {
      // Writes go into the existing entry object in place, so other holders of that dict see the
      // new counts.
      py::object e = entry(name);
      e["chunks"] = chunks;
      e["files"] = files;
    });
  }
  void set_source_refreshed(const std::string& name, int64_t chunks, int64_t files,
                            const std::string& ingested_at) override {
    with_gil([&] {
      py::object e = entry(name);
      if (e.is_none()) return;  // taken out of the map by hand meanwhile: nothing to change
      e["chunks"] = chunks;
      e["files"] = files;
      e["ingested_at"] = str(ingested_at);
    });
  }
  void drop_source(const std::string& name) override {
    with_gil([&] {
      sources().attr("pop")(str(name), py::none());  // a concurrent removal may be first
    });
  }
  void clear_sources() override {
    with_gil([&] { sources().attr("clear")(); });
  }
  // The order matters here. The kept entries are captured first, the file is parsed, and only then
  // is the map cleared and filled. For example, map {a, b} with keep [b] and file {a, c} becomes
  // {a from the file, c, b kept}; a name found in both takes the file's entry.
  ck::ManifestRead read_sources(const std::vector<std::string>& keep) override {
    return with_gil([&]() -> ck::ManifestRead {
      py::object map = sources();
      py::dict kept;
      for (const std::string& name : keep) {
        py::str key = str(name);
        if (map.contains(key)) kept[key] = map[key];
      }
      py::object parsed = py::none();
      // Parsing happens before the clear, so a read that raises leaves the map as it was.
      ck::ManifestRead read = parse_sources(&parsed);
      map.attr("clear")();
      if (!parsed.is_none()) {
        map.attr("update")(parsed);
        // Only str keys of the file's object are reported as names; other keys still go into the
        // map through update.
        for (py::handle name : parsed)
          if (PyUnicode_Check(name.ptr())) read.names.push_back(utf8(name));
      }
      for (auto [name, entry] : kept)
        if (!map.contains(name)) map[name] = entry;
      return read;
    });
  }
  std::string sources_json() override {
    return with_gil([&] {
      py::object json = stdlib("json");
      // The compact encoder copies each map's items in one step; the indenting one iterates live
      // maps that another thread may be changing. So: a snapshot first, then the indented text.
      py::object snapshot = json.attr("loads")(json.attr("dumps")(sources()));
      return utf8(json.attr("dumps")(snapshot, "indent"_a = 2));  // ensure_ascii: ASCII
    });
  }
  // The JSON text is built under the GIL, and the file is replaced after with_gil returns.
  // default=str writes values that json cannot encode as their str(). A name missing from sources
  // raises KeyError.
  void write_entries(const std::vector<std::string>& names, const std::string& path) override {
    std::string bytes;
    with_gil([&] {
      py::dict kept;
      for (const std::string& name : names) kept[str(name)] = sources()[str(name)];
      bytes = utf8(stdlib("json").attr("dumps")(kept, "indent"_a = 2, "default"_a = stdlib("builtins").attr("str")));
    });
    ck::replace_file(path, bytes);
  }

  // These methods go through instance attributes, so a method a caller replaced on the instance or
  // class is the one run.
  void save_sources() override { call("_save_sources"); }
  void rebuild_index() override { call("rebuild_index"); }
  void reset_index() override { call("_reset_rt_index"); }
  void mark_artifacts_stale() override { call("_mark_artifacts_stale"); }
  void clear_artifacts() override { call("_clear_artifacts"); }
  int64_t total_chunks() override {
    // total_chunks is the property over _chunk_count, read through the instance.
    return with_gil([&] { return as_int64(self().attr("total_chunks")); });
  }
  void set_chunk_count(int64_t n) override {
    with_gil([&] { py::setattr(self(), "_chunk_count", py::int_(n)); });
  }
  ck::HostCorpus corpus() override {
    // The corpus dict is kept as the host's object, a HostRef, rather than being converted row by
    // row.
    return with_gil([&] { return std::get<ck::HostRef>(host(self().attr("_get_corpus_dict")())); });
  }
  size_t corpus_size(const ck::HostCorpus& corpus) override {
    return with_gil([&] { return py::len(host_obj(corpus)); });
  }
  void start_background(const std::optional<ck::HostCorpus>& corpus) override {
    with_gil([&] {
      // _indexing is set before the thread starts, so indexing already reads True when
      // start_background returns.
      py::setattr(self(), "_indexing", py::bool_(true));
      py::object arg = corpus ? host_obj(*corpus) : py::none();
      // The daemon thread does not hold the interpreter open at exit.
      stdlib("threading")
          .attr("Thread")("target"_a = self().attr("_background_index"),
                          "args"_a = py::make_tuple(arg), "daemon"_a = true)
          .attr("start")();
    });
  }

  int64_t max_chunks() override {
    return with_gil([&] { return as_int64(self_attr("MAX_CHUNKS")); });
  }
  void lock_index() override {
    // threading.Lock.acquire releases the GIL while it blocks, so waiting here does not stall
    // other Python threads.
    with_gil([&] { self().attr("_index_lock").attr("acquire")(); });
  }
  void unlock_index() noexcept override {
    // noexcept: a Python error from release is reported as unraisable, and any other exception is
    // swallowed, because nothing may leave this method.
    try {
      cleanup_with_gil([&] { self().attr("_index_lock").attr("release")(); });
    } catch (const PythonError& e) {
      cleanup_with_gil([&] { e.discard_as_unraisable("releasing CorpusKeeper._index_lock"); });
    } catch (const std::exception&) {
      // nothing more to do for a lock that cannot be released
    }
  }
  void set_indexing(bool on) override {
    with_gil([&] { py::setattr(self(), "_indexing", py::bool_(on)); });
  }
  void index_corpus(const ck::HostCorpus& corpus) override {
    with_gil([&] { rt().attr("index_corpus")(host_obj(corpus)); });
  }
  bool own_lexical() override {
    return with_gil([&]() -> bool {
      // All three checks must pass. _rt.index_corpus must be the engine's original. The instance's
      // two methods must be bound forms of the class's own functions; a replacement without
      // __func__ yields None and fails. Then the _db check follows.
      if (!py::object(rt().attr("index_corpus")).is(py::handle(g_engine_index_corpus))) return false;
      auto own = [&](const char* name, PyObject* original) {
        py::object method = self().attr(name);
        return py::getattr(method, "__func__", py::none()).is(py::handle(original));
      };
      if (!own("_get_corpus_dict", g_own_corpus_dict) || !own("_background_index", g_own_background))
        return false;
      // The table read is the one behind the store's own connection.
      return py::getattr(self(), "_db", py::none()).is(py::cast<State&>(self()).conn);
    });
  }
  bool has_probe() override {
    return with_gil([&] { return !probe().is_none(); });
  }
  std::pair<std::string, std::string> probe_build(const ck::HostCorpus& corpus) override {
    return with_gil([&]() -> std::pair<std::string, std::string> {
      py::object p = probe();
      p.attr("build_index")(host_obj(corpus));
      return figures(p);
    });
  }
  std::optional<std::pair<std::string, std::string>> probe_restore(
      const std::string& file_name, const std::string& stamp) override {
    return with_gil([&]() -> std::optional<std::pair<std::string, std::string>> {
      py::object p = probe();
      // An engine without _restore_anchors, or one whose restore answers false, gives no figures,
      // so the caller falls back to a build.
      if (!py::hasattr(p, "_restore_anchors")) return std::nullopt;
      if (!truth(p.attr("_restore_anchors")(self().attr("_data_dir"), str(file_name), str(stamp))))
        return std::nullopt;
      return figures(p);
    });
  }
  void build_expander() override {
    with_gil([&] {
      // _expander is None from init_keeper onward until something assigns one, so by default there
      // is nothing to build.
      py::object expander = self().attr("_expander");
      if (!expander.is_none())
        expander.attr("build_from_corpus")(self().attr("_db"), "merge"_a = true);
    });
  }

  std::optional<ck::SourceEntry> source_entry(const std::string& name) override {
    return with_gil([&]() -> std::optional<ck::SourceEntry> {
      py::object e = entry(name);
      // No entry is returned unless it is a dict whose type and path are both str. watch defaults
      // to False, and counts come from int_field, so a count that is not an int becomes 0.
      if (!PyDict_Check(e.ptr())) return std::nullopt;
      py::object type = get_or(e, "type", py::none()), path = get_or(e, "path", py::none());
      if (!PyUnicode_Check(type.ptr()) || !PyUnicode_Check(path.ptr())) return std::nullopt;
      ck::SourceEntry out;
      out.type = utf8(type);
      out.path = vesk::bind::fs_bytes(path);
      out.watch = truth(get_or(e, "watch", py::bool_(false)));
      out.chunks = int_field(e, "chunks");
      out.files = int_field(e, "files");
      py::object at = get_or(e, "ingested_at", py::none());
      // ingested_at stays at SourceEntry's default unless the stored value is text.
      if (PyUnicode_Check(at.ptr())) out.ingested_at = utf8(at);
      return out;
    });
  }
  bool reads_suffix(const std::string& suffix) override {
    return with_gil([&] { return chunker().attr("TEXT_EXTENSIONS").contains(str(suffix)); });
  }
  std::optional<std::vector<ck::ChunkRow>> chunk_file(const std::string& path,
                                                      const std::string& source_name) override {
    return with_gil([&]() -> std::optional<std::vector<ck::ChunkRow>> {
      py::object records;
      try {
        // The path is converted inside the try, so a ValueError from decoding the name is passed
        // over like an unreadable file.
        py::str file = vesk::bind::fs_text(path);
        records = chunker().attr("chunk_file")(file, str(source_name));
      } catch (py::error_already_set& e) {
        // Unreadable or undecodable (UnicodeDecodeError is a ValueError), or too large for
        // memory: passed over.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_MemoryError))
          return std::nullopt;
        throw;
      }
      return chunk_rows(records);
    });
  }
  std::optional<ck::ReadOutcome> read_outcome(const std::string& path) override {
    return with_gil([&]() -> std::optional<ck::ReadOutcome> {
      try {
        py::str file = vesk::bind::fs_text(path);
        py::object result = chunker().attr("read_file")(file);
        py::object text = result[py::int_(0)], status = result[py::int_(1)];
        // Text counts only when it is non-blank after strip; a value that is not str counts by its
        // truth. The status is "" unless it is text.
        bool has_text = PyUnicode_Check(text.ptr()) ? truth(text.attr("strip")()) : truth(text);
        return ck::ReadOutcome{has_text, PyUnicode_Check(status.ptr()) ? utf8(status) : ""};
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_MemoryError))
          return std::nullopt;
        throw;
      }
    });
  }
  std::vector<ck::ChunkRow> chunk_folder(const std::string& root,
                                         const std::string& source_name) override {
    return with_gil([&] {
      py::object found = chunker().attr("chunk_directory")(vesk::bind::fs_text(root), str(source_name));
      // Only the first element of chunk_directory's result, its records, is used.
      return chunk_rows(found[py::int_(0)]);
    });
  }
  // The instance's folder_check(name, path), when set: the descriptor of the folder it opened
  // (taken over), or an OSError it raised, whose text is the reason the folder is not read now.
  ck::FolderCheck check_folder(const std::string& name, const std::string& path) override {
    return with_gil([&]() -> ck::FolderCheck {
      py::object check = py::getattr(self(), "folder_check", py::none());
      // With no folder_check, the default FolderCheck is returned and the keeper opens the folder
      // itself.
      if (check.is_none()) return {};
      py::object opened;
      try {
        opened = check(str(name), vesk::bind::fs_text(path));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // A refusal carries -1 for the descriptor and the OSError's text as the reason. Any other
        // exception propagates.
        return {ck::FolderCheck::Kind::kRefused, -1, utf8(py::str(e.value()))};
      }
      // Bool is rejected explicitly because True and False would otherwise pass PyLong_Check as
      // descriptors 1 and 0.
      if (!PyLong_Check(opened.ptr()) || PyBool_Check(opened.ptr()))
        throw py::type_error("folder_check must return an open folder's descriptor (an int)");
      const int fd = py::cast<int>(opened);
      struct stat st;
      // A negative number or a descriptor fstat cannot read is refused with no close, since there
      // is no open descriptor to take over.
      if (fd < 0 || ::fstat(fd, &st) != 0)
        throw py::value_error("folder_check must return an open folder's descriptor");
      if (!S_ISDIR(st.st_mode)) {
        ::close(fd);  // taken over all the same
        throw py::value_error("folder_check must return an open folder's descriptor");
      }
      return {ck::FolderCheck::Kind::kOpened, fd, {}};
    });
  }
  ck::SourceChanges check_for_changes(const std::string& name) override {
    return with_gil([&]() -> ck::SourceChanges {
      // This goes through the instance's check_for_changes, which may be replaced. Each of the
      // three lists is read with item(), so a missing key raises KeyError, and paths go back to
      // bytes through fs_list.
      py::object r = self().attr("check_for_changes")(str(name));
      return {fs_list(item(r, "new")), fs_list(item(r, "changed")), fs_list(item(r, "deleted"))};
    });
  }
  ck::RefreshResult refresh_source(const std::string& name) override {
    return with_gil([&]() -> ck::RefreshResult {
      py::object r = self().attr("refresh_source")(str(name));
      // Every count must be an int within int64; as_int64 raises otherwise.
      return {as_int64(item(r, "new_files")), as_int64(item(r, "changed_files")),
              as_int64(item(r, "deleted_files")), as_int64(item(r, "chunks_added")),
              as_int64(item(r, "chunks_removed"))};
    });
  }

  void print(const std::string& line) override {
    // py::print writes through Python's print, to the current sys.stdout.
    with_gil([&] { py::print(str(line)); });
  }
  void released(const std::function<void()>& fn) override {
    // The GIL is dropped only if this thread holds it; a thread without it runs fn directly.
    if (PyGILState_Check())
      without_gil(fn);
    else
      fn();
  }
  std::optional<std::string> reportable(std::exception_ptr error) override {
    return with_gil([&]() -> std::optional<std::string> {
      try {
        std::rethrow_exception(error);
      } catch (const PythonError& e) {
        // Only Exception subclasses are reportable. SystemExit, KeyboardInterrupt and other
        // BaseException kinds give none, which the watcher loop rethrows.
        if (!e.matches(PyExc_Exception)) return std::nullopt;
        return utf8(py::str(e.value()));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) return std::nullopt;
        return utf8(py::str(e.value()));
      } catch (const std::exception& e) {
        // A C++ error that is not a Python error is reported by its what() text.
        return std::string(e.what());
      }
    });
  }

 private:
  // An entry's integer field; 0 when the entry or the value is of another kind. Needs the GIL.
  static int64_t int_field(const py::object& e, const char* key) {
    if (!PyDict_Check(e.ptr()) || kind_of(e, key) != ck::FieldKind::kInteger) return 0;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(item(e, key).ptr(), &overflow);
    // Out-of-range values are clamped: 2**70 gives INT64_MAX, while -2**70 gives 0 rather than
    // INT64_MIN.
    return overflow ? (overflow > 0 ? INT64_MAX : 0) : n;
  }
  // Reads sources.json; *parsed becomes its JSON object when it holds one. Needs the GIL.
  ck::ManifestRead parse_sources(py::object* parsed) const {
    using State = ck::ManifestRead::State;
    // The manifest path comes through the instance's _sources_path, so a replaced method moves the
    // file read.
    py::object p = self().attr("_sources_path")();
    if (!truth(p.attr("exists")())) return {State::kMissing, {}, {}};
    py::object text;
    try {
      text = p.attr("read_text")("encoding"_a = "utf-8");
    } catch (py::error_already_set& e) {
      // Bytes that are not UTF-8 (a restored or hand-edited file) are no manifest either.
      if (e.matches(PyExc_UnicodeDecodeError)) return {State::kUnparsable, utf8(py::str(e.value())), {}};
      if (!e.matches(PyExc_OSError)) throw;
      // Any other OSError, such as a permission error, makes the file unreadable rather than
      // unparsable; exceptions that are not OSError propagate.
      return {State::kUnreadable, {}, {}};
    }
    py::object json = stdlib("json");
    py::object object;
    try {
      object = json.attr("loads")(text);
    } catch (py::error_already_set& e) {
      // Only JSONDecodeError counts as unparsable; any other exception from loads propagates.
      if (!e.matches(json.attr("JSONDecodeError"))) throw;
      return {State::kUnparsable, utf8(py::str(e.value())), {}};
    }
    // A JSON array or scalar is not a manifest, and *parsed stays None, so read_sources leaves
    // only the kept entries.
    if (!PyDict_Check(object.ptr())) return {State::kNotObject, {}, {}};
    *parsed = object;
    return {State::kLoaded, {}, {}};
  }
  py::handle self() const { return self_; }
  py::object sources() const { return self_.attr("sources"); }
  py::object entry(const std::string& name) const {
    return sources().attr("get")(str(name));
  }
  py::object probe() const { return py::getattr(self_, "_ray_probe", py::none()); }
  // The console line's figures of the attached engine: anchors with separators, whole ms.
  static std::pair<std::string, std::string> figures(const py::object& p) {
    py::object format = stdlib("builtins").attr("format");
    // "," inserts thousands separators and ".0f" rounds to whole ms: 1234567 anchors give
    // "1,234,567", and 12.6 ms gives "13".
    return {utf8(format(p.attr("_n_anchors"), ",")), utf8(format(p.attr("_build_time_ms"), ".0f"))};
  }
  void call(const char* method) {
    with_gil([&] { self().attr(method)(); });
  }

  py::handle self_;
};

State& state(py::handle self) {
  // State is made by pybind11's constructor, but keeper is set only by init_keeper, so an instance
  // whose __init__ was skipped fails here.
  State& s = py::cast<State&>(self);
  if (!s.keeper) throw py::attribute_error("CorpusKeeper is not initialised (call __init__)");
  py::object conn = py::getattr(self, "_db", py::none());
  // _db is re-read on every call, so assigning another connection to _db takes effect from the
  // next call. A None or missing _db keeps the previous connection.
  if (!conn.is_none()) s.db->set_connection(conn);
  return s;
}
ck::Store& core(py::handle self) { return *state(self).store; }
ck::Keeper& keeper(py::handle self) { return *state(self).keeper; }

// ---- construction and the manifest ----

void init_keeper(py::object self, py::object data_dir) {
  py::object pathlib = stdlib("pathlib");
  py::object dir;
  if (data_dir.is_none()) {
    // _data beside the package folder: <site>/vesk_retrieval/corpus_keeper.so -> <site>/_data
    py::object here = pathlib.attr("Path")(self_attr("__file__")).attr("resolve")();
    // Both parents are taken from the resolved module file, so a symlinked install resolves to the
    // real location's _data.
    dir = here.attr("parent").attr("parent").attr("__truediv__")("_data");
  } else {
    dir = pathlib.attr("Path")(vesk::bind::path_arg(data_dir, "data_dir"));
  }
  py::setattr(self, "_data_dir", dir);
  // The directory must exist before sqlite3.connect, which creates corpus.db inside it but not its
  // folders.
  dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  py::setattr(self, "sources", py::dict());
  // check_same_thread=False lets request threads, the start-up build and the watcher share this
  // one connection.
  py::object conn = stdlib("sqlite3").attr("connect")(dir.attr("__truediv__")("corpus.db"),
                                                      "check_same_thread"_a = false);
  py::setattr(self, "_db", conn);
  State& s = py::cast<State&>(self);
  s.conn = conn;
  // The store wraps the same connection as _db, so the core and Python callers see the same
  // transactions.
  s.db = std::make_shared<PyDatabase>(conn);
  s.store = std::make_shared<ck::Store>(s.db);
  s.store->set_scan_path(vesk::bind::fs_bytes(dir) + "/corpus.db");
  s.host = std::make_unique<PyHost>(self);
  s.keeper = std::make_unique<ck::Keeper>(s.store, *s.host, vesk::bind::fs_bytes(dir));
  // The schema is created before _count_chunks_db and _load_state, both of which read the tables.
  without_gil([&] { s.store->create_schema(); });
  py::setattr(self, "_expander", py::none());
  py::object threading = stdlib("threading");
  // Both locks exist before _load_state runs, because it may start the background build, which
  // takes _index_lock.
  py::setattr(self, "_index_lock", threading.attr("Lock")());
  py::setattr(self, "_db_lock", threading.attr("Lock")());
  py::setattr(self, "_chunk_count", self.attr("_count_chunks_db")());
  self.attr("_load_state")();
}

py::object sources_path(py::object self) {
  return self.attr("_data_dir").attr("__truediv__")("sources.json");
}

// ---- index lifecycle ----

void reset_rt_index(py::object self) {
  // Under the index lock, so a start-up build still running cannot put the old corpus back.
  holding(self.attr("_index_lock"), [] {
    py::object engine = rt();
    py::setattr(engine, "_indexed", py::bool_(false));
    // The tables are cleared in place rather than replaced, so code holding references to them
    // sees them empty.
    for (const char* table :
         {"_postings_idx", "_postings_tf", "_idf", "_doc_ids", "_doc_texts", "_doc_titles"})
      engine.attr(table).attr("clear")();
    py::setattr(engine, "_N", py::int_(0));
  });
}

// ---- chunks ----

// The rows of a call's records, every one built before anything is written (a record without
// doc_id or text raises KeyError), with each record's file key for the count of files. A file name
// that is not UTF-8 reaches here with lone surrogates (os.fsdecode's escapes): its path is kept as
// the name's bytes; a title or text holding one is stored with U+FFFD in its place
// (storable_text), any other text holding one (an id) cannot be stored. plain: text and numbers
// become the core's own values (for a connection of the core's; text checked here, as the host's
// connection checks it when it binds), anything else stays the host's object; otherwise every
// value but the path stays the host's, for sqlite3 to bind as it does.
void rows_of(py::handle records, const py::str& path, std::vector<ck::ChunkRow>* rows,
             std::vector<std::string>* file_keys, bool plain) {
  py::str empty("");
  py::object none = py::none();
  // With plain set, each value is checked as storable text and becomes the core's own value;
  // otherwise it stays the host's object for sqlite3 to bind.
  auto value = [plain](py::handle o) {
    if (!plain) return host(o);
    vesk::bind::check_storable(o);
    return to_value(o);
  };
  for (py::handle c : records) {
    ck::ChunkRow row;
    row.doc_id = value(item(c, "doc_id"));
    row.title = value(vesk::bind::storable_text(get_or(c, "title", empty)));
    row.text = value(vesk::bind::storable_text(item(c, "text")));
    // The call's path is the default, so a record without source_file is stored under the source's
    // path.
    py::object stored = get_or(c, "source_file", path);
    row.source_file = is_path(stored) ? stored_path(stored) : value(stored);
    row.line = value(get_or(c, "line", none));
    // file_mtime is always converted to a core value, whichever way the other columns go.
    row.file_mtime = to_value(get_or(c, "file_mtime", none));
    // The record's own source_file is read again with "" as the default, so a record without one
    // gets no path and adds no file key.
    py::object file = get_or(c, "source_file", empty);
    if (PyUnicode_CheckExact(file.ptr())) row.path = vesk::bind::fs_bytes(file);
    rows->push_back(std::move(row));
    // A text file is keyed by its UTF-8 text, and any other truthy value by NUL plus its repr. For
    // example, source_file 5 gives "\0" + "5", unlike the text "5"; "" and None add no key.
    if (PyUnicode_Check(file.ptr()))
      file_keys->push_back(utf8(file));
    else if (truth(file))  // another kind of value: its own key, never equal to a text's
      file_keys->push_back(std::string(1, '\0') + utf8(py::repr(file)));
  }
}

py::dict add_result(const ck::AddResult& r) {
  return py::dict("chunks"_a = r.chunks, "files"_a = r.files, "index_time_ms"_a = r.index_time_ms);
}

py::dict add_chunks(py::object self, py::object source_name, py::object source_type,
                    py::object source_path, py::object chunks) {
  // Every argument is checked and every row built before anything is written, so a name that is
  // not text (or that text cannot be stored), or a record without doc_id or text, fails here and
  // the manifest only ever holds what can be saved.
  py::str name_text = vesk::bind::text_arg(source_name, "source_name");
  vesk::bind::check_storable(name_text);
  std::string name = utf8(name_text);
  std::string type = utf8(vesk::bind::text_arg(source_type, "source_type"));
  py::str path = vesk::bind::path_arg(source_path, "source_path");
  std::vector<ck::ChunkRow> rows;
  std::vector<std::string> file_keys;
  // py::len needs a sized collection, so a generator of records raises TypeError here before
  // anything is written.
  rows.reserve(py::len(chunks));
  // plain is false: values stay host objects, and sqlite3 binds them as it would for Python code.
  rows_of(chunks, path, &rows, &file_keys, false);
  ck::Keeper& k = keeper(self);
  const std::string fs_path = vesk::bind::fs_bytes(path);  // converted here: the GIL is released below
  ck::AddResult r =
      without_gil([&] { return k.add_chunks(name, type, fs_path, std::move(rows), file_keys); });
  {
    // The rows' Python values are released with the GIL held.
    std::vector<ck::ChunkRow> drop = std::move(rows);
  }
  return add_result(r);
}

// A batched add open on a store (the store kept alive with it).
struct Batches {
  // Holding the CorpusKeeper as a py::object keeps the instance, and the keeper whose reference
  // add holds, alive as long as the batches.
  py::object store;
  py::str path;
  std::unique_ptr<ck::BatchAdd> add;
  py::object result = py::none();  // close()'s, once closed
};

std::unique_ptr<Batches> add_chunks_in_batches(py::object self, py::object source_name,
                                               py::object source_type, py::object source_path) {
  py::str name_text = vesk::bind::text_arg(source_name, "source_name");
  vesk::bind::check_storable(name_text);
  std::string name = utf8(name_text);
  std::string type = utf8(vesk::bind::text_arg(source_type, "source_type"));
  auto b = std::make_unique<Batches>();
  b->store = self;
  b->path = vesk::bind::path_arg(source_path, "source_path");
  const std::string fs_path = vesk::bind::fs_bytes(b->path);  // converted here: the GIL is released below
  ck::Keeper& k = keeper(self);
  // The core's BatchAdd is constructed with the GIL released, like the other core calls.
  b->add = without_gil([&] { return std::make_unique<ck::BatchAdd>(k, name, type, fs_path); });
  return b;
}

// A batch is closed once a result is recorded, or once the core's add reports closed, as after a
// close that failed.
bool batches_closed(const Batches& b) { return !b.result.is_none() || b.add->closed(); }

void add_batch(Batches& b, py::handle records) {
  if (batches_closed(b)) throw py::value_error("these batches are closed");
  keeper(b.store);  // the store is still whole
  std::vector<ck::ChunkRow> rows;
  std::vector<std::string> file_keys;
  // plain is true: rows become core values with text checked here, for the core's batch writes.
  rows_of(records, b.path, &rows, &file_keys, true);
  ck::BatchAdd& add = *b.add;
  // A failing add raises out of the core, and the rows still go to drop's release below only if
  // add returns.
  without_gil([&] { add.add(rows, file_keys); });
  std::vector<ck::ChunkRow> drop = std::move(rows);  // what is left, released with the GIL held
}

py::object close_batches(Batches& b) {
  // A closed batch returns its first result again rather than closing twice.
  if (!b.result.is_none()) return b.result;
  if (b.add->closed()) throw py::value_error("these batches are closed");  // a close that failed
  ck::BatchAdd& add = *b.add;
  ck::AddResult r = without_gil([&] { return add.close(); });
  b.result = add_result(r);
  return b.result;
}

// The context's exit: with an error on its way out, a failed add that wrote nothing is closed
// without raising its failure over that error.
bool exit_batches(Batches& b, py::handle error_type) {
  if (batches_closed(b)) return false;
  if (error_type.is_none()) {
    close_batches(b);
    return false;
  }
  ck::BatchAdd& add = *b.add;
  // close_during_error may give no result, and then result stays None.
  std::optional<ck::AddResult> r = without_gil([&] { return add.close_during_error(); });
  if (r) b.result = add_result(*r);
  // Always False, so an exception leaving the with block is never suppressed by the exit.
  return false;
}

// Runs one of the core's flows on self without the GIL.
template <void (ck::Keeper::*op)()>
void flow(py::object self) {
  // keeper() runs with the GIL held, so an uninitialised instance raises before the GIL is
  // released.
  ck::Keeper& k = keeper(self);
  without_gil([&] { (k.*op)(); });
}

py::dict remove_result(const ck::RemoveResult& r) {
  return py::dict("removed"_a = r.removed, "chunks_removed"_a = r.chunks_removed);
}

py::dict remove_source(py::object self, py::object name) {
  if (!PyUnicode_Check(name.ptr())) {
    // No entry is saved under anything but text; a hand-put one cannot be removed by name.
    if (!self.attr("sources").contains(name)) return remove_result({0, 0});
    // A present non-text name is passed to text_arg, which rejects it.
    vesk::bind::text_arg(name, "name");
  }
  ck::Keeper& k = keeper(self);
  std::string key = utf8(name);
  return remove_result(without_gil([&] { return k.remove_source(key); }));
}

py::dict remove_all(py::object self) {
  ck::Keeper& k = keeper(self);
  return remove_result(without_gil([&] { return k.remove_all(); }));
}

py::list get_sources(py::object self) {
  // Source is read from the module on each call, so a replaced model class is used.
  py::object source = self_attr("Source");
  py::list out;
  py::object sources = self.attr("sources");
  for (py::handle name : sources) {
    py::object e = sources[name];
    // type, path, chunks, files and ingested_at are required through item(), so a hand-put entry
    // lacking one raises KeyError. watch defaults to False.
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
    with_gil([&] {
      py::dict rec;
      // r[0] to r[2] are doc_id, title and text. A repeated doc_id keeps the last row's record.
      rec[title] = to_py(r[1]);
      rec[text] = to_py(r[2]);
      out[to_py(r[0])] = rec;
    });
  });
  return out;
}

py::dict chunks_batch(py::object self, py::object doc_ids, bool with_authority) {
  py::dict out;
  // None or an empty collection returns {} without a query.
  if (doc_ids.is_none() || !truth(doc_ids)) return out;
  std::vector<ck::Value> ids;
  for (py::handle id : doc_ids) ids.push_back(to_value(id));
  core(self).chunks_batch(ids, with_authority, [&](ck::Row&& r) {
    with_gil([&] {
      py::dict rec;
      rec["title"] = to_py(r[1]);
      rec["text"] = to_py(r[2]);
      rec["source_name"] = to_py(r[3]);
      // source_file goes through path_of, so stored path bytes come back as str.
      rec["source_file"] = path_of(r[4]);
      rec["line"] = to_py(r[5]);
      // The authority weight is added only when it was asked for.
      if (with_authority) rec["authority_weight"] = to_py(r[6]);
      out[to_py(r[0])] = rec;
    });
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
    // Tokens shorter than kMinFuzzyTokenChars and stop words are dropped, and the set removes
    // repeats.
    if (py::len(t) < ck::kMinFuzzyTokenChars) continue;
    out.add(t);
  }
  return out;
}

py::str hash_query(py::object, py::object query) {
  // Every token of _tokenize goes in, stop words and short tokens included, unlike
  // _query_token_set.
  return str(ck::hash_tokens(utf8_list(rt().attr("_tokenize")(query))));
}

py::str corpus_version(py::object self) {
  py::object sources = self.attr("sources");
  std::vector<ck::VersionEntry> entries;
  for (py::handle name : sources) {
    py::object e = sources[name];
    // Each entry's chunks and ingested_at enter as their str(); an entry lacking either raises
    // KeyError.
    entries.push_back({utf8(name), utf8(py::str(item(e, "chunks"))),
                       utf8(py::str(item(e, "ingested_at")))});
  }
  return str(ck::corpus_version(utf8(py::str(self.attr("total_chunks"))), std::move(entries)));
}

void remember(py::object self, py::object query, py::object top_doc_ids, py::object confidence) {
  py::object hash = self.attr("_hash_query")(query);
  std::string ts = ck::utc_timestamp();
  // The ids are serialized under the GIL, before the write runs without it.
  std::string ids = utf8(stdlib("json").attr("dumps")(top_doc_ids));
  ck::Store& store = core(self);
  ck::Value h = to_value(hash), q = to_value(query), c = to_value(confidence);
  without_gil([&] { store.remember(h, q, ids, c, ts); });
}

py::tuple recall(py::object self, py::object query) {
  py::object hash = self.attr("_hash_query")(query);
  std::optional<ck::Row> row = core(self).recall(to_value(hash));
  // A query never remembered gives ([], 0).
  if (!row) return py::make_tuple(py::list(), 0);
  // Column 0 holds the ids as JSON text, and column 1 the count.
  return py::make_tuple(stdlib("json").attr("loads")(to_py((*row)[0])), to_py((*row)[1]));
}

void acquire_db_lock(py::handle self) {
  // The acquire is made holding the GIL, and threading.Lock releases it while blocking.
  with_gil([&] { self.attr("_db_lock").attr("acquire")(); });
}

void release_db_lock(py::handle self) noexcept {
  // noexcept, so a Python error from release is reported as unraisable and anything else is
  // swallowed.
  try {
    cleanup_with_gil([&] { self.attr("_db_lock").attr("release")(); });
  } catch (const PythonError& e) {
    cleanup_with_gil([&] { e.discard_as_unraisable("releasing CorpusKeeper._db_lock"); });
  } catch (const std::exception&) {
  }
}

// The answer cache's view of one CorpusKeeper instance and one call's query.
class PyCacheHost final : public ck::CacheHost {
 public:
  // Borrowed handles: the host lives only inside one with_cache call, whose caller keeps self and
  // query alive.
  PyCacheHost(py::handle self, py::handle query) : self_(self), query_(query) {}

  void lock_db() override { acquire_db_lock(self_); }
  void unlock_db() noexcept override { release_db_lock(self_); }
  ck::Value query_hash() override {
    return with_gil([&] { return to_value(self_.attr("_hash_query")(query_)); });
  }
  ck::Value corpus_version() override {
    return with_gil([&] {
      py::object v = self_.attr("_corpus_version")();
      // A str subclass compares with the stored text as the text it holds.
      return PyUnicode_Check(v.ptr()) ? ck::Value(utf8(v)) : to_value(v);
    });
  }
  ck::Value encoded_tokens() override {
    return with_gil([&] {
      // Both steps go through the instance, so either may be replaced.
      return to_value(self_.attr("_encode_tokens")(self_.attr("_query_token_set")(query_)));
    });
  }
  std::optional<std::set<std::string>> fuzzy_tokens() override {
    return with_gil([&]() -> std::optional<std::set<std::string>> {
      py::object tokens = self_.attr("_query_token_set")(query_);
      // An empty token set gives none, so AnswerCache answers by the exact hash alone.
      if (!truth(tokens)) return std::nullopt;
      std::set<std::string> out;
      for (py::handle t : tokens) out.insert(utf8(t));
      return out;
    });
  }
  bool has_idf() override {
    return with_gil([&] {
      // The table is captured once, so idf and max_idf read the same object even if _rt._idf is
      // reassigned during the call.
      idf_ = rt().attr("_idf");
      return truth(idf_);
    });
  }
  std::optional<double> idf(const std::string& token) override {
    return with_gil([&]() -> std::optional<double> {
      // Ellipsis serves as the sentinel, so a key stored with any value is told apart from an
      // absent one.
      py::object missing = py::reinterpret_borrow<py::object>(Py_Ellipsis);
      py::object v = idf_.attr("get")(str(token), missing);
      if (v.is(missing)) return std::nullopt;
      return py::cast<double>(v);
    });
  }
  double max_idf() override {
    return with_gil([&] {
      // builtins.max over the table's values; an empty table raises ValueError.
      return py::cast<double>(stdlib("builtins").attr("max")(idf_.attr("values")()));
    });
  }
  int64_t artifact_limit() override {
    return with_gil([&] { return as_int64(self_.attr("_artifact_limit")); });
  }
  void evict() override {
    // This runs while AnswerCache::store holds _db_lock, and _evict_artifacts expects that.
    with_gil([&] { self_.attr("_evict_artifacts")(); });
  }
  ck::Value find_similar() override {
    // The look-up's answer, None or a hit dict, is kept as the host's object and returned
    // unchanged.
    return with_gil([&] { return host(self_.attr("_find_similar_artifact")(query_)); });
  }
 private:
  py::handle self_, query_;
  py::object idf_;  // _rt._idf as has_idf() found it
};

// Runs fn(cache) without the GIL.
template <class F>
auto with_cache(py::handle self, py::handle query, F&& fn) {
  // Host and cache are stack objects for this one call; the host's calls take the GIL back as they
  // need it.
  PyCacheHost host(self, query);
  ck::AnswerCache cache(core(self), host);
  return without_gil([&] { return fn(cache); });
}

// An ArtifactHit dict; hit_count is the count after this hit.
py::dict artifact_hit(const ck::ArtifactHit& h) {
  py::dict d("answer_text"_a = to_py(h.answer_text), "sources_cited"_a = to_py(h.sources_cited),
             "corpus_version"_a = to_py(h.corpus_version), "chunks_processed"_a = to_py(h.chunks_processed),
             "batches"_a = to_py(h.batches), "hit_count"_a = to_py(h.hit_count) + py::int_(1),
             "created_at"_a = to_py(h.created_at), "stale"_a = h.stale, "similar"_a = h.similar);
  // Only the dict's score is rounded, to three places: 2/3 becomes 0.667.
  if (h.similar) d["similarity_score"] = stdlib("builtins").attr("round")(h.score, 3);
  d["original_query"] = to_py(h.original_query);
  return d;
}

void store_artifact(py::object self, py::object query, py::object answer_text,
                    py::object sources_cited, py::object chunks_processed, py::object batches) {
  // Every argument is converted under the GIL before the cache runs without it, and sources_cited
  // is stored as json.dumps text.
  ck::ArtifactInput in{to_value(query), to_value(answer_text),
                       to_value(stdlib("json").attr("dumps")(sources_cited)), to_value(chunks_processed),
                       to_value(batches)};
  with_cache(self, query, [&](ck::AnswerCache& c) { c.store(in); });
}

void evict_artifacts(py::object self) {
  // Eviction has no query, so None stands in the host's query slot, which eviction never reads.
  with_cache(self, py::none(), [](ck::AnswerCache& c) { c.evict(); });
}

py::object recall_artifact(py::object self, py::object query) {
  auto found = with_cache(self, query, [](ck::AnswerCache& c) { return c.recall(); });
  if (const auto* hit = std::get_if<ck::ArtifactHit>(&found)) return artifact_hit(*hit);
  // On a miss, whatever _find_similar_artifact answered is returned, converted back to Python.
  return to_py(std::get<ck::Value>(found));
}

py::object find_similar_artifact(py::object self, py::object query, py::object threshold) {
  // The threshold is cast while the GIL is held; a value that is not a number raises before any
  // lock is taken.
  const double least = py::cast<double>(threshold);
  auto found = with_cache(self, query, [&](ck::AnswerCache& c) { return c.find_similar(least); });
  if (!found) return py::none();
  return artifact_hit(*found);
}

void locked_write(py::object self, void (ck::Store::*op)()) {
  ck::Store& store = core(self);
  // The lock is taken with the GIL held, and threading.Lock releases it while waiting; the store's
  // write then runs without the GIL.
  holding(self.attr("_db_lock"), [&] { without_gil([&] { (store.*op)(); }); });
}


ck::Guarded db_guard(py::handle self) {
  // The guard captures self by handle, so the caller must keep the instance alive while the guard
  // is used.
  return [self](const std::function<void()>& body) {
    with_gil([&] { self.attr("_db_lock").attr("acquire")(); });
    auto release = [self] { cleanup_with_gil([&] { self.attr("_db_lock").attr("release")(); }); };
    try {
      body();
    } catch (...) {
      try {
        release();
      } catch (const PythonError& e) {
        cleanup_with_gil([&] { e.discard_as_unraisable("releasing CorpusKeeper._db_lock"); });
      }
      throw;
    }
    // After a body that succeeds, an error from release propagates to the caller.
    release();
  };
}

// ---- change detection and the watcher ----

py::dict changes_dict(const ck::SourceChanges& c) {
  auto list = [](const std::vector<std::string>& v) {
    py::list out;
    for (const std::string& s : v) out.append(vesk::bind::fs_text(s));
    return out;
  };
  return py::dict("new"_a = list(c.added), "changed"_a = list(c.changed),
                  "deleted"_a = list(c.deleted));
}

py::dict check_for_changes(py::object self, py::object source_name) {
  // text_arg rejects a name that is not str before the core runs.
  std::string name = utf8(vesk::bind::text_arg(source_name, "source_name"));
  ck::Keeper& k = keeper(self);
  return changes_dict(without_gil([&] { return k.check_for_changes(name); }));
}

py::dict refresh_source(py::object self, py::object source_name) {
  std::string name = utf8(vesk::bind::text_arg(source_name, "source_name"));
  ck::Keeper& k = keeper(self);
  ck::RefreshResult r = without_gil([&] { return k.refresh_source(name); });
  return py::dict("new_files"_a = r.new_files, "changed_files"_a = r.changed_files,
                  "deleted_files"_a = r.deleted_files, "chunks_added"_a = r.chunks_added,
                  "chunks_removed"_a = r.chunks_removed);
}

// (path, descriptor) of the folder a check or refresh of the source reads beneath (Keeper::
// source_folder: the instance's folder_check when set), the descriptor a copy for the caller to
// close; None for no folder source, a folder gone, or one the check refused.
py::object open_source_folder(py::object self, py::object source_name) {
  std::string name = utf8(vesk::bind::text_arg(source_name, "source_name"));
  ck::Keeper& k = keeper(self);
  ck::SourceFolder folder = without_gil([&] { return k.source_folder(name); });
  if (!folder.folder) return py::none();
  // The copy has close-on-exec set and belongs to the caller; folder keeps its own descriptor.
  const int fd = ::fcntl(folder.folder->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);  // EMFILE: out of descriptors
    throw py::error_already_set();
  }
  return py::make_tuple(vesk::bind::fs_text(folder.folder->text()), fd);
}

// Seconds as float() of a number gives them (TypeError for what is not a number).
double seconds_arg(py::handle interval) {
  // float() rules apply: an int or anything with __float__ or __index__ is accepted. Because -1.0
  // is also an error marker, PyErr_Occurred decides, so an interval of -1 comes back as -1.0.
  double v = PyFloat_AsDouble(interval.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

void start_watcher(py::object self, py::object interval) {
  State& s = state(self);
  double seconds = seconds_arg(interval);
  std::optional<uint64_t> generation = s.keeper->watcher().start(seconds);
  // With no generation from start, no thread is started and nothing is printed.
  if (!generation) return;
  // The caller's object is kept as given, so _watcher_interval returns 60 as an int when 60 was
  // passed.
  s.interval = interval;
  try {
    stdlib("threading")
        .attr("Thread")("target"_a = self.attr("_watcher_loop"),
                        "args"_a = py::make_tuple(*generation), "name"_a = "vesk-watcher",
                        "daemon"_a = true)
        .attr("start")();
  } catch (...) {
    // If the thread cannot start, the watcher is stopped so its state does not claim a running
    // loop.
    s.keeper->watcher().stop();
    throw;
  }
  py::print(str(ck::watcher_started_line(utf8(py::str(interval)))));
}

void watcher_loop(py::object self, uint64_t generation) {
  State& s = state(self);
  ck::KeeperHost& host = *s.host;
  // The loop runs without the GIL. Each poll takes it back through with_gil, and the instance's
  // _poll_watched_sources may be replaced.
  without_gil([&] {
    s.keeper->watcher().run(
        generation,
        [&] { with_gil([&] { self.attr("_poll_watched_sources")(); }); },
        [&](std::exception_ptr error) {
          std::optional<std::string> text = host.reportable(error);
          // An error that is not reportable is rethrown out of the callback instead of being
          // printed.
          if (!text) std::rethrow_exception(error);
          host.print("  Watcher error: " + *text);
        });
  });
}


}  // namespace vesk::corpus_keeper::binding

using namespace vesk::corpus_keeper::binding;

PYBIND11_MODULE(corpus_keeper, m) {
  vesk::bind::set_self(m);
  m.doc() = "Corpus store: one SQLite database and one source manifest per data directory.";
  m.attr("_rt") = py::module_::import("vesk_retrieval._engine");
  // A new reference is released into the global and kept for the life of the process for
  // own_lexical's identity check.
  g_engine_index_corpus = py::object(m.attr("_rt").attr("index_corpus")).release().ptr();
  m.attr("Source") = py::module_::import("vesk_retrieval.models").attr("Source");
  m.attr("MAX_CHUNKS") = ck::kMaxChunks;

  // The core's errors as the classes Python callers expect: the database kinds as sqlite3's, a file
  // system failure as OSError (errno, message, file name), so `except sqlite3.OperationalError`
  // and `except OSError` work whichever layer failed.
  vesk::bind::translate_errors([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ck::FileError& e) {
      py::str name = vesk::bind::fs_text(e.path());
      // The OSError carries errno, its message and the file name decoded from bytes.
      vesk::bind::set_error(PyExc_OSError, e.code().value(), e.code().message(), name);
    } catch (const ck::DbError& e) {
      static const char* const kClasses[] = {"OperationalError", "IntegrityError",
                                             "ProgrammingError", "InterfaceError",
                                             "DataError",        "InternalError",
                                             "DatabaseError"};
      // e.kind() indexes the table, so the order of kClasses must follow DbError's kinds.
      py::object cls = stdlib("sqlite3").attr(kClasses[static_cast<int>(e.kind())]);
      vesk::bind::set_error(cls, e.what());
    }
  });

  py::class_<State> cls(m, "CorpusKeeper", py::dynamic_attr(),
                         "The corpus store of one data directory: corpus.db and sources.json.");
  cls.def(py::init<>());
  // The C++ half is made by pybind11's constructor; the rest of construction needs the instance.
  py::object make_core = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [make_core](py::object self, py::object data_dir) {
        // State must exist before init_keeper casts self to it.
        make_core(self);
        init_keeper(self, data_dir);
      },
      py::name("__init__"), py::is_method(cls), py::sibling(py::none()),
      py::arg("data_dir") = py::none(),
      "Open (creating when needed) the store of data_dir, or of _data beside the package.");

  cls.def("_sources_path", &sources_path, "Path of sources.json in the data directory.")
      .def("_load_state", &flow<&ck::Keeper::open>,
           "Read sources.json and start the background build when chunks are stored.")
      .def(
          "_background_index",
          [](py::object self, py::object corpus) {
            ck::Keeper& k = keeper(self);
            std::optional<ck::HostCorpus> given;
            // A given corpus is held as the host's object, a HostRef.
            if (!corpus.is_none()) given = std::get<ck::HostRef>(host(corpus));
            // With the GIL: the flow waits for nothing but _index_lock (which releases it), and the
            // lock is taken at once, as soon as the thread runs. Each of its calls into Python is a
            // with_gil call, so the interpreter's exit waits for the one in progress; the build
            // from the table or its saved file runs with the GIL released (KeeperHost::released).
            k.background_index(given);
          },
          py::arg("corpus"),
           "Body of the start-up thread: build the lexical index under _index_lock (from the table "
           "or its saved file when corpus is None).")
      .def("_save_sources", &flow<&ck::Keeper::save_manifest>,
          "Replace sources.json atomically with the manifest.")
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
          "reload_sources",
          [](py::object self, bool wait) {
            ck::Keeper& k = keeper(self);
            return without_gil([&] { return k.reload_manifest(wait); });
          },
          py::arg("wait") = true,
          "Take up the entries other processes saved to sources.json since this store last saw "
          "it, keeping the ones this store never saved. wait=False: without waiting for a write "
          "under way (then False, and the manifest stays as it is). True when the manifest is up "
          "to date with the file.")
      .def(
          "catch_up",
          [](py::object self) {
            ck::Keeper& k = keeper(self);
            return without_gil([&] { return k.catch_up(); });
          },
          "Take up what other processes wrote to the data directory since this store last looked: "
          "the manifest's entries as reload_sources takes them and, when the rows changed, the chunk "
          "count and the indexes rebuilt. Cheap when nothing changed. Waits for nothing: False, with "
          "everything as it was, while a write holds the data directory; True when up to date.")
      .def("open_source_folder", &open_source_folder, py::arg("source_name"),
           "(path, fd) of the folder a check or refresh of the source reads beneath (folder_check's, "
           "when set), the descriptor the caller's to close; None for no folder source, a folder "
           "gone, or one folder_check refused.")
      .def(
          "get_chunk_text",
          [](py::object self, py::object doc_id) -> py::object {
            std::optional<ck::Value> v = core(self).chunk_text(to_value(doc_id));
            // A doc_id that is not stored gives "".
            return v ? to_py(*v) : py::str("");
          },
          py::arg("doc_id"), "Text of one chunk, or '' when it is not stored.")
      .def(
          "get_chunk_meta",
          [](py::object self, py::object doc_id) {
            std::optional<ck::Row> r = core(self).chunk_meta(to_value(doc_id));
            if (!r) return py::dict();
            return py::dict("source_name"_a = to_py((*r)[0]), "source_file"_a = path_of((*r)[1]),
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
      .def("rebuild_index", &flow<&ck::Keeper::rebuild>,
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
            py::object max_chunks = self_attr("MAX_CHUNKS");
            // The comparison is Python's, so any comparable total and MAX_CHUNKS work. A total at
            // or below the cap gives None.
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
            if (encoded.is_none() || !truth(encoded)) return out;
            // Each decoded token becomes a Python str in the returned set.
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
           "Drop the least recently used cached answers beyond the limit (caller holds _db_lock).")
      .def("check_for_changes", &check_for_changes, py::arg("source_name"),
           "New, changed and deleted files of a folder source, by modification time.")
      .def("refresh_source", &refresh_source, py::arg("source_name"),
           "Re-chunk a folder source's new and changed files and drop its deleted ones.")
      .def("start_watcher", &start_watcher, py::arg("interval") = 60,
           "Start the thread that refreshes changed folder sources every interval seconds.")
      .def(
          "stop_watcher", [](py::object self) { keeper(self).watcher().stop(); },
          "Tell the watcher to end; returns at once.")
      .def("_poll_watched_sources", &flow<&ck::Keeper::poll_watched_sources>,
           "One pass of the watcher over the watched folder sources.")
      .def("_watcher_loop", &watcher_loop, py::arg("generation"),
           "Body of the watcher thread.")
      .def_property(
          "_watcher_running", [](py::object self) { return keeper(self).watcher().running(); },
          [](py::object self, py::object on) { keeper(self).watcher().set_running(truth(on)); },
          "True while the watcher runs.")
      .def_property(
          "_watcher_interval", [](py::object self) { return state(self).interval; },
          [](py::object self, py::object interval) {
            State& s = state(self);
            // seconds_arg raises before either value changes, so a bad interval leaves both as
            // they were.
            s.keeper->watcher().set_interval(seconds_arg(interval));
            s.interval = interval;
          },
          "Seconds between the watcher's polls.");
  cls.def("add_chunks_in_batches", &add_chunks_in_batches, py::arg("source_name"),
          py::arg("source_type"), py::arg("source_path"),
          "add_chunks for records handed over in batches (ChunkBatches.add); close() records the "
          "source and rebuilds. The store's writes wait for it meanwhile.");
  py::class_<Batches>(m, "ChunkBatches",
                      "A batched add open on a store: add(records) writes each batch as it comes "
                      "(and indexes it while its ids are new to the store); close() records the "
                      "source and returns add_chunks's result. A context manager that closes.")
      .def("add", &add_batch, py::arg("records"), "Write one batch of chunk records.")
      .def("close", &close_batches,
           "Record the source, rebuild what the batches did not index, mark cached answers stale, "
           "save the manifest: {'chunks', 'files', 'index_time_ms'} (the same dict again later).")
      .def_property_readonly("closed", &batches_closed)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Batches& b, py::object type, py::object, py::object) {
        // A with block's exit closes the batch, using the error-aware close when an exception is
        // passing.
        return exit_batches(b, type);
      });
  define_memories(cls);
  define_annotations(cls);
  py::list patterns;
  for (const ck::AuthorityRule& r : ck::kAuthorityRules)
    patterns.append(py::make_tuple(stdlib("re").attr("compile")(r.pattern), r.category, r.weight));
  cls.attr("_AUTHORITY_PATTERNS") = patterns;
  // Taken after every def, so these are the class's final functions; own_lexical compares the
  // instance's methods against them.
  g_own_corpus_dict = py::object(cls.attr("_get_corpus_dict").attr("__func__")).release().ptr();
  g_own_background = py::object(cls.attr("_background_index").attr("__func__")).release().ptr();
}
