// Files of typed sections behind one fixed header, for indexes kept beside the corpus database:
// written once through a temporary file that is synced and renamed into place, read back by mapping
// the whole file. A file whose header is not this format's, whose size or header checksum is off,
// or whose sections leave the file is refused whole (nullptr), so a torn, truncated or foreign file
// is never read. The lexical engine and the retrieval engine keep their saved builds this way.
//
// Layout (native byte order, checked): a 4096-byte header (magic, version, byte-order mark, file
// size, a stamp text naming what the file was built from, 16 free 64-bit values, up to 48 section
// entries {id, element size, offset, element count}, FNV-1a checksum of the header), then the
// sections, each starting on a 64-byte boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::section_file {

constexpr size_t kHeaderBytes = 4096;
constexpr size_t kMaxSections = 48;
constexpr size_t kMetaSlots = 16;
constexpr size_t kStampBytes = 64;  // stamp text, NUL-padded
constexpr size_t kAlign = 64;       // every section starts on this boundary

struct SectionEntry {
  uint32_t id;      // the format's own section number
  uint32_t elem;    // bytes per element
  uint64_t offset;  // from the start of the file
  uint64_t count;   // elements
};

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t byte_order;  // kByteOrder as the writer saw it
  uint64_t file_bytes;
  char stamp[kStampBytes];
  uint64_t meta[kMetaSlots];
  uint32_t n_sections;
  uint32_t reserved;
  SectionEntry sections[kMaxSections];
  uint64_t checksum;  // FNV-1a 64 of every byte before this field
};
static_assert(sizeof(Header) <= kHeaderBytes);

constexpr uint32_t kByteOrder = 0x01020304;

// Writes one file: sections in order, then the header. Not thread-safe.
class Writer {
 public:
  // A new temporary file in dir named "." + name + ".tmp-XXXXXX", held under an exclusive flock
  // while it is written (so remove_stale_temporaries leaves it alone). Throws std::system_error.
  Writer(const std::string& dir, const std::string& name, std::string_view magic, uint32_t version);
  ~Writer();  // removes the temporary file unless finish() kept it
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin(uint32_t id, uint32_t elem);  // opens a section; one at a time
  void append(const void* data, size_t bytes);
  void end();  // its element count is its bytes / elem
  template <class T>
  void put(uint32_t id, std::span<const T> values) {
    begin(id, sizeof(T));
    append(values.data(), values.size_bytes());
    end();
  }
  template <class T>
  void put(uint32_t id, const std::vector<T>& values) {
    put(id, std::span<const T>(values));
  }
  void set_meta(size_t slot, uint64_t value);

  // Writes the header with stamp and syncs the data. When keep is true the file is renamed over
  // dir/name and the folder synced; otherwise it is unlinked (still open). Returns the open
  // descriptor, which the caller owns (to map the file).
  int finish(const std::string& stamp, bool keep);

 private:
  void flush();
  std::string dir_, name_, tmp_path_;
  int fd_ = -1;
  bool finished_ = false;
  Header header_{};
  uint64_t offset_ = 0;         // bytes of the file so far (buffer included)
  std::vector<char> buf_;       // pending bytes, written when full
  bool open_section_ = false;
};

// One whole file mapped read-only, when its header is sound.
class Mapped {
 public:
  // The file at path (nullptr when it is missing or refused); the descriptor form maps an open
  // file and does not close fd.
  static std::shared_ptr<const Mapped> open(const std::string& path, std::string_view magic,
                                            uint32_t version);
  static std::shared_ptr<const Mapped> map_fd(int fd, std::string_view magic, uint32_t version);
  ~Mapped();
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  std::string stamp() const;
  uint64_t meta(size_t slot) const { return header().meta[slot]; }
  // The section's elements when it is present with elements of T's size and alignment.
  template <class T>
  std::optional<std::span<const T>> section(uint32_t id) const {
    const SectionEntry* e = find(id);
    if (!e || e->elem != sizeof(T) || e->offset % alignof(T) != 0) return std::nullopt;
    return std::span<const T>(reinterpret_cast<const T*>(base_ + e->offset), e->count);
  }

 private:
  Mapped(const char* base, size_t bytes) : base_(base), bytes_(bytes) {}
  const Header& header() const { return *reinterpret_cast<const Header*>(base_); }
  const SectionEntry* find(uint32_t id) const;
  const char* base_;
  size_t bytes_;
};

// The stamp of the file at path without mapping it ("" when it is missing or refused).
std::string read_stamp(const std::string& path, std::string_view magic, uint32_t version);

// Removes "." + name + ".tmp-*" files in dir that no writer holds (left by a killed process);
// returns how many.
int remove_stale_temporaries(const std::string& dir, const std::string& name);

}  // namespace vesk::section_file
