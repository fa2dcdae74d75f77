// Section files (see section_file.h): the writer behind the saved indexes, the checked mapping
// they are read back through, and the checksums both sides compute. Called by the index builds of
// the store's threads.
#include "core/section_file.h"

#include "core/threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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
// Hashing fewer bytes than this per thread costs more in starting the thread than it saves.
constexpr size_t kBytesPerThread = size_t{16} << 20;

// XXH64's primes
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL,
                   kP3 = 0x165667B19E3779F9ULL, kP4 = 0x85EBCA77C2B2AE63ULL,
                   kP5 = 0x27D4EB2F165667C5ULL;

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t xxh_round(uint64_t acc, uint64_t input) {
  return std::rotl(acc + input * kP2, 31) * kP1;
}

// A run of bytes hashed alone: one block of a section, in memory or in a file.
struct Block {
  uint64_t at;   // its address in memory, or its offset in the file
  size_t bytes;
};

// The blocks of `bytes` bytes from at, kBlockBytes each but the last.
void add_blocks(uint64_t at, uint64_t bytes, std::vector<Block>& out) {
  for (uint64_t done = 0; done < bytes; done += kBlockBytes)
    out.push_back({at + done, static_cast<size_t>(std::min<uint64_t>(kBlockBytes, bytes - done))});
}

// The n bytes at offset `at`; false when the file ends before them or a read fails.
bool read_all(int fd, char* p, size_t n, uint64_t at) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// Each block's XXH64 into hashes, on the CPUs the process may use, each thread taking a contiguous
// run of blocks (so it reads its part front to back). read(block, buffer) gives the block's bytes
// (a pointer to them), using the thread's buffer of kBlockBytes if it needs one; nullptr fails the
// whole (false).
template <class Read>
bool hash_blocks(const std::vector<Block>& blocks, uint64_t* hashes, Read&& read) {
  uint64_t total = 0;
  for (const Block& b : blocks) total += b.bytes;
  const size_t parts =
      std::min<uint64_t>({core::usable_cpus(), blocks.size(), total / kBytesPerThread + 1});
  // part p starts at the first block that begins in its share of the bytes
  std::vector<size_t> first(parts + 1, blocks.size());
  first[0] = 0;
  uint64_t before = 0;
  size_t p = 1;
  for (size_t i = 0; i < blocks.size() && p < parts; ++i) {
    while (p < parts && before >= total * p / parts) first[p++] = i;
    before += blocks[i].bytes;
  }
  std::vector<char> failed(parts, 0);
  core::run_parts(parts, [&](size_t part) {
    std::vector<char> buffer;
    for (size_t i = first[part]; i < first[part + 1]; ++i) {
      const char* data = read(blocks[i], buffer);
      if (!data) {
        failed[part] = 1;
        return;
      }
      Xxh64 h;
      h.update(data, blocks[i].bytes);
      hashes[i] = h.digest();
    }
  });
  return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

bool all_zero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

uint64_t section_end(const SectionEntry& e) { return e.offset + e.count * e.elem; }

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
// Sections must lie where a writer puts them (each on the first boundary after the one before, the
// last ending the file), so that no byte of the file is left unchecked.
bool sound(const Header& h, size_t file_bytes, std::string_view magic, uint32_t version) {
  if (!magic_is(h, magic) || h.version != version || h.byte_order != kByteOrder) return false;
  if (h.layout != kLayout || h.file_bytes != file_bytes || h.n_sections > kMaxSections)
    return false;
  if (h.checksum != header_checksum(h)) return false;
  uint64_t end = kHeaderBytes;
  for (uint32_t i = 0; i < h.n_sections; ++i) {
    const SectionEntry& e = h.sections[i];
    if (e.elem == 0 || e.offset != (end + kAlign - 1) / kAlign * kAlign) return false;
    if (e.offset > file_bytes || e.count > (file_bytes - e.offset) / e.elem) return false;
    end = section_end(e);
  }
  return end == file_bytes;
}

// Whether every byte of the file after a sound header is as written: zero padding, sections that
// hash to their checksums. The sections are read with pread, not through the mapping: the mapping
// then holds only the pages its readers touch, and each thread's reads run front to back.
bool sections_intact(int fd, const char* base, const Header& h) {
  if (!all_zero(base + sizeof(Header), kHeaderBytes - sizeof(Header))) return false;
  std::vector<Block> blocks;
  uint64_t end = kHeaderBytes;
  for (uint32_t i = 0; i < h.n_sections; ++i) {
    const SectionEntry& e = h.sections[i];
    if (!all_zero(base + end, e.offset - end)) return false;
    add_blocks(e.offset, e.count * e.elem, blocks);
    end = section_end(e);
  }
  std::vector<uint64_t> hashes(blocks.size());
  auto read = [fd](const Block& b, std::vector<char>& buffer) -> const char* {
    buffer.resize(kBlockBytes);
    return read_all(fd, buffer.data(), b.bytes, b.at) ? buffer.data() : nullptr;
  };
  if (!hash_blocks(blocks, hashes.data(), read)) return false;
  size_t next = 0;
  for (uint32_t i = 0; i < h.n_sections; ++i) {
    const uint64_t bytes = h.sections[i].count * h.sections[i].elem;
    const size_t n = (bytes + kBlockBytes - 1) / kBlockBytes;
    Xxh64 sum(bytes);
    sum.update(hashes.data() + next, n * sizeof(uint64_t));
    next += n;
    if (sum.digest() != h.sections[i].checksum) return false;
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

// ---- checksums ----

Xxh64::Xxh64(uint64_t seed)
    : acc_{seed + kP1 + kP2, seed + kP2, seed, seed - kP1}, seed_(seed) {}

void Xxh64::stripe(const unsigned char* p) {
  for (int i = 0; i < 4; ++i) acc_[i] = xxh_round(acc_[i], load64(p + 8 * i));
}

void Xxh64::update(const void* data, size_t bytes) {
  if (bytes == 0) return;  // an empty section may come as a null pointer, which memcpy may not take
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += bytes;
  if (n_held_ > 0) {
    const size_t take = std::min(bytes, sizeof held_ - n_held_);
    std::memcpy(held_ + n_held_, p, take);
    n_held_ += take;
    p += take;
    bytes -= take;
    if (n_held_ < sizeof held_) return;
    stripe(held_);
    n_held_ = 0;
  }
  for (; bytes >= 32; p += 32, bytes -= 32) stripe(p);
  std::memcpy(held_, p, bytes);
  n_held_ = bytes;
}

uint64_t Xxh64::digest() const {
  uint64_t h;
  if (total_ >= 32) {
    h = std::rotl(acc_[0], 1) + std::rotl(acc_[1], 7) + std::rotl(acc_[2], 12) +
        std::rotl(acc_[3], 18);
    for (uint64_t a : acc_) h = (h ^ xxh_round(0, a)) * kP1 + kP4;
  } else {
    h = seed_ + kP5;
  }
  h += total_;
  const unsigned char* p = held_;
  size_t n = n_held_;
  for (; n >= 8; p += 8, n -= 8) h = std::rotl(h ^ xxh_round(0, load64(p)), 27) * kP1 + kP4;
  if (n >= 4) {
    h = std::rotl(h ^ load32(p) * kP1, 23) * kP2 + kP3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) h = std::rotl(h ^ *p * kP5, 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

void SectionHash::update(const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  bytes_ += bytes;
  if (in_block_ > 0) {
    const size_t take = std::min(bytes, kBlockBytes - in_block_);
    block_.update(p, take);
    in_block_ += take;
    p += take;
    bytes -= take;
    if (in_block_ < kBlockBytes) return;
    blocks_.push_back(block_.digest());
    block_ = Xxh64();
    in_block_ = 0;
  }
  if (bytes >= kBlockBytes) {
    std::vector<Block> whole;
    add_blocks(reinterpret_cast<uintptr_t>(p), bytes / kBlockBytes * kBlockBytes, whole);
    const size_t at = blocks_.size();
    blocks_.resize(at + whole.size());
    hash_blocks(whole, blocks_.data() + at, [](const Block& b, std::vector<char>&) {
      return reinterpret_cast<const char*>(b.at);
    });
    p += whole.size() * kBlockBytes;
    bytes -= whole.size() * kBlockBytes;
  }
  block_.update(p, bytes);
  in_block_ = bytes;
}

uint64_t SectionHash::digest() const {
  Xxh64 sum(bytes_);
  sum.update(blocks_.data(), blocks_.size() * sizeof(uint64_t));
  if (in_block_ > 0) {
    const uint64_t last = block_.digest();
    sum.update(&last, sizeof last);
  }
  return sum.digest();
}

uint64_t section_checksum(const void* data, size_t bytes) {
  SectionHash h;
  h.update(data, bytes);
  return h.digest();
}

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
  header_.layout = kLayout;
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
  header_.sections[header_.n_sections] = {id, elem, offset_, 0, 0};
  hash_ = SectionHash();
  open_section_ = true;
}

void Writer::append(const void* data, size_t bytes) {
  if (!open_section_) throw std::logic_error("section_file: append outside a section");
  hash_.update(data, bytes);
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
  e.checksum = hash_.digest();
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

std::shared_ptr<const Mapped> Mapped::map_fd(int fd, std::string_view magic, uint32_t version,
                                             Check check) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const size_t bytes = static_cast<size_t>(st.st_size);
  if (bytes < kHeaderBytes) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  std::shared_ptr<const Mapped> m(new Mapped(static_cast<const char*>(p), bytes));
  if (!sound(m->header(), bytes, magic, version)) return nullptr;
  if (check == Check::kWhole && !sections_intact(fd, m->base_, m->header())) return nullptr;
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
