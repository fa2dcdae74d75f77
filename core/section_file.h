// Files of typed sections behind one fixed header, for indexes kept beside the corpus database:
// written once through a temporary file that is synced and renamed into place, read back by mapping
// the whole file. A file whose header is not this format's, whose size or header checksum is off,
// whose sections leave the file, or any of whose bytes differs from what was written is refused
// whole (nullptr), so a torn, truncated, damaged or foreign file is never read. The lexical engine
// and the retrieval engine keep their saved builds this way.
//
// Layout (native byte order, checked): a 4096-byte header (magic, version, byte-order mark, file
// size, a stamp text naming what the file was built from, 16 free 64-bit values, the section count
// and this layout's number, up to 48 section entries {id, element size, offset, element count,
// checksum}, FNV-1a checksum of the header), then the sections in the order written, each starting
// on the first 64-byte boundary after the one before; the rest of the header and the padding are
// zero, so every byte of the file is checked. A section's checksum is the XXH64, seeded with its
// size in bytes, of the XXH64s of its 1 MiB blocks (the last one shorter): the blocks of a whole
// file are checked on all the CPUs the process may use when it is opened, and a writer hashes what
// it streams as it comes. Files of layout 0 (no section checksums) are refused like foreign ones:
// they are caches, built again from the table.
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
constexpr size_t kBlockBytes = size_t{1} << 20;  // a section's bytes are hashed in blocks of this
constexpr uint32_t kLayout = 1;     // this header's own layout, whatever the format's version

struct SectionEntry {
  uint32_t id;      // the format's own section number
  uint32_t elem;    // bytes per element
  uint64_t offset;  // from the start of the file
  uint64_t count;   // elements
  uint64_t checksum;  // of its bytes: section_checksum
};

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t byte_order;  // kByteOrder as the writer saw it
  uint64_t file_bytes;
  char stamp[kStampBytes];
  uint64_t meta[kMetaSlots];
  uint32_t n_sections;
  uint32_t layout;  // kLayout (0 in files written before sections had checksums)
  SectionEntry sections[kMaxSections];
  uint64_t checksum;  // FNV-1a 64 of every byte before this field
};
static_assert(sizeof(Header) <= kHeaderBytes);

constexpr uint32_t kByteOrder = 0x01020304;

// XXH64, fed in pieces of any size.
class Xxh64 {
 public:
  explicit Xxh64(uint64_t seed = 0);
  void update(const void* data, size_t bytes);
  uint64_t digest() const;

 private:
  void stripe(const unsigned char* p);
  uint64_t acc_[4];
  uint64_t seed_;
  uint64_t total_ = 0;         // bytes so far
  unsigned char held_[32];     // the part of a 32-byte stripe not yet consumed
  size_t n_held_ = 0;
};

// A section's checksum (see the layout above), fed in pieces of any size; the whole blocks of a
// large piece are hashed in parallel.
class SectionHash {
 public:
  void update(const void* data, size_t bytes);
  uint64_t digest() const;

 private:
  uint64_t bytes_ = 0;
  std::vector<uint64_t> blocks_;  // the hashes of the whole blocks so far
  Xxh64 block_;                   // the block being filled
  size_t in_block_ = 0;           // its bytes so far
};

uint64_t section_checksum(const void* data, size_t bytes);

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
  SectionHash hash_;            // of the open section
  uint64_t offset_ = 0;         // bytes of the file so far (buffer included)
  std::vector<char> buf_;       // pending bytes, written when full
  bool open_section_ = false;
};

// What map_fd checks of a file: every byte, or (for the file a Writer has just finished, whose
// sections are the bytes it was handed) its header only.
enum class Check { kWhole, kJustWritten };

// One whole file mapped read-only, when it is sound: the header and every section's checksum are
// checked before the mapping is handed out, so no reader sees a byte that was not written.
class Mapped {
 public:
  // The file at path (nullptr when it is missing or refused); the descriptor form maps an open
  // file and does not close fd.
  static std::shared_ptr<const Mapped> open(const std::string& path, std::string_view magic,
                                            uint32_t version);
  static std::shared_ptr<const Mapped> map_fd(int fd, std::string_view magic, uint32_t version,
                                              Check check = Check::kWhole);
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

// The stamp of the file at path without mapping it ("" when it is missing or its header is
// refused; its sections are not read).
std::string read_stamp(const std::string& path, std::string_view magic, uint32_t version);

// Removes "." + name + ".tmp-*" files in dir that no writer holds (left by a killed process);
// returns how many.
int remove_stale_temporaries(const std::string& dir, const std::string& name);

}  // namespace vesk::section_file
