// Change detection, refresh and the watcher (see watcher.h). The check and refresh run on request
// threads and on the "vesk-watcher" thread, without the interpreter's lock; the refresh is a write
// sequence of the Keeper, so it takes turns with adds and removals.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "core/text.h"
#include "core/walk.h"
#include "src/corpus_keeper/keeper.h"

namespace vesk::corpus_keeper {

std::optional<double> file_mtime(const std::string& fs_path) {
  struct stat st;
  if (::stat(fs_path.c_str(), &st) != 0) return std::nullopt;
  // As Python computes st_mtime, so the value compares equal to what Python code stored.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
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

bool differs(double a, double b) { return std::fabs(a - b) > kMtimeSlack; }

}  // namespace

SourceChanges Keeper::check_for_changes(const std::string& name) { return check(name, nullptr); }

SourceChanges Keeper::check(const std::string& name,
                            std::vector<std::pair<std::string, Walked>>* walked_out) {
  SourceChanges out;
  std::optional<SourceEntry> entry = host_.source_entry(name);
  if (!entry || entry->type != "directory" || !is_folder(entry->path)) return out;
  Database& db = store_->db();

  // Stored files in query order; of differing times the row read last wins.
  std::vector<std::string> stored_order;
  std::unordered_map<std::string, std::optional<double>> stored;
  db.execute("SELECT DISTINCT source_file, file_mtime FROM chunks WHERE source_name = ?", {name},
             [&](Row&& r) {
               const std::string* path = text_of(r[0]);
               if (!path) return;
               const double* t = std::get_if<double>(&r[1]);
               const int64_t* ti = std::get_if<int64_t>(&r[1]);
               std::optional<double> time = t ? *t : ti ? std::optional<double>(*ti) : std::nullopt;
               auto [it, fresh] = stored.emplace(*path, time);
               if (fresh)
                 stored_order.push_back(*path);
               else
                 it->second = time;
             });
  std::unordered_map<std::string, double> barren;
  db.execute("SELECT source_file, file_mtime FROM files_without_chunks WHERE source_name = ?",
             {name}, [&](Row&& r) {
               const std::string* path = text_of(r[0]);
               const double* t = std::get_if<double>(&r[1]);
               if (path && t) barren[*path] = *t;
             });

  std::vector<std::pair<std::string, Walked>> walked;
  std::unordered_map<std::string, size_t> walked_at;
  walk::walk_files(entry->path, [&](const std::string& path, const std::string& file_name) {
    if (!host_.reads_suffix(lower_suffix(file_name))) return;
    std::optional<double> t = file_mtime(path);
    if (!t) return;  // a time that cannot be read: absent, so stored chunks count as deleted
    std::string key = path_text(path);
    walked_at.emplace(key, walked.size());
    walked.push_back({std::move(key), {path, *t}});
  });

  std::vector<Params> baselines;
  for (const auto& [key, w] : walked) {
    auto s = stored.find(key);
    if (s == stored.end()) {
      auto b = barren.find(key);
      if (b == barren.end() || differs(w.mtime, b->second)) out.added.push_back(key);
    } else if (!s->second) {
      // Stored without a time (an old store, or rows from elsewhere): the time now is the
      // baseline, so the next edit is seen instead of none ever being.
      baselines.push_back({w.mtime, name, key});
    } else if (differs(w.mtime, *s->second)) {
      out.changed.push_back(key);
    }
  }
  for (const std::string& path : stored_order)
    if (!walked_at.count(path)) out.deleted.push_back(path);
  if (!baselines.empty())
    store_->write([&] {
      db.execute_many(
          "UPDATE chunks SET file_mtime = ? WHERE source_name = ? AND source_file = ? AND "
          "file_mtime IS NULL",
          baselines);
    });
  if (walked_out) *walked_out = std::move(walked);
  return out;
}

// ---- the refresh ----

std::optional<std::vector<ChunkRow>> Keeper::read_stable(const std::string& fs_path,
                                                         const std::string& name, double* mtime) {
  std::optional<std::vector<ChunkRow>> rows;
  for (int attempt = 0; attempt < kStableReadAttempts; ++attempt) {
    // The time before the read: an edit made during the read then differs from what is stored.
    std::optional<double> before = file_mtime(fs_path);
    if (!before) return std::nullopt;
    *mtime = *before;
    rows = host_.chunk_file(fs_path, name);
    std::optional<double> after = file_mtime(fs_path);
    if (!rows || (after && *after == *before)) break;
  }
  if (rows)
    for (ChunkRow& r : *rows) r.file_mtime = *mtime;
  return rows;
}

std::unordered_map<std::string, std::vector<ChunkRow>> Keeper::read_folder(
    const SourceEntry& entry, const std::string& name, const std::vector<std::string>& to_read,
    const std::vector<std::pair<std::string, Walked>>& walked,
    std::unordered_map<std::string, double>* times) {
  std::unordered_map<std::string, std::vector<ChunkRow>> out;
  if (to_read.size() < kFolderRouteFiles || to_read.size() * 2 < walked.size()) return out;
  std::unordered_map<std::string, const Walked*> by_key;
  for (const auto& [key, w] : walked) by_key.emplace(key, &w);
  std::unordered_map<std::string, double> before;
  for (const std::string& key : to_read)
    if (std::optional<double> t = file_mtime(by_key.at(key)->fs_path)) before.emplace(key, *t);
  std::vector<ChunkRow> rows = host_.chunk_folder(entry.path, name);
  for (const std::string& key : to_read) {
    auto b = before.find(key);
    std::optional<double> after = file_mtime(by_key.at(key)->fs_path);
    // Unchanged across the folder read: what was read is what that time stands for.
    if (b != before.end() && after && *after == b->second) {
      out.emplace(key, std::vector<ChunkRow>{});
      times->emplace(key, b->second);
    }
  }
  for (ChunkRow& r : rows) {
    auto it = out.find(r.path);
    if (it != out.end()) it->second.push_back(std::move(r));
  }
  return out;
}

RefreshResult Keeper::refresh_locked(const std::string& name) {
  std::vector<std::pair<std::string, Walked>> walked;
  SourceChanges changes = check(name, &walked);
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
  std::vector<ChunkRow> rows;
  std::vector<Params> without_chunks;  // source_name, source_file, file_mtime
  std::vector<std::string> to_read = changes.added;
  to_read.insert(to_read.end(), changes.changed.begin(), changes.changed.end());
  std::unordered_map<std::string, double> folder_times;
  std::unordered_map<std::string, std::vector<ChunkRow>> from_folder =
      read_folder(*entry, name, to_read, walked, &folder_times);
  for (const std::string& key : to_read) {
    const Walked& w = *by_key.at(key);
    double mtime = w.mtime;
    std::optional<std::vector<ChunkRow>> got;
    if (auto f = from_folder.find(key); f != from_folder.end()) {
      mtime = folder_times.at(key);
      got = std::move(f->second);
      for (ChunkRow& r : *got) r.file_mtime = mtime;
    } else {
      got = read_stable(w.fs_path, name, &mtime);
    }
    if (got && !got->empty()) {
      std::move(got->begin(), got->end(), std::back_inserter(rows));
    } else {
      // Remembered with its time: the next check passes over it until it changes.
      without_chunks.push_back({name, key, mtime});
    }
  }

  Database& db = store_->db();
  ChunkCount count = store_->counted_write([&] {
    for (const auto* list : {&changes.deleted, &changes.changed})
      for (const std::string& path : *list) {
        result.chunks_removed += db.fetch_count(
            "SELECT COUNT(*) FROM chunks WHERE source_name = ? AND source_file = ?", {name, path});
        db.execute("DELETE FROM chunks WHERE source_name = ? AND source_file = ?", {name, path});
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
    // Forget files that are gone or now have chunks; remember the ones just read without any.
    std::vector<Params> forget;
    db.execute("SELECT source_file FROM files_without_chunks WHERE source_name = ?", {name},
               [&](Row&& r) {
                 const std::string* path = text_of(r[0]);
                 if (path && !by_key.count(*path)) forget.push_back({name, *path});
               });
    for (const ChunkRow& r : rows)
      if (const std::string* path = text_of(r.source_file)) forget.push_back({name, *path});
    if (!forget.empty())
      db.execute_many(
          "DELETE FROM files_without_chunks WHERE source_name = ? AND source_file = ?", forget);
    if (!without_chunks.empty())
      db.execute_many(
          "INSERT OR REPLACE INTO files_without_chunks (source_name, source_file, file_mtime) "
          "VALUES (?, ?, ?)",
          without_chunks);
  });
  result.chunks_added = static_cast<int64_t>(rows.size());
  apply_count(count);

  std::optional<Row> counts = db.fetch_one(
      "SELECT COUNT(*), COUNT(DISTINCT source_file) FROM chunks WHERE source_name = ?", {name});
  auto int_at = [&](size_t i) -> int64_t {
    const int64_t* v = counts ? std::get_if<int64_t>(&(*counts)[i]) : nullptr;
    return v ? *v : 0;
  };
  entry->chunks = int_at(0);
  entry->files = int_at(1);
  entry->ingested_at = utc_timestamp();
  host_.put_source(name, *entry);
  host_.save_sources();
  host_.rebuild_index();
  host_.mark_artifacts_stale();
  return result;
}

// ---- the watcher ----

void Keeper::poll_watched_sources() {
  std::vector<std::string> names;
  for (const std::string& name : host_.source_names()) {
    std::optional<SourceEntry> e = host_.source_entry(name);
    if (e && e->watch && e->type == "directory") names.push_back(name);
  }
  for (const std::string& name : names) {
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
