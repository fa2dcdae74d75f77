"""The example hosts on one data directory at once, each a process with a store of its own: while
another process holds the data directory's ingest turn, ingests sent to the HTTP host wait for it
without taking the threads its other routes answer on (and give up after a bound), and the command
line waits for it saying so once; what one host stores or removes, the other lists and removes
without a restart."""

import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

from corpus_fixtures import _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import PASSWORD, no_admin_password  # noqa: F401
from test_enterprise_admin_host import load_serve, start

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
COMMAND = EXAMPLES / "ingest_and_search.py"
WAITING = "  Waiting for another ingest of this data directory to end"
RUNNING = "another ingest of this data directory is running"

HOLD = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()  # until the test closes it
"""


class TurnHeld:
    """Another process holding the data directory's ingest turn (its .ingest.lock) until let go."""

    def __init__(self, data: Path):
        data.mkdir(parents=True, exist_ok=True)
        self.process = subprocess.Popen([sys.executable, "-c", HOLD, str(data / ".ingest.lock")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "held\n"

    def let_go(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(60)
            self.process.stdout.close()


def notes(folder: Path, word: str = "ship") -> Path:
    folder.mkdir(parents=True)
    for i in range(3):
        (folder / f"n{i}.txt").write_text(f"The lighthouse keeper logs passing {word} number {i}.\n")
    return folder


@pytest.fixture
def serving(tmp_path):
    """Builds the HTTP host over tmp_path/data on uvicorn (POST /ingest allowed below tmp_path):
    serving(ingest_wait=...) gives a client with the administrator's key."""
    stops, clients = [], []

    def serving(**options):
        app = load_serve().build_app(tmp_path / "data", allow_roots=[tmp_path], watch_interval=0, **options)
        key = app.state.enterprise.bootstrap(PASSWORD)["api_key"]
        url, _, stop = start(app)
        stops.append(stop)
        clients.append(httpx.Client(base_url=url, timeout=60, headers={"X-API-Key": key}))
        return clients[-1]

    yield serving
    for c in clients:
        c.close()
    for stop in stops:
        stop()


def test_ingests_waiting_for_their_turn_leave_the_other_routes_answering(serving, tmp_path):
    """45 ingests wait while a command-line ingest (another process) holds the turn: a search, a
    query and the admin page are answered meanwhile; let go, the ingests take their turns, the
    first stores the folder and the others are told who holds it."""
    client = serving()
    folder = notes(tmp_path / "notes")
    held = TurnHeld(tmp_path / "data")
    answers = {}

    def ingest(i):
        r = client.post("/ingest", json={"path": str(folder), "source": f"s{i}"}, timeout=300)
        answers[i] = (r.status_code, r.json()["detail"] if r.status_code != 200 else r.json()["files"])

    threads = [threading.Thread(target=ingest, args=(i,)) for i in range(45)]
    try:
        for t in threads:
            t.start()
        time.sleep(2)  # for all of them to reach the host: without the fix they take every thread
        for method, route, body in (("GET", "/search?q=ship", None), ("POST", "/query", {"query": "ship"}),
                                    ("GET", "/admin", None)):
            r = client.request(method, route, json=body, timeout=10)  # a hang guard: it answers at once
            assert r.status_code == 200, (route, r.text)
        assert answers == {}  # every ingest is still waiting for the turn
    finally:
        held.let_go()
        for t in threads:
            t.join(300)
    stored = [i for i, (status, _) in answers.items() if status == 200]
    assert len(answers) == 45 and len(stored) == 1 and answers[stored[0]] == (200, 3)
    assert {status for i, (status, _) in answers.items() if i not in stored} == {409}
    assert all(f"source 's{stored[0]}' already holds" in said for i, (_, said) in answers.items() if i not in stored)


def test_an_ingest_gives_up_waiting_for_its_turn_after_the_bound(serving, tmp_path):
    client = serving(ingest_wait=0.5)
    folder = notes(tmp_path / "notes")
    held = TurnHeld(tmp_path / "data")
    try:
        r = client.post("/ingest", json={"path": str(folder), "source": "notes"})
        assert (r.status_code, r.json()) == (409, {"detail": RUNNING})
        assert client.get("/sources").json() == {"sources": []}
    finally:
        held.let_go()
    assert client.post("/ingest", json={"path": str(folder), "source": "notes"}).json()["files"] == 3


def test_the_command_line_waits_for_its_turn_saying_so_once(tmp_path):
    folder = notes(tmp_path / "notes")
    held = TurnHeld(tmp_path / "data")
    command = subprocess.Popen([sys.executable, str(COMMAND), str(folder), "ship", "--data-dir", str(tmp_path / "data")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err = []
    reader = threading.Thread(target=lambda: err.extend(iter(command.stderr.readline, "")))
    reader.start()
    try:
        deadline = time.monotonic() + 120  # a hang guard only
        while WAITING + "\n" not in err and time.monotonic() < deadline:
            assert command.poll() is None, "".join(err)
            time.sleep(0.05)
        assert WAITING + "\n" in err and command.poll() is None  # waiting, not refused
    finally:
        held.let_go()
        out = command.stdout.read()
        status = command.wait(300)
        reader.join(60)
        command.stdout.close()
        command.stderr.close()
    assert status == 0, "".join(err)
    assert [ln for ln in err if "Waiting" in ln] == [WAITING + "\n"]
    assert "  Ingested 3 chunks from 3 files of" in out


def run_command(tmp_path, *argv) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(COMMAND), *map(str, argv), "--data-dir", str(tmp_path / "data")],
                          capture_output=True, text=True, timeout=300)


def test_what_the_command_line_stores_or_removes_the_running_http_host_sees(serving, tmp_path):
    """The command line ingests a folder into the running host's data directory: the host's 409
    names it, lists it, and its advice (DELETE) removes it, without a restart; a source the
    command line removes is gone from the host's list and its DELETE is a 404."""
    client = serving()
    by_command, by_http = notes(tmp_path / "cli"), notes(tmp_path / "web", "gull")
    assert client.post("/ingest", json={"path": str(by_http), "source": "webB"}).status_code == 200
    assert run_command(tmp_path, by_command, "ship", "--source", "cliA").returncode == 0

    r = client.post("/ingest", json={"path": str(by_command)})
    cli = str(by_command.resolve())
    assert (r.status_code, r.json()) == (409, {"detail": f"source 'cliA' already holds {cli}: search it, or remove "
                                                         "it first with DELETE /sources?name=cliA"})
    assert [(s["name"], s["chunks"]) for s in client.get("/sources").json()["sources"]] == [("webB", 3), ("cliA", 3)]
    assert client.delete("/sources", params={"name": "cliA"}).json() == {"removed": "cliA"}
    assert client.post("/ingest", json={"path": str(by_command)}).json()["files"] == 3

    assert run_command(tmp_path, "--remove", "webB").returncode == 0
    assert [s["name"] for s in client.get("/sources").json()["sources"]] == ["cli"]
    r = client.delete("/sources", params={"name": "webB"})
    assert (r.status_code, r.json()) == (404, {"detail": "Source not found"})
    assert client.post("/ingest", json={"path": str(by_http), "source": "webB"}).json()["files"] == 3
    assert [s["name"] for s in client.get("/sources").json()["sources"]] == ["cli", "webB"]


def test_what_the_command_line_stores_or_removes_the_running_http_host_finds_and_counts(serving, tmp_path):
    """The command line stores a source into the running host's data directory, then removes
    another: the host's searches, queries, chunk counts and statistics follow, without a restart."""
    client = serving()
    by_http, by_command = notes(tmp_path / "web", "gull"), notes(tmp_path / "cli", "ferry")
    assert client.post("/ingest", json={"path": str(by_http), "source": "webB"}).status_code == 200
    assert client.get("/health").json()["chunks"] == 3

    assert run_command(tmp_path, by_command, "ferry", "--source", "cliA").returncode == 0
    found = client.get("/search", params={"q": "ferry"}).json()["results"]
    assert sorted(hit["source"] for hit in found) == [f"{by_command.resolve() / f'n{i}.txt'}:1" for i in range(3)]
    assert len(client.post("/query", json={"query": "ferry"}).json()["results"]) == 3
    assert client.get("/health").json()["chunks"] == 6
    assert (client.get("/stats").json()["chunks"], client.get("/stats").json()["sources"]) == (6, 2)

    assert run_command(tmp_path, "--remove", "webB").returncode == 0
    assert client.get("/health").json()["chunks"] == 3
    assert client.get("/search", params={"q": "gull"}).json()["results"] == []
    assert (client.get("/stats").json()["chunks"], client.get("/stats").json()["sources"]) == (3, 1)
    assert len(client.get("/search", params={"q": "ferry"}).json()["results"]) == 3
