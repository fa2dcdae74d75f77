// Section files (see section_file.h): the writer behind the saved indexes and the checked mapping
// they are read back through. Called by the index builds of the store's threads.
#include "core/section_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace vesk::section_file {

namespace {

constexpr size_t kFlushBytes = size_t{4} << 20;
// A temporary nobody holds is a killed writer's, unless it was made this recently (between its
// creation and its lock).
constexpr time_t kStaleSeconds = 60;

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

uint64_t fnv1a(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

uint64_t header_checksum(const Header& h) { return fnv1a(&h, offsetof(Header, checksum)); }

bool magic_is(const Header& h, std::string_view magic) {
  char want[8] = {};
  std::memcpy(want, magic.data(), std::min(magic.size(), sizeof want));
  return std::memcmp(h.magic, want, sizeof want) == 0;
}

// Whether a header read from a file of file_bytes bytes is this format's and consistent.
bool sound(const Header& h, size_t file_bytes, std::string_view magic, uint32_t version) {
  if (!magic_is(h, magic) || h.version != version || h.byte_order != kByteOrder) return false;
  if (h.file_bytes != file_bytes || h.n_sections > kMaxSections) return false;
  if (h.checksum != header_checksum(h)) return false;
  for (uint32_t i = 0; i < h.n_sections; ++i) {
    const SectionEntry& e = h.sections[i];
    if (e.elem == 0 || e.offset < kHeaderBytes || e.offset % kAlign != 0) return false;
    if (e.offset > file_bytes || e.count > (file_bytes - e.offset) / e.elem) return false;
  }
  return true;
}

int write_all(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (at >= 0) at += w;
  }
  return 0;
}

void sync_dir(const std::string& dir) {
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  ::fsync(d);
  ::close(d);
}

}  // namespace

// ---- Writer ----

Writer::Writer(const std::string& dir, const std::string& name, std::string_view magic,
               uint32_t version)
    : dir_(dir), name_(name) {
  std::string tmpl = dir + "/." + name + ".tmp-XXXXXX";
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  fd_ = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd_ < 0) fail(tmpl);
  tmp_path_ = path.data();
  if (::flock(fd_, LOCK_EX) != 0) {
    int err = errno;
    ::close(fd_);
    ::unlink(tmp_path_.c_str());
    errno = err;
    fail(tmp_path_);
  }
  std::memcpy(header_.magic, magic.data(), std::min(magic.size(), sizeof header_.magic));
  header_.version = version;
  header_.byte_order = kByteOrder;
  buf_.assign(kHeaderBytes, 0);  // the header's place; written last
  offset_ = kHeaderBytes;
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
  if (!finished_) ::unlink(tmp_path_.c_str());
}

void Writer::flush() {
  if (buf_.empty()) return;
  if (write_all(fd_, buf_.data(), buf_.size(), -1) != 0) fail(tmp_path_);
  buf_.clear();
}

void Writer::begin(uint32_t id, uint32_t elem) {
  if (open_section_ || header_.n_sections >= kMaxSections || elem == 0)
    throw std::logic_error("section_file: bad section layout");
  size_t pad = (kAlign - offset_ % kAlign) % kAlign;
  buf_.insert(buf_.end(), pad, 0);
  offset_ += pad;
  header_.sections[header_.n_sections] = {id, elem, offset_, 0};
  open_section_ = true;
}

void Writer::append(const void* data, size_t bytes) {
  if (!open_section_) throw std::logic_error("section_file: append outside a section");
  if (bytes >= kFlushBytes) {
    flush();
    if (write_all(fd_, static_cast<const char*>(data), bytes, -1) != 0) fail(tmp_path_);
  } else {
    const char* p = static_cast<const char*>(data);
    buf_.insert(buf_.end(), p, p + bytes);
    if (buf_.size() >= kFlushBytes) flush();
  }
  offset_ += bytes;
}

void Writer::end() {
  if (!open_section_) throw std::logic_error("section_file: end outside a section");
  SectionEntry& e = header_.sections[header_.n_sections];
  uint64_t bytes = offset_ - e.offset;
  if (bytes % e.elem != 0) throw std::logic_error("section_file: partial element");
  e.count = bytes / e.elem;
  ++header_.n_sections;
  open_section_ = false;
}

void Writer::set_meta(size_t slot, uint64_t value) {
  if (slot >= kMetaSlots) throw std::logic_error("section_file: no such meta slot");
  header_.meta[slot] = value;
}

int Writer::finish(const std::string& stamp, bool keep) {
  if (open_section_ || finished_) throw std::logic_error("section_file: finish out of turn");
  if (stamp.size() >= kStampBytes) throw std::logic_error("section_file: stamp too long");
  flush();
  std::memset(header_.stamp, 0, sizeof header_.stamp);
  std::memcpy(header_.stamp, stamp.data(), stamp.size());
  header_.file_bytes = offset_;
  header_.checksum = header_checksum(header_);
  char block[kHeaderBytes] = {};
  std::memcpy(block, &header_, sizeof header_);
  if (write_all(fd_, block, sizeof block, 0) != 0) fail(tmp_path_);
  if (keep) {
    // The data reaches the disk before the name does: a crash leaves the old file or this one.
    if (::fdatasync(fd_) != 0) fail(tmp_path_);
    std::string final_path = dir_ + "/" + name_;
    if (::rename(tmp_path_.c_str(), final_path.c_str()) != 0) fail(final_path);
    sync_dir(dir_);
  } else {
    ::unlink(tmp_path_.c_str());
  }
  finished_ = true;
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// ---- Mapped ----

std::shared_ptr<const Mapped> Mapped::map_fd(int fd, std::string_view magic, uint32_t version) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const size_t bytes = static_cast<size_t>(st.st_size);
  if (bytes < kHeaderBytes) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  std::shared_ptr<const Mapped> m(new Mapped(static_cast<const char*>(p), bytes));
  if (!sound(m->header(), bytes, magic, version)) return nullptr;
  return m;
}

std::shared_ptr<const Mapped> Mapped::open(const std::string& path, std::string_view magic,
                                           uint32_t version) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<const Mapped> m = map_fd(fd, magic, version);
  ::close(fd);  // the mapping keeps the file
  return m;
}

Mapped::~Mapped() { ::munmap(const_cast<char*>(base_), bytes_); }

std::string Mapped::stamp() const {
  const Header& h = header();
  return std::string(h.stamp, strnlen(h.stamp, sizeof h.stamp));
}

const SectionEntry* Mapped::find(uint32_t id) const {
  const Header& h = header();
  for (uint32_t i = 0; i < h.n_sections; ++i)
    if (h.sections[i].id == id) return &h.sections[i];
  return nullptr;
}

std::string read_stamp(const std::string& path, std::string_view magic, uint32_t version) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Header h;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && ::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
            sound(h, static_cast<size_t>(st.st_size), magic, version);
  ::close(fd);
  return ok ? std::string(h.stamp, strnlen(h.stamp, sizeof h.stamp)) : std::string();
}

int remove_stale_temporaries(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  const std::string prefix = "." + name + ".tmp-";
  int removed = 0;
  const time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    if (entry.substr(0, prefix.size()) != prefix) continue;
    std::string path = dir + "/" + std::string(entry);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime >= kStaleSeconds &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

}  // namespace vesk::section_file
