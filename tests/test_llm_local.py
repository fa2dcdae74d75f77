"""The "local" provider of _llm over a stand-in for onboard_llm.LocalBackend: the missing module, the
context it opens the model with, failures reported as "Error: " text raised as failures, and one
completion at a time."""

import sys
import threading
import time
import types

import pytest

import vesk_retrieval
from vesk_retrieval import _llm, reply_composer as rc

from reply_fakes import configured


class StandIn:
    """Behaves as LocalBackend does: failures come back as text beginning "Error: "."""
    made = []

    def __init__(self, model_path=None, n_ctx=4096, n_threads=None):
        self.n_ctx, self.model_path = n_ctx, model_path
        self.calls = []
        self.active = self.most = 0
        self.lock = threading.Lock()
        self.reply = "fine"
        self.pieces = ["a", "b"]
        StandIn.made.append(self)

    def generate(self, prompt, system=None, context=None, temperature=0.3, max_tokens=512):
        with self.lock:
            self.active += 1
            self.most = max(self.most, self.active)
        time.sleep(0.001)  # widens the window an unserialised caller would overlap in
        with self.lock:
            self.active -= 1
            self.calls.append((prompt, system, temperature, max_tokens))
        if self.reply.startswith("Error: "):
            return types.SimpleNamespace(text=self.reply, finish_reason="error", tokens_used=0)
        return types.SimpleNamespace(text=self.reply, finish_reason="stop", tokens_used=3)

    def stream(self, prompt, system=None, context=None, temperature=0.3, max_tokens=512):
        self.calls.append((prompt, system, temperature, max_tokens))
        yield from self.pieces


@pytest.fixture
def onboard(monkeypatch):
    StandIn.made = []
    module = types.ModuleType("vesk_retrieval.onboard_llm")
    module.LocalBackend = StandIn
    monkeypatch.setitem(sys.modules, "vesk_retrieval.onboard_llm", module)
    monkeypatch.setattr(vesk_retrieval, "onboard_llm", module, raising=False)
    return module


def test_missing_module_is_a_clear_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "vesk_retrieval.onboard_llm", None)
    with pytest.raises(ImportError, match="vesk_retrieval.onboard_llm"):
        _llm.get_llm("local")


def test_wraps_the_local_backend(onboard):
    b = _llm.get_llm("local", temperature=0.1, max_tokens=99, model_path="/m.gguf")
    r = b.generate("p", system="s")
    assert (r.text, r.provider) == ("fine", "local") and b.model
    [model] = StandIn.made
    assert model.model_path == "/m.gguf" and model.calls == [("p", "s", 0.1, 99)]
    assert list(b.stream("p")) == ["a", "b"]
    assert model.calls[-1] == ("p", "", 0.1, 99)


def test_defaults_reach_the_backend_unchanged(onboard):
    _llm.get_llm("local").generate("p", system="s")
    assert StandIn.made[0].calls == [("p", "s", 0.3, 512)]


def test_context_fits_the_largest_single_pass(onboard, monkeypatch):
    """Ten 500-word chunks in one prompt, at three characters a token, with the 512-token reply."""
    _llm.get_llm("local")
    prompts = []
    backend = types.SimpleNamespace(model="m", generate=lambda p, system: prompts.append(p + system) or
                                    types.SimpleNamespace(text=""))
    c = configured(monkeypatch, rc, backend)
    words = " ".join(["example"] * 500)
    c.generate_answer("q", [{"text": words, "source": f"docs/file{i}.md", "line": 10} for i in range(10)], "LOW")
    assert len(prompts[0]) / 3 + 512 <= StandIn.made[0].n_ctx


@pytest.mark.parametrize("use", ["generate", "composer"])
def test_error_text_is_raised(onboard, monkeypatch, use):
    b = _llm.get_llm("local")
    StandIn.made[0].reply = "Error: Requested tokens exceed context window"
    with pytest.raises(_llm.LLMError, match="^local model failed: Requested tokens exceed context window$"):
        if use == "generate":
            b.generate("p")
        else:
            monkeypatch.setattr(rc, "get_llm", lambda **kw: b)
            c = rc.ReplyComposer()
            c.configure("local")
            c.generate_exhaustive("q", [{"text": "t", "source": "a"}] * 12)


@pytest.mark.parametrize("pieces, got, fails", [
    (["a", "Error: broke"], ["a"], True),
    (["Error: not last", "b"], ["Error: not lastb"], False),
    (["a", "Error: x", "Error: y"], ["a", "Error: x"], True),
], ids=["last-piece", "ordinary-piece", "two"])
def test_stream_error_piece(onboard, pieces, got, fails):
    b = _llm.get_llm("local")
    StandIn.made[0].pieces = pieces
    seen = []
    if fails:
        with pytest.raises(_llm.LLMError, match="^local model failed: "):
            for p in b.stream("p"):
                seen.append(p)
    else:
        seen = list(b.stream("p"))
    assert seen == got


def test_one_completion_at_a_time(onboard):
    b = _llm.get_llm("local")
    threads = [threading.Thread(target=lambda: [b.generate("p") for _ in range(5)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    model = StandIn.made[0]
    assert len(model.calls) == 20 and model.most == 1


def test_abandoned_stream_frees_the_model(onboard):
    b = _llm.get_llm("local")
    pieces = b.stream("p")
    assert next(pieces) == "a"
    with pytest.raises(_llm.LLMError, match="busy"):
        b.generate("p")  # the open stream on this thread holds the model
    del pieces
    assert b.generate("p").text == "fine"
