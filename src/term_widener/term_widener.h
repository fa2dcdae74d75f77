// The co-occurrence graph kept in the corpus database and the query widening that reads it. The
// build counts stems in sliding windows over every chunk text, writes each stem's best positive-PMI
// neighbours to `cooccurrence` and a few well-spread hub stems to `hub_terms`; expand() appends
// stored neighbours of the query stems the lexical index hardly knows. The binding supplies the
// connection (a Database) and the lexical engine (a Lexicon), both looked up from Python.
//
//   cooccurrence(term1 TEXT NOT NULL, term2 TEXT NOT NULL, pmi REAL NOT NULL,
//                PRIMARY KEY (term1, term2))     one row per directed edge, never deleted
//   idx_cooccurrence_term1 ON cooccurrence (term1)
//   hub_terms(term TEXT PRIMARY KEY, degree INTEGER NOT NULL, diversity REAL NOT NULL)
//                                                rewritten by every build
//   cooccurrence_source(stamp TEXT NOT NULL, version INTEGER NOT NULL, terms INTEGER NOT NULL,
//                       edges INTEGER NOT NULL, hubs INTEGER NOT NULL, edge_rows INTEGER NOT NULL,
//                       last_edge INTEGER NOT NULL)
//                 at most one row: the corpus store's `index_stamp` token of the chunk texts the
//                 last build read (when the store had named them), the build's kGraphVersion, the
//                 figures of its closing line, and the count and highest rowid of cooccurrence
//                 it left. Triggers cooccurrence_source_<table>_<op> empty it at any update or
//                 delete on cooccurrence and any insert, update or delete on hub_terms, by anyone.
//
// A build whose record names the texts stored now (same token, same version, read through the
// widener's own connection with the engine's own tokenizer) would write exactly the rows already
// there, so it prints its lines from the record instead of counting again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/corpus_keeper/database.h"

namespace vesk::term_widener {

using corpus_keeper::Database;

// What the widener uses of the lexical engine, read when used so a replaced engine takes effect.
class Lexicon {
 public:
  virtual ~Lexicon() = default;
  virtual std::vector<std::string> tokenize(const std::string& text) = 0;
  // tokenize's stems one by one; the build's path, where lists of a whole corpus would be waste.
  virtual void each_stem(const std::string& text,
                         const std::function<void(const std::string&)>& emit) {
    for (const std::string& stem : tokenize(text)) emit(stem);
  }
  // True while tokenize is the engine's own (engine::Tokenizer): the build may then cut texts
  // itself, on threads of its own, without calling back.
  virtual bool native() { return false; }
  // The stop-stem test as of now (the engine's stop set read once per call of expand).
  virtual std::function<bool(const std::string&)> stop_test() = 0;
};

// A stem's document count in the postings, or none when the stem is not a key.
using DocCount = std::function<std::optional<size_t>(const std::string&)>;
// Writes console text without a line end and flushes.
using Console = std::function<void(const std::string&)>;

class TermWidener {
 public:
  // Creates the graph's tables and index when missing and commits (nothing else: on a database
  // whose graph tables exist it writes nothing); ready when edges are stored.
  explicit TermWidener(std::shared_ptr<Database> db);

  // The widener's own connection: a build handed it as `source` reads from the database it writes.
  Database& database() { return *db_; }

  bool ready() const { return ready_; }
  void set_ready(bool ready) { ready_ = ready; }
  bool has_data();
  // Counting passes over the texts of the last build (0 when it counted nothing).
  size_t passes() const { return passes_; }

  // Reads every chunk text through `source`, writes through the widener's own connection, unless
  // the record shows the stored graph was built from exactly these texts (see the top of this
  // file): then only the lines are printed, from the record, and nothing is read or written. The
  // writes run inside a savepoint: a failure rolls them back before it propagates, so no later
  // commit on the shared connection can make a half-built graph permanent.
  // `threads`: how many threads cut and count (0: one per usable core, fewer for a small
  // corpus); `round_tokens`: how many tokens' pair stays the counting threads hand over at a time
  // (0: about a million); `memory_bytes`: the most the pair tables of one counting pass take (0:
  // 256 MiB): past it the pairs are counted in several passes over the texts, each a slice of
  // them. The graph written is the same for every choice.
  void build_from_corpus(Database& source, Lexicon& lexicon, const Console& console,
                         size_t threads = 0, size_t round_tokens = 0, size_t memory_bytes = 0);

  // The stems to append to `query` (empty: the query stays as it is).
  std::vector<std::string> expand(const std::string& query, Lexicon& lexicon,
                                  const DocCount& doc_count);
  std::vector<std::string> hub_bridge(const std::string& token,
                                      const std::unordered_set<std::string>& exclude);
  // Rows (term, degree, diversity) of the stored hubs, best first. limit is bound as it is given,
  // so SQLite judges it: a negative one lifts the limit, one that is no integer is its error.
  std::vector<corpus_keeper::Row> hub_terms(const corpus_keeper::Value& limit);

  // The statements of the build's record as this version makes them (its table, then the
  // triggers that empty it), and those an earlier version made that this one replaces or leaves
  // in place: the record's first table (dropped for its columns at the next build) and the insert
  // trigger on cooccurrence (no longer made; it only empties the record). A restore judges a
  // database's schema by them.
  static std::vector<std::string> record_statements();
  static std::vector<std::string> earlier_statements();

  // Most bound parameters per statement of expand's lookup, well below SQLite's smallest limit.
  static constexpr size_t kMaxParams = 500;
  // The pair tables' bytes of one counting pass when the caller names none.
  static constexpr size_t kBuildMemory = size_t{256} << 20;
  // Names how a graph is computed from texts; a record of another version is not trusted. Raise
  // it when the counting, the scores, the cuts or the engine's cutting of texts into stems change.
  static constexpr int64_t kGraphVersion = 1;

 private:
  struct Figures {
    int64_t terms, edges, hubs;  // the closing line's counts
  };
  // The store's token for the chunk texts as they are now, when a build from `source` may be
  // recorded under it; none when anything about it is uncertain.
  std::optional<std::string> chunks_stamp(Database& source, Lexicon& lexicon);
  // The recorded figures when the stored graph was built from the texts named `stamp`.
  std::optional<Figures> recorded(const std::string& stamp);
  // Makes the record's table and triggers; empties the record when its triggers were missing.
  void prepare_record();
  // The record's triggers exist (and, with store_too, the store's token table and its triggers).
  bool triggers_in_place(bool store_too);

  std::shared_ptr<Database> db_;
  bool ready_ = false;
  size_t passes_ = 0;
};

}  // namespace vesk::term_widener
