"""reply_composer: configuration, the shared tables, the single-pass answer and the exhaustive
batched answer, each prompt compared byte for byte through a recording backend."""

import pytest

from vesk_retrieval import reply_composer as rc

import reply_texts as T
from reply_fakes import Recorder, chunk, configured


# ---- configuration -------------------------------------------------------------------------------

def test_fresh_composer_is_unconfigured():
    c = rc.ReplyComposer()
    assert (c.configured, c.provider, c.model, c.llm) == (False, None, None, None)
    assert type(c).__bases__ == (object,)


@pytest.mark.parametrize("given, expected", [(None, "fake-model"), ("", "fake-model"), ("m1", "m1")],
                         ids=["none", "empty", "given-wins"])
def test_configure_model_name(monkeypatch, given, expected):
    seen = []
    backend = Recorder()

    def get_llm(**kw):
        seen.append(list(kw.items()))
        return backend

    monkeypatch.setattr(rc, "get_llm", get_llm)
    c = rc.ReplyComposer()
    assert c.configure("ollama", given, temperature=0.2, max_tokens=5) is None
    assert (c.configured, c.provider, c.model, c.llm) == (True, "ollama", expected, backend)
    assert seen == [[("backend", "ollama"), ("model", given), ("api_key", None), ("base_url", None),
                     ("temperature", 0.2), ("max_tokens", 5)]]


class NoModel:
    def __getattr__(self, name):
        raise AttributeError(name)


@pytest.mark.parametrize("make, error", [
    (lambda: (_ for _ in ()).throw(RuntimeError("no provider")), RuntimeError),
    (lambda: NoModel(), AttributeError),
], ids=["get_llm-fails", "backend-without-model"])
def test_failed_configure_changes_nothing(monkeypatch, make, error):
    c = configured(monkeypatch, rc, Recorder(), provider="openai", model="old")
    before = (c.llm, c.provider, c.model)
    monkeypatch.setattr(rc, "get_llm", lambda **kw: make())
    with pytest.raises(error):
        c.configure("anthropic")
    assert (c.llm, c.provider, c.model) == before


def test_backend_keyword_is_refused_before_get_llm(monkeypatch):
    calls = []
    monkeypatch.setattr(rc, "get_llm", lambda **kw: calls.append(kw))
    with pytest.raises(TypeError):
        rc.ReplyComposer().configure("openai", backend="x")
    assert calls == []


# ---- tables ------------------------------------------------------------------------------------------

def test_tables():
    assert rc._SYSTEM_CODE == T.SYSTEM_CODE and rc._SYSTEM_CODE.count("\n") == 17
    assert rc._SYSTEM_DOCUMENT == T.SYSTEM_DOCUMENT and rc._SYSTEM_DOCUMENT.count("\n") == 13
    assert list(rc._CONFIDENCE_MODIFIERS.items()) == [("HIGH", ""), ("MEDIUM", T.MEDIUM), ("LOW", T.LOW)]
    assert set(rc._CODE_EXTENSIONS) == T.CODE_EXTENSIONS and len(rc._CODE_EXTENSIONS) == 53
    patterns = {"_CITE_NUM_RE": r"\[(\d+)\]", "_CITE_KW_RE": r"\[K(\d+)\]", "_CITE_ANY_RE": r"\[(?:K?\d+)\]",
                "_OUTLINE_NUMBER_RE": r"^[\d]+[.)]\s*", "_OUTLINE_BULLET_RE": "^[-*\u2022]\\s*"}
    for name, pattern in patterns.items():
        assert getattr(rc, name).pattern == pattern
    assert rc._SECTION_POOL.max_workers == 4


@pytest.mark.parametrize("path, code", [
    ("src/Main.PY", True), ("lib\\util.cpp", True), ("boot.S", True), ("Makefile", False), (".bashrc", False),
    ("notes.txt", False), ("dir.py/readme", False), ("archive.tar.gz", False), ("..py", False), ("a/.b.rs", True),
])
def test_is_code_result(path, code):
    assert rc._is_code_result(path) is code


# ---- single pass -----------------------------------------------------------------------------------

def test_guards_come_first(monkeypatch):
    assert rc.ReplyComposer().generate_answer("q", None, "HIGH") == (
        "LLM not configured. Use POST /config to set up a provider.", [])
    backend = Recorder("x")
    c = configured(monkeypatch, rc, backend)
    assert c.generate_answer("q", [], "HIGH", keyword_results=[]) == (
        "I don't have information about that in the indexed sources.", [])
    assert backend.calls == []


def test_single_pass_prompts(monkeypatch):
    backend = Recorder("See [2] and [K1] and [2] and [1].")
    c = configured(monkeypatch, rc, backend)
    results = [{"text": "alpha", "source": "a/b.md", "line": 12, "score": 3, "label": "bm25"},
               {"text": "beta", "title": "T", "line": 0, "label": "semantic"}]
    keywords = [{"text": "k" * 1500, "source": "k.txt", "matched_terms": ["x", "y"]}, {"title": "t2"}]
    answer, labels = c.generate_answer("Why?", results, "MEDIUM", cmd_context="ls", keyword_results=keywords,
                                       extra_system="Be brief.")
    assert (answer, labels) == ("See [2] and [K1] and [2] and [1].", ["a/b.md:12", "T", "k.txt"])
    user = ("Question: Why?\n\nSources:\n[1] a/b.md:12 (score: 3.00) [bm25]:\nalpha\n\n[2] T (score: 0.00):\nbeta"
            + T.KEYWORD_HEADER + "[K1] k.txt (keyword match: x, y):\n" + "k" * 1000
            + "\n\n[K2] t2 (keyword match: ):\n" + "\n\nRecent terminal commands:\nls")
    system = T.SYSTEM_DOCUMENT + T.MEDIUM + "\n\nProject-specific instructions:\nBe brief."
    assert backend.calls == [(user, system)]


def test_keyword_matches_alone(monkeypatch):
    backend = Recorder("none")
    c = configured(monkeypatch, rc, backend)
    c.generate_answer("q", None, "LOW", keyword_results=[{"source": "k.py", "text": "t"}])
    assert backend.calls == [("Question: q\n\nSources:\n" + T.KEYWORD_HEADER + "[K1] k.py (keyword match: ):\nt",
                              T.SYSTEM_DOCUMENT + T.LOW)]


@pytest.mark.parametrize("sources, code", [
    (["a.py", "b.md"], False), (["a.py"], True), (["a.py", "b.rs", "c.md"], True), (["a.md"], False),
    ([None], False),
], ids=["half-is-not-enough", "one-code", "two-of-three", "document", "no-source-no-title"])
def test_code_prompt_choice(monkeypatch, sources, code):
    backend = Recorder("")
    c = configured(monkeypatch, rc, backend)
    results = [{"text": "t"} if s is None else {"text": "t", "source": s} for s in sources]
    c.generate_answer("q", results, "HIGH")
    assert backend.calls[0][1] == (T.SYSTEM_CODE if code else T.SYSTEM_DOCUMENT)


@pytest.mark.parametrize("reply, labels", [
    ("[0] [5] [K1] [k1] [1x]", []),
    ("[2] [2] [1]", ["s1.md", "s2.md"]),
    ("[\u0663]", ["s3.md"]),
    ("no markers", []),
], ids=["unmatched", "order-and-once", "unicode-digits", "none"])
def test_cited_labels(monkeypatch, reply, labels):
    c = configured(monkeypatch, rc, Recorder(reply))
    results = [{"source": f"s{i}.md"} for i in range(1, 5)]
    assert c.generate_answer("q", results, "HIGH")[1] == labels


def test_title_is_read_only_without_a_source(monkeypatch):
    c = configured(monkeypatch, rc, Recorder("[1][2]"))
    assert c.generate_answer("q", [{"source": "a", "title": None}, {"title": "t"}], "HIGH")[1] == ["a", "t"]


def test_same_label_twice(monkeypatch):
    c = configured(monkeypatch, rc, Recorder("[1][2]"))
    assert c.generate_answer("q", [{"source": "x"}, {"source": "x"}], "HIGH")[1] == ["x", "x"]


@pytest.mark.parametrize("level", [None, "medium", "HIGH", "other"])
def test_unknown_confidence_adds_nothing(monkeypatch, level):
    backend = Recorder("")
    configured(monkeypatch, rc, backend).generate_answer("q", [chunk(1)], level)
    assert backend.calls[0][1] == T.SYSTEM_DOCUMENT


@pytest.mark.parametrize("bad", [{"source": 5}, {"source": "a", "score": "high"}, {"source": "a", "text": None}],
                         ids=["source", "score", "text"])
def test_bad_record_fails_before_the_backend(monkeypatch, bad):
    backend = Recorder("")
    with pytest.raises(TypeError):
        configured(monkeypatch, rc, backend).generate_answer("q", [bad], "HIGH")
    assert backend.calls == []


def test_backend_failure_is_the_same_object(monkeypatch):
    err = ConnectionError("down")
    with pytest.raises(ConnectionError) as caught:
        configured(monkeypatch, rc, Recorder(err)).generate_answer("q", [chunk(1)], "HIGH")
    assert caught.value is err


# ---- exhaustive --------------------------------------------------------------------------------------

def header(total, first, last, n, b=0, summary="", final=False):
    if b == 0:
        return f"Question: q\n\nBatch 1/{total} (chunks {first}-{last} of {n}):\n\n"
    word = "FINAL" if final else "NEW"
    return (f"Question: q\n\nRunning summary from batches 1-{b}:\n{summary}\n\n{word} \u2014 Batch {b + 1}/{total} "
            f"(chunks {first}-{last} of {n}):\n\n")


def entries(lo, hi):
    return "\n\n".join(f"[{g}] docs/s{g}.md (score: 1.00):\ntext {g}" for g in range(lo, hi + 1))


def test_exhaustive_guards(monkeypatch):
    assert rc.ReplyComposer().generate_exhaustive("q", [chunk(1)]) == ("LLM not configured.", [], {})
    c = configured(monkeypatch, rc, Recorder("x"))
    assert c.generate_exhaustive("q", None, keyword_results=[]) == ("No results to process.", [], {})


@pytest.mark.parametrize("provider, batch_size, n, batches", [
    ("anthropic", 10, 45, [(1, 40), (41, 45)]),
    ("anthropic", 50, 45, None),
    ("openai", 10, 26, [(1, 25), (26, 26)]),
    ("groq", 30, 31, [(1, 30), (31, 31)]),
    ("ollama", 1, 16, [(1, 15), (16, 16)]),
    ("local", 10, 10, None),
    ("local", 10, 11, [(1, 10), (11, 11)]),
    ("Anthropic", 10, 11, [(1, 10), (11, 11)]),
    ("local", 0, 2, [(1, 1), (2, 2)]),
], ids=["anthropic-floor", "anthropic-single", "openai", "groq-above-floor", "ollama", "local-single",
        "local-two", "case-matters", "size-below-one"])
def test_batch_floors(monkeypatch, provider, batch_size, n, batches):
    backend = Recorder("S")
    c = configured(monkeypatch, rc, backend, provider=provider)
    answer, labels, stats = c.generate_exhaustive("q", [chunk(i) for i in range(1, n + 1)], batch_size=batch_size)
    if batches is None:
        assert list(stats.items()) == [("batches", 1), ("chunks_processed", n), ("mode", "single_pass")]
        assert len(backend.calls) == 1 and backend.calls[0][1] == T.SYSTEM_DOCUMENT
        return
    total = len(batches)
    assert [call[0] for call in backend.calls] == [
        header(total, lo, hi, n, b, "S", b == total - 1) + entries(lo, hi) for b, (lo, hi) in enumerate(batches)]
    assert list(stats.items()) == [("batches", total), ("chunks_processed", n), ("keyword_only", 0),
                                   ("sources_cited", 0), ("mode", "exhaustive"), ("is_code", False)]


def test_three_batches(monkeypatch):
    replies = iter(["one [3]", "two [1]", "three [2] [99] [0]"])
    backend = Recorder(lambda p, s: next(replies))
    c = configured(monkeypatch, rc, backend)
    seen = []
    results = [chunk(i) for i in range(1, 22)]
    results[4]["source"] = "main.c"
    out = c.generate_exhaustive("q", results, on_batch=lambda *a: seen.append(a), extra_system="X")
    assert [s for _, s in backend.calls] == [T.FIRST_BATCH, T.UPDATE,
                                            T.SYSTEM_DOCUMENT + T.FINAL_BATCH + "\n\nProject-specific instructions:\nX"]
    assert backend.calls[1][0] == header(3, 11, 20, 21, 1, "one [3]") + entries(11, 20)
    assert backend.calls[2][0] == header(3, 21, 21, 21, 2, "two [1]", final=True) + entries(21, 21)
    assert seen == [(1, 3, "one [3]"), (2, 3, "two [1]"), (3, 3, "three [2] [99] [0]")]
    assert out[0] == "three [2] [99] [0]"
    assert out[1] == ["docs/s1.md", "docs/s2.md", "docs/s3.md"]
    assert out[2]["batches"] == 3 and out[2]["sources_cited"] == 3


def test_texts_are_cut(monkeypatch):
    backend = Recorder("S")
    c = configured(monkeypatch, rc, backend)
    c.generate_exhaustive("q", [chunk(1, text="a" * 2500, score=0.5, line=3, label="bm25")],
                          keyword_results=[{"source": "k", "text": "b" * 1600, "matched_terms": ["b"]}])
    assert backend.calls[0][0].endswith("[1] docs/s1.md:3 (score: 0.50):\n" + "a" * 2000)
    assert backend.calls[1][0].endswith("[K1] k (keyword: b):\n" + "b" * 1500)


def test_keyword_pass(monkeypatch):
    replies = iter(["summary [2]", "final [K2] [1]"])
    backend = Recorder(lambda p, s: next(replies))
    c = configured(monkeypatch, rc, backend)
    results = [chunk(i) for i in range(1, 6)]
    keywords = [{"source": "k1.txt", "text": "one", "matched_terms": ["a"]},
                {"source": "k2.txt", "line": 4, "text": "two", "matched_terms": ["a", "b"]}]
    answer, labels, stats = c.generate_exhaustive("q", results, keyword_results=keywords, extra_system="X")
    assert backend.calls[0] == (header(1, 1, 5, 5) + entries(1, 5), T.FIRST_BATCH)
    assert backend.calls[1] == (
        "Question: q\n\nSemantic analysis (complete):\nsummary [2]\n\n\u2550\u2550\u2550 KEYWORD-ONLY MATCHES (2 results) "
        "\u2550\u2550\u2550\n\n[K1] k1.txt (keyword: a):\none\n\n[K2] k2.txt:4 (keyword: a, b):\ntwo",
        T.SYSTEM_DOCUMENT + T.KEYWORD_PASS)
    assert (answer, labels) == ("final [K2] [1]", ["docs/s2.md", "k2.txt:4"])
    assert list(stats.items()) == [("batches", 2), ("chunks_processed", 7), ("keyword_only", 2),
                                   ("sources_cited", 2), ("mode", "exhaustive"), ("is_code", False)]


def test_keyword_matches_without_results_are_read(monkeypatch):
    backend = Recorder("found [K1]")
    c = configured(monkeypatch, rc, backend, provider="openai")
    out = c.generate_exhaustive("q", [], keyword_results=[{"source": "k.txt", "text": "t"}])
    assert backend.calls == [("Question: q\n\nSemantic analysis (complete):\n\n\n\u2550\u2550\u2550 KEYWORD-ONLY "
                              "MATCHES (1 results) \u2550\u2550\u2550\n\n[K1] k.txt (keyword: ):\nt",
                              T.SYSTEM_DOCUMENT + T.KEYWORD_PASS)]
    assert out == ("found [K1]", ["k.txt"], {"batches": 1, "chunks_processed": 1, "keyword_only": 1,
                                             "sources_cited": 1, "mode": "exhaustive", "is_code": False})


def test_empty_last_reply_skips_the_keyword_pass(monkeypatch):
    backend = Recorder("")
    c = configured(monkeypatch, rc, backend)
    out = c.generate_exhaustive("q", [chunk(1)], keyword_results=[{"source": "k"}])
    assert len(backend.calls) == 1 and out[0] == "" and out[2]["batches"] == 2


def test_cancelled_from_the_start(monkeypatch):
    backend = Recorder("S")
    c = configured(monkeypatch, rc, backend)
    out = c.generate_exhaustive("q", [chunk(i) for i in range(1, 25)], cancelled=lambda: True,
                                keyword_results=[{"source": "k"}])
    assert backend.calls == []
    assert out == ("", [], {"batches": 4, "chunks_processed": 25, "keyword_only": 1, "sources_cited": 0,
                            "mode": "exhaustive", "is_code": False})


def test_cancel_between_batches(monkeypatch):
    polls = []
    backend = Recorder("S [1]")
    c = configured(monkeypatch, rc, backend)
    out = c.generate_exhaustive("q", [chunk(i) for i in range(1, 25)], cancelled=lambda: polls.append(1) or len(polls) > 1)
    assert len(backend.calls) == 1 and out[:2] == ("S [1]", ["docs/s1.md"]) and out[2]["batches"] == 3


def test_single_pass_route_neither_polls_nor_reports(monkeypatch):
    def fail(*a):
        raise AssertionError("called")
    c = configured(monkeypatch, rc, Recorder("x"))
    assert c.generate_exhaustive("q", [chunk(1)], on_batch=fail, cancelled=fail)[2]["mode"] == "single_pass"
