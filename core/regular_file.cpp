// Opening files to read without blocking, judged by the descriptor, and confined below a thread's
// checked folder; see regular_file.h.
#include "core/regular_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace vesk::files {

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Paths held on this thread (Hold), innermost last.
thread_local std::vector<std::pair<std::string, std::shared_ptr<const void>>> t_held;
thread_local std::shared_ptr<const Folder> t_folder;

// Set once a call has shown that the kernel has no openat2 (or a filter refuses it).
std::atomic<bool> g_no_openat2{false};

bool proc_names() {
  static const bool there = ::access("/proc/self/fd", X_OK) == 0;
  return there;
}

bool lies_below(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.empty()) return false;
  if (path == folder || folder == "/") return path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

File::State::~State() {
  if (fd >= 0) ::close(fd);
}

File open_for_reading(const std::string& path) {
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it)
    if (it->first == path) return File(std::static_pointer_cast<const File::State>(it->second));
  auto state = std::make_shared<File::State>();
  if (path.empty() || path.find('\0') != std::string::npos) {
    state->error = path.empty() ? ENOENT : EINVAL;
    return File(std::move(state));
  }
  int fd = -1;
  const std::shared_ptr<const Folder> folder = t_folder;
  std::optional<std::string_view> rel;
  if (folder) rel = folder->below(path);
  if (rel) {
    fd = folder->open(*rel, kReadFlags, false);
    if (fd < 0 && errno == EXDEV) {
      state->opened = Opened::kOutside;
      state->error = EXDEV;
      return File(std::move(state));
    }
  } else {
    fd = ::open(path.c_str(), kReadFlags);
  }
  if (fd < 0) {
    state->error = errno;
    return File(std::move(state));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    state->error = errno;
    ::close(fd);
    return File(std::move(state));
  }
  if (!S_ISREG(st.st_mode)) {
    const bool folder_there = S_ISDIR(st.st_mode);
    state->opened = folder_there ? Opened::kFolder : Opened::kNotRegular;
    state->error = folder_there ? EISDIR : EINVAL;
    ::close(fd);
    return File(std::move(state));
  }
  state->fd = fd;
  state->nonblocking = true;
  state->opened = Opened::kRegular;
  state->size = static_cast<uint64_t>(st.st_size);
  return File(std::move(state));
}

File open_for_reading(const std::string& path, uint64_t max_bytes) {
  File file = open_for_reading(path);
  if (!file.ok() || file.size() <= max_bytes) return file;
  auto refused = std::make_shared<File::State>();
  refused->opened = Opened::kTooLarge;
  refused->error = EFBIG;
  refused->size = file.size();
  refused->max_bytes = max_bytes;
  return File(std::move(refused));  // the descriptor closes with `file`, unless a hold keeps it
}

bool File::read_all(std::string& out, uint64_t max_bytes, int* error) const {
  out.clear();
  auto fail = [&](int err) {
    out.clear();
    out.shrink_to_fit();
    if (error) *error = err;
    return false;
  };
  if (!ok()) return fail(this->error());
  if (size() > max_bytes) return fail(EFBIG);
  try {
    out.reserve(static_cast<size_t>(size()));
    // whole pieces, also across the cap (a file of /proc may take only reads it can align): a
    // byte past the cap tells a file that grew beyond it
    char buf[1 << 16];
    uint64_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd(), buf, sizeof buf, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) return true;
      if (static_cast<uint64_t>(n) > max_bytes - offset) return fail(EFBIG);
      out.append(buf, static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);  // a file larger than memory is unreadable, as for the interpreter
  }
}

long File::read_at(uint64_t offset, char* buf, size_t n) const {
  if (!ok()) {
    errno = EBADF;
    return -1;
  }
  ssize_t got;
  do {
    got = ::pread(fd(), buf, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got > 0 && offset + static_cast<uint64_t>(got) > read_limit()) {
    errno = EFBIG;  // any byte past the limit fails the read; nothing there is the file's end
    return -1;
  }
  return static_cast<long>(got);
}

int64_t File::size_now() const {
  struct stat st;
  if (!ok()) {
    errno = EBADF;
    return -1;
  }
  if (::fstat(fd(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int File::handed_fd() const {
  if (!ok()) return -1;
  // A regular file never waits, so our own reads leave O_NONBLOCK be (a system call a file saved);
  // a program or library handed the descriptor should find it as an ordinary open leaves it.
  if (state_->nonblocking && ::fcntl(state_->fd, F_SETFL, 0) == 0) state_->nonblocking = false;
  return state_->fd;
}

std::string File::fd_name() const {
  if (!ok() || !proc_names()) return {};
  return "/proc/self/fd/" + std::to_string(handed_fd());
}

Hold::Hold(const std::string& path) : file_(open_for_reading(path)) {
  t_held.emplace_back(path, file_.state_);
}

Hold::~Hold() {
  for (auto it = t_held.end(); it != t_held.begin();) {
    --it;
    if (it->second == file_.state_) {
      t_held.erase(it);
      break;
    }
  }
}

std::string message(const File& file) {
  switch (file.opened()) {
    case Opened::kNotRegular: return "Not a regular file";
    case Opened::kOutside: return "Leads outside the folder being read";
    case Opened::kTooLarge:
      return "File of " + std::to_string(file.size()) + " bytes is larger than the read limit of " +
             std::to_string(file.max_bytes()) + " bytes";
    default: return std::strerror(file.error());
  }
}

std::string kernel_path(int fd) {
  if (fd < 0) return {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Folder::Folder(int fd, std::string text)
    : fd_(fd), text_(std::move(text)), kernel_(kernel_path(fd)) {
  prefix_ = !text_.empty() && text_.back() == '/' ? text_ : text_ + "/";
}

std::optional<std::string_view> Folder::below(std::string_view path) const {
  if (path == text_ || path == prefix_) return std::string_view();
  if (path.size() <= prefix_.size() || path.compare(0, prefix_.size(), prefix_) != 0)
    return std::nullopt;
  path.remove_prefix(prefix_.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);  // "a//b" is "a/b"
  return path;
}

int Folder::open(std::string_view rel, int flags, bool want_folder) const {
  const std::string part = rel.empty() ? std::string(".") : std::string(rel);
  if (want_folder) flags |= O_DIRECTORY | O_NOFOLLOW;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (want_folder ? RESOLVE_NO_SYMLINKS : 0);
    for (;;) {
      const long fd = ::syscall(SYS_openat2, fd_, part.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (errno == ENOSYS || errno == EPERM) {
      g_no_openat2.store(true, std::memory_order_relaxed);
    } else if (errno != EXDEV || want_folder) {
      return -1;  // the folder is entered through no link, not even one that stays inside
    }
  }
  // By name (a link naming a file inside by its absolute path, or a kernel without openat2): first
  // only as a location, which opens nothing (a device's open can have effects, a FIFO's wakes its
  // writer), then, when the kernel's path of it lies below the folder's, opened for reading
  // through that location, which is that very file whatever the name leads to meanwhile.
  if (!proc_names()) {
    errno = EXDEV;  // no kernel path to judge by
    return -1;
  }
  const int where = ::openat(fd_, part.c_str(), O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY)));
  if (where < 0) return -1;
  if (!lies_below(kernel_path(where), kernel_)) {
    ::close(where);
    errno = EXDEV;
    return -1;
  }
  const std::string name = "/proc/self/fd/" + std::to_string(where);
  int fd;
  do {
    fd = ::open(name.c_str(), flags & ~O_NOFOLLOW);  // the location itself is no link to refuse
  } while (fd < 0 && errno == EINTR);
  const int saved = errno;
  ::close(where);
  errno = saved;
  return fd;
}

FolderScope::FolderScope(std::shared_ptr<const Folder> folder)
    : previous_(exchange_current_folder(std::move(folder))) {}

FolderScope::~FolderScope() { exchange_current_folder(std::move(previous_)); }

std::shared_ptr<const Folder> current_folder() { return t_folder; }

std::shared_ptr<const Folder> exchange_current_folder(std::shared_ptr<const Folder> folder) {
  return std::exchange(t_folder, std::move(folder));
}

}  // namespace vesk::files
