// vesk_retrieval.page_grabber: web intake's Python face (src/page_grabber/page_grabber.h). fetch_url
// (one GET over urllib, http and https only, under a whole-request deadline), strip_html and
// extract_links (html.parser event handlers whose rules are the core's), crawl (the core's
// breadth-first crawl over this module's replaceable functions) and the linked-document path
// through the readers. Called by the chunker's web front-end and by the host. Every decision is
// the core's; this file converts and implements the core's interfaces over urllib, socket,
// html.parser and tempfile. Every operation runs on the caller's thread; tables and helpers are
// looked up on the module when used.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common.h"
#include "re_error.h"
#include "core/text.h"
#include "src/page_grabber/page_grabber.h"

namespace py = pybind11;
namespace pg = vesk::page_grabber;
using vesk::bind::checked;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::truth;
using vesk::bind::u32;
using vesk::bind::utf8;
using vesk::bind::without_gil;

namespace {

py::object std_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// True when the text holds a character that is not whitespace as str.isspace() defines it.
bool has_visible(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) return truth(s.attr("strip")());
  return pg::has_visible(u32(s));
}

long long as_long_long(py::handle v) {
  py::object i = checked(PyNumber_Index(v.ptr()));
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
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

// A time-out in seconds: a float or an int; none for anything else (the HTTP client's "use the
// default" marker, say) and for an int too large for a double.
std::optional<double> seconds_arg(py::handle timeout) {
  if (!PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr())) return std::nullopt;
  double t = PyFloat_AsDouble(timeout.ptr());
  if (t == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return t;
}

// test(e) for a Python exception; false for any other failure.
template <class F>
bool python_error(const std::exception_ptr& failure, F&& test) {
  try {
    std::rethrow_exception(failure);
  } catch (py::error_already_set& e) {
    return test(e);
  } catch (...) {
    return false;
  }
}

bool is_exception(const std::exception_ptr& failure) {
  return python_error(failure, [](py::error_already_set& e) { return e.matches(PyExc_Exception); });
}

// A Python object the core hands back untouched.
struct PyValue final : pg::HostValue {
  py::object value;
  explicit PyValue(py::object v) : value(std::move(v)) {}
};

py::object value_of(const pg::HostRef& ref) {
  return static_cast<const PyValue&>(*ref).value;
}
pg::HostRef hold(py::object v) { return std::make_shared<PyValue>(std::move(v)); }

// ---- tokenizer event handlers ----
//
// The extractors are Python subclasses of html.parser.HTMLParser whose callbacks are C functions
// (METH_FASTCALL, wrapped as instance methods): the tokenizer calls them once per tag and text run,
// where pybind11's general dispatcher would cost more than the work. What each event does is the
// core's rule (pg::text_tag, pg::text_data, pg::link_start_tag); the fields are plain instance
// attributes, as on any HTMLParser subclass.

// Interned attribute names and constants, created once at import and kept for the process.
struct Names {
  PyObject *parts, *title, *skip_depth, *in_title, *links, *newline, *empty, *zero;
};
Names names;

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;
}

void init_names() {
  names = {intern("parts"),  intern("title"), intern("_skip_depth"), intern("_in_title"),
           intern("links"),  intern("\n"),    intern(""),            PyLong_FromLong(0)};
}

py::object get(py::handle o, PyObject* name) { return checked(PyObject_GetAttr(o.ptr(), name)); }
void set(py::handle o, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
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

// The module's tag sets as they are when the event arrives.
struct ModuleTagTables final : pg::TagTables {
  bool is_skip_tag(std::u32string_view tag) override {
    return contains(self_attr("_SKIP_TAGS"), as_str(tag));
  }
  bool is_block_tag(std::u32string_view tag) override {
    return contains(self_attr("_BLOCK_TAGS"), as_str(tag));
  }

 private:
  // One event asks about one tag: convert it once.
  py::handle as_str(std::u32string_view tag) {
    if (!tag_ || tag != last_) {
      last_ = tag;
      tag_ = str(tag);
    }
    return tag_;
  }
  std::u32string last_;
  py::object tag_;
};

// A _TextExtractor's instance attributes; `data` is the run being handled, if any.
struct InstanceTextFields final : pg::TextFields {
  py::handle self, data;
  InstanceTextFields(py::handle s, py::handle d = {}) : self(s), data(d) {}

  long long skip_depth() override { return as_long_long(get(self, names.skip_depth)); }
  void set_skip_depth(long long depth) override {
    set(self, names.skip_depth, checked(PyLong_FromLongLong(depth)));
  }
  bool in_title() override { return truth(get(self, names.in_title)); }
  void set_in_title(bool on) override { set(self, names.in_title, on ? Py_True : Py_False); }
  void add_line_break() override { append(self, names.parts, names.newline); }
  void add_data(bool also_title) override {
    if (also_title) {
      py::object title = get(self, names.title);
      set(self, names.title, checked(PyNumber_Add(title.ptr(), data.ptr())));
    }
    append(self, names.parts, data);
  }
};

// A start tag's (name, value) pairs; the kept values go to the _LinkExtractor's `links`.
struct TagAttrs final : pg::AnchorAttrs {
  py::handle self;
  py::object pairs;  // a list
  TagAttrs(py::handle s, py::handle attrs)
      : self(s), pairs(checked(PySequence_List(attrs.ptr()))) {}

  py::object item(size_t i, int k) {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pairs.ptr(), i))[py::int_(k)];
  }
  size_t size() override { return static_cast<size_t>(PyList_GET_SIZE(pairs.ptr())); }
  std::u32string name(size_t i) override { return u32(item(i, 0)); }
  bool has_value(size_t i) override { return truth(item(i, 1)); }
  void add_link(size_t i) override { append(self, names.links, item(i, 1)); }
};

// One callback: Name, the parameter names (self first, for keyword calls and messages) and the
// body, which gets the bound arguments.
template <class M>
PyObject* call_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr size_t n = M::kParams.size();
  std::array<PyObject*, n> bound{};
  try {
    if (kwnames || static_cast<size_t>(nargs) != n) {  // anything but the tokenizer's own call
      std::vector<std::string> keywords;
      for (Py_ssize_t k = 0; kwnames && k < PyTuple_GET_SIZE(kwnames); ++k)
        keywords.push_back(utf8(PyTuple_GET_ITEM(kwnames, k)));
      auto fit = pg::bind_arguments(M::kName, {M::kParams.begin(), M::kParams.end()},
                                    static_cast<size_t>(nargs), keywords);
      if (const std::string* error = std::get_if<std::string>(&fit)) throw py::type_error(*error);
      for (size_t j = 0; j < n; ++j) bound[j] = args[std::get<std::vector<size_t>>(fit)[j]];
    } else {
      for (size_t j = 0; j < n; ++j) bound[j] = args[j];
    }
    M::run(bound);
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
  static void run(const std::array<PyObject*, 1>& a) {
    py::handle self(a[0]);
    init_parser(self);
    set(self, names.parts, py::list());
    set(self, names.title, names.empty);
    set(self, names.skip_depth, names.zero);
    set(self, names.in_title, Py_False);
  }
};

template <bool kStart>
struct TextTag {
  static void run_tag(py::handle self, py::handle tag) {
    ModuleTagTables tables;
    InstanceTextFields fields(self);
    pg::text_tag(u32(tag), kStart, tables, fields);
  }
};

struct TextStart : TextTag<true> {
  static constexpr const char* kName = "handle_starttag";
  static constexpr std::array<const char*, 3> kParams{"self", "tag", "attrs"};
  static void run(const std::array<PyObject*, 3>& a) { run_tag(a[0], a[1]); }
};

struct TextEnd : TextTag<false> {
  static constexpr const char* kName = "handle_endtag";
  static constexpr std::array<const char*, 2> kParams{"self", "tag"};
  static void run(const std::array<PyObject*, 2>& a) { run_tag(a[0], a[1]); }
};

struct TextData {
  static constexpr const char* kName = "handle_data";
  static constexpr std::array<const char*, 2> kParams{"self", "data"};
  static void run(const std::array<PyObject*, 2>& a) {
    InstanceTextFields fields(a[0], a[1]);
    pg::text_data(fields);
  }
};

struct LinkInit {
  static constexpr const char* kName = "__init__";
  static constexpr std::array<const char*, 1> kParams{"self"};
  static void run(const std::array<PyObject*, 1>& a) {
    init_parser(a[0]);
    set(a[0], names.links, py::list());
  }
};

struct LinkStart {
  static constexpr const char* kName = "handle_starttag";
  static constexpr std::array<const char*, 3> kParams{"self", "tag", "attrs"};
  static void run(const std::array<PyObject*, 3>& a) {
    std::u32string tag = u32(a[1]);
    if (!pg::is_anchor_tag(tag)) return;  // only anchors' attributes are worth converting
    TagAttrs attrs(a[0], a[2]);
    pg::link_start_tag(tag, attrs);
  }
};

// The module's own text extractor as defined (kept for the process), to tell whether the module's
// _TextExtractor is still it.
constexpr std::array<const char*, 5> kExtractorMembers{
    "__init__", "handle_starttag", "handle_endtag", "handle_data", "CDATA_CONTENT_ELEMENTS"};
struct OwnExtractor {
  PyObject* cls = nullptr;
  std::array<PyObject*, kExtractorMembers.size()> members{};
};
OwnExtractor own_extractor;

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
  own_extractor.cls = text.ptr();
  for (size_t k = 0; k < kExtractorMembers.size(); ++k)
    own_extractor.members[k] = checked(PyObject_GetAttrString(text.ptr(), kExtractorMembers[k])).release().ptr();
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
  std::optional<std::u32string> ct;
  if (!content_type.is_none() && truth(content_type)) ct = u32(content_type);
  std::u32string name;
  without_gil([&] {
    name = pg::page_encoding(ct, [&] {
      return vesk::bind::with_gil([&] { return bytes_prefix(html_bytes, pg::kMetaScanBytes); });
    });
  });
  return str(name);
}

// bytes.decode with replacement; a name the codec registry does not take as a text encoding
// (unknown, rot13, one with a NUL inside) or a codec that cannot replace is an ordinary error.
struct BytesDecoder final : pg::PageDecoder {
  py::handle body, encoding;
  std::optional<pg::HostRef> decode_as_named() override {
    try {
      return hold(body.attr("decode")(encoding, "replace"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return std::nullopt;
    }
  }
  pg::HostRef decode_utf8() override { return hold(body.attr("decode")("utf-8", "replace")); }
};

py::object decode_page(py::handle html_bytes, py::handle content_type) {
  py::object encoding = self_attr("_detect_encoding")(content_type, html_bytes);
  BytesDecoder decoder;
  decoder.body = html_bytes;
  decoder.encoding = encoding;
  return value_of(pg::decode_page(decoder));
}

// A page's text with every reference in a form html.parser can decode (the core's rewrite, read
// where the str lies, in the width it is stored in); the text itself when none needed it.
py::object decodable(py::handle text) {
  if (PyUnicode_Check(text.ptr())) {
    const void* data = PyUnicode_DATA(text.ptr());
    const auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    auto in = [&](auto* units) {
      using Ch = std::remove_const_t<std::remove_pointer_t<decltype(units)>>;
      return pg::decodable_references(std::basic_string_view<Ch>(units, n));
    };
    std::optional<std::u32string> rewritten;
    switch (PyUnicode_KIND(text.ptr())) {
      case PyUnicode_1BYTE_KIND: rewritten = in(static_cast<const char8_t*>(data)); break;
      case PyUnicode_2BYTE_KIND: rewritten = in(static_cast<const char16_t*>(data)); break;
      default: rewritten = in(static_cast<const char32_t*>(data));
    }
    if (rewritten) return str(*rewritten);
  }
  return py::reinterpret_borrow<py::object>(text);
}

struct ExtractorParser final : pg::PageParser {
  py::object parser;
  py::object text;
  void feed() override { parser.attr("feed")(text); }
  void close() override { parser.attr("close")(); }
  bool is_error(const std::exception_ptr& failure) override { return is_exception(failure); }
};

// The module's extractor (as it is now) over a page's text.
py::object parse_page(const char* extractor, py::handle text) {
  ExtractorParser p;
  p.parser = self_attr(extractor)();
  p.text = decodable(text);
  pg::parse_page(p);
  return p.parser;
}

// The module's skip and block tag sets as names, when the text extractor is still the module's
// own (class and callbacks) and both sets are sets of str, so that the kernel's events under the
// extractor's rules give what html.parser with the extractor would; nullopt otherwise.
std::optional<pg::TagNames> kernel_tags() {
  py::object cls = self_attr("_TextExtractor");
  if (cls.ptr() != own_extractor.cls) return std::nullopt;
  for (size_t k = 0; k < kExtractorMembers.size(); ++k) {
    py::object member = checked(PyObject_GetAttrString(cls.ptr(), kExtractorMembers[k]));
    if (member.ptr() != own_extractor.members[k]) return std::nullopt;
  }
  pg::TagNames tags;
  for (auto [attr, names] : {std::pair{"_SKIP_TAGS", &tags.skip}, std::pair{"_BLOCK_TAGS", &tags.block}}) {
    py::object set = self_attr(attr);
    if (!PyFrozenSet_CheckExact(set.ptr()) && !PySet_CheckExact(set.ptr())) return std::nullopt;
    for (py::handle item : set) {
      if (!PyUnicode_CheckExact(item.ptr())) return std::nullopt;
      Py_ssize_t len = 0;
      const char* name = PyUnicode_AsUTF8AndSize(item.ptr(), &len);
      if (!name) {  // a lone surrogate: it names no tag the kernel reports
        PyErr_Clear();
        continue;
      }
      names->emplace_back(name, static_cast<size_t>(len));
    }
  }
  return tags;
}

// strip_html's answer by the markup kernel over the page's decoded text (its UTF-8 form, which a
// str keeps once made, or its code points when it has none); nullopt when the kernel declines.
std::optional<py::tuple> strip_with_kernel(py::handle text, const pg::TagNames& tags) {
  if (!PyUnicode_CheckExact(text.ptr())) return std::nullopt;
  Py_ssize_t len = 0;
  if (const char* u8 = PyUnicode_AsUTF8AndSize(text.ptr(), &len)) {
    std::optional<pg::StrippedPage<std::string>> page;
    without_gil([&] { page = pg::strip_page(std::string_view(u8, static_cast<size_t>(len)), tags); });
    if (!page) return std::nullopt;
    auto as_str = [](const std::string& s) {
      return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    };
    return py::make_tuple(as_str(page->title), as_str(page->text));
  }
  PyErr_Clear();  // lone surrogates have no UTF-8 form
  std::u32string wide = u32(text);
  std::optional<pg::StrippedPage<std::u32string>> page;
  without_gil([&] { page = pg::strip_page(wide, tags); });
  if (!page) return std::nullopt;
  return py::make_tuple(str(page->title), str(page->text));
}

py::tuple strip_html(py::handle html_bytes, py::handle content_type) {
  py::object decoded = decode_page(html_bytes, content_type);
  if (std::optional<pg::TagNames> tags = kernel_tags())
    if (auto answer = strip_with_kernel(decoded, *tags)) return *answer;
  py::object parser = parse_page("_TextExtractor", decoded);
  std::u32string text = u32(py::str("").attr("join")(parser.attr("parts")));
  without_gil([&] { text = pg::tidy_text(text); });
  return py::make_tuple(parser.attr("title").attr("strip")(), str(text));
}

// urllib.parse's split and join.
struct StdUrlParser final : pg::UrlParser {
  py::object urlparse = std_attr("urllib.parse", "urlparse");
  py::object urljoin = std_attr("urllib.parse", "urljoin");

  std::u32string netloc(std::u32string_view url) override {
    return u32(urlparse(str(url)).attr("netloc"));
  }
  std::optional<pg::ResolvedUrl> resolve(std::u32string_view base,
                                         std::u32string_view href) override {
    py::object parts;
    try {
      parts = urlparse(urljoin(str(base), str(href)));
    } catch (py::error_already_set& e) {
      // One malformed href (an unbalanced bracket in the host, say) loses only that link.
      if (e.matches(PyExc_ValueError)) return std::nullopt;
      throw;
    }
    return pg::ResolvedUrl{u32(parts.attr("scheme")), u32(parts.attr("netloc")),
                           u32(parts.attr("_replace")(py::arg("fragment") = "").attr("geturl")())};
  }
};

py::list extract_links(py::handle html_bytes, py::handle base_url, py::handle content_type) {
  py::object parser = parse_page("_LinkExtractor", decode_page(html_bytes, content_type));
  std::vector<std::u32string> hrefs;
  for (py::handle href : parser.attr("links")) hrefs.push_back(u32(href));
  StdUrlParser urls;
  py::list out;
  std::u32string base = u32(vesk::bind::text_arg(base_url, "base_url"));
  for (const auto& link : pg::same_host_links(base, hrefs, urls)) out.append(str(link));
  return out;
}

// ---- fetching ----

std::string refusal(std::string_view what, py::handle url) {
  return std::string(what) + " " + utf8(py::repr(url)) + ": only http and https URLs are fetched";
}
[[noreturn]] void refuse_scheme(std::string_view what, py::handle url) {
  throw py::value_error(refusal(what, url));
}

// A redirect as urllib's handler gets it: the request, the response's body and headers.
struct UrllibRedirect final : pg::Redirect {
  py::handle req, fp, headers;
  std::optional<std::u32string> header(const char* name) override {
    py::object v = headers.attr("get")(name);
    if (v.is_none()) return std::nullopt;
    return u32(v);
  }
  std::u32string resolve(std::u32string_view location) override {
    return u32(std_attr("urllib.parse", "urljoin")(req.attr("full_url"), str(location)));
  }
  std::string scheme(std::u32string_view url) override {
    return utf8(std_attr("urllib.parse", "urlsplit")(str(url)).attr("scheme"));
  }
  void close() override { fp.attr("close")(); }
};

// urllib's own redirect handler behind the core's check (pg::check_redirect).
void define_redirect_guard(py::module_& m) {
  py::object base = std_attr("urllib.request", "HTTPRedirectHandler");
  py::object cls = make_class(m, "_WebOnlyRedirectHandler", base,
                              "urllib's redirect handler, refusing targets other than http and "
                              "https with ValueError.");
  py::cpp_function guard(
      [base](py::handle self, py::handle req, py::handle fp, py::handle code, py::handle msg,
             py::handle headers) {
        UrllibRedirect redirect;
        redirect.req = req;
        redirect.fp = fp;
        redirect.headers = headers;
        pg::check_redirect(redirect);
        return base.attr("http_error_302")(self, req, fp, code, msg, headers);
      },
      py::name("http_error_302"), py::is_method(cls));
  for (const char* name :
       {"http_error_301", "http_error_302", "http_error_303", "http_error_307", "http_error_308"})
    cls.attr(name) = guard;
  m.attr("_WebOnlyRedirectHandler") = cls;
}

// socket.create_connection with the HTTP client's arguments, the time-out replaced when asked.
struct SocketConnector final : pg::Connector {
  py::handle address, timeout, source_address;
  py::object sock;
  SocketConnector(py::handle a, py::handle t, py::handle s) : address(a), timeout(t), source_address(s) {}

  void connect(std::optional<double> seconds) override {
    py::object t = seconds ? py::float_(*seconds) : py::reinterpret_borrow<py::object>(timeout);
    sock = std_attr("socket", "create_connection")(address, t, source_address);
  }
  int fd() override { return sock.attr("fileno")().cast<int>(); }
};

// The HTTP client's connection hook (its `_create_connection`): connects under the deadline of
// the fetch running on this thread.
py::object watched_connection(py::handle address, py::handle timeout, py::handle source_address) {
  SocketConnector connector(address, timeout, source_address);
  pg::connect_in_time(connector, seconds_arg(timeout));
  return connector.sock;
}

// urllib's HTTP and HTTPS handlers whose connections are made through watched_connection.
void define_deadline_handlers(py::module_& m) {
  py::object connect = py::cpp_function(&watched_connection, py::arg("address"),
                           py::arg("timeout") = std_attr("socket", "_GLOBAL_DEFAULT_TIMEOUT"),
                           py::arg("source_address") = py::none());
  auto factory = [connect](const char* cls) {
    py::object conn_cls = std_attr("http.client", cls);
    return py::cpp_function([conn_cls, connect](py::args args, py::kwargs kwargs) {
      py::object conn = conn_cls(*args, **kwargs);
      conn.attr("_create_connection") = connect;
      return conn;
    });
  };
  py::object http_factory = factory("HTTPConnection");
  py::object http = make_class(m, "_DeadlineHTTPHandler", std_attr("urllib.request", "HTTPHandler"),
                               "urllib's HTTP handler, its connections under the fetch's deadline.");
  http.attr("http_open") = py::cpp_function(
      [http_factory](py::handle self, py::handle req) {
        return self.attr("do_open")(http_factory, req);
      },
      py::name("http_open"), py::is_method(http));
  m.attr("_DeadlineHTTPHandler") = http;

  py::object https_factory = factory("HTTPSConnection");
  py::object https = make_class(m, "_DeadlineHTTPSHandler",
                                std_attr("urllib.request", "HTTPSHandler"),
                                "urllib's HTTPS handler, its connections under the fetch's deadline.");
  https.attr("https_open") = py::cpp_function(
      [https_factory](py::handle self, py::handle req) {
        return self.attr("do_open")(https_factory, req, py::arg("context") = self.attr("_context"));
      },
      py::name("https_open"), py::is_method(https));
  m.attr("_DeadlineHTTPSHandler") = https;
}

// urllib's default opener, less the handlers of other schemes (file, ftp, data). Built on first
// use and kept in `_opener`, as urlopen keeps its own: building one loads the CA certificates.
py::object web_opener() {
  py::object cached = self_attr("_opener");
  if (!cached.is_none()) return cached;
  py::module_ request = py::module_::import("urllib.request");
  py::object opener = request.attr("OpenerDirector")();
  for (const char* handler : pg::kClientHandlers) opener.attr("add_handler")(request.attr(handler)());
  for (const char* handler : pg::kOwnHandlers) opener.attr("add_handler")(self_attr(handler)());
  vesk::bind::self().attr("_opener") = opener;
  return opener;
}

// One GET through the module's opener; what the response gave is kept for the caller.
class UrlTransfer final : public pg::Transfer {
 public:
  UrlTransfer(py::handle url, py::object request, py::handle timeout)
      : url_(url), request_(std::move(request)), timeout_(timeout) {}

  size_t run(long long max_bytes) override {
    Opened response(*this, web_opener().attr("open")(request_, py::arg("timeout") = timeout_));
    return pg::read_response(response, max_bytes);
  }
  bool is_error(const std::exception_ptr& failure) override { return is_exception(failure); }
  bool is_timeout(const std::exception_ptr& failure) override {
    return python_error(failure, [](py::error_already_set& e) {
      if (e.matches(PyExc_TimeoutError)) return true;
      py::object reason = py::getattr(e.value(), "reason", py::none());
      return PyObject_IsInstance(reason.ptr(), PyExc_TimeoutError) == 1;
    });
  }

  py::object content_type, final_url, body;

 private:
  // urllib's response: the Content-Type ("" when none) and the final URL (the one asked for when
  // it gives none) kept on the transfer.
  struct Opened final : pg::OpenResponse {
    UrlTransfer& t;
    py::object response;
    Opened(UrlTransfer& owner, py::object r) : t(owner), response(std::move(r)) {}
    void keep_head() override {
      t.content_type = response.attr("headers").attr("get")("Content-Type", "");
      t.final_url = response.attr("geturl")();
      if (!truth(t.final_url)) t.final_url = py::reinterpret_borrow<py::object>(t.url_);
    }
    size_t read(long long max_bytes) override {
      t.body = response.attr("read")(max_bytes);
      return py::len(t.body);
    }
    void close() override { response.attr("close")(); }
  };

  py::handle url_;
  py::object request_;
  py::handle timeout_;
};

py::tuple fetch_url(py::handle url, py::handle timeout) {
  py::dict headers;
  headers["User-Agent"] = self_attr("_USER_AGENT");
  py::object request = std_attr("urllib.request", "Request")(url, py::arg("headers") = headers);
  if (!pg::is_web_scheme(utf8(request.attr("type")))) refuse_scheme("Refusing to fetch", url);
  long long cap = self_attr("_MAX_BYTES").cast<long long>();
  UrlTransfer transfer(url, std::move(request), timeout);
  pg::fetch_in_time(transfer, cap, seconds_arg(timeout));
  return py::make_tuple(transfer.body, transfer.content_type, transfer.final_url);
}

// ---- linked documents ----

py::object url_path(py::handle url) { return std_attr("urllib.parse", "urlparse")(url).attr("path"); }

bool is_file_url(py::handle url) {
  return pg::is_document_path(utf8(url_path(url)), [](std::string_view extension) {
    return self_attr("_FILE_EXTENSIONS").contains(str(extension));
  });
}

// A NamedTemporaryFile (not deleted on close) holding the body, read by the readers, loaded on
// first use rather than with web intake.
class TempDocument final : public pg::DocumentFile {
 public:
  explicit TempDocument(py::handle data) : data_(data) {}

  void write(const std::string& suffix) override {
    py::object file = std_attr("tempfile", "NamedTemporaryFile")(py::arg("suffix") = str(suffix),
                                                                 py::arg("delete") = false);
    name_ = file.attr("name");
    try {
      file.attr("write")(data_);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  }
  pg::HostRef read() override {
    py::object read_file = py::module_::import("vesk_retrieval.readers").attr("read_file");
    return hold(read_file(name_)[py::int_(0)]);
  }
  void remove() noexcept override {
    if (!name_) return;
    try {
      std_attr("os", "unlink")(name_);
    } catch (...) {  // the system may refuse while a reader still holds the file
    }
  }
  bool is_error(const std::exception_ptr& failure) override { return is_exception(failure); }
  std::string message(const std::exception_ptr& failure) override {
    try {
      std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
      return utf8(py::str(e.value()));
    } catch (...) {
      return {};
    }
  }
  void print(const std::string& line) override { std_attr("builtins", "print")(str(line)); }

 private:
  py::handle data_;
  py::object name_;
};

py::object read_file_url(py::handle data, py::handle url, py::handle content_type) {
  std::string path = utf8(url_path(url));
  std::string ct_lower =
      truth(content_type) ? utf8(content_type.attr("lower")()) : std::string();
  TempDocument file(data);
  std::optional<pg::HostRef> text = pg::read_document(file, utf8(py::str(url)), path, ct_lower);
  return text ? value_of(*text) : py::str("");
}

// ---- the crawl over this module's functions ----

// What fetch_url returned: (body, Content-Type, final URL).
struct FetchedPage final : pg::HostValue {
  py::object body, content_type, final_url;
};
const FetchedPage& page_of(const pg::Response& r) {
  return static_cast<const FetchedPage&>(*r.handle);
}

// The crawl's view of the module: every function looked up when it is called.
class ModuleSite final : public pg::Site {
 public:
  explicit ModuleSite(py::handle timeout) : timeout_(timeout) {}

  std::variant<pg::Response, pg::FetchFailure> fetch(const std::string& url) override {
    py::tuple fetched;
    try {
      fetched = self_attr("fetch_url")(str(url), py::arg("timeout") = timeout_);
      if (py::len(fetched) != 3) {
        PyErr_SetString(PyExc_ValueError, "fetch_url must return (body, content type, final URL)");
        throw py::error_already_set();
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return pg::FetchFailure{utf8(py::str(e.value())), hold(e.value())};
    }
    auto page = std::make_shared<FetchedPage>();
    page->body = fetched[0];
    page->content_type = fetched[1];
    page->final_url = fetched[2];
    pg::Response r;
    r.final_url = utf8(page->final_url);
    if (truth(page->content_type)) r.content_type = u32(page->content_type);
    r.handle = std::move(page);
    return r;
  }
  bool is_file_url(const std::string& url) override {
    return truth(self_attr("_is_file_url")(str(url)));
  }
  pg::PageText read_document(const pg::Response& r) override {
    const FetchedPage& p = page_of(r);
    return text_of(self_attr("_read_file_url")(p.body, p.final_url, p.content_type));
  }
  pg::PageText strip_html(const pg::Response& r) override {
    const FetchedPage& p = page_of(r);
    py::tuple page = self_attr("strip_html")(p.body, p.content_type);
    pg::PageText t = text_of(page[1]);
    py::object title = page[0];
    if (truth(title)) t.title = utf8(title);
    return t;
  }
  pg::PageText decode_text(const pg::Response& r) override {
    return text_of(page_of(r).body.attr("decode")("utf-8", "replace"));
  }
  std::vector<std::string> extract_links(const pg::Response& r) override {
    const FetchedPage& p = page_of(r);
    std::vector<std::string> links;
    for (py::handle link : self_attr("extract_links")(p.body, p.final_url, p.content_type))
      links.push_back(utf8(link));
    return links;
  }
  std::string netloc(const std::string& url) override { return utf8(parsed(url).attr("netloc")); }
  std::string path(const std::string& url) override { return utf8(parsed(url).attr("path")); }
  void progress(const std::string& line) override { std_attr("builtins", "print")(str(line)); }

 private:
  static pg::PageText text_of(py::object text) {
    pg::PageText t;
    t.empty = !truth(text);
    t.blank = !has_visible(text);
    t.text = hold(std::move(text));
    return t;
  }
  static py::object parsed(const std::string& url) {
    return std_attr("urllib.parse", "urlparse")(str(url));
  }

  py::handle timeout_;
};

py::list crawl(py::handle start_url, py::handle max_depth, py::handle max_pages,
               py::handle timeout) {
  std::string start = utf8(vesk::bind::text_arg(start_url, "start_url"));
  ModuleSite site(timeout);
  py::list out;
  for (const auto& page :
       pg::crawl(start, pg::clamp_limits(as_long_long(max_depth), as_long_long(max_pages)), site)) {
    py::dict d;
    d["url"] = str(page.url);
    d["title"] = str(page.title);
    d["text"] = value_of(page.text);
    out.append(d);
  }
  return out;
}

// The core's failures: a fetch's time-out and oversized body, and the crawl's own failure
// (ValueError raised from the fetcher's exception).
void translate_core_errors(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const pg::RefusedRedirect& e) {
    PyErr_SetString(PyExc_ValueError, refusal("Refusing redirect to", str(e.target())).c_str());
  } catch (const pg::TimedOut& e) {
    PyErr_SetString(PyExc_TimeoutError, e.what());
  } catch (const pg::ResponseTooLarge& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const pg::CrawlFailed& e) {
    py::object err = std_attr("builtins", "ValueError")(str(std::string_view(e.what())));
    py::object cause = value_of(e.cause());
    if (!cause.is_none()) {
      err.attr("__cause__") = cause;
      err.attr("__context__") = cause;
    }
    PyErr_SetObject(PyExc_ValueError, err.ptr());
  }
}

}  // namespace

PYBIND11_MODULE(page_grabber, m) {
  vesk::bind::set_self(m);
  vesk::bind::translate_errors(&translate_core_errors);
  vesk::bind::translate_re_errors();
  m.doc() = "Web intake: fetch pages, turn HTML into text and links, crawl one site.";

  m.attr("_VERSION") = str(pg::kVersion);
  m.attr("_USER_AGENT") = str("VESK/" + std::string(pg::kVersion));
  m.attr("_MAX_BYTES") = pg::kMaxBytes;
  m.attr("_SKIP_TAGS") = vesk::bind::frozenset_of(pg::kSkipTags);
  m.attr("_BLOCK_TAGS") = vesk::bind::frozenset_of(pg::kBlockTags);
  m.attr("_FILE_EXTENSIONS") = vesk::bind::frozenset_of(pg::kFileExtensions);

  define_extractors(m);
  define_redirect_guard(m);
  define_deadline_handlers(m);
  m.attr("_opener") = py::none();

  m.def("fetch_url", &fetch_url, py::arg("url"), py::arg("timeout") = 30,
        "GET one http(s) URL: (body bytes, Content-Type or '', final URL after redirects). The "
        "time-out bounds the whole request.");
  m.def("_detect_encoding", &detect_encoding, py::arg("content_type"), py::arg("html_bytes"),
        "Encoding of a page: the Content-Type's charset, else a meta charset in the first 4096 "
        "bytes, else 'utf-8'.");
  m.def("strip_html", &strip_html, py::arg("html_bytes"), py::arg("content_type") = py::none(),
        "(title, text) of an HTML page: line breaks at block elements, without scripts, styles and "
        "page chrome.");
  m.def("extract_links", &extract_links, py::arg("html_bytes"), py::arg("base_url"),
        py::arg("content_type") = py::none(),
        "Sorted, distinct same-host http(s) links of a page, resolved against base_url, without "
        "fragments.");
  m.def("_is_file_url", &is_file_url, py::arg("url"),
        "True when the URL's path ends in a document extension.");
  m.def("_read_file_url", &read_file_url, py::arg("data"), py::arg("url"),
        py::arg("content_type"),
        "Text of a downloaded document, read through the readers from a temporary file.");
  m.def("crawl", &crawl, py::arg("start_url"), py::arg("max_depth") = 0,
        py::arg("max_pages") = 500, py::arg("timeout") = 30,
        "Fetch start_url and, up to max_depth link levels (0..3), its same-host pages breadth "
        "first: a list of {'url', 'title', 'text'}, at most max_pages (1..5000) long.");
}
