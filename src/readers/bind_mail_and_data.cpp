// The readers of mail (.eml, .msg, .mbox), e-books and OpenDocument, structured data (JSON, XML,
// YAML, TOML), zip archives and subtitles, defined on the `readers` module before its registry is
// built. The decisions are src/readers/mail_data.h's; this file implements its interfaces over the
// interpreter's email, mailbox, zipfile, json and pyexpat modules and over olefile, odfpy, PyYAML
// and toml, each looked up at the call, as are the module's flags, limits and _strip_html.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common.h"
#include "core/text.h"
#include "src/readers/bind_parts.h"
#include "src/readers/mail_data.h"

namespace py = pybind11;
namespace rd = vesk::readers;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::u32;
using vesk::bind::without_gil;
using vesk::readers::bind::ReadBudget;
using vesk::readers::bind::ReaderFile;
using vesk::readers::bind::def_on_top;

namespace {

py::object import(const char* name) { return py::module_::import(name); }

// A step of a core flow into Python passes the exit gate (bind/gil.h), as the other readers'
// steps do: once the interpreter starts to exit, the next step fails at once with
// InterpreterExiting and the read unwinds, instead of running on past the exit's wait into
// finalisation (where the interpreter ends the thread in the middle of these frames). Every step
// runs on the caller's thread with the GIL held (nothing here releases it around one), and many
// hand back a Python object, which with_gil does not carry: the gate alone is what they need.
template <class F>
auto step(F&& f) -> decltype(f()) {
  vesk::bind::PythonOnTop gate;
  return f();
}

// An outside step: an ordinary failure becomes the core's Failure with the failure's own message
// (its str); interrupts and exit requests pass unchanged.
template <class F>
auto outside(F&& f) -> decltype(f()) {
  try {
    return step(std::forward<F>(f));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string message;
    try {
      message = vesk::bind::utf8(py::str(e.value()));
    } catch (py::error_already_set&) {
      message = vesk::bind::utf8(py::str(e.type().attr("__name__")));
    }
    throw rd::Failure(message);
  }
}

// Walkers called from Python raise what Python raised; inside a reader the same steps are guarded.
class Guard {
 public:
  explicit Guard(bool guarded) : guarded_(guarded) {}
  template <class F>
  auto operator()(F&& f) -> decltype(f()) {
    return guarded_ ? outside(std::forward<F>(f)) : step(std::forward<F>(f));
  }

 private:
  bool guarded_;
};

py::tuple answer(const rd::Outcome& o) { return py::make_tuple(str(o.text), str(o.name)); }
py::tuple answer(const rd::Utf8Outcome& o) {
  return py::make_tuple(str(std::string_view(o.text)), str(o.name));
}
py::object read_text(py::handle path) { return self_attr("_read_text")(path); }
py::handle obj(rd::Node n) { return py::handle(static_cast<PyObject*>(const_cast<void*>(n))); }
py::object own(rd::Node n) { return py::reinterpret_borrow<py::object>(obj(n)); }
rd::Node node(py::handle h) { return h.ptr(); }
std::string bytes_of(py::handle b) { return std::string(py::reinterpret_borrow<py::bytes>(b)); }

// fn(file) with the checked file opened as the builtin open would open its name (read no further
// than its size when opened), closed on every path.
py::object with_open(ReaderFile& file, const char* mode, py::object encoding,
                     const std::function<py::object(py::handle)>& fn) {
  py::object f = file.open(mode, std::move(encoding));
  try {
    py::object r = fn(f);
    f.attr("close")();
    return r;
  } catch (...) {
    try {
      f.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// A Python TooDeep: the interpreter's own answer to runaway nesting.
template <class F>
void as_recursion_error(F&& f) {
  try {
    f();
  } catch (const rd::TooDeep& e) {
    PyErr_SetString(PyExc_RecursionError, e.what());
    throw py::error_already_set();
  }
}

rd::ZipLimits zip_limits() {
  return {self_attr("_ZIP_MAX_MEMBER_BYTES").cast<uint64_t>(),
          self_attr("_ZIP_MAX_TOTAL_BYTES").cast<uint64_t>()};
}

std::u32string path_text(py::handle path) { return u32(vesk::bind::path_arg(path, "path")); }

// ---- structured data ----

class PyData : public rd::DataSource {
 public:
  PyData(bool guarded, std::function<py::object()> loader = {})
      : guard_(guarded), loader_(std::move(loader)) {}
  rd::Node load() override {
    doc_ = guard_(loader_);
    return node(doc_);
  }
  Kind kind(rd::Node n) override {
    if (PyDict_Check(obj(n).ptr())) return Kind::kMapping;
    if (PyList_Check(obj(n).ptr())) return Kind::kSequence;
    return Kind::kScalar;
  }
  void for_each(rd::Node n, const std::function<void(rd::Node, rd::Node)>& fn) override {
    if (kind(n) == Kind::kMapping) {
      py::list items = guard_([&] { return py::list(obj(n).attr("items")()); });
      for (py::handle kv : items) {
        py::tuple pair = guard_([&] { return py::tuple(py::reinterpret_borrow<py::object>(kv)); });
        fn(node(pair[0]), node(pair[1]));
      }
      return;
    }
    py::list items = guard_([&] { return py::list(own(n)); });
    for (py::handle item : items) fn(nullptr, node(item));
  }
  std::u32string str(rd::Node n) override {
    return guard_([&] { return u32(py::str(obj(n))); });
  }
  bool truth(rd::Node n) override {
    return guard_([&] { return vesk::bind::truth(obj(n)); });
  }

 private:
  Guard guard_;
  std::function<py::object()> loader_;
  py::object doc_;  // keeps the loaded tree alive while it is walked
};

// ElementTree's failure for an entity it has no text for: expat's "undefined entity" error.
[[noreturn]] void undefined_entity(const py::object& expat, py::handle parser, py::handle name) {
  py::object err = expat.attr("error")(py::str("undefined entity &{};: line {}, column {}")
                                           .attr("format")(name, parser.attr("CurrentLineNumber"),
                                                           parser.attr("CurrentColumnNumber")));
  err.attr("code") = 11;  // XML_ERROR_UNDEFINED_ENTITY
  PyErr_SetObject(expat.attr("error").ptr(), err.ptr());
  throw py::error_already_set();
}

// An expat parser that reads a document as ElementTree's does: internal entities expanded (expat
// bounds the expansion, so a billion laughs fails instead of filling memory), external ones never
// read and failing as undefined, at most rd::kMaxDepth levels deep. With a builder it builds an
// ElementTree tree, naming tags as ElementTree's own parser does ("{uri}local").
py::object safe_parser(py::object builder) {
  py::object expat = import("xml.parsers.expat");
  py::object parser = expat.attr("ParserCreate")(py::none(), "}");
  auto depth = std::make_shared<int>(0);
  auto fix = [](py::str name) -> py::object {
    if (name.attr("__contains__")("}").cast<bool>()) return py::str("{") + name;
    return std::move(name);
  };
  parser.attr("buffer_text") = true;
  parser.attr("StartElementHandler") =
      py::cpp_function([builder, fix, depth](py::str tag, py::dict attrs) {
        rd::check_depth(++*depth);
        if (builder.is_none()) return;
        py::dict fixed;
        for (auto kv : attrs) fixed[fix(py::reinterpret_borrow<py::str>(kv.first))] = kv.second;
        builder.attr("start")(fix(tag), fixed);
      });
  parser.attr("EndElementHandler") = py::cpp_function([builder, fix, depth](py::str tag) {
    --*depth;
    if (!builder.is_none()) builder.attr("end")(fix(tag));
  });
  // The parser outlives every call of its handlers, so they hold no reference to it.
  py::handle self = parser;
  if (!builder.is_none()) {
    parser.attr("CharacterDataHandler") = builder.attr("data");
    // With an external DTD that is never read, expat skips the entities it cannot define; the
    // tree would lose them silently.
    parser.attr("SkippedEntityHandler") = py::cpp_function([expat, self](py::str name, bool parameter) {
      if (!parameter) undefined_entity(expat, self, name);
    });
  }
  // The context ends with the entity's name, after the namespace bindings in scope.
  parser.attr("ExternalEntityRefHandler") = py::cpp_function([expat, self](py::str context, py::args) -> int {
    undefined_entity(expat, self, context.attr("rsplit")("\f", 1)[py::int_(-1)]);
  });
  py::tuple version = expat.attr("version_info");
  if (!rd::expat_bounds_expansion(version[0].cast<int>(), version[1].cast<int>(), version[2].cast<int>()))
    parser.attr("EntityDeclHandler") = py::cpp_function([](py::args) {
      throw py::value_error("entity declarations are not allowed: this expat does not bound their expansion");
    });
  parser.attr("SetParamEntityParsing")(expat.attr("XML_PARAM_ENTITY_PARSING_NEVER"));
  return parser;
}

// The root element of `source`, a binary file or a str, under safe_parser's rules.
py::object parse_xml(py::handle source) {
  py::object builder = import("xml.etree.ElementTree").attr("TreeBuilder")();
  py::object parser = safe_parser(builder);
  if (PyUnicode_Check(source.ptr()))
    parser.attr("Parse")(source, true);
  else
    parser.attr("ParseFile")(source);
  return builder.attr("close")();
}

class PyXml : public rd::XmlSource {
 public:
  // Without a path, a walker of elements given: no file, no limit to read.
  PyXml(bool guarded, py::object path = py::none()) : guard_(guarded) {
    if (!path.is_none()) file_.emplace(path);
  }
  rd::Node load() override {
    root_ = guard_([&] {
      return with_open(*file_, "rb", py::none(), [](py::handle f) { return parse_xml(f); });
    });
    return node(root_);
  }
  std::u32string tag(rd::Node e) override {
    return guard_([&] { return u32(py::str(obj(e).attr("tag"))); });
  }
  std::optional<std::u32string> text(rd::Node e) override { return optional_text(e, "text"); }
  std::optional<std::u32string> tail(rd::Node e) override { return optional_text(e, "tail"); }
  void for_each_child(rd::Node e, const std::function<void(rd::Node)>& fn) override {
    py::list children = guard_([&] { return py::list(own(e)); });
    for (py::handle c : children) fn(node(c));
  }

 private:
  std::optional<std::u32string> optional_text(rd::Node e, const char* which) {
    return guard_([&]() -> std::optional<std::u32string> {
      py::object t = obj(e).attr(which);
      if (t.is_none()) return std::nullopt;
      return u32(py::str(t));
    });
  }
  Guard guard_;
  std::optional<ReaderFile> file_;
  py::object root_;
};

// ---- archives ----

class ZipArchive : public rd::Archive {
 public:
  explicit ZipArchive(py::object path) : file_(path) {}
  ~ZipArchive() override {
    if (zip_.is_none()) return;
    try {
      zip_.attr("close")();
    } catch (py::error_already_set&) {
    }
  }
  void open() override {
    zip_ = outside([&] { return import("zipfile").attr("ZipFile")(file_.open("rb")); });
  }
  std::vector<std::u32string> names() override {
    return outside([&] {
      std::vector<std::u32string> out;
      for (py::handle info : zip_.attr("infolist")()) out.push_back(u32(info.attr("filename")));
      return out;
    });
  }
  uint64_t size_of(std::u32string_view name) override {
    return outside([&] { return zip_.attr("getinfo")(str(name)).attr("file_size").cast<uint64_t>(); });
  }
  // The member opened as zipfile opens it for `read` (its password, CRC and size checks), read a
  // piece at a time; closed on every path.
  void stream(std::u32string_view name,
              const std::function<void(std::string_view)>& piece) override {
    py::object member = outside([&] { return zip_.attr("open")(str(name)); });
    try {
      for (;;) {
        py::object bytes = outside([&] { return member.attr("read")(rd::kArchivePieceBytes); });
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
        if (size == 0) break;
        piece(std::string_view(data, static_cast<size_t>(size)));
      }
    } catch (...) {
      try {
        member.attr("close")();
      } catch (py::error_already_set&) {
      }
      throw;
    }
    outside([&] { member.attr("close")(); });
  }

 private:
  ReaderFile file_;
  py::object zip_ = py::none();
};

bool is_text_suffix(std::u32string_view suffix) {
  return step([&] { return self_attr("TEXT_EXTENSIONS").contains(str(suffix)); });
}

class PyEpub : public rd::EpubSource {
 public:
  explicit PyEpub(py::object path) : zip_(std::move(path)) {}
  void open() override { zip_.open(); }
  std::vector<std::u32string> names() override { return zip_.names(); }
  uint64_t size_of(std::u32string_view name) override { return zip_.size_of(name); }
  void stream(std::u32string_view name,
              const std::function<void(std::string_view)>& piece) override {
    zip_.stream(name, piece);
  }
  std::vector<rd::XmlElem> elements(std::u32string_view xml) override {
    return outside([&] {
      std::vector<rd::XmlElem> out;
      for (py::handle e : parse_xml(str(xml)).attr("iter")()) {
        rd::XmlElem el{u32(py::str(e.attr("tag"))), {}};
        for (auto kv : py::reinterpret_borrow<py::dict>(e.attr("attrib")))
          el.attrs.emplace_back(u32(py::str(kv.first)), u32(py::str(kv.second)));
        out.push_back(std::move(el));
      }
      return out;
    });
  }
  std::string strip_html(std::string_view html) override {
    return outside([&] { return vesk::bind::utf8(self_attr("_strip_html")(str(html))); });
  }

 private:
  ZipArchive zip_;
};

// ---- OpenDocument ----

class PyOdf : public rd::OdfSource {
 public:
  PyOdf(bool guarded, py::object path = py::none()) : guard_(guarded), zip_(std::move(path)) {}
  rd::Archive& package() override { return zip_; }
  void scan_xml(std::string_view xml) override {
    outside([&] { safe_parser(py::none()).attr("Parse")(py::bytes(xml.data(), xml.size()), true); });
  }
  // odfpy loads a copy of the package in memory holding what it parses; the members it would only
  // keep (pictures, films) are there, empty.
  void load(const rd::OdfParts& parts) override {
    doc_ = guard_([&] {
      py::object zipfile = import("zipfile");
      py::object buffer = import("io").attr("BytesIO")();
      py::object copy = zipfile.attr("ZipFile")(buffer, "w", zipfile.attr("ZIP_STORED"));
      for (const auto& [name, data] : parts)
        copy.attr("writestr")(str(name), py::bytes(data.data(), data.size()));
      copy.attr("close")();
      buffer.attr("seek")(0);
      return import("odf.opendocument").attr("load")(buffer);
    });
  }
  void for_each_paragraph(const std::function<void(rd::Node)>& fn) override {
    py::list ps = guard_([&] {
      return py::list(doc_.attr("getElementsByType")(import("odf.text").attr("P")));
    });
    for (py::handle p : ps) fn(node(p));
  }
  std::optional<std::u32string> data(rd::Node n) override {
    return guard_([&]() -> std::optional<std::u32string> {
      if (!py::hasattr(obj(n), "data")) return std::nullopt;
      return u32(py::str(obj(n).attr("data")));
    });
  }
  bool is_element(rd::Node n) override {
    return guard_([&] { return py::hasattr(obj(n), "childNodes"); });
  }
  bool is_paragraph(rd::Node n) override {
    return guard_([&] {
      if (paragraph_.is_none())
        paragraph_ = py::make_tuple(import("odf.namespaces").attr("TEXTNS"), "p");
      return py::hasattr(obj(n), "qname") && py::object(obj(n).attr("qname")).equal(paragraph_);
    });
  }
  void for_each_child(rd::Node n, const std::function<void(rd::Node)>& fn) override {
    py::list children = guard_([&] { return py::list(obj(n).attr("childNodes")); });
    for (py::handle c : children) fn(node(c));
  }

 private:
  Guard guard_;
  ZipArchive zip_;
  py::object doc_;
  py::object paragraph_ = py::none();  // text:p's qualified name, as odfpy names elements
};

// ---- mail ----

// The interpreter's codecs. An ordinary failure (no codec by that name, a name that is no text
// encoding, bytes a strict decoder refuses, malformed base64) is "cannot decode"; interrupts pass.
template <class F>
auto decoded_or_none(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

std::optional<std::u32string> py_decode(std::string_view bytes, std::u32string_view charset, bool strict) {
  return decoded_or_none([&] {
    return u32(py::bytes(bytes.data(), bytes.size()).attr("decode")(str(charset), strict ? "strict" : "replace"));
  });
}

std::optional<std::string> py_base64(std::u32string_view text) {
  return decoded_or_none([&] { return bytes_of(import("email.base64mime").attr("decode")(str(text))); });
}

class PyPart : public rd::MailPart {
 public:
  explicit PyPart(py::handle p) : p_(p) {}
  std::u32string content_type() override {
    return outside([&] { return u32(p_.attr("get_content_type")()); });
  }
  std::optional<std::string> payload() override {
    return outside([&]() -> std::optional<std::string> {
      py::object payload = p_.attr("get_payload")(py::arg("decode") = true);
      if (!PyBytes_Check(payload.ptr())) return std::nullopt;
      return bytes_of(payload);
    });
  }
  std::optional<std::u32string> charset() override {
    return outside([&]() -> std::optional<std::u32string> {
      py::object charset = p_.attr("get_content_charset")();
      if (charset.is_none()) return std::nullopt;
      return u32(py::str(charset));
    });
  }

 private:
  py::handle p_;
};

class PyMessage : public rd::Message {
 public:
  explicit PyMessage(py::object m) : m_(std::move(m)), whole_(m_) {}
  std::u32string header(std::u32string_view name, std::u32string_view fallback) override {
    return outside([&] { return u32(py::str(m_.attr("get")(str(name), str(fallback)))); });
  }
  bool is_multipart() override {
    return outside([&] { return vesk::bind::truth(m_.attr("is_multipart")()); });
  }
  void walk(const std::function<void(rd::MailPart&)>& fn) override {
    py::list parts = outside([&] { return py::list(m_.attr("walk")()); });
    for (py::handle p : parts) {
      PyPart part(p);
      fn(part);
    }
  }
  rd::MailPart& whole() override { return whole_; }

 private:
  py::object m_;
  PyPart whole_;
};

class PyEml : public rd::EmlSource {
 public:
  explicit PyEml(py::object path) : file_(path) {}
  std::unique_ptr<rd::Message> parse() override {
    return std::make_unique<PyMessage>(outside([&] {
      return with_open(file_, "rb", py::none(), [](py::handle f) {
        return import("email").attr("message_from_binary_file")(f);
      });
    }));
  }
  std::optional<std::u32string> decode(std::string_view bytes, std::u32string_view charset,
                                       bool strict) override {
    return py_decode(bytes, charset, strict);
  }
  std::optional<std::string> base64(std::u32string_view text) override { return py_base64(text); }
  std::u32string strip_html(std::u32string_view html) override {
    return outside([&] { return u32(self_attr("_strip_html")(str(html))); });
  }

 private:
  ReaderFile file_;
};

// The mbox file opened as the mailbox module opens it (the path made absolute, "~" expanded, never
// created); the core splits it into messages, each parsed by the same parser the module uses.
class PyMailbox : public rd::Mailbox {
 public:
  explicit PyMailbox(py::object path)
      : path_(std::move(path)), max_bytes_(vesk::readers::bind::max_read_bytes()) {}
  ~PyMailbox() override {
    try {
      close();
    } catch (...) {  // only on a failure path: the reader's own answer or error is on its way
    }
  }
  void open() override {
    outside([&] {
      py::object os_path = import("os.path");
      py::object where = os_path.attr("abspath")(os_path.attr("expanduser")(path_));
      try {
        checked_.emplace(where, max_bytes_);
        file_ = checked_->open("rb");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        throw rd::Failure("no such mailbox: " + vesk::bind::utf8(py::str(where)));
      }
      parser_ = import("email").attr("message_from_bytes");
    });
  }
  std::string read(size_t max_bytes) override {
    return outside([&] { return bytes_of(file_.attr("read")(max_bytes)); });
  }
  std::unique_ptr<rd::Message> parse(std::string_view from_line, std::string_view text) override {
    return std::make_unique<PyMessage>(outside([&] {
      // the module reads the From line as ASCII, and fails on anything else
      if (std::any_of(from_line.begin(), from_line.end(), [](char c) { return c & 0x80; }))
        py::bytes(from_line.data(), from_line.size()).attr("decode")("ascii");
      return parser_(py::bytes(text.data(), text.size()));
    }));
  }
  std::optional<std::u32string> decode(std::string_view bytes, std::u32string_view charset,
                                       bool strict) override {
    return py_decode(bytes, charset, strict);
  }
  std::optional<std::string> base64(std::u32string_view text) override { return py_base64(text); }
  void close() override {
    if (file_.is_none()) return;
    py::object file = std::exchange(file_, py::none());
    outside([&] { file.attr("close")(); });
  }

 private:
  py::object path_;
  uint64_t max_bytes_;  // the readers' limit when the reader started
  std::optional<ReaderFile> checked_;  // the mailbox as the module names it, judged
  py::object file_ = py::none();
  py::object parser_;
};

class PyOle : public rd::OleFile {
 public:
  explicit PyOle(py::object path) : file_(path) {}
  ~PyOle() override {
    try {
      close();
    } catch (...) {  // only on a failure path: the reader's own answer or error is on its way
    }
  }
  void open() override {
    ole_ = outside([&] { return import("olefile").attr("OleFileIO")(file_.open("rb")); });
  }
  bool exists(std::u32string_view stream) override {
    return outside([&] { return vesk::bind::truth(ole_.attr("exists")(str(stream))); });
  }
  std::string read(std::u32string_view stream) override {
    return outside([&] { return bytes_of(ole_.attr("openstream")(str(stream)).attr("read")()); });
  }
  void close() override {
    if (ole_.is_none()) return;
    py::object ole = std::exchange(ole_, py::none());
    outside([&] { ole.attr("close")(); });
  }

 private:
  ReaderFile file_;
  py::object ole_ = py::none();
};

// ---- the readers ----

py::object read_json(py::object path) {
  const ReadBudget budget(path);
  ReaderFile file(path);
  PyData data(true, [&] {
    return with_open(file, "r", py::str("utf-8"),
                     [](py::handle f) { return import("json").attr("load")(f); });
  });
  return answer(rd::read_json(data));
}

py::object read_yaml(py::object path) {
  if (!vesk::bind::truth(self_attr("HAS_YAML"))) return read_text(path);
  const ReadBudget budget(path);
  ReaderFile file(path);
  PyData data(true, [&] {
    return with_open(file, "r", py::str("utf-8"), [](py::handle f) {
      py::object text = f.attr("read")();
      rd::check_yaml_flow_depth(u32(text));
      return import("yaml").attr("safe_load")(text);
    });
  });
  auto out = rd::read_yaml(data);
  return out ? answer(*out) : read_text(path);
}

// tomllib where the interpreter has it, else the toml package; neither is a load failure.
py::object load_toml(ReaderFile& file) {
  try {
    py::object tomllib = import("tomllib");
    return with_open(file, "rb", py::none(),
                     [&](py::handle f) { return tomllib.attr("load")(f); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  py::object toml = import("toml");
  return with_open(file, "r", py::str("utf-8"), [&](py::handle f) { return toml.attr("load")(f); });
}

py::object read_toml(py::object path) {
  const ReadBudget budget(path);
  ReaderFile file(path);
  PyData data(true, [&] { return load_toml(file); });
  auto out = rd::read_toml(data);
  return out ? answer(*out) : read_text(path);
}

py::object read_xml(py::object path) {
  const ReadBudget budget(path);
  PyXml xml(true, path);
  return answer(rd::read_xml(xml));
}

void flatten_json(py::object obj_, py::object texts, py::object prefix) {
  PyData data(false);
  py::object append = texts.attr("append");
  as_recursion_error([&] {
    rd::flatten(data, node(obj_), u32(vesk::bind::text_arg(prefix, "prefix")),
                [&](std::u32string line) { step([&] { append(str(line)); }); });
  });
}

void extract_xml_text(py::object element, py::object texts) {
  PyXml xml(false);
  py::object append = texts.attr("append");
  as_recursion_error([&] {
    rd::extract_xml_text(xml, node(element),
                         [&](std::u32string line) { step([&] { append(str(line)); }); });
  });
}

py::object read_zip(py::object path) {
  const ReadBudget budget(path);
  ZipArchive zip(path);
  return answer(rd::read_zip(zip, is_text_suffix, zip_limits()));
}

py::object read_epub(py::object path) {
  const ReadBudget budget(path);
  PyEpub epub(path);
  return answer(rd::read_epub(epub, zip_limits()));
}

py::object read_odf(py::object path) {
  if (!vesk::bind::truth(self_attr("HAS_ODF"))) return answer(rd::needs(U"odfpy"));
  import("odf.text");
  import("odf.opendocument");
  std::u32string format = vesk::text::lower(rd::suffix_of(path_text(path)));
  const ReadBudget budget(path);
  PyOdf odf(true, path);
  return answer(rd::read_odf(odf, format.empty() ? format : format.substr(1), zip_limits()));
}

py::str odf_element_text(py::object element) {
  PyOdf odf(false);
  std::u32string out;
  as_recursion_error([&] { out = rd::odf_element_text(odf, node(element)); });
  return str(out);
}

py::object read_eml(py::object path) {
  const ReadBudget budget(path);
  PyEml eml(path);
  return answer(rd::read_eml(eml));
}

py::object read_msg(py::object path) {
  if (!vesk::bind::truth(self_attr("HAS_OLEFILE"))) return answer(rd::needs(U"olefile"));
  const ReadBudget budget(path);
  PyOle ole(path);
  return answer(rd::read_msg(ole));
}

py::object read_mbox(py::object path) {
  const ReadBudget budget(path);
  PyMailbox box(path);
  return answer(rd::read_mbox(box));
}

py::object read_subtitle(py::object path) {
  const uint64_t max_bytes = vesk::readers::bind::max_read_bytes();
  std::optional<std::u32string> text;
  std::u32string name;
  try {
    name = path_text(path);
    std::string fs_path = vesk::bind::fs_bytes(vesk::bind::path_arg(path, "path"));
    without_gil([&] {
      text = rd::read_subtitle_file(fs_path, max_bytes);
      if (text) *text = rd::subtitle_text(*text);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (!text) return read_text(path);
  std::u32string_view suffix = rd::suffix_of(name);
  return py::make_tuple(str(*text), str(suffix.empty() ? suffix : suffix.substr(1)));
}

void define_readers(py::module_& m) {
  m.attr("_ZIP_MAX_MEMBER_BYTES") = rd::kZipLimits.member_bytes;
  m.attr("_ZIP_MAX_TOTAL_BYTES") = rd::kZipLimits.total_bytes;
  def_on_top(m, "read_eml", &read_eml, py::arg("path"), "Read one e-mail message (.eml): (text, \"eml\") or a status.");
  def_on_top(m, "read_msg", &read_msg, py::arg("path"), "Read an Outlook message file (.msg): (text, \"msg\") or a status.");
  def_on_top(m, "read_mbox", &read_mbox, py::arg("path"), "Read an mbox archive, up to 5000 messages: (text, \"mbox\") or a status.");
  def_on_top(m, "read_epub", &read_epub, py::arg("path"), "Read an EPUB e-book in spine order: (text, \"epub\") or a status.");
  def_on_top(m, "read_odf", &read_odf, py::arg("path"), "Read the paragraphs of an OpenDocument file: (text, suffix word) or a status.");
  def_on_top(m, "_odf_element_text", &odf_element_text, py::arg("element"),
             "The text of an odfpy element and everything below it.");
  def_on_top(m, "read_json", &read_json, py::arg("path"), "Read a JSON file as flattened lines: (text, \"json\") or a status.");
  def_on_top(m, "read_xml", &read_xml, py::arg("path"), "Read the element texts of an XML file: (text, \"xml\") or a status.");
  def_on_top(m, "read_yaml", &read_yaml, py::arg("path"), "Read a YAML file as flattened lines, else as plain text.");
  def_on_top(m, "read_toml", &read_toml, py::arg("path"), "Read a TOML file as flattened lines, else as plain text.");
  def_on_top(m, "_flatten_json", &flatten_json, py::arg("obj"), py::arg("texts"), py::arg("prefix") = "",
             "Append one line per non-blank scalar of a parsed tree to texts, led by its key path.");
  def_on_top(m, "_extract_xml_text", &extract_xml_text, py::arg("element"), py::arg("texts"),
             "Append an element's tagged text, its tail, then its children's lines to texts.");
  def_on_top(m, "read_zip", &read_zip, py::arg("path"), "Read the text members of a zip archive: (text, \"zip\") or a status.");
  def_on_top(m, "read_subtitle", &read_subtitle, py::arg("path"), "Read the spoken lines of an SRT or WebVTT file: (text, suffix).");
}

}  // namespace

namespace vesk::readers::bind {

void define_mail_and_data(py::module_& m) { define_readers(m); }

}  // namespace vesk::readers::bind
