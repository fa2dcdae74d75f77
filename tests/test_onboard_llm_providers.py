"""The provider layer on the tiny model: the "local" provider end to end over onboard_llm, and the
"openai" provider against the OpenAI-compatible server that llama.cpp's binding ships, started on
127.0.0.1. Skipped only where the provider layer itself is missing."""

import importlib.util
import os
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from onboard_llm_fixtures import write_tiny_model

from vesk_retrieval import onboard_llm as ol

pytestmark = pytest.mark.skipif(importlib.util.find_spec("vesk_retrieval._llm") is None,
                                reason="the provider layer vesk_retrieval._llm is not built")


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    return write_tiny_model(tmp_path_factory.mktemp("model") / "tiny.gguf")


@pytest.fixture
def built_in(tiny_model, tmp_path, monkeypatch):
    """The tiny model standing where the built-in one is looked for (padded past the size floor
    with a hole at the end, which the GGUF reader never reaches)."""
    models = tmp_path / ".vesk" / "models"
    models.mkdir(parents=True)
    target = models / ol.MODEL_FILE
    with open(tiny_model, "rb") as src, open(target, "wb") as dst:
        dst.write(src.read())
        dst.truncate(100_000_001 + os.path.getsize(tiny_model))
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(ol, "MODEL_DIR", models)
    monkeypatch.setattr(ol, "DOWNLOAD_URL", "https://unreachable.invalid/m.gguf")
    assert ol.model_exists()
    return target


def test_local_provider_end_to_end(built_in):
    from vesk_retrieval._llm import get_llm

    llm = get_llm(backend="local", model=None, api_key=None, base_url=None)
    assert llm
    answer = llm.generate("the cat", system="be brief")
    assert isinstance(answer.text, str) and answer.text
    pieces = list(llm.stream("the cat", system="be brief"))
    assert all(isinstance(p, str) for p in pieces)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def llama_server(tiny_model):
    port = _free_port()
    proc = subprocess.Popen([sys.executable, "-m", "llama_cpp.server", "--model", tiny_model, "--host", "127.0.0.1",
                             "--port", str(port), "--n_ctx", "512", "--model_alias", "tiny"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}/v1"
    deadline = time.monotonic() + 120  # a hang guard, not a timing
    while True:
        try:
            urllib.request.urlopen(base + "/models", timeout=2).read()
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                pytest.fail("llama.cpp's server did not start")
            time.sleep(0.2)
    yield base
    proc.terminate()
    proc.wait(timeout=30)


def test_openai_provider_against_llama_server(llama_server):
    from vesk_retrieval._llm import get_llm

    llm = get_llm(backend="openai", model="tiny", api_key="sk-test-not-a-key", base_url=llama_server,
                  max_tokens=8)
    answer = llm.generate("the cat", system="be brief")
    assert isinstance(answer.text, str) and answer.text
    pieces = list(llm.stream("the cat", system="be brief"))
    assert pieces and all(isinstance(p, str) for p in pieces)
