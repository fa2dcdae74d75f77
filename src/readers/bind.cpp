// vesk_retrieval.readers: Python face of the document readers (src/readers/readers.h). Loading it
// probes the optional packages into HAS_* flags, builds the suffix sets and the reader registry
// `_READERS`; read_file dispatches a path by its suffix. The chunker imports it at load, web intake
// on first use. Flags, sets and `_READERS` are read from the module when used, so callers can
// change them. Imports nothing else of the package.
#include <pybind11/pybind11.h>

#include "common.h"
#include "src/readers/readers.h"

namespace py = pybind11;
namespace rd = vesk::readers;
using vesk::bind::str;
using vesk::bind::utf8;

namespace {

// The interpreter's own import decides: an ImportError (a missing package included) clears the
// flag; any other error propagates, so a broken optional package fails the load instead of being
// silently switched off.
bool available(py::handle module_name) {
  try {
    py::module_::import("builtins").attr("__import__")(module_name);
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return false;
    throw;
  }
}

template <size_t N>
void append_all(py::list& out, const std::array<const char*, N>& items) {
  for (const char* s : items) out.append(py::str(s));
}

py::object frozenset_of(const py::list& items) {
  PyObject* set = PyFrozenSet_New(items.ptr());
  if (!set) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(set);
}

template <size_t N>
py::object frozenset_of(const std::array<const char*, N>& items) {
  py::list l;
  append_all(l, items);
  return frozenset_of(l);
}

py::object path_of(py::handle path) { return py::module_::import("pathlib").attr("Path")(path); }

py::tuple status(std::string_view word) { return py::make_tuple(py::str(""), str(word)); }

py::tuple read_text(py::handle path) {
  py::object p = path_of(path);  // a non-path argument raises here, before any status
  std::string suffix = utf8(p.attr("suffix"));
  if (!suffix.empty()) suffix.erase(0, 1);  // the suffix as written, without its dot
  std::string fs_path;
  try {
    fs_path = py::bytes(py::module_::import("os").attr("fsencode")(p)).cast<std::string>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return status(rd::kReadError);  // a name the file system cannot spell is unreadable
  }
  rd::TextFile file;
  {
    py::gil_scoped_release nogil;
    file = rd::read_text_file(fs_path);
  }
  switch (file.status) {
    case rd::TextStatus::kUtf8:
    case rd::TextStatus::kLatin1:
      return py::make_tuple(str(file.text), str(suffix));
    case rd::TextStatus::kEncodingError:
      return status(rd::kEncodingError);
    case rd::TextStatus::kReadError:
      break;
  }
  return status(rd::kReadError);
}

// Regex steps in the core without the GIL; references decoded by html.unescape, whose HTML5 rules
// are the contract.
py::str strip_html(py::handle html) {
  std::u32string text = vesk::bind::u32(html);
  {
    py::gil_scoped_release nogil;
    text = rd::drop_markup(text);
  }
  text = vesk::bind::u32(py::module_::import("html").attr("unescape")(str(text)));
  {
    py::gil_scoped_release nogil;
    text = rd::collapse_whitespace(text);
  }
  return str(text);
}

py::object read_file(const py::module_& m, py::handle path) {
  py::object suffix = path_of(path).attr("suffix").attr("lower")();
  py::object table = m.attr("_READERS");
  bool has_reader = table.contains(suffix);
  bool in_text = m.attr("TEXT_EXTENSIONS").contains(suffix);
  switch (rd::route(utf8(suffix), has_reader, in_text)) {
    case rd::Route::kReader:
      return table[suffix](path);
    case rd::Route::kHtml: {
      py::object result = m.attr("_read_text")(path);
      py::object text = result[py::int_(0)];
      if (!py::bool_(text)) return result;
      return py::make_tuple(m.attr("_strip_html")(text), str(rd::kHtmlFormat));
    }
    case rd::Route::kText:
      return m.attr("_read_text")(path);
    case rd::Route::kUnsupported:
      break;
  }
  return status(rd::kUnsupported);
}

// `_READERS`, in the table's order, holding the reader operations that this module defines.
void build_registry(py::module_& m) {
  py::dict table;
  for (const auto& e : rd::kReaderTable)
    if (py::hasattr(m, e.reader)) table[py::str(e.suffix)] = m.attr(e.reader);
  m.attr("_READERS") = table;
}

void init_readers(py::module_& m);

}  // namespace

// The module's entry point is pybind11's, but not its error handling at load: pybind11 would turn
// a probe's error into ImportError("initialization failed"), and a broken optional package must
// fail the import with its own error.
PYBIND11_MODULE_PYINIT(readers)
static int pybind11_exec_readers(PyObject* pm) {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(pm);
    if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
      init_readers(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    py::set_error(PyExc_ImportError, e.what());
  }
  return -1;
}

namespace {

void init_readers(py::module_& m) {
  m.doc() = "Document readers: read_file(path) -> (text, format name), dispatched by suffix.";

  m.def("_available", &available, py::arg("module_name"),
        "Import an optional package: True when it loads, False on ImportError; other errors "
        "propagate.");

  // Each flag is stored as soon as its probe returns.
  for (const auto& probe : rd::kProbes) {
    bool found = available(py::str(probe.module));
    if (!found && probe.fallback) found = available(py::str(probe.fallback));
    m.attr(probe.flag) = found;
  }
  m.attr("HAS_TROCR") = false;
  m.attr("HAS_XML") = true;
  m.attr("HAS_MBOX") = true;
  bool ocr = false;
  for (const char* flag : rd::kOcrFlags) ocr = ocr || m.attr(flag).cast<bool>();
  m.attr("HAS_OCR") = ocr;

  m.attr("TEXT_EXTENSIONS") = frozenset_of(rd::kTextExtensions);
  m.attr("DOCUMENT_EXTENSIONS") = frozenset_of(rd::kDocumentExtensions);
  m.attr("IMAGE_EXTENSIONS") = frozenset_of(rd::kImageExtensions);
  m.attr("ARCHIVE_EXTENSIONS") = frozenset_of(rd::kArchiveExtensions);
  {
    py::list all;
    append_all(all, rd::kTextExtensions);
    append_all(all, rd::kDocumentExtensions);
    append_all(all, rd::kImageExtensions);
    append_all(all, rd::kArchiveExtensions);
    m.attr("ALL_EXTENSIONS") = frozenset_of(all);
  }

  // OCR and captioning layer: constants, and engines created lazily on first use.
  m.attr("_CONF_ACCEPT") = rd::kConfAccept;
  m.attr("_CONF_RETRY") = rd::kConfRetry;
  {
    py::list angles;
    for (int a : rd::kIsoAngles) angles.append(a);
    m.attr("_ISO_ANGLES") = angles;
  }
  for (const char* slot : {"_paddle_instance", "_rapid_instance", "_florence_model",
                           "_florence_processor"})
    m.attr(slot) = py::none();

  m.def("_read_text", &read_text, py::arg("path"),
        "Read a text file: (text, suffix without dot), UTF-8 with a Latin-1 fallback, universal "
        "newlines; ('', 'read_error') or ('', 'encoding_error') on failure.");
  m.def("_strip_html", &strip_html, py::arg("html"),
        "Markup to text: script and style blocks dropped, tags to blanks, references decoded, "
        "whitespace collapsed.");
  m.def(
      "read_file", [m](py::handle path) { return read_file(m, path); }, py::arg("path"),
      "Read any supported file: (text, format name); the text is empty and the name a status "
      "when nothing could be read.");

  // Format readers are defined above this line; the registry takes every one that exists.
  build_registry(m);
}

}  // namespace
