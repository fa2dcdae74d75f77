// The access layer in front of the host's HTTP API: which role a route needs, which routes are
// exempt, the session lifetime, the order in which a request is admitted or refused (a session's
// state-changing request from another site's page included), and the slowing of sign-in guesses.
// The binding builds the Starlette middleware from `Gate`, which it implements over the request,
// the store object and the module's tables (looked up at each request, so callers may replace
// them).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::enterprise {

inline constexpr int kSessionTtl = 28800;  // seconds a login session lives
inline constexpr const char* kSessionCookie = "vesk_session";
inline constexpr const char* kBootstrapPath = "/admin/bootstrap";
inline constexpr const char* kLogoutPath = "/admin/logout";

struct RoutePermission {
  const char* method;
  const char* path;
  const char* role;  // "" = any identified caller
};
extern const RoutePermission kRoutePermissions[13];
extern const std::pair<const char*, const char*> kExemptRoutes[5];

extern const char* const kAlreadyBootstrapped;
extern const char* const kAuthenticationRequired;
extern const char* const kCrossSiteDetail;  // the audit row of a refused cross-site request
std::string forbidden_message(std::string_view needed, std::string_view have);
std::string forbidden_detail(std::string_view needed, std::string_view have);

// A Host header that names this machine: localhost or a loopback address, with or without a
// port. Absent counts as such (browsers always send one).
bool names_this_machine(const std::optional<std::string>& host);

// Every trailing "/" removed, except from "/" itself.
std::string normalise_path(std::string_view path);

// The texts a header's bytes may stand for, in the order they are tried: the bytes themselves
// when they are UTF-8, then their Latin-1 reading (what servers hand over) when that differs.
// Keys made for an organisation id that is not ASCII before keys became ASCII reach us either
// way, as the client encoded them.
std::vector<std::string> header_readings(std::string_view bytes);

// The caller as the access layer sees it; the binding keeps its own object beside.
struct Identity {
  virtual ~Identity() = default;
  std::optional<std::string> org_id, user_id, username, role;
};
using IdentityPtr = std::shared_ptr<Identity>;

// Answered as {"error": error}.
struct Refusal {
  int status;
  std::string error;
};

// One request, as the middleware sees it; every call happens on the event loop.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual bool bootstrapped() = 0;
  virtual bool exempt(const std::string& method, const std::string& path) = 0;
  // The table's role for (method, path); nullopt when the pair is not listed.
  virtual std::optional<std::string> listed_role(const std::string& method, const std::string& path) = 0;
  virtual int rank(const std::string& role) = 0;  // -1 when the role is unknown
  virtual std::optional<std::string> api_key_header() = 0;  // "X-API-Key": its bytes as sent
  virtual std::optional<std::string> api_key_query() = 0;   // the query parameter "api_key"
  virtual std::optional<std::string> session_cookie() = 0;
  virtual std::optional<std::string> client_host() = 0;    // nullopt: no client address
  virtual std::optional<std::string> host_header() = 0;    // "Host": the name we were reached by
  virtual std::optional<std::string> origin_header() = 0;  // "Origin"
  virtual std::optional<std::string> fetch_site() = 0;     // "Sec-Fetch-Site"
  virtual std::string scheme() = 0;                        // of the request URL
  virtual IdentityPtr authenticate_key(const std::string& key) = 0;
  virtual IdentityPtr session(const std::string& token) = 0;  // live session or null
  virtual void end_session(const std::string& token) = 0;
  // Whether the session names the store whose sign-in made it, and that store is still open.
  virtual bool session_has_maker(const Identity& who) = 0;
  // The user's stored role now, nullopt when the user is gone: in the session's maker when
  // `of_maker`, else in this request's store.
  virtual std::optional<std::string> current_role(const Identity& who, bool of_maker) = 0;
  virtual void set_role(Identity& who, const std::string& role) = 0;
  virtual void audit(const std::string& action, const std::optional<std::string>& resource,
                     const std::string& detail, const Identity* who, const std::string& ip) = 0;
  virtual void report_audit_failure(const std::string& what) = 0;
  virtual void set_state(const Identity& who) = 0;
};

// The outcome of admission: pass untouched (no audit afterwards), refuse, or run the handler as
// `who` and audit the response.
struct Admission {
  enum class Kind { kPass, kRefuse, kAdmit } kind = Kind::kPass;
  Refusal refusal{0, ""};
  IdentityPtr who;
  std::string action;  // method + " " + normalised path
  std::string path;    // normalised
  std::string ip;
};

// The role the route needs: "admin" under /admin (but signing out needs only an identity), else
// the table's entry for the exact method and path, else "viewer" for reads (GET, HEAD) and
// "editor" for anything that may change state.
std::string role_needed(Gate& gate, const std::string& method, const std::string& path);

Admission admit(Gate& gate, const std::string& method, const std::string& raw_path);
// After the handler answered: the audit row of a handled request. A failing write is reported
// and the handler's response still goes out, since its action has already happened.
void handled(Gate& gate, const Admission& a, int status);

// Session policy: a record is live while its expiry lies strictly after now.
inline bool session_live(double expires, double now) { return expires > now; }

// Slows password guessing. Failed sign-ins are counted per user name, attempts per client address;
// past a few free ones each further attempt waits a delay that doubles per count up to a cap.
// Attempts on one name, like attempts from one address, are booked one after another: each waits
// the delay of the count it would make behind those booked before it (counted as failures until
// they are judged), so neither more addresses nor more connections let guesses on a name through
// faster. A name or an address booked more than max_queue ahead is refused for that long, so a
// flood holds no connection open for long; a sequential guesser never meets that bound, and the
// name's owner waits at most max_delay behind one. An address's attempts count when they are booked.
// A sign-in that succeeds clears its name's count and takes its own attempt off the address's count
// (not more: an attacker's own account would clear it). Counts are forgotten forget_after seconds
// after the last attempt or failure.
struct SignInLimits {
  int free_failures = 5;       // counts before any delay
  double first_delay = 1.0;    // seconds, after the free counts; doubled per further count
  double max_delay = 15.0;     // seconds: the longest single wait
  double max_queue = 60.0;     // seconds an address may be booked ahead before it is refused
  double forget_after = 900.0; // seconds of quiet after which a count starts again
  size_t max_keys = 100000;    // names and addresses tracked; stale ones go first
};

class SignInThrottle {
 public:
  explicit SignInThrottle(SignInLimits limits = {}) : limits_(limits) {}
  struct Ticket {
    double wait = 0;        // seconds to wait before the password is judged
    bool refused = false;   // too many attempts booked for this address
    double retry_after = 0; // seconds, when refused
  };
  Ticket book(const std::string& username, const std::string& address, double now);
  void failed(const std::string& username, double now);
  void succeeded(const std::string& username, const std::string& address);
  double delay(int count) const;  // the wait that a count asks for

 private:
  struct Count {
    int count = 0;         // failures (names) or booked attempts (addresses)
    int pending = 0;       // names only: attempts booked and not yet judged
    double last = 0;       // seconds: the last booking or failure
    double next_slot = 0;  // seconds: when the next booked attempt may run
  };
  using Counts = std::unordered_map<std::string, Count>;
  Count* live(Counts& counts, const std::string& key, double now);  // nullptr: nothing counted
  Count& touch(Counts& counts, const std::string& key, double now);

  SignInLimits limits_;
  std::mutex lock_;
  Counts users_, addresses_;  // need lock_
};

}  // namespace vesk::enterprise
