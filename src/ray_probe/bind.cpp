// vesk_retrieval.ray_probe: the Python face of the multi-ray retrieval engine (`RayProbe`).
// Converts records and arrays, and reaches the lexical engine through the module attribute `_rt`,
// looked up at every call: the package's own engine directly, anything else through Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>

#include "common.h"
#include "gil.h"
#include "src/ray_probe/ray_probe.h"

namespace py = pybind11;
namespace rp = vesk::ray_probe;
using namespace pybind11::literals;
using vesk::bind::PythonOnTop;
using vesk::bind::with_gil;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::text_arg;
using vesk::bind::truth;
using vesk::bind::utf8;
using vesk::bind::without_gil;

namespace {

// The engine module and the attributes read of it, as loaded (held for the process's life): while
// `_rt` still shows them all, its C++ is reached directly.
struct EngineFace {
  // Holds a strong reference taken at module import, never released, so the pointer stays valid
  // for identity comparisons.
  PyObject* module;
  // Strong references to the engine's attributes, in the order of kEngineAttrs; slot i is compared
  // against kEngineAttrs[i].
  PyObject* attrs[5];
};
// Stays zero until module init fills it, and only module init writes it.
EngineFace g_engine{};
// The class's own build_index, as loaded: saved anchors stand in for a build only while that is
// the build_index an instance would run.
PyObject* g_own_build_index = nullptr;
// The order here fixes the meaning of each g_engine.attrs slot.
constexpr const char* kEngineAttrs[5] = {"_idf", "_tokenize", "_STOP", "retrieve",
                                         "keyword_search"};

bool is_own_engine(py::handle rt) {
  if (rt.ptr() != g_engine.module) return false;
  for (int i = 0; i < 5; ++i)
    if (py::object(rt.attr(kEngineAttrs[i])).ptr() != g_engine.attrs[i]) return false;
  return true;
}

// Each hit must support ["doc_id"] and ["score"]; a score passes through float(), so ints or any
// object with __float__ work. A missing key raises the Python error. List order is kept.
std::vector<rp::Hit> hits_of(py::handle list) {
  std::vector<rp::Hit> out;
  for (py::handle hit : list)
    out.push_back({utf8(hit["doc_id"]), py::float_(hit["score"]).cast<double>()});
  return out;
}

// Any other `_rt`: its attributes, read at each use; may be called without the GIL.
class PyLexicon final : public rp::Lexicon {
 public:
  explicit PyLexicon(py::object rt) : rt_(std::move(rt)) {}
  // rt_ can be destroyed after the core returns from a GIL-free region, hence the GilRef wrapper.
  ~PyLexicon() override { vesk::bind::GilRef drop(std::move(rt_)); }  // dropped on any thread
  // Every override below acquires the GIL itself, because the core calls the lexicon while the
  // binding has released it. Each attribute is looked up again on every call.
  bool idf_empty() override {
    return with_gil([&] { return !truth(rt_.attr("_idf")); });
  }
  std::vector<std::pair<std::string, double>> idf_items() override {
    return with_gil([&] {
      std::vector<std::pair<std::string, double>> out;
      // Expects `_idf.items()` to yield 2-tuples (key, number); each value is converted with
      // float().
      for (py::handle kv : rt_.attr("_idf").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
        out.emplace_back(utf8(pair[0]), py::float_(pair[1]).cast<double>());
      }
      return out;
    });
  }
  std::optional<double> idf(const std::string& stem) override {
    return with_gil([&]() -> std::optional<double> {
      // A stem missing from `_idf` comes back as None and maps to nullopt, which the core's
      // retrieve replaces with 1.0.
      py::object v = rt_.attr("_idf").attr("get")(str(stem));
      if (v.is_none()) return std::nullopt;
      return py::float_(v).cast<double>();
    });
  }
  std::vector<std::string> tokenize(const std::string& text) override {
    return with_gil([&] {
      std::vector<std::string> out;
      for (py::handle t : rt_.attr("_tokenize")(str(text))) out.push_back(utf8(t));
      return out;
    });
  }
  bool is_stop(const std::string& stem) override {
    return with_gil([&] {
      // Uses the `in` protocol, so `_STOP` may be any container. A result of -1 means Python
      // raised, and that error is rethrown.
      int r = PySequence_Contains(py::object(rt_.attr("_STOP")).ptr(), str(stem).ptr());
      if (r < 0) throw py::error_already_set();
      return r == 1;
    });
  }
  // top_k is passed by keyword, so the Python retrieve must accept a `top_k` keyword.
  std::vector<rp::Hit> retrieve(const std::string& query, long top_k) override {
    return with_gil([&] { return hits_of(rt_.attr("retrieve")(str(query), "top_k"_a = top_k)); });
  }
  std::vector<rp::Hit> keyword_search(const std::string& query, long limit) override {
    return with_gil([&] {
      return hits_of(rt_.attr("keyword_search")(str(query), "limit"_a = limit));
    });
  }

 private:
  py::object rt_;
};

// `_rt` is read anew on every call, so assigning a new module attribute takes effect at the next
// build or query. Only the identical engine gets the C++ lexicon, which needs no GIL.
std::unique_ptr<rp::Lexicon> lexicon() {
  py::object rt = self_attr("_rt");
  if (is_own_engine(rt)) return rp::engine_lexicon();
  return std::make_unique<PyLexicon>(std::move(rt));
}

// The instance: the core, and the constructor's settings as plain attributes read at each use.
struct Probe {
  rp::RayProbe core;
  // Stored as the Python objects given; they are converted only in build_index, _restore_anchors
  // and retrieve, so bad values raise there rather than at construction.
  py::object anchors_per_doc, min_idf, weights;
};

// Behaves like Python's `a, b, c = w`: any iterable is accepted, with the same ValueError texts.
// For example (0.3, 0.5) raises "expected 3, got 2". The values are, in order, the proximity, BM25
// and keyword weights.
std::array<double, 3> weights_of(py::handle w) {
  // PySequence_List returns a new reference or null on error; steal takes ownership, and null is
  // turned into the pending Python error.
  py::list items = py::reinterpret_steal<py::list>(PySequence_List(w.ptr()));
  if (!items) throw py::error_already_set();
  if (items.size() < 3)
    throw py::value_error("not enough values to unpack (expected 3, got " +
                          std::to_string(items.size()) + ")");
  if (items.size() > 3) throw py::value_error("too many values to unpack (expected 3)");
  return {py::float_(items[0]).cast<double>(), py::float_(items[1]).cast<double>(),
          py::float_(items[2]).cast<double>()};
}

// Shape of the `last_query` entry: timings, ray consensus counts, each signal's share in percent,
// and candidate counts per signal.
py::dict last_query_dict(const rp::LastQuery& q) {
  return py::dict("bvh_ms"_a = q.bvh_ms, "bm25_ms"_a = q.bm25_ms, "keyword_ms"_a = q.keyword_ms,
                  "fusion_ms"_a = q.fusion_ms, "total_ms"_a = q.total_ms,
                  "ray_consensus"_a = py::dict("three"_a = q.consensus.three,
                                               "two"_a = q.consensus.two,
                                               "one"_a = q.consensus.one),
                  "signal_contributions"_a = py::dict("bvh_pct"_a = q.bvh_pct,
                                                      "bm25_pct"_a = q.bm25_pct,
                                                      "keyword_pct"_a = q.keyword_pct),
                  "candidates"_a = py::dict("bvh"_a = q.cand_bvh, "bm25"_a = q.cand_bm25,
                                            "keyword"_a = q.cand_keyword,
                                            "fused"_a = q.cand_fused));
}

py::object or_none(const std::optional<rp::LastQuery>& q) {
  return q ? py::object(last_query_dict(*q)) : py::none();
}

// Before any build, attribute access fails with AttributeError, the same error Python gives for an
// unset attribute, so hasattr() reports False.
std::shared_ptr<const rp::Tables> built(const Probe& p, const char* name) {
  auto t = p.core.tables();
  if (!t) throw py::attribute_error(std::string("'RayProbe' object has no attribute '") + name + "'");
  return t;
}

// Builds a fresh NumPy array with one row per anchor: shape (n,) when width is 1, otherwise (n,
// width). For example, 5 anchors at width 3 give shape (5, 3), with element (i, j) at flat index
// i*3+j. Before a build it returns None rather than raising.
template <class T, class F>
py::object column(const Probe& p, size_t width, F&& value) {
  auto t = p.core.tables();
  if (!t) return py::none();
  size_t n = t->n_anchors();
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
  if (width > 1) shape.push_back(static_cast<py::ssize_t>(width));
  // A new array_t is C-contiguous, which the flat indexing below relies on.
  py::array_t<T> a(shape);
  T* out = a.mutable_data();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < width; ++j) out[i * width + j] = value(*t, i, j);
  return a;
}

py::array_t<float> pos_array(const std::array<float, 3>& p) {
  py::array_t<float> a(3);
  std::copy(p.begin(), p.end(), a.mutable_data());
  return a;
}

}  // namespace

PYBIND11_MODULE(ray_probe, m) {
  vesk::bind::set_self(m);
  m.doc() = "Multi-ray retrieval: anchor proximity fused with the lexical engine's rankings.";
  // If the engine module fails to import, this module fails to import too.
  py::module_ engine = py::module_::import("vesk_retrieval._engine");
  m.attr("_rt") = engine;
  // inc_ref keeps the module alive for the process, so the stored pointer cannot be reused by
  // another object.
  g_engine.module = engine.inc_ref().ptr();
  // release() hands each new reference to g_engine without a matching decref.
  for (int i = 0; i < 5; ++i) g_engine.attrs[i] = py::object(engine.attr(kEngineAttrs[i])).release().ptr();

  // dynamic_attr gives instances a __dict__, which _restore_anchors inspects for an instance-level
  // build_index.
  py::class_<Probe> cls(m, "RayProbe", py::dynamic_attr(),
                        "Multi-ray retrieval engine over the lexical engine `_rt`.");
  // The arguments are kept unconverted. The default weights are (proximity, BM25, keyword) in the
  // order weights_of unpacks them.
  cls.def(py::init([](py::object anchors_per_doc, py::object min_idf, py::object weights) {
             return new Probe{rp::RayProbe(), anchors_per_doc, min_idf, weights};
           }),
           "anchors_per_doc"_a = 10, "min_idf"_a = 0.5,
           "weights"_a = py::make_tuple(0.3, 0.5, 0.2))
      .def_readwrite("_anchors_per_doc", &Probe::anchors_per_doc)
      .def_readwrite("_min_idf", &Probe::min_idf)
      .def_readwrite("_weights", &Probe::weights)
      .def_static(
          "_stem_to_pos",
          [](py::handle stem, double idf) {
            // text_arg names the argument in its error when stem is not text.
            return pos_array(rp::stem_to_pos(utf8(text_arg(stem, "stem")), idf));
          },
          "stem"_a, "idf"_a = 1.0, "The stem's point: its MD5 ray scaled by sqrt(1 + idf).")
      .def(
          "build_index",
          [](Probe& p, py::handle corpus) {
            // The corpus must offer len() and items(): doc_id mapped to a record with .get. A
            // missing title or text counts as "". Item order becomes the document index.
            std::vector<rp::Doc> docs;
            docs.reserve(py::len(corpus));
            for (py::handle kv : corpus.attr("items")()) {
              py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
              py::object rec = pair[1];
              docs.push_back({utf8(text_arg(pair[0], "doc_id")),
                              utf8(text_arg(rec.attr("get")("title", ""), "title")),
                              utf8(text_arg(rec.attr("get")("text", ""), "text"))});
            }
            // Options are read from the current attributes, so values assigned to _anchors_per_doc
            // or _min_idf after construction apply here.
            rp::Options opt{vesk::bind::count_arg(p.anchors_per_doc),
                            py::float_(p.min_idf).cast<double>()};
            std::unique_ptr<rp::Lexicon> lex = lexicon();
            // The build runs without the GIL; a PyLexicon takes the GIL back for each call it
            // makes.
            std::optional<std::string> line =
                without_gil([&] { return p.core.build_index(docs, opt, *lex); });
            // The core returns a line only when it skipped the build because the IDF table was
            // empty.
            if (line) py::print(str(*line));
          },
          // the caller's mapping runs Python code, and the printed line's write to sys.stdout lets
          // the GIL go, on top of these frames: the exit waits for them
          "corpus"_a, py::call_guard<PythonOnTop>(),
          "Place up to anchors_per_doc anchors per document (its rarest stems).")
      .def(
          "_restore_anchors",
          [](py::object self, py::handle folder, py::handle name, py::handle stamp) {
            // self is taken as a py::object so its type and __dict__ can be inspected.
            Probe& p = py::cast<Probe&>(self);
            // A subclass that overrides build_index, or an instance attribute named build_index,
            // means loaded anchors would not match what build_index would produce, so the method
            // declines.
            py::object own = py::getattr(py::type::of(self), "build_index", py::none());
            py::object mine = py::getattr(self, "__dict__", py::dict());
            if (!own.is(py::handle(g_own_build_index)) || mine.contains("build_index") ||
                !is_own_engine(self_attr("_rt")))
              return false;
            std::string dir = vesk::bind::fs_bytes(folder, "folder");
            std::string file = utf8(text_arg(name, "name")), label = utf8(text_arg(stamp, "stamp"));
            rp::Options opt{vesk::bind::count_arg(p.anchors_per_doc),
                            py::float_(p.min_idf).cast<double>()};
            // The engine check above passed, so the C++ lexicon is used directly.
            std::unique_ptr<rp::Lexicon> lex = rp::engine_lexicon();
            // nullopt means the engine holds no rows for stamp, and the method returns False.
            // Otherwise the inner value is the build's skip line, if any.
            auto done = without_gil([&] { return p.core.restore(dir, file, label, opt, *lex); });
            if (!done) return false;
            if (*done) py::print(str(**done));
            return true;
          },
          "folder"_a, "name"_a, "stamp"_a, py::call_guard<PythonOnTop>(),  // as build_index
          "build_index over the lexical engine's rows while its index carries stamp: the anchors "
          "saved under folder/name for that stamp and these settings, else built and saved there. "
          "False, doing nothing, when that cannot stand for build_index (a replaced build_index "
          "or engine, an index of another stamp).")
      .def(
          "_bvh_query",
          [](const Probe& p, py::handle stems, py::handle query_idf, py::handle top_k,
             double decay) {
            std::vector<std::string> s;
            std::vector<double> idf;
            for (py::handle stem : stems) {
              s.push_back(utf8(stem));
              // query_idf must have .get; a stem absent from it gets IDF 1.0.
              idf.push_back(py::float_(query_idf.attr("get")(stem, 1.0)).cast<double>());
            }
            long k = vesk::bind::count_arg(top_k);
            // An instance that was never built has no tables and yields an empty dict.
            auto hits = without_gil([&] { return p.core.bvh_query(s, idf, k, decay); });
            py::dict out;
            // Keys are document indexes as ints, not doc_ids; _doc_ids maps them back.
            for (auto [i, v] : hits) out[py::int_(i)] = v;
            return out;
          },
          "query_stems"_a, "query_idf"_a, "top_k"_a = 500, "decay"_a = rp::kDecay,
          "Proximity totals: {document index: total}.")
      .def_static(
          "_normalize",
          [](py::handle scores) {
            // Keys and values stay in parallel, in item order, so normalized value i belongs to
            // key i. For example {a:2, b:4, c:6} gives {a:0, b:0.5, c:1}. NaN and -inf map to 0;
            // +inf, or a spread below kFlatSpread, map to 1.
            std::vector<double> v;
            py::list keys;
            for (py::handle kv : scores.attr("items")()) {
              py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
              keys.append(pair[0]);
              v.push_back(py::float_(pair[1]).cast<double>());
            }
            std::vector<double> n = rp::normalize(v);
            py::dict out;
            for (size_t i = 0; i < n.size(); ++i) out[keys[i]] = n[i];
            return out;
          },
          "scores"_a, "Min-max normalisation of {doc_id: score} into [0, 1].")
      .def(
          "retrieve",
          [](Probe& p, py::handle query, py::handle top_k) -> py::object {
            std::string q = utf8(text_arg(query, "query"));
            long k = vesk::bind::count_arg(top_k);
            std::array<double, 3> w{};
            // Weights are parsed only while enabled, so a malformed _weights does not raise on the
            // fallback path.
            if (p.core.enabled()) w = weights_of(p.weights);
            std::unique_ptr<rp::Lexicon> lex = lexicon();
            auto hits = without_gil([&] { return p.core.retrieve(q, k, w, *lex); });
            // Drops the lexicon, and with it any reference to `_rt`, while the GIL is held and
            // before the fallback call.
            lex.reset();
            // The core declines when disabled or when the lexical IDF is empty. The current
            // `_rt.retrieve` then answers with the caller's original query and top_k objects.
            if (!hits) return self_attr("_rt").attr("retrieve")(query, "top_k"_a = top_k);
            py::list out;
            for (const auto& h : *hits)
              out.append(py::dict("doc_id"_a = str(h.doc_id), "score"_a = h.score,
                                  "ray_hits"_a = h.ray_hits));
            return out;
          },
          "query"_a, "top_k"_a = 100,
          "Fused hits {'doc_id', 'score', 'ray_hits'}, best first; the lexical engine's own "
          "hits while disabled.")
      .def("get_metrics",
           [](const Probe& p) {
             // One snapshot taken under the core's lock, so all the numbers belong to the same
             // moment.
             rp::Metrics x = p.core.metrics();
             return py::dict("enabled"_a = x.enabled, "n_anchors"_a = x.n_anchors,
                             "n_docs"_a = x.n_docs, "build_time_ms"_a = x.build_time_ms,
                             "memory_mb"_a = x.memory_mb, "query_count"_a = x.query_count,
                             "avg_bvh_ms"_a = x.avg_bvh_ms, "avg_bm25_ms"_a = x.avg_bm25_ms,
                             "avg_keyword_ms"_a = x.avg_keyword_ms,
                             "avg_fusion_ms"_a = x.avg_fusion_ms,
                             "avg_total_ms"_a = x.avg_total_ms, "last_query"_a = or_none(x.last));
           })
      .def_property(
          "enabled", [](const Probe& p) { return p.core.enabled(); },
          [](Probe& p, py::handle on) { p.core.set_enabled(truth(on)); })
      .def_property_readonly("_n_anchors", [](const Probe& p) { return p.core.n_anchors(); })
      .def_property_readonly("_n_docs", [](const Probe& p) { return p.core.n_docs(); })
      .def_property_readonly("_build_time_ms", [](const Probe& p) { return p.core.build_time_ms(); })
      .def_property_readonly("_memory_mb", [](const Probe& p) { return p.core.memory_mb(); })
      .def_property_readonly("_query_count", [](const Probe& p) { return p.core.stats().query_count; })
      .def_property_readonly("_total_bvh_ms", [](const Probe& p) { return p.core.stats().total_bvh_ms; })
      .def_property_readonly("_total_bm25_ms", [](const Probe& p) { return p.core.stats().total_bm25_ms; })
      .def_property_readonly("_total_keyword_ms",
                             [](const Probe& p) { return p.core.stats().total_keyword_ms; })
      .def_property_readonly("_total_fusion_ms",
                             [](const Probe& p) { return p.core.stats().total_fusion_ms; })
      .def_property_readonly("_total_ms", [](const Probe& p) { return p.core.stats().total_ms; })
      .def_property_readonly("_last_query", [](const Probe& p) { return or_none(p.core.stats().last); })
      .def_property_readonly("_anchor_positions",
                             [](const Probe& p) {
                               // An anchor's point is its stem's point, so anchors that share a
                               // stem share coordinates. j selects x, y or z.
                               return column<float>(p, 3, [](const rp::Tables& t, size_t i, size_t j) {
                                 int32_t s = t.anchor_stem[i];
                                 return j == 0 ? t.stem_x[s] : j == 1 ? t.stem_y[s] : t.stem_z[s];
                               });
                             })
      .def_property_readonly("_anchor_doc_idx",
                             [](const Probe& p) {
                               return column<int32_t>(p, 1, [](const rp::Tables& t, size_t i, size_t) {
                                 return t.anchor_doc[i];
                               });
                             })
      .def_property_readonly("_anchor_idf",
                             [](const Probe& p) {
                               // The IDF comes from the stem table in float32, so it can differ
                               // from the engine's double.
                               return column<float>(p, 1, [](const rp::Tables& t, size_t i, size_t) {
                                 return t.stem_idf[t.anchor_stem[i]];
                               });
                             })
      .def_property_readonly("_doc_ids",
                             [](const Probe& p) {
                               py::list out;
                               // Raises AttributeError before a build; the list index is the
                               // document index used by _bvh_query.
                               for (const auto& id : built(p, "_doc_ids")->doc_ids) out.append(str(id));
                               return out;
                             })
      .def_property_readonly("_doc_id_to_idx", [](const Probe& p) {
        py::dict out;
        auto t = built(p, "_doc_id_to_idx");
        // If a doc_id repeats, the later index overwrites the earlier one.
        for (size_t i = 0; i < t->doc_ids.size(); ++i) out[str(t->doc_ids[i])] = py::int_(i);
        return out;
      });
  // Saved after every def so _restore_anchors can tell whether the class's build_index is still
  // this one; the reference is never released.
  g_own_build_index = py::object(cls.attr("build_index")).release().ptr();
}
