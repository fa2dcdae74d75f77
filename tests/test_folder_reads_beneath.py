"""Every folder walk reads below the folder's own handle, so the walk's rule (a link is followed only
when its target lies inside the folder) holds for what is read: a file exchanged for a link to
outside between the walk and its read is not read by chunk_directory, the command line's ingest or
a refresh. In the HTTP host, the watcher reads only what POST /ingest may read: a folder source
swapped for a link to outside, or one a manifest names outside every allowed root, is not read,
and the watcher says which and why."""

import importlib
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

from vesk_retrieval import chunker, readers
from vesk_retrieval.corpus_keeper import CorpusKeeper

from corpus_fixtures import wait_for_background, _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import PASSWORD, no_admin_password  # noqa: F401
from test_enterprise_admin_host import load_serve, start
from test_example_serve import exchange

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SECRET = "Outside secret: the vault combination"


SWAPPER = r"""
import os, sys

def inside_text(name, round_=0):
    if name.endswith(".csv"):
        return f"where,what\nharbour,lighthouse {name} {round_}\n"
    return f"The harbour lighthouse keeper writes {name} ({round_}).\n"

folder, target, stage, *names = sys.argv[1:]
link, file = os.path.join(stage, "link"), os.path.join(stage, "file")
print("swapping", flush=True)
round_ = 0
while True:
    for name in names:
        os.symlink(target, link)
        os.replace(link, os.path.join(folder, name))
        with open(file, "w") as f:
            f.write(inside_text(name, round_))
        os.replace(file, os.path.join(folder, name))
    round_ += 1
"""
exec(SWAPPER.split("folder, target")[0])  # inside_text, as the swapper writes it


class LinkSwapper:
    """A process that renames a link to an outside file over each of the folder's files in turn,
    then a regular file with the file's own text back over it, until stopped: between the walk that
    lists a file and the read of it, its name may lead outside. Each rewrite changes the file, so a
    refresh reads it again."""

    def __init__(self, folder: Path, names: list[str], target: Path, stage: Path):
        stage.mkdir(exist_ok=True)
        self.args = [sys.executable, "-c", SWAPPER, str(folder), str(target), str(stage), *names]

    def __enter__(self):
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "swapping\n"
        return self

    def running(self) -> bool:
        return self.process.poll() is None

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait(60)
        self.process.stdout.close()


def swapped_folder(tmp_path: Path, suffix: str) -> tuple[Path, list[str], Path]:
    folder, outside = tmp_path / "docs", tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    target = outside / f"secret{suffix}"
    target.write_text(f"where,what\nvault,{SECRET}\n" if suffix == ".csv" else f"{SECRET}.\n")
    names = [f"n{i:02}{suffix}" for i in range(12)]
    for name in names:
        (folder / name).write_text(inside_text(name))
    return folder, names, target


def stored_texts(store) -> list[str]:
    return [t for (t,) in store._db.execute("SELECT text FROM chunks").fetchall()]


ROUNDS = 60  # ingests per case while the links are swapped (before, most cases read outside in 1-10)


@pytest.mark.parametrize("suffix", [".txt", ".csv"])  # the pool's C++ reading; chunk_file's readers
@pytest.mark.parametrize("route", ["chunk_directory", "command line", "refresh"])
def test_a_file_exchanged_for_a_link_to_outside_after_the_walk_is_not_read(tmp_path, monkeypatch, route, suffix):
    folder, names, target = swapped_folder(tmp_path, suffix)
    store = None
    if route != "chunk_directory":
        monkeypatch.syspath_prepend(str(EXAMPLES))
        road = importlib.import_module("road")
        store = CorpusKeeper(str(tmp_path / "data"))
        road.ingest(store, chunker, str(folder), "docs")

    def ingest_once() -> list[str]:
        if route == "chunk_directory":
            records, _ = chunker.chunk_directory(str(folder), "docs")
            return [r["text"] for r in records]
        if route == "command line":
            road.ingest(store, chunker, str(folder), "docs")
        else:
            store.refresh_source("docs")
        return stored_texts(store)

    outside = []
    with LinkSwapper(folder, names, target, tmp_path / "stage") as swapper:
        for _ in range(ROUNDS):
            outside += [t for t in ingest_once() if "vault" in t]
            if outside:
                break
        assert swapper.running()
    assert outside == []
    if store is not None:
        wait_for_background()


def test_a_readers_memory_error_passes_its_file_over_and_the_ingest_goes_on(tmp_path, monkeypatch, capsys):
    """One file too large for memory is that file's failure: the folder ingest goes on, the command
    line stores the other files and names it among the files that gave no chunk."""
    folder = tmp_path / "docs"
    folder.mkdir()
    for name in ("a.txt", "huge.txt", "z.txt"):
        (folder / name).write_text(f"The lighthouse keeper's notes in {name}.\n")

    def read_file(path):
        if os.path.basename(path) == "huge.txt":
            raise MemoryError("std::bad_alloc")
        return readers.read_file(path)

    monkeypatch.setattr(chunker, "read_file", read_file)
    records, _ = chunker.chunk_directory(str(folder), "docs")
    assert sorted({os.path.basename(r["source_file"]) for r in records}) == ["a.txt", "z.txt"]

    monkeypatch.syspath_prepend(str(EXAMPLES))
    road = importlib.import_module("road")
    store = CorpusKeeper(str(tmp_path / "data"))
    result = road.ingest(store, chunker, str(folder), "docs")
    assert result["files"] == 2
    assert [s["path"] for s in result["skipped"]] == [str(folder / "huge.txt")]
    wait_for_background()


def test_a_file_replaced_by_a_larger_one_after_the_walk_is_judged_by_what_was_opened(tmp_path, monkeypatch):
    """MAX_FILE_BYTES holds for the file that is read, not only for the one the walk listed."""
    folder = tmp_path / "docs"
    folder.mkdir()
    for name in ("a.txt", "b.txt"):
        (folder / name).write_text(f"Small notes {name}.\n")
    monkeypatch.setattr(chunker, "MAX_FILE_BYTES", 100)
    monkeypatch.setattr(chunker, "read_file", lambda p: readers.read_file(p))  # one file at a time
    taken = []

    def progress(path, n):
        taken.append((os.path.basename(path), n))
        if path.endswith("a.txt"):  # b.txt is listed already: replaced by a larger file
            (tmp_path / "big").write_text("Large notes. " * 100)
            os.replace(tmp_path / "big", folder / "b.txt")

    records, _ = chunker.chunk_directory(str(folder), "docs", progress=progress)
    assert [r["text"] for r in records] == ["Small notes a.txt."]
    assert taken == [("a.txt", 1), ("b.txt", 0)]


# ---- the HTTP host's watcher -------------------------------------------------------------------

def lighthouse(folder: Path, word: str) -> Path:
    (folder / "sub").mkdir(parents=True)
    (folder / "a.txt").write_text(f"The {word} lighthouse keeper logs every ship.\n")
    (folder / "sub" / "b.md").write_text(f"A gull circles the {word} lighthouse.\n")
    return folder


def http_host(tmp_path, allowed: Path):
    serve = load_serve()
    app = serve.build_app(tmp_path / "data", allow_roots=[str(allowed)], watch_interval=0)
    key = app.state.enterprise.bootstrap(PASSWORD)["api_key"]
    url, _, stop = start(app)
    return app.state.store, httpx.Client(base_url=url, timeout=60, headers={"X-API-Key": key}), stop


def test_the_watcher_does_not_read_a_folder_source_swapped_for_a_link_to_outside(tmp_path, capsys):
    tmp_path = tmp_path.resolve()
    allowed = tmp_path / "allowed"
    docs, outside = lighthouse(allowed / "docs", "inside"), lighthouse(tmp_path / "outside", "outside")
    store, client, stop = http_host(tmp_path, allowed)
    try:
        assert client.post("/ingest", json={"path": str(docs), "source": "docs"}).status_code == 200
        docs.rename(allowed / "aside")
        docs.symlink_to(outside)
        (outside / "new.txt").write_text("A new outside log of every ship.\n")
        assert client.post("/ingest", json={"path": str(docs), "source": "other"}).status_code == 403
        capsys.readouterr()
        store._poll_watched_sources()
        assert capsys.readouterr().out.splitlines() == [
            f"  Auto-refresh [docs]: not read: {docs} is no longer the folder that was ingested: it leads to {outside}"]
        assert [t for t in stored_texts(store) if "outside" in t] == []
        assert store.check_for_changes("docs") == {"new": [], "changed": [], "deleted": []}
        assert store.refresh_source("docs")["new_files"] == 0
        # the folder back in its place: read again
        docs.unlink()
        (allowed / "aside").rename(docs)
        (docs / "c.txt").write_text("The inside keeper adds a page.\n")
        store._poll_watched_sources()
        assert "  Auto-refresh [docs]: 1 new, 0 changed, 0 deleted" in capsys.readouterr().out
        assert len(stored_texts(store)) == 3
    finally:
        client.close()
        stop()


def test_the_watcher_does_not_read_a_folder_a_manifest_names_outside_the_allowed_roots(tmp_path, capsys, monkeypatch):
    """A folder the command line ingested (or a restored sources.json names) outside every allowed
    root: after the HTTP host starts on that data directory, a file added there is not read."""
    tmp_path = tmp_path.resolve()
    monkeypatch.syspath_prepend(str(EXAMPLES))
    road = importlib.import_module("road")
    allowed, outside = tmp_path / "allowed", lighthouse(tmp_path / "outside", "outside")
    allowed.mkdir()
    road.ingest(CorpusKeeper(str(tmp_path / "data")), chunker, str(outside), "ext")
    wait_for_background()
    store, client, stop = http_host(tmp_path, allowed)
    try:
        before = stored_texts(store)
        (outside / "later.txt").write_text("A later outside log.\n")
        capsys.readouterr()
        store._poll_watched_sources()
        assert capsys.readouterr().out.splitlines() == [
            f"  Auto-refresh [ext]: not read: {outside} is not below a folder this host allows (--allow-root)"]
        assert stored_texts(store) == before
    finally:
        client.close()
        stop()


def test_the_watcher_stores_nothing_from_outside_while_the_folder_is_exchanged_for_a_link(tmp_path, capsys):
    """The watched folder is exchanged for a link to a folder outside, and back, again and again
    while its files change and the watcher polls: every poll reads the folder itself or nothing."""
    allowed = tmp_path / "allowed"
    docs, outside = lighthouse(allowed / "docs", "inside"), lighthouse(tmp_path / "outside", "outside")
    (allowed / "swap").symlink_to(outside)
    store, client, stop = http_host(tmp_path, allowed)
    exchanges, done = [0], threading.Event()

    def exchanger():
        while not done.is_set():
            exchange(docs, allowed / "swap")
            exchange(docs, allowed / "swap")
            exchanges[0] += 2

    thread = threading.Thread(target=exchanger, daemon=True)
    real_docs = os.open(docs, os.O_RDONLY | os.O_DIRECTORY)  # the folder itself, wherever its name leads

    def write_inside(name, text):
        with open(name, "w", opener=lambda p, flags: os.open(p, flags, 0o644, dir_fd=real_docs)) as f:
            f.write(text)

    try:
        assert client.post("/ingest", json={"path": str(docs), "source": "docs"}).status_code == 200
        thread.start()
        deadline = time.monotonic() + 120  # a hang guard only
        polls = 0
        while (polls < 40 or exchanges[0] < 200) and time.monotonic() < deadline:
            write_inside(f"p{polls % 3}.txt", f"Inside page {polls} of the log.\n")
            (outside / f"o{polls % 3}.txt").write_text(f"Outside page {polls}.\n")
            store._poll_watched_sources()
            polls += 1
            assert [t for t in stored_texts(store) if "utside" in t] == []
    finally:
        done.set()
        thread.join(60)
        os.close(real_docs)
        client.close()
        stop()
    assert exchanges[0] >= 200 and polls >= 40
    assert "not read:" in capsys.readouterr().out  # some polls met the link


# ---- what the hosts show of a hit and count of a folder ----------------------------------------

SHOWN = "The harbour lighthouse keeper writes the tide tables by hand."
KEPT = "The harbour gull circles the quay at dawn."


def answered_folder(allowed: Path) -> tuple[Path, Path]:
    """docs/ holding notes.txt (SHOWN on its first line) and kept.txt (KEPT), and an outside file
    holding SHOWN on its fifth line: the line an answer that followed a link there would show."""
    docs, outside = allowed / "docs", allowed.parent / "outside"
    docs.mkdir(parents=True)
    outside.mkdir()
    (docs / "notes.txt").write_text(f"{SHOWN}\n")
    (docs / "kept.txt").write_text(f"{KEPT}\n")
    (outside / "passwd").write_text("root:x:0:0\n" * 4 + f"{SHOWN}\n")
    return docs, outside / "passwd"


def swapped_for_a_link(path: Path, target: Path) -> None:
    link = path.with_name(path.name + ".link")
    link.symlink_to(target)
    os.replace(link, path)


@pytest.mark.parametrize("route", ["GET /search", "POST /query", "command line"])
def test_a_hit_whose_file_became_a_link_to_outside_shows_no_line(tmp_path, route):
    """A stored file exchanged for a link to a file outside its source's folder: the hit shows its
    path alone, never the line where the chunk's words sit in the outside file (which would tell
    what that file holds); a hit on a file left alone still shows its line."""
    tmp_path = tmp_path.resolve()
    docs, outside = answered_folder(tmp_path / "allowed")
    notes, kept = docs / "notes.txt", docs / "kept.txt"
    if route == "command line":
        command = [sys.executable, str(EXAMPLES / "ingest_and_search.py"), "--data-dir", str(tmp_path / "data")]
        assert subprocess.run(command + [str(docs), "harbour"], capture_output=True, timeout=300).returncode == 0
        swapped_for_a_link(notes, outside)
        run = subprocess.run(command + ["--no-ingest", "harbour"], capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        shown = sorted(re.findall(r"^\d+\. (\S+)  \[", run.stdout, re.M))
    else:
        store, client, stop = http_host(tmp_path, tmp_path / "allowed")
        try:
            assert client.post("/ingest", json={"path": str(docs), "source": "docs"}).status_code == 200
            swapped_for_a_link(notes, outside)
            r = (client.get("/search", params={"q": "harbour"}) if route == "GET /search"
                 else client.post("/query", json={"query": "harbour"}))
            assert r.status_code == 200, r.text
            shown = sorted(hit["source"] for hit in r.json()["results"])
        finally:
            client.close()
            stop()
    assert shown == [f"{kept}:1", str(notes)]


def passed_over_docs(allowed: Path) -> tuple[Path, Path]:
    """docs/ with a file the readers take and one of a type none takes, a sub-folder with another,
    and an outside folder whose files and folder would be counted and named if it were walked."""
    docs, outside = allowed / "docs", allowed.parent / "outside"
    (docs / "sub").mkdir(parents=True)
    (docs / "a.txt").write_text("The lighthouse keeper logs every ship.\n")
    (docs / "data.xyz").write_text("not read\n")
    (docs / "sub" / "b.md").write_text("A gull circles the lighthouse.\n")
    (outside / "dist").mkdir(parents=True)
    for name in ("vault.secret", "keys.secret", "dist/c.txt"):
        (outside / name).write_text("outside\n")
    return docs, outside


INSIDE_PASSED_OVER = {"files": 1, "folders": 0, "suffixes": {".xyz": 1}, "folder_names": {}}


@pytest.mark.parametrize("route", ["POST /ingest", "command line"])
def test_the_passed_over_count_walks_the_folder_that_was_read(tmp_path, monkeypatch, capsys, route):
    """The ingested folder exchanged for a link to an outside folder once its files are read and
    before the count of what the walk passed over: the count is of the folder that was read, and
    names nothing of the outside folder."""
    tmp_path = tmp_path.resolve()
    monkeypatch.syspath_prepend(str(EXAMPLES))
    road = importlib.import_module("road")
    docs, outside = passed_over_docs(tmp_path / "allowed")
    read = road.chunk_folder

    def then_exchanged(*args, **kwargs):
        done = read(*args, **kwargs)
        docs.rename(docs.with_name("aside"))
        docs.symlink_to(outside, target_is_directory=True)
        return done

    monkeypatch.setattr(road, "chunk_folder", then_exchanged)
    if route == "command line":
        host = importlib.import_module("ingest_and_search")
        assert host.main([str(docs), "lighthouse", "--data-dir", str(tmp_path / "data")]) == 0
        out = capsys.readouterr().out
        assert road.passed_over_line(INSIDE_PASSED_OVER) in out.splitlines()
        assert ".secret" not in out and "dist" not in out
        return
    store, client, stop = http_host(tmp_path, tmp_path / "allowed")
    try:
        r = client.post("/ingest", json={"path": str(docs), "source": "docs"})
    finally:
        client.close()
        stop()
    assert (r.status_code, r.json()["files"], r.json()["passed_over"]) == (200, 2, INSIDE_PASSED_OVER)


def test_no_passed_over_count_names_an_outside_folder_while_a_sub_folder_is_exchanged(tmp_path):
    """A sub-folder exchanged for a link to an outside folder, and back, again and again while the
    folder is ingested over HTTP: no answer counts or names the outside folder's files."""
    tmp_path = tmp_path.resolve()
    docs, outside = passed_over_docs(tmp_path / "allowed")
    swap = tmp_path / "allowed" / "swap"
    swap.symlink_to(outside)  # exchanged with docs/sub
    exchanges, done = [0], threading.Event()

    def exchanger():
        while not done.is_set():
            exchange(docs / "sub", swap)
            exchange(docs / "sub", swap)
            exchanges[0] += 2

    store, client, stop = http_host(tmp_path, tmp_path / "allowed")
    thread = threading.Thread(target=exchanger, daemon=True)
    counted = []
    try:
        thread.start()
        deadline = time.monotonic() + 300  # a hang guard only
        while (len(counted) < 40 or exchanges[0] < 200) and time.monotonic() < deadline:
            r = client.post("/ingest", json={"path": str(docs), "source": "docs"})
            assert r.status_code == 200, r.text
            counted.append(r.json()["passed_over"])
            assert [c for c in counted if c != INSIDE_PASSED_OVER] == []
    finally:
        done.set()
        thread.join(60)
        client.close()
        stop()
    assert len(counted) >= 40 and exchanges[0] >= 200
