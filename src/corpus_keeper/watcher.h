// Keeping folder sources in step with their folders: the change check (new, changed and deleted
// files by modification time, no content read), the refresh (re-chunk what changed, in one write
// unit), the watcher's poll over the watched folder sources, and the watcher loop itself. The
// check and refresh are Keeper members (keeper.h); this header holds their records, the walk's
// pieces and the Watcher, which the CorpusKeeper binding runs on its "vesk-watcher" thread.
//
// A file's stored state: the time on its rows (chunks.file_mtime, seconds as st_mtime), and its
// exact stamp (file_stamps: nanoseconds and size) when this store wrote both from one look at the
// file. A change is any difference from the exact stamp; a time without one (an older store, or
// a time the caller gave) keeps half a second of slack, and the file's state as the check found it
// becomes its stamp at the next refresh that writes (the check itself writes nothing).
// files_without_chunks(source_name, source_file, file_mtime): files of a folder source that were
// read and gave no chunk (empty, a format without text), by a refresh or by the add that stored
// the folder, with their time then, so an unchanged one is not reported as new at every poll nor
// at the first one after an ingest. A file whose read failed (the readers gave an error status, or
// raised) is not remembered and keeps the rows and stamp it had, so every poll reports it again
// until a read succeeds. Tables created by Store::create_schema.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regular_file.h"

namespace vesk::corpus_keeper {

constexpr double kMtimeSlack = 0.5;      // seconds a time without its exact stamp may be off
constexpr int kStableReadAttempts = 3;   // reads of a file that keeps changing while read
constexpr double kLongestSleep = 1e7;    // seconds; a longer interval sleeps this long at a time
// A refresh reads through the chunker's folder ingest (one walk, a pool of threads) when it has
// at least this many files to read and they are at least half of the folder's files; otherwise
// file by file, so one edit in a large folder reads one file.
constexpr size_t kFolderRouteFiles = 16;

// What a host's check made of a folder source's folder (KeeperHost::check_folder).
struct FolderCheck {
  enum class Kind { kUnchecked, kOpened, kRefused };
  Kind kind = Kind::kUnchecked;
  int fd = -1;         // kOpened: the folder, open; the receiver closes it
  std::string reason;  // kRefused: why it is not read now
};

// The folder a check or refresh of a folder source goes through (Keeper::source_folder).
struct SourceFolder {
  std::shared_ptr<const files::Folder> folder;  // null: nothing is read
  // Why nothing is read: the source's path is no folder now (not_a_folder), or the host's check
  // refused it. None with no folder: no folder source of that name.
  std::optional<std::string> refused;
};

// Why path is no folder to walk now ("<path> does not exist", "<path> is a file, not a folder",
// ...), or none when it is one.
std::optional<std::string> not_a_folder(const std::string& path);

// The report of a change check: paths (file-system bytes); new and changed in walk order, deleted
// in the order the stored files were read.
struct SourceChanges {
  std::vector<std::string> added, changed, deleted;
  bool empty() const { return added.empty() && changed.empty() && deleted.empty(); }
};

struct RefreshResult {
  int64_t new_files = 0, changed_files = 0, deleted_files = 0, chunks_added = 0,
          chunks_removed = 0;
};

// A file as far as telling an edit goes.
struct FileStamp {
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  int64_t size = 0;      // bytes
  double mtime() const;  // seconds, as Python's os.stat gives st_mtime
  bool operator==(const FileStamp&) const = default;
};
// none when the file's status cannot be read. Below the thread's checked folder, the status of what
// opening the path beneath it finds (a link leading outside has none).
std::optional<FileStamp> file_stamp(const std::string& fs_path);

// Whether a reader's status names a failed read ("read_error", "encoding_error", a format's
// "pdf_error: ...") rather than a file read without text (a format name, "csv_empty",
// "ocr_no_text", "unsupported", or an install hint "needs: ...", which no retry can change).
bool read_failed(std::string_view status);

// What the readers make of a file: whether its text holds more than white space, and their status.
struct ReadOutcome {
  bool has_text = false;
  std::string status;
};
// Whether a read that gave no chunk saw a file without text; none (the read raised), a failed
// status or text after all (the file changed between the reads) say it could not be read.
bool read_without_text(const std::optional<ReadOutcome>& outcome);

// What a check makes of a file it has a stored state for.
enum class Seen {
  kSame,
  kChanged,
  kBaseline,  // the same as far as can be told; the file's state now is its stamp to store
};
// stored: the time stored with the file (none: unknown); exact: its stamp, which counts only when
// stored was taken from it; now: the file as it is.
Seen compare_to_stored(std::optional<double> stored, const std::optional<FileStamp>& exact,
                       const FileStamp& now);
// The suffix pathlib gives a name (from its last "." when that is neither first nor last),
// lower-cased; "" when there is none.
std::string lower_suffix(std::string_view name);
// A path shown as text: its bytes decoded as os.fsdecode does, each undecodable byte as U+FFFD.
std::string path_text(std::string_view fs_path);

// Console lines of the watcher.
std::string watcher_started_line(const std::string& interval);
std::string auto_refresh_line(const std::string& name, const SourceChanges& c);
std::string refreshed_line(const RefreshResult& r);
// A watched source that is not read (its folder is gone, or the host's check refused it); said
// once per reason, and once when it is read again.
std::string not_read_line(const std::string& name, const std::string& reason);
std::string read_again_line(const std::string& name);

// What the poll has said of sources it could not read: each reason once per source until it
// changes. Thread-safe (a host may poll while the watcher does).
class UnreadSaid {
 public:
  // Whether the not-read line for this reason is to be printed now.
  bool say(const std::string& name, const std::string& reason);
  // Whether the source was said not to be read, and is now read: the read-again line is due.
  bool read_again(const std::string& name);
  // Forgets the sources not among names (removed, or no longer watched): said again if they come
  // back unread.
  void keep_only(const std::vector<std::string>& names);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> said_;  // needs mu_
};

// The watcher's state: whether it runs, its interval, and the generation of the loop that may
// poll. A start while an earlier loop still sleeps or polls makes a new generation; the old loop
// ends when it wakes, and polls never overlap (poll_mu_), so one loop polls a store at a time.
class Watcher {
 public:
  // The generation a new loop runs under, or none when the watcher already runs.
  // std::invalid_argument for an interval that is negative or not a number.
  std::optional<uint64_t> start(double interval);
  void stop();  // returns at once; a sleeping loop wakes and ends
  bool running();
  void set_running(bool on);  // false stops; true alone starts no loop
  double interval();
  void set_interval(double seconds);
  // The loop: sleep, then poll, until stopped or replaced. on_error receives a failed poll's
  // error; what it throws ends the loop.
  void run(uint64_t generation, const std::function<void()>& poll,
           const std::function<void(std::exception_ptr)>& on_error);

 private:
  bool current(uint64_t generation) const { return running_ && generation_ == generation; }

  std::mutex mu_;
  std::condition_variable wake_;
  bool running_ = false;      // needs mu_
  double interval_ = 60.0;    // seconds; needs mu_
  uint64_t generation_ = 0;   // needs mu_
  std::mutex poll_mu_;        // held for a poll
};

}  // namespace vesk::corpus_keeper
