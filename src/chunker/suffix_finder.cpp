// Suffix array and first-occurrence search; see suffix_finder.h. The sort is SA-IS (Nong, Zhang
// and Chan, "Two efficient algorithms for linear time suffix array construction", 2009): sort the
// LMS substrings by one induced pass, name them, sort the string of names (recursively when two
// names agree), and induce the whole order from the sorted LMS suffixes by a second pass. The
// least start at or after a position among a range of ranks comes from a wavelet matrix of the
// starts (Claude, Navarro and Ordóñez, "The wavelet matrix", 2015): one step a level. Searches
// from growing positions need less: a tree of block minima that drops the starts below the
// position as it meets them, so the matrix is made only once a search starts further back.
#include "src/chunker/suffix_finder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace vesk::chunker {
namespace {

// Below this many symbols a comparison sort is simpler and as fast.
constexpr int32_t kPlainSort = 16;

template <class Sym>
void plain_sort(const Sym* s, int32_t n, int32_t* sa) {
  std::iota(sa, sa + n, 0);
  std::sort(sa, sa + n, [&](int32_t a, int32_t b) {
    return std::lexicographical_compare(s + a, s + n, s + b, s + n);
  });
}

// The suffix array of s[0, n), symbols in [0, upper], into sa[0, n), which also holds the names
// and the reduced string of the recursion: no other array of n entries. Suffix i is S-type when it
// is smaller than suffix i + 1 (the last one is L-type: the virtual end is smaller than any
// symbol); an LMS position is an S-type one after an L-type one.
template <class Sym>
void sa_is(const Sym* s, int32_t n, int32_t upper, int32_t* sa) {
  if (n < kPlainSort) return plain_sort(s, n, sa);
  auto sym = [&](int32_t i) { return static_cast<int32_t>(s[i]); };
  std::vector<bool> stype(n, false);
  for (int32_t i = n - 2; i >= 0; --i)
    stype[i] = sym(i) == sym(i + 1) ? stype[i + 1] : sym(i) < sym(i + 1);
  auto is_lms = [&](int32_t i) { return i > 0 && stype[i] && !stype[i - 1]; };

  std::vector<int32_t> count(size_t(upper) + 1, 0), bucket(size_t(upper) + 1);
  for (int32_t i = 0; i < n; ++i) ++count[sym(i)];
  auto starts = [&] {
    for (int32_t c = 0, sum = 0; c <= upper; ++c) bucket[c] = sum, sum += count[c];
  };
  auto ends = [&] {
    for (int32_t c = 0, sum = 0; c <= upper; ++c) sum += count[c], bucket[c] = sum;
  };

  // From the LMS suffixes at the ends of their buckets: the L-type suffixes left to right, then
  // the S-type ones right to left. An entry is kept complemented (~j) while the pass that reads it
  // next must not induce its predecessor, so the types are never looked up at random; the bucket
  // being filled is kept in hand, as consecutive entries mostly fill the same one.
  auto induce = [&] {
    starts();
    int32_t c1 = sym(n - 1);
    int32_t* b = sa + bucket[c1];
    *b++ = sym(n - 2) < c1 ? ~(n - 1) : n - 1;  // induced by the virtual end
    for (int32_t i = 0; i < n; ++i) {
      int32_t j = sa[i];
      sa[i] = ~j;
      if (j > 0) {
        --j;
        if (const int32_t c0 = sym(j); c0 != c1) {
          bucket[c1] = static_cast<int32_t>(b - sa);
          b = sa + bucket[c1 = c0];
        }
        *b++ = j > 0 && sym(j - 1) < c1 ? ~j : j;
      }
    }
    ends();
    c1 = 0;
    b = sa + bucket[0];
    for (int32_t i = n - 1; i >= 0; --i) {
      int32_t j = sa[i];
      if (j > 0) {
        --j;
        if (const int32_t c0 = sym(j); c0 != c1) {
          bucket[c1] = static_cast<int32_t>(b - sa);
          b = sa + bucket[c1 = c0];
        }
        *--b = j == 0 || sym(j - 1) > c1 ? ~j : j;
      } else {
        sa[i] = ~j;
      }
    }
  };

  // Sort the LMS substrings: the LMS suffixes in any order at their buckets' ends, then induce.
  std::fill(sa, sa + n, 0);
  ends();
  int32_t m = 0;
  for (int32_t i = n - 2; i > 0; --i) {
    if (is_lms(i)) sa[--bucket[sym(i)]] = i, ++m;
  }
  induce();
  if (m == 0) return;

  // The LMS suffixes now lie in the order of their LMS substrings: gather them in sa[0, m).
  for (int32_t i = 0, k = 0; i < n; ++i) {
    if (is_lms(sa[i])) sa[k++] = sa[i];
  }
  // Name them: equal LMS substrings (the same symbols up to and including the next LMS position)
  // get equal names. LMS positions are at least two apart, so position / 2 indexes sa[m, n).
  std::fill(sa + m, sa + n, -1);
  int32_t name = 0;
  for (int32_t k = 0; k < m; ++k) {
    if (k > 0) {
      const int32_t a = sa[k - 1], b = sa[k];
      bool same = false;
      for (int32_t d = 0;; ++d) {
        if (a + d == n || b + d == n || sym(a + d) != sym(b + d)) break;  // the end is unique
        const bool a_end = d > 0 && is_lms(a + d), b_end = d > 0 && is_lms(b + d);
        if (a_end || b_end) {
          same = a_end && b_end;
          break;
        }
      }
      if (!same) ++name;
    }
    sa[m + sa[k] / 2] = name;
  }
  // The names in text order at the end of sa: the reduced string, and its suffix array in
  // sa[0, m) (m <= n / 2, so the two do not meet).
  int32_t* reduced = sa + n;
  for (int32_t i = n - 1; i >= m; --i) {
    if (sa[i] >= 0) *--reduced = sa[i];
  }
  if (name + 1 == m) {  // names all differ: their order is the order
    for (int32_t k = 0; k < m; ++k) sa[reduced[k]] = k;
  } else {
    sa_is(reduced, m, name, sa);
  }
  // The LMS positions in text order where the reduced string was, then the sorted LMS suffixes
  // at their buckets' ends (the k-th smallest lands at k or later), and the final induce.
  int32_t* lms = sa + n - m;
  for (int32_t i = 1, k = 0; i < n; ++i) {
    if (is_lms(i)) lms[k++] = i;
  }
  for (int32_t k = 0; k < m; ++k) sa[k] = lms[sa[k]];
  std::fill(sa + m, sa + n, 0);
  ends();
  for (int32_t k = m - 1; k >= 0; --k) {
    const int32_t j = sa[k];
    sa[k] = 0;
    sa[--bucket[sym(j)]] = j;
  }
  induce();
}

// Length of the common prefix of a[0, n) and b[0, n), eight bytes at a time where the first byte
// in memory is the lowest of a word.
template <class Ch>
size_t common_units(const Ch* a, const Ch* b, size_t n) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr size_t kPer = 8 / sizeof(Ch);
    for (; i + kPer <= n; i += kPer) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8 / sizeof(Ch);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

template <class Ch>
std::vector<uint32_t> suffix_array(std::basic_string_view<Ch> s) {
  // the sort's entries are 31-bit: a longer text would wrap them round
  if (s.size() > kMaxSuffixes) throw std::length_error("text too long for a suffix array");
  std::vector<uint32_t> sa(s.size());
  int32_t upper = 0;
  for (Ch c : s) upper = std::max(upper, static_cast<int32_t>(c));
  // signed and unsigned ints may alias; entries below 2^31 read the same either way
  sa_is(s.data(), static_cast<int32_t>(s.size()), upper, reinterpret_cast<int32_t*>(sa.data()));
  return sa;
}

template <class Ch>
SuffixFinder<Ch>::SuffixFinder(std::basic_string_view<Ch> text, size_t begin)
    : text_(text), begin_(begin) {
  sa_ = suffix_array(text.substr(begin));  // substr checks `begin`
  searched_ += sa_.size();
  rebuild();
}

template <class Ch>
void SuffixFinder<Ch>::refresh(size_t block) {
  uint32_t least = kNone;
  const size_t end = std::min(sa_.size(), (block + 1) * kBlock);
  for (size_t i = block * kBlock; i < end; ++i) {
    if (sa_[i] >= floor_) least = std::min(least, sa_[i]);
  }
  tree_[leaves_ + block] = least;
  searched_ += kBlock;
}

template <class Ch>
void SuffixFinder<Ch>::rebuild() {
  const size_t blocks = (sa_.size() + kBlock - 1) / kBlock;
  leaves_ = std::bit_ceil(std::max<size_t>(1, blocks));
  tree_.assign(2 * leaves_, kNone);
  for (size_t b = 0; b < blocks; ++b) refresh(b);
  for (size_t k = leaves_; k-- > 1;) tree_[k] = std::min(tree_[2 * k], tree_[2 * k + 1]);
}

// The least start >= floor_ in blocks [lo, hi) under `node`, which covers [node_begin, node_end).
// A node whose value is below floor_ was made before floor_ rose: it is looked into and its leaves
// below floor_ made again. Each such leaf loses a start for good, so the remakes add up to at most
// the starts and the blocks.
template <class Ch>
uint32_t SuffixFinder<Ch>::least(size_t node, size_t node_begin, size_t node_end, size_t lo,
                                 size_t hi) {
  if (hi <= node_begin || node_end <= lo) return kNone;
  ++searched_;
  const bool inside = lo <= node_begin && node_end <= hi;
  if (inside && tree_[node] >= floor_) return tree_[node];
  if (node >= leaves_) {
    refresh(node - leaves_);
    return tree_[node];
  }
  const size_t mid = node_begin + (node_end - node_begin) / 2;
  const uint32_t found = std::min(least(2 * node, node_begin, mid, lo, hi),
                                  least(2 * node + 1, mid, node_end, lo, hi));
  tree_[node] = std::min(tree_[2 * node], tree_[2 * node + 1]);
  return found;
}

// The least start >= floor_ among the ranks [lo, hi): the entries of the blocks they cut, and the
// tree for the blocks they hold whole.
template <class Ch>
uint32_t SuffixFinder<Ch>::least_in_tree(size_t lo, size_t hi) {
  uint32_t found = kNone;
  auto scan = [&](size_t a, size_t b) {
    for (size_t i = a; i < b; ++i) {
      if (sa_[i] >= floor_) found = std::min(found, sa_[i]);
    }
    searched_ += b - a;
  };
  const size_t first_block = (lo + kBlock - 1) / kBlock, end_block = hi / kBlock;
  if (first_block >= end_block) {
    scan(lo, hi);
  } else {
    scan(lo, first_block * kBlock);
    scan(end_block * kBlock, hi);
    found = std::min(found, least(1, 0, leaves_, first_block, end_block));
  }
  return found;
}

// Level k holds bit (levels - 1 - k) of each start. The starts in each level's order: the sort by
// bits goes level by level, stable, as radix sorts do, in one pass a level. The bits are random,
// so rather than choose by a branch, each start is written both where it goes if its bit is 0
// (the zeros from the front) and where it goes if it is 1 (the ones from the back, turned round
// at the end); the slot a start does not belong to is written again by a later one, or, the last
// time, by the same start both ways.
template <class Ch>
void SuffixFinder<Ch>::build_levels() {
  const size_t n = sa_.size();
  const uint32_t largest = n ? static_cast<uint32_t>(n - 1) : 0;
  levels_.resize(static_cast<size_t>(std::bit_width(largest)));
  std::vector<uint32_t> order(sa_), next(n);
  const size_t words = n / 64 + 1, groups = words / kGroupWords + 1;
  for (size_t k = 0; k < levels_.size(); ++k) {
    const unsigned shift = static_cast<unsigned>(levels_.size() - 1 - k);
    Level& level = levels_[k];
    level.bits.assign(words, 0);
    level.ones.resize(groups);
    size_t zeros = 0, ones = 0;
    for (size_t w = 0; w < words; ++w) {
      if (w % kGroupWords == 0) level.ones[w / kGroupWords] = static_cast<uint32_t>(ones);
      uint64_t word = 0;
      for (size_t i = w * 64, end = std::min(n, i + 64); i < end; ++i) {
        const uint32_t start = order[i];
        const size_t bit = (start >> shift) & 1;
        word |= static_cast<uint64_t>(bit) << (i % 64);
        next[zeros] = start;
        next[n - 1 - ones] = start;
        zeros += bit ^ 1;
        ones += bit;
      }
      level.bits[w] = word;
    }
    if (words % kGroupWords == 0) level.ones[words / kGroupWords] = static_cast<uint32_t>(ones);
    level.zeros = zeros;
    std::reverse(next.begin() + static_cast<ptrdiff_t>(zeros), next.end());
    order.swap(next);
  }
  searched_ += n * levels_.size();
}

template <class Ch>
size_t SuffixFinder<Ch>::Level::zeros_before(size_t i) const {
  const size_t word = i / 64, group = word / kGroupWords;
  size_t ones = this->ones[group];
  for (size_t w = group * kGroupWords; w < word; ++w)
    ones += static_cast<size_t>(std::popcount(bits[w]));
  if (i % 64) ones += static_cast<size_t>(std::popcount(bits[word] << (64 - i % 64)));
  return i - ones;
}

// The least start >= f among the ranks [lo, hi), or kNone. Down the levels along f's bits, the
// range keeping the entries whose bits so far are f's; where f has a 0 and the range holds entries
// with a 1, those are all above f: the deepest such place holds the least of them, taken by
// following 0s wherever the range keeps any, should no entry equal f.
template <class Ch>
uint32_t SuffixFinder<Ch>::least_from(size_t lo, size_t hi, uint32_t f) {
  const size_t depth = levels_.size();
  if (lo >= hi || (depth < 32 && (f >> depth) != 0)) return kNone;
  bool any_above = false;  // the deepest place with entries above f: its level, range and bits
  size_t above = 0, above_lo = 0, above_hi = 0;
  uint32_t prefix = 0, above_prefix = 0;
  for (size_t k = 0; k < depth && lo < hi; ++k) {
    const Level& level = levels_[k];
    const uint32_t bit = uint32_t{1} << (depth - 1 - k);
    const size_t zero_lo = level.zeros_before(lo), zero_hi = level.zeros_before(hi);
    const size_t one_lo = level.zeros + lo - zero_lo, one_hi = level.zeros + hi - zero_hi;
    if (f & bit) {
      lo = one_lo, hi = one_hi, prefix |= bit;
    } else {
      if (one_lo < one_hi) {
        any_above = true;
        above = k + 1, above_lo = one_lo, above_hi = one_hi, above_prefix = prefix | bit;
      }
      lo = zero_lo, hi = zero_hi;
    }
  }
  searched_ += depth;
  if (lo < hi) return prefix;  // f itself
  if (!any_above) return kNone;
  lo = above_lo, hi = above_hi, prefix = above_prefix;
  for (size_t k = above; k < depth; ++k) {
    const Level& level = levels_[k];
    const size_t zero_lo = level.zeros_before(lo), zero_hi = level.zeros_before(hi);
    if (zero_lo < zero_hi) {
      lo = zero_lo, hi = zero_hi;
    } else {
      lo = level.zeros + lo - zero_lo, hi = level.zeros + hi - zero_hi;
      prefix |= uint32_t{1} << (depth - 1 - k);
    }
  }
  searched_ += depth;
  return prefix;
}

// The common prefix of needle and the suffix of rank `rank`, its first `known` units known equal.
template <class Ch>
size_t SuffixFinder<Ch>::extend(size_t rank, std::basic_string_view<Ch> needle, size_t known) {
  const size_t at = begin_ + sa_[rank];
  const size_t most = std::min(needle.size(), text_.size() - at);
  const size_t common =
      known + common_units(text_.data() + at + known, needle.data() + known, most - known);
  searched_ += common - known + 1;
  return common;
}

// Whether the suffix of rank `rank`, cut to the needle's length, is below the needle, given the
// length of their common prefix.
template <class Ch>
bool SuffixFinder<Ch>::before(size_t rank, std::basic_string_view<Ch> needle, size_t common) const {
  if (common == needle.size()) return false;
  const size_t at = begin_ + sa_[rank] + common;
  return at == text_.size() || text_[at] < needle[common];
}

template <class Ch>
long SuffixFinder<Ch>::find(std::basic_string_view<Ch> needle, size_t from) {
  assert(from >= begin_);
  if (from > text_.size()) return -1;
  if (needle.empty()) return static_cast<long>(from);
  if (needle.size() > text_.size() - from) return -1;
  // The ranks [lo, hi) of the suffixes that begin with the needle, by two binary searches. A
  // suffix between two others shares with the needle at least the lesser of what those two share,
  // so each comparison starts there.
  auto bound = [&](size_t lo, bool past_equal) {
    size_t hi = sa_.size(), lo_common = 0, hi_common = 0;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const size_t common = extend(mid, needle, std::min(lo_common, hi_common));
      if (before(mid, needle, common) || (past_equal && common == needle.size())) {
        lo = mid + 1;
        lo_common = common;
      } else {
        hi = mid;
        hi_common = common;
      }
    }
    return lo;
  };
  const size_t lo = bound(0, false), hi = bound(lo, true);
  if (lo == hi) return -1;

  const uint32_t f = static_cast<uint32_t>(from - begin_);
  if (f < floor_ && levels_.empty()) {  // the tree dropped starts this search needs
    build_levels();
    tree_ = {};
  }
  if (!levels_.empty()) {
    const uint32_t found = least_from(lo, hi, f);
    return found == kNone ? -1 : static_cast<long>(begin_ + found);
  }
  floor_ = f;
  const uint32_t found = least_in_tree(lo, hi);
  return found == kNone ? -1 : static_cast<long>(begin_ + found);
}

#define VESK_SUFFIX_INSTANTIATE(Ch)                                              \
  template std::vector<uint32_t> suffix_array(std::basic_string_view<Ch>);       \
  template class SuffixFinder<Ch>;
VESK_SUFFIX_INSTANTIATE(char8_t)
VESK_SUFFIX_INSTANTIATE(char16_t)
VESK_SUFFIX_INSTANTIATE(char32_t)
#undef VESK_SUFFIX_INSTANTIATE

}  // namespace vesk::chunker
