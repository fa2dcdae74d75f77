// vesk_retrieval._negation: Python face of src/_negation/negation.h, used by the host on its query
// road: parse_negation before retrieval, apply_negation_penalty on the scored candidates. The row
// texts and token-count maps stay Python objects, read through PyRows only for the candidates'
// rows. NegationResult is a named tuple. _main is the self-check; _command, installed as
// vesk-negation-check, answers -h/--help and otherwise runs it.
#include <pybind11/pybind11.h>

#include "command.h"
#include "common.h"
#include "re_error.h"
#include "src/_negation/negation.h"

namespace py = pybind11;
namespace neg = vesk::negation;
using vesk::bind::checked;
using vesk::bind::str;
using vesk::bind::truth;
using vesk::bind::u32;

namespace {

// Converts each UTF-32 string to a Python str, keeping the order, for the negated lists handed
// back to Python.
py::list str_list(const std::vector<std::u32string>& items) {
  py::list out;
  for (const std::u32string& s : items) out.append(str(s));
  return out;
}

// Returns a (text, found) tuple, the shape the _extract_negated_quoted and _extract_negated_terms
// helpers return.
py::tuple pair_of(const neg::Extracted& e) { return py::make_tuple(str(e.text), str_list(e.found)); }

// An absent query counts as empty; anything else must be str.
py::object query_arg(py::handle query) {
  // With an empty str, neg::parse_negation sees a blank query and reports it unchanged, so None
  // comes back as the empty string with no negated entries.
  if (query.is_none()) return py::str("");
  return vesk::bind::text_arg(query, "query");
}

// When the parse reports the query unchanged (blank, or negations only), the caller's own str
// object is returned as the clean query rather than a copy rebuilt from UTF-32.
py::object parse_negation(py::handle query) {
  py::object q = query_arg(query);
  neg::Result r = neg::parse_negation(u32(q));
  py::object clean = r.unchanged ? q : py::object(str(r.clean_query));
  return vesk::bind::self_attr("NegationResult")(clean, str_list(r.negated));
}

// One row's token-count map; only `term in map` is asked.
class PyTokenKeys : public neg::TokenKeys {
 public:
  explicit PyTokenKeys(py::object map) : map_(std::move(map)) {}
  // PySequence_Contains is Python's `in`, so for a dict it tests the keys; its -1 result means a
  // Python exception is set, which is raised again here so it reaches the caller.
  bool has(std::u32string_view term) const override {
    int r = PySequence_Contains(map_.ptr(), str(term).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  // null for an absent or empty map
  static std::unique_ptr<neg::TokenKeys> of(py::handle map) {
    // A None or falsy map gives null, which makes term_in_doc fall back to searching the row text
    // alone.
    if (map.is_none() || !truth(map)) return nullptr;
    return std::make_unique<PyTokenKeys>(py::reinterpret_borrow<py::object>(map));
  }

 private:
  py::object map_;
};

// Turns the host's two lists into owned references and reads only the entries
// apply_negation_penalty asks for; each read converts one text or wraps one count map.
class PyRows : public neg::Rows {
 public:
  PyRows(py::handle texts, py::handle counts)
      : texts_(py::reinterpret_borrow<py::object>(texts)), counts_(py::reinterpret_borrow<py::object>(counts)) {}
  size_t text_count() const override { return length(texts_); }
  std::u32string text(size_t row) const override { return u32(item(texts_, row)); }
  // None or an empty counts list reports no counts, so counts(row) is never called for it.
  size_t counts_count() const override { return counts_.is_none() || !truth(counts_) ? 0 : length(counts_); }
  std::unique_ptr<neg::TokenKeys> counts(size_t row) const override { return PyTokenKeys::of(item(counts_, row)); }

 private:
  static size_t length(py::handle seq) {
    Py_ssize_t n = PyObject_Length(seq.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<size_t>(n);
  }
  static py::object item(py::handle seq, size_t row) {
    // PySequence_GetItem returns a new reference, or null with an exception set; the row always
    // fits Py_ssize_t because rows are only asked for below the list's length.
    return checked(PySequence_GetItem(seq.ptr(), static_cast<Py_ssize_t>(row)));
  }
  py::object texts_, counts_;
};

// Converts each negated term; an item that is not a str fails in u32.
std::vector<std::u32string> texts_of(py::handle seq) {
  std::vector<std::u32string> out;
  for (py::handle s : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(u32(s));
  return out;
}

// Each candidate passes through PySequence_Tuple, so any two-item sequence is accepted. The score
// goes through PyFloat_AsDouble, whose -1.0 is an error only when an exception is also set. The
// original objects are kept so a row with no hits keeps its own score object: (4, 3) comes back as
// (4, 3), while one hit gives (4, 0.30000000000000004).
py::list apply_negation_penalty(py::handle candidates, py::handle negated_terms, py::handle doc_texts,
                                py::handle doc_token_counts) {
  std::vector<std::pair<py::object, py::object>> originals;
  std::vector<neg::Candidate> cs;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(candidates)) {
    py::tuple pair = checked(PySequence_Tuple(item.ptr()));
    if (pair.size() != 2) throw py::value_error("a candidate must be a (doc_idx, score) pair");
    double score = PyFloat_AsDouble(pair[1].ptr());
    if (score == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // clamped, never wrapped: a huge index lies past every list, a hugely negative one stays negative
    cs.push_back({vesk::bind::count_arg(pair[0]), score});
    originals.emplace_back(pair[0], pair[1]);
  }
  PyRows rows(doc_texts, doc_token_counts);
  // The core returns one result per candidate in input order, so got[i] lines up with
  // originals[i].
  std::vector<neg::Penalised> got = neg::apply_negation_penalty(cs, texts_of(negated_terms), rows);
  py::list out;
  for (size_t i = 0; i < got.size(); ++i)
    out.append(py::make_tuple(originals[i].first,
                              got[i].hits ? py::object(py::float_(got[i].score)) : originals[i].second));
  return out;
}

bool term_in_doc(py::handle term, py::handle text_lower, py::handle token_counts) {
  // keys outlives the call, so the raw pointer handed to term_in_doc stays valid.
  std::unique_ptr<neg::TokenKeys> keys = PyTokenKeys::of(token_counts);
  return neg::term_in_doc(u32(term), u32(text_lower), keys.get());
}

void self_check_main() {
  // Lines go through Python's own print, so they follow whatever sys.stdout is at the time.
  py::object print = py::module_::import("builtins").attr("print");
  neg::self_check([&](const std::string& line) { print(str(line)); });
}

int command_main() { return vesk::bind::run_command(neg::command_usage(), self_check_main); }

}  // namespace

PYBIND11_MODULE(_negation, m) {
  m.doc() = "Negated words and phrases taken out of a query, and the score penalty for rows that hold them.";
  vesk::bind::set_self(m);
  vesk::bind::translate_re_errors();
  // Only SelfCheckFailed is turned into AssertionError here; any other exception leaves this
  // translator for the others.
  vesk::bind::translate_errors([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const neg::SelfCheckFailed& e) {
      PyErr_SetString(PyExc_AssertionError, e.what());
    }
  });

  m.attr("_PENALTY_PER_TERM") = neg::kPenaltyPerTerm;
  // Passing the module's name makes the tuple class report this module as its home, for repr and
  // pickling.
  py::object result = py::module_::import("collections").attr("namedtuple")(
      "NegationResult", py::make_tuple("clean_query", "negated"), py::arg("module") = m.attr("__name__"));
  result.attr("__doc__") = "The query to search with and the negated phrases and terms, lower-cased.";
  m.attr("NegationResult") = result;

  m.def("parse_negation", &parse_negation, py::arg("query"));
  m.def("apply_negation_penalty", &apply_negation_penalty, py::arg("candidates"), py::arg("negated_terms"),
        py::arg("doc_texts"), py::arg("doc_token_counts"));
  // The underscore helpers expose the single steps and the per-row test on their own.
  m.def("_extract_negated_quoted", [](py::handle q) { return pair_of(neg::extract_negated_quoted(u32(q))); },
        py::arg("query"));
  m.def("_extract_negated_terms", [](py::handle q) { return pair_of(neg::extract_negated_terms(u32(q))); },
        py::arg("query"));
  m.def("_term_in_doc", &term_in_doc, py::arg("term"), py::arg("text_lower"), py::arg("token_counts"));
  m.def("_phrase_in_text",
        [](py::handle phrase, py::handle text) { return neg::phrase_in_text(u32(phrase), u32(text)); },
        py::arg("phrase"), py::arg("text_lower"));
  m.def("_main", &self_check_main, "Self-check: parses and penalises six fixed cases and prints the results.");
  m.def("_command", &command_main,
        "The vesk-negation-check command: -h/--help prints its usage, else _main runs; the exit status.");
}
