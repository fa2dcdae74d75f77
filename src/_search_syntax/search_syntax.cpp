// Query syntax parsing and the result filters and boosts (see search_syntax.h). Patterns run on
// core/pyre.h so that \b, \s, \w and the case-insensitive OR separator behave as in Python's re;
// text tests lower-case with core/text.h's full mapping.
#include "src/_search_syntax/search_syntax.h"

#include "core/pyre.h"
#include "core/text.h"

namespace vesk::search_syntax {
namespace {

const re::Pattern& pattern(const char* p, int flags = 0) {
  // compiled once per process; the cache keeps the pattern alive for the process's life
  return *re::compile(std::string_view(p), flags);
}

bool contains(std::u32string_view text, std::u32string_view value) {
  return text.find(value) != std::u32string_view::npos;
}

// Substitutes every match by one blank, handing each to record first: the recorded matches are
// exactly the substituted ones.
template <class F>
std::u32string consume(const re::Pattern& p, const std::u32string& text, F record) {
  return p.sub([&](const re::Match& m) { record(m); return std::u32string(U" "); }, text);
}

void append_words(std::u32string& out, std::u32string_view words) {
  for (std::u32string_view w : text::split(words)) out.append(U" ").append(w);
}

}  // namespace

Parsed parse_query(std::u32string_view query) {
  Parsed q;
  std::u32string text(query);

  text = consume(pattern(kFieldPattern), text, [&](const re::Match& m) {
    std::u32string_view value = m.group(3);
    if (value.empty() && m.matched(4)) value = m.group(4);
    if (!value.empty()) q.field_filters.emplace_back(text::lower(m.group(1)), text::lower(value));
  });

  text = consume(pattern(kQuotedPattern), text, [&](const re::Match& m) {
    std::u32string_view phrase = text::strip(m.group(1));
    if (!phrase.empty()) q.phrases.emplace_back(phrase);
  });

  std::vector<std::u32string> single;  // one-alternative groups: terms ahead of the words
  const re::Pattern& separator = pattern(kOrSeparatorPattern, re::kIgnoreCase);
  text = consume(pattern(kOrGroupPattern), text, [&](const re::Match& m) {
    std::vector<std::u32string> pieces;
    for (const auto& piece : separator.split(m.group(1))) {
      std::u32string_view t = text::strip(*piece);  // no groups in the separator: never nullopt
      if (!t.empty()) pieces.push_back(text::lower(t));
    }
    if (pieces.size() >= 2) q.or_groups.push_back(std::move(pieces));
    else if (pieces.size() == 1) q.terms.push_back(std::move(pieces[0]));
  });

  text = consume(pattern(kNegationPattern), text,
                 [&](const re::Match& m) { q.negated.push_back(text::lower(m.group(1))); });

  const std::u32string lowered = text::lower(text);
  for (std::u32string_view w : text::split(lowered))
    if (w != U"and" && w != U"or" && w != U"not") q.terms.emplace_back(w);

  std::u32string clean;
  for (const auto& t : q.terms) clean.append(U" ").append(t);
  for (const auto& p : q.phrases) append_words(clean, text::lower(p));
  for (const auto& g : q.or_groups)
    for (const auto& a : g) clean.append(U" ").append(a);
  q.clean_query = clean.empty() ? clean : clean.substr(1);
  return q;
}

std::optional<std::string_view> chunk_key(std::u32string_view field) {
  if (field == U"title") return "title";
  if (field == U"source") return "source_file";
  if (field == U"type") return "source_name";
  if (field == U"tag") return "tags";
  return std::nullopt;
}

void apply_field_filters(FilterHost& host) {
  const size_t n = host.size();
  for (size_t i = 0; i < n; ++i) {
    if (!host.fetch(i)) continue;
    bool pass = true;
    for (size_t j = 0; pass && j < host.filter_count(); ++j) {
      const Filter f = host.filter(j);
      const std::optional<std::string_view> key = chunk_key(f.field);
      if (!key) continue;  // an unknown field tests nothing
      const FieldValue v = host.field(*key);
      if (v.kind == FieldValue::kOther) continue;  // only tags can be non-text: no test
      pass = contains(text::lower(v.text), f.value);
    }
    if (pass) host.keep(i);
  }
}

void apply_phrase_boost(BoostHost& host, const std::vector<std::u32string>& phrases, double boost) {
  std::vector<std::u32string> lowered;
  for (const auto& p : phrases) lowered.push_back(text::lower(p));
  const size_t n = host.size();
  for (size_t i = 0; i < n; ++i) {
    const std::u32string text = text::lower(host.text(i));
    for (const auto& p : lowered)
      if (contains(text, p)) {
        host.scale(i, boost);
        break;  // at most once per result
      }
  }
  host.sort_by_score();
}

double or_factor(double boost, size_t m) {
  return boost * (1.0 + kOrStep * static_cast<double>(m - 1));
}

void apply_or_boost(BoostHost& host, const std::vector<std::vector<std::u32string>>& groups,
                    double boost) {
  const size_t n = host.size();
  for (size_t i = 0; i < n; ++i) {
    const std::u32string text = text::lower(host.text(i));
    for (const auto& g : groups) {
      size_t m = 0;
      for (const auto& a : g) m += contains(text, a);
      if (m > 0) host.scale(i, or_factor(boost, m));
    }
  }
  host.sort_by_score();
}

}  // namespace vesk::search_syntax
