// vesk_retrieval.term_widener: the Python class TermWidener over the graph core (term_widener.h).
// The core decides everything; this file implements its interfaces over what callers see: the
// host's sqlite3.Connection (its transactions and exception classes), the lexical engine read from
// the module attribute `_rt` when used, print() for the progress line. A build runs without the
// GIL (cutting, counting and ranking a large corpus takes a while, and other Python threads go on
// meanwhile); every call back into Python takes it for that call. Queries hold it throughout.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>

#include "common.h"
#include "py_database.h"
#include "src/_engine/engine.h"
#include "src/term_widener/term_widener.h"

namespace py = pybind11;
using namespace pybind11::literals;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::PyDatabase;
using vesk::bind::to_py;
using vesk::bind::to_value;
using vesk::bind::utf8;
using vesk::bind::with_gil;
using vesk::bind::without_gil;
namespace ck = vesk::corpus_keeper;
namespace tw = vesk::term_widener;

namespace {

// The package's own tokenizer function and postings view as the module found them at load; held
// for the process life.
PyObject* g_own_tokenize = nullptr;
PyObject* g_own_postings = nullptr;

// The lexical engine as the module's `_rt` is now.
class PyLexicon final : public tw::Lexicon {
 public:
  std::vector<std::string> tokenize(const std::string& text) override {
    return with_gil([&] {
      std::vector<std::string> out;
      for (py::handle t : self_attr("_rt").attr("_tokenize")(str(text))) out.push_back(utf8(t));
      return out;
    });
  }
  bool native() override {
    return with_gil([] { return self_attr("_rt").attr("_tokenize").ptr() == g_own_tokenize; });
  }
  std::function<bool(const std::string&)> stop_test() override {
    py::object stop = self_attr("_rt").attr("_STOP");
    return [stop](const std::string& stem) { return stop.contains(str(stem)); };
  }
};

void print_part(const std::string& text) {
  with_gil([&] { py::module_::import("builtins").attr("print")(str(text), "end"_a = "", "flush"_a = true); });
}

struct Widener {
  explicit Widener(py::object db) : conn(db), core(std::make_shared<PyDatabase>(std::move(db))) {}
  py::object conn;  // the connection given to the constructor, kept and never closed
  tw::TermWidener core;
  std::mutex building;  // one build at a time: its savepoint and writes are one unit
};

// Builds the graph from `source` without the GIL, within the module's BUILD_MEMORY.
void build(Widener& w, tw::Database& source) {
  const size_t memory = py::cast<size_t>(self_attr("BUILD_MEMORY"));
  PyLexicon lexicon;
  without_gil([&] {
    std::lock_guard<std::mutex> one(w.building);
    w.core.build_from_corpus(source, lexicon, print_part, 0, 0, memory);
  });
}

py::object expand(Widener& w, py::object query, py::object postings) {
  py::str text = vesk::bind::text_arg(query, "query");
  if (!w.core.ready()) return query;
  if (postings.is_none()) postings = self_attr("_rt").attr("_postings_idx");
  PyLexicon lexicon;
  tw::DocCount count = [&](const std::string& stem) -> std::optional<size_t> {
    py::str key = str(stem);
    if (!postings.contains(key)) return std::nullopt;
    return py::len(postings[key]);
  };
  // The engine's own postings view: its counts, without making a posting array per stem.
  if (postings.ptr() == g_own_postings)
    count = [](const std::string& stem) { return vesk::engine::Engine::instance().doc_count(stem); };
  std::vector<std::string> found = w.core.expand(utf8(text), lexicon, count);
  if (found.empty()) return query;
  py::list parts;
  for (const std::string& s : found) parts.append(str(s));
  return query + py::str(" ") + py::str(" ").attr("join")(parts);
}

py::list hub_bridge(Widener& w, const std::string& token, py::object exclude) {
  std::unordered_set<std::string> excluded;
  if (!exclude.is_none())
    for (py::handle s : exclude)
      if (PyUnicode_Check(s.ptr())) excluded.insert(utf8(s));
  py::list out;
  for (const std::string& s : w.core.hub_bridge(token, excluded)) out.append(str(s));
  return out;
}

py::list get_hub_terms(Widener& w, py::object limit) {
  py::list out;
  std::vector<ck::Row> rows;
  try {
    rows = w.core.hub_terms(to_value(limit));
  } catch (py::error_already_set& e) {
    if (e.matches(py::module_::import("sqlite3").attr("OperationalError"))) return out;
    throw;
  }
  py::object round = py::module_::import("builtins").attr("round");
  for (const ck::Row& row : rows) {
    py::dict hub;
    hub["term"] = to_py(row.at(0));
    hub["degree"] = to_py(row.at(1));
    hub["diversity"] = round(to_py(row.at(2)), 3);
    out.append(hub);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(term_widener, m) {
  vesk::bind::set_self(m);
  m.doc() = "Co-occurrence graph in the corpus database and query widening from it.";
  m.attr("_rt") = py::module_::import("vesk_retrieval._engine");
  // Bytes the pair tables of one counting pass may take; past them a build counts in more passes
  // over the texts (the same graph, more time). Read at each build.
  m.attr("BUILD_MEMORY") = tw::TermWidener::kBuildMemory;
  g_own_tokenize = py::object(m.attr("_rt").attr("_tokenize")).release().ptr();
  g_own_postings = py::object(m.attr("_rt").attr("_postings_idx")).release().ptr();
  py::class_<Widener>(m, "TermWidener", py::dynamic_attr())
      .def(py::init([](py::object db) { return std::make_unique<Widener>(db); }), "db"_a)
      .def_property_readonly("_db", [](const Widener& w) { return w.conn; })
      .def_property_readonly("ready", [](const Widener& w) { return w.core.ready(); })
      .def_property(
          "_ready", [](const Widener& w) { return w.core.ready(); },
          [](Widener& w, py::object v) { w.core.set_ready(vesk::bind::truth(v)); })
      .def("_has_data", [](Widener& w) { return w.core.has_data(); })
      .def_property_readonly("_passes", [](const Widener& w) { return w.core.passes(); })
      .def(
          "build_from_corpus",
          [](Widener& w, py::object db, py::object merge) {
            if (!vesk::bind::truth(merge))
              throw py::value_error("build_from_corpus only merges: merge must be true");
            // The widener's own connection goes as itself: the core trusts its record only for
            // texts read from the database it writes.
            if (db.is(w.conn)) return build(w, w.core.database());
            PyDatabase source(db);
            build(w, source);
          },
          "db"_a, "merge"_a = true)
      .def("expand", &expand, "query"_a, "postings"_a = py::none())
      .def("_hub_bridge", &hub_bridge, "token"_a, "exclude"_a = py::none())
      .def("get_hub_terms", &get_hub_terms, "limit"_a = 20);
}
