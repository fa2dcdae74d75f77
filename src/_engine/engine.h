// The lexical engine: one process-wide BM25 and keyword index over (doc_id, title, text) rows.
// Called by the `_engine` binding (corpus store, retrieval engine, query expander) from any thread.
//
// Rows are numbered in the order documents were given to index_corpus, then appended by add();
// postings list, per stem, the rows holding it in ascending order with their term frequencies.
// A rebuild is prepared without the lock and swapped in, so readers see the old index or the new
// one, never a half-built one. Scoring is Okapi BM25 with k1 = 1.2, b = 0.75 and the non-negative
// IDF ln(1 + (N - df + 0.5) / (df + 0.5)); the text of a row is its title, a blank and its text.
//
// Saved indexes: a Builder takes documents in batches (optionally after the rows of the current
// index) and writes the finished index to a file beside the corpus database, whose arrays and
// texts the engine then reads in place (mapped); load_saved() reads such a file back. Each index
// carries the stamp of the table state it was built from, which any later change clears.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/aux_inputs.h"

namespace vesk::engine {

constexpr double kK1 = 1.2;    // BM25 term-frequency saturation
constexpr double kB = 0.75;    // BM25 length normalisation
constexpr size_t kMaxTokenChars = 64;  // longer runs (hashes, base64) are not words

struct DocInput {
  std::string doc_id;
  std::string title;
  std::string text;
};

struct Hit {
  std::string doc_id;
  double score;
};

// Splits text into lower-cased word runs (Python's str.isalnum characters) and stems each with the
// Snowball English stemmer. Not thread-safe; keep one per thread (it caches stems).
class Tokenizer {
 public:
  Tokenizer();
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Calls emit(stem) for every word of text, in text order, repeats kept.
  template <class F>
  void each_stem(std::string_view text, F&& emit);
  std::vector<std::string> tokenize(std::string_view text);
  // each_stem for callers outside this library (the co-occurrence graph's build).
  void for_each_stem(std::string_view text, const std::function<void(const std::string&)>& emit);
  const std::string& stem(const std::string& lowered_word);
  // The stem without the cache, for callers that stem each word once anyway.
  std::string stem_once(std::string_view lowered_word);

 private:
  void* stemmer_;  // struct sb_stemmer*
  std::unordered_map<std::string, std::string> cache_;
  std::string word_;
  std::u32string wide_;
};

// The stop stems (stems of a common English stop-word list); never indexed.
const std::vector<std::string>& stop_stems();
bool is_stop(std::string_view stem);

class Index;

// The rows of an index, read in place (valid during the call that hands them out).
class RowsView {
 public:
  virtual ~RowsView() = default;
  virtual size_t size() const = 0;
  virtual std::string_view doc_id(size_t row) const = 0;
  virtual std::string_view title(size_t row) const = 0;
  virtual std::string_view text(size_t row) const = 0;
};

// Texts cut into stems exactly as Tokenizer::tokenize cuts them, on up to `threads` threads (0: one
// per usable core). Row r of `table` holds the stems of texts[r * per_row] .. texts[r * per_row +
// per_row - 1], each text cut on its own, as ids into `vocabulary` (given empty, filled in
// first-occurrence order); table.words views it, so it must not change while the table is used.
// Each distinct word is stemmed once.
void cut_texts(const std::vector<std::string_view>& texts, size_t per_row, unsigned threads,
               std::vector<std::string>& vocabulary, aux::TokenTable& table);

// The same cutting for callers that want their own code per stem and no table: on up to `threads`
// threads (more than 0; `part` is below it), each over contiguous rows, `code_of(stem)` is asked
// once per distinct word a part meets (from several threads at once), and `on_row(part, r, codes)`
// gets row r's codes in order, on its part's thread.
void cut_rows(const std::vector<std::string_view>& texts, size_t per_row, unsigned threads,
              const std::function<uint32_t(std::string_view stem)>& code_of,
              const std::function<void(size_t part, size_t row, std::span<const uint32_t> codes)>& on_row);

// One consistent reading of the index for the auxiliary ranking indexes, built from it after a
// rebuild: per row, its doc id, its tokens (the stems of title, a blank and text, stop stems included,
// in text order, as ids into `vocabulary`) and its indexed length; per live term in first-occurrence
// order, its IDF and its postings (rows ascending, term frequencies). Made once and shared, never
// changed: `tokens` views the strings of `vocabulary`.
struct Snapshot {
  std::vector<std::string> doc_ids;     // by row: the row order every array below follows
  std::vector<std::string> vocabulary;  // every distinct token, by id, in first-occurrence order
  aux::TokenTable tokens;               // every row's tokens; words[i] views vocabulary[i]
  std::vector<uint32_t> doc_len;        // indexed (non-stop) tokens per row
  std::vector<std::string> terms;
  std::vector<double> idf;          // by term
  std::vector<uint64_t> post_off;   // terms + 1: term t's postings at [post_off[t], post_off[t + 1])
  // Every term's rows, ascending per term, and their frequencies (float32, as the aux indexes take
  // them); uninitialised arrays, so the threads that fill them touch their pages first.
  std::unique_ptr<int32_t[]> post_rows;
  std::unique_ptr<float[]> post_tfs;
};

class Engine {
 public:
  static Engine& instance();

  // Replaces the whole index by docs (rows in their order). Duplicate ids: the last one wins.
  void index_corpus(std::vector<DocInput> docs, unsigned threads = 0);
  // Appends one document, found at once. An id already present is replaced in its row.
  void add(DocInput doc);
  // Empties the index in place.
  void reset();

  std::vector<Hit> retrieve(std::string_view query, long top_k) const;
  std::vector<Hit> keyword_search(std::string_view query, long limit) const;

  // ---- live views of the state, each read under the lock ----
  bool indexed() const;
  size_t n_docs() const;
  size_t n_terms() const;                        // stems with at least one posting
  std::vector<std::string> terms() const;        // in first-occurrence order
  std::optional<double> idf(const std::string& stem) const;
  std::vector<std::pair<std::string, double>> idf_items() const;
  // False when the stem has no posting.
  bool postings(const std::string& stem, std::vector<int32_t>* rows,
                std::vector<int32_t>* tfs) const;
  // The number of rows holding the stem (its postings' length), or none when it has no posting.
  std::optional<size_t> doc_count(const std::string& stem) const;
  enum class Column { kDocId, kTitle, kText };
  std::optional<std::string> doc_field(Column column, size_t row) const;
  std::vector<std::string> doc_column(Column column) const;
  bool has_doc_id(const std::string& doc_id) const;
  std::vector<uint32_t> doc_lengths() const;
  // Rows are cut into stems on up to `threads` threads (0: one per core).
  std::shared_ptr<const Snapshot> snapshot(unsigned threads = 0) const;

  // ---- saved indexes ----
  // The stamp of the table state the index was built from or loaded for; "" when it was built
  // any other way or has changed since (add, reset, index_corpus).
  std::string stamp() const;
  // Makes the saved index at path the engine's when the file is sound and carries stamp (not
  // empty); false, leaving the index as it is, otherwise (missing, torn, foreign, other stamp).
  bool load_saved(const std::string& path, const std::string& stamp, unsigned threads = 0);
  // The rows of the index as its saved file holds them, readable without any lock for as long as
  // the returned object lives (a file's rows never change); null unless the index carries stamp
  // (not empty) and reads its rows from a file.
  std::shared_ptr<const RowsView> saved_rows(const std::string& stamp) const;

 private:
  friend class Builder;
  Engine();
  mutable std::shared_mutex mu_;
  std::shared_ptr<Index> index_;  // guarded by mu_
};

// Builds an index from documents handed in batches. Texts go straight to the index file (a new
// one under dir, named name once finished), so memory holds the postings, not the texts; the
// finished index reads its arrays and texts from that file. Not thread-safe.
class Builder {
 public:
  // threads: analysis threads per batch (0: the machine's).
  Builder(const std::string& dir, const std::string& name, unsigned threads = 0);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Starts from the engine's current rows, when its stamp is seed_stamp (not empty); false, taking
  // nothing, otherwise. Only before the first add().
  bool seed_from_engine(const std::string& seed_stamp);
  // Whether the build holds the id (seed rows included).
  bool has(std::string_view doc_id) const;
  size_t size() const;  // rows so far
  // Appends documents; ids must be new to the build (a repeated one makes install() refuse).
  void add(const std::vector<DocInput>& docs);
  // Finishes the index and makes it the engine's, labelled stamp, and keeps its file under
  // dir/name when stamp is not empty. False, leaving the engine as it is, when an id was repeated
  // or a seeded build's seed is no longer the engine's index as it was.
  bool install(const std::string& stamp);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

double bm25_idf(size_t n_docs, size_t df);

}  // namespace vesk::engine
