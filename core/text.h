// Python-exact text helpers shared by every module of the core: UTF-8 <-> UTF-32 conversion,
// character classes and case mappings of the interpreter's `str` (tables generated at build time
// from that interpreter), and the `str` methods whose whitespace rules differ from C's
// (strip, split, splitlines, lower, upper, casefold, title, capitalize).
// Text that must be indexed by code point (regex offsets, slices, lengths) is a std::u32string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::text {

// ---- conversion ----
// One step of UTF-8 decoding by the rules of Python's codec, which every UTF-8 decoder of the
// package takes (decode_utf8, from_utf8, walk::fs_decode, the engine's words; is_strict_utf8 and
// decode_valid_utf8 are fast roads over valid text that give the same there): at p (n >= 1 bytes
// left) either a valid sequence, or one maximal invalid subsequence (the longest start of a valid
// sequence there, at least one byte: what Python reports as one error and "replace" turns into one
// U+FFFD). Encoded surrogates, overlong forms and code points past U+10FFFF are invalid; with
// `surrogates` a surrogate's whole three-byte form is taken as that surrogate (Python's
// "surrogatepass", which to_utf8 writes) and anything else as without.
struct Utf8Step {
  char32_t cp;   // the code point, or U+FFFD for an invalid subsequence
  uint32_t len;  // bytes taken, 1 to 4
  bool valid;
};
// The length of the maximal invalid subsequence at p, where utf8_step found no valid sequence (out
// of line: rare).
uint32_t utf8_invalid_length(const unsigned char* p, size_t n);
inline Utf8Step utf8_step(const unsigned char* p, size_t n, bool surrogates = false) {
  const unsigned char b = p[0];
  if (b < 0x80) return {b, 1, true};
  auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  // The ranges of the second byte exclude overlong forms (below them), surrogates (above ED 9F,
  // unless they pass) and code points past U+10FFFF (above F4 8F).
  if (b >= 0xC2 && b < 0xE0) {
    if (n >= 2 && cont(1)) return {char32_t(b & 0x1F) << 6 | char32_t(p[1] & 0x3F), 2, true};
  } else if (b >= 0xE0 && b < 0xF0) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED && !surrogates ? 0x9F : 0xBF;
    if (n >= 3 && p[1] >= lo && p[1] <= hi && cont(2))
      return {char32_t(b & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3, true};
  } else if (b >= 0xF0 && b < 0xF5) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && p[1] >= lo && p[1] <= hi && cont(2) && cont(3))
      return {char32_t(b & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                  (p[3] & 0x3F),
              4, true};
  }
  return {0xFFFD, utf8_invalid_length(p, n), false};
}
inline Utf8Step utf8_step(std::string_view s, size_t i, bool surrogates = false) {
  return utf8_step(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, surrogates);
}

// Bytes from outside (a file, a mail body, a process's output) as Python's
// bytes.decode("utf-8", "replace") reads them: one U+FFFD per maximal invalid subsequence, so an
// encoded surrogate ED A0 80 gives three.
std::u32string decode_utf8(std::string_view bytes);
// The inverse of to_utf8, for UTF-8 of our own (text that came from a str through the boundary):
// as decode_utf8, except that a lone surrogate's three-byte form is that surrogate again.
std::u32string from_utf8(std::string_view s);
// Lone surrogates are written as their 3-byte form ("surrogatepass"), so nothing is lost.
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
// Python's strict "utf-8" decoder accepts exactly these byte strings (no surrogates, no overlongs).
bool is_strict_utf8(std::string_view bytes);
// Python's bytes.decode("utf-16-le", "replace"): a surrogate without its partner is one U+FFFD,
// and so is an odd last byte (with a high surrogate before it, the two are one U+FFFD).
std::u32string decode_utf16le(std::string_view bytes);
// Number of code points of valid UTF-8 (continuation bytes are not counted).
size_t utf8_length(std::string_view s);
// Bytes per code point of the str Python builds from valid UTF-8: 1, 2 or 4 (its largest code
// point below 256, below 65536, or above).
int utf8_str_width(std::string_view s);
// Valid UTF-8 (strict, or what to_utf8 writes) as one code unit per code point; Ch must be as wide
// as utf8_str_width says. What from_utf8 gives, without its checks: runs of ASCII are copied eight
// bytes at a time.
template <class Ch>
std::basic_string<Ch> decode_valid_utf8(std::string_view s);

// ---- character classes, as the `str` predicates of one character ----
uint16_t props(char32_t c);
bool is_space(char32_t c);    // str.isspace; also re's \s for str patterns
bool is_alpha(char32_t c);    // str.isalpha
bool is_decimal(char32_t c);  // str.isdecimal; re's \d
bool is_digit(char32_t c);    // str.isdigit
bool is_numeric(char32_t c);  // str.isnumeric
bool is_alnum(char32_t c);    // str.isalnum
bool is_word(char32_t c);     // re's \w: alnum or "_"
bool is_upper(char32_t c);    // str.isupper
bool is_lower(char32_t c);    // str.islower
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);
bool is_printable(char32_t c);
// Sorted, non-overlapping inclusive ranges of the code points for which pred holds; used to spell
// re's classes explicitly for engines whose own tables are of another Unicode version.
std::vector<std::pair<char32_t, char32_t>> ranges_of(bool (*pred)(char32_t));

// ---- case mappings (full mappings, as str.lower() etc.) ----
std::u32string lower(std::u32string_view s);   // with the final-sigma rule
std::u32string upper(std::u32string_view s);
std::u32string casefold(std::u32string_view s);
std::u32string title(std::u32string_view s);       // str.title
std::u32string capitalize(std::u32string_view s);  // str.capitalize (title-case first character)
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);
// re's IGNORECASE model (_sre's unicode_tolower / unicode_iscased): the first character of the
// full mapping, and "cased" when either of those differs from the character.
char32_t re_lower(char32_t c);
char32_t re_upper(char32_t c);
bool re_is_cased(char32_t c);
// The other lower-case characters sharing the upper case of `lowered` (re._casefix), or empty.
std::u32string_view re_extra_cases(char32_t lowered);
// Append the full mapping of one character (no context rules).
void append_lower(std::u32string& out, char32_t c);
void append_upper(std::u32string& out, char32_t c);
void append_title(std::u32string& out, char32_t c);
void append_casefold(std::u32string& out, char32_t c);
// Simple (single character) lower mapping: the first character of the full mapping when that is
// one character long, else the character itself.
char32_t lower_simple(char32_t c);

// ---- str methods ----
std::u32string_view strip(std::u32string_view s);
std::u32string_view lstrip(std::u32string_view s);
std::u32string_view rstrip(std::u32string_view s);
std::u32string_view strip(std::u32string_view s, std::u32string_view chars);
std::string_view strip(std::string_view utf8);  // whitespace only, on UTF-8 text
// str.split() with no separator: runs of whitespace, no empty pieces. maxsplit < 0: no limit.
std::vector<std::u32string_view> split(std::u32string_view s, long maxsplit = -1);
// str.split(sep): sep must be non-empty.
std::vector<std::u32string_view> split(std::u32string_view s, std::u32string_view sep,
                                       long maxsplit = -1);
// str.rsplit(sep, maxsplit)
std::vector<std::u32string_view> rsplit(std::u32string_view s, std::u32string_view sep,
                                        long maxsplit = -1);
// str.splitlines(keepends)
std::vector<std::u32string_view> splitlines(std::u32string_view s, bool keepends = false);
bool is_line_break(char32_t c);
// str.join
std::u32string join(std::u32string_view sep, const std::vector<std::u32string_view>& parts);
std::u32string join(std::u32string_view sep, const std::vector<std::u32string>& parts);
std::u32string replace(std::u32string_view s, std::u32string_view old, std::u32string_view rep);

// str.lstrip(chars) / str.rstrip(chars)
std::u32string_view lstrip(std::u32string_view s, std::u32string_view chars);
std::u32string_view rstrip(std::u32string_view s, std::u32string_view chars);
// s[start:stop] with Python's rules for negative and out-of-range indices.
std::u32string_view slice(std::u32string_view s, long start, long stop);
// len(seq[:stop]) for a sequence of n items: a negative stop drops that many from the end.
inline size_t head_length(size_t n, int64_t stop) {
  if (stop >= 0) return static_cast<uint64_t>(stop) < n ? static_cast<size_t>(stop) : n;
  const uint64_t drop = 0 - static_cast<uint64_t>(stop);  // no overflow at INT64_MIN
  return drop < n ? n - static_cast<size_t>(drop) : 0;
}
// str.isidentifier
bool is_identifier(std::u32string_view s);
// unicodedata.decimal(c): 0-9 for a decimal digit of any script, -1 otherwise (so int() of \d+).
int decimal_value(char32_t c);
// The decimal digits of any script as an ASCII number without leading zeros (str(int(digits))),
// or "" when `digits` is empty or holds a non-decimal character.
std::string decimal_text(std::u32string_view digits);
// repr(str), as UTF-8 (quotes and escapes chosen as Python chooses them).
std::string repr(std::u32string_view s);

// ---- paths, as pathlib.PurePosixPath ----
// Last component ("" for "", "/", "."); "." components and trailing separators do not count.
std::u32string_view path_name(std::u32string_view path);
// .suffix: from the last "." of the name, unless the name starts or ends with that dot.
std::u32string_view path_suffix(std::u32string_view path);
// .stem: the name without its suffix.
std::u32string_view path_stem(std::u32string_view path);

// Thousands separators as Python's format(n, ",").
std::string with_commas(long long n);

// Identifies the interpreter whose tables were compiled in ("Python 3.13.0").
const char* unicode_source();

}  // namespace vesk::text
