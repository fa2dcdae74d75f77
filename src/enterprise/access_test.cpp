// Tests of the access layer's decisions (access.h) with a fake Gate: the role a route needs, the
// order of identification (key, then cookie), the session re-check, the bootstrap gate, what is
// audited, and an audit write that fails without costing the response.
#include "src/enterprise/access.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "src/enterprise/enterprise.h"

using namespace vesk::enterprise;

namespace {

struct Row {
  std::string action, resource, detail, username, ip;
  bool operator==(const Row&) const = default;
};

class FakeGate final : public Gate {
 public:
  bool is_bootstrapped = true;
  std::optional<std::string> header, query, cookie, client = std::string("127.0.0.1"), host, origin, fetch;
  std::map<std::string, std::string> keys;      // key -> role (user "k-" + role)
  std::map<std::string, std::string> sessions;  // token -> user id
  std::map<std::string, std::string> users;     // user id -> role now
  std::map<std::string, std::string> session_roles;  // token -> role at login
  // The store whose sign-in made the sessions, when they name one: its users, id -> role now.
  std::optional<std::map<std::string, std::string>> maker_users;
  bool audit_fails = false;
  std::vector<Row> rows;
  std::vector<std::string> ended, failures;
  const Identity* state = nullptr;

  bool bootstrapped() override { return is_bootstrapped; }
  bool exempt(const std::string& m, const std::string& p) override {
    for (auto& [em, ep] : kExemptRoutes)
      if (m == em && p == ep) return true;
    return false;
  }
  std::optional<std::string> listed_role(const std::string& m, const std::string& p) override {
    for (auto& r : kRoutePermissions)
      if (m == r.method && p == r.path) return std::string(r.role);
    return std::nullopt;
  }
  int rank(const std::string& role) override { return role_rank(role); }
  std::optional<std::string> api_key_header() override { return header; }
  std::optional<std::string> api_key_query() override { return query; }
  std::optional<std::string> session_cookie() override { return cookie; }
  std::optional<std::string> client_host() override { return client; }
  std::optional<std::string> host_header() override { return host; }
  std::optional<std::string> origin_header() override { return origin; }
  std::optional<std::string> fetch_site() override { return fetch; }
  std::string scheme() override { return "http"; }
  IdentityPtr authenticate_key(const std::string& key) override {
    auto it = keys.find(key);
    if (it == keys.end()) return nullptr;
    auto who = std::make_shared<Identity>();
    who->user_id = who->username = "k-" + it->second;
    who->role = it->second;
    who->org_id = "default";
    return who;
  }
  IdentityPtr session(const std::string& token) override {
    auto it = sessions.find(token);
    if (it == sessions.end()) return nullptr;
    auto who = std::make_shared<Identity>();
    who->user_id = who->username = it->second;
    who->role = session_roles[token];
    return who;
  }
  void end_session(const std::string& token) override { ended.push_back(token); }
  bool session_has_maker(const Identity&) override { return maker_users.has_value(); }
  std::optional<std::string> current_role(const Identity& who, bool of_maker) override {
    const auto& table = of_maker ? *maker_users : users;
    auto it = table.find(who.user_id.value_or(""));
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  void set_role(Identity& who, const std::string& role) override { who.role = role; }
  void audit(const std::string& action, const std::optional<std::string>& resource,
             const std::string& detail, const Identity* who, const std::string& ip) override {
    if (audit_fails) throw std::runtime_error("disk full");
    rows.push_back({action, resource.value_or(""), detail,
                    who ? who->username.value_or("") : "", ip});
  }
  void report_audit_failure(const std::string& what) override { failures.push_back(what); }
  void set_state(const Identity& who) override { state = &who; }
};

TEST(Access, NormalisedPaths) {
  EXPECT_EQ(normalise_path("/"), "/");
  EXPECT_EQ(normalise_path("/admin/"), "/admin");
  EXPECT_EQ(normalise_path("/health//"), "/health");
  EXPECT_EQ(normalise_path("//"), "");
  EXPECT_EQ(normalise_path("/a/b"), "/a/b");
}

TEST(Access, RoleNeeded) {
  FakeGate g;
  struct {
    const char* method;
    const char* path;
    const char* role;
  } cases[] = {
      {"GET", "/search", "viewer"},     {"POST", "/ingest", "editor"},  {"DELETE", "/sources", "admin"},
      {"GET", "/anything", "viewer"},   {"POST", "/anything", "editor"}, {"PATCH", "/x", "editor"},
      {"DELETE", "/sources/x", "editor"}, {"GET", "/admin", "admin"},    {"GET", "/administrator", "admin"},
      {"POST", "/admin/logout", ""},    {"GET", "/admin/logout", "admin"}, {"GET", "", "viewer"},
      {"HEAD", "/health", "viewer"},    {"HEAD", "/", "viewer"},         {"HEAD", "/sources", "viewer"},
      {"HEAD", "/admin", "admin"},      {"OPTIONS", "/search", "editor"},
  };
  for (auto& c : cases) EXPECT_EQ(role_needed(g, c.method, c.path), c.role) << c.method << " " << c.path;
}

TEST(Access, ExemptRoutesPassUntouched) {
  FakeGate g;
  Admission a = admit(g, "GET", "/health/");
  EXPECT_EQ(a.kind, Admission::Kind::kPass);
  handled(g, a, 200);
  EXPECT_TRUE(g.rows.empty());
  EXPECT_EQ(g.state, nullptr);
}

// A browser's own icon request, refused without a credential, leaves no row; any other refusal
// does, and so does the icon request of a caller who is signed in (a handled request).
TEST(Access, TheBrowsersIconRefusedBeforeSignInIsNotAudited) {
  FakeGate g;
  for (const char* method : {"GET", "HEAD"}) EXPECT_EQ(admit(g, method, "/favicon.ico/").refusal.status, 401);
  EXPECT_TRUE(g.rows.empty());
  EXPECT_EQ(admit(g, "POST", "/favicon.ico").refusal.status, 401);
  EXPECT_EQ(admit(g, "GET", "/favicon.png").refusal.status, 401);
  g.header = "kv";
  g.keys = {{"kv", "viewer"}};
  Admission viewer = admit(g, "GET", "/favicon.ico");
  ASSERT_EQ(viewer.kind, Admission::Kind::kAdmit);
  handled(g, viewer, 404);
  EXPECT_EQ(g.rows, (std::vector<Row>{{"POST /favicon.ico", "", "unauthorized", "", "127.0.0.1"},
                                      {"GET /favicon.png", "", "unauthorized", "", "127.0.0.1"},
                                      {"GET /favicon.ico", "/favicon.ico", "status=404", "k-viewer", "127.0.0.1"}}));
}

// An icon request that carries a credential the store does not take is judged and audited as on any
// route: otherwise it would tell a valid key from a wrong one without a trace.
TEST(Access, TheBrowsersIconWithACredentialIsAuditedLikeAnyRequest) {
  struct Case {
    const char* name;
    std::optional<std::string> header, query, cookie;
  } cases[] = {
      {"wrong key", "wrong", std::nullopt, std::nullopt},
      {"wrong key in the query", std::nullopt, "wrong", std::nullopt},
      {"unknown session", std::nullopt, std::nullopt, "stale"},
      {"wrong key, unknown session", "wrong", std::nullopt, "stale"},
  };
  for (const Case& c : cases) {
    FakeGate g;
    g.keys = {{"kv", "viewer"}};
    g.header = c.header;
    g.query = c.query;
    g.cookie = c.cookie;
    for (const char* method : {"GET", "HEAD"})
      EXPECT_EQ(admit(g, method, "/favicon.ico").refusal.status, 401) << c.name;
    EXPECT_EQ(g.rows, (std::vector<Row>{{"GET /favicon.ico", "", "unauthorized", "", "127.0.0.1"},
                                        {"HEAD /favicon.ico", "", "unauthorized", "", "127.0.0.1"}}))
        << c.name;
  }
  FakeGate empty;  // empty values are no credential
  empty.header = empty.query = empty.cookie = "";
  EXPECT_EQ(admit(empty, "GET", "/favicon.ico").refusal.status, 401);
  EXPECT_TRUE(empty.rows.empty());
}

// An exemption names its method: HEAD "/health" is neither exempt nor listed.
TEST(Access, HeadOnAnExemptRouteIsJudged) {
  FakeGate g;
  Admission none = admit(g, "HEAD", "/health/");
  EXPECT_EQ(none.refusal.status, 401);
  g.header = "kv";
  g.keys = {{"kv", "viewer"}};
  Admission viewer = admit(g, "HEAD", "/health");
  ASSERT_EQ(viewer.kind, Admission::Kind::kAdmit);
  handled(g, viewer, 200);
  EXPECT_EQ(g.rows, (std::vector<Row>{{"HEAD /health", "", "unauthorized", "", "127.0.0.1"},
                                      {"HEAD /health", "/health", "status=200", "k-viewer", "127.0.0.1"}}));
}

TEST(Access, NamesOfThisMachine) {
  for (const char* yes : {"localhost", "LocalHost:8000", "127.0.0.1", "127.9.9.9:80", "[::1]:8000", "::1",
                          "[::ffff:127.0.0.1]"})
    EXPECT_TRUE(names_this_machine(std::string(yes))) << yes;
  for (const char* no : {"rebound.example", "127.0.0.1.rebound.example", "localhost.rebound.example",
                         "128.0.0.1", "[::2]:80", "", "[", "127.0.0.1:80:80"})
    EXPECT_FALSE(names_this_machine(std::string(no))) << no;
  EXPECT_TRUE(names_this_machine(std::nullopt));
}

TEST(Access, BootstrapGate) {
  ::unsetenv(kAdminPasswordVariable);
  FakeGate g;
  EXPECT_EQ(admit(g, "POST", "/admin/bootstrap/").refusal.status, 400);
  g.is_bootstrapped = false;
  EXPECT_EQ(admit(g, "POST", "/admin/bootstrap").kind, Admission::Kind::kPass);
  g.client = "192.0.2.4";
  Admission remote = admit(g, "POST", "/admin/bootstrap");
  EXPECT_EQ(remote.refusal.status, 403);
  EXPECT_EQ(remote.refusal.error, kBootstrapNotLocal);
  g.client.reset();
  EXPECT_EQ(admit(g, "POST", "/admin/bootstrap").refusal.status, 403);
  g.client = "127.0.0.1";
  g.host = "rebound.example:8000";  // a foreign name resolved to this machine
  EXPECT_EQ(admit(g, "POST", "/admin/bootstrap").refusal.status, 403);
  ::setenv(kAdminPasswordVariable, "x", 1);
  g.client = "192.0.2.4";
  EXPECT_EQ(admit(g, "POST", "/admin/bootstrap").kind, Admission::Kind::kPass);
  ::unsetenv(kAdminPasswordVariable);
  EXPECT_TRUE(g.rows.empty());
}

TEST(Access, IdentityOrderAndAudit) {
  FakeGate g;
  g.keys = {{"kv", "viewer"}, {"ke", "editor"}};
  g.sessions = {{"tok", "u1"}};
  g.session_roles = {{"tok", "admin"}};
  g.users = {{"u1", "admin"}};
  g.client.reset();

  Admission none = admit(g, "GET", "/search");
  EXPECT_EQ(none.refusal.status, 401);
  EXPECT_EQ(none.refusal.error, kAuthenticationRequired);

  g.header = "";
  g.query = "ke";
  g.cookie = "tok";
  Admission by_query = admit(g, "POST", "/ingest");
  ASSERT_EQ(by_query.kind, Admission::Kind::kAdmit);
  EXPECT_EQ(by_query.who->role, "editor");
  handled(g, by_query, 201);

  g.query = "revoked";
  g.fetch = "same-origin";
  Admission by_cookie = admit(g, "DELETE", "/sources");
  ASSERT_EQ(by_cookie.kind, Admission::Kind::kAdmit);
  EXPECT_EQ(g.state, by_cookie.who.get());

  g.header = "kv";
  Admission low = admit(g, "POST", "/exec");
  EXPECT_EQ(low.refusal.error, "Requires 'editor' role. You have 'viewer'.");

  EXPECT_EQ(g.rows, (std::vector<Row>{
                        {"GET /search", "", "unauthorized", "", "unknown"},
                        {"POST /ingest", "/ingest", "status=201", "k-editor", "unknown"},
                        {"POST /exec", "", "forbidden (need editor, have viewer)", "k-viewer", "unknown"},
                    }));
}

TEST(Access, KeyHeaderBytesAsEitherClientEncodedThem) {
  // Keys made before keys became ASCII, for "Zürich" and "東京": a client sends the header's bytes as
  // UTF-8 or, where every character has one, as Latin-1; both reach the key.
  const std::string zurich = "vesk_Zür_tok", tokyo = "vesk_東京_tok";
  struct {
    const char* name;
    std::string bytes;
    const char* role;  // nullptr: refused
  } cases[] = {
      {"ascii", "ke", "editor"},
      {"utf8", zurich, "viewer"},
      {"latin1", "vesk_Z\xfcr_tok", "viewer"},
      {"utf8-cjk", tokyo, "admin"},
      {"latin1-of-utf8", "vesk_Z\xc3\x83\xc2\xbcr_tok", nullptr},  // "Ã¼": a key of no one
      {"not-a-key", "vesk_Z\xfc\xfcr_tok", nullptr},
  };
  for (auto& c : cases) {
    FakeGate g;
    g.keys = {{"ke", "editor"}, {zurich, "viewer"}, {tokyo, "admin"}};
    g.header = c.bytes;
    Admission a = admit(g, "GET", "/search");
    if (!c.role) {
      EXPECT_EQ(a.refusal.status, 401) << c.name;
      continue;
    }
    ASSERT_EQ(a.kind, Admission::Kind::kAdmit) << c.name;
    EXPECT_EQ(a.who->role, c.role) << c.name;
  }
  EXPECT_EQ(header_readings("k"), std::vector<std::string>{"k"});
  EXPECT_EQ(header_readings("\xc3\xbc"), (std::vector<std::string>{"\xc3\xbc", "\xc3\x83\xc2\xbc"}));
  EXPECT_EQ(header_readings("\xfc"), std::vector<std::string>{"\xc3\xbc"});
}

// A session answers to the store whose sign-in made it, wherever it is presented: this store need
// not know the user, and only the maker's answer ends the session.
TEST(Access, SessionsFollowTheUserRowOfTheirOwnStore) {
  FakeGate g;
  g.cookie = "tok";
  g.sessions = {{"tok", "u1"}};
  g.session_roles = {{"tok", "admin"}};
  g.maker_users = {{{"u1", "admin"}}};  // this store's users lack u1
  Admission elsewhere = admit(g, "GET", "/admin/users");
  ASSERT_EQ(elsewhere.kind, Admission::Kind::kAdmit);
  EXPECT_EQ(elsewhere.who->user_id, "u1");
  (*g.maker_users)["u1"] = "viewer";  // demoted since the login
  EXPECT_EQ(admit(g, "GET", "/admin/users").refusal.error, "Requires 'admin' role. You have 'viewer'.");
  g.maker_users->clear();  // deleted
  EXPECT_EQ(admit(g, "GET", "/search").refusal.status, 401);
  EXPECT_EQ(g.ended, std::vector<std::string>{"tok"});
}

// A session that names no store is judged by this one; refused, it stays for another store's users.
TEST(Access, SessionOfNoKnownStoreIsJudgedHereAndKept) {
  FakeGate g;
  g.cookie = "tok";
  g.sessions = {{"tok", "u1"}};
  g.session_roles = {{"tok", "admin"}};
  g.users = {{"u1", "viewer"}};
  EXPECT_EQ(admit(g, "GET", "/admin/users").refusal.error, "Requires 'admin' role. You have 'viewer'.");
  g.users.clear();
  EXPECT_EQ(admit(g, "GET", "/search").refusal.status, 401);
  EXPECT_TRUE(g.ended.empty());
}

TEST(Access, UnknownRolesRefuse) {
  FakeGate g;
  g.header = "k";
  g.keys = {{"k", "owner"}};
  EXPECT_EQ(admit(g, "GET", "/search").refusal.error, "Requires 'viewer' role. You have 'owner'.");
  g.keys = {{"k", "admin"}};
  EXPECT_EQ(admit(g, "POST", "/admin/logout").kind, Admission::Kind::kAdmit);
}

TEST(Access, FailingAuditKeepsTheResponse) {
  FakeGate g;
  g.header = "k";
  g.keys = {{"k", "editor"}};
  g.audit_fails = true;
  Admission a = admit(g, "POST", "/ingest");
  ASSERT_EQ(a.kind, Admission::Kind::kAdmit);
  EXPECT_NO_THROW(handled(g, a, 200));
  g.header.reset();
  EXPECT_EQ(admit(g, "GET", "/search").refusal.status, 401);
  EXPECT_EQ(g.failures, (std::vector<std::string>{"disk full", "disk full"}));
}

// A session's state-changing request must come from a page of this origin; a key's need not, and
// reads need not. The refusal is audited under the caller.
TEST(Access, CrossSiteSessionWrites) {
  struct {
    const char* name;
    const char* method;
    bool by_key;
    std::optional<std::string> origin, fetch;
    bool admitted;
  } cases[] = {
      {"foreign origin", "POST", false, "http://evil.example", std::nullopt, false},
      {"no origin", "DELETE", false, std::nullopt, std::nullopt, false},
      {"opaque origin", "PATCH", false, "null", std::nullopt, false},
      {"fetch cross-site", "POST", false, std::nullopt, "cross-site", false},
      {"same origin", "POST", false, "http://ours.example:8000", std::nullopt, true},
      {"fetch same-origin", "PUT", false, "http://evil.example", "same-origin", true},
      {"a read", "GET", false, "http://evil.example", std::nullopt, true},
      {"a key", "POST", true, "http://evil.example", std::nullopt, true},
  };
  for (const auto& c : cases) {
    FakeGate g;
    g.host = "ours.example:8000";
    g.origin = c.origin;
    g.fetch = c.fetch;
    g.sessions = {{"tok", "u1"}};
    g.session_roles = {{"tok", "admin"}};
    g.users = {{"u1", "admin"}};
    g.cookie = "tok";
    if (c.by_key) {
      g.header = "k";
      g.keys = {{"k", "admin"}};
    }
    Admission a = admit(g, c.method, "/config");
    EXPECT_EQ(a.kind == Admission::Kind::kAdmit, c.admitted) << c.name;
    if (c.admitted) continue;
    EXPECT_EQ(a.refusal.status, 403) << c.name;
    EXPECT_EQ(a.refusal.error, "Cross-site request refused") << c.name;
    EXPECT_EQ(g.rows, (std::vector<Row>{{std::string(c.method) + " /config", "", kCrossSiteDetail, "u1", "127.0.0.1"}}))
        << c.name;
  }
}

TEST(SignInThrottle, DelaysDoubleToTheCap) {
  SignInThrottle t;
  std::vector<double> delays;
  for (int n = 0; n <= 12; ++n) delays.push_back(t.delay(n));
  EXPECT_EQ(delays, (std::vector<double>{0, 0, 0, 0, 0, 1, 2, 4, 8, 15, 15, 15, 15}));
  EXPECT_EQ(t.delay(1 << 30), 15);
}

// One attempt judged as failed: booked, then counted against its name.
SignInThrottle::Ticket fail(SignInThrottle& t, const std::string& name, const std::string& address, double now) {
  SignInThrottle::Ticket k = t.book(name, address, now);
  if (!k.refused) t.failed(name, now + k.wait);
  return k;
}

TEST(SignInThrottle, FailuresSlowTheNameAndTheAddress) {
  SignInThrottle t;
  double now = 1000;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(t, "admin", "192.0.2.1", now).wait, 0) << i;
  // The sixth attempt on the name waits a second after its last failure, whoever sends it.
  EXPECT_EQ(t.book("admin", "198.51.100.7", now).wait, 1);
  EXPECT_EQ(t.book("other", "198.51.100.7", now).wait, 0);
  // From the guessing address another name waits as well, and a second attempt sent at once waits
  // behind the first.
  EXPECT_EQ(t.book("other", "192.0.2.1", now).wait, 1);
  EXPECT_EQ(t.book("another", "192.0.2.1", now).wait, 3);
  // Once the sixth attempt has failed and the name's next delay has passed there is nothing to
  // wait for elsewhere.
  t.failed("admin", now + 1);
  EXPECT_EQ(t.book("admin", "198.51.100.7", now + 3).wait, 0);
}

TEST(SignInThrottle, AttemptsSentAtOnceAreBookedOneAfterAnother) {
  SignInThrottle t;
  std::vector<double> waits;
  SignInThrottle::Ticket k;
  while (!(k = t.book("admin", "203.0.113.9", 1000)).refused) waits.push_back(k.wait);
  EXPECT_EQ(waits, (std::vector<double>{0, 0, 0, 0, 0, 1, 3, 7, 15, 30, 45, 60}));
  EXPECT_EQ(k.retry_after, 75);
  // A success takes back only its own attempt.
  t.succeeded("admin", "203.0.113.9");
  EXPECT_TRUE(t.book("admin", "203.0.113.9", 1000).refused);
}

TEST(SignInThrottle, AttemptsOnOneNameFromManyAddressesQueue) {
  SignInThrottle t;
  // Sent at once, each from an address of its own: the name books them one after another, as one
  // address would, and refuses what lies past the queue's bound.
  std::vector<double> waits;
  SignInThrottle::Ticket k;
  for (int i = 0; i < 20; ++i) {
    if ((k = t.book("admin", "203.0.113." + std::to_string(i), 1000)).refused) break;
    waits.push_back(k.wait);
  }
  EXPECT_EQ(waits, (std::vector<double>{0, 0, 0, 0, 0, 1, 3, 7, 15, 30, 45, 60}));
  EXPECT_EQ(k.retry_after, 75);
  // Another name, and another attempt from one of those addresses, are not held by that queue.
  EXPECT_EQ(t.book("other", "203.0.113.200", 1000).wait, 0);
  EXPECT_EQ(t.book("other", "203.0.113.3", 1000).wait, 0);
  // Judged failures keep their place: the slots already given are the name's pace.
  for (double w : waits) t.failed("admin", 1000 + w);
  EXPECT_EQ(t.book("admin", "198.51.100.7", 1060).wait, 15);
}

TEST(SignInThrottle, TheOwnerIsSlowedNeverLockedOut) {
  SignInThrottle t;
  double now = 1000;
  // An attacker's address fails a hundred times on the name, as fast as it is let.
  for (int i = 0; i < 100; ++i) {
    SignInThrottle::Ticket k = fail(t, "admin", "203.0.113.9", now);
    now += k.refused ? k.retry_after : k.wait;
  }
  // The owner, elsewhere, waits at most the cap and signs in; the name's count then starts again.
  SignInThrottle::Ticket owner = t.book("admin", "198.51.100.7", now);
  EXPECT_FALSE(owner.refused);
  EXPECT_LE(owner.wait, 15);
  t.succeeded("admin", "198.51.100.7");
  EXPECT_EQ(t.book("admin", "198.51.100.7", now).wait, 0);
  // The attacker's address still waits.
  EXPECT_GT(t.book("x", "203.0.113.9", now).wait, 0);
}

TEST(SignInThrottle, CountsAreForgottenAndBounded) {
  SignInLimits limits;
  limits.max_keys = 3;
  SignInThrottle t(limits);
  for (int i = 0; i < 6; ++i) t.failed("admin", 1000);
  EXPECT_GT(t.book("admin", "192.0.2.2", 1000).wait, 0);
  EXPECT_EQ(t.book("admin", "192.0.2.2", 1000 + 901).wait, 0);  // a quarter of an hour of quiet
  // More names than the table holds: the oldest failures give way, the newest stay.
  for (int i = 0; i < 10; ++i)
    for (int k = 0; k < 6; ++k) t.failed("n" + std::to_string(i), 2000 + i);
  EXPECT_EQ(t.book("n0", "elsewhere", 2010).wait, 0);
  EXPECT_GT(t.book("n9", "elsewhere", 2010).wait, 0);
}

TEST(Access, SessionLifetime) {
  EXPECT_TRUE(session_live(10.5, 10.0));
  EXPECT_FALSE(session_live(10.0, 10.0));  // expires at that very moment
  EXPECT_EQ(kSessionTtl, 28800);
}

}  // namespace
