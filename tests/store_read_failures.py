"""A folder source with one file that cannot be read for a while, refreshed twice as two watcher
polls would, then readable again without its time or size moving. Run as a script by
test_corpus_keeper_watcher.py, so that the file's permissions can bind the reading process (root's
are dropped with setpriv); prints what it saw as JSON."""

import json
import os
import sys
from pathlib import Path

from vesk_retrieval import chunker
from vesk_retrieval import corpus_keeper as ck

BASE = 1_700_000_000


def put(path, text, seconds):
    path.write_text(text)
    os.utime(path, (seconds, seconds))


class Permission:
    """A text file its reader has no permission to read."""
    name = "x.txt"

    def write(self, path, words, seconds):
        put(path, words, seconds)

    def break_(self, path, words, seconds):
        put(path, words, seconds)
        path.chmod(0)

    def mend(self, path, words, seconds):
        path.chmod(0o644)


class ReaderError:
    """A JSON file its reader reports an error for; mended by a text of the same size and time."""
    name = "x.json"

    def write(self, path, words, seconds):
        put(path, '{"k": "%s"}' % words, seconds)

    def break_(self, path, words, seconds):
        put(path, '{"k": "%s"]' % words, seconds)

    mend = write


WAYS = {"permission": Permission(), "reader-error": ReaderError()}


def run(way_name, case, root):
    way = WAYS[way_name]
    root = Path(root)
    folder = root / "docs"
    folder.mkdir()
    put(folder / "a.txt", "Harbour lanterns are lit at dusk.", BASE)
    target = folder / way.name
    old, new = "cranes lift crates at dawn", "gulls circle the breakwater"
    when = BASE
    if case == "changed":
        way.write(target, old, BASE)
        when = BASE + 5
    store = ck.CorpusKeeper(str(root / "data"))
    records, _ = chunker.chunk_directory(str(folder), "docs")
    store.add_chunks("docs", "directory", str(folder), records)

    def names(changes):
        return {k: [os.path.basename(p) for p in v] for k, v in changes.items()}

    def texts():
        return [t for (t,) in store._db.execute(
            "SELECT text FROM chunks WHERE source_file = ?", (str(target),))]

    way.break_(target, new, when)
    version = store._corpus_version()
    seen = {"refreshes": [], "checks": []}
    for _ in range(2):
        seen["refreshes"].append(store.refresh_source("docs"))
        seen["checks"].append(names(store.check_for_changes("docs")))
    seen["texts_meanwhile"] = texts()
    seen["version_kept"] = store._corpus_version() == version
    way.mend(target, new, when)
    seen["check_mended"] = names(store.check_for_changes("docs"))
    seen["refresh_mended"] = store.refresh_source("docs")
    seen["texts_mended"] = texts()
    seen["check_after"] = names(store.check_for_changes("docs"))
    return seen


if __name__ == "__main__":
    print(json.dumps(run(*sys.argv[1:])))
