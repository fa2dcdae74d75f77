"""The command lines (vesk-readers, the self-check commands and examples/ingest_and_search.py) run
as a shell runs them: asked for help, each command says how it is used, and the self-checks refuse
arguments they do not take, as argparse does; the built-in model's check that cannot download its
model ends in one line; writing into a pipe whose reader went away, each ends quietly with the
status of a command that a closed pipe ended (128 + SIGPIPE), and the example host still stores
the whole folder; Ctrl-C at any moment ends the example host with one line, not a traceback, that
says what the store holds."""

import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest

from corpus_fixtures import wait_for_background, _no_thread_outlives_its_test  # noqa: F401
from onboard_llm_fixtures import ScriptedServer

READERS = Path(sys.executable).parent / "vesk-readers"
EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "ingest_and_search.py"


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_the_readers_command_says_how_it_is_used(flag):
    run = subprocess.run([READERS, flag], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == ["VESK Universal Document Reader",
                                       "  vesk-readers --formats          Show supported formats",
                                       "  vesk-readers /path/to/file       Test reading a file"]


MODEL_FILE = "qwen2.5-1.5b-instruct-q4_k_m.gguf"


@pytest.fixture
def offline(tmp_path):
    """(HOME, environment): HOME an empty temporary folder, the model's download on a port of
    127.0.0.1 that refuses, no hub client; a command that starts the download fails at once and
    leaves its folder under HOME."""
    home = tmp_path / "home"
    home.mkdir()
    stub = tmp_path / "stubs" / "huggingface_hub"
    stub.mkdir(parents=True)
    (stub / "__init__.py").write_text("raise ImportError('no hub client here')\n")
    with socket.socket() as refusing:
        refusing.bind(("127.0.0.1", 0))  # bound but not listening: connections are refused
        yield home, dict(os.environ, HOME=str(home), PYTHONPATH=str(tmp_path / "stubs"),
                         VESK_MODEL_HUB_BASE=f"http://127.0.0.1:{refusing.getsockname()[1]}/")


def model_url(env):
    return f"{env['VESK_MODEL_HUB_BASE']}Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/{MODEL_FILE}"


def run_command(name, args, env):
    return subprocess.run([Path(sys.executable).parent / name, *args], env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=120)


SELF_CHECKS = {  # command: its usage, the model's URL and folder given
    "vesk-confidence-check": lambda url, folder: [
        "Score Sentry \u2014 confidence detection self-test",
        "  vesk-confidence-check           Rate four fixed lists of 20 scores and check each level "
        "(exit status 1 on a wrong one)",
        "  vesk-confidence-check --help    Show this help (also -h)"],
    "vesk-negation-check": lambda url, folder: [
        "Negation handler \u2014 self-test",
        "  vesk-negation-check           Parse and penalise six fixed cases and check each result "
        "(exit status 1 on a failure)",
        "  vesk-negation-check --help    Show this help (also -h)"],
    "vesk-onboard-llm-check": lambda url, folder: [
        "VESK built-in LLM \u2014 self-check",
        "  vesk-onboard-llm-check           Load the built-in model and answer three sample requests, "
        "then show its counters",
        "  vesk-onboard-llm-check --help    Show this help (also -h)",
        "When the model file is not there yet, it is downloaded first (Qwen2.5-1.5B-Instruct, 1.12 GB, once):",
        f"  from {url}",
        f"  into {folder}"],
}


@pytest.mark.parametrize("flag", ["--help", "-h"])
@pytest.mark.parametrize("name", SELF_CHECKS)
def test_a_self_check_asked_for_help_says_how_it_is_used_and_runs_nothing(offline, name, flag):
    home, env = offline
    run = run_command(name, [flag], env)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == SELF_CHECKS[name](model_url(env), home / ".vesk" / "models")
    assert list(home.iterdir()) == []  # no download began: not even the model's folder


@pytest.mark.parametrize("name", SELF_CHECKS)
def test_a_self_check_refuses_arguments_it_does_not_take(offline, name):
    home, env = offline
    run = run_command(name, ["--bogus", "x"], env)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.splitlines() == [f"usage: {name} [-h]", f"{name}: error: unrecognized arguments: --bogus x"]
    assert list(home.iterdir()) == []


UNREACHABLE = {  # how the model's host fails: (its answer, or None for a refused connection; the reason shown)
    "refused": (None, "<urlopen error [Errno 111] Connection refused>"),
    "not-found": (lambda h: h.send_error(404), "HTTP Error 404: Not Found"),
    "server-error": (lambda h: h.send_error(500), "HTTP Error 500: Internal Server Error"),
}


@pytest.mark.parametrize("answer, reason", UNREACHABLE.values(), ids=UNREACHABLE.keys())
def test_the_model_check_that_cannot_download_ends_in_one_line(offline, answer, reason):
    home, env = offline
    server = None
    if answer:
        server = ScriptedServer()
        server.answer = answer
        env = dict(env, VESK_MODEL_HUB_BASE=server.base)
    try:
        run = run_command("vesk-onboard-llm-check", [], env)
    finally:
        if server:
            server.close()
    folder = home / ".vesk" / "models"
    assert run.returncode == 1
    assert run.stderr.splitlines() == [f"vesk-onboard-llm-check: could not download the model from "
                                       f"{model_url(env)} into {folder}: {reason}"]
    assert run.stdout.startswith("Testing VESK built-in LLM...\n")  # the check itself began
    assert list(folder.iterdir()) == []


def into_a_closed_pipe(argv) -> subprocess.CompletedProcess:
    """argv run with standard output a pipe whose reader has gone (`| head -c1` once it read)."""
    read, write = os.pipe()
    os.close(read)
    try:
        return subprocess.run(argv, stdout=write, stderr=subprocess.PIPE, text=True, timeout=300)
    finally:
        os.close(write)


COMMANDS = [  # (name, the command for a folder and a data directory, whether it stores the folder)
    ("readers", lambda folder, data: [READERS, folder / "a.txt"], False),
    *((name, lambda folder, data, name=name: [READERS.with_name(name)], False)
      for name in ("vesk-negation-check", "vesk-confidence-check")),
    ("ingest-and-search", lambda folder, data: [sys.executable, EXAMPLE, folder, "ship", "--data-dir", data], True),
]


@pytest.mark.parametrize("argv, stores", [c[1:] for c in COMMANDS], ids=[c[0] for c in COMMANDS])
def test_output_into_a_closed_pipe_ends_quietly(tmp_path, argv, stores):
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship. " * 40 + "\n")
    (folder / "b.txt").write_text("A ship in a bottle stands on the shelf.\n")
    run = into_a_closed_pipe(argv(folder, tmp_path / "data"))
    assert "Traceback" not in run.stderr and "BrokenPipeError" not in run.stderr, run.stderr
    assert run.returncode == 128 + signal.SIGPIPE
    if stores:
        from vesk_retrieval.corpus_keeper import CorpusKeeper

        wait_for_background()
        assert [(s.name, s.files) for s in CorpusKeeper(str(tmp_path / "data")).get_sources()] == [("notes", 2)]


PRINTING = {  # the console scripts that print without a model: their arguments
    "vesk-negation-check": [], "vesk-confidence-check": [], "vesk-readers": ["--formats"]}


@pytest.mark.parametrize("name", PRINTING)
def test_a_console_script_whose_reader_goes_after_one_line_ends_quietly(name):
    """`name | head -1`, again and again: whichever write meets the closed pipe, and whether the
    output is buffered or written line by line, the command ends with no word and the status of one
    a closed pipe ended; 0 only when every line was written before the reader went."""
    for unbuffered in ("", "1") * 4:
        env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        if unbuffered:
            env["PYTHONUNBUFFERED"] = unbuffered
        child = subprocess.Popen([READERS.with_name(name), *PRINTING[name]], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
        assert child.stdout.readline()
        child.stdout.close()
        err = child.stderr.read().decode()
        status = child.wait(120)
        child.stderr.close()
        assert err == "" and status in (0, 128 + signal.SIGPIPE), (status, err)


SLOW_READER = """
import runpy, sys, time
from vesk_retrieval import chunker, readers

def slow(path):  # a file a tenth of a second: time to press Ctrl-C mid-ingest
    time.sleep(0.1)
    return readers._read_text(path)

readers._READERS[".txt"] = slow
chunker.SINK_RECORDS = 1  # each file's chunks go to the store as it is read
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_ctrl_c_mid_ingest_says_what_is_stored_and_how_to_complete_it(tmp_path):
    """Ctrl-C while the folder is read: one line saying what the store holds of the source now
    (the files stored so far stay) and how to complete it, exit status 130, no traceback; doing
    as it says stores the whole folder."""
    from vesk_retrieval.corpus_keeper import CorpusKeeper

    folder = tmp_path / "notes"
    folder.mkdir()
    for i in range(60):
        (folder / f"n{i:02}.txt").write_text(f"The lighthouse keeper logs passing ship {i}.\n")
    argv = [EXAMPLE, folder, "ship", "--data-dir", tmp_path / "data"]
    child = subprocess.Popen([sys.executable, "-c", SLOW_READER, *argv], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    err = bytearray()
    reader = threading.Thread(target=lambda: [err.extend(b) for b in iter(lambda: child.stderr.read1(4096), b"")])
    reader.start()
    deadline = time.monotonic() + 120  # a hang guard only
    while max(map(int, re.findall(rb" (\d+) files,", err)), default=0) < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    child.send_signal(signal.SIGINT)
    status = child.wait(120)
    reader.join(60)
    said = err.decode().splitlines()
    assert "Traceback" not in err.decode() and status == 130, err.decode()
    wait_for_background()
    (source,) = CorpusKeeper(str(tmp_path / "data")).get_sources()
    assert 3 <= source.chunks < 60
    assert said[-1] == (f"  Interrupted: source 'notes' holds {source.chunks} chunks from {source.files} files of "
                        f"{folder} so far; run the command again to ingest the whole folder")
    again = subprocess.run([sys.executable, *argv], capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stderr
    wait_for_background()
    assert [(s.name, s.chunks) for s in CorpusKeeper(str(tmp_path / "data")).get_sources()] == [("notes", 60)]


def mail_folder(root: Path, files: int) -> Path:
    """files small mail-like text files in 20 folders."""
    words = "harbour lantern tide channel beacon keeper ship rope anchor sail gull cliff storm fog bell pier".split()
    for i in range(files):
        box = root / f"box{i % 20:02}"
        box.mkdir(parents=True, exist_ok=True)
        body = " ".join(words[(i * 7 + k) % 16] for k in range(60))
        (box / f"m{i:05}.txt").write_text(f"Subject: note {i}\n\n{body}\n")
    return root


def on_disk(data: Path, name: str) -> tuple[dict | None, tuple[int, int]]:
    """The source's entry in sources.json (None without one) and its rows in corpus.db (chunks,
    files), read from the files themselves: opening the store could mend what it finds."""
    manifest = json.loads((data / "sources.json").read_text()) if (data / "sources.json").exists() else {}
    if not (data / "corpus.db").exists():
        return manifest.get(name), (0, 0)
    with sqlite3.connect(data / "corpus.db") as db:
        rows = db.execute("SELECT count(*), count(DISTINCT source_file) FROM chunks WHERE source_name = ?",
                          (name,)).fetchone()
    return manifest.get(name), tuple(rows)


def started(child: subprocess.Popen) -> None:
    """Wait until the child has begun to load the package (its own Ctrl-C handling is in place by
    then; before it, Ctrl-C is the interpreter's)."""
    deadline = time.monotonic() + 120  # a hang guard only
    while child.poll() is None and time.monotonic() < deadline:
        try:
            if "vesk_retrieval/chunker." in Path(f"/proc/{child.pid}/maps").read_text():
                return
        except OSError:
            pass
        time.sleep(0.002)


INTERRUPTED = [  # what the last line may say, and what is then on disk for the source
    (r"  Interrupted before (?P<folder>.+) was read: nothing was changed", "before"),
    (r"  Interrupted before (?P<folder>.+) was read: nothing of it is stored under 'mail'", "nothing"),
    (r"  Interrupted: nothing of (?P<folder>.+) is stored under 'mail'; run the command again to ingest the whole "
     r"folder", "nothing"),
    (r"  Interrupted: source 'mail' holds (?P<chunks>[\d,]+) chunks? from (?P<files>[\d,]+) files? of "
     r"(?P<folder>.+) so far; run the command again to ingest the whole folder", "part"),
    (r"  Interrupted after the ingest: source 'mail' holds (?P<chunks>[\d,]+) chunks? from "
     r"(?P<files>[\d,]+) files? of (?P<folder>.+)", "all"),
]


def test_ctrl_c_at_any_moment_ends_with_one_line_that_says_what_is_on_disk(tmp_path):
    """SIGINT at a spread of moments of an ingest, from the start-up (the package's modules being
    loaded) through the reading, the store's recording of the source and the search: each ends
    the command with exit status 130 and one line, and that line is what sources.json and the
    rows hold (an entry that counts the rows stored; "nothing" only without entry and rows)."""
    folder = mail_folder(tmp_path / "mail", 8000)

    def run(data: Path, delay: float | None) -> tuple[bool, int, str, float]:
        """(whether SIGINT was sent, the exit status, standard error, the seconds from the start)."""
        with open(tmp_path / "out", "w+b") as out, open(tmp_path / "err", "w+b") as err:
            child = subprocess.Popen([sys.executable, EXAMPLE, folder, "beacon", "--data-dir", data],
                                     stdout=out, stderr=err)
            started(child)
            t0 = time.monotonic()
            sent = False
            if delay is not None:
                time.sleep(delay)
                # not once the command has written its last line (the interpreter then ends)
                sent = child.poll() is None and b"LLM not configured" not in (tmp_path / "out").read_bytes()
                if sent:
                    child.send_signal(signal.SIGINT)
            status = child.wait(300)
            err.seek(0)
            return sent, status, err.read().decode(), time.monotonic() - t0

    _, status, said, whole = run(tmp_path / "whole", None)
    assert status == 0, said
    seen = {}
    for i in range(20):
        data = tmp_path / f"d{i}"
        sent, status, said, _ = run(data, whole * i / 20)
        if not sent:
            continue
        last = re.split(r"[\r\n]", said.rstrip("\n"))[-1]
        assert "Traceback" not in said and status == 130, (i, status, said)
        match, kind = next(((m, k) for p, k in INTERRUPTED if (m := re.fullmatch(p, last))), (None, None))
        assert match and match["folder"] == str(folder), (i, last)
        entry, rows = on_disk(data, "mail")
        if kind in ("before", "nothing"):
            assert (entry, rows) == (None, (0, 0)), (i, last)
            assert kind == "nothing" or not data.exists()  # the store was not even opened
        else:
            counted = int(match["chunks"].replace(",", "")), int(match["files"].replace(",", ""))
            assert (entry["chunks"], entry["files"]) == counted == rows and counted[0] > 0, (i, last, entry)
            assert kind == "part" or counted == (8000, 8000)
        seen[kind] = seen.get(kind, 0) + 1
    assert len(seen) >= 2, seen  # the spread reached more than one stage


CHATTY_LIBRARY = """
import logging
from vesk_retrieval import readers

def chatty(path):  # as a PDF library and an OCR engine log, file after file
    logging.getLogger("pdflib._cmap").warning("fontTools is required to parse the font %(ft)s", {"ft": "/F1"})
    ocr = logging.getLogger("OCREngine")
    if not ocr.handlers:  # made at the engine's first use, as such an engine makes it
        handler = logging.StreamHandler()
        handler.setFormatter(logging.Formatter("[%(levelname)s] OCREngine: %(message)s"))
        ocr.addHandler(handler)
        ocr.setLevel(logging.INFO)
        ocr.propagate = False
    ocr.info("an image of 12x12 pixels is too small to read")
    ocr.warning("no text found in %s", path.rsplit("/", 1)[1])
    return readers._read_text(path)
"""
CHATTY = """
import chattylib
from vesk_retrieval import readers

readers._READERS[".txt"] = chattylib.chatty
"""
CHATTY_READER = CHATTY + """
import runpy, sys
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def chatty_library(tmp_path, *more_paths) -> dict:
    """The chatty reader's library, chattylib, installed where a library is: the user's
    site-packages of a user base under tmp_path. The environment of a command that imports it
    (a virtual environment leaves the user's site-packages off the import path), with more_paths
    before it on the import path."""
    base = tmp_path / "userbase"
    folder = Path(sysconfig.get_path("purelib", "posix_user", vars={"userbase": str(base)}))
    folder.mkdir(parents=True)
    (folder / "chattylib.py").write_text(CHATTY_LIBRARY)
    return {**os.environ, "PYTHONUSERBASE": str(base), "PYTHONPATH": os.pathsep.join(map(str, (*more_paths, folder)))}


def chatty_folder(tmp_path):
    """Eleven files the chatty reader logs for, and one that gives no chunk."""
    folder = tmp_path / "notes"
    folder.mkdir()
    for i in range(11):
        (folder / f"n{i:02}.txt").write_text(f"The lighthouse keeper logs passing ship {i}.\n")
    (folder / "blank.txt").write_text("   \n")
    return folder


def library_lines(output: str) -> list[int]:
    """How often the chatty reader's warnings of each kind and its INFO lines were printed."""
    lines = re.split(r"[\r\n]", output)
    return [sum(said in ln for ln in lines) for said in ("fontTools is required to parse the font /F1",
                                                         "no text found in", "too small to read")]


def test_the_libraries_warn_once_per_kind_and_the_summary_keeps_the_reasons(tmp_path):
    """The libraries' log lines during an ingest: each kind of warning once (a logger and its
    message, whatever it names), their INFO lines not at all, from loggers made before the ingest
    or during it; why a file gave no chunk is still said in the summary."""
    folder = chatty_folder(tmp_path)
    run = subprocess.run([sys.executable, "-c", CHATTY_READER, EXAMPLE, folder, "ship", "--data-dir",
                          tmp_path / "data"], capture_output=True, text=True, timeout=300, env=chatty_library(tmp_path))
    assert run.returncode == 0, run.stderr
    assert library_lines(run.stderr) == [1, 1, 0]
    assert f"    {folder / 'blank.txt'}: no text" in run.stdout.splitlines()
