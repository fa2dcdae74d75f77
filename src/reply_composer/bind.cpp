// vesk_retrieval.reply_composer: the Python face of the answer composer. Converts the host's result
// records and callbacks, implements the core's Backend over the configured provider object (looked
// up on the composer at each call) and starts the section pool's threads as Python threads. The
// flows run without the GIL; every call into Python takes it for that call only.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/common.h"
#include "bind/gil.h"
#include "src/reply_composer/reply_composer.h"

namespace py = pybind11;
namespace reply = vesk::reply;
using namespace pybind11::literals;
using vesk::bind::with_gil;
using vesk::bind::GilRef;
using vesk::bind::str;
using vesk::bind::truth;
using vesk::bind::u32;

namespace {

// ---- the backend -------------------------------------------------------------------------------

class PyStream : public reply::Stream {
 public:
  // Holds the iterator that the provider's stream call returned; the streaming loop in
  // generate_comprehensive pulls pieces from it one by one.
  explicit PyStream(py::object it) : it_(std::move(it)) {}
  // Advances the provider's iterator by one item, holding the GIL only for that step. It returns
  // false once next_item yields nothing and then leaves piece as it was, which is what ends the
  // section's streaming loop.
  bool next(std::u32string& piece) override {
    return with_gil([&] {
      std::optional<py::object> item = vesk::bind::next_item(it_.get());
      if (item) piece = u32(*item);
      return item.has_value();
    });
  }

 private:
  GilRef it_;  // dropping it abandons the provider's reply
};

// Lets the core's flows call the host's provider object. generate maps to its generate(prompt,
// system=...) and reads the response's text attribute; stream maps to its stream(prompt,
// system=...) and iterates whatever that returns.
class PyBackend : public reply::Backend {
 public:
  explicit PyBackend(py::object llm) : llm_(std::move(llm)) {}
  // The whole exchange runs under the GIL, including the conversion of the reply's text attribute.
  // A Python exception from the provider surfaces here as a C++ exception and unwinds into the
  // calling flow.
  std::u32string generate(const std::u32string& prompt, const std::u32string& system) override {
    return with_gil([&] {
      py::object response = llm_.get().attr("generate")(str(prompt), "system"_a = str(system));
      return u32(response.attr("text"));
    });
  }
  std::unique_ptr<reply::Stream> stream(const std::u32string& prompt, const std::u32string& system) override {
    return with_gil([&] {
      // The result only has to be iterable, for example a list or a generator. PyObject_GetIter
      // returns null for anything else, and that null goes through checked before a PyStream is
      // built.
      py::object pieces = llm_.get().attr("stream")(str(prompt), "system"_a = str(system));
      return std::make_unique<PyStream>(vesk::bind::checked(PyObject_GetIter(pieces.ptr())));
    });
  }

 private:
  // The provider object that was current when backend_of ran. A configure made during a long call
  // does not change the backend that call uses.
  GilRef llm_;
};

// ---- records -----------------------------------------------------------------------------------

py::object item(py::handle rec, const char* key, py::handle missing) { return rec.attr("get")(key, missing); }

// Only the key's presence decides the result. A missing key gives nullopt, while a present key's
// value always goes through text_arg, whatever that value is.
std::optional<std::u32string> opt_text(py::handle rec, const char* key) {
  // The record's own __contains__ is called, so any mapping that supports "in" can be passed as a
  // record.
  if (!truth(py::reinterpret_borrow<py::object>(rec).attr("__contains__")(key))) return std::nullopt;
  return u32(vesk::bind::text_arg(rec[key], key));
}

// str(line) when the record's line is present and true.
std::optional<std::u32string> line_of(py::handle rec) {
  // Any false line value gives nullopt. For example, 0 or "" adds no ":line" suffix to the label,
  // while 42 becomes "42" through str().
  py::object line = item(rec, "line", py::none());
  if (!truth(line)) return std::nullopt;
  return u32(py::str(line));
}

// A missing text key defaults to an empty string rather than raising.
std::u32string text_of(py::handle rec) { return u32(vesk::bind::text_arg(item(rec, "text", py::str("")), "text")); }

// The keys a result and a keyword match share.
template <class Rec>
Rec record_of(py::handle rec) {
  // Fills the fields that Result and KeywordMatch share. title stays unset whenever a source key
  // is present, which matches the way source_label and choose_code prefer the source.
  Rec r;
  r.text = text_of(rec);
  r.source = opt_text(rec, "source");
  if (!r.source) r.title = opt_text(rec, "title");  // read only in place of the source
  r.line = line_of(rec);
  return r;
}

// None gives an empty list; any other iterable of records is read in order. The record at position
// i becomes citation [i+1] in every prompt the core builds.
std::vector<reply::Result> results_arg(py::handle seq) {
  std::vector<reply::Result> out;
  if (seq.is_none()) return out;
  for (py::handle rec : seq) {
    auto r = record_of<reply::Result>(rec);
    // A missing score counts as 0. PyFloat_AsDouble also accepts ints and any object that has
    // __float__.
    py::object score = item(rec, "score", py::int_(0));
    r.score = PyFloat_AsDouble(score.ptr());
    // -1.0 is a legal score too, so the error is raised only when Python actually has an exception
    // set, as the C API requires.
    if (r.score == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // An absent label, or the label "semantic", adds no tag to the source line in generate_answer.
    r.label = opt_text(rec, "label");
    out.push_back(std::move(r));
  }
  return out;
}

// Has the same shape as results_arg. matched_terms defaults to an empty list, and each term is
// converted with u32.
std::vector<reply::KeywordMatch> keywords_arg(py::handle seq) {
  std::vector<reply::KeywordMatch> out;
  if (seq.is_none()) return out;
  for (py::handle rec : seq) {
    auto k = record_of<reply::KeywordMatch>(rec);
    for (py::handle term : item(rec, "matched_terms", py::list())) k.matched_terms.push_back(u32(term));
    out.push_back(std::move(k));
  }
  return out;
}

// None becomes an empty string, which the core reads as not given: project_suffix and the
// terminal-command block both skip empty text.
std::u32string opt_arg(py::handle obj, const char* what) {
  return obj.is_none() ? std::u32string() : u32(vesk::bind::text_arg(obj, what));
}

py::list labels_obj(const std::vector<std::u32string>& labels) {
  py::list out;
  for (const auto& l : labels) out.append(str(l));
  return out;
}

// Keys come out in the order the core first set them. Each value keeps its alternative: long long
// becomes int, bool becomes bool, and anything else is the u32string alternative converted to str.
py::dict stats_obj(const reply::Stats& stats) {
  py::dict out;
  for (const auto& [key, value] : stats.items()) {
    py::str k(key);
    if (auto* n = std::get_if<long long>(&value))
      out[k] = py::int_(*n);
    else if (auto* b = std::get_if<bool>(&value))
      out[k] = py::bool_(*b);
    else
      out[k] = str(std::get<std::u32string>(value));
  }
  return out;
}

// The callbacks the caller gave (None: not given). Handles are borrowed: the caller's arguments
// keep them alive for the call.
reply::Hooks hooks_arg(py::handle cancelled, py::handle on_batch, py::handle on_phase2, py::handle on_section,
                       py::handle on_token) {
  // Each hook stays an empty std::function when its argument is None, and the core tests a hook
  // before calling it. while_waiting is the one hook that is always set.
  reply::Hooks h;
  if (!cancelled.is_none())
    h.cancelled = [cancelled] {
      // Hooks can run on whichever thread reaches them, so each one takes the GIL itself. The
      // cancel callback's return goes through truth, so any truthy value cancels.
      return with_gil([&] { return truth(cancelled()); });
    };
  if (!on_batch.is_none())
    h.on_batch = [on_batch](long long b, long long total, const std::u32string& summary) {
      // on_batch receives the 1-based batch number, the total number of batches and that batch's
      // full reply, which is the running summary.
      return with_gil([&] { on_batch(b, total, str(summary)); });
    };
  if (!on_phase2.is_none())
    h.on_phase2 = [on_phase2](long long n) {
      // on_phase2 receives the number of outline titles, and it is called before the core checks
      // whether there are any.
      return with_gil([&] { on_phase2(n); });
    };
  if (!on_section.is_none())
    h.on_section = [on_section](long long i, long long n, const std::u32string& title, const std::u32string& text) {
      // on_section is called on the thread that made the comprehensive call, never on a pool
      // worker. Sections arrive in the order they finish, with a 1-based index, the title and the
      // stripped text.
      return with_gil([&] { on_section(i, n, str(title), str(text)); });
    };
  if (!on_token.is_none())
    h.on_token = [on_token](long long i, long long n, const std::u32string& title, const std::u32string& piece) {
      // on_token also runs on the calling thread: first with a "## title" header piece for each
      // section, then once for each streamed piece.
      return with_gil([&] { on_token(i, n, str(title), str(piece)); });
    };
  // A signal (Ctrl-C) ends the wait for sections with the handler's exception.
  h.while_waiting = [] {
    // The core's take() calls this about every 50 ms while no section has finished, so a pending
    // signal is noticed within one wait slice.
    return with_gil([&] { if (PyErr_CheckSignals() < 0) throw py::error_already_set(); });
  };
  return h;
}

// ---- the section pool ----------------------------------------------------------------------------

// Each worker is a daemon Python thread named "section_N" whose target runs the core's loop
// without the GIL and never returns; it takes the GIL only inside a section's backend call.
void start_worker(std::function<void()> work, size_t index) {
  // Needs the GIL because it creates and starts a Python thread. SectionPool::submit calls it
  // after releasing its own mutex.
  with_gil([&] {
    // The Python function owns the moved work closure, which is the pool's endless work() loop for
    // this thread.
    py::cpp_function target([work = std::move(work)]() {
      PyEval_SaveThread();  // never restored: the loop does not return
      work();
    });
    // daemon=True lets the interpreter exit without joining these threads; the module's atexit
    // hook waits for submitted sections first.
    py::module_::import("threading")
        .attr("Thread")("target"_a = target, "name"_a = "section_" + std::to_string(index), "daemon"_a = true)
        .attr("start")();
  });
}

// The first call creates the pool with at most 4 workers. Every comprehensive call and both
// SectionPool properties then share that one instance, so concurrent calls compete for the same
// workers.
reply::SectionPool& section_pool() {
  // Never destroyed: its workers live as long as the process.
  static reply::SectionPool* pool = new reply::SectionPool(4, start_worker);
  return *pool;
}

// An empty tag type: the Python SectionPool object carries no state, and its properties read
// section_pool() each time.
struct PoolHandle {};

// ---- the composer ---------------------------------------------------------------------------------

std::shared_ptr<reply::Backend> backend_of(py::handle self) {
  // llm is read at every call, so a configure between calls switches the provider for the next
  // answer. None means the composer is not configured.
  py::object llm = self.attr("llm");
  if (llm.is_none()) return nullptr;
  return std::make_shared<PyBackend>(llm);
}

std::optional<std::u32string> provider_of(py::handle self) {
  // Only a str _provider counts. None or any other object gives nullopt, and batch_floor then
  // applies no floor.
  py::object p = self.attr("_provider");
  if (!PyUnicode_Check(p.ptr())) return std::nullopt;
  return u32(p);
}

// A new composer starts unconfigured: configured is False, and provider and model read None until
// configure commits.
void composer_init(py::handle self) {
  self.attr("llm") = py::none();
  self.attr("_provider") = py::none();
  self.attr("_model") = py::none();
}

// configure's steps over the composer and the module's get_llm (looked up when called).
class PyConfiguration : public reply::Configuration {
 public:
  // self_ is borrowed. The object lives only inside composer_configure, whose caller keeps the
  // composer alive for the whole call.
  PyConfiguration(py::handle self, py::dict kw) : self_(self), kw_(std::move(kw)) {}
  // Every entry of kw reaches get_llm as a keyword, including backend, model and any extra ones.
  // If this raises, commit never runs and the composer keeps its previous backend.
  void build_backend() override { llm_ = vesk::bind::self_attr("get_llm")(**kw_); }
  bool model_given() override {
    // name_ keeps the caller's model even when it is falsy. In that case read_backend_model then
    // replaces it with the backend's own model attribute.
    name_ = kw_["model"];
    return truth(name_);
  }
  void read_backend_model() override { name_ = llm_.attr("model"); }
  // The three attributes are written together, and only after get_llm has succeeded, so
  // configured, provider and model always describe the same backend.
  void commit() override {
    self_.attr("llm") = llm_;
    self_.attr("_provider") = kw_["backend"];
    self_.attr("_model") = name_;
  }

 private:
  py::handle self_;
  py::dict kw_;
  py::object llm_, name_;
};

void composer_configure(py::handle self, py::object provider, py::object model, py::object api_key,
                        py::object base_url, py::kwargs extra) {
  // backend is only a key of kw, not a named parameter, so Python cannot report this duplicate by
  // itself. provider, model, api_key and base_url bind to named parameters and never reach extra.
  if (extra.contains("backend"))
    throw py::type_error("configure() got multiple values for keyword argument 'backend'");
  py::dict kw;
  kw["backend"] = provider;
  kw["model"] = model;
  kw["api_key"] = api_key;
  kw["base_url"] = base_url;
  // extra can hold none of the four named keys, so this loop only adds new keywords for get_llm.
  for (auto [k, v] : extra) kw[k] = v;
  PyConfiguration c(self, kw);
  reply::configure(c);
}

py::tuple composer_answer(py::handle self, py::handle query, py::handle results, py::handle confidence,
                          py::handle cmd_context, py::handle keyword_results, py::handle extra_system) {
  // This check comes first: an unconfigured composer returns the fixed message with no labels and
  // reads none of the other arguments.
  auto backend = backend_of(self);
  if (!backend) return py::make_tuple(str(reply::kNotConfiguredAnswer), py::list());
  std::u32string q = u32(vesk::bind::text_arg(query, "query"));
  auto res = results_arg(results);
  auto kws = keywords_arg(keyword_results);
  std::optional<std::u32string> level;
  // A confidence that is not a str, such as None, means no modifier. A str that names no level
  // also adds nothing in the core.
  if (PyUnicode_Check(confidence.ptr())) level = u32(confidence);
  std::u32string cmd = opt_arg(cmd_context, "cmd_context"), extra = opt_arg(extra_system, "extra_system");
  // All arguments are converted to C++ values before the GIL is released. The core re-enters
  // Python only through the backend and the hooks, each of which takes the GIL itself.
  reply::Answer a = vesk::bind::without_gil(
      [&] { return reply::generate_answer(backend, q, res, level, cmd, kws, extra); });
  return py::make_tuple(str(a.text), labels_obj(a.labels));
}

// Shared by the exhaustive and comprehensive entry points: same argument reading, same
// unconfigured reply, same (text, labels, stats) tuple; only the core flow differs.
template <class Flow>
py::tuple long_mode(py::handle self, py::handle query, py::handle results, py::handle batch_size,
                    py::handle keyword_results, py::handle extra_system, const reply::Hooks& hooks, Flow flow) {
  auto backend = backend_of(self);
  if (!backend) return py::make_tuple(str(reply::kNotConfiguredShort), py::list(), py::dict());
  std::u32string q = u32(vesk::bind::text_arg(query, "query"));
  auto res = results_arg(results);
  auto kws = keywords_arg(keyword_results);
  long long size = vesk::bind::count_arg(batch_size);
  std::u32string extra = opt_arg(extra_system, "extra_system");
  // The provider name is read under the GIL here, because the core uses it without Python for the
  // batch-size floor.
  auto provider = provider_of(self);
  reply::Answer a =
      vesk::bind::without_gil([&] { return flow(backend, provider, q, res, size, hooks, kws, extra); });
  return py::make_tuple(str(a.text), labels_obj(a.labels), stats_obj(a.stats));
}

py::tuple composer_exhaustive(py::handle self, py::handle query, py::handle results, py::handle batch_size,
                              py::handle on_batch, py::handle keyword_results, py::handle extra_system,
                              py::handle cancelled) {
  // Exhaustive mode passes only cancelled and on_batch; the section and token hooks stay empty.
  reply::Hooks hooks = hooks_arg(cancelled, on_batch, py::none(), py::none(), py::none());
  return long_mode(self, query, results, batch_size, keyword_results, extra_system, hooks,
                   [](auto&&... args) { return reply::generate_exhaustive(args...); });
}

py::tuple composer_comprehensive(py::handle self, py::handle query, py::handle results, py::handle batch_size,
                                 py::handle on_batch, py::handle on_section, py::handle on_phase2,
                                 py::handle keyword_results, py::handle extra_system, py::handle cancelled,
                                 py::handle on_token) {
  reply::Hooks hooks = hooks_arg(cancelled, on_batch, on_phase2, on_section, on_token);
  return long_mode(self, query, results, batch_size, keyword_results, extra_system, hooks,
                   [](auto&&... args) { return reply::generate_comprehensive(args..., section_pool()); });
}

py::list parse_outline(py::handle text) {
  py::list out;
  for (const auto& t : reply::parse_outline(u32(vesk::bind::text_arg(text, "text")))) out.append(str(t));
  return out;
}

// Builds ReplyComposer at run time with type(), so it is a plain Python class with an instance
// dict. That is why __init__ and configure can set llm, _provider and _model as ordinary
// attributes.
py::object make_composer_class(py::module_& m) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "Cited answers from retrieved chunks through one language-model backend.";
  py::object cls = py::module_::import("builtins").attr("type")("ReplyComposer", py::tuple(), ns);
  py::object property = py::module_::import("builtins").attr("property");
  py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
  auto none = py::none();
  cls.attr("__init__") = py::cpp_function(&composer_init, py::name("init"), py::is_method(cls));
  // configured looks only at llm; provider and model return whatever configure last committed.
  cls.attr("configured") = property(py::cpp_function([](py::handle self) { return !self.attr("llm").is_none(); }));
  cls.attr("provider") = property(py::cpp_function([](py::handle self) { return self.attr("_provider"); }));
  cls.attr("model") = property(py::cpp_function([](py::handle self) { return self.attr("_model"); }));
  cls.attr("configure") = py::cpp_function(&composer_configure, py::name("configure"), py::is_method(cls),
                                           py::arg("provider"), py::arg("model") = none, py::arg("api_key") = none,
                                           py::arg("base_url") = none);
  cls.attr("generate_answer") =
      py::cpp_function(&composer_answer, py::name("generate_answer"), py::is_method(cls), py::arg("query"),
                       py::arg("results"), py::arg("confidence"), py::arg("cmd_context") = none,
                       py::arg("keyword_results") = none, py::arg("extra_system") = none);
  cls.attr("generate_exhaustive") = py::cpp_function(
      &composer_exhaustive, py::name("generate_exhaustive"), py::is_method(cls), py::arg("query"), py::arg("results"),
      py::arg("batch_size") = 10, py::arg("on_batch") = none, py::arg("keyword_results") = none,
      py::arg("extra_system") = none, py::arg("cancelled") = none);
  cls.attr("generate_comprehensive") = py::cpp_function(
      &composer_comprehensive, py::name("generate_comprehensive"), py::is_method(cls), py::arg("query"),
      py::arg("results"), py::arg("batch_size") = 10, py::arg("on_batch") = none, py::arg("on_section") = none,
      py::arg("on_phase2") = none, py::arg("keyword_results") = none, py::arg("extra_system") = none,
      py::arg("cancelled") = none, py::arg("on_token") = none);
  // Exposed as a staticmethod, so it can be called on the class without an instance.
  cls.attr("_parse_outline") = staticmethod(py::cpp_function(&parse_outline, py::name("_parse_outline"), py::arg("text")));
  return cls;
}

}  // namespace

PYBIND11_MODULE(reply_composer, m) {
  vesk::bind::set_self(m);
  m.doc() = "Answer generation: single-pass, exhaustive batched and comprehensive sectioned answers.";

  // get_llm and LLMBackend from the _llm module are re-exported as attributes of this module.
  py::module_ llm = py::module_::import("vesk_retrieval._llm");
  m.attr("get_llm") = llm.attr("get_llm");
  m.attr("LLMBackend") = llm.attr("LLMBackend");

  py::object compile = py::module_::import("re").attr("compile");
  // These pattern texts are the same as the core's kCiteNum, kCiteKw and kCiteAny. The core
  // compiles its own copies, so changing these attributes has no effect on the flows.
  m.attr("_CITE_NUM_RE") = compile(R"(\[(\d+)\])");
  m.attr("_CITE_KW_RE") = compile(R"(\[K(\d+)\])");
  m.attr("_CITE_ANY_RE") = compile(R"(\[(?:K?\d+)\])");
  m.attr("_OUTLINE_NUMBER_RE") = compile(R"(^[\d]+[.)]\s*)");
  // Built from a u32 literal through str, so the bullet character goes through the same conversion
  // as all other text.
  m.attr("_OUTLINE_BULLET_RE") = compile(str(U"^[-*\u2022]\\s*"));

  py::class_<PoolHandle>(m, "SectionPool", "The process-wide pool that writes sections (at most 4 threads).")
      .def_property_readonly("max_workers", [](const PoolHandle&) { return section_pool().max_workers(); })
      .def_property_readonly("_threads", [](const PoolHandle&) { return section_pool().threads(); });
  // One PoolHandle instance; any instance would read the same process-wide pool.
  m.attr("_SECTION_POOL") = py::cast(PoolHandle{});
  // As concurrent.futures does for its pools: at exit, sections already submitted finish before
  // the interpreter finalises, so no worker is inside Python then.
  py::module_::import("threading").attr("_register_atexit")(
      py::cpp_function([] { vesk::bind::without_gil([] { section_pool().close(); }); }));

  // These attributes are copies of the core's tables. Rebinding them from Python does not change
  // the prompts the core sends.
  m.attr("_SYSTEM_CODE") = str(reply::kSystemCode);
  m.attr("_SYSTEM_DOCUMENT") = str(reply::kSystemDocument);
  py::dict modifiers;
  // Keys keep the table's order: HIGH, MEDIUM, LOW.
  for (const auto& [level, text] : reply::kConfidenceModifiers) modifiers[str(level)] = str(text);
  m.attr("_CONFIDENCE_MODIFIERS") = modifiers;
  m.attr("_CODE_EXTENSIONS") = vesk::bind::frozenset_of(reply::kCodeExtensions);

  m.def(
      "_is_code_result",
      [](py::handle path) { return reply::is_code_result(u32(vesk::bind::text_arg(path, "source_path"))); },
      py::arg("source_path"));
  m.attr("ReplyComposer") = make_composer_class(m);
}
