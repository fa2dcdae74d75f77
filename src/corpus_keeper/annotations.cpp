// Citations and authority weights of source files (see annotations.h). Called by the CorpusKeeper
// binding on request threads without the interpreter's lock.
#include "src/corpus_keeper/annotations.h"

#include <algorithm>
#include <unordered_set>

#include "core/pyre.h"
#include "core/text.h"
#include "src/corpus_keeper/watcher.h"

namespace vesk::corpus_keeper {

namespace {

// `sql` + one mark per path + ")", as one statement: a list longer than the database's parameter
// limit fails with the database's error, as every batch look-up of the store does.
std::vector<Row> lookup(Store& store, const std::string& sql, const std::vector<Value>& paths) {
  return store.db().fetch_all(sql + placeholders(paths.size()) + ")", paths);
}

const Value kEmpty = std::string();

// The test is `present`, not `filled`: a present but falsy value, such as an empty text, is stored
// unchanged rather than replaced.
const Value& or_empty(const Field& f) { return f.present ? f.value : kEmpty; }

}  // namespace

// ---- citations ----

Params citation_row(const Value& source_file, const CitationRecord& r,
                    const std::function<Value(const Value&)>& author_short) {
  // The record's own author_short is used only when it is filled. Otherwise the callback derives
  // one from a filled author, and failing both the value is empty text. For example, {author:
  // "Lee, Ann", author_short: ""} has author_short present but not filled, so the callback is
  // called with "Lee, Ann".
  Value shorter = r.author_short.filled ? r.author_short.value
                  : r.author.filled     ? author_short(r.author.value)
                                        : kEmpty;
  // The journal falls back to booktitle only when journal is not filled. Booktitle then goes in as
  // stored, or as empty text when it is absent.
  const Value& journal = r.journal.filled ? r.journal.value : or_empty(r.booktitle);
  // The order of these values must match the column list of the INSERT in put_citations.
  return {source_file,     or_empty(r.author), shorter,        or_empty(r.year),
          or_empty(r.title), or_empty(r.doi),  or_empty(r.arxiv_id), journal,
          or_empty(r.pages), or_empty(r.key),  or_empty(r.raw_bibtex)};
}

void put_citations(Store& store, const Guarded& guarded, const std::vector<Params>& rows) {
  // An empty batch returns before taking the host's lock or opening a write.
  if (rows.empty()) return;
  guarded([&] {
    store.write([&] {
      // OR REPLACE swaps the whole row of a path, so fields left out of a new record do not
      // survive from an old one.
      store.db().execute_many(
          "INSERT OR REPLACE INTO file_citations (source_file, author, author_short, year, title, "
          "doi, arxiv_id, journal, pages, bibtex_key, raw_bibtex) VALUES "
          "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          rows);
    });
  });
}

std::optional<Row> citation(Store& store, const Value& source_file) {
  return store.db().fetch_one(
      "SELECT author, author_short, year, title, doi, arxiv_id, journal, pages, bibtex_key FROM "
      "file_citations WHERE source_file = ?",
      {source_file});
}

std::vector<Row> citations_batch(Store& store, const std::vector<Value>& paths) {
  return lookup(store,
                "SELECT source_file, author, author_short, year, title, doi, arxiv_id, journal, "
                "pages, bibtex_key FROM file_citations WHERE source_file IN (",
                paths);
}

// ---- authority ----

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  // "a/b/" gives "", because the last slash is the final character.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Traces: "a/b/c.txt" gives "a/b", "a//c" gives "a" after trailing slashes are stripped, "/x"
// gives "/", and "c.txt" gives "".
std::string_view folder_part(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view head = path.substr(0, slash + 1);
  if (head.find_first_not_of('/') == std::string_view::npos) return head;  // the root itself
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  return head;
}

// The rules are tried in this order. The letter lookarounds, unlike \b, still let "sow_v2" match,
// because "_" and digits count as word characters for \b. The fourth rule uses \b, and the fifth
// needs "qvt" followed by a dot and a digit.
const AuthorityRule kAuthorityRules[5] = {
    {R"((?i)(?<![a-zA-Z])sow(?![a-zA-Z])|scope[\s._-]*of[\s._-]*work)", "project-sow", 1.25},
    {R"((?i)(?<![a-zA-Z])ifc(?![a-zA-Z])|issued[\s._-]*for[\s._-]*construction)", "deliverable",
     1.15},
    {R"((?i)(?<![a-zA-Z])permit(?![a-zA-Z])|regulatory|compliance)", "project-permit", 1.1},
    {R"((?i)\bgo[\s._-]*by\b|template|example[\s._-]*project)", "reference", 0.85},
    {R"((?i)(?<![a-zA-Z])qvt(?![a-zA-Z])\.\d)", "reference", 0.85},
};

Authority classify_source(std::string_view path) {
  struct Rule {
    std::shared_ptr<const re::Pattern> pattern;
    const char* category;
    double weight;
  };
  // The patterns are compiled once, on the first call; the static's initialisation is thread-safe
  // in C++.
  static const std::vector<Rule> kRules = [] {
    std::vector<Rule> rules;
    for (const AuthorityRule& r : kAuthorityRules)
      rules.push_back({re::compile(r.pattern), r.category, r.weight});
    return rules;
  }();
  // The path "/p/Scope of Work/draft.pdf" gives "Scope of Work/draft.pdf", which matches the first
  // rule: ("project-sow", 1.25). A bare "c.txt" gives "/c.txt".
  std::string text = std::string(last_component(folder_part(path))) + "/" +
                     std::string(last_component(path));
  // Searching code points rather than bytes lets the case-insensitive patterns match non-ASCII
  // letters as Python's re does on str.
  std::u32string u = text::from_utf8(text);
  for (const Rule& r : kRules)
    if (r.pattern->search(u)) return {r.category, r.weight};
  return {"general", kNeutralWeight};
}

namespace {

constexpr const char* kPutAuthority =
    "INSERT OR REPLACE INTO source_authority (source_file, weight, category) VALUES (?, ?, ?)";

}  // namespace

void set_authority(Store& store, const Guarded& guarded, const Params& row) {
  guarded([&] { store.write([&] { store.db().execute(kPutAuthority, row); }); });
}

void set_authority_bulk(Store& store, const Guarded& guarded, const std::vector<Params>& rows) {
  if (rows.empty()) return;
  guarded([&] { store.write([&] { store.db().execute_many(kPutAuthority, rows); }); });
}

std::vector<std::pair<std::string, int64_t>> auto_classify_all(Store& store,
                                                               const Guarded& guarded,
                                                               const Classifier& classify) {
  std::vector<std::string> paths;
  store.db().execute("SELECT DISTINCT source_file FROM chunks", {}, [&](Row&& r) {
    // no chunk record names its file by anything but a path
    if (std::optional<std::string> path = path_bytes(r[0])) paths.push_back(std::move(*path));
  });
  // Classified once the rows are read: a replaced classifier may use the store itself.
  std::vector<std::pair<std::string, int64_t>> counts;
  std::vector<std::pair<std::string, Authority>> classified;  // by the path's bytes
  for (std::string& path : paths) {
    // A replacing classifier gets the raw stored bytes, while the default decodes them with
    // path_text first.
    Authority a = classify ? classify(path) : classify_source(path_text(path));
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& c) { return c.first == a.category; });
    if (it == counts.end())
      counts.push_back({a.category, 1});
    else
      ++it->second;
    // Every distinct path is counted, including paths that already have a weight. Only the rows
    // added below are limited to new paths.
    classified.push_back({std::move(path), std::move(a)});
  }
  // Existing rows are compared by path bytes, the same form as the classified paths.
  std::unordered_set<std::string> have;
  store.db().execute("SELECT source_file FROM source_authority", {}, [&](Row&& r) {
    if (std::optional<std::string> path = path_bytes(r[0])) have.insert(std::move(*path));
  });
  std::vector<Params> rows;
  for (const auto& [path, a] : classified)
    if (!have.count(path)) rows.push_back({path_value(path), a.weight, a.category});
  if (!rows.empty())
    guarded([&] {
      store.write([&] {
        // OR IGNORE: a row set by another writer since the read above is kept.
        store.db().execute_many(
            "INSERT OR IGNORE INTO source_authority (source_file, weight, category) VALUES "
            "(?, ?, ?)",
            rows);
      });
    });
  return counts;
}

std::optional<Value> authority(Store& store, const Value& source_file) {
  std::optional<Row> row =
      store.db().fetch_one("SELECT weight FROM source_authority WHERE source_file = ?",
                           {source_file});
  if (!row) return std::nullopt;
  // The weight is returned with whatever type the column holds; it is not converted to a double.
  return std::move(row->front());
}

std::vector<Row> authority_batch(Store& store, const std::vector<Value>& paths) {
  return lookup(store, "SELECT source_file, weight FROM source_authority WHERE source_file IN (",
                paths);
}

std::vector<SummaryEntry> authority_summary(Store& store) {
  std::vector<SummaryEntry> out;
  store.db().execute(
      // A path kept as bytes (not UTF-8) is no example: joined in, it would spoil the text.
      "SELECT category, weight, COUNT(*), GROUP_CONCAT(CASE WHEN typeof(source_file) = 'text' "
      "THEN source_file END, '|||') FROM source_authority GROUP BY category, weight ORDER BY "
      "weight DESC",
      {}, [&](Row&& r) {
        const std::string* category = text_of(r[0]);
        // A group whose category is not text is skipped.
        if (!category) return;
        const std::string* joined = text_of(r[3]);
        std::vector<std::string> examples;
        // With no text paths in the group, joined is null and rest is empty. The loop then records
        // one empty name before it stops.
        std::string_view rest = joined ? std::string_view(*joined) : std::string_view();
        // At most three names are taken. "a/x.pdf|||b/y.pdf" gives {"x.pdf", "y.pdf"}.
        for (int i = 0; i < 3; ++i) {
          size_t sep = rest.find("|||");
          examples.emplace_back(last_component(rest.substr(0, sep)));
          if (sep == std::string_view::npos) break;
          rest.remove_prefix(sep + 3);
        }
        // A count that is not an integer is reported as 0.
        const int64_t* n = std::get_if<int64_t>(&r[2]);
        SummaryEntry e{*category, n ? *n : 0, std::move(r[1]), std::move(examples)};
        // A category met again (another weight) keeps its place and takes the later figures.
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const SummaryEntry& s) { return s.category == e.category; });
        // Rows come by descending weight, so a category is first placed by its highest-weight
        // group and finally holds the figures of its lowest. For example, project-sow at 2.0 and
        // 1.25 sits where 2.0 came and reports the 1.25 group.
        if (it == out.end())
          out.push_back(std::move(e));
        else
          *it = std::move(e);
      });
  return out;
}

}  // namespace vesk::corpus_keeper
