"""Example HTTP host (not part of the package): the corpus store, the retriever and the enterprise
layer of one data directory behind a FastAPI API on uvicorn.

    VESK_ADMIN_PASSWORD='a long secret' .venv/bin/python examples/serve.py --data-dir _data --port 8000 \
        --allow-root ~/Documents

At the first start the enterprise store is bootstrapped from VESK_ADMIN_PASSWORD (user "admin");
the administrator's API key is printed once, and with it the address to open to sign in as admin,
http://127.0.0.1:8000/admin?api_key=THAT_KEY (after that the session cookie opens /admin). Every
route but /, /health and /formats needs a credential: the header X-API-Key, or the session cookie
of the admin page.

Routes: GET / /health /formats (open), GET /search /sources /stats /config (viewer), POST /query
(viewer), POST /ingest /config (editor), DELETE /sources (admin), GET /admin/rt-stats and the
/admin routes of vesk_retrieval.enterprise (admin). POST /ingest reads only folders below the
--allow-root folders (none by default: ingest over HTTP is then off), resolved first; a folder
another source holds is refused with 409, and so is an ingest that another ingest of the data
directory (this host's, or a command line's) kept waiting for 30 s; a waiting ingest holds none of
the threads the other routes answer on, nor a file descriptor, and a host that has run out of
descriptors answers an ingest 503. The sources other processes save to the data directory are
listed, found, counted and removed without a restart; a hit's line is read beneath its source's
folder as the watcher checks it, and POST /config refuses (400, naming it) a setting no answer
could use. Request bodies past --max-body-mb, counted as received,
are refused with 413 (a restore is bounded by the enterprise layer instead). The client's address
is the socket's: X-Forwarded-For is believed only from the proxies --forwarded-allow-ips names. The
access log never records api_key query values. After a restore through /admin/restore, restart
the host: the running corpus store keeps the manifest and index it loaded. The store's watcher
refreshes the watched folder sources every --watch-interval seconds (60; 0: none) while the host
runs.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import signal
import sys
import threading
import time
from contextlib import asynccontextmanager
from pathlib import Path
from urllib.parse import quote

import uvicorn
from fastapi import Body, FastAPI, HTTPException
from fastapi.responses import JSONResponse
from starlette.concurrency import run_in_threadpool

sys.path.insert(0, str(Path(__file__).resolve().parent))
import road  # noqa: E402
from ingest_and_search import compose_answer, composer_results  # noqa: E402

VERSION = "0.1.0"
NO_LLM = "LLM not configured. Use POST /config to set up a provider."
MAX_BODY_MB = 32
WATCH_INTERVAL = 60  # seconds between the watcher's polls, the store's own default
INGEST_OFF = "Folder ingest over HTTP is off: start the host with --allow-root DIR to allow the folders below DIR"
INGEST_WAIT = 30   # seconds an ingest waits for another ingest of the data directory to end
NOT_A_FOLDER = "'path' must name a folder on this machine"
NO_DESCRIPTORS = "The host has no file descriptor left for this ingest ({}): try again when fewer requests are running"


class QueryStats:
    """Queries served and their summed latency, shared by the request threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0
        self.total_ms = 0.0

    def add(self, ms: float) -> None:
        with self.lock:
            self.count += 1
            self.total_ms += ms

    def average(self) -> float:
        with self.lock:
            return round(self.total_ms / self.count, 2) if self.count else 0.0


class JSONAnswer(JSONResponse):
    """JSON in UTF-8, as FastAPI answers; a text holding a name's undecodable byte (os.fsdecode's
    lone surrogate, a file name that is not UTF-8) cannot be UTF-8, so such an answer goes with
    JSON's \\u escapes, which json.loads turns back into the same str."""

    def render(self, content) -> bytes:
        try:
            return super().render(content)
        except UnicodeEncodeError:
            return json.dumps(content, ensure_ascii=True, allow_nan=False, separators=(",", ":")).encode("ascii")


class BodyLimit:
    """ASGI middleware: a request body of more than max_bytes is answered 413 before the app reads
    it. The bytes received are counted, whatever the headers declare (a Content-Length sent beside
    Transfer-Encoding: chunked is not what the server reads); a declared length past the bound is
    refused at once. The body, read up to the bound, is handed on. Paths in `own_bound` bound their
    bodies themselves."""

    def __init__(self, app, max_bytes: int, own_bound: tuple[str, ...] = ("/admin/restore",)):
        self.app, self.max_bytes, self.own_bound = app, max_bytes, own_bound

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or scope["path"].rstrip("/") in self.own_bound:
            return await self.app(scope, receive, send)
        length = dict(scope["headers"]).get(b"content-length")
        if length is not None and length.strip().isdigit() and int(length) > self.max_bytes:
            return await self.refuse(scope, receive, send)
        chunks, size = [], 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                return  # the client went away
            size += len(message.get("body", b""))
            if size > self.max_bytes:
                return await self.refuse(scope, receive, send)
            chunks.append(message.get("body", b""))
            if not message.get("more_body", False):
                break
        replay = [{"type": "http.request", "body": b"".join(chunks), "more_body": False}]

        async def replayed():
            return replay.pop() if replay else await receive()

        await self.app(scope, replayed, send)

    async def refuse(self, scope, receive, send):
        from starlette.responses import JSONResponse
        response = JSONResponse({"detail": f"Request body larger than {self.max_bytes} bytes"}, status_code=413)
        await response(scope, receive, send)


def text_problem(body: dict, keys) -> str | None:
    """The first of `keys` whose value is text that cannot be stored as UTF-8 (a lone surrogate,
    which JSON can carry): stored, it would break every later answer that holds it."""
    for k in keys:
        v = body.get(k)
        if isinstance(v, str):
            try:
                v.encode("utf-8")
            except UnicodeEncodeError:
                return f"'{k}' holds text that cannot be stored as UTF-8"
    return None


def below_allowed_root(folder: str, roots: list[str]) -> str | None:
    """Why the folder may not be ingested, or None: it must lie below one of the roots (links
    resolved), and no folder between that root and it may be hidden (the folder walk itself never
    enters one)."""
    if not roots:
        return INGEST_OFF
    real = os.path.realpath(folder)
    for root in roots:
        if real == root or real.startswith(root.rstrip(os.sep) + os.sep):
            if any(part.startswith(".") for part in Path(os.path.relpath(real, root)).parts if part != "."):
                return "'path' names a hidden folder"
            return None
    return "'path' is not below a folder this host allows (--allow-root)"


def build_app(data_dir: str | os.PathLike, search_road: road.Road = road.DEFAULT, *, allow_roots=(),
              max_body_bytes: int = MAX_BODY_MB << 20, watch_interval: float = WATCH_INTERVAL,
              ingest_wait: float = INGEST_WAIT) -> FastAPI:
    """The API over one data directory: corpus store with its retriever, and the enterprise store.
    Queries go the road search_road; the indexes it may read are built at start. POST /ingest
    reads folders below allow_roots only, and waits up to ingest_wait seconds for another ingest
    of the data directory (in any process) to end, else answers 409; bodies past max_body_bytes
    are refused. While the app runs (its lifespan), the store's watcher refreshes the watched
    folder sources every watch_interval seconds (0: no watcher)."""
    from vesk_retrieval import _llm, enterprise

    Path(data_dir).mkdir(parents=True, exist_ok=True)
    store = road.open_store(data_dir, widen=search_road.widen != "off")
    probe = store._ray_probe
    admin = enterprise.EnterpriseDB(data_dir)
    started = time.monotonic()
    queries = QueryStats()

    roots = [os.path.realpath(r) for r in allow_roots]

    app = FastAPI(title="VESK", version=VERSION, default_response_class=JSONAnswer,
                  lifespan=watching(store, watch_interval, roots))
    app.state.store, app.state.probe, app.state.enterprise = store, probe, admin
    # Inside the access middleware (added after it): only an identified caller's body is read. The
    # middleware also refuses a cookie-borne state-changing request from another site's page.
    app.add_middleware(BodyLimit, max_bytes=max_body_bytes)
    app.middleware("http")(enterprise.enterprise_middleware(admin))

    def best_chunks(query: str, top_k: int) -> list[road.Hit]:
        """The example hosts' query road (examples/road.py), each hit with its line."""
        store.catch_up()  # with what another process (the command line) stored or removed
        t0 = time.perf_counter()
        best = road.rank(store, query, top_k, search_road) if store.total_chunks else []
        queries.add((time.perf_counter() - t0) * 1000)
        return road.locate(store, best)

    def as_results(query: str, best: list[road.Hit]) -> list[dict]:
        return [{"doc_id": h.doc_id, "score": h.score, "source": road.where(h), "preview": road.passage(h, query)}
                for h in best]

    def public(config: dict | None) -> dict:
        return {k: v for k, v in (config or {}).items() if k != "api_key"}

    @app.get("/")
    def root():
        return {"name": "VESK", "version": VERSION, "admin": "/admin"}

    @app.get("/health")
    def health():
        store.catch_up()
        return {"status": "ok", "chunks": store.total_chunks}

    @app.get("/formats")
    def formats():
        from vesk_retrieval import readers
        return {"extensions": sorted(readers.ALL_EXTENSIONS)}

    @app.get("/stats")
    def stats():
        store.catch_up()
        return {"chunks": store.total_chunks, "sources": store.total_sources, "total_queries": queries.count,
                "avg_latency_ms": queries.average(), "version": VERSION,
                "uptime_seconds": round(time.monotonic() - started, 1), "reranker": False}

    @app.get("/search")
    def search(q: str, top_k: int = 10):
        return {"query": q, "results": as_results(q, best_chunks(q, max(0, min(top_k, 100))))}

    @app.post("/query")
    def query(body: dict = Body(...)):
        text = body.get("query")
        if not isinstance(text, str) or not text.strip():
            raise HTTPException(400, "'query' must be a non-empty string")
        if problem := text_problem(body, ("query",)):
            raise HTTPException(400, problem)  # the answer, which repeats it, could not be sent
        best = best_chunks(text, 10)
        results = as_results(text, best)
        _who, answer = compose_answer(store, store.get_llm_config(), text, composer_results(best))
        # No level: the confidence levels rate a cross-encoder's scores, and these are not.
        return {"query": text, "results": results, "answer": answer or NO_LLM, "confidence": None}

    @app.get("/sources")
    def sources():
        # With what another process (a command-line ingest) saved meanwhile, unless a write holds
        # the data directory now: the list is then the one this host has, given at once.
        store.reload_sources(wait=False)
        return {"sources": [{"name": s.name, "type": s.type, "path": s.path, "chunks": s.chunks}
                            for s in store.get_sources()]}

    @app.delete("/sources")
    def remove_source(name: str):
        # The store looks for the name after taking up what other processes saved.
        if not store.remove_source(name)["removed"]:
            raise HTTPException(404, "Source not found")
        return {"removed": name}

    def folder_asked(body: dict) -> tuple[str, str]:
        """The folder POST /ingest names, checked: (its resolved path, the source name);
        HTTPException when it may not be ingested. Nothing is opened: the ingest opens the folder
        once it has its turn (open_in_turn), so one that waits for it holds no descriptor."""
        folder = body.get("path")
        if not isinstance(folder, str):
            raise HTTPException(400, NOT_A_FOLDER)
        if problem := road.path_problem(folder):
            raise HTTPException(400, f"'path' {problem}")
        if problem := text_problem(body, ("source",)):
            raise HTTPException(400, problem)
        real = road.resolve_folder(folder)  # stored under one spelling
        if refused := below_allowed_root(real, roots):
            raise HTTPException(403, refused)
        if not os.path.isdir(real):
            raise HTTPException(400, NOT_A_FOLDER)
        return real, str(body.get("source") or road.source_name_of(real))

    def open_in_turn(real: str) -> int:
        """The checked folder opened for the ingest, its descriptor for the caller to close. What
        is checked is what is read: the folder opened without following a link is the one `real`
        names (the kernel's path for it is `real`), and the walk and every read of the ingest go
        through that descriptor, so a folder in it exchanged for a link meanwhile leads nowhere
        outside."""
        try:
            return road.open_folder(real)
        except road.NotAFolder:
            raise HTTPException(400, NOT_A_FOLDER) from None

    def ingest_in_turn(real: str, name: str, turn: road.IngestTurn) -> dict:
        from vesk_retrieval import chunker
        fd = open_in_turn(real)
        try:
            with chunker.beneath(real, fd):
                return road.ingest(store, chunker, real, name, folder_fd=fd, turn=turn)
        except road.FolderHeld as e:  # the hosts' rule
            raise HTTPException(409, f"{e} with DELETE /sources?name={quote(e.holder, safe='')}") from None
        except ValueError as e:  # the store keeps no such name
            raise HTTPException(409, str(e)) from None
        except road.ReadFailed as e:  # a reader's fault: nothing of the folder was kept
            if road.out_of_descriptors(e):
                raise
            raise HTTPException(500, str(e)) from None
        finally:
            os.close(fd)

    @app.post("/ingest")
    async def ingest_folder(body: dict = Body(...)):
        # Only an ingest that has the data directory's turn holds one of the threads the other
        # routes need, and a descriptor: one waiting for it (another process's ingest, or this
        # host's) waits here, on the event loop, up to ingest_wait seconds.
        try:
            real, name = await run_in_threadpool(folder_asked, body)
            with road.IngestTurn(store) as turn:
                if not await turn_taken(turn, ingest_wait):
                    raise HTTPException(409, road.INGEST_RUNNING)
                return await run_in_threadpool(ingest_in_turn, real, name, turn)
        except HTTPException:
            raise
        except Exception as e:
            if (reason := road.out_of_descriptors(e)) is None:
                raise
            # said as what it is: a folder that cannot be opened now is no bad path
            raise HTTPException(503, NO_DESCRIPTORS.format(reason)) from None

    @app.get("/config")
    def get_config():
        return public(store.get_llm_config())

    @app.post("/config")
    def set_config(body: dict = Body(...)):
        # kept in the store, the key sealed there; never sent back
        keys = ("provider", "model", "api_key", "base_url", "temperature", "max_tokens")
        if problem := text_problem(body, keys):
            raise HTTPException(400, problem)
        before = store.get_llm_config() or {}
        config = dict(before)
        config.update({k: body[k] for k in keys if k in body})
        # The stored key goes only where it was given for: a new provider or address needs its own.
        if "api_key" not in body and any(config.get(k) != before.get(k) for k in ("provider", "base_url")):
            config.pop("api_key", None)
        if not isinstance(config.get("provider"), str) or not config["provider"]:
            raise HTTPException(400, "'provider' must be a non-empty string")
        if config["provider"] not in road.PROVIDERS:  # stored, it would fail every later answer
            raise HTTPException(400, f"'provider' must be one of {', '.join(road.PROVIDERS)}")
        try:
            _llm.check_config(config)  # so is any setting no backend can be made with
        except ValueError as e:
            raise HTTPException(400, str(e)) from None
        store.set_llm_config(config)
        return public(config)

    @app.get("/admin/rt-stats")
    def rt_stats():
        return probe.get_metrics()

    enterprise.mount_admin_routes(app, admin)
    return app


async def turn_taken(turn: road.IngestTurn, bound: float) -> bool:
    """Whether the ingest turn was taken within bound seconds, asked again every road.INGEST_POLL
    seconds without holding a thread, or a descriptor, meanwhile."""
    deadline = time.monotonic() + bound
    while not turn.take():
        if time.monotonic() >= deadline:
            return False
        await asyncio.sleep(road.INGEST_POLL)
    return True


def watching(store, interval: float, roots: list[str] = ()):
    """The app's lifespan: the store's watcher runs from the start to the stop of the server (its
    lines, the store's own, go to standard output). The store never starts it by itself. Every
    check and refresh of a folder source reads only what POST /ingest may read: its folder is
    checked as an ingest checks it (below an allowed root, by `roots`) and opened without
    following a link, and the folder is walked and read beneath what was opened; a source whose
    folder fails the check is not read then, and the watcher's line says which and why."""
    store.folder_check = lambda name, path: checked_folder(path, roots)

    @asynccontextmanager
    async def lifespan(app):
        if interval > 0:
            store.start_watcher(interval)
        try:
            yield
        finally:
            store.stop_watcher()  # the loop wakes and ends; a poll under way runs to its end

    return lifespan


def checked_folder(path: str, roots: list[str]) -> int:
    """A folder source's folder opened for a check or refresh (the store's folder_check): its
    descriptor, or PermissionError saying why it is not read. It must still be the folder an ingest
    stored (its resolved path, not a link to another), below an allowed root, and what was opened
    must be that folder."""
    real = os.path.realpath(path)
    if real != path:
        raise PermissionError(f"{path} is no longer the folder that was ingested: it leads to {real}")
    if refused := below_allowed_root(real, roots):
        raise PermissionError(refused.replace("'path'", path))
    try:
        return road.open_folder(real)
    except road.NotAFolder as e:
        raise PermissionError(str(e)) from None


def seconds(text: str) -> float:
    """A watch interval: seconds, 0 or more (a whole number printed as one)."""
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds (0 or more)")
    return int(value) if value.is_integer() else value


class RedactCredentials(logging.Filter):
    """Drops the values of api_key query parameters from uvicorn's access lines."""

    def filter(self, record: logging.LogRecord) -> bool:
        from vesk_retrieval import enterprise
        args = record.args
        if isinstance(args, tuple) and len(args) >= 3 and isinstance(args[2], str):
            record.args = args[:2] + (enterprise._redact_target(args[2]),) + args[3:]
        return True


def make_server(app: FastAPI, forwarded_allow_ips: str | None = None, **config) -> uvicorn.Server:
    """uvicorn for app, its access log redacted (installed after uvicorn configured its logging).
    The client's address is the socket's unless forwarded_allow_ips names the proxies whose
    X-Forwarded-For is believed: uvicorn believes 127.0.0.1 by default, and any local client
    could then name a new address at each sign-in and never be slowed."""
    if forwarded_allow_ips:
        config.update(proxy_headers=True, forwarded_allow_ips=forwarded_allow_ips)
    else:
        config["proxy_headers"] = False
    server = uvicorn.Server(uvicorn.Config(app, **config))
    logging.getLogger("uvicorn.access").addFilter(RedactCredentials())
    return server


def bootstrap_once(app: FastAPI) -> str | None:
    """The first administrator from VESK_ADMIN_PASSWORD, its key printed once; that key, or None
    when no administrator was made now."""
    admin = app.state.enterprise
    if admin._bootstrapped or not os.environ.get("VESK_ADMIN_PASSWORD"):
        return None
    result = admin.bootstrap(os.environ["VESK_ADMIN_PASSWORD"])
    if result.get("already_bootstrapped"):
        return None
    print(f"  Bootstrapped: user admin, API key {result['api_key']} (shown once)")
    return result["api_key"]


def sign_in_line(host: str, port: int, key: str | None) -> str:
    """The address a person opens to sign in to the admin page: /admin alone answers a browser
    without a session with a JSON 401, /admin?api_key=KEY with the sign-in page."""
    base = f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"
    who = "as admin" if key else "with a key of yours"
    return (f"  Sign in: open {base}/admin?api_key={key or 'YOUR_API_KEY'} {who} (then the session cookie "
            f"opens {base}/admin)")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data-dir", default="_data", help="data directory (default: _data)")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    ap.add_argument("--port", type=int, default=8000, help="port (default: 8000)")
    ap.add_argument("--allow-root", action="append", default=[], metavar="DIR",
                    help="let POST /ingest read folders below DIR (repeatable; none: ingest over HTTP is off)")
    ap.add_argument("--max-body-mb", type=int, default=MAX_BODY_MB,
                    help=f"largest request body in MiB (default: {MAX_BODY_MB})")
    ap.add_argument("--forwarded-allow-ips", metavar="ADDRESSES",
                    help="believe X-Forwarded-For and X-Forwarded-Proto from these proxies (comma-separated "
                    "addresses or networks, * for any; default: none, the client is the socket's address)")
    ap.add_argument("--watch-interval", type=seconds, default=WATCH_INTERVAL, metavar="SECONDS",
                    help="refresh the watched folder sources every SECONDS (default: "
                    f"{WATCH_INTERVAL}; 0: no watcher)")
    road.add_road_options(ap)
    args = ap.parse_args(argv)
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(line_buffering=True)  # the watcher's lines reach a log as they happen
    app = build_app(args.data_dir, road.road_of(args), allow_roots=args.allow_root,
                    max_body_bytes=args.max_body_mb << 20, watch_interval=args.watch_interval)
    key = bootstrap_once(app)
    if not app.state.enterprise._bootstrapped:
        print("  Not bootstrapped: set VESK_ADMIN_PASSWORD, or POST /admin/bootstrap from this machine")
    print(sign_in_line(args.host, args.port, key))
    try:
        with road.quiet_libraries():
            make_server(app, args.forwarded_allow_ips, host=args.host, port=args.port).run()
    except KeyboardInterrupt:
        # uvicorn has shut down (the watcher stopped with it) and raises Ctrl-C again on its way
        # out, for the status a command Ctrl-C ended has: that status, without a traceback
        return 128 + signal.SIGINT
    return 0


if __name__ == "__main__":
    sys.exit(main())
