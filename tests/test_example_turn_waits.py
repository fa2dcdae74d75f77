"""What the example hosts do while they wait, and what they hold meanwhile. Ingests waiting for the
HTTP host's turn hold no descriptor, and a host with none left says so (503), never that the folder
is no folder. The sources are listed while a restore copies the store."""

import fcntl
import json
import os
import resource
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

from corpus_fixtures import _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import no_admin_password  # noqa: F401
from test_example_hosts_together import RUNNING, TurnHeld, notes, serving  # noqa: F401
from test_example_serve import Serving

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
NO_DESCRIPTORS = ("The host has no file descriptor left for this ingest (Too many open files): try again when "
                  "fewer requests are running")


# ---- the HTTP host's waits and descriptors -----------------------------------------------------

def restore_holds(data: Path) -> bool:
    """Whether a restore holds the data directory's write lock (exclusively) now."""
    fd = os.open(data / ".write.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def test_the_sources_are_listed_while_a_restore_copies_the_store(serving, tmp_path):
    """A restore copies corpus.db holding the data directory, for as long as the copy takes (here:
    until another writer of the database lets go); GET /sources answers meanwhile with the sources
    the host has."""
    client = serving()
    folder = notes(tmp_path / "notes")
    assert client.post("/ingest", json={"path": str(folder), "source": "notes"}).json()["files"] == 3
    archive = client.post("/admin/backup").content
    data = tmp_path / "data"
    writer = sqlite3.connect(data / "corpus.db", isolation_level=None)
    writer.execute("BEGIN IMMEDIATE")  # the restore's copy into corpus.db waits for this writer
    answers = {}
    restorer = httpx.Client(base_url=client.base_url, headers=client.headers, timeout=300)

    def restore():
        answers["restore"] = restorer.post("/admin/restore", content=archive,
                                           headers={"Content-Type": "application/zip"})

    thread = threading.Thread(target=restore)
    thread.start()
    try:
        deadline = time.monotonic() + 120  # a hang guard only
        while not restore_holds(data):
            assert thread.is_alive() and time.monotonic() < deadline, answers
            time.sleep(0.02)
        r = client.get("/sources", timeout=60)  # a hang guard: it answers at once
        assert r.status_code == 200 and [s["name"] for s in r.json()["sources"]] == ["notes"]
        assert restore_holds(data) and thread.is_alive()  # answered while the restore copied
    finally:
        writer.execute("ROLLBACK")
        writer.close()
        thread.join(300)
        restorer.close()
    assert answers["restore"].status_code == 200, answers["restore"].text


WAITING_INGESTS = 150
DESCRIPTOR_LIMIT = 256  # the host's: each waiting ingest holds its connection's socket only


def test_ingests_waiting_for_their_turn_hold_no_descriptor(tmp_path):
    """The host may open 256 descriptors; 150 ingests wait for the turn another process holds (each
    holding its connection): every one is told, after the wait, that another ingest is running, a
    search answers meanwhile, and once the turn is free an ingest stores the folder."""
    folder = notes(tmp_path / "notes")
    data = tmp_path / "data"
    host = Serving("--data-dir", data, "--allow-root", tmp_path, "--watch-interval", "0")
    held = TurnHeld(data)
    answers = {}
    try:
        resource.prlimit(host.process.pid, resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
        many = httpx.Client(base_url=host.url, headers=host.client.headers, timeout=300,
                            limits=httpx.Limits(max_connections=None, max_keepalive_connections=0))

        def ingest(i):
            r = many.post("/ingest", json={"path": str(folder), "source": f"s{i}"})
            answers[i] = (r.status_code, r.json().get("detail"))

        threads = [threading.Thread(target=ingest, args=(i,)) for i in range(WAITING_INGESTS)]
        for t in threads:
            t.start()
        assert host.client.get("/search", params={"q": "ship"}).status_code == 200
        for t in threads:
            t.join(300)
        many.close()
        assert sorted(set(answers.values())) == [(409, RUNNING)] and len(answers) == WAITING_INGESTS, answers
        held.let_go()
        r = host.client.post("/ingest", json={"path": str(folder), "source": "notes"})
        assert r.json()["files"] == 3, r.text
    finally:
        held.let_go()
        host.stop()


def sockets(pid: int) -> int:
    """How many sockets the process holds open."""
    fds = Path(f"/proc/{pid}/fd")
    count = 0
    for fd in fds.iterdir():
        try:
            count += os.readlink(fd).startswith("socket:")
        except OSError:
            pass  # closed meanwhile
    return count


def test_an_ingest_that_finds_no_descriptor_left_is_503(tmp_path):
    """An ingest waits for the turn; meanwhile the host's descriptors run out (its limit lowered
    below what it holds): when the turn is free, the ingest is answered 503 with the reason, and
    once descriptors are there again, an ingest stores the folder."""
    folder = notes(tmp_path / "notes")
    data = tmp_path / "data"
    host = Serving("--data-dir", data, "--allow-root", tmp_path, "--watch-interval", "0")
    held = TurnHeld(data)
    pid = host.process.pid
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    answers = {}
    try:
        # a first request of the host loads what every route needs (the server's threads)
        assert host.client.get("/sources").json() == {"sources": []}
        before = sockets(pid)
        one = httpx.Client(base_url=host.url, headers=host.client.headers, timeout=300)

        def ingest():
            r = one.post("/ingest", json={"path": str(folder), "source": "notes"})
            answers["ingest"] = (r.status_code, r.text)

        thread = threading.Thread(target=ingest)
        thread.start()
        deadline = time.monotonic() + 120  # a hang guard only
        while sockets(pid) == before:  # until the host has taken the connection
            assert thread.is_alive() and time.monotonic() < deadline, answers
            time.sleep(0.02)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (3, limits[1]))  # no descriptor can be opened now
        held.let_go()
        thread.join(300)
        one.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        assert answers["ingest"] == (503, json.dumps({"detail": NO_DESCRIPTORS}, separators=(",", ":"))), \
            "".join(host.err)
        r = host.client.post("/ingest", json={"path": str(folder), "source": "notes"})
        assert r.json()["files"] == 3, r.text
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        held.let_go()
        host.stop()


NO_DESCRIPTOR_LEFT = """
import json, os, resource, sys
sys.path.insert(0, sys.argv[1])
import road

class Store:
    def _sources_path(self):
        return os.path.join(sys.argv[2], "sources.json")

turn = road.IngestTurn(Store())
steps = {"open the folder": lambda: road.open_folder(sys.argv[2]), "take the ingest turn": turn.take}
resource.setrlimit(resource.RLIMIT_NOFILE, (3, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
try:
    steps[sys.argv[3]]()
    said = "no error"
except Exception as e:
    said = f"{type(e).__name__}: {os.strerror(e.errno) if isinstance(e, OSError) else e}"
print(json.dumps(said))
"""


@pytest.mark.parametrize("step", ["open the folder", "take the ingest turn"])
def test_a_process_without_descriptors_is_told_so(tmp_path, step):
    """Without a descriptor left, opening a folder or the ingest turn's lock file says so, rather
    than that the folder is none or that the data directory takes no lock."""
    run = subprocess.run([sys.executable, "-c", NO_DESCRIPTOR_LEFT, str(EXAMPLES), str(tmp_path), step],
                         capture_output=True, text=True, timeout=120)
    assert json.loads(run.stdout) == "OSError: Too many open files", run.stderr
