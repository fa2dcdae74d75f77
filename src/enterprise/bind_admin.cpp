// The admin routes' Python face: `mount_admin_routes(app, enterprise)` registers the handlers of
// admin.h's route table on a FastAPI application, `_admin_html()` answers the dashboard page, and
// `_same_origin_guard` / `_redact_target` serve hosts that want the same rules on their own
// routes. FastAPI reads each handler's parameters from its signature, so the handlers are small
// Python functions (kHandlers) that pass what FastAPI parsed to the C++ functions below; the
// policies those follow are admin.h's. Every store call goes through the `enterprise` object, and
// session functions through the module's own attributes, so callers may replace either.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common.h"
#include "src/enterprise/access.h"
#include "src/enterprise/admin.h"
#include "src/enterprise/bind_parts.h"
#include "src/enterprise/enterprise.h"

namespace py = pybind11;
namespace adm = vesk::enterprise::admin;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::utf8;
using vesk::enterprise::bind::stdlib;

namespace {

[[noreturn]] void http_error(int status, const std::string& detail) {
  py::object exc = stdlib("fastapi").attr("HTTPException")(status, py::arg("detail") = str(detail));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Runs a store call; a caller's mistake the store refuses (ValueError, or TypeError for a body
// value of the wrong type) becomes 400 with its message, anything else passes on (500).
template <class F>
py::object refusing(F&& call) {
  try {
    return call();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) http_error(400, utf8(py::str(e.value())));
    throw;
  }
}

adm::Text text_or_none(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return utf8(py::str(v));
}

std::vector<std::string> keys_of(py::dict body) {
  std::vector<std::string> keys;
  for (auto item : body) keys.push_back(utf8(py::str(item.first)));
  return keys;
}

void require(py::dict body, std::vector<std::string> required) {
  if (adm::Text missing = adm::missing_key(required, keys_of(body))) http_error(400, *missing);
}

py::object get(py::dict body, const char* key, py::object fallback) {
  return body.contains(key) ? py::object(body[key]) : fallback;
}

py::object caller_of(py::handle request) {
  py::object user = py::getattr(request.attr("state"), "user", py::none());
  return user.is_none() ? py::object(py::dict()) : user;
}

std::string scheme_of(py::handle request) { return utf8(request.attr("url").attr("scheme")); }

// ---- handlers, in the route table's order ----

py::object bootstrap(py::object enterprise, py::object request, py::object body) {
  adm::Text given;
  if (!body.is_none()) {
    py::object v = py::dict(body).attr("get")("password");
    if (!v.is_none() && !py::isinstance<py::str>(v)) http_error(400, "'password' must be text");
    given = text_or_none(v);
  }
  adm::Text env = text_or_none(stdlib("os").attr("environ").attr("get")(vesk::enterprise::kAdminPasswordVariable));
  adm::Text password = adm::bootstrap_password(given, env);
  py::object client = request.attr("client");
  py::object host = client.is_none() ? py::object(py::str("")) : py::object(client.attr("host"));
  if (host.is_none()) host = py::str("");
  return refusing([&] {
    return enterprise.attr("bootstrap")(password ? py::object(str(*password)) : py::object(py::none()),
                                        py::arg("client") = host);
  });
}

py::object login(py::object enterprise, py::object request, py::object response, py::dict body) {
  py::object username = get(body, "username", py::str("")), password = get(body, "password", py::str(""));
  py::object user = py::none();
  if (py::isinstance<py::str>(username) && py::isinstance<py::str>(password))
    user = enterprise.attr("authenticate_password")(username, password);
  if (user.is_none()) http_error(401, adm::kInvalidCredentials);
  py::object token = self_attr("_create_session")(user);
  response.attr("set_cookie")(vesk::enterprise::kSessionCookie, token,
                              py::arg("max_age") = self_attr("_SESSION_TTL"), py::arg("httponly") = true,
                              py::arg("samesite") = "lax",
                              py::arg("secure") = adm::cookie_secure(scheme_of(request)));
  py::dict out;
  for (const char* k : {"username", "role", "org_id"}) out[k] = user[py::str(k)];
  return out;
}

py::object logout(py::object request, py::object response) {
  py::object token = request.attr("cookies").attr("get")(vesk::enterprise::kSessionCookie);
  // One dict operation under the GIL: atomic against the middleware's lookups.
  if (!token.is_none() && vesk::bind::truth(token)) self_attr("_sessions").attr("pop")(token, py::none());
  response.attr("delete_cookie")(vesk::enterprise::kSessionCookie, py::arg("path") = "/",
                                 py::arg("httponly") = true,
                                 py::arg("secure") = adm::cookie_secure(scheme_of(request)));
  py::dict out;
  out["logged_out"] = true;
  return out;
}

py::object create_user(py::object enterprise, py::dict body) {
  require(body, {"username", "password"});
  return refusing([&] {
    return enterprise.attr("create_user")(body["username"], body["password"], get(body, "role", py::str("viewer")),
                                          get(body, "org_id", py::str("default")));
  });
}

py::object delete_user(py::object enterprise, py::object user_id) {
  if (!vesk::bind::truth(enterprise.attr("delete_user")(user_id))) http_error(404, adm::kUserNotFound);
  py::dict out;
  out["deleted"] = user_id;
  return out;
}

py::object update_user(py::object enterprise, py::object user_id, py::dict body) {
  bool known;
  if (body.contains("role"))
    known = vesk::bind::truth(refusing([&] { return enterprise.attr("update_user_role")(user_id, body["role"]); }));
  else
    known = !enterprise.attr("_user_role")(user_id).is_none();
  if (!known) http_error(404, adm::kUserNotFound);
  py::dict out;
  out["updated"] = user_id;
  return out;
}

py::object create_key(py::object enterprise, py::object request, py::dict body) {
  py::object caller = caller_of(request);
  py::object user_id = get(body, "user_id", caller.attr("get")("user_id"));
  adm::Text body_org = body.contains("org_id") ? text_or_none(body["org_id"]) : std::nullopt;
  std::string org = adm::key_org(body_org, text_or_none(caller.attr("get")("org_id")));
  py::object org_arg = body.contains("org_id") ? py::object(body["org_id"]) : py::object(str(org));
  return refusing([&] {
    return enterprise.attr("create_api_key")(user_id, get(body, "name", py::str("unnamed")), org_arg,
                                             get(body, "permissions", py::none()));
  });
}

py::object revoke_key(py::object enterprise, py::object prefix) {
  if (!vesk::bind::truth(enterprise.attr("revoke_api_key")(prefix))) http_error(404, adm::kKeyNotFound);
  py::dict out;
  out["revoked"] = prefix;
  return out;
}

py::object create_org(py::object enterprise, py::dict body) {
  require(body, {"org_id"});
  return refusing([&] { return enterprise.attr("create_org")(body["org_id"], get(body, "name", body["org_id"])); });
}

py::object audit(py::object enterprise, py::object action, py::object username, py::object limit,
                 py::object offset, py::object format) {
  py::list entries = enterprise.attr("query_audit")(py::arg("action") = action, py::arg("username") = username,
                                                    py::arg("limit") = limit, py::arg("offset") = offset);
  if (format.equal(py::str("csv"))) {
    std::vector<adm::AuditRow> rows;
    for (py::handle e : entries) {
      adm::AuditRow row;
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

py::object backup(py::object enterprise) {
  py::object data = enterprise.attr("create_backup")();
  py::dict headers;
  headers["Content-Disposition"] = adm::kBackupName;
  py::list chunks;
  chunks.append(data);
  return stdlib("fastapi.responses")
      .attr("StreamingResponse")(chunks.attr("__iter__")(), py::arg("media_type") = "application/zip",
                                 py::arg("headers") = headers);
}

py::object restore(py::object enterprise, py::object request, py::object data) {
  if (!adm::is_zip_media_type(text_or_none(request.attr("headers").attr("get")("content-type"))))
    http_error(415, adm::kRestoreNeedsZip);
  try {
    return refusing([&] { return enterprise.attr("restore_backup")(data); });
  } catch (py::error_already_set& e) {
    // Not an archive at all, or one whose members cannot be inflated: nothing was written.
    if (e.matches(stdlib("zipfile").attr("BadZipFile")) || e.matches(PyExc_EOFError) ||
        e.matches(stdlib("zlib").attr("error")))
      http_error(400, adm::kNotAZip);
    throw;
  }
}

py::object dashboard() {
  py::dict headers;
  headers["Content-Security-Policy"] = str(adm::page_policy());
  headers["X-Content-Type-Options"] = "nosniff";
  headers["Referrer-Policy"] = "no-referrer";
  return stdlib("fastapi.responses").attr("HTMLResponse")(str(adm::page()), py::arg("headers") = headers);
}

py::object me(py::object request) {
  py::object caller = caller_of(request);
  py::dict out;
  for (const char* k : {"username", "role", "org_id"}) out[k] = caller.attr("get")(k);
  return out;
}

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
  if (!adm::same_origin_allowed(r)) http_error(403, adm::kCrossSite);
}

// FastAPI reads each handler's parameters from its signature; the work is the C++ above.
const char* const kHandlers = R"py(
import fastapi as _fa

async def _same_origin_guard(request: _fa.Request):
    _admin_do["same_origin"](request)

def _admin_handlers(enterprise):
    do = _admin_do

    def admin_bootstrap(request: _fa.Request, body: dict | None = _fa.Body(None)):
        return do["bootstrap"](enterprise, request, body)

    def admin_login(request: _fa.Request, response: _fa.Response, body: dict = _fa.Body(...)):
        return do["login"](enterprise, request, response, body)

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
        return do["restore"](enterprise, request, await request.body())

    def admin_dashboard():
        return do["dashboard"]()

    def admin_me(request: _fa.Request):
        return do["me"](request)

    return [admin_bootstrap, admin_login, admin_logout, admin_list_users, admin_create_user,
            admin_delete_user, admin_update_user, admin_list_keys, admin_create_key,
            admin_revoke_key, admin_list_orgs, admin_create_org, admin_audit, admin_stats,
            admin_backup, admin_restore, admin_dashboard, admin_me]
)py";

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
    if (std::string_view(route.method) != "GET") {
      py::list deps;
      deps.append(depends(self_attr("_same_origin_guard")));
      kw["dependencies"] = deps;
    }
    if (std::string_view(route.name) == "admin_dashboard") kw["response_class"] = html;
    app.attr("add_api_route")(route.path, handler, **kw);
  }
}

}  // namespace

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
  d["dashboard"] = py::cpp_function(dashboard);
  d["me"] = py::cpp_function(me);
  m.attr("_admin_do") = d;
  py::exec(kHandlers, m.attr("__dict__"));
  m.def("mount_admin_routes", &mount, py::arg("app"), py::arg("enterprise"),
        "Registers the /admin routes and the dashboard page on a FastAPI application.");
  m.def("_admin_html", [] { return str(adm::page()); }, "The dashboard page.");
  m.def(
      "_redact_target", [](py::object target) { return str(adm::redact_target(utf8(vesk::bind::text_arg(target, "target")))); },
      py::arg("target"), "A request target with credential query values replaced, for access logs.");
}
