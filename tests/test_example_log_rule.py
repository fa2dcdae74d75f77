"""The example hosts' rule for log lines (road.quiet_libraries): errors and worse are shown every
time, whoever logs them; the readers' libraries' warnings once per kind and their lower levels not
at all, from loggers and handlers made before the rule or while it is on; the hosts' own loggers,
and whatever a host's own code logs, as they are; no method of logging is replaced, and what the
rule set is given back however rules on two threads overlap."""

import importlib
import importlib.util
import io
import logging
import signal
import threading
from pathlib import Path

import pytest

from corpus_fixtures import _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import no_admin_password  # noqa: F401
from test_example_command_lines import chatty_folder, chatty_library, library_lines
from test_example_serve import Serving

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def road(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    return importlib.import_module("road")


FAKE_LIBRARY = """
import logging

def log(name, level, message, times=1):
    for _ in range(times):
        logging.getLogger(name).log(level, message)
"""


@pytest.fixture
def library(road, tmp_path, monkeypatch):
    """A library (a module in a folder of installed libraries) whose log(name, level, message,
    times) logs as the readers' libraries do."""
    folder = tmp_path / "site-packages"
    folder.mkdir()
    (folder / "fakelib.py").write_text(FAKE_LIBRARY)
    installed = road.library_folders()
    monkeypatch.setattr(road, "library_folders", lambda: (*installed, str(folder)))
    spec = importlib.util.spec_from_file_location(f"fakelib_{id(tmp_path)}", folder / "fakelib.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def host_log(name, level, message, times=1):
    """As the host's own code logs."""
    for _ in range(times):
        logging.getLogger(name).log(level, message)


RECORDS = [  # (name, who logs, logger, level, times logged, times shown)
    ("library-error", "library", "pdflib.cmap", logging.ERROR, 3, 3),
    ("library-critical", "library", "pdflib.cmap", logging.CRITICAL, 2, 2),
    ("library-warning", "library", "pdflib.cmap", logging.WARNING, 3, 1),
    ("library-info", "library", "pdflib.cmap", logging.INFO, 2, 0),
    ("asyncio-error", "library", "asyncio", logging.ERROR, 3, 3),
    ("own-warning", "library", "uvicorn.error", logging.WARNING, 2, 2),
    ("own-info", "library", "uvicorn.error", logging.INFO, 2, 2),
    ("host-warning", "host", "myhost", logging.WARNING, 3, 3),
    ("host-info", "host", "myhost.jobs", logging.INFO, 2, 2),
]


@pytest.mark.parametrize("made", ["before", "meanwhile"])
@pytest.mark.parametrize("who, logger, level, logged, shown", [c[1:] for c in RECORDS], ids=[c[0] for c in RECORDS])
def test_errors_pass_every_time_and_library_warnings_once(road, library, made, who, logger, level, logged, shown):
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
            (library.log if who == "library" else host_log)(name, level, "Task exception was never retrieved", logged)
        assert stream.getvalue().count("Task exception was never retrieved") == shown
        assert logging.getLoggerClass() is logger_class and lg.filters == []
    finally:
        for h in list(lg.handlers if lg else []):
            lg.removeHandler(h)


def test_lines_of_one_kind_through_logging_last_resort(road, library, capsys, monkeypatch):
    """A library without a handler logs through logging's last resort (standard error); so does a
    host's own logger, whose warnings are all shown."""
    monkeypatch.setattr(logging.root, "handlers", [])  # pytest's own: as in a host, there is none
    with road.quiet_libraries():
        for _ in range(3):
            library.log("fontlib", logging.ERROR, "a glyph table is damaged")
            library.log("fontlib", logging.WARNING, "font Helvetica not found")
            host_log("myhost", logging.WARNING, "the queue is long")
    err = capsys.readouterr().err
    assert (err.count("a glyph table is damaged"), err.count("not found"), err.count("the queue is long")) == (3, 1, 3)
    assert logging.lastResort.filters == []


class RuleOnAThread:
    """quiet_libraries on a thread of its own, from start() until end()."""

    def __init__(self, road):
        self.on, self.off = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self.run, args=(road,))

    def run(self, road):
        with road.quiet_libraries():
            self.on.set()
            self.off.wait(60)

    def start(self):
        self.thread.start()
        assert self.on.wait(60)

    def end(self):
        self.off.set()
        self.thread.join(60)


@pytest.mark.parametrize("first_to_end", ["first on", "last on"])
def test_rules_that_overlap_on_two_threads_give_back_what_they_set(road, library, first_to_end):
    """Two rules on two threads, the second set while the first is on, ending in either order: a
    library's logger made while one is still on is ruled by it; once both ended, logging's logger
    class is the one before, and loggers made then, or meanwhile, have no filter left."""
    logger_class = logging.getLoggerClass()
    first, second = RuleOnAThread(road), RuleOnAThread(road)
    first.start()
    second.start()
    (first if first_to_end == "first on" else second).end()
    stream = io.StringIO()
    meanwhile = logging.getLogger(f"ocrlib.{first_to_end}")
    meanwhile.addHandler(logging.StreamHandler(stream))
    meanwhile.propagate = False
    try:
        library.log(meanwhile.name, logging.WARNING, "no text found", 3)
        (second if first_to_end == "first on" else first).end()
        assert stream.getvalue().count("no text found") == 1
        assert logging.getLoggerClass() is logger_class
        assert meanwhile.filters == [] and logging.getLogger(f"ocrlib.{first_to_end}.after").filters == []
    finally:
        first.end()
        second.end()
        meanwhile.handlers.clear()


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


HOST_LOGS = """
import logging
import chattylib
from vesk_retrieval import readers

logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")  # the host's own log
jobs = logging.getLogger("myhost")

def reader(path):  # the host's own code around the library's reader
    jobs.info("reading %s", path.rsplit("/", 1)[1])
    jobs.warning("the queue is long")
    return chattylib.chatty(path)

readers._READERS[".txt"] = reader
"""


def test_a_host_logger_keeps_its_lines_while_the_http_host_runs(tmp_path):
    """A host that logs through logging itself (a console handler on the root logger, its logger
    at INFO) keeps every line of its own while the HTTP host runs its rule, which still holds the
    library's lines down to one of each kind of warning."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(HOST_LOGS)
    folder = chatty_folder(tmp_path)
    host = Serving("--data-dir", str(tmp_path / "data"), "--allow-root", str(tmp_path), "--watch-interval", "0",
                   env=chatty_library(tmp_path, site))
    try:
        assert host.client.post("/ingest", json={"path": str(folder), "source": "notes"}).json()["files"] == 11
    finally:
        assert host.stop() == 128 + signal.SIGINT
    lines = "".join(host.out + host.err).splitlines()
    reads = sum(ln.startswith("myhost INFO reading ") for ln in lines)
    assert reads >= 12 and lines.count("myhost WARNING the queue is long") == reads, lines
    assert library_lines("\n".join(lines)) == [1, 1, 0]
