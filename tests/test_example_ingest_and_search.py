"""The example host examples/ingest_and_search.py, with hand-made chunk records standing in for the
chunker: it stores the folder's records, replaces them on a second ingest, shows its progress on
standard error and prints the best hits as path:line with a preview. With the real chunker, the
progress callback changes nothing in what chunk_directory gives and hears of every file taken."""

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
    """Stands in for vesk_retrieval.chunker: chunk_directory(folder, source_name, progress=..., sink=...)
    gives (or hands sink, a file at a time) the records below whose source_file, relative to the
    current folder, is in the folder, named as the folder was given, telling progress of each
    file. The folder docs/ (the current folder's) holds the two files. What the road reads beneath a
    folder with (beneath, _passed_over, _file_bytes) is the real chunker's."""
    from vesk_retrieval import chunker as real

    fake = types.ModuleType("vesk_retrieval.chunker")
    fake.beneath, fake._passed_over, fake._file_bytes = real.beneath, real._passed_over, real._file_bytes
    fake.records = [
        {"doc_id": "aa:harbour.txt:0", "title": "harbour.txt", "text": "[Context: Brest]\nThe harbour "
         "lantern burns red all night so ships find the channel.", "source_file": "docs/harbour.txt",
         "source_name": "docs", "line": 1},
        {"doc_id": "aa:harbour.txt:1", "title": "harbour.txt", "text": "Tides " * 60 + "and a lantern.",
         "source_file": "docs/harbour.txt", "source_name": "docs", "line": 12},
        {"doc_id": "bb:bread.txt:0", "title": "bread.txt", "text": "Knead the dough for ten minutes.",
         "source_file": "docs/bread.txt", "source_name": "docs", "line": 1},
    ]

    def chunk_directory(folder, source_name, *, progress=None, sink=None):
        out = []
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            recs = [dict(r, source_file=path) for r in fake.records if r["source_file"] == os.path.relpath(path)]
            if sink is not None:
                sink(list(recs))
            else:
                out.extend(recs)
            if progress is not None:
                progress(os.path.join(folder, name), len(recs))
        return out, {}

    fake.chunk_directory = chunk_directory
    fake.TEXT_EXTENSIONS, fake.SKIP_DIRS = frozenset({".txt"}), frozenset()
    monkeypatch.chdir(tmp_path)
    (tmp_path / "docs").mkdir()
    # the files hold their records' texts on the records' lines, 600 bytes each
    lines = {"harbour.txt": [fake.records[0]["text"].split("\n", 1)[1]] + [""] * 10 + [fake.records[1]["text"]],
             "bread.txt": [fake.records[2]["text"]]}
    for name, text in lines.items():
        (tmp_path / "docs" / name).write_text("\n".join(text).ljust(600, "\n"))
    monkeypatch.setitem(sys.modules, "vesk_retrieval.chunker", fake)
    monkeypatch.setattr(vesk_retrieval, "chunker", fake, raising=False)
    return fake


def own_lines(capsys):
    """The example's lines, without the store's start-up indexing lines (printed from its thread),
    paths shown relative to the current folder (the host stores the folder resolved)."""
    return relative(ln for ln in capsys.readouterr().out.splitlines() if not ln.startswith("  Background indexing"))


def relative(lines) -> list[str]:
    return [ln.replace(os.getcwd() + os.sep, "") for ln in lines]


@pytest.fixture
def confidence(monkeypatch):
    """Stands in for vesk_retrieval._confidence: rates every list HIGH and keeps the lists."""
    fake = types.ModuleType("vesk_retrieval._confidence")
    fake.seen = []

    def compute_confidence(scores):
        fake.seen.append(list(scores))
        return types.SimpleNamespace(level="HIGH", reason="ok")

    fake.compute_confidence = compute_confidence
    monkeypatch.setitem(sys.modules, "vesk_retrieval._confidence", fake)
    monkeypatch.setattr(vesk_retrieval, "_confidence", fake, raising=False)
    return fake


def test_ingest_then_search_prints_path_line_and_preview(example, chunker, confidence, tmp_path, capsys):
    data = str(tmp_path / "data")
    argv = ["docs", "harbour tides", "--data-dir", data, "--top", "2", "--retriever", "fused", "--widen", "all"]
    assert example.main(argv) == 0
    captured = capsys.readouterr()
    progress = captured.err.split("\r")[-1]  # the bar's last state
    assert "Chunking: 1.20kB " in progress and "B/s, 2 files, 3 chunks" in progress
    out = relative(ln for ln in captured.out.splitlines() if not ln.startswith("  Background indexing"))
    assert out[0].startswith("    RT BVH: ") and out[0].endswith("ms")  # the store built the anchors
    # ... and the co-occurrence graph of the widener it was given
    assert out[1].startswith("    Building co-occurrence graph... done (")
    out = out[1:]
    assert out[1].startswith("  Ingested 3 chunks from 2 files of docs in ")
    assert out[2] == "1. docs/harbour.txt:1  [1.30]"  # on top of all three signals
    assert out[3] == "   The harbour lantern burns red all night so ships find the channel."
    assert out[4].startswith("2. docs/harbour.txt:12  [")
    assert out[5].startswith("   Tides Tides") and out[5].endswith("...") and len(out[5]) == 3 + 100
    # fused scores are no cross-encoder's: no level is given, none is asked for
    assert out[6] == "  Confidence: no level (the levels rate a cross-encoder's scores; these are not)"
    assert out[7] == "  LLM not configured. Use --provider to set up a provider."
    assert len(out) == 8
    assert confidence.seen == []

    (tmp_path / "docs" / "harbour.txt").unlink()  # the folder changed: a second ingest replaces it
    assert example.main(["docs", "lantern", "--data-dir", data, "--retriever", "fused"]) == 0
    # One chunk left: no stem is rare enough to anchor, the probe falls back to the lexical engine,
    # and the removed harbour chunks do not come back through their old anchors.
    # Without --widen no co-occurrence graph is built.
    out = own_lines(capsys)
    assert out[0].startswith("    RT BVH: ") and out[1].startswith("  Ingested 1 chunks") and out[2:] == [
        "  No match.", example.NO_LEVEL, "  LLM not configured. Use --provider to set up a provider."]
    assert example.main(["docs", "dough", "--data-dir", data, "--no-ingest"]) == 0
    wait_for_background()
    out = own_lines(capsys)
    assert out[0].startswith("    RT BVH: ") and out[1].startswith("1. docs/bread.txt:1  [")
    # --widen on a store ingested without it: the graph is built at the opening, from the stored texts.
    assert example.main(["docs", "dough", "--data-dir", data, "--no-ingest", "--widen", "rare"]) == 0
    wait_for_background()
    out = own_lines(capsys)
    assert out[0].startswith("    RT BVH: ") and out[1].startswith("    Building co-occurrence graph... done (")
    assert out[2].startswith("1. docs/bread.txt:1  [")


@pytest.mark.parametrize("query, hits", [
    ("harbour lantern", ["docs/harbour.txt:1  [1.30]", "docs/bread.txt:1  [0.06]"]),
    # a negated word costs the chunk holding it nine tenths of its score
    ("harbour -burns", ["docs/harbour.txt:1  [0.13]", "docs/bread.txt:1  [0.04]"]),
    # ... and the widening does not bring the negated word back
    ("lantern NOT harbour", ["docs/harbour.txt:1  [0.13]", "docs/bread.txt:1  [0.07]"]),
    # field filters keep only the chunks whose field holds the value
    ("lantern title:bread", ["docs/bread.txt:1  [0.08]"]),
    ("lantern source:harbour", ["docs/harbour.txt:1  [1.30]"]),
    # a phrase doubles the score of the chunk holding it; an OR group lifts by the alternatives
    # held (1.43 for two, 1.3 for one), here enough to reorder
    ('tides "and a lantern"', ["docs/harbour.txt:1  [1.30]", "docs/harbour.txt:12  [0.03]"]),
    ("(dough OR minutes OR harbour) knead lantern", ["docs/bread.txt:1  [1.75]",
                                                     "docs/harbour.txt:1  [1.60]"]),
], ids=["plain", "minus", "NOT", "filter-title", "filter-source", "phrase", "or"])
def test_the_query_road(example, chunker, tmp_path, capsys, monkeypatch, query, hits):
    monkeypatch.setitem(sys.modules, "vesk_retrieval._confidence", None)
    monkeypatch.delattr(vesk_retrieval, "_confidence", raising=False)
    argv = ["docs", query, "--data-dir", str(tmp_path / "d"), "--top", "3", "--retriever", "fused", "--widen", "all"]
    assert example.main(argv) == 0
    shown = [ln[3:] for ln in own_lines(capsys) if ln[:1].isdigit()]
    assert shown == hits


def test_the_query_is_widened_from_the_graph(example, tmp_path, monkeypatch):
    """A word the index hardly knows brings its stored neighbours into the retrieved text."""
    seen = []

    class Probe:
        def retrieve(self, query, top_k):
            seen.append(query)
            return []

    class Widener:
        def expand(self, query):
            return query + " harbour"

    store = types.SimpleNamespace(_expander=Widener(), _ray_probe=Probe(), get_chunks_batch=lambda ids: {})
    road = example.road.Road(retriever="fused", widen="rare")
    assert example.road.rank(store, 'beacon -fog "old pier"', 3, road) == []
    assert seen == ["beacon old pier harbour"]  # negation gone, phrase words kept, widened


def test_without_a_confidence_module_the_hits_are_printed(example, chunker, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "vesk_retrieval._confidence", None)  # import fails
    monkeypatch.delattr(vesk_retrieval, "_confidence", raising=False)
    assert example.main(["docs", "dough", "--data-dir", str(tmp_path / "d")]) == 0
    out = own_lines(capsys)
    assert out[2].startswith("1. docs/bread.txt:1  [") and out[4] == example.NO_LEVEL  # no graph line


def test_without_a_chunker_it_says_so(example, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "vesk_retrieval.chunker", None)  # import fails
    monkeypatch.delattr(vesk_retrieval, "chunker", raising=False)
    assert example.main(["docs", "x", "--data-dir", str(tmp_path / "d")]) == 2
    assert "vesk_retrieval.chunker is not installed" in capsys.readouterr().err


def test_an_import_that_ctrl_c_stopped_is_an_interrupt(example, tmp_path, monkeypatch, capsys):
    """Ctrl-C in the middle of a module's initialisation surfaces as ImportError("initialization
    failed") raised from it: the command was interrupted, the chunker is not missing."""
    class StoppedInit:
        def find_spec(self, name, path=None, target=None):
            if name == "vesk_retrieval.chunker":
                try:
                    raise KeyboardInterrupt
                except KeyboardInterrupt as e:
                    raise ImportError("initialization failed") from e

    monkeypatch.delitem(sys.modules, "vesk_retrieval.chunker", raising=False)
    monkeypatch.delattr(vesk_retrieval, "chunker", raising=False)
    monkeypatch.setattr(sys, "meta_path", [StoppedInit(), *sys.meta_path])
    assert example.main(["docs", "x", "--data-dir", str(tmp_path / "d")]) == 130
    assert capsys.readouterr().err.splitlines() == ["  Interrupted before docs was read: nothing was changed"]
    assert not (tmp_path / "d").exists()


@pytest.mark.parametrize("argv, status", [
    (["--no-ingest", "dough"], 0),
    (["--no-ingest", "docs", "dough"], 0),   # the folder is not needed, nor refused
    (["dough"], 2),                          # a folder is, to ingest
    (["--no-ingest"], 2),
], ids=["no-ingest-query", "no-ingest-folder-query", "query-alone", "nothing-to-search"])
def test_a_folder_is_needed_only_to_ingest(example, chunker, tmp_path, capsys, argv, status):
    data = ["--data-dir", str(tmp_path / "d")]
    assert example.main(["docs", "bread", *data]) == 0
    capsys.readouterr()
    if status:
        with pytest.raises(SystemExit) as ended:
            example.main([*argv, *data])
        assert ended.value.code == status
        return
    assert example.main([*argv, *data]) == 0
    wait_for_background()
    assert [ln for ln in own_lines(capsys) if ln[:1].isdigit()] == ["1. docs/bread.txt:1  [1.44]"]


@pytest.mark.parametrize("argv", [["--no-ingest", "dough"], ["--no-ingest", "docs", "dough"], ["--remove", "docs"]],
                         ids=["no-ingest", "no-ingest-folder", "remove"])
@pytest.mark.parametrize("there", [False, True], ids=["missing", "empty-folder"])
def test_a_data_directory_without_a_store_is_said_and_nothing_is_made(example, tmp_path, capsys, argv, there):
    """A mistyped --data-dir for a command that only reads or changes a store: one line, exit
    status 1, and no store (nor folder) made there."""
    data = tmp_path / "_dta"
    if there:
        data.mkdir()
    assert example.main([*argv, "--data-dir", str(data)]) == 1
    assert capsys.readouterr().err.splitlines() == [
        f"  No store in {data}: nothing was ever ingested there (give --data-dir the folder of a store, or "
        "ingest a folder first)"]
    assert (list(data.iterdir()) if there else data.exists()) == ([] if there else False)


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


def test_progress_hears_of_every_file_taken_and_changes_nothing(example, tree, capsys):
    from vesk_retrieval import chunker

    heard = []
    records, citations = chunker.chunk_directory(str(tree), "tree",
                                                 progress=lambda path, n: heard.append((path, n)))
    assert (records, citations) == chunker.chunk_directory(str(tree), "tree")
    assert citations  # refs.bib matched a file
    files = {os.path.relpath(r["source_file"], tree) for r in records}
    assert files == {"b.md", "A.TXT", ".hidden.md", "refs.bib", "Smith_2019_Harbour_Lights.txt",
                     "link.md", "sub/c.py", "sub/deeper/d.txt", "zz/e.txt"}
    # every file taken, in walk order, with its chunk count; blank.txt taken but gives none
    per_file = {}
    for r in records:
        per_file[r["source_file"]] = per_file.get(r["source_file"], 0) + 1
    assert [p for p, _ in heard if p in per_file] == list(per_file)
    assert dict(heard) == {**per_file, str(tree / "blank.txt"): 0}

    assert example.road.chunk_folder(chunker, str(tree), "tree") == (records, citations, heard)
    assert "10 files, " in capsys.readouterr().err


def test_a_failing_progress_callback_ends_the_ingest(tree):
    from vesk_retrieval import chunker

    def progress(path, n):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        chunker.chunk_directory(str(tree), "tree", progress=progress)


def hits_for(example, capsys, tmp_path, query):
    assert example.main(["docs", query, "--data-dir", str(tmp_path / "d"), "--top", "2"]) == 0
    return [ln[3:] for ln in own_lines(capsys) if ln[:1].isdigit()]


@pytest.mark.parametrize("query, same_as, shown", [
    # option names are words to find, ranked as the same words without their dashes
    ("configure --with-computed-gotos", "configure with-computed-gotos", ["docs/build.txt:1", "docs/tools.txt:1"]),
    ("python -X importtime", "python X importtime", ["docs/build.txt:3", "docs/tools.txt:3"]),
    # a query made only of an exclusion has nothing to look for
    ("NOT harbour", None, []),
    ("NOT harbour lantern", None, ["docs/harbour.txt:12", "docs/tools.txt:1"]),
], ids=["double-dash", "one-letter", "only-NOT", "leading-NOT"])
def test_exclusions_are_what_the_user_plainly_excludes(example, chunker, tmp_path, capsys, query, same_as, shown):
    texts = {"build.txt": ["Run configure --with-computed-gotos first.", "", "Start python -X importtime."],
             "tools.txt": ["The harbour tools configure a lantern.", "", "Start python when importing."]}
    for name, lines in texts.items():
        (tmp_path / "docs" / name).write_text("\n".join(lines) + "\n")
        chunker.records += [{"doc_id": f"cc:{name}:{i}", "title": name, "text": text, "source_file": f"docs/{name}",
                             "source_name": "docs", "line": 2 * i + 1} for i, text in enumerate(lines[::2])]
    hits = hits_for(example, capsys, tmp_path, query)
    assert [h.split("  [")[0] for h in hits] == shown
    if same_as:
        assert hits == hits_for(example, capsys, tmp_path, same_as)


def mixed_folder(tmp_path):
    folder = tmp_path / "mixed"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    (folder / "bad.json").write_text('{"note": "a ship \\udcff in the night"}')  # json.loads: a lone surrogate
    (folder / "c.txt").write_text("A ship in a bottle stands on the shelf.\n")
    return folder


def test_a_text_holding_a_lone_surrogate_is_stored_with_u_fffd(example, tmp_path, capsys):
    folder = mixed_folder(tmp_path)
    assert example.main([str(folder), "ship", "--data-dir", str(tmp_path / "d"), "--top", "5"]) == 0
    out = own_lines(capsys)
    assert any(ln.startswith(f"  Ingested 3 chunks from 3 files of {folder} in ") for ln in out)
    assert not any("Skipped" in ln for ln in out)
    assert "   note: a ship \ufffd in the night" in out


@pytest.mark.parametrize("batch", [1, None], ids=["a-file-a-batch", "one-batch"])
def test_a_file_whose_chunks_cannot_be_stored_is_skipped_and_named(example, tmp_path, capsys, monkeypatch, batch):
    """A chunk id the store refuses (a chunk_file of the caller's own made it from a lone surrogate):
    that file is named with the store's reason, and the files beside it (in its batch or in others)
    are stored."""
    from vesk_retrieval import chunker

    if batch:
        monkeypatch.setattr(chunker, "SINK_RECORDS", batch)
    own = chunker.chunk_file

    def chunk_file(path, source_name):
        records = own(path, source_name)
        if path.endswith(".json"):
            records = [dict(r, doc_id=r["doc_id"] + "\udcff") for r in records]
        return records

    monkeypatch.setattr(chunker, "chunk_file", chunk_file)
    folder = mixed_folder(tmp_path)
    assert example.main([str(folder), "ship", "--data-dir", str(tmp_path / "d"), "--top", "5"]) == 0
    out = own_lines(capsys)
    at = out.index("  Skipped 1 files whose chunks could not be stored:")
    assert out[at - 1].startswith(f"  Ingested 2 chunks from 2 files of {folder} in ")
    assert out[at + 1].startswith(f"    {folder / 'bad.json'}: text cannot be stored: "
                                  "it holds the lone surrogate U+DCFF")
    assert sorted(ln.split(":")[0].rsplit("/", 1)[1] for ln in out if ln[:1].isdigit()) == ["a.txt", "c.txt"]


REFUSALS = [  # (name, stored first as "notes", the folder given, other arguments, what is said after "Not ingested: ")
    ("another-source-holds-it", True, "FOLDER", ["--source", "again"],
     "source 'notes' already holds FOLDER: search it, or remove it first with --remove notes"),
    ("a-name-the-store-cannot-keep", False, "FOLDER", ["--source", "n\udcff"], "text cannot be stored: it holds "
     "the lone surrogate U+DCFF at index 1 (a byte that is not UTF-8); only a path may name such bytes"),
    ("NUL-in-the-path", False, "FOLDER\0x", [], "'FOLDER\\x00x' holds a NUL character"),
]


@pytest.mark.parametrize("held, given, args, said", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_a_refusal_the_user_caused_is_one_line(example, tmp_path, capsys, held, given, args, said):
    """Said in one line on standard error, with exit status 1."""
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    data = ["--data-dir", str(tmp_path / "d")]
    if held:
        assert example.main([str(folder), "ship", *data]) == 0
        capsys.readouterr()
    assert example.main([given.replace("FOLDER", str(folder)), "ship", *data, *args]) == 1
    assert capsys.readouterr().err.splitlines() == ["  Not ingested: " + said.replace("FOLDER", str(folder))]


def test_the_command_removes_a_source_as_its_refusal_says(example, tmp_path, capsys):
    """A folder another source holds is refused with the way to remove that source; the command
    removes it (the folder and query are not needed then), and the folder is then ingested under
    the new name. A name no source has is said, with those there are."""
    from vesk_retrieval.corpus_keeper import CorpusKeeper

    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    data = ["--data-dir", str(tmp_path / "d")]
    assert example.main([str(folder), "ship", *data, "--source", "my notes"]) == 0
    assert example.main([str(folder), "ship", *data, "--source", "again"]) == 1
    assert capsys.readouterr().err.splitlines()[-1].endswith("remove it first with --remove 'my notes'")
    assert example.main(["--remove", "nothing", *data]) == 1
    assert capsys.readouterr().err.splitlines() == ["  Not removed: no source is named 'nothing' (stored: my notes)"]
    assert example.main(["--remove", "my notes", *data]) == 0
    assert own_lines(capsys)[-1:] == [f"  Removed source 'my notes': 1 chunks of {folder}"]
    assert example.main([str(folder), "ship", *data, "--source", "again"]) == 0
    wait_for_background()
    assert [(s.name, s.chunks) for s in CorpusKeeper(data[1]).get_sources()] == [("again", 1)]


def test_a_reader_fault_is_one_line_naming_the_file_and_nothing_is_stored(example, tmp_path, capsys,
                                                                          monkeypatch):
    """A reader that raises (a fault, not a file it cannot read) ends the ingest: the file and the
    error in one line on standard error, exit status 1, and no source holding part of the folder,
    although the file before it had already gone to the store."""
    from vesk_retrieval import chunker, readers
    from vesk_retrieval.corpus_keeper import CorpusKeeper

    def broken(path):
        raise RuntimeError("broken reader")

    monkeypatch.setitem(readers._READERS, ".md", broken)
    monkeypatch.setattr(chunker, "SINK_RECORDS", 1)
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "a.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    (folder / "b.md").write_text("A gull circles the lighthouse at dawn.\n")
    (folder / "c.txt").write_text("A ship in a bottle stands on the shelf.\n")
    data = tmp_path / "d"
    assert example.main([str(folder), "ship", "--data-dir", str(data)]) == 1
    said = [ln for ln in capsys.readouterr().err.splitlines() if ln.startswith("  Not ingested: ")]
    assert said == [f"  Not ingested: reading {folder.resolve() / 'b.md'} failed: RuntimeError: broken reader"]
    store = CorpusKeeper(str(data))
    wait_for_background()
    assert (store.sources, store.total_chunks) == ({}, 0)
