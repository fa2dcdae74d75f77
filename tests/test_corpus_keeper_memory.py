"""Agent memories of vesk_retrieval.corpus_keeper on a real data directory: ids, supersession at
the Jaccard boundary, recall counts, order and filters, listing, expiry and the links kept when
a memory goes."""

import sqlite3

import pytest

from corpus_fixtures import data_dir, store, _no_thread_outlives_its_test  # noqa: F401

HIT_KEYS = ["memory_id", "text", "tags", "session_id", "source", "created_at", "updated_at",
            "expires_at", "supersedes", "superseded_by", "recall_count", "score"]
RECORD_KEYS = HIT_KEYS[:-1] + ["last_recalled"]
SUMMARY_KEYS = ["memory_id", "text", "tags", "session_id", "source", "created_at",
                "superseded_by", "recall_count"]


def words(*numbers):
    """Words that the engine keeps as they are (no stop word, no stem change)."""
    return " ".join(f"q{n}z" for n in numbers)


A_TEXT = words(*range(14))  # 14 tokens


@pytest.mark.parametrize("b_tokens, b_tags, supersedes", [
    pytest.param(list(range(7)) + list(range(100, 106)), ["work"], True, id="7-of-20-is-0.35"),
    pytest.param(list(range(6)) + list(range(100, 106)), ["work"], False, id="6-of-20-is-0.30"),
    pytest.param(list(range(14)) + [100], None, False, id="untagged"),
    pytest.param(list(range(14)) + [100], ["Work"], False, id="tags-compared-exactly"),
])
def test_supersession_needs_a_shared_tag_and_0_35(store, b_tokens, b_tags, supersedes):
    a = store.store_memory(A_TEXT, tags=["work", "notes"])
    b_text = words(*b_tokens)
    assert len(store._query_token_set(b_text) | store._query_token_set(A_TEXT)) in (20, 15)
    b = store.store_memory(b_text, tags=b_tags)
    older, newer = store.get_memory(a), store.get_memory(b)
    if supersedes:
        assert (older["superseded_by"], newer["supersedes"]) == (b, a)
        assert older["updated_at"] == newer["created_at"]
    else:
        assert (older["superseded_by"], newer["supersedes"]) == (None, None)


def test_storing_the_same_text_again_replaces_the_memory(store):
    first = store.store_memory("Lanterns  light the HARBOUR", tags=["a"], session_id="s1",
                               source="ops", expires_at="2999-01-01")
    store.recall_memories("lanterns harbour")
    count = store.total_chunks
    again = store.store_memory("  lanterns light\tthe harbour ", tags=["a"])
    assert again == first and len(again) == 16 and store.total_chunks == count
    m = store.get_memory(first)
    assert (m["text"], m["session_id"], m["source"], m["expires_at"], m["recall_count"],
            m["last_recalled"], m["superseded_by"]) == (
        "  lanterns light\tthe harbour ", None, "agent", None, 0, None, None)
    assert store.get_chunk_text(first) == m["text"]
    assert [h["memory_id"] for h in store.recall_memories("lanterns")] == [first]


def test_recall_counts_orders_and_filters(store):
    ids = {
        "s1-ops": store.store_memory("harbour lanterns burn oil", tags=["ops"], session_id="s1"),
        "s2-dev": store.store_memory("harbour cranes lift crates", tags=["dev"], session_id="s2"),
        "none": store.store_memory("harbour tides rise nightly"),
    }
    store.add_chunks("docs", "file", "docs.txt", [
        {"doc_id": "d:0", "title": "t", "text": "harbour harbour harbour", "source_file": "x"}])
    hits = store.recall_memories("harbour")
    assert [list(h) for h in hits] == [HIT_KEYS] * 3
    assert {h["memory_id"] for h in hits} == set(ids.values())
    assert all(h["recall_count"] == 1 for h in hits)
    assert len({store.get_memory(i)["last_recalled"] for i in ids.values()}) == 1
    assert store.get_memory(ids["none"])["recall_count"] == 1  # reading does not count
    again = store.recall_memories("harbour", limit=1)
    assert len(again) == 1 and again[0]["recall_count"] == 2
    assert again[0]["score"] == round(again[0]["score"], 4)
    cases = {
        "session": ({"session_id": "s2"}, ["s2-dev"]),
        "tag": ({"tags": ["ops"]}, ["s1-ops"]),
        "tag-case": ({"tags": ["OPS"]}, []),
        "empty-filters": ({"tags": [], "session_id": ""}, ["s1-ops", "s2-dev", "none"]),
    }
    for name, (kwargs, want) in cases.items():
        got = {h["memory_id"] for h in store.recall_memories("harbour", **kwargs)}
        assert got == {ids[w] for w in want}, name
    before = store.get_memory(ids["none"])["recall_count"]
    assert store.recall_memories("harbour", limit=0) == []
    assert store.get_memory(ids["none"])["recall_count"] == before


def test_superseded_memories_need_asking_for(store):
    a = store.store_memory(A_TEXT, tags=["work"])
    store.store_memory(words(*range(13), 100), tags=["work"])
    assert a not in [h["memory_id"] for h in store.recall_memories("q0z q1z")]
    assert a in [h["memory_id"] for h in store.recall_memories("q0z q1z", include_superseded=True)]


@pytest.mark.parametrize("remove", ["delete", "expire"])
def test_removing_the_newer_memory_keeps_the_older_superseded(store, remove):
    a = store.store_memory(A_TEXT, tags=["work"])
    b = store.store_memory(words(*range(13), 100), tags=["work"],
                           expires_at="2000-01-01T00:00:00+00:00" if remove == "expire" else None)
    if remove == "delete":
        assert store.delete_memory(b) is True
    else:
        assert store.cleanup_expired_memories() == 1
    assert store.get_memory(b) is None and store.get_memory(a)["superseded_by"] == b
    assert a not in [h["memory_id"] for h in store.recall_memories("q0z q1z")]
    assert a in [h["memory_id"] for h in store.recall_memories("q0z q1z", include_superseded=True)]
    # Still superseded, it is no candidate for a newer memory either.
    c = store.store_memory(words(*range(13), 101), tags=["work"])
    assert store.get_memory(c)["supersedes"] is None
    # Its own text stored again makes it current.
    store.store_memory(A_TEXT)
    assert store.get_memory(a)["superseded_by"] is None
    assert a in [h["memory_id"] for h in store.recall_memories("q0z q1z")]


def test_removing_the_older_memory_keeps_the_newer_link(store):
    a = store.store_memory(A_TEXT, tags=["work"])
    b = store.store_memory(words(*range(13), 100), tags=["work"])
    assert store.delete_memory(a) is True
    assert store.get_memory(b)["supersedes"] == a


def test_delete_of_an_unknown_id_is_false(store):
    assert store.delete_memory("0123456789abcdef") is False


def test_cleanup_compares_expiry_text(store):
    past = store.store_memory("old harbour note", expires_at="2000-01-01T00:00:00+00:00")
    empty = store.store_memory("empty expiry note", expires_at="")
    future = store.store_memory("future harbour note", expires_at="2999-01-01T00:00:00+00:00")
    keep = store.store_memory("kept harbour note")
    count = store.total_chunks
    assert store.cleanup_expired_memories() == 2
    assert store.total_chunks == count - 2
    assert [store.get_memory(i) is None for i in (past, empty, future, keep)] == [
        True, True, False, False]
    assert store.cleanup_expired_memories() == 0 and store.total_chunks == count - 2


def test_cleanup_of_more_ids_than_sqlite_binds_at_once(store):
    # The connection's bound on parameters per statement, lowered so a small table exceeds it.
    store._db.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, 999)
    n = 2500
    ids = [f"{i:016x}" for i in range(n)]
    store._db.executemany(
        "INSERT INTO memories (memory_id, text, created_at, updated_at, expires_at) "
        "VALUES (?, 'x', '2000', '2000', '2000')", [(i,) for i in ids])
    store._db.executemany(
        "INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
        "VALUES (?, 't', 'x', 'agent_memory', 'memory')", [(i,) for i in ids])
    store._db.commit()
    assert store.cleanup_expired_memories() == n
    assert store.cleanup_expired_memories() == 0
    assert store._db.execute("SELECT COUNT(*) FROM memories").fetchone()[0] == 0
    assert store.total_chunks == 0


def test_listing_newest_first_with_filters(store):
    old = store.store_memory("oldest tagged note", tags=["t"], session_id="s")
    store.store_memory("middle note", session_id="s")
    store.store_memory("newest note", session_id="other")
    listed = store.list_memories()
    assert [list(m) for m in listed] == [SUMMARY_KEYS] * 3
    assert [m["text"] for m in listed] == ["newest note", "middle note", "oldest tagged note"]
    assert [m["memory_id"] for m in store.list_memories(session_id="s", tags=["t"])] == [old]
    assert store.list_memories(tags=["t"], limit=2) == []  # the limit comes before the tag filter
    assert len(store.list_memories(limit=-1)) == 3


def test_records_and_chunk_title(store):
    text = "x" * 100
    mid = store.store_memory(text, tags=["é"])
    assert list(store.get_memory(mid)) == RECORD_KEYS
    assert store.get_memory(mid)["tags"] == ["é"]
    assert store._db.execute("SELECT tags FROM memories").fetchone()[0] == '["\\u00e9"]'
    assert store._db.execute("SELECT title, source_name, source_file FROM chunks WHERE doc_id = ?",
                             (mid,)).fetchone() == ("Memory: " + "x" * 60, "agent_memory", "memory")
    assert store._is_memory_chunk(mid) and not store._is_memory_chunk("nope")
    store._db.execute("UPDATE memories SET tags = 'not json'")
    store._db.commit()
    assert store.get_memory(mid)["tags"] == [] and store.list_memories()[0]["tags"] == []


@pytest.mark.parametrize("stored, tags", [
    ('{"a": 1}', {"a": 1}), ('"ops"', "ops"), ("3", 3), ("null", None), ("not json", []),
    ("", []),
], ids=["object", "string", "number", "null", "not-json", "empty"])
def test_stored_tags_read_back_as_their_json(store, stored, tags):
    mid = store.store_memory(words(1, 2, 3), tags=["x"])
    store._db.execute("UPDATE memories SET tags = ?", (stored,))  # written outside the store
    store._db.commit()
    assert store.get_memory(mid)["tags"] == tags
    assert store.list_memories()[0]["tags"] == tags
    assert [h["tags"] for h in store.recall_memories(words(1, 2, 3))] == [tags]
    # only a JSON list holds tags to filter by
    filtered = store.list_memories(tags=["x"]) + store.recall_memories(words(1, 2, 3), tags=["x"])
    assert filtered == []
