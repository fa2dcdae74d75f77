"""The chunker's front-ends on real parts: a generated folder tree, a git repository served as
file://, and a web site on 127.0.0.1."""

import hashlib
import os
import shutil
import subprocess
import threading
import uuid
from pathlib import Path

import pytest

from vesk_retrieval import chunker


def h8(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()[:8]


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


BIB = """@article{smith2020deep,
  author = {Smith, John and Doe, Jane},
  title = {Deep {Things}},
  year = {2020},
  file = {Full Text:papers/Smith2020.pdf:application/pdf}
}
@book{notes, title = {My notes}, year = {2019}
}
@misc{other, author = {Jones, Amy}, year = {2021}, title = {A talk}
}
"""


@pytest.fixture
def tree(tmp_path, monkeypatch):
    root = tmp_path / "docs"
    for name, text in {
        "B.md": "Beta text.", "a.md": "alpha text", "notes.txt": "my notes",
        "jones-2021-talk.txt": "slides", "Brown_2018.txt": "a paper", "refs.bib": BIB,
        "empty.txt": "", "blank.txt": " \n\n\t", "x.ppt": "not read", "archive.tar.gz": "no",
        ".env": "KEY=1", "prod.env": "KEY=2", "UPPER.TXT": "shouting",
        "papers/Smith2020.pdf": "%PDF-fake", "Build/kept.txt": "kept",
        "build/skip.txt": "no", ".hidden/skip.txt": "no", "node_modules/skip.txt": "no",
        "dist/skip.txt": "no",
    }.items():
        write(root / name, text)
    (root / "linked").symlink_to(root / "papers", target_is_directory=True)
    (root / "link.txt").symlink_to(root / "a.md")
    (root / "broken.txt").symlink_to(root / "missing.txt")
    with open(os.fsencode(root) + b"/bad\xff.txt", "w") as f:
        f.write("a name that is not UTF-8")
    # the PDF reader is another module's business: stand in for it
    real = chunker.read_file
    monkeypatch.setattr(chunker, "read_file",
                        lambda p: ("Smith paper text", "pdf") if p.endswith(".pdf") else real(p))
    return root


def test_chunk_directory_records_order_ids_and_citations(tree):
    root = str(tree)
    records, cmap = chunker.chunk_directory(root, "docs")
    files = [r["source_file"][len(root) + 1:] for r in records]
    # own files in code-point order, then subfolders (listing order); pruned and unread ones absent
    top = ["B.md", "Brown_2018.txt", "UPPER.TXT", "a.md", "bad\udcff.txt", "jones-2021-talk.txt",
           "link.txt", "notes.txt", "prod.env", "refs.bib"]
    assert files[:len(top)] == top
    assert sorted(files[len(top):]) == ["Build/kept.txt", "papers/Smith2020.pdf"]
    first = records[0]
    assert first == {"doc_id": f"{h8(root + '/B.md')}:B.md:0", "title": "B.md", "text": "Beta text.",
                     "source_file": root + "/B.md", "source_name": "docs", "line": 1}
    assert list(first) == ["doc_id", "title", "text", "source_file", "source_name", "line"]

    pdf, notes, talk = (root + p for p in ("/papers/Smith2020.pdf", "/notes.txt",
                                           "/jones-2021-talk.txt"))
    assert cmap[pdf]["key"] == "smith2020deep"      # by its file field
    assert cmap[notes]["key"] == "notes"            # key inside the file's stem
    assert cmap[talk]["key"] == "other"             # surname and year in the name
    assert cmap[root + "/Brown_2018.txt"] == {"author": "Brown", "year": "2018"}
    assert set(cmap) == {pdf, notes, talk, root + "/Brown_2018.txt"}


def test_a_file_name_that_is_not_utf8_is_chunked_under_its_file_system_bytes(tmp_path):
    raw = os.fsencode(tmp_path) + b"/bad\xff.txt"
    with open(raw, "w") as f:
        f.write("Some text.")
    path = os.fsdecode(raw)
    records = chunker.chunk_file(path, "s")
    # the id and title show the byte as U+FFFD (they are stored as text); the path keeps it
    want = hashlib.md5(raw).hexdigest()[:8] + ":bad\ufffd.txt:0"
    assert [(r["doc_id"], r["title"], r["source_file"]) for r in records] == [
        (want, "bad\ufffd.txt", path)]
    assert chunker.chunk_directory(str(tmp_path), "s")[0] == records


def python_citations(bib_files, paths):
    """The citation steps written plainly: read each .bib in text mode, match, then guess."""
    from vesk_retrieval import citations
    entries = []
    for bib in bib_files:
        try:
            with open(bib, encoding="utf-8", errors="replace") as f:
                entries += citations.parse_bibtex(f.read())
        except OSError:
            pass
    cmap = citations.match_bib_to_files(entries, paths) if entries and paths else {}
    for path in paths:
        if path not in cmap:
            guess = citations.extract_from_filename(os.path.basename(path))
            if guess:
                cmap[path] = guess
    return cmap


@pytest.mark.parametrize("raw", [
    BIB.encode(), BIB.replace("\n", "\r\n").encode(), BIB.replace("\n", "\r").encode(),
    b"\xef\xbb\xbf" + BIB.encode(), BIB.encode().replace(b"Deep", b"D\xe9ep\xe2\r"),
    b"@misc{x, title = {Half \xf0\x9f\x98}, year = {2001}}\r\n",
], ids=["lf", "crlf", "cr", "bom", "latin-1-bytes", "cut-sequence"])
def test_bib_files_read_as_python_text_mode_reads_them(tmp_path, raw):
    bib = tmp_path / "refs.bib"
    bib.write_bytes(raw)
    paths = [str(tmp_path / p) for p in ("papers/Smith2020.pdf", "notes.txt", "x.txt",
                                         "Brown_2018.txt")]
    docs = [{"source_file": p} for p in paths] + [{"source_file": ""}, {}]
    bibs = [str(bib), str(tmp_path / "missing.bib"), str(tmp_path)]
    got = chunker._build_citations(bibs, docs)
    assert got == python_citations(bibs, paths)
    assert got  # the entries were read


# ---------------------------------------------------------------------------------------------
# what a folder walk reads


def run_with_hang_guard(call, fifos, seconds=60):
    """call() on a thread; if it is still running after `seconds` (blocked opening a FIFO), the
    FIFOs are opened for writing to release it, and the test fails."""
    result = []
    worker = threading.Thread(target=lambda: result.append(call()), daemon=True)
    worker.start()
    worker.join(seconds)
    if worker.is_alive():
        for fifo in fifos:
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        worker.join(seconds)
        pytest.fail("the walk opened a FIFO")
    return result[0]


def test_folder_ingest_reads_only_regular_files_inside_the_root_within_the_cap(tmp_path,
                                                                                monkeypatch):
    root, outside = tmp_path / "root", tmp_path / "outside"
    write(outside / "passwd.txt", "secret")
    write(root / "a.txt", "alpha")
    write(root / "big.txt", "x" * 100)
    write(root / "sub" / "inner.txt", "inner")
    (root / "escape.txt").symlink_to(outside / "passwd.txt")
    (root / "escape.bib").symlink_to(outside / "passwd.txt")
    (root / "zero.txt").symlink_to("/dev/zero")
    (root / "inside.txt").symlink_to(root / "sub" / "inner.txt")
    os.mkfifo(root / "pipe.txt")
    os.mkfifo(root / "refs.bib")
    read = []

    def fake_read(path):  # records what the walk hands over without opening anything
        read.append(os.path.relpath(path, root))
        return ("Text of " + path, "txt")

    monkeypatch.setattr(chunker, "read_file", fake_read)
    monkeypatch.setattr(chunker, "MAX_FILE_BYTES", 50)
    records, cmap = run_with_hang_guard(lambda: chunker.chunk_directory(str(root), "s"),
                                        [root / "refs.bib", root / "pipe.txt"])
    assert read == ["a.txt", "inside.txt", "sub/inner.txt"]
    assert [r["source_file"] for r in records] == [str(root / p) for p in read]


def test_beneath_the_opened_folder_one_exchanged_for_a_link_mid_walk_leads_nowhere(tmp_path, monkeypatch):
    """sub is exchanged for a link to a folder outside once its first file is taken: read by name,
    its next file and its subfolder would come from outside under the inside paths; beneath the
    opened folder they are not read at all, nor is such a path read after the walk."""
    from vesk_retrieval import readers

    root, outside = tmp_path / "root", tmp_path / "outside"
    for base, word in ((root, "inside"), (outside, "outside")):
        for rel in ("sub/x.txt", "sub/y.txt", "sub/deep/z.txt"):
            write(base / rel, f"{word} words of {rel}")
    monkeypatch.setattr(chunker, "read_file", lambda p: readers.read_file(p))  # one file at a time

    def progress(path, n):
        if path.endswith("x.txt"):
            (root / "sub").rename(tmp_path / "aside")
            (root / "sub").symlink_to(outside / "sub")

    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with chunker.beneath(str(root), fd):
            records, _ = chunker.chunk_directory(str(root), "s", progress=progress)
            assert readers.read_file(str(root / "sub" / "y.txt")) == ("", "read_error")
    finally:
        os.close(fd)
    assert [r["text"] for r in records] == ["inside words of sub/x.txt"]
    with pytest.raises(ValueError, match="fd must be an open folder"):
        chunker.beneath(str(root), -1)


@pytest.mark.parametrize("cap, big_read, error", [
    (256 * 1024 * 1024, True, None), (None, True, None), (2 ** 70, True, None),
    (99, False, None), (100, True, None), (-1, False, ValueError), ("100", False, TypeError),
], ids=["default", "none-is-no-cap", "huge", "below", "equal", "negative", "not-an-int"])
def test_the_size_cap_is_read_when_a_walk_starts(tmp_path, monkeypatch, cap, big_read, error):
    assert chunker.MAX_FILE_BYTES == 256 * 1024 * 1024
    write(tmp_path / "big.txt", "x" * 100)
    monkeypatch.setattr(chunker, "MAX_FILE_BYTES", cap)
    if error:
        with pytest.raises(error):
            chunker.chunk_directory(str(tmp_path), "s")
        return
    records, _ = chunker.chunk_directory(str(tmp_path), "s")
    assert len(records) == (1 if big_read else 0)


def test_chunk_directory_of_a_missing_folder_and_a_tree_without_citations(tmp_path):
    assert chunker.chunk_directory(str(tmp_path / "nope"), "x") == ([], {})
    write(tmp_path / "plain" / "a.txt", "text")
    records, cmap = chunker.chunk_directory(str(tmp_path / "plain"), "x")
    assert len(records) == 1 and cmap == {}


@pytest.mark.parametrize("call", [
    lambda d: chunker.chunk_directory(d + "\0/sub", "x"),
    lambda d: chunker._build_citations([d + "/refs.bib\0.txt"], [{"source_file": d + "/a.txt"}]),
], ids=["folder", "bib-file"])
def test_a_path_with_a_nul_is_refused_rather_than_cut_short(tmp_path, call):
    write(tmp_path / "sub" / "a.txt", "text")
    write(tmp_path / "refs.bib", BIB)
    with pytest.raises(ValueError):
        call(str(tmp_path))


@pytest.mark.parametrize("name, text, n", [
    ("notes.TXT", "Some words here.", 1), ("empty.txt", "", 0), ("blank.md", " \n \n\t", 0),
    ("slides.ppt", "the readers cannot read it", 0), ("big.txt", ("word " * 300 + "\n\n") * 4, 4),
])
def test_chunk_file(tmp_path, name, text, n):
    path = tmp_path / name
    path.write_text(text)
    records = chunker.chunk_file(str(path), "s")
    assert len(records) == n
    assert [r["doc_id"] for r in records] == [f"{h8(str(path))}:{name}:{i}" for i in range(n)]


def test_file_hash_depends_on_the_path_text():
    assert chunker._file_hash("a/b.txt") == h8("a/b.txt")
    assert chunker._file_hash("./a/b.txt") != chunker._file_hash("a/b.txt")
    with pytest.raises(ValueError):
        chunker._file_hash("bad\udcff.txt")


# ---------------------------------------------------------------------------------------------
# git


def git(*args, cwd=None):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=cwd,
                   check=True, capture_output=True)


def make_repo(path, files):
    path.mkdir(parents=True)
    git("init", "-q", cwd=path)
    for name, text in files.items():
        write(path / name, text)
    git("add", ".", cwd=path)
    git("commit", "-q", "-m", "init", cwd=path)
    return "file://" + str(path)


def test_an_existing_clone_dir_is_used_unchanged_without_git(tmp_path, monkeypatch):
    url = make_repo(tmp_path / "src" / "proj", {"README.md": "Hello repo.", "src/x.py": "x = 1"})
    other = make_repo(tmp_path / "other" / "proj", {"OTHER.md": "Unrelated."})
    target = str(tmp_path / "clones" / "proj")
    (tmp_path / "clones").mkdir()
    folder, records, cmap = chunker.clone_and_chunk(url, "proj", clone_dir=target)
    assert folder == target and sorted(r["title"] for r in records) == ["README.md", "x.py"]
    assert cmap == {}
    shutil.rmtree(tmp_path / "src")  # nothing is fetched: the remote may be gone
    write(tmp_path / "plain" / "note.md", "A plain folder.")
    write(tmp_path / "a-file.md", "Not a folder.")
    started = []
    run = subprocess.run
    monkeypatch.setattr(subprocess, "run", lambda *a, **k: started.append(a) or run(*a, **k))
    for asked, clone_dir, titles in [
        (url, target, ["README.md", "x.py"]),
        (other, target, ["README.md", "x.py"]),  # whatever the folder holds, even another repo
        (url, Path(tmp_path / "plain"), ["note.md"]),
        (url, str(tmp_path / "a-file.md"), []),  # a file: nothing to walk
    ]:
        folder, records, _ = chunker.clone_and_chunk(asked, "proj", clone_dir=clone_dir)
        assert folder == clone_dir and sorted(r["title"] for r in records) == titles
    assert started == []


def test_default_target_under_repos(tmp_path):
    name = "vesk-test-" + uuid.uuid4().hex[:8]
    url = make_repo(tmp_path / (name + ".git"), {"a.md": "Alpha."})
    repos = Path(chunker.__file__).resolve().parents[1] / "_repos"
    try:
        folder, records, _ = chunker.clone_and_chunk(url + "/", "s")  # name: no "/", no ".git"
        assert folder == str(repos / name) and [r["title"] for r in records] == ["a.md"]
    finally:
        shutil.rmtree(repos / name, ignore_errors=True)


@pytest.mark.parametrize("url, clone_dir", [
    ("https://example.invalid/group/..", None),
    ("https://example.invalid/a\\b", None),
    ("-uhoh", "x"),
    ("file:///tmp/r", "-x"),
    ("file:///tmp/r", Path("-x")),
    ("file:///tmp/r", b"--template=/tmp/t"),
    (Path("-uhoh"), "x"),
])
def test_refused_urls_and_folders_start_no_git(tmp_path, url, clone_dir, monkeypatch):
    started = []
    monkeypatch.setattr(subprocess, "run", lambda *a, **k: started.append(a))
    with pytest.raises(ValueError):
        chunker.clone_and_chunk(url, "s", clone_dir=clone_dir)
    assert started == []


def test_a_path_target_never_reaches_git_as_an_option(tmp_path, monkeypatch):
    url = make_repo(tmp_path / "src" / "proj", {"a.md": "Alpha."})
    marker = tmp_path / "hook-ran"
    hook = tmp_path / "template" / "hooks" / "post-checkout"
    write(hook, f"#!/bin/sh\ntouch {marker}\n")
    hook.chmod(0o755)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError):
        chunker.clone_and_chunk(url, "s", clone_dir=Path(f"--template={hook.parent.parent}"))
    assert not marker.exists()


@pytest.mark.parametrize("cloned, asked", [("", "/"), ("/", ""), ("/", "//")],
                         ids=["asked-with-slash", "cloned-with-slash", "more-slashes"])
def test_a_derived_folder_is_reused_only_for_its_own_repository(tmp_path, cloned, asked):
    name = "vesk-test-" + uuid.uuid4().hex[:8]
    url = make_repo(tmp_path / "a" / name, {"README.md": "Hello repo."})
    other = make_repo(tmp_path / "b" / name, {"OTHER.md": "Unrelated."})  # the same last name
    repos = Path(chunker.__file__).resolve().parents[1] / "_repos"
    try:
        records = chunker.clone_and_chunk(url + cloned, "proj")[1]
        assert chunker.clone_and_chunk(url + asked, "proj")[1] == records
        with pytest.raises(ValueError, match="not a clone of"):
            chunker.clone_and_chunk(other, "proj")
    finally:
        shutil.rmtree(repos / name, ignore_errors=True)


def test_failing_clone_raises_with_gits_message(tmp_path):
    with pytest.raises(subprocess.CalledProcessError) as e:
        chunker.clone_and_chunk("file://" + str(tmp_path / "missing"), "s",
                                clone_dir=str(tmp_path / "c"))
    assert e.value.returncode != 0
    assert e.value.cmd == ["git", "clone", "--depth=1", "file://" + str(tmp_path / "missing"),
                           str(tmp_path / "c")]
    assert b"fatal:" in e.value.stderr


def test_transports_that_run_commands_are_refused(tmp_path):
    marker = tmp_path / "ran"
    with pytest.raises(subprocess.CalledProcessError) as e:
        chunker.clone_and_chunk(f"ext::sh -c touch% {marker}", "s", clone_dir=str(tmp_path / "c"))
    assert not marker.exists()
    assert b"transport 'ext' not allowed" in e.value.stderr


# ---------------------------------------------------------------------------------------------
# web


def test_chunk_web_follows_redirects_and_falls_back_to_the_url_as_title(site):
    site.redirect("/start", "/home")
    site.page("/home", "<html><head><title>Home</title></head><body><p>Welcome Kessa.</p>"
                       '<a href="/plain">next</a></body></html>')
    site.page("/plain", "<html><body><p>No title here.</p></body></html>")
    records = chunker.chunk_web(site.url("/start"), "web", max_depth=1)
    home, plain = site.url("/home"), site.url("/plain")
    assert [(r["source_file"], r["title"], r["doc_id"]) for r in records] == [
        (home, "Home", h8(home) + ":0"), (plain, plain, h8(plain) + ":0")]
    assert "Welcome Kessa." in records[0]["text"]
    assert chunker.chunk_web(site.url("/start"), "web")[0]["source_file"] == home  # depth 0
