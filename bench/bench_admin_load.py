"""Load on the enterprise access layer: 50 concurrent clients for 30 seconds against a key-
authenticated admin route (GET /admin/stats) behind the middleware, on uvicorn at 127.0.0.1 in a
process of its own. The peer is the same route without the middleware, measured in the same run.
Checks: no request failed, and the audit log holds exactly one row per answered request.

    .venv/bin/python bench/bench_admin_load.py [--clients 50] [--seconds 30]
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


def serve(data_dir: str, port: int, guarded: bool) -> None:
    """The server process: the admin routes, behind the middleware when guarded."""
    import uvicorn
    from fastapi import FastAPI

    from vesk_retrieval import enterprise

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


async def load(url: str, key: str, clients: int, seconds: float) -> tuple[list[float], dict[int, int], int]:
    """(latencies in ms of answered requests, count by status, transport errors)."""
    latencies: list[float] = []
    statuses: dict[int, int] = {}
    errors = 0
    deadline = time.monotonic() + seconds
    limits = httpx.Limits(max_connections=clients, max_keepalive_connections=clients)
    async with httpx.AsyncClient(base_url=url, headers={"X-API-Key": key}, limits=limits, timeout=30) as client:
        async def worker():
            nonlocal errors
            while time.monotonic() < deadline:
                t0 = time.perf_counter()
                try:
                    r = await client.get(ROUTE)
                except httpx.HTTPError:
                    errors += 1
                    continue
                latencies.append((time.perf_counter() - t0) * 1000)
                statuses[r.status_code] = statuses.get(r.status_code, 0) + 1

        await asyncio.gather(*(worker() for _ in range(clients)))
    return latencies, statuses, errors


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def run(guarded: bool, clients: int, seconds: float) -> dict:
    with tempfile.TemporaryDirectory() as data_dir:
        from vesk_retrieval import enterprise
        key = enterprise.EnterpriseDB(data_dir).bootstrap(PASSWORD)["api_key"]
        port = free_port()
        proc = subprocess.Popen([sys.executable, __file__, "--serve", data_dir, str(port), str(int(guarded))])
        url = f"http://127.0.0.1:{port}"
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    httpx.get(url + "/health", timeout=1)
                    break
                except httpx.HTTPError:
                    time.sleep(0.05)
            latencies, statuses, errors = asyncio.run(load(url, key, clients, seconds))
        finally:
            proc.terminate()
            proc.wait(30)
        con = sqlite3.connect(Path(data_dir) / "enterprise.db")
        rows = con.execute("SELECT COUNT(*) FROM audit_log WHERE action = ?", ("GET " + ROUTE,)).fetchone()[0]
        con.close()
    answered = sum(statuses.values())
    return {"requests": answered, "rps": answered / seconds, "p50": percentile(latencies, 0.50),
            "p99": percentile(latencies, 0.99), "statuses": statuses, "errors": errors, "audit_rows": rows}


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--serve":
        serve(argv[1], int(argv[2]), argv[3] == "1")
        return 0
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=30)
    args = ap.parse_args(argv)

    bare = run(False, args.clients, args.seconds)
    guarded = run(True, args.clients, args.seconds)
    print(f"{args.clients} clients, {args.seconds:g} s each, GET {ROUTE} on 127.0.0.1")
    print(f"{'':28}{'requests':>10}{'req/s':>10}{'p50 ms':>10}{'p99 ms':>10}{'audit rows':>12}")
    for name, r in (("route alone (peer)", bare), ("middleware + API key", guarded)):
        print(f"{name:28}{r['requests']:>10,}{r['rps']:>10.0f}{r['p50']:>10.2f}{r['p99']:>10.2f}{r['audit_rows']:>12,}")
    print(f"ratio middleware / peer: throughput {guarded['rps'] / bare['rps']:.2f}, "
          f"p99 {guarded['p99'] / bare['p99']:.2f}")

    ok = True
    for name, r in (("peer", bare), ("middleware", guarded)):
        if r["errors"] or set(r["statuses"]) != {200}:
            print(f"FAIL {name}: statuses {r['statuses']}, transport errors {r['errors']}")
            ok = False
    if guarded["audit_rows"] != guarded["requests"]:
        print(f"FAIL: {guarded['requests']:,} answered requests but {guarded['audit_rows']:,} audit rows")
        ok = False
    print("checks: no error, one audit row per request" if ok else "checks FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
