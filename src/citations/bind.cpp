// vesk_retrieval.citations: Python face of src/citations/citations.h, called by the chunker's
// folder ingestion, the corpus store's citation store and the host's answer formatting. Records
// cross as plain dicts (BibEntry, FilenameCitation, the citation map); the entries a match
// returns are the very dicts the caller passed. _FIELDS_OF_INTEREST is read at every call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common.h"
#include "core/text.h"
#include "re_error.h"
#include "src/citations/citations.h"

namespace py = pybind11;
namespace cit = vesk::citations;
using cit::Record;
using cit::Text;
using vesk::bind::str;
using vesk::bind::truth;
using vesk::bind::u32;
using vesk::bind::without_gil;

namespace {

py::dict to_dict(const Record& r) {
  py::dict d;
  for (const auto& [k, v] : r.fields) d[str(k)] = str(v);
  return d;
}

// The (key, value) pairs of a mapping, in its order.
py::list items_of(py::handle mapping) {
  if (PyDict_Check(mapping.ptr())) return py::reinterpret_steal<py::list>(PyDict_Items(mapping.ptr()));
  if (!py::hasattr(mapping, "items"))
    throw py::type_error("expected a mapping, got " + std::string(py::str(py::type::of(mapping).attr("__name__"))));
  return py::list(mapping.attr("items")());
}

// A citation record as the label functions read it: the fields they read whose value is true, as
// text (a number in its decimal form); a missing key and an empty value are the same. A value
// whose truth test fails raises that error.
Record record_of(py::handle meta) {
  Record r;
  py::object get = meta.attr("get");
  for (const Text& name : cit::label_fields()) {
    py::object value = get(str(name));
    if (truth(value)) r.fields.emplace_back(name, u32(py::str(value)));
  }
  return r;
}

// A field of a BibEntry for matching: "" when missing or None.
Text entry_field(py::handle entry, const char* name) {
  py::object v = entry.attr("get")(name);
  return v.is_none() ? Text() : u32(v);
}

py::list as_list(py::handle seq) { return vesk::bind::checked(PySequence_List(seq.ptr())); }

std::vector<Text> texts(py::handle seq) {
  std::vector<Text> out;
  for (py::handle s : seq) out.push_back(u32(s));
  return out;
}

std::vector<Text> fields_of_interest() {
  std::vector<Text> out;
  for (py::handle name : vesk::bind::self_attr("_FIELDS_OF_INTEREST")) out.push_back(u32(name));
  return out;
}

py::list parse_bibtex(py::handle text) {
  Text t = u32(text);
  std::vector<Text> fields = fields_of_interest();
  std::vector<Record> entries;
  without_gil([&] { entries = cit::parse_bibtex(t, fields); });
  py::list out;
  for (const Record& e : entries) out.append(to_dict(e));
  return out;
}

py::object extract_from_filename(py::handle filename) {
  auto r = cit::extract_from_filename(u32(filename));
  return r ? py::object(to_dict(*r)) : py::none();
}

py::dict match_bib_to_files(py::handle bib_entries, py::handle file_paths) {
  py::list entries = as_list(bib_entries), paths = as_list(file_paths);
  std::vector<cit::BibFields> fields;
  for (py::handle e : entries) {
    // every BibEntry has a key; an entry without one is the caller's mistake
    fields.push_back({u32(e[py::str("key")]), entry_field(e, "file"), entry_field(e, "author"),
                      entry_field(e, "year")});
  }
  std::vector<Text> path_texts = texts(paths);
  std::vector<std::pair<size_t, size_t>> matched;
  without_gil([&] { matched = cit::match_bib_to_files(fields, path_texts); });
  py::dict out;
  for (auto [p, e] : matched) out[paths[p]] = entries[e];
  return out;
}

py::str author_short(py::handle author) {
  if (author.is_none()) return py::str("");
  return str(cit::author_short(u32(author)));
}

py::str format_citation(py::handle meta, py::handle page) {
  std::optional<Text> p;
  if (!page.is_none()) p = u32(py::str(page));
  return str(cit::format_citation(record_of(meta), p));
}

py::object extract_page(py::handle chunk_text) {
  auto digits = cit::extract_page(u32(chunk_text));
  if (!digits) return py::none();
  PyObject* page = PyLong_FromString(digits->c_str(), nullptr, 10);
  if (!page) {  // the interpreter's int-string limit was set below the default
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(page);
}

std::vector<cit::MetaEntry> meta_entries(py::handle citation_meta) {
  std::vector<cit::MetaEntry> out;
  for (py::handle item : items_of(citation_meta)) {
    py::tuple kv = item.cast<py::tuple>();
    cit::MetaEntry e{u32(kv[0]), truth(kv[1]), {}};
    if (e.truthy) e.record = record_of(kv[1]);
    out.push_back(std::move(e));
  }
  return out;
}

py::object find_citation_meta(py::handle source_path, py::handle citation_meta) {
  py::list items = items_of(citation_meta);
  std::vector<Text> keys;
  for (py::handle item : items) keys.push_back(u32(item.cast<py::tuple>()[0]));
  auto found = cit::find_citation_meta(u32(source_path), keys);
  if (!found) return py::none();
  return items[*found].cast<py::tuple>()[1];
}

py::str format_inline_citations(py::handle answer, py::handle source_labels, py::handle citation_meta,
                                py::handle chunk_texts) {
  Text a = u32(answer);
  // without labels the answer stays as it is and the map is not read
  if (!truth(source_labels)) return str(a);
  std::vector<Text> labels = texts(source_labels);
  std::vector<cit::MetaEntry> meta = meta_entries(citation_meta);
  std::optional<std::vector<Text>> chunks;
  if (!chunk_texts.is_none()) chunks = texts(chunk_texts);
  Text out;
  without_gil([&] {
    out = cit::format_inline_citations(a, labels, meta, chunks ? &*chunks : nullptr);
  });
  return str(out);
}

}  // namespace

PYBIND11_MODULE(citations, m) {
  m.doc() = "Citations: BibTeX entries, file-name guesses, bibliography matching, labels and "
            "inline citations.";
  vesk::bind::set_self(m);
  vesk::bind::translate_re_errors();

  py::set fields;
  for (const Text& f : cit::default_fields_of_interest()) fields.add(str(f));
  m.attr("_FIELDS_OF_INTEREST") = fields;
  // The module's patterns as the interpreter's own compiled patterns, for callers that use them.
  py::module_ re = py::module_::import("re");
  for (const cit::PatternText& p : cit::pattern_texts())
    m.attr(p.name) = re.attr("compile")(py::str(p.pattern), p.flags);

  m.def("parse_bibtex", &parse_bibtex, py::arg("text"));
  m.def("extract_from_filename", &extract_from_filename, py::arg("filename"));
  m.def("match_bib_to_files", &match_bib_to_files, py::arg("bib_entries"), py::arg("file_paths"));
  m.def("author_short", &author_short, py::arg("author_str"));
  m.def("format_citation", &format_citation, py::arg("meta"), py::arg("page") = py::none());
  m.def("format_reference", [](py::handle meta) { return str(cit::format_reference(record_of(meta))); },
        py::arg("meta"));
  m.def("_abbreviate_authors", [](py::handle a) { return str(cit::abbreviate_authors(u32(a))); },
        py::arg("author_str"));
  m.def("extract_page", &extract_page, py::arg("chunk_text"));
  m.def("format_inline_citations", &format_inline_citations, py::arg("answer"),
        py::arg("source_labels"), py::arg("citation_meta"), py::arg("chunk_texts") = py::none());
  m.def("_find_citation_meta", &find_citation_meta, py::arg("source_path"), py::arg("citation_meta"));
  m.def("_fallback_label", [](py::handle label) { return str(cit::fallback_label(u32(label))); },
        py::arg("src_label"));
}
