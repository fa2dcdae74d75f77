"""The example hosts' rule for log lines (road.quiet_libraries): errors and worse are shown every
time, whoever logs them; the readers' libraries' warnings once per kind and their lower levels not
at all, from loggers and handlers made before the rule or while it is on; the hosts' own loggers as
they are; and no method of logging is replaced."""

import importlib
import io
import logging
import signal
from pathlib import Path

import pytest

from corpus_fixtures import _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import no_admin_password  # noqa: F401
from test_example_serve import Serving

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def road(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    return importlib.import_module("road")


RECORDS = [  # (name, logger, level, times logged, times shown)
    ("library-error", "pdflib.cmap", logging.ERROR, 3, 3),
    ("library-critical", "pdflib.cmap", logging.CRITICAL, 2, 2),
    ("library-warning", "pdflib.cmap", logging.WARNING, 3, 1),
    ("library-info", "pdflib.cmap", logging.INFO, 2, 0),
    ("asyncio-error", "asyncio", logging.ERROR, 3, 3),
    ("own-warning", "uvicorn.error", logging.WARNING, 2, 2),
    ("own-info", "uvicorn.error", logging.INFO, 2, 2),
]


@pytest.mark.parametrize("made", ["before", "meanwhile"])
@pytest.mark.parametrize("logger, level, logged, shown", [c[1:] for c in RECORDS], ids=[c[0] for c in RECORDS])
def test_errors_pass_every_time_and_library_warnings_once(road, made, logger, level, logged, shown):
    """A logger with a console handler of its own that passes nothing on (as an OCR engine makes
    at its first use), made before the rule or while it is on."""
    add_handler, logger_class = logging.Logger.addHandler, logging.getLoggerClass()
    name = f"{logger}.{made}"  # a logger of its own for each case
    stream = io.StringIO()

    def make():
        lg = logging.getLogger(name)
        lg.addHandler(logging.StreamHandler(stream))
        lg.setLevel(logging.DEBUG)
        lg.propagate = False
        return lg

    lg = make() if made == "before" else None
    try:
        with road.quiet_libraries():
            assert logging.Logger.addHandler is add_handler
            lg = lg or make()
            for i in range(logged):
                lg.log(level, "Task exception was never retrieved")
        assert stream.getvalue().count("Task exception was never retrieved") == shown
        assert logging.getLoggerClass() is logger_class and lg.filters == []
    finally:
        for h in list(lg.handlers if lg else []):
            lg.removeHandler(h)


def test_lines_of_one_kind_through_logging_last_resort(road, capsys, monkeypatch):
    """A library without a handler logs through logging's last resort (standard error)."""
    monkeypatch.setattr(logging.root, "handlers", [])  # pytest's own: as in a host, there is none
    lg = logging.getLogger("fontlib")
    with road.quiet_libraries():
        for _ in range(3):
            lg.error("a glyph table is damaged")
            lg.warning("font %s not found", "Helvetica")
    err = capsys.readouterr().err
    assert (err.count("a glyph table is damaged"), err.count("not found")) == (3, 1)
    assert logging.lastResort.filters == []


FAILING_TASKS = """
import asyncio, gc
from vesk_retrieval import readers

async def fail():
    raise RuntimeError("the reader's task failed")

async def leave_one_failing():
    asyncio.get_running_loop().create_task(fail(), name="reader-task")
    await asyncio.sleep(0)

def reader(path):  # a reader whose library leaves a failed task behind, file after file
    asyncio.run(leave_one_failing())
    gc.collect()
    return readers._read_text(path)

readers._READERS[".txt"] = reader
"""


def test_every_task_failure_of_a_running_host_is_shown(tmp_path):
    """asyncio says "Task exception was never retrieved" once for each task that failed unseen:
    three files, three failed tasks, three times in the HTTP host's output."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(FAILING_TASKS)
    folder = tmp_path / "notes"
    folder.mkdir()
    for i in range(3):
        (folder / f"n{i}.txt").write_text(f"The lighthouse keeper logs passing ship {i}.\n")
    host = Serving("--data-dir", str(tmp_path / "data"), "--allow-root", str(tmp_path), "--watch-interval", "0",
                   env={"PYTHONPATH": str(site)})
    try:
        assert host.client.post("/ingest", json={"path": str(folder), "source": "notes"}).json()["files"] == 3
    finally:
        assert host.stop() == 128 + signal.SIGINT
    output = "".join(host.out + host.err)
    assert output.count("Task exception was never retrieved") == 3, output
    assert output.count("RuntimeError: the reader's task failed") == 3
