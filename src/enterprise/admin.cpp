// Policies of the /admin routes, the audit CSV export, the redaction of logged request targets and
// the page's Content-Security-Policy (the page's text is in admin_page.cpp).
#include "src/enterprise/admin.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "src/enterprise/credentials.h"

namespace vesk::enterprise::admin {

namespace {

// Lower-cases byte by byte through the C locale's tolower. The cast to unsigned char keeps bytes
// above 0x7F from reaching tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs from both ends. The result is a view into s, so it must not outlive
// the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "scheme://host[:port]" lower-cased, the scheme's default port left out, so that an Origin and
// the Host header compare equal however each writes the port.
std::string origin_key(std::string_view scheme, std::string_view host) {
  std::string h = lower(host);
  std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  // The size test keeps a host that is nothing but ":443" from being cut to an empty string.
  if (!default_port.empty() && h.size() > default_port.size() && h.ends_with(default_port))
    h.resize(h.size() - default_port.size());
  return lower(scheme) + "://" + h;
}

// Returns -1 for a byte that is not a hex digit, so the caller checks both digits before it
// decodes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A query parameter's name as the framework decodes it: '+' is a blank, %XX a byte.
std::string decoded_name(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Turns the URL-safe alphabet into the standard one and pads with '=' to a multiple of four. A
// 32-byte SHA-256 digest ends as 44 characters.
std::string standard_b64(std::string_view bytes) {
  std::string s = urlsafe_b64(bytes);
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  while (s.size() % 4) s += '=';
  return s;
}

}  // namespace

namespace {

// A store call whose refusal of the caller's values is the route's 400, and its refusal for the
// store's own state the route's 409.
template <class F>
auto refusing(F&& call) {
  // Returns whatever the call returns, so it wraps void and bool store calls alike. Any exception
  // other than these two passes through unchanged.
  try {
    return call();
  } catch (const StoreRefusal& e) {
    throw Refused(400, e.what());
  } catch (const Conflict& e) {
    throw Refused(409, e.what());
  }
}

void require(const std::vector<std::string>& required, const std::vector<std::string>& body_keys) {
  // Throws only when a key is absent. The detail is the quoted name, such as 'username'.
  if (Text missing = missing_key(required, body_keys)) throw Refused(400, *missing);
}

}  // namespace

void bootstrap(AdminRequest& r, const Text& from_body) {
  // An empty body password reaches the store as no password at all.
  refusing([&] { r.bootstrap(bootstrap_password(from_body)); });
}

std::string too_many_sign_ins(double retry_after) {
  // Rounds up, so a remaining wait of 0.2 s reads "1 s" rather than "0 s".
  return "Too many failed sign-ins: try again in " + std::to_string(int(std::ceil(retry_after))) + " s";
}

double sign_in_wait(SignInThrottle& throttle, const SignIn& attempt, double now) {
  SignInThrottle::Ticket t = throttle.book(attempt.username, attempt.address, now);
  // Retry-After gets the same rounded-up whole seconds as the message, so the header and the text
  // agree.
  if (t.refused) throw Refused(429, too_many_sign_ins(t.retry_after), int(std::ceil(t.retry_after)));
  return t.wait;
}

void login(AdminRequest& r, std::string_view scheme, SignInThrottle& throttle, const SignIn& attempt,
           double now) {
  // Starts false, so a DamagedCredentials throw falls into the failure path below.
  bool known = false;
  try {
    known = r.authenticate();
  } catch (const DamagedCredentials& e) {
    r.report("enterprise: a sign-in met a user whose stored password cannot be checked (" + std::string(e.what()) +
             "); no password signs in as that user until it is made again");
  }
  if (!known) {
    // The failure is counted before the audit write, so a failing write cannot skip the count.
    throttle.failed(attempt.username, now);
    try {
      r.audit_failed_sign_in();
    } catch (const std::exception& e) {
      const std::string what = e.what();
      // Keeps only the first line of the error, so the report stays one line.
      r.report("enterprise: audit write failed: " + what.substr(0, what.find('\n')));
    }
    throw Refused(401, kInvalidCredentials);
  }
  throttle.succeeded(attempt.username, attempt.address);
  r.open_session(cookie_secure(scheme));
}

void logout(AdminRequest& r, const Text& token, std::string_view scheme) {
  // The session is closed only for a non-empty token, but the cookie is dropped either way.
  if (token && !token->empty()) r.close_session(*token);
  r.drop_cookie(cookie_secure(scheme));
}

void create_user(AdminRequest& r, const std::vector<std::string>& body_keys) {
  require({"username", "password"}, body_keys);
  refusing([&] { r.create_user(); });
}

void delete_user(AdminRequest& r) {
  // Inside refusing, the last administrator's Conflict becomes 409, while a false result becomes
  // 404.
  if (!refusing([&] { return r.delete_user(); })) throw Refused(404, kUserNotFound);
}

void update_user(AdminRequest& r, bool body_has_role) {
  // Without a role nothing is changed; the user's existence is only checked so that an unknown
  // user still gets 404.
  bool known = body_has_role ? refusing([&] { return r.update_role(); }) : r.user_exists();
  if (!known) throw Refused(404, kUserNotFound);
}

void create_key(AdminRequest& r) {
  refusing([&] { r.create_key(); });
}

void revoke_key(AdminRequest& r) {
  if (!r.revoke_key()) throw Refused(404, kKeyNotFound);
}

void create_org(AdminRequest& r, const std::vector<std::string>& body_keys) {
  require({"org_id"}, body_keys);
  refusing([&] { r.create_org(); });
}

void restore(AdminRequest& r) {
  try {
    // refusing maps only StoreRefusal and Conflict, so NotAnArchive passes through it and is
    // turned into 400 here.
    refusing([&] { r.restore(); });
  } catch (const NotAnArchive&) {
    throw Refused(400, kNotAZip);
  }
}

Text bootstrap_password(const Text& from_body) {
  // Both nullopt and "" come out as nullopt.
  if (from_body && !from_body->empty()) return from_body;
  return std::nullopt;
}

Text missing_key(const std::vector<std::string>& required, const std::vector<std::string>& present) {
  for (const std::string& key : required)
    if (std::find(present.begin(), present.end(), key) == present.end()) return "'" + key + "'";
  return std::nullopt;
}

std::string key_org(const Text& from_body, const Text& callers) {
  // Only presence is tested, so an empty org_id in the body still wins over the caller's
  // organisation.
  if (from_body) return *from_body;
  if (callers) return *callers;
  return "default";
}

bool same_origin_allowed(const Origins& r) {
  // Methods that change nothing pass whatever their origin.
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  // Neither session nor anonymous means the caller came by API key.
  if (!r.by_session && !r.anonymous) return true;
  // Fetch metadata is set by the browser alone, so where it is present it decides.
  if (r.fetch_site) return lower(trim(*r.fetch_site)) == "same-origin";
  // An anonymous request without an Origin is taken to come from a non-browser client.
  if (r.anonymous && !r.origin) return true;
  // An opaque origin ("null": sandboxed frames, some redirects) is nobody's page of ours.
  if (!r.origin || !r.host || lower(trim(*r.origin)) == "null") return false;
  std::string_view origin = trim(*r.origin);
  size_t sep = origin.find("://");
  // An Origin without "://" cannot be compared, so it is refused.
  if (sep == std::string_view::npos) return false;
  std::string scheme = lower(origin.substr(0, sep));
  if (scheme != lower(r.scheme)) return false;
  return origin_key(scheme, origin.substr(sep + 3)) == origin_key(lower(r.scheme), trim(*r.host));
}


bool declared_length_over(std::string_view content_length, uint64_t cap) {
  std::string_view digits = trim(content_length);
  // A blank or non-numeric value returns false and is left for the server to refuse.
  if (digits.empty()) return false;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // This test runs before the multiply, so n never wraps.
    if (n > (UINT64_MAX - 9) / 10) return true;  // past any cap
    n = n * 10 + uint64_t(c - '0');
  }
  // For example, " 1048577 " against a cap of 1048576 is true. Leading zeros are harmless: "0010"
  // reads as 10.
  return n > cap;
}

namespace {

// One quoted cell. The export is opened in spreadsheets and its values are anyone's (a name tried at
// sign-in): a value that a spreadsheet would take for a formula gets a leading ' (OWASP's advice),
// and a NUL is written as U+FFFD rather than dropped, so that "ad\0min" cannot pass for "admin".
void put_cell(std::string& out, std::string_view value) {
  out += '"';
  // The ' goes inside the quotes, so "=SUM(A1)" is written as "'=SUM(A1)".
  if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos)
    out += '\'';
  for (char c : value) {
    if (c == '\0') {
      // These are the three UTF-8 bytes of U+FFFD.
      out += "\xEF\xBF\xBD";
      continue;
    }
    // A quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string audit_csv(const std::vector<AuditRow>& rows) {
  std::string out;
  // Column names are fixed, so the header row is written unquoted.
  for (const char* c : kAuditColumns) {
    if (!out.empty()) out += ',';
    out += c;
  }
  for (const AuditRow& row : rows) {
    // The newline is written before each row, so no newline follows the last one. With no rows,
    // the output is the header alone.
    out += '\n';
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      // A NULL value is written as the quoted text "None".
      put_cell(out, row[i] ? std::string_view(*row[i]) : std::string_view("None"));
    }
  }
  return out;
}

std::string redact_target(std::string_view target) {
  size_t q = target.find('?');
  // A target without '?' is returned unchanged.
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  // Every pair but the first is preceded by '&', so empty pairs and a trailing '&' survive as
  // written.
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    size_t eq = pair.find('=');
    // The name is compared in its decoded form but written back in its own encoding, and only the
    // value is replaced. For example, "/x?a=1&api%5fkey=s" becomes "/x?a=1&api%5fkey=REDACTED". An
    // api_key without '=' has no value and is copied as is.
    if (decoded_name(pair.substr(0, eq)) == "api_key" && eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1));
      out += "REDACTED";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

namespace detail {
extern const char* const kPageHead;
extern const char* const kPageStyle;
extern const char* const kPageBody;
extern const char* const kPageScript;
}  // namespace detail

// Built once on the first call (a function-local static, initialised thread-safely) and returned
// by reference for the rest of the program.
const std::string& page() {
  static const std::string text = std::string(detail::kPageHead) + "<style>" + detail::kPageStyle +
                                  "</style>\n</head>\n<body>\n" + detail::kPageBody + "<script>" +
                                  detail::kPageScript + "</script>\n</body>\n</html>\n";
  return text;
}

const std::string& page_policy() {
  static const std::string text = [] {
    auto hash = [](const char* s) {
      // A CSP hash source is the standard base64 of the raw digest. The hex digest is therefore
      // turned back into bytes first.
      return "'sha256-" + standard_b64(*unhex(sha256_hex(s))) + "'";
    };
    // The hashes match only because page() places kPageStyle and kPageScript between their tags
    // with nothing added. Any text inserted inside those tags would stop the browser from running
    // the style or script.
    return "default-src 'none'; script-src " + hash(detail::kPageScript) + "; style-src " +
           hash(detail::kPageStyle) +
           "; connect-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
           "frame-ancestors 'none'";
  }();
  return text;
}

}  // namespace vesk::enterprise::admin
