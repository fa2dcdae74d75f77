"""What a reader reads is the file that was opened for it, and no more of it than it held then:
its statuses name the file the caller gave (not the descriptor it was read through), a file that
grows while it is read or never ends (a /proc file is regular, of size 0) fails as its reader fails
within a bounded read, and a folder that chunker.beneath checked stays the folder read below
whatever the caller does with its own descriptor."""

import os

import pytest

from vesk_retrieval import chunker, readers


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
