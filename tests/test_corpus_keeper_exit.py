"""Interpreter exit while the store's start-up build runs on its daemon thread: the build may end
inside the interpreter's finalisation, or still be running when the process's static objects go.
Either way the process must exit cleanly. The child frees a large ballast at finalisation, so the
build reliably ends while the interpreter is finalising."""

import sqlite3
import subprocess
import sys
import textwrap

import pytest

from vesk_retrieval import corpus_keeper as ck

CHUNKS = 60_000
RUNS = 4

CHILD = textwrap.dedent("""
    import sys, threading
    started = threading.Event()

    class Out:
        def write(self, s):
            if "Background indexing" in s:
                started.set()
            return len(s)

        def flush(self):
            pass

    sys.stdout = Out()
    from vesk_retrieval import corpus_keeper as ck
    ballast = [[i] for i in range(1_500_000)]  # freed while the interpreter finalises
    ck.CorpusKeeper(sys.argv[1])
    started.wait(30)
""")


@pytest.fixture(scope="module")
def big_store(tmp_path_factory):
    data = tmp_path_factory.mktemp("big")
    ck.CorpusKeeper(data)  # schema
    db = sqlite3.connect(data / "corpus.db")
    db.executemany("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES (?, ?, ?, 'big', 'f')",
                   ((f"d{i}", "t", f"lantern harbour word{i % 997} other{i % 113}") for i in range(CHUNKS)))
    db.commit()
    db.close()
    return data


@pytest.mark.parametrize("run", range(RUNS))
def test_exit_during_the_start_up_build_is_clean(big_store, run):
    (big_store / "corpus.index").unlink(missing_ok=True)  # built again, not read back from disk
    child = subprocess.run([sys.executable, "-P", "-c", CHILD, str(big_store)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
