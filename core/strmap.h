// A compact open-addressing map from byte strings to 32-bit values, for hot paths that look up
// millions of short words (the lexical engine's vocabularies). Keys live in one arena, so a lookup
// by string_view allocates nothing; insertion order is kept (ids are dense, 0..size()-1 when the
// caller stores the insertion index as the value).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline uint64_t hash_bytes(std::string_view s) {
  // 64-bit multiply-mix over 8-byte words (after wyhash); short keys are the common case.
  const uint64_t m = 0x9E3779B97F4A7C15ULL;
  uint64_t h = 0xA0761D6478BD642FULL ^ (s.size() * m);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * m;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * m;
    h ^= h >> 32;
  }
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

class StrMap {
 public:
  static constexpr uint32_t kMissing = 0xFFFFFFFFu;

  StrMap() { rehash(16); }

  size_t size() const { return keys_.size(); }

  uint32_t find(std::string_view key) const { return find_h(key, hash_bytes(key)); }

  uint32_t find_h(std::string_view key, uint64_t h) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.key == kEmpty) return kMissing;
      if (s.hash == h && key_of(s.key) == key) return s.value;
    }
  }

  // Returns the existing value, or inserts value and returns it (inserted set accordingly).
  uint32_t insert(std::string_view key, uint32_t value, bool* inserted = nullptr) {
    return insert_h(key, hash_bytes(key), value, inserted);
  }

  uint32_t insert_h(std::string_view key, uint64_t h, uint32_t value, bool* inserted = nullptr) {
    if ((keys_.size() + 1) * 10 > slots_.size() * 7) rehash(slots_.size() * 2);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.key == kEmpty) {
        s.key = static_cast<uint32_t>(keys_.size());
        s.hash = h;
        s.value = value;
        keys_.push_back({arena_.size(), key.size()});
        arena_.append(key);
        if (inserted) *inserted = true;
        return value;
      }
      if (s.hash == h && key_of(s.key) == key) {
        if (inserted) *inserted = false;
        return s.value;
      }
    }
  }

  // The i-th inserted key.
  std::string_view key_of(uint32_t i) const {
    return std::string_view(arena_.data() + keys_[i].off, keys_[i].len);
  }

  void clear() {
    keys_.clear();
    arena_.clear();
    slots_.assign(16, Slot{});
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    uint64_t hash = 0;
    uint32_t key = kEmpty;  // index into keys_
    uint32_t value = 0;
  };
  struct KeyRef {
    size_t off;
    size_t len;
  };

  void rehash(size_t capacity) {
    std::vector<Slot> fresh(capacity);
    size_t mask = capacity - 1;
    for (const Slot& s : slots_) {
      if (s.key == kEmpty) continue;
      size_t i = s.hash & mask;
      while (fresh[i].key != kEmpty) i = (i + 1) & mask;
      fresh[i] = s;
    }
    slots_.swap(fresh);
  }

  std::vector<Slot> slots_;
  std::vector<KeyRef> keys_;
  std::string arena_;
};

}  // namespace vesk
