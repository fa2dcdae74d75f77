"""reply_composer.generate_comprehensive: the outline, the section prompts, the section pool (order,
concurrency, failures, cancellation) and the streamed path, through a recording backend."""

import re
import subprocess
import sys
import threading

import pytest

from vesk_retrieval import reply_composer as rc

import reply_texts as T
from reply_fakes import Recorder, chunk, configured

NOTES = " ".join(["word"] * 298) + " [1] [K1]"  # 300 words
SECTION_RE = re.compile(r"You are writing section (\d+) of")


def script(outline="1. Alpha\n2. Beta\n3. Gamma", notes=NOTES, section=lambda i, p: f"text {i}"):
    """Replies by call kind: the single pass (the notes), the outline, a section."""
    def reply(prompt, system):
        if system.startswith("You are organizing"):
            return outline
        m = SECTION_RE.search(prompt)
        if m and T.SECTION in system:
            return section(int(m.group(1)), prompt)
        return notes
    return reply


def sections_prompt(i, titles, prior=""):
    others = "\n".join("  - " + t for j, t in enumerate(titles) if j != i)
    return (f"Question: q\n\nResearch notes:\n{NOTES}\n\nYou are writing section {i + 1} of {len(titles)}: "
            f"\"{titles[i]}\"\n\nOTHER sections (do NOT cover these topics \u2014 they have their own sections):\n"
            f"{others}\n{prior}\nWrite ONLY the \"{titles[i]}\" section now. Do NOT restate anything already "
            f"written above.")


@pytest.mark.parametrize("text, titles", [
    ("Here are the sections:\n1. Introduction\n2) Core Features\n\n- Section name\n* Fast path\n9. AB",
     ["Here are the sections:", "Introduction", "Core Features", "Section name", "Fast path"]),
    ("- 1. Title", ["1. Title"]),
    ("1. " + "x" * 201 + "\n2. " + "y" * 200, ["y" * 200]),
    ("  \u2022  Bullet \n12.Dense\n3)   \n\u0661. Arabic digit", ["Bullet", "Dense", "Arabic digit"]),
    ("1. Same\n2. Same", ["Same", "Same"]),
    ("", []),
], ids=["mixed", "bullet-then-number", "length-bounds", "bullets-and-digits", "duplicates", "empty"])
def test_parse_outline(text, titles):
    assert rc.ReplyComposer._parse_outline(text) == titles


def test_not_configured():
    assert rc.ReplyComposer().generate_comprehensive("q", [chunk(1)]) == ("LLM not configured.", [], {})


@pytest.mark.parametrize("notes, mode", [
    (" ".join(["w"] * 299), "comprehensive_skip"),
    ("No results", "comprehensive_skip"),
], ids=["299-words", "short"])
def test_thin_notes_skip(monkeypatch, notes, mode):
    backend = Recorder(notes)
    c = configured(monkeypatch, rc, backend)
    out = c.generate_comprehensive("q", [chunk(1)])
    assert out == (notes, [], {"batches": 1, "chunks_processed": 1, "mode": mode})
    assert len(backend.calls) == 1


def test_nothing_to_read(monkeypatch):
    c = configured(monkeypatch, rc, Recorder("x"))
    assert c.generate_comprehensive("q", []) == ("No results to process.", [], {"mode": "comprehensive_skip"})


def test_blank_notes_come_back_unchanged(monkeypatch):
    c = configured(monkeypatch, rc, Recorder("  \n"))
    assert c.generate_comprehensive("q", [chunk(1)])[2] == {"batches": 1, "chunks_processed": 1, "mode": "single_pass"}


@pytest.mark.parametrize("markers, limit", [("", 2), (" [1] [2] [2] [K1]", 3),
                                            ("".join(f" [{i}]" for i in range(14)), 10)],
                         ids=["none", "distinct", "clamped"])
def test_outline_prompt(monkeypatch, markers, limit):
    notes = " ".join(["word"] * 300) + markers
    backend = Recorder(script(outline="", notes=notes))
    c = configured(monkeypatch, rc, backend)
    phase2 = []
    out = c.generate_comprehensive("q", [chunk(1)], on_phase2=phase2.append)
    assert backend.calls[1] == (
        f"Question: q\n\nResearch notes (from exhaustive analysis of 1 chunks):\n{notes}\n\nCreate a section outline "
        "for a comprehensive answer:", T.OUTLINE + str(limit) + T.OUTLINE_END)
    assert phase2 == [0]
    assert out[2]["mode"] == "comprehensive_outline_failed"


def test_sections_after_single_pass(monkeypatch):
    backend = Recorder(script())
    c = configured(monkeypatch, rc, backend)
    answer, labels, stats = c.generate_comprehensive("q", [chunk(1, source="a.py")], extra_system="X")
    titles = ["Alpha", "Beta", "Gamma"]
    section_calls = sorted(call for call in backend.calls[2:])
    system = T.SYSTEM_DOCUMENT + T.SECTION + "\n\nProject-specific instructions:\nX"
    assert section_calls == sorted((sections_prompt(i, titles), system) for i in range(3))
    assert answer == "## Alpha\n\ntext 1\n\n## Beta\n\ntext 2\n\n## Gamma\n\ntext 3"
    assert labels == ["a.py"]
    assert list(stats.items()) == [("batches", 1), ("chunks_processed", 1), ("mode", "comprehensive"),
                                   ("outline_sections", 3), ("sections_expanded", 3), ("phase1_batches", 1),
                                   ("total_llm_calls", 5), ("output_tokens_est", 12)]


def test_sections_after_batches(monkeypatch):
    backend = Recorder(script(outline="Aaa\nBbb\nCcc\nDdd", section=lambda i, p: "" if i == 2 else f"s{i}"))
    c = configured(monkeypatch, rc, backend)
    results = [chunk(i, source=f"f{i}.py") for i in range(1, 25)]
    answer, labels, stats = c.generate_comprehensive("q", results)
    assert all(s == T.SYSTEM_CODE + T.SECTION for p, s in backend.calls if SECTION_RE.search(p))
    assert answer == "## Aaa\n\ns1\n\n## Ccc\n\ns3\n\n## Ddd\n\ns4"
    assert list(stats.items()) == [("batches", 3), ("chunks_processed", 24), ("keyword_only", 0),
                                   ("sources_cited", 1), ("mode", "comprehensive"), ("is_code", True),
                                   ("outline_sections", 4), ("sections_expanded", 3), ("phase1_batches", 3),
                                   ("total_llm_calls", 8), ("output_tokens_est", 9)]


def test_sections_report_as_they_finish(monkeypatch):
    """Sections finish in the order 3, 1, 2: on_section hears 3, 1, 2; the answer reads 1, 2, 3."""
    gates = {i: threading.Event() for i in (1, 2, 3)}
    order = {3: 1, 1: 2}  # finishing section -> section released next

    def section(i, prompt):
        assert gates[i].wait(30)
        return f"text {i}" if i != 2 else "   "

    backend = Recorder(script(section=section))
    c = configured(monkeypatch, rc, backend)
    heard = []

    def on_section(number, count, title, text):
        heard.append((number, count, title, text, threading.current_thread() is threading.main_thread()))
        if number in order:
            gates[order[number]].set()

    gates[3].set()
    answer, _, stats = c.generate_comprehensive("q", [chunk(1)], on_section=on_section)
    assert heard == [(3, 3, "Gamma", "text 3", True), (1, 3, "Alpha", "text 1", True), (2, 3, "Beta", "", True)]
    assert answer == "## Alpha\n\ntext 1\n\n## Gamma\n\ntext 3"
    assert stats["sections_expanded"] == 2


def test_pool_bounds_concurrency(monkeypatch):
    lock = threading.Lock()
    active = [0, 0]
    names = set()
    release = threading.Event()

    def section(i, prompt):
        with lock:
            active[0] += 1
            active[1] = max(active[1], active[0])
            names.add(threading.current_thread().name)
            if active[0] == 4:
                release.set()
        release.wait(2)  # let the first four meet; a hang guard, not a timing
        with lock:
            active[0] -= 1
        return "x"

    backend = Recorder(script(outline="\n".join(f"Title {i}" for i in range(9)), section=section))
    c = configured(monkeypatch, rc, backend)
    answer, _, stats = c.generate_comprehensive("q", [chunk(1)])
    assert stats["sections_expanded"] == 9
    assert active[1] <= 4 and release.is_set()
    assert names and all(n.startswith("section_") for n in names) and len(names) <= 4
    assert rc._SECTION_POOL._threads <= 4


def test_section_failure_is_the_same_object(monkeypatch):
    err = TimeoutError("section 2 broke")
    backend = Recorder(script(section=lambda i, p: err if i == 2 else "ok"))
    c = configured(monkeypatch, rc, backend)
    with pytest.raises(TimeoutError) as caught:
        c.generate_comprehensive("q", [chunk(1)])
    assert caught.value is err


def test_callback_failure_reaches_the_caller(monkeypatch):
    err = KeyError("cb")

    def on_phase2(n):
        raise err

    c = configured(monkeypatch, rc, Recorder(script()))
    with pytest.raises(KeyError) as caught:
        c.generate_comprehensive("q", [chunk(1)], on_phase2=on_phase2)
    assert caught.value is err


@pytest.mark.parametrize("true_from, mode, sections", [
    (1, "cancelled", 0),                          # the poll right after phase 1
    (2, "comprehensive_expansion_failed", 0),     # before the first submission
    (5, "comprehensive_expansion_failed", 0),     # all submitted, the first finished section dropped
    (6, "comprehensive", 1),                      # one section taken, then stop
], ids=["after-phase-1", "before-submitting", "before-taking", "after-one"])
def test_parallel_cancellation(monkeypatch, true_from, mode, sections):
    polls = []
    c = configured(monkeypatch, rc, Recorder(script()))
    out = c.generate_comprehensive("q", [chunk(1)], cancelled=lambda: polls.append(1) or len(polls) >= true_from)
    assert out[2]["mode"] == mode
    assert out[2].get("sections_expanded", 0) == sections
    assert len(polls) == true_from


def test_streamed_path(monkeypatch):
    def pieces(prompt, system):
        i = int(SECTION_RE.search(prompt).group(1))
        yield from [f" part{i}", "a", " "]

    backend = Recorder(script(outline="1. Alpha\n2. Beta"), pieces=pieces)
    c = configured(monkeypatch, rc, backend)
    tokens = []

    def on_section(*a):
        raise AssertionError("not on the streamed path")

    answer, _, stats = c.generate_comprehensive("q", [chunk(1)], on_token=lambda *a: tokens.append(a),
                                                on_section=on_section)
    assert tokens == [(1, 2, "Alpha", "## Alpha\n\n"), (1, 2, "Alpha", " part1"), (1, 2, "Alpha", "a"),
                      (1, 2, "Alpha", " "), (2, 2, "Beta", "## Beta\n\n"), (2, 2, "Beta", " part2"),
                      (2, 2, "Beta", "a"), (2, 2, "Beta", " ")]
    prior = ("\n\n\u2550\u2550 ALREADY WRITTEN (do NOT repeat ANY of this) \u2550\u2550\n## Alpha\n\npart1a"
             "\n\u2550\u2550 END ALREADY WRITTEN \u2550\u2550\n")
    assert backend.calls[2][0] == sections_prompt(0, ["Alpha", "Beta"])
    assert backend.calls[3][0] == sections_prompt(1, ["Alpha", "Beta"], prior)
    assert answer == "## Alpha\n\npart1a\n\n## Beta\n\npart2a"
    assert stats["total_llm_calls"] == 4


def test_streamed_cancel_keeps_pieces_and_drops_the_stream(monkeypatch):
    def pieces(prompt, system):
        yield from ["kept", " dropped", " never"]

    backend = Recorder(script(), pieces=pieces)
    c = configured(monkeypatch, rc, backend)
    polls = []
    tokens = []
    # polls: after phase 1, before section 1, before piece 1, before piece 2 (true)
    out = c.generate_comprehensive("q", [chunk(1)], on_token=lambda *a: tokens.append(a[3]),
                                   cancelled=lambda: polls.append(1) or len(polls) >= 4)
    assert tokens == ["## Alpha\n\n", "kept"]
    assert out[0] == "## Alpha\n\nkept" and out[2]["sections_expanded"] == 1
    assert backend.closed_streams == 1


def test_repeated_runs_do_not_deadlock(monkeypatch):
    c = configured(monkeypatch, rc, Recorder(script()))
    done = []

    def run():
        for _ in range(200):
            done.append(c.generate_comprehensive("q", [chunk(1)])[2]["sections_expanded"])

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(120)  # a hang guard
    assert not t.is_alive() and done == [3] * 200


def test_no_thread_before_first_use():
    code = ("import threading; from vesk_retrieval import reply_composer as rc; "
            "print(sorted(t.name for t in threading.enumerate() if t.name.startswith('section_')), "
            "rc._SECTION_POOL._threads)")
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "[] 0", out.stderr


def test_interrupt_while_sections_run(monkeypatch):
    import _thread

    gate = threading.Event()
    started = threading.Event()

    def section(i, prompt):
        started.set()
        gate.wait(30)
        return "x"

    c = configured(monkeypatch, rc, Recorder(script(section=section)))
    threading.Thread(target=lambda: started.wait(30) and _thread.interrupt_main(), daemon=True).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            c.generate_comprehensive("q", [chunk(1)])
    finally:
        gate.set()


EXIT_SCRIPT = """
import time, types
from vesk_retrieval import reply_composer as rc

class Backend:
    model = "m"
    def generate(self, prompt, system=None):
        if system.startswith("You are organizing"):
            return types.SimpleNamespace(text="Alpha\\nBeta\\nGamma")
        if "You are writing section" in prompt:
            time.sleep(0.2)
            print("section done", flush=True)
            return types.SimpleNamespace(text="x")
        return types.SimpleNamespace(text=" ".join(["w"] * 300))

rc.get_llm = lambda **kw: Backend()
c = rc.ReplyComposer()
c.configure("local")
polls = []
print(c.generate_comprehensive("q", [{"text": "t"}], cancelled=lambda: polls.append(1) or len(polls) >= 5)[2]["mode"],
      flush=True)
"""


def test_exit_lets_submitted_sections_finish():
    """A cancelled call leaves its sections running; the process waits for them and exits cleanly."""
    out = subprocess.run([sys.executable, "-P", "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # the threads' lines may interleave
    assert out.stdout.count("section done") == 3 and "comprehensive_expansion_failed" in out.stdout
