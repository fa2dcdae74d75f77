// Query negation (see negation.h). Whitespace, lower-casing and the number test are the
// interpreter's own (core/text.h); the quoted-phrase pattern runs on the Python-compatible regex
// engine, so a query splits and matches here exactly as it would in Python.
#include "src/_negation/negation.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "core/pyre.h"
#include "core/text.h"

namespace vesk::negation {

namespace text = vesk::text;

namespace {

// There are two alternatives, each starting the query or following whitespace: NOT, whitespace and
// a quoted phrase (group 1), or - or ! directly before a quote (group 2). The pattern is compiled
// case-insensitively, so 'soup Not "green pepper"' gives "green pepper", while the term step takes
// only upper-case NOT.
constexpr std::u32string_view kQuotedPattern =
    U"(?:(?:^|(?<=\\s))NOT\\s+\"([^\"]+)\")|(?:(?:^|(?<=\\s))[-!]\"([^\"]+)\")";

std::u32string lowered(std::u32string_view s) { return text::lower(s); }

// Only whole tokens count as operators: "-onion" is not one, so in "NOT -onion" it is taken as the
// term "-onion".
bool is_operator(std::u32string_view t) { return t == U"NOT" || t == U"-" || t == U"!"; }

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// digits with single inner underscores already removed: [0-9]+ from i; returns the count taken
size_t take_digits(const std::string& s, size_t& i) {
  size_t start = i;
  while (i < s.size() && ascii_digit(s[i])) ++i;
  return i - start;
}

// Only `a` is folded, so `b` must already be lower-case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

bool is_float_text(std::u32string_view s) {
  // float() reads the decimal digits of every script as ASCII ones; any other non-ASCII character
  // makes the text no number.
  std::string a;
  for (char32_t c : s) {
    if (c < 0x80)
      a.push_back(static_cast<char>(c));
    else if (int v = text::decimal_value(c); v >= 0)
      a.push_back(static_cast<char>('0' + v));
    else
      return false;
  }
  // An underscore stands only between two digits; it then counts for nothing.
  std::string plain;
  // Each underscore is dropped once checked: "1_000" becomes "1000", while in "1__0" the first
  // underscore is followed by another and the text is rejected.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != '_') {
      plain.push_back(a[i]);
      continue;
    }
    if (i == 0 || i + 1 == a.size() || !ascii_digit(a[i - 1]) || !ascii_digit(a[i + 1])) return false;
  }
  size_t i = 0;
  // The sign is optional and the inf/nan names are compared with the rest as a whole, so
  // "+Infinity" passes and "infx" does not.
  if (i < plain.size() && (plain[i] == '+' || plain[i] == '-')) ++i;
  std::string_view rest = std::string_view(plain).substr(i);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) return true;
  // Digits on both sides of the point count together, so ".5" and "5." pass but "." alone, with
  // none, fails.
  size_t digits = take_digits(plain, i);
  if (i < plain.size() && plain[i] == '.') {
    ++i;
    digits += take_digits(plain, i);
  }
  if (digits == 0) return false;
  // An exponent needs at least one digit after its optional sign: "1e" fails, and "e5" has already
  // failed for lack of leading digits.
  if (i < plain.size() && (plain[i] == 'e' || plain[i] == 'E')) {
    ++i;
    if (i < plain.size() && (plain[i] == '+' || plain[i] == '-')) ++i;
    if (take_digits(plain, i) == 0) return false;
  }
  // Any leftover text makes it no number: "0x10" stops at the 'x'.
  return i == plain.size();
}

Extracted extract_negated_quoted(std::u32string_view query) {
  // The phrase is lowered before stripping, and a blank phrase such as '"  "' adds nothing. Its
  // match is still removed by the sub below.
  auto pattern = vesk::re::compile(kQuotedPattern, vesk::re::kIgnoreCase);
  Extracted out;
  for (const vesk::re::Match& m : pattern->finditer(query)) {
    std::u32string phrase = lowered(m.matched(1) ? m.group(1) : m.group(2));
    std::u32string_view trimmed = text::strip(phrase);
    if (!trimmed.empty()) out.found.emplace_back(trimmed);
  }
  // sub removes every match, blank ones included, and leaves the surrounding whitespace;
  // parse_negation's re-split collapses the gaps.
  out.text = pattern->sub(U"", query);
  return out;
}

Extracted extract_negated_terms(std::u32string_view query) {
  // Tokens come from whitespace runs and are never empty, so front() below is always safe.
  std::vector<std::u32string_view> tokens = text::split(query);
  std::vector<std::u32string_view> kept;
  Extracted out;
  for (size_t i = 0; i < tokens.size();) {
    std::u32string_view t = tokens[i];
    // A NOT with no token after it falls through and is kept: "soup NOT" stays as it is.
    if (t == U"NOT" && i + 1 < tokens.size()) {
      std::u32string_view next = tokens[i + 1];
      // In "soup NOT NOT onion", the first NOT sees the operator NOT and is dropped; the second
      // NOT then takes "onion".
      if (!is_operator(next) && next.front() != U'"') {
        out.found.push_back(lowered(next));
        i += 2;
      } else {
        ++i;  // the NOT alone goes; what follows is read in its own turn
      }
      continue;
    }
    // The size check keeps a lone "-" or "!" as an ordinary word and leaves rest non-empty.
    if (t.size() > 1 && (t.front() == U'-' || t.front() == U'!')) {
      std::u32string_view rest = t.substr(1);
      if (rest.front() == U'"') {
        // a quote the phrase step did not take (unterminated or empty): the token goes
      } else if (is_float_text(rest)) {
        kept.push_back(t);
      } else {
        out.found.push_back(lowered(rest));
      }
      ++i;
      continue;
    }
    kept.push_back(t);
    ++i;
  }
  out.text = text::join(U" ", kept);
  return out;
}

Result parse_negation(std::u32string_view query) {
  Result r;
  // A blank query is returned as given, whitespace included.
  if (text::strip(query).empty()) {
    r.clean_query = query;
    r.unchanged = true;
    return r;
  }
  // Phrases are taken first so their words never become single terms; the list then holds phrases
  // before terms, for example "-leek soup NOT \"green pepper\"" gives ["green pepper", "leek"].
  Extracted quoted = extract_negated_quoted(query);
  Extracted terms = extract_negated_terms(quoted.text);
  r.negated = std::move(quoted.found);
  r.negated.insert(r.negated.end(), terms.found.begin(), terms.found.end());
  r.clean_query = text::join(U" ", text::split(terms.text));
  // "  NOT   onion " leaves nothing to search and falls back whole. '-""' negates nothing, so the
  // fallback does not apply and its clean query is empty.
  if (r.clean_query.empty() && !r.negated.empty()) {
    // A query of negations only is searched whole and penalises nothing.
    r.clean_query = query;
    r.negated.clear();
    r.unchanged = true;
  }
  return r;
}

bool phrase_in_text(std::u32string_view phrase, std::u32string_view text_lower) {
  // Only the phrase is lowered; text_lower must already be lower-case. A single word is searched
  // without its surrounding blanks (" pepper " is found in "peppers"). Longer phrases keep their
  // exact spacing, so "green pepper" is not found in "green  pepper".
  std::u32string low = lowered(phrase);
  std::vector<std::u32string_view> words = text::split(low);
  if (words.size() == 1) return text_lower.find(words[0]) != std::u32string_view::npos;
  return text_lower.find(low) != std::u32string_view::npos;
}

bool term_in_doc(std::u32string_view term, std::u32string_view text_lower, const TokenKeys* counts) {
  // A count key is a hit even when the text lacks the word. Otherwise a plain substring search
  // applies, so "cat" hits "catalog".
  if (term.find(U' ') != std::u32string_view::npos) return phrase_in_text(term, text_lower);
  if (counts && counts->has(term)) return true;
  return text_lower.find(term) != std::u32string_view::npos;
}

std::vector<Penalised> apply_negation_penalty(std::span<const Candidate> candidates,
                                              std::span<const std::u32string> negated, const Rows& rows) {
  std::vector<Penalised> out;
  out.reserve(candidates.size());
  // With nothing negated, no row is read and every score keeps its value with 0 hits.
  if (negated.empty()) {
    for (const Candidate& c : candidates) out.push_back({c.score, 0});
    return out;
  }
  const size_t n_texts = rows.text_count();
  const size_t n_counts = rows.counts_count();
  for (const Candidate& c : candidates) {
    // Corpus rows are never negative: such a row is read as empty, never counted from the end.
    const bool in_corpus = c.doc_idx >= 0;
    // For a negative index the cast wraps, but in_corpus keeps the wrapped value from being used.
    const auto row = static_cast<size_t>(c.doc_idx);
    // The text and counts bounds are checked separately, so a row can have counts but an empty
    // text, or the reverse.
    std::u32string row_text = in_corpus && row < n_texts ? rows.text(row) : std::u32string();
    std::unique_ptr<TokenKeys> row_counts = in_corpus && row < n_counts ? rows.counts(row) : nullptr;
    int k = 0;
    // k counts negated entries, not occurrences: a row holding "onion" twice hits once, while a
    // duplicated entry in `negated` hits twice.
    for (const std::u32string& entry : negated) k += term_in_doc(entry, row_text, row_counts.get()) ? 1 : 0;
    // The power first, then one multiplication: 10.0 with two hits is 0.10000000000000002.
    out.push_back({k > 0 ? c.score * std::pow(kPenaltyPerTerm, k) : c.score, k});
  }
  return out;
}

// ---- self-check ------------------------------------------------------------------------------------

namespace {

constexpr const char* kSelfCheckTitle = "Negation handler \xE2\x80\x94 self-test";

// Gives a Python-list look, each item in its repr form, for failure messages.
std::string quoted_list(const std::vector<std::u32string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + text::repr(items[i]);
  return s + "]";
}

// Only clean_query and negated are compared; the unchanged flag is not checked.
void expect_parse(std::u32string_view query, std::u32string_view clean, const std::vector<std::u32string>& negated,
                  const char* label) {
  Result r = parse_negation(query);
  if (r.clean_query != clean || r.negated != negated)
    throw SelfCheckFailed(std::string(label) + ": expected " + text::repr(clean) + " and " + quoted_list(negated) +
                          ", got " + text::repr(r.clean_query) + " and " + quoted_list(r.negated));
}

// Rows of blank-separated texts whose counts are their words.
class FixedRows : public Rows {
 public:
  explicit FixedRows(std::vector<std::u32string> texts) : texts_(std::move(texts)) {}
  size_t text_count() const override { return texts_.size(); }
  std::u32string text(size_t row) const override { return texts_[row]; }
  size_t counts_count() const override { return texts_.size(); }
  std::unique_ptr<TokenKeys> counts(size_t row) const override {
    struct Words : TokenKeys {
      std::map<std::u32string, int, std::less<>> words;
      bool has(std::u32string_view t) const override { return words.find(t) != words.end(); }
    };
    auto w = std::make_unique<Words>();
    // Splitting on single blanks makes each row's count keys exactly its words.
    for (std::u32string_view word : text::split(texts_[row], U" ")) ++w->words[std::u32string(word)];
    return w;
  }

 private:
  std::vector<std::u32string> texts_;
};

// Each of the three rows starts at 10.0. With "onion", rows 0 and 2 hit once, giving 10*0.1=1.0,
// and row 1 stays 10.0.
void expect_scores(const std::vector<std::u32string>& negated, const std::vector<double>& expected, const char* label) {
  FixedRows rows({U"soup onion recipe", U"soup only guide", U"soup leek onion book"});
  const Candidate candidates[] = {{0, 10.0}, {1, 10.0}, {2, 10.0}};
  std::vector<Penalised> got = apply_negation_penalty(candidates, negated, rows);
  for (size_t i = 0; i < expected.size(); ++i)
    if (got[i].score != expected[i]) {
      char buf[160];
      // %.17g prints enough digits to tell any two doubles apart, so a last-bit difference shows.
      std::snprintf(buf, sizeof buf, ": expected row %zu to score %.17g, got %.17g", i, expected[i], got[i].score);
      throw SelfCheckFailed(label + std::string(buf));
    }
}

}  // namespace

// Ten lines in all: title, blank, six PASS lines, blank, final line. A failing case throws before
// its PASS line is printed.
void self_check(const std::function<void(const std::string&)>& print) {
  print(kSelfCheckTitle);
  print("");
  expect_parse(U"soup NOT onion", U"soup", {U"onion"}, "basic NOT parsing");
  print("  PASS: basic NOT parsing");
  expect_parse(U"soup -onion -leek", U"soup", {U"onion", U"leek"}, "hyphen negation");
  print("  PASS: hyphen negation");
  expect_parse(U"soup -\"green pepper\"", U"soup", {U"green pepper"}, "quoted phrase negation");
  print("  PASS: quoted phrase negation");
  expect_parse(U"whether or not to cook soup", U"whether or not to cook soup", {}, "lowercase 'not' preserved");
  print("  PASS: lowercase 'not' preserved");
  expect_scores({U"onion"}, {1.0, 10.0, 1.0}, "penalty application");
  print("  PASS: penalty application");
  expect_scores({U"onion", U"leek"}, {1.0, 10.0, 0.10000000000000002}, "compounding penalty");
  print("  PASS: compounding penalty");
  print("");
  print("  All self-tests passed.");
}

core::CommandUsage command_usage() {
  return {"vesk-negation-check", kSelfCheckTitle,
          "Parse and penalise six fixed cases and check each result (exit status 1 on a failure)", {}};
}

}  // namespace vesk::negation
