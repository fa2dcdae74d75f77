// The readers' load-time flags, dispatch rule, plain-text file reading and markup-to-text; see
// readers.h. Runs on the caller's thread; the binding releases the GIL around the file read and
// the markup steps.
#include "src/readers/readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <new>

#include "core/pyre.h"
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

void read_file(std::u32string_view path_text, Dispatch& d) {
  const std::u32string suffix = vesk::text::lower(vesk::text::path_suffix(path_text));
  if (d.has_reader(suffix)) return d.call_reader(suffix);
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

namespace {

// Reads the whole file; false on any failure (open, a directory, a read error).
bool slurp(const std::string& fs_path, std::string& out) {
  if (fs_path.empty() || fs_path.find('\0') != std::string::npos) return false;
  int fd = ::open(fs_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  if (ok) {
    try {
      if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
      char buf[1 << 16];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    } catch (const std::bad_alloc&) {
      ok = false;  // a file larger than memory is unreadable, as for the interpreter
    }
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

}  // namespace

bool is_strict_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  while (i < n) {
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
      return false;
    }
  }
  return true;
}

std::string translate_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out.push_back(s[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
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

TextFile read_text_file(const std::string& fs_path) {
  std::string raw;
  if (!slurp(fs_path, raw)) return {TextStatus::kReadError, {}};
  bool utf8 = is_strict_utf8(raw);
  try {
    if (utf8) return {TextStatus::kUtf8, translate_newlines(raw)};
    return {TextStatus::kLatin1, latin1_to_utf8(translate_newlines(raw))};
  } catch (const std::bad_alloc&) {
    // out of memory while decoding: the first read's failure is a read error, the retry's an
    // encoding error
    return {utf8 ? TextStatus::kReadError : TextStatus::kEncodingError, {}};
  }
}

TextAnswer read_text(const std::optional<std::string>& fs_path, std::u32string_view path_text) {
  auto status = [](std::string_view word) { return TextAnswer{{}, std::u32string(word.begin(), word.end())}; };
  if (!fs_path) return status(kReadError);  // a name the file system cannot spell is unreadable
  TextFile file = read_text_file(*fs_path);
  switch (file.status) {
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

}  // namespace vesk::readers
