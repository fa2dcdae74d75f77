// Citations: see citations.h. The patterns are those of the Python original and run on the core's
// Python-compatible engine (core/pyre.h), so Unicode classes, IGNORECASE and anchors behave as
// re's do; string steps use the Python-exact helpers of core/text.h.
#include "src/citations/citations.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "core/pyre.h"
#include "core/text.h"

namespace vesk::citations {
namespace {

namespace re = vesk::re;
using text::path_name;
using text::path_stem;

constexpr int kIgnoreCase = re::kIgnoreCase;
constexpr size_t kMaxPageDigits = 4300;  // sys.int_info.default_max_str_digits
constexpr int kDotAll = re::kDotAll;

const std::vector<PatternText> kPatterns = {
    {"_ENTRY_RE", R"re(@(\w+)\s*\{([^,]+),\s*(.*?)\n\s*\})re", kDotAll},
    {"_FIELD_RE", R"re((\w+)\s*=\s*(?:\{((?:[^{}]|\{[^{}]*\})*)\}|"([^"]*)"|(\d+)))re", 0},
    {"_FN_ARXIV", R"re(^(\d{4}\.\d{4,5})(v\d+)?\.pdf$)re", 0},
    {"_FN_AUTHOR_YEAR", R"re(^([A-Z][a-z]+(?:[-_]et[-_]al)?)[_\-](\d{4})(?:[_\-]|$))re", 0},
    {"_FN_COMPACT", R"re(^([a-z]+)(\d{4})[a-z]*\.pdf$)re", kIgnoreCase},
    {"_FN_YEAR_ONLY", R"re(((?:19|20)\d{2}))re", 0},
    {"_PAGE_MARKER_RE", R"re(\[Page\s+(\d+)\])re", kIgnoreCase},
    {"_CITE_NUM_RE", R"re(\[(\d+)\])re", 0},
};

const re::Pattern& pattern(size_t i) {
  // never destroyed: a daemon thread may still be matching while the process exits
  static const auto& compiled = *new std::vector<re::Pattern>([] {
    std::vector<re::Pattern> out;
    for (const PatternText& p : kPatterns) {
      if (std::string_view(p.name) == "_FIELD_RE") {
        // The same language and the same matches as the pattern above: the alternatives inside
        // the braces start with different characters and cannot end before a "}", so giving
        // characters back never helps. Written possessively, the engine keeps no backtracking
        // state per character of an enormous field.
        out.emplace_back(std::string_view(
            R"re((\w+)\s*=\s*(?:\{((?:[^{}]++|\{[^{}]*+\})*+)\}|"([^"]*+)"|(\d++)))re"));
      } else {
        out.emplace_back(std::string_view(p.pattern), p.flags);
      }
    }
    return out;
  }());
  return compiled[i];
}

const re::Pattern& entry_re() { return pattern(0); }
const re::Pattern& field_re() { return pattern(1); }
const re::Pattern& fn_arxiv() { return pattern(2); }
const re::Pattern& fn_author_year() { return pattern(3); }
const re::Pattern& fn_compact() { return pattern(4); }
const re::Pattern& fn_year_only() { return pattern(5); }
const re::Pattern& page_marker_re() { return pattern(6); }
const re::Pattern& cite_num_re() { return pattern(7); }

const re::Pattern& and_separator() {
  static const auto& p = *new re::Pattern(std::u32string_view(U"\\s+and\\s+"));
  return p;
}
const re::Pattern& et_al() {
  static const auto& p = *new re::Pattern(std::u32string_view(U"\\bet\\b al"));
  return p;
}

Text text_of(std::u32string_view v) { return Text(v); }

// Where the last "\n\s*}" of the text ends: no entry can end later, so the scan for entries can
// stop there instead of trying every later "@" against the rest of the file.
size_t last_entry_end(std::u32string_view s) {
  for (size_t q = s.size(); q-- > 0;) {
    if (s[q] != U'}') continue;
    for (size_t j = q; j-- > 0;) {
      if (s[j] == U'\n') return q + 1;
      if (!text::is_space(s[j])) break;
    }
  }
  return 0;
}

// The matches of `p` in s[0, end) as finditer finds them, with the pattern tried anchored only at
// the candidates: `next(x)` is the first place at or after x where a match may start (npos: none),
// `skip(at)` where to look again after an attempt at `at` failed. For patterns whose failing starts
// are known in advance, this spares the engine's try at every position, each of which may scan to
// the end of the text. The patterns used here never match the empty string.
template <class Next, class Skip, class Fn>
void each_match(const re::Pattern& p, std::u32string_view s, size_t end, Next next, Skip skip, Fn fn) {
  for (size_t at = next(0); at < end;) {
    if (auto m = p.match(s, at, end)) {
      fn(*m);
      at = next(static_cast<size_t>(m->end()));
    } else {
      at = next(skip(at));
    }
  }
}

// An entry needs a "," after its "@" that lies before `end`: no "@" after the last such comma can
// start one, and [^,]+ would carry every such attempt to the end of the text.
void each_entry(std::u32string_view text, size_t end, const std::function<void(const re::Match&)>& fn) {
  const size_t comma = text.substr(0, end).rfind(U',');
  if (comma == std::u32string_view::npos) return;
  auto next = [&](size_t x) {
    size_t at = text.find(U'@', x);
    return at < comma ? at : std::u32string_view::npos;
  };
  each_match(entry_re(), text, end, next, [](size_t at) { return at + 1; }, fn);
}

// A field name is the whole rest of a word run (what follows it must be blank or "="), so a field
// that fails at a run's first character fails at every later one: try the first only.
void each_field(std::u32string_view body, const std::function<void(const re::Match&)>& fn) {
  auto next = [&](size_t x) {
    while (x < body.size() && !text::is_word(body[x])) ++x;
    return x < body.size() ? x : std::u32string_view::npos;
  };
  auto skip = [&](size_t at) {
    while (at < body.size() && text::is_word(body[at])) ++at;
    return at;
  };
  each_match(field_re(), body, body.size(), next, skip, fn);
}

// "\&" -> "&", "\%" -> "%", braces removed, white space stripped at both ends.
Text clean_value(std::u32string_view v) {
  Text t = text::replace(text::replace(v, U"\\&", U"&"), U"\\%", U"%");
  t.erase(std::remove_if(t.begin(), t.end(), [](char32_t c) { return c == U'{' || c == U'}'; }),
          t.end());
  return text_of(text::strip(t));
}

// The authors of a BibTeX author list, each stripped; empty pieces stay.
std::vector<Text> split_authors(std::u32string_view author) {
  std::vector<Text> out;
  for (const auto& piece : and_separator().split(author))
    out.push_back(text_of(text::strip(piece.value_or(Text()))));
  return out;
}

Text surname(const Text& a) {
  size_t comma = a.find(U',');
  if (comma != Text::npos) return text_of(text::strip(std::u32string_view(a).substr(0, comma)));
  auto words = text::split(a);
  return words.empty() ? a : text_of(words.back());
}

// First character of every white-space separated word, each followed by ".".
Text initials(std::u32string_view names) {
  Text out;
  for (auto w : text::split(names)) {
    out.push_back(w[0]);
    out.push_back(U'.');
  }
  return out;
}

Text lower(std::u32string_view s) { return text::lower(s); }

Text bracketed(std::u32string_view label) {
  Text out(1, U'[');
  out += label;
  out.push_back(U']');
  return out;
}

bool contains(std::u32string_view hay, std::u32string_view needle) {
  return hay.find(needle) != std::u32string_view::npos;
}

}  // namespace

// ---- Record ----

const Text* Record::get(std::u32string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

const Text* Record::present(std::u32string_view name) const {
  const Text* v = get(name);
  return v && !v->empty() ? v : nullptr;
}

void Record::set(std::u32string_view name, std::u32string_view value) {
  for (auto& [k, v] : fields) {
    if (k == name) {
      v = Text(value);
      return;
    }
  }
  fields.emplace_back(Text(name), Text(value));
}

const std::vector<Text>& default_fields_of_interest() {
  static const auto& fields = *new std::vector<Text>{
      U"author", U"year",   U"title",  U"doi",    U"journal", U"booktitle", U"pages",
      U"file",   U"arxiv",  U"eprint", U"volume", U"number",  U"publisher", U"url"};
  return fields;
}

const std::vector<PatternText>& pattern_texts() { return kPatterns; }

const std::vector<Text>& label_fields() {
  static const auto& fields = *new std::vector<Text>{
      U"author", U"author_short", U"year",   U"title", U"journal",
      U"booktitle", U"volume",    U"number", U"pages", U"doi"};
  return fields;
}

// ---- ingest: BibTeX and file names ----

std::vector<Record> parse_bibtex(std::u32string_view text, const std::vector<Text>& fields) {
  std::vector<Record> entries;
  size_t end = last_entry_end(text);
  if (end == 0) return entries;
  each_entry(text, end, [&](const re::Match& m) {
    Record entry;
    entry.set(U"key", text::strip(m.group(2)));
    entry.set(U"type", lower(m.group(1)));
    std::u32string_view body = m.group(3);
    each_field(body, [&](const re::Match& f) {
      Text name = lower(f.group(1));
      if (std::find(fields.begin(), fields.end(), name) == fields.end()) return;
      std::u32string_view value;
      for (size_t g = 2; g <= 4 && value.empty(); ++g) value = f.group(g);
      entry.set(name, clean_value(value));
    });
    if (entry.get(U"author") || entry.get(U"title")) entries.push_back(std::move(entry));
  });
  return entries;
}

std::optional<Record> extract_from_filename(std::u32string_view filename) {
  std::u32string_view name = path_name(filename);
  std::u32string_view stem = path_stem(filename);
  Record r;
  if (auto m = fn_arxiv().match(name)) {
    std::u32string_view id = m->group(1);
    r.set(U"arxiv_id", id);
    r.set(U"year", U"20" + Text(id.substr(0, 2)));
    return r;
  }
  if (auto m = fn_author_year().match(stem)) {
    Text author = text::replace(text::replace(m->group(1), U"_", U" "), U"-", U" ");
    r.set(U"author", et_al().sub(U"et al.", author));
    r.set(U"year", m->group(2));
    return r;
  }
  if (auto m = fn_compact().match(name)) {
    r.set(U"author", text::capitalize(m->group(1)));
    r.set(U"year", m->group(2));
    return r;
  }
  if (auto m = fn_year_only().search(stem)) {
    r.set(U"year", m->group(1));
    return r;
  }
  return std::nullopt;
}

// ---- matching bibliography entries to files ----

std::vector<std::pair<size_t, size_t>> match_bib_to_files(const std::vector<BibFields>& entries,
                                                          const std::vector<Text>& paths) {
  // The result is keyed by path text, so equal paths are one path: each path stands for the
  // first with its text.
  std::vector<size_t> same(paths.size());
  {
    std::unordered_map<std::u32string_view, size_t> first;
    for (size_t i = 0; i < paths.size(); ++i) same[i] = first.emplace(paths[i], i).first->second;
  }
  std::vector<std::pair<size_t, size_t>> matched;  // (path, entry), first-match order
  std::vector<char> used(entries.size(), 0);
  std::vector<char> taken(paths.size(), 0);
  auto is_taken = [&](size_t path) { return taken[same[path]] != 0; };
  auto assign = [&](size_t path, size_t entry) {
    used[entry] = 1;
    if (is_taken(path)) {
      for (auto& pm : matched)
        if (same[pm.first] == same[path]) pm.second = entry;
    } else {
      taken[same[path]] = 1;
      matched.emplace_back(path, entry);
    }
  };

  std::vector<Text> names_lower;  // base names, lower-cased
  names_lower.reserve(paths.size());
  for (const Text& p : paths) names_lower.push_back(lower(path_name(p)));

  // stem (lower-cased) -> path; a later path with the same stem takes the earlier one's place
  std::vector<std::pair<Text, size_t>> stems;
  {
    std::unordered_map<Text, size_t> slot;
    for (size_t i = 0; i < paths.size(); ++i) {
      Text stem = lower(path_stem(paths[i]));
      auto [it, fresh] = slot.emplace(stem, stems.size());
      if (fresh) stems.emplace_back(std::move(stem), i);
      else stems[it->second].second = i;
    }
  }

  // Pass 1: the entry's file field names the file (reference managers write
  // "description:path:type"; the path is the second piece).
  for (size_t e = 0; e < entries.size(); ++e) {
    const Text& bib_file = entries[e].file;
    if (bib_file.empty()) continue;
    std::u32string_view target = bib_file;
    if (contains(bib_file, U":")) target = text::split(bib_file, U":")[1];
    Text bib_basename = lower(path_name(target));
    for (size_t p = 0; p < paths.size(); ++p) {
      if (names_lower[p] == bib_basename) {
        assign(p, e);
        break;
      }
    }
  }

  // Pass 2: citation key against file stem, either inside the other.
  for (size_t e = 0; e < entries.size(); ++e) {
    if (used[e]) continue;
    Text key = lower(entries[e].key);
    for (const auto& [stem, p] : stems) {
      if (is_taken(p)) continue;
      if (contains(key, stem) || contains(stem, key)) {
        assign(p, e);
        break;
      }
    }
  }

  // Pass 3: surname and year inside the file name.
  for (size_t e = 0; e < entries.size(); ++e) {
    if (used[e]) continue;
    const Text& author = entries[e].author;
    const Text& year = entries[e].year;
    if (author.empty() || year.empty()) continue;
    std::u32string_view before_comma = std::u32string_view(author).substr(0, author.find(U','));
    auto words = text::split(before_comma);
    if (words.empty()) continue;
    Text token = lower(words.back());
    for (size_t p = 0; p < paths.size(); ++p) {
      if (is_taken(p)) continue;
      if (contains(names_lower[p], token) && contains(names_lower[p], year)) {
        assign(p, e);
        break;
      }
    }
  }
  return matched;
}

// ---- answer time: labels and references ----

Text author_short(std::u32string_view author) {
  if (author.empty()) return Text();
  std::vector<Text> authors = split_authors(author);
  if (authors.size() == 1) return surname(authors[0]);
  if (authors.size() == 2) return surname(authors[0]) + U" & " + surname(authors[1]);
  return surname(authors[0]) + U" et al.";
}

Text abbreviate_authors(std::u32string_view author) {
  Text out;
  bool first = true;
  for (const Text& a : split_authors(author)) {
    Text entry;
    size_t comma = a.find(U',');
    if (comma != Text::npos) {
      std::u32string_view view(a);
      entry = text_of(text::strip(view.substr(0, comma))) + U", " + initials(view.substr(comma + 1));
    } else {
      auto words = text::split(a);
      if (words.size() >= 2) {
        Text given;
        for (size_t i = 0; i + 1 < words.size(); ++i) {
          given.push_back(words[i][0]);
          given.push_back(U'.');
        }
        entry = text_of(words.back()) + U", " + given;
      } else {
        entry = a;
      }
    }
    if (!first) out += U", ";
    out += entry;
    first = false;
  }
  return out;
}

Text format_citation(const Record& meta, const std::optional<Text>& page) {
  Text short_author;
  if (const Text* a = meta.present(U"author")) short_author = author_short(*a);
  else if (const Text* s = meta.present(U"author_short")) short_author = *s;
  const Text* year = meta.present(U"year");
  Text label;
  if (!short_author.empty() && year) label = short_author + U", " + *year;
  else if (!short_author.empty()) label = short_author;
  else if (year) label = *year;
  else return Text();
  if (page) label += U", p." + *page;
  return bracketed(label);
}

Text format_reference(const Record& meta) {
  std::vector<Text> parts;
  if (const Text* a = meta.present(U"author")) parts.push_back(abbreviate_authors(*a));
  if (const Text* y = meta.present(U"year")) parts.push_back(U"(" + *y + U").");
  if (const Text* t = meta.present(U"title")) parts.push_back(*t + U".");
  const Text* venue = meta.present(U"journal");
  if (!venue) venue = meta.present(U"booktitle");
  if (venue) {
    Text v = *venue;
    if (const Text* vol = meta.present(U"volume")) {
      v += U", " + *vol;
      if (const Text* num = meta.present(U"number")) v += U"(" + *num + U")";
    }
    if (const Text* pages = meta.present(U"pages")) v += U", " + *pages;
    parts.push_back(v + U".");
  }
  if (const Text* d = meta.present(U"doi")) parts.push_back(U"doi:" + *d);
  Text out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(U' ');
    out += parts[i];
  }
  return out;
}

std::optional<std::string> extract_page(std::u32string_view chunk_text) {
  auto m = page_marker_re().search(chunk_text);
  if (!m) return std::nullopt;
  std::string digits = text::decimal_text(m->group(1));
  // Longer than the interpreter converts to int by default: no page, not a failure.
  if (digits.size() > kMaxPageDigits) return std::nullopt;
  return digits;
}

std::optional<size_t> find_citation_meta(std::u32string_view source_path,
                                         const std::vector<Text>& keys) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == source_path) return i;
  std::u32string_view base = path_name(source_path);
  for (size_t i = 0; i < keys.size(); ++i)
    if (path_name(keys[i]) == base) return i;
  return std::nullopt;
}

Text fallback_label(std::u32string_view src_label) {
  size_t colon = src_label.rfind(U':');
  if (colon == std::u32string_view::npos) return text_of(path_name(src_label));
  return text_of(path_name(src_label.substr(0, colon))) + U":" + text_of(src_label.substr(colon + 1));
}

Text format_inline_citations(std::u32string_view answer, const std::vector<Text>& source_labels,
                             const std::vector<MetaEntry>& citation_meta,
                             const std::vector<Text>* chunk_texts) {
  if (source_labels.empty()) return Text(answer);
  std::vector<Text> keys;
  keys.reserve(citation_meta.size());
  for (const MetaEntry& e : citation_meta) keys.push_back(e.path);

  std::vector<Text> cite_labels(source_labels.size());  // by source number - 1
  std::vector<std::pair<Text, Text>> ref_entries;
  std::vector<Text> seen_labels;
  for (size_t idx = 1; idx <= source_labels.size(); ++idx) {
    const Text& label = source_labels[idx - 1];
    std::u32string_view path = label;
    if (size_t colon = label.rfind(U':'); colon != Text::npos) path = path.substr(0, colon);
    auto found = find_citation_meta(path, keys);
    if (found && citation_meta[*found].truthy) {
      const Record& meta = citation_meta[*found].record;
      std::optional<Text> page;
      if (chunk_texts && !chunk_texts->empty() && idx - 1 < chunk_texts->size()) {
        if (auto digits = extract_page((*chunk_texts)[idx - 1]))
          page = text::from_utf8(*digits);
      }
      Text inline_label = format_citation(meta, page);
      if (!inline_label.empty()) {
        cite_labels[idx - 1] = inline_label;
        Text ref_label = format_citation(meta);
        if (std::find(seen_labels.begin(), seen_labels.end(), ref_label) == seen_labels.end()) {
          seen_labels.push_back(ref_label);
          Text ref = format_reference(meta);
          if (!ref.empty()) ref_entries.emplace_back(ref_label, std::move(ref));
        }
        continue;
      }
    }
    cite_labels[idx - 1] = bracketed(fallback_label(label));
  }

  Text out = cite_num_re().sub(
      [&](const re::Match& m) {
        std::string number = text::decimal_text(m.group(1));
        // a number of more digits than any list can hold names no source
        if (number.size() <= 18) {
          size_t n = std::stoull(number);
          if (n >= 1 && n <= cite_labels.size()) return cite_labels[n - 1];
        }
        return Text(m.group(0));
      },
      answer);
  if (!ref_entries.empty()) {
    out += U"\n\nReferences:\n";
    for (const auto& [ref_label, ref] : ref_entries) out += U"  " + ref_label + U" " + ref + U"\n";
  }
  return out;
}

}  // namespace vesk::citations
