"""The example hosts on one data directory at once, each a process with a store of its own: what
one host stores or removes, the other lists and removes without a restart."""

import subprocess
import sys
from pathlib import Path

import httpx
import pytest

from corpus_fixtures import _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import PASSWORD, no_admin_password  # noqa: F401
from test_enterprise_admin_host import load_serve, start

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
COMMAND = EXAMPLES / "ingest_and_search.py"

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
