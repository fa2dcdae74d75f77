// Paragraph chunker; see chunker.h. Paragraphs ("\n\s*\n"), sentences ("(?<=[.!?])\s+"), context
// lines ("\[Context:[^\]]*\]") and names ("\b[A-Z][a-z]{2,}\b" and runs of them joined by
// whitespace) are matched by hand with the interpreter's whitespace and word classes; the
// randomized test checks every result against Python's re and str. Locating a chunk's first text
// repeats str.find exactly; a text that is not in the input is ruled out by a q-gram filter, and
// the sentence pieces of a long paragraph are looked up among the text's own sentences. Searches
// that can go far past where their text is expected turn to a suffix array once they have cost a
// few passes over the text.
//
// The scans that touch every character (word counts, line feeds, capitals, blanks, substring
// candidates) look at 16 bytes at a time with SSE2, which every x86-64 has; elsewhere the same
// functions run their one-by-one loops, which give the same answers.
#include "src/chunker/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cwchar>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/text.h"

#if defined(__SSE2__) && !defined(VESK_CHUNKER_SCALAR)  // the define: to test the scalar loops
#include <emmintrin.h>
#define VESK_CHUNKER_SSE2 1
#endif

namespace vesk::chunker {
namespace {

template <class Ch>
using View = std::basic_string_view<Ch>;
template <class Ch>
using Str = std::basic_string<Ch>;

// ASCII first: these run on every character of the text.
constexpr bool kAsciiSpace[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
    1};  // tab to carriage return, 0x1c to 0x1f, and the blank
inline bool is_space(char32_t c) { return c < 0x80 ? kAsciiSpace[c] : text::is_space(c); }
inline bool is_word(char32_t c) {
  return c < 0x80 ? (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z') || c == '_'
                  : text::is_word(c);
}
inline bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }

// ---- 16-byte blocks ----

template <class Ch>
constexpr size_t kLanes = 16 / sizeof(Ch);  // code units in one block
// The lowest whitespace character above U+00FF; below it whitespace is a fixed set of six ranges.
constexpr char32_t kFirstHighSpace = 0x1680;

#ifdef VESK_CHUNKER_SSE2
template <class Ch>
__m128i load(const Ch* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
template <class Ch>
__m128i splat(char32_t c) {
  if constexpr (sizeof(Ch) == 1) return _mm_set1_epi8(static_cast<char>(c));
  else if constexpr (sizeof(Ch) == 2) return _mm_set1_epi16(static_cast<short>(c));
  else return _mm_set1_epi32(static_cast<int>(c));
}
template <class Ch>
__m128i lanes_equal(__m128i a, __m128i b) {
  if constexpr (sizeof(Ch) == 1) return _mm_cmpeq_epi8(a, b);
  else if constexpr (sizeof(Ch) == 2) return _mm_cmpeq_epi16(a, b);
  else return _mm_cmpeq_epi32(a, b);
}
// Lanes with lo <= x <= hi (unsigned): x - lo wraps below lo, then one unsigned comparison.
template <class Ch>
__m128i lanes_in(__m128i x, char32_t lo, char32_t hi) {
  if constexpr (sizeof(Ch) == 1) {
    const __m128i t = _mm_sub_epi8(x, splat<Ch>(lo));
    return _mm_cmpeq_epi8(_mm_subs_epu8(t, splat<Ch>(hi - lo)), _mm_setzero_si128());
  } else if constexpr (sizeof(Ch) == 2) {
    const __m128i t = _mm_sub_epi16(x, splat<Ch>(lo));
    return _mm_cmpeq_epi16(_mm_subs_epu16(t, splat<Ch>(hi - lo)), _mm_setzero_si128());
  } else {  // no unsigned 32-bit comparison in SSE2: flip the sign bits and compare signed
    const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i t = _mm_xor_si128(_mm_sub_epi32(x, splat<Ch>(lo)), bias);
    const __m128i bound = _mm_xor_si128(splat<Ch>(hi - lo), bias);
    return _mm_xor_si128(_mm_cmpgt_epi32(t, bound), _mm_set1_epi32(-1));
  }
}
// Bits set in a lane mask (at most 16 bits); std::popcount is a library call without -mpopcnt.
inline unsigned count_lanes(unsigned x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}
// One bit per lane of a comparison result, lane 0 in bit 0.
template <class Ch>
unsigned lane_bits(__m128i m) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (sizeof(Ch) == 2) m = _mm_packs_epi16(m, zero);
  if constexpr (sizeof(Ch) == 4) m = _mm_packs_epi16(_mm_packs_epi32(m, zero), zero);
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
// Whitespace lanes of the block at p; false when a lane may be whitespace above U+00FF, which
// the caller then classifies one by one.
template <class Ch>
bool space_lanes(const Ch* p, unsigned& bits) {
  const __m128i x = load(p);
  if constexpr (sizeof(Ch) > 1) {
    if (lane_bits<Ch>(lanes_in<Ch>(x, kFirstHighSpace, sizeof(Ch) == 2 ? 0xFFFF : 0xFFFFFFFF)))
      return false;
  }
  const __m128i low = _mm_or_si128(lanes_in<Ch>(x, 0x09, 0x0D), lanes_in<Ch>(x, 0x1C, 0x20));
  const __m128i latin = _mm_or_si128(lanes_equal<Ch>(x, splat<Ch>(0x85)),
                                     lanes_equal<Ch>(x, splat<Ch>(0xA0)));
  bits = lane_bits<Ch>(_mm_or_si128(low, latin));
  return true;
}
#endif

// First i >= from with lo <= s[i] <= hi, or s.size().
template <class Ch>
size_t next_in(View<Ch> s, size_t from, char32_t lo, char32_t hi) {
  size_t i = from;
#ifdef VESK_CHUNKER_SSE2
  for (; i + kLanes<Ch> <= s.size(); i += kLanes<Ch>) {
    if (unsigned bits = lane_bits<Ch>(lanes_in<Ch>(load(s.data() + i), lo, hi)))
      return i + static_cast<size_t>(std::countr_zero(bits));
  }
#endif
  for (; i < s.size(); ++i) {
    if (static_cast<char32_t>(s[i]) - lo <= hi - lo) return i;
  }
  return s.size();
}

// First i >= from where s[i] ends a sentence (".", "!" or "?"), or s.size().
template <class Ch>
size_t next_stop(View<Ch> s, size_t from) {
  size_t i = from;
#ifdef VESK_CHUNKER_SSE2
  for (; i + kLanes<Ch> <= s.size(); i += kLanes<Ch>) {
    const __m128i x = load(s.data() + i);
    const __m128i hit = _mm_or_si128(lanes_equal<Ch>(x, splat<Ch>('.')),
                                     _mm_or_si128(lanes_equal<Ch>(x, splat<Ch>('!')),
                                                  lanes_equal<Ch>(x, splat<Ch>('?'))));
    if (unsigned bits = lane_bits<Ch>(hit)) return i + static_cast<size_t>(std::countr_zero(bits));
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == Ch('.') || s[i] == Ch('!') || s[i] == Ch('?')) return i;
  }
  return s.size();
}

// First i >= from with s[i] == c, or npos: memchr and wmemchr are vectorised.
static_assert(sizeof(wchar_t) == sizeof(char32_t));
template <class Ch>
size_t find_unit(View<Ch> s, size_t from, Ch c) {
  if (from >= s.size()) return View<Ch>::npos;
  const Ch* hit;
  if constexpr (sizeof(Ch) == 1) {
    hit = static_cast<const Ch*>(std::memchr(s.data() + from, static_cast<int>(c), s.size() - from));
  } else if constexpr (sizeof(Ch) == 4) {
    hit = reinterpret_cast<const Ch*>(std::wmemchr(reinterpret_cast<const wchar_t*>(s.data()) + from,
                                                   static_cast<wchar_t>(c), s.size() - from));
  } else {
    const size_t i = next_in(s, from, c, c);
    hit = i < s.size() ? s.data() + i : nullptr;
  }
  return hit ? static_cast<size_t>(hit - s.data()) : View<Ch>::npos;
}

template <class Ch>
size_t next_line_feed(View<Ch> s, size_t i) {
  return find_unit(s, i, Ch('\n'));
}

// Length of the common prefix of a[0, n) and b[0, n).
template <class Ch>
size_t common_prefix(const Ch* a, const Ch* b, size_t n) {
  size_t i = 0;
#ifdef VESK_CHUNKER_SSE2
  for (; i + kLanes<Ch> <= n; i += kLanes<Ch>) {
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(a + i), load(b + i))));
    if (same != 0xFFFF) return i + static_cast<size_t>(std::countr_one(same)) / sizeof(Ch);
  }
#endif
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Knuth-Morris-Pratt: linear in the text whatever the needle; the fallback of find_text when the
// candidate checks have cost too much.
template <class Ch>
size_t kmp_find(View<Ch> hay, View<Ch> needle, size_t from) {
  const size_t m = needle.size();
  std::vector<size_t> border(m, 0);  // border[k]: longest proper border of needle[0, k]
  for (size_t k = 1, b = 0; k < m; ++k) {
    while (b && needle[k] != needle[b]) b = border[b - 1];
    if (needle[k] == needle[b]) ++b;
    border[k] = b;
  }
  for (size_t i = from, q = 0; i < hay.size(); ++i) {
    while (q && hay[i] != needle[q]) q = border[q - 1];
    if (hay[i] == needle[q] && ++q == m) return i + 1 - m;
  }
  return View<Ch>::npos;
}

// Candidates are the offsets whose first and last units match the needle's (a block of them at a
// time); each is then compared whole. Comparisons that fail are charged; once they exceed a
// multiple of the distance scanned plus the needle's length, the rest of the search is KMP, so no
// text makes the search quadratic.
template <class Ch>
size_t find_in_text(View<Ch> hay, View<Ch> needle, size_t from) {
  const size_t n = hay.size(), m = needle.size();
  if (from > n) return View<Ch>::npos;
  if (m == 0) return from;
  if (m > n - from) return View<Ch>::npos;
  if (m == 1) return find_unit(hay, from, needle[0]);
  const Ch* const h = hay.data();
  const Ch* const nd = needle.data();
  const size_t last = n - m;  // the last offset where the needle fits
  size_t failed = 0;          // units compared at candidates that failed
  auto matches = [&](size_t at) {
    const size_t k = common_prefix(h + at + 1, nd + 1, m - 2);
    failed += k == m - 2 ? 0 : k + 1;
    return k == m - 2;
  };
  auto over_budget = [&](size_t at) { return failed > 2 * (at - from) + m + 1024; };
  size_t i = from;
#ifdef VESK_CHUNKER_SSE2
  const __m128i first = splat<Ch>(nd[0]), end_unit = splat<Ch>(nd[m - 1]);
  for (; i + kLanes<Ch> <= last + 1; i += kLanes<Ch>) {
    unsigned bits = lane_bits<Ch>(_mm_and_si128(lanes_equal<Ch>(load(h + i), first),
                                                lanes_equal<Ch>(load(h + i + m - 1), end_unit)));
    for (; bits; bits &= bits - 1) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(bits));
      if (matches(at)) return at;
    }
    if (over_budget(i)) return kmp_find(hay, needle, i + kLanes<Ch>);
  }
#endif
  for (; i <= last; ++i) {
    i = find_unit(hay, i, nd[0]);
    if (i == View<Ch>::npos || i > last) return View<Ch>::npos;
    if (h[i + m - 1] == nd[m - 1] && matches(i)) return i;
    if (over_budget(i)) return kmp_find(hay, needle, i + 1);
  }
  return View<Ch>::npos;
}

template <class Ch>
View<Ch> strip(View<Ch> s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// str.split(): the words of s.
template <class Ch>
std::vector<View<Ch>> words_of(View<Ch> s) {
  std::vector<View<Ch>> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && is_space(s[i])) ++i;
    if (i == n) break;
    size_t j = i;
    while (j < n && !is_space(s[j])) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class Ch>
Str<Ch> ascii(const char* s) {
  Str<Ch> out;
  for (; *s; ++s) out.push_back(static_cast<Ch>(*s));
  return out;
}

const char* const kStopWords[] = {
    "The", "A", "An", "This", "That", "These", "Those", "It", "Its", "He", "She", "His", "Her",
    "They", "Their", "We", "Our", "My", "You", "Your", "I", "In", "On", "At", "By", "To", "For",
    "Of", "And", "But", "Or", "So", "If", "As", "Is", "Was", "Are", "Were", "Be", "Been", "Has",
    "Had", "Have", "Do", "Did", "Does", "Not", "No", "All", "With", "From", "When", "Where", "What",
    "Who", "How", "Will", "Would", "Could", "Should", "May", "Might", "There", "Here", "Then",
    "Than", "Some", "Any", "Each", "Every", "Also", "Just", "Now", "Still", "Even", "Very", "Much",
    "Many", "Such", "Only", "Well", "Too", "Yet", "Once", "After", "Before", "About", "Over",
    "Under", "Into", "Through", "During", "Between", "Both", "Other", "More", "Most", "New", "Old",
    "First", "Last", "Chapter", "Part", "Section", "Page", "Figure", "Table", "Note", "However",
    "Although", "Because", "Since", "While", "Until", "Without", "Within", "Against", "Among",
    "Along", "Across"};

// Name words are ASCII letters, so the stop list is looked up by their ASCII spelling, in a
// sorted copy of it (no allocation per word).
template <class Ch>
bool is_context_stop(View<Ch> word) {
  static const auto sorted = [] {
    std::array<std::string_view, std::size(kStopWords)> out;
    std::copy(std::begin(kStopWords), std::end(kStopWords), out.begin());
    std::sort(out.begin(), out.end());
    return out;
  }();
  static const size_t longest = std::max_element(sorted.begin(), sorted.end(), [](auto a, auto b) {
                                  return a.size() < b.size();
                                })->size();
  if (word.size() > longest) return false;
  char key[16];
  for (size_t i = 0; i < word.size(); ++i) {
    if (static_cast<char32_t>(word[i]) >= 0x80) return false;
    key[i] = static_cast<char>(word[i]);
  }
  return std::binary_search(sorted.begin(), sorted.end(), std::string_view(key, word.size()));
}

// The text without its context lines: every "[Context:" up to and including the next "]".
template <class Ch>
Str<Ch> remove_context_lines(View<Ch> s) {
  static const Str<Ch> open_text = ascii<Ch>("[Context:");
  const View<Ch> open_view = open_text;
  Str<Ch> out;
  size_t p = 0;
  for (;;) {
    size_t open = find_in_text(s, open_view, p);
    if (open == View<Ch>::npos) break;
    size_t close = find_unit(s, open + open_view.size(), Ch(']'));
    if (close == View<Ch>::npos) break;  // no "]" after it: no later match either
    out.append(s.substr(p, open - p));
    p = close + 1;
  }
  out.append(s.substr(p));
  return out;
}

// A name word at i: an ASCII capital after a non-word character (or the start), two or more ASCII
// lower-case letters, then a non-word character (or the end). Returns its end, or 0.
template <class Ch>
size_t name_word_end(View<Ch> s, size_t i) {
  if (i >= s.size() || !is_ascii_upper(s[i]) || (i > 0 && is_word(s[i - 1]))) return 0;
  size_t j = i + 1;
  while (j < s.size() && is_ascii_lower(s[j])) ++j;
  if (j - i < 3 || (j < s.size() && is_word(s[j]))) return 0;
  return j;
}

// Spans of the matches of \b([A-Z][a-z]{2,})\b, left to right. Every match starts with an ASCII
// capital, so only those are examined.
template <class Ch>
std::vector<std::pair<size_t, size_t>> name_words(View<Ch> s) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = next_in(s, 0, 'A', 'Z'); i < s.size(); i = next_in(s, i, 'A', 'Z')) {
    if (size_t end = name_word_end(s, i)) {
      out.emplace_back(i, end);
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// Spans of the matches of \b([A-Z][a-z]{2,}(?:\s+[A-Z][a-z]{2,})+)\b: the greedy pattern takes
// exactly each run of two or more name words joined by whitespace runs.
template <class Ch>
std::vector<std::pair<size_t, size_t>> name_runs(View<Ch> s,
                                                 const std::vector<std::pair<size_t, size_t>>& words) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t k = 0; k < words.size();) {
    size_t last = k;
    while (last + 1 < words.size()) {
      const size_t gap_begin = words[last].second, gap_end = words[last + 1].first;
      if (gap_end == gap_begin) break;
      bool all_space = true;
      for (size_t g = gap_begin; g < gap_end && all_space; ++g) all_space = is_space(s[g]);
      if (!all_space) break;
      ++last;
    }
    if (last > k) out.emplace_back(words[k].first, words[last].second);
    k = last + 1;
  }
  return out;
}

// Raw paragraphs: the pieces between matches of "\n\s*\n" (greedy), as [start, end) offsets.
template <class Ch>
std::vector<std::pair<size_t, size_t>> split_paragraphs(View<Ch> s) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t piece = 0, i = 0;
  const size_t n = s.size();
  for (;;) {
    size_t nl = next_line_feed(s, i);
    if (nl == View<Ch>::npos) break;
    size_t j = nl + 1, last_nl = View<Ch>::npos;
    while (j < n && is_space(s[j])) {
      if (s[j] == Ch('\n')) last_nl = j;
      ++j;
    }
    if (last_nl == View<Ch>::npos) {
      i = j;  // no second line feed in this run: no match can start inside it
      continue;
    }
    out.emplace_back(piece, nl);
    piece = i = last_nl + 1;
  }
  out.emplace_back(piece, n);
  return out;
}

// 1 + the number of line feeds before an offset. Offsets mostly grow, so the count moves on from
// the previous offset; but the pieces of a long paragraph that are not found all fall back to one
// early offset, between pieces far into the text, so a move of more than a block starts from the
// count kept for the nearest block boundary instead (one pass over the text builds those counts).
template <class Ch>
class LineCounter {
 public:
  explicit LineCounter(View<Ch> s) : s_(s), counted_(s.size()) {
    block_lines_.reserve(s.size() / kBlock + 1);
    long lines = 1;
    for (size_t b = 0; b < s.size(); b += kBlock) {
      block_lines_.push_back(lines);
      const Ch* end = s.data() + std::min(s.size(), b + kBlock);
      lines += static_cast<long>(std::count(s.data() + b, end, Ch('\n')));
    }
  }
  long at(long offset) {
    const size_t o = offset < 0 ? 0 : std::min(static_cast<size_t>(offset), s_.size());
    const size_t distance = o >= pos_ ? o - pos_ : pos_ - o;
    if (distance > kBlock / 2 && o / kBlock < block_lines_.size()) {
      pos_ = o / kBlock * kBlock;
      line_ = block_lines_[o / kBlock];
    }
    if (o >= pos_) line_ += std::count(s_.data() + pos_, s_.data() + o, Ch('\n'));
    else line_ -= std::count(s_.data() + o, s_.data() + pos_, Ch('\n'));
    counted_ += o >= pos_ ? o - pos_ : pos_ - o;
    pos_ = o;
    return line_;
  }
  // code units counted over, the pass that kept the block counts included
  size_t counted() const { return counted_; }

 private:
  static constexpr size_t kBlock = 4096;  // code units per kept count
  View<Ch> s_;
  size_t counted_;
  std::vector<long> block_lines_;  // line of each block's first code unit
  size_t pos_ = 0;
  long line_ = 1;
};

// Hash of a q-gram, eight bytes at a time; its top bits index the filter.
template <size_t Bytes>
uint64_t qgram_hash(const void* p) {
  static_assert(Bytes % 8 == 0);
  uint64_t h = 0;
  for (size_t k = 0; k < Bytes; k += 8) {
    uint64_t w;
    std::memcpy(&w, static_cast<const char*>(p) + k, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  return h * 0xBF58476D1CE4E5B9ULL;
}

}  // namespace

// ---- public helpers ----

const std::vector<std::string>& context_stop_words() {
  static const std::vector<std::string> words(std::begin(kStopWords), std::end(kStopWords));
  return words;
}

// A word starts at a non-blank after a blank (or at the start): a block's starts are its non-blank
// lanes whose left neighbour (lane 0: the previous block's last) is blank.
template <class Ch>
size_t estimate_tokens(View<Ch> s) {
  size_t n = 0, i = 0;
  unsigned prev_space = 1;
  auto one_by_one = [&](size_t end) {
    for (; i < end; ++i) {
      const unsigned space = is_space(s[i]);
      n += prev_space & !space;
      prev_space = space;
    }
  };
#ifdef VESK_CHUNKER_SSE2
  constexpr unsigned kAll = (1u << kLanes<Ch>) - 1;
  while (i + kLanes<Ch> <= s.size()) {
    unsigned space;
    if (!space_lanes(s.data() + i, space)) {
      one_by_one(i + kLanes<Ch>);
      continue;
    }
    n += count_lanes(~space & ((space << 1) | prev_space) & kAll);
    prev_space = (space >> (kLanes<Ch> - 1)) & 1;
    i += kLanes<Ch>;
  }
#endif
  one_by_one(s.size());
  return n;
}

std::vector<long> build_line_starts(std::u32string_view s) {
  std::vector<long> out{0};
  for (size_t i = next_line_feed(s, 0); i != std::u32string_view::npos; i = next_line_feed(s, i + 1))
    out.push_back(static_cast<long>(i) + 1);
  return out;
}

long line_at_char(const std::vector<long>& line_starts, long char_offset) {
  long n = std::upper_bound(line_starts.begin(), line_starts.end(), char_offset) - line_starts.begin();
  return std::max(1L, n);
}

// Names already taken and the words of taken multi-word names are kept in hash sets, and the scan
// stops at kMaxNames, so a text with many distinct names costs time linear in its length.
template <class Ch>
std::vector<Str<Ch>> extract_entity_names(View<Ch> text) {
  std::vector<Str<Ch>> names;
  if (text.empty()) return names;
  const Str<Ch> clean = remove_context_lines(text);
  const View<Ch> c = clean;
  std::unordered_set<View<Ch>> seen, consumed;  // views into clean
  const auto words = name_words(c);
  for (const auto& [b, e] : name_runs(c, words)) {
    if (names.size() == kMaxNames) return names;
    const View<Ch> full = c.substr(b, e - b);
    std::vector<View<Ch>> parts = words_of(full);
    bool any_name = std::any_of(parts.begin(), parts.end(),
                                [](View<Ch> w) { return !is_context_stop(w); });
    if (!any_name || !seen.insert(full).second) continue;
    names.emplace_back(full);
    consumed.insert(parts.begin(), parts.end());
  }
  for (const auto& [b, e] : words) {
    if (names.size() == kMaxNames) break;
    const View<Ch> w = c.substr(b, e - b);
    if (is_context_stop(w) || consumed.count(w) || !seen.insert(w).second) continue;
    names.emplace_back(w);
  }
  return names;
}

template <class Ch>
Str<Ch> make_context_prefix(const BasicWindow<Ch>& window) {
  if (window.empty()) return {};
  std::vector<const std::pair<Str<Ch>, long>*> pairs;
  for (const auto& e : window) pairs.push_back(&e);
  std::sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) {
    return a->second != b->second ? a->second > b->second : a->first < b->first;
  });
  Str<Ch> out = ascii<Ch>("[Context: ");
  for (size_t i = 0; i < pairs.size() && i < kMaxNames; ++i) {
    if (i) out += ascii<Ch>(", ");
    out += pairs[i]->first;
  }
  out.push_back(Ch(']'));
  return out;
}

template <class Ch>
void record_names(BasicWindow<Ch>& window, const std::vector<Str<Ch>>& names, long idx) {
  for (const auto& name : names) {
    auto it = std::find_if(window.begin(), window.end(),
                           [&](const auto& e) { return e.first == name; });
    if (it != window.end()) it->second = idx;
    else window.emplace_back(name, idx);
  }
  const long cutoff = idx - kEntityWindowDepth;
  window.erase(std::remove_if(window.begin(), window.end(),
                              [&](const auto& e) { return e.second < cutoff; }),
               window.end());
}

// A sentence piece: the run of the paragraph's sentences it joins with single blanks.
struct Piece {
  size_t sentence;  // index of its first sentence
  size_t count;     // sentences joined
};

// The sentences of a paragraph: the pieces between whitespace runs that directly follow ".", "!"
// or "?", as views into it.
template <class Ch>
std::vector<View<Ch>> split_sentences(View<Ch> text) {
  std::vector<View<Ch>> sentences;
  size_t start = 0;
  for (size_t i = next_stop(text, 0); i < text.size(); i = next_stop(text, i + 1)) {
    if (i + 1 == text.size() || !is_space(text[i + 1])) continue;
    size_t j = i + 1;
    while (j < text.size() && is_space(text[j])) ++j;
    sentences.push_back(text.substr(start, i + 1 - start));
    start = j;
    i = j - 1;
  }
  sentences.push_back(text.substr(start));
  return sentences;
}

// Appends a piece's text to out.
template <class Ch>
void append_piece(Str<Ch>& out, const std::vector<View<Ch>>& sentences, Piece piece) {
  size_t size = out.size() + piece.count - 1;
  for (size_t k = piece.sentence; k < piece.sentence + piece.count; ++k)
    size += sentences[k].size();
  out.reserve(size);
  for (size_t k = piece.sentence; k < piece.sentence + piece.count; ++k) {
    if (k != piece.sentence) out.push_back(Ch(' '));
    out.append(sentences[k]);
  }
}

// The pieces' runs only: each piece's text is made when its chunk is, so that a long paragraph's
// pieces are never all held at once.
template <class Ch>
std::vector<Piece> sentence_pieces(const std::vector<View<Ch>>& sentences, long target_tokens,
                                   long overlap_tokens) {
  std::vector<Piece> pieces;
  // the piece being assembled: always a run of consecutive sentences
  size_t first = 0, count = 0;
  long current_tokens = 0;
  for (size_t k = 0; k < sentences.size(); ++k) {
    const long sent_tokens = static_cast<long>(estimate_tokens(sentences[k]));
    if (count && current_tokens + sent_tokens > target_tokens) {
      pieces.push_back({first, count});
      const long last_tokens = static_cast<long>(estimate_tokens(sentences[k - 1]));
      if (last_tokens <= overlap_tokens) {  // the last sentence is carried into the next piece
        first = k - 1;
        count = 1;
        current_tokens = last_tokens;
      } else {
        count = 0;
        current_tokens = 0;
      }
    }
    if (!count) first = k;
    ++count;
    current_tokens += sent_tokens;
  }
  if (count) pieces.push_back({first, count});
  return pieces;
}

template <class Ch>
std::vector<Str<Ch>> split_long_paragraph(View<Ch> text, long target_tokens, long overlap_tokens) {
  const std::vector<View<Ch>> sentences = split_sentences(text);
  std::vector<Str<Ch>> out;
  for (Piece piece : sentence_pieces(sentences, target_tokens, overlap_tokens))
    append_piece(out.emplace_back(), sentences, piece);
  return out;
}

template <class Ch>
long find_text(View<Ch> text, View<Ch> needle, size_t from) {
  const size_t at = find_in_text(text, needle, from);
  return at == View<Ch>::npos ? -1 : static_cast<long>(at);
}

// ---- TextFinder ----

template <class Ch>
long TextFinder<Ch>::scan(View<Ch> needle, size_t from, size_t end) {
  end = std::min(end, text_.size());
  const long at = find_text(text_.substr(0, end), needle, from);
  // the search went up to the occurrence's end, or over the whole stretch
  const size_t stop = at >= 0 ? std::min(end, static_cast<size_t>(at) + needle.size()) : end;
  if (stop > from) searched_ += stop - from;
  return at;
}

// The far searches' allowance, then the suffix array. It covers the whole text, so that it
// answers from any position: the carried words of one chunk may be found far on, those of the
// next nowhere, and be searched from well before.
template <class Ch>
template <class Cheap>
long TextFinder<Ch>::find_far(View<Ch> needle, size_t from, Cheap&& cheap) {
  if (!suffixes_) {
    // Past the allowance on a text too long for a suffix array (gigabytes), what is left is not
    // found: another scan of the rest for each search would make the call quadratic.
    if (far_given_up_) return -1;
    far_asked_ += needle.size();
    const size_t allowed = kSpendPerText * text_.size() + kSpendPerUnit * far_asked_;
    if (far_spent_ <= allowed) {
      const auto [at, work] = cheap(allowed - far_spent_);
      far_spent_ += work;
      if (at != kCannot) return at;
    }
    // The cheap searches have cost more than a few passes over the text: its shape defeats them.
    if (text_.size() > max_suffixes_) {
      far_given_up_ = true;
      return -1;
    }
    suffixes_.emplace(text_, 0);
  }
  return suffixes_->find(needle, from);
}

// The anchor index: every window of kWindowBytes bytes that starts in [from, end), chained by
// bucket in ascending order of position. Built once per anchor, when plain scans from it have come
// to kAnchorBudget times the length of the region.
template <class Ch>
void TextFinder<Ch>::index_anchor() {
  const size_t begin = anchor_from_;
  const size_t end = std::max(begin, std::min(anchor_end_, text_.size() - kWindow + 1));  // windows that fit
  unsigned bits = 8;
  while (bits < 30 && (size_t{1} << bits) < 2 * (end - begin)) ++bits;
  anchor_bits_ = bits;
  anchor_head_.assign(size_t{1} << bits, kNoPosition);
  anchor_next_.assign(end - begin, kNoPosition);
  for (size_t p = end; p-- > begin;) {  // descending, so that each chain ascends
    uint32_t& head = anchor_head_[qgram_hash<kWindowBytes>(text_.data() + p) >> (64 - bits)];
    anchor_next_[p - begin] = head;
    head = static_cast<uint32_t>(p - begin);
  }
  anchor_indexed_end_ = end;
  searched_ += end - begin;
}

template <class Ch>
long TextFinder<Ch>::find_from_anchor(View<Ch> needle, size_t from, size_t end, size_t expected) {
  end = std::min(end, text_.size());
  if (from != anchor_from_ || end != anchor_end_) {
    anchor_from_ = from;
    anchor_end_ = end;
    anchor_scanned_ = 0;
    anchor_head_.clear();
  }
  const bool indexable = needle.size() >= kWindow && from < end && text_.size() >= kWindow &&
                         end - from < kNoPosition;
  if (!indexable || (anchor_head_.empty() && anchor_scanned_ <= kAnchorBudget * (end - from))) {
    anchor_scanned_ += std::max(expected, from) - from + needle.size();
    return find(needle, from, expected);
  }
  if (anchor_head_.empty()) index_anchor();
  // An occurrence that starts in the indexed region begins with the needle's first window, so it
  // is on that window's chain; the chain is checked in order, a few misses at most.
  size_t misses = 0;
  const uint64_t bucket = qgram_hash<kWindowBytes>(needle.data()) >> (64 - anchor_bits_);
  for (uint32_t r = anchor_head_[bucket]; r != kNoPosition; r = anchor_next_[r]) {
    const size_t p = anchor_from_ + r;
    searched_ += needle.size();
    if (p + needle.size() <= text_.size() &&
        common_prefix(text_.data() + p, needle.data(), needle.size()) == needle.size())
      return static_cast<long>(p);
    if (++misses > kChainBudget) return find(needle, p + 1, expected);  // a repetitive text
  }
  return find(needle, anchor_indexed_end_, anchor_indexed_end_);
}

template <class Ch>
long TextFinder<Ch>::find_before(View<Ch> needle, size_t from, size_t at) {
  if (at < from) return find(needle, from, from);
  if (needle.empty()) return static_cast<long>(from);
  // occurrences that start before `at`: the ones that end before at + size - 1
  const long earlier = scan(needle, from, at + needle.size() - 1);
  return earlier >= 0 ? earlier : static_cast<long>(at);
}

template <class Ch>
long TextFinder<Ch>::find(View<Ch> needle, size_t from, size_t limit) {
  if (from > text_.size()) return -1;
  if (needle.empty()) return static_cast<long>(from);
  const size_t window_end = std::min(text_.size(), std::max(limit, from) + needle.size());
  const long at = scan(needle, from, window_end);
  if (at >= 0) return at;
  return find_rest(needle, std::max(limit, from) + 1);
}

template <class Ch>
long TextFinder<Ch>::find_rest(View<Ch> needle, size_t next, size_t allowed) {
  if (next + needle.size() > text_.size()) return -1;
  // A scan of the rest costs a fraction of building the filter: scan while the scans so far come
  // to less than a few texts' length (short texts with few chunks never build it), then filter.
  const size_t rest = text_.size() - next;
  if (built_ || scanned_ + rest > kScanBudget * text_.size()) {
    if (needle.size() >= kQ && !maybe_present(needle)) return -1;
  } else {
    scanned_ += std::min(rest, allowed);
  }
  if (rest <= allowed) return scan(needle, next, text_.size());
  // an occurrence that ends past the stretch allowed is the caller's to find
  const long at = scan(needle, next, next + allowed);
  return at >= 0 ? at : kCannot;
}

// The filter marks every q-gram that starts right after a blank. A needle occurring at q puts each
// of its own blank-led q-grams on a blank-led q-gram of the text, so one unmarked q-gram proves it
// absent. (Only blank-led q-grams: a sixth of the work of all of them.)
template <class Ch>
void TextFinder<Ch>::build() {
  built_ = true;
  searched_ += text_.size();
  const size_t n = text_.size();
  bits_ = 16;
  while (bits_ < 28 && (size_t{1} << bits_) < n * 2) ++bits_;
  set_.assign((size_t{1} << bits_) / 64 + 1, 0);
  if (n < kQ + 1) return;
  const View<Ch> heads = text_.substr(0, n - kQ);  // blanks followed by a whole q-gram
  for (size_t i = next_in(heads, 0, ' ', ' '); i < heads.size(); i = next_in(heads, i + 1, ' ', ' ')) {
    const uint64_t b = qgram_hash<kQ * sizeof(Ch)>(text_.data() + i + 1) >> (64 - bits_);
    set_[b >> 6] |= uint64_t{1} << (b & 63);
  }
}

template <class Ch>
bool TextFinder<Ch>::maybe_present(View<Ch> needle) {
  if (!built_) build();
  for (size_t j = 1; j + kQ <= needle.size(); ++j) {
    if (needle[j - 1] != Ch(' ')) continue;
    const uint64_t b = qgram_hash<kQ * sizeof(Ch)>(needle.data() + j) >> (64 - bits_);
    if (!(set_[b >> 6] & (uint64_t{1} << (b & 63)))) return false;
  }
  return true;
}

// ---- runs of words joined by single blanks ----

constexpr uint64_t kWordBase = 0x100000001B3ULL;  // odd: the rolling hash drops its oldest word

// Hash of one word's code units; the text's words and a needle's are hashed alike.
template <class Ch>
uint64_t word_hash(View<Ch> w) {
  uint64_t h = 0x9E3779B97F4A7C15ULL * (w.size() + 1);
  for (Ch c : w) h = (h ^ static_cast<uint64_t>(c)) * 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

// The index key of a run from the rolling hash of its inner words.
inline uint64_t window_key(uint64_t rolling) {
  rolling ^= rolling >> 33;
  rolling *= 0xFF51AFD7ED558CCDULL;
  return rolling >> 32;
}

// A segment is a stretch of words whose every gap is one blank, between other whitespace (a line
// feed, two blanks ...); a run of `words` words joined by single blanks lies in one segment. Hard
// wrapped prose has no segment as long as a chunk's overlap, so its index is empty.
template <class Ch>
void TextFinder<Ch>::index_windows(size_t words) {
  window_words_ = words;
  windows_.clear();
  const size_t inner = words - 2;
  uint64_t oldest = 1;  // kWordBase ** inner: the weight of the oldest inner word
  for (size_t i = 0; i < inner; ++i) oldest *= kWordBase;
  const size_t n = text_.size();
  std::vector<uint64_t> hashes;
  std::vector<uint32_t> starts;
  auto segment = [&](size_t begin, size_t end) {
    hashes.clear();
    starts.clear();
    for (size_t i = begin; i < end;) {
      const size_t j = std::min(end, find_unit(text_, i, Ch(' ')));
      hashes.push_back(word_hash(text_.substr(i, j - i)));
      starts.push_back(static_cast<uint32_t>(i));
      i = j + 1;
    }
    uint64_t rolling = 0;
    for (size_t k = 1; k + 1 < words; ++k) rolling = rolling * kWordBase + hashes[k];
    for (size_t a = 0;; ++a) {  // the run of words a .. a + words - 1
      windows_.push_back(window_key(rolling) << 32 | starts[a + 1]);
      if (a + words >= hashes.size()) break;
      rolling = rolling * kWordBase + hashes[a + words - 1] - hashes[a + 1] * oldest;
    }
  };
  // Every whitespace character ends a segment but a blank between two characters that are not
  // whitespace. A line feed always does, so only lines long enough to hold a run are looked at.
  size_t begin = 0, blanks = 0;  // the current segment and its joining blanks
  auto end_segment = [&](size_t at) {
    if (at > begin && blanks + 1 >= words) segment(begin, at);
    begin = at + 1;
    blanks = 0;
  };
  auto one = [&](size_t i) {
    if (!is_space(text_[i])) return;
    if (text_[i] == Ch(' ') && i > 0 && !is_space(text_[i - 1]) && i + 1 < n &&
        !is_space(text_[i + 1]))
      ++blanks;
    else
      end_segment(i);
  };
  auto scan_line = [&](size_t i, size_t end) {  // text_[end] is a line feed, or end is n
    begin = i;
    blanks = 0;
#ifdef VESK_CHUNKER_SSE2
    constexpr size_t kL = kLanes<Ch>;
    constexpr unsigned kAll = (1u << kL) - 1;
    unsigned before = 1;  // whether the unit before the block is whitespace (a line feed at first)
    for (; i + kL < end; i += kL) {  // the unit after the block is in the line
      unsigned space;
      if (!space_lanes(text_.data() + i, space)) {
        for (size_t j = i; j < i + kL; ++j) one(j);
        before = is_space(text_[i + kL - 1]);
        continue;
      }
      if (space) {
        const unsigned blank =
            lane_bits<Ch>(lanes_equal<Ch>(load(text_.data() + i), splat<Ch>(' ')));
        const unsigned after = is_space(text_[i + kL]) ? 1u : 0u;
        const unsigned joining =
            blank & ~(space << 1 | before) & ~(space >> 1 | after << (kL - 1)) & kAll;
        unsigned left = joining;  // joining blanks not yet counted
        for (unsigned ends = space & ~joining; ends; ends &= ends - 1) {
          const unsigned lane = static_cast<unsigned>(std::countr_zero(ends));
          blanks += count_lanes(left & ((1u << lane) - 1));
          left &= ~((2u << lane) - 1);
          end_segment(i + lane);
        }
        blanks += count_lanes(left);
      }
      before = (space >> (kL - 1)) & 1;
    }
#endif
    for (; i < end; ++i) one(i);
    end_segment(end);
  };
  searched_ += n;  // the line feeds
  for (size_t line = 0; line < n;) {
    const size_t end = std::min(n, find_unit(text_, line, Ch('\n')));
    if (end - line >= 2 * words - 1) {  // room for the words and blanks
      scan_line(line, end);
      searched_ += end - line;
    }
    line = end + 1;
  }
  std::sort(windows_.begin(), windows_.end());
}

template <class Ch>
template <class Rest>
long TextFinder<Ch>::find_near_then_far(View<Ch> needle, size_t from, size_t limit, Rest&& rest) {
  const size_t n = text_.size();
  if (from > n) return -1;
  if (needle.empty()) return static_cast<long>(from);
  const long near = scan(needle, from, std::min(n, std::max(limit, from) + needle.size()));
  if (near >= 0) return near;
  const size_t start = std::max(limit, from) + 1;  // no occurrence starts before this
  if (start + needle.size() > n) return -1;
  return find_far(needle, start, [&](size_t allowed) {
    const size_t before = searched_;
    const long at = rest(start, allowed);
    return std::pair{at, searched_ - before};
  });
}

template <class Ch>
long TextFinder<Ch>::find_words(View<Ch> needle, size_t words, size_t from, size_t limit) {
  return find_near_then_far(needle, from, limit, [&](size_t start, size_t allowed) {
    return find_in_runs(needle, words, start, allowed);
  });
}

template <class Ch>
long TextFinder<Ch>::find_carried(View<Ch> needle, size_t from, size_t limit) {
  return find_near_then_far(needle, from, limit, [&](size_t start, size_t allowed) {
    return find_rest(needle, start, allowed);
  });
}

template <class Ch>
long TextFinder<Ch>::find_in_runs(View<Ch> needle, size_t words, size_t start, size_t allowed) {
  const size_t n = text_.size();
  // with fewer than three words there are no inner words to index
  if (words < 3 || n >= kNoPosition) return find_rest(needle, start, allowed);
  const size_t first_end = needle.find(Ch(' '));
  const size_t last_begin = needle.rfind(Ch(' ')) + 1;
  if (first_end == View<Ch>::npos || first_end + 1 >= last_begin)
    return find_rest(needle, start, allowed);
  uint64_t rolling = 0;
  size_t inner = 0;
  for (size_t i = first_end + 1; i < last_begin; ++inner) {
    const size_t j = needle.find(Ch(' '), i);
    rolling = rolling * kWordBase + word_hash(needle.substr(i, j - i));
    i = j + 1;
  }
  if (inner + 2 != words) return find_rest(needle, start, allowed);  // not a needle of this shape

  const size_t stop = allowed > SIZE_MAX - searched_ ? SIZE_MAX : searched_ + allowed;
  if (window_words_ != words) index_windows(words);
  // an occurrence at p has its second word at p + first_end + 1
  const uint64_t key = window_key(rolling);
  const uint64_t lowest = start + first_end + 1;
  if (lowest >= kNoPosition) return -1;
  // Candidates are checked in text order: a text whose runs share the needle's inner words
  // everywhere (a long line of the same words) gives up once it has cost the allowance.
  for (auto it = std::lower_bound(windows_.begin(), windows_.end(), key << 32 | lowest);
       it != windows_.end() && (*it >> 32) == key; ++it) {
    const size_t p = (*it & kNoPosition) - first_end - 1;
    const size_t common = p + needle.size() <= n
                              ? common_prefix(text_.data() + p, needle.data(), needle.size())
                              : 0;
    searched_ += common + 1;
    if (common == needle.size()) return static_cast<long>(p);
    if (searched_ > stop) return kCannot;
  }
  return -1;
}

// Sorts entries made in ascending order of their low half by their high half, keeping that order
// among equal high halves: two stable passes of 16 bits, linear where a comparison sort of the
// millions of samples of a large text was a fifth of its chunking.
inline void sort_by_high_half(std::vector<uint64_t>& entries) {
  std::vector<uint64_t> other(entries.size());
  for (unsigned shift : {32u, 48u}) {
    std::vector<size_t> at(size_t{1} << 16, 0);
    for (uint64_t e : entries) ++at[(e >> shift) & 0xFFFF];
    size_t sum = 0;
    for (size_t& a : at) sum += std::exchange(a, sum);
    for (uint64_t e : entries) other[at[(e >> shift) & 0xFFFF]++] = e;
    entries.swap(other);
  }
}

// ---- runs of sentences ----

// Runs of sentences are hashed as polynomials of their sentences' hashes modulo the prime
// 2^61 - 1, so that the hash of any run comes from two prefix hashes.
constexpr uint64_t kRunPrime = (uint64_t{1} << 61) - 1;
constexpr uint64_t kRunBase = 0x0B1D3F5A7C9E2468ULL % kRunPrime;

inline uint64_t run_mul(uint64_t a, uint64_t b) {
  const unsigned __int128 x = static_cast<unsigned __int128>(a) * b;
  const uint64_t r = (static_cast<uint64_t>(x) & kRunPrime) + static_cast<uint64_t>(x >> 61);
  return r >= kRunPrime ? r - kRunPrime : r;
}

inline uint64_t run_power(size_t e) {
  uint64_t result = 1, base = kRunBase;
  for (; e; e >>= 1, base = run_mul(base, base)) {
    if (e & 1) result = run_mul(result, base);
  }
  return result;
}

// Hash of one sentence's code units, below kRunPrime.
template <class Ch>
uint64_t sentence_hash(View<Ch> s) {
  const char* p = reinterpret_cast<const char*>(s.data());
  const size_t bytes = s.size() * sizeof(Ch);
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ bytes;
  size_t k = 0;
  for (; k + 8 <= bytes; k += 8) {
    uint64_t w;
    std::memcpy(&w, p + k, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
  }
  if (k < bytes) {
    uint64_t w = 0;
    std::memcpy(&w, p + k, bytes - k);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
  }
  h *= 0x94D049BB133111EBULL;
  return (h ^ (h >> 31)) % kRunPrime;
}

// The 32-bit index key of a run hash.
inline uint64_t run_key(uint64_t h) { return ((h ^ (h >> 29)) * 0xFF51AFD7ED558CCDULL) >> 32; }

// The text's sentences from `begin`, as the paragraphs' split finds them: one ends at each ".",
// "!" or "?" that whitespace follows, and the next begins after that whitespace. (The first
// starts at `begin` itself, whitespace and all; only its end is ever compared.)
template <class Ch>
SentenceFinder<Ch>::SentenceFinder(View<Ch> text, size_t begin) : text_(text), begin_(begin) {
  const size_t n = text.size();
  if (n >= kNone || begin >= n) return;
  usable_ = true;
  searched_ += n - begin;
  std::vector<bool> single;  // the gap after sentence j is one blank and another sentence follows
  prefix_.push_back(0);
  auto add = [&](size_t start, size_t end, bool one_blank) {
    starts_.push_back(static_cast<uint32_t>(start));
    const uint64_t h = sentence_hash(text.substr(start, end - start));
    prefix_.push_back((run_mul(prefix_.back(), kRunBase) + h) % kRunPrime);
    single.push_back(one_blank);
  };
  size_t start = begin;
  for (size_t i = next_stop(text, begin); i < n; i = next_stop(text, i + 1)) {
    if (i + 1 == n || !is_space(text[i + 1])) continue;
    size_t j = i + 1;
    while (j < n && is_space(text[j])) ++j;
    add(start, i + 1, j == i + 2 && j < n && text[i + 1] == Ch(' '));
    start = j;
    if (j == n) break;
    i = j - 1;
  }
  if (start < n) add(start, n, false);
  joined_.assign(starts_.size(), 0);
  for (size_t j = starts_.size(); j-- > 0;) {
    if (single[j]) joined_[j] = j + 1 < starts_.size() ? joined_[j + 1] + 1 : 1;
  }
}

template <class Ch>
uint64_t SentenceFinder<Ch>::run_hash(size_t i, size_t len, uint64_t power) const {
  return (prefix_[i + len] + kRunPrime - run_mul(prefix_[i], power)) % kRunPrime;
}

template <class Ch>
const typename SentenceFinder<Ch>::Index& SentenceFinder<Ch>::index(size_t k) {
  const size_t slot = static_cast<size_t>(std::countr_zero(k));
  Index& index = indexes_[slot];
  if (built_[slot]) return index;
  built_[slot] = true;
  const uint64_t power = run_power(k);
  for (size_t j = 0; j < starts_.size(); ++j) {
    if (joined_[j] >= k + 1) index.entries.push_back(run_key(run_hash(j + 1, k, power)) << 32 | j);
  }
  sort_by_high_half(index.entries);
  const size_t size = index.entries.size();
  searched_ += size;
  index.run.resize(size);
  index.longer.assign(size, kNone);
  for (size_t e = 0; e < size; ++e) index.run[e] = joined_[index.entries[e] & kNone];
  // each entry's next one of the same key with a longer run: a stack of ever longer runs
  std::vector<uint32_t> stack;
  for (size_t e = size; e-- > 0;) {
    if (e + 1 < size && (index.entries[e] >> 32) != (index.entries[e + 1] >> 32)) stack.clear();
    while (!stack.empty() && index.run[stack.back()] <= index.run[e]) stack.pop_back();
    if (!stack.empty()) index.longer[e] = stack.back();
    stack.push_back(static_cast<uint32_t>(e));
  }
  return index;
}

template <class Ch>
bool SentenceFinder<Ch>::same(size_t at, View<Ch> s) {
  if (at + s.size() > text_.size()) return false;
  const size_t common = common_prefix(text_.data() + at, s.data(), s.size());
  searched_ += common + 1;
  return common == s.size();
}

template <class Ch>
long SentenceFinder<Ch>::find_text(View<Ch> needle, size_t from) {
  if (!usable_ || needle.size() < kWindow + kStep - 1) return kCannot;
  const size_t n = text_.size();
  if (!sampled_) {
    sampled_ = true;
    for (size_t p = (begin_ + kStep - 1) / kStep * kStep; p + kWindow <= n; p += kStep)
      samples_.push_back(qgram_hash<kWindowBytes>(text_.data() + p) >> 32 << 32 | p);
    sort_by_high_half(samples_);
    searched_ += samples_.size() * kWindow;
  }
  auto key_of = [&](size_t r) { return qgram_hash<kWindowBytes>(needle.data() + r) >> 32; };
  auto first_of = [&](uint64_t key, uint64_t at) {
    const uint64_t entry = key << 32 | std::min<uint64_t>(at, kNone);
    return std::lower_bound(samples_.begin(), samples_.end(), entry);
  };
  auto count_of = [&](uint64_t key) {
    const auto end = key == kNone ? samples_.end() : first_of(key + 1, 0);
    return static_cast<size_t>(end - first_of(key, 0));
  };
  long best = -1;
  for (size_t r0 = 0; r0 < kStep; ++r0) {
    // the windows at r0, r0 + kStep, ... all fall on samples for the same occurrences: the one
    // the text holds least often is walked
    size_t r = r0;
    uint64_t key = key_of(r0);
    size_t fewest = count_of(key);
    for (size_t k = 1, other = r0 + kStep; k < 8 && fewest > 1 && other + kWindow <= needle.size();
         ++k, other += kStep) {
      const uint64_t other_key = key_of(other);
      const size_t count = count_of(other_key);
      if (count < fewest) fewest = count, r = other, key = other_key;
    }
    for (auto it = first_of(key, from + r); it != samples_.end() && (*it >> 32) == key; ++it) {
      if (++searched_ > budget_) return kCannot;
      const size_t q = (*it & kNone) - r;
      if (best >= 0 && q >= static_cast<size_t>(best)) break;
      if (same(q, needle)) {
        best = static_cast<long>(q);
        break;
      }
    }
  }
  return best;
}

template <class Ch>
long SentenceFinder<Ch>::find(const std::vector<View<Ch>>& sentences, size_t first, size_t count,
                              size_t from) {
  if (!usable_ || count < 3 || first + count > sentences.size()) return kCannot;
  const size_t inner = count - 2;
  auto offset = [&](size_t k) { return static_cast<size_t>(sentences[k].data() - text_.data()); };
  // the piece's inner sentences are the text's sentences own .. own + inner - 1
  const size_t own = static_cast<size_t>(
      std::lower_bound(starts_.begin(), starts_.end(), offset(first + 1)) - starts_.begin());
  if (own + inner >= starts_.size() || starts_[own] != offset(first + 1) ||
      starts_[own + inner - 1] != offset(first + count - 2))
    return kCannot;
  const View<Ch> head = sentences[first], tail = sentences[first + count - 1];
  const size_t k = std::bit_floor(std::min(inner, kMaxKey));
  const Index& idx = index(k);
  const uint64_t key = run_key(run_hash(own, k, run_power(k)));
  const uint64_t power = run_power(inner);
  const uint64_t want = run_hash(own, inner, power);
  // An occurrence at sentence j: sentences j .. j + inner + 1 joined by single blanks, sentence
  // j ending in `head`, j + 1 .. j + inner the inner ones, j + inner + 1 beginning with `tail`.
  auto occurs = [&](size_t j) -> long {
    const size_t end = starts_[j + 1] - 1;  // sentence j's end: a single blank follows it
    if (end < starts_[j] + head.size()) return -1;
    const size_t at = end - head.size();
    if (at < from || !same(at, head) || !same(starts_[j + inner + 1], tail)) return -1;
    if (j + 1 != own) {  // elsewhere: the inner sentences too, code unit by code unit
      for (size_t m = 0; m < inner; ++m) {
        const View<Ch> s = sentences[first + 1 + m];
        if (starts_[j + 2 + m] - 1 - starts_[j + 1 + m] != s.size() || !same(starts_[j + 1 + m], s))
          return -1;
      }
    }
    return static_cast<long>(at);
  };
  // sentence j0 is the first that can hold an occurrence at or after `from`
  const size_t upto = static_cast<size_t>(
      std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin());
  const size_t j0 = upto ? upto - 1 : 0;
  const size_t end = idx.entries.size();
  const auto walk_from = std::lower_bound(idx.entries.begin(), idx.entries.end(), key << 32 | j0);
  size_t e = static_cast<size_t>(walk_from - idx.entries.begin());
  // Along the entries of the key, a run too short for the piece skips to the next longer one,
  // so that no entry is looked at twice for want of single blanks.
  while (e < end && (idx.entries[e] >> 32) == key) {
    if (++searched_ > budget_) return kCannot;
    if (idx.run[e] < inner + 1) {
      e = idx.longer[e];
      if (e == kNone) break;
      continue;
    }
    const size_t j = idx.entries[e] & kNone;
    if (run_hash(j + 1, inner, power) == want) {
      const long at = occurs(j);
      if (at >= 0) return at;
    }
    ++e;
  }
  return -1;
}

template <class Ch>
long SentenceFinder<Ch>::locate(const std::vector<View<Ch>>& sentences, size_t first, size_t count,
                                View<Ch> piece, size_t from, TextFinder<Ch>& plain, size_t end,
                                size_t expected) {
  return plain.find_far(piece, from, [&](size_t allowed) {
    const size_t own = searched_, other = plain.searched();
    budget_ = allowed > SIZE_MAX - own ? SIZE_MAX : own + allowed;
    long at = kCannot;
    if (count >= 3) at = find(sentences, first, count, from);
    if (at == kCannot && searched_ <= budget_) at = find_text(piece, from);
    if (at == kCannot && searched_ <= budget_)
      at = plain.find_from_anchor(piece, from, end, expected);
    budget_ = SIZE_MAX;
    return std::pair{at, searched_ - own + plain.searched() - other};
  });
}

// ---- chunk_text ----

template <class Ch>
std::vector<BasicChunk<Ch>> chunk_text(View<Ch> text, long target_tokens, long overlap_tokens) {
  size_t searched = 0;
  return chunk_text(text, target_tokens, overlap_tokens, searched);
}

template <class Ch>
std::vector<BasicChunk<Ch>> chunk_text(View<Ch> text, long target_tokens, long overlap_tokens,
                                       size_t& searched, size_t* lines_counted,
                                       size_t max_suffixes) {
  std::vector<BasicChunk<Ch>> chunks;
  if (strip(text).empty()) return chunks;
  // Budgets below 1 are the caller's mistake; treat them as the smallest meaningful ones:
  // a target of one word, and no overlap.
  target_tokens = std::max(1L, target_tokens);
  overlap_tokens = std::max(0L, overlap_tokens);

  TextFinder<Ch> finder(text, max_suffixes);
  std::optional<SentenceFinder<Ch>> sentence_finder;  // made by the first over-long paragraph
  LineCounter<Ch> lines(text);
  BasicWindow<Ch> window;
  // Paragraphs are views into the text; the context line and a re-spaced overlap live in `carried`
  // until the next cut.
  std::vector<View<Ch>> current_parts;
  Str<Ch> carried[2];
  long current_tokens = 0, char_pos = 0, chunk_char_start = 0;
  bool started = false;        // an ordinary paragraph has been taken (no more sentence paths)
  bool has_paragraph = false;  // current_parts holds a paragraph
  bool start_pending = false;  // nothing carried over: the next paragraph gives char_start
  // A paragraph is a piece of the text itself: it occurs where it lies, so only an earlier
  // occurrence from `from` on can be the answer.
  auto find_paragraph = [&](View<Ch> para, long from) {
    return finder.find_before(para, static_cast<size_t>(from),
                              static_cast<size_t>(para.data() - text.data()));
  };
  auto emit = [&] {
    Str<Ch> joined;
    size_t size = 0;
    for (View<Ch> part : current_parts) size += part.size() + 2;
    joined.reserve(size);
    for (size_t i = 0; i < current_parts.size(); ++i) {
      if (i) joined.append(2, Ch('\n'));
      joined.append(current_parts[i]);
    }
    std::vector<Str<Ch>> names = extract_entity_names(View<Ch>(joined));
    chunks.push_back({std::move(joined), chunk_char_start, lines.at(chunk_char_start)});
    record_names(window, names, static_cast<long>(chunks.size()) - 1);
  };

  for (const auto& [begin, end] : split_paragraphs(text)) {
    const View<Ch> raw = text.substr(begin, end - begin);
    const View<Ch> para = strip(raw);
    // where this paragraph is expected: its first non-blank character
    const long expected = static_cast<long>(begin + (para.data() - raw.data()));
    if (para.empty()) {
      char_pos += 2;
      continue;
    }
    const long para_tokens = static_cast<long>(estimate_tokens(para));

    if (!started && para_tokens > target_tokens * kLongParagraphFactor) {
      const size_t para_end = static_cast<size_t>(expected) + para.size();
      const std::vector<View<Ch>> sentences = split_sentences(para);
      for (Piece p : sentence_pieces(sentences, target_tokens, overlap_tokens)) {
        // the chunk: the context line once names have been recorded, then the piece
        Str<Ch> body = make_context_prefix(window);
        if (chunks.empty()) body.clear();
        if (!body.empty()) body.push_back(Ch('\n'));
        const size_t piece_at = body.size();
        append_piece(body, sentences, p);
        const View<Ch> piece = View<Ch>(body).substr(piece_at);
        // every piece is searched from the same place; where its sentences lie is the hint
        if (!sentence_finder) sentence_finder.emplace(text, static_cast<size_t>(char_pos));
        const size_t lies = static_cast<size_t>(sentences[p.sentence].data() - text.data());
        long sc_start = sentence_finder->locate(sentences, p.sentence, p.count, piece,
                                                static_cast<size_t>(char_pos), finder, para_end,
                                                lies);
        if (sc_start < 0) sc_start = char_pos;
        std::vector<Str<Ch>> names = extract_entity_names(piece);
        chunks.push_back({std::move(body), sc_start, lines.at(sc_start)});
        record_names(window, names, static_cast<long>(chunks.size()) - 1);
      }
      char_pos = find_paragraph(para, char_pos) + static_cast<long>(para.size());
      continue;
    }

    if (has_paragraph && current_tokens + para_tokens > target_tokens) {
      const long emitted_start = chunk_char_start;
      const View<Ch> last = current_parts.back();  // a paragraph: a view into the text
      emit();
      Str<Ch> respaced;
      View<Ch> overlap_part = last;
      const std::vector<View<Ch>> words = words_of(last);
      if (static_cast<long>(words.size()) > overlap_tokens) {
        const size_t first = words.size() - static_cast<size_t>(overlap_tokens);
        for (size_t k = first; k < words.size(); ++k) {
          if (k != first) respaced.push_back(Ch(' '));
          respaced.append(words[k]);
        }
      }
      Str<Ch> prefix = make_context_prefix(window);
      current_parts.clear();
      current_tokens = 0;
      has_paragraph = false;
      carried[0] = std::move(prefix);
      carried[1] = std::move(respaced);
      if (words.size() > static_cast<size_t>(overlap_tokens)) overlap_part = carried[1];
      if (!carried[0].empty()) {
        current_tokens += static_cast<long>(estimate_tokens(View<Ch>(carried[0])));
        current_parts.push_back(carried[0]);
      }
      start_pending = overlap_tokens == 0;
      if (!start_pending) {
        current_tokens += static_cast<long>(estimate_tokens(overlap_part));
        const long at =
            static_cast<long>(words.size()) > overlap_tokens  // re-spaced
                ? finder.find_words(overlap_part, static_cast<size_t>(overlap_tokens),
                                    static_cast<size_t>(emitted_start), static_cast<size_t>(char_pos))
                : finder.find_carried(overlap_part, static_cast<size_t>(emitted_start),
                                      static_cast<size_t>(char_pos));
        chunk_char_start = at >= 0 ? at : char_pos;
        current_parts.push_back(overlap_part);
      }
    }
    const long para_at = find_paragraph(para, char_pos);
    if (current_parts.empty() || start_pending) chunk_char_start = para_at;
    start_pending = false;
    current_parts.push_back(para);
    started = has_paragraph = true;
    current_tokens += para_tokens;
    char_pos = para_at + static_cast<long>(para.size());
  }
  if (has_paragraph) emit();
  searched += finder.searched() + (sentence_finder ? sentence_finder->searched() : 0);
  if (lines_counted) *lines_counted += lines.counted();
  return chunks;
}

// The three widths of Python's str.
#define VESK_CHUNKER_INSTANTIATE(Ch)                                                              \
  template std::vector<BasicChunk<Ch>> chunk_text(View<Ch>, long, long);                          \
  template std::vector<BasicChunk<Ch>> chunk_text(View<Ch>, long, long, size_t&, size_t*, size_t); \
  template std::vector<Str<Ch>> split_long_paragraph(View<Ch>, long, long);                       \
  template std::vector<Str<Ch>> extract_entity_names(View<Ch>);                                   \
  template Str<Ch> make_context_prefix(const BasicWindow<Ch>&);                                   \
  template void record_names(BasicWindow<Ch>&, const std::vector<Str<Ch>>&, long);                \
  template size_t estimate_tokens(View<Ch>);                                                      \
  template long find_text(View<Ch>, View<Ch>, size_t);                                            \
  template class TextFinder<Ch>;                                                                  \
  template class SentenceFinder<Ch>;
VESK_CHUNKER_INSTANTIATE(char8_t)
VESK_CHUNKER_INSTANTIATE(char16_t)
VESK_CHUNKER_INSTANTIATE(char32_t)
#undef VESK_CHUNKER_INSTANTIATE

}  // namespace vesk::chunker
