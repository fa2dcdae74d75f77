// The format readers' bindings, one file each beside bind.cpp (bind_<family>.cpp), so that families
// of formats grow apart. Each defines its readers and helpers on the module before the registry is
// built, which takes every reader that exists.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "core/regular_file.h"
#include "core/text_budget.h"
#include "gil.h"

namespace vesk::readers::bind {

// Defines one of the module's functions, holding the exit gate (PythonOnTop) for its length: every
// function of the readers calls Python libraries or the caller's objects on top of its frames, and
// these may let the GIL go (a file read, numpy, a ctypes call, the interpreter's own switch), so
// the exit waits for the call instead of ending its thread in the middle of them.
template <class F, class... Extra>
void def_on_top(pybind11::module_& m, const char* name, F&& f, const Extra&... extra) {
  m.def(name, std::forward<F>(f), extra..., pybind11::call_guard<vesk::bind::PythonOnTop>());
}

// MAX_READ_BYTES as it is now: the most bytes of one file a reader reads (readers::kMaxReadBytes
// unless a caller moved it; None: no limit). A value that is no size raises.
uint64_t max_read_bytes();

// The file a reader hands to a library or a program, judged first by the core
// (files::open_for_reading: a FIFO, a device or a socket is never opened for reading, nothing
// outside the thread's checked folder below it, and no file larger than the readers' limit).
// read_file holds the path while its reader runs, so this is the very file read_file opened.
class ReaderFile {
 public:
  // The limit is max_read_bytes() when the reader starts (so a value that is no size raises from
  // the reader, not from inside one of its guarded steps), or the one given.
  explicit ReaderFile(pybind11::handle path);
  ReaderFile(pybind11::handle path, uint64_t max_bytes);
  // What to open, for a helper or program that takes only a name (the OCR and caption helpers,
  // antiword): a regular file by its descriptor's name (/proc/self/fd/N), so that what it opens
  // is what was judged, though not bounded as open() bounds it; the path as given where nothing
  // was there to open (a missing or unreachable file, a folder: the library says so in its own
  // words, as ever);
  // else OSError naming the path: "Not a regular file" for a FIFO, a device or a socket, "File of
  // N bytes is larger than the read limit of M bytes" (EFBIG) for a file past the readers' limit,
  // and any failure below the checked folder (never handed on by name there).
  pybind11::object where();
  // The file as a file object for a library that reads one: a regular file as a buffered binary
  // stream (text through io.TextIOWrapper when `mode` has no "b") over the opened descriptor,
  // which refuses to read past the size the file had when opened (files::File::read_limit):
  // OSError(EFBIG) naming the path, so a file that grows while read, or never ends, fails as the
  // library's read does. Its name is the path as given, so messages name the caller's file.
  // Where where() hands the path on, builtins.open of it, and where() raises, that error.
  pybind11::object open(const char* mode = "rb", pybind11::object encoding = pybind11::none(),
                        pybind11::object errors = pybind11::none());
  // The whole file as bytes, read up to its limit (for a library that holds the file whole);
  // nullopt where where() hands the path on, which it raises where it would.
  std::optional<pybind11::bytes> contents();
  // The file, opened on first use and judged then against the limit.
  const files::File& file();
  // file() is a regular file, open.
  bool readable() { return file().ok(); }

 private:
  pybind11::object path_;
  uint64_t max_bytes_;
  std::optional<files::File> file_;
  bool below_ = false;  // the path lies below the thread's checked folder
};

// The text budget of one reader's call (core/text_budget.h), the calling thread's for the
// object's life: budget::limit_for the size of the file at `path` when opened, under the module's
// TEXT_BUDGET_FLOOR and TEXT_BUDGET_PER_BYTE as they are at the call (None in either: no budget).
// The file is held as long (files::Hold), so the file read is the one the budget was sized by.
class ReadBudget {
 public:
  explicit ReadBudget(pybind11::handle path);
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

 private:
  std::optional<files::Hold> hold_;
  budget::TextBudget budget_;
  budget::Scope scope_;
};

// Office documents: PDF, Word, spreadsheets, presentations, delimited text, RTF; format report.
void define_office(pybind11::module_& m);
// Pictures: OCR engines, rotation recovery, region OCR, captions, the image reader.
void define_images(pybind11::module_& m);
// Image captions can run here (images::captions_ready over the module's settings); the format
// report asks it.
bool captions_ready();
// Mail, e-books and OpenDocument, structured data, archives, subtitles.
void define_mail_and_data(pybind11::module_& m);

}  // namespace vesk::readers::bind
