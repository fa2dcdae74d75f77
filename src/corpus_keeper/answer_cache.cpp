// The answer cache's flows (answer_cache.h): the order of each call's steps and locked sections.
#include "src/corpus_keeper/answer_cache.h"

#include <type_traits>
#include <vector>

namespace vesk::corpus_keeper {

// Runs body between lock_db and unlock_db and returns body's result when it has one. The catch
// releases the lock before rethrowing, so a failing statement never leaves _db_lock held, and if
// constexpr keeps a void body from being bound to r.
template <class F>
auto AnswerCache::locked(F&& body) {
  host_.lock_db();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      host_.unlock_db();
    } else {
      auto r = body();
      host_.unlock_db();
      return r;
    }
  } catch (...) {
    host_.unlock_db();
    throw;
  }
}

void AnswerCache::store(const ArtifactInput& in) {
  // Hash, version, token text and timestamp all come from the host before the lock is taken, so
  // the host's calls are not made while _db_lock is held by this call.
  Value hash = host_.query_hash();
  Value version = host_.corpus_version();
  Value tokens = host_.encoded_tokens();
  const std::string ts = utc_timestamp();
  // ts is bound twice, so the row's two timestamp slots start at the same instant.
  const Params params = {hash,        in.query,           in.answer_text,
                         in.sources_cited_json, version, in.chunks_processed,
                         in.batches,  ts,                 ts,
                         tokens};
  // Eviction runs inside the same section because the lock is not re-entrant and the host's
  // _evict_artifacts expects its caller to hold it. The put has already happened, so an eviction
  // error leaves the new row in place.
  locked([&] {
    store_.put_artifact(params);
    host_.evict();
  });
}

void AnswerCache::evict() { store_.evict_artifacts(host_.artifact_limit()); }

void AnswerCache::count_hit(ArtifactHit& hit, const Value& query_hash) {
  // A version computed between the look-up and the count: a corpus change at this moment may or
  // may not show in the flag.
  hit.stale = !(hit.corpus_version == host_.corpus_version());
  const std::string ts = utc_timestamp();
  locked([&] { store_.count_artifact_hit(query_hash, ts); });
}

std::variant<ArtifactHit, Value> AnswerCache::recall() {
  Value hash = host_.query_hash();
  // Only the read is locked. On a miss, the similar look-up runs after the section ends, because
  // it takes the lock again for its own read.
  std::optional<Row> row = locked([&] { return store_.artifact(hash); });
  if (!row) return host_.find_similar();
  Row& r = *row;
  // Row columns 0 to 6 fill ArtifactHit's first seven fields in order. hit_count keeps the value
  // read here, from before this hit is counted.
  ArtifactHit hit{std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(r[3]),
                  std::move(r[4]), std::move(r[5]), std::move(r[6])};
  count_hit(hit, hash);
  return hit;
}

std::optional<ArtifactHit> AnswerCache::find_similar(double threshold) {
  std::optional<std::set<std::string>> wanted = host_.fuzzy_tokens();
  // A query of stop words and single characters is answered by its exact hash alone.
  if (!wanted || wanted->empty()) return std::nullopt;
  auto weight = term_weights(
      host_.has_idf(), [&](const std::string& t) { return host_.idf(t); },
      [&] { return host_.max_idf(); });

  std::vector<Row> rows = locked([&] { return store_.artifacts_with_tokens(); });
  if (rows.empty()) return std::nullopt;
  std::vector<std::set<std::string>> candidates;
  candidates.reserve(rows.size());
  for (const Row& r : rows) {
    // A row without token text still gets an empty set, so candidate i stays row i and
    // match->index picks the right row.
    const std::string* tokens = text_of(r[2]);
    candidates.push_back(tokens ? decode_tokens(*tokens) : std::set<std::string>{});
  }
  std::optional<SimilarMatch> match = best_similar(*wanted, candidates, weight, threshold);
  if (!match) return std::nullopt;
  Row& r = rows[match->index];
  // Columns 0 to 2 here are hash, query and tokens, so the hit's fields start at column 3.
  ArtifactHit hit{std::move(r[3]), std::move(r[4]), std::move(r[5]), std::move(r[6]), std::move(r[7]),
                  std::move(r[8]), std::move(r[9])};
  hit.similar = true;
  hit.score = match->score;
  hit.original_query = std::move(r[1]);
  // The count goes to the matched row's own hash, r[0], and not to the hash of the query asked.
  count_hit(hit, r[0]);
  return hit;
}

}  // namespace vesk::corpus_keeper
