// The access layer's Python face: the module's session table and its two functions, and the
// Starlette HTTP middleware. RequestGate implements the core's Gate over one request, the store
// object and the module's tables, each looked up when the request needs it, so callers may
// replace them; the order of the steps is the core's (access.h).
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "common.h"
#include "src/enterprise/access.h"
#include "src/enterprise/bind_parts.h"
#include "src/enterprise/credentials.h"
#include "src/enterprise/enterprise.h"

namespace py = pybind11;
namespace ent = vesk::enterprise;
using vesk::bind::self_attr;
using vesk::bind::str;
using vesk::bind::utf8;
using vesk::enterprise::bind::stdlib;

namespace {

// ---- the middleware's view of one request ----

struct PyIdentity final : ent::Identity {
  py::object record;  // the UserInfo or SessionRecord dict itself
};

// A missing key or a None value gives nullopt; any other value is passed through str(), so an id
// of 7 becomes "7".
ent::Text field(py::handle record, const char* key) {
  py::object v = record.attr("get")(key);
  if (v.is_none()) return std::nullopt;
  return utf8(py::str(v));
}

// A None record, meaning no user was found, becomes a null identity.
ent::IdentityPtr identity_of(py::object record) {
  if (record.is_none()) return nullptr;
  auto who = std::make_shared<PyIdentity>();
  who->org_id = field(record, "org_id");
  who->user_id = field(record, "user_id");
  who->username = field(record, "username");
  who->role = field(record, "role");
  // Keeping the dict lets set_role and set_state change and hand over the very object the store or
  // the session table returned.
  who->record = std::move(record);
  return who;
}

ent::Text text_or_none(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return utf8(py::str(v));
}

class RequestGate final : public ent::Gate {
 public:
  RequestGate(py::object store, py::object request)
      : store_(std::move(store)), request_(std::move(request)) {}

  // Reads the store's property on each call, so a bootstrap during the process's life takes effect
  // on the next request.
  bool bootstrapped() override { return vesk::bind::truth(store_.attr("_bootstrapped")); }
  bool exempt(const std::string& method, const std::string& path) override {
    // EXEMPT_ROUTES is fetched from the module for each request, so replacing the set changes
    // which routes are exempt straight away.
    return vesk::bind::truth(self_attr("EXEMPT_ROUTES").attr("__contains__")(py::make_tuple(str(method), str(path))));
  }
  ent::Text listed_role(const std::string& method, const std::string& path) override {
    return text_or_none(self_attr("ROUTE_PERMISSIONS").attr("get")(py::make_tuple(str(method), str(path))));
  }
  int rank(const std::string& role) override {
    py::object r = self_attr("ROLE_RANK").attr("get")(str(role));
    // A role absent from ROLE_RANK ranks -1, below every listed role (0 to 2).
    return r.is_none() ? -1 : r.cast<int>();
  }
  ent::Text api_key_header() override {
    // Starlette reads header bytes as Latin-1: encoded back, they are the bytes as sent.
    py::object v = request_.attr("headers").attr("get")("X-API-Key");
    if (v.is_none()) return std::nullopt;
    return std::string(py::bytes(v.attr("encode")("latin-1")));
  }
  ent::Text api_key_query() override {
    return text_or_none(request_.attr("query_params").attr("get")("api_key"));
  }
  ent::Text session_cookie() override {
    return text_or_none(request_.attr("cookies").attr("get")(ent::kSessionCookie));
  }
  ent::Text client_host() override {
    py::object client = request_.attr("client");
    // The client is None when the server gives no peer address, and then the host is nullopt.
    if (client.is_none()) return std::nullopt;
    return text_or_none(client.attr("host"));
  }
  ent::Text host_header() override { return header("host"); }
  ent::Text origin_header() override { return header("origin"); }
  ent::Text fetch_site() override { return header("sec-fetch-site"); }
  std::string scheme() override { return utf8(request_.attr("url").attr("scheme")); }
  ent::IdentityPtr authenticate_key(const std::string& key) override {
    // Calls through the Python attribute, so a replaced authenticate_key on the store object is
    // used; None becomes no identity.
    return identity_of(store_.attr("authenticate_key")(str(key)));
  }
  ent::IdentityPtr session(const std::string& token) override {
    // _get_session already drops expired records and returns None for them.
    return identity_of(self_attr("_get_session")(str(token)));
  }
  void end_session(const std::string& token) override {
    // The None default makes ending an unknown token a no-op.
    self_attr("_sessions").attr("pop")(str(token), py::none());
  }
  bool session_has_maker(const ent::Identity& who) override {
    // A plain dict, or a _SessionRecord whose _maker slot was never set, gives None. Otherwise the
    // weak reference is called, and it yields None once its store is gone.
    py::object ref = py::getattr(static_cast<const PyIdentity&>(who).record, "_maker", py::none());
    // The resolved store is kept for current_role(of_maker = true), so session_has_maker must run
    // before that call.
    maker_ = ref.is_none() ? py::object(py::none()) : ref();
    return !maker_.is_none();
  }
  ent::Text current_role(const ent::Identity& who, bool of_maker) override {
    py::object store = of_maker ? maker_ : store_;
    // A missing user_id is looked up as "".
    return text_or_none(store.attr("_user_role")(str(who.user_id.value_or(""))));
  }
  void set_role(ent::Identity& who, const std::string& role) override {
    // For a session, this dict is the one stored in `_sessions`, so the new role persists for the
    // token as well as appearing in request.state.user.
    static_cast<PyIdentity&>(who).record[py::str("role")] = str(role);
    who.role = role;
  }
  void audit(const std::string& action, const ent::Text& resource, const std::string& detail,
             const ent::Identity* who, const std::string& ip) override {
    py::dict kw;
    // Resource is sent only when present; otherwise log_audit's default of "" applies. Identity
    // fields the request lacks are sent as "".
    if (resource) kw["resource"] = str(*resource);
    kw["detail"] = str(detail);
    if (who) {
      kw["username"] = str(who->username.value_or(""));
      kw["user_id"] = str(who->user_id.value_or(""));
      kw["org_id"] = str(who->org_id.value_or(""));
    }
    kw["ip"] = str(ip);
    store_.attr("log_audit")(str(action), **kw);
  }
  void report_audit_failure(const std::string& what) override {
    // pybind11 appends the traceback to an error's text; the first line names the error.
    py::print("enterprise: audit write failed:", str(what.substr(0, what.find('\n'))),
              py::arg("file") = stdlib("sys").attr("stderr"));
  }
  void set_state(const ent::Identity& who) override {
    py::object record = static_cast<const PyIdentity&>(who).record;
    py::object state = request_.attr("state");
    // Route handlers read the user, org_id and store from request.state.
    state.attr("user") = record;
    state.attr("org_id") = record.attr("get")("org_id", "");
    state.attr("enterprise") = store_;
  }

 private:
  ent::Text header(const char* name) { return text_or_none(request_.attr("headers").attr("get")(name)); }
  py::object store_, request_;
  py::object maker_ = py::none();  // the session's own store, held while the request judges it
};

// The awaitables the middleware hands back (the framework awaits what it returns), and the class
// of the session records.
const char* const kAwaitables = R"py(
class _SessionRecord(dict):
    """A login session: the identity and its "expires". Beside its keys it may name, by a weak
    reference, the store whose sign-in made it, which answers for the session in every store."""
    __slots__ = ("_maker",)

async def _answer(response):
    return response

async def _forward(request, call_next, done):
    response = await call_next(request)
    return response if done is None else done(response)
)py";

// Awaitables are returned because the framework awaits the result: every path ends in _answer or
// _forward.
py::object middleware_call(py::object store, py::object request, py::object call_next) {
  std::string method = utf8(request.attr("method"));
  std::string path = utf8(request.attr("url").attr("path"));
  // Held by shared_ptr because the done callback captures both and runs after this function has
  // returned, once the downstream response exists.
  auto gate = std::make_shared<RequestGate>(store, request);
  auto admission = std::make_shared<ent::Admission>(ent::admit(*gate, method, path));
  switch (admission->kind) {
    case ent::Admission::Kind::kPass:
      // A passing request is forwarded with no callback, so its response is returned as it is.
      return self_attr("_forward")(request, call_next, py::none());
    case ent::Admission::Kind::kRefuse: {
      py::dict body;
      body["error"] = str(admission->refusal.error);
      // A refusal answers with a JSON body {"error": …} and the admission's status, without
      // calling the route.
      py::object response = stdlib("starlette.responses").attr("JSONResponse")(
          body, py::arg("status_code") = admission->refusal.status);
      return self_attr("_answer")(response);
    }
    case ent::Admission::Kind::kAdmit:
      break;
  }
  // After the route answers, its status code goes to ent::handled, and the response is returned
  // unchanged.
  py::cpp_function done([gate, admission](py::object response) {
    ent::handled(*gate, *admission, response.attr("status_code").cast<int>());
    return response;
  });
  return self_attr("_forward")(request, call_next, done);
}

void define_sessions(py::module_& m) {
  // Maps each token str to its session record.
  m.attr("_sessions") = py::dict();
  m.attr("_SESSION_TTL") = ent::kSessionTtl;
  m.def(
      "_create_session",
      [](py::object user_info) {
        // str is excluded because PyMapping_Check accepts it.
        if (!PyMapping_Check(user_info.ptr()) || PyUnicode_Check(user_info.ptr()))
          throw py::type_error("user_info must be a mapping, not " +
                               std::string(Py_TYPE(user_info.ptr())->tp_name));
        // A record of its own: py::dict(a_dict) would be the caller's dict itself.
        py::object record = self_attr("_SessionRecord")();
        // With override set to 1, later keys overwrite earlier ones; "expires" is written
        // afterwards, so a caller's own "expires" is replaced.
        if (PyDict_Merge(record.ptr(), user_info.ptr(), 1) != 0) throw py::error_already_set();
        // Expiry is now plus the TTL in seconds: a wall clock of 1000.0 with a TTL of 3600 gives
        // 4600.0.
        record["expires"] = ent::wall_seconds() + self_attr("_SESSION_TTL").cast<double>();
        std::string token = ent::new_session_token();
        self_attr("_sessions")[str(token)] = record;
        return str(token);
      },
      py::arg("user_info"));
  // Runs with the GIL held throughout, so lookup and removal are one step for other threads.
  m.def(
      "_get_session",
      [](py::object token) -> py::object {
        py::object sessions = self_attr("_sessions");
        py::object record = sessions.attr("get")(token);
        if (record.is_none()) return py::none();
        // session_live compares the stored expiry with the current wall time; a record without
        // "expires" raises KeyError here.
        if (ent::session_live(record[py::str("expires")].cast<double>(), ent::wall_seconds()))
          return record;
        // An expired record is removed, so the next lookup of the token finds nothing.
        sessions.attr("pop")(token, py::none());
        return py::none();
      },
      py::arg("token"));
}

}  // namespace

void vesk::enterprise::bind::define_access(py::module_& m) {
  // Defines _SessionRecord, _answer and _forward in the module's namespace, where self_attr finds
  // them.
  py::exec(kAwaitables, m.attr("__dict__"));
  define_sessions(m);
  m.def(
      "enterprise_middleware",
      [](py::object enterprise) {
        // Each request calls middleware_call with the store captured here and with the request and
        // call_next that Starlette passes.
        return py::cpp_function([enterprise](py::object request, py::object call_next) {
          return middleware_call(enterprise, request, call_next);
        });
      },
      py::arg("enterprise"));
}
