"""The command lines (vesk-readers, the self-check commands and examples/ingest_and_search.py) run
as a shell runs them: asked for help, each command says how it is used, and the self-checks refuse
arguments they do not take, as argparse does; the built-in model's check that cannot download its
model ends in one line; writing into a pipe whose reader went away, each ends quietly with the
status of a command that a closed pipe ended (128 + SIGPIPE), and the example host still stores
the whole folder."""

import os
import signal
import socket
import subprocess
import sys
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
