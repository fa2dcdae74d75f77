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
#include <vector>

namespace vesk::aux {

// Token lists of many rows in one flat table: row r is tokens[offsets[r], offsets[r + 1]). The
// views point into storage the filler keeps alive for the table's life.
struct TokenTable {
  std::vector<std::string_view> tokens;
  std::vector<size_t> offsets{0};

  size_t rows() const { return offsets.size() - 1; }
  std::span<const std::string_view> row(size_t r) const {
    return {tokens.data() + offsets[r], offsets[r + 1] - offsets[r]};
  }
  void end_row() { offsets.push_back(tokens.size()); }
};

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
