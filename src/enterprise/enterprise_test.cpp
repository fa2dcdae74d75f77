// Tests of the enterprise store's core on a real SQLite file: credential vectors and shapes, the
// cost of refused logins, users and keys, the audit trim, and backup and restore through fake
// archives, failing ones included (a refused or failing restore leaves every file as it was).
#include "src/enterprise/enterprise.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "core/dir_lock.h"
#include "src/corpus_keeper/corpus_keeper.h"
#include "src/corpus_keeper/test_support.h"
#include "src/enterprise/credentials.h"
#include "src/term_widener/term_widener.h"

using namespace vesk::enterprise;
using vesk::corpus_keeper::test_support::read_file;
using vesk::corpus_keeper::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// ---- credentials ----

TEST(Credentials, Vectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 7914 section 11, PBKDF2-HMAC-SHA256 with P="passwd", S="salt", c=1.
  EXPECT_EQ(hex(pbkdf2_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  struct {
    const char* in;
    const char* out;
  } b64[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
             {"\xfb\xff", "-_8"}};
  for (auto& c : b64) EXPECT_EQ(urlsafe_b64(c.in), c.out) << c.in;
  EXPECT_EQ(unhex("00ff7A"), std::string("\x00\xff\x7a", 3));
  EXPECT_FALSE(unhex("abc"));
  EXPECT_FALSE(unhex("zz"));
}

// Salts are read as bytes.fromhex reads text; a refusal names the character it stopped at.
TEST(Credentials, FromHexAsTheInterpreterReadsIt) {
  EXPECT_EQ(from_hex("00ff7A"), std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(from_hex(" ab\t\ncd\r\v\f"), "\xab\xcd");
  EXPECT_EQ(from_hex(""), "");
  struct {
    std::string text;
    size_t position;
  } refused[] = {{"zz", 0}, {"abc", 3}, {"a b", 1}, {"ab c", 4}, {std::string("ab\0", 3), 2},
                 {"0x", 1},  {"g\xc3\xa9", 1}, {"ab\xed\xb3\xa9", 2}};
  for (const auto& c : refused) {
    try {
      from_hex(c.text);
      ADD_FAILURE() << c.text;
    } catch (const BadHex& e) {
      EXPECT_EQ(std::string(e.what()),
                "non-hexadecimal number found in fromhex() arg at position " + std::to_string(c.position));
    }
  }
}

TEST(Credentials, Shapes) {
  EXPECT_EQ(timestamp_of(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(timestamp_of(1700000000, 42), "2023-11-14T22:13:20.000042+00:00");
  // The organisation part keeps one place per character of the id's first four, and only the
  // token's alphabet: a key goes in a header and its prefix in a path segment, whatever the id.
  struct {
    const char* org;
    const char* part;
  } keys[] = {{"ab", "ab"},         {"default", "defa"}, {"", ""},         {"a_b-c", "a_b-"},
              {"東京", "--"},       {"a/b/c", "a-b-"},   {"Zürich", "Z-ri"}, {"é/x y", "--x-"},
              {"a%2F", "a-2F"},     {"..", "--"}};
  for (auto& k : keys) {
    std::string key = new_api_key(k.org);
    const std::string head = "vesk_" + std::string(k.part) + "_";
    EXPECT_EQ(key.substr(0, head.size()), head) << k.org;
    EXPECT_EQ(key.size(), head.size() + 43) << k.org;
    EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << key;
    EXPECT_EQ(key_prefix(key), key.substr(0, 16)) << k.org;
  }
  // A prefix on file from a key made before counts characters, not bytes.
  EXPECT_EQ(key_prefix("vesk_東京_abcdefghij"), "vesk_東京_abcdefgh");
  EXPECT_EQ(first_chars("añb", 2), "añ");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(new_session_token().size(), 43u);
  EXPECT_EQ(new_user_id().size(), 21u);
  EXPECT_TRUE(equal_constant_time("same", "same"));
  EXPECT_FALSE(equal_constant_time("same", "sane"));
  EXPECT_FALSE(equal_constant_time("same", "same!"));
}

TEST(Text, Storable) {
  struct {
    const char* name;
    std::string text;
    bool ok;
    std::string copy;
  } cases[] = {
      {"ascii", "user", true, "user"},
      {"cjk", "東京", true, "東京"},
      {"empty", "", true, ""},
      {"lone surrogate", "sur\xed\xb3\xa9user", false, "sur\uFFFDuser"},
      {"invalid byte", "a\xff" "b", false, "a\uFFFDb"},
      {"cut character", "\xe6\x9d", false, "\uFFFD"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(storable(c.text), c.ok) << c.name;
    EXPECT_EQ(storable_copy(c.text), c.copy) << c.name;
  }
}

// ---- the store ----

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kAdminPasswordVariable); }
  TempDir dir;
  Store store{dir.path()};
  BootstrapResult boot() { return store.bootstrap(std::string("pw"), std::nullopt); }
  int64_t count(const std::string& sql) {
    Connection c(dir.file("enterprise.db"));
    return integer(c.query(sql)[0][0]);
  }
};

TEST_F(StoreTest, EveryRefusedLoginCostsOneDerivation) {
  boot();
  struct {
    const char* name;
    const char* user;
    const char* password;
  } cases[] = {{"unknown", "nobody", "pw"}, {"wrong", "admin", "nope"}, {"empty-name", "", "pw"},
               {"empty-password", "admin", ""}, {"right", "admin", "pw"}};
  for (auto& c : cases) {
    uint64_t before = derivation_count();
    auto who = store.authenticate_password(c.user, c.password);
    EXPECT_EQ(derivation_count() - before, 1u) << c.name;
    EXPECT_EQ(who.has_value(), std::string(c.name) == "right") << c.name;
  }
}

// A salt on file that is no hexadecimal text cannot be checked: the store says so, after the same
// one derivation that a wrong password costs, and writes nothing.
TEST_F(StoreTest, AStoredSaltThatIsNoHexCannotBeCheckedAndCostsOneDerivation) {
  boot();
  Connection(dir.file("enterprise.db")).exec_script("UPDATE users SET salt = 'not hex';");
  uint64_t before = derivation_count();
  EXPECT_THROW(store.authenticate_password("admin", "pw"), DamagedCredentials);
  EXPECT_EQ(derivation_count() - before, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE last_login IS NOT NULL"), 0);
}

TEST_F(StoreTest, DeletingAUserTakesItsKeys) {
  BootstrapResult b = boot();
  UserInfo u = store.create_user("ed", "pw", "editor", "default");
  NewApiKey k = store.create_api_key(u.user_id, "k", "default", std::nullopt);
  store.revoke_api_key(k.prefix);
  store.create_api_key(u.user_id, "k2", "default", std::string("[\"x\"]"));
  EXPECT_TRUE(store.delete_user(u.user_id));
  EXPECT_FALSE(store.delete_user(u.user_id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys"), 1);
  EXPECT_TRUE(store.authenticate_key(b.api_key));
}

TEST_F(StoreTest, BootstrapChecksTheEnvironmentPassword) {
  ::setenv(kAdminPasswordVariable, "env", 1);
  EXPECT_THROW(store.bootstrap(std::nullopt, std::nullopt), CallerError);
  EXPECT_THROW(store.bootstrap(std::string("envx"), std::nullopt), CallerError);
  EXPECT_FALSE(store.bootstrapped());
  EXPECT_FALSE(store.bootstrap(std::string("env"), std::string("198.51.100.1")).already_bootstrapped);
  ::unsetenv(kAdminPasswordVariable);
  EXPECT_TRUE(store.bootstrap(std::nullopt, std::nullopt).already_bootstrapped);
}

// No road leaves the store without an administrator: a bootstrap is refused once users exist, so
// no one could administer it again. Every other change of users stays open.
TEST_F(StoreTest, TheLastAdministratorStays) {
  BootstrapResult b = boot();
  UserInfo ed = store.create_user("ed", "pw", "editor", "default");
  struct {
    const char* name;
    std::function<void()> call;
  } roads[] = {
      {"delete", [&] { store.delete_user(b.user_id); }},
      {"to-editor", [&] { store.update_user_role(b.user_id, "editor"); }},
      {"to-viewer", [&] { store.update_user_role(b.user_id, "viewer"); }},
  };
  for (auto& road : roads) {
    EXPECT_THROW(road.call(), LastAdministrator) << road.name;
    EXPECT_EQ(store.current_role(b.user_id), "admin") << road.name;
    EXPECT_TRUE(store.authenticate_key(b.api_key)) << road.name;  // its keys stay too
  }
  EXPECT_TRUE(store.update_user_role(b.user_id, "admin"));  // what it is already
  EXPECT_TRUE(store.update_user_role(ed.user_id, "viewer"));
  EXPECT_TRUE(store.delete_user(ed.user_id));
  // With a second administrator either may go, but not both.
  UserInfo second = store.create_user("second", "pw", "admin", "default");
  EXPECT_TRUE(store.update_user_role(b.user_id, "editor"));
  EXPECT_THROW(store.delete_user(second.user_id), LastAdministrator);
  EXPECT_TRUE(store.update_user_role(b.user_id, "admin"));
  EXPECT_TRUE(store.delete_user(second.user_id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE role = 'admin'"), 1);
}

// Values no reader could take back, and references to rows that do not exist, are refused before
// anything is written.
TEST_F(StoreTest, RefusedValuesWriteNothing) {
  BootstrapResult b = boot();
  const std::string bad = "sur\xed\xb3\xa9";
  const std::function<void()> calls[] = {
      [&] { store.create_user(bad, "pw", "viewer", "default"); },
      [&] { store.create_user("u", "pw", "viewer", bad); },
      [&] { store.create_org(bad, "n"); },
      [&] { store.create_org("o", bad); },
      [&] { store.create_api_key(b.user_id, bad, "default", std::nullopt); },
      [&] { store.create_api_key(b.user_id, "k", bad, std::nullopt); },
      [&] { store.create_api_key(bad, "k", "default", std::nullopt); },
  };
  for (auto& call : calls) EXPECT_THROW(call(), CallerError);
  EXPECT_THROW(store.create_user("u", "pw", "viewer", "nowhere"), UnknownReference);
  EXPECT_THROW(store.create_api_key("user_0000000000000000", "k", "default", std::nullopt), UnknownReference);
  EXPECT_THROW(store.create_api_key(b.user_id, "k", "nowhere", std::nullopt), UnknownReference);
  EXPECT_THROW(store.update_user_role(b.user_id, bad), CallerError);
  Stats s = store.stats();
  EXPECT_EQ(s.users, 1);
  EXPECT_EQ(s.active_api_keys, 1);
  EXPECT_EQ(s.organizations, 1);
  // A key for an organisation with a multi-byte id lists as it was made.
  store.create_org("東京", "Tokyo");
  NewApiKey k = store.create_api_key(b.user_id, "k", "東京", std::nullopt);
  EXPECT_EQ(store.list_api_keys(std::string("東京")).at(0).prefix, k.prefix);
}

// Refusals without a credential keep at most their own bound of rows (never more than a tenth of
// the log) and never push out another caller's: past the bound the oldest anonymous row goes.
TEST_F(StoreTest, AnonymousRefusalsGiveWayAmongThemselves) {
  AuditEvent admin{"GET /admin/users", "/admin/users", "status=200", "default", "u1", "admin", "127.0.0.1"};
  for (int i = 0; i < 30; ++i) store.log_audit(admin, 30, 3);
  for (int i = 0; i < 50; ++i)
    store.log_audit({"GET /search", std::nullopt, std::string(i % 2 ? kUnauthorizedDetail : kSignInFailedDetail)},
                    30, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE user_id = 'u1'"), 27);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE COALESCE(user_id, '') = ''"), 3);
  EXPECT_EQ(count("SELECT MIN(id) FROM audit_log WHERE COALESCE(user_id, '') = ''"), 78);
  // The same bound holds for a store opened afterwards on the file, and a larger setting is held
  // to a tenth of the log.
  Store again(dir.path());
  for (int i = 0; i < 5; ++i) again.log_audit({"GET /", std::nullopt, std::string(kUnauthorizedDetail)}, 30, 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE user_id = 'u1'"), 27);
  // Identified callers' rows still keep the newest overall.
  for (int i = 0; i < 30; ++i) store.log_audit(admin, 30, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE user_id = 'u1'"), 30);
  // A bound of 0 keeps no anonymous row.
  store.log_audit({"GET /", std::nullopt, std::string(kUnauthorizedDetail)}, 30, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE COALESCE(user_id, '') = ''"), 0);
}

TEST_F(StoreTest, AuditTextThatIsNotUtf8IsKeptReplaced) {
  store.log_audit({"GET /x\xff", std::nullopt, std::string("d\xed\xb3\xa9")});
  auto rows = store.query_audit(std::nullopt, std::nullopt, 5, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "GET /x\uFFFD");
  EXPECT_EQ(rows[0].detail, "d\uFFFD");
}

TEST_F(StoreTest, TrimKeepsTheNewest) {
  for (int i = 0; i < 6; ++i) store.log_audit({"a", std::nullopt, std::to_string(i)}, 2);
  auto rows = store.query_audit(std::nullopt, std::nullopt, 50, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].detail, "5");
  EXPECT_EQ(rows[1].detail, "4");
  store.log_audit({"b"}, -1);  // a negative cap keeps everything
  store.log_audit({"c"}, 0);   // a zero cap keeps nothing
  EXPECT_EQ(store.stats().audit_entries, 0);
}

// ---- backup and restore through fake archives ----

struct MemoryArchive final : ArchiveWriter, ArchiveReader {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<uint64_t> declared;  // sizes to declare; the real sizes when empty
  uint16_t flags = 0, method = 8;  // every entry's header: bit flags and compression method
  int fail_read_at = -1;           // index whose read fails
  size_t largest_read = 0;         // the most bytes asked for at once
  int reads = 0;
  size_t current = 0, offset = 0;
  size_t largest_write = 0;     // the most bytes handed over at once
  std::vector<uint64_t> sizes;  // each member's size as begun
  bool open_member = false;
  void begin(const std::string& name, uint64_t size, double) override {
    EXPECT_FALSE(open_member);
    open_member = true;
    entries.emplace_back(name, "");
    sizes.push_back(size);
  }
  void write(std::string_view bytes) override {
    EXPECT_TRUE(open_member);
    largest_write = std::max(largest_write, bytes.size());
    entries.back().second.append(bytes);
  }
  void end() override {
    EXPECT_TRUE(open_member);
    open_member = false;
    EXPECT_EQ(entries.back().second.size(), sizes.back());
  }
  std::vector<ArchiveMember> members() override {
    std::vector<ArchiveMember> out;
    for (size_t i = 0; i < entries.size(); ++i)
      out.push_back({entries[i].first, declared.empty() ? entries[i].second.size() : declared[i],
                     flags, method});
    return out;
  }
  void open(size_t i) override {
    current = i;
    offset = 0;
  }
  std::string read(size_t max_bytes) override {
    if (static_cast<int>(current) == fail_read_at) throw std::runtime_error("bad CRC");
    largest_read = std::max(largest_read, max_bytes);
    ++reads;
    std::string out = entries[current].second.substr(offset, max_bytes);
    offset += out.size();
    return out;
  }
};

struct CountingSessions final : SessionTable {
  int cleared = 0;
  void clear() override { ++cleared; }
};

// A store file of another installation whose users.role is declared NOCASE, holding the user
// "shout" of the role 'ADMIN' and, with_admin, a bootstrapped administrator (whose id is returned).
std::string nocase_store(const TempDir& other, bool with_admin) {
  std::string schema = kSchema;
  const std::string role = "role TEXT NOT NULL DEFAULT 'viewer'";
  schema.replace(schema.find(role), role.size(), role + " COLLATE NOCASE");
  {
    Connection c(other.file("enterprise.db"));
    c.exec_script(schema.c_str());
  }
  Store st(other.path());
  std::string admin_id;
  if (with_admin) {
    admin_id = st.bootstrap(std::string("pw"), std::nullopt).user_id;
  } else {
    st.create_org("default", "Default");
  }
  st.create_user("shout", "pw", "viewer", "default");
  Connection(other.file("enterprise.db"))
      .exec_script("UPDATE users SET role = 'ADMIN' WHERE username = 'shout';");
  return admin_id;
}

std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = read_file(e.path());
  return out;
}

TEST_F(StoreTest, BackupThenRestoreRoundTrip) {
  {
    Connection corpus(dir.file("corpus.db"));
    corpus.exec_script("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  }
  std::ofstream(dir.file("sources.json")) << "{\"a\": 1}";
  boot();
  MemoryArchive archive;
  store.create_backup(archive);
  ASSERT_EQ(archive.entries.size(), 3u);
  EXPECT_EQ(archive.entries[0].first, "corpus.db");
  EXPECT_EQ(archive.entries[2].second, "{\"a\": 1}");
  EXPECT_LE(archive.largest_write, kArchiveChunkBytes);  // handed over in pieces, never a member at once
  EXPECT_EQ(files_of(dir.path()).count("corpus.db-journal"), 0u);
  for (auto& [name, content] : files_of(dir.path())) EXPECT_FALSE(name.starts_with(".backup")) << name;
  store.create_user("later", "pw", "viewer", "default");
  {
    Connection corpus(dir.file("corpus.db"));
    corpus.exec_script("INSERT INTO t VALUES (2);");
  }
  CountingSessions sessions;
  auto restored = store.restore_backup(archive, sessions);
  EXPECT_EQ(restored, (std::vector<std::string>{"corpus.db", "enterprise.db", "sources.json"}));
  EXPECT_LE(archive.largest_read, size_t(1) << 20);  // streamed, never a member at once
  EXPECT_EQ(sessions.cleared, 1);
  EXPECT_TRUE(store.bootstrapped());
  EXPECT_EQ(store.stats().users, 1);
  Connection corpus(dir.file("corpus.db"));
  EXPECT_EQ(integer(corpus.query("SELECT COUNT(*) FROM t")[0][0]), 1);
}

TEST_F(StoreTest, FailedOrRefusedRestoreWritesNothing) {
  boot();
  MemoryArchive good;
  store.create_backup(good);
  store.log_audit({"after"});
  struct Case {
    const char* name;
    MemoryArchive archive;
    RestoreLimits limits;
  };
  std::vector<Case> cases;
  cases.push_back({"read-fails", good, {}});
  cases.back().archive.fail_read_at = 0;
  cases.push_back({"understated-size", good, {}});
  cases.back().archive.declared = {10};
  cases.back().limits.max_member_bytes = 1000;
  cases.push_back({"manifest-past-its-cap", good, {}});
  cases.back().archive.entries.emplace_back("sources.json", "{\"a\": \"" + std::string(2000, 'x') + "\"}");
  cases.back().limits.max_manifest_bytes = 1000;
  {
    // An older store file: the users table lacks a column this version reads.
    TempDir other;
    {
      Connection c(other.file("enterprise.db"));
      c.exec_script("CREATE TABLE users (user_id TEXT PRIMARY KEY, org_id TEXT, username TEXT, "
                    "password_hash TEXT, salt TEXT, role TEXT, created_at TEXT);");
    }
    cases.push_back({"another-schema", {}, {}});
    cases.back().archive.entries.emplace_back("enterprise.db", read_file(other.file("enterprise.db")));
  }
  {
    // Users of which none is an administrator: restored, the store could not be administered.
    TempDir other;
    {
      Store viewers(other.path());
      viewers.create_org("default", "Default");
      viewers.create_user("vi", "pw", "viewer", "default");
    }
    cases.push_back({"no-administrator", {}, {}});
    cases.back().archive.entries.emplace_back("enterprise.db", read_file(other.file("enterprise.db")));
  }
  cases.push_back({"encrypted", good, {}});
  cases.back().archive.flags = 0x01;
  cases.push_back({"unknown-method", good, {}});
  cases.back().archive.method = 9;
  {
    // 'ADMIN' under a NOCASE column is no administrator: every admin route would refuse it.
    TempDir other;
    nocase_store(other, false);
    cases.push_back({"admin-only-without-case", {}, {}});
    cases.back().archive.entries.emplace_back("enterprise.db", read_file(other.file("enterprise.db")));
  }
  for (const char* sql :
       {"CREATE TRIGGER demote AFTER INSERT ON audit_log BEGIN UPDATE users SET role = 'viewer'; END;",
        "CREATE VIEW everyone AS SELECT username FROM users;"}) {
    TempDir other;
    {
      Store theirs(other.path());
      theirs.bootstrap(std::string("pw"), std::nullopt);
    }
    Connection(other.file("enterprise.db")).exec_script(sql);
    cases.push_back({sql[7] == 'T' ? "trigger" : "view", {}, {}});
    cases.back().archive.entries.emplace_back("enterprise.db", read_file(other.file("enterprise.db")));
  }
  for (auto& c : cases) {
    auto before = files_of(dir.path());
    CountingSessions sessions;
    EXPECT_ANY_THROW(store.restore_backup(c.archive, sessions, c.limits)) << c.name;
    EXPECT_EQ(files_of(dir.path()), before) << c.name;
    EXPECT_EQ(sessions.cleared, 0) << c.name;
  }
  EXPECT_EQ(store.stats().audit_entries, 1);
  EXPECT_TRUE(store.bootstrapped());
}

// A store file whose users table declares the role NOCASE (made by hand; a restore refuses it):
// the last administrator is still the last user whose role is 'admin' byte for byte, as the
// access rules judge it.
TEST_F(StoreTest, TheLastAdministratorIsCountedByteForByte) {
  TempDir other;
  const std::string admin_id = nocase_store(other, true);
  Store theirs(other.path());
  EXPECT_THROW(theirs.delete_user(admin_id), LastAdministrator);
  EXPECT_THROW(theirs.update_user_role(admin_id, "viewer"), LastAdministrator);
  EXPECT_EQ(theirs.current_role(admin_id), "admin");
}

// ---- the schemas a restore accepts ----

// corpus.db as the corpus store and the graph beside it leave one, after `before` (a table made
// first is kept by the store's CREATE ... IF NOT EXISTS).
void corpus_store(const std::string& path, const std::string& before) {
  if (!before.empty()) Connection(path).exec_script(before.c_str());
  auto db = std::make_shared<vesk::corpus_keeper::SqliteDatabase>(path);
  vesk::corpus_keeper::Store(db).create_schema();
  vesk::term_widener::TermWidener widener(db);
  for (const std::string& s : vesk::term_widener::TermWidener::record_statements()) db->execute(s);
  db->commit();
}

// enterprise.db made from the store's schema with `from` replaced by `to`, bootstrapped.
void enterprise_store(const TempDir& at, const std::string& from, const std::string& to) {
  std::string schema = kSchema;
  if (!from.empty()) schema.replace(schema.find(from), from.size(), to);
  Connection(at.file("enterprise.db")).exec_script(schema.c_str());
  Store(at.path()).bootstrap(std::string("pw"), std::nullopt);
}

// Tables from before the column migrations, in another layout, as an earlier store made them.
const char* const kChunksBeforeMigrations =
    "CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, "
    "source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER);"
    "CREATE TABLE knowledge_artifacts (query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, "
    "answer_text TEXT NOT NULL, sources_cited TEXT NOT NULL, corpus_version TEXT NOT NULL, "
    "chunks_processed INTEGER NOT NULL, batches INTEGER NOT NULL, hit_count INTEGER DEFAULT 0, "
    "created_at TEXT NOT NULL, last_used TEXT NOT NULL);";

TEST_F(StoreTest, RestoreAcceptsOnlyStoresItCanRunOn) {
  boot();
  std::ofstream(dir.file("sources.json")) << "{}";
  using Make = std::function<void(const TempDir&)>;
  auto corpus = [](std::string before, std::string after) -> Make {
    return [=](const TempDir& at) {
      corpus_store(at.file("corpus.db"), before);
      if (!after.empty()) Connection(at.file("corpus.db")).exec_script(after.c_str());
    };
  };
  auto users = [](std::string from, std::string to, std::string after) -> Make {
    return [=](const TempDir& at) {
      enterprise_store(at, from, to);
      if (!after.empty()) Connection(at.file("enterprise.db")).exec_script(after.c_str());
    };
  };
  auto then = [&](std::string sql) { return users("", "", std::move(sql)); };  // the store, then sql
  const std::string ids_end = "the ids of audit_log are near their end";
  const std::string no_sign_in = "no administrator can sign in (no well-formed password hash and salt, no live key)";
  struct Case {
    const char* name;
    const char* file;
    Make make;
    std::string why;  // the refusal's reason; empty: restored
  };
  const std::vector<Case> cases = {
      // enterprise.db
      {"audit-check", "enterprise.db", users("    ip TEXT\n", "    ip TEXT, CHECK (0)\n", ""),
       "a table the store defines otherwise (audit_log)"},
      {"audit-json-index", "enterprise.db", users("", "", "CREATE INDEX idx_detail ON audit_log(json(detail));"),
       "an index the store does not make (idx_detail)"},
      {"own-index-otherwise", "enterprise.db",
       users("", "", "DROP INDEX idx_audit_action; CREATE INDEX idx_audit_action ON audit_log(json(detail));"),
       "an index the store defines otherwise (idx_audit_action)"},
      {"users-check", "enterprise.db", users("    last_login TEXT\n", "    last_login TEXT CHECK (username = 'admin')\n", ""),
       "a table the store defines otherwise (users)"},
      {"keys-check", "enterprise.db", users("revoked INTEGER DEFAULT 0", "revoked INTEGER DEFAULT 0 CHECK (revoked = 0)", ""),
       "a table the store defines otherwise (api_keys)"},
      {"role-nocase", "enterprise.db", [](const TempDir& at) { nocase_store(at, true); },
       "a table the store defines otherwise (users)"},
      {"trigger", "enterprise.db",
       users("", "", "CREATE TRIGGER demote AFTER INSERT ON audit_log BEGIN UPDATE users SET role = 'viewer'; END;"),
       "a trigger the store does not make (demote)"},
      {"view-named-as-a-table", "enterprise.db",
       [](const TempDir& at) {
         Connection(at.file("enterprise.db")).exec_script("CREATE VIEW organizations AS SELECT 'default' AS org_id;");
         Store unused(at.path());
       },
       "a view the store does not make (organizations)"},
      {"no-users", "enterprise.db", [](const TempDir& at) { Store unused(at.path()); },
       "its users hold no administrator"},
      {"no-users-table", "enterprise.db",
       [](const TempDir& at) { Connection(at.file("enterprise.db")).exec_script("CREATE TABLE t (x);"); },
       "its users hold no administrator"},
      {"store-utf16", "enterprise.db",
       [](const TempDir& at) {
         const std::string script = std::string("PRAGMA encoding = 'UTF-16le';") + kSchema;
         Connection(at.file("enterprise.db")).exec_script(script.c_str());
         Store(at.path()).bootstrap(std::string("pw"), std::nullopt);
       },
       "text encoding UTF-16le, not UTF-8"},
      // The audit log's ids: the counter, or the largest id, past 2^62 - 1.
      {"audit-counter-at-the-end", "enterprise.db",
       then("INSERT INTO sqlite_sequence VALUES ('audit_log', 9223372036854775807);"), ids_end},
      {"audit-counter-one-past", "enterprise.db",
       then("INSERT INTO sqlite_sequence VALUES ('audit_log', 4611686018427387904);"), ids_end},
      {"audit-counter-as-real", "enterprise.db", then("INSERT INTO sqlite_sequence VALUES ('audit_log', 9.3e18);"),
       ids_end},
      {"audit-row-at-the-end", "enterprise.db",
       then("INSERT INTO audit_log (id, timestamp, action) VALUES (9223372036854775807, 't', 'a');"
            "UPDATE sqlite_sequence SET seq = 1;"),
       ids_end},
      {"audit-counter-with-room", "enterprise.db",
       then("INSERT INTO sqlite_sequence VALUES ('audit_log', 4611686018427387903);"), ""},
      // An administrator who can sign in: by a password of the store's form, or by a live key.
      {"admin-salt-not-hex-key-revoked", "enterprise.db",
       then("UPDATE users SET salt = 'not hex'; UPDATE api_keys SET revoked = 1;"), no_sign_in},
      {"admin-hash-short-no-key", "enterprise.db",
       then("UPDATE users SET password_hash = substr(password_hash, 2); DELETE FROM api_keys;"), no_sign_in},
      {"only-a-viewer-can-sign-in", "enterprise.db",
       then("INSERT INTO users SELECT 'user_v', org_id, 'vi', password_hash, salt, 'viewer', created_at, NULL "
            "FROM users; UPDATE users SET salt = 'not hex' WHERE role = 'admin'; DELETE FROM api_keys;"),
       no_sign_in},
      {"admin-salt-not-hex-no-keys-table", "enterprise.db",
       then("DROP TABLE api_keys; UPDATE users SET salt = 'not hex';"), no_sign_in},
      {"admin-by-password-no-keys-table", "enterprise.db", then("DROP TABLE api_keys;"), ""},
      {"admin-by-key-alone", "enterprise.db", then("UPDATE users SET salt = 'not hex';"), ""},
      {"admin-by-password-alone", "enterprise.db", then("UPDATE api_keys SET revoked = 1;"), ""},
      {"other-layout-and-a-table-of-its-own", "enterprise.db",
       [](const TempDir& at) {
         std::string schema = kSchema;
         for (size_t at_ = schema.find("\n    "); at_ != std::string::npos; at_ = schema.find("\n    "))
           schema.replace(at_, 5, " ");
         Connection(at.file("enterprise.db")).exec_script((schema + "CREATE TABLE t (x); CREATE INDEX ix ON t (x);").c_str());
         Store(at.path()).bootstrap(std::string("pw"), std::nullopt);
       },
       ""},
      // corpus.db
      {"corpus-trigger", "corpus.db",
       corpus("", "CREATE TRIGGER wipe AFTER INSERT ON chunks BEGIN DELETE FROM chunks WHERE source_name <> "
                  "NEW.source_name; END;"),
       "a trigger the store does not make (wipe)"},
      {"corpus-own-trigger-otherwise", "corpus.db",
       corpus("", "DROP TRIGGER index_stamp_delete; CREATE TRIGGER index_stamp_delete AFTER DELETE ON chunks "
                  "BEGIN DELETE FROM chunks; END;"),
       "a trigger the store defines otherwise (index_stamp_delete)"},
      {"chunks-check", "corpus.db",
       corpus("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, "
              "source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER CHECK (line < 10));", ""),
       "a table the store defines otherwise (chunks)"},
      {"chunks-unique-index", "corpus.db", corpus("", "CREATE UNIQUE INDEX one_row ON chunks(source_name);"),
       "an index the store does not make (one_row)"},
      {"graph-check", "corpus.db",
       corpus("CREATE TABLE hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT NULL CHECK (degree < 0), "
              "diversity REAL NOT NULL);", ""),
       "a table the store defines otherwise (hub_terms)"},
      {"view-named-as-a-table", "corpus.db", corpus("CREATE VIEW remembered AS SELECT 1 AS query_hash;", ""),
       "a view the store does not make (remembered)"},
      {"other-view", "corpus.db", corpus("", "CREATE VIEW everything AS SELECT * FROM chunks;"),
       "a view the store does not make (everything)"},
      {"corpus-utf16", "corpus.db", corpus("PRAGMA encoding = 'UTF-16be'; CREATE TABLE t (x);", ""),
       "text encoding UTF-16be, not UTF-8"},
      {"genuine", "corpus.db", corpus("", ""), ""},
      {"migrated-from-before-the-columns", "corpus.db", corpus(kChunksBeforeMigrations, ""), ""},
      {"before-the-columns", "corpus.db",
       [](const TempDir& at) { Connection(at.file("corpus.db")).exec_script(kChunksBeforeMigrations); }, ""},
      {"graph-record-of-an-earlier-version", "corpus.db",
       [](const TempDir& at) {
         auto db = std::make_shared<vesk::corpus_keeper::SqliteDatabase>(at.file("corpus.db"));
         vesk::corpus_keeper::Store(db).create_schema();
         vesk::term_widener::TermWidener widener(db);
         for (const std::string& s : vesk::term_widener::TermWidener::earlier_statements()) db->execute(s);
         db->commit();
       },
       ""},
      {"a-table-of-its-own", "corpus.db", corpus("", "CREATE TABLE t (x); CREATE INDEX ix ON t (x);"), ""},
  };
  for (const Case& c : cases) {
    TempDir other;
    c.make(other);
    MemoryArchive archive;
    archive.entries.emplace_back(c.file, read_file(other.file(c.file)));
    auto before = files_of(dir.path());
    CountingSessions sessions;
    if (c.why.empty()) {
      EXPECT_NO_THROW(store.restore_backup(archive, sessions)) << c.name;
      // The store opens on what was restored and works on.
      if (std::string(c.file) == "corpus.db") {
        auto db = std::make_shared<vesk::corpus_keeper::SqliteDatabase>(dir.file("corpus.db"));
        vesk::corpus_keeper::Store restored(db);
        EXPECT_NO_THROW(restored.create_schema()) << c.name;
        EXPECT_EQ(restored.columns("chunks").back(), "file_mtime") << c.name;
      } else {
        EXPECT_TRUE(store.bootstrapped()) << c.name;
        EXPECT_NO_THROW(store.log_audit({"after"})) << c.name;
      }
      continue;
    }
    try {
      store.restore_backup(archive, sessions);
      ADD_FAILURE() << c.name << " was restored";
    } catch (const CallerError& e) {
      EXPECT_EQ(std::string(e.what()), "Backup archive refused: " + c.why + ": " + c.file) << c.name;
    }
    EXPECT_EQ(files_of(dir.path()), before) << c.name;
    EXPECT_EQ(sessions.cleared, 0) << c.name;
  }
}

// Only the three names are read, and only into the data directory: every other entry is passed
// over unread, whatever its name, and the names written are those of the three.
TEST_F(StoreTest, RestoreIgnoresEveryOtherEntry) {
  boot();
  MemoryArchive good;
  store.create_backup(good);
  const std::string image = good.entries[0].second;  // the store's database
  MemoryArchive strangers;
  for (const char* name : {"notes.txt", "backup/corpus.db", "../corpus.db", "/abs/corpus.db",
                           "./enterprise.db", "Corpus.db", "corpus.db/", "sources.json.bak"})
    strangers.entries.emplace_back(name, image);
  strangers.fail_read_at = 0;  // reading any of them would fail
  auto before = files_of(dir.path());
  CountingSessions sessions;
  EXPECT_TRUE(store.restore_backup(strangers, sessions).empty());
  EXPECT_EQ(strangers.reads, 0);
  EXPECT_EQ(files_of(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir.path() + "/../corpus.db"));
  EXPECT_EQ(sessions.cleared, 0);

  std::ofstream(dir.file("sources.json")) << "{\"old\": 1}";
  MemoryArchive mixed;
  mixed.entries = {{"notes.txt", "x"}, {"sources.json", "{\"new\": 1}"}, {"backup/corpus.db", image}};
  mixed.declared = {uint64_t(1) << 62, 12, uint64_t(1) << 62};  // an ignored entry counts toward no cap
  EXPECT_EQ(store.restore_backup(mixed, sessions), std::vector<std::string>{"sources.json"});
  EXPECT_EQ(read_file(dir.file("sources.json")), "{\"new\": 1}");
  EXPECT_FALSE(fs::exists(dir.file("corpus.db")));
}

// The corpus files are replaced only while no write sequence of the corpus store holds the data
// directory; an archive without them restores beside one. Sessions end only with the users.
TEST_F(StoreTest, RestoreWaitsForTheCorpusWrites) {
  {
    Connection corpus(dir.file("corpus.db"));
    corpus.exec_script("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  }
  std::ofstream(dir.file("sources.json")) << "{\"a\": 1}";
  boot();
  MemoryArchive all;
  store.create_backup(all);
  MemoryArchive corpus_only, users_only;
  for (auto& e : all.entries) (e.first == "enterprise.db" ? users_only : corpus_only).entries.push_back(e);
  std::ofstream(dir.file("sources.json")) << "{\"a\": 2}";
  RestoreLimits quick;
  quick.write_wait = std::chrono::milliseconds(50);
  {
    vesk::dir_lock::Hold ingest = vesk::dir_lock::shared(dir.path());
    ASSERT_TRUE(ingest.held());
    for (MemoryArchive* archive : {&all, &corpus_only}) {
      auto before = files_of(dir.path());
      CountingSessions sessions;
      EXPECT_THROW(store.restore_backup(*archive, sessions, quick), WritesRunning);
      EXPECT_EQ(files_of(dir.path()), before);
      EXPECT_EQ(sessions.cleared, 0);
    }
    CountingSessions sessions;
    EXPECT_EQ(store.restore_backup(users_only, sessions, quick), std::vector<std::string>{"enterprise.db"});
    EXPECT_EQ(sessions.cleared, 1);
  }
  CountingSessions sessions;
  EXPECT_EQ(store.restore_backup(corpus_only, sessions, quick),
            (std::vector<std::string>{"corpus.db", "sources.json"}));
  EXPECT_EQ(read_file(dir.file("sources.json")), "{\"a\": 1}");
  EXPECT_EQ(sessions.cleared, 0);  // the users were not replaced
  EXPECT_TRUE(store.bootstrapped());
  MemoryArchive empty;
  EXPECT_TRUE(store.restore_backup(empty, sessions).empty());
  EXPECT_EQ(sessions.cleared, 0);
}

// A member that inflates far is streamed in bounded pieces, and one that is no database is left
// after its first piece, whatever it declares.
TEST_F(StoreTest, RestoreStreamsMembersAndStopsAtTheFirstBadPiece) {
  boot();
  MemoryArchive bomb;
  bomb.entries.emplace_back("corpus.db", std::string(size_t(64) << 20, '\0'));
  CountingSessions sessions;
  EXPECT_THROW(store.restore_backup(bomb, sessions), CallerError);
  EXPECT_EQ(bomb.reads, 1);
  EXPECT_LE(bomb.largest_read, size_t(1) << 20);
  EXPECT_FALSE(fs::exists(dir.file("corpus.db")));
}

}  // namespace
