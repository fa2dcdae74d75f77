// The readers' load-time flags, dispatch rule, plain-text file reading and markup-to-text (the
// one-pass kernel and the pattern-based steps it replaces, kept as its twin and for the references
// only Python may decode); see readers.h. Nothing here keeps state, so the file read and the
// markup kernel run on any thread; the binding releases the GIL around them, the folder pool calls
// them from its threads.
#include "src/readers/readers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>
#include <new>

#include "core/markup.h"
#include "core/pyre.h"
#include "core/regular_file.h"
#include "core/text.h"

namespace vesk::readers {

namespace re = vesk::re;

void set_flags(FlagSink& sink) {
  std::vector<std::string_view> on;  // flags set true so far
  for (const Probe& probe : kProbes) {
    bool found = sink.available(probe.module);
    if (!found && probe.fallback) found = sink.available(probe.fallback);
    sink.set_flag(probe.flag, found);
    if (found) on.push_back(probe.flag);
  }
  sink.set_flag("HAS_TROCR", false);
  sink.set_flag("HAS_XML", true);
  sink.set_flag("HAS_MBOX", true);
  bool ocr = std::any_of(kOcrFlags.begin(), kOcrFlags.end(), [&](std::string_view flag) {
    return std::find(on.begin(), on.end(), flag) != on.end();
  });
  sink.set_flag("HAS_OCR", ocr);
}

std::vector<std::string_view> all_extensions() {
  std::vector<std::string_view> all;
  all.insert(all.end(), kTextExtensions.begin(), kTextExtensions.end());
  all.insert(all.end(), kDocumentExtensions.begin(), kDocumentExtensions.end());
  all.insert(all.end(), kImageExtensions.begin(), kImageExtensions.end());
  all.insert(all.end(), kArchiveExtensions.begin(), kArchiveExtensions.end());
  return all;
}

std::vector<ReaderEntry> registry_rows(const std::function<bool(const char*)>& defined) {
  std::vector<ReaderEntry> rows;
  for (const ReaderEntry& e : kReaderTable)
    if (defined(e.reader)) rows.push_back(e);
  return rows;
}

std::u32string truncation_marker(uint64_t limit) {
  return U"[...truncated at the text budget of " + vesk::text::from_utf8(std::to_string(limit)) +
         U" characters]";
}

void read_file(std::u32string_view path_text, Dispatch& d) {
  const std::u32string suffix = vesk::text::lower(vesk::text::path_suffix(path_text));
  if (d.has_reader(suffix)) {
    d.hold_file();
    return d.call_reader(suffix);
  }
  if (suffix == U".html" || suffix == U".htm") {
    if (d.read_text()) d.strip_html(kHtmlFormat);
    return;  // an empty text keeps _read_text's answer: a status, or "" for an empty file
  }
  if (d.is_text(suffix)) {
    d.read_text();
    return;
  }
  d.status(kUnsupported);
}

std::optional<std::string> refused_for_size(const files::File& file) {
  if (file.opened() != files::Opened::kTooLarge) return std::nullopt;
  return files::message(file);
}

std::string translate_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  while (from < s.size()) {
    const void* hit = std::memchr(s.data() + from, '\r', s.size() - from);
    if (!hit) break;
    const size_t cr = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    out.append(s, from, cr - from);
    out.push_back('\n');
    from = cr + 1;
    if (from < s.size() && s[from] == '\n') ++from;
  }
  out.append(s, from);
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The whole file, no further than its size when opened (and the slack a file appended to meanwhile
// may use), as open_for_reading judges it: a device or FIFO behind the name is never read, nor a
// file larger than max_bytes. Any failure (open, a folder, a FIFO or a device, a file that grows
// past that or never ends, a read error) is a read error.
TextFile read_text_file(const std::string& fs_path, uint64_t max_bytes) {
  const files::File file = files::open_for_reading(fs_path, max_bytes);
  if (std::optional<std::string> why = refused_for_size(file))
    return {TextStatus::kTooLarge, std::move(*why)};
  std::string raw;
  if (!file.read_all(raw)) return {TextStatus::kReadError, {}};
  bool utf8 = is_strict_utf8(raw);
  try {
    if (utf8 && !std::memchr(raw.data(), '\r', raw.size()))
      return {TextStatus::kUtf8, std::move(raw)};  // nothing to translate
    if (utf8) return {TextStatus::kUtf8, translate_newlines(raw)};
    return {TextStatus::kLatin1, latin1_to_utf8(translate_newlines(raw))};
  } catch (const std::bad_alloc&) {
    // out of memory while decoding: the first read's failure is a read error, the retry's an
    // encoding error
    return {utf8 ? TextStatus::kReadError : TextStatus::kEncodingError, {}};
  }
}

TextAnswer read_text(const std::optional<std::string>& fs_path, std::u32string_view path_text,
                     uint64_t max_bytes) {
  auto status = [](std::string_view word) { return TextAnswer{{}, std::u32string(word.begin(), word.end())}; };
  if (!fs_path) return status(kReadError);  // a name the file system cannot spell is unreadable
  TextFile file = read_text_file(*fs_path, max_bytes);
  switch (file.status) {
    case TextStatus::kTooLarge:
      return status(std::string(kReadError) + ": " + file.text);
    case TextStatus::kUtf8:
    case TextStatus::kLatin1:
      break;
    case TextStatus::kEncodingError:
      return status(kEncodingError);
    case TextStatus::kReadError:
      return status(kReadError);
  }
  std::u32string_view suffix = vesk::text::path_suffix(path_text);
  if (!suffix.empty()) suffix.remove_prefix(1);  // as written, without its dot
  return {std::move(file.text), std::u32string(suffix)};
}

namespace {

// Compiled once, on first use; a compiled pattern is safe to share between threads.
const re::Pattern& script_style_re() {
  static const re::Pattern p(U"<(script|style)[^>]*>.*?</\\1>", re::kDotAll | re::kIgnoreCase);
  return p;
}
// The opening of a block as the block pattern starts, to learn the name it captures.
const re::Pattern& block_open_re() {
  static const re::Pattern p(U"<(script|style)", re::kIgnoreCase);
  return p;
}
const re::Pattern& tag_re() {
  static const re::Pattern p(U"<[^>]+>");
  return p;
}
const re::Pattern& space_run_re() {
  static const re::Pattern p(U"\\s+");
  return p;
}

}  // namespace

namespace {

// script_style_re().sub("", html) without its quadratic failure: the engine would try every
// opening tag that has no closing tag against the whole rest of the text. Candidates are tried one
// by one; once an opening with some name found no closing tag after it, a later opening with the
// same name (as re_lower spells it, which is how the back-reference compares) cannot find one
// either, and is skipped. Each name fails once, every other attempt removes what it scanned.
std::u32string drop_blocks(std::u32string_view html) {
  std::u32string out;
  const size_t last_gt = html.rfind(U'>');  // an opening tag needs a ">" after its "<"
  std::vector<std::u32string> unclosed;     // names already found without a closing tag
  size_t copied = 0, from = 0;
  while (last_gt != std::u32string_view::npos) {
    const size_t lt = html.find(U'<', from);
    if (lt == std::u32string_view::npos || lt > last_gt) break;
    from = lt + 1;
    auto open = block_open_re().match(html, lt);
    if (!open) continue;
    std::u32string name(open->group(1));
    for (char32_t& c : name) c = vesk::text::re_lower(c);
    if (std::find(unclosed.begin(), unclosed.end(), name) != unclosed.end()) continue;
    auto block = script_style_re().match(html, lt);
    if (!block) {
      unclosed.push_back(std::move(name));
      continue;
    }
    out.append(html.substr(copied, static_cast<size_t>(block->start()) - copied));
    copied = from = static_cast<size_t>(block->end());
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace

std::u32string drop_markup(std::u32string_view html) { return tag_re().sub(U" ", drop_blocks(html)); }

std::u32string strip_html(std::u32string_view html, Unescape& unescape) {
  return collapse_whitespace(unescape.unescape(drop_markup(html)));
}

std::u32string collapse_whitespace(std::u32string_view text) {
  std::u32string collapsed = space_run_re().sub(U" ", text);
  return std::u32string(vesk::text::strip(collapsed));
}

// ---- the one-pass markup kernel ----
// Over the shared markup kernel's code units and reference decoding (core/markup.h). One kernel
// for text of four bytes a character and for UTF-8 (what a file holds, read without
// widening it first). Every character the kernel decides on ("<", ">", "&", "/", "#", ";", digits,
// letters of names) is ASCII, and in UTF-8 an ASCII byte is never part of another character, so
// both run the same steps over code units and give the same characters.

namespace {

using vesk::markup::code_at;
using vesk::markup::unit;

// Whether c matches the lower-case ASCII letter under re's IGNORECASE: its re_lower is the
// letter or one of re's extra cases of it (the long s for "s", the dotless i for "i").
bool ci_letter(char32_t c, char32_t letter) {
  if (c < 0x80) return (c | 0x20) == letter;  // the letters of both names are ASCII
  const char32_t lc = vesk::text::re_lower(c);
  return lc == letter || vesk::text::re_extra_cases(letter).find(lc) != std::u32string_view::npos;
}

// Units of "script" or "style" as the block pattern's group matches it at html[at], or 0.
template <class S>
size_t block_name_at(S html, size_t at) {
  for (std::u32string_view word : {std::u32string_view(U"script"), std::u32string_view(U"style")}) {
    size_t k = 0, u = at;
    while (k < word.size() && u < html.size()) {
      const auto [c, len] = code_at(html, u);
      if (!ci_letter(c, word[k])) break;
      ++k;
      u += len;
    }
    if (k == word.size()) return u - at;
  }
  return 0;
}

// The spans of the blocks the pattern "<(script|style)[^>]*>.*?</\1>" (dot-all, ignore case)
// removes, in order. A candidate's closing tag is searched once; a name (as re_lower spells it,
// how the back-reference compares) that found none cannot find one after a later opening either,
// so each name fails at most once and every other search is consumed by the block it ends.
template <class S>
std::vector<std::pair<size_t, size_t>> find_blocks(S html) {
  using Ch = typename S::value_type;
  static constexpr Ch kCloser[] = {Ch('<'), Ch('/')};
  const S closer(kCloser, 2);
  std::vector<std::pair<size_t, size_t>> blocks;
  std::vector<std::u32string> unclosed;
  size_t from = 0;
  for (;;) {
    const size_t lt = html.find(Ch('<'), from);
    if (lt == S::npos) break;
    from = lt + 1;
    const size_t len = block_name_at(html, lt + 1);
    if (!len) continue;
    std::u32string name;
    for (size_t u = lt + 1; u < lt + 1 + len;) {
      const auto [c, n] = code_at(html, u);
      name.push_back(vesk::text::re_lower(c));
      u += n;
    }
    if (std::find(unclosed.begin(), unclosed.end(), name) != unclosed.end()) continue;
    const size_t gt = html.find(Ch('>'), lt + 1 + len);
    if (gt == S::npos) break;  // no opening can end any more
    size_t end = S::npos;
    for (size_t at = html.find(closer, gt + 1); at != S::npos; at = html.find(closer, at + 1)) {
      // the name again, character by character, then ">"; a closing too near the end for the
      // name means every later one is too
      size_t u = at + 2, k = 0;
      while (k < name.size() && u < html.size()) {
        const auto [c, n] = code_at(html, u);
        if (vesk::text::re_lower(c) != name[k]) break;
        ++k;
        u += n;
      }
      if (k == name.size() && u < html.size() && unit(html, u) == U'>') {
        end = u + 1;
        break;
      }
      if (u >= html.size()) break;
    }
    if (end == S::npos) {
      unclosed.push_back(std::move(name));
      continue;
    }
    blocks.emplace_back(lt, end);
    from = end;
  }
  return blocks;
}

constexpr bool space(char32_t c) {
  if (c >= 0x80) return vesk::text::is_space(c);
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

using vesk::markup::append_code;

// Appends text with each run of whitespace made one blank and none at either end, in the text's
// own units.
template <class Str>
class Collapsed {
 public:
  using View = std::basic_string_view<typename Str::value_type>;
  explicit Collapsed(Str& out) : out_(out) {}
  void blank() { pending_ = true; }
  void put(char32_t c) {
    if (space(c)) {
      pending_ = true;
      return;
    }
    before_kept();
    append_code(out_, c);
  }
  // c, spelled in the text's units as `units`.
  void put(char32_t c, View units) {
    if (space(c)) {
      pending_ = true;
      return;
    }
    before_kept();
    out_.append(units);
  }
  void put(View s) {
    for (size_t i = 0; i < s.size();) {
      const auto [c, n] = code_at(s, i);
      put(c, s.substr(i, n));
      i += n;
    }
  }
  // A run without whitespace.
  void word(View s) {
    before_kept();
    out_.append(s);
  }

 private:
  void before_kept() {
    if (pending_ && !out_.empty()) out_.push_back(typename Str::value_type(' '));
    pending_ = false;
  }
  Str& out_;
  bool pending_ = false;  // whitespace seen since the last character kept
};

using vesk::markup::decode_reference;

// ASCII characters the tag and reference pass copies unchanged.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0; c < 128; ++c) plain[c] = c != '<' && c != '&' && !space(static_cast<char32_t>(c));
  return plain;
}();

// Tags to blanks and references decoded over text without blocks; a reference never holds a "<",
// so it cannot reach into a tag, and decoding in the same pass equals decoding afterwards.
template <class S, class Str>
void strip_tags_and_references(S text, Collapsed<Str>& out) {
  using Ch = typename S::value_type;
  const size_t n = text.size();
  size_t next_gt = 0;  // the first ">" at or after the last search, npos: none is left
  bool gt_known = false;
  for (size_t i = 0; i < n;) {
    size_t run = i;  // ASCII other than whitespace, "<" and "&" goes out as it is
    while (run < n && unit(text, run) < 0x80 && kPlainAscii[unit(text, run)]) ++run;
    if (run > i) {
      out.word(text.substr(i, run - i));
      i = run;
      continue;
    }
    const auto [c, len] = code_at(text, i);
    if (c == U'<') {
      if (!gt_known || (next_gt != S::npos && next_gt <= i)) {
        next_gt = text.find(Ch('>'), i + 1);
        gt_known = true;
      }
      if (next_gt != S::npos && next_gt > i + 1) {
        out.blank();
        i = next_gt + 1;
        continue;
      }
      out.put(c);
      ++i;
    } else if (c == U'&') {
      const size_t after = decode_reference(text, i, out);
      if (after == i) {
        out.put(c);
        ++i;
      } else {
        i = after;
      }
    } else {
      out.put(c, text.substr(i, len));
      i += len;
    }
  }
}

template <class Str>
Str strip_markup(std::basic_string_view<typename Str::value_type> html) {
  const std::vector<std::pair<size_t, size_t>> blocks = find_blocks(html);
  Str kept;
  std::basic_string_view<typename Str::value_type> text = html;
  if (!blocks.empty()) {
    size_t copied = 0;
    for (const auto& [start, end] : blocks) {
      kept.append(html.substr(copied, start - copied));
      copied = end;
    }
    kept.append(html.substr(copied));
    text = kept;
  }
  Str out;
  out.reserve(text.size());
  Collapsed<Str> sink(out);
  strip_tags_and_references(text, sink);
  return out;
}

}  // namespace

std::u32string unescape(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  vesk::markup::unescape_into(text, out);
  return out;
}

std::u32string strip_html(std::u32string_view html) { return strip_markup<std::u32string>(html); }

std::string strip_html_utf8(std::string_view html) { return strip_markup<std::string>(html); }

NativeText read_native(const std::string& fs_path, std::u32string_view name, uint64_t max_bytes) {
  const std::u32string suffix = vesk::text::lower(vesk::text::path_suffix(name));
  const bool markup = suffix == U".html" || suffix == U".htm";
  const bool plain = std::find(kTextExtensions.begin(), kTextExtensions.end(),
                               vesk::text::to_utf8(suffix)) != kTextExtensions.end();
  if (!markup && !plain) return std::string();  // unsupported: the file is not touched
  TextFile file = read_text_file(fs_path, max_bytes);
  if (file.status != TextStatus::kUtf8 && file.status != TextStatus::kLatin1) return std::string();
  if (!markup || file.text.empty()) return std::move(file.text);
  return strip_html_utf8(file.text);
}

}  // namespace vesk::readers
