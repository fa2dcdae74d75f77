// The office readers' Python face (src/readers/office.h): read_pdf, read_docx, read_doc, read_xlsx,
// read_xls, read_pptx, read_csv_file, read_rtf and their helpers, get_supported_formats and the
// command line `_main` (the vesk-readers console script). Each class below walks one Python library
// (pypdf, python-docx, olefile, openpyxl, xlrd, python-pptx, csv, striprtf) for the core, which
// decides everything else. Flags and the page and image helpers are looked up on the module when
// used, so callers can replace them.
#include <pybind11/pybind11.h>

#include <cmath>
#include <system_error>

#include "command.h"
#include "common.h"
#include "core/text.h"
#include "src/readers/bind_parts.h"
#include "src/readers/office.h"
#include "src/readers/readers.h"

namespace py = pybind11;
namespace of = vesk::readers::office;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::truth;
using vesk::bind::u32;
using vesk::bind::without_gil;
using vesk::readers::bind::ReadBudget;
using vesk::readers::bind::ReaderFile;

namespace {

// A library step: the interpreter's ordinary exceptions become the core's Failure with their
// str(); anything else (KeyboardInterrupt, SystemExit) passes through untouched.
template <class F>
auto step(F&& f) -> decltype(f()) {
  try {
    return vesk::bind::with_gil(f);  // a step the interpreter's exit may stop
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    throw of::Failure(u32(py::str(e.value())));
  } catch (const py::builtin_exception& e) {
    throw of::Failure(vesk::text::from_utf8(e.what()));
  }
}

bool flag(const char* name) { return truth(self_attr(name)); }

py::object import(const char* name) { return py::module_::import(name); }

// The next item of a Python iterator into `out`; false at its end.
bool next_of(py::handle it, py::object& out) {
  PyObject* o = PyIter_Next(it.ptr());
  if (!o) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  out = py::reinterpret_steal<py::object>(o);
  return true;
}

std::vector<std::u32string> texts_of(py::handle items) {
  std::vector<std::u32string> out;
  for (py::handle t : items) out.push_back(u32(t));
  return out;
}

// A cell value as text: nothing is "", text stays, anything else is str() of it.
std::u32string cell_text(py::handle v) { return v.is_none() ? std::u32string() : u32(py::str(v)); }

// The text of a library's value for one cell of a row or table, checked against what is left of
// the read's text budget together with the `made` characters of the cells before it and their
// separators (" | "), before a str is converted: a cell the library repeats thousands of times (a
// shared string, a cell spanning the grid) is never held past the budget.
std::u32string checked_cell(py::handle v, uint64_t& made) {
  std::u32string t;
  if (PyUnicode_Check(v.ptr())) {
    vesk::budget::check(made + static_cast<uint64_t>(PyUnicode_GET_LENGTH(v.ptr())));
    t = u32(v);
  } else {
    t = cell_text(v);
    vesk::budget::check(made + t.size());
  }
  made += t.size() + 3;
  return t;
}

// A library's str, checked against what is left of the read's text budget before it is converted.
std::u32string checked_text(py::handle s) {
  if (PyUnicode_Check(s.ptr())) vesk::budget::check(static_cast<uint64_t>(PyUnicode_GET_LENGTH(s.ptr())));
  return u32(s);
}

py::tuple result(const of::Result& r) { return py::make_tuple(str(r.text), str(r.format)); }

// The package limits, module attributes read at each call so that a host can move them.
of::ZipLimits package_limits() {
  auto setting = [](const char* name) { return self_attr(name).cast<uint64_t>(); };
  return {setting("_PACKAGE_MAX_MEMBER_BYTES"), setting("_PACKAGE_MAX_TOTAL_BYTES"),
          setting("_PACKAGE_MAX_MEMBERS"), setting("_PACKAGE_MAX_SHEET_BYTES"),
          setting("_PACKAGE_MAX_RATIO")};
}

// A read that failed half-way still closes what it opened; a failure to close has nobody to
// report to.
void close_quietly(py::object& resource, const char* what) {
  if (!resource) return;
  try {
    resource.attr("close")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(what);
  }
}

// A member's decompressor from the interpreter's zlib, bz2 or lzma modules, asked for a bounded
// piece at a time (`max_length`).
class PyInflater final : public of::Inflater {
 public:
  explicit PyInflater(const of::Codec& c) : deflate_(c.method == 8) {
    if (deflate_) {
      d_ = import("zlib").attr("decompressobj")(-15);  // raw deflate, as in a zip member
    } else if (c.method == 12) {
      d_ = import("bz2").attr("BZ2Decompressor")();
    } else {
      py::object lzma = import("lzma");
      py::dict filter;
      filter["id"] = lzma.attr("FILTER_LZMA1");
      filter["dict_size"] = c.dict_size;
      filter["lc"] = c.lc;
      filter["lp"] = c.lp;
      filter["pb"] = c.pb;
      d_ = lzma.attr("LZMADecompressor")(lzma.attr("FORMAT_RAW"), py::arg("filters") = py::make_tuple(filter));
    }
  }
  std::string inflate(std::string_view raw, size_t most) override {
    return step([&] {
      py::bytes in(raw.data(), raw.size());
      // zlib hands back what it could not take; the others keep it themselves
      if (deflate_) {
        py::object tail = d_.attr("unconsumed_tail");
        if (py::len(tail) != 0) in = py::reinterpret_borrow<py::bytes>(tail + in);
      }
      return std::string(py::bytes(d_.attr("decompress")(in, most)));
    });
  }
  bool wants_input() override {
    return step([&] {
      return deflate_ ? py::len(d_.attr("unconsumed_tail")) == 0 : truth(d_.attr("needs_input"));
    });
  }
  bool finished() override { return step([&] { return truth(d_.attr("eof")); }); }

 private:
  bool deflate_;
  py::object d_;
};

// The members as zipfile lists them for the package's library.
std::vector<of::PackageMember> zip_listing(py::handle path) {
  return step([&] {
    std::vector<of::PackageMember> out;
    py::object zip = import("zipfile").attr("ZipFile")(path);
    try {
      for (py::handle info : zip.attr("infolist")()) {
        of::PackageMember m;
        m.name = py::str(info.attr("filename")).cast<std::string>();
        m.size = info.attr("file_size").cast<uint64_t>();
        m.packed = info.attr("compress_size").cast<uint64_t>();
        m.header_offset = info.attr("header_offset").cast<uint64_t>();
        m.method = info.attr("compress_type").cast<int>();
        m.encrypted = (info.attr("flag_bits").cast<uint64_t>() & 1) != 0;
        out.push_back(std::move(m));
      }
    } catch (...) {
      close_quietly(zip, "closing a package");
      throw;
    }
    zip.attr("close")();
    return out;
  });
}

// Packages (docx, xlsx, pptx) are refused before their library expands them beyond the limits;
// then the package as its library is to read it: the opened file as a stream. What is not a
// regular file open for reading (a missing file, a folder) is left to the library by name, which
// reports it in its own words. python-docx and python-pptx take a str as a path and anything else
// as a stream; by its path a file that is no zip was "Package not found at '<path>'", and so it
// stays.
py::object checked_package(ReaderFile& file, py::handle given, of::Package package) {
  if (!file.readable()) return file.where();
  py::object stream = file.open("rb");
  if (package != of::Package::kXlsx && PyUnicode_Check(given.ptr()) &&
      !truth(import("zipfile").attr("is_zipfile")(stream)))
    throw py::value_error("Package not found at '" + vesk::bind::utf8(given) + "'");
  const vesk::files::File& opened = file.file();
  // the checks read the file as opened, at its size then: what lies past it the library's read
  // refuses
  auto read_at = [&](uint64_t offset, size_t size) {
    std::string buf;
    if (offset >= opened.size()) return buf;
    buf.resize(static_cast<size_t>(std::min<uint64_t>(size, opened.size() - offset)));
    size_t got = 0;
    while (got < buf.size()) {
      const long n = opened.read_at(offset + got, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return buf;
  };
  auto make = [](const of::Codec& c) -> std::unique_ptr<of::Inflater> {
    if (c.method != 8 && c.method != 12 && c.method != 14) return nullptr;  // zipfile reads no other
    return step([&] { return std::make_unique<PyInflater>(c); });
  };
  if (auto why = of::package_refusal(opened.size(), read_at, package_limits(), package,
                                     [&] { return zip_listing(stream); }, make))
    throw of::Failure(*why);
  stream.attr("seek")(0);
  return stream;
}

py::object open_picture(py::handle data) {
  return import("PIL.Image").attr("open")(import("io").attr("BytesIO")(data));
}

// ---- embedded images ----

// The images of one PDF page (`page.images`), or the relationships of a Word document's main part.
class PyImages final : public of::Images {
 public:
  PyImages(py::object items, bool relationships) : items_(std::move(items)), rels_(relationships) {}
  bool next() override {
    if (!iter_) iter_ = py::iter(items_);
    picture_ = py::none();
    return next_of(iter_, entry_);
  }
  std::u32string kind() override { return u32(entry_.attr("reltype")); }
  void open() override {
    step([&] {
      picture_ = open_picture(rels_ ? entry_.attr("target_part").attr("blob") : entry_.attr("data"));
    });
  }
  std::pair<int64_t, int64_t> size() override {
    return step([&] {
      return std::pair{picture_.attr("width").cast<int64_t>(), picture_.attr("height").cast<int64_t>()};
    });
  }
  std::u32string ocr() override {
    return step([&] { return u32(self_attr("_ocr_image")(picture_)[py::int_(0)]); });
  }
  std::u32string caption() override {
    return step([&] { return u32(self_attr("_caption_image")(picture_)); });
  }

 private:
  py::object items_, iter_, entry_, picture_;
  bool rels_;
};

py::str ocr_page_images(py::handle page) {
  PyImages images(page.attr("images"), false);
  return str(of::ocr_images(images));
}

py::str caption_page_images(py::handle page) {
  PyImages images(page.attr("images"), false);
  return str(of::caption_images(images, false));
}

py::str caption_docx_images(py::handle doc) {
  PyImages images(doc.attr("part").attr("rels").attr("values")(), true);
  return str(of::caption_images(images, true));
}

// ---- PDF ----

class PyPdf final : public of::PdfDocument {
 public:
  explicit PyPdf(py::handle path) : file_(path) {}
  void open() override {
    step([&] {
      // pypdf reads a file by name into memory whole, then parses that copy: so does this, from
      // the opened file and no further than its size when opened
      std::optional<py::bytes> whole = file_.contents();
      py::object source = whole ? import("io").attr("BytesIO")(*whole) : file_.where();
      whole.reset();  // the stream's alone: a second holder makes BytesIO copy it when asked
      pages_ = py::iter(import("pypdf").attr("PdfReader")(source).attr("pages"));
    });
  }
  bool next_page() override { return step([&] { return next_of(pages_, page_); }); }
  std::u32string page_text() override {
    return step([&] {
      py::object t = page_.attr("extract_text")();
      return truth(t) ? checked_text(t) : std::u32string();
    });
  }
  std::u32string ocr_page() override {
    return step([&] { return u32(self_attr("_ocr_page_images")(page_)); });
  }
  std::u32string caption_page() override {
    return step([&] { return u32(self_attr("_caption_page_images")(page_)); });
  }

 private:
  ReaderFile file_;
  py::object pages_, page_;
};

py::tuple read_pdf(py::handle path) {
  const ReadBudget budget(path);
  PyPdf doc(path);
  return result(of::read_pdf({flag("HAS_PYPDF"), flag("HAS_OCR"), flag("HAS_PILLOW"), flag("HAS_FLORENCE")}, doc));
}

// ---- Word ----

// The grid columns a row covers: its cells' spans and the columns left empty before and after.
uint64_t row_width(py::handle row) {
  uint64_t width = 0;
  for (py::handle tc : row.attr("_tr").attr("tc_lst")) width += py::cast<uint64_t>(tc.attr("grid_span"));
  for (const char* edge : {"grid_cols_before", "grid_cols_after"})
    if (py::hasattr(row, edge)) width += py::cast<uint64_t>(row.attr(edge));
  return width;
}

py::str extract_table(py::handle table) {
  std::vector<std::vector<std::u32string>> rows;
  uint64_t made = 0;  // a spanning cell is listed once per grid column it covers
  for (py::handle row : table.attr("rows")) {
    if (auto refused = of::table_width_refusal(row_width(row))) throw py::value_error(vesk::text::to_utf8(*refused));
    rows.emplace_back();
    for (py::handle cell : row.attr("cells")) rows.back().push_back(checked_cell(cell.attr("text"), made));
  }
  return str(of::table_text(rows));
}

class PyDocx final : public of::DocxDocument {
 public:
  explicit PyDocx(py::handle path) : path_(py::reinterpret_borrow<py::object>(path)), file_(path) {}
  void open() override {
    step([&] {
      doc_ = import("docx").attr("Document")(checked_package(file_, path_, of::Package::kDocx));
      paragraphs_ = py::iter(doc_.attr("paragraphs"));
    });
  }
  bool next_paragraph(of::Paragraph& out) override {
    return step([&] {
      py::object p;
      if (!next_of(paragraphs_, p)) return false;
      out.text = checked_text(p.attr("text"));
      out.style.reset();
      // python-docx searches the style table for every paragraph's style (half a millisecond
      // each), so the name is asked once per style id of the document (None: no style of its own)
      py::object id = p.attr("_p").attr("style");
      py::object name;
      if (style_names_.contains(id)) {
        name = style_names_[id];
      } else {
        py::object style = p.attr("style");
        name = style.is_none() ? py::object(py::none()) : py::object(style.attr("name"));
        style_names_[id] = name;
      }
      if (!name.is_none()) out.style = u32(name);
      return true;
    });
  }
  bool next_table(std::u32string& text) override {
    return step([&] {
      if (!tables_) tables_ = py::iter(doc_.attr("tables"));
      py::object t;
      if (!next_of(tables_, t)) return false;
      text = u32(self_attr("_extract_table")(t));
      return true;
    });
  }
  std::u32string caption_images() override {
    return step([&] { return u32(self_attr("_caption_docx_images")(doc_)); });
  }

 private:
  py::object path_;
  ReaderFile file_;
  py::object doc_, paragraphs_, tables_;
  py::dict style_names_;  // style id -> the style's name, as python-docx gives it
};

py::tuple read_docx(py::handle path) {
  const ReadBudget budget(path);
  PyDocx doc(path);
  return result(of::read_docx({flag("HAS_DOCX"), flag("HAS_FLORENCE"), flag("HAS_PILLOW")}, doc));
}

// antiword runs without the GIL: the caller's other threads go on while it works. It reads the
// checked file as its standard input, by the name /proc/self/fd/0, so what it reads is what was
// judged; it is not started on a FIFO, a device or a file outside the checked folder.
class UnlockedAntiword final : public of::Antiword {
 public:
  UnlockedAntiword(std::chrono::milliseconds timeout, ReaderFile& file) : timeout_(timeout), file_(file) {}
  of::ProgramRun run(const std::string& abs_path, uint64_t max_output) override {
    try {
      file_.where();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return {of::ProgramRun::End::kMissing, 0, {}};  // no such file for a program to read
    }
    const bool by_descriptor = !file_.file().fd_name().empty();
    of::SpawnedAntiword inner(timeout_, by_descriptor ? file_.file().handed_fd() : -1);
    const std::string name = by_descriptor ? std::string("/proc/self/fd/0") : abs_path;
    return without_gil([&] { return inner.run(name, max_output); });
  }

 private:
  std::chrono::milliseconds timeout_;
  ReaderFile& file_;
};

class PyOle final : public of::OleFile {
 public:
  explicit PyOle(ReaderFile& file) : file_(file) {}
  std::optional<std::string> word_document() override {
    return step([&]() -> std::optional<std::string> {
      py::object ole = import("olefile").attr("OleFileIO")(file_.open("rb"));
      std::optional<std::string> stream;
      if (truth(ole.attr("exists")("WordDocument")))
        stream = ole.attr("openstream")("WordDocument").attr("read")().cast<std::string>();
      ole.attr("close")();
      return stream;
    });
  }

 private:
  ReaderFile& file_;
};

// The time-out is a module attribute (seconds) so that a host, or a test, can shorten it.
std::chrono::milliseconds antiword_timeout() {
  const double s = self_attr("_ANTIWORD_TIMEOUT").cast<double>();
  if (!(s >= 0) || s > 1e9) throw py::value_error("_ANTIWORD_TIMEOUT must be a number of seconds");
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(s * 1000)));
}

py::tuple read_doc(py::handle path) {
  const std::string fs = vesk::bind::fs_bytes(path);
  const ReadBudget budget(path);
  ReaderFile file(path);
  UnlockedAntiword antiword(antiword_timeout(), file);
  PyOle ole(file);
  try {
    return result(of::read_doc(fs, antiword, flag("HAS_OLEFILE") ? &ole : nullptr,
                               vesk::readers::refused_for_size(file.file())));
  } catch (const std::system_error& e) {
    // antiword exists but cannot be started: the caller sees the operating system's error.
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, str(std::string("antiword")).ptr());
    throw py::error_already_set();
  }
}

// ---- spreadsheets ----

class PyXlsx final : public of::Workbook {
 public:
  explicit PyXlsx(py::handle path) : file_(path) {}
  ~PyXlsx() override {
    close_quietly(book_, "closing a workbook");
    close_quietly(stream_, "closing a workbook's file");
  }
  void open() override {
    step([&] {
      // handed over as a file: the library judges a name by its suffix
      py::object package = checked_package(file_, py::none(), of::Package::kXlsx);
      stream_ = file_.readable() ? package : import("builtins").attr("open")(package, "rb");
      book_ = import("openpyxl").attr("load_workbook")(stream_, py::arg("read_only") = true,
                                                       py::arg("data_only") = true);
      py::list names(book_.attr("sheetnames"));
      count_ = names.size();
      names_ = py::iter(names);
    });
  }
  uint64_t sheet_count() override { return count_; }
  bool next_sheet(std::u32string& name) override {
    return step([&] {
      py::object n;
      if (!next_of(names_, n)) return false;
      name = u32(n);
      rows_ = py::iter(book_[n].attr("iter_rows")(py::arg("values_only") = true));
      return true;
    });
  }
  bool next_row(std::vector<std::u32string>& cells) override {
    return step([&] {
      py::object row;
      if (!next_of(rows_, row)) return false;
      cells.clear();
      trailing_ = 0;
      // The rows a sheet skips come as one shared tuple of Nones, as wide as the sheet declares
      // itself: a few bytes can declare a million rows of 16,384 columns. A row without a value
      // has no text, so it passes as no cells at all, looked at once.
      if (row.is(blank_)) return true;
      const py::tuple values(row);
      // Cells up to the row's last value; the Nones after it are the library's padding, which
      // the core bounds.
      const size_t width = values.size();
      size_t last = width;
      while (last > 0 && PyTuple_GET_ITEM(values.ptr(), last - 1) == Py_None) --last;
      if (last == 0) {
        blank_ = row;
        return true;
      }
      uint64_t made = 0;
      for (size_t i = 0; i < last; ++i) cells.push_back(checked_cell(PyTuple_GET_ITEM(values.ptr(), i), made));
      trailing_ = width - last;
      return true;
    });
  }
  size_t trailing_empty() override { return trailing_; }
  void close() override {
    step([&] { book_.attr("close")(); });
    book_ = py::object();
    step([&] { stream_.attr("close")(); });
    stream_ = py::object();
  }

 private:
  ReaderFile file_;
  py::object stream_, book_, names_, rows_, blank_;
  size_t trailing_ = 0;
  uint64_t count_ = 0;
};

class PyXls final : public of::Workbook {
 public:
  explicit PyXls(py::handle path) : file_(path) {}
  void open() override {
    step([&] {
      // xlrd holds a workbook whole: it gets the opened file's bytes, read no further than its size
      std::optional<py::bytes> whole = file_.contents();
      py::object xlrd = import("xlrd");
      py::object book = whole ? xlrd.attr("open_workbook")(py::arg("file_contents") = *whole)
                              : xlrd.attr("open_workbook")(file_.where());
      py::list sheets(book.attr("sheets")());
      count_ = sheets.size();
      sheets_ = py::iter(sheets);
    });
  }
  uint64_t sheet_count() override { return count_; }
  bool next_sheet(std::u32string& name) override {
    return step([&] {
      if (!next_of(sheets_, sheet_)) return false;
      name = u32(sheet_.attr("name"));
      rows_ = sheet_.attr("nrows").cast<int64_t>();
      cols_ = sheet_.attr("ncols").cast<int64_t>();
      row_ = 0;
      return true;
    });
  }
  bool next_row(std::vector<std::u32string>& cells) override {
    if (row_ >= rows_) return false;
    step([&] {
      cells.clear();
      py::object value = sheet_.attr("cell_value");
      uint64_t made = 0;
      for (int64_t c = 0; c < cols_; ++c) cells.push_back(checked_cell(value(row_, c), made));
    });
    ++row_;
    return true;
  }

 private:
  ReaderFile file_;
  py::object sheets_, sheet_;
  int64_t rows_ = 0, cols_ = 0, row_ = 0;
  uint64_t count_ = 0;
};

// _XLSX_MAX_PADDED_COLUMNS as it is now: a non-negative int, or None for no cap.
size_t max_padded_columns() {
  py::object cap = self_attr("_XLSX_MAX_PADDED_COLUMNS");
  if (cap.is_none()) return SIZE_MAX;
  if (!PyLong_Check(cap.ptr()) || cap < py::int_(0))
    throw py::value_error("_XLSX_MAX_PADDED_COLUMNS must be a non-negative int or None");
  const size_t n = PyLong_AsSize_t(cap.ptr());
  if (PyErr_Occurred()) {  // beyond size_t: no cap either
    PyErr_Clear();
    return SIZE_MAX;
  }
  return n;
}

py::tuple read_xlsx(py::handle path) {
  const ReadBudget budget(path);
  PyXlsx book(path);
  return result(of::read_workbook(flag("HAS_OPENPYXL"), U"xlsx", U"needs: pip install openpyxl", book,
                                  max_padded_columns()));
}

py::tuple read_xls(py::handle path) {
  const ReadBudget budget(path);
  PyXls book(path);
  return result(of::read_workbook(flag("HAS_XLRD"), U"xls", U"needs: pip install xlrd", book));
}

// ---- presentations ----

class PyPptx final : public of::Presentation {
 public:
  explicit PyPptx(py::handle path) : path_(py::reinterpret_borrow<py::object>(path)), file_(path) {}
  void open() override {
    step([&] {
      py::object deck = import("pptx").attr("Presentation")(checked_package(file_, path_, of::Package::kPptx));
      slides_ = py::iter(deck.attr("slides"));
    });
  }
  bool next_slide() override {
    return step([&] {
      if (!next_of(slides_, slide_)) return false;
      shapes_ = py::iter(slide_.attr("shapes"));
      return true;
    });
  }
  bool next_shape(of::Shape& out) override {
    return step([&] {
      py::object shape;
      if (!next_of(shapes_, shape)) return false;
      out = {};
      uint64_t made = 0;  // the shape's text so far
      if (truth(shape.attr("has_text_frame"))) {
        out.paragraphs.emplace();
        const py::object paragraphs = shape.attr("text_frame").attr("paragraphs");
        for (py::handle p : paragraphs)
          out.paragraphs->push_back(checked_cell(p.attr("text"), made));
      }
      if (truth(shape.attr("has_table"))) {
        out.table.emplace();
        const py::object rows = shape.attr("table").attr("rows");
        for (py::handle row : rows) {
          out.table->emplace_back();
          for (py::handle cell : row.attr("cells")) out.table->back().push_back(checked_cell(cell.attr("text"), made));
        }
      }
      return true;
    });
  }
  std::optional<std::u32string> notes() override {
    return step([&]() -> std::optional<std::u32string> {
      if (!truth(slide_.attr("has_notes_slide"))) return std::nullopt;
      py::object frame = slide_.attr("notes_slide").attr("notes_text_frame");
      if (frame.is_none()) return std::nullopt;
      return u32(frame.attr("text"));
    });
  }

 private:
  py::object path_;
  ReaderFile file_;
  py::object slides_, slide_, shapes_;
};

py::tuple read_pptx(py::handle path) {
  const ReadBudget budget(path);
  PyPptx deck(path);
  return result(of::read_pptx(flag("HAS_PPTX"), deck));
}

// ---- delimited text and RTF ----

// The file as text: UTF-8 with replacement and universal newlines, exactly as open() reads it.
py::object open_text(ReaderFile& file) { return file.open("r", py::str("utf-8"), py::str("replace")); }

class PyCsv final : public of::CsvFile {
 public:
  explicit PyCsv(py::handle path) : path_(py::reinterpret_borrow<py::object>(path)), file_(path) {}
  ~PyCsv() override { close_quietly(stream_, "closing a delimited-text file"); }
  std::u32string path_text() override {
    return step([&] { return u32(py::str(import("pathlib").attr("Path")(vesk::bind::path_arg(path_, "path")))); });
  }
  void open() override { step([&] { stream_ = open_text(file_); }); }
  std::u32string sample(size_t chars) override {
    return step([&] {
      py::object s = stream_.attr("read")(chars);
      stream_.attr("seek")(0);
      return u32(s);
    });
  }
  void start(char32_t delimiter) override {
    step([&] {
      reader_ = import("csv").attr("reader")(stream_, py::arg("delimiter") = str(std::u32string(1, delimiter)));
    });
  }
  bool next_row(std::vector<std::u32string>& fields) override {
    return step([&] {
      py::object row;
      if (!next_of(reader_, row)) return false;
      fields = texts_of(row);
      return true;
    });
  }
  void close() override {
    step([&] { stream_.attr("close")(); });
    stream_ = py::object();
  }

 private:
  py::object path_;
  ReaderFile file_;
  py::object stream_, reader_;
};

py::tuple read_csv_file(py::handle path) {
  const ReadBudget budget(path);
  PyCsv file(path);
  return result(of::read_csv(file));
}

class PyRtf final : public of::RtfFile {
 public:
  explicit PyRtf(py::handle path) : file_(path) {}
  std::u32string read() override {
    return step([&] {
      py::object f = open_text(file_);
      py::object text;
      try {
        text = f.attr("read")();
      } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
      }
      f.attr("close")();
      return u32(text);
    });
  }
  std::u32string convert(std::u32string_view rtf) override {
    return step([&] { return u32(import("striprtf.striprtf").attr("rtf_to_text")(str(rtf))); });
  }

 private:
  ReaderFile file_;
};

py::tuple read_rtf(py::handle path) {
  const ReadBudget budget(path);
  PyRtf file(path);
  return result(of::read_rtf(flag("HAS_STRIPRTF"), file));
}

// ---- format report and command line ----

std::vector<std::u32string> members(const char* set_name) { return texts_of(self_attr(set_name)); }

py::dict get_supported_formats() {
  py::dict report;
  for (const auto& [suffix, status] : of::supported_formats(
           [](const char* f) { return flag(f); }, members("TEXT_EXTENSIONS"), members("IMAGE_EXTENSIONS")))
    report[str(suffix)] = str(status);
  return report;
}

// The command line's world: print (so callers can capture it), the module's report and reader.
class ModuleConsole final : public of::Console {
 public:
  void print(std::u32string_view line) override { import("builtins").attr("print")(str(line)); }
  void error(std::u32string_view line) override {
    import("builtins").attr("print")(str(line), py::arg("file") = import("sys").attr("stderr"));
  }
  bool caption_classes_built_in() override {
    if (!flag("HAS_FLORENCE")) return true;
    try {
      return py::hasattr(import("transformers"), "Florence2ForConditionalGeneration");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      return true;  // gone since the probe: say how to install it
    }
  }
  bool captions_ready() override { return vesk::readers::bind::captions_ready(); }
  std::optional<std::u32string> unreadable(std::u32string_view path) override {
    try {
      // a FIFO or a device is not opened to find out (it could block, or never end)
      import("builtins").attr("open")(ReaderFile(str(path)).where(), "rb").attr("close")();
      return std::nullopt;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return u32(py::str(e.value()));
    }
  }
  of::Report report() override {
    of::Report r;
    for (auto item : py::dict(self_attr("get_supported_formats")()))
      r.emplace_back(u32(item.first), u32(item.second));
    return r;
  }
  of::Result read_file(std::u32string_view path) override {
    py::object answer = self_attr("read_file")(str(path));
    return {u32(answer[py::int_(0)]), u32(answer[py::int_(1)])};
  }
};

void main_() {
  py::list argv = import("sys").attr("argv");
  std::vector<std::u32string> args;
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(u32(argv[i]));
  ModuleConsole console;
  const int status = vesk::bind::quiet_in_a_closed_pipe([&] { return of::command_line(args, console); });
  if (status) {
    PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
    throw py::error_already_set();
  }
}

}  // namespace

namespace vesk::readers::bind {

void define_office(py::module_& m) {
  m.attr("_ANTIWORD_TIMEOUT") = std::chrono::duration<double>(of::kAntiwordTimeout).count();
  const of::ZipLimits limits;
  m.attr("_PACKAGE_MAX_MEMBER_BYTES") = limits.member_bytes;
  m.attr("_PACKAGE_MAX_SHEET_BYTES") = limits.sheet_bytes;
  m.attr("_PACKAGE_MAX_TOTAL_BYTES") = limits.total_bytes;
  m.attr("_PACKAGE_MAX_MEMBERS") = limits.members;
  m.attr("_PACKAGE_MAX_RATIO") = limits.ratio;
  m.attr("_XLSX_MAX_PADDED_COLUMNS") = of::kMaxPaddedColumns;  // read at each call; None: no cap

  def_on_top(m, "_ocr_page_images", &ocr_page_images, py::arg("page"),
             "OCR text of a PDF page's images (through _ocr_image), joined by newlines.");
  def_on_top(m, "_caption_page_images", &caption_page_images, py::arg("page"),
             "Descriptions of a PDF page's images of at least 100 by 100 pixels, joined by newlines.");
  def_on_top(m, "read_pdf", &read_pdf, py::arg("path"), "PDF to text, one '[Page n]' block per page.");

  def_on_top(m, "_extract_table", &extract_table, py::arg("table"),
             "A Word table as lines of trimmed cells joined by ' | '.");
  def_on_top(m, "_caption_docx_images", &caption_docx_images, py::arg("doc"),
             "'[VISUAL]' blocks describing a Word document's images.");
  def_on_top(m, "read_docx", &read_docx, py::arg("path"), "Word (.docx) to text: paragraphs, tables, images.");
  def_on_top(m, "read_doc", &read_doc, py::arg("path"),
             "Legacy Word (.doc) to text through antiword, else the compound file's printable runs.");

  def_on_top(m, "read_xlsx", &read_xlsx, py::arg("path"), "Excel (.xlsx) to text, one block per sheet.");
  def_on_top(m, "read_xls", &read_xls, py::arg("path"), "Legacy Excel (.xls) to text, one block per sheet.");
  def_on_top(m, "read_pptx", &read_pptx, py::arg("path"), "PowerPoint (.pptx) to text, one block per slide.");
  def_on_top(m, "read_csv_file", &read_csv_file, py::arg("path"),
             "CSV or TSV to text, one line per row; long tables summarised.");
  def_on_top(m, "read_rtf", &read_rtf, py::arg("path"), "RTF to plain text through striprtf.");

  def_on_top(m, "get_supported_formats", &get_supported_formats,
             "Suffix -> 'supported...' or the install hint, from the feature flags.");
  def_on_top(m, "_main", &main_, "The readers' command line: --formats, a path, or usage.");
}

}  // namespace vesk::readers::bind
