// Python-`re` semantics on PCRE2; see pyre.h. Called by every module that matches text the way
// the interpreter would. A port of the interpreter's own pattern parser (re/_parser.py) builds the
// tree Python builds, with Python's errors; the tree is then written out as a PCRE2 pattern in
// which every class, case-insensitive character and word boundary is spelled explicitly from the
// interpreter's Unicode tables, so PCRE2's own (other-version) tables are never consulted.
#include "core/pyre.h"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/text.h"

namespace vesk::re {
namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;  // sorted, disjoint, not adjacent
using u128 = unsigned __int128;

// The last code point: every Ranges value stays within 0..kMaxChar, and complement fills the gaps
// up to it.
constexpr char32_t kMaxChar = 0x10FFFF;
constexpr uint64_t kMaxRepeat = 4294967295ULL;    // _sre.MAXREPEAT: "no upper bound"
constexpr uint64_t kMaxGroups = 1073741823ULL;    // _sre.MAXGROUPS
constexpr uint64_t kMaxCode = 4294967295ULL;      // largest code word of _sre
constexpr u128 kMaxWidth = static_cast<u128>(1) << 64;  // SubPattern.getwidth's ceiling
constexpr uint64_t kPcreMaxRepeat = 65535;        // PCRE2's limit for {m,n}
constexpr int kLocale = 4, kDebug = 128;
// The a, u and L flags: at most one may be in force, so combine_flags drops the inherited one when
// a scope adds another, and parse_flags refuses to mix them.
constexpr int kTypeFlags = kAscii | kLocale | kUnicode;
constexpr int kMaxNesting = 200;  // Python itself runs out of recursion a little above this

// ---------------------------------------------------------------------------------------------
// Errors, worded and positioned as re.error words them
// ---------------------------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& msg, std::u32string_view pattern, size_t pos) {
  std::string full = msg + " at position " + std::to_string(pos);
  if (pattern.find(U'\n') != std::u32string_view::npos) {
    size_t p = std::min(pos, pattern.size());
    size_t line = 1 + std::count(pattern.begin(), pattern.begin() + p, U'\n');
    size_t last_nl = pattern.substr(0, p).rfind(U'\n');
    size_t col = last_nl == std::u32string_view::npos ? p + 1 : p - last_nl;
    full += " (line " + std::to_string(line) + ", column " + std::to_string(col) + ")";
  }
  throw Error(full);
}

std::string utf8(std::u32string_view s) { return text::to_utf8(s); }

// ---------------------------------------------------------------------------------------------
// Character sets as code point ranges
// ---------------------------------------------------------------------------------------------

void normalize(Ranges& r) {
  // Sorts, then merges ranges that overlap or touch: (1,3), (4,4) and (5,7) become (1,7). Every
  // lookup and complement below relies on this form.
  std::sort(r.begin(), r.end());
  Ranges out;
  for (auto [a, b] : r) {
    if (!out.empty() && a <= out.back().second + 1) out.back().second = std::max(out.back().second, b);
    else out.emplace_back(a, b);
  }
  r.swap(out);
}

// Expects normalized input and collects the gaps from 0 to kMaxChar: {(0x41,0x5A)} gives (0,0x40)
// and (0x5B,kMaxChar). An empty set gives the whole range, and a set that reaches kMaxChar adds no
// tail.
Ranges complement(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (auto [a, b] : r) {
    if (a > next) out.emplace_back(next, a - 1);
    next = b + 1;
  }
  if (next <= kMaxChar) out.emplace_back(next, kMaxChar);
  return out;
}

bool contains(const Ranges& r, char32_t c) {
  // upper_bound finds the first range starting after c; only the range just before it can hold c,
  // so one comparison with its end decides.
  auto it = std::upper_bound(r.begin(), r.end(), c,
                             [](char32_t v, const std::pair<char32_t, char32_t>& x) { return v < x.first; });
  return it != r.begin() && std::prev(it)->second >= c;
}

// Appends without merging; callers run normalize before the result is searched or complemented.
void add(Ranges& r, const Ranges& more) { r.insert(r.end(), more.begin(), more.end()); }

enum class Category { Digit, NotDigit, Space, NotSpace, Word, NotWord };

// \d \s \w and their negations; Unicode forms from the interpreter's tables, ASCII forms as _sre's.
const Ranges& category_ranges(Category cat, bool ascii) {
  // never destroyed: threads still matching while the process exits may read it
  static const auto& table = *new std::array<Ranges, 12>([] {
    // Layout: indices 0-5 are Unicode and 6-11 ASCII, each block in Category order, so an even
    // index holds a class and the next index its complement; the lookup at the end depends on this
    // order matching the enum.
    std::array<Ranges, 12> t;
    t[0] = text::ranges_of(text::is_decimal);
    t[2] = text::ranges_of(text::is_space);
    t[4] = text::ranges_of(text::is_word);
    t[6] = {{'0', '9'}};
    t[8] = {{0x09, 0x0D}, {0x20, 0x20}};
    t[10] = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    for (int i = 0; i < 12; i += 2) t[i + 1] = complement(t[i]);
    return t;
  }());
  return table[(ascii ? 6 : 0) + static_cast<int>(cat)];
}

// What re's IGNORECASE needs besides text.h: the characters whose case mapping moves them, and
// the inverse of the lower mapping, computed once from the interpreter's tables.
struct CaseData {
  std::vector<char32_t> lower_moves;                           // c with re_lower(c) != c
  std::vector<std::pair<char32_t, char32_t>> lower_inverse;    // (re_lower(c), c), sorted
  std::vector<char32_t> upper_moves;                           // c with re_upper(c) != c
  Ranges cased;                                                // re_is_cased
};

const CaseData& case_data() {
  // Built on first use by visiting every code point up to kMaxChar. Because c only grows,
  // lower_moves and upper_moves come out sorted and cased is built as merged ranges directly; only
  // lower_inverse needs the sort below.
  static const auto& data = *new CaseData([] {  // never destroyed, as above
    CaseData d;
    for (char32_t c = 0; c <= kMaxChar; ++c) {
      char32_t lo = text::re_lower(c), up = text::re_upper(c);
      if (lo != c) {
        d.lower_moves.push_back(c);
        d.lower_inverse.emplace_back(lo, c);
      }
      if (up != c) d.upper_moves.push_back(c);
      if (lo != c || up != c) {
        if (!d.cased.empty() && d.cased.back().second + 1 == c) d.cased.back().second = c;
        else d.cased.emplace_back(c, c);
      }
    }
    std::sort(d.lower_inverse.begin(), d.lower_inverse.end());
    return d;
  }());
  return data;
}

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// {x : P(f(x))} for the membership set P of a case-insensitive set, f being re's lower mapping
// (unicode) or ASCII lower-casing: characters that f leaves alone match when they are in P
// themselves, the others when their image is.
Ranges through_lower(const Ranges& p, bool unicode) {
  // Example, ASCII mode with p = {a}: 'a' is kept because lower-casing leaves it alone, and 'A' is
  // added because its image 'a' is in p, giving {A, a}. The lower_bound below needs lower_moves
  // sorted, which case_data guarantees.
  Ranges out;
  if (unicode) {
    const CaseData& cd = case_data();
    // P minus the characters f moves
    for (auto [a, b] : p) {
      auto k = std::lower_bound(cd.lower_moves.begin(), cd.lower_moves.end(), a);
      char32_t from = a;
      // Splits [a,b] around each character the mapping moves; those are decided by the inverse
      // pass that follows, through their images.
      for (; k != cd.lower_moves.end() && *k <= b; ++k) {
        if (*k > from) out.emplace_back(from, *k - 1);
        from = *k + 1;
      }
      if (from <= b) out.emplace_back(from, b);
    }
    for (auto [lo, c] : cd.lower_inverse)
      if (contains(p, lo)) out.emplace_back(c, c);
  } else {
    for (auto [a, b] : p) {
      // A-Z are replaced by their images
      if (b < 'A' || a > 'Z') {
        out.emplace_back(a, b);
        continue;
      }
      if (a < 'A') out.emplace_back(a, 'A' - 1);
      if (b > 'Z') out.emplace_back('Z' + 1, b);
    }
    for (char32_t c = 'A'; c <= 'Z'; ++c)
      if (contains(p, c + 32)) out.emplace_back(c, c);
  }
  normalize(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The pattern tree, as re/_parser.py builds it
// ---------------------------------------------------------------------------------------------

enum class Op { Literal, NotLiteral, Any, In, At, Branch, Subpattern, Atomic, Repeat, GroupRef,
                GroupRefExists, Assert, Failure };
enum class AtCode { Beginning, BeginningString, Boundary, NonBoundary, End, EndString };
enum class RepeatKind { Greedy, Lazy, Possessive };
enum class SetOp { Negate, Literal, Range, Category };

// One class item as the parser records it. The category takes part in equality only for Category
// items, so two Negate items, which leave lo and hi at 0, compare equal and are deduplicated.
struct SetItem {
  SetOp op;
  char32_t lo = 0, hi = 0;  // Literal: lo; Range: lo..hi
  Category cat = Category::Digit;
  bool operator==(const SetItem& o) const {
    return op == o.op && lo == o.lo && hi == o.hi && (op != SetOp::Category || cat == o.cat);
  }
};

struct Node;
using Seq = std::vector<Node>;

// One node of the tree; each Op reads only the fields marked for it, and the rest keep their
// defaults.
struct Node {
  Op op;
  char32_t ch = 0;                 // Literal, NotLiteral
  std::vector<SetItem> set;        // In
  AtCode at = AtCode::Beginning;   // At
  std::vector<Seq> alts;           // Branch: alternatives; GroupRefExists: yes [, no]
  Seq body;                        // Subpattern, Atomic, Repeat, Assert
  long group = 0;                  // Subpattern (0: none), GroupRef, GroupRefExists
  int add_flags = 0, del_flags = 0;  // Subpattern
  uint64_t min = 0, max = 0;       // Repeat
  RepeatKind kind = RepeatKind::Greedy;
  bool lookbehind = false, negative = false;  // Assert

  // Equality as Python's tuples compare: items holding a SubPattern are equal only to themselves.
  bool same_as(const Node& o) const {
    // parse_sub uses this to move a prefix shared by all alternatives out of a branch: two Literal
    // 'a' nodes compare equal, while two Repeat or Subpattern nodes never do, even when written
    // identically.
    if (op != o.op) return false;
    switch (op) {
      case Op::Literal: case Op::NotLiteral: return ch == o.ch;
      case Op::In: return set == o.set;
      case Op::At: return at == o.at;
      case Op::Any: case Op::Failure: return true;
      case Op::GroupRef: return group == o.group;
      default: return false;
    }
  }
};

Node make(Op op) {
  Node n;
  n.op = op;
  return n;
}
Node literal(char32_t c) {
  Node n = make(Op::Literal);
  n.ch = c;
  return n;
}
Node in_set(std::vector<SetItem> items) {
  Node n = make(Op::In);
  n.set = std::move(items);
  return n;
}
Node at(AtCode a) {
  Node n = make(Op::At);
  n.at = a;
  return n;
}

// The least and greatest number of characters a subpattern can match, both capped at kMaxWidth;
// u128 keeps the product of a width and a repeat count from overflowing before the cap is applied.
struct Width {
  u128 lo = 0, hi = 0;
};

// Shared by every parse call for one pattern. A group's width entry is pushed empty when its "("
// is read and filled when its ")" is, so an empty entry means the group is still open.
struct ParseState {
  int flags = 0;
  std::vector<std::pair<std::u32string, long>> groupdict;  // name -> group, in definition order
  std::vector<std::optional<Width>> groupwidths{std::nullopt};  // index 0: group 0
  // While inside a lookbehind, the group count when the outermost one began; groups numbered from
  // there on may not be referred to inside it.
  std::optional<size_t> lookbehindgroups;
  // Numbered conditions are checked only after the whole pattern is parsed, since the group may be
  // defined later; the position is where the number starts, for the error message.
  std::vector<std::pair<uint64_t, size_t>> grouprefpos;  // conditional group -> position

  // Counts group 0, so a pattern with two groups gives 3.
  size_t groups() const { return groupwidths.size(); }
  const long* group_of(std::u32string_view name) const {
    for (const auto& [n, g] : groupdict)
      if (n == name) return &g;
    return nullptr;
  }
  // True only for a group that exists and has already been closed.
  bool checkgroup(uint64_t gid) const { return gid < groups() && groupwidths[gid].has_value(); }
};

Width getwidth(const Seq& seq, const ParseState& st);

// A branch takes the smallest minimum and largest maximum of its alternatives, a back reference
// the width its group had when closed ((0,0) while open), and anchors, assertions and failures
// consume nothing.
Width node_width(const Node& n, const ParseState& st) {
  auto cap = [](u128 v) { return std::min(v, kMaxWidth); };
  switch (n.op) {
    case Op::Branch: {
      u128 i = kMaxWidth, j = 0;
      for (const Seq& alt : n.alts) {
        Width w = getwidth(alt, st);
        i = std::min(i, w.lo);
        j = std::max(j, w.hi);
      }
      return {i, j};
    }
    case Op::Atomic: case Op::Subpattern: return getwidth(n.body, st);
    case Op::Repeat: {
      Width w = getwidth(n.body, st);
      u128 lo = cap(w.lo * n.min);
      // An unbounded repeat of a body that can consume characters has no upper bound, so it takes
      // the ceiling; a zero-width body stays at 0. Otherwise the product, below 2^64 times 2^32,
      // fits in u128 before it is capped.
      u128 hi = (n.max == kMaxRepeat && w.hi) ? kMaxWidth : cap(w.hi * n.max);
      return {lo, hi};
    }
    case Op::Any: case Op::In: case Op::Literal: case Op::NotLiteral: return {1, 1};
    case Op::GroupRef: {
      const auto& w = st.groupwidths[static_cast<size_t>(n.group)];
      return w ? *w : Width{};
    }
    case Op::GroupRefExists: {
      Width w = getwidth(n.alts[0], st);
      if (n.alts.size() > 1) {
        Width v = getwidth(n.alts[1], st);
        w.lo = std::min(w.lo, v.lo);
        w.hi = std::max(w.hi, v.hi);
      } else {
        w.lo = 0;
      }
      return w;
    }
    default: return {0, 0};
  }
}

// Sums widths node by node, capping each running sum so the total never passes kMaxWidth.
Width getwidth(const Seq& seq, const ParseState& st) {
  u128 lo = 0, hi = 0;
  for (const Node& n : seq) {
    Width w = node_width(n, st);
    lo = std::min(lo + w.lo, kMaxWidth);
    hi = std::min(hi + w.hi, kMaxWidth);
  }
  return {lo, hi};
}

// ---------------------------------------------------------------------------------------------
// The parser: re/_parser.py, function for function
// ---------------------------------------------------------------------------------------------

using Token = std::u32string;  // one character, or a backslash and one character; "" is None

bool is_char(const Token& t, char32_t c) { return t.size() == 1 && t[0] == c; }
bool one_of(const Token& t, std::u32string_view chars) {
  return t.size() == 1 && chars.find(t[0]) != std::u32string_view::npos;
}
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_oct_digit(char32_t c) { return c >= '0' && c <= '7'; }
bool is_hex_digit(char32_t c) {
  return is_ascii_digit(c) || ((c | 32) >= 'a' && (c | 32) <= 'f');
}
bool is_ascii_letter(char32_t c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; }
bool is_ascii_decimal_text(std::u32string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// int() of ASCII digits, saturated far above any limit it is compared with.
uint64_t to_int(std::u32string_view digits, int base = 10) {
  uint64_t v = 0;
  for (char32_t c : digits) {
    uint64_t d = is_ascii_digit(c) ? c - '0' : (c | 32) - 'a' + 10;
    // Once v passes UINT64_MAX >> 5 it is pinned at UINT64_MAX >> 4 and stays there; below that
    // bound v * 16 + 15 cannot overflow. The result is only compared with limits such as
    // kMaxRepeat and kMaxChar, far below the pinned value.
    v = v > (UINT64_MAX >> 5) ? UINT64_MAX >> 4 : v * base + d;
  }
  return v;
}

// Reads the pattern token by token: next_ always holds the token at the read position, one
// character or a backslash with the character after it, and is empty at the end. Construction
// reads the first token, so a lone backslash at the end of the pattern fails at once.
class Source {
 public:
  explicit Source(std::u32string_view s) : s_(s) { advance(); }

  const Token& next() const { return next_; }
  bool at_end() const { return next_.empty(); }
  bool match(char32_t c) {
    if (is_char(next_, c)) {
      advance();
      return true;
    }
    return false;
  }
  Token get() {
    Token t = next_;
    advance();
    return t;
  }
  // Takes at most n single-character tokens that satisfy pred; an escape token stops it, since its
  // size is 2.
  std::u32string getwhile(int n, bool (*pred)(char32_t)) {
    std::u32string out;
    for (int i = 0; i < n; ++i) {
      if (next_.size() != 1 || !pred(next_[0])) break;
      out += next_;
      advance();
    }
    return out;
  }
  // Consumes up to and including the terminator. At the end of the pattern with nothing read the
  // error is "missing <name>"; with something read it is the unterminated-name error, placed back
  // at the name's start; a terminator straight away gives "missing <name>" at the terminator.
  std::u32string getuntil(char32_t terminator, const std::string& name) {
    std::u32string result;
    for (;;) {
      Token c = next_;
      advance();
      if (c.empty()) {
        if (result.empty()) error("missing " + name);
        error("missing " + utf8(std::u32string(1, terminator)) + ", unterminated name",
              result.size());
      }
      if (is_char(c, terminator)) {
        if (result.empty()) error("missing " + name, 1);
        break;
      }
      result += c;
    }
    return result;
  }
  // The index where the pending token starts: the read index minus the token's length, which is 0
  // at the end.
  size_t tell() const { return index_ - next_.size(); }
  // Jumps and rereads the token there; used when a "{" turns out not to start a repeat.
  void seek(size_t index) {
    index_ = index;
    advance();
  }
  // offset moves the reported position back from the pending token to where the faulty construct
  // begins.
  [[noreturn]] void error(const std::string& msg, size_t offset = 0) const {
    fail(msg, s_, tell() - offset);
  }
  // The error points at the start of the name, name.size() + offset units before the pending
  // token.
  void checkgroupname(const std::u32string& name, size_t offset) const {
    if (!text::is_identifier(name))
      error("bad character in group name " + text::repr(name), name.size() + offset);
  }
  std::u32string_view text() const { return s_; }

 private:
  void advance() {
    size_t i = index_;
    if (i >= s_.size()) {
      next_.clear();
      return;
    }
    next_.assign(1, s_[i]);
    if (s_[i] == U'\\') {
      ++i;
      if (i >= s_.size()) fail("bad escape (end of pattern)", s_, s_.size() - 1);
      next_.push_back(s_[i]);
    }
    index_ = i + 1;
  }

  std::u32string_view s_;
  size_t index_ = 0;
  Token next_;
};

// Escapes shared by both contexts: \a \b(in classes) \f \n \r \t \v \\.
std::optional<char32_t> simple_escape(const Token& e, bool in_class) {
  // Nothing for a one-character token. \b is a backspace only inside a class; outside, escape_node
  // has already made it a word boundary.
  if (e.size() != 2) return std::nullopt;
  switch (e[1]) {
    case 'a': return 0x07;
    case 'b': return in_class ? std::optional<char32_t>(0x08) : std::nullopt;
    case 'f': return 0x0C;
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 't': return 0x09;
    case 'v': return 0x0B;
    case '\\': return U'\\';
    default: return std::nullopt;
  }
}

std::optional<Category> category_escape(const Token& e) {
  if (e.size() != 2) return std::nullopt;
  switch (e[1]) {
    case 'd': return Category::Digit;
    case 'D': return Category::NotDigit;
    case 's': return Category::Space;
    case 'S': return Category::NotSpace;
    case 'w': return Category::Word;
    case 'W': return Category::NotWord;
    default: return std::nullopt;
  }
}

// \x.., \u...., \U........: exactly that many hex digits.
std::optional<char32_t> hex_escape(Source& src, std::u32string& escape) {
  // Returns nothing unless the escape is x, u or U, so callers can try other forms next. Too few
  // digits is an error: "\x4" followed by "g" reads one digit and fails as incomplete. Values past
  // kMaxChar, reachable only with \U, are refused.
  char32_t c = escape[1];
  int want = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
  if (!want) return std::nullopt;
  escape += src.getwhile(want, is_hex_digit);
  if (escape.size() != static_cast<size_t>(want) + 2)
    src.error("incomplete escape " + utf8(escape), escape.size());
  uint64_t v = to_int(std::u32string_view(escape).substr(2), 16);
  if (v > kMaxChar) src.error("bad escape " + utf8(escape), escape.size());  // chr() refuses it
  return static_cast<char32_t>(v);
}

[[noreturn]] void named_escape_unsupported(Source& src, const std::u32string& escape) {
  // \N{NAME} needs the Unicode name table, which the core does not carry.
  src.error("bad escape " + utf8(escape) + " (named characters are not supported)",
            escape.size());
}

// A class member: a character or a category (returned as a one-item set).
struct ClassCode {
  bool is_category = false;
  char32_t ch = 0;
  Category cat = Category::Digit;
};

// The order matters: simple escapes first, so \b is a backspace; then categories, hex, \N and
// octal. An octal escape takes up to three digits, "\101" giving 'A' and "\400" failing the range
// check. Other ASCII letters, and the digits 8 and 9, are errors; any other character, such as
// "\]", stands for itself.
ClassCode class_escape(Source& src, const Token& tok) {
  if (auto c = simple_escape(tok, true)) return {false, *c};
  if (auto cat = category_escape(tok)) return {true, 0, *cat};
  std::u32string escape = tok;
  char32_t c = escape[1];
  if (auto h = hex_escape(src, escape)) return {false, *h};
  if (c == 'N') named_escape_unsupported(src, escape);
  if (is_oct_digit(c)) {
    escape += src.getwhile(2, is_oct_digit);
    uint64_t v = to_int(std::u32string_view(escape).substr(1), 8);
    if (v > 0377)
      src.error("octal escape value " + utf8(escape) + " outside of range 0-0o377", escape.size());
    return {false, static_cast<char32_t>(v)};
  }
  if (is_ascii_digit(c) || is_ascii_letter(c)) src.error("bad escape " + utf8(escape), escape.size());
  return {false, c};
}

// Only inside a lookbehind: the group must be closed and numbered below the count recorded when
// the outermost lookbehind began, so "(a)(?<=\1)" is accepted and "(?<=(a)\1)" is not.
void checklookbehindgroup(const ParseState& st, uint64_t gid, const Source& src) {
  if (st.lookbehindgroups) {
    if (!st.checkgroup(gid)) src.error("cannot refer to an open group");
    if (gid >= *st.lookbehindgroups)
      src.error("cannot refer to group defined in the same lookbehind subpattern");
  }
}

// Outside a class: anchors first, then categories as a one-item set, simple escapes, hex and \N.
// "\0" opens an octal escape of at most three digits in all, so "\07" is character 7 and "\08" is
// character 0 followed by a literal 8.
Node escape_node(Source& src, const Token& tok, ParseState& st) {
  if (tok.size() == 2) {
    switch (tok[1]) {
      case 'A': return at(AtCode::BeginningString);
      case 'b': return at(AtCode::Boundary);
      case 'B': return at(AtCode::NonBoundary);
      case 'Z': return at(AtCode::EndString);
      default: break;
    }
  }
  if (auto cat = category_escape(tok)) return in_set({SetItem{SetOp::Category, 0, 0, *cat}});
  if (auto c = simple_escape(tok, false)) return literal(*c);
  std::u32string escape = tok;
  char32_t c = escape[1];
  if (auto h = hex_escape(src, escape)) return literal(*h);
  if (c == 'N') named_escape_unsupported(src, escape);
  if (c == '0') {
    escape += src.getwhile(2, is_oct_digit);
    return literal(static_cast<char32_t>(to_int(std::u32string_view(escape).substr(1), 8)));
  }
  // Another digit: when a second digit follows and both are octal and a third octal digit follows,
  // the three form a character ("\101" is 'A'); otherwise the one or two digits are a group
  // number, so "\18" refers to group 18.
  if (is_ascii_digit(c)) {
    // octal escape *or* decimal group reference, as Python decides it
    if (src.next().size() == 1 && is_ascii_digit(src.next()[0])) {
      escape += src.get();
      if (is_oct_digit(escape[1]) && is_oct_digit(escape[2]) && src.next().size() == 1 &&
          is_oct_digit(src.next()[0])) {
        escape += src.get();
        uint64_t v = to_int(std::u32string_view(escape).substr(1), 8);
        if (v > 0377)
          src.error("octal escape value " + utf8(escape) + " outside of range 0-0o377",
                    escape.size());
        return literal(static_cast<char32_t>(v));
      }
    }
    uint64_t group = to_int(std::u32string_view(escape).substr(1));
    // groups() also counts group 0, so the number must be below it; a reference to a group that is
    // still open, as in "(a\1)", fails.
    if (group < st.groups()) {
      if (!st.checkgroup(group)) src.error("cannot refer to an open group", escape.size());
      checklookbehindgroup(st, group, src);
      Node n = make(Op::GroupRef);
      n.group = static_cast<long>(group);
      return n;
    }
    src.error("invalid group reference " + std::to_string(group), escape.size() - 1);
  }
  if (is_ascii_letter(c)) src.error("bad escape " + utf8(escape), escape.size());
  return literal(c);
}

// Maps an inline flag letter to its bit and anything else to 0, so callers also use it as a test
// for flag letters.
int flag_of(char32_t c) {
  switch (c) {
    case 'i': return kIgnoreCase;
    case 'L': return kLocale;
    case 'm': return kMultiline;
    case 's': return kDotAll;
    case 'x': return kVerbose;
    case 'a': return kAscii;
    case 'u': return kUnicode;
    default: return 0;
  }
}
int flag_of(const Token& t) { return t.size() == 1 ? flag_of(t[0]) : 0; }
bool token_isalpha(const Token& t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), text::is_alpha);
}

// Returns false for global flags "(?x)"; otherwise the scoped flags of "(?x-y:".
bool parse_flags(Source& src, ParseState& st, Token ch, int& add_flags, int& del_flags) {
  // ch is the token after "(?". "(?i)" adds IGNORECASE to the pattern's flags and returns false;
  // "(?i-s:" returns true with add_flags IGNORECASE and del_flags DOTALL. A type flag may be
  // turned on but never off, and a letter in both parts is refused.
  add_flags = del_flags = 0;
  if (!is_char(ch, '-')) {
    for (;;) {
      int flag = flag_of(ch);
      if (is_char(ch, 'L')) src.error("bad inline flags: cannot use 'L' flag with a str pattern");
      add_flags |= flag;
      // "(?au)" fails when u is read: the type bits in add_flags then differ from u's own bit.
      if ((flag & kTypeFlags) && (add_flags & kTypeFlags) != flag)
        src.error("bad inline flags: flags 'a', 'u' and 'L' are incompatible");
      ch = src.get();
      if (ch.empty()) src.error("missing -, : or )");
      if (one_of(ch, U")-:")) break;
      if (!flag_of(ch)) src.error(token_isalpha(ch) ? "unknown flag" : "missing -, : or )", ch.size());
    }
  }
  if (is_char(ch, ')')) {
    st.flags |= add_flags;
    return false;
  }
  if (add_flags & kDebug) src.error("bad inline flags: cannot turn on global flag", 1);
  if (is_char(ch, '-')) {
    ch = src.get();
    if (ch.empty()) src.error("missing flag");
    if (!flag_of(ch)) src.error(token_isalpha(ch) ? "unknown flag" : "missing flag", ch.size());
    for (;;) {
      int flag = flag_of(ch);
      if (flag & kTypeFlags) src.error("bad inline flags: cannot turn off flags 'a', 'u' and 'L'");
      del_flags |= flag;
      ch = src.get();
      if (ch.empty()) src.error("missing :");
      if (is_char(ch, ':')) break;
      if (!flag_of(ch)) src.error(token_isalpha(ch) ? "unknown flag" : "missing :", ch.size());
    }
  }
  if (add_flags & del_flags) src.error("bad inline flags: flag turned on and off", 1);
  return true;
}

bool is_whitespace_token(const Token& t) { return one_of(t, U" \t\n\r\v\f"); }

Seq parse_sub(Source& src, ParseState& st, bool verbose, int nested);

// Each group costs two levels, parse_sub and then parse, hence twice kMaxNesting; beyond it the
// pattern is refused rather than recursing further.
void check_depth(const Source& src, int nested) {
  if (nested > 2 * kMaxNesting) src.error("pattern too deeply nested");
}

// Parses one alternative, stopping before "|", ")" or the end and leaving that token to the
// caller. first is true only for the first alternative at top level, the one place global flags
// may appear, and only before any other item.
Seq parse(Source& src, ParseState& st, bool verbose, int nested, bool first = false) {
  check_depth(src, nested);
  Seq sub;
  for (;;) {
    const Token& peek = src.next();
    if (peek.empty() || one_of(peek, U"|)")) break;
    Token tok = src.get();
    // In verbose mode unescaped white space is dropped and "#" skips to the end of the line; an
    // escaped space or "#" is a two-character token and so stays a literal.
    if (verbose) {
      if (is_whitespace_token(tok)) continue;
      if (is_char(tok, '#')) {
        for (;;) {
          Token t = src.get();
          if (t.empty() || is_char(t, '\n')) break;
        }
        continue;
      }
    }
    if (tok[0] == U'\\' && tok.size() == 2) {
      sub.push_back(escape_node(src, tok, st));
    } else if (!one_of(tok, U".\\[{()*+?^$|")) {
      sub.push_back(literal(tok[0]));
    } else if (is_char(tok, '[')) {
      // The index of "[", the base for error offsets about the whole class.
      size_t here = src.tell() - 1;
      std::vector<SetItem> set;
      bool negate = src.match('^');
      for (;;) {
        Token t = src.get();
        if (t.empty()) src.error("unterminated character set", src.tell() - here);
        // A "]" right after "[" or "[^" is a member, so "[]a]" matches "]" or "a".
        if (is_char(t, ']') && !set.empty()) break;
        ClassCode code1 = t.size() == 2 ? class_escape(src, t) : ClassCode{false, t[0]};
        auto push = [&](const ClassCode& c) {
          if (c.is_category) set.push_back({SetOp::Category, 0, 0, c.cat});
          else set.push_back({SetOp::Literal, c.ch, c.ch});
        };
        // "a-]" ends the class with "a" and "-" as members; otherwise a range needs two characters
        // in order, so "[z-a]" and "[\d-z]" fail.
        if (src.match('-')) {
          Token that = src.get();
          if (that.empty()) src.error("unterminated character set", src.tell() - here);
          if (is_char(that, ']')) {
            push(code1);
            set.push_back({SetOp::Literal, '-', '-'});
            break;
          }
          ClassCode code2 = that.size() == 2 ? class_escape(src, that) : ClassCode{false, that[0]};
          std::string msg = "bad character range " + utf8(t) + "-" + utf8(that);
          if (code1.is_category || code2.is_category || code2.ch < code1.ch)
            src.error(msg, t.size() + 1 + that.size());
          set.push_back({SetOp::Range, code1.ch, code2.ch});
        } else {
          push(code1);
        }
      }
      // Duplicates are dropped in first-seen order; a class left with one plain character becomes
      // a Literal, or a NotLiteral when negated, as "[^x]" does.
      std::vector<SetItem> uniq;
      for (const SetItem& s : set)
        if (std::find(uniq.begin(), uniq.end(), s) == uniq.end()) uniq.push_back(s);
      if (uniq.size() == 1 && uniq[0].op == SetOp::Literal) {
        Node n = literal(uniq[0].lo);
        if (negate) n.op = Op::NotLiteral;
        sub.push_back(n);
      } else {
        if (negate) uniq.insert(uniq.begin(), SetItem{SetOp::Negate});
        sub.push_back(in_set(std::move(uniq)));
      }
    } else if (one_of(tok, U"*+?{")) {
      // Just past the quantifier character: where a "{" that is no quantifier resumes, and the
      // base for error offsets.
      size_t here = src.tell();
      uint64_t min = 0, max = kMaxRepeat;
      if (is_char(tok, '?')) {
        max = 1;
      } else if (is_char(tok, '+')) {
        min = 1;
      } else if (is_char(tok, '{')) {
        // "{}", and a "{" whose digits are not closed by "}", are literal: "a{1,x" yields "a" and
        // "{", then rereads "1,x" as literals. An empty lower bound means 0 and an empty upper
        // bound no limit, so "{,3}" is 0 to 3 and "{3,}" at least 3.
        if (is_char(src.next(), '}')) {
          sub.push_back(literal('{'));
          continue;
        }
        std::u32string lo, hi;
        while (src.next().size() == 1 && is_ascii_digit(src.next()[0])) lo += src.get();
        if (src.match(',')) {
          while (src.next().size() == 1 && is_ascii_digit(src.next()[0])) hi += src.get();
        } else {
          hi = lo;
        }
        if (!src.match('}')) {
          sub.push_back(literal('{'));
          src.seek(here);
          continue;
        }
        if (!lo.empty()) {
          min = to_int(lo);
          if (min >= kMaxRepeat) throw Error("the repetition number is too large");
        }
        if (!hi.empty()) {
          max = to_int(hi);
          if (max >= kMaxRepeat) throw Error("the repetition number is too large");
          if (max < min) src.error("min repeat greater than max repeat", src.tell() - here);
        }
      }
      // Nothing can be repeated at the start or after an anchor, and "a**" repeats a repeat; "a*?"
      // does not, since the lazy "?" is taken below together with its repeat.
      if (sub.empty() || sub.back().op == Op::At)
        src.error("nothing to repeat", src.tell() - here + tok.size());
      if (sub.back().op == Op::Repeat)
        src.error("multiple repeat", src.tell() - here + tok.size());
      Node item = std::move(sub.back());
      sub.pop_back();
      Node rep = make(Op::Repeat);
      rep.min = min;
      rep.max = max;
      // The body of a plain "(?:...)" is repeated directly, without a subpattern node in between.
      if (item.op == Op::Subpattern && item.group == 0 && !item.add_flags && !item.del_flags)
        rep.body = std::move(item.body);
      else
        rep.body.push_back(std::move(item));
      if (src.match('?')) rep.kind = RepeatKind::Lazy;
      else if (src.match('+')) rep.kind = RepeatKind::Possessive;
      sub.push_back(std::move(rep));
    } else if (is_char(tok, '.')) {
      sub.push_back(make(Op::Any));
    } else if (is_char(tok, '(')) {
      // The index of "(", the base for errors about the whole group.
      size_t start = src.tell() - 1;
      bool capture = true, atomic = false;
      std::optional<std::u32string> name;
      int add_flags = 0, del_flags = 0;
      if (src.match('?')) {
        Token ch = src.get();
        if (ch.empty()) src.error("unexpected end of pattern");
        if (is_char(ch, 'P')) {
          if (src.match('<')) {
            name = src.getuntil('>', "group name");
            src.checkgroupname(*name, 1);
          } else if (src.match('=')) {
            std::u32string ref = src.getuntil(')', "group name");
            src.checkgroupname(ref, 1);
            const long* gid = st.group_of(ref);
            if (!gid) src.error("unknown group name " + text::repr(ref), ref.size() + 1);
            if (!st.checkgroup(*gid)) src.error("cannot refer to an open group", ref.size() + 1);
            checklookbehindgroup(st, *gid, src);
            Node n = make(Op::GroupRef);
            n.group = *gid;
            sub.push_back(n);
            continue;
          } else {
            Token c = src.get();
            if (c.empty()) src.error("unexpected end of pattern");
            src.error("unknown extension ?P" + utf8(c), c.size() + 2);
          }
        } else if (is_char(ch, ':')) {
          capture = false;
        } else if (is_char(ch, '#')) {
          for (;;) {
            if (src.at_end()) src.error("missing ), unterminated comment", src.tell() - start);
            if (is_char(src.get(), ')')) break;
          }
          continue;
        } else if (one_of(ch, U"=!<")) {
          bool behind = false;
          std::optional<size_t> outer_lookbehind;
          if (is_char(ch, '<')) {
            ch = src.get();
            if (ch.empty()) src.error("unexpected end of pattern");
            if (!one_of(ch, U"=!")) src.error("unknown extension ?<" + utf8(ch), ch.size() + 2);
            behind = true;
            // Only the outermost lookbehind records the group count; nested ones keep it, and it
            // is cleared when that outermost one closes.
            outer_lookbehind = st.lookbehindgroups;
            if (!outer_lookbehind) st.lookbehindgroups = st.groups();
          }
          Seq p = parse_sub(src, st, verbose, nested + 1);
          if (behind && !outer_lookbehind) st.lookbehindgroups.reset();
          if (!src.match(')')) src.error("missing ), unterminated subpattern", src.tell() - start);
          // An empty negative lookaround, "(?!)" or "(?<!)", can never hold and becomes Failure;
          // an empty positive one stays an assertion that always holds.
          if (is_char(ch, '=') || !p.empty()) {
            Node n = make(Op::Assert);
            n.lookbehind = behind;
            n.negative = !is_char(ch, '=');
            n.body = std::move(p);
            sub.push_back(std::move(n));
          } else {
            sub.push_back(make(Op::Failure));
          }
          continue;
        } else if (is_char(ch, '(')) {
          // A named condition must already be defined. A number must be positive and below
          // kMaxGroups, and is checked against the group count only after parsing, through
          // grouprefpos, since its group may come later; only the first position of each number is
          // kept.
          std::u32string condname = src.getuntil(')', "group name");
          uint64_t condgroup;
          if (!is_ascii_decimal_text(condname)) {
            src.checkgroupname(condname, 1);
            const long* gid = st.group_of(condname);
            if (!gid) src.error("unknown group name " + text::repr(condname), condname.size() + 1);
            condgroup = static_cast<uint64_t>(*gid);
          } else {
            condgroup = to_int(condname);
            if (!condgroup) src.error("bad group number", condname.size() + 1);
            if (condgroup >= kMaxGroups)
              src.error("invalid group reference " + text::decimal_text(condname), condname.size() + 1);
            bool seen = std::any_of(st.grouprefpos.begin(), st.grouprefpos.end(),
                                    [&](const auto& e) { return e.first == condgroup; });
            if (!seen) st.grouprefpos.emplace_back(condgroup, src.tell() - condname.size() - 1);
          }
          checklookbehindgroup(st, condgroup, src);
          Node n = make(Op::GroupRefExists);
          n.group = static_cast<long>(condgroup);
          // The branches are parsed with parse, which stops at "|", so the first "|" separates
          // "yes" from "no" and a third branch is refused.
          n.alts.push_back(parse(src, st, verbose, nested + 1));
          if (src.match('|')) {
            n.alts.push_back(parse(src, st, verbose, nested + 1));
            if (is_char(src.next(), '|'))
              src.error("conditional backref with more than two branches");
          }
          if (!src.match(')')) src.error("missing ), unterminated subpattern", src.tell() - start);
          sub.push_back(std::move(n));
          continue;
        } else if (is_char(ch, '>')) {
          capture = false;
          atomic = true;
        } else if (flag_of(ch) || is_char(ch, '-')) {
          // Global flags must open the pattern: "(?i)a" is accepted, "a(?i)" fails. They take
          // effect at once, so "(?x)" turns verbose parsing on for everything after it.
          if (!parse_flags(src, st, ch, add_flags, del_flags)) {
            if (!first || !sub.empty())
              src.error("global flags not at the start of the expression", src.tell() - start);
            verbose = st.flags & kVerbose;
            continue;
          }
          capture = false;
        } else {
          src.error("unknown extension ?" + utf8(ch), ch.size() + 1);
        }
      }
      // A capturing group's number is the group count when its "(" is read, so groups are numbered
      // by opening parenthesis; a name may be given only once.
      long group = 0;
      if (capture) {
        group = static_cast<long>(st.groups());
        if (static_cast<uint64_t>(group) + 1 > kMaxGroups) src.error("too many groups", name ? name->size() + 1 : 0);
        if (name) {
          if (const long* old = st.group_of(*name))
            src.error("redefinition of group name " + text::repr(*name) + " as group " +
                          std::to_string(group) + "; was group " + std::to_string(*old),
                      name->size() + 1);
          st.groupdict.emplace_back(*name, group);
        }
        // Pushed empty: the group counts as open until its width is stored below, which is what
        // checkgroup tests.
        st.groupwidths.emplace_back(std::nullopt);
      }
      bool sub_verbose = (verbose || (add_flags & kVerbose)) && !(del_flags & kVerbose);
      Seq p = parse_sub(src, st, sub_verbose, nested + 1);
      if (!src.match(')')) src.error("missing ), unterminated subpattern", src.tell() - start);
      if (group) {
        st.groupwidths[static_cast<size_t>(group)] = getwidth(p, st);
      }
      Node n = make(atomic ? Op::Atomic : Op::Subpattern);
      n.group = group;
      n.add_flags = add_flags;
      n.del_flags = del_flags;
      n.body = std::move(p);
      sub.push_back(std::move(n));
    } else if (is_char(tok, '^')) {
      sub.push_back(at(AtCode::Beginning));
    } else if (is_char(tok, '$')) {
      sub.push_back(at(AtCode::End));
    }
  }
  // unpack non-capturing groups without flags
  Seq out;
  // Flattening makes "a(?:bc)d" the same sequence as "abcd" for prefix factoring, set merging and
  // the search prefix; groups that capture or carry flags stay as nodes.
  out.reserve(sub.size());
  for (Node& n : sub) {
    if (n.op == Op::Subpattern && n.group == 0 && !n.add_flags && !n.del_flags) {
      for (Node& m : n.body) out.push_back(std::move(m));
    } else {
      out.push_back(std::move(n));
    }
  }
  return out;
}

// Shared leading nodes are moved out of the branch: "ab|ac" becomes "a" followed by a branch of
// "b" and "c", which the step after turns into the set [bc].
Seq parse_sub(Source& src, ParseState& st, bool verbose, int nested) {
  check_depth(src, nested);
  std::vector<Seq> items;
  for (;;) {
    items.push_back(parse(src, st, verbose, nested + 1, nested == 0 && items.empty()));
    if (!src.match('|')) break;
    if (!nested) verbose = st.flags & kVerbose;
  }
  if (items.size() == 1) return std::move(items[0]);

  Seq sub;
  // move a prefix common to every alternative out of the branch
  for (;;) {
    bool common = true;
    for (const Seq& item : items) {
      if (item.empty() || !item[0].same_as(items[0][0])) {
        common = false;
        break;
      }
    }
    if (!common) break;
    sub.push_back(items[0][0]);
    // The loop stops once any alternative is empty: "a|ab" keeps the prefix "a" and a branch of an
    // empty alternative and "b".
    for (Seq& item : items) item.erase(item.begin());
  }
  // a branch of single characters and sets becomes one set
  std::vector<SetItem> set;
  bool all_sets = true;
  for (const Seq& item : items) {
    if (item.size() != 1) {
      all_sets = false;
      break;
    }
    const Node& n = item[0];
    if (n.op == Op::Literal) {
      set.push_back({SetOp::Literal, n.ch, n.ch});
    } else if (n.op == Op::In && n.set[0].op != SetOp::Negate) {
      set.insert(set.end(), n.set.begin(), n.set.end());
    } else {
      all_sets = false;
      break;
    }
  }
  if (all_sets) {
    std::vector<SetItem> uniq;
    for (const SetItem& s : set)
      if (std::find(uniq.begin(), uniq.end(), s) == uniq.end()) uniq.push_back(s);
    sub.push_back(in_set(std::move(uniq)));
    return sub;
  }
  Node br = make(Op::Branch);
  br.alts = std::move(items);
  sub.push_back(std::move(br));
  return sub;
}

struct Parsed {
  Seq tree;
  ParseState state;
};

// Flags are checked after parsing so that inline ones count: LOCALE is refused for text patterns,
// UNICODE is implied unless ASCII is set, and both together are refused. A ")" left unread is
// reported as unbalanced, then numbered conditions are checked against the final group count.
Parsed parse_pattern(std::u32string_view pattern, int flags) {
  Parsed out;
  Source src(pattern);
  out.state.flags = flags;
  out.tree = parse_sub(src, out.state, flags & kVerbose, 0);
  int& f = out.state.flags;
  if (f & kLocale) throw Error("cannot use LOCALE flag with a str pattern");
  if (!(f & kAscii)) f |= kUnicode;
  else if (f & kUnicode) throw Error("ASCII and UNICODE flags are incompatible");
  if (!src.at_end()) src.error("unbalanced parenthesis");
  for (const auto& [g, pos] : out.state.grouprefpos)
    if (g >= out.state.groups()) fail("invalid group reference " + std::to_string(g), pattern, pos);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sets as _sre evaluates them (re/_compiler.py: _optimize_charset and the IN opcodes)
// ---------------------------------------------------------------------------------------------

int combine_flags(int flags, int add_flags, int del_flags) {
  // Example: UNICODE | IGNORECASE under "(?a-i:" gives ASCII alone, since adding a type flag
  // clears the inherited one and del_flags then removes IGNORECASE.
  if (add_flags & kTypeFlags) flags &= ~kTypeFlags;
  return (flags | add_flags) & ~del_flags;
}

// A Negate item may stand anywhere among the items; it negates the whole union.
Ranges plain_set(const std::vector<SetItem>& items, bool ascii) {
  Ranges r;
  bool negate = false;
  for (const SetItem& it : items) {
    switch (it.op) {
      case SetOp::Negate: negate = true; break;
      case SetOp::Literal: r.emplace_back(it.lo, it.lo); break;
      case SetOp::Range: r.emplace_back(it.lo, it.hi); break;
      case SetOp::Category: add(r, category_ranges(it.cat, ascii)); break;
    }
  }
  normalize(r);
  return negate ? complement(r) : r;
}

// The characters a set matches. Without IGNORECASE: the union of its items. With it, _sre keeps
// a map of lower-cased members (plus re's extra equivalences) for the Basic Multilingual Plane and
// a tail for the rest, and tests the lower-cased subject character against both; a member
// outside the plane stays in the tail as written (so "[\U00010400a]" never matches U+10400 with
// IGNORECASE: a quirk of the interpreter, reproduced).
Ranges set_ranges(const std::vector<SetItem>& items, int flags) {
  bool ascii = !(flags & kUnicode);
  if (!(flags & kIgnoreCase)) return plain_set(items, ascii);
  bool unicode = !ascii;
  auto fixup = [&](char32_t c) { return unicode ? text::re_lower(c) : ascii_lower(c); };
  auto iscased = [&](char32_t c) {
    return unicode ? text::re_is_cased(c) : (c < 0x80 && is_ascii_letter(c));
  };
  auto extras = [&](char32_t lo) {
    return unicode ? text::re_extra_cases(lo) : std::u32string_view();
  };
  // The map holds code points below 0x10000; a member whose lower case or any extra equivalent
  // falls beyond it is kept as written instead, and marks the set as cased.
  constexpr char32_t kMapSize = 0x10000;
  Ranges p;  // what the lower-cased subject character is tested against
  bool negate = false, hascased = false;
  for (const SetItem& it : items) {
    switch (it.op) {
      case SetOp::Negate: negate = true; break;
      case SetOp::Category: add(p, category_ranges(it.cat, ascii)); break;
      case SetOp::Literal: {
        char32_t lo = fixup(it.lo);
        bool overflow = lo >= kMapSize;
        if (!overflow) {
          p.emplace_back(lo, lo);
          for (char32_t k : extras(lo)) {
            if (k >= kMapSize) overflow = true;
            else p.emplace_back(k, k);
          }
        }
        if (overflow) {
          hascased = true;
          p.emplace_back(it.lo, it.lo);
        } else if (iscased(it.lo)) {
          hascased = true;
        }
        break;
      }
      case SetOp::Range: {
        bool overflow = false;
        // Each character of a range is mapped one by one, stopping at the first whose image falls
        // outside the map; a range reaching kMaxChar stops there, so the counter never passes it.
        for (char32_t i = it.lo; i <= it.hi && !overflow; ++i) {
          char32_t lo = fixup(i);
          if (lo >= kMapSize) {
            overflow = true;
            break;
          }
          p.emplace_back(lo, lo);
          for (char32_t k : extras(lo)) {
            if (k >= kMapSize) overflow = true;
            else p.emplace_back(k, k);
          }
          if (i == kMaxChar) break;
        }
        // A mapped range counts as cased when it overlaps any cased character, which decides below
        // whether p is read through the lower mapping.
        if (!overflow) {
          const Ranges ascii_letters{{'A', 'Z'}, {'a', 'z'}};
          const Ranges& cased = unicode ? case_data().cased : ascii_letters;
          for (auto [a, b] : cased)
            if (a <= it.hi && b >= it.lo) hascased = true;
        } else {
          // RANGE_UNI_IGNORE: the lower-cased character, or its upper case, in the range
          hascased = true;
          p.emplace_back(it.lo, it.hi);
          for (char32_t y : case_data().upper_moves) {
            char32_t u = text::re_upper(y);
            if (u >= it.lo && u <= it.hi) p.emplace_back(y, y);
          }
        }
        break;
      }
    }
  }
  normalize(p);
  // With no cased member p is the answer as it stands; otherwise through_lower turns "the lowered
  // subject character is in p" into the set of subject characters.
  Ranges m = hascased ? through_lower(p, unicode) : p;
  return negate ? complement(m) : m;
}

// A literal (or its negation) under IGNORECASE, as LITERAL_UNI_IGNORE and friends test it.
Ranges literal_ranges(char32_t c, int flags) {
  // Example, Unicode IGNORECASE with 'K': the lower case 'k' and its extra equivalents, if any,
  // form p, and through_lower returns every character whose lower case lies in p, 'K' among them.
  // A character that is not cased matches only itself.
  if (!(flags & kIgnoreCase)) return {{c, c}};
  bool unicode = flags & kUnicode;
  if (unicode ? !text::re_is_cased(c) : !(c < 0x80 && is_ascii_letter(c))) return {{c, c}};
  char32_t lo = unicode ? text::re_lower(c) : ascii_lower(c);
  Ranges p{{lo, lo}};
  if (unicode)
    for (char32_t k : text::re_extra_cases(lo)) p.emplace_back(k, k);
  normalize(p);
  return through_lower(p, unicode);
}

// ---------------------------------------------------------------------------------------------
// Writing the PCRE2 pattern
// ---------------------------------------------------------------------------------------------

void put_hex(std::u32string& out, char32_t c) {
  // Lower-case digits without leading zeros: 0x2D is written \x{2d} and 0 as \x{0}.
  static const char kHex[] = "0123456789abcdef";
  out += U"\\x{";
  bool started = false;
  for (int i = 7; i >= 0; --i) {
    int d = (c >> (4 * i)) & 0xF;
    if (d || started || i == 0) {
      out.push_back(static_cast<char32_t>(kHex[d]));
      started = true;
    }
  }
  out.push_back(U'}');
}

// One character, safe both inside and outside a class: ASCII letters and digits as they are,
// other ASCII as \x{..}, everything else as the code unit itself (PCRE2 runs without UTF).
void put_char(std::u32string& out, char32_t c) {
  // Hex for other ASCII keeps a class body free of a raw "]", "-", "^" or "\" that PCRE2 would
  // read as syntax.
  if (c < 0x80) {
    if (is_ascii_digit(c) || is_ascii_letter(c)) out.push_back(c);
    else put_hex(out, c);
  } else {
    out.push_back(c);
  }
}

void put_class_body(std::u32string& out, const Ranges& r) {
  for (auto [a, b] : r) {
    put_char(out, a);
    if (b == a) continue;
    // Two neighbouring characters are written side by side without "-": (a,b) gives "ab", (a,c)
    // gives "a-c".
    if (b > a + 1) out.push_back(U'-');
    put_char(out, b);
  }
}

// A single-item PCRE2 atom for a set of characters.
void put_ranges(std::u32string& out, const Ranges& r) {
  if (r.empty()) {
    out += U"(*FAIL)";
    return;
  }
  if (r.size() == 1 && r[0].first == r[0].second) {
    put_char(out, r[0].first);
    return;
  }
  if (r.size() == 1 && r[0].first == 0 && r[0].second == kMaxChar) {
    out += U".";  // compiled with PCRE2_DOTALL
    return;
  }
  // Of the set and its complement, the one with fewer ranges is written, negated when it is the
  // complement: everything but "\n" is two ranges, (0,9) and (11,kMaxChar), against one, so it is
  // written "[^\x{a}]".
  Ranges inv = complement(r);
  out.push_back(U'[');
  if (inv.size() < r.size()) {
    out.push_back(U'^');
    put_class_body(out, inv);
  } else {
    put_class_body(out, r);
  }
  out.push_back(U']');
}

// Writes the tree as PCRE2 pattern text into out, passing flags down as scoped groups change them.
// has_callouts records whether an IGNORECASE back reference was written; the constructor uses it
// for its options.
struct Emitter {
  const ParseState& st;
  std::u32string out;
  bool has_callouts = false;

  const Ranges& word(int flags) const { return category_ranges(Category::Word, !(flags & kUnicode)); }

  void seq(const Seq& s, int flags) {
    for (const Node& n : s) node(n, flags);
  }

  // Nodes written as one PCRE2 atom, which can take a quantifier without a wrapping group.
  static bool single_atom(const Seq& s) {
    if (s.size() != 1) return false;
    Op op = s[0].op;
    return op == Op::Literal || op == Op::NotLiteral || op == Op::Any || op == Op::In;
  }

  // Example: min 2, max 5 gives "{2,5}"; min 3 with no bound "{3,}"; min equal to max 4 gives
  // "{4}"; then "?" for lazy or "+" for possessive.
  void quantifier(uint64_t min, uint64_t max, RepeatKind kind) {
    if (min > kPcreMaxRepeat || (max != kMaxRepeat && max > kPcreMaxRepeat))
      throw Error("repetition counts above " + std::to_string(kPcreMaxRepeat) +
                  " are not supported");
    if (min == 0 && max == kMaxRepeat) out += U"*";
    else if (min == 1 && max == kMaxRepeat) out += U"+";
    else if (min == 0 && max == 1) out += U"?";
    else {
      std::string q = "{" + std::to_string(min);
      if (max == kMaxRepeat) q += ",";
      else if (max != min) q += "," + std::to_string(max);
      q += "}";
      out.append(q.begin(), q.end());
    }
    if (kind == RepeatKind::Lazy) out += U"?";
    else if (kind == RepeatKind::Possessive) out += U"+";
  }

  // w is the word set for the current flags, so \b follows re's Unicode or ASCII \w rather than
  // PCRE2's own tables: with a word character before the position the boundary holds when none
  // follows, otherwise when one does.
  void boundary(bool negated, int flags) {
    std::u32string w;
    put_ranges(w, word(flags));
    // previous character a word character xor next one
    if (!negated) {
      out += U"(?(?<=" + w + U")(?!" + w + U")|(?=" + w + U"))";
    } else {
      // re never finds \B in an empty string
      out += U"(?!\\A\\z)(?(?<=" + w + U")(?=" + w + U")|(?!" + w + U"))";
    }
  }

  void group_ref(long g, int flags) {
    if (!(flags & kIgnoreCase)) {
      std::string s = "\\g{" + std::to_string(g) + "}";
      out.append(s.begin(), s.end());
      return;
    }
    // re compares lower-cased characters one by one; a callout does that comparison and the
    // pattern then consumes exactly the group's length.
    has_callouts = true;
    // The callout string is "B", then "u" or "a" for the case mapping, then the group number:
    // group 3 under Unicode gives "Bu3", which callout reads back.
    std::string pre = std::string("(?C\"B") + ((flags & kUnicode) ? "u" : "a") + std::to_string(g) + "\")";
    const auto& w = st.groupwidths[static_cast<size_t>(g)];
    // With a fixed width the "B" callout compares and the width is then consumed, with no second
    // callout; otherwise the lazy ".*?" grows until the "E" callout finds it at the target the "B"
    // callout stored. The fixed form needs the width within PCRE2's repeat limit.
    if (w && w->lo == w->hi && w->lo <= kPcreMaxRepeat) {
      out.append(pre.begin(), pre.end());
      std::string q = "(?:.{" + std::to_string(static_cast<uint64_t>(w->lo)) + "})";
      out.append(q.begin(), q.end());
    } else {
      out += U"(?>";
      out.append(pre.begin(), pre.end());
      out += U".*?(?C\"E\"))";
    }
  }

  void node(const Node& n, int flags) {
    switch (n.op) {
      case Op::Literal:
        put_ranges(out, literal_ranges(n.ch, flags));
        break;
      case Op::NotLiteral:
        put_ranges(out, complement(literal_ranges(n.ch, flags)));
        break;
      case Op::Any:
        // The pattern is compiled with DOTALL, so "." is any character and a dot without DOTALL is
        // spelled as a class.
        out += (flags & kDotAll) ? U"." : U"[^\\n]";
        break;
      case Op::In:
        put_ranges(out, set_ranges(n.set, flags));
        break;
      case Op::At:
        switch (n.at) {
          // re's "^" without MULTILINE matches only at the start, hence \A; End keeps PCRE2's "$",
          // which, like re's, also matches before a final newline; re's \Z is the very end,
          // PCRE2's \z.
          case AtCode::Beginning: out += (flags & kMultiline) ? U"(?m:^)" : U"\\A"; break;
          case AtCode::BeginningString: out += U"\\A"; break;
          case AtCode::End: out += (flags & kMultiline) ? U"(?m:$)" : U"$"; break;
          case AtCode::EndString: out += U"\\z"; break;
          case AtCode::Boundary: boundary(false, flags); break;
          case AtCode::NonBoundary: boundary(true, flags); break;
        }
        break;
      case Op::Branch:
        out += U"(?:";
        for (size_t i = 0; i < n.alts.size(); ++i) {
          if (i) out += U"|";
          seq(n.alts[i], flags);
        }
        out += U")";
        break;
      case Op::Subpattern:
        out += n.group ? U"(" : U"(?:";
        // Scoped flags apply only to the body; an atomic group carries no flags of its own.
        seq(n.body, combine_flags(flags, n.add_flags, n.del_flags));
        out += U")";
        break;
      case Op::Atomic:
        out += U"(?>";
        seq(n.body, flags);
        out += U")";
        break;
      case Op::Repeat:
        // An In node with an empty set would be written as (*FAIL); it is wrapped in a group, like
        // any longer body, before the quantifier is added.
        if (single_atom(n.body) && !(n.body[0].op == Op::In && set_ranges(n.body[0].set, flags).empty())) {
          node(n.body[0], flags);
        } else {
          out += U"(?:";
          seq(n.body, flags);
          out += U")";
        }
        quantifier(n.min, n.max, n.kind);
        break;
      case Op::GroupRef:
        group_ref(n.group, flags);
        break;
      case Op::GroupRefExists: {
        // "(?(n)" tests whether group n has matched; a number that names no group was refused
        // during parsing.
        std::string s = "(?(" + std::to_string(n.group) + ")";
        out.append(s.begin(), s.end());
        seq(n.alts[0], flags);
        if (n.alts.size() > 1) {
          out += U"|";
          seq(n.alts[1], flags);
        }
        out += U")";
        break;
      }
      case Op::Assert:
        if (n.lookbehind) {
          // A lookbehind must have one width; its minimum is tested first, so a width past
          // kMaxCode gets the size error rather than the fixed-width one.
          Width w = getwidth(n.body, st);
          if (w.lo > kMaxCode) throw Error("looks too much behind");
          if (w.lo != w.hi) throw Error("look-behind requires fixed-width pattern");
          out += n.negative ? U"(?<!" : U"(?<=";
        } else {
          out += n.negative ? U"(?!" : U"(?=";
        }
        seq(n.body, flags);
        out += U")";
        break;
      case Op::Failure:
        out += U"(*FAIL)";
        break;
    }
  }
};

// _sre's search tries only the start positions whose character is in a first-character set
// (re/_compiler.py _compile_info). That set is taken from the pattern's first item but evaluated
// with the pattern-level flags, so a leading "(?a:\W)" or "(?u:\w)" is searched for with the
// other kind of \w. Returns the set where it narrows what the first item matches, else nothing.
bool icase_cased(int flags, char32_t c) {
  // Whether IGNORECASE lets c match more than itself under these flags.
  if (!(flags & kIgnoreCase)) return false;
  return (flags & kUnicode) ? text::re_is_cased(c) : (c < 0x80 && is_ascii_letter(c));
}

struct LiteralPrefix {
  bool nonempty = false;
  bool got_all = true;
};

// Walks leading literals that match only themselves, descending into subpatterns with their flags;
// got_all turns false at the first other node, ending the walk. "ab[cd]" gives nonempty true.
LiteralPrefix literal_prefix(const Seq& seq, int flags) {
  LiteralPrefix out;
  for (const Node& n : seq) {
    if (n.op == Op::Literal && !icase_cased(flags, n.ch)) {
      out.nonempty = true;
    } else if (n.op == Op::Subpattern) {
      LiteralPrefix inner = literal_prefix(n.body, combine_flags(flags, n.add_flags, n.del_flags));
      out.nonempty |= inner.nonempty;
      if (!inner.got_all) return {out.nonempty, false};
    } else {
      return {out.nonempty, false};
    }
  }
  return out;
}

std::optional<Ranges> search_prefix(const Seq& tree, int flags, const ParseState& st) {
  // A pattern that can match the empty string, or that opens with such a literal, gets no prefix.
  if (getwidth(tree, st).lo == 0 || literal_prefix(tree, flags).nonempty) return std::nullopt;
  const Seq* seq = &tree;
  int f = flags;
  while (!seq->empty() && (*seq)[0].op == Op::Subpattern) {
    f = combine_flags(f, (*seq)[0].add_flags, (*seq)[0].del_flags);
    seq = &(*seq)[0].body;
  }
  if (seq->empty() || (*seq)[0].op != Op::In) return std::nullopt;
  const std::vector<SetItem>& items = (*seq)[0].set;
  // Under IGNORECASE a cased member, or a range reaching past U+FFFF, ends the attempt with no
  // prefix.
  if (f & kIgnoreCase) {
    for (const SetItem& it : items) {
      if (it.op == SetOp::Literal && icase_cased(f, it.lo)) return std::nullopt;
      if (it.op == SetOp::Range) {
        if (it.hi > 0xFFFF) return std::nullopt;
        for (char32_t c = it.lo; c <= it.hi; ++c)
          if (icase_cased(f, c)) return std::nullopt;
      }
    }
  }
  // The prefix uses the pattern-level type flag, the item the flags in force where it stands; the
  // prefix is returned only when some range the item matches is not wholly inside it, as with a
  // leading "(?a:\W)" in a Unicode pattern, which matches "é" while the prefix does not.
  Ranges prefix = plain_set(items, !(flags & kUnicode));
  for (auto [a, b] : set_ranges(items, f)) {
    // normalized ranges: [a, b] is covered only by the one range holding a
    auto it = std::upper_bound(prefix.begin(), prefix.end(), a,
                               [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
    if (it == prefix.begin() || std::prev(it)->second < b) return prefix;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Matching
// ---------------------------------------------------------------------------------------------

struct CalloutState {
  size_t target = 0;    // where a case-insensitive back reference must end
  long lastindex = -1;  // the group closed last on the way to the match
};

// Returns 0 to go on and 1 to fail at this point and backtrack, as PCRE2 reads a callout's result.
// "E" goes on only where the "B" callout said the copy ends; "L" only records, then goes on.
int callout(pcre2_callout_block_32* cb, void* data) {
  auto* st = static_cast<CalloutState*>(data);
  const PCRE2_UCHAR32* s = cb->callout_string;
  if (!s || cb->callout_string_length < 1) return 0;
  if (s[0] == U'E') return cb->current_position == st->target ? 0 : 1;
  if (s[0] == U'L') {
    // at the end of the pattern: PCRE2 keeps the last closed group through backtracking, which
    // is what re calls lastindex
    st->lastindex = cb->capture_last > 0 ? static_cast<long>(cb->capture_last) : -1;
    return 0;
  }
  // "B" mode group: the group must be set and the text here must equal it case-insensitively
  bool unicode = cb->callout_string_length > 1 && s[1] == U'u';
  uint32_t g = 0;
  // The group number follows "B" and the mode letter: "Bu12" gives 12.
  for (PCRE2_SIZE i = 2; i < cb->callout_string_length; ++i) g = g * 10 + (s[i] - U'0');
  if (g >= cb->capture_top) return 1;
  PCRE2_SIZE gs = cb->offset_vector[2 * g], ge = cb->offset_vector[2 * g + 1];
  // A group that has not matched makes the reference fail.
  if (gs == PCRE2_UNSET || ge < gs) return 1;
  PCRE2_SIZE n = ge - gs, p = cb->current_position;
  // The copy must fit in what is left of the subject, which ends at endpos.
  if (p > cb->subject_length || cb->subject_length - p < n) return 1;
  for (PCRE2_SIZE i = 0; i < n; ++i) {
    // Characters are compared one by one after lower-casing, so the copy has exactly the group's
    // length.
    char32_t a = cb->subject[gs + i], b = cb->subject[p + i];
    if (unicode ? text::re_lower(a) != text::re_lower(b) : ascii_lower(a) != ascii_lower(b))
      return 1;
  }
  st->target = p + n;
  return 0;
}

// Per-thread match context. The JIT stack is reserved, not committed, so its ceiling can be high
// enough for a repeated group over millions of characters; the interpreter that takes over when
// even that is exhausted gets a bounded heap, so a runaway match fails instead of eating memory.
struct ThreadContext {
  pcre2_match_context_32* mctx = nullptr;
  pcre2_jit_stack_32* stack = nullptr;
  ThreadContext() {
    mctx = pcre2_match_context_create_32(nullptr);
    // The JIT stack starts at 64 KiB and may grow to 512 MiB.
    stack = pcre2_jit_stack_create_32(64 * 1024, 512 * 1024 * 1024, nullptr);
    if (mctx) {
      // Python's engine has no step limit; only memory bounds it.
      pcre2_set_match_limit_32(mctx, UINT32_MAX);
      pcre2_set_depth_limit_32(mctx, UINT32_MAX);
      // 1024 * 1024 KiB: 1 GiB of heap for the interpreter.
      pcre2_set_heap_limit_32(mctx, 1024 * 1024);  // KiB
      if (stack) pcre2_jit_stack_assign_32(mctx, nullptr, stack);
    }
  }
  ~ThreadContext() {
    if (stack) pcre2_jit_stack_free_32(stack);
    if (mctx) pcre2_match_context_free_32(mctx);
  }
};

ThreadContext& thread_context() {
  // Each thread has its own context, so the callout run sets on it belongs to that thread's match
  // alone.
  thread_local ThreadContext ctx;
  return ctx;
}

struct MatchData {
  pcre2_match_data_32* md;
  // Sized from the compiled pattern so it holds every group's offsets; scan reuses one across its
  // attempts.
  explicit MatchData(const pcre2_code_32* code) : md(pcre2_match_data_create_from_pattern_32(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free_32(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

std::string pcre2_message(int code) {
  PCRE2_UCHAR32 buf[256];
  // Up to 256 code units; a negative result, such as for an unknown code, falls back to the
  // number.
  int n = pcre2_get_error_message_32(code, buf, 256);
  return n > 0 ? utf8(std::u32string_view(reinterpret_cast<const char32_t*>(buf), static_cast<size_t>(n)))
               : "error " + std::to_string(code);
}

// Newlines are LF only. The nesting limit is ten times kMaxNesting, leaving room for the groups
// translation adds around nodes. Errors name the pattern as given, not its translation.
pcre2_code_32* compile_pcre2(const std::u32string& translated, uint32_t options,
                             std::u32string_view pattern) {
  pcre2_compile_context_32* cctx = pcre2_compile_context_create_32(nullptr);
  if (!cctx) throw std::bad_alloc();
  pcre2_set_newline_32(cctx, PCRE2_NEWLINE_LF);
  pcre2_set_parens_nest_limit_32(cctx, 10 * kMaxNesting);
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code_32* code = pcre2_compile_32(reinterpret_cast<PCRE2_SPTR32>(translated.data()),
                                         translated.size(), options, &errcode, &erroffset, cctx);
  pcre2_compile_context_free_32(cctx);
  if (!code)
    throw Error("cannot translate pattern " + text::repr(pattern) + ": " + pcre2_message(errcode));
  // The JIT result is not checked: when JIT compilation fails, matching runs in the interpreter.
  pcre2_jit_compile_32(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
  return code;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pattern
// ---------------------------------------------------------------------------------------------

struct Pattern::Impl {
  std::u32string source;
  int flags = 0;
  size_t groups = 0;
  std::vector<std::pair<std::string, long>> names;
  std::u32string translated;
  bool has_callouts = false;
  pcre2_code_32* code = nullptr;      // search, finditer, sub, split
  pcre2_code_32* anchored = nullptr;  // match and fullmatch, when they differ from code

  ~Impl() {
    if (code) pcre2_code_free_32(code);
    if (anchored) pcre2_code_free_32(anchored);
  }

  // One match attempt: subject s[0:endpos], starting at pos. A scan passes its match data along.
  std::optional<Match> run(std::u32string_view s, size_t pos, size_t endpos, uint32_t options,
                           MatchData* reuse = nullptr) const {
    // endpos is passed to PCRE2 as the subject length, so nothing past it is seen: lookahead and
    // "$" treat endpos as the end, as re does.
    endpos = std::min(endpos, s.size());
    if (pos > endpos) return std::nullopt;
    const pcre2_code_32* c = (options & PCRE2_ANCHORED) && anchored ? anchored : code;
    std::optional<MatchData> own;
    if (!reuse) own.emplace(c);
    MatchData& data = reuse ? *reuse : *own;
    ThreadContext& tc = thread_context();
    CalloutState cs;
    // The callout and its state are set on this thread's context for this call only and removed
    // after, so a later pattern without callouts never sees a stale one.
    if (has_callouts) pcre2_set_callout_32(tc.mctx, callout, &cs);
    auto subject = reinterpret_cast<PCRE2_SPTR32>(s.data());
    int rc = pcre2_match_32(c, subject, endpos, pos, options, data.md, tc.mctx);
    // When the JIT stack runs out, the match is retried in the interpreter, bounded by the heap
    // limit, instead of failing.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match_32(c, subject, endpos, pos, options | PCRE2_NO_JIT, data.md, tc.mctx);
    if (has_callouts) pcre2_set_callout_32(tc.mctx, nullptr, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw Error("regular expression match failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_32(data.md);
    uint32_t count = pcre2_get_ovector_count_32(data.md);
    Match m;
    m.subject_ = s;
    // Every group starts as (-1, -1), unmatched; offsets are code-point indices into the whole
    // subject, not counted from pos.
    m.spans_.assign(groups + 1, {-1, -1});
    for (size_t g = 0; g <= groups && g < count; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) continue;
      m.spans_[g] = {static_cast<long>(ov[2 * g]), static_cast<long>(ov[2 * g + 1])};
    }
    // From the "L" callout; it stays -1 in a pattern without groups, where no such callout is
    // written.
    m.lastindex_ = cs.lastindex;
    return m;
  }

  // re's iteration: after an empty match the next one may not be empty at the same place.
  template <typename Fn>
  size_t scan(std::u32string_view s, size_t pos, size_t endpos, size_t limit, Fn&& fn) const {
    // Example: "x*" over "ab" matches empty at 0; the next attempt may not be empty at 0, so PCRE2
    // moves on and finds the empty match at 1, then at 2. limit 0 means no limit, and a match for
    // which fn returns false is still counted.
    endpos = std::min(endpos, s.size());
    pos = std::min(pos, s.size());
    size_t n = 0;
    bool must_advance = false;
    MatchData data(code);
    while (pos <= endpos && (limit == 0 || n < limit)) {
      auto m = run(s, pos, endpos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0, &data);
      if (!m) break;
      ++n;
      size_t b = static_cast<size_t>(m->start()), e = static_cast<size_t>(m->end());
      if (!fn(*m)) break;
      must_advance = e == b;
      pos = e;
    }
    return n;
  }
};

Pattern::Pattern(std::u32string_view pattern, int flags) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.source = std::u32string(pattern);
  Parsed parsed = parse_pattern(pattern, flags);
  im.flags = flags | parsed.state.flags;
  im.groups = parsed.state.groups() - 1;
  for (const auto& [name, g] : parsed.state.groupdict) im.names.emplace_back(utf8(name), g);

  Emitter em{parsed.state, {}};
  em.seq(parsed.tree, im.flags);
  im.translated = std::move(em.out);
  // The "L" callout appended at the end records lastindex, so any pattern with groups needs
  // callouts, even without IGNORECASE back references.
  im.has_callouts = em.has_callouts || im.groups > 0;
  if (im.groups > 0) im.translated += U"(?C\"L\")";

  // No UTF: every class is spelled out, and Python text may hold lone surrogates that UTF mode
  // would reject. "." is written only where any character matches.
  uint32_t options = PCRE2_DOTALL | PCRE2_ALT_CIRCUMFLEX;
  // ALT_CIRCUMFLEX, set above, lets a multiline "^" match after a newline that ends the subject,
  // as re's does.
  if (em.has_callouts) options |= PCRE2_NO_AUTO_POSSESS;  // keeps back-reference checks in place
  // With a search prefix, searching runs a copy preceded by a lookahead on the prefix set, while
  // match and fullmatch use the plain copy, since re applies the first-character set only when
  // searching.
  if (auto prefix = search_prefix(parsed.tree, im.flags, parsed.state)) {
    std::u32string searched = U"(?=";
    put_ranges(searched, *prefix);
    searched += U")" + im.translated;
    im.code = compile_pcre2(searched, options, pattern);
    im.anchored = compile_pcre2(im.translated, options, pattern);
  } else {
    im.code = compile_pcre2(im.translated, options, pattern);
  }
}

Pattern::Pattern(std::string_view utf8_pattern, int flags)
    : Pattern(std::u32string_view(text::from_utf8(utf8_pattern)), flags) {}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

std::optional<Match> Pattern::search(std::u32string_view s, size_t pos, size_t endpos) const {
  // pos past the end is clamped here; run clamps endpos and returns nothing when pos then exceeds
  // it.
  return impl_->run(s, std::min(pos, s.size()), endpos, 0);
}
std::optional<Match> Pattern::match(std::u32string_view s, size_t pos, size_t endpos) const {
  return impl_->run(s, std::min(pos, s.size()), endpos, PCRE2_ANCHORED);
}
std::optional<Match> Pattern::fullmatch(std::u32string_view s, size_t pos, size_t endpos) const {
  // ENDANCHORED ties the end of the match to endpos, the subject length PCRE2 sees.
  return impl_->run(s, std::min(pos, s.size()), endpos, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Pattern::finditer(std::u32string_view s, size_t pos, size_t endpos) const {
  std::vector<Match> out;
  impl_->scan(s, pos, endpos, 0, [&](const Match& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

size_t Pattern::for_each_match(std::u32string_view s, const std::function<bool(const Match&)>& fn,
                               size_t pos, size_t endpos) const {
  return impl_->scan(s, pos, endpos, 0, fn);
}

namespace {

// A replacement template (re/_parser.py parse_template): literal text and group numbers.
struct TemplatePiece {
  std::u32string literal;
  long group = -1;  // >= 0: a group reference
};

// Uses Source, so errors are worded and positioned as in patterns. Group numbers up to group_count
// are accepted, 0 being the whole match: "\g<1>x\n" gives group 1, then the literal "x" and a
// newline.
std::vector<TemplatePiece> parse_template(std::u32string_view repl, const Pattern& p) {
  Source s(repl);
  std::vector<TemplatePiece> result;
  std::u32string literal;
  auto addgroup = [&](uint64_t index, size_t pos) {
    if (index > p.group_count()) s.error("invalid group reference " + std::to_string(index), pos);
    if (!literal.empty()) result.push_back({literal, -1});
    literal.clear();
    result.push_back({U"", static_cast<long>(index)});
  };
  for (;;) {
    Token t = s.get();
    if (t.empty()) break;
    if (t[0] != U'\\' || t.size() != 2) {
      literal += t;
      continue;
    }
    char32_t c = t[1];
    if (c == 'g') {
      if (!s.match('<')) s.error("missing <");
      std::u32string name = s.getuntil('>', "group name");
      uint64_t index;
      if (!is_ascii_decimal_text(name)) {
        s.checkgroupname(name, 1);
        long g = p.group_index(utf8(name));
        if (g < 0) throw Error("unknown group name " + text::repr(name));
        index = static_cast<uint64_t>(g);
      } else {
        index = to_int(name);
        if (index >= kMaxGroups)
          s.error("invalid group reference " + text::decimal_text(name), name.size() + 1);
      }
      addgroup(index, name.size() + 1);
    } else if (c == '0') {
      // "\0" takes at most two more octal digits: "\012" is a newline and "\08" is character 0
      // followed by "8".
      if (s.next().size() == 1 && is_oct_digit(s.next()[0])) {
        t += s.get();
        if (s.next().size() == 1 && is_oct_digit(s.next()[0])) t += s.get();
      }
      literal.push_back(static_cast<char32_t>(to_int(std::u32string_view(t).substr(1), 8) & 0xFF));
    } else if (is_ascii_digit(c)) {
      bool isoctal = false;
      if (s.next().size() == 1 && is_ascii_digit(s.next()[0])) {
        t += s.get();
        // As in patterns: three octal digits form a character, "\101" being 'A'; otherwise the one
        // or two digits name a group, so "\10" refers to group 10.
        if (is_oct_digit(c) && is_oct_digit(t[2]) && s.next().size() == 1 && is_oct_digit(s.next()[0])) {
          t += s.get();
          isoctal = true;
          uint64_t v = to_int(std::u32string_view(t).substr(1), 8);
          if (v > 0377)
            s.error("octal escape value " + utf8(t) + " outside of range 0-0o377", t.size());
          literal.push_back(static_cast<char32_t>(v));
        }
      }
      if (!isoctal) addgroup(to_int(std::u32string_view(t).substr(1)), t.size() - 1);
    } else if (auto e = simple_escape(t, true)) {
      literal.push_back(*e);
    } else {
      if (is_ascii_letter(c)) s.error("bad escape " + utf8(t), t.size());
      literal += t;  // an unknown non-letter escape stays as written
    }
  }
  if (!literal.empty()) result.push_back({literal, -1});
  return result;
}

}  // namespace

std::u32string Pattern::sub(std::u32string_view repl, std::u32string_view s, size_t count,
                            size_t* n_subs) const {
  // The template is parsed once, before scanning; a group that did not match contributes nothing.
  std::vector<TemplatePiece> pieces = parse_template(repl, *this);
  return sub(
      [&](const Match& m) {
        std::u32string out;
        for (const TemplatePiece& piece : pieces) {
          if (piece.group < 0) out += piece.literal;
          else out += m.group(static_cast<size_t>(piece.group));
        }
        return out;
      },
      s, count, n_subs);
}

std::u32string Pattern::sub(const std::function<std::u32string(const Match&)>& repl,
                            std::u32string_view s, size_t count, size_t* n_subs) const {
  std::u32string out;
  size_t last = 0;
  // count 0 replaces every match; text between matches and after the last one is copied unchanged.
  size_t n = impl_->scan(s, 0, s.size(), count, [&](const Match& m) {
    size_t b = static_cast<size_t>(m.start());
    if (last < b) out.append(s.substr(last, b - last));
    out += repl(m);
    last = static_cast<size_t>(m.end());
    return true;
  });
  if (last < s.size()) out.append(s.substr(last));
  if (n_subs) *n_subs = n;
  return out;
}

std::vector<std::optional<std::u32string>> Pattern::split(std::u32string_view s,
                                                          size_t maxsplit) const {
  // Example: pattern "(-)" splitting "a-b" gives "a", "-", "b"; a group that did not take part
  // gives nullopt. maxsplit 0 means no limit.
  std::vector<std::optional<std::u32string>> out;
  size_t last = 0;
  impl_->scan(s, 0, s.size(), maxsplit, [&](const Match& m) {
    size_t b = static_cast<size_t>(m.start());
    out.emplace_back(std::u32string(s.substr(last, b - last)));
    for (size_t g = 1; g <= impl_->groups; ++g) {
      if (m.matched(g)) out.emplace_back(std::u32string(m.group(g)));
      else out.emplace_back(std::nullopt);
    }
    last = static_cast<size_t>(m.end());
    return true;
  });
  out.emplace_back(std::u32string(s.substr(last)));
  return out;
}

size_t Pattern::group_count() const { return impl_->groups; }

// -1 for a name the pattern does not define.
long Pattern::group_index(std::string_view name) const {
  for (const auto& [n, g] : impl_->names)
    if (n == name) return g;
  return -1;
}

const std::u32string& Pattern::pattern() const { return impl_->source; }
int Pattern::flags() const { return impl_->flags; }
const std::vector<std::pair<std::string, long>>& Pattern::group_names() const { return impl_->names; }
const std::u32string& Pattern::translated() const { return impl_->translated; }

std::u32string_view Match::group(size_t g) const {
  // at() throws for a group number past the pattern's groups; an unmatched group gives an empty
  // view.
  auto [b, e] = spans_.at(g);
  if (b < 0) return {};
  return subject_.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
}

// ---------------------------------------------------------------------------------------------
// Cache, escape and UTF-8 conveniences
// ---------------------------------------------------------------------------------------------

std::shared_ptr<const Pattern> compile(std::u32string_view pattern, int flags) {
  struct Key {
    std::u32string pattern;
    int flags;
    bool operator==(const Key& o) const { return flags == o.flags && pattern == o.pattern; }
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      return std::hash<std::u32string>()(k.pattern) * 31 + static_cast<size_t>(k.flags);
    }
  };
  // never destroyed: patterns handed out may outlive static destruction at exit
  static auto& mu = *new std::mutex;
  static auto& cache = *new std::unordered_map<Key, std::shared_ptr<const Pattern>, Hash>;
  constexpr size_t kCacheSize = 512;
  Key key{std::u32string(pattern), flags};
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  // compile outside the lock; two threads racing on one pattern both compile, one copy is kept
  auto compiled = std::make_shared<const Pattern>(pattern, flags);
  std::lock_guard<std::mutex> lock(mu);
  // When full, the whole cache is cleared rather than one entry; patterns already handed out live
  // on through their shared pointers.
  if (cache.size() >= kCacheSize) cache.clear();
  // emplace keeps an entry another thread inserted first and returns it, so every caller shares
  // one compiled copy.
  return cache.emplace(std::move(key), std::move(compiled)).first->second;
}

std::shared_ptr<const Pattern> compile(std::string_view utf8_pattern, int flags) {
  return compile(std::u32string_view(text::from_utf8(utf8_pattern)), flags);
}

std::u32string escape(std::u32string_view s) {
  // Each character of this set gets a backslash and every other is copied as it is: "a.b" gives
  // "a\.b".
  static constexpr std::u32string_view kSpecial = U"()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (kSpecial.find(c) != std::u32string_view::npos) out.push_back(U'\\');
    out.push_back(c);
  }
  return out;
}

bool search_utf8(const Pattern& p, std::string_view s) {
  std::u32string u = text::from_utf8(s);
  return p.search(u).has_value();
}

std::string sub_utf8(const Pattern& p, std::u32string_view repl, std::string_view s, size_t count) {
  std::u32string u = text::from_utf8(s);
  return text::to_utf8(p.sub(repl, u, count));
}

}  // namespace vesk::re
