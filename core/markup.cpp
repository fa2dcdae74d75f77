// The markup kernel; see markup.h. Keeps no state: any thread may run it.
#include "core/markup.h"

#include <algorithm>
#include <iterator>

#include "html_entities.inc"

namespace vesk::markup {

const char32_t* named_reference(std::string_view k) {
  const auto* begin = std::begin(entities::kNamed);
  const auto* end = std::end(entities::kNamed);
  const auto* it = std::lower_bound(
      begin, end, k, [](const entities::Named& e, std::string_view v) { return e.name < v; });
  return it != end && std::string_view(it->name) == k ? it->value : nullptr;
}

std::optional<char32_t> numeric_reference(char32_t num) {
  const auto* end = std::end(entities::kReplaced);
  const auto* r =
      std::lower_bound(std::begin(entities::kReplaced), end, num,
                       [](const entities::Replaced& e, char32_t v) { return e.number < v; });
  if (r != end && r->number == num) return r->value;
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) return U'\uFFFD';
  if (std::binary_search(std::begin(entities::kDropped), std::end(entities::kDropped), num))
    return std::nullopt;
  return num;
}

namespace {

// The white space html.parser's tag patterns skip that the tokenizer accepts ("\s" also takes
// \v, the separators 0x1c-0x1f and non-ASCII spaces: a tag holding one of those is declined).
constexpr bool tag_space(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f';
}
constexpr bool ascii_letter(char32_t c) { return (c | 0x20) >= U'a' && (c | 0x20) <= U'z'; }
constexpr bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// 0 for a character that is not ASCII (it equals no letter of a name).
constexpr char ascii_lower(char32_t c) {
  if (c >= 0x80) return 0;
  return static_cast<char>(c >= U'A' && c <= U'Z' ? c | 0x20 : c);
}
// Tag names: ASCII letters, digits and ":_.-" (what both name patterns of html.parser take).
constexpr bool name_char(char32_t c) {
  return ascii_letter(c) || ascii_digit(c) || c == U':' || c == U'_' || c == U'.' || c == U'-';
}
// Attribute names and unquoted values: printable ASCII without quotes, "<", "=", ">" ("/" is kept
// out of names only).
constexpr bool attr_char(char32_t c) {
  return c > 0x20 && c < 0x7F && c != U'"' && c != U'\'' && c != U'<' && c != U'=' && c != U'>';
}

// Elements whose text newer interpreters read as raw (or escapable raw) text where older ones
// parse tags in it: taken only when their content holds no "<" before their end tag.
constexpr std::array<std::string_view, 6> kPlainContent{"title", "textarea", "xmp",
                                                        "iframe", "noembed", "noframes"};
// Raw text up to its end tag in every version.
constexpr std::array<std::string_view, 2> kRawContent{"script", "style"};

template <class S>
class Tokenizer {
 public:
  Tokenizer(S html, HtmlEvents<S>& events) : t_(html), n_(html.size()), ev_(events) {}

  bool run() {
    size_t i = 0;
    while (i < n_) {
      const size_t lt = t_.find(Ch('<'), i);
      if (lt == S::npos) {
        ev_.text(t_.substr(i), false);
        break;
      }
      if (lt > i) ev_.text(t_.substr(i, lt - i), false);
      if (lt + 1 == n_) {  // a "<" at the very end is text once the parser is closed
        ev_.text(t_.substr(lt), false);
        break;
      }
      const char32_t next = unit(t_, lt + 1);
      std::optional<size_t> after;
      if (ascii_letter(next)) {
        after = start_tag(lt);
      } else if (next == U'/') {
        after = end_tag(lt);
      } else if (next == U'!') {
        after = declaration(lt);
      } else if (next == U'?') {
        const size_t gt = t_.find(Ch('>'), lt + 2);
        if (gt != S::npos) after = gt + 1;  // a processing instruction: no event
      } else {
        ev_.text(t_.substr(lt, 1), false);  // "<" opening nothing is text
        after = lt + 1;
      }
      if (!after) return false;
      i = *after;
    }
    return true;
  }

 private:
  using Ch = typename S::value_type;

  // The lower-cased name at i (at least one character, the first a letter) and its end.
  size_t read_name(size_t i) {
    name_.clear();
    while (i < n_ && name_char(unit(t_, i))) name_.push_back(ascii_lower(unit(t_, i++)));
    return i;
  }
  size_t skip_space(size_t i) const {
    while (i < n_ && tag_space(unit(t_, i))) ++i;
    return i;
  }

  std::optional<size_t> start_tag(size_t lt) {
    size_t i = read_name(lt + 1);
    bool self_closing = false;
    for (;;) {
      const size_t spaced = skip_space(i);
      if (spaced >= n_) return std::nullopt;  // unfinished
      const char32_t c = unit(t_, spaced);
      if (c == U'>') {
        i = spaced + 1;
        break;
      }
      if (c == U'/') {
        if (spaced + 1 < n_ && unit(t_, spaced + 1) == U'>') {
          self_closing = true;
          i = spaced + 2;
          break;
        }
        return std::nullopt;
      }
      if (spaced == i || !attr_char(c)) return std::nullopt;  // an attribute needs a space before
      i = spaced;
      while (i < n_ && attr_char(unit(t_, i)) && unit(t_, i) != U'/') ++i;
      const size_t eq = skip_space(i);
      if (eq < n_ && unit(t_, eq) == U'=') {
        const size_t v = skip_space(eq + 1);
        if (v >= n_) return std::nullopt;
        const char32_t q = unit(t_, v);
        if (q == U'"' || q == U'\'') {
          const size_t close = t_.find(Ch(q), v + 1);
          if (close == S::npos) return std::nullopt;
          i = close + 1;
        } else {
          i = v;
          while (i < n_ && attr_char(unit(t_, i))) ++i;
          if (i == v) return std::nullopt;  // empty, or a second "="
          // "/>" right after a plain value: the value takes the "/" here, not everywhere
          if (unit(t_, i - 1) == U'/' && i < n_ && unit(t_, i) == U'>') return std::nullopt;
        }
      }
    }
    const std::string name = name_;
    const bool raw = std::find(kRawContent.begin(), kRawContent.end(), name) != kRawContent.end();
    const bool plain =
        std::find(kPlainContent.begin(), kPlainContent.end(), name) != kPlainContent.end();
    if (name == "plaintext" || (self_closing && (raw || plain))) return std::nullopt;
    ev_.start_tag(name);
    if (self_closing) {
      ev_.end_tag(name);
      return i;
    }
    if (raw) return raw_content(i, name);
    if (plain && !plain_content(i, name)) return std::nullopt;
    return i;
  }

  // Whether "</" + name, in any ASCII letter case, starts at i; nullopt when a character there
  // could match it under a wider case rule (a non-ASCII letter).
  std::optional<bool> closes(size_t i, std::string_view name) const {
    if (i + 2 + name.size() > n_) return false;
    for (size_t k = 0; k < name.size(); ++k) {
      const char32_t c = unit(t_, i + 2 + k);
      if (c >= 0x80) return std::nullopt;
      if (ascii_lower(c) != name[k]) return false;
    }
    return true;
  }

  // The next "<" after an element's start tag begins its end tag, "</name" and ">" after blanks.
  bool plain_content(size_t i, std::string_view name) const {
    const size_t lt = t_.find(Ch('<'), i);
    if (lt == S::npos || lt + 1 >= n_ || unit(t_, lt + 1) != U'/') return false;
    std::optional<bool> yes = closes(lt, name);
    if (!yes || !*yes) return false;
    const size_t gt = skip_space(lt + 2 + name.size());
    return gt < n_ && unit(t_, gt) == U'>';
  }

  // script or style: everything up to "</name>" is raw text. A "</" followed by white space or
  // by the name and anything but ">" is read differently by the interpreter's versions; so is a
  // script whose text opens a comment and holds a script tag.
  std::optional<size_t> raw_content(size_t from, std::string_view name) {
    static constexpr Ch kCloser[] = {Ch('<'), Ch('/')};
    for (size_t at = t_.find(S(kCloser, 2), from); at != S::npos;
         at = t_.find(S(kCloser, 2), at + 1)) {
      if (at + 2 >= n_) return std::nullopt;
      const char32_t after = code_at(t_, at + 2).first;
      if (tag_space(after) || vesk::text::is_space(after)) return std::nullopt;
      std::optional<bool> yes = closes(at, name);
      if (!yes) return std::nullopt;
      if (!*yes) continue;
      const size_t gt = at + 2 + name.size();
      if (gt >= n_ || unit(t_, gt) != U'>') return std::nullopt;
      const S content = t_.substr(from, at - from);
      if (name == "script" && commented_script(content)) return std::nullopt;
      if (!content.empty()) ev_.text(content, true);
      ev_.end_tag(name);
      return gt + 1;
    }
    return std::nullopt;  // unfinished
  }

  // The text holds "<!--" and, after it, "<script" in some letter case.
  static bool commented_script(S content) {
    static constexpr Ch kOpen[] = {Ch('<'), Ch('!'), Ch('-'), Ch('-')};
    const size_t open = content.find(S(kOpen, 4));
    if (open == S::npos) return false;
    for (size_t lt = content.find(Ch('<'), open + 4); lt != S::npos; lt = content.find(Ch('<'), lt + 1)) {
      bool match = lt + 7 <= content.size();
      for (size_t k = 0; match && k < 6; ++k) {
        const char32_t c = unit(content, lt + 1 + k);
        if (c >= 0x80) return true;  // could match under a wider case rule
        match = ascii_lower(c) == "script"[k];
      }
      if (match) return true;
    }
    return false;
  }

  std::optional<size_t> end_tag(size_t lt) {
    if (lt + 2 >= n_ || !ascii_letter(unit(t_, lt + 2))) return std::nullopt;
    const size_t gt = skip_space(read_name(lt + 2));
    if (gt >= n_ || unit(t_, gt) != U'>') return std::nullopt;
    ev_.end_tag(name_);
    return gt + 1;
  }

  // "<!": a comment or the document type, neither reported.
  std::optional<size_t> declaration(size_t lt) {
    static constexpr Ch kComment[] = {Ch('<'), Ch('!'), Ch('-'), Ch('-')};
    if (t_.substr(lt, 4) == S(kComment, 4)) return comment(lt + 4);
    static constexpr std::string_view kDoctype = "doctype";
    if (lt + 2 + kDoctype.size() > n_) return std::nullopt;
    for (size_t k = 0; k < kDoctype.size(); ++k)
      if (ascii_lower(unit(t_, lt + 2 + k)) != kDoctype[k]) return std::nullopt;
    const size_t gt = t_.find(Ch('>'), lt + 2 + kDoctype.size());
    if (gt == S::npos) return std::nullopt;
    return gt + 1;
  }

  // A comment's body from `body` to the first "-->". Declined: a body starting with ">" or "->",
  // holding "--!>", or holding "--" and white space before a ">" (each ends it in some version).
  std::optional<size_t> comment(size_t body) {
    static constexpr Ch kEnd[] = {Ch('-'), Ch('-'), Ch('>')};
    const size_t end = t_.find(S(kEnd, 3), body);
    if (end == S::npos) return std::nullopt;
    if (body < n_ && unit(t_, body) == U'>') return std::nullopt;
    if (body + 1 < n_ && unit(t_, body) == U'-' && unit(t_, body + 1) == U'>') return std::nullopt;
    static constexpr Ch kDashes[] = {Ch('-'), Ch('-')};
    for (size_t d = t_.find(S(kDashes, 2), body); d != S::npos && d < end;
         d = t_.find(S(kDashes, 2), d + 1)) {
      size_t k = d + 2;
      if (k < n_ && unit(t_, k) == U'!') {
        if (k + 1 < n_ && unit(t_, k + 1) == U'>') return std::nullopt;
        continue;
      }
      bool spaced = false;
      while (k < n_) {
        const auto [c, len] = code_at(t_, k);
        if (!vesk::text::is_space(c)) break;
        spaced = true;
        k += len;
      }
      if (spaced && k < n_ && unit(t_, k) == U'>') return std::nullopt;
    }
    return end + 3;
  }

  const S t_;
  const size_t n_;
  HtmlEvents<S>& ev_;
  std::string name_;
};

}  // namespace

template <class S>
bool html_events(S html, HtmlEvents<S>& events) {
  using Ch = typename S::value_type;
  if (html.find(Ch(0)) != S::npos) return false;  // NUL: versions differ on it
  return Tokenizer<S>(html, events).run();
}

template bool html_events(std::string_view, HtmlEvents<std::string_view>&);
template bool html_events(std::u32string_view, HtmlEvents<std::u32string_view>&);

}  // namespace vesk::markup
