// The readers' dispatch rule and plain-text file reading; see readers.h. Runs on the caller's
// thread without the GIL (the binding releases it around the file read).
#include "src/readers/readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "core/pyre.h"
#include "core/text.h"

namespace vesk::readers {

namespace re = vesk::re;

Route route(std::string_view lower_suffix, bool has_reader, bool in_text_set) {
  if (has_reader) return Route::kReader;
  if (lower_suffix == ".html" || lower_suffix == ".htm") return Route::kHtml;
  if (in_text_set) return Route::kText;
  return Route::kUnsupported;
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

namespace {

// Compiled once, on first use; a compiled pattern is safe to share between threads.
const re::Pattern& script_style_re() {
  static const re::Pattern p(U"<(script|style)[^>]*>.*?</\\1>", re::kDotAll | re::kIgnoreCase);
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

std::u32string drop_markup(std::u32string_view html) {
  return tag_re().sub(U" ", script_style_re().sub(U"", html));
}

std::u32string collapse_whitespace(std::u32string_view text) {
  std::u32string collapsed = space_run_re().sub(U" ", text);
  return std::u32string(vesk::text::strip(collapsed));
}

}  // namespace vesk::readers
