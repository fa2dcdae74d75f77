// Agent memories: short facts the host stores for an agent and recalls by similarity. Each memory
// is a row of `memories` plus a mirror chunk (source name "agent_memory", doc_id = memory id) that
// the lexical engine finds. Called by the CorpusKeeper binding from any request thread; the
// binding implements MemoryHost over the instance (its `_db_lock`, its replaceable methods) and
// the module's `_rt`.
//
// memories(memory_id TEXT PK, text, tags (JSON array text), session_id, source, created_at,
//          updated_at, expires_at, supersedes, superseded_by, query_tokens (token-set text),
//          recall_count, last_recalled) -- created by Store::create_schema.
// A memory superseded by a newer one names it in superseded_by; the newer names the older in
// supersedes. Only a store writes either column: removing a memory leaves the links that name it,
// and a memory stays superseded until its own text is stored again.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/corpus_keeper/corpus_keeper.h"

namespace vesk::corpus_keeper {

constexpr double kSupersedeThreshold = 0.35;  // least Jaccard score of a superseded memory
constexpr size_t kMemoryTitleChars = 60;      // code points of the text in a mirror chunk's title
constexpr size_t kParamSlice = 500;           // bound parameters per statement, far below SQLite's

using Tags = std::vector<std::string>;

// 16 hex digits of SHA-256 over the text lower-cased with whitespace runs collapsed.
std::string memory_id(std::string_view text);
// "Memory: " and the first 60 code points of the text.
std::string memory_title(std::string_view text);
bool share_tag(const Tags& a, const Tags& b);
// |a & b| / |a | b|; 0 for two empty sets.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b);

// What a memory operation needs from the host. Called without the interpreter's lock held.
class MemoryHost {
 public:
  virtual ~MemoryHost() = default;
  virtual void lock_db() = 0;              // _db_lock.acquire()
  virtual void unlock_db() noexcept = 0;   // _db_lock.release()
  // _encode_tokens(_query_token_set(text))
  virtual std::string encoded_tokens(const std::string& text) = 0;
  // A stored tags text read as JSON; none unless it is an array of texts.
  virtual std::optional<Tags> parse_tags(const Value& json) = 0;
  // _find_superseded_memory(memory_id, tags, encoded_tokens)
  virtual std::optional<std::string> find_superseded(const std::string& id, const Tags& tags,
                                                     const std::string& tokens) = 0;
  virtual bool is_memory_chunk(const std::string& id) = 0;  // _is_memory_chunk(doc_id)
  virtual void add_to_index(const std::string& id, const std::string& text,
                            const std::string& title) = 0;  // _rt.add_to_index
  struct Hit {
    std::string doc_id;  // a hit whose id is not text is never a memory
    double score;
  };
  virtual std::vector<Hit> retrieve(const std::string& query, int64_t top_k) = 0;  // _rt.retrieve
  virtual void recount_chunks() = 0;  // _chunk_count = _count_chunks_db()
};

struct MemoryInput {
  std::string text;           // as passed in
  std::optional<Tags> tags;   // none or empty: untagged
  std::string tags_json;      // the tags as the host writes JSON ("[]" for none)
  Value session_id, source, expires_at;
};

struct RecallOptions {
  int64_t limit = 10;
  Tags tags;               // empty: no tag filter
  std::string session_id;  // empty: no session filter
  bool include_superseded = false;
};

struct RecalledMemory {
  std::string memory_id;
  // text, tags, session_id, source, created_at, updated_at, expires_at, supersedes, superseded_by,
  // recall_count (as read, before this recall)
  Row row;
  double score;  // the engine's score of the hit
};

class Memories {
 public:
  Memories(Store& store, MemoryHost& host) : store_(store), host_(host) {}

  std::string store(const MemoryInput& in);
  // The id of the memory a new one (id, tags, token-set text) supersedes, or none.
  std::optional<std::string> find_superseded(const std::string& id, const Tags& tags,
                                             const std::string& tokens);
  std::vector<RecalledMemory> recall(const std::string& query, const RecallOptions& options);
  // text, tags, session_id, source, created_at, updated_at, expires_at, supersedes, superseded_by,
  // recall_count, last_recalled
  std::optional<Row> get(const Value& memory_id);
  bool remove(const Value& memory_id);
  // memory_id, text, tags, session_id, source, created_at, superseded_by, recall_count; newest
  // first, at most limit rows read (negative: all), then the tag filter.
  std::vector<Row> list(const Value& session_id, const Tags& tags, int64_t limit);
  // Removes memories whose expiry sorts below now; returns how many.
  int64_t cleanup_expired(const std::string& now);
  bool is_memory_chunk(const Value& doc_id);

 private:
  // Deletes the memories and their mirror chunks; needs a write unit.
  void delete_rows(const std::vector<Value>& ids);
  template <class F>
  void locked(F&& body);  // _db_lock held for body

  Store& store_;
  MemoryHost& host_;
};

}  // namespace vesk::corpus_keeper
