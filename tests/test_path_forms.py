"""Every entry point that takes a path takes it as str, bytes or os.PathLike, and a name that is
not UTF-8 reaches the very file: one table of entry points, each given each form."""

import os
import pathlib
import sys
import types

import pytest

from vesk_retrieval import chunker, corpus_keeper, enterprise, onboard_llm, readers

FORMS = {
    "str": lambda raw: os.fsdecode(raw),
    "bytes": lambda raw: raw,
    "Path": lambda raw: pathlib.Path(os.fsdecode(raw)),
}


class FakeLlama:
    """llama_cpp.Llama as far as opening goes: it encodes the name as UTF-8, as the binding does."""

    def __init__(self, model_path, **kwargs):
        with open(model_path.encode("utf-8"), "rb") as f:
            self.head = f.read(4)


def chunk_file(p, raw):
    [record] = chunker.chunk_file(p, "s")
    assert record["source_file"] == os.fsdecode(raw)
    assert record["title"] == os.fsdecode(os.path.basename(raw)).encode("utf-8", "surrogateescape") \
        .decode("utf-8", "replace")
    return record["text"]


def chunk_directory(p, raw):
    records, _ = chunker.chunk_directory(p, "s")
    assert [r["source_file"] for r in records] == [os.fsdecode(raw) + "/lantern.txt"]
    return records[0]["text"]


def corpus_keeper_at(p, raw):
    store = corpus_keeper.CorpusKeeper(p)
    assert os.path.isfile(raw + b"/corpus.db")
    store.add_chunks("s", "directory", p, [{"doc_id": "s:0", "text": "lantern"}])
    assert store.sources["s"]["path"] == os.fsdecode(raw)
    return store.get_chunk_text("s:0")


def annotations(p, raw):
    store = corpus_keeper.CorpusKeeper(os.path.dirname(raw) + b"/data")
    store.set_authority(p, 2.0, "primary")
    store.store_citations({p: {"author": "Keeper"}})
    assert store.get_authority_batch([p]) == {os.fsdecode(raw): 2.0}
    assert list(store.get_citations_batch([p])) == [os.fsdecode(raw)]
    return store.get_authority(p), store.get_citation(p)["author"]


def enterprise_db_at(p, raw):
    enterprise.EnterpriseDB(p)
    return os.path.isfile(raw + b"/enterprise.db")


def local_backend(p, raw):
    return onboard_llm.LocalBackend(p).llm.head.decode()


# (entry point, what the path names: "file", "folder" or "model", what it should give)
ENTRY_POINTS = {
    "readers.read_file": (lambda p, raw: readers.read_file(p)[0], "file", "lantern keepers"),
    "readers._read_text": (lambda p, raw: readers._read_text(p)[0], "file", "lantern keepers"),
    "chunker.read_file": (lambda p, raw: chunker.read_file(p)[0], "file", "lantern keepers"),
    "readers.read_csv_file": (lambda p, raw: readers.read_csv_file(p)[0], "file", "lantern | keepers"),
    "chunker.chunk_file": (chunk_file, "file", "lantern keepers"),
    "chunker.chunk_directory": (chunk_directory, "folder", "lantern keepers"),
    "CorpusKeeper": (corpus_keeper_at, "empty folder", "lantern"),
    "CorpusKeeper annotations": (annotations, "file", (2.0, "Keeper")),
    "EnterpriseDB": (enterprise_db_at, "empty folder", True),
    "onboard_llm.LocalBackend": (local_backend, "model", "GGUF"),
}


class NoPath:
    """A path object whose __fspath__ gives no path."""

    def __fspath__(self):
        return 7


@pytest.fixture
def fake_llama(monkeypatch):
    module = types.ModuleType("llama_cpp")
    module.Llama = FakeLlama
    monkeypatch.setitem(sys.modules, "llama_cpp", module)


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("utf8", [True, False], ids=["utf8-name", "non-utf8-name"])
@pytest.mark.parametrize("entry", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_every_entry_point_takes_a_path_in_every_form(tmp_path, fake_llama, capsys, entry, utf8, form):
    call, names, expected = entry
    name = b"caf\xc3\xa9" if utf8 else b"caf\xe9"  # the same name in UTF-8 and in Latin-1
    folder = os.fsencode(tmp_path) + b"/" + name
    os.mkdir(folder)
    raw = {"file": folder + b"/lantern.txt", "folder": folder, "empty folder": folder,
           "model": folder + b"/m.gguf"}[names]
    if names == "folder":
        with open(folder + b"/lantern.txt", "w") as f:
            f.write("lantern keepers")
    elif names != "empty folder":
        with open(raw, "w") as f:
            f.write("GGUF" if names == "model" else "lantern keepers")
    assert call(form(raw), raw) == expected


@pytest.mark.parametrize("entry", [readers.read_file, readers._read_text, chunker.read_file,
                                   lambda p: chunker.chunk_file(p, "s"),
                                   lambda p: chunker.chunk_directory(p, "s"),
                                   corpus_keeper.CorpusKeeper, onboard_llm.LocalBackend],
                         ids=["read_file", "_read_text", "chunker.read_file", "chunk_file",
                              "chunk_directory", "CorpusKeeper", "LocalBackend"])
@pytest.mark.parametrize("what", [7, "NoPath"])
def test_what_is_no_path_is_a_type_error(fake_llama, entry, what):
    given = NoPath() if what == "NoPath" else what
    with pytest.raises(TypeError, match=f"must be a path, not {type(given).__name__}$"):
        entry(given)


class RaisingPath:
    """A path whose __fspath__ raises what it is given (a Ctrl-C at that moment, say)."""

    def __init__(self, error):
        self.error = error

    def __fspath__(self):
        raise self.error


# What __fspath__ raises passes on unchanged, as through open() and os.fspath (only a result that is
# not a path is the entry point's own TypeError, above).
@pytest.mark.parametrize("error", [KeyboardInterrupt(), MemoryError(), TypeError("own words")],
                         ids=["KeyboardInterrupt", "MemoryError", "TypeError"])
@pytest.mark.parametrize("entry", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_what_a_path_raises_passes_on_unchanged(tmp_path, fake_llama, entry, error):
    call, _, _ = entry
    if entry is ENTRY_POINTS["readers.read_csv_file"] and isinstance(error, Exception):
        pytest.skip("a reader called directly answers its steps' exceptions as its status")
    with pytest.raises(type(error)) as raised:
        call(RaisingPath(error), os.fsencode(tmp_path / "x"))
    assert raised.value is error
