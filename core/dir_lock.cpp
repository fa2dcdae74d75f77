// The data directory's write lock (see dir_lock.h).
#include "core/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vesk::dir_lock {

namespace {

// Builds the lock file's path as dir plus a slash (added only when missing) plus kLockFile, so
// "data" and "data/" both give "data/.write.lock" and an empty dir means the current directory;
// retries when interrupted by a signal, and returns -1 on any other failure.
int open_lock_file(const std::string& dir) {
  std::string path = dir;
  if (path.empty()) path = ".";
  if (path.back() != '/') path += '/';
  path += kLockFile;
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Retries flock when a signal interrupts it; returns 0, or -1 with errno left from the failed
// call.
int lock(int fd, int how) {
  int rc;
  do rc = ::flock(fd, how);
  while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Hold::~Hold() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the open file releases the lock
}

Hold shared(const std::string& dir) {
  int fd = open_lock_file(dir);
  // A failed lock closes the descriptor and yields an unheld Hold, the same as a lock file that
  // could not be opened.
  if (fd >= 0 && lock(fd, LOCK_SH) != 0) {
    ::close(fd);
    fd = -1;
  }
  return Hold(fd);
}

std::optional<Hold> try_shared(const std::string& dir) {
  int fd = open_lock_file(dir);
  // An unopenable lock file is not a refusal: the caller gets an unheld Hold and writes without
  // the lock.
  if (fd < 0) return Hold(-1);
  if (lock(fd, LOCK_SH | LOCK_NB) == 0) return Hold(fd);
  ::close(fd);
  return std::nullopt;
}

std::optional<Hold> exclusive(const std::string& dir, std::chrono::milliseconds wait) {
  int fd = open_lock_file(dir);
  if (fd < 0) return Hold(-1);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (lock(fd, LOCK_EX | LOCK_NB) == 0) return Hold(fd);
    // Gives up on any error but EWOULDBLOCK, or once the deadline has passed; a zero wait tries
    // once, otherwise it polls every 20 ms.
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace vesk::dir_lock
