"""Streams of _llm (remote and local) and onboard_llm.LocalBackend read from several threads: one
reader at a time (a second gets RuntimeError instead of reading freed memory), close() waiting for
the read in progress, a stream finished on another thread than the one that started it, and a
stream still open when the interpreter exits."""

import subprocess
import sys
import textwrap
import threading
import types

import pytest

from vesk_retrieval import _llm, onboard_llm as ol

from llm_servers import serve

BUSY = "another thread is reading this stream"


def piece(text):
    return f'data: {{"choices": [{{"delta": {{"content": "{text}"}}}}]}}\n\n'


class Stall:
    """A point in a reply where the producer waits until the test lets it go on."""

    def __init__(self):
        self.reached = threading.Event()
        self.go = threading.Event()

    def __call__(self, *_):
        self.reached.set()
        self.go.wait(30)


@pytest.fixture
def remote():
    """(stream maker, stall, server): a remote stream "a", <stall>, "b", "c"."""
    site, stop = serve()
    stall = Stall()
    site.answer = lambda req: (200, "text/event-stream", [piece("a"), stall, piece("b"), piece("c"),
                                                           "data: [DONE]\n\n"])
    backend = _llm.get_llm("openai", api_key="k", base_url=site.url("/v1"))
    yield (lambda: backend.stream("q")), stall, site
    stall.go.set()
    stop()


class FakeLlama:
    """llama_cpp.Llama whose streamed completion is "a", <stall>, "b", "c"."""

    stall = None

    def __init__(self, **kwargs):
        pass

    def create_chat_completion(self, **kwargs):
        if not kwargs.get("stream"):
            return {"choices": [{"message": {"content": "whole"}}]}

        def gen():
            for i, c in enumerate("abc"):
                if i == 1:
                    FakeLlama.stall()
                yield {"choices": [{"delta": {"content": c}}]}
        return gen()


@pytest.fixture
def local_backend(monkeypatch, tmp_path):
    module = types.ModuleType("llama_cpp")
    module.Llama = FakeLlama
    monkeypatch.setitem(sys.modules, "llama_cpp", module)
    FakeLlama.stall = Stall()
    path = tmp_path / "m.gguf"
    path.write_bytes(b"GGUF")
    yield ol.LocalBackend(str(path)), FakeLlama.stall
    FakeLlama.stall.go.set()


@pytest.fixture(params=["remote", "llm-local", "onboard"])
def stalled(request, monkeypatch, tmp_path):
    """(stream maker, stall, generate or None) of each kind of stream."""
    if request.param == "remote":
        make, stall, _ = request.getfixturevalue("remote")
        yield make, stall, None
        return
    backend, stall = request.getfixturevalue("local_backend")
    if request.param == "onboard":
        yield (lambda: backend.stream("q")), stall, lambda: backend.generate("q").text
        return
    monkeypatch.setattr(ol, "LocalBackend", lambda **kw: backend)
    llm = _llm.get_llm("local")
    yield (lambda: llm.stream("q")), stall, lambda: llm.generate("q").text


def read_in_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - the test looks at what it was
            out["error"] = e
    t = threading.Thread(target=run)
    t.start()
    return t, out


def test_a_second_reader_gets_an_error(stalled):
    make, stall, _ = stalled
    s = make()
    assert next(s) == "a"
    first, got = read_in_thread(lambda: next(s))
    assert stall.reached.wait(30)  # the first reader is inside its read
    with pytest.raises(RuntimeError, match=BUSY):
        next(s)
    stall.go.set()
    first.join(30)
    assert got == {"value": "b"}
    assert list(s) == ["c"]


def test_close_waits_for_the_read_in_progress(stalled):
    make, stall, generate = stalled
    s = make()
    assert next(s) == "a"
    reader, got = read_in_thread(lambda: next(s))
    assert stall.reached.wait(30)
    closer, closed = read_in_thread(s.close)
    closer.join(0.2)
    assert closer.is_alive()  # not while the reader is inside
    stall.go.set()
    reader.join(30)
    closer.join(30)
    assert got == {"value": "b"} and closed == {"value": None}
    assert list(s) == []
    if generate:
        assert generate() == "whole"  # the model was given back


def test_a_stream_may_be_finished_on_another_thread(stalled):
    make, stall, generate = stalled
    stall.go.set()
    s = make()
    assert next(s) == "a"
    rest, got = read_in_thread(lambda: list(s))
    rest.join(30)
    assert got == {"value": ["b", "c"]}
    if generate:
        assert generate() == "whole"


# A stream still open on a stalled reply (the server is this process) when the script ends: the
# interpreter drops it while it finalises.
OPEN_AT_EXIT = textwrap.dedent("""
    import sys
    from vesk_retrieval import _llm
    backend = _llm.get_llm("openai", api_key="k", base_url=sys.argv[1])
    pieces = backend.stream("q")
    assert next(pieces) == "a"
""")


def test_an_open_stream_does_not_keep_the_process_from_exiting(remote):
    _, _, site = remote
    child = subprocess.run([sys.executable, "-c", OPEN_AT_EXIT, site.url("/v1")], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stderr
