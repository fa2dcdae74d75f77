"""onboard_llm's model file and download: constants, the size floor (sparse files), the plain
download against a scripted HTTP server on 127.0.0.1 (with and without Content-Length, failures
and what they leave behind), the address formed at load, the hub client through a recording fake."""

import os
import re
import subprocess
import sys
import textwrap
import threading
import types

import pytest

from onboard_llm_fixtures import ScriptedServer, send_body

from vesk_retrieval import onboard_llm as ol

RULE = "=" * 60
FILE = "qwen2.5-1.5b-instruct-q4_k_m.gguf"
REPO = "Qwen/Qwen2.5-1.5B-Instruct-GGUF"
FLOOR = 100_000_000


@pytest.fixture
def server():
    s = ScriptedServer()
    yield s
    s.close()


@pytest.fixture
def home(tmp_path, monkeypatch, server):
    """HOME in a temporary folder, the download address on the scripted server, no hub client."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(ol, "MODEL_DIR", tmp_path / ".vesk" / "models")
    monkeypatch.setattr(ol, "DOWNLOAD_URL", f"{server.base}{REPO}/resolve/main/{FILE}")
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    return tmp_path / ".vesk" / "models"


def banner(model_dir):
    return (f"\n{RULE}\n  VESK \u2014 Downloading built-in AI model (one-time)\n"
            f"  Model: Qwen2.5-1.5B-Instruct (1.12 GB)\n  Saving to: {model_dir}\n{RULE}\n\n")


def test_constants_and_folder_from_home(tmp_path):
    code = ("from vesk_retrieval import onboard_llm as m;"
            "print(m.MODEL_DIR); print(m.DOWNLOAD_URL); print(m.get_model_path()); print(m.MODEL_SIZE_GB)")
    env = dict(os.environ, HOME=str(tmp_path))
    env.pop("VESK_MODEL_HUB_BASE", None)
    out = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True,
                         check=True, timeout=60).stdout.splitlines()
    assert out == [
        str(tmp_path / ".vesk" / "models"),
        f"https://huggingface.co/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/{FILE}",
        str(tmp_path / ".vesk" / "models" / FILE),
        "1.12",
    ]
    assert (ol.MODEL_REPO, ol.MODEL_FILE) == ("Qwen/Qwen2.5-1.5B-Instruct-GGUF", FILE)
    assert not (tmp_path / ".vesk").exists()


def test_download_url_is_formed_once_at_load(tmp_path):
    """The hub's address as it is at import, the main revision whatever the environment says; a
    hub address set afterwards changes neither the attribute nor what is fetched."""
    code = ("from vesk_retrieval import onboard_llm as m; print(m.DOWNLOAD_URL);"
            "m.MODEL_HUB_BASE = 'https://elsewhere.test/'; print(m.DOWNLOAD_URL)")
    env = dict(os.environ, HOME=str(tmp_path), VESK_MODEL_HUB_BASE="https://mirror.test/",
               VESK_MODEL_REVISION="0123abcd")
    out = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True,
                         check=True, timeout=60).stdout.splitlines()
    assert out == [f"https://mirror.test/{REPO}/resolve/main/{FILE}"] * 2


def test_plain_download_with_length_draws_progress(home, server, capsys):
    body = os.urandom(3 * 1048576 + 5)
    server.answer = lambda h: send_body(h, body, length=len(body))
    path = ol.ensure_model()
    assert path == home / FILE and path.read_bytes() == body
    assert sorted(os.listdir(home)) == [FILE]
    (req_path, headers), = server.requests
    assert req_path == f"/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/{FILE}"
    assert headers["User-Agent"] == "VESK-Retrieval/0.2.2"
    out = capsys.readouterr().out
    head = banner(home) + f"Downloading from {ol.DOWNLOAD_URL}\nThis may take a few minutes on a typical connection...\n\n"
    assert out.startswith(head)
    assert out.endswith(f"\n\nModel saved to: {home / FILE}\n")
    progress = out[len(head):-len(f"\n\nModel saved to: {home / FILE}\n")]
    lines = progress.split("\r")[1:]
    assert len(lines) >= 4  # at least one per MiB read
    assert lines[-1] == "  [" + "\u2588" * 50 + "] 100.0% (3/3 MB)"


@pytest.mark.parametrize("chunked", [False, True], ids=["close-delimited", "chunked"])
def test_plain_download_without_length(home, server, capsys, chunked):
    server.answer = lambda h: send_body(h, b"x" * 1000, chunked=chunked)
    calls = []
    assert ol.ensure_model(lambda done, total: calls.append((done, total))).read_bytes() == b"x" * 1000
    assert calls and calls[-1] == (1000, 0) and all(t == 0 for _, t in calls)
    assert "\r" not in capsys.readouterr().out


def test_callback_replaces_progress_line(home, server, capsys):
    server.answer = lambda h: send_body(h, b"y" * 10, length=10)
    calls = []
    ol.ensure_model(callback=lambda d, t: calls.append((d, t)))
    assert calls == [(10, 10)]
    out = capsys.readouterr().out
    assert "\r" not in out and "\n\n\nModel saved to: " in out


def _announce(length, body):
    """Answer `body` announced with the Content-Length text `length`, then close the connection."""
    def answer(h):
        h.send_response(200)
        h.send_header("Content-Length", length)
        h.send_header("Connection", "close")
        h.end_headers()
        h.wfile.write(body)
        h.wfile.flush()
        h.close_connection = True
    return answer


# (header text, the total it announces): the header is read as a whole number, as int() reads text.
LENGTHS = [("+10", 10), ("1_0", 10), ("0010", 10), ("-3", -3)]


@pytest.mark.parametrize("length,total", LENGTHS, ids=[t for t, _ in LENGTHS])
def test_content_length_is_read_as_a_whole_number(home, server, capsys, length, total):
    server.answer = _announce(length, b"q" * 10)
    calls = []
    assert ol.ensure_model(lambda done, t: calls.append((done, t))).read_bytes() == b"q" * 10
    assert calls == [(10, total)]
    # Without a callback the progress line needs a total above zero.
    (home / FILE).unlink()
    ol.ensure_model()
    assert ("\r  [" in capsys.readouterr().out) == (total > 0)


@pytest.mark.parametrize("done,total,text", [
    (262_144_000, 1_048_576_000, "\u2588" * 12 + "\u2591" * 38 + "] 25.0% (250/1000 MB)"),
    (0, 1_048_576, "\u2591" * 50 + "] 0.0% (0/1 MB)"),
    (3, 2, "\u2588" * 75 + "] 150.0% (0/0 MB)"),
], ids=["quarter", "nothing-yet", "more-than-announced"])
def test_progress_line_text(done, total, text):
    assert ol._progress_line(done, total) == "\r  [" + text


def _stall(h):
    h.send_response(200)
    h.send_header("Content-Length", "100")
    h.end_headers()
    h.wfile.write(b"z" * 10)
    h.wfile.flush()
    threading.Event().wait(5)  # far beyond the client's time-out
    h.close_connection = True


def _redirect_to(where):
    def answer(h):
        h.send_response(302)
        h.send_header("Location", where)
        h.send_header("Content-Length", "0")
        h.end_headers()
    return answer


FAILURES = {
    "not-found": (lambda h: h.send_error(404), None, "HTTPError", "HTTP Error 404"),
    "dropped-mid-body": (lambda h: send_body(h, b"a" * 5000, length=5000, drop_after=1200), None,
                         "ConnectionError", "incomplete download: received 1200 of 5000 bytes"),
    "chunked-cut": (lambda h: send_body(h, b"a" * 5000, chunked=True, drop_after=1200), None,
                    "IncompleteRead", "IncompleteRead"),
    "bad-length": (lambda h: send_body(h, b"a" * 10, length="ten", drop_after=10), None, "ValueError",
                   "invalid literal for int() with base 10: 'ten'"),
    "length-past-64-bits": (_announce("99999999999999999999", b"a" * 10), None, "ValueError",
                            "Content-Length out of range: '99999999999999999999'"),
    "raising-callback": (lambda h: send_body(h, b"a" * 10, length=10), "boom", "KeyError", "boom"),
    "stalled": (_stall, None, "TimeoutError", "timed out"),
    "redirect-to-plain-http": (_redirect_to("http://example.invalid/m.gguf"), None, "ValueError",
                               "refusing to download over plain http"),
}


@pytest.mark.parametrize("case", FAILURES.values(), ids=FAILURES.keys())
def test_failures_leave_nothing_behind(home, server, monkeypatch, capsys, case):
    answer, callback_error, cause_type, cause_text = case
    server.answer = answer
    monkeypatch.setattr(ol, "DOWNLOAD_TIMEOUT", 0.5)

    def callback(done, total):
        raise KeyError(callback_error)

    with pytest.raises(RuntimeError) as info:
        ol.ensure_model(callback if callback_error else None)
    err = info.value
    assert type(err.__cause__).__name__ == cause_type
    assert cause_text in str(err.__cause__)
    assert str(err) == (f"Failed to download model: {err.__cause__}\nYou can manually download it from:\n  "
                        f"{ol.DOWNLOAD_URL}\nAnd place it at:\n  {home / FILE}")
    assert os.listdir(home) == []
    assert not ol.model_exists()


def test_plain_http_elsewhere_is_refused_before_any_request(home, server, monkeypatch):
    monkeypatch.setattr(ol, "DOWNLOAD_URL", f"http://example.invalid/{REPO}/resolve/main/{FILE}")
    with pytest.raises(RuntimeError, match="refusing to download over plain http") as info:
        ol.ensure_model()
    assert isinstance(info.value.__cause__, ValueError)
    assert server.requests == []


@pytest.mark.parametrize("leftover", ["qwen2.5-1.5b-instruct-q4_k_m.tmp", "qwen2.5-1.5b-instruct-q4_k_m.gguf.tmp"],
                         ids=["stem", "whole-name"])
def test_partial_file_of_a_fixed_name_goes_and_the_temporary_file_is_unique(home, server, leftover):
    """Downloads that wrote one fixed temporary name left it behind when killed: it goes like the
    partial files of killed downloads today, before the download writes a file of its own."""
    home.mkdir(parents=True)
    (home / leftover).write_bytes(b"p" * (1 << 20))
    (home / "notes.tmp").write_bytes(b"kept")
    server.answer = lambda h: send_body(h, b"n" * 10, length=10)
    seen = []
    ol.ensure_model(lambda d, t: seen.append(sorted(os.listdir(home))))
    names, = seen
    ours = [n for n in names if n != "notes.tmp"]
    assert len(ours) == 1 and re.fullmatch(r"qwen2\.5-1\.5b-instruct-q4_k_m\.[A-Za-z0-9]{6}\.tmp", ours[0])
    assert sorted(os.listdir(home)) == sorted([FILE, "notes.tmp"])
    assert (home / "notes.tmp").read_bytes() == b"kept"


def test_killed_downloads_leave_nothing_for_long(home, server, tmp_path):
    """A download killed half-way leaves its own partial file; the next ensure_model removes it
    before it downloads (the second killed one finds the first's gone)."""
    release = threading.Event()

    def stall(h):
        h.send_response(200)
        h.send_header("Content-Length", str(10 << 20))
        h.end_headers()
        h.wfile.write(b"p" * (1 << 20))
        h.wfile.flush()
        release.wait(60)
    server.answer = stall
    child = textwrap.dedent(f"""
        import pathlib, sys
        sys.modules["huggingface_hub"] = None
        from vesk_retrieval import onboard_llm as ol
        ol.MODEL_DIR = pathlib.Path({str(home)!r})
        ol.DOWNLOAD_URL = {ol.DOWNLOAD_URL!r}
        ol.ensure_model(lambda done, total: print(done, flush=True))
    """)
    seen = set()
    for _ in range(2):
        proc = subprocess.Popen([sys.executable, "-P", "-c", child], stdout=subprocess.PIPE, text=True)
        lines = iter(proc.stdout.readline, "")
        assert next(line for line in lines if line.strip().isdigit()) == f"{1 << 20}\n"  # then stalled
        proc.kill()
        proc.wait(timeout=60)
        proc.stdout.close()
        partial, = [n for n in os.listdir(home) if n.endswith(".tmp")]
        assert os.path.getsize(home / partial) == 1 << 20 and partial not in seen
        seen.add(partial)
    release.set()
    server.answer = lambda h: send_body(h, b"m" * 10, length=10)
    assert ol.ensure_model().read_bytes() == b"m" * 10
    assert os.listdir(home) == [FILE]


def test_the_address_fetched_is_download_url_as_set(home, server, monkeypatch):
    monkeypatch.setattr(ol, "MODEL_HUB_BASE", "https://unreachable.invalid/")
    monkeypatch.setattr(ol, "DOWNLOAD_URL", f"{server.base}elsewhere/{FILE}")
    server.answer = lambda h: send_body(h, b"z" * 4, length=4)
    assert ol.ensure_model().read_bytes() == b"z" * 4
    assert [path for path, _ in server.requests] == [f"/elsewhere/{FILE}"]


@pytest.mark.parametrize("size,exists", [(FLOOR, False), (FLOOR + 1, True)], ids=["at-floor", "above-floor"])
def test_size_floor_with_sparse_files(home, server, capsys, size, exists):
    home.mkdir(parents=True)
    with open(home / FILE, "wb") as f:
        f.truncate(size)
    server.answer = lambda h: send_body(h, b"fresh", length=5)
    assert ol.model_exists() is exists
    assert ol.ensure_model() == home / FILE
    if exists:
        assert capsys.readouterr().out == "" and server.requests == []
        assert os.path.getsize(home / FILE) == size
    else:
        assert (home / FILE).read_bytes() == b"fresh" and len(server.requests) == 1


def test_present_model_touches_nothing(tmp_path, monkeypatch, capsys):
    # The model file in place: no folder is created, nothing printed (the folder set as text).
    monkeypatch.setattr(ol, "MODEL_DIR", str(tmp_path))
    with open(tmp_path / FILE, "wb") as f:
        f.truncate(FLOOR + 1)
    monkeypatch.setattr(ol, "DOWNLOAD_URL", "https://unreachable.invalid/m.gguf")
    assert ol.ensure_model() == tmp_path / FILE
    assert capsys.readouterr().out == "" and os.listdir(tmp_path) == [FILE]


@pytest.mark.parametrize("size", [None, 10, FLOOR], ids=["nothing", "small", "at-floor"])
def test_delete_model(home, capsys, size):
    if size is None:
        ol.delete_model()
        assert capsys.readouterr().out == "No model found to delete.\n"
        return
    home.mkdir(parents=True)
    with open(home / FILE, "wb") as f:
        f.truncate(size)
    (home / "other.tmp").write_bytes(b"kept")
    ol.delete_model()
    assert capsys.readouterr().out == f"Deleted: {home / FILE}\n"
    assert os.listdir(home) == ["other.tmp"]


def test_delete_model_follows_a_symbolic_link(home, tmp_path, capsys):
    """A link whose target is gone is no model; a link to a file is, and the link goes, not the file."""
    home.mkdir(parents=True)
    (home / FILE).symlink_to(tmp_path / "gone.gguf")
    ol.delete_model()
    assert capsys.readouterr().out == "No model found to delete.\n"
    assert os.path.islink(home / FILE)
    (tmp_path / "gone.gguf").write_bytes(b"m")
    ol.delete_model()
    assert capsys.readouterr().out == f"Deleted: {home / FILE}\n"
    assert os.listdir(home) == [] and (tmp_path / "gone.gguf").read_bytes() == b"m"


@pytest.fixture
def fake_hub(monkeypatch):
    hub = types.ModuleType("huggingface_hub")
    hub.calls = []
    hub.fail = None

    def hf_hub_download(**kwargs):
        hub.calls.append(kwargs)
        if hub.fail:
            raise hub.fail
        return os.path.join(kwargs["local_dir"], kwargs["filename"])

    hub.hf_hub_download = hf_hub_download
    monkeypatch.setitem(sys.modules, "huggingface_hub", hub)
    return hub


def test_hub_client_records_its_arguments(home, server, fake_hub, capsys):
    calls = []
    got = ol.ensure_model(lambda d, t: calls.append(d))
    assert got == str(home / FILE)
    assert fake_hub.calls == [dict(repo_id="Qwen/Qwen2.5-1.5B-Instruct-GGUF", filename=FILE,
                                   local_dir=str(home), local_dir_use_symlinks=False)]
    assert calls == [] and server.requests == [] and os.listdir(home) == []
    assert capsys.readouterr().out == (banner(home) + "Downloading via Hugging Face Hub...\n"
                                       f"\nDownload complete: {home / FILE}\n")


@pytest.mark.parametrize("error,falls_back", [
    (OSError("hub unreachable"), False),
    (ImportError("a library it needs is missing"), True),
], ids=["failure", "library-missing"])
def test_hub_client_failures(home, server, fake_hub, error, falls_back):
    fake_hub.fail = error
    server.answer = lambda h: send_body(h, b"p" * 10, length=10)
    if falls_back:
        assert ol.ensure_model().read_bytes() == b"p" * 10
    else:
        with pytest.raises(RuntimeError) as info:
            ol.ensure_model()
        assert info.value.__cause__ is error
        assert server.requests == []
