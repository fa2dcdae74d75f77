// The multi-ray retrieval engine: per-document anchors placed in 3-D by their stem's MD5, and a
// query road fusing their proximity with the lexical engine's BM25 and keyword rankings.
// Called by the `ray_probe` binding (host query threads, the corpus store's rebuilding thread).
//
// A build's tables are one immutable `Tables` published by a shared_ptr swap, so a query sees one
// whole build. Anchors are stored by stem: every anchor of a stem shares its point and IDF, so the
// proximity pass computes distances and exponentials once per anchor stem and then sums, per
// document, the values of its (at most anchors_per_doc) stems: every anchor is touched once.
//
// Saved anchors: a build over the lexical engine's rows as its saved index holds them can be kept
// in a file beside that index, stamped with the same table state and the build's settings, and
// read back in one pass instead of building again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/_engine/engine.h"

namespace vesk::ray_probe {

constexpr long kSignalLimit = 500;   // candidates asked of each signal
constexpr double kDecay = 5.0;       // proximity decay per unit of distance
constexpr size_t kFallbackStems = 5; // tokens taken when a query has no substantive stem
constexpr double kFlatSpread = 1e-12;
constexpr size_t kMaxSlots = 16;     // most anchors per document for the slot table
constexpr size_t kProximityThreads = 4;         // most threads of one proximity pass
constexpr size_t kAnchorsPerThread = 500'000;  // anchors that warrant one more thread
constexpr size_t kChunkDocs = 4096;            // documents a proximity thread takes at a time

struct Hit {
  std::string doc_id;
  double score;
};

struct FusedHit {
  std::string doc_id;
  double score;  // weighted normalised signals times the agreement boost
  int ray_hits;  // signals with a normalised score above 0
};

// What the engine reads of the lexical engine (`_rt`), looked up at every use.
class Lexicon {
 public:
  virtual ~Lexicon() = default;
  virtual bool idf_empty() = 0;                                       // not _idf
  virtual std::vector<std::pair<std::string, double>> idf_items() = 0;  // _idf.items()
  virtual std::optional<double> idf(const std::string& stem) = 0;     // _idf.get(stem)
  virtual std::vector<std::string> tokenize(const std::string& text) = 0;  // _tokenize(text)
  virtual bool is_stop(const std::string& stem) = 0;                  // stem in _STOP
  virtual std::vector<Hit> retrieve(const std::string& query, long top_k) = 0;
  virtual std::vector<Hit> keyword_search(const std::string& query, long limit) = 0;
  // True when tokenize may be called from several threads at once (the build then uses them).
  virtual bool concurrent() const { return false; }
  // True when tokenize is the engine's own tokenizer (the build may then cut texts itself).
  virtual bool engine_tokenizer() const { return false; }
};

// The package's own lexical engine, reached directly (no interpreter involved).
std::unique_ptr<Lexicon> engine_lexicon();

struct Doc {
  std::string doc_id;
  std::string title;  // "" when the record has none
  std::string text;   // "" when the record has none
};

// One successful build; never changed once published.
struct Tables {
  std::vector<float> stem_x, stem_y, stem_z;  // point of each anchor stem
  std::vector<float> stem_idf;                // IDF of each anchor stem
  std::vector<int32_t> anchor_stem;           // per anchor: its stem (index into stem_*)
  std::vector<int32_t> anchor_doc;            // per anchor: its document index, ascending
  std::vector<uint32_t> doc_first;            // n_docs + 1 offsets into the anchors
  std::vector<std::string> doc_ids;           // document index -> doc_id
  // Slot j of document d at slots[j * n_docs + d] (its j-th anchor's stem, or the padding stem
  // stem_idf.size() of weight 0): present when no document has more than kMaxSlots anchors.
  std::vector<int32_t> slots;
  size_t width = 0;                           // slots per document
  size_t n_anchors() const { return anchor_doc.size(); }
  size_t n_docs() const { return doc_ids.size(); }
};

struct Consensus {
  int64_t three = 0, two = 0, one = 0;
};

struct LastQuery {
  double bvh_ms, bm25_ms, keyword_ms, fusion_ms, total_ms;
  Consensus consensus;
  double bvh_pct, bm25_pct, keyword_pct;
  int64_t cand_bvh, cand_bm25, cand_keyword, cand_fused;
};

struct Stats {
  int64_t query_count = 0;
  double total_bvh_ms = 0, total_bm25_ms = 0, total_keyword_ms = 0, total_fusion_ms = 0,
         total_ms = 0;
  std::optional<LastQuery> last;
};

struct Metrics {
  bool enabled;
  int64_t n_anchors, n_docs;
  double build_time_ms, memory_mb;  // rounded to 1 and 2 decimals
  int64_t query_count;
  double avg_bvh_ms, avg_bm25_ms, avg_keyword_ms, avg_fusion_ms, avg_total_ms;  // 2 decimals
  std::optional<LastQuery> last;  // its figures rounded
};

struct Options {
  long anchors_per_doc = 10;
  double min_idf = 0.5;
};

// Nearest value with `decimals` decimals, exact halves to even (Python's round()).
double round_half_even(double value, int decimals);

// The point of a stem: the MD5 digest's first three bytes / 255, times sqrt(1 + idf).
std::array<float, 3> stem_to_pos(const std::string& stem, double idf = 1.0);

// Min-max normalisation into [0, 1], in order. Non-finite values never reach the
// range: NaN and -inf map to 0.0, +inf to 1.0, and lo/hi come from the finite values.
std::vector<double> normalize(const std::vector<double>& scores);

// Proximity totals of a query over a build's anchors: document index -> total (> 0). All of
// them in ascending index when top_k reaches the document count, else the top_k largest (a
// negative top_k: all but that many).
// `meanwhile`, when given, runs on the calling thread while other threads score the documents,
// and before this returns (an error it throws propagates once every thread has ended).
std::vector<std::pair<int32_t, double>> bvh_query(const Tables& tables,
                                                  const std::vector<std::string>& stems,
                                                  const std::vector<double>& idfs, long top_k,
                                                  double decay = kDecay,
                                                  const std::function<void()>& meanwhile = {});

// The query stems of a token list: distinct non-stop tokens of 2+ code points, in first
// occurrence order; failing those, up to five distinct tokens.
std::vector<std::string> query_stems(const std::vector<std::string>& tokens, Lexicon& lex);

class RayProbe {
 public:
  using Clock = std::function<double()>;  // milliseconds, monotonic

  explicit RayProbe(Clock clock = {});

  // Returns the skip line to print, if any. Errors propagate and leave the last build in place.
  std::optional<std::string> build_index(const std::vector<Doc>& corpus, const Options& options,
                                         Lexicon& lex);
  std::optional<std::string> build_index(const engine::RowsView& corpus, const Options& options,
                                         Lexicon& lex);

  // ---- saved anchors (the lexical engine's own rows only) ----
  // Anchors of the engine's rows while its index carries stamp: read from the file at dir/name
  // when that was saved for stamp and these options, else built (build_index over those rows) and
  // saved there. nullopt, changing nothing, when the engine's index is not stamp's (or is not
  // read from a file); else what build_index would return.
  std::optional<std::optional<std::string>> restore(const std::string& dir, const std::string& name,
                                                    const std::string& stamp,
                                                    const Options& options, Lexicon& lex);

  // nullopt: answer with the lexical engine's own list (disabled, or its index is empty, so no
  // anchor of a removed chunk can come back).
  std::optional<std::vector<FusedHit>> retrieve(const std::string& query, long top_k,
                                                const std::array<double, 3>& weights,
                                                Lexicon& lex);

  std::vector<std::pair<int32_t, double>> bvh_query(const std::vector<std::string>& stems,
                                                    const std::vector<double>& idfs, long top_k,
                                                    double decay = kDecay) const;

  Metrics metrics() const;
  // Reads the anchors saved at path for stamp and options over these rows; false (nothing
  // changed) when the file is missing, unsound or of another stamp, options or row count.
  bool load(const std::string& path, const std::string& stamp, const Options& options,
            const engine::RowsView& rows);
  // Writes the published build to dir/name for stamp and options.
  void save(const std::string& dir, const std::string& name, const std::string& stamp,
            const Options& options) const;
  Stats stats() const;
  std::shared_ptr<const Tables> tables() const;

  bool enabled() const;
  void set_enabled(bool on);
  int64_t n_anchors() const;
  int64_t n_docs() const;
  double build_time_ms() const;
  double memory_mb() const;

 private:
  Clock clock_;
  mutable std::mutex mu_;  // guards every member below
  std::shared_ptr<const Tables> tables_;
  bool enabled_ = false;
  int64_t n_anchors_ = 0, n_docs_ = 0;
  double build_time_ms_ = 0, memory_mb_ = 0;
  Stats stats_;
};

}  // namespace vesk::ray_probe
