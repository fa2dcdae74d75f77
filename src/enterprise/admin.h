// The admin face of the enterprise layer over HTTP: the table of /admin routes that
// bind_admin.cpp registers on the host's FastAPI application, the policies its handlers follow
// (bootstrap password, the sign-in's throttle and audit, key defaults, required body keys, the
// cross-site rule, when the login cookie is Secure), the audit CSV export,
// the redaction of credentials in logged request targets, and the dashboard page with the
// Content-Security-Policy that admits only the page's own style and script.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/enterprise/access.h"

namespace vesk::enterprise::admin {

using Text = std::optional<std::string>;

struct Route {
  const char* name;    // the handler's name, as the application lists it
  const char* method;  // "GET", "POST", "PATCH" or "DELETE"
  const char* path;    // FastAPI path, {user_id} and {prefix} as path parameters (a prefix may span '/')
};
// Registration order: the sixteen routes of the store, the page, then the caller's identity.
inline constexpr std::array<Route, 19> kRoutes = {{
    {"admin_bootstrap", "POST", "/admin/bootstrap"},
    {"admin_login", "POST", "/admin/login"},
    {"admin_logout", "POST", "/admin/logout"},
    {"admin_list_users", "GET", "/admin/users"},
    {"admin_create_user", "POST", "/admin/users"},
    {"admin_delete_user", "DELETE", "/admin/users/{user_id}"},
    {"admin_update_user", "PATCH", "/admin/users/{user_id}"},
    {"admin_list_keys", "GET", "/admin/api-keys"},
    {"admin_create_key", "POST", "/admin/api-keys"},
    // Keys made before keys became ASCII may hold '/' in their prefix.
    {"admin_revoke_key", "DELETE", "/admin/api-keys/{prefix:path}"},
    {"admin_list_orgs", "GET", "/admin/orgs"},
    {"admin_create_org", "POST", "/admin/orgs"},
    {"admin_audit", "GET", "/admin/audit"},
    {"admin_stats", "GET", "/admin/stats"},
    {"admin_backup", "POST", "/admin/backup"},
    {"admin_restore", "POST", "/admin/restore"},
    {"admin_dashboard", "GET", "/admin"},
    {"admin_me", "GET", "/admin/me"},
    // The queries the corpus store remembers, for the page's Recent Queries panel.
    {"admin_recent_queries", "GET", "/admin/recent-queries"},
}};

// How many of the newest remembered queries the page shows.
inline constexpr int64_t kRecentQueries = 10;

// Answers' texts.
inline constexpr const char* kInvalidCredentials = "Invalid credentials";
inline constexpr const char* kUserNotFound = "User not found";
inline constexpr const char* kKeyNotFound = "Key not found";
inline constexpr const char* kCrossSite = "Cross-site request refused";
inline constexpr const char* kNotAZip = "The body is not a zip archive";
inline constexpr const char* kAuditCsvName = "attachment; filename=audit_log.csv";
inline constexpr const char* kBackupName = "attachment; filename=vesk_backup.zip";
inline constexpr const char* kRestoreTooLarge = "The archive is larger than a restore accepts";
std::string too_many_sign_ins(double retry_after);

// A handler's refusal, answered with its status and {"detail": detail}, and a Retry-After header
// when retry_after is positive (seconds).
class Refused : public std::runtime_error {
 public:
  Refused(int status, const std::string& detail, int retry_after = 0)
      : std::runtime_error(detail), status_(status), retry_after_(retry_after) {}
  int status() const { return status_; }
  int retry_after() const { return retry_after_; }

 private:
  int status_;
  int retry_after_;
};
// Thrown by an AdminRequest when the store refuses a value of the caller (ValueError there, or a
// body value of the wrong type); the flows answer it with 400 and its message.
class StoreRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Thrown by an AdminRequest when the store refuses a request for its own state: the last
// administrator's removal, a restore while the corpus is being written. Answered with 409.
class Conflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Thrown by AdminRequest::authenticate when the named user's stored password cannot be checked at
// all (a damaged row): the sign-in fails as a wrong password does, and the operator is told.
class DamagedCredentials : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Thrown by AdminRequest::restore when the body is no readable zip archive (nothing written).
class NotAnArchive : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One request to an admin route, as its flow sees it: the store operations and session steps the
// flow may take, each with the values the binding took from the request (path, body, cookie).
// The binding implements it over the host's `enterprise` object and the module's session
// functions, keeping each operation's result for the answer. Any other failure passes through.
class AdminRequest {
 public:
  virtual ~AdminRequest() = default;
  virtual void bootstrap(const Text& password) = 0;
  // The body's username and password; false: not a user of ours. DamagedCredentials when the
  // user's stored password cannot be checked.
  virtual bool authenticate() = 0;
  virtual void audit_failed_sign_in() = 0;  // a row for the attempt, as no credential's refusal
  // One line for the operator on standard error.
  virtual void report(const std::string& line) = 0;
  virtual void open_session(bool secure_cookie) = 0;  // for the user authenticate() found
  virtual void close_session(const std::string& token) = 0;
  virtual void drop_cookie(bool secure_cookie) = 0;
  virtual void create_user() = 0;
  virtual bool delete_user() = 0;  // false: no such user; Conflict for the last administrator
  virtual bool update_role() = 0;  // false: no such user; Conflict for the last administrator
  virtual bool user_exists() = 0;
  virtual void create_key() = 0;
  virtual bool revoke_key() = 0;  // false: no such key
  virtual void create_org() = 0;
  virtual void restore() = 0;  // Conflict while the corpus store writes
};

// The flows of the routes that decide something; each throws Refused for its refusals.
void bootstrap(AdminRequest& r, const Text& from_body);
// One sign-in attempt, as the throttle counts it: the name tried (empty when it is no text) and
// the client's address ("unknown" without one).
struct SignIn {
  std::string username, address;
};
// Books the attempt: the seconds the caller waits before login() judges it (the binding awaits
// them on the event loop); Refused 429 when the address has too many attempts booked.
double sign_in_wait(SignInThrottle& throttle, const SignIn& attempt, double now);
// Judges the password; a failure is counted, written to the audit log (a failing write is reported,
// never answered) and refused with 401. A user whose stored password cannot be checked fails the
// same way, reported to the operator beside.
void login(AdminRequest& r, std::string_view scheme, SignInThrottle& throttle, const SignIn& attempt,
           double now);
void logout(AdminRequest& r, const Text& token, std::string_view scheme);
void create_user(AdminRequest& r, const std::vector<std::string>& body_keys);
void delete_user(AdminRequest& r);
// An unknown user is 404 whether or not the body names a role, as for a delete.
void update_user(AdminRequest& r, bool body_has_role);
void create_key(AdminRequest& r);
void revoke_key(AdminRequest& r);
void create_org(AdminRequest& r, const std::vector<std::string>& body_keys);
// The body is read as an archive whatever type it declares.
void restore(AdminRequest& r);

// The password a bootstrap request hands the store: the body's when not empty, else none. The
// environment's password is what the caller must prove, never one handed over in its stead.
Text bootstrap_password(const Text& from_body);

// The first of the required body keys that the body lacks, quoted as KeyError's text ('name').
Text missing_key(const std::vector<std::string>& required, const std::vector<std::string>& present);

// The organisation of a new key: the body's, else the caller's, else "default".
std::string key_org(const Text& from_body, const Text& callers);

// A request that came by session cookie and may change state must come from a page of this
// origin: an Origin equal to scheme://host (default ports aside), or Sec-Fetch-Site same-origin.
// Requests by API key carry a credential that a foreign page cannot send, and GET, HEAD and
// OPTIONS change nothing, so both pass. A request with no identity at all (a sign-in, a bootstrap
// admitted for coming from this machine) is refused only when the browser names another page as
// its sender: a program that is no browser sends neither header.
struct Origins {
  std::string method;
  bool by_session = false;  // identified by the session cookie, not by a key
  Text origin;              // the Origin header
  Text fetch_site;          // the Sec-Fetch-Site header
  std::string scheme;       // of the request URL: "http" or "https"
  Text host;                // the Host header
  bool anonymous = false;   // no identity: neither key nor session
};
bool same_origin_allowed(const Origins& r);

// A Content-Length that declares more than cap bytes (one that is no number is left to the server,
// which refuses it before any handler runs).
bool declared_length_over(std::string_view content_length, uint64_t cap);

// The login cookie is Secure when the request came over https.
inline bool cookie_secure(std::string_view scheme) { return scheme == "https"; }

// One audit row as the CSV export writes it: the eight columns, nullopt for NULL.
using AuditRow = std::array<Text, 8>;
inline constexpr std::array<const char*, 8> kAuditColumns = {
    "timestamp", "org_id", "user_id", "username", "action", "resource", "detail", "ip"};
// The header line, then one line per row: every value quoted, inner quotes doubled, NULL as
// None; lines joined by "\n" with none after the last. A value beginning with = + - @, a tab or a
// carriage return is written after a ', and a NUL as U+FFFD, so no cell is a formula or holds a NUL.
std::string audit_csv(const std::vector<AuditRow>& rows);

// A request target with the values of credential query parameters (api_key) replaced, so that
// an access log never holds a key.
std::string redact_target(std::string_view target);

// The dashboard page: one constant document, style and script inline.
const std::string& page();
// The policy it is served with: nothing from elsewhere, only its own style and script (by hash).
const std::string& page_policy();

}  // namespace vesk::enterprise::admin
