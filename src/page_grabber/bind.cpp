// vesk_retrieval.page_grabber: web intake's Python face (src/page_grabber/page_grabber.h). fetch_url
// (one GET over urllib, http and https only), strip_html and extract_links (html.parser event
// handlers), crawl (same-host breadth first) and the linked-document path through the readers.
// Called by the chunker's web front-end and by the host. Every operation runs on the caller's
// thread; the crawl's helpers are looked up on the module when used, so callers can replace them.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "common.h"
#include "core/text.h"
#include "src/page_grabber/page_grabber.h"

namespace py = pybind11;
namespace pg = vesk::page_grabber;
using vesk::bind::str;
using vesk::bind::u32;
using vesk::bind::utf8;

namespace {

py::object std_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// A new reference from the C API, or the error it set.
py::object checked(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool truthy(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// True when the text holds a character that is not whitespace as str.isspace() defines it.
bool has_visible(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) return truthy(s.attr("strip")());
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!vesk::text::is_space(PyUnicode_READ(kind, data, i))) return true;
  return false;
}

template <size_t N>
py::object frozenset_of(const std::array<const char*, N>& items) {
  py::list l;
  for (const char* s : items) l.append(py::str(s));
  return checked(PyFrozenSet_New(l.ptr()));
}

long long as_long_long(const py::int_& v) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;  // clamped anyway
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return x;
}

// A Python subclass of `base` whose methods are added by the caller.
py::object make_class(const py::module_& m, const char* name, py::handle base, const char* doc) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = doc;
  return std_attr("builtins", "type")(name, py::make_tuple(base), ns);
}

// ---- tokenizer event handlers ----
//
// The extractors are Python subclasses of html.parser.HTMLParser whose callbacks are C functions
// (METH_FASTCALL, wrapped as instance methods): the tokenizer calls them once per tag and text run,
// where pybind11's general dispatcher would cost more than the work. Their fields are plain
// instance attributes, as on any HTMLParser subclass.

// Interned attribute names and constants, created once at import and kept for the process.
struct Names {
  PyObject *lower, *parts, *title, *skip_depth, *in_title, *links, *skip_tags, *block_tags;
  PyObject *title_tag, *a_tag, *href, *newline, *empty, *zero, *one;
};
Names names;

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;
}

void init_names() {
  names = {intern("lower"),      intern("parts"),      intern("title"),      intern("_skip_depth"),
           intern("_in_title"),  intern("links"),      intern("_SKIP_TAGS"), intern("_BLOCK_TAGS"),
           intern("title"),      intern("a"),          intern("href"),       intern("\n"),
           intern(""),           PyLong_FromLong(0),   PyLong_FromLong(1)};
}

py::object get(py::handle o, PyObject* name) { return checked(PyObject_GetAttr(o.ptr(), name)); }
void set(py::handle o, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
py::object lowered(py::handle s) { return checked(PyObject_CallMethodNoArgs(s.ptr(), names.lower)); }
bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
bool same_text(py::handle a, PyObject* b) {
  int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
void append(py::handle self, PyObject* list_name, py::handle item) {
  py::object list = get(self, list_name);
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
  } else {
    list.attr("append")(item);
  }
}
bool compare(py::handle a, PyObject* b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b, op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// One callback: Name, the parameter names (self first, for keyword calls and messages) and the
// body, which gets the module (to read its tables when called) and the bound arguments.
template <class M>
PyObject* call_method(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  constexpr size_t n = M::kParams.size();
  std::array<PyObject*, n> bound{};
  if (static_cast<size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                 M::kName, n, nargs);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t j = 0;
    while (j < n && PyUnicode_CompareWithASCIIString(key, M::kParams[j]) != 0) ++j;
    if (j == n || bound[j]) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected or repeated argument '%U'", M::kName,
                   key);
      return nullptr;
    }
    bound[j] = args[nargs + k];
  }
  for (size_t j = 0; j < n; ++j) {
    if (!bound[j]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", M::kName,
                   M::kParams[j]);
      return nullptr;
    }
  }
  try {
    M::run(module, bound);
    Py_RETURN_NONE;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

template <class M>
void add_method(py::object& cls, const py::module_& m) {
  static PyMethodDef def{M::kName,
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_method<M>)),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};
  py::object fn = checked(PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr()));
  cls.attr(M::kName) = checked(PyInstanceMethod_New(fn.ptr()));
}

void init_parser(py::handle self) {
  std_attr("html.parser", "HTMLParser").attr("__init__")(self);
}

struct TextInit {
  static constexpr const char* kName = "__init__";
  static constexpr std::array<const char*, 1> kParams{"self"};
  static void run(py::handle, const std::array<PyObject*, 1>& a) {
    py::handle self(a[0]);
    init_parser(self);
    set(self, names.parts, py::list());
    set(self, names.title, names.empty);
    set(self, names.skip_depth, names.zero);
    set(self, names.in_title, Py_False);
  }
};

// Start and end tags follow one rule: a skip element moves the depth (up at its start; down at its
// end, never below 0, so a stray end tag changes nothing), a title switches title mode, a block
// element breaks the line. The rule ignores _skip_depth: a block inside a skipped element still
// breaks lines.
void on_tag(py::handle module, py::handle self, py::handle raw_tag, bool start) {
  py::object tag = lowered(raw_tag);
  if (contains(get(module, names.skip_tags), tag)) {
    py::object depth = get(self, names.skip_depth);
    if (start)
      set(self, names.skip_depth, checked(PyNumber_Add(depth.ptr(), names.one)));
    else if (compare(depth, names.zero, Py_GT))
      set(self, names.skip_depth, checked(PyNumber_Subtract(depth.ptr(), names.one)));
    else
      set(self, names.skip_depth, names.zero);
  } else if (same_text(tag, names.title_tag)) {
    set(self, names.in_title, start ? Py_True : Py_False);
  } else if (contains(get(module, names.block_tags), tag)) {
    append(self, names.parts, names.newline);
  }
}

struct TextStart {
  static constexpr const char* kName = "handle_starttag";
  static constexpr std::array<const char*, 3> kParams{"self", "tag", "attrs"};
  static void run(py::handle module, const std::array<PyObject*, 3>& a) {
    on_tag(module, a[0], a[1], true);
  }
};

struct TextEnd {
  static constexpr const char* kName = "handle_endtag";
  static constexpr std::array<const char*, 2> kParams{"self", "tag"};
  static void run(py::handle module, const std::array<PyObject*, 2>& a) {
    on_tag(module, a[0], a[1], false);
  }
};

struct TextData {
  static constexpr const char* kName = "handle_data";
  static constexpr std::array<const char*, 2> kParams{"self", "data"};
  static void run(py::handle, const std::array<PyObject*, 2>& a) {
    py::handle self(a[0]), data(a[1]);
    if (compare(get(self, names.skip_depth), names.zero, Py_GT)) return;
    if (truthy(get(self, names.in_title))) {
      py::object title = get(self, names.title);
      set(self, names.title, checked(PyNumber_Add(title.ptr(), data.ptr())));
    }
    append(self, names.parts, data);
  }
};

struct LinkInit {
  static constexpr const char* kName = "__init__";
  static constexpr std::array<const char*, 1> kParams{"self"};
  static void run(py::handle, const std::array<PyObject*, 1>& a) {
    init_parser(a[0]);
    set(a[0], names.links, py::list());
  }
};

struct LinkStart {
  static constexpr const char* kName = "handle_starttag";
  static constexpr std::array<const char*, 3> kParams{"self", "tag", "attrs"};
  static void run(py::handle, const std::array<PyObject*, 3>& a) {
    if (!same_text(lowered(a[1]), names.a_tag)) return;
    for (py::handle pair : py::handle(a[2])) {
      py::object name = pair[py::int_(0)], value = pair[py::int_(1)];
      if (same_text(lowered(name), names.href) && truthy(value)) append(a[0], names.links, value);
    }
  }
};

void define_extractors(py::module_& m) {
  init_names();
  py::object parser = std_attr("html.parser", "HTMLParser");
  py::object text = make_class(m, "_TextExtractor", parser,
                               "HTML text and title, line breaks at block elements, without the "
                               "text of script, style and page chrome.");
  add_method<TextInit>(text, m);
  add_method<TextStart>(text, m);
  add_method<TextEnd>(text, m);
  add_method<TextData>(text, m);
  m.attr("_TextExtractor") = text;
  py::object links = make_class(m, "_LinkExtractor", parser,
                                "Every non-empty href of every anchor, in document order.");
  add_method<LinkInit>(links, m);
  add_method<LinkStart>(links, m);
  m.attr("_LinkExtractor") = links;
}

// ---- decoding, text and links ----

// The first n bytes of a bytes-like object (a str is refused, as by a bytes pattern).
std::string bytes_prefix(py::handle obj, size_t n) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  std::string out(static_cast<const char*>(view.buf),
                  std::min(n, static_cast<size_t>(view.len)));
  PyBuffer_Release(&view);
  return out;
}

py::str detect_encoding(py::handle content_type, py::handle html_bytes) {
  if (!content_type.is_none() && truthy(content_type)) {
    std::u32string ct = u32(content_type);
    std::optional<std::u32string> name;
    {
      py::gil_scoped_release nogil;
      name = pg::header_charset(ct);
    }
    if (name) return str(*name);
  }
  std::string head = bytes_prefix(html_bytes, pg::kMetaScanBytes);
  std::optional<std::u32string> name;
  {
    py::gil_scoped_release nogil;
    name = pg::meta_charset(head);
  }
  return name ? str(*name) : py::str("utf-8");
}

// Decoding never fails: a name the codec registry does not take as a text encoding (unknown,
// rot13, one with a NUL inside) or a codec that cannot replace falls back to UTF-8.
py::object decode_page(const py::module_& m, py::handle html_bytes, py::handle content_type) {
  py::object encoding = m.attr("_detect_encoding")(content_type, html_bytes);
  try {
    return html_bytes.attr("decode")(encoding, "replace");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return html_bytes.attr("decode")("utf-8", "replace");
}

// One feed of the whole text; a parse error keeps what was gathered until then.
py::object parse_page(const py::module_& m, const char* extractor, py::handle text) {
  py::object parser = m.attr(extractor)();
  try {
    parser.attr("feed")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return parser;
}

py::tuple strip_html(const py::module_& m, py::handle html_bytes, py::handle content_type) {
  py::object parser = parse_page(m, "_TextExtractor", decode_page(m, html_bytes, content_type));
  std::u32string text = u32(py::str("").attr("join")(parser.attr("parts")));
  {
    py::gil_scoped_release nogil;
    text = pg::tidy_text(text);
  }
  return py::make_tuple(parser.attr("title").attr("strip")(), str(text));
}

py::list extract_links(const py::module_& m, py::handle html_bytes, py::handle base_url,
                       py::handle content_type) {
  py::object parser = parse_page(m, "_LinkExtractor", decode_page(m, html_bytes, content_type));
  py::object urlparse = std_attr("urllib.parse", "urlparse");
  py::object urljoin = std_attr("urllib.parse", "urljoin");
  py::object base_host = urlparse(base_url).attr("netloc").attr("lower")();
  pg::LinkSet links;
  for (py::handle href : parser.attr("links")) {
    if (pg::is_skipped_href(u32(href))) continue;
    py::object parts;
    try {
      parts = urlparse(urljoin(base_url, href));
    } catch (py::error_already_set& e) {
      // One malformed href (an unbalanced bracket in the host, say) loses only that link.
      if (e.matches(PyExc_ValueError)) continue;
      throw;
    }
    if (!parts.attr("netloc").attr("lower")().equal(base_host)) continue;
    if (!pg::is_web_scheme(utf8(parts.attr("scheme")))) continue;
    links.add(u32(parts.attr("_replace")(py::arg("fragment") = "").attr("geturl")()));
  }
  py::list out;
  for (const auto& link : links.sorted()) out.append(str(link));
  return out;
}

// ---- fetching ----

[[noreturn]] void refuse_scheme(std::string_view what, py::handle url) {
  throw py::value_error(std::string(what) + " " + utf8(py::repr(url)) +
                        ": only http and https URLs are fetched");
}

// Redirects are followed by urllib's own handler, but only to http and https: it would also follow
// one to ftp, and refuses file: and data: with an HTTP error rather than saying why.
void define_redirect_guard(py::module_& m) {
  py::object base = std_attr("urllib.request", "HTTPRedirectHandler");
  py::object cls = make_class(m, "_WebOnlyRedirectHandler", base,
                              "urllib's redirect handler, refusing targets other than http and "
                              "https with ValueError.");
  py::cpp_function guard(
      [base](py::handle self, py::handle req, py::handle fp, py::handle code, py::handle msg,
             py::handle headers) {
        py::object location = headers.attr("get")("location");
        if (location.is_none()) location = headers.attr("get")("uri");
        if (!location.is_none()) {
          py::object target = std_attr("urllib.parse", "urljoin")(req.attr("full_url"), location);
          py::object scheme = std_attr("urllib.parse", "urlsplit")(target).attr("scheme");
          if (!pg::is_web_scheme(utf8(scheme))) {
            fp.attr("close")();
            refuse_scheme("Refusing redirect to", target);
          }
        }
        return base.attr("http_error_302")(self, req, fp, code, msg, headers);
      },
      py::name("http_error_302"), py::is_method(cls));
  for (const char* name :
       {"http_error_301", "http_error_302", "http_error_303", "http_error_307", "http_error_308"})
    cls.attr(name) = guard;
  m.attr("_WebOnlyRedirectHandler") = cls;
}

// urllib's default opener, less the handlers of other schemes (file, ftp, data). Built on first
// use and kept in `_opener`, as urlopen keeps its own: building one loads the CA certificates.
py::object web_opener(const py::module_& m) {
  py::object cached = m.attr("_opener");
  if (!cached.is_none()) return cached;
  py::module_ request = py::module_::import("urllib.request");
  py::object opener = request.attr("OpenerDirector")();
  for (const char* handler : {"ProxyHandler", "UnknownHandler", "HTTPHandler", "HTTPSHandler",
                              "HTTPDefaultErrorHandler", "HTTPErrorProcessor"})
    opener.attr("add_handler")(request.attr(handler)());
  opener.attr("add_handler")(m.attr("_WebOnlyRedirectHandler")());
  m.attr("_opener") = opener;
  return opener;
}

py::tuple fetch_url(const py::module_& m, py::handle url, py::handle timeout) {
  py::dict headers;
  headers["User-Agent"] = m.attr("_USER_AGENT");
  py::object request = std_attr("urllib.request", "Request")(url, py::arg("headers") = headers);
  if (!pg::is_web_scheme(utf8(request.attr("type")))) refuse_scheme("Refusing to fetch", url);

  long long cap = m.attr("_MAX_BYTES").cast<long long>();
  py::object response = web_opener(m).attr("open")(request, py::arg("timeout") = timeout);
  py::object content_type, final_url, body;
  try {
    content_type = response.attr("headers").attr("get")("Content-Type", "");
    final_url = response.attr("geturl")();
    if (!truthy(final_url)) final_url = py::reinterpret_borrow<py::object>(url);
    // One byte over the cap tells an oversized body without reading the rest of it.
    body = response.attr("read")(cap + 1);
  } catch (...) {
    response.attr("close")();
    throw;
  }
  response.attr("close")();
  if (static_cast<long long>(py::len(body)) > cap)
    throw py::value_error("Response exceeds " + std::to_string(cap / 1048576) + " MB limit");
  return py::make_tuple(body, content_type, final_url);
}

// ---- linked documents and the crawl ----

py::object url_path(py::handle url) { return std_attr("urllib.parse", "urlparse")(url).attr("path"); }

bool is_file_url(const py::module_& m, py::handle url) {
  std::string path = vesk::text::lower(std::string_view(utf8(url_path(url))));
  return m.attr("_FILE_EXTENSIONS").contains(str(pg::path_extension(path)));
}

// Deletes the downloaded document's temporary file whatever happens (an OSError is ignored: the
// system may refuse while a reader still holds the file).
struct TempFileGuard {
  py::object name;
  ~TempFileGuard() {
    if (!name) return;
    try {
      std_attr("os", "unlink")(name);
    } catch (py::error_already_set&) {
    }
  }
};

py::object read_file_url(py::handle data, py::handle url, py::handle content_type) {
  std::string path = utf8(url_path(url));
  std::string ct_lower =
      truthy(content_type) ? utf8(content_type.attr("lower")()) : std::string();
  std::string suffix = pg::temp_suffix(pg::path_extension(path), ct_lower);
  TempFileGuard temp;
  try {
    py::object file = std_attr("tempfile", "NamedTemporaryFile")(py::arg("suffix") = str(suffix),
                                                                 py::arg("delete") = false);
    temp.name = file.attr("name");
    try {
      file.attr("write")(data);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    // The readers are loaded on first use, not with web intake.
    py::object read_file = py::module_::import("vesk_retrieval.readers").attr("read_file");
    return read_file(temp.name)[py::int_(0)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std_attr("builtins", "print")(py::str("  Warning: failed to read {}: {}").format(url, py::str(e.value())));
    return py::str("");
  }
}

[[noreturn]] void raise_fetch_failure(py::handle url, py::error_already_set& cause) {
  py::object err = std_attr("builtins", "ValueError")(
      py::str("Failed to fetch {}: {}").format(url, py::str(cause.value())));
  err.attr("__cause__") = cause.value();
  err.attr("__context__") = cause.value();
  PyErr_SetObject(PyExc_ValueError, err.ptr());
  throw py::error_already_set();
}

py::dict page_record(py::handle url, py::handle title, py::handle text) {
  py::dict d;
  d["url"] = url;
  d["title"] = title;
  d["text"] = text;
  return d;
}

py::list crawl(const py::module_& m, py::handle start_url, const py::int_& max_depth,
               const py::int_& max_pages, py::handle timeout) {
  pg::CrawlFrontier frontier(utf8(start_url),
                             pg::clamp_limits(as_long_long(max_depth), as_long_long(max_pages)));
  py::object print = std_attr("builtins", "print");
  py::list results;
  while (auto item = frontier.next(results.size())) {
    py::str url = str(item->url);
    if (frontier.reports_progress(results.size()))
      print(str(frontier.progress_line(results.size(), item->url)));

    py::object body, content_type, final_url;
    try {
      py::tuple fetched = m.attr("fetch_url")(url, py::arg("timeout") = timeout);
      if (py::len(fetched) != 3) {
        PyErr_SetString(PyExc_ValueError, "fetch_url must return (body, content type, final URL)");
        throw py::error_already_set();
      }
      body = fetched[0];
      content_type = fetched[1];
      final_url = fetched[2];
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      if (results.size() == 0) raise_fetch_failure(url, e);
      continue;  // later failures only lose that page
    }
    std::string final_s = utf8(final_url);
    if (final_s != item->url) frontier.mark_visited(final_s);

    py::object is_file = m.attr("_is_file_url");
    if (truthy(is_file(final_url)) || truthy(is_file(url))) {
      py::object text = m.attr("_read_file_url")(body, final_url, content_type);
      if (truthy(text)) {
        std::string path = utf8(url_path(final_url));
        std::string_view name = pg::path_basename(path);
        results.append(page_record(final_url, name.empty() ? py::object(final_url) : str(name), text));
      }
      continue;  // a document is never searched for links
    }

    std::u32string ct_lower =
        truthy(content_type) ? u32(content_type.attr("lower")()) : std::u32string();
    switch (pg::page_kind(ct_lower)) {
      case pg::PageKind::kWeb: {
        py::tuple page = m.attr("strip_html")(body, content_type);
        py::object title = page[0], text = page[1];
        if (has_visible(text))
          results.append(page_record(final_url, truthy(title) ? title : final_url, text));
        if (frontier.wants_links(item->depth, results.size())) {
          std::vector<std::string> links;
          for (py::handle link : m.attr("extract_links")(body, final_url, content_type))
            links.push_back(utf8(link));
          frontier.enqueue_links(links, item->depth);
        }
        break;
      }
      case pg::PageKind::kText: {
        py::object text = body.attr("decode")("utf-8", "replace");  // any charset is ignored
        if (has_visible(text)) results.append(page_record(final_url, final_url, text));
        break;
      }
      case pg::PageKind::kOther:
        break;
    }
  }
  return results;
}

}  // namespace

PYBIND11_MODULE(page_grabber, m) {
  m.doc() = "Web intake: fetch pages, turn HTML into text and links, crawl one site.";

  m.attr("_VERSION") = str(pg::kVersion);
  m.attr("_USER_AGENT") = str("VESK/" + std::string(pg::kVersion));
  m.attr("_MAX_BYTES") = pg::kMaxBytes;
  m.attr("_SKIP_TAGS") = frozenset_of(pg::kSkipTags);
  m.attr("_BLOCK_TAGS") = frozenset_of(pg::kBlockTags);
  m.attr("_FILE_EXTENSIONS") = frozenset_of(pg::kFileExtensions);

  define_extractors(m);
  define_redirect_guard(m);
  m.attr("_opener") = py::none();

  m.def(
      "fetch_url", [m](py::handle url, py::handle timeout) { return fetch_url(m, url, timeout); },
      py::arg("url"), py::arg("timeout") = 30,
      "GET one http(s) URL: (body bytes, Content-Type or '', final URL after redirects).");
  m.def("_detect_encoding", &detect_encoding, py::arg("content_type"), py::arg("html_bytes"),
        "Encoding of a page: the Content-Type's charset, else a meta charset in the first 4096 "
        "bytes, else 'utf-8'.");
  m.def(
      "strip_html",
      [m](py::handle html_bytes, py::handle content_type) {
        return strip_html(m, html_bytes, content_type);
      },
      py::arg("html_bytes"), py::arg("content_type") = py::none(),
      "(title, text) of an HTML page: line breaks at block elements, without scripts, styles and "
      "page chrome.");
  m.def(
      "extract_links",
      [m](py::handle html_bytes, py::handle base_url, py::handle content_type) {
        return extract_links(m, html_bytes, base_url, content_type);
      },
      py::arg("html_bytes"), py::arg("base_url"), py::arg("content_type") = py::none(),
      "Sorted, distinct same-host http(s) links of a page, resolved against base_url, without "
      "fragments.");
  m.def(
      "_is_file_url", [m](py::handle url) { return is_file_url(m, url); }, py::arg("url"),
      "True when the URL's path ends in a document extension.");
  m.def("_read_file_url", &read_file_url, py::arg("data"), py::arg("url"),
        py::arg("content_type"),
        "Text of a downloaded document, read through the readers from a temporary file.");
  m.def(
      "crawl",
      [m](py::handle start_url, const py::int_& max_depth, const py::int_& max_pages,
          py::handle timeout) { return crawl(m, start_url, max_depth, max_pages, timeout); },
      py::arg("start_url"), py::arg("max_depth") = 0, py::arg("max_pages") = 500,
      py::arg("timeout") = 30,
      "Fetch start_url and, up to max_depth link levels (0..3), its same-host pages breadth "
      "first: a list of {'url', 'title', 'text'}, at most max_pages (1..5000) long.");
}
