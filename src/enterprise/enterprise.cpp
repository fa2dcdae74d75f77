// The enterprise store's operations (see enterprise.h): bootstrap, authentication, users, keys,
// organisations, the audit log and its trim, statistics. Backup and restore are in backup.cpp.
#include "src/enterprise/enterprise.h"

#include <cstdlib>
#include <filesystem>

#include "core/text.h"
#include "src/enterprise/credentials.h"

namespace vesk::enterprise {

// Every statement is IF NOT EXISTS, so running the script on each open leaves an existing store's
// tables and rows as they are. The prefix index serves revoke_api_key's lookup by key_prefix, and
// idx_audit_action serves query_audit's action filter.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS organizations (
    org_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
    user_id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL REFERENCES organizations(org_id),
    username TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    salt TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'viewer',
    created_at TEXT NOT NULL,
    last_login TEXT
);
CREATE TABLE IF NOT EXISTS api_keys (
    key_hash TEXT PRIMARY KEY,
    key_prefix TEXT NOT NULL,
    org_id TEXT NOT NULL REFERENCES organizations(org_id),
    user_id TEXT NOT NULL REFERENCES users(user_id),
    name TEXT NOT NULL,
    permissions TEXT,
    created_at TEXT NOT NULL,
    last_used TEXT,
    revoked INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    org_id TEXT,
    user_id TEXT,
    username TEXT,
    action TEXT NOT NULL,
    resource TEXT,
    detail TEXT,
    ip TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_action ON audit_log(action);
CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys(key_prefix);
)sql";

const char* const kNoAdminPassword =
    "No administrator password: pass one or set VESK_ADMIN_PASSWORD";
const char* const kBootstrapPasswordMismatch =
    "The bootstrap password does not match VESK_ADMIN_PASSWORD";
const char* const kBootstrapNotLocal =
    "Without VESK_ADMIN_PASSWORD the bootstrap is accepted only from this machine";
const char* const kEmptyPassword = "Password must not be empty";
const char* const kEnvironmentPasswordNotGiven =
    "No password given: the bootstrap needs the one set in VESK_ADMIN_PASSWORD";
const char* const kLastAdministratorMessage =
    "The last administrator cannot be deleted or given another role: make another user an "
    "administrator first";
const char* const kWritesRunningMessage =
    "Restore refused: an ingest or another write to the corpus is running; try again when it has "
    "finished";
// These two details are the only ones that mark a row as anonymous; AuditEvent::anonymous and the
// SQL of load_anonymous_ids both test for exactly these texts, so the three must agree.
const char* const kUnauthorizedDetail = "unauthorized";
const char* const kSignInFailedDetail = "sign-in failed";

// Strict UTF-8 as text::is_strict_utf8 judges it, which is the test for whether a value can be
// written unchanged.
bool storable(std::string_view s) { return text::is_strict_utf8(s); }

// Decodes, turns every surrogate code point (U+D800 to U+DFFF) into U+FFFD, and re-encodes. A
// surrogate cannot stand in UTF-8, so it is replaced rather than dropped.
std::string storable_copy(std::string_view s) {
  std::u32string cps = text::from_utf8(s);
  for (char32_t& c : cps)
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  return text::to_utf8(cps);
}

// Both conditions hold: user_id is NULL or empty, and detail equals one of the two refusal texts
// byte for byte. This is the same test load_anonymous_ids makes in SQL with COALESCE(user_id, '')
// = '' AND detail IN (...).
bool AuditEvent::anonymous() const {
  return (!user_id || user_id->empty()) && detail &&
         (*detail == kUnauthorizedDetail || *detail == kSignInFailedDetail);
}

// with_roles is true when create_user rejects a role and false when update_user_role does; only
// the former lists the valid roles.
std::string invalid_role_message(std::string_view role, bool with_roles) {
  // The role is the caller's text and may be anything; the message must still be text.
  std::string m = "Invalid role: " + storable_copy(role);
  if (with_roles) m += ". Must be one of ('viewer', 'editor', 'admin')";
  return m;
}
std::string username_taken_message(std::string_view username) {
  return "Username '" + std::string(username) + "' already exists";
}
std::string org_taken_message(std::string_view org_id) {
  return "Organization '" + std::string(org_id) + "' already exists";
}

// The value is read as an integer, and any nonzero value counts as revoked, not just 1.
bool key_revoked(const Value& revoked) { return integer(revoked) != 0; }

// The comparison is exact and case-sensitive: "editor" gives 1, "admin" gives 2, and "Admin" gives
// -1. create_user and update_user_role reject anything below 0.
int role_rank(std::string_view role) {
  for (int i = 0; i < 3; ++i)
    if (role == kRoles[i]) return i;
  return -1;
}

// This uses the same test as environment_password below: a variable that is set but empty counts
// as absent.
bool admin_password_in_environment() {
  const char* v = std::getenv(kAdminPasswordVariable);
  return v && *v;
}

bool is_loopback(std::string_view host) {
  return host == "::1" || host == "localhost" || host.starts_with("127.") ||
         host.starts_with("::ffff:127.");
}

namespace {

// A text value that is about to be stored, refused before anything is written when no reader could
// take it back (every listing of the table would fail from then on).
void require_storable(std::string_view value, const char* what) {
  if (!storable(value))
    throw CallerError(std::string(what) + " cannot be stored: it is not valid UTF-8 text (a lone surrogate?)");
}

// Run inside the caller's transaction, so the check and the insert that follows cannot be
// separated by another writer of this connection.
void require_org(Connection& db, const std::string& org_id) {
  if (db.query("SELECT 1 FROM organizations WHERE org_id = ?", {org_id}).empty())
    throw UnknownReference("Organization '" + org_id + "' does not exist");
}
void require_user(Connection& db, const std::string& user_id) {
  if (db.query("SELECT 1 FROM users WHERE user_id = ?", {user_id}).empty())
    throw UnknownReference("User '" + user_id + "' does not exist");
}

// Needs a transaction: the count and the change that follows it are one step for other writers.
void require_another_admin(Connection& db, const std::string& user_id) {
  // A missing user, or a user who is not an admin, is let through: removing or demoting them
  // cannot lose the last administrator.
  auto target = db.query("SELECT role FROM users WHERE user_id = ?", {user_id});
  if (target.empty() || text(target[0][0]) != "admin") return;
  // Byte for byte, as the access rules compare roles: a restored table may declare another collation.
  if (db.query("SELECT 1 FROM users WHERE role = 'admin' COLLATE BINARY AND user_id <> ? LIMIT 1",
               {user_id}).empty())
    throw LastAdministrator(kLastAdministratorMessage);
}

// nullopt is written as SQL NULL. Text that fails storable is written with U+FFFD in place of its
// bad parts instead of being refused.
Value audit_text(const Text& t) {
  if (!t) return std::monostate{};
  return storable(*t) ? *t : storable_copy(*t);
}

// These are SQLite's extended result codes for a UNIQUE clash and a PRIMARY KEY clash. Callers
// turn them into the caller's "already exists" message and rethrow every other failure.
bool is_unique_violation(const DbError& e) {
  return e.code() == 2067 /* SQLITE_CONSTRAINT_UNIQUE */ ||
         e.code() == 1555 /* SQLITE_CONSTRAINT_PRIMARYKEY */;
}

// The administrator password from the environment; nullopt when unset or empty.
Text environment_password() {
  const char* v = std::getenv(kAdminPasswordVariable);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// What an unknown name or an empty password is verified against, so that its refusal costs the
// same one derivation as a wrong password. No derivation gives 64 zero digits in practice.
const std::string kDecoyHex(64, '0');

}  // namespace

// db_ is initialised from db_path_, which in turn is built from data_dir_; this relies on the
// members being declared in that order in enterprise.h.
Store::Store(std::string data_dir)
    : data_dir_(std::move(data_dir)),
      db_path_((std::filesystem::path(data_dir_) / "enterprise.db").string()),
      db_(db_path_) {
  db_.query("PRAGMA journal_mode=WAL");
  db_.query("PRAGMA foreign_keys=ON");
  create_tables();
  // create_tables and has_any_user each take lock_ themselves, and std::mutex is not recursive.
  // The guard for load_anonymous_ids must therefore be taken after them, or the thread would block
  // on itself.
  bootstrapped_ = has_any_user();
  std::lock_guard g(lock_);
  load_anonymous_ids();
}

// This rebuilds the in-memory list from the table, oldest id first, using the same test as
// AuditEvent::anonymous. log_audit assumes the list matches the anonymous rows so it can drop the
// oldest ones without searching.
void Store::load_anonymous_ids() {
  anonymous_ids_.clear();
  auto rows = db_.query(
      "SELECT id FROM audit_log WHERE COALESCE(user_id, '') = '' AND detail IN (?, ?) ORDER BY id",
      {std::string(kUnauthorizedDetail), std::string(kSignInFailedDetail)});
  for (auto& r : rows) anonymous_ids_.push_back(integer(r[0]));
}

// Joins a file name onto the data directory, as the constructor does for enterprise.db.
std::string Store::path_of(const char* name) const {
  return (std::filesystem::path(data_dir_) / name).string();
}

// The schema runs as one transaction, so a failing statement leaves no half-made set of tables.
void Store::create_tables() {
  std::lock_guard g(lock_);
  db_.transaction([&] { db_.exec_script(kSchema); });
}

bool Store::has_any_user() {
  std::lock_guard g(lock_);
  return !db_.query("SELECT 1 FROM users LIMIT 1").empty();
}

// The unlocked check of bootstrapped_ lets an already bootstrapped store answer without a
// derivation or a lock. The checks that follow run before the lock, so a refused caller does not
// wait behind another bootstrap.
BootstrapResult Store::bootstrap(const Text& admin_password, const Text& client) {
  BootstrapResult already;
  already.already_bootstrapped = true;
  if (bootstrapped_) return already;
  const Text env = environment_password();
  const bool given = admin_password && !admin_password->empty();
  if (env) {
    // An empty request must not inherit the environment's password: the caller proves it.
    if (!given || !equal_constant_time(*admin_password, *env))
      throw CallerError(given ? kBootstrapPasswordMismatch : kEnvironmentPasswordNotGiven);
  } else {
    if (!given) throw CallerError(kNoAdminPassword);
    // A client of nullopt is a caller inside this process, and it passes the locality test.
    if (client && !is_loopback(*client)) throw CallerError(kBootstrapNotLocal);
  }
  std::lock_guard serial(bootstrap_lock_);
  // Re-checked under the lock: a concurrent bootstrap, or users made since the store opened.
  if (bootstrapped_ || has_any_user()) {
    bootstrapped_ = true;
    return already;
  }
  // The id, key and password derivation are all made under bootstrap_lock_ but outside lock_, so
  // other store operations continue while the PBKDF2 derivation runs.
  const std::string now = timestamp_now();
  BootstrapResult r;
  r.org_id = "default";
  r.user_id = new_user_id();
  r.username = "admin";
  r.api_key = new_api_key(r.org_id);
  r.key_prefix = key_prefix(r.api_key);
  auto [hash_hex, salt_hex] = hash_password(*admin_password);
  {
    std::lock_guard g(lock_);
    db_.transaction([&] {
      // OR IGNORE keeps an existing "default" organisation, which create_org may have made before
      // any user existed, instead of failing the bootstrap.
      db_.query("INSERT OR IGNORE INTO organizations (org_id, name, created_at) VALUES (?, ?, ?)",
                {r.org_id, std::string("Default Organization"), now});
      db_.query(
          "INSERT INTO users (user_id, org_id, username, password_hash, salt, role, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {r.user_id, r.org_id, r.username, hash_hex, salt_hex, std::string("admin"), now});
      db_.query(
          "INSERT INTO api_keys (key_hash, key_prefix, org_id, user_id, name, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {sha256_hex(r.api_key), r.key_prefix, r.org_id, r.user_id, std::string("bootstrap"), now});
    });
  }
  // This is set only after the transaction committed. If any insert throws, everything is rolled
  // back and a later bootstrap may try again.
  bootstrapped_ = true;
  return r;
}

// The key is hashed before the lock is taken. The inner JOIN means a key whose user row is gone
// authenticates no one, just like a key that is absent or revoked.
std::optional<UserInfo> Store::authenticate_key(std::string_view api_key) {
  const std::string digest = sha256_hex(api_key);
  std::lock_guard g(lock_);
  std::optional<UserInfo> info;
  db_.transaction([&] {
    auto rows = db_.query(
        "SELECT k.org_id, k.user_id, k.revoked, u.username, u.role FROM api_keys k "
        "JOIN users u ON u.user_id = k.user_id WHERE k.key_hash = ?",
        {digest});
    if (rows.empty() || key_revoked(rows[0][2])) return;
    // last_used is written in the same transaction as the read, so a key that is revoked meanwhile
    // is not stamped.
    db_.query("UPDATE api_keys SET last_used = ? WHERE key_hash = ?", {timestamp_now(), digest});
    info = UserInfo{text(rows[0][0]), text(rows[0][1]), text(rows[0][3]), text(rows[0][4])};
  });
  return info;
}

std::optional<UserInfo> Store::authenticate_password(std::string_view username,
                                                     std::string_view password) {
  std::vector<Row> rows;
  {
    std::lock_guard g(lock_);
    // Only the lookup holds lock_. The derivation below runs unlocked, so one slow sign-in does
    // not hold up every other operation. username is UNIQUE, so at most one row comes back.
    rows = db_.query("SELECT user_id, org_id, password_hash, salt, role FROM users WHERE username = ?",
                     {std::string(username)});
  }
  // An empty password is refused even for an existing user whose stored hash might match it.
  if (rows.empty() || password.empty()) {
    // Same cost as a wrong password, so the time does not tell which names exist.
    verify_password(password, kDecoyHex, kDecoyHex);
    return std::nullopt;
  }
  const Row& row = rows[0];
  bool verified = false;
  try {
    verified = verify_password(password, text(row[2]), text(row[3]));
  } catch (const BadHex& e) {
    // The decoy derivation here matches the time of a wrong password before the damaged row is
    // reported.
    verify_password(password, kDecoyHex, kDecoyHex);
    throw DamagedCredentials(e.what());
  }
  if (!verified) return std::nullopt;
  // last_login is stamped in a transaction of its own, after the verification and outside the
  // first lock.
  std::lock_guard g(lock_);
  db_.transaction([&] {
    db_.query("UPDATE users SET last_login = ? WHERE user_id = ?", {timestamp_now(), row[0]});
  });
  return UserInfo{text(row[1]), text(row[0]), std::string(username), text(row[4])};
}

std::optional<std::string> Store::current_role(std::string_view user_id) {
  std::lock_guard g(lock_);
  auto rows = db_.query("SELECT role FROM users WHERE user_id = ?", {std::string(user_id)});
  if (rows.empty()) return std::nullopt;
  return text(rows[0][0]);
}

UserInfo Store::create_user(const std::string& username, const std::string& password,
                            const std::string& role, const std::string& org_id) {
  // All caller checks come before the costly hash_password, so a rejected request spends no
  // derivation.
  if (role_rank(role) < 0) throw CallerError(invalid_role_message(role, true));
  if (password.empty()) throw CallerError(kEmptyPassword);
  require_storable(username, "username");
  require_storable(org_id, "org_id");
  const std::string now = timestamp_now();
  const std::string user_id = new_user_id();
  auto [hash_hex, salt_hex] = hash_password(password);
  std::lock_guard g(lock_);
  try {
    db_.transaction([&] {
      require_org(db_, org_id);
      db_.query(
          "INSERT INTO users (user_id, org_id, username, password_hash, salt, role, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {user_id, org_id, username, hash_hex, salt_hex, role, now});
    });
  } catch (const DbError& e) {
    // Violations of the UNIQUE and PRIMARY KEY constraints are reported as the username being
    // taken. Any other database error, including the one raised when the organisation is missing,
    // propagates unchanged.
    if (is_unique_violation(e)) throw CallerError(username_taken_message(username));
    throw;
  }
  UserInfo u;
  u.user_id = user_id;
  u.username = username;
  u.role = role;
  u.org_id = org_id;
  return u;
}

std::vector<UserRecord> Store::list_users(const Text& org_id) {
  std::lock_guard g(lock_);
  const char* all = "SELECT user_id, org_id, username, role, created_at, last_login FROM users";
  // An org_id that is nullopt or empty lists every user; the filter is passed as a bound
  // parameter. The query has no ORDER BY, so rows come back in no set order.
  auto rows = org_id && !org_id->empty()
                  ? db_.query(std::string(all) + " WHERE org_id = ?", {*org_id})
                  : db_.query(all);
  std::vector<UserRecord> out;
  for (auto& r : rows)
    out.push_back({text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]), opt_text(r[5])});
  return out;
}

bool Store::delete_user(const std::string& user_id) {
  std::lock_guard g(lock_);
  bool deleted = false;
  // The keys go with their owner: the reference from api_keys refuses the user's row otherwise.
  db_.transaction([&] {
    require_another_admin(db_, user_id);
    // The keys are deleted before the user row, inside the same transaction. If the admin check
    // throws, neither deletion happens.
    db_.query("DELETE FROM api_keys WHERE user_id = ?", {user_id});
    db_.query("DELETE FROM users WHERE user_id = ?", {user_id});
    // changes() is read right after the users DELETE, so the deleted keys do not count. The result
    // is false when no user had this id.
    deleted = db_.changes() > 0;
  });
  return deleted;
}

bool Store::update_user_role(const std::string& user_id, const std::string& role) {
  if (role_rank(role) < 0) throw CallerError(invalid_role_message(role, false));
  std::lock_guard g(lock_);
  bool matched = false;
  db_.transaction([&] {
    // A change to admin cannot lose an administrator, so only demotions are checked. Setting a
    // user's current role again still matches the row and returns true.
    if (role != "admin") require_another_admin(db_, user_id);
    db_.query("UPDATE users SET role = ? WHERE user_id = ?", {role, user_id});
    matched = db_.changes() > 0;
  });
  return matched;
}

NewApiKey Store::create_api_key(const std::string& user_id, const std::string& name,
                                const std::string& org_id, const Text& permissions_json) {
  require_storable(user_id, "user_id");
  require_storable(name, "name");
  require_storable(org_id, "org_id");
  if (permissions_json) require_storable(*permissions_json, "permissions");
  // The whole key before the transaction: nothing is committed that the caller cannot be given.
  NewApiKey k{new_api_key(org_id), "", name};
  k.prefix = key_prefix(k.api_key);
  const std::string now = timestamp_now();
  std::lock_guard g(lock_);
  db_.transaction([&] {
    // The checks run inside the transaction. An unknown user or organisation raises
    // UnknownReference, and no row is written.
    require_user(db_, user_id);
    require_org(db_, org_id);
    db_.query(
        "INSERT INTO api_keys (key_hash, key_prefix, org_id, user_id, name, permissions, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {sha256_hex(k.api_key), k.prefix, org_id, user_id, name, text_or_null(permissions_json), now});
  });
  return k;
}

std::vector<ApiKeyRecord> Store::list_api_keys(const Text& org_id) {
  std::lock_guard g(lock_);
  const char* all =
      "SELECT k.key_prefix, k.org_id, k.user_id, k.name, k.created_at, k.last_used, k.revoked, "
      "u.username FROM api_keys k JOIN users u ON u.user_id = k.user_id";
  // The org_id filter works as in list_users. The JOIN leaves out keys whose user row is missing.
  auto rows = org_id && !org_id->empty()
                  ? db_.query(std::string(all) + " WHERE k.org_id = ?", {*org_id})
                  : db_.query(all);
  std::vector<ApiKeyRecord> out;
  for (auto& r : rows)
    out.push_back({text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]), opt_text(r[5]),
                   integer(r[6]) != 0, text(r[7])});
  return out;
}

bool Store::revoke_api_key(const std::string& prefix) {
  std::lock_guard g(lock_);
  bool matched = false;
  db_.transaction([&] {
    // Matching is by the 16-character prefix: "vesk_" (5) plus the 4-character organisation part
    // plus "_" (1) plus the first 6 token characters. Every key sharing that prefix is revoked. A
    // key that is already revoked still counts as matched.
    db_.query("UPDATE api_keys SET revoked = 1 WHERE key_prefix = ?", {prefix});
    matched = db_.changes() > 0;
  });
  return matched;
}

OrgRecord Store::create_org(const std::string& org_id, const std::string& name) {
  require_storable(org_id, "org_id");
  require_storable(name, "name");
  // created_at is taken before the lock, so the returned record and the stored row carry the same
  // timestamp.
  OrgRecord o{org_id, name, timestamp_now()};
  std::lock_guard g(lock_);
  try {
    db_.transaction([&] {
      db_.query("INSERT INTO organizations (org_id, name, created_at) VALUES (?, ?, ?)",
                {org_id, name, o.created_at});
    });
  } catch (const DbError& e) {
    if (is_unique_violation(e)) throw CallerError(org_taken_message(org_id));
    throw;
  }
  return o;
}

std::vector<OrgRecord> Store::list_orgs() {
  std::lock_guard g(lock_);
  std::vector<OrgRecord> out;
  // The query has no ORDER BY, so rows come back in no set order.
  for (auto& r : db_.query("SELECT org_id, name, created_at FROM organizations"))
    out.push_back({text(r[0]), text(r[1]), text(r[2])});
  return out;
}

void Store::log_audit(const AuditEvent& e, int64_t max_entries, int64_t max_anonymous) {
  const std::string now = timestamp_now();
  const bool anonymous = e.anonymous();
  // However the two bounds are set, anonymous refusals hold at most a tenth of the log.
  if (max_entries >= 0 && (max_anonymous < 0 || max_anonymous > max_entries / 10))
    max_anonymous = max_entries / 10;
  std::lock_guard g(lock_);
  // What the list of anonymous ids loses and gains is applied once the transaction committed.
  int64_t new_id = -1, trimmed_to = -1;
  size_t dropped = 0;
  db_.transaction([&] {
    db_.query(
        "INSERT INTO audit_log (timestamp, org_id, user_id, username, action, resource, detail, ip) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {now, audit_text(e.org_id), audit_text(e.user_id), audit_text(e.username),
         audit_text(e.action), audit_text(e.resource), audit_text(e.detail), audit_text(e.ip)});
    if (anonymous) new_id = db_.last_insert_rowid();
    // Suppose there are 5 stored anonymous ids and a bound of 5. A new refusal makes kept 6, the
    // loop deletes the oldest id, and 5 remain. With a bound of 0 the loop deletes every stored id
    // and then the new row. An anonymous row that was capped here returns without the overall
    // trim.
    const size_t kept = anonymous_ids_.size() + (anonymous ? 1 : 0);
    if (anonymous && max_anonymous >= 0 && int64_t(kept) > max_anonymous) {
      // The row takes the place of the oldest anonymous ones, never of another caller's. An id
      // that another connection trimmed already deletes nothing, and counts as gone.
      while (int64_t(kept - dropped) > max_anonymous && dropped < anonymous_ids_.size())
        db_.query("DELETE FROM audit_log WHERE id = ?", {anonymous_ids_[dropped++]});
      if (int64_t(kept - dropped) > max_anonymous) {  // a bound of 0 keeps none
        db_.query("DELETE FROM audit_log WHERE id = ?", {new_id});
        new_id = -1;
      }
      return;
    }
    // This is reached for every non-anonymous row, and for an anonymous row that stayed within its
    // bound.
    if (max_entries < 0) return;
    // The log cannot hold more rows than its id span: below the cap nothing is read further.
    auto span = db_.query("SELECT MAX(id) - MIN(id) + 1 FROM audit_log");
    if (integer(span[0][0]) <= max_entries) return;
    // Keeps the max_entries largest ids; the bound is walked on the primary key.
    auto bound = db_.query("SELECT id FROM audit_log ORDER BY id DESC LIMIT 1 OFFSET ?", {max_entries});
    if (bound.empty()) return;
    trimmed_to = integer(bound[0][0]);
    db_.query("DELETE FROM audit_log WHERE id <= ?", {trimmed_to});
  });
  // This runs only if the transaction returned normally. If a statement throws, the database rolls
  // back and the list is left as it was, so the two still agree.
  anonymous_ids_.erase(anonymous_ids_.begin(), anonymous_ids_.begin() + static_cast<std::ptrdiff_t>(dropped));
  if (new_id >= 0) anonymous_ids_.push_back(new_id);
  while (!anonymous_ids_.empty() && anonymous_ids_.front() <= trimmed_to) anonymous_ids_.pop_front();
}

std::vector<AuditEntry> Store::query_audit(const Text& action, const Text& username,
                                           int64_t limit, int64_t offset) {
  std::string sql =
      "SELECT timestamp, org_id, user_id, username, action, resource, detail, ip FROM audit_log";
  Params params;
  std::vector<std::string> where;
  // An empty action or username means no filter. The values are bound as parameters, never spliced
  // into the SQL.
  if (action && !action->empty()) {
    where.push_back("action = ?");
    params.push_back(*action);
  }
  if (username && !username->empty()) {
    where.push_back("username = ?");
    params.push_back(*username);
  }
  for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
  // Results are newest first by id. limit and offset go to SQLite as given, and SQLite reads a
  // negative LIMIT as no limit.
  sql += " ORDER BY id DESC LIMIT ? OFFSET ?";
  params.push_back(limit);
  params.push_back(offset);
  std::lock_guard g(lock_);
  std::vector<AuditEntry> out;
  for (auto& r : db_.query(sql, params))
    out.push_back({text(r[0]), opt_text(r[1]), opt_text(r[2]), opt_text(r[3]), text(r[4]),
                   opt_text(r[5]), opt_text(r[6]), opt_text(r[7])});
  return out;
}

Stats Store::stats() {
  std::lock_guard g(lock_);
  auto count = [&](const char* sql) { return integer(db_.query(sql)[0][0]); };
  Stats s;
  s.users = count("SELECT COUNT(*) FROM users");
  // Only rows with revoked = 0 count as active. A key revoked with any other nonzero value is
  // excluded, as key_revoked reads it.
  s.active_api_keys = count("SELECT COUNT(*) FROM api_keys WHERE revoked = 0");
  s.organizations = count("SELECT COUNT(*) FROM organizations");
  s.audit_entries = count("SELECT COUNT(*) FROM audit_log");
  return s;
}

std::vector<RecentQuery> Store::recent_queries(int64_t limit) {
  // Read-only, and only when the corpus store made its file: the panel must not create one.
  const std::string path = path_of("corpus.db");
  std::error_code ec;
  // Passing an error_code makes a missing or unreadable path give false instead of throwing.
  // Opening the corpus file read-only means the panel never creates the file.
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  Connection corpus(path, OpenMode::kReadOnly);
  if (corpus.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'remembered'").empty()) return {};
  std::vector<RecentQuery> out;
  // The CASTs make each column read as text or integer whatever type the corpus store wrote. Equal
  // last_used values fall back to the newer rowid.
  for (auto& r : corpus.query("SELECT CAST(query_text AS TEXT), CAST(hit_count AS INTEGER), CAST(last_used AS TEXT) "
                              "FROM remembered ORDER BY last_used DESC, rowid DESC LIMIT ?",
                              {limit})) {
    // Whatever bytes a caller had remembered, the answer is text.
    out.push_back({storable_copy(text(r[0])), integer(r[1]), storable_copy(text(r[2]))});
  }
  return out;
}

}  // namespace vesk::enterprise
