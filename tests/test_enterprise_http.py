"""The request middleware on a minimal Starlette app, through the real ASGI stack: httpx against
uvicorn on 127.0.0.1. One catch-all route echoes what the middleware put in the request state."""

import socket
import threading
import time

import httpx
import pytest
import uvicorn
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.base import BaseHTTPMiddleware
from starlette.responses import JSONResponse
from starlette.routing import Route

from vesk_retrieval import enterprise
from enterprise_support import CROSS_SITE, PASSWORD, booted, no_admin_password, store  # noqa: F401

ALL_METHODS = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"]
NOT_LOCAL = "Without VESK_ADMIN_PASSWORD the bootstrap is accepted only from this machine"


async def echo(request):
    user = getattr(request.state, "user", None)
    return JSONResponse({"path": request.url.path, "user": user,
                         "org_id": getattr(request.state, "org_id", None),
                         "has_store": hasattr(request.state, "enterprise")},
                        status_code=int(request.query_params.get("status", 200)))


class Server:
    """uvicorn on a socket of 127.0.0.1 serving whichever app a test installs."""

    def __init__(self):
        self.app = None
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

        async def dispatch(scope, receive, send):
            await self.app(scope, receive, send)

        self.server = uvicorn.Server(uvicorn.Config(dispatch, log_level="warning", lifespan="off"))
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.sock]}, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 30  # hang guard only
        while not self.server.started and time.monotonic() < deadline:
            time.sleep(0.01)

    def close(self):
        self.server.should_exit = True
        self.thread.join(30)


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.close()


@pytest.fixture
def site(server, booted):
    """The booted store behind the middleware; an httpx client and the users of three roles."""
    store, boot = booted
    server.app = Starlette(routes=[Route("/{path:path}", echo, methods=ALL_METHODS)],
                           middleware=[Middleware(BaseHTTPMiddleware, dispatch=enterprise.enterprise_middleware(store))])
    keys = {"admin": boot["api_key"]}
    users = {"admin": boot["user_id"]}
    for role in ("viewer", "editor"):
        u = store.create_user(role + "_user", "pw", role)
        users[role] = u["user_id"]
        keys[role] = store.create_api_key(u["user_id"], role)["api_key"]
    with httpx.Client(base_url=f"http://127.0.0.1:{server.port}", timeout=30) as client:
        yield Site(store, client, keys, users)


class Site:
    def __init__(self, store, client, keys, users):
        self.store, self.client, self.keys, self.users = store, client, keys, users

    def call(self, method, path, role=None, **kw):
        headers = kw.pop("headers", {})
        if "cookies" in kw:  # as a header: httpx keeps per-request cookies only on the client
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in kw.pop("cookies").items())
        if role:
            headers["X-API-Key"] = self.keys[role]
        return self.client.request(method, path, headers=headers, **kw)

    def audit(self):
        return [{k: e[k] for k in ("action", "resource", "detail", "username", "ip")} for e in self.store.query_audit()]

    def session(self, role):
        info = {"user_id": self.users[role], "org_id": "default", "username": role, "role": role}
        return enterprise._create_session(info)


# (method, path, caller role, status, role needed in the refusal) for requests that are judged
ROUTES = [
    ("GET", "/search", "viewer", 200, None),
    ("POST", "/query", "viewer", 200, None),
    ("POST", "/ingest", "viewer", 403, "editor"),
    ("POST", "/ingest", "editor", 200, None),
    ("DELETE", "/sources", "editor", 403, "admin"),
    ("DELETE", "/sources", "admin", 200, None),
    ("GET", "/unlisted", "viewer", 200, None),
    ("POST", "/unlisted", "viewer", 403, "editor"),
    ("PUT", "/anything", "viewer", 403, "editor"),
    ("DELETE", "/sources/x", "viewer", 403, "editor"),
    ("HEAD", "/search", "viewer", 200, None),
    ("HEAD", "/health", "viewer", 200, None),
    ("HEAD", "/", "viewer", 200, None),
    ("HEAD", "/admin/login", "editor", 403, "admin"),
    ("GET", "/administrator", "viewer", 403, "admin"),
    ("GET", "/admin", "editor", 403, "admin"),
    ("GET", "/admin/login", "viewer", 403, "admin"),
    ("GET", "/admin/bootstrap", "editor", 403, "admin"),
    ("GET", "/admin/users", "admin", 200, None),
    ("POST", "/admin/logout", "viewer", 200, None),
    ("GET", "/search/", "viewer", 200, None),
]


@pytest.mark.parametrize("method,path,role,status,needed", ROUTES,
                         ids=[f"{m}-{p}-{r}" for m, p, r, _, _ in ROUTES])
def test_roles_by_route(site, method, path, role, status, needed):
    r = site.call(method, path, role)
    assert r.status_code == status
    norm = path if path == "/" else path.rstrip("/")
    if needed:
        if method != "HEAD":
            assert r.json() == {"error": f"Requires '{needed}' role. You have '{role}'."}
        detail, resource = f"forbidden (need {needed}, have {role})", ""
    else:
        detail, resource = f"status={status}", norm
        if method != "HEAD":
            assert r.json()["path"] == path and r.json()["user"]["role"] == role
    assert site.audit() == [{"action": f"{method} {norm}", "resource": resource, "detail": detail,
                             "username": f"{role}_user" if role != "admin" else "admin", "ip": "127.0.0.1"}]


@pytest.mark.parametrize("method,path", [("GET", "/"), ("GET", "/health"), ("GET", "/health/"), ("GET", "/health//"),
                                         ("GET", "/formats"), ("GET", "/models"),
                                         ("POST", "/admin/login"), ("POST", "/admin/login/")])
def test_exempt_routes_pass_untouched(site, method, path):
    r = site.call(method, path)
    assert r.status_code == 200
    assert r.json()["user"] is None and r.json()["has_store"] is False
    assert site.audit() == []


@pytest.mark.parametrize("path", ["/", "/health", "/health/", "/formats", "/models"])
def test_head_on_an_exempt_get_route_needs_an_identity(site, path):
    """Exemptions name their method: HEAD is neither exempt nor listed, so it needs a viewer."""
    r = site.call("HEAD", path)
    assert r.status_code == 401
    norm = path if path == "/" else path.rstrip("/")
    assert site.audit() == [{"action": f"HEAD {norm}", "resource": "", "detail": "unauthorized",
                             "username": "", "ip": "127.0.0.1"}]


def test_no_identity_is_401_and_audited(site):
    r = site.call("GET", "/search", headers={"X-API-Key": "vesk_defa_wrong", "X-Forwarded-For": "203.0.113.7"})
    assert r.status_code == 401
    assert r.json() == {"error": "Authentication required. Provide X-API-Key header."}
    assert site.audit() == [{"action": "GET /search", "resource": "", "detail": "unauthorized",
                             "username": "", "ip": "203.0.113.7"}]


def test_slashes_only_path_is_judged_as_empty(site):
    url = httpx.URL(f"{site.client.base_url}".rstrip("/") + "//")  # a base URL would fold the slashes
    r = site.client.get(url, headers={"X-API-Key": site.keys["viewer"]})
    assert r.status_code == 200 and r.json()["path"] == "//"
    assert site.audit()[0]["action"] == "GET " and site.audit()[0]["resource"] == ""


def test_handler_status_is_audited(site):
    assert site.call("GET", "/search", "viewer", params={"status": 404}).status_code == 404
    assert site.audit()[0]["detail"] == "status=404"


def test_installed_with_fastapis_decorator(server, booted):
    from fastapi import FastAPI, Request
    store, boot = booted
    app = FastAPI()
    app.middleware("http")(enterprise.enterprise_middleware(store))

    @app.get("/search")
    def search(request: Request):
        return {"user": request.state.user["username"]}

    server.app = app
    with httpx.Client(base_url=f"http://127.0.0.1:{server.port}", timeout=30) as client:
        assert client.get("/search", headers={"X-API-Key": boot["api_key"]}).json() == {"user": "admin"}
        assert client.get("/search").status_code == 401


# ---- identity: header, query, cookie ----

def test_key_from_query_when_the_header_is_empty(site):
    r = site.call("GET", "/search", headers={"X-API-Key": ""}, params={"api_key": site.keys["editor"]})
    assert r.json()["user"] == {"org_id": "default", "user_id": site.users["editor"],
                                "username": "editor_user", "role": "editor"}
    assert r.json()["org_id"] == "default" and r.json()["has_store"] is True


def test_cookie_identity_carries_expires(site):
    token = site.session("viewer")
    r = site.call("GET", "/search", cookies={"vesk_session": token})
    assert r.status_code == 200
    assert list(r.json()["user"]) == ["user_id", "org_id", "username", "role", "expires"]


def test_key_wins_over_cookie_and_a_failed_key_falls_back(site):
    token = site.session("viewer")
    with_key = site.call("GET", "/search", "editor", cookies={"vesk_session": token})
    assert with_key.json()["user"]["role"] == "editor"
    site.store.revoke_api_key(site.keys["editor"][:16])
    fallback = site.call("GET", "/search", "editor", cookies={"vesk_session": token})
    assert fallback.json()["user"]["role"] == "viewer"


@pytest.mark.parametrize("name,headers,status", CROSS_SITE, ids=[c[0] for c in CROSS_SITE])
def test_the_middleware_refuses_a_sessions_write_from_another_site(site, name, headers, status):
    """The host here adds nothing but the middleware: its own state-changing routes are still
    closed to a foreign page that rides on the session cookie. Reads and key callers pass."""
    if headers == "own":
        headers = {"Origin": str(site.client.base_url).rstrip("/")}
    token = site.session("admin")
    for method in ("POST", "PUT", "PATCH", "DELETE"):
        r = site.call(method, "/sources", cookies={"vesk_session": token}, headers=dict(headers))
        assert r.status_code == status, method
        if status == 403:
            assert r.json() == {"error": "Cross-site request refused"}
            assert site.audit()[0] == {"action": f"{method} /sources", "resource": "", "username": "admin",
                                       "detail": "cross-site request refused", "ip": "127.0.0.1"}
        assert site.call(method, "/sources", "admin", headers=dict(headers)).status_code == 200
    assert site.call("GET", "/sources", cookies={"vesk_session": token}, headers=dict(headers)).status_code == 200


# (name, method, path, caller, headers, status, the text of "error"): every refusal the middleware
# answers itself. The caller: None, a role's key, "session" (the administrator's cookie) or
# "unbooted" (no caller, the store taken as not bootstrapped yet).
MIDDLEWARE_REFUSALS = [
    ("already-bootstrapped", "POST", "/admin/bootstrap", None, {}, 400, "Already bootstrapped"),
    ("bootstrap-under-a-foreign-name", "POST", "/admin/bootstrap", "unbooted", {"Host": "rebound.example"}, 403,
     NOT_LOCAL),
    ("no-credential", "GET", "/search", None, {}, 401, "Authentication required. Provide X-API-Key header."),
    ("unknown-key", "POST", "/query", None, {"X-API-Key": "vesk_defa_wrong"}, 401,
     "Authentication required. Provide X-API-Key header."),
    ("role-too-low", "POST", "/ingest", "viewer", {}, 403, "Requires 'editor' role. You have 'viewer'."),
    ("admin-route", "GET", "/admin/users", "editor", {}, 403, "Requires 'admin' role. You have 'editor'."),
    ("cross-site", "POST", "/ingest", "session", {"Origin": "http://evil.example"}, 403, "Cross-site request refused"),
]


@pytest.mark.parametrize("name,method,path,caller,headers,status,error", MIDDLEWARE_REFUSALS,
                         ids=[c[0] for c in MIDDLEWARE_REFUSALS])
def test_middleware_refusals_answer_with_error(site, name, method, path, caller, headers, status, error):
    headers = dict(headers)
    if caller == "session":
        headers["Cookie"] = f"vesk_session={site.session('admin')}"
    elif caller == "unbooted":
        site.store._bootstrapped = False
    r = site.call(method, path, caller if caller in site.keys else None, headers=headers)
    assert (r.status_code, r.headers["content-type"], r.json()) == (status, "application/json", {"error": error})


def test_expired_or_unknown_session_is_401(site):
    token = site.session("admin")
    enterprise._sessions[token]["expires"] = time.time() - 1
    assert site.call("GET", "/search", cookies={"vesk_session": token}).status_code == 401
    assert token not in enterprise._sessions
    assert site.call("GET", "/search", cookies={"vesk_session": "nope"}).status_code == 401


def test_session_follows_the_users_current_role(site):
    token = site.session("admin")
    site.store.create_user("second_admin", "pw", "admin")  # the store keeps an administrator
    site.store.update_user_role(site.users["admin"], "viewer")
    r = site.call("GET", "/admin/users", cookies={"vesk_session": token})
    assert r.status_code == 403 and r.json() == {"error": "Requires 'admin' role. You have 'viewer'."}
    assert site.call("GET", "/search", cookies={"vesk_session": token}).json()["user"]["role"] == "viewer"


def test_session_of_a_deleted_user_is_refused(site):
    """The record names no store (made directly, not by a sign-in): refused by this store, which
    lacks the user now, and left in the shared table, where it could be another store's."""
    token = site.session("editor")
    site.store.delete_user(site.users["editor"])
    assert site.call("GET", "/search", cookies={"vesk_session": token}).status_code == 401
    assert token in enterprise._sessions


def test_two_middlewares_share_the_session_table(tmp_path, server):
    other = enterprise.EnterpriseDB(tmp_path)
    other.bootstrap(PASSWORD)
    info = other.authenticate_password("admin", PASSWORD)
    token = enterprise._create_session(info)
    assert enterprise._get_session(token) is enterprise._sessions[token]
    assert enterprise._get_session(token)["expires"] > time.time() + 28000


# ---- the bootstrap gate ----

@pytest.fixture
def fresh(server, store):
    server.app = Starlette(routes=[Route("/{path:path}", echo, methods=ALL_METHODS)],
                           middleware=[Middleware(BaseHTTPMiddleware, dispatch=enterprise.enterprise_middleware(store))])
    with httpx.Client(base_url=f"http://127.0.0.1:{server.port}", timeout=30) as client:
        yield store, client


@pytest.mark.parametrize("path", ["/admin/bootstrap", "/admin/bootstrap/"])
def test_bootstrap_gate(fresh, path, monkeypatch):
    store, client = fresh
    assert client.post(path).status_code == 200  # reaches its handler from this machine
    remote = {"X-Forwarded-For": "203.0.113.9"}
    r = client.post(path, headers=remote)
    assert r.status_code == 403 and r.json() == {"error": NOT_LOCAL}
    monkeypatch.setenv("VESK_ADMIN_PASSWORD", "env-secret")
    assert client.post(path, headers=remote).status_code == 200
    store.bootstrap("env-secret")
    r = client.post(path)
    assert r.status_code == 400 and r.json() == {"error": "Already bootstrapped"}
    assert store.query_audit() == []


@pytest.mark.parametrize("host,allowed", [
    ("127.0.0.1:8000", True), ("localhost:8000", True), ("[::1]:8000", True), ("LOCALHOST", True),
    ("rebound.example:8000", False), ("127.0.0.1.rebound.example", False), ("localhost.rebound.example", False),
], ids=lambda v: str(v))
def test_bootstrap_from_this_machine_under_its_own_name(fresh, host, allowed):
    """A page of another site whose name was made to resolve to this machine reaches the gate from
    the local browser's address, but under its own name."""
    store, client = fresh
    r = client.post("/admin/bootstrap", headers={"Host": host})
    assert (r.status_code == 200) == allowed
    if not allowed:
        assert r.status_code == 403 and r.json() == {"error": NOT_LOCAL}


# ---- a failing audit write ----

def test_failing_audit_keeps_the_response(site, capfd):
    def broken(*args, **kwargs):
        raise RuntimeError("disk gone")
    site.store.log_audit = broken
    r = site.call("POST", "/ingest", "editor")
    assert r.status_code == 200 and r.json()["user"]["role"] == "editor"
    assert site.call("GET", "/search").status_code == 401
    assert "enterprise: audit write failed: RuntimeError: disk gone\n" in capfd.readouterr().err
