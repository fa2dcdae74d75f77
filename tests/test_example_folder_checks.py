"""The example hosts' folder checks against ingests that race and folders with two names: one
folder sent at once under two names (from the command line and the HTTP host, each with a store
of its own on one data directory) is stored once, the other ingest refused; a second name of a held
folder (a bind mount, whose resolved path differs) is refused as the folder itself is."""

import importlib
import os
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
