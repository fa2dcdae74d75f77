// Opening a file to read when its name may lead anywhere: a FIFO without a writer blocks an open or
// a read for ever, a device (/dev/zero, /dev/urandom) never ends, and a name below a folder that was
// exchanged for a link meanwhile leads outside it. Every read of a named file by the readers, the
// chunker (its pool and the .bib files) and the local model's loader opens here: without blocking,
// judged by what was opened (fstat of the descriptor, never stat of the name), and below the calling
// thread's checked folder through that folder's own descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::files {

// What an open for reading found.
enum class Opened {
  kRegular,     // a regular file, open for reading
  kFailed,      // the open failed: error() is its errno
  kFolder,      // a folder (error() EISDIR)
  kNotRegular,  // a FIFO, a device or a socket: never read (error() EINVAL)
  kOutside,     // below the thread's checked folder by its text, but leading outside it (error() EXDEV)
  kTooLarge,    // a regular file larger than its reader reads (error() EFBIG): not a byte read
};

// A file opened by open_for_reading; copies share one descriptor, closed with the last of them.
class File {
 public:
  File() = default;
  bool ok() const { return state_ && state_->fd >= 0; }
  Opened opened() const { return state_ ? state_->opened : Opened::kFailed; }
  int fd() const { return state_ ? state_->fd : -1; }  // -1 unless ok(); O_NONBLOCK may be set
  // The descriptor for a program or library to read as an ordinary open leaves one (O_NONBLOCK
  // cleared); -1 unless ok().
  int handed_fd() const;
  int error() const { return state_ ? state_->error : 0; }  // 0 when ok()
  uint64_t size() const { return state_ ? state_->size : 0; }  // bytes when opened
  // The most the reader that opened it reads (open_for_reading's max_bytes; UINT64_MAX: no limit).
  uint64_t max_bytes() const { return state_ ? state_->max_bytes : UINT64_MAX; }
  // The most any read of this file takes: its size when opened and kReadSlack more, so that a
  // file that grows while it is read, or one that never ends (a /proc file is regular, of size 0),
  // is refused within a bounded read, while a log appended to meanwhile still reads.
  uint64_t read_limit() const { return size() + kReadSlack; }
  static constexpr uint64_t kReadSlack = uint64_t{1} << 20;
  // The file from its first byte (pread: the descriptor's offset is not moved, so copies may read
  // it in turn) into `out`: false when it holds more than max_bytes (*error EFBIG; a file growing
  // while read is read to max_bytes + 1 at most) or a read fails (*error its errno).
  bool read_all(std::string& out, uint64_t max_bytes, int* error = nullptr) const;
  // The same up to read_limit().
  bool read_all(std::string& out, int* error = nullptr) const { return read_all(out, read_limit(), error); }
  // Up to n bytes at `offset` (pread, EINTR retried): the count, 0 at the end, -1 with errno;
  // EFBIG when what was read reaches past read_limit() (a file that grew, or never ends).
  long read_at(uint64_t offset, char* buf, size_t n) const;
  // The size the file has now (fstat of the descriptor); -1 with errno when that fails.
  int64_t size_now() const;
  // A name that opens this very file (/proc/self/fd/N, of handed_fd()) while this File lives, for
  // a library that takes a name; "" when the system has no such names (no /proc).
  std::string fd_name() const;

 private:
  friend File open_for_reading(const std::string& path);
  friend File open_for_reading(const std::string& path, uint64_t max_bytes);
  friend class Hold;
  struct State {
    int fd = -1;
    mutable std::atomic<bool> nonblocking{false};  // O_NONBLOCK still set: our own reads ignore it
    Opened opened = Opened::kFailed;
    int error = 0;
    uint64_t size = 0;
    uint64_t max_bytes = UINT64_MAX;
    ~State();
  };
  explicit File(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// Opens `path` (the file system's bytes) for reading: O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
// so a FIFO or a device cannot block the open, then fstat of the descriptor: a regular file is kept
// (O_NONBLOCK cleared when it is handed on), anything else closed at once. A path held on this thread (Hold) is that
// file, not opened again; a path below this thread's checked folder (FolderScope) is opened through
// the folder's descriptor. A path holding a NUL is kFailed with EINVAL (the system would read only
// up to it: another file).
File open_for_reading(const std::string& path);
// The same for a reader that reads at most max_bytes of a file, judged here, once, by the size
// the opened descriptor has: a regular file larger than that (a held one too) is kTooLarge at
// once, before a byte is read, its size() that size and max_bytes() the limit; the descriptor of
// a file opened for it is closed, a held one stays with its hold. A file no larger reads as any
// other (up to read_limit(): what grows past it meanwhile is refused as it is read).
File open_for_reading(const std::string& path, uint64_t max_bytes);

// The file a reader is about to read, opened once before it runs: while the hold lives, every
// open_for_reading of the same path on this thread is this file, so the reader reads what was
// judged (and a device is not opened twice). Holds nest.
class Hold {
 public:
  explicit Hold(const std::string& path);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  const File& file() const { return file_; }

 private:
  File file_;
};

// The message a refusal is shown with: strerror of the errno, or "Not a regular file" for a FIFO,
// a device or a socket, "Leads outside the folder being read" for kOutside, "File of N bytes is
// larger than the read limit of M bytes" for kTooLarge.
std::string message(const File& file);

// What the kernel calls an open descriptor's file now (readlink of /proc/self/fd/N); "" when it
// cannot tell.
std::string kernel_path(int fd);

// A folder the caller opened and checked (its descriptor, not owned: it stays open while the folder
// is in use) and the path text it was checked under, which the paths read below it begin with.
class Folder {
 public:
  Folder(int fd, std::string text);
  int fd() const { return fd_; }
  const std::string& text() const { return text_; }
  const std::string& kernel() const { return kernel_; }  // kernel_path(fd) when made
  // The part of `path` below the folder ("" for the folder itself), or nullopt when the path does
  // not begin with the folder's text.
  std::optional<std::string_view> below(std::string_view path) const;
  // Opens `rel` (a part given by below()) beneath the folder, never outside it: openat2 with
  // RESOLVE_BENEATH (links that stay inside are followed); a folder (want_folder) is entered
  // through no link at all, as a walk enters folders. Where the kernel has no openat2, or a link
  // names a file inside by its absolute path, the name is opened only as a location (O_PATH: no
  // file is opened, a device's or FIFO's open has no effect) and opened for reading through that
  // location only when the kernel's path of it lies below the folder's. -1 with errno on
  // failure, EXDEV for outside.
  int open(std::string_view rel, int flags, bool want_folder) const;

 private:
  int fd_;
  std::string text_;    // as given
  std::string prefix_;  // text_ ending in "/"
  std::string kernel_;
};

// The calling thread's checked folder: set for the scope's life (the previous one back after it).
// A pool that reads for a thread sets the same folder in each of its threads.
class FolderScope {
 public:
  explicit FolderScope(std::shared_ptr<const Folder> folder);
  ~FolderScope();
  FolderScope(const FolderScope&) = delete;
  FolderScope& operator=(const FolderScope&) = delete;

 private:
  std::shared_ptr<const Folder> previous_;
};
std::shared_ptr<const Folder> current_folder();
// For a scope that begins and ends in separate calls (a Python context manager): sets the
// thread's folder and returns the one it replaces.
std::shared_ptr<const Folder> exchange_current_folder(std::shared_ptr<const Folder> folder);

}  // namespace vesk::files
