"""The example hosts' folder checks against ingests that race and folders with two names: one
folder sent at once under two names (from the command line and the HTTP host, each with a store
of its own on one data directory) is stored once, the other ingest refused; a second name of a held
folder (a bind mount, whose resolved path differs) is refused as the folder itself is."""

import importlib
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from vesk_retrieval.corpus_keeper import CorpusKeeper

from corpus_fixtures import wait_for_background, _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import no_admin_password  # noqa: F401
from test_enterprise_admin_host import host  # noqa: F401

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def command(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    return importlib.import_module("ingest_and_search")


def notes(folder: Path) -> Path:
    folder.mkdir(parents=True)
    for i in range(6):
        (folder / f"n{i}.txt").write_text(f"The lighthouse keeper logs passing ship number {i}.\n" * 20)
    return folder


def test_one_folder_sent_at_once_under_two_names_is_stored_once(command, host, tmp_path, capsys):
    client = host[0]
    data = str(tmp_path / "data")  # the HTTP host's data directory
    for attempt in range(6):
        folder = notes(tmp_path / f"folder{attempt}")
        said = {}
        ready = threading.Barrier(2)

        def by_command():
            ready.wait()
            said["command"] = command.main([str(folder), "ship", "--data-dir", data, "--source", f"cmd{attempt}"])

        def by_http():
            ready.wait()
            r = client.post("/ingest", json={"path": str(folder), "source": f"http{attempt}"})
            said["http"] = (r.status_code, r.json())

        threads = [threading.Thread(target=by_command), threading.Thread(target=by_http)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)  # a hang guard only
        holders = [(s.name, s.chunks) for s in CorpusKeeper(data).get_sources() if s.path == str(folder.resolve())]
        wait_for_background()
        if said["command"] == 0:
            assert holders == [(f"cmd{attempt}", 6)]
            assert said["http"][0] == 409 and f"source 'cmd{attempt}' already holds" in said["http"][1]["detail"]
        else:
            assert holders == [(f"http{attempt}", 6)], said
            assert said["http"][0] == 200
            assert f"Not ingested: source 'http{attempt}' already holds" in capsys.readouterr().err


def in_own_mounts(script: str, *args) -> subprocess.CompletedProcess:
    """The shell script run with mounts of its own (unshare: mounts end with it, and none reach
    this machine's); skipped where mounting is not permitted."""
    for unshare in (["unshare", "--mount"], ["unshare", "--mount", "--map-root-user"]):
        probe = subprocess.run([*unshare, "sh", "-c", f"mount --bind '{EXAMPLES}' '{EXAMPLES}'"],
                               capture_output=True, timeout=60)
        if probe.returncode == 0:
            return subprocess.run([*unshare, "sh", "-c", script, "sh", *args],
                                  capture_output=True, text=True, timeout=300)
    pytest.skip("bind mounts are not permitted here")


SECOND_NAMES = [  # (name, folder stored first, folder given second, what is said after "Not ingested: ")
    ("the-folder-itself", "NOTES", "ALIAS", "source 'first' already holds ALIAS (as NOTES): search it, or remove "
     "it first with --remove first"),
    ("a-folder-within", "NOTES", "ALIAS/deep", "ALIAS/deep lies in NOTES, which source 'first' holds: remove it "
     "first with --remove first"),
    ("a-folder-holding", "ALIAS/deep", "NOTES", "NOTES holds ALIAS/deep, which source 'first' holds: remove it "
     "first with --remove first"),
]


@pytest.mark.parametrize("first, second, said", [c[1:] for c in SECOND_NAMES], ids=[c[0] for c in SECOND_NAMES])
def test_a_second_name_of_a_held_folder_is_refused(tmp_path, first, second, said):
    """ALIAS is a bind mount of NOTES: not a link, so its resolved path is its own, but it is the
    same folder (device and inode), and storing it again would take the first source's files."""
    notes_folder = notes(tmp_path / "notes")
    notes(notes_folder / "deep")
    alias = tmp_path / "alias"
    alias.mkdir()
    names = {"NOTES": str(notes_folder.resolve()), "ALIAS": str(alias.resolve())}

    def named(text):
        return text.replace("NOTES", names["NOTES"]).replace("ALIAS", names["ALIAS"])

    run = in_own_mounts('mount --bind "$1" "$2" || exit 99\n'
                        '"$3" "$4" "$5" ship --data-dir "$7" --source first >/dev/null || exit 98\n'
                        'exec "$3" "$4" "$6" ship --data-dir "$7" --source second',
                        names["NOTES"], names["ALIAS"], sys.executable, str(EXAMPLES / "ingest_and_search.py"),
                        named(first), named(second), str(tmp_path / "data"))
    assert (run.returncode, run.stderr.splitlines()[-1:]) == (1, ["  Not ingested: " + named(said)]), run.stderr
