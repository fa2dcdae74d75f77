// Tests of the admin routes (admin.h): the flows with a fake request (refusals, store refusals,
// failing operations, what is called in which order), the cross-site rule, the bootstrap
// password, key defaults, required keys, the CSV export, the redaction of
// logged targets, and the page's policy against the page's own text.
#include "src/enterprise/admin.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace vesk::enterprise::admin;

namespace {

// Records the operations a flow takes; each answer or failure is set per test.
class FakeRequest final : public AdminRequest {
 public:
  // Holds every step name in the order the flow called it, plus each report line as 'report '
  // followed by the line. Tests compare the whole vector, so an extra, missing or reordered call
  // fails them.
  std::vector<std::string> calls;
  bool known = true;                 // the user or key exists; the credentials are right
  bool damaged = false;              // the user's stored password cannot be checked
  // step invokes it for every operation except authenticate and user_exists. So the credential
  // check and the existence check never throw it, while store writes, audits, sessions and cookies
  // do.
  std::function<void()> fail;        // thrown from the store operation, when set
  Text password_given;
  // Keeps whichever flag the last open_session or drop_cookie received, so a test sees the cookie
  // security of the most recent flow only.
  bool secure = false;

  // The comma operator runs step before the assignment, so when fail throws, the password is not
  // recorded.
  void bootstrap(const Text& password) override { step("bootstrap"), password_given = password; }
  bool authenticate() override {
    step("authenticate");
    // This is checked before known, so a damaged password throws whatever known says.
    if (damaged) throw DamagedCredentials("non-hexadecimal number found in fromhex() arg at position 0");
    return known;
  }
  void audit_failed_sign_in() override { step("audit_failed_sign_in"); }
  // Not routed through step, so fail never throws from a report, and a failing audit can still be
  // reported.
  void report(const std::string& line) override { calls.push_back("report " + line); }
  void open_session(bool s) override { step("open_session"), secure = s; }
  void close_session(const std::string& token) override { step("close_session " + token); }
  void drop_cookie(bool s) override { step("drop_cookie"), secure = s; }
  void create_user() override { step("create_user"); }
  // step runs first, and known is then the answer. A throw from fail leaves no answer at all.
  bool delete_user() override { return step("delete_user"), known; }
  bool update_role() override { return step("update_role"), known; }
  bool user_exists() override { return step("user_exists"), known; }
  void create_key() override { step("create_key"); }
  bool revoke_key() override { return step("revoke_key"), known; }
  void create_org() override { step("create_org"); }
  void restore() override { step("restore"); }

 private:
  void step(const std::string& what) {
    calls.push_back(what);
    // The two exemptions let a flow get past its check and reach a store operation or its failure
    // path even when fail is set.
    if (fail && what != "authenticate" && what != "user_exists") fail();
  }
};

// A sign-in through a throttle of its own, so that no test's failures slow another's.
void sign_in(FakeRequest& r, std::string_view scheme) {
  // Built fresh on every call, so each sign-in starts with no counted failures.
  vesk::enterprise::SignInThrottle throttle;
  login(r, scheme, throttle, {"admin", "127.0.0.1"}, 1000.0);
}

// The status and detail a flow answers with, or (0, "") when it does not refuse.
std::pair<int, std::string> outcome(const std::function<void()>& flow) {
  // Only Refused is caught. Any other exception leaves outcome, and
  // StoreRefusalsAre400AndOtherFailuresPassThrough depends on that.
  try {
    flow();
  } catch (const Refused& e) {
    return {e.status(), e.what()};
  }
  return {0, ""};
}

// Each case gives the expected answer and the exact calls. An empty call list means the flow
// refused before touching the request. For example, a body of only 'password' gives 400 naming
// 'username', with no calls. An update without a role only asks user_exists, while one with a role
// calls update_role and uses its answer.
TEST(AdminFlowTest, RefusalsByFlow) {
  struct Case {
    const char* name;
    bool known;
    std::function<void(FakeRequest&)> flow;
    std::pair<int, std::string> answer;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"login", true, [](FakeRequest& r) { sign_in(r, "http"); }, {0, ""}, {"authenticate", "open_session"}},
      {"login refused", false, [](FakeRequest& r) { sign_in(r, "http"); }, {401, "Invalid credentials"},
       {"authenticate", "audit_failed_sign_in"}},
      {"delete unknown", false, [](FakeRequest& r) { delete_user(r); }, {404, "User not found"}, {"delete_user"}},
      {"update unknown with role", false, [](FakeRequest& r) { update_user(r, true); }, {404, "User not found"},
       {"update_role"}},
      {"update unknown without role", false, [](FakeRequest& r) { update_user(r, false); }, {404, "User not found"},
       {"user_exists"}},
      {"update known without role", true, [](FakeRequest& r) { update_user(r, false); }, {0, ""}, {"user_exists"}},
      {"revoke unknown", false, [](FakeRequest& r) { revoke_key(r); }, {404, "Key not found"}, {"revoke_key"}},
      {"create user without username", true, [](FakeRequest& r) { create_user(r, {"password"}); },
       {400, "'username'"}, none},
      {"create user without both", true, [](FakeRequest& r) { create_user(r, {}); }, {400, "'username'"}, none},
      {"create user", true, [](FakeRequest& r) { create_user(r, {"password", "username"}); }, {0, ""},
       {"create_user"}},
      {"create org without id", true, [](FakeRequest& r) { create_org(r, {"name"}); }, {400, "'org_id'"}, none},
      {"restore", true, [](FakeRequest& r) { restore(r); }, {0, ""}, {"restore"}},
      {"logout without cookie", true, [](FakeRequest& r) { logout(r, std::nullopt, "http"); }, {0, ""},
       {"drop_cookie"}},
      {"logout with empty cookie", true, [](FakeRequest& r) { logout(r, "", "http"); }, {0, ""}, {"drop_cookie"}},
      {"logout", true, [](FakeRequest& r) { logout(r, "tok", "http"); }, {0, ""}, {"close_session tok", "drop_cookie"}},
  };
  for (const auto& c : cases) {
    FakeRequest r;
    r.known = c.known;
    EXPECT_EQ(outcome([&] { c.flow(r); }), c.answer) << c.name;
    EXPECT_EQ(r.calls, c.calls) << c.name;
  }
}

// Each flow runs three times. A StoreRefusal must become 400 carrying the store's own text. A
// runtime_error must escape both when called bare and when called through outcome, which shows
// outcome never turns it into a refusal.
TEST(AdminFlowTest, StoreRefusalsAre400AndOtherFailuresPassThrough) {
  const std::function<void(FakeRequest&)> flows[] = {
      [](FakeRequest& r) { bootstrap(r, std::nullopt); },
      [](FakeRequest& r) { create_user(r, {"username", "password"}); },
      [](FakeRequest& r) { update_user(r, true); },
      [](FakeRequest& r) { create_key(r); },
      [](FakeRequest& r) { create_org(r, {"org_id"}); },
      [](FakeRequest& r) { restore(r); },
  };
  for (const auto& flow : flows) {
    FakeRequest refused;
    refused.fail = [] { throw StoreRefusal("Invalid role: owner"); };
    EXPECT_EQ(outcome([&] { flow(refused); }), std::make_pair(400, std::string("Invalid role: owner")));
    FakeRequest broken;
    broken.fail = [] { throw std::runtime_error("database is locked"); };
    EXPECT_THROW(flow(broken), std::runtime_error);
    EXPECT_THROW(outcome([&] { flow(broken); }), std::runtime_error);
  }
  // A bad archive is answered with a fixed message, not the text the failure carries.
  FakeRequest r;
  r.fail = [] { throw NotAnArchive("File is not a zip file"); };
  EXPECT_EQ(outcome([&] { restore(r); }),
            std::make_pair(400, std::string("The body is not a zip archive")));
}

// What the store refuses for its own state (the last administrator, a restore meeting an ingest)
// is 409 with the store's message, on every flow that can meet it.
TEST(AdminFlowTest, StoreConflictsAre409) {
  const std::function<void(FakeRequest&)> flows[] = {
      [](FakeRequest& r) { delete_user(r); },
      [](FakeRequest& r) { update_user(r, true); },
      [](FakeRequest& r) { restore(r); },
  };
  for (const auto& flow : flows) {
    FakeRequest r;
    r.fail = [] { throw Conflict("refused for its state"); };
    EXPECT_EQ(outcome([&] { flow(r); }), std::make_pair(409, std::string("refused for its state")));
  }
}

// fail is set, but authenticate is exempt from it, so only the audit throws. The disk error is
// reported with the prefix shown, and the caller still gets 401 rather than a server error.
TEST(AdminFlowTest, AFailingAuditOfASignInIsReportedAndTheRefusalStands) {
  FakeRequest r;
  r.known = false;
  r.fail = [] { throw std::runtime_error("disk I/O error"); };
  EXPECT_EQ(outcome([&] { sign_in(r, "http"); }), std::make_pair(401, std::string("Invalid credentials")));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"authenticate", "audit_failed_sign_in",
                                               "report enterprise: audit write failed: disk I/O error"}));
}

// A stored password that cannot be checked is no server failure: the sign-in is refused, counted
// and audited as a wrong password is, and the operator is told why.
TEST(AdminFlowTest, AStoredPasswordThatCannotBeCheckedFailsTheSignIn) {
  FakeRequest r;
  r.damaged = true;
  vesk::enterprise::SignInThrottle throttle;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(outcome([&] { login(r, "http", throttle, {"admin", "127.0.0.1"}, 1000.0); }),
              std::make_pair(401, std::string("Invalid credentials")));
  EXPECT_EQ(r.calls[0], "authenticate");
  EXPECT_EQ(r.calls[1],
            "report enterprise: a sign-in met a user whose stored password cannot be checked (non-hexadecimal "
            "number found in fromhex() arg at position 0); no password signs in as that user until it is made "
            "again");
  EXPECT_EQ(r.calls[2], "audit_failed_sign_in");
  // Five attempts of three calls each give 15. The wait below is asked with a second field
  // different from the failing one, so these failures are not counted under that field alone.
  EXPECT_EQ(r.calls.size(), 15u);
  // Counted as failures: past the free ones the next attempt waits.
  EXPECT_GT(sign_in_wait(throttle, {"admin", "127.0.0.2"}, 1000.0), 0);
}

// One request is used across every step. An empty bootstrap password is passed on as nullopt.
// secure follows the scheme of each sign-in and logout: https gives true and http gives false.
TEST(AdminFlowTest, PasswordsAndSecureCookies) {
  FakeRequest r;
  bootstrap(r, "");
  EXPECT_EQ(r.password_given, std::nullopt);  // the store then asks for the environment's
  bootstrap(r, "given");
  EXPECT_EQ(r.password_given, Text("given"));
  sign_in(r, "https");
  EXPECT_TRUE(r.secure);
  sign_in(r, "http");
  EXPECT_FALSE(r.secure);
  logout(r, "t", "https");
  EXPECT_TRUE(r.secure);
}

struct OriginCase {
  const char* name;
  Origins request;
  bool allowed;
};

// Builds an Origins in field order: the POST method and a true second field, then origin, fetch
// metadata, scheme and host.
Origins post(Text origin, Text fetch_site = std::nullopt, std::string scheme = "http",
             Text host = std::string("127.0.0.1:8000")) {
  return {"POST", true, std::move(origin), std::move(fetch_site), std::move(scheme), std::move(host)};
}

// The same POST, but with by_session off and anonymous on.
Origins anonymous(Text origin, Text fetch_site = std::nullopt) {
  Origins r = post(std::move(origin), std::move(fetch_site));
  r.by_session = false;
  r.anonymous = true;
  return r;
}

// A session POST passes only in two cases. Its Origin matches the request's scheme and host,
// ignoring letter case and allowing the 443 default to be written or left out. Or it has no Origin
// and fetch metadata says same-origin. 'null', a missing host, same-site, or cross-site refuse it,
// even beside a matching Origin. Key requests and GET always pass. Anonymous requests pass with no
// headers but are refused on any foreign, opaque or cross-site signal.
TEST(AdminTest, CrossSiteRule) {
  Origins by_key = post("https://evil.example");
  by_key.by_session = false;
  Origins get = post("https://evil.example");
  get.method = "GET";
  const OriginCase cases[] = {
      {"same origin", post("http://127.0.0.1:8000"), true},
      {"same origin, other letter case", post("HTTP://127.0.0.1:8000"), true},
      {"foreign origin", post("https://evil.example"), false},
      {"same host, other port", post("http://127.0.0.1:9000"), false},
      {"same host, other scheme", post("https://127.0.0.1:8000"), false},
      {"opaque origin", post("null"), false},
      {"no origin, no fetch metadata", post(std::nullopt), false},
      {"fetch metadata same-origin", post(std::nullopt, "same-origin"), true},
      {"fetch metadata same-site", post(std::nullopt, "same-site"), false},
      {"fetch metadata cross-site", post("http://127.0.0.1:8000", "cross-site"), false},
      {"default port written out", post("https://a.example", std::nullopt, "https", "a.example:443"), true},
      {"default port in the origin", post("https://a.example:443", std::nullopt, "https", "a.example"), true},
      {"no host header", post("http://127.0.0.1:8000", std::nullopt, "http", std::nullopt), false},
      {"by api key", by_key, true},
      {"safe method", get, true},
      {"anonymous, no origin, no fetch metadata", anonymous(std::nullopt), true},
      {"anonymous, same origin", anonymous("http://127.0.0.1:8000"), true},
      {"anonymous, foreign origin", anonymous("https://evil.example"), false},
      {"anonymous, opaque origin", anonymous("null"), false},
      {"anonymous, fetch metadata cross-site", anonymous(std::nullopt, "cross-site"), false},
      {"anonymous, fetch metadata same-origin", anonymous(std::nullopt, "same-origin"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin_allowed(c.request), c.allowed) << c.name;
}

// An empty bootstrap password counts as none. key_org takes its first argument, else its second,
// else "default". missing_key names, quoted, the first required key the body lacks, in the order
// the required keys are listed, and gives nullopt when none is missing.
TEST(AdminTest, BootstrapPasswordAndKeyDefaults) {
  EXPECT_EQ(bootstrap_password("a"), Text("a"));
  EXPECT_EQ(bootstrap_password(""), std::nullopt);
  EXPECT_EQ(bootstrap_password(std::nullopt), std::nullopt);
  EXPECT_EQ(key_org("o", "c"), "o");
  EXPECT_EQ(key_org(std::nullopt, "c"), "c");
  EXPECT_EQ(key_org(std::nullopt, std::nullopt), "default");
  EXPECT_EQ(missing_key({"username", "password"}, {"password"}), Text("'username'"));
  EXPECT_EQ(missing_key({"username", "password"}, {}), Text("'username'"));
  EXPECT_EQ(missing_key({"org_id"}, {"org_id"}), std::nullopt);
}

// With no rows, only the header comes back, with no trailing newline. Every data cell is quoted,
// and inner quotes are doubled, so a"b becomes "a""b". Commas and newlines stay inside the quotes,
// rows are joined by a bare newline, and an absent org_id prints as None.
TEST(AdminTest, AuditCsv) {
  const std::string header = "timestamp,org_id,user_id,username,action,resource,detail,ip";
  EXPECT_EQ(audit_csv({}), header);
  AuditRow row = {"t", std::nullopt, "", "a\"b", "GET /x", "r,1", "line\nbreak", "127.0.0.1"};
  EXPECT_EQ(audit_csv({row, row}),
            header + "\n\"t\",\"None\",\"\",\"a\"\"b\",\"GET /x\",\"r,1\",\"line\nbreak\",\"127.0.0.1\"" +
                "\n\"t\",\"None\",\"\",\"a\"\"b\",\"GET /x\",\"r,1\",\"line\nbreak\",\"127.0.0.1\"");
}

// No cell is a formula for a spreadsheet, and none holds a NUL.
TEST(AdminTest, AuditCsvCellsAreText) {
  // A cell starting with =, +, -, @, a tab or a carriage return gets an apostrophe inside its
  // quotes. A leading space or a later = does not. Each NUL becomes U+FFFD, bytes EF BF BD. A
  // leading NUL therefore leaves no formula character first, so the cell gets no apostrophe. An
  // empty value stays an empty quoted cell.
  const std::pair<std::string, std::string> cases[] = {
      {"=1+1", "\"'=1+1\""},          {"+1", "\"'+1\""},
      {"-1", "\"'-1\""},              {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\t=1", "\"'\t=1\""},          {"\r=1", "\"'\r=1\""},
      {"=\"x\"", "\"'=\"\"x\"\"\""},   {std::string("a\0b", 3), "\"a\xEF\xBF\xBD" "b\""},
      {std::string("\0=1", 3), "\"\xEF\xBF\xBD=1\""}, {"a=1", "\"a=1\""},
      {" =1", "\" =1\""},             {"", "\"\""},
  };
  const std::string header = "timestamp,org_id,user_id,username,action,resource,detail,ip\n";
  for (const auto& [value, cell] : cases) {
    AuditRow row = {"t", "", "", value, "", "", "", ""};
    EXPECT_EQ(audit_csv({row}), header + "\"t\",\"\",\"\"," + cell + ",\"\",\"\",\"\",\"\"") << value;
  }
}

TEST(AdminTest, RedactTarget) {
  // Only a parameter whose name, once percent-decoded, is exactly api_key and has an = gets its
  // value replaced. Every repeat is replaced, and so is an empty value. api_keys, xapi_key and a
  // bare api_key are kept as they are, and a lone % leaves the target unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/search", "/search"},
      {"/search?q=a", "/search?q=a"},
      {"/search?api_key=vesk_x&q=a", "/search?api_key=REDACTED&q=a"},
      {"/s?q=a&api_key=k1&api_key=k2", "/s?q=a&api_key=REDACTED&api_key=REDACTED"},
      {"/s?api%5Fkey=k", "/s?api%5Fkey=REDACTED"},
      {"/s?api_keys=k&xapi_key=k", "/s?api_keys=k&xapi_key=k"},
      {"/s?api_key", "/s?api_key"},
      {"/s?api_key=", "/s?api_key=REDACTED"},
      {"/s?%", "/s?%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_target(in), out) << in;
}

TEST(AdminTest, PagePolicyAdmitsOnlyThePagesOwnParts) {
  const std::string& policy = page_policy();
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos);
  // One inline script and one style element, no handler attributes, no markup built from text.
  const std::string& html = page();
  // Counts every occurrence, overlapping ones included, by restarting the search one past each
  // match.
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = html.find(s); at != std::string::npos; at = html.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<script"), 1u);
  EXPECT_EQ(count("<style"), 1u);
  EXPECT_EQ(count(" onclick="), 0u);
  EXPECT_EQ(count(" style="), 0u);
  EXPECT_EQ(count("innerHTML"), 0u);
}

// Each method and path pair must be unique, and the route at index 16 must be the dashboard.
// Adding or removing a route ahead of it breaks this test.
TEST(AdminTest, RouteTable) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const Route& r : kRoutes) EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.name;
  EXPECT_STREQ(kRoutes[16].name, "admin_dashboard");
}

}  // namespace
