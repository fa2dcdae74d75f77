// vesk_retrieval._engine: Python face of the process-wide lexical engine (src/_engine/engine.h).
// The state tables (_idf, _postings_idx, _postings_tf, _doc_ids, _doc_titles, _doc_texts) are live
// views that read the engine at every use; clear() on any of them empties the whole index, and
// _indexed/_N are module properties (assigning False / 0 empties it too), so what callers see always
// agrees with what retrieve() uses.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "aux_arrays.h"
#include "common.h"
#include "src/_engine/engine.h"
#include "gil.h"

namespace py = pybind11;
using vesk::bind::str;
using vesk::bind::utf8;
using vesk::bind::without_gil;
using vesk::engine::Engine;

namespace {

// Every view and module function reaches the index through this one process-wide Engine. The views
// keep no index pointer of their own and look the engine up on each call, which is why they stay
// current after a reset or a rebuild.
Engine& engine() { return Engine::instance(); }

// How many items a rendering loop builds between two looks at the exit.
constexpr size_t kExitCheckEvery = 4096;

// Turns engine hits into the list of {'doc_id', 'score'} dicts that retrieve and keyword_search
// return. The engine has already ordered them best first, with ties going to the lower row, and
// that order is kept as given.
py::list hits_to_list(const std::vector<vesk::engine::Hit>& hits) {
  py::list out;
  for (const auto& h : hits) {
    py::dict d;
    d["doc_id"] = str(h.doc_id);
    d["score"] = h.score;
    out.append(std::move(d));
  }
  return out;
}

// Empties the index by swapping in a fresh, unbuilt Index inside the engine. Afterwards _indexed
// reads False, and _N and every view's len read 0. Every clear() method and the reset-value
// setters of _indexed and _N come here.
void reset_index() {
  without_gil([] { engine().reset(); });
}

// Reads one field of a corpus record: a dict takes the borrowed lookup, another mapping goes
// through __getitem__ with only KeyError treated as absent, and anything else is a TypeError. An
// absent or None field is '' when optional and a KeyError when required; e.g. {'text': 'abc'}
// gives '' for 'title', while {'title': 'x'} fails on 'text'.
std::string field_text(py::handle record, const char* key, bool required) {
  py::object value;
  if (PyDict_Check(record.ptr())) {
    // PyDict_GetItemString returns a borrowed reference or null without raising, so
    // reinterpret_borrow takes a reference of its own.
    PyObject* v = PyDict_GetItemString(record.ptr(), key);  // borrowed
    if (v) value = py::reinterpret_borrow<py::object>(v);
  } else if (py::hasattr(record, "__getitem__")) {
    try {
      value = record[py::str(key)];
    } catch (py::error_already_set& e) {
      // Any error other than a missing key, such as a TypeError raised by the mapping, propagates
      // unchanged.
      if (!e.matches(PyExc_KeyError)) throw;
    }
  } else {
    throw py::type_error("index_corpus: each record must be a mapping with 'title' and 'text'");
  }
  if (!value || value.is_none()) {
    if (required) throw py::key_error(std::string("index_corpus: record without '") + key + "'");
    return {};
  }
  // Non-str values such as bytes or numbers are refused, not converted.
  if (!PyUnicode_Check(value.ptr()))
    throw py::type_error(std::string("index_corpus: '") + key + "' must be str");
  return utf8(value);
}

// ---- views ----

enum class PostingsPart { kRows, kTfs };

// Read-only dict-like view of term -> BM25 IDF over live terms only (document frequency above
// zero). A term whose every row was replaced stays in the engine but is invisible here and not
// counted by len.
struct IdfView {
  size_t len() const { return engine().n_terms(); }
  bool contains(py::handle key) const {
    // Non-str keys are simply absent, so `5 in _idf` is False rather than an error.
    return PyUnicode_Check(key.ptr()) && engine().idf(utf8(key)).has_value();
  }
  py::object get(py::handle key, py::object dflt) const {
    if (!PyUnicode_Check(key.ptr())) return dflt;
    auto v = engine().idf(utf8(key));
    return v ? py::float_(*v) : dflt;
  }
  py::object getitem(py::handle key) const {
    // Ellipsis works as a sentinel because get returns either a float or the given default, so
    // only a miss yields it; that miss becomes a KeyError carrying the key's repr.
    py::object sentinel = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    py::object v = get(key, sentinel);
    if (v.is(sentinel)) throw py::key_error(py::repr(key).cast<std::string>());
    return v;
  }
  py::list keys() const {
    py::list out;
    for (const auto& t : engine().terms()) out.append(str(t));
    return out;
  }
  py::list values() const {
    py::list out;
    // Built from one idf_items call, so each value is paired with its term under one lock, in the
    // same term-id order keys() uses.
    for (const auto& [t, v] : engine().idf_items()) out.append(v);
    return out;
  }
  py::list items() const {
    py::list out;
    for (const auto& [t, v] : engine().idf_items()) out.append(py::make_tuple(str(t), v));
    return out;
  }
};

// Mapping view of term -> posting list, where part picks the rows (_postings_idx) or the term
// frequencies (_postings_tf) of each live term. Both come out in ascending row order, including
// rows replaced since the last full build.
struct PostingsView {
  PostingsPart part;
  size_t len() const { return engine().n_terms(); }
  bool contains(py::handle key) const {
    // Passing two null outputs makes postings a pure existence test that sorts nothing.
    return PyUnicode_Check(key.ptr()) && engine().postings(utf8(key), nullptr, nullptr);
  }
  py::object get(py::handle key, py::object dflt) const {
    if (!PyUnicode_Check(key.ptr())) return dflt;
    std::vector<int32_t> values;
    bool found = part == PostingsPart::kRows ? engine().postings(utf8(key), &values, nullptr)
                                             : engine().postings(utf8(key), nullptr, &values);
    if (!found) return dflt;
    return vesk::bind::result_array(values);
  }
  py::object getitem(py::handle key) const {
    py::object sentinel = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    py::object v = get(key, sentinel);
    if (v.is(sentinel)) throw py::key_error(py::repr(key).cast<std::string>());
    return v;
  }
  py::list keys() const { return IdfView{}.keys(); }
  py::list values() const {
    py::list out;
    // Each term is looked up again, so a term that stops being live between terms() and get comes
    // back as None.
    for (const auto& t : engine().terms()) out.append(get(str(t), py::none()));
    return out;
  }
  py::list items() const {
    py::list out;
    for (const auto& t : engine().terms()) {
      py::str k = str(t);
      out.append(py::make_tuple(k, get(k, py::none())));
    }
    return out;
  }
};

// Sequence view of one row column (ids, titles or texts). Each item is copied out of the engine as
// a new str at access time.
struct ColumnView {
  Engine::Column column;
  size_t len() const { return engine().n_docs(); }
  py::object getitem(py::handle index) const {
    if (PySlice_Check(index.ptr())) {
      py::list all = list();
      // A slice copies out the whole column and lets Python's list slicing handle bounds and step.
      return all[py::reinterpret_borrow<py::slice>(index)];
    }
    py::ssize_t i = py::cast<py::ssize_t>(py::reinterpret_borrow<py::object>(index));
    py::ssize_t n = static_cast<py::ssize_t>(len());
    // Negative indexes count from the end: with 3 rows, -1 becomes 2, while -4 becomes -1 and
    // fails below. An index at or past the end is caught by doc_field returning nothing.
    if (i < 0) i += n;
    if (i < 0) throw py::index_error("index out of range");
    auto v = engine().doc_field(column, static_cast<size_t>(i));
    if (!v) throw py::index_error("index out of range");
    return str(*v);
  }
  py::list list() const {
    py::list out;
    for (const auto& v : engine().doc_column(column)) out.append(str(v));
    return out;
  }
  bool contains(py::handle value) const {
    if (!PyUnicode_Check(value.ptr())) return false;
    // Doc ids are found through the engine's hash map; titles and texts by a linear scan over a
    // copy of the whole column.
    if (column == Engine::Column::kDocId) return engine().has_doc_id(utf8(value));
    std::string needle = utf8(value);
    for (const auto& v : engine().doc_column(column))
      if (v == needle) return true;
    return false;
  }
};

// The token rows of a snapshot, without a Python object per row or token until a row is asked
// for: row r comes back as a new list of str (one str per distinct token, shared by the rows).
// C++ readers (the wave build) take the table itself through the capsule of `_token_table`.
struct TokenRows {
  // The snapshot stays alive as long as any copy of this object, or any capsule made from it,
  // exists.
  std::shared_ptr<const vesk::engine::Snapshot> snap;
  // Per-stem str objects are built once, on the first row asked for. Every copy of the same
  // TokenRows shares them, so rows reuse one str per stem.
  std::shared_ptr<std::vector<py::object>> words = std::make_shared<std::vector<py::object>>();

  size_t len() const { return snap->tokens.rows(); }
  py::list row(size_t r) const {
    if (words->empty() && !snap->vocabulary.empty()) {
      words->reserve(snap->vocabulary.size());
      for (const auto& w : snap->vocabulary) words->push_back(str(w));
    }
    std::span<const uint32_t> ids = snap->tokens.row(r);
    py::list out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // Token ids index the snapshot's vocabulary. PyList_SET_ITEM steals a reference, hence the
      // INCREF so the cached str keeps its own.
      PyObject* w = (*words)[ids[i]].ptr();
      Py_INCREF(w);
      PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), w);
    }
    return out;
  }
  py::object getitem(py::handle index) const {
    if (PySlice_Check(index.ptr())) {
      py::ssize_t start, stop, step, count;
      // compute normalises the slice against len (clipping, negative steps) and yields the row
      // count. On failure a Python error is already set, and error_already_set carries it out.
      if (!py::reinterpret_borrow<py::slice>(index).compute(static_cast<py::ssize_t>(len()), &start,
                                                            &stop, &step, &count))
        throw py::error_already_set();
      py::list out(count);
      for (py::ssize_t i = 0; i < count; ++i, start += step)
        out[i] = row(static_cast<size_t>(start));
      return out;
    }
    py::ssize_t i = py::cast<py::ssize_t>(py::reinterpret_borrow<py::object>(index));
    py::ssize_t n = static_cast<py::ssize_t>(len());
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw py::index_error("row index out of range");
    return row(static_cast<size_t>(i));
  }
  py::capsule capsule() const {
    // The aliasing constructor shares ownership of the whole snapshot while pointing at its token
    // table, so a C++ reader holding the capsule keeps the snapshot alive. The capsule's
    // destructor deletes only this heap-held shared_ptr.
    auto* keep = new std::shared_ptr<const vesk::aux::TokenTable>(snap, &snap->tokens);
    return py::capsule(keep, vesk::aux::kTokenTableCapsule, [](void* p) {
      delete static_cast<std::shared_ptr<const vesk::aux::TokenTable>*>(p);
    });
  }
};

// Gives a view class the dict protocol. Iteration walks a list of keys taken when __iter__ is
// called, so index changes during a loop do not disturb it.
template <class View>
void bind_mapping(py::module_& m, const char* cls_name) {
  py::class_<View>(m, cls_name)
      .def("__len__", &View::len)
      .def("__bool__", [](const View& v) { return v.len() > 0; })
      .def("__contains__", &View::contains)
      .def("__getitem__", &View::getitem)
      .def("get", &View::get, py::arg("key"), py::arg("default") = py::none())
      .def("__iter__", [](const View& v) { return py::iter(v.keys()); })
      .def("keys", &View::keys)
      .def("values", &View::values)
      .def("items", &View::items)
      .def("clear", [](View&) { reset_index(); },
           "Empty the whole lexical index (every table of the engine).")
      .def("__repr__", [cls_name](const View& v) {
        return "<vesk_retrieval._engine." + std::string(cls_name) + ": " +
               std::to_string(v.len()) + " stems>";
      });
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  vesk::bind::set_self(m);
  // The core raises nothing of its own; running out of memory while indexing is MemoryError.
  vesk::bind::translate_errors([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory in the lexical engine");
    }
  });
  m.doc() = "Lexical BM25 and keyword engine: one index per process, shared by every caller.";
  // K1 and B are the BM25 constants the engine scores with: each term weighs idf * (K1 + 1) * tf /
  // (tf + K1 * (1 - B) + K1 * B * dl / avgdl).
  m.attr("K1") = vesk::engine::kK1;
  m.attr("B") = vesk::engine::kB;

  m.def(
      "index_corpus",
      [](py::handle corpus) {
        // Any object with items() is accepted; each item must unpack as a (doc_id, record) pair.
        if (!py::hasattr(corpus, "items"))
          throw py::type_error("index_corpus: corpus must be a mapping of doc_id to record");
        std::vector<vesk::engine::DocInput> docs;
        docs.reserve(py::len(corpus));
        for (py::handle item : corpus.attr("items")()) {
          py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
          if (!PyUnicode_Check(kv[0].ptr()))
            throw py::type_error("index_corpus: doc ids must be str");
          // All Python objects are read and converted to UTF-8 here, before the engine call; the
          // build itself works only on the moved C++ strings.
          docs.push_back({utf8(kv[0]), field_text(kv[1], "title", false),
                          field_text(kv[1], "text", true)});
        }
        // The engine builds a whole new index from the documents and swaps it in under its lock,
        // so queries see either the old index or the new one. A repeated doc id keeps the first
        // one's row with the last one's fields.
        without_gil([&] { engine().index_corpus(std::move(docs)); });
      },
      py::arg("corpus"),
      "Replace the whole index by the documents of a {doc_id: {'title', 'text'}} mapping; rows "
      "follow the mapping's order.");

  m.def(
      "add_to_index",
      [](const py::str& doc_id, const py::str& text, const py::str& title) {
        // An id already present is unlinked and relinked in its own row; a new id becomes the next
        // row. Either way the index's stamp is cleared.
        vesk::engine::DocInput doc{utf8(doc_id), utf8(title), utf8(text)};
        without_gil([&] { engine().add(std::move(doc)); });
      },
      py::arg("doc_id"), py::arg("text"), py::arg("title") = "",
      "Append one document (found at once); an id already indexed is replaced in its row.");

  m.def(
      "retrieve",
      [](const py::str& query, py::handle top_k) {
        std::string q = utf8(query);
        long k = vesk::bind::count_arg(top_k);
        // The engine returns nothing for k <= 0, or for a query with no indexed non-stop stems.
        return hits_to_list(without_gil([&] { return engine().retrieve(q, k); }));
      },
      py::arg("query"), py::arg("top_k") = 10,
      "BM25 ranking: a list of {'doc_id', 'score'}, best first, at most top_k long.");

  m.def(
      "keyword_search",
      [](const py::str& query, py::handle limit) {
        std::string q = utf8(query);
        long k = vesk::bind::count_arg(limit);
        // Each matched stem adds 1 + idf / (1 + total query idf), so more distinct stems always
        // wins. With stems of idf 2 and 1, a row holding both scores 1.5 + 1.25 = 2.75, and a row
        // holding only the first scores 1.5.
        return hits_to_list(without_gil([&] { return engine().keyword_search(q, k); }));
      },
      py::arg("query"), py::arg("limit") = 10,
      "Keyword match: rows ranked by distinct query stems held, then by their summed IDF.");

  m.def(
      "_tokenize",
      [](const py::str& text) {
        std::string t = utf8(text);
        std::vector<std::string> tokens = without_gil([&] {
          // One tokenizer per thread, so its stem cache survives between calls and is never shared
          // across threads. Stop stems are not removed here, unlike in indexing and queries.
          thread_local vesk::engine::Tokenizer tok;
          return tok.tokenize(t);
        });
        py::list out;
        for (const auto& s : tokens) out.append(str(s));
        return out;
      },
      py::arg("text"), "The lower-cased Snowball stems of text, in order, repeats kept.");

  // The stop list's stems, sorted and deduplicated by the engine, exposed as an immutable set.
  m.attr("_STOP") = vesk::bind::frozenset_of(vesk::engine::stop_stems());

  py::module_ abc = py::module_::import("collections.abc");
  bind_mapping<IdfView>(m, "_IdfView");
  bind_mapping<PostingsView>(m, "_PostingsView");
  py::class_<ColumnView>(m, "_ColumnView")
      .def("__len__", &ColumnView::len)
      .def("__bool__", [](const ColumnView& v) { return v.len() > 0; })
      .def("__getitem__", &ColumnView::getitem)
      .def("__iter__", [](const ColumnView& v) { return py::iter(v.list()); })
      .def("__contains__", &ColumnView::contains)
      .def("clear", [](ColumnView&) { reset_index(); },
           "Empty the whole lexical index (every table of the engine).")
      .def("__repr__", [](const ColumnView& v) {
        return "<vesk_retrieval._engine._ColumnView: " + std::to_string(v.len()) + " rows>";
      });

  // register makes isinstance checks against Mapping and Sequence pass without adding the abc
  // mixin methods. The views bind the methods they need themselves.
  abc.attr("Mapping").attr("register")(m.attr("_IdfView"));
  abc.attr("Mapping").attr("register")(m.attr("_PostingsView"));
  abc.attr("Sequence").attr("register")(m.attr("_ColumnView"));

  // Each view is a stateless handle: PostingsView and ColumnView hold only which part or column
  // they show. So these module attributes never go stale.
  m.attr("_idf") = IdfView{};
  m.attr("_postings_idx") = PostingsView{PostingsPart::kRows};
  m.attr("_postings_tf") = PostingsView{PostingsPart::kTfs};
  m.attr("_doc_ids") = ColumnView{Engine::Column::kDocId};
  m.attr("_doc_titles") = ColumnView{Engine::Column::kTitle};
  m.attr("_doc_texts") = ColumnView{Engine::Column::kText};
  m.def("_doc_lengths", [] {
    vesk::bind::PythonOnTop on_top;  // numpy's cast may let the GIL go with the arrays on these frames
    std::vector<uint32_t> lens = engine().doc_lengths();
    // The engine's uint32 lengths are wrapped and then converted to an int32 array.
    return py::array_t<int32_t>(py::array_t<uint32_t>(static_cast<py::ssize_t>(lens.size()), lens.data()));
  }, "Indexed (non-stop) token count of every row, as int32.");

  py::class_<TokenRows>(m, "_TokenRows")
      .def("__len__", &TokenRows::len)
      .def("__getitem__", &TokenRows::getitem)
      .def("__iter__", [](py::object self) {
        return py::iter(py::module_::import("builtins").attr("map")(
            self.attr("__getitem__"), py::module_::import("builtins").attr("range")(py::len(self))));
      })
      .def_property_readonly("_token_table", &TokenRows::capsule,
                             "The rows as a C++ token table, for the auxiliary index builds.")
      .def("__repr__", [](const TokenRows& r) {
        return "<vesk_retrieval._engine._TokenRows: " + std::to_string(r.len()) + " rows>";
      });
  abc.attr("Sequence").attr("register")(m.attr("_TokenRows"));

  m.def(
      "_aux_snapshot",
      [] {
        // The rendering below holds Python objects on these frames while numpy may let the GIL go
        // (its casts): the exit waits for it, and it gives up once the exit begins.
        vesk::bind::PythonOnTop on_top;
        // The snapshot is taken in one engine call under its shared lock, so every table below
        // belongs to the same index, whatever changes afterwards.
        std::shared_ptr<const vesk::engine::Snapshot> snap =
            without_gil([] { return engine().snapshot(); });
        // Postings as read-only views into the snapshot, which the capsule keeps alive.
        py::capsule owner(new std::shared_ptr<const vesk::engine::Snapshot>(snap),
                          [](void* p) { delete static_cast<std::shared_ptr<const vesk::engine::Snapshot>*>(p); });
        // Each posting slice becomes a numpy array over the snapshot's buffer with the capsule as
        // its base, so nothing is copied. Clearing the writeable flag keeps Python from altering
        // data that all these arrays share.
        auto view = [&](const auto* data, size_t from, size_t to) {
          using T = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
          py::array_t<T> a(static_cast<py::ssize_t>(to - from), data + from, owner);
          py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
          return a;
        };
        py::dict idf, rows, tfs;
        for (size_t t = 0; t < snap->terms.size(); ++t) {
          // The checkpoint runs on the first term and then every kExitCheckEvery terms (0, 4096,
          // 8192, ...), keeping the exit check cheap on large vocabularies.
          if (t % kExitCheckEvery == 0) on_top.checkpoint();
          py::str term = str(snap->terms[t]);
          idf[term] = snap->idf[t];
          // post_off gives each live term its slice [post_off[t], post_off[t+1]) of the rows and
          // tfs buffers, rows ascending. Snapshot tfs are float, so the postings_tf arrays are
          // float32.
          rows[term] = view(snap->post_rows.get(), snap->post_off[t], snap->post_off[t + 1]);
          tfs[term] = view(snap->post_tfs.get(), snap->post_off[t], snap->post_off[t + 1]);
        }
        py::list doc_ids;
        for (size_t r = 0; r < snap->doc_ids.size(); ++r) {
          if (r % kExitCheckEvery == 0) on_top.checkpoint();
          doc_ids.append(str(snap->doc_ids[r]));
        }
        py::dict out;
        out["doc_ids"] = std::move(doc_ids);
        out["doc_tokens"] = TokenRows{snap};
        out["doc_len"] = py::array_t<float>(py::array_t<uint32_t>(static_cast<py::ssize_t>(snap->doc_len.size()), snap->doc_len.data()));
        out["idf"] = std::move(idf);
        out["postings_idx"] = std::move(rows);
        out["postings_tf"] = std::move(tfs);
        // n_docs is taken from doc_len's size, which has one entry per row like doc_ids.
        out["n_docs"] = snap->doc_len.size();
        return out;
      },
      "One consistent reading for the auxiliary indexes: {'doc_ids' (by row), 'doc_tokens' (a "
      "read-only sequence whose row r is the list of row r's stems in text order), 'doc_len' "
      "(float32), 'idf', 'postings_idx' (int32), 'postings_tf' (float32), 'n_docs'}, all of the "
      "same index.");

  // _indexed and _N are properties of the module's class, so reading them is always current and
  // assigning the reset values empties the index in place.
  py::object builtins = py::module_::import("builtins");
  // A property only works on a class, so _indexed and _N live on a ModuleType subclass that the
  // module is switched to at the end.
  py::object property = builtins.attr("property");
  py::dict ns;
  ns["__module__"] = vesk::bind::self_attr("__name__");
  ns["_indexed"] = property(
      py::cpp_function([](py::handle) { return engine().indexed(); }),
      py::cpp_function([](py::handle, py::handle value) {
        // A falsy value empties the index. A truthy value is accepted only when the index is
        // already built, and then nothing changes.
        bool v = py::bool_(py::reinterpret_borrow<py::object>(value));
        if (!v) reset_index();
        else if (!engine().indexed())
          throw py::value_error("_indexed can only become true by index_corpus or add_to_index");
      }));
  ns["_N"] = property(
      py::cpp_function([](py::handle) { return engine().n_docs(); }),
      py::cpp_function([](py::handle, py::handle value) {
        // 0 empties the index, assigning the current count leaves it untouched, and any other
        // value is a ValueError.
        long v = py::cast<long>(value);
        if (v == 0) reset_index();
        else if (static_cast<size_t>(v) != engine().n_docs())
          throw py::value_error("_N follows the index; only 0 (empty it) can be assigned");
      }));
  py::object module_type = py::module_::import("types").attr("ModuleType");
  py::object cls = builtins.attr("type")("_EngineModule", py::make_tuple(module_type), ns);
  // Assigning __class__ is allowed because the new type derives from ModuleType; the module keeps
  // its own dict and only gains the properties.
  m.attr("__class__") = cls;
}
