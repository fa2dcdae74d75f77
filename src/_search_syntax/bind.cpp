// vesk_retrieval._search_syntax: Python face of src/_search_syntax/search_syntax.h, used by the
// host's query road. ParsedQuery is the interpreter's own dataclass; parse_query converts the core's
// record into one; the filters and boosts reach the caller's results, records and lookups through
// PyFilterHost and PyBoostHost, so they act on the caller's own list and dicts.
#include <pybind11/pybind11.h>

#include <map>

#include "common.h"
#include "gil.h"
#include "re_error.h"
#include "src/_search_syntax/search_syntax.h"

namespace py = pybind11;
namespace ss = vesk::search_syntax;
using vesk::bind::checked;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::truth;
using vesk::bind::u32;

namespace {

// Converts core strings to a Python list of str, keeping their order.
py::list list_of(const std::vector<std::u32string>& items) {
  py::list out;
  for (const auto& s : items) out.append(str(s));
  return out;
}

// Accepts any iterable. Each item goes through u32, so a non-text item raises there.
std::vector<std::u32string> texts_of(py::handle seq) {
  std::vector<std::u32string> out;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(u32(x));
  return out;
}

// The positional arguments must follow the field order that make_parsed_query_class declares:
// terms, phrases, field_filters, or_groups, negated, clean_query. Reordering either side silently
// swaps fields.
py::object parse_query(py::handle query) {
  const std::u32string text = u32(vesk::bind::text_arg(query, "query"));
  // a pure function of the text: other threads may run meanwhile
  const ss::Parsed p = vesk::bind::without_gil([&] { return ss::parse_query(text); });
  py::list filters, groups;
  // Each filter becomes a (field, value) tuple, the shape unpack_filter later reads back through
  // the filter host.
  for (const auto& [field, value] : p.field_filters) filters.append(py::make_tuple(str(field), str(value)));
  for (const auto& g : p.or_groups) groups.append(list_of(g));
  return self_attr("ParsedQuery")(list_of(p.terms), list_of(p.phrases), filters, groups, list_of(p.negated),
                                  str(p.clean_query));
}

// Terms alone do not count as syntax. Each attribute is tested by Python truth at call time, so an
// emptied list on an edited instance reads as no structure.
bool has_structure(py::handle self) {
  for (const char* f : {"phrases", "field_filters", "or_groups", "negated"})
    if (truth(self.attr(f))) return true;
  return false;
}

// Goes through the sequence protocol, so results and filters may be any sequence, not only lists.
py::object item(py::handle seq, size_t i) { return checked(PySequence_GetItem(seq.ptr(), static_cast<Py_ssize_t>(i))); }
// Each hit is subscripted with "doc_id", so a hit must be a mapping or another object indexable by
// that string.
py::object doc_id(py::handle hit) { return py::reinterpret_borrow<py::object>(hit)["doc_id"]; }

// An entry of field_filters unpacked as `field, value = entry` would be, with Python's errors.
ss::Filter unpack_filter(py::handle entry) {
  // A non-iterable entry gets the same TypeError text that `field, value = entry` would raise.
  PyObject* it = PyObject_GetIter(entry.ptr());
  if (!it) {
    PyErr_Clear();
    throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(entry.ptr())->tp_name + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> got;
  // At most three items are drawn. A third is enough to prove the entry is too long without
  // draining a long or endless iterator.
  while (got.size() < 3) {
    PyObject* x = PyIter_Next(iter.ptr());
    if (!x) {
      // An error raised inside the entry's iterator propagates unchanged, not as an unpacking
      // error.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got.push_back(py::reinterpret_steal<py::object>(x));
  }
  if (got.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
  if (got.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")");
  ss::Filter f;
  // A non-str field name leaves f.field empty. chunk_key does not know the empty name, so the
  // entry tests nothing and its value is never checked.
  if (PyUnicode_Check(got[0].ptr())) f.field = u32(got[0]);
  const bool known = ss::chunk_key(f.field).has_value();
  // Only a known field needs a str value. The message copies Python's error for `value in text`
  // when value is not a string.
  if (known && !PyUnicode_Check(got[1].ptr()))
    throw py::type_error(std::string("'in <string>' requires string as left operand, not ") +
                         Py_TYPE(got[1].ptr())->tp_name);
  if (known) f.value = u32(got[1]);
  return f;
}

// The results are copied into a new list at construction, so indices stay fixed while the core
// walks them, and the caller's list is never changed. chunk_ holds the chunk that fetch last got,
// and field() reads it, so fetch must come before any field call for that result.
class PyFilterHost : public ss::FilterHost {
 public:
  PyFilterHost(py::handle results, py::handle filters, py::handle get_chunk)
      : results_(checked(PySequence_List(results.ptr()))),
        filters_(py::reinterpret_borrow<py::object>(filters)),
        get_chunk_(py::reinterpret_borrow<py::object>(get_chunk)) {}

  size_t size() override { return static_cast<size_t>(PyList_GET_SIZE(results_.ptr())); }
  bool fetch(size_t i) override {
    // The lookup runs once per result, with no caching across results.
    chunk_ = get_chunk_(doc_id(item(results_, i)));
    return !chunk_.is_none();
  }
  ss::FieldValue field(std::string_view key) override {
    // Uses the chunk's own get with "" as the default, so a chunk must offer get(), and a missing
    // key reads as empty text.
    py::object v = chunk_.attr("get")(py::str(key.data(), key.size()), py::str(""));
    if (key == "tags") {
      // A non-str tags value, such as None or a list, becomes kOther, and the filter skips its
      // test.
      if (!PyUnicode_Check(v.ptr())) return {ss::FieldValue::kOther, {}};
      return {ss::FieldValue::kText, u32(v)};
    }
    // Any falsy value, such as None, "" or 0, reads as empty text, which fails every filter on
    // that field.
    if (!truth(v)) return {ss::FieldValue::kText, {}};
    // A str is passed as typed, because the core lowers it. Any other value is asked for its own
    // lower() first, so a value without lower() raises AttributeError.
    return {ss::FieldValue::kText, u32(PyUnicode_Check(v.ptr()) ? v : v.attr("lower")())};
  }
  size_t filter_count() override {
    // The core calls this at every step of its filter loop, so the length is read again each time.
    // A failing len() propagates.
    const Py_ssize_t n = PySequence_Size(filters_.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<size_t>(n);
  }
  ss::Filter filter(size_t j) override {
    auto found = cache_.find(j);
    // The core asks for filter j once per result. The cache unpacks each entry only once per call
    // and raises for a bad entry at its first use.
    if (found == cache_.end()) found = cache_.emplace(j, unpack_filter(item(filters_, j))).first;
    return found->second;
  }
  // Appends the caller's original hit object, so the returned list shares its hits with the input.
  void keep(size_t i) override { kept_.append(item(results_, i)); }
  py::list kept() const { return kept_; }

 private:
  py::list results_;
  py::object filters_, get_chunk_, chunk_;
  std::map<size_t, ss::Filter> cache_;  // entries unpacked once per call
  py::list kept_;
};

// Works on the caller's own list with no copy. scale writes into each hit's "score" and
// sort_by_score reorders that same list, which is why both boost functions return the object they
// were given.
class PyBoostHost : public ss::BoostHost {
 public:
  PyBoostHost(py::handle results, py::handle get_text)
      : results_(py::reinterpret_borrow<py::object>(results)), get_text_(py::reinterpret_borrow<py::object>(get_text)) {}

  size_t size() override {
    const Py_ssize_t n = PySequence_Size(results_.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<size_t>(n);
  }
  std::u32string text(size_t i) override {
    py::object t = get_text_(doc_id(item(results_, i)));
    // A falsy lookup result, such as None or "", becomes empty text, which contains no phrase or
    // alternative.
    return truth(t) ? u32(t) : std::u32string();
  }
  void scale(size_t i, double factor) override {
    py::object hit = item(results_, i);
    // Python's own product (a text score stays an error), stored as a float
    py::object product = checked(PyNumber_Multiply(py::object(hit["score"]).ptr(), py::float_(factor).ptr()));
    // An int score of 3 times 2.0 already gives the exact float 6.0. A product of any other type
    // goes through float().
    hit["score"] = PyFloat_CheckExact(product.ptr()) ? product : checked(PyNumber_Float(product.ptr()));
  }
  void sort_by_score() override {
    // Sorts by each hit's "score", highest first. Python's sort stays stable with reverse=True, so
    // equal scores keep their prior order.
    results_.attr("sort")(py::arg("key") = py::module_::import("operator").attr("itemgetter")("score"),
                          py::arg("reverse") = true);
  }

 private:
  py::object results_, get_text_;
};

// Accepts anything float() accepts. -1.0 is also a valid result, so only a pending error marks a
// failure.
double boost_arg(py::handle b) {
  const double d = PyFloat_AsDouble(b.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// Returns the very object given when there are no filters or no lookup, and a new list of the kept
// hits otherwise.
py::object apply_field_filters(py::object results, py::handle parsed, py::handle get_chunk_fn) {
  py::object filters = parsed.attr("field_filters");
  if (!truth(filters) || get_chunk_fn.is_none()) return results;
  PyFilterHost host(results, filters, get_chunk_fn);
  ss::apply_field_filters(host);
  return host.kept();
}

// Same list back, with boosted scores and re-sorted. With no phrases or no lookup, it is returned
// untouched and unsorted.
py::object apply_phrase_boost(py::object results, py::handle parsed, py::handle get_text_fn, py::handle boost) {
  py::object phrases = parsed.attr("phrases");
  if (!truth(phrases) || get_text_fn.is_none()) return results;
  PyBoostHost host(results, get_text_fn);
  ss::apply_phrase_boost(host, texts_of(phrases), boost_arg(boost));
  return results;
}

py::object apply_or_boost(py::object results, py::handle parsed, py::handle get_text_fn, py::handle boost) {
  py::object groups = parsed.attr("or_groups");
  if (!truth(groups) || get_text_fn.is_none()) return results;
  std::vector<std::vector<std::u32string>> gs;
  // Every group is converted to texts before the host exists, so a bad group raises before any
  // score changes.
  for (py::handle g : py::reinterpret_borrow<py::iterable>(groups)) gs.push_back(texts_of(g));
  PyBoostHost host(results, get_text_fn);
  ss::apply_or_boost(host, gs, boost_arg(boost));
  return results;
}

// Built at import with dataclasses.make_dataclass. The five list fields use default_factory=list,
// so instances never share a list. clean_query defaults to "". has_structure is a read-only
// property. __module__ is set so the class reports this module as its home, not dataclasses'.
py::object make_parsed_query_class(py::module_& m) {
  py::module_ dc = py::module_::import("dataclasses");
  py::object builtins = py::module_::import("builtins");
  py::object list = builtins.attr("list");
  py::list fields;
  for (const char* name : {"terms", "phrases", "field_filters", "or_groups", "negated"})
    fields.append(py::make_tuple(name, list, dc.attr("field")(py::arg("default_factory") = list)));
  fields.append(py::make_tuple("clean_query", builtins.attr("str"), dc.attr("field")(py::arg("default") = py::str(""))));
  py::dict ns;
  ns["has_structure"] = builtins.attr("property")(py::cpp_function(&has_structure, py::name("has_structure")),
                                                  py::none(), py::none(), "Whether the query used any syntax.");
  py::object cls = dc.attr("make_dataclass")("ParsedQuery", fields, py::arg("namespace") = ns);
  cls.attr("__module__") = m.attr("__name__");
  return cls;
}

// Compiles with Python's own re, so the module attributes are real re.Pattern objects over the
// same texts the core parses with.
py::object python_pattern(const char* p, int flags = 0) {
  return py::module_::import("re").attr("compile")(str(std::string_view(p)), flags);
}

}  // namespace

PYBIND11_MODULE(_search_syntax, m) {
  m.doc() = "Query syntax: field filters, phrases, OR groups and negated words; result filters and boosts.";
  vesk::bind::set_self(m);
  vesk::bind::translate_re_errors();

  m.attr("_FIELD") = python_pattern(ss::kFieldPattern);
  m.attr("_QUOTED") = python_pattern(ss::kQuotedPattern);
  m.attr("_OR_GROUP") = python_pattern(ss::kOrGroupPattern);
  m.attr("_NEGATION") = python_pattern(ss::kNegationPattern);
  m.attr("ParsedQuery") = make_parsed_query_class(m);

  m.def("parse_query", &parse_query, py::arg("query"));
  m.def("apply_field_filters", &apply_field_filters, py::arg("results"), py::arg("parsed"),
        py::arg("get_chunk_fn") = py::none());
  m.def("apply_phrase_boost", &apply_phrase_boost, py::arg("results"), py::arg("parsed"),
        py::arg("get_text_fn") = py::none(), py::arg("boost") = ss::kDefaultPhraseBoost);
  m.def("apply_or_boost", &apply_or_boost, py::arg("results"), py::arg("parsed"),
        py::arg("get_text_fn") = py::none(), py::arg("boost") = ss::kDefaultOrBoost);
}
