// The markup kernel shared by the readers' HTML stripping and the web intake's text extraction:
// code units of UTF-32 and UTF-8 text alike, character references decoded by html.unescape's rules
// and tables (generated from the target interpreter at build time), and a tokenizer that reports
// the events html.parser.HTMLParser reports (character references converted, the whole text fed,
// then closed) over the documents it is sure of, and declines the rest.
//
// Every character the kernel decides on is ASCII, and in UTF-8 an ASCII byte is never part of
// another character, so the UTF-8 and UTF-32 forms run the same steps and give the same characters.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.h"

namespace vesk::markup {

// ---- code units ----

// Code unit i as a number (a UTF-8 byte is unsigned).
inline char32_t unit(std::u32string_view t, size_t i) { return t[i]; }
inline char32_t unit(std::string_view t, size_t i) { return static_cast<unsigned char>(t[i]); }

// The code point starting at unit i and the units it takes (the text is valid UTF-8; a sequence
// cut off by the end takes what is left).
inline std::pair<char32_t, size_t> code_at(std::u32string_view t, size_t i) { return {t[i], 1}; }
inline std::pair<char32_t, size_t> code_at(std::string_view t, size_t i) {
  const char32_t b = unit(t, i);
  if (b < 0x80) return {b, 1};
  const size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > t.size()) return {U'\uFFFD', t.size() - i};
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (unit(t, i + k) & 0x3F);
  return {c, len};
}

inline void append_code(std::u32string& out, char32_t c) { out.push_back(c); }
inline void append_code(std::string& out, char32_t c) { vesk::text::append_utf8(out, c); }

// ---- character references (html.unescape) ----

// The value of a named reference (the name without "&", with its ";" when the table has one):
// one or two code points, the second 0 when unused; nullptr when the table has no such name.
const char32_t* named_reference(std::string_view ascii_name);
// What a numeric reference decodes to: its replacement, U+FFFD for surrogates and numbers past
// U+10FFFF, nothing (nullopt) for the code points html.unescape drops, else the code point.
std::optional<char32_t> numeric_reference(char32_t number);

namespace detail {

template <class S>
const char32_t* named(S name) {
  char key[40];
  if (name.size() >= sizeof key) return nullptr;
  for (size_t i = 0; i < name.size(); ++i) {
    if (unit(name, i) >= 0x80) return nullptr;  // every name is ASCII
    key[i] = static_cast<char>(unit(name, i));
  }
  return named_reference(std::string_view(key, name.size()));
}

template <class Out>
void put_named(Out& out, const char32_t* value) {
  out.put(value[0]);
  if (value[1]) out.put(value[1]);
}

inline int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}

// Not part of a named reference: "[^\t\n\f <&#;]".
inline bool ends_name(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\f' || c == U' ' || c == U'<' || c == U'&' ||
         c == U'#' || c == U';';
}

inline constexpr char32_t kBeyond = 0x110000;  // any number above U+10FFFF decodes alike

}  // namespace detail

// Decodes the reference html.unescape's pattern matches at text[at] (an "&"), writing its
// replacement to `out` (put(char32_t), put(S)); returns the index after the match, or `at` when
// nothing matches there. A number of any length is read: past U+10FFFF all decode alike, and
// leading zeros count for nothing (where Python's int() refuses thousands of digits,
// html.unescape's own rule is still this one).
template <class S, class Out>
size_t decode_reference(S text, size_t at, Out& out) {
  using namespace detail;
  const size_t n = text.size();
  auto is_digit = [&](size_t i) { return unit(text, i) >= U'0' && unit(text, i) <= U'9'; };
  size_t i = at + 1;
  if (i < n && unit(text, i) == U'#') {
    ++i;
    char32_t num = 0;
    if (i < n && is_digit(i)) {
      while (i < n && is_digit(i)) {
        num = std::min<char32_t>(num * 10 + (unit(text, i) - U'0'), kBeyond);
        ++i;
      }
    } else if (i + 1 < n && (unit(text, i) == U'x' || unit(text, i) == U'X') &&
               hex_value(unit(text, i + 1)) >= 0) {
      for (++i; i < n && hex_value(unit(text, i)) >= 0; ++i)
        num = std::min<char32_t>(num * 16 + static_cast<char32_t>(hex_value(unit(text, i))), kBeyond);
    } else {
      return at;
    }
    if (i < n && unit(text, i) == U';') ++i;
    if (std::optional<char32_t> c = numeric_reference(num)) out.put(*c);
    return i;
  }
  const size_t start = i;
  for (size_t chars = 0; i < n && chars < 32 && !ends_name(unit(text, i)); ++chars)
    i += code_at(text, i).second;  // at most 32 characters, whatever their units
  if (i == start) return at;
  if (i < n && unit(text, i) == U';') ++i;
  const S s = text.substr(start, i - start);
  if (const char32_t* v = named(s)) {
    put_named(out, v);
    return i;
  }
  // the longest prefix of at least two characters that is a name (only names without ";" can be,
  // and every name is ASCII, so a prefix that is one ends on a character's boundary)
  for (size_t x = s.size() - 1; x >= 2; --x) {
    if (const char32_t* v = named(s.substr(0, x))) {
      put_named(out, v);
      out.put(s.substr(x));
      return i;
    }
  }
  out.put(U'&');
  out.put(s);
  return i;
}

// Appends every character of a text to a string of the same units, references decoded.
template <class Str>
class Appending {
 public:
  using View = std::basic_string_view<typename Str::value_type>;
  explicit Appending(Str& out) : out_(out) {}
  void put(char32_t c) { append_code(out_, c); }
  void put(View s) { out_.append(s); }

 private:
  Str& out_;
};

// html.unescape(text) appended to out.
template <class Str>
void unescape_into(std::basic_string_view<typename Str::value_type> text, Str& out) {
  using Ch = typename Str::value_type;
  Appending<Str> sink(out);
  for (size_t i = 0; i < text.size();) {
    const size_t amp = text.find(Ch('&'), i);
    if (amp == text.npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const size_t after = decode_reference(text, amp, sink);
    if (after == amp) {
      out.push_back(Ch('&'));
      i = amp + 1;
    } else {
      i = after;
    }
  }
}

// ---- html.parser's events ----

// What the tokenizer reports, in document order. Names are lower case ASCII.
template <class S>
class HtmlEvents {
 public:
  virtual ~HtmlEvents() = default;
  virtual void start_tag(std::string_view name) = 0;
  virtual void end_tag(std::string_view name) = 0;
  // A run of text: `raw` text (the content of script and style) as written, other text with its
  // references still to decode (html.unescape).
  virtual void text(S run, bool raw) = 0;
};

// The events html.parser.HTMLParser (character references converted) reports for the whole text
// fed at once and then closed, a self-closing tag being a start tag and then an end tag. The
// tokenizer takes well-formed documents: tags of ASCII names whose attributes are quoted or plain
// and separated by white space, end tags, comments, a document type, processing instructions, a
// "<" that opens no tag, and the contents of script and style up to their end tag. Where the
// document holds anything else (a malformed or unfinished tag, a marked section, a construct the
// interpreter's versions read differently: an element whose text newer versions take as raw, an
// unusual comment ending), it returns false at once and the caller parses with html.parser itself;
// events reported until then are to be discarded.
template <class S>
bool html_events(S html, HtmlEvents<S>& events);

extern template bool html_events(std::string_view, HtmlEvents<std::string_view>&);
extern template bool html_events(std::u32string_view, HtmlEvents<std::u32string_view>&);

}  // namespace vesk::markup
