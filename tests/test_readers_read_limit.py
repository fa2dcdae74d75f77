"""The readers' limit on the bytes of one file (readers.MAX_READ_BYTES), judged when the file is
opened, from the size of what was opened: a larger file answers its reader's status at once, naming
its size and the limit, without a byte read; a file at the limit reads as ever; a caller may raise
the limit; a file that grows while it is read keeps the reads' own bound (its size when opened and
1 MiB), whatever the limit."""

import json
import os
import subprocess
import sys

import pytest

from test_readers_opened_files import SEEDS
from vesk_retrieval import chunker, readers

SLACK = 1 << 20


def refusal(size, limit):
    return f"File of {size} bytes is larger than the read limit of {limit} bytes"


# The format word of the readers whose library is handed the file: their status is that word's
# error with the OSError the opened file raises; the plain-text path and the readers that fall
# back to it say why after "read_error".
ERROR_WORD = {".csv": "csv", ".tsv": "csv", ".eml": "eml", ".mbox": "mbox", ".json": "json",
              ".xml": "xml", ".rtf": "rtf", ".pdf": "pdf", ".docx": "docx", ".xlsx": "xlsx",
              ".xls": "xls", ".pptx": "pptx", ".zip": "zip", ".epub": "epub", ".odt": "odf",
              ".msg": "msg"}
NEEDS = {".rtf": "HAS_STRIPRTF", ".pdf": "HAS_PYPDF", ".docx": "HAS_DOCX", ".xlsx": "HAS_OPENPYXL",
         ".xls": "HAS_XLRD", ".pptx": "HAS_PPTX", ".odt": "HAS_ODF", ".msg": "HAS_OLEFILE"}


def refused_status(suffix, path, size, limit):
    why = refusal(size, limit)
    if suffix in NEEDS and not getattr(readers, NEEDS[suffix]):
        return None  # the install hint, without opening the file
    if suffix in ERROR_WORD:
        return f"{ERROR_WORD[suffix]}_error: [Errno 27] {why}: '{path}'"
    if suffix == ".doc":
        return f"doc_error: {why}"
    if suffix == ".png":
        return f"image_error: {why}" if readers.HAS_OCR or readers.HAS_FLORENCE else None
    return f"read_error: {why}"


def test_the_default_limit_takes_every_file_a_walk_yields():
    assert readers.MAX_READ_BYTES == 512 << 20
    assert chunker.MAX_FILE_BYTES <= readers.MAX_READ_BYTES
    assert 270 << 20 < readers.MAX_READ_BYTES  # a large plain text read by hand


# ---------------------------------------------------------------------------------------------
# a file past the default limit

# The huge files are read in a child that may map only 1 GiB more than it holds after loading,
# so a reader that reads on fails there (or at the time-out) instead of taking the machine. Each
# row: the answer (its text cut short), and the bytes the call read, in MiB.
HUGE_CHILD = r"""
import json, os, resource, sys
from vesk_retrieval import chunker, readers

def read_bytes():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])

folder, calls = sys.argv[1], json.loads(sys.argv[2])
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
rows = {}
for call_name, (function, name) in calls.items():
    path = os.path.join(folder, name)
    before = read_bytes()
    try:
        got = chunker.chunk_file(path, "s") if function == "chunk_file" else getattr(readers, function)(path)
        got = [got[0][:40], got[1]] if isinstance(got, tuple) else got
    except Exception as e:
        got = f"raised {type(e).__name__}: {e}"
    rows[call_name] = [got, (read_bytes() - before) >> 20]
print(json.dumps(rows))
"""

HUGE = [".txt", ".html", ".md", ".csv", ".tsv", ".eml", ".mbox", ".json", ".xml", ".yaml", ".toml",
        ".srt", ".vtt", ".rtf", ".pdf", ".docx", ".xlsx", ".xls", ".pptx", ".zip", ".epub", ".odt",
        ".msg", ".doc", ".png"]
# readers called by their own names, with the suffix of the file each is given
BY_NAME = {"read_csv_file": ".csv", "read_eml": ".eml", "read_mbox": ".mbox", "_read_text": ".txt",
           "read_json": ".json", "read_subtitle": ".srt", "read_image": ".png"}


def test_a_file_past_the_limit_answers_at_once_naming_its_size_and_the_limit(tmp_path):
    """Sparse files of 100 GB (free on this file system) behind every kind of reader, reached
    through read_file and by the readers' own names: each answers its status naming the file's
    size and the limit, having read nothing of it, and chunk_file gives no records."""
    size = 100 << 30
    for suffix in HUGE:
        with open(tmp_path / f"huge{suffix}", "wb") as f:
            f.truncate(size)
    calls = {f"read_file {s}": ["read_file", f"huge{s}"] for s in HUGE}
    calls.update({reader: [reader, f"huge{s}"] for reader, s in BY_NAME.items()})
    calls["chunk_file"] = ["chunk_file", "huge.txt"]
    try:
        done = subprocess.run([sys.executable, "-c", HUGE_CHILD, str(tmp_path), json.dumps(calls)],
                              capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("a reader read on into a file past the limit")
    assert done.returncode == 0, done.stderr[-2000:]
    rows = json.loads(done.stdout.splitlines()[-1])
    expected = {"chunk_file": []}
    for call_name, (function, name) in calls.items():
        status = refused_status(name[4:], tmp_path / name, size, readers.MAX_READ_BYTES)
        if status and function != "chunk_file":  # else the install hint, the file not opened
            expected[call_name] = ["", status]
    assert {n: got for n, (got, _) in rows.items() if n in expected} == expected
    assert {n: mib for n, (_, mib) in rows.items() if mib > 0} == {}


# ---------------------------------------------------------------------------------------------
# the limit as a caller sets it

PLAIN = {".txt": lambda: b"Plain words.\n", ".html": lambda: b"<p>Marked words.</p>\n"}


@pytest.mark.parametrize("suffix", [*SEEDS, *PLAIN])
def test_a_file_at_the_limit_reads_one_byte_past_it_does_not_and_raising_it_reads_again(
        tmp_path, monkeypatch, suffix):
    path = tmp_path / f"file{suffix}"
    path.write_bytes({**SEEDS, **PLAIN}[suffix]())
    size = path.stat().st_size
    as_ever = readers.read_file(str(path))
    if as_ever[1].startswith("needs: "):
        pytest.skip(f"its reader is not installed here: {as_ever[1]}")
    assert not as_ever[1].startswith("read_error") and "_error: " not in as_ever[1], as_ever
    monkeypatch.setattr(readers, "MAX_READ_BYTES", size - 1)
    status = refused_status(suffix, path, size, size - 1)
    assert readers.read_file(str(path)) == ("", status)
    for limit in (size, size + 1, None):
        monkeypatch.setattr(readers, "MAX_READ_BYTES", limit)
        assert readers.read_file(str(path)) == as_ever, limit


@pytest.mark.parametrize("suffix", [".csv", ".eml", ".mbox", ".srt"])
def test_a_file_opened_at_the_limit_keeps_the_reads_own_bound_as_it_grows(tmp_path, monkeypatch, suffix):
    """The limit judges the size the file had when it was opened; what it gains after is the
    reads' own bound: within 1 MiB it reads whole, past that its reader fails as ever."""
    path = tmp_path / f"grows{suffix}"
    path.write_bytes(SEEDS[suffix]())
    monkeypatch.setattr(readers, "MAX_READ_BYTES", path.stat().st_size)
    reader = readers._READERS[suffix]
    growth = {}

    def grown_then_read(p):
        if growth["by"] < SLACK:
            with open(path, "ab") as f:
                f.write(b"\nappended words\n" + b"\n" * (growth["by"] - 16))
        else:
            os.truncate(path, path.stat().st_size + growth["by"])
        return reader(p)

    monkeypatch.setitem(readers._READERS, suffix, grown_then_read)
    growth["by"] = SLACK // 2
    text, status = readers.read_file(str(path))
    assert "appended words" in text and "_error" not in status, status
    path.write_bytes(SEEDS[suffix]())
    growth["by"] = 4 * SLACK
    text, status = readers.read_file(str(path))
    assert text == "" and ("Read past the size" in status or status == "read_error"), status


@pytest.mark.parametrize("limit, error", [(-1, ValueError), ("10", TypeError), (2.5, TypeError)])
def test_the_limit_must_be_a_size(tmp_path, monkeypatch, limit, error):
    (tmp_path / "a.txt").write_text("words\n")
    monkeypatch.setattr(readers, "MAX_READ_BYTES", limit)
    with pytest.raises(error, match="MAX_READ_BYTES"):
        readers.read_file(str(tmp_path / "a.txt"))
    with pytest.raises(error, match="MAX_READ_BYTES"):
        chunker.chunk_directory(str(tmp_path), "s")


@pytest.mark.parametrize("own_pieces", [True, False], ids=["pool", "chunk-file-each"])
def test_a_folder_ingest_without_a_size_cap_still_keeps_to_the_readers_limit(tmp_path, monkeypatch, own_pieces):
    """The walk's cap lifted, a file past the readers' limit is passed over as read_file answers
    it, whether the pool reads it or the reader does; files within it are stored."""
    root = tmp_path / "root"
    root.mkdir()
    (root / "small.txt").write_text("Small words for the store.\n")
    (root / "large.txt").write_text("Large words. " * 100)
    (root / "large.csv").write_text("a,b\n" + "1,2\n" * 300)
    monkeypatch.setattr(chunker, "MAX_FILE_BYTES", None)
    monkeypatch.setattr(readers, "MAX_READ_BYTES", 1000)
    if not own_pieces:  # a replaced piece: every file goes through chunk_file at its turn
        monkeypatch.setattr(chunker, "read_file", lambda p: readers.read_file(p))
    records, _ = chunker.chunk_directory(str(root), "s")
    assert {os.path.basename(r["source_file"]) for r in records} == {"small.txt"}
    monkeypatch.setattr(readers, "MAX_READ_BYTES", None)
    records, _ = chunker.chunk_directory(str(root), "s")
    assert {os.path.basename(r["source_file"]) for r in records} == {"small.txt", "large.txt", "large.csv"}
