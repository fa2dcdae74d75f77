// Change detection, refresh and the watcher (see watcher.h). The check and refresh run on request
// threads and on the "vesk-watcher" thread, without the interpreter's lock; the refresh is a write
// sequence of the Keeper, so it takes turns with adds and removals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "core/text.h"
#include "core/walk.h"
#include "src/corpus_keeper/keeper.h"

namespace vesk::corpus_keeper {

double FileStamp::mtime() const {
  int64_t sec = mtime_ns / 1000000000, nsec = mtime_ns % 1000000000;
  if (nsec < 0) nsec += 1000000000, --sec;
  // As Python computes st_mtime, so the value compares equal to what Python code stored.
  return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
}

std::optional<FileStamp> file_stamp(const std::string& fs_path) {
  struct stat st;
  const std::shared_ptr<const files::Folder> folder = files::current_folder();
  std::optional<std::string_view> rel;
  if (folder) rel = folder->below(fs_path);
  if (rel) {
    // below the folder being read, the file the reads would open: a name exchanged for a link to
    // outside has no state here
    const int fd = folder->open(*rel, O_PATH | O_CLOEXEC, false);
    if (fd < 0) return std::nullopt;
    const int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) return std::nullopt;
  } else if (::stat(fs_path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_size)};
}

Seen compare_to_stored(std::optional<double> stored, const std::optional<FileStamp>& exact,
                       const FileStamp& now) {
  if (!stored) return Seen::kBaseline;
  if (exact && exact->mtime() == *stored) return *exact == now ? Seen::kSame : Seen::kChanged;
  // Only a time, perhaps from a coarser clock than the file system's: within the slack it is
  // taken as the same, and from now on the file's exact state is what an edit is told by.
  return std::fabs(now.mtime() - *stored) > kMtimeSlack ? Seen::kChanged : Seen::kBaseline;
}

bool read_failed(std::string_view status) {
  std::string_view word = status.substr(0, status.find(':'));
  return word.size() > 6 && word.substr(word.size() - 6) == "_error";
}

bool read_without_text(const std::optional<ReadOutcome>& outcome) {
  return outcome && !outcome->has_text && !read_failed(outcome->status);
}

std::string lower_suffix(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return text::lower(name.substr(dot));
}

std::string path_text(std::string_view fs_path) {
  std::u32string decoded = walk::fs_decode(fs_path);
  for (char32_t& c : decoded)
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  return text::to_utf8(decoded);
}

std::string watcher_started_line(const std::string& interval) {
  return "  Auto-refresh watcher started (interval=" + interval + "s)";
}

std::string auto_refresh_line(const std::string& name, const SourceChanges& c) {
  return "  Auto-refresh [" + name + "]: " + std::to_string(c.added.size()) + " new, " +
         std::to_string(c.changed.size()) + " changed, " + std::to_string(c.deleted.size()) +
         " deleted";
}

std::string not_read_line(const std::string& name, const std::string& reason) {
  return "  Auto-refresh [" + name + "]: not read: " + reason;
}

std::string read_again_line(const std::string& name) {
  return "  Auto-refresh [" + name + "]: read again";
}

bool UnreadSaid::say(const std::string& name, const std::string& reason) {
  std::lock_guard<std::mutex> g(mu_);
  auto [it, fresh] = said_.try_emplace(name, reason);
  if (fresh) return true;
  if (it->second == reason) return false;
  it->second = reason;
  return true;
}

bool UnreadSaid::read_again(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  return said_.erase(name) > 0;
}

void UnreadSaid::keep_only(const std::vector<std::string>& names) {
  const std::set<std::string> keep(names.begin(), names.end());
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(said_, [&](const auto& s) { return !keep.count(s.first); });
}

std::string refreshed_line(const RefreshResult& r) {
  return "    Refreshed: +" + std::to_string(r.chunks_added) + " -" +
         std::to_string(r.chunks_removed) + " chunks";
}

// ---- the change check ----

namespace {

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> not_a_folder(const std::string& path) {
  struct stat st;
  const std::string shown = path_text(path);
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return shown + " does not exist";
    return shown + " cannot be reached: " + std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return shown + (S_ISREG(st.st_mode) ? " is a file, not a folder" : " is not a folder");
}

SourceFolder Keeper::source_folder(const std::string& name) {
  std::optional<SourceEntry> entry = host_.source_entry(name);
  if (!entry || entry->type != "directory") return {};
  const std::string& path = entry->path;
  // Gone (an unmounted disk, a folder moved away): nothing is read and its chunks stay.
  if (std::optional<std::string> gone = not_a_folder(path)) return {nullptr, std::move(gone)};
  // already opened for this very source (a poll's, or the refresh around its own check)
  if (std::shared_ptr<const files::Folder> current = files::current_folder()) {
    std::optional<std::string_view> rel = current->below(path);
    if (rel && rel->empty()) return {current, std::nullopt};
  }
  FolderCheck check = host_.check_folder(name, path);
  switch (check.kind) {
    case FolderCheck::Kind::kRefused:
      return {nullptr, std::move(check.reason)};
    case FolderCheck::Kind::kOpened:
      return {walk::owned_folder(check.fd, path), std::nullopt};
    case FolderCheck::Kind::kUnchecked:
      break;
  }
  return {walk::folder_of(path), std::nullopt};
}

SourceChanges Keeper::check_for_changes(const std::string& name) {
  return check(name, nullptr, nullptr);
}

SourceChanges Keeper::check(const std::string& name,
                            std::vector<std::pair<std::string, Walked>>* walked_out,
                            Baselines* baselines) {
  SourceChanges out;
  std::optional<SourceEntry> entry = host_.source_entry(name);
  if (!entry || entry->type != "directory" || !is_folder(entry->path)) return out;
  // walked beneath the folder the host checked (or the one opened for the walk)
  const SourceFolder folder = source_folder(name);
  if (!folder.folder) return out;  // refused: read as unchanged, as a folder that is gone
  const files::FolderScope beneath(folder.folder);
  Database& db = store_->db();

  // Stored files in query order; of differing times the row read last wins.
  std::vector<std::string> stored_order;
  std::unordered_map<std::string, std::optional<double>> stored;
  auto time_of = [](const Value& v) -> std::optional<double> {
    if (const double* t = std::get_if<double>(&v)) return *t;
    if (const int64_t* t = std::get_if<int64_t>(&v)) return static_cast<double>(*t);
    return std::nullopt;
  };
  db.execute("SELECT DISTINCT source_file, file_mtime FROM chunks WHERE source_name = ?", {name},
             [&](Row&& r) {
               std::optional<std::string> path = path_bytes(r[0]);
               if (!path) return;
               auto [it, fresh] = stored.emplace(*path, time_of(r[1]));
               if (fresh)
                 stored_order.push_back(*path);
               else
                 it->second = time_of(r[1]);
             });
  std::unordered_map<std::string, double> barren;
  db.execute("SELECT source_file, file_mtime FROM files_without_chunks WHERE source_name = ?",
             {name}, [&](Row&& r) {
               std::optional<std::string> path = path_bytes(r[0]);
               const double* t = std::get_if<double>(&r[1]);
               if (path && t) barren[*path] = *t;
             });
  std::unordered_map<std::string, FileStamp> exact;
  db.execute("SELECT source_file, mtime_ns, size FROM file_stamps WHERE source_name = ?", {name},
             [&](Row&& r) {
               std::optional<std::string> path = path_bytes(r[0]);
               const int64_t* ns = std::get_if<int64_t>(&r[1]);
               const int64_t* size = std::get_if<int64_t>(&r[2]);
               if (path && ns && size) exact[*path] = {*ns, *size};
             });

  std::vector<std::pair<std::string, Walked>> walked;
  std::unordered_map<std::string, size_t> walked_at;
  walk::FileRules listing_order;
  listing_order.sort_files = false;
  walk::walk_files(entry->path, [&](const std::string& path, const std::string& file_name) {
    if (!host_.reads_suffix(lower_suffix(file_name))) return;
    std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp) return;  // a time that cannot be read: absent, so stored chunks count as deleted
    walked_at.emplace(path, walked.size());  // keyed by the path's own bytes, as stored
    walked.push_back({path, {path, *stamp}});
  }, listing_order);

  Baselines found;
  for (const auto& [key, w] : walked) {
    auto e = exact.find(key);
    std::optional<FileStamp> known = e == exact.end() ? std::nullopt : std::optional(e->second);
    std::optional<double> then;
    if (auto s = stored.find(key); s != stored.end()) {
      then = s->second;
    } else if (auto b = barren.find(key); b != barren.end()) {
      then = b->second;
    } else {
      out.added.push_back(key);  // rows of another source with this path are no rows of this one
      continue;
    }
    bool has_rows = stored.count(key) > 0;
    switch (compare_to_stored(then, known, w.stamp)) {
      case Seen::kSame:
        break;
      case Seen::kChanged:
        (has_rows ? out.changed : out.added).push_back(key);
        break;
      case Seen::kBaseline: {
        // Written only over the time that was read, so a refresh meanwhile is not undone.
        Value was = then ? Value(*then) : Value();
        (has_rows ? found.rows : found.barren)
            .push_back({w.stamp.mtime(), name, path_value(key), was});
        found.stamps.push_back({name, path_value(key), w.stamp.mtime_ns, w.stamp.size});
        break;
      }
    }
  }
  for (const std::string& path : stored_order)
    if (!walked_at.count(path)) out.deleted.push_back(path);
  if (baselines) *baselines = std::move(found);
  if (walked_out) *walked_out = std::move(walked);
  return out;
}

void Keeper::take_baselines(const Baselines& b) {
  Database& db = store_->db();
  if (!b.rows.empty())
    db.execute_many(
        "UPDATE chunks SET file_mtime = ? WHERE source_name = ? AND source_file = ? AND "
        "file_mtime IS ?",
        b.rows);
  if (!b.barren.empty())
    db.execute_many(
        "UPDATE files_without_chunks SET file_mtime = ? WHERE source_name = ? AND "
        "source_file = ? AND file_mtime IS ?",
        b.barren);
  store_->put_stamps(b.stamps);
}

// ---- the refresh ----

std::optional<std::vector<ChunkRow>> Keeper::read_stable(const std::string& fs_path,
                                                         const std::string& name,
                                                         FileStamp* stamp) {
  std::optional<std::vector<ChunkRow>> rows;
  for (int attempt = 0; attempt < kStableReadAttempts; ++attempt) {
    // The state before the read: an edit made during the read then differs from what is stored.
    std::optional<FileStamp> before = file_stamp(fs_path);
    if (!before) return std::nullopt;
    *stamp = *before;
    rows = host_.chunk_file(fs_path, name);
    if (rows && rows->empty() && !read_without_text(host_.read_outcome(fs_path))) rows.reset();
    std::optional<FileStamp> after = file_stamp(fs_path);
    if (!rows || (after && *after == *before)) break;
  }
  if (rows)
    for (ChunkRow& r : *rows) r.file_mtime = stamp->mtime();
  return rows;
}

std::unordered_map<std::string, std::vector<ChunkRow>> Keeper::read_folder(
    const SourceEntry& entry, const std::string& name, const std::vector<std::string>& to_read,
    const std::vector<std::pair<std::string, Walked>>& walked,
    std::unordered_map<std::string, FileStamp>* stamps) {
  std::unordered_map<std::string, std::vector<ChunkRow>> out;
  if (to_read.size() < kFolderRouteFiles || to_read.size() * 2 < walked.size()) return out;
  std::unordered_map<std::string, const Walked*> by_key;
  for (const auto& [key, w] : walked) by_key.emplace(key, &w);
  std::unordered_map<std::string, FileStamp> before;
  for (const std::string& key : to_read)
    if (std::optional<FileStamp> t = file_stamp(by_key.at(key)->fs_path)) before.emplace(key, *t);
  std::vector<ChunkRow> rows = host_.chunk_folder(entry.path, name);
  for (const std::string& key : to_read) {
    auto b = before.find(key);
    std::optional<FileStamp> after = file_stamp(by_key.at(key)->fs_path);
    // Unchanged across the folder read: what was read is what that state stands for.
    if (b != before.end() && after && *after == b->second) {
      out.emplace(key, std::vector<ChunkRow>{});
      stamps->emplace(key, b->second);
    }
  }
  for (ChunkRow& r : rows) {
    auto it = out.find(r.path);
    if (it != out.end()) it->second.push_back(std::move(r));
  }
  std::erase_if(out, [](const auto& file) { return file.second.empty(); });
  return out;
}

RefreshResult Keeper::refresh_locked(const std::string& name) {
  // The check and every read below go beneath one opening of the source's folder, so the files
  // read are those the walk's rule lets through, whatever is exchanged for a link meanwhile.
  const SourceFolder folder = source_folder(name);
  if (!folder.folder) return {};  // refused, or no folder: nothing to read
  const files::FolderScope beneath(folder.folder);
  std::vector<std::pair<std::string, Walked>> walked;
  Baselines baselines;
  SourceChanges changes = check(name, &walked, &baselines);
  RefreshResult result;
  if (changes.empty()) return result;
  std::optional<SourceEntry> entry = host_.source_entry(name);
  if (!entry) throw std::out_of_range(name);  // cannot happen within the sequence; kept honest
  result.new_files = static_cast<int64_t>(changes.added.size());
  result.changed_files = static_cast<int64_t>(changes.changed.size());
  result.deleted_files = static_cast<int64_t>(changes.deleted.size());

  std::unordered_map<std::string, const Walked*> by_key;
  for (const auto& [key, w] : walked) by_key.emplace(key, &w);

  // Read first, outside the write unit: the deletions and insertions below then land together,
  // and no other writer waits for the files to be read.
  std::vector<std::string> to_read = changes.added;
  to_read.insert(to_read.end(), changes.changed.begin(), changes.changed.end());
  const std::set<std::string> changed(changes.changed.begin(), changes.changed.end());
  std::unordered_map<std::string, FileStamp> folder_stamps;
  std::unordered_map<std::string, std::vector<ChunkRow>> from_folder =
      read_folder(*entry, name, to_read, walked, &folder_stamps);
  struct Read {
    std::string key;
    FileStamp stamp;
    std::vector<ChunkRow> rows;
  };
  std::vector<Read> read;
  std::vector<Params> forget;  // source_name, source_file: stamps and memories of no chunks
  for (const std::string& key : to_read) {
    const Walked& w = *by_key.at(key);
    FileStamp stamp = w.stamp;
    std::optional<std::vector<ChunkRow>> got;
    if (auto f = from_folder.find(key); f != from_folder.end()) {
      stamp = folder_stamps.at(key);
      got = std::move(f->second);
      for (ChunkRow& r : *got) r.file_mtime = stamp.mtime();
    } else {
      got = read_stable(w.fs_path, name, &stamp);
    }
    if (got)
      read.push_back({key, stamp, std::move(*got)});
    else if (!changed.count(key))
      forget.push_back({name, path_value(key)});  // not remembered: reported again, to be read again
    // A changed file that could not be read keeps its rows and their stamp until a read succeeds:
    // the file is still there, and it stays reported as changed meanwhile.
  }
  std::vector<ChunkRow> rows;
  std::vector<Value> ids;
  std::vector<Params> without_chunks;  // source_name, source_file, file_mtime
  std::vector<Params> stamps;          // source_name, source_file, mtime_ns, size
  for (Read& f : read) {
    if (f.rows.empty()) without_chunks.push_back({name, path_value(f.key), f.stamp.mtime()});
    for (ChunkRow& r : f.rows) {
      ids.push_back(r.doc_id);
      rows.push_back(std::move(r));
    }
    stamps.push_back({name, path_value(f.key), f.stamp.mtime_ns, f.stamp.size});
  }
  for (const std::string& path : changes.deleted) forget.push_back({name, path_value(path)});
  // Rows go for files that are gone and for changed files that were read again.
  std::vector<std::string> replaced = changes.deleted;
  for (const Read& f : read)
    if (changed.count(f.key)) replaced.push_back(f.key);

  // Every file to read failed again and none is gone: the chunks and the entry are as they were,
  // so the answers cached over them stay fresh however often a poll tries such a file again.
  const bool rows_change = !read.empty() || !replaced.empty();
  const std::string at = utc_timestamp();
  Store::EntryCounts own{name, 0, 0};
  std::vector<Store::EntryCounts> moved;
  Database& db = store_->db();
  ChunkCount count = store_->counted_write([&] {
    // A row whose id another source holds is replaced whole, and so moves here.
    const std::vector<std::string> from = Store::holders(db, name, ids);
    for (const std::string& path : replaced) {
      result.chunks_removed += db.fetch_count(
          "SELECT COUNT(*) FROM chunks WHERE source_name = ? AND source_file = ?",
          {name, path_value(path)});
      db.execute("DELETE FROM chunks WHERE source_name = ? AND source_file = ?",
                 {name, path_value(path)});
    }
    if (!rows.empty()) {
      std::vector<Params> params;
      params.reserve(rows.size());
      for (const ChunkRow& r : rows)
        params.push_back({r.doc_id, r.title, r.text, name, r.source_file, r.line, r.file_mtime});
      db.execute_many(
          "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line, "
          "file_mtime) VALUES (?, ?, ?, ?, ?, ?, ?)",
          params);
    }
    // Forget files that are gone, failed to read or now have chunks; remember the ones just read
    // without any; stamp every file read.
    db.execute("SELECT source_file FROM files_without_chunks WHERE source_name = ?", {name},
               [&](Row&& r) {
                 std::optional<std::string> path = path_bytes(r[0]);
                 if (path && !by_key.count(*path)) forget.push_back({name, std::move(r[0])});
               });
    for (const ChunkRow& r : rows)
      if (path_bytes(r.source_file)) forget.push_back({name, r.source_file});
    store_->forget_files(forget);
    store_->put_files_without_chunks(without_chunks);
    store_->put_stamps(stamps);
    // The files this check could only place roughly take their state now, as it was walked.
    take_baselines(baselines);
    if (!rows_change) return;
    // The entries this write changes, as sources.json is to hold them once saved.
    own = Store::recount_marked(db, name, at);
    moved = Store::recount_marked(db, from);
  });
  result.chunks_added = static_cast<int64_t>(rows.size());
  apply_count(count);
  if (!rows_change) return result;

  apply_recounts(moved);
  host_.set_source_refreshed(name, own.chunks, own.files, at);
  host_.save_sources();
  clear_marks(name, moved);
  host_.rebuild_index();
  host_.mark_artifacts_stale();
  return result;
}

// ---- what an add read ----

void Keeper::remember_files_without_text(const std::string& name) {
  try {
    const SourceFolder folder = source_folder(name);
    if (!folder.folder) return;
    const files::FolderScope beneath(folder.folder);
    std::vector<std::pair<std::string, Walked>> walked;
    const SourceChanges found = check(name, &walked, nullptr);
    if (found.added.empty()) return;
    std::unordered_map<std::string, const Walked*> by_key;
    for (const auto& [key, w] : walked) by_key.emplace(key, &w);
    std::vector<Params> without_chunks;  // source_name, source_file, file_mtime
    std::vector<Params> stamps;          // source_name, source_file, mtime_ns, size
    for (const std::string& key : found.added) {
      // The readers' word on the file as it is; the ingest gave no chunk for it, or never read it.
      const std::string& fs_path = by_key.at(key)->fs_path;
      const std::optional<FileStamp> before = file_stamp(fs_path);
      if (!before || !read_without_text(host_.read_outcome(fs_path))) continue;
      if (file_stamp(fs_path) != before) continue;  // changed while read: the next check reads it
      without_chunks.push_back({name, path_value(key), before->mtime()});
      stamps.push_back({name, path_value(key), before->mtime_ns, before->size});
    }
    if (without_chunks.empty()) return;
    store_->write([&] {
      store_->put_files_without_chunks(without_chunks);
      store_->put_stamps(stamps);
    });
  } catch (const std::exception&) {
    // What the host reports (a replaced reader's fault, a database that refuses the write) only
    // leaves these files to the next check, which reads them as it did before.
    if (!host_.reportable(std::current_exception())) throw;
  }
}

// ---- the watcher ----

void Keeper::poll_watched_sources() {
  std::vector<std::string> names;
  for (const std::string& name : host_.source_names()) {
    std::optional<SourceEntry> e = host_.source_entry(name);
    if (e && e->watch && e->type == "directory") names.push_back(name);
  }
  unread_said_.keep_only(names);
  for (const std::string& name : names) {
    // the host's check once a poll: the check and the refresh go beneath what it opened
    const SourceFolder folder = source_folder(name);
    if (folder.refused) {
      // A log would otherwise repeat the same line for every such source at every poll.
      if (unread_said_.say(name, *folder.refused))
        host_.print(not_read_line(name, *folder.refused));
      continue;
    }
    if (!folder.folder) continue;  // its entry went meanwhile
    if (unread_said_.read_again(name)) host_.print(read_again_line(name));
    const files::FolderScope beneath(folder.folder);
    SourceChanges c = host_.check_for_changes(name);
    if (c.empty()) continue;
    host_.print(auto_refresh_line(name, c));
    try {
      host_.print(refreshed_line(host_.refresh_source(name)));
    } catch (const std::exception&) {
      std::optional<std::string> text = host_.reportable(std::current_exception());
      if (!text) throw;
      host_.print("    Refresh failed: " + *text);
    }
  }
}

std::optional<uint64_t> Watcher::start(double interval) {
  if (!(interval >= 0)) throw std::invalid_argument("interval must be a number of seconds >= 0");
  std::lock_guard<std::mutex> g(mu_);
  if (running_) return std::nullopt;
  running_ = true;
  interval_ = interval;
  return ++generation_;
}

void Watcher::stop() { set_running(false); }

bool Watcher::running() {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

void Watcher::set_running(bool on) {
  {
    std::lock_guard<std::mutex> g(mu_);
    running_ = on;
  }
  wake_.notify_all();
}

double Watcher::interval() {
  std::lock_guard<std::mutex> g(mu_);
  return interval_;
}

void Watcher::set_interval(double seconds) {
  std::lock_guard<std::mutex> g(mu_);
  interval_ = seconds;
}

void Watcher::run(uint64_t generation, const std::function<void()>& poll,
                  const std::function<void(std::exception_ptr)>& on_error) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Read afresh on every pass; a value that cannot be slept is slept as the nearest that can.
      double seconds = std::isnan(interval_) ? 0.0 : std::clamp(interval_, 0.0, kLongestSleep);
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
      wake_.wait_until(lock, until, [&] { return !current(generation); });
      if (!current(generation)) return;
    }
    std::lock_guard<std::mutex> polling(poll_mu_);
    {
      // A replacement may have come while an old loop's poll ran: it does not poll after it.
      std::lock_guard<std::mutex> g(mu_);
      if (!current(generation)) return;
    }
    try {
      poll();
    } catch (const std::exception&) {
      on_error(std::current_exception());
    }
  }
}

}  // namespace vesk::corpus_keeper
