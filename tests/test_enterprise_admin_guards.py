"""What one request may not cost the host, through the real stack (httpx against uvicorn on
127.0.0.1): a guessing rate bound by spreading guesses over addresses."""

import time
from concurrent.futures import ThreadPoolExecutor

import httpx

from enterprise_support import booted, no_admin_password, store  # noqa: F401
from test_enterprise_admin import admin, server  # noqa: F401


# ---- guesses on one name ----

def test_guesses_on_one_name_sent_at_once_from_many_addresses_wait_their_turns(admin):
    """Five typing mistakes are free. Three wrong passwords then sent at once, each from an address
    of its own, are judged one after another: the last answer comes no sooner than their delays
    added up (1 + 2 + 4 s) after the last free attempt was sent."""
    def attempt(address):
        with httpx.Client(transport=httpx.HTTPTransport(local_address=address), base_url=admin.server.url,
                          timeout=60) as client:
            return client.post("/admin/login", json={"username": "admin", "password": "wrong"}).status_code

    for i in range(4):
        assert attempt(f"127.0.0.{10 + i}") == 401
    sent = time.monotonic()
    assert attempt("127.0.0.14") == 401
    with ThreadPoolExecutor(3) as pool:
        assert list(pool.map(attempt, ["127.0.0.20", "127.0.0.21", "127.0.0.22"])) == [401] * 3
    assert time.monotonic() - sent >= 1 + 2 + 4
    addresses = {e["ip"] for e in admin.store.query_audit(action="POST /admin/login", limit=50)}
    assert len(addresses) == 8  # eight clients, as the server saw them
