"""TermWidener on a real sqlite3 connection: the graph a build writes, query widening and its
hub fallback, the hub listing, and the build's and expansion's fault cases."""
import itertools
import re
import sqlite3
import types

import pytest

from vesk_retrieval import term_widener
from vesk_retrieval.term_widener import TermWidener


@pytest.fixture
def db(tmp_path):
    conn = sqlite3.connect(tmp_path / "corpus.db", check_same_thread=False)
    conn.execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL)")
    conn.commit()
    yield conn
    conn.close()


@pytest.fixture
def split_engine(monkeypatch):
    """A whitespace tokenizer with "the" as its only stop stem, installed as the module's engine."""
    engine = types.SimpleNamespace(_tokenize=str.split, _STOP=frozenset({"the"}), _postings_idx={})
    monkeypatch.setattr(term_widener, "_rt", engine)
    return engine


def add(db, *texts):
    start = db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
    db.executemany("INSERT INTO chunks VALUES (?, '', ?)",
                   [(f"c{start + i}", t) for i, t in enumerate(texts)])
    db.commit()


def star(centre, leaves):
    """Chunks in which `centre` meets each leaf in 5 windows, and filler text without it."""
    return [f"{centre} {t} {centre} {t} {centre} {t}" for t in leaves] + [
        " ".join(f"{centre}f{i}" for i in range(60))]


def edges(db):
    return db.execute("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2").fetchall()


def hubs(db):
    return db.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY term").fetchall()


def test_construction_creates_the_tables_and_reads_ready(db):
    w = TermWidener(db)
    assert w.ready is False and w._db is db
    names = {r[0] for r in db.execute("SELECT name FROM sqlite_master")}
    assert {"cooccurrence", "hub_terms", "idx_cooccurrence_term1"} <= names
    db.execute("INSERT INTO cooccurrence VALUES ('a', 'b', 1.0)")
    db.commit()
    assert TermWidener(db).ready is True


def test_empty_corpus_prints_and_writes_nothing(db, capsys):
    w = TermWidener(db)
    assert w.build_from_corpus(db) is None
    assert capsys.readouterr().out == "" and w.ready is False


def test_xyxz_corpus_writes_no_edge(db, capsys):
    add(db, "x y x z")
    w = TermWidener(db)
    w.build_from_corpus(db)
    out = capsys.readouterr().out
    assert out.startswith("    Building co-occurrence graph... done (")
    assert out.endswith("s, 0 terms, 0 edges, 0 hubs)\n")
    assert edges(db) == [] and w.ready is True


def test_nine_neighbours_write_eight_rows_and_degree_nine(db, split_engine, capsys):
    add(db, *star("hub", [f"n{i}" for i in range(9)]))
    TermWidener(db).build_from_corpus(db)
    written = db.execute("SELECT term2 FROM cooccurrence WHERE term1 = 'hub'").fetchall()
    # All nine share one pmi, so the later stems in code-point order are the ones written.
    assert sorted(t for (t,) in written) == [f"n{i}" for i in range(1, 9)]
    assert db.execute("SELECT degree FROM hub_terms WHERE term = 'hub'").fetchone()[0] == 9
    assert "hubs)\n" in capsys.readouterr().out


def test_degree_four_is_never_a_hub(db, split_engine, capsys):
    add(db, *star("four", ["a", "b", "c", "d"])[:-1], *star("five", ["e", "f", "g", "h", "i"])[:-1])
    TermWidener(db).build_from_corpus(db)
    assert [h[0] for h in hubs(db)] == ["five"]


def test_two_builds_accumulate_edges_and_rewrite_hubs(db, split_engine, capsys):
    w = TermWidener(db)
    add(db, *star("aa", [f"a{i}" for i in range(6)]))
    w.build_from_corpus(db)
    first = edges(db)
    db.execute("DELETE FROM chunks")
    add(db, *star("bb", [f"b{i}" for i in range(6)]))
    w.build_from_corpus(db)
    assert set(first) <= set(edges(db))
    assert "aa" not in {h[0] for h in hubs(db)} and "bb" in {h[0] for h in hubs(db)}


def test_only_fifty_hubs_are_kept(db, split_engine, capsys):
    texts = []
    for h in range(60):
        texts += star(f"h{h}x", [f"h{h}n{i}" for i in range(5 + h % 3)])[:-1]
    add(db, *texts)
    TermWidener(db).build_from_corpus(db)
    stored = hubs(db)
    assert len(stored) == 50
    # The cut keeps the highest degree x diversity: every degree-7 star before any degree-5 one.
    by_degree = [degree for _, degree, _ in stored]
    assert {d: by_degree.count(d) for d in (5, 6, 7)} == {5: 10, 6: 20, 7: 20}


def test_merge_false_is_refused(db):
    with pytest.raises(ValueError):
        TermWidener(db).build_from_corpus(db, merge=False)


def test_failed_build_leaves_both_tables_after_a_later_commit(db, split_engine, capsys):
    w = TermWidener(db)
    add(db, *star("hub", [f"n{i}" for i in range(9)]))
    w.build_from_corpus(db)
    before = edges(db), hubs(db)
    assert before[1]
    add(db, *star("new", [f"m{i}" for i in range(9)]))
    calls = []

    def tokenize(text):
        calls.append(text)
        return text.split()

    split_engine._tokenize = tokenize
    db.execute("CREATE TRIGGER no_hubs BEFORE INSERT ON hub_terms BEGIN "
               "SELECT RAISE(ABORT, 'injected'); END")
    with pytest.raises(sqlite3.IntegrityError, match="injected"):
        w.build_from_corpus(db)
    db.execute("DROP TRIGGER no_hubs")
    db.commit()
    assert (edges(db), hubs(db)) == before
    # The term1 index the build drops before its insert comes back with the rest.
    assert db.execute("SELECT name FROM sqlite_master WHERE name = 'idx_cooccurrence_term1'").fetchall()


@pytest.fixture
def graph(db, split_engine):
    w = TermWidener(db)
    db.executemany("INSERT INTO cooccurrence VALUES (?, ?, ?)", [
        ("zeta", "the", 9.0), ("zeta", "alpha", 8.0), ("zeta", "z1", 3.0), ("zeta", "z2", 2.0),
        ("zeta", "z3", 1.0), ("zeta", "z4", 0.5), ("alpha", "a1", 1.0), ("alpha", "shared", 0.5),
        ("zeta", "shared", 0.1), ("beta", "shared", 1.0), ("tie", "t1", 1.0), ("tie", "t2", 1.0),
        ("h", "lone", 1.0), ("h", "b1", 4.0), ("h", "b2", 3.0), ("h", "the", 2.0),
    ])
    db.execute("INSERT INTO hub_terms VALUES ('h', 9, 0.5)")
    db.commit()
    split_engine._postings_idx = {"common": [1, 2, 3], "rare": [1, 2]}
    w._ready = True
    return w


@pytest.mark.parametrize("query, expected", [
    ("zeta alpha", "zeta alpha a1 shared z1 z2 z3"),
    ("common", "common"),
    ("", ""),
    ("nothing ", "nothing "),
    ("alpha beta", "alpha beta a1 shared shared"),
    ("alpha ", "alpha  a1 shared"),
    ("lone", "lone b1 b2"),
    ("lone lone", "lone lone b1 b2"),
], ids=["term1-order-and-stop-skips", "covered", "no-tokens", "no-rows", "shared-neighbour-twice",
        "trailing-blank-kept", "hub-fallback",
        "repeat-bridged-again"])
def test_expand(graph, query, expected):
    assert graph.expand(query) == expected


def test_expand_counts_documents(graph):
    postings = {"zeta": [1, 2, 3], "alpha": [1, 2]}
    assert graph.expand("zeta alpha", postings) == "zeta alpha a1 shared"


def test_expand_when_not_ready_reads_nothing(db, split_engine):
    w = TermWidener(db)
    db.close()
    assert w.expand("anything") == "anything"


@pytest.mark.parametrize("variable_limit", [None, 999], ids=["default-limit", "old-sqlite-limit"])
def test_expand_a_query_of_forty_thousand_rare_words(graph, db, variable_limit):
    if variable_limit is not None:
        db.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, variable_limit)
    words = [f"w{i}" for i in range(40_000)]
    query = " ".join(words + ["alpha"])
    assert graph.expand(query) == query + " a1 shared"


def test_hub_bridge_and_get_hub_terms(graph, db):
    assert graph._hub_bridge("lone") == ["b1", "b2", "the"]
    assert graph._hub_bridge("lone", {"b1"}) == ["b2", "the"]
    db.execute("INSERT INTO hub_terms VALUES ('g', 1, 0.33333)")
    assert graph.get_hub_terms() == [{"term": "h", "degree": 9, "diversity": 0.5},
                                     {"term": "g", "degree": 1, "diversity": 0.333}]
    assert len(graph.get_hub_terms(-1)) == 2 and len(graph.get_hub_terms(1)) == 1


@pytest.mark.parametrize("limit", ["2", None, 2.7, 10**30, b"2", "x"],
                         ids=["digit-text", "none", "fraction", "past-64-bits", "bytes", "word"])
def test_get_hub_terms_hands_any_limit_to_sqlite(graph, db, limit):
    db.execute("INSERT INTO hub_terms VALUES ('g', 1, 0.33333), ('k', 4, 0.25)")
    try:
        want = [t for (t,) in db.execute(
            "SELECT term FROM hub_terms ORDER BY degree * diversity DESC LIMIT ?", (limit,))]
    except Exception as e:  # noqa: BLE001 - whatever sqlite3 raises is what the call must raise
        with pytest.raises(type(e), match=re.escape(str(e))):
            graph.get_hub_terms(limit)
    else:
        assert [h["term"] for h in graph.get_hub_terms(limit)] == want


def test_get_hub_terms_without_the_table(db):
    w = TermWidener(db)
    db.execute("DROP TABLE hub_terms")
    assert w.get_hub_terms() == []


def test_the_store_builds_the_attached_widener(tmp_path, capsys):
    from vesk_retrieval import corpus_keeper

    store = corpus_keeper.CorpusKeeper(tmp_path / "data")
    store._expander = TermWidener(store._db)
    text = " ".join(f"word{i}" for i in range(40))
    store.add_chunks("a", "file", "/a", [{"doc_id": f"a{i}", "text": text} for i in range(3)])
    assert "Building co-occurrence graph... done (" in capsys.readouterr().out
    assert store._expander.ready is True and edges(store._db)


def twin_build(texts, tokenize):
    """The graph build written plainly: every window enumerated, dicts in first-counted order.
    Returns (edge rows in write order, hub rows in write order, terms, edges)."""
    import math

    term_count, pair_count, total = {}, {}, 0
    for text in texts:
        tokens = tokenize(text)
        for i in range(len(tokens)):
            window = sorted(set(tokens[i:i + 8]))
            total += 1
            for t in window:
                term_count[t] = term_count.get(t, 0) + 1
            for p in range(len(window)):
                for q in range(p + 1, len(window)):
                    key = (window[p], window[q])
                    pair_count[key] = pair_count.get(key, 0) + 1
    neighbors = {}
    for (a, b), c in pair_count.items():
        if c < 3:
            continue
        pmi = math.log((c / total) / ((term_count[a] / total) * (term_count[b] / total)))
        if pmi > 0:
            neighbors.setdefault(a, []).append((pmi, b))
            neighbors.setdefault(b, []).append((pmi, a))
    batch = []
    for stem, lst in neighbors.items():
        lst.sort(reverse=True)
        batch += [(stem, n, pmi) for pmi, n in lst[:8]]
    candidates = sorted(((t, len(l)) for t, l in neighbors.items()), key=lambda x: -x[1])[:200]
    found = []
    for term, degree in candidates:
        if degree < 5:
            continue
        nbrs = [n for _, n in neighbors[term][:20]]
        checked = disconnected = 0
        for i in range(len(nbrs)):
            for j in range(i + 1, len(nbrs)):
                checked += 1
                if pair_count.get((min(nbrs[i], nbrs[j]), max(nbrs[i], nbrs[j])), 0) < 3:
                    disconnected += 1
        if disconnected / checked > 0.3:
            found.append((term, degree, disconnected / checked))
    found.sort(key=lambda h: -(h[1] * h[2]))
    return batch, found[:50], len(neighbors), len(batch)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("tokenizer", ["engine", "split"])
def test_build_equals_the_plain_window_walk(db, monkeypatch, capsys, seed, tokenizer):
    """Rows, their write order (rowid), pmi values bit for bit and the hub choice, on corpora with
    repeats inside windows, short texts and a small vocabulary so that ties are common."""
    import random

    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(rng.choice([12, 40, 150]))] + ["é", "z", "ab"]
    texts = [" ".join(rng.choice(vocab[: rng.randint(3, len(vocab))])
                      for _ in range(rng.choice([0, 1, 3, 7, 8, 9, 30, 200])))
             for _ in range(rng.randint(5, 60))]
    if tokenizer == "split":
        monkeypatch.setattr(term_widener, "_rt", types.SimpleNamespace(
            _tokenize=str.split, _STOP=frozenset(), _postings_idx={}))
        tokenize = str.split
    else:
        from vesk_retrieval import _engine
        tokenize = _engine._tokenize
    add(db, *texts)
    TermWidener(db).build_from_corpus(db)
    batch, found, terms, n_edges = twin_build(texts, tokenize)
    want = {}
    for row in batch:  # INSERT OR REPLACE: a repeated key moves to the end
        want.pop(row[:2], None)
        want[row[:2]] = row
    assert db.execute("SELECT term1, term2, pmi FROM cooccurrence ORDER BY rowid").fetchall() \
        == list(want.values())
    assert db.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid").fetchall() \
        == found
    if any(tokenize(t) for t in texts):
        assert f"s, {terms:,} terms, {n_edges:,} edges, {len(found)} hubs)" in capsys.readouterr().out


@pytest.mark.parametrize("query", ["gamma", "delta", "gamma delta", "epsilon", "absent gamma", "the delta"])
def test_expand_counts_documents_of_the_engine_as_its_postings_do(db, query):
    """With the engine's own postings (the default), documents are counted without making posting
    arrays; the widening equals the one with those postings passed as a plain mapping, also after
    rows were replaced (masked postings) and added."""
    from vesk_retrieval import _engine

    _engine.index_corpus({f"d{i}": {"title": "", "text": t} for i, t in enumerate(
        ["gamma delta", "gamma delta", "gamma delta epsilon", "delta", "epsilon"])})
    _engine.add_to_index("d2", "delta only")  # gamma: 3 -> 2 documents
    _engine.add_to_index("d5", "epsilon again")
    _engine.add_to_index("d6", "epsilon")  # epsilon: 2 -> 3
    try:
        w = TermWidener(db)
        db.executemany("INSERT INTO cooccurrence VALUES (?, ?, ?)", [
            ("gamma", "g1", 2.0), ("delta", "d1", 2.0), ("epsilon", "e1", 2.0), ("absent", "a1", 1.0)])
        db.commit()
        w._ready = True
        plain = {stem: list(rows) for stem, rows in _engine._postings_idx.items()}
        assert (len(plain["gamma"]), len(plain["delta"]), len(plain["epsilon"])) == (2, 4, 3)
        assert w.expand(query) == w.expand(query, plain)
    finally:
        _engine._indexed = False


def many_words(n_texts, words_per_text, vocabulary, seed):
    """Texts of Zipf-distributed words over a large vocabulary, as prose has them."""
    import random
    rng = random.Random(seed)
    words = [f"w{i}x" for i in range(vocabulary)]
    cumulative = list(itertools.accumulate(1.0 / (i + 1) for i in range(vocabulary)))
    return [" ".join(rng.choices(words, cum_weights=cumulative, k=words_per_text)) for _ in range(n_texts)]


def graph_in_write_order(db):
    return (db.execute("SELECT term1, term2, pmi FROM cooccurrence ORDER BY rowid").fetchall(),
            db.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid").fetchall())


def test_a_memory_bound_that_forces_many_passes_writes_the_same_rows(db, monkeypatch, capsys):
    add(db, *many_words(400, 300, 5000, 1), *star("hub", [f"n{i}" for i in range(9)]))
    rows = []
    for memory in (term_widener.BUILD_MEMORY, 64 << 10):
        monkeypatch.setattr(term_widener, "BUILD_MEMORY", memory)
        db.execute("DROP TABLE IF EXISTS cooccurrence")
        db.execute("DROP TABLE IF EXISTS hub_terms")
        w = TermWidener(db)
        w.build_from_corpus(db)
        rows.append((w._passes, graph_in_write_order(db)))
    (one_pass, graph), (passes, bounded) = rows
    assert one_pass == 1 and passes > 4
    assert len(graph[0]) > 1000 and graph[1] and bounded == graph
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and lines[0].split("s, ")[1:] == lines[1].split("s, ")[1:]


class Watched:
    """A connection that reads its rows whole before handing them on, and notes the build's step
    at the statements on either side of the counting: texts read, then the first write."""

    def __init__(self, conn):
        self.conn, self.step = conn, "before"

    def execute(self, sql, params=()):
        if self.step == "counting":
            self.step = "after"
        rows = self.conn.execute(sql, params).fetchall()
        if sql == "SELECT text FROM chunks":
            self.step = "counting"
        return rows

    def __getattr__(self, name):
        return getattr(self.conn, name)


def test_a_build_lets_other_python_threads_run(db, capsys):
    """A ticking thread finds the build's thread inside the call itself (not in a callback into
    Python) while it cuts and counts: the build had given up the interpreter's lock."""
    import sys
    import threading
    import time

    add(db, *many_words(100, 8000, 50000, 2))
    watched = Watched(db)
    w = TermWidener(watched)
    main = threading.get_ident()
    seen, done = [], threading.Event()

    def build():
        w.build_from_corpus(watched)

    def tick():
        # One sighting is enough; the pause lets the build's callbacks take the lock in their turn
        # (a thread spinning on it would slow every row of the edge write to the switch interval).
        while not done.is_set() and not seen:
            frame = sys._current_frames().get(main)
            if watched.step == "counting" and frame is not None and frame.f_code is build.__code__:
                seen.append(1)
            time.sleep(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        build()
    finally:
        done.set()
        ticker.join()
    assert watched.step == "after" and w.ready
    assert len(seen) > 0


@pytest.mark.parametrize("made", ["by a build", "as tables alone"])
def test_a_read_only_connection_opens_a_stored_graph(db, tmp_path, split_engine, capsys, made):
    """The constructor writes nothing where the graph's tables exist, whoever made them (a build
    here keeps a record beside them; an earlier version, or another writer, did not)."""
    if made == "by a build":
        add(db, *star("hub", [f"n{i}" for i in range(9)]))
        TermWidener(db).build_from_corpus(db)
    else:
        db.execute("CREATE TABLE cooccurrence (term1 TEXT NOT NULL, term2 TEXT NOT NULL, pmi REAL NOT NULL, "
                   "PRIMARY KEY (term1, term2))")
        db.execute("CREATE INDEX idx_cooccurrence_term1 ON cooccurrence (term1)")
        db.execute("CREATE TABLE hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT NULL, diversity REAL NOT NULL)")
        db.executemany("INSERT INTO cooccurrence VALUES (?, ?, 2.0)", [("n1", "hub"), ("hub", "n1")])
        db.execute("INSERT INTO hub_terms VALUES ('hub', 9, 0.9)")
        db.commit()
    ro = sqlite3.connect((tmp_path / "corpus.db").as_uri() + "?mode=ro", uri=True, check_same_thread=False)
    try:
        w = TermWidener(ro)
        assert w.ready
        assert w.expand("n1", postings={}).startswith("n1 hub")
        assert "hub" in [h["term"] for h in w.get_hub_terms()]
    finally:
        ro.close()


class Streams:
    """A connection that notes what each executemany is handed."""

    def __init__(self, conn):
        self.conn, self.handed = conn, []

    def executemany(self, sql, rows):
        self.handed.append((sql.split(" (")[0], hasattr(rows, "__len__")))
        return self.conn.executemany(sql, rows)

    def __getattr__(self, name):
        return getattr(self.conn, name)


def test_the_edge_rows_reach_executemany_as_they_are_made(db, capsys):
    # Past one slice of rows, so the stream's slices meet; the same rows as a build on the plain
    # connection, in the same order.
    add(db, *many_words(1500, 300, 20000, 2))
    TermWidener(db).build_from_corpus(db)
    plain = graph_in_write_order(db)
    db.execute("DROP TABLE cooccurrence")
    db.execute("DROP TABLE hub_terms")
    streams = Streams(db)
    TermWidener(streams).build_from_corpus(streams)
    assert len(plain[0]) > (1 << 14) and graph_in_write_order(db) == plain
    edge_insert = [sized for sql, sized in streams.handed if "INTO cooccurrence" in sql]
    assert edge_insert == [False]  # one statement, handed an iterator: no list of every row
    # The term1 index, made again after the insert, is there and used.
    plan = db.execute("EXPLAIN QUERY PLAN SELECT * FROM cooccurrence WHERE term1 = 'x'").fetchall()
    assert "idx_cooccurrence_term1" in str(plan)
