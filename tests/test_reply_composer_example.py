"""The example host's answer: --provider/--model/--base-url configure the composer (and are kept by a
store that can keep them), the answer is printed with inline citations, and without a configuration
the command says how to give one."""

import json
import os
import sys

import pytest

from vesk_retrieval import reply_composer as rc

from llm_servers import serve
from reply_fakes import Recorder
from test_example_ingest_and_search import chunker, example, own_lines  # noqa: F401  (fixtures)
from corpus_fixtures import _no_thread_outlives_its_test  # noqa: F401


class Store:
    """The store's configuration and citation methods, as the host calls them."""

    def __init__(self, config=None, meta=None):
        self.config, self.meta, self.asked = config, meta or {}, []

    def set_llm_config(self, config):
        self.config = dict(config)

    def get_llm_config(self):
        return self.config

    def get_citations_batch(self, paths):
        self.asked.append(list(paths))
        return {p: self.meta[p] for p in paths if p in self.meta}

    def get_project_instructions(self):
        return "Answer in English."


RESULTS = [{"text": "[Page 5]\nThe lantern burns red.", "source": "docs/lee.pdf", "line": 3, "score": 2.0},
           {"text": "Knead the dough.", "source": "docs/bread.txt", "line": None, "score": 1.0}]


def test_answer_with_inline_citations(example, monkeypatch):
    backend = Recorder("Red [1], dough [2].")
    monkeypatch.setattr(rc, "get_llm", lambda **kw: backend)
    store = Store(meta={"docs/lee.pdf": {"author": "Lee", "year": "2019", "title": "Lights"}})
    config = example.llm_config(store, "ollama", "m1", None)
    assert store.config == config == {"provider": "ollama", "model": "m1", "base_url": None}
    lines = example.answer_lines(store, example.llm_config(store, None, None, None), "why red?", RESULTS)
    assert lines == ["  Answer (ollama, m1):", "    Red [Lee, 2019, p.5], dough [bread.txt].", "",
                     "    References:", "      [Lee, 2019] Lee (2019). Lights."]
    assert store.asked == [["docs/bread.txt", "docs/lee.pdf"]]
    assert backend.calls[0][1].endswith("\n\nProject-specific instructions:\nAnswer in English.")


def test_without_configuration_the_sentence(example):
    """The command's own way to give a provider, not the composer's, which names the HTTP host's."""
    assert example.answer_lines(Store(), None, "q", RESULTS) == [
        "  LLM not configured. Use --provider to set up a provider."]


def test_main_answers_through_a_provider(example, chunker, tmp_path, capsys):
    site, stop = serve()
    try:
        site.answer = lambda req: (200, "application/json",
                                   [json.dumps({"message": {"content": "It burns red [1]."}, "done": True})])
        assert example.main(["docs", "harbour lantern", "--data-dir", str(tmp_path / "d"), "--top", "1",
                             "--provider", "ollama", "--model", "m1", "--base-url", site.url()]) == 0
    finally:
        stop()
    out = own_lines(capsys)
    assert out[-2:] == ["  Answer (ollama, m1):", "    It burns red [harbour.txt:1]."]
    [req] = site.requests
    assert req["body"]["model"] == "m1"
    assert req["body"]["messages"][1]["content"].startswith(  # the folder as stored: resolved
        f"Question: harbour lantern\n\nSources:\n[1] {os.path.realpath('docs')}/harbour.txt:1 (score: ")


@pytest.mark.parametrize("config, line", [
    ({"provider": "local"}, '  No answer: the "local" provider needs vesk_retrieval.onboard_llm'),
    ({"provider": "nope"}, "  No answer: Unknown LLM provider: 'nope'"),
    ({"provider": "ollama", "base_url": "http://127.0.0.1:9"}, "  No answer: ollama request failed: no response"),
], ids=["local-missing", "unknown", "unreachable"])
def test_a_provider_that_cannot_answer_says_why(example, monkeypatch, config, line):
    monkeypatch.setitem(sys.modules, "vesk_retrieval.onboard_llm", None)
    [got] = example.answer_lines(Store(), config, "q", RESULTS)
    assert got.startswith(line)


def test_a_provider_that_does_not_exist_is_refused_before_anything_is_saved(example, tmp_path, capsys):
    from vesk_retrieval.corpus_keeper import CorpusKeeper

    data = str(tmp_path / "d")
    CorpusKeeper(data)  # --no-ingest searches a store that exists
    assert example.main([str(tmp_path), "q", "--no-ingest", "--data-dir", data, "--provider", "ollama"]) == 0
    with pytest.raises(SystemExit) as ended:
        example.main([str(tmp_path), "q", "--no-ingest", "--data-dir", data, "--provider", "nonsense"])
    assert ended.value.code == 2
    said = capsys.readouterr().err
    assert ("--provider: invalid choice: 'nonsense' (choose from 'local', 'ollama', 'openai', 'anthropic', "
            "'groq')") in said
    assert CorpusKeeper(data).get_llm_config()["provider"] == "ollama"
