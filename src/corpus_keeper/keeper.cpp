// The corpus store's flows (see keeper.h): called by the CorpusKeeper binding on request threads,
// the start-up index thread and the watcher, always without the GIL; every step that reaches
// Python goes through KeeperHost.
#include "src/corpus_keeper/keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/dir_lock.h"
#include "core/section_file.h"

namespace vesk::corpus_keeper {

namespace {

constexpr const char* kManifestName = "sources.json";

// Holds an exclusive flock on an open directory for a scope. Waited for without the GIL.
class DirLock {
 public:
  explicit DirLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) throw FileError(errno, "flock");
  }
  // Held only when no other holder has it now: owns() tells.
  DirLock(int fd, std::try_to_lock_t) : fd_(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? fd : -1) {}
  ~DirLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  bool owns() const { return fd_ >= 0; }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

// Calls fn when the scope ends, errors included; an error of fn's own is dropped (the one that
// ended the scope is the one the caller needs).
template <class F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  ~Finally() {
    try {
      fn_();
    } catch (const std::exception&) {
    }
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F fn_;
};

// An index build: _index_lock held and _indexing true for the scope, both undone on every way out.
class BuildScope {
 public:
  explicit BuildScope(KeeperHost& host) : host_(host) {
    host_.lock_index();
    try {
      host_.set_indexing(true);
    } catch (...) {
      host_.unlock_index();
      throw;
    }
  }
  ~BuildScope() {
    try {
      host_.set_indexing(false);
    } catch (const std::exception&) {
    }
    host_.unlock_index();  // reports its own failure; must not be skipped
  }
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

 private:
  KeeperHost& host_;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Identity of a file as far as telling a rewrite goes: device, inode, size, modification time.
std::string file_signature(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> entry_problem(
    bool is_object, const std::function<FieldKind(std::string_view)>& kind_of) {
  if (!is_object) return "not a JSON object";
  struct Want {
    const char* key;
    FieldKind kind;
    const char* what;
  };
  static constexpr Want kWanted[] = {
      {"type", FieldKind::kText, "text"},         {"path", FieldKind::kText, "text"},
      {"chunks", FieldKind::kInteger, "an integer"}, {"files", FieldKind::kInteger, "an integer"},
      {"ingested_at", FieldKind::kText, "text"},
  };
  for (const Want& w : kWanted) {
    FieldKind k = kind_of(w.key);
    if (k == FieldKind::kMissing) return std::string("no \"") + w.key + "\"";
    if (k != w.kind) return std::string("\"") + w.key + "\" is not " + w.what;
  }
  FieldKind watch = kind_of("watch");
  if (watch != FieldKind::kMissing && watch != FieldKind::kBoolean)
    return std::string("\"watch\" is not true or false");
  return std::nullopt;
}

int64_t count_files(const std::vector<std::string>& file_keys) {
  std::set<std::string_view> distinct;
  for (const std::string& k : file_keys)
    if (!k.empty()) distinct.insert(k);
  return distinct.empty() ? 1 : static_cast<int64_t>(distinct.size());
}

int remove_stale_temporaries(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::string prefix = "." + base + ".tmp-";
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
      ++removed;
  }
  ::closedir(d);
  return removed;
}

std::string reconcile_line(const std::vector<std::string>& added,
                           const std::vector<std::string>& dropped,
                           const std::vector<std::string>& recounted) {
  std::string line = "  Warning: corpus.db and sources.json disagreed;";
  if (!added.empty()) line += " added entries for chunks without one: " + joined(added) + ";";
  if (!dropped.empty()) line += " dropped entries without chunks: " + joined(dropped) + ";";
  if (!recounted.empty())
    line += " recounted entries from their chunks: " + joined(recounted) + ";";
  line.pop_back();
  return line;
}

std::string finished_line(const std::vector<std::string>& names) {
  return "  Warning: a write to corpus.db ended before sources.json was saved; entries brought up "
         "to date: " +
         joined(names);
}

std::string set_aside_line(const std::vector<std::string>& names, const std::string& kept_as) {
  return "  Warning: sources.json entries that cannot be used were set aside in " + kept_as + ": " +
         joined(names);
}

// ---- Keeper ----

Keeper::Keeper(std::shared_ptr<Store> store, KeeperHost& host, std::string data_dir)
    : store_(std::move(store)), host_(host), data_dir_(std::move(data_dir)) {
  dir_fd_ = ::open(data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) throw FileError(errno, data_dir_);
}

Keeper::~Keeper() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

class Keeper::Turn {
 public:
  explicit Turn(Keeper& k)
      : k_(k), guard_(free_for_me(k)), lock_(k.dir_fd_), restore_(dir_lock::shared(k.data_dir_)) {
    k_.seq_owner_ = std::this_thread::get_id();
  }
  ~Turn() { k_.seq_owner_ = std::thread::id(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  // Waiting for a turn this thread holds (a batched add it opened) would never end.
  static core::Baton& free_for_me(Keeper& k) {
    if (k.seq_owner_ == std::this_thread::get_id())
      throw std::logic_error("a batched add of this store is open on this thread: close it first");
    return k.seq_mu_;
  }
  Keeper& k_;
  core::Baton::Hold guard_;
  DirLock lock_;
  // Shared with other writers; a restore that replaces corpus.db and sources.json takes it
  // exclusive, so it never lands between the writes of one sequence (a batched add's batches and
  // its manifest entry).
  dir_lock::Hold restore_;
};

template <class F>
auto Keeper::sequence(F&& body) {
  Turn turn(*this);
  if (manifest_changed()) load_manifest();
  // Also after a failure: whatever the file now is, this store has seen it.
  Finally note([this] { note_manifest(); });
  return body();
}

void Keeper::note_manifest() { manifest_sig_ = file_signature(manifest_path()); }

bool Keeper::manifest_changed() const { return file_signature(manifest_path()) != manifest_sig_; }

void Keeper::apply_count(const ChunkCount& c) {
  // Threads finish in any order; the cached count must end as the table's.
  std::lock_guard<std::mutex> g(count_mu_);
  if (c.seq <= count_seq_) return;
  count_seq_ = c.seq;
  host_.set_chunk_count(c.count);
}

void Keeper::apply_recounts(const std::vector<Store::EntryCounts>& moved) {
  for (const Store::EntryCounts& m : moved)
    if (host_.has_source(m.name)) host_.set_source_counts(m.name, m.chunks, m.files);
}

void Keeper::clear_marks(const std::string& name, const std::vector<Store::EntryCounts>& moved) {
  std::vector<std::string> names{name};
  for (const Store::EntryCounts& m : moved) names.push_back(m.name);
  store_->clear_marks(names);
}

void Keeper::open() {
  {
    Turn turn(*this);
    // Only a writer holding this lock writes temporaries, so any found now are a killed one's.
    remove_stale_temporaries(data_dir_, kManifestName);
    // Index files are written by builds, outside this lock: only those nobody holds go.
    for (const char* name : {kLexicalFileName, kAnchorsFileName})
      section_file::remove_stale_temporaries(data_dir_, name);
    const Loaded loaded = load_manifest();
    // The rows of entries that could not be loaded name their sources; a database from before the
    // marks gets what every opening did then, once, and so do the files a restore replaced (one
    // of them may come from another installation, its entries naming none of the other's rows).
    const bool marked = !store_->pending_entries().empty();
    const bool restored = ::faccessat(dir_fd_, kRestoreMarkName, F_OK, 0) == 0;
    bool changed = reconcile(loaded != Loaded::kWhole, store_->made_before_marks() || restored);
    // Either way the file must stop holding what memory does not (and not be set aside again).
    if (changed || loaded == Loaded::kEntriesSetAside) host_.save_sources();
    if (marked) store_->clear_all_marks();
    // Only once the manifest agrees; a mark that stays only costs another reconciliation.
    if (restored) ::unlinkat(dir_fd_, kRestoreMarkName, 0);
    note_manifest();
  }
  if (host_.own_lexical()) {
    // The thread reads the table (or the saved index) itself: no corpus is made here. A state
    // without a name gets one now, on this thread, so the build can be kept.
    if (host_.total_chunks() == 0) return;  // counted by the constructor just before
    if (!store_->index_stamp()) name_table();
    host_.start_background(std::nullopt);
    return;
  }
  HostCorpus corpus = host_.corpus();
  if (host_.corpus_size(corpus) > 0) host_.start_background(corpus);
}

Keeper::Loaded Keeper::load_manifest() {
  // An entry the file never held when this store read or wrote it is this store's own (a save
  // that failed, one put by hand): no other writer can have removed it, so it stays.
  std::vector<std::string> own;
  for (const std::string& name : host_.source_names())
    if (!saved_names_.count(name)) own.push_back(name);
  ManifestRead read = host_.read_sources(own);
  saved_names_.clear();
  switch (read.state) {
    case ManifestRead::State::kMissing:
    case ManifestRead::State::kUnreadable:  // a folder in its place, no permission: left alone
      return Loaded::kWhole;
    case ManifestRead::State::kUnparsable:
    case ManifestRead::State::kNotObject: {
      // Never overwritten by the next save: the user may want it back.
      std::string reason =
          read.state == ManifestRead::State::kNotObject ? "not a JSON object" : read.reason;
      std::string kept = keep_aside(manifest_path());
      host_.print("  Warning: sources.json could not be loaded (" + reason + "); kept it as " +
                  base_name(kept) + " and started with an empty manifest");
      return Loaded::kFileSetAside;
    }
    case ManifestRead::State::kLoaded:
      saved_names_.insert(read.names.begin(), read.names.end());
      break;
  }
  std::vector<std::string> bad;
  for (const std::string& name : host_.source_names())
    if (host_.source_problem(name)) bad.push_back(name);
  if (bad.empty()) return Loaded::kWhole;
  std::string side = free_name(manifest_path(), ".rejected");
  host_.write_entries(bad, side);
  for (const std::string& name : bad) host_.drop_source(name);
  host_.print(set_aside_line(bad, base_name(side)));
  return Loaded::kEntriesSetAside;
}

bool Keeper::reconcile(bool orphans, bool everything) {
  // Writes whose rows were committed and whose save may not have happened (a kill between them):
  // their entries as those writes saved them. One already saved is left as it is.
  std::vector<std::string> finished;
  for (const Store::PendingEntry& p : store_->pending_entries()) {
    std::optional<SourceEntry> now;
    if (host_.has_source(p.name)) now = host_.source_entry(p.name);
    if (p.removed) {
      if (!host_.has_source(p.name)) continue;
      host_.drop_source(p.name);
    } else if (p.whole) {
      const std::string at = p.ingested_at.value_or(utc_timestamp());
      if (now && now->type == p.whole->type && now->path == p.whole->path &&
          now->chunks == p.chunks && now->files == p.files && now->ingested_at == at)
        continue;
      host_.put_source(p.name, {p.whole->type, p.whole->path, p.chunks, p.files, at, p.whole->watch});
    } else {
      // Only counts: a refresh, or a source whose rows another write took.
      if (!now || (now->chunks == p.chunks && now->files == p.files &&
                   (!p.ingested_at || now->ingested_at == *p.ingested_at)))
        continue;
      if (p.ingested_at) {  // as the refresh writes it
        host_.set_source_refreshed(p.name, p.chunks, p.files, *p.ingested_at);
      } else {
        host_.set_source_counts(p.name, p.chunks, p.files);
      }
    }
    finished.push_back(p.name);
  }
  if (!finished.empty()) host_.print(finished_line(finished));
  if (!orphans && !everything) return !finished.empty();

  std::vector<Store::SourceRows> stored = store_->rows_by_source();
  std::map<std::string, SourceOrigin> origins = store_->origins();
  std::set<std::string> stored_names;
  std::vector<std::string> added, dropped, recounted;
  for (const Store::SourceRows& s : stored) {
    stored_names.insert(s.name);
    int64_t files = std::max<int64_t>(s.files, 1);
    if (host_.has_source(s.name)) {
      if (!everything) continue;
      std::optional<SourceEntry> now = host_.source_entry(s.name);
      if (now && now->chunks == s.chunks && now->files == files) continue;
      host_.set_source_counts(s.name, s.chunks, files);
      recounted.push_back(s.name);
      continue;
    }
    auto o = origins.find(s.name);
    if (o != origins.end()) {
      host_.put_source(s.name, {o->second.type, o->second.path, s.chunks, files, utc_timestamp(),
                                o->second.watch});
    } else {
      // Rows written by no add of this store: where they came from is known only when they
      // share one file.
      host_.put_source(s.name, {"unknown", s.single_file, s.chunks, files, utc_timestamp(), false});
    }
    added.push_back(s.name);
  }
  if (everything)
    for (const std::string& name : host_.source_names()) {
      // An entry of an empty add holds no rows by right; only one that claims rows is a ghost.
      if (stored_names.count(name) || host_.source_chunks(name) <= 0) continue;
      host_.drop_source(name);
      dropped.push_back(name);
    }
  if (added.empty() && dropped.empty() && recounted.empty()) return !finished.empty();
  host_.print(reconcile_line(added, dropped, recounted));
  return true;
}

namespace {

// A folder's chunks carry their file's time, so the watcher can tell an edit; the file's state is
// read now, once per file, for records that come without one. The stamps to store beside the rows
// (source_name, source_file, mtime_ns, size).
std::vector<Params> stamp_file_times(std::vector<ChunkRow>& rows, const std::string& name) {
  std::vector<Params> stamps;
  std::unordered_map<std::string, std::optional<FileStamp>> seen;
  for (ChunkRow& r : rows) {
    if (!is_null(r.file_mtime) || r.path.empty()) continue;
    auto [it, fresh] = seen.emplace(r.path, std::nullopt);
    if (fresh && (it->second = file_stamp(r.path)))
      stamps.push_back({name, path_value(r.path), it->second->mtime_ns, it->second->size});
    if (it->second) r.file_mtime = it->second->mtime();
  }
  return stamps;
}

// Distinct non-empty file keys of files and keys together, 1 when there is none.
int64_t files_with(const std::set<std::string>& files, const std::vector<std::string>& keys) {
  std::set<std::string_view> more;
  for (const std::string& k : keys)
    if (!k.empty() && !files.count(k)) more.insert(k);
  return std::max<int64_t>(1, static_cast<int64_t>(files.size() + more.size()));
}

// What an add writes beside its rows, in the rows' transaction on db: the origin and the files'
// states, so a kill before the manifest's save cannot lose them; the entry it is to save
// (`entry`: chunks, files and time, marked unless none); and, since a row whose id another source
// holds is replaced whole and so moves here, those sources recounted and marked. insert writes
// the rows. Returns the sources the rows came from.
struct AddedEntry {
  int64_t chunks, files;
  std::string ingested_at;
};
std::vector<Store::EntryCounts> write_add(Database& db, const std::string& name,
                                          const std::vector<ChunkRow>& rows,
                                          const std::function<void()>& insert,
                                          const SourceOrigin& origin,
                                          const std::vector<Params>& stamps,
                                          const std::optional<AddedEntry>& entry) {
  std::vector<Value> ids;
  ids.reserve(rows.size());
  for (const ChunkRow& r : rows) ids.push_back(r.doc_id);
  const std::vector<std::string> from = Store::holders(db, name, ids);
  insert();
  Store::put_origin(db, name, origin);
  Store::put_stamps(db, stamps);
  if (entry) Store::mark_add(db, name, origin, entry->chunks, entry->files, entry->ingested_at);
  return Store::recount_marked(db, from);
}

}  // namespace

AddResult Keeper::add_chunks(const std::string& name, const std::string& type,
                             const std::string& path, std::vector<ChunkRow>&& rows,
                             const std::vector<std::string>& file_keys) {
  const int64_t files = count_files(file_keys), chunks = static_cast<int64_t>(rows.size());
  std::vector<Params> stamps;  // source_name, source_file, mtime_ns, size
  if (type == "directory") stamps = stamp_file_times(rows, name);
  return sequence([&] {
    std::optional<bool> watch = host_.source_watch(name);
    SourceOrigin origin{type, path, watch.value_or(type == "directory")};
    const AddedEntry entry{chunks, files, utc_timestamp()};
    Database& db = store_->db();
    std::vector<Store::EntryCounts> moved;
    ChunkCount count = store_->counted_write([&] {
      moved = write_add(db, name, rows, [&] { Store::insert_chunks(db, name, rows); }, origin,
                        stamps, entry);
    });
    apply_recounts(moved);
    host_.put_source(name, {type, path, chunks, files, entry.ingested_at, origin.watch});
    apply_count(count);
    auto t0 = std::chrono::steady_clock::now();
    host_.rebuild_index();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    host_.mark_artifacts_stale();
    host_.save_sources();
    clear_marks(name, moved);
    if (type == "directory") remember_files_without_text(name);
    return AddResult{chunks, files, ms};
  });
}

// ---- BatchAdd ----

// A queue between two threads: push waits while `room` items wait; pop waits for one, or for
// close() (then nullopt once empty).
template <class T>
class Handoff {
 public:
  explicit Handoff(size_t room) : room_(room) {}
  void push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    has_room_.wait(lock, [&] { return items_.size() < room_; });
    items_.push_back(std::move(item));
    has_item_.notify_one();
  }
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    has_item_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    has_room_.notify_one();
    return item;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    has_item_.notify_all();
  }

 private:
  const size_t room_;
  std::mutex mu_;
  std::condition_variable has_item_, has_room_;
  std::deque<T> items_;  // needs mu_
  bool closed_ = false;  // needs mu_
};

// The batches' lexical index, built on a thread of its own from the rows the writer has stored.
// A failure ends the index (close()'s rebuild builds from the table instead), never the add.
class BatchIndexer {
 public:
  explicit BatchIndexer(std::unique_ptr<engine::Builder> builder)
      : builder_(std::move(builder)), thread_([this] { run(); }) {}
  ~BatchIndexer() { finish(); }
  BatchIndexer(const BatchIndexer&) = delete;
  BatchIndexer& operator=(const BatchIndexer&) = delete;
  void submit(std::vector<engine::DocInput> docs) { docs_.push(std::move(docs)); }
  // Once every batch is in: the builder, or null when one of them failed.
  std::unique_ptr<engine::Builder> finish() {
    docs_.close();
    if (thread_.joinable()) thread_.join();
    return std::move(builder_);
  }

 private:
  void run() {
    while (std::optional<std::vector<engine::DocInput>> docs = docs_.pop()) {
      if (!builder_) continue;
      try {
        builder_->add(*docs);
      } catch (...) {
        builder_.reset();  // the index file could not take them: close()'s rebuild will
      }
    }
  }
  std::unique_ptr<engine::Builder> builder_;  // the thread's until finish()
  Handoff<std::vector<engine::DocInput>> docs_{2};
  std::thread thread_;  // last: it starts once everything above is made
};

// The batches' writes, on a connection and a thread of their own, so that the caller goes on
// chunking while a batch is stored (one transaction) and, while that can stand for a rebuild,
// indexed. At most two batches wait. A batch that fails to be written is rolled back, its error is
// raised to the caller at its next call, and later batches are not written. The connection folds
// the log into the database each time it has grown by kFoldPages: after every batch would write
// the same index pages to the database again and again, and only at the end would leave the whole
// add to be copied a second time, alone, after the last batch (a sixth of a large add's time).
class BatchWriter {
 public:
  static constexpr int kFoldPages = 16384;  // 64 MB of 4 KB pages

  BatchWriter(const std::string& db_path, std::string source_name, SourceOrigin origin,
              std::unique_ptr<engine::Builder> builder, std::string token)
      : db_(settled(db_path)),
        source_name_(std::move(source_name)),
        origin_(std::move(origin)),
        indexer_(builder ? std::make_unique<BatchIndexer>(std::move(builder)) : nullptr),
        token_(std::move(token)),
        thread_([this] { run(); }) {}
  ~BatchWriter() { finish(); }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // indexable: the batch's rows are new to the table, so they may join the index. file_keys: the
  // batch's, counted once it is written; stamps: its files' states, stored with it.
  void submit(std::vector<ChunkRow> rows, std::vector<std::string> file_keys,
              std::vector<Params> stamps, bool indexable) {
    raise();
    batches_.push({std::move(rows), std::move(file_keys), std::move(stamps), indexable});
  }
  // What the written batches hold, and the sources they took rows from; read after finish().
  int64_t written() const { return written_; }
  const std::set<std::string>& files() const { return files_; }
  const std::set<std::string>& moved() const { return moved_; }
  // Every batch written (a failure raised), the log folded in; then the index of every row when
  // all could join it, with the name of the table's state they make up.
  std::unique_ptr<engine::Builder> finish(std::string* token = nullptr) {
    batches_.close();
    if (thread_.joinable()) {
      thread_.join();
      try {
        db_->execute("PRAGMA wal_checkpoint(TRUNCATE)");
      } catch (const DbError&) {
        // readers in the way: the next commit folds it in
      }
    }
    std::unique_ptr<engine::Builder> built = indexer_ ? indexer_->finish() : nullptr;
    if (token) *token = token_;
    raise();
    return built;
  }

 private:
  struct Batch {
    std::vector<ChunkRow> rows;
    std::vector<std::string> file_keys;
    std::vector<Params> stamps;
    bool indexable;
  };
  static std::unique_ptr<SqliteDatabase> settled(const std::string& path) {
    auto db = std::make_unique<SqliteDatabase>(path);
    for (const char* pragma : kPragmas) db->execute(pragma);  // the store's own settings
    db->execute("PRAGMA wal_autocheckpoint=" + std::to_string(kFoldPages));
    return db;
  }
  void raise() {
    std::lock_guard<std::mutex> lock(mu_);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }
  void run() {
    while (std::optional<Batch> batch = batches_.pop()) {
      if (failed_) continue;
      try {
        write(*batch);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        error_ = std::current_exception();
        failed_ = true;
        indexer_.reset();
      }
    }
  }
  void write(Batch& batch) {
    if (!batch.indexable) indexer_.reset();  // the rows replace some: a rebuild's job
    const std::string next = indexer_ ? new_stamp_token() : std::string();
    bool named = false;
    const int64_t written = written_ + static_cast<int64_t>(batch.rows.size());
    // A kill before close() leaves the entry of the batches written so far to the next opening.
    std::optional<AddedEntry> entry;
    if (!batch.rows.empty())
      entry = AddedEntry{written, files_with(files_, batch.file_keys), utc_timestamp()};
    db_->execute("BEGIN IMMEDIATE");
    try {
      std::vector<Store::EntryCounts> moved = write_add(
          *db_, std::get<std::string>(source_name_), batch.rows,
          [&] {
            if (indexer_)
              named = Store::insert_named_chunks(*db_, source_name_, batch.rows, token_, next);
            else
              Store::insert_chunks(*db_, source_name_, batch.rows);
          },
          origin_, batch.stamps, entry);
      db_->commit();
      for (const Store::EntryCounts& m : moved) moved_.insert(m.name);
    } catch (...) {
      db_->rollback();
      throw;
    }
    written_ = written;
    for (const std::string& key : batch.file_keys)
      if (!key.empty()) files_.insert(key);
    if (!indexer_) return;
    if (!named) {
      indexer_.reset();  // someone else changed the table meanwhile
      return;
    }
    token_ = next;
    std::vector<engine::DocInput> docs;
    docs.reserve(batch.rows.size());
    for (ChunkRow& r : batch.rows)
      docs.push_back({std::move(std::get<std::string>(r.doc_id)),
                      std::move(std::get<std::string>(r.title)),
                      std::move(std::get<std::string>(r.text))});
    indexer_->submit(std::move(docs));
  }

  std::unique_ptr<SqliteDatabase> db_;
  Value source_name_;
  SourceOrigin origin_;
  std::unique_ptr<BatchIndexer> indexer_;  // the writing thread's until finish()
  std::string token_;                      // the name of the state the index holds
  Handoff<Batch> batches_{2};
  std::mutex mu_;
  std::exception_ptr error_;          // needs mu_: raised at the caller's next call
  std::atomic<bool> failed_{false};   // nothing more is written
  int64_t written_ = 0;               // the writing thread's until finish()
  std::set<std::string> files_;       // likewise: distinct non-empty file keys written
  std::set<std::string> moved_;       // likewise: sources whose rows the batches took
  std::thread thread_;                // last: it starts once everything above is made
};

namespace {

bool plain_text(const Value& v) { return std::holds_alternative<std::string>(v); }
bool plain(const Value& v) { return !std::holds_alternative<HostRef>(v); }

}  // namespace

BatchAdd::BatchAdd(Keeper& keeper, std::string name, std::string type, std::string path)
    : k_(keeper), name_(std::move(name)), type_(std::move(type)), path_(std::move(path)) {
  turn_ = std::make_unique<Keeper::Turn>(k_);
  try {
    if (k_.manifest_changed()) k_.load_manifest();
    std::optional<bool> watch = k_.host_.source_watch(name_);
    origin_ = {type_, path_, watch.value_or(type_ == "directory")};
    if (!k_.host_.own_lexical()) return;  // written through the host's connection, as add_chunks
    // Indexed as they come when the rows before them are the engine's index, or there are none.
    std::unique_ptr<engine::Builder> builder;
    std::string token;
    const bool empty = k_.store_->count_chunks() == 0;
    std::optional<std::string> stamp = k_.store_->committed_stamp();
    if (empty || (stamp && engine::Engine::instance().stamp() == *stamp)) {
      if (!stamp) {
        k_.name_table();
        stamp = k_.store_->committed_stamp();
      }
      try {
        if (stamp) builder = std::make_unique<engine::Builder>(k_.data_dir_, kLexicalFileName);
        if (builder && !empty && !builder->seed_from_engine(*stamp)) builder.reset();
      } catch (const std::system_error&) {
        builder.reset();  // no index file can be written here: close()'s rebuild goes its way
      }
      if (builder) token = *stamp;
      seeded_ = !empty;
    }
    writer_ = std::make_unique<BatchWriter>(k_.data_dir_ + "/corpus.db", name_, origin_,
                                            std::move(builder), std::move(token));
  } catch (...) {
    k_.note_manifest();
    throw;
  }
}

BatchAdd::~BatchAdd() {
  writer_.reset();  // its thread ends first
  if (turn_) k_.note_manifest();  // dropped open: the turn goes back with what the store has seen
}

void BatchAdd::add(std::vector<ChunkRow>& rows, const std::vector<std::string>& file_keys) {
  if (closed_) throw std::logic_error("the batched add is closed");
  try {
    add_batch(rows, file_keys);
  } catch (...) {
    if (!failure_) failure_ = std::current_exception();
    throw;
  }
}

void BatchAdd::add_batch(std::vector<ChunkRow>& rows, const std::vector<std::string>& file_keys) {
  std::vector<Params> stamps;
  if (type_ == "directory") stamps = stamp_file_times(rows, name_);
  bool all_plain = true, indexable = true;
  for (const ChunkRow& r : rows) {
    all_plain = all_plain && plain(r.doc_id) && plain(r.title) && plain(r.text) &&
                plain(r.source_file) && plain(r.line) && plain(r.file_mtime);
    indexable = indexable && plain_text(r.doc_id) && plain_text(r.title) && plain_text(r.text);
  }
  // Rows that replace stored ones (or each other) are a rebuild's: the index holds every row of
  // the table up to here, the engine's (when it continues them) and the batches'.
  for (size_t i = 0; indexable && i < rows.size(); ++i) {
    const std::string& id = std::get<std::string>(rows[i].doc_id);
    bool fresh = false;
    added_ids_.insert(id, 0, &fresh);
    indexable = fresh && !(seeded_ && engine::Engine::instance().has_doc_id(id));
  }
  if (writer_ && all_plain) {
    writer_->submit(std::move(rows), file_keys, std::move(stamps), indexable);
    return;
  }
  // Values only the host's connection can bind: written through it, after the others (the index
  // cannot stand for a rebuild any more).
  if (writer_) take_writer();
  const int64_t records = records_ + static_cast<int64_t>(rows.size());
  std::optional<AddedEntry> entry;
  if (!rows.empty()) entry = AddedEntry{records, files_with(files_, file_keys), utc_timestamp()};
  Database& db = k_.store_->db();
  k_.store_->write([&] {
    for (const Store::EntryCounts& m :
         write_add(db, name_, rows, [&] { Store::insert_chunks(db, name_, rows); }, origin_, stamps,
                   entry))
      moved_from_.insert(m.name);
  });
  records_ = records;
  for (const std::string& key : file_keys)
    if (!key.empty()) files_.insert(key);
}

void BatchAdd::take_writer() {
  std::unique_ptr<BatchWriter> writer = std::move(writer_);
  writer->finish();  // raises a failed batch's error
  records_ += writer->written();
  files_.insert(writer->files().begin(), writer->files().end());
  moved_from_.insert(writer->moved().begin(), writer->moved().end());
}

AddResult BatchAdd::close() { return *close(true); }

std::optional<AddResult> BatchAdd::close_during_error() { return close(false); }

std::optional<AddResult> BatchAdd::close(bool raise_failure) {
  if (closed_) throw std::logic_error("the batched add is closed");
  closed_ = true;
  k_.seq_owner_ = std::this_thread::get_id();  // close() may come on another thread
  Finally give_back([this] {
    writer_.reset();
    k_.pending_.reset();
    k_.note_manifest();
    turn_.reset();
  });
  if (writer_) {
    std::string token;
    std::unique_ptr<engine::Builder> built;
    try {
      built = writer_->finish(&token);  // raises a failed batch's error not raised before
    } catch (...) {
      take_writer();
      if (records_ > 0) throw;  // the rows written stay, marked: the next opening records them
      failure_ = std::current_exception();
    }
    if (built) k_.pending_ = Keeper::Pending{std::move(built), token};
    if (writer_) take_writer();
  }
  // Failed from its first batch: the store stays as it was.
  if (failure_ && records_ == 0) {
    if (raise_failure) std::rethrow_exception(failure_);
    return std::nullopt;
  }
  const AddedEntry entry{records_, files_with(files_, {}), utc_timestamp()};
  std::vector<Store::EntryCounts> moved;
  Database& db = k_.store_->db();
  // After every write before it: the entry as it will be saved, and the sources the batches took
  // rows from as they now stand.
  k_.apply_count(k_.store_->counted_write([&] {
    Store::mark_add(db, name_, origin_, entry.chunks, entry.files, entry.ingested_at);
    moved = Store::recount_marked(db, {moved_from_.begin(), moved_from_.end()});
  }));
  k_.apply_recounts(moved);
  k_.host_.put_source(name_,
                      {type_, path_, entry.chunks, entry.files, entry.ingested_at, origin_.watch});
  auto t0 = std::chrono::steady_clock::now();
  k_.host_.rebuild_index();
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  k_.pending_.reset();
  k_.host_.mark_artifacts_stale();
  k_.host_.save_sources();
  k_.clear_marks(name_, moved);
  // Not after an add cut short: the files its walk never reached would all be read here.
  if (type_ == "directory" && raise_failure) k_.remember_files_without_text(name_);
  return AddResult{entry.chunks, entry.files, ms};
}

RemoveResult Keeper::remove_source(const std::string& name) {
  return sequence([&] {
    if (!host_.has_source(name)) return RemoveResult{0, 0};
    int64_t removed = store_->count_source(name);
    host_.mark_artifacts_stale();
    ChunkCount count = store_->delete_source(name);
    host_.drop_source(name);
    apply_count(count);
    if (host_.total_chunks() > 0)
      host_.rebuild_index();
    else
      host_.reset_index();
    host_.save_sources();
    store_->clear_marks({name});
    return RemoveResult{1, removed};
  });
}

RemoveResult Keeper::remove_all() {
  // Rows and entries go in one sequence, so no add can land between them.
  return sequence([&] {
    int64_t removed = static_cast<int64_t>(host_.source_count());
    int64_t chunks_removed = store_->count_chunks();
    const std::vector<std::string> names = host_.source_names();
    ChunkCount count = store_->delete_all_chunks(names);
    host_.clear_artifacts();
    // Through the write lock: a bare commit here could commit another thread's half-done unit.
    store_->write([] {});
    host_.clear_sources();
    apply_count(count);
    host_.reset_index();
    // No state of the table they name can come back but by a restore: their room goes now.
    for (const char* name : {kLexicalFileName, kAnchorsFileName})
      ::unlink((data_dir_ + "/" + name).c_str());
    host_.save_sources();
    store_->clear_marks(names);
    return RemoveResult{removed, chunks_removed};
  });
}

void Keeper::name_table() {
  try {
    store_->renew_index_stamp();
  } catch (const std::exception&) {
    if (!host_.reportable(std::current_exception())) throw;
    // a database it cannot write: its builds go unnamed and are not kept
  }
}

namespace {
struct ScanStopped {};  // the builder failed: the scan ends without reading the rest
}  // namespace

// The table read on a thread of its own while the builder analyses the batches before, so reading
// SQLite's pages and cutting the texts overlap; the batches go over in table order.
bool Keeper::scan_into(engine::Builder& builder, std::string* label) {
  constexpr size_t kScanBatch = 4096;
  Handoff<std::vector<engine::DocInput>> batches(2);
  std::atomic<bool> stop{false};
  bool all_text = false;
  std::exception_ptr scan_error;
  std::thread scanner([&] {
    try {
      all_text = store_->scan_docs(kScanBatch, [&](std::vector<engine::DocInput>& docs) {
        if (stop.load()) throw ScanStopped{};
        batches.push(std::move(docs));
      }, label);
    } catch (const ScanStopped&) {
    } catch (...) {
      scan_error = std::current_exception();
    }
    batches.close();
  });
  try {
    while (std::optional<std::vector<engine::DocInput>> docs = batches.pop()) builder.add(*docs);
  } catch (...) {
    stop.store(true);
    while (batches.pop()) {
    }  // frees the scanner's push
    scanner.join();
    throw;
  }
  scanner.join();
  if (scan_error) std::rethrow_exception(scan_error);
  return all_text;
}

std::optional<std::string> Keeper::lexical_from_table(bool may_name) {
  engine::Engine& engine = engine::Engine::instance();
  std::optional<std::string> stamp = store_->committed_stamp();
  if (pending_) {
    // A batched add's rows, indexed as they came: the table's if it still has their name.
    Pending pending = std::move(*pending_);
    pending_.reset();
    try {
      if (stamp && *stamp == pending.token && pending.builder->install(*stamp)) {
        last_lexical_ = LexicalBuild::kBatches;
        return *stamp;
      }
    } catch (const std::system_error&) {
      // its file could not be finished: built from the table below
    }
  }
  // The engine holds, or has just read, this very state.
  if (stamp && engine.stamp() == *stamp) {
    last_lexical_ = LexicalBuild::kHeld;
    return *stamp;
  }
  if (stamp && engine.load_saved(lexical_path(), *stamp)) {
    last_lexical_ = LexicalBuild::kRead;
    return *stamp;
  }
  // Named before the table is read: any change after this clears the name again.
  if (!stamp && may_name) name_table();
  std::string label;
  try {
    engine::Builder builder(data_dir_, kLexicalFileName);
    if (!scan_into(builder, &label) || !builder.install(label)) return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;  // no file could be written for it
  }
  last_lexical_ = LexicalBuild::kTable;
  return label;
}

void Keeper::rebuild() {
  BuildScope build(host_);
  int64_t total = host_.total_chunks(), max_chunks = host_.max_chunks();
  if (total > max_chunks) host_.print(size_warning_line(total, max_chunks));
  bool probe = host_.has_probe();
  auto probe_line = [&](const std::pair<std::string, std::string>& figures) {
    host_.print("    RT BVH: " + figures.first + " anchors, " + figures.second + "ms");
  };
  // An empty table leaves the engine as it is; the removals that empty it reset it.
  std::optional<std::string> stamp;
  bool empty = false;
  if (host_.own_lexical()) {
    empty = store_->count_chunks() == 0;
    if (!empty) stamp = lexical_from_table(true);
  }
  if (stamp) {
    if (probe) {
      auto figures = host_.probe_restore(kAnchorsFileName, *stamp);
      if (!figures) figures = host_.probe_build(host_.corpus());
      probe_line(*figures);
    }
  } else if (!empty) {
    HostCorpus corpus = host_.corpus();
    if (host_.corpus_size(corpus) > 0) {
      host_.index_corpus(corpus);
      if (probe) probe_line(host_.probe_build(corpus));
    }
  }
  // The expander writes and commits on the shared connection: as a unit of the store, so no other
  // thread's commit lands inside its savepoint (nor its commit inside another thread's unit).
  store_->write([&] { host_.build_expander(); });
}

void Keeper::background_index(const std::optional<HostCorpus>& corpus) {
  BuildScope build(host_);
  try {
    // From the table: the count the store holds (the rows as the constructor counted them; a
    // write since then waits for this build and rebuilds after it).
    int64_t n = corpus ? static_cast<int64_t>(host_.corpus_size(*corpus)) : host_.total_chunks();
    host_.print(background_start_line(n));
    auto t0 = std::chrono::steady_clock::now();
    if (corpus) {
      host_.index_corpus(*corpus);
    } else if (n > 0) {
      host_.released([&] {
        if (!lexical_from_table(false)) host_.index_corpus(host_.corpus());
      });
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    host_.print(background_done_line(n, s));
  } catch (const std::exception&) {
    // The thread reports its failure and ends; the store goes on working.
    std::optional<std::string> text = host_.reportable(std::current_exception());
    if (!text) throw;
    host_.print("  Background indexing failed: " + *text);
  }
}

RefreshResult Keeper::refresh_source(const std::string& name) {
  return sequence([&] { return refresh_locked(name); });
}

void Keeper::save_manifest() {
  auto save = [this] {
    replace_file(manifest_path(), host_.sources_json());
    const std::vector<std::string> names = host_.source_names();
    saved_names_ = std::set<std::string>(names.begin(), names.end());
  };
  if (seq_owner_ == std::this_thread::get_id()) {
    save();
    return;
  }
  Turn turn(*this);
  save();
  note_manifest();
}

bool Keeper::reload_manifest(bool wait) {
  // This thread's batched add holds the turn: the map is that write's, and the file is its too.
  if (seq_owner_ == std::this_thread::get_id()) return false;
  if (wait) {
    sequence([] {});  // its turn rereads the file when another writer saved it since
    return true;
  }
  // A write of this store, or another process's, may hold the turn for a whole ingest: a listing
  // answers with the map as it is rather than wait for it.
  core::Baton::Hold guard(seq_mu_, std::try_to_lock);
  if (!guard.owns()) return false;
  DirLock lock(dir_fd_, std::try_to_lock);
  if (!lock.owns()) return false;
  // A restore replacing the files holds the directory through its whole copy.
  std::optional<dir_lock::Hold> restore = dir_lock::try_shared(data_dir_);
  if (!restore) return false;
  if (manifest_changed()) load_manifest();
  note_manifest();
  return true;
}

bool Keeper::catch_up() {
  std::unique_lock<std::mutex> one(catch_up_mu_, std::try_to_lock);
  if (!one.owns_lock()) return false;  // another thread is taking the same changes up
  const Store::Look look = store_->look();
  if (look.version && look.version == seen_version_) return true;
  if (!reload_manifest(false)) return false;  // a write holds the directory: taken up after it
  const int64_t rows = store_->count_chunks();
  const bool indexed = look.stamp && engine::Engine::instance().stamp() == *look.stamp;
  if (!indexed || rows != host_.total_chunks()) {
    apply_count(store_->recount());
    // as a removal leaves the indexes: rebuilt over the rows left, emptied when none is
    if (rows > 0)
      host_.rebuild_index();
    else
      host_.reset_index();
  }
  seen_version_ = look.version;
  return true;
}

}  // namespace vesk::corpus_keeper
