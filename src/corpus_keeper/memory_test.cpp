// Tests of the store's agent memories, citations, authority and settings (memory.h,
// annotations.h, project_config.h) on a real SQLite file, with a fake host in place of the
// Python class: supersession, recall's bounds and counts, removal keeping links, sliced cleanup,
// the citation row rules, classification, the summary, and the sealed API key.
#include "src/corpus_keeper/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "src/corpus_keeper/annotations.h"
#include "src/corpus_keeper/project_config.h"
#include "src/corpus_keeper/test_support.h"

using namespace vesk::corpus_keeper;

namespace {

using test_support::TempDir;

// Tokens are the text's blank-separated words; tags JSON is ["a","b"] without blanks; the engine
// returns the ids it was given, in order, with descending scores.
class FakeMemoryHost final : public MemoryHost {
 public:
  // Set by the fixture once both objects exist. Through it, find_superseded and is_memory_chunk
  // run the real Memories code, so this host must not be used before the fixture wires it.
  Memories* memories = nullptr;
  // The scripted index. add_to_index appends each new id once, so retrieve() yields memories in
  // the order they were first stored. Tests may overwrite the list to choose the hits.
  std::vector<std::string> engine;  // ids retrieve() returns
  // lock_db and unlock_db only count calls, so a test can compare locks with unlocks to see that
  // each lock taken was released.
  int locks = 0, unlocks = 0, retrieves = 0;
  // -1 means recount_chunks has not run since a test last reset it.
  int64_t chunk_count = -1;
  Store* store = nullptr;

  void lock_db() override { ++locks; }
  void unlock_db() noexcept override { ++unlocks; }
  // Splits on whitespace, then sorts and drops duplicates, so the same words give the same token
  // text in any order or count. For example, "b a a" and "a b" encode alike.
  std::string encoded_tokens(const std::string& text) override {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return encode_tokens(words);
  }
  // Reads only the compact form tags_json writes. It strips the brackets, splits on commas and
  // drops each part's first and last character (its quotes). "[]" leaves an empty body and so
  // gives no tags.
  std::optional<Tags> parse_tags(const Value& json) override {
    const std::string* t = text_of(json);
    if (!t || t->size() < 2 || t->front() != '[' || t->back() != ']') return std::nullopt;
    Tags out;
    std::string body = t->substr(1, t->size() - 2);
    std::istringstream in(body);
    for (std::string part; std::getline(in, part, ',');)
      out.push_back(part.substr(1, part.size() - 2));
    return out;
  }
  std::optional<std::string> find_superseded(const std::string& id, const Tags& tags,
                                             const std::string& tokens) override {
    return memories->find_superseded(id, tags, tokens);
  }
  bool is_memory_chunk(const std::string& id) override { return memories->is_memory_chunk(id); }
  void add_to_index(const std::string& id, const std::string&, const std::string&) override {
    if (std::find(engine.begin(), engine.end(), id) == engine.end()) engine.push_back(id);
  }
  // Hands back at most top_k ids with scores 10, 9, 8 and so on, so the first id in engine ranks
  // highest. The query text is ignored.
  std::vector<Hit> retrieve(const std::string&, int64_t top_k) override {
    ++retrieves;
    std::vector<Hit> out;
    for (size_t i = 0; i < engine.size() && static_cast<int64_t>(i) < top_k; ++i)
      out.push_back({engine[i], 10.0 - static_cast<double>(i)});
    return out;
  }
  // Uses the store's real chunk count, so tests see whether mirror chunks were really deleted.
  void recount_chunks() override { chunk_count = store->count_chunks(); }
};

// Builds the host's JSON form with no blanks, e.g. {"a","b"} gives ["a","b"] and {} gives "[]".
// This matches what parse_tags reads back.
std::string tags_json(const Tags& tags) {
  std::string out = "[";
  for (const std::string& t : tags) out += (out.size() > 1 ? "," : "") + ("\"" + t + "\"");
  return out + "]";
}

// Members are built in declaration order: the directory before the database file in it, and store
// and host before memories, which keeps references to both.
struct MemoryFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<SqliteDatabase> db = std::make_shared<SqliteDatabase>(dir.file("corpus.db"));
  Store store{db};
  FakeMemoryHost host;
  Memories memories{store, host};
  // The schema must exist before any put. The host's pointers are set here because memories holds
  // the host before the host can point back at it.
  MemoryFixture() {
    store.create_schema();
    host.memories = &memories;
    host.store = &store;
  }
  // Stores a memory from source "agent" with a null session. Empty tags become no tags plus "[]",
  // which is the untagged form MemoryInput describes.
  std::string put(const std::string& text, const Tags& tags = {}, Value expires = {}) {
    MemoryInput in{text, tags.empty() ? std::nullopt : std::optional<Tags>(tags), tags_json(tags),
                   {}, std::string("agent"), std::move(expires)};
    return memories.store(in);
  }
  // Reads one column straight from SQLite, past Memories. The column name is pasted into the SQL,
  // so only the test's own constants go in.
  Value column(const std::string& id, const std::string& col) {
    return db->fetch_one("SELECT " + col + " FROM memories WHERE memory_id = ?", {id})->at(0);
  }
};

// words(0, 3) gives "w0 w1 w2 ". The trailing blank vanishes in the fake host's whitespace split.
std::string words(int from, int to, const std::string& prefix = "w") {
  std::string out;
  for (int i = from; i < to; ++i) out += prefix + std::to_string(i) + " ";
  return out;
}

}  // namespace

TEST(MemoryRules, IdsTitlesAndScores) {
  EXPECT_EQ(memory_id("Hello   WORLD"), memory_id(" hello\tworld\n"));
  EXPECT_EQ(memory_id("x").size(), 16u);
  EXPECT_EQ(memory_title(std::string(100, 'x')), "Memory: " + std::string(60, 'x'));
  EXPECT_EQ(memory_title("\xC3\xA9t\xC3\xA9"), "Memory: \xC3\xA9t\xC3\xA9");
  // {a,b} and {b,c} share one of three words.
  EXPECT_DOUBLE_EQ(jaccard({"a", "b"}, {"b", "c"}), 1.0 / 3.0);
  EXPECT_EQ(jaccard({}, {}), 0.0);
  EXPECT_TRUE(share_tag({"a", "b"}, {"b"}));
  EXPECT_FALSE(share_tag({"Work"}, {"work"}));
}

TEST_F(MemoryFixture, SupersedesAtTheBoundaryOnly) {
  struct Case {
    const char* name;
    std::string text;
    Tags tags;
    bool supersedes;
  };
  // Each case is scored against a = w0..w13 (14 words), tagged work and notes. Case 0.35: w0..w6
  // plus six new words is 13 words; they share 7 of 20, and 7/20 = 0.35 meets kSupersedeThreshold.
  // Case 0.30: 6 shared of 20 falls below it. Case untagged: the text equals a's, so it gets a's
  // id. Case other_tag: 14 shared of 15 still fails, because no tag is shared.
  const Case cases[] = {
      {"0.35", words(0, 7) + words(100, 106), {"work"}, true},
      {"0.30", words(0, 6) + words(100, 106), {"work"}, false},
      {"untagged", words(0, 14), {}, false},
      {"other_tag", words(0, 14) + "x", {"other"}, false},
  };
  for (const Case& c : cases) {
    // Clears the previous case's rows so a is stored afresh each round.
    memories.cleanup_expired("9999");
    db->execute("DELETE FROM memories");
    std::string a = put(words(0, 14), {"work", "notes"});
    std::string b = put(c.text, c.tags);
    EXPECT_EQ(column(a, "superseded_by") == Value(b), c.supersedes) << c.name;
    EXPECT_EQ(column(b, "supersedes") == Value(a), c.supersedes) << c.name;
  }
  // Every store released the database lock it took.
  EXPECT_EQ(host.locks, host.unlocks);
}

TEST_F(MemoryFixture, RecallBoundsCountsAndFilters) {
  std::string a = put("a one", {"t"});
  std::string b = put("b two", {"u"});
  std::string c = put("c three", {"t"});
  RecallOptions all;
  all.limit = 2;
  // The engine holds a, b, c with scores 10, 9, 8, so a limit of 2 returns the first two.
  std::vector<RecalledMemory> got = memories.recall("q", all);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].memory_id, a);
  EXPECT_EQ(got[1].memory_id, b);
  EXPECT_EQ(column(a, "recall_count"), Value(int64_t{1}));
  // Both hits of one recall carry the same last_recalled value.
  EXPECT_EQ(column(a, "last_recalled"), column(b, "last_recalled"));
  RecallOptions tagged;
  tagged.limit = 1;  // looks at the first two ids only: a is taken
  tagged.tags = {"t"};
  EXPECT_EQ(memories.recall("q", tagged)[0].memory_id, a);
  // Two b entries (tag u) fill the two ids a limit of 1 looks at, so c, though tagged t, is never
  // reached.
  host.engine = {b, b, c};
  EXPECT_TRUE(memories.recall("q", tagged).empty());  // c lies beyond twice the limit
  RecallOptions none;
  none.limit = 0;
  int before = host.retrieves;
  // A limit of 0 returns nothing without asking the engine, as the unchanged retrieve count shows.
  EXPECT_TRUE(memories.recall("q", none).empty());
  EXPECT_EQ(host.retrieves, before);
}

TEST_F(MemoryFixture, RemovalKeepsLinksAndRecountsChunks) {
  std::string a = put(words(0, 14), {"w"});
  // 13 of 15 words are shared and the tag w is shared, so b supersedes a. b expires at "2000",
  // which sorts below "2001".
  std::string b = put(words(0, 13) + "x", {"w"}, std::string("2000"));
  EXPECT_EQ(column(a, "superseded_by"), Value(b));
  EXPECT_EQ(memories.cleanup_expired("2001"), 1);
  EXPECT_EQ(column(a, "superseded_by"), Value(b));  // the newer one went; a stays superseded
  // Only a's mirror chunk is left after b's removal.
  EXPECT_EQ(host.chunk_count, 1);
  RecallOptions current, all;
  all.include_superseded = true;
  // a still names b in superseded_by, so only a recall that includes superseded memories finds it.
  EXPECT_TRUE(memories.recall("q", current).empty());
  ASSERT_EQ(memories.recall("q", all).size(), 1u);
  put(words(0, 14));  // its own text stored again: a fresh row, current again
  EXPECT_TRUE(is_null(column(a, "superseded_by")));
  std::string d = put(words(50, 64), {"v"});
  // e shares 13 of 15 words and tag v with d, so it supersedes d.
  std::string e = put(words(50, 63) + "z", {"v"});
  EXPECT_TRUE(memories.remove(d));
  EXPECT_EQ(column(e, "supersedes"), Value(d));  // the newer one still names the one it replaced
  EXPECT_FALSE(memories.remove(d));
  host.chunk_count = -1;
  EXPECT_EQ(memories.cleanup_expired("2001"), 0);
  EXPECT_EQ(host.chunk_count, -1);  // nothing removed: not recounted
}

// 1234 rows is more than twice kParamSlice, so the delete must run in three slices (500, 500,
// 234). Every expiry "1" sorts below "2". The rows are inserted directly, so they have no mirror
// chunks.
TEST_F(MemoryFixture, CleanupWorksInSlices) {
  std::vector<Params> rows;
  for (int i = 0; i < 1234; ++i) rows.push_back({std::to_string(i)});
  db->execute_many(
      "INSERT INTO memories (memory_id, text, created_at, updated_at, expires_at) "
      "VALUES (?, 'x', '1', '1', '1')",
      rows);
  db->commit();
  EXPECT_EQ(memories.cleanup_expired("2"), 1234);
  EXPECT_EQ(db->fetch_count("SELECT COUNT(*) FROM memories"), 0);
}

TEST_F(MemoryFixture, ListingLimitsBeforeTheTagFilter) {
  put("old", {"t"});
  put("mid");
  put("new");
  // The two newest rows, "new" and "mid", are read first and neither carries t. So the filter
  // empties the result, although "old" has the tag.
  EXPECT_TRUE(memories.list({}, {"t"}, 2).empty());
  EXPECT_EQ(memories.list({}, {"t"}, -1).size(), 1u);
  EXPECT_EQ(memories.list({}, {}, -1).size(), 3u);
}

// ---- citations and authority ----

TEST(CitationRows, FallbacksAndPresence) {
  // Builds a Field from a text; its third member is true only when the text is not empty.
  auto field = [](std::string v) { return Field{v, true, !v.empty()}; };
  int asked = 0;
  // Counts its calls and wraps its input, so the test can tell when the fallback ran and on what
  // value.
  auto shorter = [&](const Value& v) -> Value {
    ++asked;
    return "short(" + std::get<std::string>(v) + ")";
  };
  CitationRecord r;
  r.author = field("Smith, J");
  r.journal = field("");
  r.booktitle = field("Proc");
  Params row = citation_row(std::string("p"), r, shorter);
  EXPECT_EQ(row[2], Value(std::string("short(Smith, J)")));
  EXPECT_EQ(row[7], Value(std::string("Proc")));
  EXPECT_EQ(row[3], Value(std::string()));  // absent year
  r.author_short = field("Own");
  EXPECT_EQ(citation_row(std::string("p"), r, shorter)[2], Value(std::string("Own")));
  // The second row had its own author_short, so the fallback ran only for the first.
  EXPECT_EQ(asked, 1);
}

TEST(AuthorityRules, Classification) {
  // Near-misses sit beside hits to pin down where each rule stops matching. Examples are sowing
  // against SOW_v2, SOW/ against SOW/deeper/, and GoBy against Go-By.
  const std::map<std::string, std::string> cases = {
      {"contracts/SOW_v2.pdf", "project-sow"},   {"seeds/sowing.pdf", "general"},
      {"SOW/x.pdf", "project-sow"},              {"SOW/deeper/x.pdf", "general"},
      {"IFC_Set/A-101.pdf", "deliverable"},      {"Permits/fire.pdf", "general"},
      {"noncompliance.pdf", "project-permit"},   {"GoBy_Letter.docx", "general"},
      {"Go-By Letter.docx", "reference"},        {"QVT.4 Guidance.pdf", "reference"},
      {"notes.txt", "general"},
  };
  for (const auto& [path, category] : cases)
    EXPECT_EQ(classify_source(path).category, category) << path;
  // Path edges: a doubled slash, a file at the root and a trailing slash.
  EXPECT_EQ(folder_part("a//b"), "a");
  EXPECT_EQ(folder_part("/x"), "/");
  EXPECT_EQ(last_component("a/b/"), "");
}

struct AnnotationFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<SqliteDatabase> db = std::make_shared<SqliteDatabase>(dir.file("corpus.db"));
  Store store{db};
  int guarded_writes = 0;
  // Counts each guarded call and runs the body inline, so a test can see how many guarded writes
  // were asked for.
  Guarded guarded = [this](const std::function<void()>& body) {
    ++guarded_writes;
    body();
  };
  AnnotationFixture() { store.create_schema(); }
};

TEST_F(AnnotationFixture, AutomaticRunsNeverReplaceRows) {
  db->execute_many(
      "INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES (?, 't', 'x', 's', ?)",
      {{std::string("1"), std::string("c/SOW.pdf")}, {std::string("2"), std::string("x/a.txt")}});
  db->commit();
  // A manual authority and category for one file. The automatic runs below must leave it as it is.
  set_authority(store, guarded, {std::string("x/a.txt"), 2.0, std::string("vip")});
  auto counts = auto_classify_all(store, guarded);
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, int64_t>>{{"project-sow", 1},
                                                                   {"general", 1}}));
  EXPECT_EQ(authority(store, std::string("x/a.txt")), std::optional<Value>(2.0));
  int writes = guarded_writes;
  auto_classify_all(store, guarded);
  // A second automatic run finds no unclassified files.
  EXPECT_EQ(guarded_writes, writes);  // nothing new: no lock, no statement
  std::vector<SummaryEntry> summary = authority_summary(store);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0].category, "vip");
  // The example lists the file's last path component only.
  EXPECT_EQ(summary[1].examples, std::vector<std::string>{"SOW.pdf"});
}

// ---- the sealed API key ----

namespace {

// Stands in for AES-GCM: XOR with the key; the tag is the nonce and the key's first bytes.
class FakeAead final : public Aead {
 public:
  // Cycles the key over the plaintext by XOR and appends the nonce plus the key's first 8 bytes.
  // With another key or nonce, open finds a different tail and refuses.
  std::string seal(const std::string& key, const std::string& nonce, const std::string& plain,
                   const std::string& aad) override {
    EXPECT_EQ(aad, kKeyAad);
    std::string out = plain;
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= key[i % key.size()];
    return out + nonce + key.substr(0, 8);
  }
  // Checks the appended tail against this key and nonce, then undoes the XOR on the rest.
  std::optional<std::string> open(const std::string& key, const std::string& nonce,
                                  const std::string& sealed, const std::string&) override {
    std::string tag = nonce + key.substr(0, 8);
    if (sealed.size() < tag.size() || sealed.substr(sealed.size() - tag.size()) != tag)
      return std::nullopt;
    std::string out = sealed.substr(0, sealed.size() - tag.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= key[i % key.size()];
    return out;
  }
};

// Points the key's places at a temporary folder for a test, and back.
struct KeyPlaces {
  TempDir dir;
  // Points key_file_path into the temporary folder and clears the key variable, so config_secret
  // uses the key file there.
  KeyPlaces() {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::unsetenv(kKeyEnv);
  }
  // Unsets both variables rather than restoring any earlier values.
  ~KeyPlaces() {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv(kKeyEnv);
  }
};

}  // namespace

TEST(SealedKey, RoundTripAndKeyFile) {
  KeyPlaces places;
  FakeAead aead;
  // The sealed text is the key's JSON form, quotes included.
  std::string sealed = protect(aead, "\"sk-123\"");
  EXPECT_TRUE(is_protected(sealed));
  EXPECT_EQ(sealed.find("sk-123"), std::string::npos);
  EXPECT_NE(protect(aead, "\"sk-123\""), sealed);  // a fresh nonce each time
  EXPECT_EQ(unprotect(aead, sealed), "\"sk-123\"");
  struct stat st;
  // The first protect created the key file with mode 0600 and kSecretBytes bytes.
  ASSERT_EQ(::stat(key_file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ::setenv(kKeyEnv, "other secret", 1);
  // Once the variable is set, the secret becomes its SHA-256, not the file's bytes, so the old
  // seal no longer opens.
  EXPECT_EQ(unprotect(aead, sealed), std::nullopt);
  EXPECT_EQ(unprotect(aead, "plain"), std::nullopt);
  // The prefix is present, but two characters are not a multiple of four, so unbase64 rejects
  // them.
  EXPECT_EQ(unprotect(aead, std::string(kProtectedPrefix) + "!!"), std::nullopt);
}

TEST(SealedKey, Base64) {
  // Covers every padding length (0, 1 and 2 leftover bytes) and the NUL and 0xff byte values.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                  std::string("\0\xff", 2)})
    EXPECT_EQ(unbase64(base64(s)), s);
  EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
  // Five characters is not a multiple of four.
  EXPECT_EQ(unbase64("Zm9=v"), std::nullopt);
}
