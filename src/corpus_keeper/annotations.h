// What the store keeps about source files beside their chunks: bibliographic metadata
// (file_citations) and authority weights (source_authority), both keyed by the path text the
// chunk records carry. Called by the CorpusKeeper binding from any thread; writes are Store::write
// units run inside the host's _db_lock (the `guarded` callback), reads take no lock.
//
// file_citations(source_file PK, author, author_short, year, title, doi, arxiv_id, journal,
//                pages, bibtex_key, raw_bibtex) -- all text; raw_bibtex is kept, never returned.
// source_authority(source_file PK, weight REAL, category TEXT) -- a missing row weighs 1.0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/corpus_keeper/corpus_keeper.h"

namespace vesk::corpus_keeper {

// Runs a write under the host's _db_lock.
using Guarded = std::function<void(const std::function<void()>&)>;

// ---- citations ----

// One field of a citation record as the host found it.
struct Field {
  Value value;          // stored unchanged
  bool present = false; // the record has the key
  bool filled = false;  // present and its truth test is true
};

struct CitationRecord {
  Field author, author_short, year, title, doi, arxiv_id, journal, booktitle, pages, key,
      raw_bibtex;
};

// The eleven values of a file_citations row. author_short(author) is called only when the
// record has an author and no author_short of its own.
Params citation_row(const Value& source_file, const CitationRecord& r,
                    const std::function<Value(const Value&)>& author_short);

void put_citations(Store& store, const Guarded& guarded, const std::vector<Params>& rows);
// author, author_short, year, title, doi, arxiv_id, journal, pages, bibtex_key
std::optional<Row> citation(Store& store, const Value& source_file);
// source_file and the nine columns, for the stored ones among paths; one statement, so more paths
// than SQLite binds at once fail with its error.
std::vector<Row> citations_batch(Store& store, const std::vector<Value>& paths);

// ---- authority ----

struct Authority {
  std::string category;
  double weight;
};

constexpr double kNeutralWeight = 1.0;

// The classification patterns in the order they are tried (Python syntax).
struct AuthorityRule {
  const char* pattern;
  const char* category;
  double weight;
};
extern const AuthorityRule kAuthorityRules[5];

// From the file's name and its folder's name ("parent/name"): the first of five patterns found
// decides (scopes of work, issued for construction, permits and compliance, references); else
// ("general", 1.0).
Authority classify_source(std::string_view path);

void set_authority(Store& store, const Guarded& guarded, const Params& row);  // path, weight, category
void set_authority_bulk(Store& store, const Guarded& guarded, const std::vector<Params>& rows);
// How auto_classify_all classifies a stored path (its file-system bytes): the instance's
// classify_source when a subclass or the caller replaced it.
using Classifier = std::function<Authority(const std::string& path)>;
// Classifies every distinct chunk path (with classify, or classify_source when none), adds rows
// for paths without one (never replacing a row, also one set meanwhile), and returns the count per
// category in order of first appearance.
std::vector<std::pair<std::string, int64_t>> auto_classify_all(Store& store,
                                                               const Guarded& guarded,
                                                               const Classifier& classify = nullptr);
// The stored weight as it is stored (whatever its type); none when the path has no row.
std::optional<Value> authority(Store& store, const Value& source_file);
// (source_file, weight) of the stored ones among paths, in one statement as citations_batch.
std::vector<Row> authority_batch(Store& store, const std::vector<Value>& paths);

struct SummaryEntry {
  std::string category;
  int64_t count;
  Value weight;
  std::vector<std::string> examples;  // up to three file names
};
// One entry per category, at the position of its highest weight, holding its lowest-weight
// group's figures.
std::vector<SummaryEntry> authority_summary(Store& store);

// os.path.basename and os.path.dirname of a POSIX path.
std::string_view last_component(std::string_view path);
std::string_view folder_part(std::string_view path);

}  // namespace vesk::corpus_keeper
