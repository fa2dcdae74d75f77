"""Fixtures shared by the corpus store tests: a store on a real data directory under tmp_path,
hand-made chunk records, and a guard that lets no start-up thread outlive its test."""

import threading

import pytest

from vesk_retrieval import corpus_keeper as ck


def records(prefix, n, source_file="notes.txt", **extra):
    """n chunk records as the chunker makes them, ids prefix:0 .. prefix:n-1."""
    return [
        {
            "doc_id": f"{prefix}:{i}",
            "title": f"{prefix} title",
            "text": f"{prefix} chunk {i} about lanterns and harbours",
            "source_file": source_file,
            "source_name": prefix,
            "line": 1 + 40 * i,
            **extra,
        }
        for i in range(n)
    ]


def wait_for_background(timeout=10.0):
    for t in threading.enumerate():
        if t is not threading.current_thread() and "_background_index" in t.name:
            t.join(timeout)
            assert not t.is_alive(), "start-up index thread did not finish"


@pytest.fixture
def data_dir(tmp_path):
    return tmp_path / "deep" / "data"


@pytest.fixture
def store(data_dir):
    s = ck.CorpusKeeper(str(data_dir))
    yield s
    wait_for_background()


@pytest.fixture(autouse=True)
def _no_thread_outlives_its_test():
    yield
    wait_for_background()
