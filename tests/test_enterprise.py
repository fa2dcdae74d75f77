"""The enterprise store: schema, hashing helpers, bootstrap, authentication, users, keys,
organisations, the audit log and its trim, statistics, and many threads at once."""

import hashlib
import re
import sqlite3
import threading

import pytest

from vesk_retrieval import enterprise
from enterprise_support import PASSWORD, booted, no_admin_password, peek, store  # noqa: F401

SCHEMA = {
    "organizations": [("org_id", "TEXT", 0, None, 1), ("name", "TEXT", 1, None, 0),
                      ("created_at", "TEXT", 1, None, 0)],
    "users": [("user_id", "TEXT", 0, None, 1), ("org_id", "TEXT", 1, None, 0),
              ("username", "TEXT", 1, None, 0), ("password_hash", "TEXT", 1, None, 0),
              ("salt", "TEXT", 1, None, 0), ("role", "TEXT", 1, "'viewer'", 0),
              ("created_at", "TEXT", 1, None, 0), ("last_login", "TEXT", 0, None, 0)],
    "api_keys": [("key_hash", "TEXT", 0, None, 1), ("key_prefix", "TEXT", 1, None, 0),
                 ("org_id", "TEXT", 1, None, 0), ("user_id", "TEXT", 1, None, 0),
                 ("name", "TEXT", 1, None, 0), ("permissions", "TEXT", 0, None, 0),
                 ("created_at", "TEXT", 1, None, 0), ("last_used", "TEXT", 0, None, 0),
                 ("revoked", "INTEGER", 0, "0", 0)],
    "audit_log": [("id", "INTEGER", 0, None, 1), ("timestamp", "TEXT", 1, None, 0),
                  ("org_id", "TEXT", 0, None, 0), ("user_id", "TEXT", 0, None, 0),
                  ("username", "TEXT", 0, None, 0), ("action", "TEXT", 1, None, 0),
                  ("resource", "TEXT", 0, None, 0), ("detail", "TEXT", 0, None, 0),
                  ("ip", "TEXT", 0, None, 0)],
}
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


# ---- schema and constants ----

def test_schema_matches_the_tables_as_written(store, tmp_path):
    for table, columns in SCHEMA.items():
        got = [tuple(r[1:]) for r in peek(tmp_path, f"PRAGMA table_info({table})")]
        assert got == columns, table
    fks = {t: sorted((r[3], r[2], r[4]) for r in peek(tmp_path, f"PRAGMA foreign_key_list({t})"))
           for t in ("users", "api_keys")}
    assert fks == {"users": [("org_id", "organizations", "org_id")],
                   "api_keys": [("org_id", "organizations", "org_id"), ("user_id", "users", "user_id")]}
    indexes = peek(tmp_path, "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")
    assert sorted(indexes) == [("idx_api_keys_prefix", "api_keys"), ("idx_audit_action", "audit_log"),
                               ("idx_audit_ts", "audit_log")]
    assert peek(tmp_path, "PRAGMA journal_mode") == [("wal",)]
    assert "AUTOINCREMENT" in peek(tmp_path, "SELECT sql FROM sqlite_master WHERE name='audit_log'")[0][0]


def test_module_tables():
    assert enterprise.ROLES == ("viewer", "editor", "admin")
    assert enterprise.ROLE_RANK == {"viewer": 0, "editor": 1, "admin": 2}
    assert enterprise.AUDIT_MAX_ENTRIES == 100000
    assert enterprise._SESSION_TTL == 28800
    assert list(enterprise.ROUTE_PERMISSIONS.items()) == [
        (("GET", "/"), ""), (("GET", "/health"), ""), (("GET", "/formats"), ""),
        (("GET", "/search"), "viewer"), (("POST", "/query"), "viewer"), (("GET", "/sources"), "viewer"),
        (("GET", "/stats"), "viewer"), (("GET", "/browse"), "viewer"), (("GET", "/cmd-history"), "viewer"),
        (("POST", "/ingest"), "editor"), (("POST", "/config"), "editor"), (("POST", "/exec"), "editor"),
        (("DELETE", "/sources"), "admin")]
    assert enterprise.EXEMPT_ROUTES == {("GET", "/"), ("GET", "/health"), ("GET", "/formats"),
                                        ("GET", "/models"), ("POST", "/admin/login")}


def test_reopening_keeps_rows_and_recomputes_the_flag(booted, tmp_path):
    store, _ = booted
    again = enterprise.EnterpriseDB(str(tmp_path))
    assert again._bootstrapped and again._data_dir == str(tmp_path)
    assert peek(tmp_path, "SELECT COUNT(*) FROM users") == [(1,)]


def test_missing_directory_is_the_open_error(tmp_path):
    with pytest.raises(sqlite3.OperationalError):
        enterprise.EnterpriseDB(tmp_path / "absent")
    assert not (tmp_path / "absent").exists()


# ---- hashing helpers: test vectors ----

def test_api_key_digest_is_sha256():
    assert enterprise._hash_api_key("abc") == \
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    assert enterprise._hash_api_key("é") == hashlib.sha256("é".encode()).hexdigest()


@pytest.mark.parametrize("password,salt", [("password", b"salt"), ("pässwörd", bytes(32)), ("", b"\xff" * 32)],
                         ids=["ascii", "utf8", "empty"])
def test_password_hash_is_pbkdf2_sha256(password, salt):
    expected = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 260000, 32).hex()
    assert enterprise._hash_password(password, salt) == (expected, salt.hex())


def test_verify_password_accepts_only_the_same_password():
    h, s = enterprise._hash_password("secret")
    assert len(h) == len(s) == 64
    assert enterprise._verify_password("secret", h, s)
    assert not enterprise._verify_password("Secret", h, s)
    assert enterprise._hash_password("secret")[1] != s


# Salt texts as bytes.fromhex takes or refuses them: either case, blanks between pairs, and the
# position of the first character it cannot read (non-ASCII text at its first such character).
SALTS = ["00" * 32, "AbCd", "ab cd", " ab\t\n", "", "zz", "abc", "a b", "ab c", "ab\x00", "g\u00e9",
         "\u0661\u0662", "ab\udce9"]


@pytest.mark.parametrize("salt", SALTS, ids=[ascii(s) for s in SALTS])
def test_verify_password_reads_the_salt_as_fromhex_does(salt):
    try:
        raw = bytes.fromhex(salt)
    except ValueError as expected:
        with pytest.raises(ValueError) as err:
            enterprise._verify_password("pw", "0" * 64, salt)
        assert str(err.value) == str(expected)
        return
    digest = hashlib.pbkdf2_hmac("sha256", b"pw", raw, 260000, 32).hex()
    assert enterprise._verify_password("pw", digest, salt) is True
    assert enterprise._verify_password("pW", digest, salt) is False


def test_a_damaged_salt_on_file_fails_the_sign_in_loudly(booted, tmp_path):
    """Not a wrong password: the row cannot be checked at all, and nothing is written."""
    store, _ = booted
    con = sqlite3.connect(tmp_path / "enterprise.db")
    con.execute("UPDATE users SET salt = 'not hex'")
    con.commit()
    con.close()
    with pytest.raises(ValueError, match=r"^non-hexadecimal number found in fromhex\(\) arg at position 0$"):
        store.authenticate_password("admin", PASSWORD)
    assert peek(tmp_path, "SELECT last_login FROM users") == [(None,)]


# ---- bootstrap ----

def test_bootstrap_creates_the_first_administrator(store, tmp_path):
    assert not store._bootstrapped
    r = store.bootstrap(PASSWORD)
    assert list(r) == ["org_id", "user_id", "username", "api_key", "key_prefix"]
    assert r["org_id"] == "default" and r["username"] == "admin"
    assert re.fullmatch(r"user_[0-9a-f]{16}", r["user_id"])
    key = r["api_key"]
    assert len(key) == 53 and key[:10] == "vesk_defa_" and r["key_prefix"] == key[:16]
    assert store._bootstrapped
    for table in ("organizations", "users", "api_keys"):
        assert peek(tmp_path, f"SELECT COUNT(*) FROM {table}") == [(1,)]
    assert peek(tmp_path, "SELECT name, permissions, last_used, revoked FROM api_keys") == \
        [("bootstrap", None, None, 0)]
    assert peek(tmp_path, "SELECT name FROM organizations") == [("Default Organization",)]
    assert store.bootstrap(PASSWORD) == {"already_bootstrapped": True}
    assert peek(tmp_path, "SELECT COUNT(*) FROM users") == [(1,)]
    assert store.authenticate_key(key) == {"org_id": "default", "user_id": r["user_id"],
                                           "username": "admin", "role": "admin"}
    assert TIMESTAMP.match(peek(tmp_path, "SELECT last_used FROM api_keys")[0][0])


def test_bootstrap_keeps_an_existing_default_org(store, tmp_path):
    store.create_org("default", "Ours")
    before = peek(tmp_path, "SELECT * FROM organizations")
    store.bootstrap(PASSWORD)
    assert peek(tmp_path, "SELECT * FROM organizations") == before


ENV_NOT_GIVEN = "^No password given: the bootstrap needs the one set in VESK_ADMIN_PASSWORD$"


@pytest.mark.parametrize("env,given,client,error", [
    (None, None, None, "No administrator password"),
    (None, "", None, "No administrator password"),
    ("from-env", None, None, ENV_NOT_GIVEN),
    ("from-env", "", "127.0.0.1", ENV_NOT_GIVEN),
    ("from-env", "guess", "127.0.0.1", "does not match"),
    (None, "pw", "203.0.113.9", "only from this machine"),
], ids=["nothing", "empty", "env-empty-request", "env-empty-string", "env-mismatch", "remote-no-env"])
def test_bootstrap_refusals_write_nothing(store, tmp_path, monkeypatch, env, given, client, error):
    if env:
        monkeypatch.setenv("VESK_ADMIN_PASSWORD", env)
    with pytest.raises(ValueError, match=error):
        store.bootstrap(given, client=client)
    assert not store._bootstrapped
    assert peek(tmp_path, "SELECT COUNT(*) FROM users") == [(0,)]


@pytest.mark.parametrize("env,client", [("from-env", "203.0.113.9"), (None, "127.0.0.1"), (None, "::1"),
                                        (None, None)], ids=["env-remote", "loopback4", "loopback6", "in-process"])
def test_bootstrap_accepted(store, monkeypatch, env, client):
    if env:
        monkeypatch.setenv("VESK_ADMIN_PASSWORD", env)
    password = env or PASSWORD
    r = store.bootstrap(password, client=client)
    assert store.authenticate_password("admin", password)["user_id"] == r["user_id"]


def test_bootstrap_failure_rolls_back(store, tmp_path):
    # The key's insert fails after the organisation and the user went in: none of them stays.
    con = sqlite3.connect(tmp_path / "enterprise.db")
    con.execute("CREATE TRIGGER no_keys BEFORE INSERT ON api_keys BEGIN SELECT RAISE(ABORT, 'no'); END")
    con.commit()
    con.close()
    with pytest.raises(sqlite3.IntegrityError):
        store.bootstrap(PASSWORD)
    assert not store._bootstrapped
    assert peek(tmp_path, "SELECT (SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM organizations)") == [(0, 0)]


def test_bootstrap_rechecks_users_made_since_opening(store):
    store.create_org("default", "Default")
    store.create_user("someone", "pw")
    assert not store._bootstrapped
    assert store.bootstrap(PASSWORD) == {"already_bootstrapped": True}
    assert store._bootstrapped


def test_concurrent_bootstraps_make_one_administrator(store, tmp_path):
    results = []
    threads = [threading.Thread(target=lambda: results.append(store.bootstrap(PASSWORD))) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum("api_key" in r for r in results) == 1
    assert peek(tmp_path, "SELECT COUNT(*) FROM users") == [(1,)]


# ---- authentication ----

def test_password_authentication(booted, tmp_path):
    store, r = booted
    assert peek(tmp_path, "SELECT last_login FROM users") == [(None,)]
    info = store.authenticate_password("admin", PASSWORD)
    assert list(info.items()) == [("user_id", r["user_id"]), ("org_id", "default"),
                                  ("username", "admin"), ("role", "admin")]
    assert TIMESTAMP.match(peek(tmp_path, "SELECT last_login FROM users")[0][0])


@pytest.mark.parametrize("username,password", [("Admin", PASSWORD), ("admin", "wrong"), ("nobody", PASSWORD),
                                               ("", PASSWORD), ("admin", "")],
                         ids=["case", "wrong-password", "unknown", "empty-name", "empty-password"])
def test_password_authentication_refusals(booted, tmp_path, username, password):
    store, _ = booted
    assert store.authenticate_password(username, password) is None
    assert peek(tmp_path, "SELECT last_login FROM users") == [(None,)]


def test_key_authentication_refusals(booted, tmp_path):
    store, r = booted
    u = store.create_user("viv", "pw")
    k = store.create_api_key(u["user_id"], "k")
    assert store.revoke_api_key(k["prefix"])
    assert store.authenticate_key(k["api_key"]) is None
    assert store.authenticate_key("vesk_defa_nothing") is None
    assert peek(tmp_path, "SELECT last_used FROM api_keys WHERE name='k'") == [(None,)]


# ---- users, keys, organisations ----

def test_users(booted, tmp_path):
    store, r = booted
    u = store.create_user("ed", "pw", "editor")
    assert list(u) == ["user_id", "username", "role", "org_id"]
    assert u["role"] == "editor" and u["org_id"] == "default"
    plain = store.create_user("vi", "pw")
    assert plain["role"] == "viewer"
    rows = {x["username"]: x for x in store.list_users("")}
    assert list(rows["ed"]) == ["user_id", "org_id", "username", "role", "created_at", "last_login"]
    assert rows["ed"]["last_login"] is None and TIMESTAMP.match(rows["ed"]["created_at"])
    assert set(rows) == {"admin", "ed", "vi"}
    store.create_org("other", "Other")
    store.create_user("ot", "pw", org_id="other")
    assert [x["username"] for x in store.list_users("other")] == ["ot"]
    assert store.update_user_role(u["user_id"], "editor") is True
    assert store.update_user_role("user_none", "admin") is False
    assert store.delete_user("user_none") is False


def test_an_empty_username_is_a_name_like_any_other(booted, tmp_path):
    """Only the password must not be empty: the name "" is stored, taken once, and signs in."""
    store, _ = booted
    u = store.create_user("", "pw-of-nobody")
    assert u == {"user_id": u["user_id"], "username": "", "role": "viewer", "org_id": "default"}
    assert "" in [x["username"] for x in store.list_users()]
    with pytest.raises(ValueError, match="^Username '' already exists$"):
        store.create_user("", "other")
    assert store.authenticate_password("", "wrong") is None
    assert store.authenticate_password("", "pw-of-nobody") == {"user_id": u["user_id"], "org_id": "default",
                                                               "username": "", "role": "viewer"}
    assert peek(tmp_path, "SELECT last_login IS NOT NULL FROM users WHERE username = ''") == [(1,)]


MESSAGES = [
    ("create-user-role", lambda s, u: s.create_user("x", "pw", "owner"),
     "Invalid role: owner. Must be one of ('viewer', 'editor', 'admin')"),
    ("create-user-role-case", lambda s, u: s.create_user("x", "pw", "Admin"),
     "Invalid role: Admin. Must be one of ('viewer', 'editor', 'admin')"),
    ("update-role", lambda s, u: s.update_user_role(u, "root"), "Invalid role: root"),
    ("username-taken", lambda s, u: s.create_user("admin", "pw"), "Username 'admin' already exists"),
    ("org-taken", lambda s, u: s.create_org("default", "Again"), "Organization 'default' already exists"),
    ("empty-password", lambda s, u: s.create_user("x", ""), "Password must not be empty"),
    ("create-user-role-none", lambda s, u: s.create_user("x", "pw", None),
     "Invalid role: None. Must be one of ('viewer', 'editor', 'admin')"),
    ("update-role-number", lambda s, u: s.update_user_role(u, 5), "Invalid role: 5"),
    ("update-role-surrogate", lambda s, u: s.update_user_role(u, "r\udce9"), "Invalid role: r\ufffd"),
]


@pytest.mark.parametrize("call,message", [m[1:] for m in MESSAGES], ids=[m[0] for m in MESSAGES])
def test_messages(booted, tmp_path, call, message):
    store, r = booted
    before = peek(tmp_path, "SELECT * FROM users") + peek(tmp_path, "SELECT * FROM organizations")
    with pytest.raises(ValueError) as err:
        call(store, r["user_id"])
    assert str(err.value) == message
    assert peek(tmp_path, "SELECT * FROM users") + peek(tmp_path, "SELECT * FROM organizations") == before


BAD = "sur\udce9user"  # a lone surrogate: JSON can carry it, UTF-8 cannot
UNSTORABLE = [
    ("username", lambda s, u: s.create_user(BAD, "pw")),
    ("user-org", lambda s, u: s.create_user("x", "pw", "viewer", BAD)),
    ("org-id", lambda s, u: s.create_org(BAD, "n")),
    ("org-name", lambda s, u: s.create_org("o", BAD)),
    ("key-name", lambda s, u: s.create_api_key(u, BAD)),
    ("key-org", lambda s, u: s.create_api_key(u, "k", BAD)),
    ("key-user", lambda s, u: s.create_api_key(BAD, "k")),
]


def listings(store):
    """Every listing, each as the host would send it: JSON text in UTF-8."""
    import json
    return [json.dumps(x, ensure_ascii=False).encode("utf-8") for x in (
        store.list_users(), store.list_orgs(), store.list_api_keys(), store.query_audit(limit=1000))]


@pytest.mark.parametrize("call", [c[1] for c in UNSTORABLE], ids=[c[0] for c in UNSTORABLE])
def test_text_that_cannot_be_stored_is_refused_before_any_write(booted, tmp_path, call):
    store, r = booted
    before = listings(store)
    with pytest.raises(ValueError, match="cannot be stored: it is not valid UTF-8 text"):
        call(store, r["user_id"])
    assert listings(store) == before


def test_audit_text_that_cannot_be_stored_is_kept_replaced(store):
    store.log_audit("GET /x", detail=BAD, username=BAD)
    (row,) = store.query_audit()
    assert (row["detail"], row["username"]) == ("sur\ufffduser", "sur\ufffduser")


@pytest.mark.parametrize("call,message", [
    (lambda s, u: s.create_user("x", "pw", "viewer", "nowhere"), "Organization 'nowhere' does not exist"),
    (lambda s, u: s.create_api_key("user_0000000000000000", "k"), "User 'user_0000000000000000' does not exist"),
    (lambda s, u: s.create_api_key(u, "k", "nowhere"), "Organization 'nowhere' does not exist"),
], ids=["user-org", "key-user", "key-org"])
def test_unknown_references_are_value_and_integrity_errors(booted, tmp_path, call, message):
    """The routes answer a ValueError with 400; callers of the store that expected the reference's
    integrity error still get one."""
    store, r = booted
    before = listings(store)
    with pytest.raises(ValueError, match=f"^{message}$") as err:
        call(store, r["user_id"])
    assert isinstance(err.value, sqlite3.IntegrityError)
    assert listings(store) == before


@pytest.mark.parametrize("org", ["東京", "a/b/c"], ids=["several-bytes-per-character", "slashes"])
def test_key_for_an_organisation_whose_id_is_no_url_text(booted, org):
    """A key for such an organisation lists under it afterwards and is revoked by its prefix."""
    store, r = booted
    store.create_org(org, "Tokyo")
    k = store.create_api_key(r["user_id"], "k", org)
    assert k["prefix"] == k["api_key"][:16]
    assert [x["prefix"] for x in store.list_api_keys(org)] == [k["prefix"]]
    assert store.revoke_api_key(k["prefix"]) is True
    listings(store)


def test_create_session_keeps_the_callers_mapping():
    user = {"user_id": "u", "org_id": "o", "username": "n", "role": "viewer"}
    token = enterprise._create_session(user)
    assert user == {"user_id": "u", "org_id": "o", "username": "n", "role": "viewer"}
    record = enterprise._sessions[token]
    assert record is not user and list(record) == ["user_id", "org_id", "username", "role", "expires"]


def test_deleting_a_user_with_keys_removes_the_keys(booted, tmp_path):
    store, r = booted
    u = store.create_user("gone", "pw", "editor")
    keys = [store.create_api_key(u["user_id"], f"k{i}") for i in range(2)]
    store.revoke_api_key(keys[0]["prefix"])
    assert store.delete_user(u["user_id"]) is True
    assert all(store.authenticate_key(k["api_key"]) is None for k in keys)
    assert [k["name"] for k in store.list_api_keys()] == ["bootstrap"]
    assert peek(tmp_path, "SELECT COUNT(*) FROM api_keys WHERE user_id=?", (u["user_id"],)) == [(0,)]
    assert store.get_enterprise_stats()["users"] == 1


@pytest.mark.parametrize("org,length,org_part", [
    ("ab", 51, "ab"), ("default", 53, "defa"), ("a_b_c", 53, "a_b_"),
    # A key goes in a header and its prefix in a path: the organisation part is ASCII of the
    # token's alphabet, one place per character.
    ("東京", 51, "--"), ("a/b/c", 53, "a-b-"), ("Zürich", 53, "Z-ri"), ("é %?", 53, "----"),
], ids=["short", "long", "underscores", "several-bytes-per-character", "slashes", "latin-1", "url-signs"])
def test_key_shapes(booted, org, length, org_part):
    store, r = booted
    if org != "default":
        store.create_org(org, org)
    k = store.create_api_key(r["user_id"], "n", org_id=org)
    key = k["api_key"]
    assert list(k) == ["api_key", "prefix", "name"]
    assert len(key) == length and key.startswith("vesk_" + org_part + "_")
    token = key[len("vesk_" + org_part + "_"):]
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", token)
    assert k["prefix"] == key[:16]
    assert store.authenticate_key(key)["org_id"] == org


def test_api_keys_listing_and_permissions(booted, tmp_path):
    store, r = booted
    a = store.create_api_key(r["user_id"], "none", permissions=[])
    b = store.create_api_key(r["user_id"], "two", permissions=["read", "wr\u00eete"])
    assert a["api_key"] != b["api_key"]
    perms = dict(peek(tmp_path, "SELECT name, permissions FROM api_keys"))
    assert perms == {"bootstrap": None, "none": None, "two": '["read", "wr\\u00eete"]'}
    listed = store.list_api_keys()
    assert list(listed[0]) == ["prefix", "org_id", "user_id", "name", "created_at", "last_used", "revoked", "username"]
    assert {k["prefix"] for k in listed} == {r["key_prefix"], a["prefix"], b["prefix"]}
    assert all(a["api_key"] not in str(k) for k in listed)
    assert store.revoke_api_key(a["prefix"][:-1]) is False
    assert store.revoke_api_key(a["prefix"]) is True and store.revoke_api_key(a["prefix"]) is True
    assert [k["revoked"] for k in store.list_api_keys() if k["name"] == "none"] == [True]
    with pytest.raises(sqlite3.IntegrityError):
        store.create_api_key("user_none", "x")


def test_orgs(store):
    o = store.create_org("acme", "Acme")
    assert list(o) == ["org_id", "name", "created_at"] and TIMESTAMP.match(o["created_at"])
    assert store.list_orgs() == [o]


# ---- audit log ----

def test_audit_defaults_filters_and_paging(store):
    store.log_audit("only")
    assert store.query_audit() [0] == {"timestamp": store.query_audit()[0]["timestamp"], "org_id": "",
                                       "user_id": "", "username": "", "action": "only", "resource": "",
                                       "detail": "", "ip": ""}
    for i in range(4):
        store.log_audit("act" if i % 2 else "other", username=f"u{i % 2}", detail=str(i))
    store.log_audit("act", resource=None)
    assert store.query_audit()[0]["resource"] is None
    assert [e["detail"] for e in store.query_audit("act", "u1")] == ["3", "1"]
    assert store.query_audit("") == store.query_audit(None)
    assert store.query_audit(limit=0) == []
    assert [e["detail"] for e in store.query_audit(limit=2, offset=1)] == ["3", "2"]
    assert store.get_enterprise_stats() == {"users": 0, "active_api_keys": 0, "organizations": 0,
                                            "audit_entries": 6}


def test_trim_keeps_the_newest_rows(store, tmp_path, monkeypatch):
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", 3)
    for i in range(5):
        store.log_audit("a", detail=str(i))
    assert [e["detail"] for e in store.query_audit()] == ["4", "3", "2"]
    assert peek(tmp_path, "SELECT MIN(id), COUNT(*) FROM audit_log") == [(3, 3)]


@pytest.mark.parametrize("anonymous_cap", [4, 1000], ids=["own-bound", "held-to-a-tenth"])
def test_anonymous_refusals_cannot_push_out_other_rows(store, tmp_path, monkeypatch, anonymous_cap):
    """A flood of refusals without a credential (unauthorized requests, failed sign-ins) keeps at
    most AUDIT_MAX_ANONYMOUS rows of its own, and never more than a tenth of the log; the
    administrators' rows stay."""
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", 40)
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ANONYMOUS", anonymous_cap)
    for i in range(40):
        store.log_audit("DELETE /admin/users/x", resource="/admin/users/x", detail="status=200", user_id="u1",
                        username="admin", org_id="default", ip="10.0.0.1")
    for i in range(300):
        store.log_audit("GET /search", detail="unauthorized" if i % 3 else "sign-in failed", ip="203.0.113.9",
                        username="guess" if i % 3 == 0 else "")
    kept = peek(tmp_path, "SELECT user_id, COUNT(*) FROM audit_log GROUP BY user_id ORDER BY user_id")
    assert kept == [("", 4), ("u1", 36)]
    # A plain row without a user (no refusal) is trimmed with the rest, as always.
    store.log_audit("note")
    assert store.get_enterprise_stats()["audit_entries"] == 40


def test_trim_past_the_real_cap(store, tmp_path):
    con = sqlite3.connect(tmp_path / "enterprise.db")
    con.executemany("INSERT INTO audit_log (timestamp, action) VALUES ('t', ?)", ((str(i),) for i in range(100000)))
    con.commit()
    con.close()
    store.log_audit("newest")
    store.log_audit("newest2")
    assert store.get_enterprise_stats()["audit_entries"] == 100000
    assert peek(tmp_path, "SELECT MIN(id), MAX(id) FROM audit_log") == [(3, 100002)]


# ---- many threads ----

def test_threads_authenticate_log_and_create_keys(booted, tmp_path):
    store, r = booted
    errors = []

    def work(i):
        try:
            for j in range(15):
                assert store.authenticate_key(r["api_key"])["role"] == "admin"
                store.log_audit("t", detail=f"{i}-{j}")
                k = store.create_api_key(r["user_id"], f"k{i}-{j}")
                assert store.authenticate_key(k["api_key"])["user_id"] == r["user_id"]
            assert store.authenticate_password("admin", PASSWORD)
        except Exception as e:  # noqa: BLE001 - collected for the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    stats = store.get_enterprise_stats()
    assert stats["audit_entries"] == 120 and stats["active_api_keys"] == 121
    assert peek(tmp_path, "PRAGMA integrity_check") == [("ok",)]
