"""onboard_llm.LocalBackend: on a tiny GGUF model with random weights loaded by the real llama.cpp
binding (whole and streamed answers, counts, timings, the self-check), and on a recording fake
binding for what a real model cannot show (failures, lazy counting, thread count, the lock)."""

import os
import shutil
import subprocess
import sys
import threading
import time
import types

import pytest

from onboard_llm_fixtures import write_tiny_model

from vesk_retrieval import onboard_llm as ol

DEFAULT_SYSTEM = ("You are a helpful assistant. Answer questions based on the provided context. If the "
                  "context doesn't contain enough information to answer, say so clearly. Be concise.")


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    return write_tiny_model(tmp_path_factory.mktemp("model") / "tiny.gguf")


@pytest.fixture(scope="module")
def real_backend(tiny_model):
    return ol.LocalBackend(tiny_model, n_ctx=512, n_threads=1)


# ---- the real binding ----

def test_real_generate(real_backend):
    before = real_backend.get_stats()
    r = real_backend.generate("the cat", system="be brief", context="a of to", max_tokens=8)
    assert isinstance(r, ol.GenerationResult)
    assert (r.model, r.backend) == ("qwen2.5-1.5b-instruct (built-in)", "local")
    assert isinstance(r.text, str) and r.text and not r.text.startswith("Error: ")
    assert r.tokens_used > 8 and r.latency_ms > 0
    assert r.finish_reason in ("stop", "length")
    after = real_backend.get_stats()
    assert after.total_requests == before.total_requests + 1
    assert after.total_tokens == before.total_tokens + r.tokens_used


def test_real_stream(real_backend):
    before = real_backend.get_stats()
    pieces = list(real_backend.stream("the cat", max_tokens=8))
    assert pieces and all(isinstance(p, str) and p for p in pieces)
    assert not pieces[-1].startswith("Error: ")
    after = real_backend.get_stats()
    assert (after.total_requests, after.total_tokens) == (before.total_requests + 1, before.total_tokens)


def test_real_context_overflow_is_error_text(real_backend):
    r = real_backend.generate("the " * 2000, max_tokens=4)
    assert r.text.startswith("Error: ") and r.finish_reason == "error" and r.tokens_used == 0


def test_real_abandoned_stream_frees_the_model(real_backend):
    s = real_backend.stream("the a", max_tokens=32)
    next(s)
    del s
    assert not real_backend.generate("of to", max_tokens=4).text.startswith("Error: ")


def test_real_model_at_a_name_that_is_not_utf8(tiny_model, tmp_path, capsys):
    raw = os.fsencode(tmp_path) + b"/tiny\xff.gguf"
    shutil.copyfile(tiny_model, raw)
    b = ol.LocalBackend(raw, n_ctx=512, n_threads=1)
    assert capsys.readouterr().out.startswith("Loading model: tiny\ufffd.gguf...\n")
    assert b.generate("the cat", max_tokens=2).finish_reason in ("stop", "length")


def test_real_threads_share_one_backend(real_backend):
    results = []
    threads = [threading.Thread(target=lambda: results.append(real_backend.generate("the", max_tokens=4)))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert len(results) == 4 and not any(r.text.startswith("Error: ") for r in results)


def test_self_check_program(tiny_model):
    # One thread: the default (half the machine's processors) oversubscribes a CI runner's cores.
    code = ("from vesk_retrieval import onboard_llm as m\n"
            f"m.ensure_model = lambda callback=None: {tiny_model!r}\n"
            "class OneThread(m.LocalBackend):\n"
            "    def __init__(self, path):\n"
            "        super().__init__(path, n_ctx=2048, n_threads=1)\n"
            "m.LocalBackend = OneThread\n"
            "m._main()\n")
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300,
                         check=True).stdout
    rule = "=" * 60
    assert out.startswith("Testing VESK built-in LLM...\n\nLoading model: tiny.gguf...\nModel loaded in ")
    for title in ("Test: RAG-style question answering", "Test: Streaming", "Test: No relevant context"):
        assert f"{rule}\n{title}\n{rule}\n" in out
    assert "\nTokens: " in out and "\nLatency: " in out and "ms\n" in out
    assert out.rstrip("\n").splitlines()[-1].startswith("Stats: BackendStats(backend='local', "
                                                        "model='qwen2.5-1.5b-instruct-q4_k_m', total_tokens=")
    assert out.rstrip("\n").endswith("total_requests=3)")


# ---- a recording fake binding ----

class FakeLlama:
    """Stands in for llama_cpp.Llama: records its arguments and answers from `script`."""

    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.script = lambda **kw: {"choices": [{"message": {"content": "ok"}, "finish_reason": "stop"}],
                                    "usage": {"total_tokens": 3}}
        FakeLlama.instances.append(self)

    def create_chat_completion(self, **kwargs):
        self.calls.append(kwargs)
        return self.script(**kwargs)


@pytest.fixture
def fake_binding(monkeypatch, tmp_path):
    FakeLlama.instances = []
    module = types.ModuleType("llama_cpp")
    module.Llama = FakeLlama
    monkeypatch.setitem(sys.modules, "llama_cpp", module)
    path = tmp_path / "m.gguf"
    path.write_bytes(b"GGUF")
    return str(path)


@pytest.fixture
def fake(fake_binding, capsys):
    b = ol.LocalBackend(fake_binding)
    capsys.readouterr()
    return b


def test_construction_arguments_and_output(fake_binding, capsys):
    b = ol.LocalBackend(fake_binding, n_threads=0)
    assert b.llm is FakeLlama.instances[-1]
    assert b.llm.kwargs == dict(model_path=fake_binding, n_ctx=4096, n_threads=ol.LocalBackend._default_threads(),
                                n_gpu_layers=0, verbose=False)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Loading model: m.gguf..." and out[1].startswith("Model loaded in ") and out[1].endswith("s")
    assert (b.total_tokens, b.total_requests) == (0, 0)
    assert ol.LocalBackend(fake_binding, n_ctx=99, n_threads=3).llm.kwargs["n_threads"] == 3
    assert ol.LocalBackend._default_threads() >= 2


def test_missing_binding_fails_first_and_downloads_nothing(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "llama_cpp", None)
    monkeypatch.setattr(ol, "ensure_model", lambda callback=None: pytest.fail("downloaded"))
    with pytest.raises(ImportError) as info:
        ol.LocalBackend()
    assert str(info.value) == ("llama-cpp-python is required for the built-in model.\n"
                               "Install with: pip install llama-cpp-python\nOr use Ollama/OpenAI instead.")
    assert capsys.readouterr().out == ""


def test_missing_file_fails_before_printing(fake_binding, tmp_path, capsys):
    with pytest.raises(FileNotFoundError, match=f"^Model not found: {tmp_path}/nope.gguf$"):
        ol.LocalBackend(str(tmp_path / "nope.gguf"))
    assert capsys.readouterr().out == ""


def test_without_path_uses_the_built_in_model(fake_binding, monkeypatch):
    monkeypatch.setattr(ol, "ensure_model", lambda callback=None: fake_binding)
    assert ol.LocalBackend().llm.kwargs["model_path"] == fake_binding


def _messages(*pairs):
    return [{"role": r, "content": c} for r, c in pairs]


@pytest.mark.parametrize("kwargs,messages", [
    (dict(), _messages(("system", DEFAULT_SYSTEM), ("user", "q"))),
    (dict(system="", context=""), _messages(("system", DEFAULT_SYSTEM), ("user", "q"))),
    (dict(system="S", context="C"), _messages(("system", "S"),
                                              ("system", "Context (retrieved from user's files):\n\nC"),
                                              ("user", "q"))),
], ids=["defaults", "empty-system-and-context", "system-and-context"])
def test_request_messages(fake, kwargs, messages):
    fake.generate("q", **kwargs)
    list(fake.stream("q", **kwargs))
    whole, streamed = fake.llm.calls
    assert whole == dict(messages=messages, temperature=0.3, max_tokens=512)
    assert streamed == dict(messages=messages, temperature=0.3, max_tokens=512, stream=True)


def test_positional_arguments(fake):
    fake.generate("q", "S", "C", 0.9, 7)
    assert fake.llm.calls[-1]["temperature"] == 0.9 and fake.llm.calls[-1]["max_tokens"] == 7


def _raise(**kw):
    raise ValueError("Requested tokens exceed context window")


@pytest.mark.parametrize("answer,text,tokens,reason", [
    ({"choices": [{"message": {"content": " hi "}, "finish_reason": "length"}], "usage": {"total_tokens": 9}},
     " hi ", 9, "length"),
    ({"choices": [{"message": {"content": "x"}}]}, "x", 0, "stop"),
    ({"choices": [{"message": {"content": "x"}}], "usage": {}}, "x", 0, "stop"),
    (_raise, "Error: Requested tokens exceed context window", 0, "error"),
    ({"choices": []}, "Error: list index out of range", 0, "error"),
    ({"choices": [{"message": {"content": None}}]}, "Error: expected str, got NoneType", 0, "error"),
], ids=["full", "no-usage", "usage-without-total", "raising", "no-choice", "content-not-text"])
def test_generate_records(fake, answer, text, tokens, reason):
    fake.llm.script = answer if callable(answer) else (lambda **kw: answer)
    r = fake.generate("q")
    assert (r.text, r.tokens_used, r.finish_reason) == (text, tokens, reason)
    assert r.latency_ms >= 0
    assert (fake.get_stats().total_requests, fake.get_stats().total_tokens) == (1, tokens)


def _chunks(*contents, fail=None):
    def gen(**kw):
        for c in contents:
            yield c
        if fail:
            raise fail
    return gen


@pytest.mark.parametrize("script,pieces", [
    (_chunks(*[{"choices": [{"delta": {"content": p}}]} for p in "abc"], fail=RuntimeError("pipe broke")),
     ["a", "b", "c", "Error: pipe broke"]),
    (_chunks({"choices": [{}]}, {"choices": [{"delta": {"role": "assistant"}}]},
             {"choices": [{"delta": {"content": ""}}]}, {"choices": [{"delta": {"content": "z"}}]}), ["z"]),
    (_raise, ["Error: Requested tokens exceed context window"]),
], ids=["breaks-after-three", "empty-chunks", "fails-at-once"])
def test_stream_pieces(fake, script, pieces):
    fake.llm.script = script
    assert list(fake.stream("q")) == pieces
    assert (fake.get_stats().total_requests, fake.get_stats().total_tokens) == (1, 0)


def test_stream_is_lazy(fake):
    s = fake.stream("q")
    assert fake.llm.calls == [] and fake.get_stats().total_requests == 0
    del s
    for _ in range(2):
        list(fake.stream("q"))
    stats = fake.get_stats()
    assert stats == ol.BackendStats(backend="local", model="qwen2.5-1.5b-instruct-q4_k_m",
                                    total_tokens=0, total_requests=2)


def test_abandoned_stream_stops_asking(fake):
    pulled = []

    def gen(**kw):
        for i in range(100):
            pulled.append(i)
            yield {"choices": [{"delta": {"content": str(i)}}]}

    fake.llm.script = gen
    s = iter(fake.stream("q"))
    assert [next(s), next(s)] == ["0", "1"]
    del s
    fake.llm.script = lambda **kw: {"choices": [{"message": {"content": "after"}}]}
    assert fake.generate("q").text == "after"
    assert pulled == [0, 1]


def test_open_stream_does_not_lock_its_own_thread(fake):
    fake.llm.script = _chunks(*[{"choices": [{"delta": {"content": p}}]} for p in "ab"])
    s = fake.stream("q")
    assert next(s) == "a"
    r = fake.generate("q")
    assert r.text.startswith("Error: ") and r.finish_reason == "error"
    assert list(fake.stream("q"))[0].startswith("Error: ")
    s.close()
    assert list(s) == []
    fake.llm.script = lambda **kw: {"choices": [{"message": {"content": "free"}}]}
    assert fake.generate("q").text == "free"


def test_four_threads_are_serialised(fake):
    active, most = [0], [0]
    lock = threading.Lock()

    def slow(**kw):
        with lock:
            active[0] += 1
            most[0] = max(most[0], active[0])
        time.sleep(0.02)  # releases the GIL: another thread could enter here
        with lock:
            active[0] -= 1
        return {"choices": [{"message": {"content": "ok"}}], "usage": {"total_tokens": 2}}

    fake.llm.script = slow
    threads = [threading.Thread(target=lambda: [fake.generate("q") for _ in range(5)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert most[0] == 1
    assert (fake.total_requests, fake.total_tokens) == (20, 40)


def test_console_script_is_installed():
    from importlib.metadata import entry_points
    (ep,) = [e for e in entry_points(group="console_scripts") if e.name == "vesk-onboard-llm-check"]
    assert ep.value == "vesk_retrieval.onboard_llm:_command"
