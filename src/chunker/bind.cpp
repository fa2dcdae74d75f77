// vesk_retrieval.chunker: chunk_text and its helpers over the C++ chunker, and the ingestion
// front-ends (chunk_file, chunk_directory, clone_and_chunk, chunk_web). Their decisions live in
// the core (ingest.h); this file converts and implements the core's interfaces over what callers
// may replace: read_file, chunk_file (for each file of a folder), TEXT_EXTENSIONS and
// MAX_FILE_BYTES looked up on the module when used, the citation services and the crawler
// imported on each call, git run through subprocess. While the readers' pieces and chunk_file are
// the package's own, chunk_directory hands files to the core's pool.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "common.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "core/walk.h"
#include "src/chunker/chunker.h"
#include "src/chunker/ingest.h"

namespace py = pybind11;
using namespace vesk;
using bind::fs_text;
using bind::str;
using bind::u32;
using bind::without_gil;

namespace {

template <class Ch>
py::str py_text(const std::basic_string<Ch>& s) {
  constexpr int kind = sizeof(Ch) == 1 ? PyUnicode_1BYTE_KIND
                       : sizeof(Ch) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
  PyObject* o = PyUnicode_FromKindAndData(kind, s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

template <class Ch>
py::dict text_chunk(const chunker::BasicChunk<Ch>& c) {
  py::dict d;
  d["text"] = py_text(c.text);
  d["char_start"] = c.char_start;
  d["line_start"] = c.line_start;
  return d;
}

template <class Ch>
std::basic_string_view<Ch> str_view(const py::handle& text) {
  return {static_cast<const Ch*>(PyUnicode_DATA(text.ptr())),
          static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
}

// Chunks the text in the width Python stores it in (1, 2 or 4 bytes per code point). A str
// never changes and the caller's reference keeps it alive for the call (while the interpreter
// finalises too), so its characters are read where they lie, without a copy and without touching
// the object itself; each chunk's text is let go as soon as Python has its own, so a large file's
// chunks are not held twice over.
template <class Ch>
py::list chunk_in_width(const py::str& text, long target_tokens, long overlap_tokens) {
  const std::basic_string_view<Ch> view = str_view<Ch>(text);
  std::vector<chunker::BasicChunk<Ch>> chunks;
  without_gil([&] { chunks = chunker::chunk_text<Ch>(view, target_tokens, overlap_tokens); });
  py::list out;
  for (auto& c : chunks) {
    out.append(text_chunk(c));
    std::basic_string<Ch>().swap(c.text);
  }
  return out;
}

// Whether a text is empty or all whitespace; a str is looked at where it lies (its first
// character that is not a blank ends the look) instead of widened to four bytes a character.
bool blank(const py::handle& text) {
  if (!PyUnicode_Check(text.ptr())) return text::strip(std::u32string_view(u32(text))).empty();
  auto all_space = [](auto view) {
    return std::all_of(view.begin(), view.end(),
                       [](auto c) { return text::is_space(static_cast<char32_t>(c)); });
  };
  switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return all_space(str_view<char8_t>(text));
    case PyUnicode_2BYTE_KIND: return all_space(str_view<char16_t>(text));
    default: return all_space(str_view<char32_t>(text));
  }
}

py::list chunk_text(const py::str& text, long target_tokens, long overlap_tokens) {
  switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return chunk_in_width<char8_t>(text, target_tokens, overlap_tokens);
    case PyUnicode_2BYTE_KIND: return chunk_in_width<char16_t>(text, target_tokens, overlap_tokens);
    default: return chunk_in_width<char32_t>(text, target_tokens, overlap_tokens);
  }
}

chunker::EntityWindow window_from(const py::dict& d) {
  chunker::EntityWindow w;
  for (auto item : d) w.emplace_back(u32(item.first), py::cast<long>(item.second));
  return w;
}

void window_into(const chunker::EntityWindow& w, py::dict& d) {
  d.clear();
  for (const auto& [name, idx] : w) d[str(name)] = idx;
}

std::vector<long> longs(const py::handle& seq) {
  std::vector<long> out;
  for (auto v : seq) out.push_back(py::cast<long>(v));
  return out;
}

// The 8 hex digits of a text's MD5; text without a UTF-8 form raises (str.encode's own error).
std::string file_hash(const py::str& path) {
  py::bytes utf8 = path.attr("encode")("utf-8");
  return chunker::hash8(std::string_view(PyBytes_AS_STRING(utf8.ptr()),
                                         static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr()))));
}


py::dict record(const py::object& doc_id, const py::object& title, const py::object& text,
                const py::object& source_file, const py::object& source_name,
                const py::object& line) {
  py::dict r;
  r["doc_id"] = doc_id;
  r["title"] = title;
  r["text"] = text;
  r["source_file"] = source_file;
  r["source_name"] = source_name;
  r["line"] = line;
  return r;
}
py::dict record(const py::object& doc_id, const py::object& title, const py::dict& chunk,
                const py::object& source_file, const py::object& source_name) {
  return record(doc_id, title, chunk["text"], source_file, source_name, chunk["line_start"]);
}

// file_path: a str, bytes or os.PathLike; the records carry it as the str path_arg gives (a str
// exactly as passed).
py::list chunk_file(const py::object& path, const py::object& source_name) {
  const py::str file_path = bind::path_arg(path, "file_path");
  bind::PythonOnTop reader;  // read_file may be any Python function
  py::object result = bind::self_attr("read_file")(file_path);
  py::object text = result[py::int_(0)];
  py::list out;
  if (blank(text)) return out;
  // The title and the id show the name as text (an undecodable byte as U+FFFD: they are stored as
  // text); the id's hash is of the path's own bytes, so it stays apart from any other file's.
  py::str name = bind::without_surrogates(py::module_::import("os.path").attr("basename")(file_path));
  const std::string prefix = chunker::file_id_prefix(bind::fs_bytes(file_path), bind::utf8(name));
  py::list chunks = chunk_text(text, chunker::kDefaultTarget, chunker::kDefaultOverlap);
  for (size_t i = 0; i < chunks.size(); ++i)
    out.append(record(str(prefix + std::to_string(i)), name, chunks[i], file_path, source_name));
  return out;
}

// The pieces a folder ingest runs through when they are the package's own, taken when the module
// loads: then a file without a registered reader is read, stripped and chunked in C++ on a pool
// (held for the process's life, like the module itself).
struct OwnPieces {
  py::module_ readers;
  py::object read_file, readers_table, text_extensions, read_text, strip_html, chunk_file;
};
OwnPieces* g_own = nullptr;

// Whether every piece the sequential walk would call is still the package's own. A piece that
// cannot be looked up is not: the sequential walk then meets the lookup's error where it would.
bool pieces_own() {
  const OwnPieces& own = *g_own;
  auto is = [](py::handle module, const char* name, const py::object& mine) {
    return py::getattr(module, name, py::none()).is(mine);
  };
  // the walk asks the suffix set ahead of the files it takes: only a frozenset answers without
  // effects or errors of its own
  py::object suffixes = py::getattr(bind::self(), "TEXT_EXTENSIONS", py::none());
  return PyFrozenSet_CheckExact(suffixes.ptr()) &&
         is(bind::self(), "read_file", own.read_file) &&
         is(bind::self(), "chunk_file", own.chunk_file) &&
         is(own.readers, "_READERS", own.readers_table) &&
         is(own.readers, "TEXT_EXTENSIONS", own.text_extensions) &&
         is(own.readers, "_read_text", own.read_text) &&
         is(own.readers, "_strip_html", own.strip_html);
}

// Each chunk's text is let go once its record holds the str.
template <class Ch>
void append_records(py::list& out, const std::string& prefix, const py::str& name,
                    const py::str& source_file, const py::object& source_name,
                    std::vector<chunker::BasicChunk<Ch>>& chunks) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    out.append(record(str(prefix + std::to_string(i)), name, py_text(chunks[i].text), source_file,
                      source_name, py::int_(chunks[i].line_start)));
    std::basic_string<Ch>().swap(chunks[i].text);
  }
}

// The folder ingest's reader: TEXT_EXTENSIONS as it is now, chunk_file into one record list, and
// the pool's side: files whose reader is the package's own C++ (see pieces_own).
class PyFolderReader : public chunker::ParallelFolderReader {
 public:
  PyFolderReader(py::object source_name, py::list& records, py::object progress)
      : exts_(bind::self_attr("TEXT_EXTENSIONS")), source_name_(std::move(source_name)),
        records_(records), progress_(std::move(progress)),
        max_read_bytes_(bind::byte_setting(g_own->readers, "MAX_READ_BYTES")) {}
  bool reads_suffix(std::u32string_view suffix) override { return exts_.contains(str(suffix)); }
  size_t chunk_file(const std::string& path) override {
    // A file that cannot be read or decoded, or that the memory cannot hold, is passed over; the
    // readers report bad files as a status, so any other error is a fault and ends the walk.
    py::list recs;
    try {
      // chunk_file as it is now: a replacement set on the module reads every file the walk takes
      py::object chunk = bind::self_attr("chunk_file");
      recs = chunk.is(g_own->chunk_file) ? ::chunk_file(fs_text(path), source_name_)
                                         : py::list(chunk(fs_text(path), source_name_));
    } catch (py::error_already_set& e) {
      // a file too large for memory (a reader's MemoryError) is that file's failure too
      if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_MemoryError))
        throw chunker::FileFailed("unreadable");
      throw;
    }
    for (auto r : recs) records_.append(r);
    return recs.size();
  }
  void file_raised(const std::string& path) override { raised_ = path; }
  // The error that ended the walk names the file it came from in a note ("while reading <path>"),
  // the error itself unchanged.
  void name_file(py::error_already_set& e) {
    if (!raised_) return;
    py::object error = e.value();
    if (py::hasattr(error, "add_note"))
      error.attr("add_note")(py::str("while reading {}").format(fs_text(*raised_)));
  }
  void file_done(const std::string& path, size_t records) override {
    if (!progress_.is_none()) progress_(fs_text(path), records);
    if (!sink_.is_none() && records_.size() >= sink_records_) hand_over();
  }
  // With a sink, the records so far go to it (a list of its own) and the reader starts afresh.
  void hand_over() {
    if (sink_.is_none() || records_.size() == 0) return;
    py::list batch = std::exchange(records_, py::list());
    sink_(batch);
  }
  void set_sink(py::object sink, size_t records) {
    sink_ = std::move(sink);
    sink_records_ = std::max<size_t>(records, 1);
  }

  bool native(std::u32string_view suffix) override {
    return pieces_own() && !g_own->readers.attr("_READERS").contains(str(suffix));
  }
  std::optional<chunker::WidthChunks> prepare(const std::string& path,
                                              const std::string& name) override {
    return chunker::chunk_native(path, walk::fs_decode(name), max_read_bytes_);
  }
  size_t take(const std::string& path, const std::string& name,
              chunker::WidthChunks& chunks) override {
    const py::str title = bind::without_surrogates(fs_text(name));  // as chunk_file shows it
    const std::string prefix = chunker::file_id_prefix(path, bind::utf8(title));
    const py::str source_file = fs_text(path);
    return std::visit([&](auto& c) {
      append_records(records_, prefix, title, source_file, source_name_, c);
      return c.size();
    }, chunks);
  }
  void released(const std::function<void()>& wait) override {
    without_gil([&] { wait(); });
  }
  void poll() override {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

 private:
  py::object exts_;
  py::object source_name_;
  py::list& records_;
  py::object progress_;
  // the readers' limit at the walk's start, for the pool's reads: the reader read_file would run
  // reads no more
  const uint64_t max_read_bytes_;
  py::object sink_ = py::none();
  size_t sink_records_ = 1;
  std::optional<std::string> raised_;  // the file whose error ended the walk
};

// A size setting of this module as it is now (bind::byte_setting).
uint64_t byte_setting(const char* name) { return bind::byte_setting(bind::self(), name); }

// The pool's size: VESK_INGEST_THREADS when that is a positive number (at most 256; a user may
// want fewer threads than CPUs, a test more), else the CPUs this process may use;
// VESK_INGEST_JITTER_US (tests only) makes pool threads sleep at random. MAX_BYTES_IN_FLIGHT:
// the files the walk holds at once.
chunker::PoolOptions pool_options() {
  chunker::PoolOptions options;
  options.max_bytes_in_flight = byte_setting("MAX_BYTES_IN_FLIGHT");
  options.threads = chunker::machine_threads();
  if (const char* setting = std::getenv("VESK_INGEST_THREADS")) {
    const long n = std::strtol(setting, nullptr, 10);
    if (n > 0) options.threads = std::min<size_t>(static_cast<size_t>(n), 256);
  }
  if (const char* jitter = std::getenv("VESK_INGEST_JITTER_US"))
    options.jitter_us = static_cast<unsigned>(std::strtoul(jitter, nullptr, 10));
  return options;
}

// The citation services of the citations module, bound when a call starts; the map is whatever
// match_bib_to_files returned, completed with name guesses.
class PyCitations : public chunker::CitationServices {
 public:
  explicit PyCitations(py::list sources) : sources_(std::move(sources)) {
    py::module_ cit = py::module_::import("vesk_retrieval.citations");
    parse_bibtex_ = cit.attr("parse_bibtex");
    match_bib_to_files_ = cit.attr("match_bib_to_files");
    extract_from_filename_ = cit.attr("extract_from_filename");
  }
  void parse_bibtex(std::string_view text) override {
    // undecodable bytes become U+FFFD, as a file opened with errors="replace" reads
    py::object decoded = bind::checked(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    for (auto entry : parse_bibtex_(decoded)) entries_.append(entry);
  }
  size_t entry_count() override { return entries_.size(); }
  void match_entries() override { map_ = match_bib_to_files_(entries_, sources_); }
  bool mapped(size_t source) override { return map_.contains(sources_[source]); }
  bool guess_from_name(size_t source) override {
    py::object name = py::module_::import("os.path").attr("basename")(sources_[source]);
    py::object guess = extract_from_filename_(name);
    if (!bind::truth(guess)) return false;
    map_[sources_[source]] = guess;
    return true;
  }
  const py::object& map() const { return map_; }

 private:
  py::list sources_, entries_;
  py::object parse_bibtex_, match_bib_to_files_, extract_from_filename_;
  py::object map_ = py::dict();
};

py::object citations_of(const std::vector<std::string>& bib_files, py::list sources) {
  const size_t n_sources = sources.size();
  PyCitations services(std::move(sources));
  chunker::build_citations(services, bib_files, n_sources);
  return services.map();
}

py::object build_citations(const py::object& bib_files, const py::object& docs) {
  std::vector<std::string> bibs;
  for (auto path : bib_files) bibs.push_back(bind::fs_bytes(path, "bib_files item"));
  // distinct non-empty source paths in order of first appearance
  py::list paths;
  py::set seen;
  for (auto doc : docs) {
    py::object sf = doc.attr("get")("source_file");
    if (sf.is_none() || !bind::truth(sf) || seen.contains(sf)) continue;
    seen.add(sf);
    paths.append(sf);
  }
  return citations_of(bibs, paths);
}

walk::FileRules file_rules() { return {byte_setting("MAX_FILE_BYTES")}; }

py::tuple chunk_directory(const py::object& dir_path, const py::object& source_name,
                          const py::object& progress, const py::object& sink) {
  const std::string root = bind::fs_bytes(dir_path, "dir_path");
  bind::PythonOnTop readers;  // the walk calls read_file, progress, the sink and the citations
  // the walk, its reads and the .bib files' below the folder opened once (or the caller's checked
  // folder): a file exchanged for a link to outside meanwhile is not read
  const chunker::BeneathRoot beneath(root);
  py::list records;
  PyFolderReader reader(source_name, records, progress);
  if (!sink.is_none()) reader.set_sink(sink, py::cast<size_t>(bind::self_attr("SINK_RECORDS")));
  const walk::FileRules rules = file_rules();
  // a replaced piece is honoured by walking as before, every file through Python
  chunker::FolderFiles found;
  try {
    found = pieces_own() ? chunker::ingest_folder_parallel(root, reader, rules, pool_options())
                         : chunker::ingest_folder(root, reader, rules);
  } catch (py::error_already_set& e) {
    reader.name_file(e);
    throw;
  } catch (const std::bad_alloc&) {  // outside a file's reading (a file's own passes it over)
    PyErr_NoMemory();
    py::error_already_set e;
    reader.name_file(e);
    throw e;
  }
  reader.hand_over();  // the last batch
  py::list sources;
  for (const auto& p : found.sources) sources.append(fs_text(p));
  return py::make_tuple(records, citations_of(found.bib_files, sources));
}

// (files by suffix, folders by name) that a folder ingest of dir_path passes over without a word,
// with TEXT_EXTENSIONS as it is now; walked without the GIL.
py::tuple passed_over(const py::object& dir_path) {
  const std::string root = bind::fs_bytes(dir_path, "dir_path");
  std::set<std::u32string> read;
  for (auto suffix : bind::self_attr("TEXT_EXTENSIONS")) read.insert(u32(suffix));
  auto reads = [&](std::u32string_view suffix) { return read.count(std::u32string(suffix)) > 0; };
  const chunker::PassedOver found = without_gil([&] { return chunker::passed_over(root, reads); });
  py::dict suffixes, folders;
  for (const auto& [suffix, files] : found.suffixes) suffixes[str(suffix)] = files;
  for (const auto& [name, count] : found.folders) folders[fs_text(name)] = count;
  return py::make_tuple(suffixes, folders);
}

// The bytes of the regular file at path as a folder ingest would read them, or None: opened
// without blocking and judged by what was opened, beneath the thread's checked folder (a FIFO, a
// device, a folder or a link leading outside is none), and no larger than MAX_FILE_BYTES.
py::object file_bytes(const py::object& path) {
  const std::string fs = bind::fs_bytes(path, "path");
  const uint64_t cap = byte_setting("MAX_FILE_BYTES");
  std::string raw;
  const bool read = without_gil([&] {
    const files::File file = files::open_for_reading(fs);
    return file.ok() && file.size() <= cap && file.read_all(raw, cap);
  });
  if (!read) return py::none();
  return py::bytes(raw);
}

// git through subprocess (looked up at each run), the clone folder beside the package folder.
class PyRepoHost : public chunker::RepoHost {
 public:
  std::string repos_folder() override {
    py::object here = py::module_::import("pathlib").attr("Path")(bind::self_attr("__file__"));
    py::object repos =
        here.attr("resolve")().attr("parents")[py::int_(1)].attr("joinpath")("_repos");
    repos.attr("mkdir")(py::arg("exist_ok") = true);
    return bind::utf8(py::str(repos));
  }
  bool exists(const std::string& path) override {
    return bind::truth(py::module_::import("os.path").attr("lexists")(str(path)));
  }
  chunker::GitRun git(const std::vector<std::string>& args) override {
    py::dict env(py::module_::import("os").attr("environ"));
    for (const auto& [name, value] : chunker::git_environment()) env[str(name)] = str(value);
    py::module_ sp = py::module_::import("subprocess");
    py::object done = sp.attr("run")(arg_list(args), py::arg("stdin") = sp.attr("DEVNULL"),
                                     py::arg("capture_output") = true, py::arg("env") = env);
    return {py::cast<int>(done.attr("returncode")), std::string(py::bytes(done.attr("stdout"))),
            std::string(py::bytes(done.attr("stderr")))};
  }
  static py::list arg_list(const std::vector<std::string>& args) {
    py::list out;
    for (const auto& a : args) out.append(str(a));
    return out;
  }
};

py::tuple clone_and_chunk(const py::object& git_url, const py::object& source_name,
                          const py::object& clone_dir) {
  // every argument that reaches git is checked as the text git will get (os.fspath)
  const std::string url = bind::utf8(bind::path_arg(git_url, "git_url"));
  std::optional<std::string> dir;
  if (!clone_dir.is_none()) dir = bind::utf8(bind::path_arg(clone_dir, "clone_dir"));
  PyRepoHost host;
  const std::string target = chunker::prepare_repository(host, url, dir);
  py::tuple walked = chunk_directory(str(target), source_name, py::none(), py::none());
  return py::make_tuple(dir ? clone_dir : py::object(str(target)), walked[0], walked[1]);
}

py::list chunk_web(const py::object& url, const py::object& source_name, const py::object& max_depth,
                   const py::object& max_pages) {
  py::object crawl = py::module_::import("vesk_retrieval.page_grabber").attr("crawl");
  py::list pages = crawl(url, py::arg("max_depth") = max_depth, py::arg("max_pages") = max_pages);
  py::list out;
  for (auto page : pages) {
    py::object page_url = page["url"];
    py::object title = page.attr("get")("title");
    if (title.is_none() || !bind::truth(title)) title = page_url;
    std::string prefix = file_hash(page_url) + ":";
    py::list chunks = chunk_text(page["text"], chunker::kDefaultTarget, chunker::kDefaultOverlap);
    for (size_t i = 0; i < chunks.size(); ++i)
      out.append(record(str(prefix + std::to_string(i)), title, chunks[i], page_url, source_name));
  }
  return out;
}

// `with chunker.beneath(folder, fd):` -- on the calling thread, and on the pool threads of the walks
// it starts, every path below `folder` (the text the walk's and the records' paths begin with) is
// walked and read through the open folder `fd`, never outside it (core/regular_file.h): a host that
// checked the folder it opened reads only what it checked, even while a folder in it is exchanged
// for a link. The descriptor stays the caller's to close.
class Beneath {
 public:
  Beneath(const py::object& folder, int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
      throw py::value_error("fd must be an open folder");
    std::string text = bind::fs_bytes(folder, "folder");
    // its own descriptor of the folder: the caller may close theirs while this one is in use,
    // and a number the system then reuses would lead every open elsewhere; closed with the last
    // holder of the folder (a read in flight, a thread's scope)
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      PyErr_SetFromErrno(PyExc_OSError);  // EMFILE: out of descriptors
      throw py::error_already_set();
    }
    folder_ = walk::owned_folder(own, std::move(text));
  }
  void enter() {
    if (entered_) throw std::runtime_error("beneath() is entered already");
    previous_ = files::exchange_current_folder(folder_);
    thread_ = std::this_thread::get_id();
    entered_ = true;
  }
  void exit() {
    if (!entered_) return;
    // the folder belongs to the thread that entered: another thread's exit would unset its own
    if (thread_ != std::this_thread::get_id())
      throw std::runtime_error("beneath() must be left on the thread that entered it");
    files::exchange_current_folder(std::move(previous_));
    entered_ = false;
  }

 private:
  std::shared_ptr<const files::Folder> folder_, previous_;
  std::thread::id thread_;
  bool entered_ = false;
};

// Core errors as callers know them: refusals are ValueError, a failed git is subprocess's
// CalledProcessError with the argument list and the captured output.
void translate(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const chunker::Refused& e) {
    PyErr_SetObject(PyExc_ValueError, str(std::string_view(e.what())).ptr());
  } catch (const chunker::GitFailed& e) {
    bind::set_error(py::module_::import("subprocess").attr("CalledProcessError"), e.run.status,
                    PyRepoHost::arg_list(e.args), py::arg("output") = py::bytes(e.run.out),
                    py::arg("stderr") = py::bytes(e.run.err));
  }
}

}  // namespace

PYBIND11_MODULE(chunker, m) {
  bind::set_self(m);
  bind::translate_errors(translate);
  m.doc() = "Paragraph chunker with entity context, and the file, folder, repository and web "
            "front-ends that turn sources into chunk records.";
  py::module_ readers = py::module_::import("vesk_retrieval.readers");
  m.attr("read_file") = readers.attr("read_file");
  m.attr("TEXT_EXTENSIONS") = readers.attr("ALL_EXTENSIONS");  // the very set, not a copy
  // Folder and repository ingest pass over larger files (read at each call; None: no cap).
  m.attr("MAX_FILE_BYTES") = walk::kDefaultMaxFileBytes;
  // Folder ingest holds files of at most this many bytes together (read at each call; None: no
  // cap); a larger file is read alone.
  m.attr("MAX_BYTES_IN_FLIGHT") = chunker::kDefaultMaxBytesInFlight;
  m.attr("SINK_RECORDS") = 2048;  // records a folder ingest hands its sink at a time

  m.attr("SKIP_DIRS") = bind::frozenset_of(walk::skip_dirs());
  m.attr("_CONTEXT_STOP") = bind::frozenset_of(chunker::context_stop_words());
  m.attr("_ENTITY_WINDOW_DEPTH") = chunker::kEntityWindowDepth;
  // The same patterns as Python objects, for callers that use them directly.
  py::module_ re = py::module_::import("re");
  m.attr("_SENTENCE_RE") = re.attr("compile")(R"((?<=[.!?])\s+)");
  m.attr("_PROPER_NOUN_RE") = re.attr("compile")(R"(\b([A-Z][a-z]{2,})\b)");

  m.def("chunk_text", &chunk_text, py::arg("text"), py::arg("target_tokens") = chunker::kDefaultTarget,
        py::arg("overlap_tokens") = chunker::kDefaultOverlap,
        "Split text into chunks of about target_tokens words: [{'text', 'char_start', 'line_start'}].");
  m.def("_split_long_paragraph", [](const py::str& text, long target, long overlap) {
    py::list out;
    for (const auto& piece : chunker::split_long_paragraph<char32_t>(u32(text), target, overlap)) {
      py::dict d;
      d["text"] = str(piece);
      out.append(d);
    }
    return out;
  }, py::arg("text"), py::arg("target_tokens"), py::arg("overlap_tokens"));
  m.def("_emit_chunk", [](const py::list& parts, long char_start, py::list& chunks,
                          const py::object& line_starts, py::dict& entity_window) {
    std::vector<std::u32string> owned;
    for (auto p : parts) owned.push_back(u32(p));
    std::vector<std::u32string_view> views(owned.begin(), owned.end());
    std::u32string joined = text::join(U"\n\n", views);
    std::vector<std::u32string> names = chunker::extract_entity_names<char32_t>(joined);
    chunks.append(text_chunk(chunker::TextChunk{joined, char_start,
                                                chunker::line_at_char(longs(line_starts), char_start)}));
    chunker::EntityWindow window = window_from(entity_window);
    chunker::record_names(window, names, static_cast<long>(py::len(chunks)) - 1);
    window_into(window, entity_window);
  }, py::arg("parts"), py::arg("char_start"), py::arg("chunks"), py::arg("line_starts"),
     py::arg("entity_window"));
  m.def("_extract_entity_names", [](const py::str& text) {
    py::list out;
    for (const auto& n : chunker::extract_entity_names<char32_t>(u32(text))) out.append(str(n));
    return out;
  }, py::arg("text"));
  m.def("_make_context_prefix", [](const py::dict& entity_window) {
    return str(chunker::make_context_prefix(window_from(entity_window)));
  }, py::arg("entity_window"));
  m.def("_entity_sort_key", [](const py::tuple& item) {
    return py::make_tuple(-py::cast<long>(item[1]), item[0]);
  }, py::arg("item"));
  m.def("_estimate_tokens", [](const py::str& text) { return chunker::estimate_tokens<char32_t>(u32(text)); },
        py::arg("text"));
  m.def("_build_line_starts", [](const py::str& text) { return chunker::build_line_starts(u32(text)); },
        py::arg("text"));
  m.def("_line_at_char", [](const py::object& line_starts, long char_offset) {
    return chunker::line_at_char(longs(line_starts), char_offset);
  }, py::arg("line_starts"), py::arg("char_offset"));

  m.def("_file_hash", &file_hash, py::arg("path"), "First 8 hex digits of the MD5 of the UTF-8 text.");
  m.def("chunk_file", &chunk_file, py::arg("file_path"), py::arg("source_name"),
        "Chunk records of one file (empty when the readers give no text).");
  m.def("chunk_directory", &chunk_directory, py::arg("dir_path"), py::arg("source_name"),
        py::kw_only(), py::arg("progress") = py::none(), py::arg("sink") = py::none(),
        "(records, citation map) of every readable file under a folder, in walk order; "
        "progress(path, chunks), when given, is called after each file taken; sink(records), "
        "when given, receives the records instead, in walk order, in lists of at least "
        "SINK_RECORDS (the last one shorter), and the list returned is empty.");
  g_own = new OwnPieces{readers, readers.attr("read_file"), readers.attr("_READERS"),
                        readers.attr("TEXT_EXTENSIONS"), readers.attr("_read_text"),
                        readers.attr("_strip_html"), m.attr("chunk_file")};
  py::class_<Beneath>(m, "_Beneath")
      .def("__enter__", [](Beneath& b) { b.enter(); })
      .def("__exit__", [](Beneath& b, const py::args&) { b.exit(); return false; });
  m.def("beneath", [](const py::object& folder, int fd) { return Beneath(folder, fd); },
        py::arg("folder"), py::arg("fd"),
        "Context manager: while it is open, this thread's walks (their pool threads too) and reads "
        "of paths below `folder` go through the open folder descriptor `fd`, never outside it: "
        "folders are entered through no link, files opened beneath it; a path that leads outside "
        "is unreadable.");
  m.def("_passed_over", &passed_over, py::arg("dir_path"),
        "({suffix: files}, {folder name: folders}) of what chunk_directory(dir_path) passes over without a "
        "word: files of a suffix not in TEXT_EXTENSIONS ('' for none) and folders it does not enter by their "
        "names, walked as it walks (beneath the folder beneath() gives, when it holds dir_path).");
  m.def("_file_bytes", &file_bytes, py::arg("path"),
        "The bytes of the regular file at path as a folder ingest reads it (beneath the folder beneath() "
        "gives, when it holds path), or None: a FIFO, a device, a folder, a link leading outside that "
        "folder, a file larger than MAX_FILE_BYTES, a failed read.");
  m.def("_build_citations", &build_citations, py::arg("bib_files"), py::arg("docs"));
  m.def("clone_and_chunk", &clone_and_chunk, py::arg("git_url"), py::arg("source_name"),
        py::arg("clone_dir") = py::none(),
        "Shallow-clone a repository (or use the existing folder) and chunk it: "
        "(folder, records, citation map).");
  m.def("chunk_web", &chunk_web, py::arg("url"), py::arg("source_name"), py::arg("max_depth") = 0,
        py::arg("max_pages") = 500, "Crawl a site and chunk its pages.");
}
