// vesk_retrieval.readers: Python face of the document readers (src/readers/readers.h). Loading it
// probes the optional packages into HAS_* flags, builds the suffix sets and the reader registry
// `_READERS`; read_file dispatches a path by its suffix. The chunker imports it at load, web intake
// on first use. Flags, sets and `_READERS` are read from the module when used, so callers can
// change them. Imports nothing else of the package.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common.h"
#include "re_error.h"
#include "src/readers/bind_parts.h"
#include "src/readers/readers.h"

namespace py = pybind11;
namespace rd = vesk::readers;
using vesk::bind::self_attr;
using vesk::readers::bind::def_on_top;
using vesk::bind::str;
using vesk::bind::truth;
using vesk::bind::without_gil;

namespace {

// The interpreter's own import decides: an ImportError (a missing package included) clears the
// flag; any other error propagates, so a broken optional package fails the load instead of being
// silently switched off.
bool probe_import(py::handle module_name) {
  try {
    py::module_::import("builtins").attr("__import__")(module_name);
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) return false;
    throw;
  }
}

// A path as open_for_reading takes it; nullopt when the system cannot spell it (the name is then
// handed on as given, and whatever opens it says what is wrong).
std::optional<std::string> fs_path_of(py::handle path) {
  try {
    return vesk::bind::fs_bytes(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

class ModuleFlags final : public rd::FlagSink {
 public:
  bool available(const char* module) override { return probe_import(py::str(module)); }
  void set_flag(const char* flag, bool value) override { vesk::bind::self().attr(flag) = value; }
};

// The path object's str (str, bytes or os.PathLike, through the boundary's path_arg; what is no
// path is a TypeError), normalised as pathlib.Path spells it.
py::str path_text(py::handle path) {
  return py::str(py::module_::import("pathlib").attr("Path")(vesk::bind::path_arg(path, "path")));
}

py::tuple read_text(py::handle path) {
  py::str text = path_text(path);  // a non-path argument raises here, before any status
  std::optional<std::string> fs_path;
  try {
    fs_path = vesk::bind::fs_bytes(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // else the name cannot be spelled: unreadable
  }
  std::u32string t = vesk::bind::u32(text);
  const uint64_t max_bytes = vesk::readers::bind::max_read_bytes();
  rd::TextAnswer answer;
  without_gil([&] { answer = rd::read_text(fs_path, t, max_bytes); });
  return py::make_tuple(str(answer.text), str(answer.name));
}

// The one-pass kernel, without the GIL.
py::str strip_html(py::handle html) {
  std::u32string text = vesk::bind::u32(vesk::bind::text_arg(html, "html"));
  without_gil([&] { text = rd::strip_html(text); });
  return str(text);
}

// read_file's dispatch over the module's tables and helpers as they are at the call.
class ModuleDispatch final : public rd::Dispatch {
 public:
  explicit ModuleDispatch(py::handle path) : path_(path) {}
  bool has_reader(std::u32string_view suffix) override {
    return self_attr("_READERS").contains(str(suffix));
  }
  bool is_text(std::u32string_view suffix) override {
    return self_attr("TEXT_EXTENSIONS").contains(str(suffix));
  }
  void call_reader(std::u32string_view suffix) override {
    answer_ = self_attr("_READERS")[str(suffix)](path_);
  }
  bool read_text() override {
    answer_ = self_attr("_read_text")(path_);
    return truth(answer_[py::int_(0)]);
  }
  void strip_html(std::string_view format) override {
    answer_ = py::make_tuple(self_attr("_strip_html")(answer_[py::int_(0)]), str(format));
  }
  void status(std::string_view word) override { answer_ = py::make_tuple(py::str(""), str(word)); }
  void hold_file() override {
    if (std::optional<std::string> fs = fs_path_of(path_)) hold_.emplace(*fs);
  }
  py::object answer() { return answer_; }

 private:
  py::handle path_;  // as received (bytes as their str): readers get it unchanged
  py::object answer_;
  std::optional<vesk::files::Hold> hold_;  // the file the reader reads, opened once
};

py::object read_file(py::handle path) {
  std::u32string text = vesk::bind::u32(path_text(path));
  // The readers get the path as received, but bytes as the str os.fsdecode gives: the libraries
  // behind them take a str or a path object, and most take bytes for an open file's contents.
  py::object given = PyBytes_Check(path.ptr()) ? py::object(vesk::bind::path_arg(path, "path"))
                                               : py::reinterpret_borrow<py::object>(path);
  ModuleDispatch dispatch(given);
  rd::read_file(text, dispatch);
  return dispatch.answer();
}

// `_READERS`, in the table's order, holding the reader operations that this module defines.
void build_registry(py::module_& m) {
  py::dict table;
  for (const auto& e : rd::registry_rows([&](const char* reader) { return py::hasattr(m, reader); }))
    table[py::str(e.suffix)] = m.attr(e.reader);
  m.attr("_READERS") = table;
}

void init_readers(py::module_& m);

// Below a checked folder nothing is handed on by name; elsewhere only what a library meets the same
// way by name (nothing there, no way there, a folder) is, so its own words stay what callers see.
bool handed_on_by_name(const vesk::files::File& f) {
  if (f.opened() == vesk::files::Opened::kFolder) return true;
  if (f.opened() != vesk::files::Opened::kFailed) return false;
  switch (f.error()) {
    case ENOENT: case ENOTDIR: case EACCES: case EPERM: case ELOOP: case ENAMETOOLONG:
    case EINVAL:  // a NUL in the name: the library refuses it in its own words
      return true;
    default:
      return false;
  }
}

// OSError(err, why, name), as the subclass its errno names, raised.
[[noreturn]] void raise_os_error(int err, const std::string& why, py::handle name) {
  py::object error = py::module_::import("builtins").attr("OSError")(err, str(why), name);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

constexpr const char* kPastOpenedSize = "Read past the size the file had when it was opened";

// A regular file as the io module's raw binary stream (readinto, seek, tell ...), for a library
// handed a file object instead of a name: it reads the opened descriptor at its own position
// (pread), never past the file's read limit, and gives no descriptor away (fileno is unsupported),
// so the library reads what was judged and no more.
class OpenedFile {
 public:
  OpenedFile(vesk::files::File file, py::object name)
      : file_(std::move(file)), name_(std::move(name)) {}

  size_t readinto(py::handle buffer) {
    Py_buffer view;
    if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_WRITABLE | PyBUF_SIMPLE) != 0)
      throw py::error_already_set();
    size_t got = 0;
    try {
      got = read_into(static_cast<char*>(view.buf), static_cast<size_t>(view.len));
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
    PyBuffer_Release(&view);
    return got;
  }
  py::bytes read(Py_ssize_t n) {
    if (n < 0) return readall();
    check_open();
    // never more room than the file can still give: a request larger than the file costs its size
    const int64_t now = file_.size_now();
    const uint64_t left = now > 0 && static_cast<uint64_t>(now) > pos_ ? static_cast<uint64_t>(now) - pos_ : 0;
    std::string buf(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), left + (64 << 10))), '\0');
    buf.resize(read_into(buf.data(), buf.size()));
    return py::bytes(buf);
  }
  py::bytes readall() {
    check_open();
    std::string out;
    const int64_t now = file_.size_now();
    if (now > 0 && static_cast<uint64_t>(now) > pos_)
      out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(now) - pos_, file_.read_limit())));
    char piece[1 << 16];
    while (const size_t got = read_into(piece, sizeof piece)) out.append(piece, got);
    return py::bytes(out);
  }
  uint64_t seek(int64_t offset, int whence) {
    check_open();
    int64_t base = 0;
    if (whence == 1) {
      base = static_cast<int64_t>(pos_);
    } else if (whence == 2) {
      base = file_.size_now();
      if (base < 0) raise_os_error(errno, std::strerror(errno), name_);
    } else if (whence != 0) {
      throw py::value_error("invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
    }
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset))
      raise_os_error(EINVAL, std::strerror(EINVAL), name_);
    pos_ = static_cast<uint64_t>(base + offset);
    return pos_;
  }
  uint64_t tell() {
    check_open();
    return pos_;
  }
  void close() {
    closed_ = true;
    file_ = vesk::files::File();  // the descriptor closes with its last holder
  }

 private:
  void check_open() const {
    if (closed_) throw py::value_error("I/O operation on closed file.");
  }
  // One read at the position, as asked (a file of /proc may take only reads it can align); the
  // file's read_at refuses any byte past its limit.
  size_t read_into(char* buf, size_t n) {
    check_open();
    if (n == 0) return 0;
    int err = 0;
    const long got = without_gil([&] {  // as the interpreter's own file reads do
      const long r = file_.read_at(pos_, buf, n);
      err = errno;
      return r;
    });
    if (got < 0) raise_os_error(err, err == EFBIG ? std::string(kPastOpenedSize) : std::strerror(err), name_);
    pos_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }

  vesk::files::File file_;
  uint64_t pos_ = 0;
  bool closed_ = false;
  py::object name_;
};

// The raw stream a library is handed: a subclass of io.RawIOBase, so that what the io stack asks
// of it (fileno and isatty, which refuse and say no) is the interpreter's own code, and `closed`,
// asked on every line a text stream gives, a plain value (pybind11's property made csv reading a
// fifth slower); its reads, seeks and close are OpenedFile's, held as `_file`.
void define_opened_file(py::module_& m) {
  py::class_<OpenedFile>(m, "_OpenedFileState");
  py::object raw_base = py::module_::import("io").attr("RawIOBase");
  py::dict body;
  body["__module__"] = m.attr("__name__");
  body["__doc__"] = "A regular file opened by the readers, read only up to the size it had when "
                    "opened (and a little more): the raw stream a library is handed.";
  body["mode"] = "rb";
  // A plain value instead of IOBase's property, which looks for its flag through the whole class
  // chain on every line a text stream gives; close() sets the instance's own.
  body["closed"] = false;
  py::object cls = py::module_::import("builtins").attr("type")("_OpenedFile", py::make_tuple(raw_base), body);
  auto state = [](py::handle self) -> OpenedFile& { return self.attr("_file").cast<OpenedFile&>(); };
  auto method = [&](const char* name, auto&& fn, auto&&... extra) {
    cls.attr(name) = py::cpp_function(std::forward<decltype(fn)>(fn), py::name(name), py::is_method(cls),
                                      std::forward<decltype(extra)>(extra)...);
  };
  method("readinto", [state](py::handle self, py::handle b) { return state(self).readinto(b); },
         py::arg("buffer"));
  method("read", [state](py::handle self, Py_ssize_t n) { return state(self).read(n); },
         py::arg("size") = -1);
  method("readall", [state](py::handle self) { return state(self).readall(); });
  method("seek", [state](py::handle self, int64_t offset, int whence) { return state(self).seek(offset, whence); },
         py::arg("offset"), py::arg("whence") = 0);
  method("tell", [state](py::handle self) { return state(self).tell(); });
  method("readable", [state](py::handle self) { state(self).tell(); return true; });  // closed: raises
  method("seekable", [state](py::handle self) { state(self).tell(); return true; });
  method("close", [state, raw_base](py::handle self) {
    if (py::hasattr(self, "_file")) state(self).close();
    raw_base.attr("close")(self);
    self.attr("closed") = true;
  });
  m.attr("_OpenedFile") = cls;
}

}  // namespace

namespace vesk::readers::bind {

uint64_t max_read_bytes() { return vesk::bind::byte_setting(vesk::bind::self(), "MAX_READ_BYTES"); }

ReaderFile::ReaderFile(py::handle path) : ReaderFile(path, max_read_bytes()) {}

ReaderFile::ReaderFile(py::handle path, uint64_t max_bytes)
    : path_(py::reinterpret_borrow<py::object>(path)), max_bytes_(max_bytes) {}

const files::File& ReaderFile::file() {
  if (!file_) {
    std::optional<std::string> fs = fs_path_of(path_);
    file_ = fs ? files::open_for_reading(*fs, max_bytes_) : files::File();
    const std::shared_ptr<const files::Folder> folder = files::current_folder();
    below_ = fs && folder && folder->below(*fs);
  }
  return *file_;
}

py::object ReaderFile::open(const char* mode, py::object encoding, py::object errors) {
  py::module_ io = py::module_::import("io");
  if (!readable()) {
    return py::module_::import("builtins").attr("open")(where(), mode, py::arg("encoding") = encoding,
                                                       py::arg("errors") = errors);
  }
  py::object raw = vesk::bind::self_attr("_OpenedFile")();
  raw.attr("_file") = py::cast(OpenedFile(file(), path_));
  raw.attr("name") = path_;
  py::object binary = io.attr("BufferedReader")(raw, 1 << 16);  // fewer, larger reads
  if (std::string_view(mode).find('b') != std::string_view::npos) return binary;
  return io.attr("TextIOWrapper")(binary, py::arg("encoding") = encoding, py::arg("errors") = errors);
}

std::optional<py::bytes> ReaderFile::contents() {
  if (!readable()) {
    where();  // raises where nothing may be handed on by name
    return std::nullopt;
  }
  // Read straight into the bytes object, as large as the file was when opened (a copy through
  // a string would hold it twice); what it gained since, within the slack, is added after.
  const files::File& f = file();
  const uint64_t size = f.size();
  if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) raise_os_error(EFBIG, std::strerror(EFBIG), path_);
  PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!made) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(made);
  char* data = PyBytes_AS_STRING(made);
  uint64_t got = 0;
  std::string tail;
  const int err = without_gil([&] {
    while (got < size) {
      const long n = f.read_at(got, data + got, static_cast<size_t>(std::min<uint64_t>(size - got, 1 << 20)));
      if (n < 0) return errno;
      if (n == 0) return 0;  // shorter than when opened
      got += static_cast<uint64_t>(n);
    }
    char piece[1 << 16];
    for (;;) {
      const long n = f.read_at(got + tail.size(), piece, sizeof piece);
      if (n < 0) return errno;  // EFBIG past the limit
      if (n == 0) return 0;
      tail.append(piece, static_cast<size_t>(n));
    }
  });
  if (err) raise_os_error(err, err == EFBIG ? std::string(kPastOpenedSize) : std::string(std::strerror(err)), path_);
  if (got + tail.size() != size) {
    out = py::bytes(std::string(data, static_cast<size_t>(got)) + tail);  // shrunk, or grown a little
  }
  return py::reinterpret_steal<py::bytes>(out.release());
}

namespace {

// A text budget setting as it is now: a non-negative int, or None for no budget.
std::optional<uint64_t> budget_setting(const char* name) {
  py::object value = vesk::bind::self_attr(name);
  if (value.is_none()) return std::nullopt;
  if (!PyLong_Check(value.ptr()) || value < py::int_(0))
    throw py::value_error(std::string(name) + " must be a non-negative int or None");
  const unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
  if (PyErr_Occurred()) {  // beyond 64 bits: as large as a budget goes
    PyErr_Clear();
    return budget::kUnlimited;
  }
  return n;
}

uint64_t read_limit(py::handle path, std::optional<files::Hold>& hold) {
  const std::optional<uint64_t> floor = budget_setting("TEXT_BUDGET_FLOOR");
  const std::optional<uint64_t> per_byte = budget_setting("TEXT_BUDGET_PER_BYTE");
  if (std::optional<std::string> fs = fs_path_of(path)) hold.emplace(*fs);
  if (!floor || !per_byte) return budget::kUnlimited;
  return budget::limit_for(hold ? hold->file().size() : 0, *floor, *per_byte);
}

}  // namespace

ReadBudget::ReadBudget(py::handle path) : budget_(read_limit(path, hold_)), scope_(budget_) {}

py::object ReaderFile::where() {
  const files::File& f = file();
  if (f.ok()) {
    const std::string name = f.fd_name();
    if (!name.empty()) return str(name);
    if (!below_) return path_;  // no /proc: the name, judged a moment ago
  } else if (!below_ && (f.error() == 0 || handed_on_by_name(f))) {
    return path_;
  }
  const int err = f.ok() ? ENOENT : f.error();
  const std::string why = f.ok() ? std::string("No name for an open file") : files::message(f);
  raise_os_error(err, why, path_);  // the subclass its errno names (FileNotFoundError ...)
}

}  // namespace vesk::readers::bind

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
  vesk::bind::set_self(m);
  m.doc() = "Document readers: read_file(path) -> (text, format name), dispatched by suffix.";
  vesk::bind::translate_re_errors();

  def_on_top(m, "_available", &probe_import, py::arg("module_name"),
             "Import an optional package: True when it loads, False on ImportError; other errors "
             "propagate.");

  ModuleFlags flags;
  rd::set_flags(flags);

  m.attr("TEXT_EXTENSIONS") = vesk::bind::frozenset_of(rd::kTextExtensions);
  m.attr("DOCUMENT_EXTENSIONS") = vesk::bind::frozenset_of(rd::kDocumentExtensions);
  m.attr("IMAGE_EXTENSIONS") = vesk::bind::frozenset_of(rd::kImageExtensions);
  m.attr("ARCHIVE_EXTENSIONS") = vesk::bind::frozenset_of(rd::kArchiveExtensions);
  m.attr("ALL_EXTENSIONS") = vesk::bind::frozenset_of(rd::all_extensions());
  m.attr("MAX_READ_BYTES") = rd::kMaxReadBytes;  // read when each reader starts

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

  def_on_top(m, "_read_text", &read_text, py::arg("path"),
             "Read a text file: (text, suffix without dot), UTF-8 with a Latin-1 fallback, universal "
             "newlines; ('', 'read_error') or ('', 'encoding_error') on failure.");
  def_on_top(m, "_strip_html", &strip_html, py::arg("html"),
             "Markup to text: script and style blocks dropped, tags to blanks, references decoded, "
             "whitespace collapsed.");
  def_on_top(m, "read_file", &read_file, py::arg("path"),
             "Read any supported file: (text, format name); the text is empty and the name a status "
             "when nothing could be read.");

  // The text budget of every reader's call (ReadBudget), read at each call.
  m.attr("TEXT_BUDGET_FLOOR") = vesk::budget::kFloorChars;
  m.attr("TEXT_BUDGET_PER_BYTE") = vesk::budget::kCharsPerByte;

  define_opened_file(m);
  vesk::readers::bind::define_office(m);
  vesk::readers::bind::define_images(m);
  vesk::readers::bind::define_mail_and_data(m);

  // Format readers are defined above this line; the registry takes every one that exists.
  build_registry(m);
}

}  // namespace
