"""Helpers of the enterprise tests: a store on a fresh folder, a second plain sqlite3 connection to
look at what it wrote, and a corpus database beside it as the corpus store leaves one."""

import functools
import json
import os
import sqlite3
import tempfile

import pytest

from vesk_retrieval import enterprise

PASSWORD = "correct horse"

# (name, headers of a state-changing request sent with the session cookie, status): "own" stands
# for the server's own Origin.
CROSS_SITE = [
    ("foreign-origin", {"Origin": "http://evil.example"}, 403),
    ("null-origin", {"Origin": "null"}, 403),
    ("no-origin", {}, 403),
    ("fetch-cross-site", {"Sec-Fetch-Site": "cross-site"}, 403),
    ("same-origin", "own", 200),
    ("fetch-same-origin", {"Sec-Fetch-Site": "same-origin"}, 200),
]


@pytest.fixture(autouse=True)
def no_admin_password(monkeypatch):
    monkeypatch.delenv("VESK_ADMIN_PASSWORD", raising=False)
    enterprise._sessions.clear()
    yield
    enterprise._sessions.clear()


@pytest.fixture
def store(tmp_path):
    return enterprise.EnterpriseDB(tmp_path)


@pytest.fixture
def booted(store):
    """A bootstrapped store and its bootstrap result."""
    return store, store.bootstrap(PASSWORD)


def peek(data_dir, sql, params=()):
    """Rows of a query on a connection of our own to enterprise.db."""
    con = sqlite3.connect(data_dir / "enterprise.db")
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()


# One chunk of the source "docs" with the text given: a random id, so that any number can be added.
CHUNK_INSERT = ("INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
                "VALUES (lower(hex(randomblob(8))), 'notes', ?, 'docs', 'notes.txt')")


@functools.cache
def corpus_schema():
    """The statements of corpus.db's schema as the corpus store makes it, in their order."""
    from vesk_retrieval.corpus_keeper import CorpusKeeper
    from corpus_fixtures import wait_for_background

    with tempfile.TemporaryDirectory() as folder:
        CorpusKeeper(folder)
        wait_for_background()
        con = sqlite3.connect(os.path.join(folder, "corpus.db"))
        try:
            return tuple(r[0] for r in con.execute("SELECT sql FROM sqlite_master WHERE sql NOT NULL ORDER BY rowid"))
        finally:
            con.close()


def make_corpus(data_dir, rows=3):
    """corpus.db in WAL mode with the corpus store's schema, and sources.json, as a running corpus
    store keeps them."""
    con = sqlite3.connect(data_dir / "corpus.db")
    con.execute("PRAGMA journal_mode=WAL")
    if not con.execute("SELECT 1 FROM sqlite_master WHERE name = 'chunks'").fetchall():
        for sql in corpus_schema():
            con.execute(sql)
    con.executemany(CHUNK_INSERT, [(f"chunk {i}",) for i in range(rows)])
    con.commit()
    con.close()
    (data_dir / "sources.json").write_text(json.dumps({"docs": {"files": rows}}, indent=2))


def with_headers(archive, flag=0, method=None):
    """The archive with every entry's general-purpose flags ORed with flag, and its method set."""
    data = bytearray(archive)
    for signature, flag_at, method_at in ((b"PK\x03\x04", 6, 8), (b"PK\x01\x02", 8, 10)):
        at = data.find(signature)
        while at >= 0:
            data[at + flag_at] |= flag
            if method is not None:
                data[at + method_at:at + method_at + 2] = method.to_bytes(2, "little")
            at = data.find(signature, at + 4)
    return bytes(data)
