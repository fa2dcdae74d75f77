"""chunk_directory on a pool against the sequential walk through Python: identical records,
citations, skipped files, progress calls and errors on a generated tree holding every kind of file
the walk meets, run many times with random sleeps in the pool threads (VESK_INGEST_JITTER_US).
The sequential walk is what a replaced `read_file` gets, so it is the reference here."""

import os
import random

import pytest

from vesk_retrieval import chunker, readers

BIB = "@article{smith2020, author = {Smith, John}, title = {Deep Things}, year = {2020}}\n"
WORDS = ["alpha", "Beta", "gamma", "Delta", "the", "Quantum", "river", "Paris", "élan", "naïve",
         "Ωmega", "Σigma", "日本語", "😀", "&amp;", "x"]


def prose(rnd, paragraphs):
    out = []
    for _ in range(paragraphs):
        words = [rnd.choice(WORDS) for _ in range(rnd.randint(1, 400))]
        out.append(" ".join(words) + rnd.choice([".", "!", "?", ""]))
    return rnd.choice(["\n\n", "\r\n\r\n", "\r\r", "\n \n"]).join(out)


def markup(rnd):
    body = prose(rnd, rnd.randint(0, 6)).replace("\n\n", "</p><p>")
    extras = ["<script>var a = '<p>';</script>", "<STYLE>p {}</style>", "&eacute;&#x1F600;&notit;",
              "<script>unclosed", "&nbsp;&#0;&#1114112;", "<br/>", "<!-- note -->"]
    return "<html><body><p>" + body + "</p>" + "".join(rnd.sample(extras, 3)) + "</body></html>"


def make_tree(root, seed):
    """A tree with text, markup, Latin-1, blank and empty files, references of thousands of
    digits, non-UTF-8 names, links, skipped folders and .bib files."""
    rnd = random.Random(seed)
    files = {}
    for i in range(40):
        kind = rnd.choice(["txt", "md", "py", "html", "htm", "HTML"])
        folder = rnd.choice(["", "sub", "sub/deep", "Other"])
        text = markup(rnd) if kind.lower().startswith("htm") else prose(rnd, rnd.randint(0, 8))
        files[f"{folder}/f{i}.{kind}".lstrip("/")] = text.encode("utf-8")
    files.update({
        "latin1.txt": "caf\xe9 cr\xe8me \x93quoted\x94\r\nnext line".encode("latin-1"),
        "bom.md": b"\xef\xbb\xbfwith a byte order mark",
        "empty.txt": b"", "blank.md": b" \n\t\r\n", "empty.html": b"", "blank.html": b"<p> </p>",
        # more digits than int() converts: read all the same, as U+FFFD
        "digits.html": ("<p>a &#" + "1" * 5000 + "; b</p>").encode(),
        "long.html": ("<p>a &#" + "1" * 700 + "; b</p>").encode(),
        "refs.bib": BIB.encode(), "Smith2020.txt": b"the smith paper",
        "picture.png": b"\x89PNG not read", "slides.ppt": b"no reader", "skip.rst": b"not taken",
        "node_modules/x.txt": b"pruned", ".hidden/x.txt": b"pruned",
    })
    for rel, data in files.items():
        path = os.path.join(os.fsencode(root), os.fsencode(rel))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    raw = os.fsencode(root)
    with open(raw + b"/caf\xe9 \xff.txt", "wb") as f:  # a name that is not UTF-8
        f.write(b"bytes of a name")
    with open(raw + b"/sub/\xe9t\xe9.html", "wb") as f:
        f.write(b"<p>Caf&eacute; \xe9t\xe9</p>")
    locked = os.path.join(root, "locked.txt")
    with open(locked, "w") as f:
        f.write("unreadable unless root")
    os.chmod(locked, 0)
    os.symlink(os.path.join(root, "latin1.txt"), os.path.join(root, "link.txt"))
    os.symlink(os.path.join(root, "sub"), os.path.join(root, "dirlink"))
    os.symlink(os.path.join(root, "gone.txt"), os.path.join(root, "dangling.txt"))
    outside = os.path.join(os.path.dirname(root), "outside.txt")
    with open(outside, "w") as f:
        f.write("outside the root")
    os.symlink(outside, os.path.join(root, "out.txt"))


def walk(root, **kw):
    calls = []
    result = chunker.chunk_directory(root, "src", progress=lambda p, n: calls.append((p, n)), **kw)
    return result, calls


def sequential(root, monkeypatch):
    own = chunker.read_file
    with monkeypatch.context() as m:
        m.setattr(chunker, "read_file", lambda p: own(p))  # a replaced reader: the old walk
        return walk(root)


@pytest.fixture
def tree(tmp_path, monkeypatch):
    root = str(tmp_path / "tree")
    make_tree(root, seed=1)
    monkeypatch.setenv("VESK_INGEST_THREADS", "4")
    return root


def test_pool_and_sequential_walk_agree_under_random_scheduling(tree, monkeypatch):
    expected = sequential(tree, monkeypatch)
    (records, citations), calls = expected
    texts = {r["title"]: r["text"] for r in records}
    assert texts["digits.html"] == texts["long.html"] == "a \ufffd b" and citations
    monkeypatch.setenv("VESK_INGEST_JITTER_US", "300")
    for _ in range(25):
        assert walk(tree) == expected


@pytest.mark.parametrize("seed", range(6))
def test_pool_and_sequential_walk_agree_on_other_trees(tmp_path, monkeypatch, seed):
    root = str(tmp_path / "tree")
    make_tree(root, seed=seed + 10)
    monkeypatch.setenv("VESK_INGEST_JITTER_US", "100")
    monkeypatch.setenv("VESK_INGEST_THREADS", str(1 + seed % 3))
    assert walk(root) == sequential(root, monkeypatch)


def test_a_registered_reader_runs_on_the_calling_thread_in_walk_order(tree, monkeypatch):
    import threading
    seen = []

    def read_md(path):
        seen.append((str(path), threading.get_ident()))
        return ("markdown of " + os.path.basename(str(path)), "md")

    monkeypatch.setitem(readers._READERS, ".md", read_md)
    expected = sequential(tree, monkeypatch)
    seen.clear()
    monkeypatch.setenv("VESK_INGEST_JITTER_US", "200")
    assert walk(tree) == expected
    assert seen and {t for _, t in seen} == {threading.get_ident()}
    assert [p for p, _ in seen] == [p for p, _ in expected[1] if p.lower().endswith(".md")]


def raise_at(k, error):
    """A progress callback that raises at the k-th file taken."""
    calls = []

    def progress(path, n):
        calls.append((path, n))
        if len(calls) == k:
            raise error
    return progress, calls


@pytest.mark.parametrize("k", [1, 7, 30])
def test_an_error_ends_both_walks_at_the_same_file(tree, monkeypatch, k):
    progress, reference_calls = raise_at(k, KeyError("stop"))
    own = chunker.read_file
    with monkeypatch.context() as m:
        m.setattr(chunker, "read_file", lambda p: own(p))
        with pytest.raises(KeyError):
            chunker.chunk_directory(tree, "src", progress=progress)
    monkeypatch.setenv("VESK_INGEST_JITTER_US", "200")
    for _ in range(5):
        progress, calls = raise_at(k, KeyError("stop"))
        with pytest.raises(KeyError):
            chunker.chunk_directory(tree, "src", progress=progress)
        assert calls == reference_calls


# a file the memory cannot hold is that file's failure too
@pytest.mark.parametrize("error", [OSError(5, "I/O error"), ValueError("bad value"),
                                   UnicodeDecodeError("utf-8", b"", 0, 1, "x"), MemoryError()],
                         ids=lambda e: type(e).__name__)
def test_a_read_or_decode_error_passes_over_its_file_only(tree, monkeypatch, error):
    def broken(path):
        if os.path.basename(str(path)).startswith("f1"):
            raise error
        return ("md text", "md")

    monkeypatch.setitem(readers._READERS, ".md", broken)
    own = chunker.read_file
    with monkeypatch.context() as m:
        m.setattr(chunker, "read_file", lambda p: own(p))
        expected = walk(tree)
    (records, _), calls = expected
    passed_over = [p for p, n in calls if os.path.basename(p).startswith("f1") and p.endswith(".md")]
    assert passed_over and all(n == 0 for p, n in calls if p in passed_over)
    assert {r["source_file"] for r in records}.isdisjoint(passed_over)
    assert "md text" in {r["text"] for r in records}
    monkeypatch.setenv("VESK_INGEST_JITTER_US", "200")
    assert walk(tree) == expected


@pytest.mark.parametrize("error", [RuntimeError("broken reader"), KeyError("k")],
                         ids=lambda e: type(e).__name__)
def test_any_other_reader_error_ends_the_walk_naming_its_file(tree, monkeypatch, error):
    def ending_walk(replace_read_file):
        raised_at, calls = [], []

        def broken(path):
            if os.path.basename(str(path)).startswith("f1"):
                raised_at.append(path)
                raise error
            return ("md text", "md")

        error.__notes__ = []
        with monkeypatch.context() as m:
            m.setitem(readers._READERS, ".md", broken)
            if replace_read_file:  # every file through Python, one at a time
                own = chunker.read_file
                m.setattr(chunker, "read_file", lambda p: own(p))
            with pytest.raises(type(error)) as got:
                chunker.chunk_directory(tree, "src", progress=lambda p, n: calls.append((p, n)))
        assert got.value is error and raised_at and len(raised_at) == 1
        assert got.value.__notes__ == [f"while reading {raised_at[0]}"]
        assert raised_at[0] not in [p for p, _ in calls]
        return raised_at[0], calls

    expected = ending_walk(replace_read_file=True)
    monkeypatch.setenv("VESK_INGEST_JITTER_US", "200")
    assert ending_walk(replace_read_file=False) == expected


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_reading_still_ends_the_walk(tree, monkeypatch, error):
    def interrupted(path):
        raise error()

    monkeypatch.setitem(readers._READERS, ".md", interrupted)
    with pytest.raises(error):
        chunker.chunk_directory(tree, "src")


def test_a_reader_replaced_during_the_walk_takes_the_files_after_it(tree, monkeypatch):
    own = chunker.read_file

    def walk_replacing_at(k, first):
        """Walks with `first` as the reader until the k-th file is taken, then another."""
        calls = []

        def progress(path, n):
            calls.append((path, n))
            if len(calls) == k:
                chunker.read_file = lambda p: ("replaced text", "txt")
        chunker.read_file = first
        try:
            return chunker.chunk_directory(tree, "src", progress=progress), calls
        finally:
            chunker.read_file = own

    expected = walk_replacing_at(5, lambda p: own(p))  # sequential from the start
    monkeypatch.setenv("VESK_INGEST_JITTER_US", "200")
    assert walk_replacing_at(5, own) == expected
    assert sum(r["text"] == "replaced text" for r in expected[0][0]) > 10


def test_a_replaced_chunk_file_reads_every_file_the_walk_takes(tree, monkeypatch):
    own = chunker.chunk_file

    def walk_replacing_at(k):
        """Walks with the module's own chunk_file until the k-th file is taken (k = 0: from the
        start, so sequentially), then with one that says what it was asked."""
        asked, calls = [], []

        def replaced(file_path, source_name):
            asked.append((file_path, source_name))
            return [dict(r, text="replaced " + r["text"]) for r in own(file_path, source_name)]

        def progress(path, n):
            calls.append((path, n))
            if len(calls) == k:
                chunker.chunk_file = replaced
        if k == 0:
            chunker.chunk_file = replaced
        try:
            records, _ = chunker.chunk_directory(tree, "src", progress=progress)
        finally:
            chunker.chunk_file = own
        return records, calls, asked

    own_records = sequential(tree, monkeypatch)[0][0]
    for k in (0, 5):
        records, calls, asked = walk_replacing_at(k)
        assert asked == [(path, "src") for path, _ in calls[k:]]  # the joined path, as walked
        assert asked and all(r["text"].startswith("replaced ") for r in records
                             if r["source_file"] in {p for p, _ in asked})
        assert [dict(r, text=r["text"].removeprefix("replaced ")) for r in records] == own_records


def os_threads():
    return len(os.listdir("/proc/self/task"))


def other(piece):
    """An equal piece that is another object (frozenset(x) of a frozenset is x itself)."""
    if isinstance(piece, frozenset):
        return frozenset(list(piece))
    if isinstance(piece, dict):
        return dict(piece)
    return lambda *a: piece(*a)


REPLACED_PIECES = [
    ("none", None, None, None),
    ("chunker_read_file", chunker, "read_file", other),
    ("chunker_chunk_file", chunker, "chunk_file", other),
    ("readers_read_text", readers, "_read_text", other),
    ("readers_strip_html", readers, "_strip_html", other),
    ("readers_registry", readers, "_READERS", other),
    ("readers_text_extensions", readers, "TEXT_EXTENSIONS", other),
    # the walk's own suffix set may be another frozenset, but a set could change as the walk runs
    ("chunker_suffixes_as_a_set", chunker, "TEXT_EXTENSIONS", set),
    ("chunker_suffixes_as_another_frozenset", chunker, "TEXT_EXTENSIONS", other),
]
POOL_ROUTE = {"none", "chunker_suffixes_as_another_frozenset"}


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
@pytest.mark.parametrize("case,module,name,replace", REPLACED_PIECES,
                         ids=[c[0] for c in REPLACED_PIECES])
def test_the_pool_runs_only_while_every_piece_is_the_packages_own(tree, monkeypatch, case, module,
                                                                   name, replace):
    expected = sequential(tree, monkeypatch)
    if module is not None:
        monkeypatch.setattr(module, name, replace(getattr(module, name)))
    before = os_threads()
    counts = []
    result = chunker.chunk_directory(tree, "src", progress=lambda p, n: counts.append((p, n, os_threads())))
    assert (result, [c[:2] for c in counts]) == expected
    # the pool's four threads are there while the walk runs, and only with the own pieces
    assert max(c[2] for c in counts) == before + (4 if case in POOL_ROUTE else 0)
    assert os_threads() == before


def test_a_missing_piece_ends_the_walk_at_its_first_file_as_the_sequential_walk_does(tree,
                                                                                     monkeypatch):
    monkeypatch.delattr(readers, "_strip_html")  # looked up at every markup file with text

    def ending(calls):
        with pytest.raises(AttributeError, match="_strip_html") as got:
            chunker.chunk_directory(tree, "src", progress=lambda p, n: calls.append((p, n)))
        (note,) = got.value.__notes__
        assert note.lower().endswith((".html", ".htm"))
        return note, calls

    own = chunker.read_file
    with monkeypatch.context() as m:
        m.setattr(chunker, "read_file", lambda p: own(p))
        expected = ending([])
    assert expected[1]  # files before it were taken
    assert ending([]) == expected


@pytest.mark.parametrize("cap", [0, 1, 5000, 128 << 20, None, 2 ** 70])
def test_the_bytes_in_flight_change_what_is_held_at_once_not_the_result(tree, monkeypatch, cap):
    expected = sequential(tree, monkeypatch)
    assert chunker.MAX_BYTES_IN_FLIGHT == 128 << 20
    monkeypatch.setattr(chunker, "MAX_BYTES_IN_FLIGHT", cap)
    monkeypatch.setenv("VESK_INGEST_JITTER_US", "100")
    for _ in range(3):
        assert walk(tree) == expected


@pytest.mark.parametrize("cap, error", [(-1, ValueError), (1.5, TypeError), ("64", TypeError)])
def test_the_bytes_in_flight_must_be_a_size(tree, monkeypatch, cap, error):
    monkeypatch.setattr(chunker, "MAX_BYTES_IN_FLIGHT", cap)
    with pytest.raises(error, match="MAX_BYTES_IN_FLIGHT"):
        chunker.chunk_directory(tree, "src")
