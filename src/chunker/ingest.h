// The decisions of the ingestion front-ends: which files a folder ingest takes and, on a pool of
// threads, which of them are read and chunked off the interpreter and in what order their
// results are kept, the order of the citation steps, the checks before git runs and whether a
// clone is made or reused, and the ids of file chunks. Called by the `chunker` binding, which
// implements the small interfaces below over what callers may replace at run time (the reader,
// the suffix set, the citation services, git through subprocess); the core's tests implement
// them with fakes.
//
// Paths are file-system bytes where the walk produced them, else text as UTF-8 (lone surrogates
// of Python text kept as their three-byte forms); the interfaces hand them back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/regular_file.h"
#include "core/walk.h"
#include "src/chunker/chunker.h"

namespace vesk::chunker {

// ---- ids -------------------------------------------------------------------------------------

// First 8 hex digits of the MD5 of the bytes.
std::string hash8(std::string_view bytes);
// "<hash8 of the path's bytes>:<name>:", the doc_id of a file's chunk without its index. The
// path's file-system bytes are hashed, so a name that is not UTF-8 still has an id.
std::string file_id_prefix(std::string_view path_bytes, std::string_view name);

// ---- folders ---------------------------------------------------------------------------------

// Thrown by FolderReader::chunk_file for a file that could not be read or decoded (the reader's
// OSError or ValueError, or its running out of memory on that file); the folder ingest passes over
// that file. Any other exception ends the ingest.
class FileFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FolderReader {
 public:
  virtual ~FolderReader() = default;
  // Whether files with this suffix (lower case, with its dot) are read, as the suffix set is now.
  virtual bool reads_suffix(std::u32string_view suffix) = 0;
  // Chunks one file (file-system bytes), keeping its records after those kept so far; returns
  // how many it gave.
  virtual size_t chunk_file(const std::string& path) = 0;
  // Told after every file that was taken (chunked or passed over as unreadable), in walk order,
  // so a caller can show progress on a long ingest.
  virtual void file_done(const std::string& path, size_t records) {}
  // Told when a file's error (anything but FileFailed) ends the ingest, before it goes on to the
  // caller, so the caller can say which file it was.
  virtual void file_raised(const std::string& path) {}
};

struct FolderFiles {
  std::vector<std::string> bib_files;  // every file named *.bib in any case, in walk order
  std::vector<std::string> sources;    // files that gave at least one record, in walk order
};

// For its life, the calling thread's checked folder is the one a walk of root goes through
// (walk::folder_of: the thread's own when root lies below it, else root opened once), so the walk
// and every read of its files (the readers', the pool's, the .bib files') go beneath one
// descriptor: a file exchanged for a link after the walk met it is read only when the link stays
// inside, a folder exchanged for one is not entered.
class BeneathRoot {
 public:
  explicit BeneathRoot(const std::string& root) : scope_(walk::folder_of(root)) {}

 private:
  files::FolderScope scope_;
};

// Walks the tree under root with the walk's file rules and chunks every file whose suffix the
// reader takes; .bib files are collected whether or not their suffix is read. The walk and the
// reads go below root's folder (BeneathRoot). Each file is opened once before it is read
// (files::Hold: the reader reads that very file), and passed over as unreadable when what was
// opened is no longer what the walk took by the name (larger than the size cap, a link leading
// outside, a FIFO, a folder); running out of memory on one file passes that file over too.
FolderFiles ingest_folder(const std::string& root, FolderReader& reader,
                          const walk::FileRules& rules = {});

// What a folder ingest passes over without a word, by kind: files the walk yields whose suffix
// (lower case, "" for none) the reader does not take, and folders it does not enter by their names.
struct PassedOver {
  std::map<std::u32string, int64_t> suffixes;  // files by suffix
  std::map<std::string, int64_t> folders;      // folders by name (file-system bytes)
};

// The same walk as ingest_folder's, beneath root's folder (BeneathRoot), with no size cap (a file
// too large to read is still of a type no reader takes): a folder exchanged for a link meanwhile
// is not entered, and a link to a file outside is no file of it. Only stat calls: nothing is
// opened for reading.
PassedOver passed_over(const std::string& root,
                       const std::function<bool(std::u32string_view suffix)>& reads_suffix);

// ---- folders on several threads -------------------------------------------------------------

// A file's chunks in the width its text has as a Python str (1, 2 or 4 bytes per code point), so
// they are exactly those chunk_text gives for that str.
using WidthChunks =
    std::variant<std::vector<BasicChunk<char8_t>>, std::vector<BasicChunk<char16_t>>,
                 std::vector<BasicChunk<char32_t>>>;

// chunk_file's work for a file whose reader is the package's own C++ (a suffix without a
// registered reader): read, stripped when it is markup, chunked unless blank. Runs on any thread,
// without the interpreter. name: the file's name as text, for its suffix; max_read_bytes: the
// readers' limit (a larger file gives nothing, as read_file gives it no text).
WidthChunks chunk_native(const std::string& fs_path, std::u32string_view name,
                         uint64_t max_read_bytes);

// A folder reader whose files with a C++ reader can be prepared on a pool while the calling
// thread keeps the results, in walk order, exactly as chunk_file would have.
class ParallelFolderReader : public FolderReader {
 public:
  // Calling thread: whether a file with this suffix (lower case) is read by the package's own
  // C++ now. Asked when the walk meets the file and again when its turn comes: an answer that
  // turned false sends the file through chunk_file.
  virtual bool native(std::u32string_view suffix) = 0;
  // Pool threads, several at once, without the interpreter: chunk_native's answer for the file;
  // nullopt sends the file through chunk_file when its turn comes, FileFailed passes it over.
  virtual std::optional<WidthChunks> prepare(const std::string& path, const std::string& name) = 0;
  // Calling thread: keeps the prepared chunks after the records so far as chunk_file would;
  // returns how many it gave.
  virtual size_t take(const std::string& path, const std::string& name, WidthChunks& chunks) = 0;
  // Calling thread: runs `wait` (a bounded wait for the pool) with the interpreter released.
  virtual void released(const std::function<void()>& wait) { wait(); }
  // Calling thread, between waits: may throw to end the ingest (an interrupt).
  virtual void poll() {}
};

// Files in flight: a folder's text files are read, chunked and held a few times over their size
// at once (a 216 MB mailbox peaked at 2.6 GB), so the files that the pool and the calling thread
// are working on or holding together come to at most this many bytes on disk.
constexpr uint64_t kDefaultMaxBytesInFlight = uint64_t{128} << 20;  // 128 MiB

struct PoolOptions {
  size_t threads = 1;      // pool threads, at least one
  unsigned jitter_us = 0;  // test hook: each pool thread sleeps up to this long before a file
  uint64_t max_bytes_in_flight = kDefaultMaxBytesInFlight;  // UINT64_MAX: no cap
};

// The CPUs this process may run on (its affinity), at least 1.
size_t machine_threads();

// ingest_folder with the files that `native` takes read and chunked on a pool of
// options.threads threads. The calling thread walks, asks reads_suffix and native, runs
// chunk_file for every other file and takes every result in walk order, so records, sources,
// file_done calls and errors are those of ingest_folder: a FileFailed from prepare passes its
// file over and any other error ends the call, raised when its file's turn comes (the first in
// walk order wins), and later work is discarded. The pool runs ahead of the taking while the
// files in flight (from when the pool reaches them until they are taken, the calling thread's
// own included) come to at most options.max_bytes_in_flight, so a large file in progress does not
// idle the other threads and several large files are not held at once.
FolderFiles ingest_folder_parallel(const std::string& root, ParallelFolderReader& reader,
                                   const walk::FileRules& rules, const PoolOptions& options);

// ---- citations -------------------------------------------------------------------------------

// The citation services as the host has them for one call. Sources are named by index into the
// list of distinct source paths of the call.
class CitationServices {
 public:
  virtual ~CitationServices() = default;
  // Parses the text of one .bib file (its bytes as read, line ends already "\n"; undecodable
  // bytes are the host's to replace), keeping its entries after those kept so far.
  virtual void parse_bibtex(std::string_view text) = 0;
  virtual size_t entry_count() = 0;
  // The citation map becomes the matching of every kept entry against every source path.
  virtual void match_entries() = 0;
  virtual bool mapped(size_t source) = 0;
  // Guesses a citation from the source's file name and, when there is one, stores it under the
  // source; returns whether it did.
  virtual bool guess_from_name(size_t source) = 0;
};

// A text file whole with its line ends ("\r\n" or "\r") made "\n", as Python's text mode reads
// it; nullopt when it cannot be opened or read, is no regular file or is larger than the readers
// take.
std::optional<std::string> read_text_file(const std::string& path);

// Reads and parses the .bib files in order (an unreadable one is skipped), matches the entries
// against the sources, then guesses from the file name for every source still without one: a
// matched entry always wins over a guess.
void build_citations(CitationServices& services, const std::vector<std::string>& bib_files,
                     size_t sources);

// ---- repositories ----------------------------------------------------------------------------

// A request that is refused before git clones (an unsafe URL, folder or derived name, or a
// derived target that holds another repository).
class Refused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct GitRun {
  int status = 0;   // exit status
  std::string out;  // captured standard output
  std::string err;  // captured standard error
};

// git exited with a non-zero status.
class GitFailed : public std::runtime_error {
 public:
  GitFailed(std::vector<std::string> args, GitRun run)
      : std::runtime_error("git exited with status " + std::to_string(run.status)),
        args(std::move(args)), run(std::move(run)) {}
  std::vector<std::string> args;
  GitRun run;
};

class RepoHost {
 public:
  virtual ~RepoHost() = default;
  // Creates the folder that holds default clones when it is missing (not its parents) and
  // returns its path.
  virtual std::string repos_folder() = 0;
  // Whether anything is at the path: a folder, a file or a dangling link.
  virtual bool exists(const std::string& path) = 0;
  // Runs git with these arguments and git_environment() added to the process's environment,
  // without a shell, standard input closed, output captured.
  virtual GitRun git(const std::vector<std::string>& args) = 0;
};

// Variables set for every git run: no prompt for credentials, and only transports that cannot
// run commands of the repository's choosing.
const std::vector<std::pair<std::string, std::string>>& git_environment();

// Name of the clone folder: the URL's last part without trailing "/" and without ".git".
std::string repo_name(std::string_view url);
// Whether two origins name the same repository: equal once trailing "/" are removed.
bool same_origin(std::string_view a, std::string_view b);

// Checks the arguments, derives the target when clone_dir is absent (the repository's name under
// repos_folder()), then clones url into the target with history depth one. An existing target is
// used as it is: a clone_dir without git started, a derived target only when its origin is url.
// Returns the target. Throws Refused or GitFailed.
std::string prepare_repository(RepoHost& host, const std::string& url,
                               const std::optional<std::string>& clone_dir);

}  // namespace vesk::chunker
