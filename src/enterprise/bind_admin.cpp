// The admin routes' Python face: `mount_admin_routes(app, enterprise)` registers the handlers of
// admin.h's route table on a FastAPI application, `_admin_html()` answers the dashboard page, and
// `_same_origin_guard` / `_redact_target` serve hosts that want the same rules on their own
// routes. FastAPI reads each handler's parameters from its signature, so the handlers are small
// Python functions (kHandlers) that pass what FastAPI parsed to the C++ functions below; those
// run admin.h's flows over PyAdminRequest, which implements the core's AdminRequest with the
// `enterprise` object and the module's session functions (both looked up at each call, so callers
// may replace them), and turn the flows' refusals into FastAPI's HTTPException.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "src/enterprise/access.h"
#include "src/enterprise/admin.h"
#include "src/enterprise/bind_parts.h"
#include "src/enterprise/credentials.h"
#include "src/enterprise/enterprise.h"

namespace py = pybind11;
namespace adm = vesk::enterprise::admin;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::utf8;
using vesk::enterprise::bind::stdlib;

namespace {

// Raises FastAPI's HTTPException from C++. It sets the Python error indicator to the built
// exception and throws error_already_set, so pybind11 hands that same object, with its detail and
// headers, back to FastAPI. The Retry-After header is sent only for a positive wait; otherwise
// headers stay None.
[[noreturn]] void http_error(int status, const std::string& detail, int retry_after = 0) {
  py::object headers = py::none();
  if (retry_after > 0) {
    py::dict h;
    h["Retry-After"] = str(std::to_string(retry_after));
    headers = h;
  }
  py::object exc = stdlib("fastapi").attr("HTTPException")(status, py::arg("detail") = str(detail),
                                                           py::arg("headers") = headers);
  // The exception's own type with the instance, so Python sees exactly this HTTPException rather
  // than a new one built from a type and a value.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// None becomes an empty optional; any other value becomes its str() text, so a number 5 arrives as
// "5".
adm::Text text_or_none(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return utf8(py::str(v));
}

// A key that is present wins even when its value is None; the fallback is used only when the key
// is absent.
py::object get(py::dict body, const char* key, py::object fallback) {
  return body.contains(key) ? py::object(body[key]) : fallback;
}

// The identity that the access layer left on request.state.user, or an empty dict when there is
// none. An empty dict is what the rest of this file treats as an anonymous caller.
py::object caller_of(py::handle request) {
  py::object user = py::getattr(request.attr("state"), "user", py::none());
  return user.is_none() ? py::object(py::dict()) : user;
}

std::string scheme_of(py::handle request) { return utf8(request.attr("url").attr("scheme")); }

// Requests with no client, or a client without a host, are recorded and throttled under "unknown".
std::string client_address(py::handle request) {
  py::object client = request.attr("client");
  if (client.is_none() || client.attr("host").is_none()) return "unknown";
  return utf8(py::str(client.attr("host")));
}

// A username that is not text, such as a number or a list, counts as "" for the throttle, so odd
// bodies still land in one bucket per address.
adm::SignIn sign_in_of(py::handle request, py::dict body) {
  py::object name = get(body, "username", py::str(""));
  return {py::isinstance<py::str>(name) ? utf8(name) : std::string(), client_address(request)};
}

// A store call: its refusals for the store's own state (the last administrator, a restore that
// met the corpus store's writes) become the core's Conflict; anything else passes on.
template <class F>
py::object state_call(F&& call) {
  try {
    return call();
  } catch (py::error_already_set& e) {
    // Both classes are looked up on the module at each call, so they match whatever the module
    // currently names.
    if (e.matches(self_attr("_LastAdministratorError")) || e.matches(self_attr("_WritesRunningError")))
      throw adm::Conflict(utf8(py::str(e.value())));
    throw;
  }
}

// A store call: the store's refusal of a caller's value (ValueError, or TypeError for a body
// value of the wrong type) becomes the core's StoreRefusal, its refusal for its own state a
// Conflict; anything else passes on (500).
template <class F>
py::object store_call(F&& call) {
  // state_call runs first, so its Conflict is already a C++ exception; this catch takes only
  // error_already_set and lets the Conflict through unchanged.
  try {
    return state_call(std::forward<F>(call));
  } catch (py::error_already_set& e) {
    // A Python error that state_call did not convert reaches this check. ValueError or TypeError
    // becomes a StoreRefusal; any other error is rethrown as it is.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) throw adm::StoreRefusal(utf8(py::str(e.value())));
    throw;
  }
}

// One admin request over the host's objects: the store operations on `enterprise`, the session
// functions of the module (looked up at each call), the cookie on FastAPI's response. `answer`
// keeps the last store result, which the handler returns.
class PyAdminRequest final : public adm::AdminRequest {
 public:
  // Handlers that need no body, response or subject keep the defaults: an empty dict and None.
  PyAdminRequest(py::object enterprise, py::object request, py::object body = py::dict(),
                 py::object response = py::none(), py::object subject = py::none())
      : enterprise_(std::move(enterprise)), request_(std::move(request)), body_(std::move(body)),
        response_(std::move(response)), subject_(std::move(subject)) {}

  // Set by the store operations below and returned by answered(). Flows that only change state
  // leave it alone, and their handlers build their own reply.
  py::object answer;

  // Passes the password, or None when none was given, together with the caller's host, so the
  // store can decide whether a first administrator may be created from this address.
  void bootstrap(const adm::Text& password) override {
    py::object client = request_.attr("client");
    py::object host = client.is_none() ? py::object(py::none()) : py::object(client.attr("host"));
    // A caller without an address is no local caller: "" is nobody's loopback address.
    if (host.is_none()) host = py::str("");
    answer = store_call([&] {
      return enterprise_.attr("bootstrap")(password ? py::object(str(*password)) : py::object(py::none()),
                                           py::arg("client") = host);
    });
  }
  // Text is required: a non-string username or password fails the sign-in without consulting the
  // store. A store error for damaged credentials becomes the core's DamagedCredentials. The user
  // that is found is kept in user_ for open_session().
  bool authenticate() override {
    py::object username = get(body(), "username", py::str("")), password = get(body(), "password", py::str(""));
    if (!py::isinstance<py::str>(username) || !py::isinstance<py::str>(password)) return false;
    try {
      user_ = enterprise_.attr("authenticate_password")(username, password);
    } catch (py::error_already_set& e) {
      if (e.matches(self_attr("_DamagedCredentialsError"))) throw adm::DamagedCredentials(utf8(py::str(e.value())));
      throw;
    }
    return !user_.is_none();
  }
  // Records the failed attempt against the request path. The username is recorded only when it is
  // text.
  void audit_failed_sign_in() override {
    py::object username = get(body(), "username", py::str(""));
    py::object path = request_.attr("url").attr("path");
    enterprise_.attr("log_audit")(
        str("POST " + utf8(path)), py::arg("resource") = path, py::arg("detail") = vesk::enterprise::kSignInFailedDetail,
        py::arg("username") = py::isinstance<py::str>(username) ? username : py::str(""),
        py::arg("ip") = str(client_address(request_)));
  }
  void report(const std::string& line) override {
    py::print(str(line), py::arg("file") = stdlib("sys").attr("stderr"));
  }
  // Must follow a successful authenticate(), because it issues the token for user_. The cookie
  // lives for the session TTL, is httponly and lax, and is secure as the flow decides. The answer
  // holds only the user's username, role and org_id.
  void open_session(bool secure) override {
    py::object token = self_attr("_create_session")(user_);
    // The session answers to this store wherever it is presented: the table is the process's.
    py::object record = self_attr("_sessions").attr("get")(token);
    // Only a _SessionRecord is tied back to this store. A weak reference keeps the record from
    // holding the store alive.
    if (py::isinstance(record, self_attr("_SessionRecord")))
      record.attr("_maker") = stdlib("weakref").attr("ref")(enterprise_);
    response_.attr("set_cookie")(vesk::enterprise::kSessionCookie, token,
                                 py::arg("max_age") = self_attr("_SESSION_TTL"), py::arg("httponly") = true,
                                 py::arg("samesite") = "lax", py::arg("secure") = secure);
    py::dict out;
    for (const char* k : {"username", "role", "org_id"}) out[k] = user_[py::str(k)];
    answer = out;
  }
  // The None default makes popping an unknown or already removed token a no-op rather than a
  // KeyError.
  void close_session(const std::string& token) override {
    // One dict operation under the GIL: atomic against the middleware's lookups.
    self_attr("_sessions").attr("pop")(str(token), py::none());
  }
  // Uses the same path, httponly and secure settings the cookie is set with, so the browser
  // matches and removes it.
  void drop_cookie(bool secure) override {
    response_.attr("delete_cookie")(vesk::enterprise::kSessionCookie, py::arg("path") = "/",
                                    py::arg("httponly") = true, py::arg("secure") = secure);
  }
  // The role defaults to "viewer" and the organisation to "default" when the body leaves them out.
  void create_user() override {
    answer = store_call([&] {
      return enterprise_.attr("create_user")(body()["username"], body()["password"],
                                             get(body(), "role", py::str("viewer")),
                                             get(body(), "org_id", py::str("default")));
    });
  }
  // Only state refusals are converted here, such as removing the last administrator. Any other
  // store error passes on.
  bool delete_user() override {
    return vesk::bind::truth(state_call([&] { return enterprise_.attr("delete_user")(subject_); }));
  }
  bool update_role() override {
    return vesk::bind::truth(store_call([&] { return enterprise_.attr("update_user_role")(subject_, body()["role"]); }));
  }
  // The store's role lookup gives None for an unknown user_id, which is what separates "missing"
  // from "present".
  bool user_exists() override { return !enterprise_.attr("_user_role")(subject_).is_none(); }
  // Unless the body names them, the key belongs to the caller's user_id. An org_id in the body is
  // used as given, even None; otherwise the organisation is adm::key_org applied to the caller's
  // org_id.
  void create_key() override {
    py::object caller = caller_of(request_);
    py::object user_id = get(body(), "user_id", caller.attr("get")("user_id"));
    py::object org = body().contains("org_id")
                         ? py::object(body()["org_id"])
                         : py::object(str(adm::key_org(std::nullopt, text_or_none(caller.attr("get")("org_id")))));
    answer = store_call([&] {
      return enterprise_.attr("create_api_key")(user_id, get(body(), "name", py::str("unnamed")), org,
                                                get(body(), "permissions", py::none()));
    });
  }
  bool revoke_key() override { return vesk::bind::truth(enterprise_.attr("revoke_api_key")(subject_)); }
  // The display name defaults to the org_id itself.
  void create_org() override {
    answer = store_call(
        [&] { return enterprise_.attr("create_org")(body()["org_id"], get(body(), "name", body()["org_id"])); });
  }
  // store_call runs inside this try, so ValueError and TypeError have already become StoreRefusal.
  // Archive read errors (BadZipFile, EOFError, zlib.error) reach this catch as Python errors and
  // become NotAnArchive.
  void restore() override {
    try {
      answer = store_call([&] { return enterprise_.attr("restore_backup")(subject_); });
    } catch (py::error_already_set& e) {
      if (e.matches(stdlib("zipfile").attr("BadZipFile")) || e.matches(PyExc_EOFError) ||
          e.matches(stdlib("zlib").attr("error")))
        throw adm::NotAnArchive(utf8(py::str(e.value())));
      throw;
    }
  }

  // The body's keys as text, so the core flows can check for required or unexpected fields.
  std::vector<std::string> body_keys() {
    std::vector<std::string> keys;
    for (auto item : body()) keys.push_back(utf8(py::str(item.first)));
    return keys;
  }

 private:
  py::dict body() { return py::dict(body_); }

  py::object enterprise_, request_, body_, response_;
  py::object subject_;  // the path's user_id or prefix, or the restore's bytes
  py::object user_ = py::none();  // the user authenticate() found
};

// Runs a flow; its refusal becomes FastAPI's HTTPException.
template <class F>
py::object answered(PyAdminRequest& r, F&& flow) {
  try {
    flow();
  } catch (const adm::Refused& e) {
    http_error(e.status(), e.what(), e.retry_after());
  }
  return r.answer;
}

py::dict one(const char* key, py::object value) {
  py::dict out;
  out[key] = value;
  return out;
}

// ---- handlers, in the route table's order ----

py::object bootstrap(py::object enterprise, py::object request, py::object body) {
  // A missing body, or a body without "password", gives an empty optional. A password that is
  // present must be text or null, or the request gets a 400.
  adm::Text given;
  if (!body.is_none()) {
    py::object v = py::dict(body).attr("get")("password");
    if (!v.is_none() && !py::isinstance<py::str>(v)) http_error(400, "'password' must be text");
    given = text_or_none(v);
  }
  PyAdminRequest r(enterprise, request);
  return answered(r, [&] { adm::bootstrap(r, given); });
}

// Seconds the throttle asks this sign-in to wait. admin_login sleeps for them on the event loop
// before running login() on a worker thread. An outright refusal becomes an HTTPException.
double sign_in_wait(vesk::enterprise::SignInThrottle& throttle, py::object request, py::dict body) {
  try {
    return adm::sign_in_wait(throttle, sign_in_of(request, body), vesk::enterprise::wall_seconds());
  } catch (const adm::Refused& e) {
    http_error(e.status(), e.what(), e.retry_after());
  }
}

// Shares the throttle with sign_in_wait, so the failures counted here govern later waits for the
// same user name and address.
py::object login(py::object enterprise, py::object request, py::object response, py::dict body,
                 vesk::enterprise::SignInThrottle& throttle) {
  PyAdminRequest r(enterprise, request, body, response);
  return answered(r, [&] {
    adm::login(r, scheme_of(request), throttle, sign_in_of(request, body), vesk::enterprise::wall_seconds());
  });
}

// No store is needed. The session cookie, if present, names the token to close. The reply is the
// same whenever the flow is not refused.
py::object logout(py::object request, py::object response) {
  PyAdminRequest r(py::none(), request, py::dict(), response);
  adm::Text token = text_or_none(request.attr("cookies").attr("get")(vesk::enterprise::kSessionCookie));
  answered(r, [&] { adm::logout(r, token, scheme_of(request)); });
  return one("logged_out", py::bool_(true));
}

py::object create_user(py::object enterprise, py::dict body) {
  PyAdminRequest r(enterprise, py::none(), body);
  return answered(r, [&] { adm::create_user(r, r.body_keys()); });
}

// The reply echoes the path's user_id once the flow has passed.
py::object delete_user(py::object enterprise, py::object user_id) {
  PyAdminRequest r(enterprise, py::none(), py::dict(), py::none(), user_id);
  answered(r, [&] { adm::delete_user(r); });
  return one("deleted", user_id);
}

// The flow is told only whether "role" was sent; update_role() reads its value.
py::object update_user(py::object enterprise, py::object user_id, py::dict body) {
  PyAdminRequest r(enterprise, py::none(), body, py::none(), user_id);
  answered(r, [&] { adm::update_user(r, body.contains("role")); });
  return one("updated", user_id);
}

py::object create_key(py::object enterprise, py::object request, py::dict body) {
  PyAdminRequest r(enterprise, request, body);
  return answered(r, [&] { adm::create_key(r); });
}

py::object revoke_key(py::object enterprise, py::object prefix) {
  PyAdminRequest r(enterprise, py::none(), py::dict(), py::none(), prefix);
  answered(r, [&] { adm::revoke_key(r); });
  return one("revoked", prefix);
}

py::object create_org(py::object enterprise, py::dict body) {
  PyAdminRequest r(enterprise, py::none(), body);
  return answered(r, [&] { adm::create_org(r, r.body_keys()); });
}

// With format exactly "csv" the page is sent as a CSV attachment. Any other format gives JSON
// whose count is the length of this page, not of the whole log.
py::object audit(py::object enterprise, py::object action, py::object username, py::object limit,
                 py::object offset, py::object format) {
  py::list entries = enterprise.attr("query_audit")(py::arg("action") = action, py::arg("username") = username,
                                                    py::arg("limit") = limit, py::arg("offset") = offset);
  if (format.equal(py::str("csv"))) {
    std::vector<adm::AuditRow> rows;
    for (py::handle e : entries) {
      adm::AuditRow row;
      // Columns follow kAuditColumns in order; a None value stays empty for audit_csv.
      for (size_t i = 0; i < row.size(); ++i) row[i] = text_or_none(e[py::str(adm::kAuditColumns[i])]);
      rows.push_back(std::move(row));
    }
    py::dict headers;
    headers["Content-Disposition"] = adm::kAuditCsvName;
    return stdlib("fastapi.responses").attr("Response")(str(adm::audit_csv(rows)), py::arg("media_type") = "text/csv",
                                                        py::arg("headers") = headers);
  }
  py::dict out;
  out["audit"] = entries;
  out["count"] = py::len(entries);
  return out;
}

// The archive is written to an unnamed file beside the data and sent from it a piece at a time: it
// may be as large as the data directory and is never held in memory.
py::object backup(py::object enterprise) {
  py::object spool = stdlib("tempfile").attr("TemporaryFile")(py::arg("dir") = enterprise.attr("_data_dir"));
  try {
    enterprise.attr("_write_backup")(spool);
    // Rewinds after writing, so the response reads the archive from its first byte.
    spool.attr("seek")(0);
  } catch (...) {
    spool.attr("close")();
    throw;
  }
  py::dict headers;
  headers["Content-Disposition"] = adm::kBackupName;
  return stdlib("fastapi.responses")
      .attr("StreamingResponse")(self_attr("_file_pieces")(spool, vesk::enterprise::kArchiveChunkBytes),
                                 py::arg("media_type") = "application/zip", py::arg("headers") = headers);
}

// data is the spooled upload file that admin_restore counted and rewound.
py::object restore(py::object enterprise, py::object request, py::object data) {
  PyAdminRequest r(enterprise, request, py::dict(), py::none(), data);
  return answered(r, [&] { adm::restore(r); });
}

// The most a restore body may hold (the members' own bound and room for the archive's directory),
// after refusing a declared length past it before the body is read.
uint64_t restore_body_cap(py::object request) {
  // The cap is the store's member limit plus 1 MiB (1048576 bytes). For example, a limit of
  // 104857600 gives a cap of 105906176.
  const uint64_t cap = self_attr("_RESTORE_MAX_TOTAL_BYTES").cast<uint64_t>() + (uint64_t(1) << 20);
  py::object headers = request.attr("headers");
  adm::Text length = text_or_none(headers.attr("get")("content-length"));
  // Only a declared length is checked here. A body sent without Content-Length is held to the cap
  // as admin_restore counts the chunks it receives.
  if (length && adm::declared_length_over(*length, cap)) http_error(413, adm::kRestoreTooLarge);
  return cap;
}

// A page policy from the core, plus headers that stop MIME sniffing and referrer leaks.
py::object dashboard() {
  py::dict headers;
  headers["Content-Security-Policy"] = str(adm::page_policy());
  headers["X-Content-Type-Options"] = "nosniff";
  headers["Referrer-Policy"] = "no-referrer";
  return stdlib("fastapi.responses").attr("HTMLResponse")(str(adm::page()), py::arg("headers") = headers);
}

// Missing fields, and every field for an anonymous caller, come back as None.
py::object me(py::object request) {
  py::object caller = caller_of(request);
  py::dict out;
  for (const char* k : {"username", "role", "org_id"}) out[k] = caller.attr("get")(k);
  return out;
}

py::object recent_queries(py::object enterprise) {
  py::dict out;
  out["queries"] = enterprise.attr("_recent_queries")(adm::kRecentQueries);
  return out;
}

// Runs as a dependency on every non-GET admin route. It gathers method, headers, scheme and caller
// kind for adm::same_origin_allowed and answers 403 when they are refused.
void check_same_origin(py::object request) {
  py::object user = caller_of(request);
  py::object headers = request.attr("headers");
  adm::Origins r;
  r.method = utf8(request.attr("method"));
  // A session's record carries its expiry; an identity found by key does not.
  r.by_session = vesk::bind::truth(user.attr("__contains__")("expires"));
  r.origin = text_or_none(headers.attr("get")("origin"));
  r.fetch_site = text_or_none(headers.attr("get")("sec-fetch-site"));
  r.scheme = scheme_of(request);
  r.host = text_or_none(headers.attr("get")("host"));
  // An empty caller dict is the anonymous case that caller_of produces.
  r.anonymous = py::len(user) == 0;
  if (!adm::same_origin_allowed(r)) http_error(403, adm::kCrossSite);
}

// FastAPI reads each handler's parameters from its signature; the work is the C++ above.
const char* const kHandlers = R"py(
import asyncio as _asyncio
import tempfile as _tempfile

import fastapi as _fa
from starlette.concurrency import run_in_threadpool as _run_in_threadpool

# How a slowed sign-in waits: on the event loop, so a waiting guess holds no worker thread.
_sign_in_sleep = _asyncio.sleep

def _file_pieces(file, size):
    # The file's content a piece at a time; the file is closed at the end, or when the response is
    # abandoned (a client gone mid-download) and the generator with it.
    try:
        while piece := file.read(size):
            yield piece
    finally:
        file.close()

async def _same_origin_guard(request: _fa.Request):
    _admin_do["same_origin"](request)

def _admin_handlers(enterprise):
    do = _admin_do
    throttle = _SignInThrottle()

    def admin_bootstrap(request: _fa.Request, body: dict | None = _fa.Body(None)):
        return do["bootstrap"](enterprise, request, body)

    async def admin_login(request: _fa.Request, response: _fa.Response, body: dict = _fa.Body(...)):
        wait = do["sign_in_wait"](throttle, request, body)
        if wait > 0:
            await _sign_in_sleep(wait)
        return await _run_in_threadpool(do["login"], enterprise, request, response, body, throttle)

    def admin_logout(request: _fa.Request, response: _fa.Response):
        return do["logout"](request, response)

    def admin_list_users():
        return {"users": enterprise.list_users()}

    def admin_create_user(body: dict = _fa.Body(...)):
        return do["create_user"](enterprise, body)

    def admin_delete_user(user_id: str):
        return do["delete_user"](enterprise, user_id)

    def admin_update_user(user_id: str, body: dict = _fa.Body(...)):
        return do["update_user"](enterprise, user_id, body)

    def admin_list_keys():
        return {"api_keys": enterprise.list_api_keys()}

    def admin_create_key(request: _fa.Request, body: dict = _fa.Body(...)):
        return do["create_key"](enterprise, request, body)

    def admin_revoke_key(prefix: str):
        return do["revoke_key"](enterprise, prefix)

    def admin_list_orgs():
        return {"organizations": enterprise.list_orgs()}

    def admin_create_org(body: dict = _fa.Body(...)):
        return do["create_org"](enterprise, body)

    def admin_audit(action: str | None = None, username: str | None = None, limit: int = 50,
                    offset: int = 0, format: str = "json"):
        return do["audit"](enterprise, action, username, limit, offset, format)

    def admin_stats():
        return enterprise.get_enterprise_stats()

    def admin_backup():
        return do["backup"](enterprise)

    async def admin_restore(request: _fa.Request):
        # Spooled to an unnamed file beside the data, counted as it comes: the archive may be as
        # large as the data directory and is never held in memory.
        cap = do["restore_body_cap"](request)
        with _tempfile.TemporaryFile(dir=enterprise._data_dir) as spool:
            size = 0
            async for chunk in request.stream():
                size += len(chunk)
                if size > cap:
                    raise _fa.HTTPException(413, do["restore_too_large"])
                spool.write(chunk)
            spool.seek(0)
            # On a worker thread: the restore may wait seconds for an ingest's writes to end, and
            # the event loop serves every other request meanwhile.
            return await _run_in_threadpool(do["restore"], enterprise, request, spool)

    def admin_dashboard():
        return do["dashboard"]()

    def admin_me(request: _fa.Request):
        return do["me"](request)

    def admin_recent_queries():
        return do["recent_queries"](enterprise)

    return [admin_bootstrap, admin_login, admin_logout, admin_list_users, admin_create_user,
            admin_delete_user, admin_update_user, admin_list_keys, admin_create_key,
            admin_revoke_key, admin_list_orgs, admin_create_org, admin_audit, admin_stats,
            admin_backup, admin_restore, admin_dashboard, admin_me, admin_recent_queries]
)py";

// kRoutes and the handler list must be in the same order. Each handler's __name__ is checked
// against its route, so a reordering fails at mount time instead of serving a route with the wrong
// handler.
void mount(py::object app, py::object enterprise) {
  py::list handlers = self_attr("_admin_handlers")(enterprise);
  py::object depends = stdlib("fastapi").attr("Depends");
  py::object html = stdlib("fastapi.responses").attr("HTMLResponse");
  for (size_t i = 0; i < adm::kRoutes.size(); ++i) {
    const adm::Route& route = adm::kRoutes[i];
    py::object handler = handlers[i];
    if (utf8(handler.attr("__name__")) != route.name)
      throw std::logic_error(std::string("admin handler out of order: ") + route.name);
    py::list methods;
    methods.append(route.method);
    py::dict kw;
    kw["methods"] = methods;
    kw["name"] = route.name;
    // Only non-GET routes get the same-origin check, so reads and the dashboard page stay
    // reachable by plain navigation.
    if (std::string_view(route.method) != "GET") {
      py::list deps;
      deps.append(depends(self_attr("_same_origin_guard")));
      kw["dependencies"] = deps;
    }
    // The dashboard is declared an HTMLResponse route, so FastAPI treats its answer as a page
    // rather than JSON.
    if (std::string_view(route.name) == "admin_dashboard") kw["response_class"] = html;
    app.attr("add_api_route")(route.path, handler, **kw);
  }
}

}  // namespace

// Fills _admin_do with the C++ functions and registers _SignInThrottle, then executes kHandlers in
// the module's namespace. The Python handlers reach the C++ only through _admin_do, looked up by
// name at each request.
void vesk::enterprise::bind::define_admin(py::module_& m) {
  py::dict d;
  d["same_origin"] = py::cpp_function(check_same_origin);
  d["bootstrap"] = py::cpp_function(bootstrap);
  d["login"] = py::cpp_function(login);
  d["logout"] = py::cpp_function(logout);
  d["create_user"] = py::cpp_function(create_user);
  d["delete_user"] = py::cpp_function(delete_user);
  d["update_user"] = py::cpp_function(update_user);
  d["create_key"] = py::cpp_function(create_key);
  d["revoke_key"] = py::cpp_function(revoke_key);
  d["create_org"] = py::cpp_function(create_org);
  d["audit"] = py::cpp_function(audit);
  d["backup"] = py::cpp_function(backup);
  d["restore"] = py::cpp_function(restore);
  d["restore_body_cap"] = py::cpp_function(restore_body_cap);
  // The same text restore_body_cap sends, so a 413 from the streamed count matches one from the
  // declared length.
  d["restore_too_large"] = str(std::string_view(adm::kRestoreTooLarge));
  d["sign_in_wait"] = py::cpp_function(sign_in_wait);
  d["dashboard"] = py::cpp_function(dashboard);
  d["me"] = py::cpp_function(me);
  d["recent_queries"] = py::cpp_function(recent_queries);
  // Created once per _admin_handlers call, so each mounted application keeps its own sign-in
  // counts.
  py::class_<vesk::enterprise::SignInThrottle>(m, "_SignInThrottle",
                                               "Failed sign-ins counted per user name and client address.")
      .def(py::init<>());
  m.attr("_admin_do") = d;
  // Executing into the module's __dict__ makes it the functions' globals, so _admin_do,
  // _SignInThrottle and _file_pieces resolve there, and self_attr can find _admin_handlers,
  // _file_pieces and _same_origin_guard.
  py::exec(kHandlers, m.attr("__dict__"));
  m.def("mount_admin_routes", &mount, py::arg("app"), py::arg("enterprise"),
        "Registers the /admin routes and the dashboard page on a FastAPI application.");
  m.def("_admin_html", [] { return str(adm::page()); }, "The dashboard page.");
  m.def(
      "_redact_target", [](py::object target) { return str(adm::redact_target(utf8(vesk::bind::text_arg(target, "target")))); },
      py::arg("target"), "A request target with credential query values replaced, for access logs.");
}
