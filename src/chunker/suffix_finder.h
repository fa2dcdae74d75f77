// First occurrences through a suffix array: str.find(needle, from) over one text in work bounded
// by the needle's length times the log of the text, whatever the text's shape and wherever the
// search starts. The chunker's searches that can go far past where their needle is expected
// (sentence pieces of a long paragraph, a chunk's carried words) fall back on it when their own
// indexes and scans have cost more than a few passes over the text (pieces alike but for one
// word, carried words whose inner words are everywhere, needles not in the text).
// Texts are in one of Python's three str widths, as in chunker.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::chunker {

// The most code units a suffix array is made of: entries carry a mark in their top bit while
// they are sorted. A longer text is refused (std::length_error) before any of it is read.
constexpr size_t kMaxSuffixes = 0x7FFFFFFF;

// The suffix array of s (at most kMaxSuffixes code units): the starts of its suffixes in
// ascending order, a suffix that begins another one first. Induced sorting (SA-IS): linear time,
// and beside the four bytes a code unit of the result, a bit a code unit and the buckets.
template <class Ch>
std::vector<uint32_t> suffix_array(std::basic_string_view<Ch> s);

template <class Ch>
class SuffixFinder {
 public:
  // The suffixes of text from `begin` on, at most kMaxSuffixes (std::length_error for more, or
  // std::out_of_range for a `begin` past the text); the caller keeps the text alive.
  SuffixFinder(std::basic_string_view<Ch> text, size_t begin);
  // The first offset >= from where needle starts, or -1, as str.find; from >= begin, in any
  // order. The needle's suffixes are found by binary search, then the least start >= from among
  // them. While searches start at growing positions, a tree of block minima gives it, dropping
  // the starts below the position as it meets them (the sentence pieces of a paragraph, searched
  // from its start, ask so); the first search from an earlier position builds a wavelet matrix
  // of the starts instead, which gives it from any position in one step a level (a chunk's
  // carried words may be found far on, the next one's nowhere, searched from well before).
  long find(std::basic_string_view<Ch> needle, size_t from);
  // Code units gone over: the sort, the comparisons of the binary searches, the minima's entries,
  // the matrix's levels.
  size_t searched() const { return searched_; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  static constexpr size_t kBlock = 32;  // suffix array entries under one leaf of the tree

  // One level of the wavelet matrix of the suffix starts: a bit an entry, the entries in the order
  // this level holds them; the entries whose bit is 0 come first in the next level, each group in
  // the order it has here.
  struct Level {
    std::vector<uint64_t> bits;  // bit i: entry i's bit of this level
    std::vector<uint32_t> ones;  // ones in the groups of kGroupWords words before each group
    size_t zeros = 0;            // entries whose bit is 0
    size_t zeros_before(size_t i) const;
  };
  static constexpr size_t kGroupWords = 4;  // words of bits under one count of ones

  size_t extend(size_t rank, std::basic_string_view<Ch> needle, size_t known);
  bool before(size_t rank, std::basic_string_view<Ch> needle, size_t common) const;
  void refresh(size_t block);
  void rebuild();
  uint32_t least(size_t node, size_t node_begin, size_t node_end, size_t lo, size_t hi);
  uint32_t least_in_tree(size_t lo, size_t hi);
  void build_levels();
  uint32_t least_from(size_t lo, size_t hi, uint32_t f);

  std::basic_string_view<Ch> text_;
  size_t begin_;
  size_t searched_ = 0;
  std::vector<uint32_t> sa_;    // suffix starts relative to begin_, in ascending order of suffix
  size_t leaves_ = 1;           // leaves of the tree: the blocks, rounded up to a power of two
  std::vector<uint32_t> tree_;  // node k's least start >= floor_ below it when last looked at
  uint32_t floor_ = 0;          // the largest `from` (relative) so far
  std::vector<Level> levels_;   // the starts' bits, the highest first; once made, the tree goes
};

}  // namespace vesk::chunker
