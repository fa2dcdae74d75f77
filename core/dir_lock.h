// A data directory's write lock: every write sequence of a corpus store holds it shared, and a
// restore that replaces the directory's files holds it exclusive, so a restore never lands between
// the batches of an ingest (whose manifest would then count rows the restored database lacks).
// It is an flock(2) on the file ".write.lock" in the directory, so writers in other processes on
// the same directory take part too; each holder opens the file itself, so holders in one process
// are independent of each other, as across processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vesk::dir_lock {

constexpr const char* kLockFile = ".write.lock";

// Held for the life of the object. A directory where the lock file cannot be made (read-only,
// gone) is written without it: the write itself then reports what is wrong.
class Hold {
 public:
  Hold(Hold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  ~Hold();
  bool held() const { return fd_ >= 0; }  // false: the lock file could not be opened

 private:
  friend Hold shared(const std::string& dir);
  friend std::optional<Hold> try_shared(const std::string& dir);
  friend std::optional<Hold> exclusive(const std::string& dir, std::chrono::milliseconds wait);
  explicit Hold(int fd) : fd_(fd) {}
  int fd_;
};

// Shared, for a writer: waits while a restore holds the directory.
Hold shared(const std::string& dir);

// Shared without waiting, for a reader that answers with what it has rather than wait through a
// restore: nullopt while a restore holds the directory.
std::optional<Hold> try_shared(const std::string& dir);

// Exclusive, for a restore: tries until `wait` has passed; nullopt when writers still hold it.
std::optional<Hold> exclusive(const std::string& dir, std::chrono::milliseconds wait);

}  // namespace vesk::dir_lock
