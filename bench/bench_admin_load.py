"""Load on the enterprise access layer, on uvicorn at 127.0.0.1 in a process of its own.

1. Admitted requests: concurrent clients for a fixed time against a key-authenticated admin route
   (GET /admin/stats) behind the middleware; the peer is the same route without the middleware,
   measured in the same run. Checks: no request failed, one audit row per answered request.
2. Anonymous flood: the audit log is first filled to its cap (AUDIT_MAX_ENTRIES, lowered for the
   run) with an administrator's rows, then the clients send requests without a credential while one
   administrator's client works beside them. Reported: refusals per second, the p99 of the
   administrator's requests, and the administrator's rows left in the log against the cap.
3. Sign-in guessing: the clients send wrong passwords for one user name; reported: sign-ins
   answered per second and how many of them were refused as too many.

    .venv/bin/python bench/bench_admin_load.py [--clients 50] [--seconds 30] [--audit-cap 1000] [--dir /dev/shm]

Every admitted or refused request commits to the audit log, so on a disk shared with other work
the figures follow its flush times; --dir on a memory file system measures the code instead.
"""

from __future__ import annotations

import argparse
import asyncio
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import httpx

ROUTE = "/admin/stats"
PASSWORD = "bench password"


def serve(data_dir: str, port: int, guarded: bool, audit_cap: int) -> None:
    """The server process: the admin routes, behind the middleware when guarded."""
    import uvicorn
    from fastapi import FastAPI

    from vesk_retrieval import enterprise

    if audit_cap:
        enterprise.AUDIT_MAX_ENTRIES = audit_cap
    store = enterprise.EnterpriseDB(data_dir)
    app = FastAPI()
    if guarded:
        app.middleware("http")(enterprise.enterprise_middleware(store))
    enterprise.mount_admin_routes(app, store)
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    """Latencies and statuses of one timed load."""

    def __init__(self):
        self.latencies: list[float] = []
        self.statuses: dict[int, int] = {}
        self.errors = 0

    def answered(self) -> int:
        return sum(self.statuses.values())


async def load(url: str, clients: int, seconds: float, send, headers: dict | None = None) -> Run:
    """`clients` workers each calling send(client) in a loop until the time is up."""
    run = Run()
    deadline = time.monotonic() + seconds
    limits = httpx.Limits(max_connections=clients, max_keepalive_connections=clients)
    async with httpx.AsyncClient(base_url=url, headers=headers or {}, limits=limits, timeout=120) as client:
        async def worker():
            while time.monotonic() < deadline:
                t0 = time.perf_counter()
                try:
                    r = await send(client)
                except httpx.HTTPError:
                    run.errors += 1
                    continue
                run.latencies.append((time.perf_counter() - t0) * 1000)
                run.statuses[r.status_code] = run.statuses.get(r.status_code, 0) + 1

        await asyncio.gather(*(worker() for _ in range(clients)))
    return run


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


class Server:
    """A bootstrapped store on a temporary folder served by a process of its own."""

    root = None  # where the data folders are made (--dir); the system's temporary folder when None

    def __init__(self, guarded: bool, audit_cap: int = 0, fill_audit: int = 0):
        self.dir = tempfile.TemporaryDirectory(dir=Server.root)
        from vesk_retrieval import enterprise
        store = enterprise.EnterpriseDB(self.dir.name)
        boot = store.bootstrap(PASSWORD)
        self.key, self.user_id = boot["api_key"], boot["user_id"]
        for i in range(fill_audit):
            store.log_audit("GET /admin/users", resource="/admin/users", detail="status=200", org_id="default",
                            user_id=self.user_id, username="admin", ip="127.0.0.1")
        del store
        port = free_port()
        self.url = f"http://127.0.0.1:{port}"
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve", self.dir.name, str(port),
                                      str(int(guarded)), str(audit_cap)])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                httpx.get(self.url + "/health", timeout=1)
                break
            except httpx.HTTPError:
                time.sleep(0.05)

    def rows(self, sql: str, params=()) -> int:
        con = sqlite3.connect(Path(self.dir.name) / "enterprise.db")
        try:
            return con.execute(sql, params).fetchone()[0]
        finally:
            con.close()

    def close(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.dir.cleanup()


def admitted(guarded: bool, clients: int, seconds: float) -> dict:
    server = Server(guarded)
    try:
        run = asyncio.run(load(server.url, clients, seconds, lambda c: c.get(ROUTE), {"X-API-Key": server.key}))
        rows = server.rows("SELECT COUNT(*) FROM audit_log WHERE action = ?", ("GET " + ROUTE,))
    finally:
        server.close()
    return {"run": run, "rps": run.answered() / seconds, "p50": percentile(run.latencies, 0.50),
            "p99": percentile(run.latencies, 0.99), "audit_rows": rows}


def flood(clients: int, seconds: float, cap: int) -> dict:
    """Anonymous requests against a full log, with one administrator's client beside them."""
    server = Server(True, audit_cap=cap, fill_audit=cap)
    try:
        async def both():
            anonymous = load(server.url, clients, seconds, lambda c: c.get(ROUTE))
            admin = load(server.url, 1, seconds, lambda c: c.get(ROUTE), {"X-API-Key": server.key})
            return await asyncio.gather(anonymous, admin)

        anonymous, admin = asyncio.run(both())
        kept = server.rows("SELECT COUNT(*) FROM audit_log WHERE user_id = ?", (server.user_id,))
    finally:
        server.close()
    return {"anonymous": anonymous, "admin": admin, "rps": anonymous.answered() / seconds,
            "admin_p99": percentile(admin.latencies, 0.99), "kept": kept, "cap": cap}


def guessing(clients: int, seconds: float) -> dict:
    server = Server(True)
    try:
        run = asyncio.run(load(server.url, clients, seconds,
                               lambda c: c.post("/admin/login", json={"username": "admin", "password": "wrong"})))
    finally:
        server.close()
    return {"run": run, "rps": run.statuses.get(401, 0) / seconds, "refused": run.statuses.get(429, 0)}


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--serve":
        serve(argv[1], int(argv[2]), argv[3] == "1", int(argv[4]))
        return 0
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--audit-cap", type=int, default=1000, help="audit rows kept during the flood")
    ap.add_argument("--dir", help="folder for the data directories (default: the temporary folder)")
    args = ap.parse_args(argv)
    Server.root = args.dir

    bare = admitted(False, args.clients, args.seconds)
    guarded = admitted(True, args.clients, args.seconds)
    print(f"{args.clients} clients, {args.seconds:g} s each, GET {ROUTE} on 127.0.0.1, data in "
          f"{args.dir or tempfile.gettempdir()}")
    print(f"{'':28}{'requests':>10}{'req/s':>10}{'p50 ms':>10}{'p99 ms':>10}{'audit rows':>12}")
    for name, r in (("route alone (peer)", bare), ("middleware + API key", guarded)):
        print(f"{name:28}{r['run'].answered():>10,}{r['rps']:>10.0f}{r['p50']:>10.2f}{r['p99']:>10.2f}"
              f"{r['audit_rows']:>12,}")
    print(f"ratio middleware / peer: throughput {guarded['rps'] / bare['rps']:.2f}, "
          f"p99 {guarded['p99'] / bare['p99']:.2f}")

    f = flood(args.clients, args.seconds, args.audit_cap)
    print(f"anonymous flood: {f['anonymous'].answered():,} refusals, {f['rps']:.0f}/s; administrator's p99 "
          f"{f['admin_p99']:.2f} ms over {f['admin'].answered():,} requests; administrator's rows in the log "
          f"{f['kept']:,} of {f['cap']:,}")
    g = guessing(args.clients, args.seconds)
    print(f"sign-in guessing: {g['run'].statuses.get(401, 0):,} wrong passwords judged, {g['rps']:.1f}/s; "
          f"{g['refused']:,} refused as too many; statuses {g['run'].statuses}")

    ok = True
    for name, r in (("peer", bare), ("middleware", guarded)):
        if r["run"].errors or set(r["run"].statuses) != {200}:
            print(f"FAIL {name}: statuses {r['run'].statuses}, transport errors {r['run'].errors}")
            ok = False
    if guarded["audit_rows"] != guarded["run"].answered():
        print(f"FAIL: {guarded['run'].answered():,} answered requests but {guarded['audit_rows']:,} audit rows")
        ok = False
    if f["anonymous"].errors or set(f["anonymous"].statuses) != {401} or set(f["admin"].statuses) != {200}:
        print(f"FAIL flood: {f['anonymous'].statuses} {f['admin'].statuses}")
        ok = False
    print("checks: no error, one audit row per request" if ok else "checks FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
