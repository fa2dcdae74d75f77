// What the auxiliary ranking indexes (_wave, _spatial, _wormhole) take from their callers: token
// lists by corpus row, a caller's IDF table looked up when a term is needed, and the checks every
// caller-given row goes through. The bindings fill these from Python objects; GoogleTest from fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk::aux {

// Token lists of many rows: each distinct token once in `words`, every row's tokens as ids into it,
// kept in segments of consecutive rows (a filler that cuts rows on several threads hands over each
// thread's ids as they are, without copying them into one array). The views point into storage the
// filler keeps alive for the table's life. A maker that holds its tokens in C++ (the lexical
// engine's snapshot) hands its table to other modules in a capsule of this name holding a
// `std::shared_ptr<const TokenTable>`, so no Python object per token or row is made.
class TokenTable {
 public:
  std::vector<std::string_view> words;

  size_t rows() const { return refs_.size(); }
  std::span<const uint32_t> row(size_t r) const {
    const Ref& x = refs_[r];
    return {segments_[x.seg].data() + x.off, x.len};
  }
  // Filling row by row: the ids of the row being filled, then end_row().
  void push(uint32_t id) {
    if (segments_.empty()) segments_.emplace_back();
    segments_.back().push_back(id);
  }
  void end_row() {
    if (segments_.empty()) segments_.emplace_back();
    const size_t end = segments_.back().size();
    refs_.push_back({row_start_, end - row_start_, static_cast<uint32_t>(segments_.size() - 1)});
    row_start_ = end;
  }
  // Rows cut elsewhere: `ids` holds them one after another, `ends[i]` is where row i ends.
  void append_rows(std::vector<uint32_t>&& ids, std::span<const size_t> ends) {
    segments_.push_back(std::move(ids));
    size_t start = 0;
    for (size_t end : ends) {
      refs_.push_back({start, end - start, static_cast<uint32_t>(segments_.size() - 1)});
      start = end;
    }
    row_start_ = segments_.back().size();
  }

 private:
  struct Ref {
    size_t off, len;
    uint32_t seg;
  };
  std::vector<std::vector<uint32_t>> segments_;
  std::vector<Ref> refs_;
  size_t row_start_ = 0;  // where the row being filled starts in the last segment
};
inline constexpr char kTokenTableCapsule[] = "vesk_retrieval.TokenTable";

// A caller's term -> IDF map, read at the moment a term is needed (a Python mapping in the module).
class IdfLookup {
 public:
  virtual ~IdfLookup() = default;
  virtual std::optional<double> find(std::string_view term) = 0;
  double get(std::string_view term, double absent) {
    std::optional<double> v = find(term);
    return v ? *v : absent;
  }
};

// An IDF table held in C++ (tests and C++ callers).
class MapIdf : public IdfLookup {
 public:
  std::map<std::string, double, std::less<>> values;
  std::optional<double> find(std::string_view term) override {
    auto it = values.find(term);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Each distinct token once, in first-occurrence order.
inline std::vector<std::string_view> distinct(std::span<const std::string_view> tokens) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  for (std::string_view t : tokens)
    if (seen.insert(t).second) out.push_back(t);
  return out;
}

// Rows come from callers: a negative row or one at or past n is refused before anything is read
// (a negative index would otherwise read from the end, a large one past a buffer).
inline void check_row(int64_t row, size_t n, const char* what) {
  if (row < 0 || static_cast<uint64_t>(row) >= n)
    throw std::out_of_range(std::string(what) + ": row " + std::to_string(row) +
                            " is out of range for " + std::to_string(n) + " rows");
}

inline void check_rows(std::span<const int64_t> rows, size_t n, const char* what) {
  for (int64_t r : rows) check_row(r, n, what);
}

}  // namespace vesk::aux
