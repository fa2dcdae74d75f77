// vesk_retrieval._confidence: Python face of src/_confidence/confidence.h, used by the host to rate
// reranked retrievals and to guard a two-stage search. The thresholds are module attributes read at
// every rating; ConfidenceMetrics and GuardedResult are the interpreter's own dataclasses;
// GuardedRetriever is a plain class whose methods reach the host's pipeline, reranker, text map and
// fallback through PyGuardHost. _main is the self-check; _command, installed as the
// vesk-confidence-check command, answers -h/--help and otherwise runs it.
#include <pybind11/pybind11.h>

#include <chrono>
#include <climits>

#include "command.h"
#include "common.h"
#include "src/_confidence/confidence.h"

namespace py = pybind11;
namespace conf = vesk::confidence;
using vesk::bind::checked;
using vesk::bind::self_attr;
using vesk::bind::str;

namespace {

// Each Threshold is paired with the module attribute that holds it. The same table publishes the
// defaults at import and finds the attribute again at every rating, so the two always use the same
// names.
constexpr std::pair<conf::Threshold, const char*> kThresholdNames[] = {
    {conf::Threshold::kTopScoreHigh, "_TOP_SCORE_HIGH"}, {conf::Threshold::kTopScoreLow, "_TOP_SCORE_LOW"},
    {conf::Threshold::kGapHigh, "_GAP_HIGH"},           {conf::Threshold::kGapLow, "_GAP_LOW"},
    {conf::Threshold::kEntropyHigh, "_ENTROPY_HIGH"},   {conf::Threshold::kVarianceLow, "_VARIANCE_LOW"},
    {conf::Threshold::kTop5SpreadLow, "_TOP5_SPREAD_LOW"},
};

// The module's threshold attributes as they are when the rating reads them.
class ModuleThresholds : public conf::Thresholds {
 public:
  // The attribute is looked up afresh on each call, so a host that assigns, say, module._GAP_LOW =
  // 0.3 changes the very next rating. A Threshold with no entry in the table gives 0.0.
  double get(conf::Threshold which) override {
    for (const auto& [t, name] : kThresholdNames)
      if (t == which) return to_double(self_attr(name));
    return 0.0;
  }
  // Accepts whatever the interpreter's float conversion accepts. -1.0 is a legal score, so only a
  // pending error alongside it marks a failure, which is rethrown as that Python exception.
  static double to_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
};

// An integer argument (operator.index), saturated to 64 bits so a huge value clamps, never wraps.
int64_t int_arg(py::handle v) {
  // PyNumber_Index takes ints and objects with __index__, and raises TypeError for a float or a
  // str.
  py::object i = checked(PyNumber_Index(v.ptr()));
  int overflow = 0;
  // With the overflow flag, out-of-range values set overflow to +1 or -1 instead of raising. For
  // example, 2**70 becomes LLONG_MAX and -(2**70) becomes LLONG_MIN.
  long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  // -1 is also a valid result, so only a pending error makes it a failure.
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// Walks any iterable (list, tuple, generator) and converts each element with to_double, so a
// non-numeric element raises there.
std::vector<double> floats_of(py::handle seq) {
  std::vector<double> out;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(ModuleThresholds::to_double(x));
  return out;
}

// ScoreAnalysis: the record's fields, level first.
py::dict analysis_dict(const conf::Metrics& m) {
  // Keys are inserted in this order and must match the ConfidenceMetrics field names defined at
  // import, because metrics_obj passes them as keywords.
  py::dict d;
  d["level"] = str(m.level);
  d["top_score"] = m.top_score;
  d["second_score"] = m.second_score;
  d["score_gap"] = m.score_gap;
  d["top20_mean"] = m.top20_mean;
  d["top20_std"] = m.top20_std;
  d["top20_entropy"] = m.top20_entropy;
  d["reason"] = str(m.reason);
  return d;
}

// Reads the ConfidenceMetrics class from the module at call time and builds it with keyword
// arguments from analysis_dict.
py::object metrics_obj(const conf::Metrics& m) { return self_attr("ConfidenceMetrics")(**analysis_dict(m)); }

// Reads the length and only the first scores of the window, so a long pool costs nothing more.
py::object compute_confidence(py::handle scores) {
  // The scores need a length, so a generator fails here. Items are read by index and taken as
  // already ranked; they are not sorted.
  const Py_ssize_t n = PySequence_Size(scores.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<double> head;
  for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(n, conf::kWindow); ++i)
    head.push_back(ModuleThresholds::to_double(checked(PySequence_GetItem(scores.ptr(), i))));
  ModuleThresholds t;
  // n is the full length while head holds at most kWindow items, so the core can tell two or more
  // candidates apart from fewer, and can check how many scores the spread needs.
  return metrics_obj(conf::compute_confidence(head, static_cast<size_t>(n), t));
}

// Unlike compute_confidence, every score is converted, and the core sorts the copy before rating
// it.
py::dict analyze_score_distribution(py::handle scores) {
  ModuleThresholds t;
  return analysis_dict(conf::analyze_score_distribution(floats_of(scores), t));
}

// A real dict gives its items as a new list (hence the steal); any other mapping goes through
// .items(). The list is kept so that each low query's index maps back to its key at the line that
// fills "query".
py::dict batch_confidence_report(py::handle query_scores) {
  py::list items = PyDict_Check(query_scores.ptr())
                       ? py::reinterpret_steal<py::list>(PyDict_Items(query_scores.ptr()))
                       : py::list(query_scores.attr("items")());
  std::vector<std::vector<double>> batch;
  // Element 1 of each (query, scores) pair is the score list. batch keeps the items' order, so
  // q.index below indexes items.
  for (py::handle item : items) batch.push_back(floats_of(item[py::int_(1)]));
  ModuleThresholds t;
  conf::Report r = conf::batch_confidence_report(batch, t);
  py::list low;
  for (const conf::LowQuery& q : r.low_queries) {
    py::dict e;
    // The key object itself is returned, not a copy converted to text.
    e["query"] = items[q.index][py::int_(0)];
    e["top_score"] = q.metrics.top_score;
    e["score_gap"] = q.metrics.score_gap;
    e["reason"] = str(q.metrics.reason);
    low.append(e);
  }
  py::dict d;
  d["high"] = r.high;
  d["medium"] = r.medium;
  d["low"] = r.low;
  d["total"] = r.total();
  d["low_pct"] = r.low_pct;
  d["low_queries"] = low;
  return d;
}

// ---- GuardedRetriever ------------------------------------------------------------------------------

py::object item(py::handle hit, const char* key) { return py::reinterpret_borrow<py::object>(hit)[key]; }

// A pipeline or fallback answer: the hit objects in order.
class PyHitList : public conf::HitList {
 public:
  // A falsy answer (None or an empty sequence) leaves hits_ an empty list, so size() is 0.
  // Anything else is copied into a new list, so indices stay fixed even if the host later changes
  // its answer.
  explicit PyHitList(py::handle answer) {
    if (vesk::bind::truth(answer)) hits_ = checked(PySequence_List(answer.ptr()));
  }
  // The unchecked macro is enough because hits_ is always a list.
  size_t size() const override { return static_cast<size_t>(PyList_GET_SIZE(hits_.ptr())); }
  // A borrowed reference, valid while hits_ lives. RankedHit holds the list's shared pointer,
  // which keeps it alive.
  py::handle hit(size_t i) const { return PyList_GET_ITEM(hits_.ptr(), static_cast<Py_ssize_t>(i)); }
  // Each hit must support ["doc_id"] and give text.
  std::string doc_id(size_t i) const override { return vesk::bind::utf8(item(hit(i), "doc_id")); }

 private:
  py::list hits_;
};

class PyGuardHost : public conf::GuardHost {
 public:
  // Reads the attributes that retriever_init sets, so an instance that never ran init raises
  // AttributeError here. The fallback is None when called from retrieve.
  PyGuardHost(py::handle self, py::handle query, py::handle fallback)
      : query_(py::reinterpret_borrow<py::object>(query)),
        rt_(self.attr("_rt")),
        reranker_(self.attr("_reranker")),
        texts_(self.attr("_doc_texts")),
        fallback_(py::reinterpret_borrow<py::object>(fallback)) {}

  // Calls the host pipeline's retrieve with the stage's pool size as top_k.
  conf::HitListRef pipeline(int64_t top_k) override {
    return std::make_shared<PyHitList>(rt_.attr("retrieve")(query_, py::arg("top_k") = top_k));
  }
  conf::HitListRef fallback(int64_t top_k) override {
    return std::make_shared<PyHitList>(fallback_(query_, py::arg("top_k") = top_k));
  }
  // Every list passed here came from this host's pipeline or fallback, so the downcast to
  // PyHitList holds.
  std::vector<double> rerank(const conf::HitList& list, std::span<const size_t> which,
                             const conf::RerankCall& call) override {
    const auto& hits = static_cast<const PyHitList&>(list);
    py::object get = texts_.attr("get");
    py::str empty("");
    py::list pairs;
    for (size_t i : which) {
      // A doc_id missing from the text map reranks against an empty text.
      py::object text = get(item(hits.hit(i), "doc_id"), empty);
      // Slicing cuts the text to at most max_text_chars characters; a shorter text is kept whole.
      py::object cut = checked(PySequence_GetSlice(text.ptr(), 0, static_cast<Py_ssize_t>(call.max_text_chars)));
      pairs.append(py::make_tuple(query_, cut));
    }
    // Whatever predict returns is converted element by element. The core then checks that there is
    // one score per pair.
    return floats_of(reranker_.attr("predict")(pairs, py::arg("batch_size") = call.batch_size,
                                               py::arg("show_progress_bar") = call.show_progress_bar));
  }
  // Only differences of this value are used (latency_ms), so the clock's epoch does not matter.
  double now_ms() override {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

 private:
  py::object query_, rt_, reranker_, texts_, fallback_;
};

// prefilter_score is the pipeline's own "score" (0.0 when absent), read with .get, so hits must be
// mappings. "source" marks only entries that came from the fallback.
py::dict reranked_hit(const conf::RankedHit& h) {
  py::handle hit = static_cast<const PyHitList&>(*h.list).hit(h.index);
  py::dict d;
  d["doc_id"] = item(hit, "doc_id");
  d["score"] = h.score;
  d["prefilter_score"] = py::reinterpret_borrow<py::object>(hit).attr("get")("score", 0.0);
  if (h.fallback) d["source"] = "bm25_fallback";
  return d;
}

// The keyword names match the GuardedResult fields built at import.
py::object result_obj(const conf::GuardResult& r) {
  py::list results;
  for (const conf::RankedHit& h : r.results) results.append(reranked_hit(h));
  py::dict kw;
  kw["results"] = results;
  kw["confidence"] = metrics_obj(r.confidence);
  kw["expanded"] = r.expanded;
  kw["candidate_pool"] = r.candidate_pool;
  kw["expansion_stages_tried"] = r.expansion_stages_tried;
  kw["latency_ms"] = r.latency_ms;
  return self_attr("GuardedResult")(**kw);
}

// _stages is read on every call, so a host may replace it between retrievals.
std::vector<int64_t> stages_of(py::handle self) {
  std::vector<int64_t> out;
  for (py::handle s : self.attr("_stages")) out.push_back(int_arg(s));
  return out;
}

// The stages are cut to max_expansion through stages_for. For example, _EXPANSION_STAGES [50, 100,
// 200] with max_expansion 150 gives [50, 100, 150].
void retriever_init(py::handle self, py::object rt, py::object reranker, py::object texts, py::handle max_expansion) {
  py::object max_int = checked(PyNumber_Index(max_expansion.ptr()));
  std::vector<int64_t> configured;
  for (py::handle s : self_attr("_EXPANSION_STAGES")) configured.push_back(int_arg(s));
  py::list stages;
  for (int64_t s : conf::stages_for(configured, int_arg(max_int))) stages.append(s);
  self.attr("_rt") = rt;
  self.attr("_reranker") = reranker;
  self.attr("_doc_texts") = texts;
  // The indexed Python int is stored as given; only the stage list uses the saturated 64-bit
  // value.
  self.attr("_max_expansion") = max_int;
  self.attr("_stages") = stages;
}

py::object retriever_retrieve(py::handle self, py::handle query, py::handle top_k) {
  vesk::bind::text_arg(query, "query");
  // guarded_retrieve uses only the pipeline and the reranker, so no fallback is given.
  PyGuardHost host(self, query, py::none());
  ModuleThresholds t;
  return result_obj(conf::guarded_retrieve(host, stages_of(self), int_arg(top_k), t));
}

// The answer of the instance's retrieve, read and updated in place by the fallback step.
class PyPriorResult : public conf::PriorResult {
 public:
  explicit PyPriorResult(py::handle result) : result_(py::reinterpret_borrow<py::object>(result)) {}
  // A level that is not a str reads as "", which is not "LOW", so the fallback step then leaves
  // the result alone.
  std::string level() override {
    py::object level = result_.attr("confidence").attr("level");
    return PyUnicode_Check(level.ptr()) ? vesk::bind::utf8(level) : std::string();
  }
  // Takes a snapshot list of the prior results; later index reads use that snapshot.
  conf::HitListRef results() override { return std::make_shared<PyHitList>(result_.attr("results")); }
  // Reads each prior entry's "score", the reranked score that retrieve stored.
  double score(const conf::HitList& results, size_t i) override {
    return ModuleThresholds::to_double(item(static_cast<const PyHitList&>(results).hit(i), "score"));
  }
  void update(const std::vector<conf::RankedHit>& results, const conf::Metrics& confidence, int64_t added,
              double extra_ms) override {
    // Prior entries go back in as the same objects. Fallback entries become new dicts tagged with
    // source.
    py::list merged;
    for (const conf::RankedHit& h : results)
      merged.append(h.fallback ? py::object(reranked_hit(h))
                               : py::reinterpret_borrow<py::object>(static_cast<const PyHitList&>(*h.list).hit(h.index)));
    result_.attr("results") = merged;
    result_.attr("confidence") = metrics_obj(confidence);
    add_to("candidate_pool", py::int_(added));
    add_to("latency_ms", py::float_(extra_ms));
  }

 private:
  // In-place addition works for any numeric field type. The result is assigned back because ints
  // and floats are immutable.
  void add_to(const char* field, py::handle amount) {
    result_.attr(field) = checked(PyNumber_InPlaceAdd(result_.attr(field).ptr(), amount.ptr()));
  }
  py::object result_;
};

// Goes through self.retrieve, so a subclass override is used. The returned object is then changed
// in place and returned as it is.
py::object retriever_retrieve_with_fallback(py::handle self, py::handle query, py::handle top_k, py::handle fallback) {
  vesk::bind::text_arg(query, "query");
  py::object result = self.attr("retrieve")(query, top_k);
  PyPriorResult prior(result);
  PyGuardHost host(self, query, fallback);
  ModuleThresholds t;
  // _max_expansion is read back from the instance and saturated. has_fallback is false only for
  // None.
  conf::guarded_fallback(host, prior, int_arg(self.attr("_max_expansion")), int_arg(top_k), !fallback.is_none(), t);
  return result;
}

// A plain class (no base but object), as the host's code expects of it; its methods are the
// functions above, bound to instances as Python functions are.
py::object make_retriever_class(py::module_& m) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "Reranks a retrieval pipeline's candidates and widens the pool while confidence is LOW.";
  // type with an empty bases tuple gives a class whose only base is object.
  py::object cls = py::module_::import("builtins").attr("type")("GuardedRetriever", py::tuple(), ns);
  // Not named "__init__": pybind11 would take a function of that name for one of its own constructors.
  cls.attr("__init__") = py::cpp_function(&retriever_init, py::name("init"), py::is_method(cls), py::arg("rt_pipeline"),
                                          py::arg("reranker"), py::arg("doc_texts"), py::arg("max_expansion") = 1000);
  // is_method binds the function as an instance method, so self arrives as the first parameter.
  // top_k defaults to 10.
  cls.attr("retrieve") = py::cpp_function(&retriever_retrieve, py::name("retrieve"), py::is_method(cls),
                                          py::arg("query"), py::arg("top_k") = 10);
  // bm25_fallback defaults to None, which turns the fallback step off.
  cls.attr("retrieve_with_fallback") =
      py::cpp_function(&retriever_retrieve_with_fallback, py::name("retrieve_with_fallback"), py::is_method(cls),
                       py::arg("query"), py::arg("top_k") = 10, py::arg("bm25_fallback") = py::none());
  return cls;
}

// A dataclass of the interpreter's own kind: fields, repr, equality and dataclasses.* as callers expect.
py::object make_record(py::module_& m, const char* name, py::list fields) {
  // __module__ is set so the repr and introspection name this module instead of the dataclasses
  // helper.
  py::object cls = py::module_::import("dataclasses").attr("make_dataclass")(name, fields);
  cls.attr("__module__") = m.attr("__name__");
  return cls;
}

// Each field is a (name, builtin type, dataclasses.field(default=...)) triple. Every field has a
// default, so their order never breaks the dataclass rule on defaults.
py::tuple field(const char* name, const char* type, py::object def) {
  return py::make_tuple(name, py::module_::import("builtins").attr(type),
                        py::module_::import("dataclasses").attr("field")(py::arg("default") = def));
}

// default_factory gives each instance its own list or ConfidenceMetrics, instead of one mutable
// default shared by all of them.
py::tuple factory_field(const char* name, py::object type, py::object factory) {
  return py::make_tuple(name, type, py::module_::import("dataclasses").attr("field")(py::arg("default_factory") = factory));
}

// Uses the module's current thresholds and Python's print, so altered attributes can fail the
// check and output follows sys.stdout.
void self_check_main() {
  ModuleThresholds t;
  py::object print = py::module_::import("builtins").attr("print");
  conf::self_check(t, [&](const std::string& line) { print(str(line)); });
}

int command_main() { return vesk::bind::run_command(conf::command_usage(), self_check_main); }

}  // namespace

PYBIND11_MODULE(_confidence, m) {
  m.doc() = "Confidence levels of reranked retrievals and the guarded retriever that widens low ones.";
  vesk::bind::set_self(m);
  // Only SelfCheckFailed is mapped here, to AssertionError. Other exception types are not caught
  // by this handler.
  vesk::bind::translate_errors([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const conf::SelfCheckFailed& e) {
      PyErr_SetString(PyExc_AssertionError, e.what());
    }
  });

  // The defaults are copied into module attributes once. From then on ModuleThresholds reads only
  // those attributes.
  conf::DefaultThresholds defaults;
  for (const auto& [which, name] : kThresholdNames) m.attr(name) = defaults.get(which);
  py::list stages;
  for (int64_t s : conf::kExpansionStages) stages.append(s);
  m.attr("_EXPANSION_STAGES") = stages;

  // The six floats come first, then level and reason. This sets the positional order and the repr;
  // construction is by keyword.
  py::list metric_fields;
  for (const char* f : {"top_score", "second_score", "score_gap", "top20_mean", "top20_std", "top20_entropy"})
    metric_fields.append(field(f, "float", py::float_(0.0)));
  metric_fields.append(field("level", "str", py::str("LOW")));
  metric_fields.append(field("reason", "str", py::str("")));
  py::object metrics_cls = make_record(m, "ConfidenceMetrics", metric_fields);
  m.attr("ConfidenceMetrics") = metrics_cls;

  py::object builtins = py::module_::import("builtins");
  py::list result_fields;
  result_fields.append(factory_field("results", builtins.attr("list"), builtins.attr("list")));
  // The default factory is the class itself, so a bare GuardedResult() gets ConfidenceMetrics()
  // with level "LOW".
  result_fields.append(factory_field("confidence", metrics_cls, metrics_cls));
  result_fields.append(field("expanded", "bool", py::bool_(false)));
  result_fields.append(field("candidate_pool", "int", py::int_(conf::kDefaultPool)));
  result_fields.append(field("expansion_stages_tried", "int", py::int_(0)));
  result_fields.append(field("latency_ms", "float", py::float_(0.0)));
  m.attr("GuardedResult") = make_record(m, "GuardedResult", result_fields);

  m.def("compute_confidence", &compute_confidence, py::arg("scores"));
  m.def("analyze_score_distribution", &analyze_score_distribution, py::arg("scores"));
  m.def("batch_confidence_report", &batch_confidence_report, py::arg("query_scores"));
  m.attr("GuardedRetriever") = make_retriever_class(m);
  m.def("_main", &self_check_main, "Self-check: rates four fixed score lists and prints the results.");
  m.def("_command", &command_main,
        "The vesk-confidence-check command: -h/--help prints its usage, else _main runs; the exit status.");
}
