"""The README read as a newcomer reads it: the set-up commands are the scripts that exist, its words
are defined before they are used, its sentences are short, the commands and options it names are
real, and the HTTP requests it gives to copy answer as it says on the real host."""

import json
import re
import shlex
import stat
import tomllib
from pathlib import Path

import httpx
import pytest

from corpus_fixtures import _no_thread_outlives_its_test  # noqa: F401
from enterprise_support import no_admin_password  # noqa: F401
from test_enterprise_admin_host import load_serve, start

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
REFERENCE = ROOT / "docs" / "REFERENCE.md"
MAX_WORDS = 60


# ---- reading markdown --------------------------------------------------------------------------

def section(text: str, heading: str) -> str:
    """The body of the section whose heading line starts with `heading`, up to the next heading of
    its level or above."""
    level = heading.split(" ", 1)[0]
    start = text.index("\n" + heading) + 1
    body = text[text.index("\n", start) + 1:]
    ends = [m.start() for m in re.finditer(r"^#{1,%d} " % len(level), body, re.M)]
    return body[:ends[0]] if ends else body


def code_blocks(text: str) -> list[tuple[str, str]]:
    """(language, body) of every fenced block."""
    return re.findall(r"^ *```(\w*)\n(.*?)^ *```", text, re.M | re.S)


def without_code(text: str) -> str:
    return re.sub(r"^ *```\w*\n.*?^ *```", "", text, flags=re.M | re.S)


def prose_pieces(text: str) -> list[str]:
    """Paragraphs and bullets, each on one line: no code blocks, headings or tables."""
    pieces, current = [], []
    for line in without_code(text).splitlines():
        stripped = line.strip()
        starts_item = re.match(r"([-*]|\d+\.) ", stripped)
        if not stripped or stripped.startswith(("#", "|")) or starts_item:
            if current:
                pieces.append(" ".join(current))
            current = [re.sub(r"^([-*]|\d+\.) ", "", stripped)] if starts_item else []
            continue
        current.append(stripped)
    if current:
        pieces.append(" ".join(current))
    return [p for p in pieces if p]


def sentences(piece: str) -> list[str]:
    """A paragraph cut at its sentence ends: a full stop, question or exclamation mark (and any
    closing quote or bracket) before a space and a capital, a quote, a bracket or code."""
    return re.split(r"(?<=[.!?])[\"')]*\s+(?=[A-Z\"`(\[])", piece)


def joined(text: str) -> str:
    return " ".join(text.split())


# ---- the words a newcomer reads ----------------------------------------------------------------

@pytest.mark.parametrize("path", [ROOT / "README.md", REFERENCE], ids=["README", "REFERENCE"])
def test_no_sentence_is_long(path):
    text = path.read_text(encoding="utf-8")
    long = [s for piece in prose_pieces(text) for s in sentences(piece) if len(s.split()) > MAX_WORDS]
    assert not long, "\n\n".join(f"{len(s.split())} words: {s}" for s in long)


def glossary() -> list[tuple[str, str]]:
    """(term, definition) of each entry of the README's glossary, in its order."""
    body = section(README, "## Words used here")
    return re.findall(r"^- \*\*(.+?)\*\*: (.*?)(?=^- |\Z)", body, re.M | re.S)


def uses(text: str, term: str) -> bool:
    """Whether text uses the term, in any of its forms (sources, widening, readers)."""
    return re.search(r"\b" + re.escape(term).replace(r"\ ", r"\s+"), text, re.I) is not None


def test_the_glossary_defines_its_words_before_they_are_used():
    terms = glossary()
    names = [t for t, _ in terms]
    assert {"source", "entry", "road", "anchors", "widen", "chunk", "store"} <= set(names)
    before = README[:README.index("\n## Words used here")]
    assert [t for t in names if uses(before, t)] == []
    # each definition leans only on the words defined above it
    late = [(term, later) for i, (term, definition) in enumerate(terms)
            for later in names[i + 1:] if uses(definition, later)]
    assert late == []


@pytest.mark.parametrize("path", [ROOT / "README.md", REFERENCE], ids=["README", "REFERENCE"])
def test_no_change_log(path):
    """The documents say what is, not what was."""
    text = joined(path.read_text(encoding="utf-8"))
    assert re.findall(r"[^.]*\b(?:used to|earlier versions?|older versions?|no longer)\b[^.]*", text, re.I) == []


def test_every_link_to_the_reference_leads_to_a_section():
    headings = {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-")
                for h in re.findall(r"^#+ (.+)$", REFERENCE.read_text(encoding="utf-8"), re.M)}
    anchors = re.findall(r"\(docs/REFERENCE\.md#([\w-]+)\)", README)
    assert anchors and [a for a in anchors if a not in headings] == []


# ---- the commands ------------------------------------------------------------------------------

def test_the_set_up_commands_are_the_scripts_that_exist():
    blocks = [body.strip() for lang, body in code_blocks(section(README, "## Set up and run")) if lang == "sh"]
    setup, tests = blocks[0], blocks[1]
    assert setup == ('scripts/setup && .venv/bin/python examples/ingest_and_search.py /usr/share/debian-reference '
                     '"network configuration"')
    assert tests == "scripts/test"
    for script in ("scripts/setup", "scripts/test", ".ci/run"):
        assert (ROOT / script).stat().st_mode & stat.S_IXUSR, script
    assert (ROOT / "examples" / "ingest_and_search.py").is_file()
    # the folder searched is one that scripts/setup installs, and CI runs the README's test command
    assert "debian-reference-en" in (ROOT / "scripts" / "apt-packages.txt").read_text().split()
    assert "exec scripts/test" in (ROOT / ".ci" / "run").read_text().splitlines()
    assert "scripts/setup" in (ROOT / "scripts" / "test").read_text().splitlines()


def test_the_console_scripts_are_those_the_package_installs():
    listed = re.findall(r"^- `([\w-]+)`:", section(README, "### Console scripts"), re.M)
    with open(ROOT / "pyproject.toml", "rb") as f:
        installed = tomllib.load(f)["project"]["scripts"]
    assert listed == list(installed)


def host_options(monkeypatch) -> set[str]:
    """Every option of the two example hosts, as their parsers know them."""
    import argparse
    import importlib.util

    spec = importlib.util.spec_from_file_location("vesk_readme_cli", ROOT / "examples" / "ingest_and_search.py")
    cli = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(cli)
    parsers = []

    def keep(self, *args, **kwargs):
        parsers.append(self)
        raise SystemExit(0)

    monkeypatch.setattr(argparse.ArgumentParser, "parse_args", keep)
    for module in (cli, load_serve()):
        with pytest.raises(SystemExit):
            module.main([])
    return {o for parser in parsers for a in parser._actions for o in a.option_strings}


# options the README names that belong to other programs than the hosts, or to a query's words
OTHER_OPTIONS = {"--sanitize", "--formats", "--gtest_filter", "--with-computed-gotos"}


def test_the_options_named_are_options_of_the_hosts(monkeypatch):
    text = README[:README.index("\n## Benchmarks")]
    named = set(re.findall(r"(?<![\w-])--[a-z][\w-]*", text))
    assert named - host_options(monkeypatch) - OTHER_OPTIONS == set()


# ---- the HTTP host -----------------------------------------------------------------------------

def http_section() -> str:
    return section(README, "## The HTTP API")


def serve_command() -> list[str]:
    (block,) = [body for lang, body in code_blocks(http_section()) if "examples/serve.py" in body]
    return shlex.split(block.replace("\\\n", " "))


def test_the_serve_command_prints_the_lines_shown(tmp_path, monkeypatch, capsys):
    """The README's start command, run as given (its data directory moved to a temporary one),
    prints at the first start the lines the README shows, the new key in place of KEY."""
    import uvicorn

    words = serve_command()
    env = dict(w.split("=", 1) for w in words[:words.index(".venv/bin/python")])
    argv = words[words.index("examples/serve.py") + 1:]
    argv[argv.index("--data-dir") + 1] = str(tmp_path / "data")
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(uvicorn.Server, "run", lambda self: None)
    assert load_serve().main(argv) == 0
    out = capsys.readouterr().out
    key = re.search(r"API key (\S+)", out).group(1)
    (shown,) = [body for lang, body in code_blocks(http_section()) if lang == "text"]
    assert out.replace(key, "KEY").splitlines() == shown.splitlines()


def curl_requests() -> list[dict]:
    """The README's copyable requests: method, URL, headers and body of each curl command."""
    (block,) = [body for lang, body in code_blocks(http_section()) if "curl " in body]
    requests = []
    for command in block.replace("\\\n", " ").splitlines():
        words = shlex.split(command)
        if not words or words[0] != "curl":
            continue
        request = {"method": "GET", "headers": {}, "body": None}
        it = iter(words[1:])
        for word in it:
            if word == "-s":
                continue
            if word == "-H":
                name, value = next(it).split(":", 1)
                request["headers"][name] = value.strip()
            elif word == "-d":
                request["body"], request["method"] = next(it), "POST"
            elif word == "-X":
                request["method"] = next(it)
            else:
                request["url"] = word
        requests.append(request)
    return requests


def documented_answer(method: str, path: str) -> list[list[str]]:
    """The keys of each JSON object the README's bullet on a route shows, in order."""
    (bullet,) = [p for p in prose_pieces(http_section()) if p.startswith(f"`{method} {path}`") and "`{" in p]
    return [re.findall(r'"(\w+)":', obj) for obj in re.findall(r"`(\{.*?\})`", bullet)]


def test_the_http_requests_answer_as_documented(tmp_path):
    """Each request to copy, sent as written to the host as the README starts it: the key is the
    one the first start printed, the folder ingested one below the allowed root."""
    requests = curl_requests()
    assert [(r["method"], httpx.URL(r["url"]).path) for r in requests] == [
        ("POST", "/ingest"), ("GET", "/search"), ("POST", "/query")]
    assert all(r["headers"]["X-API-Key"] == "$KEY" for r in requests)

    # the folder the README ingests is one its start command allows
    words = serve_command()
    allowed = words[words.index("--allow-root") + 1]
    folder = json.loads(requests[0]["body"])["path"]
    assert Path(folder) == Path(allowed) or Path(allowed) in Path(folder).parents

    mine = tmp_path / "docs"
    mine.mkdir()
    (mine / "network.txt").write_text("Network configuration: the interfaces file names each interface.\n")
    serve = load_serve()
    app = serve.build_app(tmp_path / "data", allow_roots=[mine], watch_interval=0)
    key = app.state.enterprise.bootstrap("a long secret")["api_key"]
    url, _, stop = start(app)
    answers = {}
    try:
        for r in requests:
            target = httpx.URL(r["url"])
            assert (target.host, target.port) == ("127.0.0.1", 8000)
            body = r["body"].replace(folder, str(mine)) if r["body"] else None
            answer = httpx.request(r["method"], url + target.raw_path.decode(), content=body, timeout=60,
                                   headers={**r["headers"], "X-API-Key": key})
            assert answer.status_code == 200, (r, answer.text)
            answers[target.path] = answer.json()
    finally:
        stop()

    (ingest_keys,) = documented_answer("POST", "/ingest")
    assert list(answers["/ingest"]) == ingest_keys and answers["/ingest"]["chunks"] == 1
    search_keys, result_keys = documented_answer("GET", "/search")
    assert list(answers["/search"]) == search_keys
    (hit,) = answers["/search"]["results"]
    assert list(hit) == result_keys and hit["source"] == f"{mine / 'network.txt'}:1"
    (query_keys,) = documented_answer("POST", "/query")
    assert list(answers["/query"]) == query_keys and answers["/query"]["confidence"] is None
    assert answers["/query"]["answer"] == serve.NO_LLM and serve.NO_LLM in joined(http_section())
