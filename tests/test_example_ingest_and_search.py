"""The example host examples/ingest_and_search.py, with hand-made chunk records standing in for the
chunker: it stores the folder's records, replaces them on a second ingest, and prints the best
hits as path:line with a preview."""

import importlib.util
import sys
import types
from pathlib import Path

import pytest

import vesk_retrieval

from corpus_fixtures import wait_for_background, _no_thread_outlives_its_test  # noqa: F401

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "ingest_and_search.py"


@pytest.fixture
def example():
    spec = importlib.util.spec_from_file_location("ingest_and_search", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def chunker(monkeypatch):
    """Stands in for vesk_retrieval.chunker: chunk_directory(path, source_name) -> (records, map)."""
    fake = types.ModuleType("vesk_retrieval.chunker")
    fake.records = [
        {"doc_id": "aa:harbour.txt:0", "title": "harbour.txt", "text": "[Context: Brest]\nThe harbour "
         "lantern burns red all night so ships find the channel.", "source_file": "docs/harbour.txt",
         "source_name": "docs", "line": 1},
        {"doc_id": "aa:harbour.txt:1", "title": "harbour.txt", "text": "Tides " * 60 + "and a lantern.",
         "source_file": "docs/harbour.txt", "source_name": "docs", "line": 12},
        {"doc_id": "bb:bread.txt:0", "title": "bread.txt", "text": "Knead the dough for ten minutes.",
         "source_file": "docs/bread.txt", "source_name": "docs", "line": 1},
    ]
    fake.chunk_directory = lambda dir_path, source_name: (list(fake.records), {})
    monkeypatch.setitem(sys.modules, "vesk_retrieval.chunker", fake)
    monkeypatch.setattr(vesk_retrieval, "chunker", fake, raising=False)
    return fake


def own_lines(capsys):
    """The example's lines, without the store's start-up indexing lines (printed from its thread)."""
    return [ln for ln in capsys.readouterr().out.splitlines() if not ln.startswith("  Background indexing")]


def test_ingest_then_search_prints_path_line_and_preview(example, chunker, tmp_path, capsys):
    data = str(tmp_path / "data")
    assert example.main(["docs", "harbour lantern", "--data-dir", data, "--top", "2"]) == 0
    out = own_lines(capsys)
    assert out[0].startswith("  Ingested 3 chunks from 2 files of docs in ")
    assert out[1].startswith("1. docs/harbour.txt:1  [") and out[1].endswith("]")
    assert out[2] == "   The harbour lantern burns red all night so ships find the channel."
    assert out[3].startswith("2. docs/harbour.txt:12  [")
    assert out[4].startswith("   Tides Tides") and out[4].endswith("...") and len(out[4]) == 3 + 100
    assert len(out) == 5

    chunker.records = chunker.records[2:]  # the folder changed: a second ingest replaces the source
    assert example.main(["docs", "lantern", "--data-dir", data]) == 0
    assert own_lines(capsys)[1:] == ["  No match."]
    assert example.main(["docs", "dough", "--data-dir", data, "--no-ingest"]) == 0
    wait_for_background()
    assert own_lines(capsys)[0].startswith("1. docs/bread.txt:1  [")


def test_without_a_chunker_it_says_so(example, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "vesk_retrieval.chunker", None)  # import fails
    monkeypatch.delattr(vesk_retrieval, "chunker", raising=False)
    assert example.main(["docs", "x", "--data-dir", str(tmp_path / "d")]) == 2
    assert "vesk_retrieval.chunker is not installed" in capsys.readouterr().err
