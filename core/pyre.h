// Regular expressions with the semantics of Python's `re` for str patterns, for every module whose
// patterns must match exactly what Python would (citations, chunker, query syntax, readers, web
// intake). Patterns are written in Python syntax; subjects and offsets are code points (UTF-32).
// Engine: PCRE2 (32-bit code units, JIT) behind a translator that spells Python's \s \w \d \b and
// anchors with the interpreter's own Unicode tables (core/text.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::re {

// Flag values are those of Python's re module.
enum Flag : int {
  kIgnoreCase = 2,
  kMultiline = 8,
  kDotAll = 16,
  kUnicode = 32,  // the default for str patterns; Pattern::flags() includes it unless kAscii
  kVerbose = 64,
  kAscii = 256,
};

// A pattern Python's re would reject (message in Python's words where practical).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr size_t npos = static_cast<size_t>(-1);

// A match views the subject it was found in: the text must outlive the Match.
class Match {
 public:
  // span of group g: {-1, -1} when the group did not take part
  std::pair<long, long> span(size_t g = 0) const { return spans_.at(g); }
  long start(size_t g = 0) const { return spans_.at(g).first; }
  long end(size_t g = 0) const { return spans_.at(g).second; }
  bool matched(size_t g) const { return spans_.at(g).first >= 0; }
  // text of group g; empty (and matched(g) false) when the group did not take part
  std::u32string_view group(size_t g = 0) const;
  size_t group_count() const { return spans_.size() - 1; }  // capturing groups, not counting 0
  long lastindex() const { return lastindex_; }                // -1: none
  std::u32string_view subject() const { return subject_; }

  std::vector<std::pair<long, long>> spans_;
  long lastindex_ = -1;
  std::u32string_view subject_;
};

class Pattern {
 public:
  Pattern(std::u32string_view pattern, int flags = 0);
  Pattern(std::string_view utf8_pattern, int flags = 0);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // Thread-safe: a compiled pattern can be used from any number of threads at once.
  std::optional<Match> search(std::u32string_view s, size_t pos = 0, size_t endpos = npos) const;
  std::optional<Match> match(std::u32string_view s, size_t pos = 0, size_t endpos = npos) const;
  std::optional<Match> fullmatch(std::u32string_view s, size_t pos = 0,
                                 size_t endpos = npos) const;
  // All matches, as re.finditer (empty-match rules included).
  std::vector<Match> finditer(std::u32string_view s, size_t pos = 0, size_t endpos = npos) const;
  // re.sub / re.subn with a replacement template (\1, \g<1>, \g<name>, \n ...).
  std::u32string sub(std::u32string_view repl, std::u32string_view s, size_t count = 0,
                     size_t* n_subs = nullptr) const;
  // re.sub with a function computing each replacement.
  std::u32string sub(const std::function<std::u32string(const Match&)>& repl,
                     std::u32string_view s, size_t count = 0, size_t* n_subs = nullptr) const;
  // re.split: pieces and, when the pattern has groups, the groups between them (nullopt for a
  // group that did not take part, as Python's None).
  std::vector<std::optional<std::u32string>> split(std::u32string_view s,
                                                    size_t maxsplit = 0) const;
  // The matches of finditer handed one at a time to fn, which returns false to stop early;
  // returns the number of matches handed over. For long texts where a vector would be wasteful.
  size_t for_each_match(std::u32string_view s, const std::function<bool(const Match&)>& fn,
                        size_t pos = 0, size_t endpos = npos) const;

  size_t group_count() const;
  // index of a named group, or -1
  long group_index(std::string_view name) const;
  const std::u32string& pattern() const;
  // Python's Pattern.flags: the given and inline flags, with kUnicode unless kAscii.
  int flags() const;
  // Python's Pattern.groupindex, in order of definition (names as UTF-8).
  const std::vector<std::pair<std::string, long>>& group_names() const;
  // The PCRE2 pattern this one was translated into (for diagnostics and tests).
  const std::u32string& translated() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// re.compile with a cache: each (pattern, flags) is translated and compiled once per process and
// shared by every caller (thread-safe). Throws Error as the Pattern constructor does.
std::shared_ptr<const Pattern> compile(std::u32string_view pattern, int flags = 0);
std::shared_ptr<const Pattern> compile(std::string_view utf8_pattern, int flags = 0);

// re.escape
std::u32string escape(std::u32string_view s);

// Conveniences for UTF-8 callers (offsets are still code points of the decoded text).
bool search_utf8(const Pattern& p, std::string_view s);
std::string sub_utf8(const Pattern& p, std::u32string_view repl, std::string_view s,
                     size_t count = 0);

}  // namespace vesk::re
