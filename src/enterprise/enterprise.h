// The enterprise store: organisations, users, API keys and the audit log in enterprise.db of a data
// directory, with the first administrator's bootstrap, authentication, statistics, backup and
// restore. The binding gives it its Python face (EnterpriseDB); the access layer (access.h) reads
// identities from it. Every operation holds the store's lock and runs in one transaction that is
// rolled back when a statement fails; password derivations run outside the lock.
//
// enterprise.db (created with CREATE ... IF NOT EXISTS on every open, never altered):
//   organizations(org_id PK, name, created_at)
//   users(user_id PK "user_"+16 hex, org_id -> organizations, username UNIQUE, password_hash
//         64 hex PBKDF2-HMAC-SHA256, salt 64 hex, role, created_at, last_login NULL)
//   api_keys(key_hash PK SHA-256 hex of the raw key, key_prefix its first 16 characters, org_id ->
//            organizations, user_id -> users, name, permissions JSON or NULL, created_at,
//            last_used NULL, revoked 0/1)
//   audit_log(id AUTOINCREMENT, timestamp, org_id, user_id, username, action, resource, detail, ip)
// Timestamps are UTC, YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00 (credentials.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/enterprise/sqlite.h"

namespace vesk::enterprise {

inline constexpr const char* kRoles[] = {"viewer", "editor", "admin"};  // lowest first
inline constexpr int64_t kAuditMaxEntries = 100000;
// Rows of refusals without a credential kept at most; past it they give way among themselves, so a
// flood of anonymous requests cannot push the other rows out of the log.
inline constexpr int64_t kAuditMaxAnonymous = 10000;
inline constexpr const char* kBackupSet[] = {"corpus.db", "enterprise.db", "sources.json"};
inline constexpr const char* kAdminPasswordVariable = "VESK_ADMIN_PASSWORD";

// The schema script, statement by statement in creation order.
extern const char* const kSchema;

// Messages of caller errors (raised as ValueError by the binding).
std::string invalid_role_message(std::string_view role, bool with_roles);
std::string username_taken_message(std::string_view username);
std::string org_taken_message(std::string_view org_id);
extern const char* const kNoAdminPassword;
extern const char* const kBootstrapPasswordMismatch;
extern const char* const kBootstrapNotLocal;
extern const char* const kEmptyPassword;
extern const char* const kEnvironmentPasswordNotGiven;
extern const char* const kLastAdministratorMessage;
extern const char* const kWritesRunningMessage;
// The detail of an audit row written for a refusal without a credential.
extern const char* const kUnauthorizedDetail;
extern const char* const kSignInFailedDetail;

// A caller mistake with a message meant for the caller.
class CallerError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A user or organisation named by a new row that does not exist; also the store's integrity
// refusal, which is what the reference would have raised.
class UnknownReference : public CallerError {
 public:
  using CallerError::CallerError;
};
// A deletion or role change that would leave the store without an administrator: no one could
// administer it again, since a bootstrap is refused once users exist.
class LastAdministrator : public CallerError {
 public:
  using CallerError::CallerError;
};
// A user whose stored password cannot be checked at all (a salt that is no hexadecimal text: a
// damaged row): no password signs in as that user. Raised after the same one derivation as a wrong
// password, so the time does not tell such a row from a wrong password.
class DamagedCredentials : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A restore that would replace the corpus files while a write sequence of the corpus store (an
// ingest) still holds them, after waiting for it as long as RestoreLimits::write_wait.
class WritesRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that SQLite and every reader of the rows can take as UTF-8: no invalid sequence and no lone
// surrogate (which the binding passes through in its 3-byte form).
bool storable(std::string_view s);
// The text with each invalid sequence and lone surrogate replaced by U+FFFD.
std::string storable_copy(std::string_view s);

// Whether an api_keys row's `revoked` value revokes the key, as key authentication reads it.
bool key_revoked(const Value& revoked);

bool admin_password_in_environment();
int role_rank(std::string_view role);  // -1 for a name that is not a role
bool is_loopback(std::string_view host);

struct UserInfo {  // the authenticated identity
  std::string org_id;
  std::string user_id;
  std::string username;
  std::string role;
};

struct BootstrapResult {
  bool already_bootstrapped = false;
  std::string org_id, user_id, username, api_key, key_prefix;
};

using Text = std::optional<std::string>;  // NULL as nullopt

struct UserRecord {
  std::string user_id, org_id, username, role, created_at;
  Text last_login;
};
struct ApiKeyRecord {
  std::string prefix, org_id, user_id, name, created_at;
  Text last_used;
  bool revoked = false;
  std::string username;
};
struct NewApiKey {
  std::string api_key, prefix, name;
};
struct OrgRecord {
  std::string org_id, name, created_at;
};
struct AuditEntry {  // one row as read back, NULL columns as nullopt
  std::string timestamp;
  Text org_id, user_id, username;
  std::string action;
  Text resource, detail, ip;
};
struct AuditEvent {  // one row to write; nullopt stores NULL
  std::string action;
  Text resource, detail, org_id, user_id, username, ip;
  // A refusal of a caller who gave no credential (no user, a refusal's detail).
  bool anonymous() const;
};
struct RecentQuery {
  std::string query;      // as the caller gave it
  int64_t hits = 0;       // times remembered
  std::string last_used;  // timestamp of the last time
};
struct Stats {
  int64_t users = 0, active_api_keys = 0, organizations = 0, audit_entries = 0;
};

// What the restore replaces of the host's state beside the files.
class SessionTable {
 public:
  virtual ~SessionTable() = default;
  virtual void clear() = 0;
};

// Bytes handed to an archive writer, or read from a file, at a time.
inline constexpr size_t kArchiveChunkBytes = size_t(1) << 20;

// A zip archive as the platform's zip library writes and reads it.
class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;
  // Starts one member of size bytes; mtime is the file's modification time in seconds since the
  // epoch. write() then gives its content in order, a piece at a time, and end() closes it.
  virtual void begin(const std::string& name, uint64_t size, double mtime) = 0;
  virtual void write(std::string_view bytes) = 0;
  virtual void end() = 0;
};
struct ArchiveMember {
  std::string name;
  uint64_t size = 0;    // uncompressed size as the archive declares it (not trusted)
  uint16_t flags = 0;   // the entry's general-purpose bit flags (bit 0: encrypted)
  uint16_t method = 0;  // its compression method: 0 stored, 8 deflate, 12 bzip2, 14 LZMA, ...
};
class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  virtual std::vector<ArchiveMember> members() = 0;
  // Starts reading member i, decompressed; read() then gives its next bytes, at most max_bytes of
  // them, and an empty string at its end.
  virtual void open(size_t i) = 0;
  virtual std::string read(size_t max_bytes) = 0;
};

struct RestoreLimits {
  uint64_t max_member_bytes = uint64_t(4) << 30;      // one database
  uint64_t max_total_bytes = uint64_t(8) << 30;       // all members together
  uint64_t max_manifest_bytes = uint64_t(256) << 20;  // sources.json, validated in memory
  // How long a restore of the corpus files waits for the corpus store's writes to end: as long as
  // the corpus store's own connection waits for a locked database.
  std::chrono::milliseconds write_wait{5000};
};

class Store {
 public:
  explicit Store(std::string data_dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& data_dir() const { return data_dir_; }
  const std::string& db_path() const { return db_path_; }
  bool bootstrapped() const { return bootstrapped_; }
  void set_bootstrapped(bool b) { bootstrapped_ = b; }

  void create_tables();
  bool has_any_user();

  // client: the caller's host, nullopt for a caller in this process. With the administrator
  // password in the environment the given password must equal it; without it only a local caller
  // may bootstrap, with a password of its own.
  BootstrapResult bootstrap(const Text& admin_password, const Text& client);
  std::optional<UserInfo> authenticate_key(std::string_view api_key);
  // DamagedCredentials when the user's stored salt cannot be read.
  std::optional<UserInfo> authenticate_password(std::string_view username, std::string_view password);
  // The user's role as stored now; nullopt when the user is gone.
  std::optional<std::string> current_role(std::string_view user_id);

  UserInfo create_user(const std::string& username, const std::string& password,
                       const std::string& role, const std::string& org_id);
  std::vector<UserRecord> list_users(const Text& org_id);
  // Both refuse (LastAdministrator) to leave the store without a user of the role admin.
  bool delete_user(const std::string& user_id);
  bool update_user_role(const std::string& user_id, const std::string& role);
  NewApiKey create_api_key(const std::string& user_id, const std::string& name,
                           const std::string& org_id, const Text& permissions_json);
  std::vector<ApiKeyRecord> list_api_keys(const Text& org_id);
  bool revoke_api_key(const std::string& prefix);
  OrgRecord create_org(const std::string& org_id, const std::string& name);
  std::vector<OrgRecord> list_orgs();

  // Appends the event and keeps the max_entries newest rows (all when max_entries is negative).
  // Text that is not valid UTF-8 is stored with U+FFFD in its place: the row is evidence, and a
  // refusal would lose it. Anonymous refusals keep at most max_anonymous rows, and never more than
  // a tenth of max_entries: past it the oldest of them goes instead of the oldest row.
  void log_audit(const AuditEvent& event, int64_t max_entries = kAuditMaxEntries,
                 int64_t max_anonymous = kAuditMaxAnonymous);
  std::vector<AuditEntry> query_audit(const Text& action, const Text& username, int64_t limit,
                                      int64_t offset);
  Stats stats();
  // The newest queries the corpus store of this data directory remembers (corpus.db's
  // `remembered`), newest first, at most limit; none when the file or the table is not there.
  std::vector<RecentQuery> recent_queries(int64_t limit);

  // Each file of the backup set that exists, databases as one consistent image each. Each image
  // is taken through SQLite's backup interface into a file beside the data (removed afterwards)
  // and every member reaches the writer in pieces of kArchiveChunkBytes, so the memory a backup
  // needs does not grow with the store.
  void create_backup(ArchiveWriter& out);
  // Names written, in the archive's order; entries of any other name are ignored. Refuses
  // (CallerError, nothing written) a member that is encrypted or compressed in a way the
  // platform's zip reader does not undo, a member over the limits (declared or streamed), a
  // database that is not a sound SQLite file, a database whose text is not UTF-8, a database
  // holding a table, index, trigger or view on the stores' tables that they do not make themselves
  // (see backup.cpp), a database whose ids of a table of the stores that counts them
  // (AUTOINCREMENT) are near their end, a store database whose users hold no administrator (none
  // at all included) or none who could sign in, or a manifest that is not a JSON object. The
  // corpus files are replaced under the data directory's write lock (WritesRunning, nothing
  // written, when the corpus store's writers keep it past limits.write_wait), after the corpus
  // store's restore mark is set (corpus_keeper.h), so its next opening brings entries and rows
  // into agreement; sessions end only when the users were replaced.
  std::vector<std::string> restore_backup(ArchiveReader& in, SessionTable& sessions,
                                          const RestoreLimits& limits = {});

 private:
  std::string path_of(const char* name) const;
  void load_anonymous_ids();  // needs lock_

  std::string data_dir_;
  std::string db_path_;
  std::mutex lock_;  // one operation on db_ at a time
  Connection db_;    // needs lock_
  std::mutex bootstrap_lock_;  // serialises bootstraps (held across the password derivation)
  std::atomic<bool> bootstrapped_{false};
  std::deque<int64_t> anonymous_ids_;  // needs lock_: ids of the anonymous refusals' rows, oldest first
};

}  // namespace vesk::enterprise
