"""Names behind which lies no regular file (a link to /dev/zero or /dev/urandom, a FIFO without a
writer, a device node): every entry point that reads a named file answers as for an unreadable
one, at once and without reading: the readers with their status, chunk_file with no records, the
local model with OSError. A folder ingest stores its regular files whatever else it holds or comes
to hold, and no text read is larger than the readers take."""

import json
import os
import stat
import subprocess
import sys
import pytest

from test_chunker_frontends import run_with_hang_guard
from vesk_retrieval import chunker, readers

# Each target is read in a child of its own: before any entry point runs, it may map only 1 GiB
# more, so a reader that streams a device fails there instead of taking the machine, and the
# growth of its peak memory is what shows it; a FIFO that blocks ends the child at its time-out.
CHILD = r"""
import json, os, resource, sys, types
from vesk_retrieval import chunker, onboard_llm, readers

class OpeningLlama:  # llama.cpp's binding as far as loading goes: it opens and reads the file
    def __init__(self, model_path, **kwargs):
        with open(model_path, "rb") as f:
            f.read(4)
sys.modules["llama_cpp"] = types.SimpleNamespace(Llama=OpeningLlama)

base = sys.argv[1]
calls = {
    "read_file .txt": lambda: readers.read_file(base + ".txt"),
    "_read_text": lambda: readers._read_text(base + ".txt"),
    "chunk_file": lambda: chunker.chunk_file(base + ".txt", "s"),
    "read_file .csv": lambda: readers.read_file(base + ".csv"),
    "read_csv_file": lambda: readers.read_csv_file(base + ".csv"),
    "read_file .srt": lambda: readers.read_file(base + ".srt"),
    "read_json": lambda: readers.read_json(base + ".txt"),
    "LocalBackend": lambda: onboard_llm.LocalBackend(base + ".gguf"),
}
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
rows = {}
for name, call in calls.items():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        got = call()
        got = got if isinstance(got, (tuple, list)) else "loaded"
    except Exception as e:
        got = f"{type(e).__name__}: {e}"
    grew_mb = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) // 1024
    rows[name] = [list(got) if isinstance(got, tuple) else got, grew_mb]
print(json.dumps(rows))
"""


def expected(base):
    not_regular = f"[Errno 22] Not a regular file: '{base}"
    return {
        "read_file .txt": ["", "read_error"],
        "_read_text": ["", "read_error"],
        "chunk_file": [],
        "read_file .csv": ["", f"csv_error: {not_regular}.csv'"],
        "read_csv_file": ["", f"csv_error: {not_regular}.csv'"],
        "read_file .srt": ["", "read_error"],
        "read_json": ["", f"json_error: {not_regular}.txt'"],
        "LocalBackend": f"OSError: {not_regular}.gguf'",
    }


def link_to(device):
    def make(path):
        path.symlink_to(device)
    return make


def device_node(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 5))  # /dev/zero's numbers
    except PermissionError:
        pytest.skip("this user may not make device nodes")


TARGETS = {
    "link-to-dev-zero": link_to("/dev/zero"),
    "link-to-dev-urandom": link_to("/dev/urandom"),
    "fifo-without-writer": lambda path: os.mkfifo(path),
    "device-node": device_node,
}


@pytest.mark.parametrize("make", TARGETS.values(), ids=TARGETS.keys())
def test_no_regular_file_behind_a_name_is_read(tmp_path, make):
    base = tmp_path / "special"
    for suffix in (".txt", ".csv", ".srt", ".gguf"):
        make(base.with_suffix(suffix))
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(base)], capture_output=True,
                              text=True, timeout=120)  # generous: only a blocked open takes it
    except subprocess.TimeoutExpired:
        pytest.fail("an entry point blocked on what lies behind the name")
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout.splitlines()[-1])
    assert {name: got for name, (got, _) in rows.items()} == expected(base)
    assert {name: grew_mb < 64 for name, (_, grew_mb) in rows.items()} == dict.fromkeys(rows, True)


@pytest.mark.parametrize("own_pieces", [True, False], ids=["pool", "chunk-file-each"])
def test_a_folder_ingest_stores_its_regular_files_whatever_else_comes(tmp_path, monkeypatch, own_pieces):
    """Special files in the folder from the start, and files that become FIFOs after the walk
    listed them (when the first file is taken), are passed over; the regular files are stored."""
    root = tmp_path / "root"
    root.mkdir()
    for name in ("a.txt", "b.txt", "c.csv", "d.txt"):
        (root / name).write_text(f"Words of {name} for the keeper.\n")
    (root / "zero.txt").symlink_to("/dev/zero")
    (root / "random.csv").symlink_to("/dev/urandom")
    os.mkfifo(root / "pipe.txt")
    if not own_pieces:  # a replaced piece: every file goes through chunk_file at its turn
        monkeypatch.setattr(chunker, "read_file", lambda p: readers.read_file(p))
    fifos = [root / "pipe.txt", root / "b.txt", root / "c.csv"]

    def progress(path, n):
        if path.endswith("a.txt"):
            for name in ("b.txt", "c.csv"):
                os.unlink(root / name)
                os.mkfifo(root / name)

    records, _ = run_with_hang_guard(
        lambda: chunker.chunk_directory(str(root), "s", progress=progress), fifos)
    stored = {os.path.basename(r["source_file"]) for r in records}
    # b.txt may have been read on the pool before it became a FIFO; then it was a regular file
    assert {"a.txt", "d.txt"} <= stored <= ({"a.txt", "b.txt", "d.txt"} if own_pieces else {"a.txt", "d.txt"})
    assert all(r["text"].startswith("Words of ") for r in records)


def test_a_text_past_the_walks_cap_is_read_whole_when_asked_for(tmp_path):
    """The readers take a regular file whole, as the interpreter's read does, up to their own
    limit (readers.MAX_READ_BYTES), which lies above the walk's cap (chunker.MAX_FILE_BYTES). Read
    in a child, which holds it twice for a moment."""
    big = tmp_path / "big.txt"
    with open(big, "wb") as f:
        f.truncate(chunker.MAX_FILE_BYTES + 1)  # sparse: costs no disk
        f.seek(chunker.MAX_FILE_BYTES)
        f.write(b"!")
    done = subprocess.run([sys.executable, "-c", "import sys\nfrom vesk_retrieval import readers\n"
                           "text, name = readers.read_file(sys.argv[1])\n"
                           "print(len(text), text[-1:], name)", str(big)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(chunker.MAX_FILE_BYTES + 1), "!", "txt"]
