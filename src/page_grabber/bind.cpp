// vesk_retrieval.page_grabber: web intake's Python face (src/page_grabber/page_grabber.h). fetch_url
// (one GET over urllib, http and https only), strip_html and extract_links (html.parser event
// handlers), crawl (same-host breadth first) and the linked-document path through the readers.
// Called by the chunker's web front-end and by the host. Every operation runs on the caller's
// thread; the crawl's helpers are looked up on the module when used, so callers can replace them.
#include <pybind11/pybind11.h>

#include <climits>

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
  return py::reinterpret_steal<py::object>(PyFrozenSet_New(l.ptr()));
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

// The extractors' fields are plain instance attributes, as on any HTMLParser subclass. (A method
// named __init__ would be taken by pybind11 for a constructor of its own classes, hence the name.)
template <class F>
void set_init(py::object& cls, py::object parser, F&& set_fields) {
  cls.attr("__init__") = py::cpp_function(
      [parser, set_fields](py::handle self) {
        parser.attr("__init__")(self);
        set_fields(self);
      },
      py::name("_init_fields"), py::is_method(cls));
}

void define_text_extractor(py::module_& m) {
  py::object parser = std_attr("html.parser", "HTMLParser");
  py::object cls = make_class(m, "_TextExtractor", parser,
                              "HTML text and title, line breaks at block elements, without the "
                              "text of script, style and page chrome.");
  set_init(cls, parser, [](py::handle self) {
    self.attr("parts") = py::list();
    self.attr("title") = py::str("");
    self.attr("_skip_depth") = 0;
    self.attr("_in_title") = false;
  });
  // The tag rules ignore _skip_depth: a block inside a skipped element still breaks lines.
  cls.attr("handle_starttag") = py::cpp_function(
      [m](py::handle self, py::handle tag, py::handle attrs) {
        py::object t = tag.attr("lower")();
        if (m.attr("_SKIP_TAGS").contains(t))
          self.attr("_skip_depth") = py::object(self.attr("_skip_depth")) + py::int_(1);
        else if (t.equal(py::str("title")))
          self.attr("_in_title") = true;
        else if (m.attr("_BLOCK_TAGS").contains(t))
          self.attr("parts").attr("append")(py::str("\n"));
      },
      py::name("handle_starttag"), py::is_method(cls), py::arg("tag"), py::arg("attrs"));
  cls.attr("handle_endtag") = py::cpp_function(
      [m](py::handle self, py::handle tag) {
        py::object t = tag.attr("lower")();
        if (m.attr("_SKIP_TAGS").contains(t)) {
          py::object depth = py::object(self.attr("_skip_depth")) - py::int_(1);
          self.attr("_skip_depth") = depth < py::int_(0) ? py::int_(0) : depth;  // stray end tags
        } else if (t.equal(py::str("title"))) {
          self.attr("_in_title") = false;
        } else if (m.attr("_BLOCK_TAGS").contains(t)) {
          self.attr("parts").attr("append")(py::str("\n"));
        }
      },
      py::name("handle_endtag"), py::is_method(cls), py::arg("tag"));
  cls.attr("handle_data") = py::cpp_function(
      [](py::handle self, py::handle data) {
        if (py::object(self.attr("_skip_depth")) > py::int_(0)) return;
        if (truthy(self.attr("_in_title"))) self.attr("title") = py::object(self.attr("title")) + data;
        self.attr("parts").attr("append")(data);
      },
      py::name("handle_data"), py::is_method(cls), py::arg("data"));
  m.attr("_TextExtractor") = cls;
}

void define_link_extractor(py::module_& m) {
  py::object parser = std_attr("html.parser", "HTMLParser");
  py::object cls = make_class(m, "_LinkExtractor", parser,
                              "Every non-empty href of every anchor, in document order.");
  set_init(cls, parser, [](py::handle self) { self.attr("links") = py::list(); });
  cls.attr("handle_starttag") = py::cpp_function(
      [](py::handle self, py::handle tag, py::handle attrs) {
        if (!tag.attr("lower")().equal(py::str("a"))) return;
        for (py::handle pair : attrs) {
          py::object name = pair[py::int_(0)], value = pair[py::int_(1)];
          if (name.attr("lower")().equal(py::str("href")) && truthy(value))
            self.attr("links").attr("append")(value);
        }
      },
      py::name("handle_starttag"), py::is_method(cls), py::arg("tag"), py::arg("attrs"));
  m.attr("_LinkExtractor") = cls;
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

// urllib's default opener, less the handlers of other schemes (file, ftp, data).
py::object web_opener(const py::module_& m) {
  py::module_ request = py::module_::import("urllib.request");
  py::object opener = request.attr("OpenerDirector")();
  for (const char* handler : {"ProxyHandler", "UnknownHandler", "HTTPHandler", "HTTPSHandler",
                              "HTTPDefaultErrorHandler", "HTTPErrorProcessor"})
    opener.attr("add_handler")(request.attr(handler)());
  opener.attr("add_handler")(m.attr("_WebOnlyRedirectHandler")());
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

  define_text_extractor(m);
  define_link_extractor(m);
  define_redirect_guard(m);

  m.def(
      "fetch_url", [m](py::handle url, py::handle timeout) { return fetch_url(m, url, timeout); },
      py::arg("url"), py::arg("timeout") = 30,
      "GET one http(s) URL: (body bytes, Content-Type or '', final URL after redirects).");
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
