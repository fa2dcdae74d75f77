// The access layer's decisions (see access.h): the route tables, path normalisation, and the order
// in which a request is identified, judged and audited.
#include "src/enterprise/access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include "core/text.h"
#include "src/enterprise/admin.h"
#include "src/enterprise/enterprise.h"

namespace vesk::enterprise {

const RoutePermission kRoutePermissions[13] = {
    {"GET", "/", ""},           {"GET", "/health", ""},     {"GET", "/formats", ""},
    {"GET", "/search", "viewer"}, {"POST", "/query", "viewer"}, {"GET", "/sources", "viewer"},
    {"GET", "/stats", "viewer"},  {"GET", "/browse", "viewer"}, {"GET", "/cmd-history", "viewer"},
    {"POST", "/ingest", "editor"}, {"POST", "/config", "editor"}, {"POST", "/exec", "editor"},
    {"DELETE", "/sources", "admin"},
};

const std::pair<const char*, const char*> kExemptRoutes[5] = {
    {"GET", "/"}, {"GET", "/health"}, {"GET", "/formats"}, {"GET", "/models"}, {"POST", "/admin/login"},
};

const char* const kAlreadyBootstrapped = "Already bootstrapped";
const char* const kAuthenticationRequired = "Authentication required. Provide X-API-Key header.";
const char* const kCrossSiteDetail = "cross-site request refused";

std::string forbidden_message(std::string_view needed, std::string_view have) {
  return "Requires '" + std::string(needed) + "' role. You have '" + std::string(have) + "'.";
}
std::string forbidden_detail(std::string_view needed, std::string_view have) {
  return "forbidden (need " + std::string(needed) + ", have " + std::string(have) + ")";
}

bool names_this_machine(const std::optional<std::string>& host) {
  if (!host) return true;
  std::string name(*host);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.starts_with('[')) {
    name = name.substr(1, name.find(']') - 1);  // [v6]:port
  } else if (name.find(':') == name.rfind(':') && name.find(':') != std::string::npos) {
    name.resize(name.find(':'));  // name:port
  }
  if (name == "localhost") return true;
  unsigned char a[16];
  if (inet_pton(AF_INET, name.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, name.c_str(), a) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kLoopback, 16) == 0 || (std::memcmp(a, kMapped, 12) == 0 && a[12] == 127);
}

std::string normalise_path(std::string_view path) {
  if (path == "/") return "/";
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

std::vector<std::string> header_readings(std::string_view bytes) {
  std::vector<std::string> out;
  if (text::is_strict_utf8(bytes)) out.emplace_back(bytes);
  std::string latin1;
  for (char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      latin1 += c;
    } else {
      latin1 += static_cast<char>(0xC0 | (u >> 6));
      latin1 += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  if (out.empty() || out[0] != latin1) out.push_back(std::move(latin1));
  return out;
}

std::string role_needed(Gate& gate, const std::string& method, const std::string& path) {
  if (method == "POST" && path == kLogoutPath) return "";
  if (path.starts_with("/admin")) return "admin";
  if (auto listed = gate.listed_role(method, path)) return *listed;
  return method == "GET" || method == "HEAD" ? "viewer" : "editor";
}

namespace {

std::string or_empty(const std::optional<std::string>& s) { return s.value_or(std::string()); }

// Refusals and handled requests alike: the audit row never costs the caller the response.
void audit_safely(Gate& gate, const Admission& a, const std::optional<std::string>& resource,
                  const std::string& detail, const Identity* who) {
  try {
    gate.audit(a.action, resource, detail, who, a.ip);
  } catch (const std::exception& e) {
    gate.report_audit_failure(e.what());
  }
}

// The caller; whether it came by the session cookie (the one credential that a browser sends on
// its own, to whichever page asks); whether the request carried any credential at all.
struct Caller {
  IdentityPtr who;
  bool by_session = false;
  bool presented = false;
};

Caller identify(Gate& gate) {
  std::vector<std::string> keys;
  if (auto header = gate.api_key_header(); header && !header->empty())
    keys = header_readings(*header);
  else if (auto query = gate.api_key_query(); query && !query->empty())
    keys.push_back(*query);
  for (const std::string& key : keys)
    if (IdentityPtr who = gate.authenticate_key(key)) return {who, false, true};
  const bool key_given = !keys.empty();
  auto token = gate.session_cookie();
  if (!token || token->empty()) return {nullptr, false, key_given};
  IdentityPtr who = gate.session(*token);
  if (!who) return {nullptr, false, true};
  // A session carries the identity of its login: the user may since have gone or changed role.
  // Every store of the process shares the session table, and only the store whose sign-in made a
  // session knows its user: that store answers for it wherever it is presented, and only its
  // answer ends it. A session of no known store is judged by this one, and refused here it is
  // left for the store whose user it may be.
  const bool of_maker = gate.session_has_maker(*who);
  auto role = who->user_id ? gate.current_role(*who, of_maker) : std::nullopt;
  if (!role) {
    if (of_maker) gate.end_session(*token);
    return {nullptr, false, true};
  }
  if (role != who->role) gate.set_role(*who, *role);
  return {who, true, true};
}

// What a browser asks of any site by itself, signed in or not: refused when it carries no
// credential, it is no one's attempt at the API, and a row for it at each visit would bury those
// that are. One that carries a credential is judged and audited like any request: a key tried on
// it is an attempt like any other.
bool browser_icon(const std::string& method, const std::string& path) {
  return (method == "GET" || method == "HEAD") && path == "/favicon.ico";
}

}  // namespace

Admission admit(Gate& gate, const std::string& method, const std::string& raw_path) {
  Admission a;
  a.path = normalise_path(raw_path);
  a.action = method + " " + a.path;
  // An exemption names its method: a HEAD of an exempt GET route is judged like any request.
  if (gate.exempt(method, a.path)) return a;
  if (method == "POST" && a.path == kBootstrapPath) {
    if (gate.bootstrapped()) {
      a.kind = Admission::Kind::kRefuse;
      a.refusal = {400, kAlreadyBootstrapped};
      return a;
    }
    // Without the environment's password nothing but this machine may create the administrator,
    // and under a name of this machine: a page whose own name was made to resolve here reaches us
    // from the local browser's address, but under that name.
    auto client = gate.client_host();
    if (!admin_password_in_environment() &&
        !(client && is_loopback(*client) && names_this_machine(gate.host_header()))) {
      a.kind = Admission::Kind::kRefuse;
      a.refusal = {403, kBootstrapNotLocal};
    }
    return a;
  }
  a.ip = gate.client_host().value_or("unknown");
  auto [who, by_session, presented] = identify(gate);
  if (!who) {
    if (presented || !browser_icon(method, a.path))
      audit_safely(gate, a, std::nullopt, kUnauthorizedDetail, nullptr);
    a.kind = Admission::Kind::kRefuse;
    a.refusal = {401, kAuthenticationRequired};
    return a;
  }
  if (by_session) {
    admin::Origins o;
    o.method = method;
    o.by_session = true;
    o.origin = gate.origin_header();
    o.fetch_site = gate.fetch_site();
    o.scheme = gate.scheme();
    o.host = gate.host_header();
    if (!admin::same_origin_allowed(o)) {
      audit_safely(gate, a, std::nullopt, kCrossSiteDetail, who.get());
      a.kind = Admission::Kind::kRefuse;
      a.refusal = {403, admin::kCrossSite};
      return a;
    }
  }
  const std::string needed = role_needed(gate, method, a.path);
  if (!needed.empty()) {
    const std::string have = or_empty(who->role);
    const int have_rank = who->role ? gate.rank(have) : -1;
    int need_rank = gate.rank(needed);
    if (need_rank < 0) need_rank = 99;
    if (have_rank < need_rank) {
      audit_safely(gate, a, std::nullopt, forbidden_detail(needed, have), who.get());
      a.kind = Admission::Kind::kRefuse;
      a.refusal = {403, forbidden_message(needed, have)};
      return a;
    }
  }
  gate.set_state(*who);
  a.kind = Admission::Kind::kAdmit;
  a.who = std::move(who);
  return a;
}

void handled(Gate& gate, const Admission& a, int status) {
  if (a.kind != Admission::Kind::kAdmit) return;
  audit_safely(gate, a, a.path, "status=" + std::to_string(status), a.who.get());
}

// ---- sign-in guessing ----

double SignInThrottle::delay(int count) const {
  if (count < limits_.free_failures) return 0;
  const int doublings = count - limits_.free_failures;
  if (doublings >= 30) return limits_.max_delay;  // 2^30 seconds is past any cap
  return std::min(limits_.max_delay, limits_.first_delay * double(1 << doublings));
}

SignInThrottle::Count* SignInThrottle::live(Counts& counts, const std::string& key, double now) {
  auto it = counts.find(key);
  if (it == counts.end()) return nullptr;
  if (now - it->second.last > limits_.forget_after && it->second.next_slot <= now) {
    counts.erase(it);
    return nullptr;
  }
  return &it->second;
}

SignInThrottle::Count& SignInThrottle::touch(Counts& counts, const std::string& key, double now) {
  if (Count* c = live(counts, key, now)) return *c;
  if (counts.size() >= limits_.max_keys) {
    // Stale counts first; if guessing spans more keys than that, the oldest give way.
    std::erase_if(counts, [&](const auto& kv) {
      return now - kv.second.last > limits_.forget_after && kv.second.next_slot <= now;
    });
    if (counts.size() >= limits_.max_keys)
      counts.erase(std::min_element(counts.begin(), counts.end(),
                                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
  }
  return counts[key];
}

SignInThrottle::Ticket SignInThrottle::book(const std::string& username, const std::string& address,
                                            double now) {
  std::lock_guard g(lock_);
  Ticket t;
  Count& a = touch(addresses_, address, now);
  Count& u = touch(users_, username, now);
  // Each queue is kept on its own slots: an address is not slowed by the names it did not try,
  // nor a name by the other names its guessers tried.
  const double a_slot = std::max(now, a.next_slot), u_slot = std::max(now, u.next_slot);
  const double start = std::max(a_slot, u_slot);
  if (start - now > limits_.max_queue) {
    t.refused = true;
    t.retry_after = start - now;
    return t;
  }
  ++a.count;
  a.last = now;
  a.next_slot = a_slot + delay(a.count);
  // Until it is judged the attempt counts as the failure it most likely is.
  ++u.pending;
  u.last = now;
  u.next_slot = u_slot + delay(u.count + u.pending);
  t.wait = start - now;
  return t;
}

void SignInThrottle::failed(const std::string& username, double now) {
  std::lock_guard g(lock_);
  Count& c = touch(users_, username, now);
  ++c.count;
  if (c.pending > 0) --c.pending;
  c.last = now;
  // The judging took time of its own: the next attempt waits its delay after this failure.
  c.next_slot = std::max(c.next_slot, now + delay(c.count + c.pending));
}

void SignInThrottle::succeeded(const std::string& username, const std::string& address) {
  std::lock_guard g(lock_);
  users_.erase(username);
  if (auto it = addresses_.find(address); it != addresses_.end() && it->second.count > 0) --it->second.count;
}

}  // namespace vesk::enterprise
