// Tests of the corpus store's flows (keeper.h) on a real SQLite file and data directory, with a
// fake host in place of the Python class: the order of each sequence's steps, what a failing
// database, rebuild or save leaves behind, the load checks, the reconciliation at open, the start-up
// build and the full rebuild, and two stores (as two processes would) writing one directory.
#include "src/corpus_keeper/keeper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/dir_lock.h"
#include "core/section_file.h"
#include "src/corpus_keeper/test_support.h"

using namespace vesk::corpus_keeper;
namespace fs = std::filesystem;

namespace {

using test_support::FailingDatabase;
using test_support::read_file;
using test_support::TempDir;

// A corpus as the fake host hands it around.
struct FakeCorpus : HostObject {
  std::vector<std::string> ids;
};

// The host with its manifest in memory and sources.json in a line format of its own:
// "name\ttype\tpath\tchunks\tfiles\tingested_at\twatch" per entry, "name\tBAD" for an unusable one.
class FakeHost final : public KeeperHost {
 public:
  struct Entry {
    SourceEntry e;
    bool usable = true;
  };
  std::vector<std::pair<std::string, Entry>> map;
  Keeper* keeper = nullptr;
  Store* store = nullptr;
  std::vector<std::string> calls, lines;
  std::map<std::string, std::vector<std::string>> written;  // write_entries: path -> names
  int64_t chunk_count = 0;
  bool indexing = false, locked = false, probe = false, own_path = false;
  int64_t max = kMaxChunks;
  std::function<void(const std::string&)> on_call;  // may throw, to fail a step

  std::vector<std::string> source_names() override {
    std::vector<std::string> out;
    for (auto& [n, e] : map) out.push_back(n);
    return out;
  }
  size_t source_count() override { return map.size(); }
  bool has_source(const std::string& name) override { return find(name) != map.end(); }
  std::optional<std::string> source_problem(const std::string& name) override {
    if (find(name)->second.usable) return std::nullopt;
    return "unusable";
  }
  int64_t source_chunks(const std::string& name) override { return find(name)->second.e.chunks; }
  std::optional<bool> source_watch(const std::string& name) override {
    auto it = find(name);
    if (it == map.end()) return std::nullopt;
    return it->second.e.watch;
  }
  void put_source(const std::string& name, const SourceEntry& e) override {
    auto it = find(name);
    if (it != map.end())
      it->second = {e, true};
    else
      map.push_back({name, {e, true}});
  }
  void set_source_counts(const std::string& name, int64_t chunks, int64_t files) override {
    SourceEntry& e = find(name)->second.e;
    e.chunks = chunks;
    e.files = files;
  }
  void set_source_refreshed(const std::string& name, int64_t chunks, int64_t files,
                            const std::string& ingested_at) override {
    auto it = find(name);
    if (it == map.end()) return;
    it->second.e.chunks = chunks;
    it->second.e.files = files;
    it->second.e.ingested_at = ingested_at;
  }
  void drop_source(const std::string& name) override {
    auto it = find(name);
    if (it != map.end()) map.erase(it);
  }
  void clear_sources() override { map.clear(); }
  ManifestRead read_sources(const std::vector<std::string>& keep) override {
    std::vector<std::pair<std::string, Entry>> kept;
    for (const std::string& name : keep)
      if (auto it = find(name); it != map.end()) kept.push_back(*it);
    ManifestRead read = parse();
    if (read.state != ManifestRead::State::kLoaded) map.clear();
    for (auto& [name, entry] : kept)
      if (find(name) == map.end()) map.push_back({name, entry});
    return read;
  }
  ManifestRead parse() {
    std::ifstream in(keeper->manifest_path());
    if (!in) return {ManifestRead::State::kMissing, {}, {}};
    map.clear();
    ManifestRead read{ManifestRead::State::kLoaded, {}, {}};
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
      if (f.size() == 2) {
        map.push_back({f[0], {{}, false}});
      } else if (f.size() == 7) {
        map.push_back({f[0], {{f[1], f[2], std::stoll(f[3]), std::stoll(f[4]), f[5], f[6] == "1"}}});
      } else {
        return {ManifestRead::State::kUnparsable, "bad line", {}};
      }
      read.names.push_back(f[0]);
    }
    return read;
  }
  std::string sources_json() override {
    std::string out;
    for (auto& [n, x] : map) {
      const SourceEntry& e = x.e;
      out += n + "\t" + e.type + "\t" + e.path + "\t" + std::to_string(e.chunks) + "\t" +
             std::to_string(e.files) + "\t" + e.ingested_at + "\t" + (e.watch ? "1" : "0") + "\n";
    }
    return out;
  }
  void write_entries(const std::vector<std::string>& names, const std::string& path) override {
    written[path] = names;
  }

  void save_sources() override {
    step("save");
    keeper->save_manifest();
  }
  void rebuild_index() override {
    step("rebuild");
    keeper->rebuild();
  }
  void reset_index() override { step("reset"); }
  void mark_artifacts_stale() override { step("stale"); }
  void clear_artifacts() override { step("clear_artifacts"); }
  int64_t total_chunks() override { return chunk_count; }
  void set_chunk_count(int64_t n) override { chunk_count = n; }
  HostCorpus corpus() override {
    auto c = std::make_shared<FakeCorpus>();
    store->each_chunk([&](Row&& r) { c->ids.push_back(std::get<std::string>(r[0])); });
    return c;
  }
  size_t corpus_size(const HostCorpus& c) override { return ids(c).size(); }
  void start_background(const std::optional<HostCorpus>& c) override {
    step(c ? "start_background" : "start_background from the table");
    keeper->background_index(c);
  }
  int64_t max_chunks() override { return max; }
  void lock_index() override {
    EXPECT_FALSE(locked);
    locked = true;
  }
  void unlock_index() noexcept override { locked = false; }
  void set_indexing(bool on) override { indexing = on; }
  void index_corpus(const HostCorpus& c) override {
    step("index_corpus " + std::to_string(ids(c).size()));
    EXPECT_TRUE(locked && indexing);
  }
  bool own_lexical() override { return own_path; }
  bool has_probe() override { return probe; }
  std::pair<std::string, std::string> probe_build(const HostCorpus&) override {
    step("probe");
    return {"1,200", "7"};
  }
  bool probe_restores = false;  // as the package's own retrieval engine would
  std::optional<std::pair<std::string, std::string>> probe_restore(const std::string& file,
                                                                   const std::string& stamp) override {
    step("probe restore " + file + (stamp.empty() ? " unnamed" : ""));
    if (!probe_restores) return std::nullopt;
    return std::make_pair(std::string("1,200"), std::string("2"));
  }
  void build_expander() override { step("expander"); }
  std::optional<SourceEntry> source_entry(const std::string& name) override {
    auto it = find(name);
    if (it == map.end() || !it->second.usable) return std::nullopt;
    return it->second.e;
  }
  bool reads_suffix(const std::string& suffix) override {
    return suffix == ".txt" || suffix == ".md";
  }
  // The host's folder check, when set (else unchecked).
  std::function<FolderCheck(const std::string&, const std::string&)> folder_check;
  FolderCheck check_folder(const std::string& name, const std::string& path) override {
    if (!folder_check) return {};
    calls.push_back("check folder " + name);
    return folder_check(name, path);
  }
  // One row per file: its whole text; an empty file gives none; a file named "bad.*" cannot be
  // read (chunk_file raises), nor one in `unreadable` (the readers give it no text and the status
  // "read_error", as for a file without read permission). on_read runs before the read, so a test
  // may edit the file meanwhile.
  std::function<void(const std::string&)> on_read;
  int reads = 0;
  std::optional<std::vector<ChunkRow>> chunk_file(const std::string& path,
                                                  const std::string& name) override {
    ++reads;
    if (on_read) on_read(path);
    if (path.find("/bad.") != std::string::npos) return std::nullopt;
    std::string text = unreadable.count(path) ? "" : read_file(path);
    if (text.empty()) return std::vector<ChunkRow>{};
    ChunkRow r;
    r.doc_id = path + ":0";
    r.title = name;
    r.text = text;
    r.source_file = path_value(path);  // as the binding stores a path
    return std::vector<ChunkRow>{r};
  }
  std::set<std::string> unreadable;
  std::optional<ReadOutcome> read_outcome(const std::string& path) override {
    if (unreadable.count(path)) return ReadOutcome{false, "read_error"};
    return ReadOutcome{!read_file(path).empty(), "txt"};
  }
  // Every readable file of the folder through chunk_file, as a folder ingest would.
  int folder_reads = 0;
  std::vector<ChunkRow> chunk_folder(const std::string& root, const std::string& name) override {
    ++folder_reads;
    std::vector<ChunkRow> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string path = e.path().string();
      if (!reads_suffix(lower_suffix(e.path().filename().string()))) continue;
      if (std::optional<std::vector<ChunkRow>> rows = chunk_file(path, name))
        for (ChunkRow& r : *rows) {
          r.path = path;
          out.push_back(std::move(r));
        }
    }
    return out;
  }
  SourceChanges check_for_changes(const std::string& name) override {
    return keeper->check_for_changes(name);
  }
  RefreshResult refresh_source(const std::string& name) override {
    step("refresh " + name);
    return keeper->refresh_source(name);
  }
  void print(const std::string& line) override { lines.push_back(line); }
  std::optional<std::string> reportable(std::exception_ptr error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  using Map = std::vector<std::pair<std::string, Entry>>;
  Map::iterator find(const std::string& name) {
    return std::find_if(map.begin(), map.end(), [&](auto& p) { return p.first == name; });
  }
  static const std::vector<std::string>& ids(const HostCorpus& c) {
    return static_cast<const FakeCorpus&>(*c).ids;
  }
  void step(const std::string& what) {
    calls.push_back(what);
    if (on_call) on_call(what);
  }
};

std::vector<ChunkRow> rows(const std::string& prefix, int n, const std::string& file = "f.txt") {
  std::vector<ChunkRow> out;
  for (int i = 0; i < n; ++i)
    out.push_back({prefix + ":" + std::to_string(i), std::string("t"), std::string(prefix + " text"),
                   file, int64_t{1}, std::monostate{}});
  return out;
}

// One store on a data directory: real SQLite (through a Database that can be told to fail), fake
// host.
struct Side {
  Side(const std::string& dir)
      : real(std::make_shared<SqliteDatabase>(dir + "/corpus.db")),
        db(std::make_shared<FailingDatabase>(real)),
        store(std::make_shared<Store>(db)),
        keeper(store, host, dir) {
    store->create_schema();
    store->set_scan_path(dir + "/corpus.db");
    host.keeper = &keeper;
    host.store = store.get();
  }
  std::shared_ptr<SqliteDatabase> real;
  std::shared_ptr<FailingDatabase> db;
  std::shared_ptr<Store> store;
  FakeHost host;
  Keeper keeper;
};

struct KeeperFixture : ::testing::Test {
  TempDir dir;
  Side s{dir.path()};
  FakeHost& host = s.host;
  Keeper& keeper = s.keeper;

  std::string manifest() { return read_file(keeper.manifest_path()); }
  std::vector<std::string> names() { return host.source_names(); }
};

using Names = std::vector<std::string>;

}  // namespace

// ---- pure rules ----

TEST(EntryRules, Problems) {
  using K = FieldKind;
  const std::map<std::string, K> good = {{"type", K::kText},        {"path", K::kText},
                                         {"chunks", K::kInteger},   {"files", K::kInteger},
                                         {"ingested_at", K::kText}, {"watch", K::kBoolean}};
  struct Case {
    const char* name;
    bool object;
    std::map<std::string, K> changes;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"whole", true, {}, std::nullopt},
      {"no_watch", true, {{"watch", K::kMissing}}, std::nullopt},
      {"not_object", false, {}, "not a JSON object"},
      {"no_path", true, {{"path", K::kMissing}}, "no \"path\""},
      {"text_count", true, {{"chunks", K::kText}}, "\"chunks\" is not an integer"},
      {"boolean_files", true, {{"files", K::kBoolean}}, "\"files\" is not an integer"},
      {"watch_text", true, {{"watch", K::kText}}, "\"watch\" is not true or false"},
  };
  for (const Case& c : cases) {
    std::map<std::string, K> fields = good;
    for (auto& [k, v] : c.changes) fields[k] = v;
    auto kind = [&](std::string_view key) { return fields.at(std::string(key)); };
    EXPECT_EQ(entry_problem(c.object, kind), c.want) << c.name;
  }
}

TEST(EntryRules, FileCountsAndWeights) {
  EXPECT_EQ(count_files({}), 1);
  EXPECT_EQ(count_files({"", ""}), 1);
  EXPECT_EQ(count_files({"a", "a", "b", ""}), 2);
  int max_asked = 0;
  auto w = term_weights(
      true, [](const std::string& t) -> std::optional<double> {
        if (t == "known") return 0.5;
        return std::nullopt;
      },
      [&] { return ++max_asked, 3.0; });
  EXPECT_EQ(w("known"), 0.5);
  EXPECT_EQ(max_asked, 0);  // asked for only when a term needs it
  EXPECT_EQ(w("new"), 3.0);
  EXPECT_EQ(w("other"), 3.0);
  EXPECT_EQ(max_asked, 1);
  auto empty = term_weights(false, nullptr, nullptr);
  EXPECT_EQ(empty("any"), 1.0);
}

// ---- add, remove, remove all ----

TEST_F(KeeperFixture, AddRunsItsStepsInOrder) {
  AddResult r = keeper.add_chunks("docs", "directory", "/d", rows("d", 3, "/d/a.txt"),
                                  {"/d/a.txt", "/d/a.txt", "/d/b.txt"});
  EXPECT_EQ(r.chunks, 3);
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(host.calls, (Names{"rebuild", "index_corpus 3", "expander", "stale", "save"}));
  EXPECT_EQ(host.chunk_count, 3);
  ASSERT_EQ(names(), Names{"docs"});
  const SourceEntry& e = host.map[0].second.e;
  EXPECT_EQ(std::tie(e.type, e.path, e.chunks, e.files, e.watch),
            std::make_tuple(std::string("directory"), std::string("/d"), int64_t{3}, int64_t{2}, true));
  EXPECT_NE(manifest().find("docs\tdirectory"), std::string::npos);
  EXPECT_FALSE(host.locked || host.indexing);

  // Added again: the watch flag is kept, the place too.
  host.map[0].second.e.watch = false;
  keeper.add_chunks("other", "file", "/o", rows("o", 1), {});
  keeper.add_chunks("docs", "directory", "/d", rows("d", 1), {});
  EXPECT_EQ(names(), (Names{"docs", "other"}));
  EXPECT_FALSE(host.map[0].second.e.watch);
  EXPECT_EQ(host.chunk_count, 4);  // replaced rows are not counted twice
}

TEST_F(KeeperFixture, AddMovesIdsAnotherSourceHoldsAndRecountsThatSource) {
  keeper.add_chunks("docs", "directory", "/d", rows("d", 3, "/d/a.txt"), {"/d/a.txt"});
  keeper.add_chunks("web", "web", "/w", rows("w", 1), {});
  host.calls.clear();
  std::vector<ChunkRow> again = rows("d", 2, "/d/b.txt");
  std::vector<ChunkRow> web = rows("w", 1);
  again.insert(again.end(), web.begin(), web.end());
  AddResult r = keeper.add_chunks("copy", "directory", "/d", std::move(again), {"/d/b.txt"});
  EXPECT_EQ(r.chunks, 3);
  EXPECT_EQ(host.calls, (Names{"rebuild", "index_corpus 4", "expander", "stale", "save"}));
  EXPECT_EQ(names(), (Names{"docs", "web", "copy"}));
  // Each entry says what its rows now hold, in memory and in the file saved with the move.
  auto counts = [&](const std::string& name) {
    SourceEntry e = *host.source_entry(name);
    return std::make_pair(e.chunks, e.files);
  };
  EXPECT_EQ(counts("docs"), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(counts("web"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(counts("copy"), std::make_pair(int64_t{3}, int64_t{1}));
  EXPECT_NE(manifest().find("docs\tdirectory\t/d\t1\t1\t"), std::string::npos);
  EXPECT_NE(manifest().find("web\tweb\t/w\t0\t0\t"), std::string::npos);
  EXPECT_EQ(s.store->count_source(std::string("copy")), 3);
  EXPECT_EQ(host.chunk_count, 4);
  EXPECT_EQ(s.real->fetch_count("SELECT COUNT(*) FROM writes_in_progress"), 0);
}

TEST_F(KeeperFixture, OpenFinishesAWriteCutShortBeforeItsSave) {
  keeper.add_chunks("docs", "directory", "/d", rows("d", 3), {});
  keeper.add_chunks("notes", "file", "/n", rows("n", 2), {});
  keeper.add_chunks("old", "file", "/o", rows("o", 1), {});
  host.on_call = [](const std::string& step) {
    if (step == "save") throw std::runtime_error("disk full");
  };
  // Each write commits its rows and stops before its save, as a kill there would leave it.
  EXPECT_THROW(keeper.add_chunks("web", "web", "/w", rows("w", 2), {}), std::runtime_error);
  EXPECT_THROW(keeper.add_chunks("notes", "file", "/n2", rows("n", 1), {}), std::runtime_error);
  EXPECT_THROW(keeper.add_chunks("copy", "file", "/c", rows("d", 2), {}), std::runtime_error);
  EXPECT_THROW(keeper.remove_source("old"), std::runtime_error);

  Side next(dir.path());  // as the next process opens the directory
  next.keeper.open();
  auto entry = [&](const std::string& name) {
    std::optional<SourceEntry> e = next.host.source_entry(name);
    if (!e) return std::string("none");
    return e->type + " " + e->path + " " + std::to_string(e->chunks) + " " + std::to_string(e->files);
  };
  EXPECT_EQ(next.host.source_names(), (Names{"docs", "notes", "web", "copy"}));
  EXPECT_EQ(entry("docs"), "directory /d 1 1");
  EXPECT_EQ(entry("notes"), "file /n2 1 1");  // the re-add's own count, though two rows stay
  EXPECT_EQ(entry("web"), "web /w 2 1");
  EXPECT_EQ(entry("copy"), "file /c 2 1");
  EXPECT_EQ(entry("old"), "none");
  ASSERT_GE(next.host.lines.size(), 1u);
  EXPECT_EQ(next.host.lines[0],
            "  Warning: a write to corpus.db ended before sources.json was saved; entries brought "
            "up to date: web, notes, copy, docs, old");
  EXPECT_EQ(next.host.calls.at(0), "save");
  EXPECT_EQ(next.real->fetch_count("SELECT COUNT(*) FROM writes_in_progress"), 0);

  Side later(dir.path());  // finished: nothing left to do
  later.keeper.open();
  EXPECT_EQ(later.host.source_names(), next.host.source_names());
  EXPECT_EQ(std::count(later.host.calls.begin(), later.host.calls.end(), "save"), 0);
}

TEST_F(KeeperFixture, OpenOfANormalFlowChangesNothing) {
  keeper.add_chunks("docs", "file", "/d", rows("d", 3), {});
  keeper.add_chunks("docs", "file", "/d", rows("d", 1), {});  // the other rows stay
  const std::string saved = manifest();
  Side next(dir.path());
  next.keeper.open();
  EXPECT_EQ(next.host.source_chunks("docs"), 1);
  EXPECT_EQ(read_file(keeper.manifest_path()), saved);
  EXPECT_EQ(next.host.calls, (Names{"start_background", "index_corpus 3"}));  // no save
}

TEST_F(KeeperFixture, FailingDatabaseLeavesManifestCountAndIndexAlone) {
  s.db->fail_prefix = "INSERT OR REPLACE INTO chunks";
  EXPECT_THROW(keeper.add_chunks("a", "file", "/a", rows("a", 2), {}), DbError);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(host.chunk_count, 0);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(s.store->count_chunks(), 0);
}

TEST_F(KeeperFixture, FailingRebuildKeepsRowsAndEntryButSavesNothing) {
  host.on_call = [](const std::string& step) {
    if (step == "expander") throw std::runtime_error("expander broke");
  };
  EXPECT_THROW(keeper.add_chunks("a", "file", "/a", rows("a", 2), {}), std::runtime_error);
  EXPECT_EQ(s.store->count_chunks(), 2);
  EXPECT_EQ(names(), Names{"a"});
  EXPECT_EQ(host.calls, (Names{"rebuild", "index_corpus 2", "expander"}));  // no stale, no save
  EXPECT_FALSE(host.locked || host.indexing);
  EXPECT_FALSE(fs::exists(keeper.manifest_path()));
}

TEST_F(KeeperFixture, FailingSaveRaisesTheFileError) {
  fs::create_directories(keeper.manifest_path() + "/x");
  try {
    keeper.add_chunks("a", "file", "/a", rows("a", 1), {});
    FAIL() << "expected a file error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
    EXPECT_EQ(e.path(), keeper.manifest_path());
  }
  EXPECT_EQ(names(), Names{"a"});
  EXPECT_EQ(host.chunk_count, 1);
}

TEST_F(KeeperFixture, RemoveSourceAndRemoveAll) {
  keeper.add_chunks("a", "file", "/a", rows("a", 2), {});
  keeper.add_chunks("b", "file", "/b", rows("b", 1), {});
  host.calls.clear();
  RemoveResult none = keeper.remove_source("zz");
  EXPECT_EQ(std::tie(none.removed, none.chunks_removed), std::make_tuple(int64_t{0}, int64_t{0}));
  EXPECT_TRUE(host.calls.empty());
  RemoveResult a = keeper.remove_source("a");
  EXPECT_EQ(std::tie(a.removed, a.chunks_removed), std::make_tuple(int64_t{1}, int64_t{2}));
  EXPECT_EQ(host.calls, (Names{"stale", "rebuild", "index_corpus 1", "expander", "save"}));
  host.calls.clear();
  RemoveResult b = keeper.remove_source("b");  // the last chunk: a reset, no rebuild
  EXPECT_EQ(b.chunks_removed, 1);
  EXPECT_EQ(host.calls, (Names{"stale", "reset", "save"}));

  keeper.add_chunks("c", "file", "/c", rows("c", 2), {});
  host.calls.clear();
  RemoveResult all = keeper.remove_all();
  EXPECT_EQ(std::tie(all.removed, all.chunks_removed), std::make_tuple(int64_t{1}, int64_t{2}));
  EXPECT_EQ(host.calls, (Names{"clear_artifacts", "reset", "save"}));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(host.chunk_count, 0);
  EXPECT_EQ(manifest(), "");
}

TEST_F(KeeperFixture, AnAddWaitsWhileRemoveAllClearsRowsAndEntries) {
  keeper.add_chunks("old", "file", "/o", rows("o", 2), {});
  std::thread adder;
  std::atomic<bool> started{false};
  host.on_call = [&](const std::string& step) {
    if (step != "clear_artifacts" || started.exchange(true)) return;
    // An add started now must not land between the deletion of the rows and that of the entries.
    adder = std::thread([&] { keeper.add_chunks("new", "file", "/n", rows("n", 2), {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  keeper.remove_all();
  adder.join();
  EXPECT_EQ(names(), Names{"new"});
  EXPECT_EQ(s.store->count_chunks(), 2);
}

// ---- open: leftovers, load checks, reconciliation ----

TEST_F(KeeperFixture, OpenSetsAsideUnusableEntriesAndRemovesTemporaries) {
  std::ofstream(keeper.manifest_path()) << "good\tfile\t/g\t0\t1\tt\t0\nbad\tBAD\n";
  std::ofstream(dir.file(".sources.json.tmp-99-0")) << "half";
  std::ofstream(dir.file(".other.tmp-99-0")) << "not ours";
  keeper.open();
  EXPECT_EQ(names(), Names{"good"});
  EXPECT_EQ(host.written, (std::map<std::string, Names>{{keeper.manifest_path() + ".rejected", {"bad"}}}));
  EXPECT_EQ(host.lines, Names{"  Warning: sources.json entries that cannot be used were set aside in "
                              "sources.json.rejected: bad"});
  EXPECT_EQ(manifest(), "good\tfile\t/g\t0\t1\tt\t0\n");  // saved without it
  EXPECT_FALSE(fs::exists(dir.file(".sources.json.tmp-99-0")));
  EXPECT_TRUE(fs::exists(dir.file(".other.tmp-99-0")));
  EXPECT_EQ(host.calls, Names{"save"});  // no rows: no start-up build
}

TEST_F(KeeperFixture, OpenKeepsAnUnparsableManifestAside) {
  std::ofstream(keeper.manifest_path()) << "garbage";
  keeper.open();
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(host.lines, Names{"  Warning: sources.json could not be loaded (bad line); kept it as "
                              "sources.json.corrupt and started with an empty manifest"});
  EXPECT_TRUE(fs::exists(keeper.manifest_path() + ".corrupt"));
  EXPECT_FALSE(fs::exists(keeper.manifest_path()));
}

TEST_F(KeeperFixture, OpenLeavesRowsAndEntriesThatDisagreeAlone) {
  s.store->write_chunks(std::string("orphan"), rows("o", 3, "/o/a.txt"));
  s.store->write_chunks(std::string("agent_memory"), rows("m", 1, "memory"));
  s.store->write_chunks(std::string("kept"), rows("k", 1));
  const std::string file = "kept\tfile\t/k\t1\t1\tt\t0\n"
                           "ghost\tfile\t/g\t4\t1\tt\t0\n"
                           "empty\tfile\t/e\t0\t1\tt\t0\n";
  std::ofstream(keeper.manifest_path()) << file;
  keeper.open();
  EXPECT_EQ(names(), (Names{"kept", "ghost", "empty"}));
  EXPECT_EQ(host.calls, (Names{"start_background", "index_corpus 5"}));
  EXPECT_EQ(host.lines, (Names{"  Background indexing 5 chunks...",
                               "  Background indexing complete: 5 chunks in 0.0s"}));
  EXPECT_EQ(manifest(), file);
}

TEST_F(KeeperFixture, OpenOfAStoreFromBeforeTheMarksReconcilesEverythingOnce) {
  s.store->write_chunks(std::string("orphan"), rows("o", 3, "/o/a.txt"));
  s.store->write_chunks(std::string("kept"), rows("k", 2));
  std::ofstream(keeper.manifest_path()) << "kept\tfile\t/k\t1\t1\tt\t0\n"
                                        << "ghost\tfile\t/g\t4\t1\tt\t0\n"
                                        << "empty\tfile\t/e\t0\t1\tt\t0\n";
  s.real->execute("DROP TABLE writes_in_progress");  // as an earlier version left the database
  Side old(dir.path());
  old.keeper.open();
  EXPECT_EQ(old.host.source_names(), (Names{"kept", "empty", "orphan"}));
  const SourceEntry& o = old.host.map[2].second.e;
  EXPECT_EQ(std::tie(o.type, o.path, o.chunks, o.files, o.watch),
            std::make_tuple(std::string("unknown"), std::string("/o/a.txt"), int64_t{3}, int64_t{1},
                            false));
  EXPECT_EQ(old.host.source_chunks("kept"), 2);
  ASSERT_GE(old.host.lines.size(), 1u);
  EXPECT_EQ(old.host.lines[0],
            "  Warning: corpus.db and sources.json disagreed; added entries for chunks without one: "
            "orphan; dropped entries without chunks: ghost; recounted entries from their chunks: kept");
  EXPECT_EQ(old.host.calls.at(0), "save");

  old.keeper.add_chunks("kept", "file", "/k", rows("k", 1), {});
  Side next(dir.path());  // from now on only a write cut short is finished
  next.keeper.open();
  EXPECT_EQ(next.host.source_chunks("kept"), 1);
  EXPECT_EQ(std::count(next.host.calls.begin(), next.host.calls.end(), "save"), 0);
}

// A restore may bring back corpus.db or sources.json alone, from another installation: its mark makes
// the next opening reconcile every entry with the rows, once, whatever the marks of writes say.
TEST_F(KeeperFixture, OpenAfterARestoreReconcilesEverythingOnce) {
  s.store->write_chunks(std::string("theirs"), rows("t", 3, "/t/a.txt"));
  s.store->write_chunks(std::string("kept"), rows("k", 2));
  std::ofstream(keeper.manifest_path()) << "kept\tfile\t/k\t2\t3\tt\t0\n"  // counts rows, not files
                                        << "mine\tfile\t/m\t4\t1\tt\t0\n"
                                        << "empty\tfile\t/e\t0\t1\tt\t0\n";
  mark_restored(dir.path());
  Side next(dir.path());
  next.keeper.open();
  EXPECT_EQ(next.host.source_names(), (Names{"kept", "empty", "theirs"}));
  EXPECT_EQ(next.host.source_entry("kept")->files, 1);
  EXPECT_EQ(next.host.source_entry("theirs")->chunks, 3);
  ASSERT_GE(next.host.lines.size(), 1u);
  EXPECT_EQ(next.host.lines[0],
            "  Warning: corpus.db and sources.json disagreed; added entries for chunks without one: "
            "theirs; dropped entries without chunks: mine; recounted entries from their chunks: kept");
  EXPECT_EQ(next.host.calls.at(0), "save");
  EXPECT_FALSE(fs::exists(dir.file(kRestoreMarkName)));

  std::ofstream(keeper.manifest_path()) << "kept\tfile\t/k\t2\t3\tt\t0\n";
  Side after(dir.path());  // the mark is gone: rows and entries that disagree are left alone
  after.keeper.open();
  EXPECT_EQ(after.host.source_names(), Names{"kept"});
  EXPECT_EQ(std::count(after.host.calls.begin(), after.host.calls.end(), "save"), 0);
}

// ---- builds ----

TEST_F(KeeperFixture, StartUpBuildReportsFailuresAndAlwaysEnds) {
  s.store->write_chunks(std::string("a"), rows("a", 2));
  host.on_call = [](const std::string& step) {
    if (step.rfind("index_corpus", 0) == 0) throw std::runtime_error("disk on fire");
  };
  keeper.background_index(host.corpus());
  EXPECT_EQ(host.lines, (Names{"  Background indexing 2 chunks...",
                               "  Background indexing failed: disk on fire"}));
  EXPECT_FALSE(host.locked || host.indexing);
  host.on_call = [](const std::string&) { throw 7; };  // not for the thread to swallow
  EXPECT_THROW(keeper.background_index(host.corpus()), int);
  EXPECT_FALSE(host.locked || host.indexing);
}

TEST_F(KeeperFixture, RebuildWarnsBuildsTheProbeAndAlwaysTheExpander) {
  keeper.rebuild();  // empty: the engine is not called
  EXPECT_EQ(host.calls, Names{"expander"});
  s.store->write_chunks(std::string("a"), rows("a", 3));
  host.chunk_count = 3;
  host.max = 2;
  host.probe = true;
  host.calls.clear();
  keeper.rebuild();
  EXPECT_EQ(host.calls, (Names{"index_corpus 3", "probe", "expander"}));
  EXPECT_EQ(host.lines, (Names{"  WARNING: 3 chunks exceeds recommended max (2). Consider removing "
                               "sources or increasing RAM.",
                               "    RT BVH: 1,200 anchors, 7ms"}));
  // The engine's own path: straight from the table, no corpus handed around.
  host.probe = false;
  host.own_path = true;
  host.calls.clear();
  keeper.rebuild();
  EXPECT_EQ(host.calls, Names{"expander"});
  EXPECT_EQ(vesk::engine::Engine::instance().n_docs(), 3u);
}

TEST_F(KeeperFixture, SavedIndexStandsInForABuildWhileTheTableIsUnchanged) {
  auto& engine = vesk::engine::Engine::instance();
  host.own_path = true;
  s.store->write_chunks(std::string("a"), rows("a", 3));
  keeper.rebuild();  // built from the table, named and kept
  const std::optional<std::string> stamp = s.store->index_stamp();
  ASSERT_TRUE(stamp);
  EXPECT_EQ(engine.stamp(), *stamp);
  EXPECT_TRUE(fs::exists(keeper.lexical_path()));

  struct Case {
    const char* name;
    std::function<void()> between;  // what happens before the store opens again
    size_t rows;
    bool same_state;                // the table's state keeps its name (the file may stand in)
  };
  const Case cases[] = {
      {"unchanged", [] {}, 3, true},
      {"rows added by another connection",
       [&] {
         SqliteDatabase other(dir.file("corpus.db"));
         other.execute("INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
                       "VALUES ('b:0', '', 'another writer', 'b', 'b.txt')");
         other.commit();
       },
       4, false},
      {"a row's text changed", [&] { s.real->execute("UPDATE chunks SET text = 'new' WHERE doc_id = 'a:0'"); s.real->commit(); }, 4, false},
      {"only a file time changed", [&] { s.real->execute("UPDATE chunks SET file_mtime = 5"); s.real->commit(); }, 4, true},
      {"file torn", [&] { fs::resize_file(keeper.lexical_path(), 100); }, 4, true},  // built again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> before = s.store->index_stamp();
    c.between();
    engine.reset();
    host.lines.clear();
    host.chunk_count = s.store->count_chunks();  // as the constructor counts before it opens
    keeper.open();  // as a new process opens the store (the fake host runs its thread's body)
    EXPECT_EQ(engine.n_docs(), c.rows);
    ASSERT_GE(host.lines.size(), 2u);  // the start and end lines, whichever way it went
    EXPECT_EQ(host.lines[host.lines.size() - 2],
              "  Background indexing " + std::to_string(c.rows) + " chunks...");
    std::optional<std::string> now = s.store->index_stamp();
    ASSERT_TRUE(now);
    EXPECT_EQ(engine.stamp(), *now);
    EXPECT_EQ(now == before, c.same_state);
    EXPECT_EQ(vesk::section_file::read_stamp(keeper.lexical_path(), "VESKLEX", 1), *now);  // whole
  }
  // an index already the table's is not built again; an attached engine reads its anchors
  host.probe = true;
  host.probe_restores = true;
  host.calls.clear();
  host.lines.clear();
  keeper.rebuild();
  EXPECT_EQ(host.calls, (Names{"probe restore corpus.anchors", "expander"}));
  EXPECT_EQ(host.lines, Names{"    RT BVH: 1,200 anchors, 2ms"});
  host.probe_restores = false;  // not the package's own: built the general way
  host.calls.clear();
  keeper.rebuild();
  EXPECT_EQ(host.calls, (Names{"probe restore corpus.anchors", "probe", "expander"}));
  engine.reset();
}

TEST_F(KeeperFixture, AStateThatCannotBeNamedIsBuiltButNotKept) {
  host.own_path = true;
  s.store->write_chunks(std::string("a"), rows("a", 2));
  s.db->fail_prefix = "DELETE FROM index_stamp";  // a database that refuses the name
  keeper.rebuild();
  EXPECT_EQ(vesk::engine::Engine::instance().n_docs(), 2u);
  EXPECT_EQ(vesk::engine::Engine::instance().stamp(), "");
  EXPECT_FALSE(fs::exists(keeper.lexical_path()));
  EXPECT_EQ(dir.names(), (Names{"corpus.db", "corpus.db-shm", "corpus.db-wal"}));
  vesk::engine::Engine::instance().reset();
}

// ---- batched adds ----

// What a caller can see of the engine: its rows and a few rankings.
std::vector<std::string> engine_reading() {
  auto& e = vesk::engine::Engine::instance();
  std::vector<std::string> out = e.doc_column(vesk::engine::Engine::Column::kDocId);
  for (const char* q : {"a text", "b", "c text"})
    for (const auto& h : e.retrieve(q, 20)) out.push_back(h.doc_id + "=" + std::to_string(h.score));
  return out;
}

TEST_F(KeeperFixture, BatchedAddIndexesAsItGoesOrLeavesItToTheRebuild) {
  auto& engine = vesk::engine::Engine::instance();
  host.own_path = true;
  keeper.add_chunks("a", "file", "/a", rows("a", 3), {});  // rows before the batches
  struct Case {
    const char* name;
    std::function<void()> between;  // after the first batch
    std::vector<ChunkRow> second;
    bool as_it_went;                // the batches' index stood for the rebuild
  };
  const Case cases[] = {
      {"new rows", [] {}, rows("c", 2, "g.txt"), true},
      {"rows replaced", [] {}, rows("b", 2, "g.txt"), false},  // its own first batch's
      {"another writer between batches",
       [&] {
         SqliteDatabase other(dir.file("corpus.db"));
         other.execute("INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
                       "VALUES ('x:0', '', 'other text', 'x', 'x.txt')");
         other.commit();
       },
       rows("c", 2, "g.txt"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keeper.remove_source("b");
    keeper.rebuild();
    ASSERT_EQ(engine.stamp(), s.store->committed_stamp().value_or("none"));
    host.calls.clear();
    BatchAdd add(keeper, "b", "file", "/b");
    std::vector<ChunkRow> first = rows("b", 4, "f.txt"), second = c.second;
    add.add(first, {"f.txt"});
    c.between();  // before or after the first batch is written: either way not the batches' state
    add.add(second, {"g.txt"});
    AddResult r = add.close();
    EXPECT_EQ(keeper.last_lexical_build(),
              c.as_it_went ? Keeper::LexicalBuild::kBatches : Keeper::LexicalBuild::kTable);
    EXPECT_EQ(std::tie(r.chunks, r.files), std::make_tuple(int64_t{6}, int64_t{2}));
    EXPECT_EQ(host.calls, (Names{"rebuild", "expander", "stale", "save"}));
    EXPECT_EQ(host.source_chunks("b"), 6);
    const std::optional<std::string> stamp = s.store->committed_stamp();
    ASSERT_TRUE(stamp);
    EXPECT_EQ(engine.stamp(), *stamp);
    // the same as a build from the table
    const std::vector<std::string> got = engine_reading();
    engine.reset();
    fs::remove(keeper.lexical_path());
    keeper.rebuild();
    EXPECT_EQ(engine_reading(), got);
    SqliteDatabase(dir.file("corpus.db")).execute("DELETE FROM chunks WHERE source_name = 'x'");
  }
  engine.reset();
}

TEST_F(KeeperFixture, BatchedAddHoldsTheTurnUntilClosedOrDropped) {
  host.own_path = true;
  {
    BatchAdd add(keeper, "b", "file", "/b");
    std::vector<ChunkRow> batch = rows("b", 2);
    add.add(batch, {});
    // this thread holds the store's turn: another write from it would wait for ever
    EXPECT_THROW(keeper.add_chunks("c", "file", "/c", rows("c", 1), {}), std::logic_error);
    std::atomic<bool> done{false};
    std::thread other([&] {
      keeper.add_chunks("d", "file", "/d", rows("d", 1), {});
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);  // waits for the batched add
    add.close();
    other.join();
    EXPECT_TRUE(done);
    EXPECT_THROW(add.close(), std::logic_error);
  }
  {
    BatchAdd dropped(keeper, "e", "file", "/e");
    std::vector<ChunkRow> batch = rows("e", 1);
    dropped.add(batch, {});
  }  // never closed: the turn comes back, the row stays without an entry
  keeper.add_chunks("f", "file", "/f", rows("f", 1), {});
  EXPECT_EQ(names(), (Names{"b", "d", "f"}));
  EXPECT_EQ(s.store->count_source(std::string("e")), 1);
  vesk::engine::Engine::instance().reset();
}

TEST_F(KeeperFixture, ABatchedAddFailedFromItsFirstBatchLeavesNothing) {
  keeper.add_chunks("docs", "directory", "/d", rows("d", 3), {});
  const std::string saved = manifest();
  host.calls.clear();
  for (bool own : {false, true})
    for (bool error_pending : {false, true}) {
      // own: written on the store's writer thread, whose failure comes at a later call or at close
      host.own_path = own;
      {
        BatchAdd add(keeper, "copy", "directory", "/d");
        for (int i = 0; i < 2; ++i) {
          std::vector<ChunkRow> batch = rows("c", 2);
          batch[1].text = std::monostate{};  // NOT NULL: the database refuses the batch
          try {
            add.add(batch, {});
          } catch (const DbError&) {
          }
        }
        if (error_pending)  // as a context's exit with an error on its way out
          EXPECT_EQ(add.close_during_error(), std::nullopt) << own;
        else
          EXPECT_THROW(add.close(), DbError) << own;
        EXPECT_THROW(add.close(), std::logic_error);
      }
      EXPECT_EQ(names(), Names{"docs"});
      EXPECT_EQ(manifest(), saved);
      EXPECT_EQ(host.chunk_count, 3);
      EXPECT_EQ(host.calls, Names{});  // no rebuild, stale marks or save
      EXPECT_EQ(s.store->count_source(std::string("copy")), 0);
      EXPECT_EQ(s.real->fetch_count("SELECT COUNT(*) FROM writes_in_progress"), 0);
    }
  vesk::engine::Engine::instance().reset();
}

TEST_F(KeeperFixture, ABatchedAddMovesIdsAnotherSourceHolds) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own);
    host.own_path = own;
    keeper.add_chunks("docs", "directory", "/d", rows("d", 4), {"f.txt"});
    {
      BatchAdd add(keeper, "copy", "directory", "/d");
      std::vector<ChunkRow> first = rows("c", 2), second = rows("d", 3);
      add.add(first, {"c.txt"});
      add.add(second, {"f.txt"});
      AddResult r = add.close();
      EXPECT_EQ(r.chunks, 5);
    }
    EXPECT_EQ(host.source_chunks("docs"), 1);
    EXPECT_EQ(host.source_chunks("copy"), 5);
    EXPECT_NE(manifest().find("docs\tdirectory\t/d\t1\t1\t"), std::string::npos);
    EXPECT_EQ(s.store->count_source(std::string("copy")), 5);
    EXPECT_EQ(host.chunk_count, 6);
    EXPECT_EQ(s.real->fetch_count("SELECT COUNT(*) FROM writes_in_progress"), 0);
    keeper.remove_all();
  }
  vesk::engine::Engine::instance().reset();
}

TEST_F(KeeperFixture, ALargeBatchedAddFoldsItsLogAsItGoes) {
  // 128 MB of rows: the log is folded into the database on the way, so the add never needs its
  // whole size twice on disk, and close() has no large copy left to make.
  host.own_path = true;
  const std::string wal = dir.file("corpus.db-wal");
  const std::string text(8000, 'w');
  uintmax_t largest = 0;
  {
    BatchAdd add(keeper, "big", "file", "/big");
    for (int b = 0; b < 32; ++b) {
      std::vector<ChunkRow> batch;
      for (int i = 0; i < 500; ++i)
        batch.push_back({"big:" + std::to_string(b * 500 + i), std::string("t"), text,
                         std::string("f.txt"), int64_t{1}, std::monostate{}});
      add.add(batch, {"f.txt"});
      std::error_code ec;
      const uintmax_t now = fs::file_size(wal, ec);
      if (!ec) largest = std::max(largest, now);
    }
    AddResult r = add.close();
    EXPECT_EQ(r.chunks, 16000);
  }
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, uintmax_t{80} << 20);
  // Folded at the end: what follows is the entry's own bookkeeping (its mark written and cleared
  // around the save), a few pages.
  EXPECT_LE(fs::file_size(wal), uintmax_t{64} << 10);
  EXPECT_EQ(s.store->count_source(std::string("big")), 16000);
  vesk::engine::Engine::instance().reset();
}

// ---- two writers on one directory ----

TEST_F(KeeperFixture, TwoStoresOnOneDirectoryEachStartFromTheOthersSave) {
  Side other(dir.path());
  keeper.open();
  other.keeper.open();
  keeper.add_chunks("a", "file", "/a", rows("a", 1), {});
  other.keeper.add_chunks("b", "file", "/b", rows("b", 1), {});  // rereads, then adds
  EXPECT_EQ(other.host.source_names(), (Names{"a", "b"}));
  keeper.remove_source("b");  // this one rereads too: it knows b
  EXPECT_EQ(names(), Names{"a"});
  EXPECT_EQ(manifest().substr(0, 2), "a\t");
  EXPECT_EQ(s.store->count_chunks(), 1);
}

TEST_F(KeeperFixture, AStoreTakesUpWhatAnotherSavedAndKeepsItsOwn) {
  Side other(dir.path());
  keeper.open();
  other.keeper.open();
  other.keeper.add_chunks("b", "file", "/b", rows("b", 1), {});
  EXPECT_TRUE(keeper.reload_manifest(false));
  EXPECT_EQ(names(), Names{"b"});
  // An entry this store never saved (put by hand; a save that failed) stays through every reread,
  // while an entry another store removed goes.
  host.map.push_back({"mine", {{"file", "/m", 1, 1, "t", false}, true}});
  other.keeper.add_chunks("c", "file", "/c", rows("c", 1), {});
  other.keeper.remove_source("b");
  EXPECT_TRUE(keeper.reload_manifest(true));
  EXPECT_EQ(names(), (Names{"c", "mine"}));
  {
    // Another writer's turn (a whole ingest): the listing does not wait for it.
    BatchAdd open(other.keeper, "d", "directory", "/d");
    EXPECT_FALSE(keeper.reload_manifest(false));
    EXPECT_EQ(names(), (Names{"c", "mine"}));
    open.close();
  }
  {
    BatchAdd mine(keeper, "e", "directory", "/e");  // this thread's own write holds the turn
    EXPECT_FALSE(keeper.reload_manifest(false));
    EXPECT_FALSE(keeper.reload_manifest(true));  // rather than wait for itself
    mine.close();
  }
  EXPECT_TRUE(keeper.reload_manifest(false));
  EXPECT_EQ(names(), (Names{"c", "d", "mine", "e"}));  // the file's entries first, then its own
  keeper.remove_source("mine");  // saved now: gone for the other store too
  EXPECT_TRUE(other.keeper.reload_manifest(false));
  EXPECT_EQ(other.host.source_names(), (Names{"c", "d", "e"}));
  other.keeper.add_chunks("f", "file", "/f", rows("f", 1), {});
  {
    // A restore copying the files holds the directory: the listing answers with what it has.
    std::optional<vesk::dir_lock::Hold> restore =
        vesk::dir_lock::exclusive(dir.path(), std::chrono::milliseconds(0));
    ASSERT_TRUE(restore && restore->held());
    EXPECT_FALSE(keeper.reload_manifest(false));
    EXPECT_EQ(names(), (Names{"c", "d", "e"}));
  }
  EXPECT_TRUE(keeper.reload_manifest(false));
  EXPECT_EQ(names(), (Names{"c", "d", "e", "f"}));
}

TEST_F(KeeperFixture, CatchUpTakesUpWhatAnotherStoreWroteOnceAndWaitsForNothing) {
  auto& engine = vesk::engine::Engine::instance();
  Side other(dir.path());
  host.own_path = other.host.own_path = true;
  keeper.open();
  other.keeper.open();
  keeper.add_chunks("a", "file", "/a", rows("a", 2), {});
  EXPECT_TRUE(keeper.catch_up());  // nothing written by another
  host.calls.clear();
  EXPECT_TRUE(keeper.catch_up());
  EXPECT_EQ(host.calls, Names{});

  struct Case {
    const char* name;
    std::function<void()> write;  // by the other store, as another process would
    Names calls;                  // this store's steps at its catch_up
    size_t rows;
    Names names;
  };
  const Case cases[] = {
      {"an add", [&] { other.keeper.add_chunks("b", "file", "/b", rows("b", 3), {}); }, {"rebuild", "expander"}, 5,
       {"a", "b"}},
      {"a removal", [&] { other.keeper.remove_source("a"); }, {"rebuild", "expander"}, 3, {"b"}},
      {"a setting, no row",
       [&] { other.store->write([&] { other.real->execute("INSERT INTO project_config VALUES ('k', 'v')"); }); },
       {}, 3, {"b"}},
      {"the last removal", [&] { other.keeper.remove_source("b"); }, {"reset"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    engine.reset();  // the other's rebuild is of its own process's index, not this one's
    if (c.calls.empty()) keeper.rebuild();  // this one's index as it was
    host.calls.clear();
    EXPECT_TRUE(keeper.catch_up());
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(host.chunk_count, static_cast<int64_t>(c.rows));
    if (c.rows) EXPECT_EQ(engine.n_docs(), c.rows);
    EXPECT_EQ(names(), c.names);
    host.calls.clear();
    EXPECT_TRUE(keeper.catch_up());  // nothing more: nothing done
    EXPECT_EQ(host.calls, Names{});
  }
  {
    // another writer's turn (a whole ingest): nothing is taken up until it ends
    BatchAdd open(other.keeper, "d", "directory", "/d");
    std::vector<ChunkRow> batch = rows("d", 2);
    open.add(batch, {});
    host.calls.clear();
    EXPECT_FALSE(keeper.catch_up());
    EXPECT_EQ(host.calls, Names{});
    EXPECT_EQ(host.chunk_count, 0);
    open.close();
  }
  engine.reset();
  EXPECT_TRUE(keeper.catch_up());
  EXPECT_EQ(host.chunk_count, 2);
  EXPECT_EQ(engine.n_docs(), 2u);
  EXPECT_EQ(names(), Names{"d"});
  engine.reset();
}

// ---- change detection, refresh and the watcher ----

namespace {

constexpr double kBase = 1700000000.0;

void put_file(const std::string& path, const std::string& text, double when = kBase) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(when);
  t[0].tv_nsec = t[1].tv_nsec = static_cast<long>((when - static_cast<double>(t[0].tv_sec)) * 1e9);
  ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

struct FolderFixture : KeeperFixture {
  std::string root = dir.file("docs");
  FolderFixture() {
    put_file(root + "/a.txt", "alpha");
    put_file(root + "/b.md", "beta");
    host.map.push_back({"docs", {{"directory", root, 0, 0, "", true}, true}});
    keeper.save_manifest();
    keeper.refresh_source("docs");
    host.calls.clear();
  }
  std::optional<double> stored_time(const std::string& file) {
    std::optional<Row> r = s.real->fetch_one(
        "SELECT file_mtime FROM chunks WHERE source_file = ?", {root + "/" + file});
    if (!r || !std::holds_alternative<double>((*r)[0])) return std::nullopt;
    return std::get<double>((*r)[0]);
  }
};

using Paths = std::vector<std::string>;

}  // namespace

TEST_F(FolderFixture, FirstRefreshStoresEveryFileWithItsTime) {
  EXPECT_EQ(stored_time("a.txt"), kBase);
  EXPECT_EQ(stored_time("b.md"), kBase);
  SourceChanges none = keeper.check_for_changes("docs");
  EXPECT_TRUE(none.empty());
  RefreshResult r = keeper.refresh_source("docs");
  EXPECT_EQ(r.new_files + r.changed_files + r.deleted_files + r.chunks_added, 0);
  EXPECT_EQ(host.calls, Names{});  // nothing changed: no save, rebuild or stale marks
}

TEST_F(FolderFixture, ReportsAndRefreshesInOrder) {
  put_file(root + "/c.txt", "gamma");
  put_file(root + "/a.txt", "alpha two", kBase + 0.6);
  fs::remove(root + "/b.md");
  SourceChanges c = keeper.check_for_changes("docs");
  EXPECT_EQ(c.added, Paths{root + "/c.txt"});
  EXPECT_EQ(c.changed, Paths{root + "/a.txt"});
  EXPECT_EQ(c.deleted, Paths{root + "/b.md"});
  RefreshResult r = keeper.refresh_source("docs");
  EXPECT_EQ((std::vector<int64_t>{r.new_files, r.changed_files, r.deleted_files, r.chunks_added,
                                  r.chunks_removed}),
            (std::vector<int64_t>{1, 1, 1, 2, 2}));
  EXPECT_EQ(host.calls, (Names{"save", "rebuild", "index_corpus 2", "expander", "stale"}));
  EXPECT_EQ(host.chunk_count, 2);
  EXPECT_EQ(host.map[0].second.e.chunks, 2);
}

TEST_F(FolderFixture, ACheckWritesNothingAndTheNextWritingRefreshTakesTheBaseline) {
  s.real->execute("UPDATE chunks SET file_mtime = NULL");
  s.real->execute("DELETE FROM file_stamps");
  s.real->commit();
  s.db->writes = 0;
  EXPECT_TRUE(keeper.check_for_changes("docs").empty());
  put_file(root + "/a.txt", "alpha", kBase + 2);  // a file without a time is never changed
  EXPECT_TRUE(keeper.check_for_changes("docs").empty());
  EXPECT_EQ(s.db->writes, 0);
  EXPECT_EQ(stored_time("a.txt"), std::nullopt);

  put_file(root + "/c.txt", "gamma");  // the next refresh writes anyway
  EXPECT_EQ(keeper.refresh_source("docs").chunks_added, 1);
  EXPECT_EQ(stored_time("a.txt"), kBase + 2);
  EXPECT_EQ(stored_time("b.md"), kBase);
  put_file(root + "/b.md", "beta", kBase + 0.1);
  EXPECT_EQ(keeper.check_for_changes("docs").changed, Paths{root + "/b.md"});
}

TEST_F(FolderFixture, EditDuringReadIsReadAgain) {
  put_file(root + "/a.txt", "alpha", kBase + 3);
  int edits = 0;
  host.on_read = [&](const std::string& path) {
    // The file changes while its first read runs.
    if (path == root + "/a.txt" && edits++ == 0) put_file(path, "alpha edited", kBase + 7);
  };
  host.reads = 0;
  keeper.refresh_source("docs");
  EXPECT_EQ(host.reads, 2);
  EXPECT_EQ(stored_time("a.txt"), kBase + 7);
  std::optional<Row> text = s.real->fetch_one("SELECT text FROM chunks WHERE source_file = ?",
                                              {root + "/a.txt"});
  EXPECT_EQ(std::get<std::string>((*text)[0]), "alpha edited");
}

TEST_F(FolderFixture, FilesWithoutChunksAreRememberedUntilTheyChangeFailedReadsAreNot) {
  put_file(root + "/empty.txt", "");
  put_file(root + "/bad.txt", "unreadable");
  RefreshResult first = keeper.refresh_source("docs");
  EXPECT_EQ(first.new_files, 2);
  EXPECT_EQ(first.chunks_added, 0);
  // The read that failed is tried again at the next check; the empty file is not.
  EXPECT_EQ(keeper.check_for_changes("docs").added, Paths{root + "/bad.txt"});
  fs::remove(root + "/bad.txt");
  host.calls.clear();
  EXPECT_TRUE(keeper.check_for_changes("docs").empty());
  keeper.refresh_source("docs");
  EXPECT_EQ(host.calls, Names{});
  put_file(root + "/empty.txt", "now text", kBase + 1);
  EXPECT_EQ(keeper.check_for_changes("docs").added, Paths{root + "/empty.txt"});
  EXPECT_EQ(keeper.refresh_source("docs").chunks_added, 1);
  put_file(root + "/blank.md", "");
  keeper.refresh_source("docs");
  fs::remove(root + "/blank.md");  // remembered, then gone: no deletion to report
  EXPECT_TRUE(keeper.check_for_changes("docs").empty());
}

TEST_F(FolderFixture, AFailedReadIsTriedAgainUntilItSucceedsAndCostsNoRows) {
  // The readers' failure comes back as no text with an error status; the file's stamp does not
  // move when it becomes readable again (a permission restored).
  const std::string a = root + "/a.txt", c = root + "/c.txt";
  put_file(c, "gamma");
  put_file(a, "alpha two", kBase + 5);
  host.unreadable = {a, c};
  host.calls.clear();
  for (int poll = 0; poll < 2; ++poll) {
    RefreshResult r = keeper.refresh_source("docs");
    EXPECT_EQ((std::vector<int64_t>{r.new_files, r.changed_files, r.chunks_added, r.chunks_removed}),
              (std::vector<int64_t>{1, 1, 0, 0}));
    SourceChanges again = keeper.check_for_changes("docs");
    EXPECT_EQ(again.added, Paths{c});
    EXPECT_EQ(again.changed, Paths{a});
  }
  EXPECT_EQ(host.calls, Names{});  // nothing changed: the cached answers stay fresh
  std::optional<Row> kept =
      s.real->fetch_one("SELECT text FROM chunks WHERE source_file = ?", {a});
  EXPECT_EQ(std::get<std::string>((*kept)[0]), "alpha");
  EXPECT_EQ(stored_time("a.txt"), kBase);

  host.unreadable.clear();
  RefreshResult r = keeper.refresh_source("docs");
  EXPECT_EQ((std::vector<int64_t>{r.chunks_added, r.chunks_removed}), (std::vector<int64_t>{2, 1}));
  EXPECT_TRUE(keeper.check_for_changes("docs").empty());
  std::optional<Row> now = s.real->fetch_one("SELECT text FROM chunks WHERE source_file = ?", {a});
  EXPECT_EQ(std::get<std::string>((*now)[0]), "alpha two");
}

TEST_F(FolderFixture, AnyEditOfAStampedFileIsSeen) {
  struct Case {
    const char* name;
    std::string text;
    double when;
  };
  const Case cases[] = {
      {"a tenth of a second", "alpha", kBase + 0.1},
      {"a microsecond", "alpha", kBase + 1e-6},
      {"same time, other size", "alpha!", kBase},
  };
  for (const Case& c : cases) {
    put_file(root + "/a.txt", "alpha", kBase);
    keeper.refresh_source("docs");
    ASSERT_TRUE(keeper.check_for_changes("docs").empty()) << c.name;
    put_file(root + "/a.txt", c.text, c.when);
    EXPECT_EQ(keeper.check_for_changes("docs").changed, Paths{root + "/a.txt"}) << c.name;
  }
}

TEST_F(FolderFixture, AFileAnotherSourceHoldsIsNewAndItsRowsMoveWithThatSourceRecounted) {
  put_file(root + "/held.txt", "held");
  keeper.add_chunks("other", "file", root + "/held.txt", *host.chunk_file(root + "/held.txt", "o"),
                    {root + "/held.txt"});
  host.calls.clear();
  EXPECT_EQ(keeper.check_for_changes("docs").added, Paths{root + "/held.txt"});
  EXPECT_EQ(keeper.refresh_source("docs").chunks_added, 1);
  EXPECT_EQ(s.store->count_source(std::string("other")), 0);
  EXPECT_EQ(host.source_chunks("other"), 0);
  EXPECT_EQ(host.source_chunks("docs"), 3);
  EXPECT_NE(manifest().find("other\tfile\t" + root + "/held.txt\t0\t0\t"), std::string::npos);
  EXPECT_TRUE(keeper.check_for_changes("docs").empty());
}

TEST_F(FolderFixture, WriteSequencesWaitForARestoreAndKeepItOut) {
  using namespace std::chrono_literals;
  auto restore_gets_in = [&] {
    std::optional<vesk::dir_lock::Hold> h = vesk::dir_lock::exclusive(dir.path(), 0ms);
    return h && h->held();
  };
  std::vector<std::string> let_in;  // host steps during which a restore could have begun
  host.on_call = [&](const std::string& step) {
    if (restore_gets_in()) let_in.push_back(step);
  };
  struct Flow {
    const char* name;
    std::function<void()> run;
  };
  const Flow flows[] = {
      {"add", [&] { keeper.add_chunks("n", "file", "/n", rows("n", 2), {}); }},
      {"refresh",
       [&] {
         put_file(root + "/c.txt", "gamma");
         keeper.refresh_source("docs");
       }},
      {"batched add",
       [&] {
         BatchAdd add(keeper, "b", "file", "/b");
         std::vector<ChunkRow> batch = rows("b", 2);
         add.add(batch, {});
         if (restore_gets_in()) let_in.push_back("between batches");
         add.close();
       }},
      {"save", [&] { keeper.save_manifest(); }},
      {"remove", [&] { keeper.remove_source("n"); }},
      {"remove all", [&] { keeper.remove_all(); }},
  };
  for (const Flow& f : flows) {
    std::optional<vesk::dir_lock::Hold> restore = vesk::dir_lock::exclusive(dir.path(), 0ms);
    ASSERT_TRUE(restore && restore->held());
    std::atomic<bool> done{false};
    std::thread writer([&] {
      f.run();
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done) << f.name << " did not wait for the restore";
    restore.reset();
    writer.join();
    EXPECT_EQ(let_in, Names{}) << f.name;
    EXPECT_TRUE(restore_gets_in()) << f.name;  // given back at the end
  }
  EXPECT_EQ(names(), Names{});
}

TEST_F(FolderFixture, AFailedWriteLeavesTheOldChunks) {
  put_file(root + "/a.txt", "alpha two", kBase + 4);
  s.db->fail_prefix = "INSERT OR REPLACE INTO chunks";
  EXPECT_THROW(keeper.refresh_source("docs"), DbError);
  s.db->fail_prefix = "\x01";
  EXPECT_EQ(stored_time("a.txt"), kBase);  // the deletion went back with the insert
  EXPECT_EQ(host.calls, Names{});
  EXPECT_EQ(keeper.check_for_changes("docs").changed, Paths{root + "/a.txt"});
}

TEST_F(FolderFixture, PollPrintsAndGoesOnAfterAFailedRefresh) {
  std::string other = dir.file("other");
  put_file(other + "/x.txt", "x");
  host.map.push_back({"other", {{"directory", other, 0, 0, "", true}, true}});
  host.map.push_back({"quiet", {{"directory", other, 0, 0, "", false}, true}});
  keeper.save_manifest();
  put_file(root + "/c.txt", "gamma");
  host.on_call = [](const std::string& step) {
    if (step == "refresh docs") throw std::runtime_error("disk says no");
  };
  keeper.poll_watched_sources();
  EXPECT_EQ(host.lines, (Names{"  Auto-refresh [docs]: 1 new, 0 changed, 0 deleted",
                               "    Refresh failed: disk says no",
                               "  Auto-refresh [other]: 1 new, 0 changed, 0 deleted",
                               "    Refreshed: +1 -0 chunks"}));
}

// The host's check decides what a check, a refresh and a poll read: a refused folder is not read
// (one line says why); an opened one is walked and read beneath the descriptor the check gave,
// which is closed once the poll is done with it.
TEST_F(FolderFixture, TheHostsFolderCheckDecidesWhatIsRead) {
  put_file(root + "/c.txt", "gamma");
  host.folder_check = [](const std::string&, const std::string& path) {
    return FolderCheck{FolderCheck::Kind::kRefused, -1, path + " is not below an allowed root"};
  };
  const int reads = host.reads;
  keeper.poll_watched_sources();
  EXPECT_EQ(host.lines, Names{"  Auto-refresh [docs]: not read: " + root +
                              " is not below an allowed root"});
  EXPECT_TRUE(keeper.check_for_changes("docs").empty());
  RefreshResult r = keeper.refresh_source("docs");
  EXPECT_EQ(r.new_files + r.chunks_added, 0);
  EXPECT_EQ(host.reads, reads);
  EXPECT_EQ(host.calls, (Names{"check folder docs", "check folder docs", "check folder docs"}));

  // opened: the folder is walked and every file read while the descriptor the check gave is the
  // thread's checked folder, under the source's path text
  int given = -1;
  host.folder_check = [&](const std::string&, const std::string& path) {
    given = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return FolderCheck{FolderCheck::Kind::kOpened, given, ""};
  };
  std::vector<int> read_beneath;
  host.on_read = [&](const std::string& path) {
    std::shared_ptr<const vesk::files::Folder> f = vesk::files::current_folder();
    read_beneath.push_back(f && f->text() == root ? f->fd() : -1);
  };
  host.lines.clear();
  host.calls.clear();
  keeper.poll_watched_sources();
  EXPECT_EQ(host.lines, (Names{"  Auto-refresh [docs]: read again",
                               "  Auto-refresh [docs]: 1 new, 0 changed, 0 deleted",
                               "    Refreshed: +1 -0 chunks"}));
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "check folder docs"), 1);
  EXPECT_EQ(read_beneath, std::vector<int>{given});
  EXPECT_EQ(::fcntl(given, F_GETFD), -1);  // closed once the poll was done with it
  EXPECT_EQ(vesk::files::current_folder(), nullptr);

  // what the check sees, names and states alike, is what lies beneath the descriptor given
  const std::string elsewhere = dir.file("elsewhere");
  put_file(elsewhere + "/a.txt", "alpha", kBase + 5);
  put_file(elsewhere + "/z.txt", "zeta");
  host.folder_check = [&](const std::string&, const std::string&) {
    return FolderCheck{FolderCheck::Kind::kOpened,
                       ::open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), ""};
  };
  SourceChanges c = keeper.check_for_changes("docs");
  EXPECT_EQ(c.added, Paths{root + "/z.txt"});
  EXPECT_EQ(c.changed, Paths{root + "/a.txt"});
  EXPECT_EQ(c.deleted, (Paths{root + "/b.md", root + "/c.txt"}));
}

// A watched source that is not read is said once per reason however many polls pass, again when
// the reason changes, and once when it is read again; whatever the reason, its chunks stay.
TEST_F(FolderFixture, APollSaysWhyASourceIsNotReadOncePerReason) {
  const std::string other = dir.file("other"), aside = dir.file("aside");
  put_file(other + "/x.txt", "x");
  host.map.push_back({"other", {{"directory", other, 0, 0, "", true}, true}});
  keeper.save_manifest();
  keeper.refresh_source("other");
  auto polls = [&] {
    host.lines.clear();
    for (int i = 0; i < 3; ++i) keeper.poll_watched_sources();
    return host.lines;
  };
  auto refuse = [](const std::string&, const std::string& path) {
    return FolderCheck{FolderCheck::Kind::kRefused, -1, path + " is not below an allowed root"};
  };
  struct Step {
    std::function<void()> make;
    Names said;
    int64_t rows;  // of docs, after the polls
  };
  const std::vector<Step> steps = {
      {[&] { fs::rename(root, aside); },
       {"  Auto-refresh [docs]: not read: " + root + " does not exist"},
       2},
      {[&] { put_file(root, "a file in its place"); },
       {"  Auto-refresh [docs]: not read: " + root + " is a file, not a folder"},
       2},
      {[&] {
         fs::remove(root);
         fs::rename(aside, root);
         host.folder_check = refuse;
       },
       {"  Auto-refresh [docs]: not read: " + root + " is not below an allowed root",
        "  Auto-refresh [other]: not read: " + other + " is not below an allowed root"},
       2},
      {[&] {
         host.folder_check = [&](const std::string& name, const std::string& path) {
           return name == "docs" ? FolderCheck{} : refuse(name, path);
         };
         put_file(root + "/c.txt", "gamma");
       },
       {"  Auto-refresh [docs]: read again", "  Auto-refresh [docs]: 1 new, 0 changed, 0 deleted",
        "    Refreshed: +1 -0 chunks"},
       3},
      {[] {}, {}, 3},
  };
  for (const Step& step : steps) {
    step.make();
    EXPECT_EQ(polls(), step.said);
    EXPECT_EQ(s.store->count_source(std::string("docs")), step.rows);
  }
  // a source no longer watched is forgotten: watched again and still refused, it is said again
  host.map[1].second.e.watch = false;
  EXPECT_EQ(polls(), Names{});
  host.map[1].second.e.watch = true;
  EXPECT_EQ(polls(),
            Names{"  Auto-refresh [other]: not read: " + other + " is not below an allowed root"});
}

// An add of a folder source remembers the files the readers read without text, so the first
// check after it reports only what the add did not read: a file whose read failed is tried
// again, and a file without text is new once it changes. An add cut short remembers nothing (the
// files its walk never reached are not read for it).
TEST_F(FolderFixture, AnAddRemembersTheFilesReadWithoutText) {
  enum class Way { kAdd, kBatches, kBatchesCutShort };
  for (Way way : {Way::kAdd, Way::kBatches, Way::kBatchesCutShort}) {
    const std::string name = "way" + std::to_string(static_cast<int>(way));
    const std::string folder = dir.file(name);
    const std::string a = folder + "/a.txt", empty = folder + "/empty.txt",
                      blank = folder + "/sub/blank.md", failed = folder + "/failed.txt";
    put_file(a, "alpha");
    put_file(empty, "");
    put_file(blank, "");
    put_file(failed, "words");
    host.unreadable.insert(failed);
    std::vector<ChunkRow> rows = *host.chunk_file(a, name);  // what the folder ingest gave
    rows[0].path = a;
    if (way == Way::kAdd) {
      keeper.add_chunks(name, "directory", folder, std::move(rows), {a});
    } else {
      BatchAdd add(keeper, name, "directory", folder);
      add.add(rows, {a});
      if (way == Way::kBatches)
        add.close();
      else
        add.close_during_error();
    }
    auto sorted = [](Paths p) {
      std::sort(p.begin(), p.end());
      return p;
    };
    SourceChanges c = keeper.check_for_changes(name);
    if (way == Way::kBatchesCutShort) {
      EXPECT_EQ(sorted(c.added), sorted({empty, failed, blank}));
      continue;
    }
    EXPECT_EQ(c.added, Paths{failed});
    EXPECT_TRUE(c.changed.empty() && c.deleted.empty());
    put_file(empty, "now text", kBase + 1);
    EXPECT_EQ(sorted(keeper.check_for_changes(name).added), sorted({empty, failed}));
  }
}

TEST(WatcherLoop, StopWakesTheSleeperAndARestartReplacesIt) {
  Watcher w;
  EXPECT_THROW(w.start(-1), std::invalid_argument);
  EXPECT_THROW(w.start(std::nan("")), std::invalid_argument);
  std::optional<uint64_t> first = w.start(3600);
  ASSERT_TRUE(first);
  EXPECT_FALSE(w.start(1));  // already running
  std::atomic<int> polls_first{0}, polls_second{0};
  std::thread old([&] { w.run(*first, [&] { ++polls_first; }, nullptr); });
  w.stop();
  std::optional<uint64_t> second = w.start(0);
  ASSERT_TRUE(second);
  std::thread fresh([&] {
    w.run(*second, [&] {
      if (++polls_second == 5) w.stop();
    }, nullptr);
  });
  old.join();  // ends at once: stopped and replaced while asleep
  fresh.join();
  EXPECT_EQ(polls_first, 0);
  EXPECT_EQ(polls_second, 5);
}

TEST(WatcherLoop, AFailedPollIsReportedAndTheLoopGoesOn) {
  Watcher w;
  uint64_t gen = *w.start(0);
  int polls = 0;
  std::vector<std::string> errors;
  w.run(gen,
        [&] {
          if (++polls == 3) w.stop();
          throw std::runtime_error("poll " + std::to_string(polls));
        },
        [&](std::exception_ptr e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            errors.push_back(x.what());
          }
        });
  EXPECT_EQ(errors, (Names{"poll 1", "poll 2", "poll 3"}));
}

TEST(WatcherRules, WhatAStoredStateTellsOfAFile) {
  const FileStamp then{1700000000123456789, 10};
  const double t = then.mtime();
  EXPECT_EQ(t, 1700000000.0 + 0.123456789);  // as st_mtime
  EXPECT_EQ((FileStamp{-1, 0}.mtime()), -1.0 + 0.999999999);
  struct Case {
    const char* name;
    std::optional<double> stored;
    std::optional<FileStamp> exact;
    FileStamp now;
    Seen want;
  };
  const Case cases[] = {
      {"no time", std::nullopt, then, then, Seen::kBaseline},
      {"exact, untouched", t, then, then, Seen::kSame},
      {"exact, a nanosecond on", t, then, {then.mtime_ns + 1, 10}, Seen::kChanged},
      {"exact, other size", t, then, {then.mtime_ns, 11}, Seen::kChanged},
      {"time only, equal", t, std::nullopt, then, Seen::kBaseline},
      {"time only, 0.5s on", t, std::nullopt, {then.mtime_ns + 500000000, 10}, Seen::kBaseline},
      {"time only, 0.6s on", t, std::nullopt, {then.mtime_ns + 600000000, 10}, Seen::kChanged},
      {"a stamp the time was not taken from", t - 0.2, then, then, Seen::kBaseline},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_to_stored(c.stored, c.exact, c.now), c.want) << c.name;
}

TEST(WatcherRules, WhatTheReadersSayOfAFileWithoutChunks) {
  struct Case {
    const char* name;
    std::optional<ReadOutcome> outcome;
    bool without_text;
  };
  const Case cases[] = {
      {"empty text file", ReadOutcome{false, "txt"}, true},
      {"blank spreadsheet", ReadOutcome{false, "csv_empty"}, true},
      {"image without words", ReadOutcome{false, "ocr_no_text"}, true},
      {"format without a reader", ReadOutcome{false, "unsupported"}, true},
      {"reader not installed", ReadOutcome{false, "needs: pip install pypdf"}, true},
      {"no permission", ReadOutcome{false, "read_error"}, false},
      {"neither UTF-8 nor Latin-1", ReadOutcome{false, "encoding_error"}, false},
      {"damaged document", ReadOutcome{false, "pdf_error: EOF marker not found"}, false},
      {"message that failed", ReadOutcome{false, "eml_error: [Errno 13] Permission denied"}, false},
      {"text after all (changed between reads)", ReadOutcome{true, "txt"}, false},
      {"the read raised", std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_without_text(c.outcome), c.without_text) << c.name;
}

TEST(WatcherRules, SuffixesPathsAndLines) {
  EXPECT_EQ(lower_suffix("REPORT.TXT"), ".txt");
  EXPECT_EQ(lower_suffix(".notes.md"), ".md");
  EXPECT_EQ(lower_suffix(".bashrc"), "");
  EXPECT_EQ(lower_suffix("trailing."), "");
  EXPECT_EQ(path_text("a/\xff.txt"), "a/\xEF\xBF\xBD.txt");
  EXPECT_EQ(watcher_started_line("0.5"), "  Auto-refresh watcher started (interval=0.5s)");
}

TEST_F(FolderFixture, NamesThatAreNotUtf8AreKeptAsTheirBytes) {
  // Two names that differ only in a byte that is not UTF-8: shown alike, kept apart.
  const std::string e9 = root + "/caf\xe9.txt", e8 = root + "/caf\xe8.txt";
  put_file(e9, "lantern");
  put_file(e8, "harbour");
  RefreshResult r = keeper.refresh_source("docs");
  EXPECT_EQ((std::vector<int64_t>{r.new_files, r.chunks_added}), (std::vector<int64_t>{2, 2}));
  std::optional<Row> kept = s.real->fetch_one("SELECT source_file FROM chunks WHERE text = 'lantern'");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0], Value(Blob{e9}));
  EXPECT_TRUE(keeper.check_for_changes("docs").empty());  // not "deleted" and "new" again
  fs::remove(e9);
  EXPECT_EQ(keeper.check_for_changes("docs").deleted, Paths{e9});
  r = keeper.refresh_source("docs");
  EXPECT_EQ(r.chunks_removed, 1);
  EXPECT_EQ(s.real->fetch_count("SELECT COUNT(*) FROM chunks WHERE text = 'harbour'"), 1);
}

TEST(PathValues, TextWhenUtf8ElseBytes) {
  EXPECT_EQ(path_value("/srv/B\xc3\xbc" "cher"), Value(std::string("/srv/B\xc3\xbc" "cher")));
  EXPECT_EQ(path_value("/srv/caf\xe9"), Value(Blob{"/srv/caf\xe9"}));
  EXPECT_EQ(path_bytes(Value(Blob{"/x\xff"})), std::optional<std::string>("/x\xff"));
  EXPECT_EQ(path_bytes(Value(std::string("/x"))), std::optional<std::string>("/x"));
  EXPECT_EQ(path_bytes(Value(int64_t{3})), std::nullopt);
}

TEST_F(FolderFixture, ManyFilesAreReadThroughTheFolderIngest) {
  for (int i = 0; i < 20; ++i) put_file(root + "/n" + std::to_string(i) + ".txt", "text");
  put_file(root + "/n0.txt", "", kBase);  // no records: remembered
  host.reads = host.folder_reads = 0;
  RefreshResult r = keeper.refresh_source("docs");
  EXPECT_EQ(host.folder_reads, 1);
  EXPECT_EQ(r.new_files, 20);
  EXPECT_EQ(r.chunks_added, 19);
  EXPECT_EQ(stored_time("n5.txt"), kBase);
  EXPECT_TRUE(keeper.check_for_changes("docs").empty());
  // One edit in the large folder: read on its own.
  put_file(root + "/n5.txt", "edited", kBase + 3);
  host.folder_reads = 0;
  host.reads = 0;
  keeper.refresh_source("docs");
  EXPECT_EQ(host.folder_reads, 0);
  EXPECT_EQ(host.reads, 1);
}
