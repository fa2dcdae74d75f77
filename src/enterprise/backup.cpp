// Backup and restore of a data directory's three data files (see enterprise.h). Databases travel
// as consistent images taken through SQLite's backup interface, never as raw copies of live WAL
// files, and come back through the same interface into connections on the live files, so readers
// with open connections see the old content or the new, never a mixture. The archive itself is the
// binding's (the platform's zip library); the choice of members, the limits, the validation and
// the order of steps are here.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "core/dir_lock.h"
#include "src/corpus_keeper/corpus_keeper.h"
#include "src/enterprise/credentials.h"
#include "src/enterprise/enterprise.h"

namespace vesk::enterprise {

namespace {

namespace fs = std::filesystem;
using corpus_keeper::FileError;

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

bool is_database(std::string_view name) { return name.ends_with(".db"); }

bool in_backup_set(std::string_view name) {
  for (const char* n : kBackupSet)
    if (name == n) return true;
  return false;
}

std::string read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw FileError(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A file open for writing that is closed whatever happens; write() takes what a member gives.
class NewFile {
 public:
  explicit NewFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw FileError(errno, path);
  }
  ~NewFile() { ::close(fd_); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError(errno, path_);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Bytes at offset: the staged database's header is marked after it was streamed.
  void write_at(off_t offset, std::string_view bytes) {
    if (::pwrite(fd_, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
      throw FileError(errno ? errno : EIO, path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

double mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FileError(errno, path);
  return double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// The whole committed content of the database open on src, as one file image.
std::string image_of(Connection& src) {
  Connection mem(":memory:");
  mem.restore_from(src);
  sqlite3_int64 size = 0;
  unsigned char* p = sqlite3_serialize(mem.handle(), "main", &size, 0);
  if (!p) throw DbError(DbError::Kind::kInternal, SQLITE_NOMEM, "cannot serialise the backup image");
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(size));
  sqlite3_free(p);
  return out;
}

std::string refused(std::string_view why, std::string_view name) {
  return "Backup archive refused: " + std::string(why) + ": " + std::string(name);
}

// Files staged beside the data for one restore; removed whatever the outcome.
struct Staging {
  std::vector<std::string> paths;
  ~Staging() {
    for (auto& p : paths) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
};

int64_t page_size(Connection& c) { return integer(c.query("PRAGMA page_size")[0][0]); }

constexpr size_t kChunkBytes = size_t(1) << 20;  // read from a member at a time

// Streams the open member to sink, counting: past cap the archive is refused, before any more of
// the member is inflated.
template <class Sink>
uint64_t stream_member(ArchiveReader& in, const std::string& name, uint64_t cap, Sink&& sink) {
  uint64_t seen = 0;
  for (;;) {
    std::string chunk = in.read(kChunkBytes);
    if (chunk.empty()) return seen;
    seen += chunk.size();
    if (seen > cap) throw CallerError(refused("member too large", name));
    sink(std::string_view(chunk));
  }
}

// What the store's schema has that the staged database lacks: a table of ours that exists there
// without a column this version reads, or an object of a table's name that is no table. A table
// that is missing altogether is made by create_tables() after the restore.
std::optional<std::string> schema_gap(Connection& staged) {
  Connection ours(":memory:");
  ours.exec_script(kSchema);
  auto columns = [](Connection& c, const std::string& table) {
    std::vector<std::string> out;
    for (auto& r : c.query("SELECT name FROM pragma_table_info(?)", {table})) out.push_back(text(r[0]));
    return out;
  };
  for (auto& t : ours.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'")) {
    const std::string table = text(t[0]);
    auto kind = staged.query("SELECT type FROM sqlite_master WHERE name = ?", {table});
    if (kind.empty()) continue;
    if (text(kind[0][0]) != "table") return table + " is not a table";
    const auto have = columns(staged, table);
    for (const std::string& col : columns(ours, table))
      if (std::find(have.begin(), have.end(), col) == have.end())
        return "table " + table + " lacks column " + col;
  }
  return std::nullopt;
}

// A trigger or view in the staged database: the store makes neither, and a trigger would run with
// every later write (one on audit_log that demotes every user takes the store over at the next
// request).
std::optional<std::string> foreign_object(Connection& staged) {
  auto rows = staged.query(
      "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY rowid LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return "a " + text(rows[0][0]) + " the store does not make (" + text(rows[0][1]) + ")";
}

// Users without an administrator among them: restored, no one could administer the store again,
// since a bootstrap is refused once users exist. Needs a staged database without a schema gap.
// The role is compared as the access rules compare it, byte for byte: under the table's own
// collation (a column declared NOCASE) 'ADMIN' would pass and then be refused at every route.
bool users_without_admin(Connection& staged) {
  if (staged.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'users'").empty()) return false;
  return !staged.query("SELECT 1 FROM users LIMIT 1").empty() &&
         staged.query("SELECT 1 FROM users WHERE role = 'admin' COLLATE BINARY LIMIT 1").empty();
}

// What the platform's zip reader undoes; it fails on any other method (deflate64, ...) mid-read.
bool readable_method(uint16_t method) {
  return method == 0 || method == 8 || method == 12 || method == 14;  // stored, deflate, bzip2, LZMA
}
constexpr uint16_t kEncryptedFlags = 0x0001 | 0x0040 | 0x2000;  // encrypted, strongly, its directory
constexpr uint16_t kPatchedDataFlag = 0x0020;                   // not readable either

// Why the reader could not read the member, before any of it is read; nullopt when it can.
std::optional<std::string> unreadable(const ArchiveMember& m) {
  if (m.flags & kEncryptedFlags) return "encrypted member";
  if (m.flags & kPatchedDataFlag) return "compressed patched data is not supported";
  if (!readable_method(m.method))
    return "compression method " + std::to_string(m.method) + " is not supported";
  return std::nullopt;
}

}  // namespace

void Store::create_backup(ArchiveWriter& out) {
  for (const char* name : kBackupSet) {
    const std::string path = path_of(name);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    const double mtime = mtime_of(path);
    std::string content;
    if (std::string_view(name) == "enterprise.db") {
      std::lock_guard g(lock_);
      content = image_of(db_);
    } else if (is_database(name)) {
      Connection src(path, OpenMode::kExisting);
      content = image_of(src);
    } else {
      content = read_whole(path);
    }
    out.add(name, content, mtime);
  }
}

std::vector<std::string> Store::restore_backup(ArchiveReader& in, SessionTable& sessions,
                                               const RestoreLimits& limits) {
  // The manifest is validated in memory, and SQLite's own length limit bounds what it can judge.
  Connection probe(":memory:");
  const uint64_t sqlite_limit = uint64_t(sqlite3_limit(probe.handle(), SQLITE_LIMIT_LENGTH, -1));
  const uint64_t manifest_cap = std::min<uint64_t>(limits.max_manifest_bytes, sqlite_limit - 1);
  auto member_cap = [&](std::string_view name) {
    return is_database(name) ? limits.max_member_bytes : manifest_cap;
  };

  // 1. Names and declared sizes. Only the three names are ever read, and only into files of those
  // names directly in the data directory: any other entry (another file, a folder, "../", an
  // absolute path) is passed over unread and never shapes a path.
  const std::vector<ArchiveMember> members = in.members();
  std::map<std::string, size_t> last;  // name -> index of its last entry (the one a reader sees)
  uint64_t total = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const ArchiveMember& m = members[i];
    if (!in_backup_set(m.name)) continue;
    if (auto why = unreadable(m)) throw CallerError(refused(*why, m.name));
    if (m.size > member_cap(m.name)) throw CallerError(refused("member too large", m.name));
    total += m.size;
    if (total > limits.max_total_bytes) throw CallerError(refused("archive too large", m.name));
    last[m.name] = i;
  }

  // 2. Stage and validate every member before anything live is touched.
  Staging staging;
  std::map<std::string, std::string> staged;  // database name -> staged file
  std::string manifest;
  bool has_manifest = false;
  const std::string tag = hex(random_bytes(8));
  for (const auto& [name, i] : last) {
    in.open(i);
    if (!is_database(name)) {
      std::string content;
      stream_member(in, name, manifest_cap, [&](std::string_view b) { content.append(b); });
      Connection check(":memory:");
      auto ok = check.query("SELECT CASE WHEN json_valid(?1) THEN json_type(?1) = 'object' ELSE 0 END", {content});
      if (integer(ok[0][0]) != 1) throw CallerError(refused("not a JSON object", name));
      manifest = std::move(content);
      has_manifest = true;
      continue;
    }
    const std::string path = path_of((".restore-" + tag + "-" + name).c_str());
    staging.paths.push_back(path);
    std::string head;  // the first 100 bytes: SQLite's file header
    uint64_t size = 0;
    {
      NewFile out(path);
      auto not_a_database = [&] { return CallerError(refused("not an SQLite database", name)); };
      size = stream_member(in, name, limits.max_member_bytes, [&](std::string_view b) {
        if (head.size() < 100) head.append(b.substr(0, 100 - head.size()));
        // Judged as soon as the magic is in: a member that is no database is not inflated further.
        if (head.size() >= 16 && std::string_view(head).substr(0, 16) != kSqliteHeader) throw not_a_database();
        out.write(b);
      });
      if (size < 100) throw not_a_database();
      // Marked as a rollback-journal file, the staged copy needs no log beside it; the backup
      // interface sets the live file's own journal mode when it copies.
      out.write_at(18, std::string_view("\1\1", 2));
    }
    bool sound = false, no_admin = false;
    std::optional<std::string> gap, foreign;
    try {
      Connection check(path, OpenMode::kReadOnly);
      auto rows = check.query("PRAGMA integrity_check");
      sound = rows.size() == 1 && text(rows[0][0]) == "ok";
      if (sound && name == "enterprise.db") gap = schema_gap(check);
      if (sound && name == "enterprise.db" && !gap) foreign = foreign_object(check);
      if (sound && name == "enterprise.db" && !gap) no_admin = users_without_admin(check);
    } catch (const DbError&) {
      sound = false;
    }
    if (!sound) throw CallerError(refused("damaged SQLite database", name));
    if (gap) throw CallerError(refused("another schema (" + *gap + ")", name));
    if (foreign) throw CallerError(refused(*foreign, name));
    if (no_admin) throw CallerError(refused("its users hold no administrator", name));
    staged[name] = path;
  }

  // 3. Apply: databases through the backup interface into connections on the live files, the
  // manifest by rename. The corpus files only once no write sequence of the corpus store (an
  // ingest between its batches) holds them: its manifest would count rows the restored database
  // lacks. The lock is held until both are replaced.
  std::optional<dir_lock::Hold> corpus_writes;
  if (staged.count("corpus.db") || has_manifest) {
    auto held = dir_lock::exclusive(data_dir_, limits.write_wait);
    if (!held) throw WritesRunning(kWritesRunningMessage);
    corpus_writes.emplace(std::move(*held));
  }
  std::unique_ptr<Connection> corpus;
  if (auto it = staged.find("corpus.db"); it != staged.end()) {
    Connection src(it->second, OpenMode::kReadOnly);
    corpus = std::make_unique<Connection>(path_of("corpus.db"));
    // A WAL file takes pages of its own size only; refuse before anything is written.
    if (page_size(src) != page_size(*corpus) &&
        text(corpus->query("PRAGMA journal_mode")[0][0]) == "wal")
      throw CallerError(refused("page size differs from the live database", "corpus.db"));
  }
  // Once enterprise.db is replaced, sessions and the bootstrapped flag rest on the new users even
  // when a later step fails; while it is not, they stand as they are.
  bool users_replaced = false;
  auto settle = [&] {
    create_tables();  // a restored store file without our tables gets them
    bootstrapped_ = has_any_user();
    {
      std::lock_guard g(lock_);
      load_anonymous_ids();
    }
    sessions.clear();
  };
  try {
    if (auto it = staged.find("enterprise.db"); it != staged.end()) {
      Connection src(it->second, OpenMode::kReadOnly);
      std::lock_guard g(lock_);
      if (page_size(src) != page_size(db_))
        throw CallerError(refused("page size differs from the live database", "enterprise.db"));
      users_replaced = true;
      db_.restore_from(src);
      db_.query("PRAGMA foreign_keys=ON");
    }
    // Set before the first corpus file is replaced: whichever of the two comes back, possibly from
    // another installation, the corpus store's next opening makes its entries and rows agree.
    if (corpus || has_manifest) corpus_keeper::mark_restored(data_dir_);
    if (corpus) {
      Connection src(staged["corpus.db"], OpenMode::kReadOnly);
      corpus->restore_from(src);
    }
    if (has_manifest) corpus_keeper::replace_file(path_of("sources.json"), manifest);
  } catch (...) {
    if (users_replaced) settle();
    throw;
  }

  // 4. What depended on the old users.
  if (users_replaced) settle();
  std::vector<std::string> restored;
  for (const ArchiveMember& m : members)
    if (in_backup_set(m.name)) restored.push_back(m.name);
  return restored;
}

}  // namespace vesk::enterprise
