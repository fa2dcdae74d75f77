"""A recording stand-in for a language-model backend, shared by the composer's tests."""

import threading
import types


class Recorder:
    """Keeps every (prompt, system) it is sent; answers with reply(prompt, system), a text, or raises
    it when it is an exception. stream() yields the pieces of pieces(prompt, system)."""

    def __init__(self, reply="", pieces=None, model="fake-model"):
        self.model = model
        self.calls = []
        self.lock = threading.Lock()
        self.reply = reply
        self.pieces = pieces
        self.closed_streams = 0

    def generate(self, prompt, system=None):
        with self.lock:
            self.calls.append((prompt, system))
        text = self.reply(prompt, system) if callable(self.reply) else self.reply
        if isinstance(text, BaseException):
            raise text
        return types.SimpleNamespace(text=text)

    def stream(self, prompt, system=None):
        with self.lock:
            self.calls.append((prompt, system))
        return self._pieces(prompt, system)

    def _pieces(self, prompt, system):
        try:
            yield from self.pieces(prompt, system)
        finally:
            self.closed_streams += 1


def configured(monkeypatch, rc, backend, provider="local", model=None):
    """A composer configured with backend for provider, through the module's get_llm."""
    monkeypatch.setattr(rc, "get_llm", lambda **kw: backend)
    composer = rc.ReplyComposer()
    composer.configure(provider, model=model)
    return composer


def chunk(n, **extra):
    rec = {"text": f"text {n}", "source": f"docs/s{n}.md", "score": 1.0}
    rec.update(extra)
    return rec
