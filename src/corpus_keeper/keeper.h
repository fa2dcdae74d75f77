// The corpus store's flows: opening a data directory (leftover temporary files, the manifest's
// entries checked, entries a write cut short finished, the start-up build), adding and removing
// chunks with their manifest entries, the full rebuild and the start-up build of the indexes, and
// the manifest's save. Written against two interfaces: Database (database.h) and KeeperHost below,
// through which the flows reach what the binding keeps replaceable (the instance's methods and
// attributes, the module's _rt and MAX_CHUNKS, the console). The Python class (bind.cpp) implements
// KeeperHost; the core's tests drive every flow with fakes.
//
// Data directory lock: every write sequence (rows, manifest entries, the manifest file) holds an
// exclusive flock on the data directory itself, so writers in several processes take turns and
// each starts from the manifest the last one saved, and the directory's write lock
// (core/dir_lock.h) shared, so a restore waits for the sequence to end. Readers take no lock.
//
// Saved indexes: beside corpus.db, corpus.index holds the lexical index and corpus.anchors the
// attached retrieval engine's anchors, each stamped with the token that named the table's state
// they were built from (Store::index_stamp). While the engine's own pieces are in place, the
// start-up build and every rebuild read the file whose stamp is the table's, and build from the
// table (and write the file) otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/strmap.h"
#include "core/turns.h"
#include "src/corpus_keeper/corpus_keeper.h"
#include "src/corpus_keeper/watcher.h"

namespace vesk::corpus_keeper {

// A manifest entry as the store writes it (sources.json keys in this order).
struct SourceEntry {
  std::string type;         // kind of source as the host names it; "directory" is watched
  std::string path;         // where it was ingested from
  int64_t chunks = 0;       // chunk records of the last add (rows, after a refresh)
  int64_t files = 0;        // distinct non-empty source files, 1 when none
  std::string ingested_at;  // utc_timestamp() of the write
  bool watch = false;       // polled by the watcher
};

// The JSON kinds of one loaded entry's fields, as far as checking them needs.
enum class FieldKind { kMissing, kText, kInteger, kBoolean, kOther };

// Why a loaded manifest entry cannot be used (a text for the warning), or none. kind_of tells the
// kind of a key's value; is_object is false for an entry that is not a JSON object.
std::optional<std::string> entry_problem(bool is_object,
                                         const std::function<FieldKind(std::string_view)>& kind_of);

// Distinct non-empty file keys among a call's records, 1 when there is none.
int64_t count_files(const std::vector<std::string>& file_keys);

// An opaque object of the host (a corpus mapping), handed back to the host unchanged.
using HostCorpus = HostRef;

constexpr const char* kLexicalFileName = "corpus.index";   // the saved lexical index
constexpr const char* kAnchorsFileName = "corpus.anchors"; // the saved anchors

// Outcome of reading sources.json.
struct ManifestRead {
  enum class State { kMissing, kUnreadable, kUnparsable, kNotObject, kLoaded };
  State state = State::kMissing;
  std::string reason;  // kUnparsable (not UTF-8 or not JSON): the decoder's or parser's message
  std::vector<std::string> names;  // kLoaded: the file's entry names (text keys), in order
};

class KeeperHost {
 public:
  virtual ~KeeperHost() = default;

  // ---- the manifest map (the instance's `sources`; callers may change it between calls) ----
  virtual std::vector<std::string> source_names() = 0;  // text keys, in order
  virtual size_t source_count() = 0;                    // every key
  virtual bool has_source(const std::string& name) = 0;
  // Checks one loaded entry (see entry_problem).
  virtual std::optional<std::string> source_problem(const std::string& name) = 0;
  virtual int64_t source_chunks(const std::string& name) = 0;  // 0 when not an integer
  // The truth of the entry's "watch" when the entry holds one.
  virtual std::optional<bool> source_watch(const std::string& name) = 0;
  virtual void put_source(const std::string& name, const SourceEntry& entry) = 0;
  // Sets the entry's "chunks" and "files", its other keys and its place kept.
  virtual void set_source_counts(const std::string& name, int64_t chunks, int64_t files) = 0;
  // What a refresh changes of the entry, in place: "chunks", "files" and "ingested_at"; its
  // other keys (extra ones included) and its place kept. Nothing when the entry is gone.
  virtual void set_source_refreshed(const std::string& name, int64_t chunks, int64_t files,
                                    const std::string& ingested_at) = 0;
  virtual void drop_source(const std::string& name) = 0;
  virtual void clear_sources() = 0;
  // Reads sources.json: the map becomes its entries (unchecked) when it holds a JSON object, else
  // empty; then the entries of the map named in keep that the file does not hold are put back
  // after them, as they were.
  virtual ManifestRead read_sources(const std::vector<std::string>& keep) = 0;
  // The map as the bytes of sources.json.
  virtual std::string sources_json() = 0;
  // Writes the named entries as they stand to a new JSON file at path (kept for the user).
  virtual void write_entries(const std::vector<std::string>& names, const std::string& path) = 0;

  // ---- replaceable methods of the instance ----
  virtual void save_sources() = 0;          // _save_sources()
  virtual void rebuild_index() = 0;         // rebuild_index()
  virtual void reset_index() = 0;           // _reset_rt_index()
  virtual void mark_artifacts_stale() = 0;  // _mark_artifacts_stale()
  virtual void clear_artifacts() = 0;       // _clear_artifacts()
  virtual int64_t total_chunks() = 0;       // total_chunks
  virtual void set_chunk_count(int64_t n) = 0;
  virtual HostCorpus corpus() = 0;          // _get_corpus_dict()
  virtual size_t corpus_size(const HostCorpus& corpus) = 0;
  // The start-up thread, handed the corpus, or none when the core reads the table itself.
  virtual void start_background(const std::optional<HostCorpus>& corpus) = 0;

  // ---- the index build ----
  virtual int64_t max_chunks() = 0;                         // the module's MAX_CHUNKS
  virtual void lock_index() = 0;                            // _index_lock.acquire()
  virtual void unlock_index() noexcept = 0;                 // _index_lock.release(), never fails
  virtual void set_indexing(bool on) = 0;                   // _indexing
  virtual void index_corpus(const HostCorpus& corpus) = 0;  // _rt.index_corpus(corpus)
  // True when _rt.index_corpus, _get_corpus_dict and _background_index are the engine's and the
  // class's own and _db is the store's own connection: the core may then build the lexical index
  // straight from the table, and keep it on disk, with nobody able to tell the difference.
  virtual bool own_lexical() = 0;
  virtual bool has_probe() = 0;                             // _ray_probe is set
  // _ray_probe.build_index(corpus); returns the console line's figures (anchors, milliseconds).
  virtual std::pair<std::string, std::string> probe_build(const HostCorpus& corpus) = 0;
  // The attached retrieval engine's build over the lexical engine's rows while its index carries
  // stamp: its saved anchors file_name in the data directory when saved for that stamp, else built
  // and saved. The console line's figures; none when the attached engine cannot stand that in for
  // build_index (not the package's own, replaced pieces), so the caller builds it the general way.
  virtual std::optional<std::pair<std::string, std::string>> probe_restore(
      const std::string& file_name, const std::string& stamp) = 0;
  virtual void build_expander() = 0;  // _expander.build_from_corpus(_db, merge=True), when set

  // ---- folder sources and the watcher ----
  // The entry's type, path and watch flag, or none when it has no such entry or its type or path
  // is not text.
  virtual std::optional<SourceEntry> source_entry(const std::string& name) = 0;
  // Whether the chunker reads files with this suffix (lower case, dot included) now.
  virtual bool reads_suffix(const std::string& suffix) = 0;
  // The chunker's chunk_file(path, source_name) as rows; none when it raised for a file that
  // could not be read or decoded. path: file-system bytes.
  virtual std::optional<std::vector<ChunkRow>> chunk_file(const std::string& path,
                                                          const std::string& source_name) = 0;
  // What the readers make of the file now (the chunker's read_file), asked when chunk_file gave no
  // chunk, since chunk_file gives none both for a file without text and for a failed read; none
  // when the read raised.
  virtual std::optional<ReadOutcome> read_outcome(const std::string& path) = 0;
  // The chunker's folder ingest (chunk_directory, on its pool of threads) of the whole folder,
  // as rows whose `path` names their file.
  virtual std::vector<ChunkRow> chunk_folder(const std::string& root,
                                             const std::string& source_name) = 0;
  // The host's check of a folder source's folder before a check or refresh reads it (the store's
  // folder_check, when set): the folder opened (its descriptor is the caller's to close from then
  // on) and walked and read beneath; or refused, with the reason, and not read now. Unchecked when
  // the host set no check: the folder is then opened as any walk's start folder.
  virtual FolderCheck check_folder(const std::string& name, const std::string& path) {
    return {};
  }
  virtual SourceChanges check_for_changes(const std::string& name) = 0;  // the instance's method
  virtual RefreshResult refresh_source(const std::string& name) = 0;      // the instance's method

  // ---- console and errors ----
  virtual void print(const std::string& line) = 0;
  // Runs fn with the interpreter's lock released when the calling thread holds it (the start-up
  // thread holds it until its build begins), so a long build blocks no other thread.
  virtual void released(const std::function<void()>& fn) { fn(); }
  // The text of an error the start-up build reports (and survives), or none for one it must not
  // swallow.
  virtual std::optional<std::string> reportable(std::exception_ptr error) = 0;
};

struct AddResult {
  int64_t chunks;        // records written
  int64_t files;         // distinct source files
  double index_time_ms;  // the rebuild's wall time
};

struct RemoveResult {
  int64_t removed;         // manifest entries removed
  int64_t chunks_removed;  // rows deleted
};

// The store's flows for one data directory. Thread-safe: write sequences take turns (one per
// process through the directory lock, one per store through seq_mu_).
class Keeper {
 public:
  // data_dir must exist; the directory stays open for the lock while the Keeper lives.
  Keeper(std::shared_ptr<Store> store, KeeperHost& host, std::string data_dir);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  Store& store() { return *store_; }
  std::string manifest_path() const { return data_dir_ + "/sources.json"; }

  // Leftover temporary manifests removed, the manifest loaded and checked, the entries of writes
  // cut short finished (saved when any changed), then the start-up build when chunks are stored.
  void open();
  // How sources.json was taken in.
  enum class Loaded { kWhole, kEntriesSetAside, kFileSetAside };
  // Rereads sources.json into the map: an unusable file is kept aside, unusable entries are set
  // aside in a file of their own. The map's entries that this store never saw in the file (a
  // save that failed, an entry put by hand) stay; one this store saw there and another writer
  // removed since goes. Needs the directory lock.
  Loaded load_manifest();
  // Takes up the entries other processes saved to sources.json since this store last saw the
  // file, as a write sequence does at its start, so that a listing, a removal or a host's check
  // of the entries answers with them. wait: for this store's write in progress and the directory
  // lock; without it, false when either is busy (the map then stays as it is). True when the map
  // is now up to date with the file.
  bool reload_manifest(bool wait);
  // Takes up what other processes wrote since this store last looked (a command line's add or
  // removal into a running host's data directory): the manifest's entries as reload_manifest
  // takes them, and when the rows changed, the chunk count and the indexes rebuilt (emptied when
  // no row is left), so what the store lists it also finds and counts. Cheap when nothing was
  // committed since the last look (SQLite's change counter); the rows count as unchanged while the
  // table carries the stamp the lexical index was built from and the count it had. Waits for
  // nothing: false, leaving everything as it is, while a write of this store or another process's
  // holds the data directory (an ingest under way is taken up once it ends) or another thread is
  // catching up; true when the store is up to date with what was committed before the look.
  bool catch_up();
  // The entries that writes marked in progress (writes_in_progress) and that sources.json does not
  // hold yet made to say what those writes saved, with a warning line; true when the manifest
  // changed. orphans: rows without an entry get one too (the manifest, or some of its entries,
  // could not be loaded). everything: also entries without rows dropped and chunk counts that are
  // not their rows' recounted, as every opening did before writes were marked.
  bool reconcile(bool orphans = false, bool everything = false);

  // The rows stay the caller's (it may need to release their values under a lock of its own), but
  // are stamped in place with their files' times instead of being copied for it.
  AddResult add_chunks(const std::string& name, const std::string& type, const std::string& path,
                       std::vector<ChunkRow>&& rows, const std::vector<std::string>& file_keys);
  RemoveResult remove_source(const std::string& name);
  RemoveResult remove_all();
  void rebuild();
  // The start-up build, of the corpus handed over, or of the table (none).
  void background_index(const std::optional<HostCorpus>& corpus);
  // How the engine's own pieces came by the last lexical index (for tests and benchmarks).
  enum class LexicalBuild { kNone, kHeld, kRead, kBatches, kTable };
  LexicalBuild last_lexical_build() const { return last_lexical_; }
  std::string lexical_path() const { return data_dir_ + "/" + kLexicalFileName; }

  // The folder a check or refresh of the source walks and reads beneath: the calling thread's
  // checked folder when that is the source's folder itself (a poll's, or a refresh's around its
  // own check), else the host's check's (check_folder), else the source's path opened as a walk's
  // start folder. No folder when the source is no folder source or its folder is gone (the check
  // then reports nothing), or when the host's check refused it (with the reason).
  SourceFolder source_folder(const std::string& name);
  // New, changed and deleted files of a folder source. Writes nothing: files whose stored time is
  // unknown, or known without its exact stamp, get their state now as their baseline at the next
  // refresh that writes, so later edits are then seen exactly.
  SourceChanges check_for_changes(const std::string& name);
  // Re-chunks the source's new and changed files and drops the chunks of deleted ones, as one
  // write sequence; then the manifest entry, its save, the rebuild and the stale marks.
  RefreshResult refresh_source(const std::string& name);
  // One pass over the watched folder sources, through the instance's check and refresh.
  void poll_watched_sources();
  Watcher& watcher() { return watcher_; }
  // Writes the map as it stands to sources.json: within a write sequence as its step, otherwise as
  // a turn of its own (so no other writer's save or open comes between).
  void save_manifest();

 private:
  friend class BatchAdd;
  // Runs body as one write sequence: this store's turn, the directory lock, and the manifest
  // reread first when another writer saved it since this store last saw it.
  template <class F>
  auto sequence(F&& body);
  class Turn;  // seq_mu_, the directory lock and seq_owner_ for a scope
  void apply_count(const ChunkCount& c);
  // The entries of sources whose rows a write moved away, recounted as marked (those the map
  // holds).
  void apply_recounts(const std::vector<Store::EntryCounts>& moved);
  // Once sources.json holds a write's entries: the marks of its own and of those it took rows from.
  void clear_marks(const std::string& name, const std::vector<Store::EntryCounts>& moved);
  // The lexical index of the table as it stands, through the engine's own pieces: already the
  // engine's, read from the saved file, or built from the table and saved (a state without a name
  // is named first when may_name). The stamp it carries ("" for an unnamed state); none when it
  // could not go this way (a value that is not text, a data directory it cannot write in): the
  // caller then builds the general way.
  std::optional<std::string> lexical_from_table(bool may_name);
  // Reads every row of the table into builder; false when a value is not text. label: the
  // table's name at the read.
  bool scan_into(engine::Builder& builder, std::string* label);
  // Gives the table's present state a name, unless the database refuses the write.
  void name_table();
  void note_manifest();  // needs the directory lock
  bool manifest_changed() const;

  struct Walked {
    std::string fs_path;  // as the walk gave it
    FileStamp stamp;      // as the walk found it
  };
  // What a check found of files whose state it knows only roughly: each file's state now, to be
  // stored by the next write (a time without its exact stamp, or none at all).
  struct Baselines {
    std::vector<Params> rows;    // file_mtime, source_name, source_file, the time read
    std::vector<Params> barren;  // the same, for files without chunks
    std::vector<Params> stamps;  // source_name, source_file, mtime_ns, size
  };
  // The check with the walked files it found (key: the path's file-system bytes) and the
  // baselines a write may take. Writes nothing.
  SourceChanges check(const std::string& name, std::vector<std::pair<std::string, Walked>>* walked,
                      Baselines* baselines);
  void take_baselines(const Baselines& b);  // inside a write unit
  RefreshResult refresh_locked(const std::string& name);  // needs the write sequence
  // The file's rows, stamped with the time it had before a read that saw it unchanged; none when
  // it could not be read (no rows and the readers' word that the read failed).
  std::optional<std::vector<ChunkRow>> read_stable(const std::string& fs_path,
                                                   const std::string& name, FileStamp* stamp);
  // After an add of a folder source (within its sequence): the files of the folder that hold no
  // row of it and that the readers read without text (empty, a picture without words) are
  // remembered with their state before that read, as a refresh remembers them, so the first check
  // after the add does not report the files the ingest read as new. A file whose read fails, that
  // has text (added or edited since the ingest read it) or that changes while read is left to the
  // next check. Errors the host reports leave the rest unremembered: that check then finds them.
  void remember_files_without_text(const std::string& name);
  // The rows of the files to read, from one folder ingest when that pays. Only files that gave
  // rows and did not change while the folder was read are in it: the folder ingest drops a file
  // it cannot read without a word, so the others are read on their own, which tells.
  std::unordered_map<std::string, std::vector<ChunkRow>> read_folder(
      const SourceEntry& entry, const std::string& name, const std::vector<std::string>& to_read,
      const std::vector<std::pair<std::string, Walked>>& walked,
      std::unordered_map<std::string, FileStamp>* stamps);

  std::shared_ptr<Store> store_;
  KeeperHost& host_;
  std::string data_dir_;
  int dir_fd_ = -1;              // the data directory, held open for flock
  // One write sequence of this store at a time; a batched add may give it back on another thread.
  core::Baton seq_mu_;
  // A batched add's rows, indexed as they came, with the name of the table's state they make up:
  // the rebuild that closes the add installs them when the table still has that name.
  struct Pending {
    std::unique_ptr<engine::Builder> builder;
    std::string token;
  };
  std::optional<Pending> pending_;  // set and consumed within the add's write sequence
  std::atomic<LexicalBuild> last_lexical_{LexicalBuild::kNone};
  std::atomic<std::thread::id> seq_owner_;  // the thread running a sequence, if any
  std::mutex count_mu_;
  uint64_t count_seq_ = 0;       // ChunkCount.seq last applied; needs count_mu_
  std::string manifest_sig_;     // sources.json as this store last saw it (inode, size, time)
  std::mutex catch_up_mu_;       // one catch_up at a time
  std::optional<int64_t> seen_version_;  // the change counter catch_up last took up; needs catch_up_mu_
  // The names sources.json held when this store last read or wrote it; needs the directory lock.
  std::set<std::string> saved_names_;
  Watcher watcher_;
  UnreadSaid unread_said_;  // the poll's not-read lines
};

// add_chunks for records handed over in batches, so that memory follows a batch, not the source:
// one write sequence from construction to close(). Each batch is checked and written as it comes
// (one transaction), on a connection and a thread of the store's own while the engine's pieces are
// in place (else through the host's connection, as add_chunks writes), so the caller goes on
// reading files meanwhile. While every id is new to the store and nobody else changes the table,
// the rows are also indexed as they come (the lexical index of the rows before them plus these, as
// a rebuild would make it), else close()'s rebuild builds from the table as add_chunks does.
// close() records the source (the records and files of the batches written) and recounts the sources
// whose rows moved to it, rebuilds through the host, marks cached answers stale and saves the
// manifest. An add whose batches failed (the database refused them) and wrote no row records
// nothing: no entry, no rebuild, no stale marks, no save. Dropped without close(): the turn is
// given back and the rows written stay (marked: the next opening of the store finishes the entry).
class BatchAdd {
 public:
  BatchAdd(Keeper& keeper, std::string name, std::string type, std::string path);
  ~BatchAdd();
  BatchAdd(const BatchAdd&) = delete;
  BatchAdd& operator=(const BatchAdd&) = delete;

  // Writes one batch (or queues it for writing; a queued batch's failure is raised at the next
  // call). rows are taken, stamped with their files' times.
  void add(std::vector<ChunkRow>& rows, const std::vector<std::string>& file_keys);
  // A failed add that wrote no row raises its failure again.
  AddResult close();
  // close() while an error is already on its way to the caller: a failed add that wrote no row
  // gives none back instead of raising its failure again (that error is it, or came after it).
  std::optional<AddResult> close_during_error();
  bool closed() const { return closed_; }

 private:
  std::optional<AddResult> close(bool raise_failure);
  void add_batch(std::vector<ChunkRow>& rows, const std::vector<std::string>& file_keys);
  void take_writer();  // waits for the writer's batches and counts what it wrote
  Keeper& k_;
  std::string name_, type_, path_;
  SourceOrigin origin_;  // written with every batch, as add_chunks writes it with its rows
  std::set<std::string> moved_from_;          // sources whose rows the batches took
  std::unique_ptr<Keeper::Turn> turn_;
  std::unique_ptr<class BatchWriter> writer_;  // the store's own writing, when in place
  bool seeded_ = false;   // the index continues the engine's (whose ids are then the table's)
  StrMap added_ids_;      // the ids of the batches so far
  int64_t records_ = 0;                       // the records written (the writer's once taken)
  std::set<std::string> files_;               // distinct non-empty file keys written
  std::exception_ptr failure_;                // the first failure a call raised, if any
  bool closed_ = false;
};

// Removes the temporary files that a killed manifest write left in dir ("." + base + ".tmp-*");
// returns how many. Needs the directory lock.
int remove_stale_temporaries(const std::string& dir, const std::string& base);

// ---- console lines of the flows ----
std::string reconcile_line(const std::vector<std::string>& added,
                           const std::vector<std::string>& dropped,
                           const std::vector<std::string>& recounted = {});
std::string finished_line(const std::vector<std::string>& names);
std::string set_aside_line(const std::vector<std::string>& names, const std::string& kept_as);

}  // namespace vesk::corpus_keeper
