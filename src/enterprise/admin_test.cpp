// Tests of the admin routes' policies (admin.h): the cross-site rule, the restore body's type, the
// bootstrap password, key defaults, required keys, the CSV export, the redaction of logged
// targets, and the page's policy against the page's own text.
#include "src/enterprise/admin.h"

#include <gtest/gtest.h>

#include <set>

using namespace vesk::enterprise::admin;

namespace {

struct OriginCase {
  const char* name;
  Origins request;
  bool allowed;
};

Origins post(Text origin, Text fetch_site = std::nullopt, std::string scheme = "http",
             Text host = std::string("127.0.0.1:8000")) {
  return {"POST", true, std::move(origin), std::move(fetch_site), std::move(scheme), std::move(host)};
}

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
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin_allowed(c.request), c.allowed) << c.name;
}

TEST(AdminTest, RestoreMediaType) {
  EXPECT_TRUE(is_zip_media_type("application/zip"));
  EXPECT_TRUE(is_zip_media_type("Application/ZIP; charset=binary"));
  EXPECT_FALSE(is_zip_media_type(std::nullopt));
  EXPECT_FALSE(is_zip_media_type("application/octet-stream"));
  EXPECT_FALSE(is_zip_media_type("multipart/form-data; boundary=x"));
  EXPECT_FALSE(is_zip_media_type("application/zipx"));
}

TEST(AdminTest, BootstrapPasswordAndKeyDefaults) {
  EXPECT_EQ(bootstrap_password("a", "b"), Text("a"));
  EXPECT_EQ(bootstrap_password("", "b"), Text("b"));
  EXPECT_EQ(bootstrap_password(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(key_org("o", "c"), "o");
  EXPECT_EQ(key_org(std::nullopt, "c"), "c");
  EXPECT_EQ(key_org(std::nullopt, std::nullopt), "default");
  EXPECT_EQ(missing_key({"username", "password"}, {"password"}), Text("'username'"));
  EXPECT_EQ(missing_key({"username", "password"}, {}), Text("'username'"));
  EXPECT_EQ(missing_key({"org_id"}, {"org_id"}), std::nullopt);
}

TEST(AdminTest, AuditCsv) {
  const std::string header = "timestamp,org_id,user_id,username,action,resource,detail,ip";
  EXPECT_EQ(audit_csv({}), header);
  AuditRow row = {"t", std::nullopt, "", "a\"b", "GET /x", "r,1", "line\nbreak", "127.0.0.1"};
  EXPECT_EQ(audit_csv({row, row}),
            header + "\n\"t\",\"None\",\"\",\"a\"\"b\",\"GET /x\",\"r,1\",\"line\nbreak\",\"127.0.0.1\"" +
                "\n\"t\",\"None\",\"\",\"a\"\"b\",\"GET /x\",\"r,1\",\"line\nbreak\",\"127.0.0.1\"");
}

TEST(AdminTest, RedactTarget) {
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

TEST(AdminTest, RouteTable) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const Route& r : kRoutes) EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.name;
  EXPECT_STREQ(kRoutes[16].name, "admin_dashboard");
}

}  // namespace
