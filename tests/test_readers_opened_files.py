"""What a reader reads is the file that was opened for it, and no more of it than it held then:
its statuses name the file the caller gave (not the descriptor it was read through), a file that
grows while it is read or never ends (a /proc file is regular, of size 0) fails as its reader fails
within a bounded read, and a folder that chunker.beneath checked stays the folder read below
whatever the caller does with its own descriptor."""

import io
import json
import os
import subprocess
import sys
import zipfile

import pytest

from vesk_retrieval import chunker, readers

docx = pytest.importorskip("docx")
openpyxl = pytest.importorskip("openpyxl")
pptx = pytest.importorskip("pptx")
pypdf = pytest.importorskip("pypdf")

SLACK = 1 << 20  # what a file may grow by while it is read and still read whole


def read_bytes():
    """Bytes this process has read so far (every read and pread counts)."""
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def small_pdf():
    writer = pypdf.PdfWriter()
    writer.add_blank_page(72, 72)
    out = io.BytesIO()
    writer.write(out)
    return out.getvalue()


def office_file(make):
    out = io.BytesIO()
    make().save(out)
    return out.getvalue()


def small_zip():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("a.txt", "words")
    return out.getvalue()


SEEDS = {
    ".csv": lambda: b"a,b\n1,2\n",
    ".tsv": lambda: b"a\tb\n1\t2\n",
    ".json": lambda: b'{"a": 1}',
    ".xml": lambda: b"<a>x</a>",
    ".yaml": lambda: b"a: 1\n",
    ".toml": lambda: b"a = 1\n",
    ".srt": lambda: b"1\n00:00:01,000 --> 00:00:02,000\nhello\n",
    ".eml": lambda: b"Subject: s\n\nbody\n",
    ".mbox": lambda: b"From a@b Mon Jan  1 00:00:00 2024\nSubject: s\n\nbody\n",
    ".rtf": lambda: b"{\\rtf1 hello}",
    ".pdf": small_pdf,
    ".docx": lambda: office_file(docx.Document),
    ".xlsx": lambda: office_file(openpyxl.Workbook),
    ".pptx": lambda: office_file(pptx.Presentation),
    ".zip": small_zip,
}


def failed(status):
    # read_doc's one failure status is its install hint
    return status in ("read_error", "encoding_error") or "_error: " in status or status.startswith("needs: ")


# ---------------------------------------------------------------------------------------------
# messages name the caller's file

@pytest.mark.parametrize("suffix", sorted(readers._READERS))
def test_a_damaged_file_is_named_as_the_caller_gave_it(tmp_path, suffix):
    path = tmp_path / f"damaged{suffix}"
    path.write_bytes(b"not what the name says\x00 {")
    text, status = readers.read_file(str(path))
    assert "/proc/self/fd" not in status
    if suffix in (".docx", ".pptx"):  # by name, the library's own words name the file
        assert (text, status) == ("", f"{suffix[1:]}_error: Package not found at '{path}'")


# ---------------------------------------------------------------------------------------------
# sizes judged by what was opened

@pytest.mark.parametrize("suffix", SEEDS)
def test_a_file_grown_after_it_was_opened_is_read_no_further(tmp_path, monkeypatch, suffix):
    """read_file opens the file before its reader runs; here it grows by 256 MiB (sparse) in
    between, as a file written meanwhile does: the reader fails as it fails on a damaged file,
    having read no more than the size it had when opened and the slack (a reader whose library
    fails falls back to the plain text, which reads it once more)."""
    path = tmp_path / f"grows{suffix}"
    path.write_bytes(SEEDS[suffix]())
    reader = readers._READERS[suffix]

    def grown_then_read(p):
        os.truncate(path, path.stat().st_size + (256 << 20))
        return reader(p)

    monkeypatch.setitem(readers._READERS, suffix, grown_then_read)
    before = read_bytes()
    text, status = readers.read_file(str(path))
    assert read_bytes() - before < 4 * SLACK  # the plain-text fallback of some reads it again
    assert text == "" and failed(status), status
    assert "/proc/self/fd" not in status
    if "Read past" in status:  # the limit's own error names the file as given
        assert status.endswith(f"Read past the size the file had when it was opened: '{path}'")


@pytest.mark.parametrize("suffix", SEEDS)
def test_a_file_appended_to_within_the_slack_reads_whole(tmp_path, monkeypatch, suffix):
    if suffix in (".pdf", ".docx", ".xlsx", ".pptx", ".zip"):
        pytest.skip("a package's trailing bytes are no text")
    path = tmp_path / f"log{suffix}"
    path.write_bytes(SEEDS[suffix]())
    expected = readers.read_file(str(path))
    reader = readers._READERS[suffix]

    def appended_then_read(p):
        with open(path, "ab") as f:
            f.write(b"\n" * 1000)
        return reader(p)

    monkeypatch.setitem(readers._READERS, suffix, appended_then_read)
    text, status = readers.read_file(str(path))
    assert status == expected[1] and not failed(status)


# Each endless file is read in a child: it may map only 1 GiB more, and a reader that never stops
# ends at the time-out instead of taking the machine.
ENDLESS_CHILD = r"""
import json, os, resource, sys, time
from vesk_retrieval import readers

def read_bytes():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])

with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
rows = {}
for name in sys.argv[2:]:
    path = os.path.join(sys.argv[1], name)
    call = readers.read_csv_file if name.startswith("csv-") else readers.read_file
    before = read_bytes()
    try:
        got = list(call(path))
    except Exception as e:
        got = ["", f"raised {type(e).__name__}: {e}"]
    rows[name] = [got[0][:40], got[1], (read_bytes() - before) >> 20]
print(json.dumps(rows))
"""

ENDLESS = [f"pagemap{s}" for s in (".txt", ".html", ".csv", ".tsv", ".eml", ".mbox", ".json", ".xml",
                                    ".yaml", ".toml", ".srt", ".rtf", ".pdf", ".docx", ".xlsx", ".pptx",
                                    ".xls", ".zip", ".epub", ".odt", ".msg", ".doc")] + ["csv-pagemap.log"]


@pytest.mark.skipif(not os.path.exists("/proc/self/pagemap"), reason="needs /proc/self/pagemap")
def test_a_file_that_never_ends_fails_as_its_reader_fails(tmp_path):
    """/proc/self/pagemap is a regular file of size 0 that reads on and on: behind any suffix
    (and read_csv_file under any), the reader answers its error status at once, having read a
    slack's worth."""
    for name in ENDLESS:
        (tmp_path / name).symlink_to("/proc/self/pagemap")
    try:
        done = subprocess.run([sys.executable, "-c", ENDLESS_CHILD, str(tmp_path), *ENDLESS],
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("a reader read on and on")
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout.splitlines()[-1])
    assert {n: failed(status) for n, (_, status, _) in rows.items()} == dict.fromkeys(ENDLESS, True), rows
    assert {n: text for n, (text, _, _) in rows.items()} == dict.fromkeys(ENDLESS, "")
    assert {n: mib <= 2 for n, (_, _, mib) in rows.items()} == dict.fromkeys(ENDLESS, True), rows
    assert rows["pagemap.csv"][1] == ("csv_error: [Errno 27] Read past the size the file had when "
                                      f"it was opened: '{tmp_path / 'pagemap.csv'}'")


# ---------------------------------------------------------------------------------------------
# the checked folder's descriptor

def test_beneath_keeps_its_own_descriptor_of_the_folder(tmp_path):
    """The caller closes its descriptor while the scope is in use and the number is reused for
    another folder: reads still go below the folder that was checked, and the scope's own
    descriptor closes once it is gone."""
    root, other = tmp_path / "root", tmp_path / "other"
    root.mkdir()
    other.mkdir()
    (root / "a.txt").write_text("checked folder\n")
    (other / "a.txt").write_text("another folder\n")
    open_fds = lambda: len(os.listdir("/proc/self/fd"))  # noqa: E731
    before = open_fds()
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    scope = chunker.beneath(str(root), fd)
    os.close(fd)
    reused = os.open(other, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if reused != fd:
            pytest.skip("the system did not hand out the closed number again")
        with scope:
            assert readers.read_file(str(root / "a.txt")) == ("checked folder\n", "txt")
    finally:
        os.close(reused)
    assert open_fds() == before + 1
    del scope
    assert open_fds() == before
