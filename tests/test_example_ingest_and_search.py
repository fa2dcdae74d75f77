"""The example host examples/ingest_and_search.py, with hand-made chunk records standing in for the
chunker: it stores the folder's records, replaces them on a second ingest, shows its progress on
standard error and prints the best hits as path:line with a preview. With the real chunker, its
file-by-file ingest gives what chunk_directory gives."""

import importlib.util
import os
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
def chunker(monkeypatch, tmp_path):
    """Stands in for vesk_retrieval.chunker: chunk_file(path, source_name) gives the records below
    whose source_file has that file's name. The folder docs/ (the current folder's) holds the two
    files."""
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
    fake.chunk_file = lambda path, source_name: [
        r for r in fake.records if os.path.basename(r["source_file"]) == os.path.basename(path)]
    fake.TEXT_EXTENSIONS = frozenset({".txt"})
    fake.SKIP_DIRS = frozenset()
    fake._build_citations = lambda bib_files, docs: {}
    monkeypatch.chdir(tmp_path)
    (tmp_path / "docs").mkdir()
    for name in ("harbour.txt", "bread.txt"):
        (tmp_path / "docs" / name).write_text("words " * 100)
    monkeypatch.setitem(sys.modules, "vesk_retrieval.chunker", fake)
    monkeypatch.setattr(vesk_retrieval, "chunker", fake, raising=False)
    return fake


def own_lines(capsys):
    """The example's lines, without the store's start-up indexing lines (printed from its thread)."""
    return [ln for ln in capsys.readouterr().out.splitlines() if not ln.startswith("  Background indexing")]


def test_ingest_then_search_prints_path_line_and_preview(example, chunker, tmp_path, capsys):
    data = str(tmp_path / "data")
    assert example.main(["docs", "harbour lantern", "--data-dir", data, "--top", "2"]) == 0
    captured = capsys.readouterr()
    progress = captured.err.split("\r")[-1]  # the bar's last state
    assert "Chunking: 100%" in progress and "1.20k/1.20k" in progress and "B/s," in progress
    assert "2/2 files, 3 chunks" in progress
    out = [ln for ln in captured.out.splitlines() if not ln.startswith("  Background indexing")]
    assert out[0].startswith("  Ingested 3 chunks from 2 files of docs in ")
    assert out[1].startswith("1. docs/harbour.txt:1  [") and out[1].endswith("]")
    assert out[2] == "   The harbour lantern burns red all night so ships find the channel."
    assert out[3].startswith("2. docs/harbour.txt:12  [")
    assert out[4].startswith("   Tides Tides") and out[4].endswith("...") and len(out[4]) == 3 + 100
    assert len(out) == 5

    (tmp_path / "docs" / "harbour.txt").unlink()  # the folder changed: a second ingest replaces it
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


TREE = {
    "b.md": "# Beta\n\nThe harbour lantern burns red all night.\n",
    "A.TXT": "Alpha notes about the tides of Brest.\n",
    ".hidden.md": "A file whose name begins with a dot is kept.\n",
    "refs.bib": "@article{smith2019,\n  author = {Smith, John},\n  title = {Harbour Lights},\n"
                "  year = {2019}\n}\n",
    "Smith_2019_Harbour_Lights.txt": "Lights of the harbour, seen from the sea.\n",
    "image.xyz": "a suffix the readers do not list\n",
    "blank.txt": "   \n",
    "trailing.": "no suffix: the dot is last\n",
    "sub/c.py": "def lantern():\n    return 'red'\n",
    "sub/deeper/d.txt": "Deep text about the channel.\n\n" * 3,
    "sub/build/skipped.txt": "a pruned folder\n",
    ".dot/skipped.md": "a pruned dot folder\n",
    "zz/e.txt": "Last folder, last file.\n",
}


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    for rel, text in TREE.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    (root / "link.md").symlink_to(root / "sub" / "c.py")  # a link to a file inside: followed
    (root / "linkdir").symlink_to(root / "sub")  # a link to a folder: not entered
    return root


def test_file_by_file_ingest_gives_what_chunk_directory_gives(example, tree, capsys):
    from vesk_retrieval import chunker

    records, citations = example.chunk_folder(chunker, str(tree), "tree")
    assert (records, citations) == chunker.chunk_directory(str(tree), "tree")
    files = {os.path.relpath(r["source_file"], tree) for r in records}
    assert files == {"b.md", "A.TXT", ".hidden.md", "refs.bib", "Smith_2019_Harbour_Lights.txt",
                     "link.md", "sub/c.py", "sub/deeper/d.txt", "zz/e.txt"}
    assert "10/10 files" in capsys.readouterr().err  # blank.txt among them: listed, no chunk


@pytest.mark.parametrize("cap, kept", [(None, ["in.txt", "kept.txt", "large.txt"]),
                                        (5, ["in.txt", "kept.txt"])], ids=["no cap", "cap"])
def test_the_walk_takes_only_regular_files_of_the_folder_up_to_the_cap(example, tmp_path, monkeypatch,
                                                                        cap, kept):
    from vesk_retrieval import chunker

    monkeypatch.setattr(chunker, "MAX_FILE_BYTES", cap, raising=False)
    root = tmp_path / "tree"
    root.mkdir()
    (root / "kept.txt").write_text("kept")
    (root / "large.txt").write_text("larger")
    (tmp_path / "secret.txt").write_text("outside the folder")
    os.mkfifo(root / "pipe.txt")  # reading it would block
    (root / "out.txt").symlink_to(tmp_path / "secret.txt")
    (root / "in.txt").symlink_to(root / "kept.txt")
    (root / "dangling.txt").symlink_to(tmp_path / "gone.txt")
    files, bibs = example.folder_files(chunker, str(root))
    assert [os.path.basename(path) for path, _ in files] == kept and bibs == []
