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
#include <memory>
#include <optional>

#include "core/dir_lock.h"
#include "src/corpus_keeper/corpus_keeper.h"
#include "src/enterprise/credentials.h"
#include "src/enterprise/enterprise.h"
#include "src/term_widener/term_widener.h"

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

// A file open for reading that is closed whatever happens.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw FileError(errno, path);
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw FileError(errno, path_);
    return uint64_t(st.st_size);
  }
  // The next bytes, at most as many as buffer holds; empty at the end.
  std::string_view read(std::string& buffer) {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return std::string_view(buffer.data(), static_cast<size_t>(n));
      if (errno != EINTR) throw FileError(errno, path_);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The file's whole content as one member of the archive, a piece at a time.
void add_file(ArchiveWriter& out, const std::string& name, const std::string& path, double mtime) {
  OpenFile in(path);
  out.begin(name, in.size(), mtime);
  std::string buffer(kArchiveChunkBytes, '\0');
  for (std::string_view piece = in.read(buffer); !piece.empty(); piece = in.read(buffer)) out.write(piece);
  out.end();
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

// The whole committed content of the database open on src, as one consistent image in a new file
// at path. The backup interface copies page by page through the two connections' page caches, so
// the memory it needs does not grow with the database.
void image_to(Connection& src, const std::string& path) {
  Connection image(path);
  image.query("PRAGMA journal_mode=OFF");  // a new file that is removed after use: nothing to roll back
  image.query("PRAGMA synchronous=OFF");
  image.restore_from(src);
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

// ---- the store's own schema ----
// A restored database is accepted only when every object of it that the stores read or that runs
// with their writes is one they make themselves: a CHECK on a table, an index on an expression
// that fails, a trigger that deletes rows would otherwise break the store at a later write.

// The text of a definition without its layout: runs of blanks outside quotes become one blank,
// and blanks beside ( ) , go. SQLite keeps a statement's text as written, and a column added by
// ALTER TABLE is spliced in as ", column" before the closing parenthesis.
std::string normalised(std::string_view sql) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  auto tight = [](char c) { return c == '(' || c == ')' || c == ','; };
  std::string out;
  char quote = 0;
  bool pending_blank = false;
  for (char c : sql) {
    if (quote) {
      out.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (blank(c)) {
      pending_blank = true;
      continue;
    }
    if (pending_blank && !out.empty() && !tight(out.back()) && !tight(c)) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
    if (c == '\'' || c == '"' || c == '`') quote = c;
    if (c == '[') quote = ']';
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One object of sqlite_master as a restore compares it: type, table (lower case), normalised text.
struct Definition {
  std::string type, table, sql;
  bool operator==(const Definition&) const = default;
};
// Every form an object of each name (lower case) may have in a store of ours.
using Definitions = std::map<std::string, std::vector<Definition>>;

void add(Definitions& defs, const std::string& type, const std::string& name, const std::string& table,
         const std::string& sql) {
  Definition d{type, lower_ascii(table), normalised(sql)};
  auto& forms = defs[lower_ascii(name)];
  if (std::find(forms.begin(), forms.end(), d) == forms.end()) forms.push_back(std::move(d));
}

constexpr std::string_view kMasterRows = "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE sql IS NOT NULL";

void add_all(Definitions& defs, corpus_keeper::Database& db) {
  for (auto& r : db.fetch_all(kMasterRows))
    add(defs, *corpus_keeper::text_of(r[0]), *corpus_keeper::text_of(r[1]), *corpus_keeper::text_of(r[2]),
        *corpus_keeper::text_of(r[3]));
}

// enterprise.db: the tables and indexes of this store's schema (and SQLite's sqlite_sequence).
const Definitions& enterprise_definitions() {
  static const Definitions defs = [] {
    Definitions d;
    Connection ours(":memory:");
    ours.exec_script(kSchema);
    for (auto& r : ours.query(kMasterRows)) add(d, text(r[0]), text(r[1]), text(r[2]), text(r[3]));
    return d;
  }();
  return defs;
}

// corpus.db: what the corpus store's opening makes and the graph's tables and record beside it,
// as this version makes them and as earlier versions left them: a table from before a column
// migration (the store adds the column when it opens), the record's earlier forms.
const Definitions& corpus_definitions() {
  static const Definitions defs = [] {
    Definitions d;
    auto db = std::make_shared<corpus_keeper::SqliteDatabase>(":memory:");
    corpus_keeper::Store(db).create_schema();
    term_widener::TermWidener widener(db);
    for (const std::string& s : term_widener::TermWidener::record_statements()) db->execute(s);
    add_all(d, *db);
    for (const std::string& s : term_widener::TermWidener::earlier_statements()) {
      auto earlier = std::make_shared<corpus_keeper::SqliteDatabase>(":memory:");
      term_widener::TermWidener on_earlier(earlier);
      earlier->execute(s);
      add_all(d, *earlier);
    }
    const std::vector<std::string_view> migrations = corpus_keeper::column_migrations();
    for (auto m = migrations.rbegin(); m != migrations.rend(); ++m) {
      constexpr std::string_view kAlter = "ALTER TABLE ", kAdd = " ADD COLUMN ";
      const size_t add_at = m->find(kAdd);
      if (!m->starts_with(kAlter) || add_at == std::string_view::npos) continue;
      const std::string table = lower_ascii(std::string(m->substr(kAlter.size(), add_at - kAlter.size())));
      const std::string column = "," + normalised(m->substr(add_at + kAdd.size())) + ")";
      auto& forms = d[table];
      for (size_t i = 0, n = forms.size(); i < n; ++i) {
        const std::string& sql = forms[i].sql;
        if (forms[i].type == "table" && sql.ends_with(column)) {
          Definition before = forms[i];
          before.sql = sql.substr(0, sql.size() - column.size()) + ")";
          if (std::find(forms.begin(), forms.end(), before) == forms.end()) forms.push_back(std::move(before));
        }
      }
    }
    return d;
  }();
  return defs;
}

std::string a(const std::string& type) { return (type == "index" ? "an " : "a ") + type; }

// The first object of the staged database that is not the store's own: a trigger or view the
// store does not make, an index it does not make on one of its tables, an object of one of its
// names defined otherwise. A table of another name may stay, with its indexes: nothing reads it.
std::optional<std::string> foreign_definition(Connection& staged, const Definitions& ours) {
  for (auto& r : staged.query(std::string(kMasterRows) + " ORDER BY rowid")) {
    const std::string type = text(r[0]), name = text(r[1]), table = text(r[2]);
    auto it = ours.find(lower_ascii(name));
    if (it == ours.end()) {
      if (type == "table" || (type == "index" && !ours.count(lower_ascii(table)))) continue;
      return a(type) + " the store does not make (" + name + ")";
    }
    const Definition have{type, lower_ascii(table), normalised(text(r[3]))};
    const auto& forms = it->second;
    if (std::find(forms.begin(), forms.end(), have) != forms.end()) continue;
    const bool same_type = std::any_of(forms.begin(), forms.end(), [&](auto& f) { return f.type == type; });
    return a(type) + (same_type ? " the store defines otherwise (" : " the store does not make (") + name + ")";
  }
  return std::nullopt;
}

// The largest id that a table counting its ids (AUTOINCREMENT) may have used when it is restored.
// SQLite refuses every insert once the counter reaches 2^63 - 1 ("database or disk is full"); a
// store counting one by one from 1 reaches 2^62 in no lifetime, so a larger value is none the store
// made, and a value below it leaves 2^62 ids more.
constexpr int64_t kLastId = (int64_t(1) << 62) - 1;

// The first table of the store's own whose ids are near their end: the larger of its counter in
// sqlite_sequence (read as SQLite reads it when it inserts) and its largest id lies past kLastId.
// Restored, every insert into it (each audit row, for audit_log) would fail before long.
std::optional<std::string> ids_near_their_end(Connection& staged, const Definitions& ours) {
  for (auto& r : staged.query("SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%' "
                              "ORDER BY rowid")) {
    const std::string name = text(r[0]);
    if (!ours.count(lower_ascii(name))) continue;  // a table of another name: nothing inserts into it
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    auto last = staged.query("SELECT MAX(id) FROM (SELECT MAX(rowid) AS id FROM " + quoted +
                                 " UNION ALL SELECT CAST(seq AS INTEGER) FROM sqlite_sequence WHERE name = ?)",
                             {name});
    if (integer(last[0][0]) > kLastId) return "the ids of " + name + " are near their end";
  }
  return std::nullopt;
}

// Users without an administrator among them, or none at all: restored, no one could administer
// the store again (every route refuses until a bootstrap, and a bootstrap is refused once users
// exist). The role is compared as the access rules compare it, byte for byte.
bool users_without_admin(Connection& staged) {
  if (staged.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'users'").empty()) return true;
  return staged.query("SELECT 1 FROM users WHERE role = 'admin' COLLATE BINARY LIMIT 1").empty();
}

// Whether some administrator could sign in: by password, when the stored hash and salt are of the
// form the store writes (64 lower-case hexadecimal digits each; a salt that is no hexadecimal text
// cannot be checked, and no derivation equals a hash of another form), or by a key that key
// authentication would find (a digest of that form, as text) and take (not revoked).
bool an_administrator_can_sign_in(Connection& staged) {
  for (auto& r : staged.query("SELECT password_hash, salt FROM users WHERE role = 'admin' COLLATE BINARY"))
    if (lower_hex(text(r[0]), 64) && lower_hex(text(r[1]), 64)) return true;
  // A store file without the keys' table gets an empty one when restored.
  if (staged.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'api_keys'").empty()) return false;
  for (auto& r : staged.query("SELECT k.key_hash, k.revoked FROM api_keys k JOIN users u ON u.user_id = k.user_id "
                              "WHERE u.role = 'admin' COLLATE BINARY AND typeof(k.key_hash) = 'text'"))
    if (lower_hex(text(r[0]), 64) && !key_revoked(r[1])) return true;
  return false;
}

// Why the store could not run on the staged database; nullopt when it can. Its text must be UTF-8
// (the stores read and write UTF-8 and bind it so), its schema the stores' own, its counted ids
// must leave room, and a store database must hold an administrator who can sign in.
std::optional<std::string> unusable(Connection& staged, const Definitions& ours, bool holds_users) {
  auto rows = staged.query("PRAGMA integrity_check");
  if (rows.size() != 1 || text(rows[0][0]) != "ok") return "damaged SQLite database";
  if (const std::string encoding = text(staged.query("PRAGMA encoding")[0][0]); encoding != "UTF-8")
    return "text encoding " + encoding + ", not UTF-8";
  if (auto foreign = foreign_definition(staged, ours)) return foreign;
  if (auto full = ids_near_their_end(staged, ours)) return full;
  if (!holds_users) return std::nullopt;
  if (users_without_admin(staged)) return "its users hold no administrator";
  if (!an_administrator_can_sign_in(staged))
    return "no administrator can sign in (no well-formed password hash and salt, no live key)";
  return std::nullopt;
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
  const std::string tag = hex(random_bytes(8));
  for (const char* name : kBackupSet) {
    const std::string path = path_of(name);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    const double mtime = mtime_of(path);
    if (!is_database(name)) {
      add_file(out, name, path, mtime);  // replaced by rename, never rewritten: one version is read
      continue;
    }
    Staging image;
    image.paths.push_back(path_of((".backup-" + tag + "-" + name).c_str()));
    if (std::string_view(name) == "enterprise.db") {
      std::lock_guard g(lock_);
      image_to(db_, image.paths[0]);
    } else {
      Connection src(path, OpenMode::kExisting);
      image_to(src, image.paths[0]);
    }
    add_file(out, name, image.paths[0], mtime);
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
    const bool users = name == "enterprise.db";
    std::optional<std::string> why;
    try {
      Connection check(path, OpenMode::kReadOnly);
      why = unusable(check, users ? enterprise_definitions() : corpus_definitions(), users);
    } catch (const DbError&) {
      why = "damaged SQLite database";
    }
    if (why) throw CallerError(refused(*why, name));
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
