"""_llm against loopback servers speaking each provider's wire format: request bodies and headers,
whole and streamed replies, errors, an abandoned stream, concurrent generate, and where the key may
and may not go."""

import json
import threading

import pytest

from vesk_retrieval import _llm

from llm_servers import serve

KEY = "sk-test-7f3a9c1e5b"


@pytest.fixture
def server():
    site, stop = serve()
    yield site
    stop()


@pytest.fixture(autouse=True)
def no_env_keys(monkeypatch):
    for name in ("OPENAI_API_KEY", "GROQ_API_KEY", "ANTHROPIC_API_KEY"):
        monkeypatch.delenv(name, raising=False)


def whole(provider, text):
    if provider in ("openai", "groq"):
        return {"choices": [{"message": {"role": "assistant", "content": text}, "finish_reason": "stop"}]}
    if provider == "anthropic":
        return {"content": [{"type": "text", "text": text[:2]}, {"type": "tool_use"}, {"type": "text", "text": text[2:]}]}
    return {"message": {"role": "assistant", "content": text}, "done": True}


def streamed(provider, pieces):
    """The body lines of a streamed reply of pieces."""
    if provider in ("openai", "groq"):
        out = [": keep-alive\n\n", 'data: {"choices": [{"delta": {"role": "assistant"}}]}\n\n']
        out += [f"data: {json.dumps({'choices': [{'delta': {'content': p}}]})}\r\n\r\n" for p in pieces]
        return out + ["data: [DONE]\n\n", 'data: {"choices": [{"delta": {"content": "after done"}}]}\n\n']
    if provider == "anthropic":
        out = ['event: message_start\ndata: {"type": "message_start"}\n\n']
        out += [f"event: content_block_delta\ndata: {json.dumps({'type': 'content_block_delta', 'delta': {'type': 'text_delta', 'text': p}})}\n\n"
                for p in pieces]
        return out + ['event: message_stop\ndata: {"type": "message_stop"}\n\n']
    out = [json.dumps({"message": {"content": p}, "done": False}) + "\n" for p in pieces]
    return out + [json.dumps({"message": {"content": ""}, "done": True}) + "\n"]


PATHS = {"openai": "/chat/completions", "groq": "/chat/completions", "anthropic": "/v1/messages",
         "ollama": "/api/chat"}
PROVIDERS = list(PATHS)


def backend(server, provider, **kw):
    kw.setdefault("api_key", None if provider == "ollama" else KEY)
    return _llm.get_llm(provider, model="m1", base_url=server.url("/"), **kw)


def expected_body(provider, stream, temperature=None, max_tokens=None):
    if provider == "anthropic":
        body = {"model": "m1", "max_tokens": max_tokens or 4096, "system": "S",
                "messages": [{"role": "user", "content": "P \u00e9"}], "stream": stream}
        if temperature is not None:
            body["temperature"] = temperature
        return body
    body = {"model": "m1", "messages": [{"role": "system", "content": "S"}, {"role": "user", "content": "P \u00e9"}],
            "stream": stream}
    if provider == "ollama":
        options = {}
        if temperature is not None:
            options["temperature"] = temperature
        if max_tokens is not None:
            options["num_predict"] = max_tokens
        if options:
            body["options"] = options
    else:
        if temperature is not None:
            body["temperature"] = temperature
        if max_tokens is not None:
            body["max_tokens"] = max_tokens
    return body


def key_headers(provider):
    return {"openai": {"authorization": f"Bearer {KEY}"}, "groq": {"authorization": f"Bearer {KEY}"},
            "anthropic": {"x-api-key": KEY, "anthropic-version": "2023-06-01"}, "ollama": {}}[provider]


@pytest.mark.parametrize("provider", PROVIDERS)
@pytest.mark.parametrize("settings", [{}, {"temperature": 0.25, "max_tokens": 64}], ids=["defaults", "configured"])
def test_generate(server, provider, settings):
    server.answer = lambda req: (200, "application/json", [json.dumps(whole(provider, "Hello [1]"))])
    b = backend(server, provider, **settings)
    r = b.generate("P \u00e9", system="S")
    assert (r.text, r.model, r.provider) == ("Hello [1]", "m1", provider)
    [req] = server.requests
    assert req["path"] == PATHS[provider]
    assert req["body"] == expected_body(provider, False, **settings)
    for name, value in key_headers(provider).items():
        assert req["headers"][name] == value
    assert KEY.encode() not in req["raw"]


@pytest.mark.parametrize("provider", PROVIDERS)
def test_stream(server, provider):
    pieces = ["Hel", "lo ", "\u00e9 [1]"]
    server.answer = lambda req: (200, "text/event-stream", streamed(provider, pieces))
    assert list(backend(server, provider).stream("P \u00e9", system="S")) == pieces
    assert server.requests[0]["body"] == expected_body(provider, True)


@pytest.mark.parametrize("provider", PROVIDERS)
def test_error_status_names_provider_and_status_never_the_key(server, provider, capsys):
    body = json.dumps({"error": {"message": f"Incorrect API key provided: {KEY}"}})
    server.answer = lambda req: (401, "application/json", [body])
    b = backend(server, provider, api_key=KEY)
    for call in (lambda: b.generate("p"), lambda: list(b.stream("p"))):
        with pytest.raises(_llm.LLMError) as caught:
            call()
        err = caught.value
        assert (err.provider, err.status) == (provider, 401)
        assert str(err).startswith(f"{provider} request failed: HTTP 401: Incorrect API key provided")
        assert KEY not in str(err) and KEY not in repr(err)
    print(b, repr(b))
    assert KEY not in capsys.readouterr().out and not hasattr(b, "api_key")


@pytest.mark.parametrize("provider", ["openai", "anthropic"])
def test_an_error_page_cut_inside_the_key_shows_no_part_of_it(server, provider):
    # A plain-text error page that echoes the request, with the key across the cut of the detail.
    page = "x" * 192 + KEY
    server.answer = lambda req: (400, "text/plain", [page])
    for call in (lambda b: b.generate("p"), lambda b: list(b.stream("p"))):
        with pytest.raises(_llm.LLMError) as caught:
            call(backend(server, provider))
        assert KEY[:8] not in str(caught.value)


@pytest.mark.parametrize("provider, lines", [
    ("openai", ['data: {"choices": [{"delta": {"content": "a"}}]}\n\n', 'data: {"error": {"message": "overloaded"}}\n\n']),
    ("anthropic", ['event: error\ndata: {"type": "error", "error": {"type": "overloaded_error", "message": "overloaded"}}\n\n']),
    ("ollama", ['{"message": {"content": "a"}, "done": false}\n', '{"error": "overloaded"}\n']),
    ("groq", ["data: not json\n\n"]),
], ids=["openai", "anthropic", "ollama", "malformed"])
def test_error_inside_a_stream(server, provider, lines):
    server.answer = lambda req: (200, "text/event-stream", lines)
    got = []
    with pytest.raises(_llm.LLMError) as caught:
        for piece in backend(server, provider).stream("p"):
            got.append(piece)
    assert caught.value.provider == provider and str(caught.value).startswith(f"{provider} stream failed: HTTP 200")
    assert got in ([], ["a"])


@pytest.mark.parametrize("body", ["not json", json.dumps({"choices": []}), json.dumps([1])],
                         ids=["not-json", "no-choices", "not-an-object"])
def test_unreadable_reply(server, body):
    server.answer = lambda req: (200, "application/json", [body])
    with pytest.raises(_llm.LLMError, match=r"^openai request failed: HTTP 200: "):
        backend(server, "openai").generate("p")


def test_no_response_and_time_out(server):
    refused = _llm.get_llm("ollama", base_url="http://127.0.0.1:9")
    with pytest.raises(_llm.LLMError, match=r"^ollama request failed: no response: ConnectError") as caught:
        refused.generate("p")
    assert caught.value.status == 0
    server.answer = lambda req: (200, "application/json", [lambda h: server.wait_for_hangup(h)])
    with pytest.raises(_llm.LLMError, match="no response: ReadTimeout"):
        backend(server, "ollama", timeout=0.3).generate("p")


def test_abandoned_stream_closes_the_connection(server):
    server.answer = lambda req: (200, "application/x-ndjson",
                                 ['{"message": {"content": "first"}, "done": false}\n',
                                  lambda h: server.wait_for_hangup(h)])
    b = backend(server, "ollama")
    pieces = b.stream("p")
    assert next(pieces) == "first"
    del pieces
    assert server.client_gone.wait(10)


def test_concurrent_generate(server):
    def answer(req):
        return 200, "application/json", [json.dumps(whole("openai", "echo " + req["body"]["messages"][-1]["content"]))]
    server.answer = answer
    b = backend(server, "openai")
    got, errors = [], []

    def run(t):
        try:
            for i in range(5):
                got.append((f"{t}-{i}", b.generate(f"{t}-{i}").text))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and len(got) == 40 and all(text == "echo " + p for p, text in got)


@pytest.mark.parametrize("url, allowed", [
    ("https://api.example.com/v1", True), ("http://127.0.0.1:8080/v1", True), ("http://localhost/v1", True),
    ("http://[::1]:80", True), ("http://127.9.0.1", True), ("HTTP://LOCALHOST", True),
    ("http://example.com/v1", False), ("http://127.0.0.1@evil.example", False), ("http://127.0.0.1.evil.example", False),
    ("http://10.0.0.1:11434", False), ("ftp://127.0.0.1", False),
], ids=lambda v: str(v))
@pytest.mark.parametrize("provider", ["openai", "anthropic", "groq"])
def test_key_only_over_https_or_loopback(provider, url, allowed):
    if allowed:
        assert KEY not in repr(_llm.get_llm(provider, api_key=KEY, base_url=url))
        return
    with pytest.raises(ValueError) as caught:
        _llm.get_llm(provider, api_key=KEY, base_url=url)
    assert KEY not in str(caught.value)


@pytest.mark.parametrize("key", [KEY + "\n", KEY + "\r\nX-Injected: 1", KEY + "\x00", KEY + "\u00e9"],
                         ids=["line-break", "header-injection", "nul", "non-ascii"])
@pytest.mark.parametrize("provider", ["openai", "anthropic"])
def test_a_key_no_header_can_carry_is_refused_unseen(server, provider, key):
    # A key pasted with a line break or a stray letter must not come back inside an HTTP
    # client's complaint about the header.
    for call in (lambda b: b.generate("p"), lambda b: list(b.stream("p"))):
        with pytest.raises(ValueError) as caught:
            call(backend(server, provider, api_key=key))
        assert KEY not in str(caught.value) and KEY not in repr(caught.value)
    assert server.requests == []


@pytest.mark.parametrize("provider", ["openai", "anthropic"])
def test_a_key_over_plain_http_never_goes_through_a_proxy(server, provider, monkeypatch):
    # A proxy named by the environment would receive the key in the clear, away from loopback.
    proxy, stop_proxy = serve()
    try:
        for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("HTTP_PROXY", proxy.url())
        monkeypatch.setenv("http_proxy", proxy.url())
        server.answer = lambda req: (200, "application/json", [json.dumps(whole(provider, "x"))])
        assert backend(server, provider).generate("p").text == "x"
        assert proxy.requests == [] and len(server.requests) == 1
    finally:
        stop_proxy()


def test_key_from_the_environment(server, monkeypatch):
    monkeypatch.setenv("GROQ_API_KEY", KEY)
    server.answer = lambda req: (200, "application/json", [json.dumps(whole("groq", "x"))])
    backend(server, "groq", api_key=None).generate("p")
    assert server.requests[0]["headers"]["authorization"] == f"Bearer {KEY}"


def test_ollama_never_sends_a_key(server):
    server.answer = lambda req: (200, "application/json", [json.dumps(whole("ollama", "x"))])
    _llm.get_llm("ollama", api_key=KEY, base_url=server.url()).generate("p")
    assert all(KEY not in v for v in server.requests[0]["headers"].values())
    assert KEY.encode() not in server.requests[0]["raw"]


def test_defaults_and_unknown_provider():
    b = _llm.get_llm("openai", api_key=KEY, temperature=0.3, max_tokens=100, extra_setting="ignored")
    assert (b.provider, b.model, b.base_url) == ("openai", "gpt-4o-mini", "https://api.openai.com/v1")
    assert isinstance(b, _llm.LLMBackend) and KEY not in repr(b)
    with pytest.raises(ValueError, match="Unknown LLM provider"):
        _llm.get_llm("OpenAI")
