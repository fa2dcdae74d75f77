"""The example hosts' road (examples/road.py): one parse decides what a query excludes, widening
asks only for rare words, no confidence level for scores the levels are not made for, hits point
at the file's own line and show the passage that matched, and an ingest says what it left out."""

import gc
import importlib
import io
import logging
import re
import sys
import types
import warnings
from pathlib import Path

import httpx
import pytest

from corpus_fixtures import wait_for_background, _no_thread_outlives_its_test  # noqa: F401

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def road(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    return importlib.import_module("road")


@pytest.fixture
def host(road):
    return importlib.import_module("ingest_and_search")


# ---- the query ---------------------------------------------------------------------------------

@pytest.mark.parametrize("query, kept", [
    ("firewall -windows", "firewall -windows"),              # a word the user excludes
    ('soup -"green pepper"', 'soup -"green pepper"'),        # a phrase the user excludes
    ("configure --with-computed-gotos", "configure with-computed-gotos"),  # an option name
    ("python -X importtime", "python X importtime"),         # a one-letter option
    ("gcc -O2 x", "gcc O2 x"),                               # an option with a digit
    ("rates -5 -2.5", "rates 5 2.5"),                        # numbers
    ("-x", "x"),
    ("salt-free soup", "salt-free soup"),                    # a dash inside a word
    ('"a -b" c', '"a -b" c'),                                # inside a phrase: as typed
    ("x\t-ab", "x\t-ab"),                                    # after any whitespace
])
def test_only_a_plain_exclusion_keeps_its_dash(road, query, kept):
    assert road.plain_exclusions(query) == kept


@pytest.mark.parametrize("query, kept", [
    ("Compiling the kernel source: Debian recommendation", "Compiling the kernel source Debian recommendation"),
    ("title : notes type:pdf", "title notes type:pdf"),
    ("source:", "source"),
    ('"source: x" title:a', '"source: x" title:a'),           # inside a phrase: as typed
    ("opensource: x", "opensource: x"),                       # not a field name
])
def test_a_field_name_with_a_space_after_its_colon_is_prose(road, query, kept):
    assert road.plain_filters(query) == kept


@pytest.mark.parametrize("query, negated, text", [
    ("NOT firewall", ["firewall"], ""),                      # nothing left to look for
    ("NOT firewall rules", ["firewall"], "rules"),
    ("rules NOT firewall", ["firewall"], "rules"),
    ("configure --with-computed-gotos", [], "configure with-computed-gotos"),
    ("python -X importtime", [], "python x importtime"),
    ('soup -"green pepper" -leek', ["green pepper", "leek"], "soup"),
    ('title:notes "old pier" (tax OR levy) -fog', ["fog"], "old pier tax levy"),
    ("whether or not to cook soup", [], "whether to cook soup"),
])
def test_one_parse_decides_what_is_excluded(road, query, negated, text):
    q = road.understand(types.SimpleNamespace(), query)
    assert (q.negated, q.text) == (negated, text)


@pytest.mark.parametrize("query, filters, text", [
    ("kernel source: Debian team", [], "kernel source debian team"),
    ("kernel source:debian team", [("source", "debian")], "kernel team"),
])
def test_a_filter_is_written_without_a_space(road, query, filters, text):
    q = road.understand(types.SimpleNamespace(), query)
    assert (q.parsed.field_filters, q.text) == (filters, text)


def test_a_query_made_only_of_exclusions_finds_nothing(road):
    class Store:
        def get_chunks_batch(self, ids):
            raise AssertionError("nothing is retrieved")

    assert road.rank(Store(), "NOT firewall", 5) == []
    assert road.rank(Store(), '-"green pepper"', 5) == []


def test_widening_asks_only_for_rare_words(road):
    asked = []

    class Widener:
        def expand(self, query):
            asked.append(query)
            return query + " yyyyyyy bash-completion"

    store = types.SimpleNamespace(_expander=Widener())
    assert road.understand(store, "report a bug in bash").text == "report a bug in bash"  # off by default
    assert asked == []
    q = road.understand(store, "report a bug in bash", road.Road(widen="rare"))
    assert asked == ["report bug bash"]  # stop words are no rare words to widen
    assert (q.widened, q.text) == ("yyyyyyy bash-completion", "report a bug in bash yyyyyyy bash-completion")
    q = road.understand(store, "report a bug in bash -completion", road.Road(widen="rare"))
    assert q.widened == "yyyyyyy"  # nothing with the stem of an excluded word
    road.understand(store, "report a bug in bash", road.Road(widen="all"))
    assert asked[-1] == "report a bug in bash"


def graph_rows(store):
    tables = {r[0] for r in store._db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    return store._db.execute("SELECT COUNT(*) FROM cooccurrence").fetchone()[0] if "cooccurrence" in tables else None


def test_the_graph_is_kept_only_for_a_road_that_widens(road, tmp_path, capsys):
    """Ingest and reopen without widening make no co-occurrence graph; the first widening query
    attaches one and builds it then, with its progress line; later ingests keep it up."""
    from vesk_retrieval import chunker

    folder = tmp_path / "book"
    folder.mkdir()
    (folder / "a.txt").write_text(" ".join(sentences(3, 400)) + "\nThe zyzzyva lantern hums.\n")
    store = road.open_store(tmp_path / "data")
    road.ingest(store, chunker, str(folder), "book")
    store = road.open_store(tmp_path / "data")
    assert store._expander is None and graph_rows(store) is None
    assert "co-occurrence" not in capsys.readouterr().out
    assert road.rank(store, "zyzzyva", 1)[0].chunk["text"].endswith("The zyzzyva lantern hums.")  # off
    assert store._expander is None and graph_rows(store) is None
    road.rank(store, "zyzzyva", 1, road.Road(widen="rare"))
    assert re.search(r"^    Building co-occurrence graph\.\.\. done \([\d.]+s, [\d,]+ terms, [\d,]+ edges, \d+ hubs\)$",
                     capsys.readouterr().out, re.M)
    widener, edges = store._expander, graph_rows(store)
    assert widener.ready and edges > 0
    road.rank(store, "zyzzyva", 1, road.Road(widen="rare"))
    assert store._expander is widener and "co-occurrence" not in capsys.readouterr().out  # built once
    (folder / "b.txt").write_text(" ".join(sentences(4, 400)) + "\n")
    road.ingest(store, chunker, str(folder), "book")
    assert "Building co-occurrence graph... done" in capsys.readouterr().out
    reopened = road.open_store(tmp_path / "data", widen=True)
    assert reopened._expander.ready and graph_rows(reopened) >= edges


def test_a_level_only_for_reranked_scores(road, monkeypatch):
    hits = [road.Hit("a", 9.0, {}), road.Hit("b", 1.0, {})]
    assert road.confidence(hits) is None
    assert road.confidence(hits, reranked=True) == "HIGH"


# ---- hits --------------------------------------------------------------------------------------

WORDS = "harbour lantern tide channel beacon keeper ship rope anchor sail gull cliff storm fog bell pier".split()


def sentences(seed: int, n: int) -> list[str]:
    import random
    rng = random.Random(seed)
    return [" ".join(rng.choice(WORDS) for _ in range(12)).capitalize() + "." for _ in range(n)]


@pytest.fixture
def documents(tmp_path):
    """A text file, an HTML page and a mailbox, each long enough for several chunks."""
    folder = tmp_path / "docs"
    folder.mkdir()
    (folder / "notes.txt").write_text("\n".join(sentences(1, 150)) + "\n")
    rows = "\n".join(f"  <p class='x'>\n    {s.replace(' ', ' <b>', 1).replace(' ', '</b> &amp; ', 2)}\n  </p>"
                     for s in sentences(2, 150))
    (folder / "page.html").write_text(f"<!DOCTYPE html>\n<html>\n<head>\n<title>Harbour</title>\n"
                                      f"<style>p {{ margin: 0 }}</style>\n</head>\n<body>\n{rows}\n</body>\n</html>\n")
    messages = []
    for i in range(3):
        body = "\n".join(sentences(10 + i, 60))
        messages.append(f"From sender{i}@example.org Mon Jan  1 00:00:00 2024\nFrom: Sender {i} "
                        f"<sender{i}@example.org>\nTo: list@example.org\nSubject: Message {i}\n"
                        f"Date: Mon, 1 Jan 2024 00:00:0{i} +0000\nContent-Type: text/plain; charset=utf-8\n\n{body}\n")
    (folder / "list.mbox").write_text("\n".join(messages))
    return folder


def starts_on(path: Path, line: int, chunk_text: str) -> bool:
    """Whether the chunk's first three words, in order, begin on that line of the file."""
    body = re.sub(r"\[Context:[^\]]*\]", "", chunk_text)
    words = re.findall(r"[^\W_]+", body)[:3]
    raw = path.read_text()
    start = sum(len(ln) + 1 for ln in raw.split("\n")[:line - 1])
    found = re.compile(r"(?:[\W_]|<style>[^<]*</style>|<[^>]*>|&\w+;)+".join(words), re.I).search(raw, start)
    return found is not None and raw.count("\n", start, found.start()) == 0


def test_a_hit_points_at_the_line_of_the_file_where_its_chunk_starts(road, documents):
    from vesk_retrieval import chunker

    records, _ = chunker.chunk_directory(str(documents), "docs")
    by_file = {}
    for r in records:
        by_file.setdefault(Path(r["source_file"]).name, []).append(r)
    assert {k: len(v) > 1 for k, v in by_file.items()} == {"notes.txt": True, "page.html": True, "list.mbox": True}
    for name, recs in by_file.items():
        lines = []
        for r in recs:
            line = road.file_line(r["source_file"], r["line"], r["text"])
            assert line is not None and starts_on(Path(r["source_file"]), line, r["text"]), (name, r["line"], line)
            lines.append(line)
        assert lines == sorted(set(lines))  # chunks follow one another through the file
    # what the chunker gives is a line of the extracted text, and a long paragraph's first line
    assert {r["line"] for r in by_file["page.html"]} == {r["line"] for r in by_file["notes.txt"]} == {1}


def test_a_hit_of_a_file_without_lines_or_gone_shows_its_path(road, tmp_path):
    pdf = tmp_path / "a.pdf"
    pdf.write_bytes(b"%PDF-1.4\n\x00\x01binary")
    gone = str(tmp_path / "gone.txt")
    for path in (str(pdf), gone):
        assert road.file_line(path, 3, "x") is None
        hit = road.Hit("a", 1.0, {"source_file": path, "line": 3, "text": "x"})
        assert road.where(hit) == path


def test_a_hit_whose_file_became_a_fifo_or_a_device_shows_its_path(tmp_path):
    """A stored file since replaced by a FIFO without a writer (whose open would wait for ever) or by
    a link to /dev/zero (which never ends) is no file with lines: the hit shows its path at once."""
    import os
    import subprocess

    fifo, zero = tmp_path / "fifo.txt", tmp_path / "zero.txt"
    os.mkfifo(fifo)
    zero.symlink_to("/dev/zero")
    script = (f"import sys; sys.path.insert(0, {str(EXAMPLES)!r}); import road\n"
              f"for p in ({str(fifo)!r}, {str(zero)!r}):\n"
              "    print(road.file_line(p, 2, 'x y z'))\n")
    # The bound keeps a read of /dev/zero from taking the machine's memory; the sanitizers' runtime
    # reserves more address space than that at start, so it goes without one there.
    bound = None if os.environ.get("VESK_SANITIZE") == "1" else (
        lambda: __import__("resource").setrlimit(__import__("resource").RLIMIT_AS, (4 << 30, 4 << 30)))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         preexec_fn=bound)
    assert (run.returncode, run.stdout.splitlines()) == (0, ["None", "None"]), run.stderr


@pytest.mark.parametrize("query, shown", [
    ("gull cliff", "...gull cliff storm fog bell pier. Harbour lantern tide channel beacon keeper ship rope anchor sa..."),
    ("nothing here", "Harbour lantern tide channel beacon keeper ship rope anchor sail. Harbour lantern tide channel be..."),
])
def test_the_preview_shows_the_passage_that_matched(road, query, shown):
    text = "[Context: Brest]\n" + " ".join(["Harbour lantern tide channel beacon keeper ship rope anchor sail."] * 8
                                           + ["Wind gull cliff storm fog bell pier."]
                                           + ["Harbour lantern tide channel beacon keeper ship rope anchor sail."] * 4)
    text = text.replace("Wind ", "")
    assert road.passage(road.Hit("a", 1.0, {"text": text}), query) == shown


# Names of a context line run across line breaks as the chunker found them (a heading and the
# capitalised word after it, a name wrapped in its paragraph).
CONTEXT = "[Context: Harbour Notes\n\nThe, Kessa\nMorwen, Dunmore\nQuay, Tavi\nBrest, Mole]"


@pytest.mark.parametrize("text", [CONTEXT + "\n\nSHOWN", CONTEXT + "\nSHOWN", "SHOWN"],
                         ids=["after-a-cut", "sentence-piece", "no-context"])
def test_a_hit_shows_and_points_at_its_own_text_not_its_context(road, tmp_path, text):
    shown = "The mortgage on the quay house was paid in spring by the harbour master himself."
    path = tmp_path / "letters.txt"
    path.write_text("Harbour Notes\n\nThe keeper wrote to Kessa\nMorwen about the tide.\n\n" + shown + "\n")
    hit = road.Hit("a", 1.0, {"text": text.replace("SHOWN", shown), "source_file": str(path), "line": 6})
    assert (road.passage(hit, "mortgage"), road.file_line(str(path), 6, hit.chunk["text"])) == (shown, 6)


# ---- ingest ------------------------------------------------------------------------------------

def test_the_summary_names_every_file_that_gave_no_chunk(host, tmp_path, capsys):
    folder = tmp_path / "mixed"
    folder.mkdir()
    (folder / "good.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    (folder / "blank.txt").write_text("   \n")
    (folder / "broken.pdf").write_bytes(b"%PDF-1.4 cut short")
    (folder / "empty.mbox").write_text("no message in here\n")
    (folder / "ignored.xyz").write_text("a suffix no reader takes\n")
    assert host.main([str(folder), "lighthouse", "--data-dir", str(tmp_path / "d")]) == 0
    out = capsys.readouterr().out.splitlines()
    at = out.index("  Skipped 3 files that gave no chunk:")
    assert out[at - 1].startswith(f"  Ingested 1 chunks from 1 files of {folder} in ")
    assert out[at + 1:at + 4] == [f"    {folder / 'blank.txt'}: no text",
                                  f"    {folder / 'broken.pdf'}: pdf_error: Stream has ended unexpectedly",
                                  f"    {folder / 'empty.mbox'}: no text in this mbox"]


def passed_over_folder(tmp_path) -> Path:
    """Two files the readers take, four of a type none takes (three without a suffix), two folders
    the walk passes over by name, each holding a file the readers would take, and a link to a
    folder (not entered, and no file)."""
    folder = tmp_path / "project"
    for rel in ("a.txt", "LICENSE", "NOTICE", "data.xyz", "sub/b.md", "sub/README", "dist/c.txt", ".cache/d.txt"):
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_text("The lighthouse keeper logs every passing ship.\n")
    (folder / "linked").symlink_to(folder / "sub", target_is_directory=True)
    return folder


def test_the_summary_counts_what_the_walk_passed_over(host, tmp_path, capsys):
    folder = passed_over_folder(tmp_path)
    assert host.main([str(folder), "lighthouse", "--data-dir", str(tmp_path / "d")]) == 0
    out = capsys.readouterr().out.splitlines()
    assert any(ln.startswith(f"  Ingested 2 chunks from 2 files of {folder} in ") for ln in out)
    assert ("  Passed over 3 files without a suffix (the readers choose by suffix: give them one, such as .txt for "
            "plain text, to have them read), 1 file of a type no reader takes (1 .xyz) and 2 folders by their "
            "names (.cache, dist); vesk-readers --formats lists the suffixes read") in out


def over(files=(), folders=()) -> dict:
    """passed_over's answer for the (kind, count) pairs given, most common first."""
    return {"files": sum(n for _, n in files), "folders": sum(n for _, n in folders),
            "suffixes": dict(files), "folder_names": dict(folders)}


BARE = "without a suffix (the readers choose by suffix: give {0} one, such as .txt for plain text, to have {0} read)"


@pytest.mark.parametrize("passed, said", [
    (over([("", 1)]), "1 file " + BARE.format("it")),
    (over([("", 502), (".txt~", 1)]), "502 files " + BARE.format("them") + " and 1 file of a type no reader takes "
     "(1 .txt~)"),
    (over([(".xyz", 2)]), "2 files of a type no reader takes (2 .xyz)"),
    (over([(".a", 3), (".b", 2), ("", 2), (".c", 1), (".d", 1)]), "2 files " + BARE.format("them") +
     " and 7 files of a type no reader takes (3 .a, 2 .b, 1 .c, ...)"),
    (over(folders=[("dist", 1)]), "1 folder by its name (dist)"),
    (over([("", 1), (".xyz", 1)], [(".git", 1), ("dist", 1)]), "1 file " + BARE.format("it") +
     ", 1 file of a type no reader takes (1 .xyz) and 2 folders by their names (.git, dist)"),
], ids=["one-bare", "bare-and-typed", "typed", "many-kinds", "one-folder", "all-three"])
def test_the_passed_over_line_says_what_to_do_with_a_file_without_a_suffix(road, passed, said):
    assert road.passed_over_line(passed) == f"  Passed over {said}; vesk-readers --formats lists the suffixes read"
    assert road.passed_over_line(over()) is None


def test_files_without_a_suffix_are_counted_however_many_kinds_are_more_common(road, tmp_path, monkeypatch):
    from vesk_retrieval import chunker

    for kind in range(road.PASSED_OVER_KINDS + 1):
        for i in range(2):
            (tmp_path / f"{i}.k{kind}").write_text("x")
    (tmp_path / "README").write_text("x")
    monkeypatch.setattr(chunker, "TEXT_EXTENSIONS", frozenset())
    passed = road.passed_over(chunker, str(tmp_path))
    assert passed["files"] == 13 and passed["suffixes"][""] == 1
    assert len(passed["suffixes"]) == road.PASSED_OVER_KINDS + 1


@pytest.mark.parametrize("make", [lambda p: None, lambda p: p.write_text("a file\n")], ids=["missing", "file"])
def test_no_folder_is_an_error_and_stores_nothing(host, tmp_path, capsys, make):
    target = tmp_path / "notes"
    make(target)
    assert host.main([str(target), "x", "--data-dir", str(tmp_path / "d")]) == 1
    assert "Not ingested: " in capsys.readouterr().err
    from vesk_retrieval.corpus_keeper import CorpusKeeper
    wait_for_background()
    assert CorpusKeeper(str(tmp_path / "d")).total_sources == 0


OPEN_FOLDER = [
    ("the-folder", "real", None),
    ("a-link-to-it", "link", "cannot be opened as a folder"),       # the last name is a link
    ("through-a-link", "link/sub", "changed while it was being opened"),  # what was opened is elsewhere
    ("a-file", "real/a.txt", "cannot be opened as a folder"),
    ("missing", "none", "cannot be opened as a folder"),
]


@pytest.mark.parametrize("rel, refused", [c[1:] for c in OPEN_FOLDER], ids=[c[0] for c in OPEN_FOLDER])
def test_a_folder_is_opened_only_as_the_path_it_was_checked_under(road, tmp_path, rel, refused):
    """open_folder keeps a descriptor only when the kernel's path for what was opened is the path
    given: a link, or a folder reached through one, names something other than it says."""
    import os

    (tmp_path / "real" / "sub").mkdir(parents=True)
    (tmp_path / "real" / "a.txt").write_text("a file\n")
    (tmp_path / "link").symlink_to(tmp_path / "real")
    path = str(tmp_path.resolve() / rel)
    if refused:
        with pytest.raises(road.NotAFolder, match=refused):
            road.open_folder(path)
        return
    fd = road.open_folder(path)
    try:
        assert road.opened_path(fd) == path and road.check_folder(path, fd) == path
    finally:
        os.close(fd)


def test_library_lines_print_above_the_bar(host, tmp_path, capsys, monkeypatch):
    """A library's log line (its handler made before the bar), a warning and a line written to
    standard error while the bar is drawn each stand on a line of their own."""
    lib = logging.getLogger("fontlib")
    handler = logging.StreamHandler(sys.stderr)
    lib.addHandler(handler)
    folder = tmp_path / "docs"
    folder.mkdir()
    for name in ("a.txt", "b.txt"):
        (folder / name).write_text("Lanterns burn all night.\n")

    def chunk_directory(folder, source_name, *, progress=None):
        progress(str(Path(folder) / "a.txt"), 1)
        lib.warning("font Helvetica not found")
        # what warnings.warn prints outside pytest, which records warnings instead
        sys.stderr.write(warnings.formatwarning("a glyph is missing", UserWarning, "pdf.py", 7))
        print("ocr: page 1 skipped", file=sys.stderr)
        progress(str(Path(folder) / "b.txt"), 1)
        return [], {}

    monkeypatch.setattr(host.road, "why_empty", lambda p: "")
    try:
        host.road.chunk_folder(types.SimpleNamespace(chunk_directory=chunk_directory), str(folder), "docs")
    finally:
        lib.removeHandler(handler)
    lines = re.split(r"[\r\n]", capsys.readouterr().err)
    for said in ("font Helvetica not found", "a glyph is missing", "ocr: page 1 skipped"):
        assert [ln for ln in lines if said in ln and "Chunking" in ln] == []
        assert any(said in ln for ln in lines)
    assert handler.stream is sys.stderr  # given back


def test_lines_above_the_bar_outlive_their_stream_quietly(road, monkeypatch):
    """A logger made while the bar was drawn keeps the stream above it; once the stream below
    is closed (a test's capture ended, the interpreter exits), that stream goes without a word,
    with what it still held."""
    from tqdm import tqdm

    ignored = []
    monkeypatch.setattr(sys, "unraisablehook", ignored.append)
    stream = io.StringIO()
    with tqdm(file=stream) as bar, road.library_lines_above(bar, stream):
        kept = sys.stderr  # as a handler made meanwhile keeps it
    kept.write("a line not ended")
    stream.close()
    del kept, bar
    gc.collect()
    assert [str(u.exc_value) for u in ignored] == []


# ---- the HTTP host -----------------------------------------------------------------------------

def test_the_http_host_ranks_the_same_before_and_after_a_restart(road, tmp_path):
    """It builds the anchors at start, as the command-line host does, so a fused ranking does not
    change at the first ingest and back at a restart."""
    spec = importlib.util.spec_from_file_location("vesk_example_serve", EXAMPLES / "serve.py")
    serve = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(serve)
    from vesk_retrieval import chunker

    folder = tmp_path / "notes"
    folder.mkdir()
    for i, s in enumerate(sentences(5, 40)):
        (folder / f"n{i}.txt").write_text(s + "\n")
    fused = road.Road(retriever="fused")
    app = serve.build_app(tmp_path / "data", fused)
    road.ingest(app.state.store, chunker, str(folder), "notes")
    before = [(h.doc_id, h.score) for h in road.rank(app.state.store, "gull cliff", 5, fused)]
    restarted = serve.build_app(tmp_path / "data", fused)
    assert restarted.state.probe.enabled
    assert [(h.doc_id, h.score) for h in road.rank(restarted.state.store, "gull cliff", 5, fused)] == before


# ---- one folder, one spelling ------------------------------------------------------------------

SPELLINGS = [  # how the folder notes/deep is named again, from the test's folder
    ("doubled-separator", "ROOT/notes//deep"),
    ("trailing-dot", "ROOT/notes/deep/."),
    ("dot-dot", "ROOT/notes/x/../deep"),
    ("link", "ROOT/link"),
    ("relative", "notes/deep"),
]


@pytest.fixture
def spelled(tmp_path, monkeypatch):
    """notes/deep with two files, a link to it and a sibling notes/x; the test's folder is current."""
    deep = tmp_path / "notes" / "deep"
    deep.mkdir(parents=True)
    (tmp_path / "notes" / "x").mkdir()
    (deep / "a.txt").write_text("The lighthouse keeper logs every passing ship.\n")
    (deep / "b.txt").write_text("A gull circles the lighthouse at dawn.\n")
    (tmp_path / "link").symlink_to(deep)
    monkeypatch.chdir(tmp_path)
    return str(deep.resolve())


@pytest.mark.parametrize("spelling", [c[1] for c in SPELLINGS], ids=[c[0] for c in SPELLINGS])
def test_the_command_stores_a_folder_once_however_it_is_spelled(host, spelled, tmp_path, capsys, spelling):
    data = str(tmp_path / "d")
    for folder in (spelled, spelling.replace("ROOT", str(tmp_path))):
        assert host.main([folder, "lighthouse", "--data-dir", data, "--top", "10"]) == 0
    out = capsys.readouterr().out.splitlines()
    last = max(i for i, ln in enumerate(out) if ln.startswith("  Ingested "))
    assert out[last].startswith(f"  Ingested 2 chunks from 2 files of {spelled} in ")
    hits = sorted(ln.split("  [")[0].split(" ", 1)[1] for ln in out[last:] if ln[:1].isdigit())
    assert hits == [f"{spelled}/a.txt:1", f"{spelled}/b.txt:1"]


@pytest.mark.parametrize("spelling", [c[1] for c in SPELLINGS], ids=[c[0] for c in SPELLINGS])
def test_the_http_host_stores_a_folder_once_however_it_is_spelled(spelled, tmp_path, spelling):
    from enterprise_support import PASSWORD
    from test_enterprise_admin_host import load_serve, start

    app = load_serve().build_app(tmp_path / "data", allow_roots=[tmp_path])
    key = app.state.enterprise.bootstrap(PASSWORD)["api_key"]
    url, _, stop = start(app)
    try:
        with httpx.Client(base_url=url, timeout=60, headers={"X-API-Key": key}) as client:
            for folder in (spelled, spelling.replace("ROOT", str(tmp_path))):
                assert client.post("/ingest", json={"path": folder}).status_code == 200
            hits = client.get("/search", params={"q": "lighthouse"}).json()["results"]
            sources = client.get("/sources").json()["sources"]
    finally:
        stop()
    assert sorted(h["source"] for h in hits) == [f"{spelled}/a.txt:1", f"{spelled}/b.txt:1"]
    assert [(s["name"], s["path"], s["chunks"]) for s in sources] == [("deep", spelled, 2)]


# ---- filters -----------------------------------------------------------------------------------

@pytest.fixture
def buried(road, tmp_path):
    """A store where the chunks of chapter 9 that mention a backup rank far below forty short logs
    that say little else (BM25 favours them), and a chunk of chapter 9 without the word."""
    from vesk_retrieval import chunker

    folder = tmp_path / "book"
    folder.mkdir()
    for i in range(40):
        (folder / f"log{i:02}.txt").write_text(f"Backup {i} done, backup verified.\n")
    filler = " ".join(sentences(7, 30))
    for part in "abc":
        (folder / f"ch09-{part}.txt").write_text(f"{filler} The tapes hold a backup of part {part}.\n")
    (folder / "ch09-d.txt").write_text(filler + "\n")
    store = road.open_store(tmp_path / "data")
    road.ingest(store, chunker, str(folder), "book")
    return store


@pytest.mark.parametrize("retriever", ["lexical", "fused", "blend"])
def test_a_filter_keeps_every_chunk_that_matches(road, buried, retriever):
    """The filter's matches are all found, whatever number of better unfiltered hits stand above
    them, as a scan of every stored chunk finds them (the fused rankings also bring chunks near
    the query without its word)."""
    hits = road.rank(buried, "source:ch09 backup", 5, road.Road(retriever=retriever))
    scan = [doc_id for doc_id, chunk in buried._get_corpus_dict().items() if "backup" in chunk["text"].lower()]
    chunks = buried.get_chunks_batch(scan)
    matches = {d for d in scan if "ch09" in chunks[d]["source_file"]}
    assert len(matches) == 3 and matches <= {h.doc_id for h in hits}
    assert all("/ch09-" in h.chunk["source_file"] for h in hits)
    if retriever == "lexical":
        assert len(hits) == 3


def test_only_a_filter_asks_for_more_candidates(road, monkeypatch):
    """A query without a filter asks the retriever once, for the hits wanted; with one, the pool
    grows only while fewer than k candidates pass, and stops when the retriever has no more."""
    asked = []

    def retrieve(store, text, top_k, retriever):
        asked.append(top_k)
        return [{"doc_id": f"d{i}", "score": 1000.0 - i} for i in range(min(top_k, 200))]

    def get_chunks_batch(ids):
        return {i: {"text": "backup", "title": i, "source_name": "s",
                    "source_file": "ch09.txt" if int(i[1:]) % 50 == 49 else "log.txt"} for i in ids}

    monkeypatch.setattr(road, "retrieve", retrieve)
    store = types.SimpleNamespace(total_chunks=200, get_chunks_batch=get_chunks_batch)
    for query, k, pools, found in [("backup", 5, [5], ["d0", "d1", "d2", "d3", "d4"]),
                                   ("source:log backup", 5, [20], ["d0", "d1", "d2", "d3", "d4"]),
                                   ("source:ch09 backup", 1, [4, 16, 64], ["d49"]),
                                   ("source:ch09 backup", 5, [20, 80, 320], ["d49", "d99", "d149", "d199"])]:
        asked.clear()
        assert [h.doc_id for h in road.rank(store, query, k)] == found
        assert asked == pools
