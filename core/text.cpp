// Python-exact text helpers; see text.h. The tables come from scripts/gen_unicode.py, run at build
// time by the target interpreter, so classes and case mappings follow its Unicode version.
#include "core/text.h"

#include <algorithm>
#include <cstring>

namespace vesk::text {
namespace {

// One case mapping: the code point c maps to the len code points that start at kCasePool[off].
// find_case finds entries by binary search, so each table must be sorted by cp in ascending order.
struct CaseEntry {
  uint32_t cp;   // code point
  uint32_t off;  // first code point of the mapping in kCasePool
  uint32_t len;  // number of code points of the mapping
};

#include "unicode_data.inc"

// Returns the entry for c, or nullptr when the table has none. std::lower_bound needs the table
// sorted by cp and finds the first entry not below c.
template <size_t N>
const CaseEntry* find_case(const CaseEntry (&table)[N], char32_t c) {
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const CaseEntry& e, char32_t v) { return e.cp < v; });
  if (it != std::end(table) && it->cp == c) return it;
  return nullptr;
}

// A code point with no entry maps to itself. Otherwise its whole mapping, which may be several
// code points, is appended from the pool.
template <size_t N>
void append_mapped(std::u32string& out, const CaseEntry (&table)[N], char32_t c) {
  const CaseEntry* e = find_case(table, c);
  if (!e) out.push_back(c);
  else out.append(kCasePool + e->off, e->len);
}

// True when the sigma at i ends a word. Skipping case-ignorable code points both ways, the nearest
// one before it must be cased and the nearest one after it must not be, or there must be none.
// "ΑΣ" and "ΑΣ." qualify; "ΑΣΑ" does not, and neither does "Σ" alone.
bool in_final_sigma_context(std::u32string_view s, size_t i) {
  size_t j = i;
  char32_t c = 0;
  bool found = false;
  while (j > 0) {
    c = s[--j];
    if (!is_case_ignorable(c)) {
      found = true;
      break;
    }
  }
  if (!found || !is_cased(c)) return false;
  for (size_t k = i + 1; k < s.size(); ++k) {
    if (!is_case_ignorable(s[k])) return !is_cased(s[k]);
  }
  return true;
}

// One character of lower(): the capital sigma depends on its neighbours.
void append_lower_at(std::u32string& out, std::u32string_view s, size_t i) {
  char32_t c = s[i];
  // U+03A3 becomes the final form U+03C2 at the end of a word and U+03C3 everywhere else. Every
  // other code point takes its plain lowercase mapping.
  if (c == 0x3A3) {
    out.push_back(in_final_sigma_context(s, i) ? 0x3C2 : 0x3C3);
    return;
  }
  append_lower(out, c);
}

}  // namespace

// ---- conversion ----

uint32_t utf8_invalid_length(const unsigned char* p, size_t n) {
  // The longest start of a valid sequence: a whole one (a surrogate's too, when it was let
  // through) never comes here, so a three-byte lead stops at its second or third byte.
  const unsigned char b = p[0];
  // Only leads E0..F4 can start a sequence that is longer than one byte but still invalid; any
  // other byte here is one error on its own.
  if (b < 0xE0 || b > 0xF4) return 1;  // a continuation byte, an overlong lead, past U+10FFFF, or
                                       // a two-byte lead without its continuation
  unsigned char lo = 0x80, hi = 0xBF;
  // The accepted range of the second byte is narrowed for four leads, as the trailing comments
  // say. With E0 80, for example, the lead alone is the error and 1 is returned.
  if (b == 0xE0) lo = 0xA0;       // below: overlong
  else if (b == 0xED) hi = 0x9F;  // above: U+D800..DFFF
  else if (b == 0xF0) lo = 0x90;  // below: overlong
  else if (b == 0xF4) hi = 0x8F;  // above: past U+10FFFF
  // Example: E2 82 41 passes the second byte and fails the third, so the first two bytes make one
  // error and 2 is returned.
  if (n < 2 || p[1] < lo || p[1] > hi) return 1;
  if (n < 3 || (p[2] & 0xC0) != 0x80) return 2;
  return 3;
}

namespace {

// decode_utf8 and from_utf8: Python's codec with "replace", and with kSurrogates "surrogatepass"
// first. Runs of ASCII go eight bytes at a time: most text is mostly ASCII.
template <bool kSurrogates>
std::u32string decoded(std::string_view s) {
  // Each step consumes at least one byte and yields exactly one code point, so s.size() is an
  // upper bound on the output. The unused tail is cut off by the resize at the end.
  std::u32string out(s.size(), U'\0');  // every step takes a byte or more and gives one code point
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0, o = 0;
  while (i < n) {
    if (p[i] >= 0x80) {
      // utf8_step decodes one sequence or one error, gives its code point in cp and the bytes it
      // consumed in len. kSurrogates is passed to it.
      const Utf8Step step = utf8_step(p + i, n - i, kSurrogates);
      out[o++] = step.cp;
      i += step.len;
      continue;
    }
    // an ASCII run: where two ASCII bytes meet, more often follow (a word, a line)
    out[o++] = p[i++];
    // The eight-byte loop starts only when a second ASCII byte follows the first. A lone ASCII
    // byte between non-ASCII text costs no word load.
    if (i == n || p[i] >= 0x80) continue;
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A word with any byte at 0x80 or above stops the fast path, and the outer loop then takes
      // that word one byte at a time.
      if (word & 0x8080808080808080ull) break;
      for (int k = 0; k < 8; ++k) out[o + k] = p[i + k];
      i += 8;
      o += 8;
    }
  }
  out.resize(o);
  return out;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) { return decoded<false>(bytes); }

std::u32string from_utf8(std::string_view s) { return decoded<true>(s); }

// Decodes little-endian UTF-16 and puts U+FFFD for every error, so the input never makes it fail.
std::u32string decode_utf16le(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size() / 2 + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // Two bytes make one unit, low byte first: bytes 3D D8 give 0xD83D.
  auto unit = [&](size_t at) { return char32_t(p[at] | p[at + 1] << 8); };
  size_t i = 0;
  while (i + 2 <= n) {
    const char32_t u = unit(i);
    i += 2;
    if (u < 0xD800 || u > 0xDFFF) {
      out.push_back(u);
    } else if (u >= 0xDC00) {
      out.push_back(0xFFFD);  // a low surrogate first
    } else if (i + 2 > n) {
      out.push_back(0xFFFD);  // a high surrogate cut by the end: one error with what is left
      return out;
    } else if (const char32_t low = unit(i); low >= 0xDC00 && low <= 0xDFFF) {
      // A high surrogate followed by a low one combine. D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else {
      out.push_back(0xFFFD);  // the unit after it is read again on its own
    }
  }
  if (i < n) out.push_back(0xFFFD);  // an odd last byte
  return out;
}

// Writes the one to four byte form of c. Surrogate code points are encoded like any others, as
// three bytes. Values from 0x110000 up are written as U+FFFD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    append_utf8(out, 0xFFFD);
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  // Every code point takes at least one byte, so the input length is the least the output needs.
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx). For valid UTF-8 that is the number
// of code points.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

// Returns 1, 2 or 4: the fewest bytes per code point that hold every code point of s. "é" (C3 A9,
// U+00E9) gives 1, "ą" (C4 85, U+0105) gives 2, and any four-byte sequence gives 4 at once.
// Continuation bytes lie in 80..BF and never count.
int utf8_str_width(std::string_view s) {
  // a lead byte from C4 starts a code point of 256 or more, one from F0 one of 65536 or more
  int width = 1;
  for (unsigned char b : s) {
    if (b >= 0xF0) return 4;
    if (b >= 0xC4) width = 2;
  }
  return width;
}

// Input must be valid UTF-8: continuation bytes are read without bounds or range checks. Each code
// point is cast to Ch, so Ch must be wide enough for all of them, for example as utf8_str_width
// reports.
template <class Ch>
std::basic_string<Ch> decode_valid_utf8(std::string_view s) {
  std::basic_string<Ch> out(s.size(), Ch{});  // never more code points than bytes
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0, o = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      for (int k = 0; k < 8; ++k) out[o + k] = static_cast<Ch>(p[i + k]);
      i += 8;
      o += 8;
    }
    // The ASCII loop may end exactly at the end of the input, and then there is no lead byte left
    // to read.
    if (i >= n) break;
    const unsigned char b = p[i];
    char32_t cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b < 0xE0) {
      cp = (char32_t(b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
    } else if (b < 0xF0) {
      cp = (char32_t(b & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      i += 3;
    } else {
      cp = (char32_t(b & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) |
           (char32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      i += 4;
    }
    out[o++] = static_cast<Ch>(cp);
  }
  out.resize(o);
  return out;
}
template std::basic_string<char8_t> decode_valid_utf8<char8_t>(std::string_view);
template std::basic_string<char16_t> decode_valid_utf8<char16_t>(std::string_view);
template std::basic_string<char32_t> decode_valid_utf8<char32_t>(std::string_view);

// ---- classes ----

uint16_t props(char32_t c) {
  // Code points past U+10FFFF have no properties, so every class predicate returns false for them.
  if (c >= 0x110000) return 0;
  // A two-stage lookup: kStage1, indexed by the code point's high bits (c >> 8), picks a block of
  // 256 entries in kStage2, and the low byte picks the entry within it.
  return kStage2[static_cast<size_t>(kStage1[c >> 8]) * 256 + (c & 0xFF)];
}
bool is_space(char32_t c) {
  // ASCII is handled without the tables: space, \t through \r, and the separators 0x1C..0x1F.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return props(c) & kPropSpace;
}
bool is_alpha(char32_t c) { return props(c) & kPropAlpha; }
bool is_decimal(char32_t c) { return props(c) & kPropDecimal; }
bool is_digit(char32_t c) { return props(c) & kPropDigit; }
bool is_numeric(char32_t c) { return props(c) & kPropNumeric; }
bool is_alnum(char32_t c) {
  // OR-ing with 32 folds 'A'..'Z' onto 'a'..'z'. Neighbours such as '@' (to 0x60) and '[' (to
  // 0x7B) land outside the range.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z');
  return props(c) & (kPropAlpha | kPropDecimal | kPropDigit | kPropNumeric);
}
bool is_word(char32_t c) { return c == '_' || is_alnum(c); }
bool is_upper(char32_t c) { return props(c) & kPropUpper; }
bool is_lower(char32_t c) { return props(c) & kPropLower; }
bool is_cased(char32_t c) { return props(c) & kPropCased; }
bool is_case_ignorable(char32_t c) { return props(c) & kPropCaseIgnorable; }
bool is_printable(char32_t c) { return props(c) & kPropPrintable; }

// Gathers the code points that satisfy pred into inclusive ranges of consecutive values, in
// ascending order. It calls pred once for every one of the 0x110000 code points, so its cost is
// fixed and large.
std::vector<std::pair<char32_t, char32_t>> ranges_of(bool (*pred)(char32_t)) {
  std::vector<std::pair<char32_t, char32_t>> out;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (!pred(c)) continue;
    if (!out.empty() && out.back().second + 1 == c) out.back().second = c;
    else out.emplace_back(c, c);
  }
  return out;
}

// ---- case mappings ----

// ASCII letters map to one letter; everything else goes through the tables.
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
  else append_mapped(out, kLowerMap, c);
}
void append_upper(std::u32string& out, char32_t c) {
  if (c < 0x80) out.push_back(c >= 'a' && c <= 'z' ? c - 32 : c);
  else append_mapped(out, kUpperMap, c);
}
void append_title(std::u32string& out, char32_t c) {
  if (c < 0x80) out.push_back(c >= 'a' && c <= 'z' ? c - 32 : c);
  else append_mapped(out, kTitleMap, c);
}
void append_casefold(std::u32string& out, char32_t c) {
  if (c < 0x80) out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
  else append_mapped(out, kFoldMap, c);
}
// Uses only single code point mappings. A code point whose lowercase form has several code points,
// or none, is returned unchanged.
char32_t lower_simple(char32_t c) {
  const CaseEntry* e = find_case(kLowerMap, c);
  return e && e->len == 1 ? kCasePool[e->off] : c;
}

// First character of a full mapping; re compares case-insensitively through these.
template <size_t N>
char32_t first_of_mapping(const CaseEntry (&table)[N], char32_t c) {
  const CaseEntry* e = find_case(table, c);
  return e && e->len > 0 ? kCasePool[e->off] : c;
}
// The ASCII case is done without a lookup. Otherwise only the first code point of a full mapping
// is kept, so the result is always exactly one code point.
char32_t re_lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return first_of_mapping(kLowerMap, c);
}
char32_t re_upper(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  return first_of_mapping(kUpperMap, c);
}
// Cased here means some mapping changes the code point, in either direction.
bool re_is_cased(char32_t c) { return re_lower(c) != c || re_upper(c) != c; }
// Takes an already lowered code point. Returns the further code points that kReExtraCases lists
// for it in the pool, or an empty view when it has no entry.
std::u32string_view re_extra_cases(char32_t lowered) {
  const CaseEntry* e = find_case(kReExtraCases, lowered);
  if (!e) return {};
  return std::u32string_view(kCasePool + e->off, e->len);
}

std::u32string lower(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) append_lower_at(out, s, i);
  return out;
}
std::u32string upper(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) append_upper(out, c);
  return out;
}
std::u32string casefold(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) append_casefold(out, c);
  return out;
}
std::u32string title(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // Tracks the input code point, not the mapped output. After a cased code point the next is
  // lowered, with the sigma rule; otherwise it takes its titlecase form. "hELLO wORLD" becomes
  // "Hello World".
  bool previous_is_cased = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (previous_is_cased) append_lower_at(out, s, i);
    else append_title(out, s[i]);
    previous_is_cased = is_cased(s[i]);
  }
  return out;
}
std::u32string capitalize(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The first code point is titlecased rather than uppercased; every later one is lowered, with
    // the sigma rule.
    if (i == 0) append_title(out, s[0]);
    else append_lower_at(out, s, i);
  }
  return out;
}

std::string lower(std::string_view utf8) {
  // For pure ASCII only A..Z change, so the bytes are lowered in place without decoding. Anything
  // else goes through the full UTF-32 path.
  bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char ch) { return (ch & 0x80) == 0; });
  if (ascii) {
    std::string out(utf8);
    for (char& ch : out) if (ch >= 'A' && ch <= 'Z') ch += 32;
    return out;
  }
  return to_utf8(lower(from_utf8(utf8)));
}
std::string upper(std::string_view utf8) { return to_utf8(upper(from_utf8(utf8))); }

// ---- str methods ----

std::u32string_view lstrip(std::u32string_view s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}
std::u32string_view rstrip(std::u32string_view s) {
  size_t n = s.size();
  while (n > 0 && is_space(s[n - 1])) --n;
  return s.substr(0, n);
}
std::u32string_view strip(std::u32string_view s) { return rstrip(lstrip(s)); }
std::u32string_view strip(std::u32string_view s, std::u32string_view chars) {
  size_t i = 0, n = s.size();
  while (i < n && chars.find(s[i]) != std::u32string_view::npos) ++i;
  while (n > i && chars.find(s[n - 1]) != std::u32string_view::npos) --n;
  return s.substr(i, n - i);
}
std::string_view strip(std::string_view utf8) {
  // Decode only at the two ends; whitespace is never a continuation byte.
  auto decode_at = [&](size_t i, size_t* len) -> char32_t {
    // Each step decodes one sequence or one error from byte i, with surrogates let through. len is
    // the number of bytes consumed.
    const Utf8Step step = utf8_step(utf8, i, true);
    *len = step.len;
    return step.cp;
  };
  size_t b = 0;
  while (b < utf8.size()) {
    size_t len;
    if (!is_space(decode_at(b, &len))) break;
    b += len;
  }
  size_t e = utf8.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    size_t len;
    // Stops when the decoded code point is not space, or when the sequence from that lead does not
    // end exactly at e. In that case the bytes did not form one sequence reaching to the end.
    if (!is_space(decode_at(start, &len)) || start + len != e) break;
    e = start;
  }
  return utf8.substr(b, e - b);
}

std::vector<std::u32string_view> split(std::u32string_view s, long maxsplit) {
  std::vector<std::u32string_view> out;
  size_t i = 0, n = s.size();
  // A negative maxsplit means no limit: count stays at -1, never reaches 0, and is never
  // decremented.
  long count = maxsplit < 0 ? -1 : maxsplit;
  while (count != 0) {
    while (i < n && is_space(s[i])) ++i;
    if (i == n) break;
    size_t j = i++;
    while (i < n && !is_space(s[i])) ++i;
    out.push_back(s.substr(j, i - j));
    if (count > 0) --count;
  }
  // Once the limit is reached, the rest becomes one last part: its leading whitespace is skipped
  // and its trailing whitespace kept. split("  a b  c ", 1) gives "a" and "b  c ".
  if (i < n) {
    while (i < n && is_space(s[i])) ++i;
    if (i != n) out.push_back(s.substr(i));
  }
  return out;
}

std::vector<std::u32string_view> split(std::u32string_view s, std::u32string_view sep,
                                       long maxsplit) {
  std::vector<std::u32string_view> out;
  size_t start = 0;
  long count = maxsplit < 0 ? -1 : maxsplit;
  while (count != 0) {
    size_t pos = s.find(sep, start);
    if (pos == std::u32string_view::npos) break;
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
    if (count > 0) --count;
  }
  // The remainder is always pushed, so a trailing separator gives an empty last part: "a,b," split
  // on "," gives "a", "b" and "".
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::u32string_view> rsplit(std::u32string_view s, std::u32string_view sep,
                                        long maxsplit) {
  std::vector<std::u32string_view> out;
  size_t end = s.size();
  long count = maxsplit < 0 ? -1 : maxsplit;
  // Searches from the right inside s[0, end). The parts are collected from last to first and
  // reversed at the end, so for "a,b,c" with maxsplit 1 the result is "a,b" and "c".
  while (count != 0 && end >= sep.size()) {
    size_t pos = s.substr(0, end).rfind(sep);
    if (pos == std::u32string_view::npos) break;
    out.push_back(s.substr(pos + sep.size(), end - pos - sep.size()));
    end = pos;
    if (count > 0) --count;
  }
  out.push_back(s.substr(0, end));
  std::reverse(out.begin(), out.end());
  return out;
}

bool is_line_break(char32_t c) {
  switch (c) {
    // The control codes 0x0A..0x0D and 0x1C..0x1E, plus NEL and the two Unicode line and paragraph
    // separators.
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

std::vector<std::u32string_view> splitlines(std::u32string_view s, bool keepends) {
  std::vector<std::u32string_view> out;
  size_t i = 0, j = 0, n = s.size();
  while (i < n) {
    while (i < n && !is_line_break(s[i])) ++i;
    size_t eol = i;
    if (i < n) {
      // "\r\n" counts as one break of two code points; any other break is one. With keepends the
      // break stays in the line.
      i += (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      if (keepends) eol = i;
    }
    // No empty part follows a final break: "a\n" gives just "a", and "" gives nothing at all.
    out.push_back(s.substr(j, eol - j));
    j = i;
  }
  return out;
}

template <class Parts>
static std::u32string join_parts(std::u32string_view sep, const Parts& parts) {
  std::u32string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::u32string join(std::u32string_view sep, const std::vector<std::u32string_view>& parts) {
  return join_parts(sep, parts);
}

std::u32string join(std::u32string_view sep, const std::vector<std::u32string>& parts) {
  return join_parts(sep, parts);
}

std::u32string replace(std::u32string_view s, std::u32string_view old, std::u32string_view rep) {
  std::u32string out;
  // With an empty old, "ab" and "-" give "-a-b-".
  if (old.empty()) {
    // str.replace("", rep) inserts rep between every character and at both ends.
    out.append(rep);
    for (char32_t c : s) {
      out.push_back(c);
      out.append(rep);
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(old, start);
    if (pos == std::u32string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(rep);
    start = pos + old.size();
  }
  out.append(s.substr(start));
  return out;
}

std::u32string_view lstrip(std::u32string_view s, std::u32string_view chars) {
  size_t i = 0;
  while (i < s.size() && chars.find(s[i]) != std::u32string_view::npos) ++i;
  return s.substr(i);
}
std::u32string_view rstrip(std::u32string_view s, std::u32string_view chars) {
  size_t n = s.size();
  while (n > 0 && chars.find(s[n - 1]) != std::u32string_view::npos) --n;
  return s.substr(0, n);
}

std::u32string_view slice(std::u32string_view s, long start, long stop) {
  long n = static_cast<long>(s.size());
  // Negative indexes count from the end, then both indexes are clamped to [0, n]. slice("hello",
  // -3, 100) gives b = 2, e = 5 and so "llo".
  auto clamp = [n](long i) {
    if (i < 0) i += n;
    return i < 0 ? 0 : (i > n ? n : i);
  };
  long b = clamp(start), e = clamp(stop);
  if (e <= b) return {};
  return s.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
}

bool is_identifier(std::u32string_view s) {
  // The empty string is not an identifier. The first code point needs the start property and every
  // later one the continue property.
  if (s.empty() || !(props(s[0]) & kPropIdentStart)) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!(props(s[i]) & kPropIdent)) return false;
  return true;
}

int decimal_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80 || !is_decimal(c)) return -1;
  // Decimal digits come in contiguous runs of whole decades (a stability rule of Unicode), so a
  // digit's value is its distance from the start of its run, modulo ten.
  static const auto& runs = *new std::vector<std::pair<char32_t, char32_t>>(ranges_of(is_decimal));
  // upper_bound finds the first run that starts after c, and the run before it is the one holding
  // c. Adjacent decades merge into one run, so for c 13 past the start of its run the value is 13
  // % 10 = 3.
  auto it = std::upper_bound(runs.begin(), runs.end(), c,
                             [](char32_t v, const std::pair<char32_t, char32_t>& r) {
                               return v < r.first;
                             });
  if (it == runs.begin()) return -1;
  --it;
  return static_cast<int>((c - it->first) % 10);
}

std::string decimal_text(std::u32string_view digits) {
  std::string out;
  for (char32_t c : digits) {
    int v = decimal_value(c);
    if (v < 0) return "";
    // Leading zeros are dropped and an all-zero input gives "0". Any non-decimal code point gives
    // "", just as empty input does.
    if (!(out.empty() && v == 0)) out.push_back(static_cast<char>('0' + v));
  }
  if (out.empty() && !digits.empty()) out.push_back('0');
  return out;
}

std::string repr(std::u32string_view s) {
  bool has_single = s.find(U'\'') != std::u32string_view::npos;
  bool has_double = s.find(U'"') != std::u32string_view::npos;
  // Single quotes are used unless s contains a single quote and no double quote. Only the chosen
  // quote and the backslash are escaped.
  char32_t quote = has_single && !has_double ? U'"' : U'\'';
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  auto hex = [&](char prefix, char32_t c, int digits) {
    out.push_back('\\');
    out.push_back(prefix);
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(c >> (4 * i)) & 0xF]);
  };
  out.push_back(static_cast<char>(quote));
  for (char32_t c : s) {
    if (c == quote || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      hex('x', c, 2);
    } else if (c < 0x7F || is_printable(c)) {
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      hex('x', c, 2);
    } else if (c <= 0xFFFF) {
      hex('u', c, 4);
    } else {
      hex('U', c, 8);
    }
  }
  out.push_back(static_cast<char>(quote));
  return out;
}

// ---- paths ----

std::u32string_view path_name(std::u32string_view path) {
  size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == U'/') --end;
    // Trailing slashes are skipped first. start ends up at the first code point after the last
    // remaining slash, or at 0 if there is none.
    size_t start = path.rfind(U'/', end == 0 ? 0 : end - 1);
    start = (start == std::u32string_view::npos || end == 0) ? 0 : start + 1;
    if (end == 0) return {};
    std::u32string_view part = path.substr(start, end - start);
    if (part != U".") return part;
    // "a/b/./" gives "b": the "." component is skipped and the search resumes before it. "/" and
    // "" give an empty view.
    end = start;  // a "." component names its parent
  }
}
std::u32string_view path_suffix(std::u32string_view path) {
  std::u32string_view name = path_name(path);
  size_t dot = name.rfind(U'.');
  // A name whose only dot comes first, such as ".bashrc", or one ending in a dot has no suffix.
  // "a.tar.gz" gives ".gz".
  if (dot == std::u32string_view::npos || dot == 0 || dot + 1 >= name.size()) return {};
  return name.substr(dot);
}
std::u32string_view path_stem(std::u32string_view path) {
  std::u32string_view name = path_name(path);
  return name.substr(0, name.size() - path_suffix(path).size());
}

std::string with_commas(long long n) {
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative value exact, where negating the signed
  // value would overflow.
  unsigned long long v = neg ? 0ULL - static_cast<unsigned long long>(n) : n;
  std::string digits = std::to_string(v), out;
  int lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    // lead is the length of the first group. For 1234567 (7 digits, lead 1), commas go before i =
    // 1 and 4, giving "1,234,567". For 123456 (lead 0), one goes before i = 3.
    if (i && (i + 3 - lead) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return neg ? "-" + out : out;
}

const char* unicode_source() { return kUnicodeSource; }

bool is_strict_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  while (i < n) {
    // ASCII runs, eight bytes at a time: most text files are mostly ASCII
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // E0 needs A0.. (no overlongs); ED stops at 9F (no surrogates)
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // F0 needs 90.. (no overlongs); F4 stops at 8F (nothing above U+10FFFF)
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      // Continuation bytes, the overlong leads C0 and C1, and F5..FF can never start a sequence.
      return false;
    }
  }
  return true;
}

}  // namespace vesk::text
