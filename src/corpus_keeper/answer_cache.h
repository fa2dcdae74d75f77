// The answer cache's flows: storing a finished answer under its query (then evicting the least
// recently used beyond the cap), recalling one by the query's exact hash, and by the most similar
// stored query. Called by the CorpusKeeper binding from any request thread, without the
// interpreter's lock; the binding implements CacheHost over the instance (its `_db_lock` and the
// methods callers may replace, looked up at call time) and the module's `_rt`.
//
// The rows live in knowledge_artifacts (see corpus_keeper.h); every access to it holds `_db_lock`,
// while hashes, token sets, corpus versions and timestamps are computed outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "src/corpus_keeper/corpus_keeper.h"

namespace vesk::corpus_keeper {

// What the answer cache needs from the host for one call about one query.
class CacheHost {
 public:
  virtual ~CacheHost() = default;
  virtual void lock_db() = 0;             // _db_lock.acquire()
  virtual void unlock_db() noexcept = 0;  // _db_lock.release()
  virtual Value query_hash() = 0;         // _hash_query(query)
  virtual Value corpus_version() = 0;     // _corpus_version(), read afresh at each call
  virtual Value encoded_tokens() = 0;     // _encode_tokens(_query_token_set(query))
  // The members of _query_token_set(query); none when that set is empty.
  virtual std::optional<std::set<std::string>> fuzzy_tokens() = 0;
  // The lexical index's IDF table (_rt._idf), taken once per call at has_idf() and then read in
  // place: whether it has entries, one term's value, its largest value.
  virtual bool has_idf() = 0;
  virtual std::optional<double> idf(const std::string& token) = 0;
  virtual double max_idf() = 0;
  virtual int64_t artifact_limit() = 0;  // _artifact_limit
  virtual void evict() = 0;              // _evict_artifacts(), with _db_lock held
  virtual Value find_similar() = 0;      // _find_similar_artifact(query), answered as it is
};

// What a store writes besides what the host computes: the caller's values as they are bound.
struct ArtifactInput {
  Value query, answer_text, sources_cited_json, chunks_processed, batches;
};

// One hit of the cache, exact or similar.
struct ArtifactHit {
  Value answer_text, sources_cited, corpus_version, chunks_processed, batches;
  Value hit_count;  // as stored, before this hit counted itself
  Value created_at;
  bool stale = false;    // the stored version is not the current one
  bool similar = false;  // found by similarity rather than by the exact hash
  double score = 0.0;    // similar hits: the weighted Jaccard score, unrounded
  Value original_query;  // similar hits: the matched row's query_text
};

class AnswerCache {
 public:
  AnswerCache(Store& store, CacheHost& host) : store_(store), host_(host) {}

  // Stores or replaces the query's artifact, commits, then evicts beyond the cap, all in one
  // section under _db_lock; an error in eviction leaves the artifact stored.
  void store(const ArtifactInput& in);
  // Deletes the least recently used rows beyond the host's cap; the caller holds _db_lock.
  void evict();
  // The exact hit, counted; else what the host's similar look-up answers.
  std::variant<ArtifactHit, Value> recall();
  // The best stored query scoring at least threshold, counted; none without one.
  std::optional<ArtifactHit> find_similar(double threshold);

 private:
  template <class F>
  auto locked(F&& body);  // _db_lock held for body
  // The hit's stale flag, then the count of the hit in its row.
  void count_hit(ArtifactHit& hit, const Value& query_hash);

  Store& store_;
  CacheHost& host_;
};

}  // namespace vesk::corpus_keeper
