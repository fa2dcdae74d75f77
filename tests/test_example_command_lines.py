"""The command lines (vesk-readers and examples/ingest_and_search.py) run as a shell runs them:
asked for help, the readers' command says how it is used; writing into a pipe whose reader went
away, each ends quietly with the status of a command that a closed pipe ended (128 + SIGPIPE),
and the example host still stores the whole folder."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from corpus_fixtures import wait_for_background, _no_thread_outlives_its_test  # noqa: F401

READERS = Path(sys.executable).parent / "vesk-readers"
EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "ingest_and_search.py"


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_the_readers_command_says_how_it_is_used(flag):
    run = subprocess.run([READERS, flag], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == ["VESK Universal Document Reader",
                                       "  vesk-readers --formats          Show supported formats",
                                       "  vesk-readers /path/to/file       Test reading a file"]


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
