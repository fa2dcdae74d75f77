// Agent memories (see memory.h): ids, supersession, recall, listing and removal. Called by the
// CorpusKeeper binding on request threads, without the interpreter's lock; every write is one
// Store::write unit under the host's _db_lock.
#include "src/corpus_keeper/memory.h"

#include <algorithm>
#include <unordered_map>

#include "core/text.h"
#include "src/corpus_keeper/sha256.h"

namespace vesk::corpus_keeper {

// Lowercases the text, splits it and rejoins the pieces with single spaces before hashing, so
// texts that differ only in letter case get the same id, and store's INSERT OR REPLACE then
// overwrites the earlier memory instead of adding a second one.
std::string memory_id(std::string_view text) {
  std::u32string lowered = text::lower(text::from_utf8(text));
  std::u32string joined = text::join(U" ", text::split(lowered));
  return sha256_hex(text::to_utf8(joined), kIdDigits);
}

std::string memory_title(std::string_view text) {
  std::u32string t = text::from_utf8(text);
  // The cut is made on decoded code points, so kMemoryTitleChars counts characters rather than
  // bytes and never splits a UTF-8 sequence.
  return "Memory: " + text::to_utf8(std::u32string_view(t).substr(0, kMemoryTitleChars));
}

bool share_tag(const Tags& a, const Tags& b) {
  // True as soon as one tag of a appears in b, and false when either side is empty; each lookup is
  // a linear scan of b.
  for (const std::string& t : a)
    if (std::find(b.begin(), b.end(), t) != b.end()) return true;
  return false;
}

// Shared over union, e.g. {x,y,z} against {y,z,w}: shared 2, union 3+3-2=4, score 0.5; two empty
// sets give 0 instead of dividing by zero.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t shared = 0;
  for (const std::string& t : a) shared += b.count(t);
  size_t uni = a.size() + b.size() - shared;
  return uni ? static_cast<double>(shared) / static_cast<double>(uni) : 0.0;
}

// Releases the host's database lock whether body returns or throws, and rethrows so the caller
// still sees the failure.
template <class F>
void Memories::locked(F&& body) {
  host_.lock_db();
  try {
    body();
  } catch (...) {
    host_.unlock_db();
    throw;
  }
  host_.unlock_db();
}

std::string Memories::store(const MemoryInput& in) {
  std::string id = memory_id(in.text);
  std::string now = utc_timestamp();
  // The tokens and the superseded lookup are computed before the lock is taken; only the three
  // writes below run under it.
  std::string tokens = host_.encoded_tokens(in.text);
  std::optional<std::string> older;
  // Only tagged memories look for a predecessor, so an untagged memory never supersedes another.
  if (in.tags && !in.tags->empty()) older = host_.find_superseded(id, *in.tags, tokens);
  std::string title = memory_title(in.text);
  Database& db = store_.db();
  locked([&] {
    store_.write([&] {
      // REPLACE deletes a row with the same id before inserting, so columns not listed here, such
      // as recall_count and superseded_by, go back to their defaults.
      db.execute(
          "INSERT OR REPLACE INTO memories (memory_id, text, tags, session_id, source, "
          "created_at, updated_at, expires_at, supersedes, query_tokens) VALUES "
          "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, in.text, in.tags_json, in.session_id, in.source, now, now, in.expires_at,
           older ? Value(*older) : Value(), tokens});
      // Setting superseded_by removes the older memory from find_superseded's candidates and from
      // recall unless include_superseded is set.
      if (older)
        db.execute("UPDATE memories SET superseded_by = ?, updated_at = ? WHERE memory_id = ?",
                   {id, now, *older});
      // The 'agent_memory' source name is what is_memory_chunk and delete_rows match on.
      db.execute(
          "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line) "
          "VALUES (?, ?, ?, 'agent_memory', 'memory', NULL)",
          {id, title, in.text});
    });
  });
  // Recount and indexing run after the lock is released.
  host_.recount_chunks();
  host_.add_to_index(id, in.text, title);
  return id;
}

std::optional<std::string> Memories::find_superseded(const std::string& id, const Tags& tags,
                                                     const std::string& tokens) {
  if (tags.empty()) return std::nullopt;
  // Every live memory is scanned on each store, so the cost grows with the table.
  std::vector<Row> rows = store_.db().fetch_all(
      "SELECT memory_id, tags, query_tokens FROM memories WHERE superseded_by IS NULL");
  std::set<std::string> mine = decode_tokens(tokens);
  if (mine.empty()) return std::nullopt;
  std::optional<std::string> best;
  double best_score = 0.0;
  for (const Row& r : rows) {
    const std::string* other = text_of(r[0]);
    if (!other || *other == id) continue;  // a memory never supersedes itself
    std::optional<Tags> their_tags = host_.parse_tags(r[1]);
    if (!their_tags || !share_tag(tags, *their_tags)) continue;
    const std::string* their_tokens = text_of(r[2]);
    if (!their_tokens) continue;
    std::set<std::string> theirs = decode_tokens(*their_tokens);
    if (theirs.empty()) continue;
    double score = jaccard(mine, theirs);
    // The strict comparison keeps the first row among equal scores, and a candidate must also
    // reach kSupersedeThreshold, so a score of 0 never wins.
    if (score > best_score && score >= kSupersedeThreshold) {
      best = *other;
      best_score = score;
    }
  }
  return best;
}

std::vector<RecalledMemory> Memories::recall(const std::string& query,
                                             const RecallOptions& options) {
  std::vector<RecalledMemory> out;
  // An empty or negative limit asks for nothing: no engine query, nothing counted.
  if (options.limit <= 0) return out;
  // The engine is asked for three times the limit because non-memory hits are dropped below; the
  // check avoids overflow on huge limits.
  int64_t top_k = options.limit > INT64_MAX / 3 ? INT64_MAX : options.limit * 3;
  std::vector<MemoryHost::Hit> hits = host_.retrieve(query, top_k);
  if (hits.empty()) return out;
  std::vector<std::string> ids;
  std::unordered_map<std::string, double> score;
  for (const MemoryHost::Hit& h : hits) {
    if (host_.is_memory_chunk(h.doc_id)) ids.push_back(h.doc_id);
    // Scores are kept for every hit, memory or not, and looked up by id when a result is built.
    score[h.doc_id] = h.score;
  }
  if (ids.empty()) return out;
  std::string now = utc_timestamp();
  // At most twice the limit of memory hits are examined, in engine order, e.g. limit 5 gives top_k
  // 15 and considers min(10, ids.size()) rows.
  size_t considered = static_cast<size_t>(
      std::min<int64_t>(options.limit > INT64_MAX / 2 ? INT64_MAX : options.limit * 2,
                        static_cast<int64_t>(ids.size())));
  Database& db = store_.db();
  for (size_t i = 0; i < considered; ++i) {
    const std::string& id = ids[i];
    std::optional<Row> row = db.fetch_one(
        "SELECT text, tags, session_id, source, created_at, updated_at, expires_at, supersedes, "
        "superseded_by, recall_count FROM memories WHERE memory_id = ?",
        {id});
    if (!row) continue;
    // Column 8 is superseded_by; a non-null value means a newer memory replaced this one.
    if (!is_null((*row)[8]) && !options.include_superseded) continue;
    if (!options.tags.empty()) {
      std::optional<Tags> stored = host_.parse_tags((*row)[1]);
      if (!stored || !share_tag(options.tags, *stored)) continue;
    }
    if (!options.session_id.empty()) {
      const std::string* session = text_of((*row)[2]);
      if (!session || *session != options.session_id) continue;
    }
    // Each returned memory is counted in its own write unit, taking the lock once per row; rows
    // dropped by the filters are not counted.
    locked([&] {
      store_.write([&] {
        db.execute(
            "UPDATE memories SET recall_count = recall_count + 1, last_recalled = ? "
            "WHERE memory_id = ?",
            {now, id});
      });
    });
    out.push_back({id, std::move(*row), score[id]});
    if (static_cast<int64_t>(out.size()) >= options.limit) break;
  }
  return out;
}

std::optional<Row> Memories::get(const Value& memory_id) {
  // Reads without taking the host lock, and returns nullopt when the id is absent.
  return store_.db().fetch_one(
      "SELECT text, tags, session_id, source, created_at, updated_at, expires_at, supersedes, "
      "superseded_by, recall_count, last_recalled FROM memories WHERE memory_id = ?",
      {memory_id});
}

void Memories::delete_rows(const std::vector<Value>& ids) {
  Database& db = store_.db();
  // The ids go in slices of kParamSlice parameters; the callers already hold the lock and an open
  // write unit.
  for (size_t start = 0; start < ids.size(); start += kParamSlice) {
    std::vector<Value> slice(ids.begin() + start,
                             ids.begin() + std::min(ids.size(), start + kParamSlice));
    std::string marks = placeholders(slice.size());
    db.execute("DELETE FROM chunks WHERE doc_id IN (" + marks + ") AND source_name = 'agent_memory'",
               slice);
    // Links naming these ids stay: a memory replaced by a newer one stays replaced when that
    // one goes (callers ask for superseded memories to see it again).
    db.execute("DELETE FROM memories WHERE memory_id IN (" + marks + ")", slice);
  }
}

bool Memories::remove(const Value& memory_id) {
  bool existed = false;
  locked([&] {
    store_.write([&] {
      // The existence check runs in the same write unit as the delete, so the returned flag
      // matches what was actually removed.
      existed = store_.db().fetch_one("SELECT 1 FROM memories WHERE memory_id = ?", {memory_id})
                    .has_value();
      delete_rows({memory_id});
    });
  });
  host_.recount_chunks();
  return existed;
}

std::vector<Row> Memories::list(const Value& session_id, const Tags& tags, int64_t limit) {
  std::string sql =
      "SELECT memory_id, text, tags, session_id, source, created_at, superseded_by, recall_count "
      "FROM memories";
  Params params;
  // A null session_id means every session.
  if (!is_null(session_id)) {
    sql += " WHERE session_id = ?";
    params.push_back(session_id);
  }
  // The tag filter runs after LIMIT, so fewer than limit rows can come back even when more stored
  // memories match.
  sql += " ORDER BY created_at DESC LIMIT ?";
  params.push_back(limit);
  std::vector<Row> rows = store_.db().fetch_all(sql, params);
  if (tags.empty()) return rows;
  std::vector<Row> out;
  for (Row& r : rows) {
    std::optional<Tags> stored = host_.parse_tags(r[2]);
    if (stored && share_tag(tags, *stored)) out.push_back(std::move(r));
  }
  return out;
}

int64_t Memories::cleanup_expired(const std::string& now) {
  std::vector<Value> ids;
  locked([&] {
    store_.write([&] {
      // expires_at is compared with now as text, so both must use the same timestamp format for
      // the ordering to hold.
      store_.db().execute(
          "SELECT memory_id FROM memories WHERE expires_at IS NOT NULL AND expires_at < ?", {now},
          [&](Row&& r) { ids.push_back(std::move(r[0])); });
      // Sliced, so any number of expired memories goes within SQLite's bound on parameters.
      delete_rows(ids);
    });
  });
  if (ids.empty()) return 0;  // nothing removed: the chunk count stands
  host_.recount_chunks();
  // The count is the number of ids selected, all of which were deleted in the same write unit.
  return static_cast<int64_t>(ids.size());
}

// Only chunks written by store match, because ordinary documents carry other source names.
bool Memories::is_memory_chunk(const Value& doc_id) {
  return store_.db()
      .fetch_one("SELECT 1 FROM chunks WHERE doc_id = ? AND source_name = 'agent_memory'",
                 {doc_id})
      .has_value();
}

}  // namespace vesk::corpus_keeper
