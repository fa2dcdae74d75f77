"""What the example hosts do while they wait, and what they hold meanwhile. Ctrl-C typed in a real
terminal ends the command line while it waits for another ingest's turn, and a second Ctrl-C ends
it at once while a long file holds the first, the store left whole (its next opening records what
was stored). Ingests waiting for the HTTP host's turn hold no descriptor, and a host with none left
says so (503), never that the folder is no folder. The sources are listed while a restore copies
the store."""

import fcntl
import json
import os
import re
import resource
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

from corpus_fixtures import wait_for_background, _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import no_admin_password  # noqa: F401
from test_example_command_lines import on_disk
from test_example_hosts_together import RUNNING, WAITING, TurnHeld, notes, serving  # noqa: F401
from test_example_serve import Serving

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
EXAMPLE = EXAMPLES / "ingest_and_search.py"
STOPPING = "  Stopping at the next safe point; Ctrl-C again ends the command at once"
NO_DESCRIPTORS = ("The host has no file descriptor left for this ingest (Too many open files): try again when "
                  "fewer requests are running")


# ---- the command line in a terminal ------------------------------------------------------------

IN_A_TERMINAL = """
import fcntl, runpy, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)  # the terminal on standard input is this session's: its ^C comes here
SETUP
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class Terminal:
    """A command run as a person runs it in a terminal: on a pseudo-terminal whose session the
    command leads, in its foreground process group, so ^C typed on it is the kernel's SIGINT to the
    command (not a signal the test sends). Everything the command prints is kept."""

    def __init__(self, argv, setup: str = "", env=None):
        self.master, slave = os.openpty()
        self.process = subprocess.Popen([sys.executable, "-c", IN_A_TERMINAL.replace("SETUP", setup), *map(str, argv)],
                                        stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                        env={**os.environ, **(env or {})})
        os.close(slave)
        self.output = bytearray()
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self) -> None:
        while True:
            try:
                got = os.read(self.master, 4096)
            except OSError:  # EIO: the command and all it started have let go of the terminal
                return
            if not got:
                return
            self.output += got

    def text(self) -> str:
        return bytes(self.output).decode(errors="replace")

    def lines(self) -> list[str]:
        """The lines shown, without the terminal's echo of ^C and the progress bar's redraws."""
        lines = (ln.replace("^C", "") for ln in re.split(r"[\r\n]+", self.text()))
        return [ln for ln in lines if ln.strip()]

    def wait_for(self, said: str, timeout: float = 120) -> None:
        """Until the command has printed said (on the terminal, its standard output and error may
        share a line)."""
        deadline = time.monotonic() + timeout  # a hang guard only
        while said not in self.text():
            assert self.process.poll() is None and time.monotonic() < deadline, self.text()
            time.sleep(0.05)

    def ctrl_c(self) -> None:
        os.write(self.master, b"\x03")  # the terminal's interrupt character

    def ended(self, timeout: float = 120) -> int | None:
        """The exit status, once the command ended; None when it has not within timeout (a hang
        guard: a command that goes on waiting)."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(60)
        self.reader.join(60)
        os.close(self.master)


def run_command(tmp_path, *argv) -> None:
    run = subprocess.run([sys.executable, str(EXAMPLE), *map(str, argv), "--data-dir", str(tmp_path / "data")],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    wait_for_background()


@pytest.mark.parametrize("stored_before", [False, True], ids=["new source", "stored before"])
def test_ctrl_c_ends_the_command_while_it_waits_for_another_ingest(tmp_path, stored_before):
    """Another process holds the data directory's ingest turn; one ^C typed while the command waits
    for it ends the command at once, with one line and exit status 130; the store holds what it
    held, the source untouched."""
    folder = notes(tmp_path / "notes")
    data = tmp_path / "data"
    if stored_before:
        run_command(tmp_path, folder, "ship")
    before = on_disk(data, "notes")
    held = TurnHeld(data)
    term = Terminal([EXAMPLE, folder, "ship", "--data-dir", data])
    try:
        term.wait_for(WAITING)
        term.ctrl_c()
        status = term.ended()
        assert status is not None, f"still waiting for the turn after Ctrl-C:\n{term.text()}"
    finally:
        term.close()
        held.let_go()
    assert status == 130 and "Traceback" not in term.text(), term.text()
    said = (f"source 'notes' holds 3 chunks from 3 files of {folder}, as before" if stored_before
            else "nothing of it is stored under 'notes'")
    assert term.lines()[-1] == f"  Interrupted before {folder} was read: {said}"
    assert on_disk(data, "notes") == before


BLOCKING_READER = """
import os, time
from vesk_retrieval import chunker, readers

def reader(path):  # z.txt is read as a very long file is: it holds the first Ctrl-C
    if path.endswith("z.txt"):
        open(os.environ["VESK_TEST_READING"], "w").close()
        while True:
            time.sleep(1)
    return readers._read_text(path)

readers._READERS[".txt"] = reader
chunker.SINK_RECORDS = 1  # each file's chunks go to the store as it is read
"""


CROWDED = """
import resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held_open = [os.open(os.devnull, os.O_RDONLY) for _ in range(1100)]  # what Ctrl-C's pipe gets is past 1023
"""


@pytest.mark.parametrize("crowded", [False, True], ids=["few files open", "a thousand files open"])
def test_a_second_ctrl_c_ends_the_command_at_once_and_the_store_stays_whole(tmp_path, crowded):
    """A file that takes long holds the first ^C, which the command says it will take at the next
    safe point; a second ends the command at once, with one line and exit status 130, also in a
    process holding more than a thousand files. The files stored by then stay, and the store's next
    opening records them: its entry and its rows agree."""
    if crowded and resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 1200:
        pytest.skip("this machine lets a process open fewer than 1,200 files")
    folder = tmp_path / "notes"
    folder.mkdir()
    for i in range(5):
        (folder / f"a{i}.txt").write_text(f"The lighthouse keeper logs passing ship {i}.\n")
    (folder / "z.txt").write_text("A gull circles the quay at dawn.\n")
    data, reading = tmp_path / "data", tmp_path / "reading"
    term = Terminal([EXAMPLE, folder, "ship", "--data-dir", data], setup=BLOCKING_READER + (CROWDED if crowded else ""),
                    env={"VESK_TEST_READING": str(reading)})
    try:
        deadline = time.monotonic() + 120  # a hang guard only
        while not (reading.exists() and on_disk(data, "notes")[1] == (5, 5)):
            assert term.process.poll() is None and time.monotonic() < deadline, term.text()
            time.sleep(0.05)
        term.ctrl_c()
        term.wait_for(STOPPING)
        assert term.process.poll() is None  # held by the long file
        term.ctrl_c()
        status = term.ended()
        assert status is not None, f"the second Ctrl-C was held too:\n{term.text()}"
    finally:
        term.close()
    assert status == 130 and "Traceback" not in term.text(), term.text()
    assert term.lines()[-1] == (f"  Ended at once: the files of {folder} stored by then stay, and the store's next "
                                "opening counts them under 'notes'; run the command again to ingest the whole folder")
    from vesk_retrieval.corpus_keeper import CorpusKeeper

    CorpusKeeper(str(data))  # its next opening
    wait_for_background()
    entry, rows = on_disk(data, "notes")
    assert rows == (5, 5) and (entry["chunks"], entry["files"]) == rows
    with sqlite3.connect(data / "corpus.db") as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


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
    holding its connection): a search answers meanwhile, and once the turn is free every one takes
    it in turn, with the descriptors it needs then: one stores the folder, the others are told
    which source holds it."""
    folder = notes(tmp_path / "notes")
    data = tmp_path / "data"
    host = Serving("--data-dir", data, "--allow-root", tmp_path, "--watch-interval", "0")
    held = TurnHeld(data)
    pid = host.process.pid
    answers = {}
    try:
        assert host.client.get("/sources").json() == {"sources": []}
        before = sockets(pid)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
        many = httpx.Client(base_url=host.url, headers=host.client.headers, timeout=300,
                            limits=httpx.Limits(max_connections=None, max_keepalive_connections=0))

        def ingest(i):
            r = many.post("/ingest", json={"path": str(folder), "source": f"s{i}"})
            answers[i] = (r.status_code, r.json().get("detail") or r.json().get("files"))

        threads = [threading.Thread(target=ingest, args=(i,)) for i in range(WAITING_INGESTS)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 120  # a hang guard only
        while sockets(pid) < before + WAITING_INGESTS:  # until the host has taken every connection
            assert time.monotonic() < deadline and not answers, answers
            time.sleep(0.05)
        assert host.client.get("/search", params={"q": "ship"}).status_code == 200
        assert answers == {}  # every ingest is still waiting for the turn
        held.let_go()
        for t in threads:
            t.join(300)
        many.close()
        stored = [i for i, (status, _) in answers.items() if status == 200]
        assert len(answers) == WAITING_INGESTS and len(stored) == 1 and answers[stored[0]] == (200, 3), answers
        assert {said for i, (status, said) in answers.items() if i not in stored} == \
            {f"source 's{stored[0]}' already holds {folder}: search it, or remove it first with "
             f"DELETE /sources?name=s{stored[0]}"}, answers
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
