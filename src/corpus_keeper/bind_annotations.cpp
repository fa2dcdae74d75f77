// CorpusKeeper's citations, source authority and project settings (annotations.h,
// project_config.h): records to rows and back, and AES-256-GCM from the `cryptography` package
// for the language-model record's API key.
#include "bind_parts.h"
#include "src/corpus_keeper/project_config.h"

namespace vesk::corpus_keeper::binding {

namespace {

// ---- citations, authority and project settings ----

// Paths of a batch look-up (any iterable); none or an empty one gives none.
std::optional<std::vector<ck::Value>> paths_arg(py::handle paths) {
  // When the argument is None or empty (e.g. `[]`), the result is nullopt, so callers return an
  // empty dict without querying the store. Otherwise each item is converted with stored_path, the
  // same way paths are stored.
  if (paths.is_none() || !truth(paths)) return std::nullopt;
  std::vector<ck::Value> out;
  for (py::handle p : paths) out.push_back(stored_path(p));
  return out;
}

// Reads nine consecutive columns starting at `from`. get_citation passes 0 because its row holds
// only metadata. The batch look-up passes 1 because column 0 of its rows is the path. booktitle
// and raw_bibtex are taken by store_citations but never read back here.
py::dict citation_meta(const ck::Row& r, size_t from) {
  return py::dict("author"_a = to_py(r[from]), "author_short"_a = to_py(r[from + 1]),
                  "year"_a = to_py(r[from + 2]), "title"_a = to_py(r[from + 3]),
                  "doi"_a = to_py(r[from + 4]), "arxiv_id"_a = to_py(r[from + 5]),
                  "journal"_a = to_py(r[from + 6]), "pages"_a = to_py(r[from + 7]),
                  "bibtex_key"_a = to_py(r[from + 8]));
}

void store_citations(py::object self, py::object citations) {
  // A None or empty map writes nothing and never takes the database lock.
  if (citations.is_none() || !truth(citations)) return;
  py::object author_short = py::module_::import("vesk_retrieval.citations").attr("author_short");
  // Ellipsis is the sentinel that tells a missing key apart from a key holding None. A missing key
  // leaves present=false. A present but falsy value, such as "" or None, gives present=true and
  // filled=false.
  py::object missing = py::reinterpret_borrow<py::object>(Py_Ellipsis);
  auto field = [&](py::handle rec, const char* key) {
    ck::Field f;
    py::object v = rec.attr("get")(key, missing);
    if (v.is(missing)) return f;
    f.present = true;
    f.filled = truth(v);
    f.value = to_value(v);
    return f;
  };
  std::vector<ck::Params> rows;
  for (py::handle pair : citations.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
    py::handle rec = kv[1];
    // Eleven fields in CitationRecord's order. The bibtex key is read from the record's "key"
    // entry.
    ck::CitationRecord r{field(rec, "author"),   field(rec, "author_short"), field(rec, "year"),
                         field(rec, "title"),    field(rec, "doi"),          field(rec, "arxiv_id"),
                         field(rec, "journal"),  field(rec, "booktitle"),    field(rec, "pages"),
                         field(rec, "key"),      field(rec, "raw_bibtex")};
    rows.push_back(ck::citation_row(stored_path(kv[0]), r, [&](const ck::Value& author) {
      return to_value(author_short(to_py(author)));
    }));
  }
  // Every row is built while the GIL is held. The store and guard are fetched from self before the
  // GIL is released, and only then does the write run under self._db_lock.
  ck::Store& store = core(self);
  ck::Guarded guarded = db_guard(self);
  without_gil([&] { ck::put_citations(store, guarded, rows); });
}

py::object get_citation(py::object self, py::object source_file) {
  // A plain read, with no db_guard. It returns None when the path has no row.
  std::optional<ck::Row> row = ck::citation(core(self), stored_path(source_file));
  if (!row) return py::none();
  return citation_meta(*row, 0);
}

py::dict get_citations_batch(py::object self, py::object source_files) {
  py::dict out;
  std::optional<std::vector<ck::Value>> paths = paths_arg(source_files);
  if (!paths) return out;
  for (const ck::Row& r : ck::citations_batch(core(self), *paths))
    out[path_of(r[0])] = citation_meta(r, 1);
  return out;
}

py::tuple classify_source(py::object self, py::object source_file) {
  py::str path = vesk::bind::path_arg(source_file, "source_file");
  // Classification uses only the path text and never touches the store.
  ck::Authority a = ck::classify_source(utf8(vesk::bind::without_surrogates(path)));
  return py::make_tuple(str(a.category), a.weight);
}

// An authority pair unpacked as `category, weight = value` would, with its errors.
py::tuple authority_pair(py::handle value) {
  // Calling builtins.tuple accepts any iterable, and a non-iterable raises TypeError, as unpacking
  // would. For example, ("a",) raises "not enough values to unpack (expected 2, got 1)".
  py::tuple both = py::tuple(py::module_::import("builtins").attr("tuple")(value));
  if (both.size() != 2)
    throw py::value_error(both.size() > 2 ? "too many values to unpack (expected 2)"
                                          : "not enough values to unpack (expected 2, got " +
                                                std::to_string(both.size()) + ")");
  return both;
}

// The class's own classify_source, as defined (held for the process's life): while an instance
// has it, automatic classification runs without the interpreter.
PyObject* g_own_classify = nullptr;

// The instance's classify_source when it is not the class's own (a subclass's, or one set on the
// instance), called with the GIL for each path; none otherwise. self outlives the call.
ck::Classifier replaced_classifier(py::handle self) {
  py::object method = self.attr("classify_source");
  if (py::getattr(method, "__func__", py::none()).is(py::handle(g_own_classify))) return nullptr;
  // self is captured as a borrowed handle, with no reference taken.
  return [self](const std::string& path) {
    return with_gil([&] {
      // The attribute is looked up again on every call. The path is given as text, and a result
      // that is not a pair raises the same ValueError that unpacking would.
      py::tuple both = authority_pair(self.attr("classify_source")(vesk::bind::fs_text(path)));
      // The weight must convert to a float; otherwise pybind11 raises a cast error.
      return ck::Authority{utf8(both[0]), py::cast<double>(both[1])};
    });
  };
}

void set_authority_bulk(py::object self, py::object classifications) {
  if (classifications.is_none() || !truth(classifications)) return;
  std::vector<ck::Params> rows;
  for (py::handle pair : classifications.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
    // Unpacked before anything is written.
    py::tuple both = authority_pair(kv[1]);
    rows.push_back({stored_path(kv[0]), to_value(both[1]), to_value(both[0])});
  }
  ck::Store& store = core(self);
  ck::Guarded guarded = db_guard(self);
  without_gil([&] { ck::set_authority_bulk(store, guarded, rows); });
}

py::dict get_authority_batch(py::object self, py::object source_files) {
  py::dict out;
  std::optional<std::vector<ck::Value>> paths = paths_arg(source_files);
  if (!paths) return out;
  // keyed as the stored rows come back: a path (bytes, os.PathLike) as its str
  for (py::handle p : source_files) {
    // A path is normalised to str so that it matches the keys path_of gives for stored rows. Any
    // other value is used as given.
    py::object key = is_path(p) ? py::object(vesk::bind::path_arg(p, "source_files item"))
                                : py::reinterpret_borrow<py::object>(p);
    // Every requested path starts at the neutral weight. A duplicate keeps a single key.
    if (!out.contains(key)) out[key] = ck::kNeutralWeight;
  }
  // Applied after the defaults, so stored weights overwrite them while paths without a row keep
  // the neutral weight.
  for (const ck::Row& r : ck::authority_batch(core(self), *paths)) out[path_of(r[0])] = to_py(r[1]);
  return out;
}

py::dict get_authority_summary(py::object self) {
  py::dict out;
  for (const ck::SummaryEntry& e : ck::authority_summary(core(self))) {
    py::list examples;
    for (const std::string& x : e.examples) examples.append(str(x));
    // One entry per category, with its example names converted to a list of str.
    out[str(e.category)] =
        py::dict("count"_a = e.count, "weight"_a = to_py(e.weight), "examples"_a = examples);
  }
  return out;
}

// AES-256-GCM from the `cryptography` package.
class PyAead final : public ck::Aead {
 public:
  std::string seal(const std::string& key, const std::string& nonce, const std::string& plain,
                   const std::string& aad) override {
    // seal and open can be called from core code that runs without the GIL, so each one takes the
    // GIL itself. AESGCM.encrypt returns the ciphertext with its tag appended.
    return with_gil([&] {
      return std::string(py::bytes(cipher(key).attr("encrypt")(py::bytes(nonce), py::bytes(plain),
                                                               py::bytes(aad))));
    });
  }
  std::optional<std::string> open(const std::string& key, const std::string& nonce,
                                  const std::string& sealed, const std::string& aad) override {
    return with_gil([&]() -> std::optional<std::string> {
      try {
        return std::string(py::bytes(cipher(key).attr("decrypt")(
            py::bytes(nonce), py::bytes(sealed), py::bytes(aad))));
      } catch (py::error_already_set& e) {
        // Only InvalidTag becomes nullopt; this is what a wrong key, nonce or aad, or altered
        // data, produces. Any other Python error propagates.
        if (!e.matches(py::module_::import("cryptography.exceptions").attr("InvalidTag"))) throw;
        return std::nullopt;
      }
    });
  }

 private:
  static py::object cipher(const std::string& key) {
    // A new AESGCM object is made per call. The library rejects a key that is not 16, 24 or 32
    // bytes long.
    return py::module_::import("cryptography.hazmat.primitives.ciphers.aead")
        .attr("AESGCM")(py::bytes(key));
  }
};

// The record with a non-empty api_key replaced by its protected form; others unchanged.
py::object protect_record(py::object record) {
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  // A value that is not a Mapping is returned unchanged, as the same object.
  if (!py::isinstance(record, mapping)) return record;
  py::object key = record.attr("get")("api_key", py::none());
  // A falsy key, such as None or "", is left as it is.
  if (!truth(key)) return record;
  if (PyUnicode_Check(key.ptr()) && ck::is_protected(utf8(key))) return record;
  // A new dict: the caller's record keeps its key.
  py::object copy = stdlib("builtins").attr("dict")(record);
  PyAead aead;
  copy["api_key"] = str(ck::protect(aead, utf8(stdlib("json").attr("dumps")(key))));
  return copy;
}

void set_config(py::object self, py::object key, py::object value) {
  ck::Store& store = core(self);
  ck::Guarded guarded = db_guard(self);
  ck::Value k = to_value(key), v = to_value(value);
  // The key and value are converted while the GIL is held; the write then runs without it, under
  // the lock.
  without_gil([&] { ck::set_config_value(store, guarded, k, v); });
}

py::object get_config(py::object self, py::object key, py::object dflt) {
  // A plain read. dflt is returned only when no value is stored.
  std::optional<ck::Value> v = ck::config_value(core(self), to_value(key));
  return v ? to_py(*v) : dflt;
}

void set_llm_config(py::object self, py::object config) {
  py::object json = stdlib("json");
  json.attr("dumps")(config);  // a record JSON cannot hold fails before anything else
  // The record is stored as JSON text under "llm_config", with any key already sealed by
  // protect_record.
  set_config(self, py::str("llm_config"), json.attr("dumps")(protect_record(config)));
}

py::object get_llm_config(py::object self) {
  py::object text = get_config(self, py::str("llm_config"), py::none());
  // None means no language-model record was ever stored.
  if (text.is_none()) return text;
  py::object json = stdlib("json");
  py::object record;
  try {
    record = json.attr("loads")(text);
  } catch (py::error_already_set& e) {
    // A stored value that is not valid JSON text (JSONDecodeError), or that is not a str or bytes,
    // such as a number set through set_project_config (TypeError), reads back as None.
    if (!e.matches(json.attr("JSONDecodeError")) && !e.matches(PyExc_TypeError)) throw;
    return py::none();
  }
  // Only a dict can hold a sealed key; any other JSON value, such as a list, is returned as it is.
  if (!PyDict_Check(record.ptr())) return record;
  py::object key = get_or(record, "api_key", py::none());
  // A key stored in the clear, or one that is not a str, is returned unchanged.
  if (!PyUnicode_Check(key.ptr()) || !ck::is_protected(utf8(key))) return record;
  PyAead aead;
  std::optional<std::string> plain = ck::unprotect(aead, utf8(key));
  if (plain)
    record["api_key"] = json.attr("loads")(str(*plain));
  else
    record.attr("pop")("api_key");  // sealed under a secret that is gone: no key to give
  return record;
}

void set_project_config(py::object self, py::object key, py::object value) {
  // Only the text form of "llm_config" is inspected here. A dict value, or any other key, is
  // stored directly.
  if (PyUnicode_Check(key.ptr()) && utf8(key) == "llm_config" && PyUnicode_Check(value.ptr())) {
    // A record given as text is kept as given unless it holds a key in the clear.
    py::object json = stdlib("json");
    try {
      py::object record = json.attr("loads")(value);
      py::object safe = protect_record(record);
      // The text is rewritten only when a key was sealed, so text with nothing to seal keeps its
      // exact formatting.
      if (!safe.is(record)) value = json.attr("dumps")(safe);
    } catch (py::error_already_set& e) {
      // Text that is not JSON is stored as given. Any other error, such as one from sealing,
      // propagates.
      if (!e.matches(json.attr("JSONDecodeError"))) throw;
    }
  }
  set_config(self, key, value);
}

}  // namespace

void define_annotations(Class& cls) {
  cls.def("store_citations", &store_citations, py::arg("citations"),
           "Store one citation row per source path of a citation map.")
      .def("get_citation", &get_citation, py::arg("source_file"),
           "The citation metadata of a source path, or None.")
      .def("get_citations_batch", &get_citations_batch, py::arg("source_files"),
           "The citation metadata of the stored paths among source_files.")
      .def("classify_source", &classify_source, py::arg("source_file"),
           "(category, weight) of a path from its file and folder names.")
      .def(
          "set_authority",
          [](py::object self, py::object source_file, py::object weight, py::object category) {
            ck::Params row = {stored_path(source_file), to_value(weight), to_value(category)};
            ck::Store& store = core(self);
            ck::Guarded guarded = db_guard(self);
            without_gil([&] { ck::set_authority(store, guarded, row); });
          },
          py::arg("source_file"), py::arg("weight"), py::arg("category"),
          "Set a path's authority weight and category.")
      .def("set_authority_bulk", &set_authority_bulk, py::arg("classifications"),
           "Set {path: (category, weight)} in one statement.")
      .def(
          "auto_classify_all",
          [](py::object self) {
            ck::Store& store = core(self);
            ck::Guarded guarded = db_guard(self);
            // Resolved while the GIL is still held, because it reads attributes of self.
            ck::Classifier classify = replaced_classifier(self);
            auto counts =
                without_gil([&] { return ck::auto_classify_all(store, guarded, classify); });
            py::dict out;
            for (const auto& [category, n] : counts) out[str(category)] = n;
            return out;
          },
          "Classify every chunk path without an authority row; counts per category.")
      .def(
          "get_authority",
          [](py::object self, py::object source_file) {
            std::optional<ck::Value> w = ck::authority(core(self), stored_path(source_file));
            // When no row exists, the result is ck::kNeutralWeight as a Python float.
            return w ? to_py(*w) : py::float_(ck::kNeutralWeight);
          },
          py::arg("source_file"), "A path's authority weight (1.0 without a row).")
      .def("get_authority_batch", &get_authority_batch, py::arg("source_files"),
           "Every requested path with its weight (1.0 without a row).")
      .def("get_authority_summary", &get_authority_summary,
           "Per category: count, weight and up to three example file names.")
      .def(
          "get_project_instructions",
          [](py::object self) { return get_config(self, py::str("instructions"), py::str("")); },
          "The project instructions, or ''.")
      .def(
          "set_project_instructions",
          [](py::object self, py::object text) { set_config(self, py::str("instructions"), text); },
          py::arg("text"), "Store the project instructions.")
      .def("get_llm_config", &get_llm_config, "The language-model settings record, or None.")
      .def("set_llm_config", &set_llm_config, py::arg("config"),
           "Store the language-model settings (the API key sealed, never in the clear).")
      .def("get_project_config", &get_config, py::arg("key"), py::arg("default") = py::none(), "A stored setting, or default.")
      .def("set_project_config", &set_project_config, py::arg("key"), py::arg("value"),
           "Store a setting.");
  g_own_classify = py::object(cls.attr("classify_source").attr("__func__")).release().ptr();
}

}  // namespace vesk::corpus_keeper::binding
