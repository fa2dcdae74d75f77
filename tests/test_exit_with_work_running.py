"""Interpreter exit while a daemon thread is inside our code: a folder ingest, the readers (a Word
document, a mailbox) and two of their helpers, the markup stripper, two provider streams, the
engine's snapshot for the auxiliary indexes and its postings view, the indexes' three queries
(routing, spatial candidates, spectral rescoring; also over the caller's own Python objects), a
batch of spectral scores, the multi-ray build printing its line, completions of the built-in local
model, a model freed on the thread that dropped it, a large add, the store's start-up build with
standard output on a file or a pipe (also in a store just filled under a non-ASCII folder by the
same process), Python code on top of our calls that outlasts the exit's wait (a reader, a folder
walk's progress and sink, an idf mapping, OCR under contention), and pictures read through each OCR
engine by three processes at once. The main thread ends as soon as the work is under way; every
child must exit with status 0, every time (a thread that took the GIL back during finalisation
used to be ended in the middle of our frames, or of onnxruntime's: SIGSEGV, SIGABRT, or "the GIL is
released"; numpy's casts and copies and llama.cpp's decodes let the GIL go with our objects on the
stack)."""

import concurrent.futures
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from onboard_llm_fixtures import write_tiny_model

# Instrumented interpreters are slow to start: the sanitizer job runs a few of each.
RUNS = 3 if os.environ.get("VESK_SANITIZE") == "1" else 20

# The child's work runs in a loop on a daemon thread; `started` is set once it has gone round once,
# so the main thread's exit meets the loop in the middle of a call. The main thread waits for that
# however long it takes on a loaded machine (run_children's time-out is the guard), and a first
# round that failed is said as such.
PROLOGUE = textwrap.dedent("""
    import sys, threading
    started = threading.Event()
    went_round = False
    data = sys.argv[1]

    def loop(setup, call):
        global went_round
        try:
            state = setup()
            call(state)
            went_round = True
        finally:
            started.set()
        while True:
            call(state)
""")

EPILOGUE = textwrap.dedent("""
    t = threading.Thread(target=loop, args=(setup, call), daemon=True)
    t.start()
    started.wait()
    if not went_round:
        sys.exit("the work never went round")
""")

SCENARIOS = {
    "chunk_directory": """
        from vesk_retrieval import chunker
        def setup():
            return data + "/folder"
        def call(folder):
            chunker.chunk_directory(folder, "big")
    """,
    "read_file_docx": """
        from vesk_retrieval import readers
        def setup():
            return data + "/long.docx"
        def call(path):
            readers.read_file(path)
    """,
    "read_file_mbox": """
        import itertools
        from vesk_retrieval import readers
        def setup():
            # a small mailbox goes round first, so the exit meets the large one early in its read
            return itertools.chain([data + "/small.mbox"], itertools.repeat(data + "/many.mbox"))
        def call(paths):
            readers.read_file(next(paths))
    """,
    "strip_html": """
        from vesk_retrieval import readers
        def setup():
            return "<html><body>" + "<p>lantern &amp; harbour <b>keeper</b></p>" * 60_000 + "</body></html>"
        def call(html):
            readers._strip_html(html)
    """,
    "aux_snapshot": """
        from vesk_retrieval import _engine
        _engine.index_corpus({f"d{i}": {"title": "t", "text": f"lantern harbour word{i % 997} w{i}"}
                              for i in range(20_000)})

        def snapshots():
            while True:
                _engine._aux_snapshot()
        for _ in range(2):
            threading.Thread(target=snapshots, daemon=True).start()

        def setup():
            return None
        def call(_):
            _engine._aux_snapshot()
    """,
    # numpy's cast of the batch lets the GIL go while the binding holds the other arrays
    "spectral_batch": """
        import numpy as np
        from vesk_retrieval import _wave
        args = (np.ones(64, np.float32), np.ones(4, np.complex64), np.ones((200_000, 64), np.float64),
                np.ones((200_000, 4), np.complex64))

        def scores():
            while True:
                _wave._spectral_score_batch(*args)
        for _ in range(2):
            threading.Thread(target=scores, daemon=True).start()

        def setup():
            return args
        def call(args):
            _wave._spectral_score_batch(*args)
    """,
    # The auxiliary indexes' queries: each call takes tens of milliseconds and hands back a large
    # array (numpy's copy of one lets the GIL go), so the exit meets one mid-call.
    "wormhole_route": """
        import numpy as np
        from vesk_retrieval import _wormhole
        n = 1_000_000
        terms = [f"t{i}" for i in range(200)]
        idf = {t: 1.0 + i / 100 for i, t in enumerate(terms)}
        _wormhole.build_wormhole_index({t: np.arange(i, n, 200, dtype=np.int32) for i, t in enumerate(terms)},
                                       {t: np.ones(n // 200, np.float32) for t in terms}, idf, None, n)

        def setup():
            return terms * 40
        def call(query):
            _wormhole.wormhole_route(query, idf, None, n)
    """,
    "spatial_candidates": """
        import numpy as np
        from vesk_retrieval import _spatial
        spectra = np.random.default_rng(1).random((200_000, 64), dtype=np.float32)
        _spatial.build_spatial_index(spectra, {}, {})

        def setup():
            return spectra[7]
        def call(point):
            _spatial.spatial_candidates(point, [], {}, 50_000)
    """,
    "wave_rescore": """
        import numpy as np
        from vesk_retrieval import _wave
        idf = {f"w{i}": 1 + (i % 97) / 10 for i in range(5000)}
        _wave.build_wave_index([[f"w{(i * 7 + j) % 5000}" for j in range(20)] for i in range(20_000)], idf, None)

        def setup():
            return np.arange(200_000) % 20_000, np.zeros(200_000)
        def call(candidates):
            _wave.wave_rescore(["w1", "w2", "w3"], *candidates, idf)
    """,
    # The caller's own objects run Python code on top of the queries' frames: a mapping's lookups,
    # a generator's tokens.
    "aux_caller_objects": """
        import collections
        import numpy as np
        from vesk_retrieval import _spatial, _wave
        terms = [f"t{i}" for i in range(200)]
        idf = collections.UserDict({t: 1.0 + i / 100 for i, t in enumerate(terms)})
        spectra = np.random.default_rng(1).random((2_000, 64), dtype=np.float32)
        _spatial.build_spatial_index(spectra, {t: np.arange(i, 2_000, 200, dtype=np.int32)
                                               for i, t in enumerate(terms)}, idf)
        _wave.build_wave_index([terms[i % 180:][:20] for i in range(2_000)], idf, None)

        def setup():
            return terms * 50
        def call(query):
            _spatial.spatial_candidates(spectra[7], query, idf, 5)
            _wave.wave_rescore((t for t in query), [1, 2], [0.0, 0.0], idf)
    """,
    # a large postings list of the engine's live view, copied into a new array
    "engine_postings": """
        from vesk_retrieval import _engine
        _engine.index_corpus({f"d{i}": {"title": "t", "text": f"lantern harbour w{i % 97}"}
                              for i in range(200_000)})

        def setup():
            return _engine._postings_idx
        def call(postings):
            for _ in range(20):
                postings["lantern"]
    """,
    # a build before the lexical index prints its line, whose write to the pipe lets the GIL go
    "ray_probe_build": """
        from vesk_retrieval.ray_probe import RayProbe
        sys.stdout.reconfigure(line_buffering=True)
        corpus = {f"d{i}": {"title": "t", "text": f"lantern harbour w{i % 97}"} for i in range(200)}

        def setup():
            return RayProbe()
        def call(probe):
            for _ in range(20):
                probe.build_index(corpus)
    """,
    # the readers' helpers called directly: python-docx's and PIL's code on top of our frames
    "reader_helpers": """
        import os
        import docx
        from PIL import Image
        from vesk_retrieval import readers

        def setup():
            return docx.Document(data + "/table.docx").tables[0], Image.new("RGB", (300, 300), "white")
        def call(state):
            table, picture = state
            readers._extract_table(table)
            os.unlink(readers._pil_to_path(picture))
    """,
    # A streamed answer to a long prompt: its first piece waits for a decode of the whole prompt,
    # which outlasts the exit's wait for it; the loop's own short answers go through _llm. Each
    # model decodes on one thread: a decode's threads wait for each other at each of its steps,
    # which on a loaded machine made the loop's first short answer take minutes.
    "local_model": """
        import functools
        from vesk_retrieval import _llm, onboard_llm
        model = data + "/tiny.gguf"
        onboard_llm.LocalBackend = functools.partial(onboard_llm.LocalBackend, n_threads=1)
        direct = onboard_llm.LocalBackend(model, n_ctx=4096)

        def streams():
            while True:
                for _ in direct.stream("the a of " * 550, max_tokens=4):
                    pass
        threading.Thread(target=streams, daemon=True).start()

        def setup():
            return _llm.get_llm("local", model_path=model, max_tokens=8)
        def call(backend):
            backend.generate("the cat")
    """,
    # A model whose last reference goes in our destructor on a daemon thread, and whose freeing
    # lets the GIL go (llama.cpp's binding frees it through ctypes): the exit must wait for that
    # or leave the model to the interpreter, never end the thread inside our destructor.
    "model_dropped": """
        import time, types
        class SlowToFree:
            def __init__(self, model_path, **kwargs):
                pass
            def __del__(self):
                time.sleep(0.02)
        sys.modules["llama_cpp"] = types.SimpleNamespace(Llama=SlowToFree)
        from vesk_retrieval import onboard_llm
        def setup():
            return data + "/tiny.gguf"
        def call(model):
            onboard_llm.LocalBackend(model)  # made and dropped at once
    """,
    "add_chunks": """
        import itertools, os
        from vesk_retrieval import corpus_keeper as ck
        def setup():
            rows = [{"doc_id": f"d{i}", "text": f"lantern harbour word{i % 997}"} for i in range(20_000)]
            return ck.CorpusKeeper(f"{data}/store-{os.getpid()}"), rows, itertools.count()
        def call(state):
            store, rows, n = state
            store.add_chunks(f"s{next(n)}", "file", "/p", rows)
    """,
    # Python code on top of our frames that outlasts the exit's wait: a callback of the caller's
    # sleeps past it, and the interpreter ends the thread when it comes back for the GIL; nothing
    # of ours below may run on it again. A round takes one sleep, so the exit meets the next one.
    "reader_outlasting_the_wait": """
        import time
        from vesk_retrieval import readers
        def slow(path):
            time.sleep(2.1)
            return "lantern", "slow"
        readers._READERS[".slow"] = slow
        def setup():
            return data + "/notes.slow"
        def call(path):
            readers.read_file(path)
    """,
    "progress_outlasting_the_wait": """
        import time
        from vesk_retrieval import chunker
        def setup():
            return data + "/one"
        def call(folder):
            chunker.chunk_directory(folder, "s", progress=lambda path, chunks: time.sleep(2.1))
    """,
    "sink_outlasting_the_wait": """
        import time
        from vesk_retrieval import chunker
        def setup():
            return data + "/one"
        def call(folder):
            chunker.chunk_directory(folder, "s", sink=lambda records: time.sleep(2.1))
    """,
    # an idf lookup that wakes just after the wait, while the interpreter finalises
    "spatial_idf_outlasting_the_wait": """
        import collections, time
        import numpy as np
        from vesk_retrieval import _spatial
        class SlowIdf(collections.UserDict):
            def __getitem__(self, term):
                time.sleep(2.03)
                return self.data[term]
        spectra = np.random.default_rng(1).random((200, 64), dtype=np.float32)
        _spatial.build_spatial_index(spectra, {"t0": np.arange(0, 200, 2, dtype=np.int32)}, {"t0": 1.0})
        def setup():
            return SlowIdf({"t0": 1.0})
        def call(idf):
            _spatial.spatial_candidates(spectra[7], ["t0"], idf, 5)
    """,
    "two_llm_streams": """
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        from vesk_retrieval import _llm

        class Endless(BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                try:
                    while True:
                        self.wfile.write(b'data: {"choices": [{"delta": {"content": "x"}}]}\\n\\n')
                        self.wfile.flush()
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        server = ThreadingHTTPServer(("127.0.0.1", 0), Endless)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        backend = _llm.get_llm("openai", api_key="k", base_url=f"http://127.0.0.1:{server.server_address[1]}/v1")

        def read_forever():
            for _ in backend.stream("q"):
                pass
        threading.Thread(target=read_forever, daemon=True).start()

        def setup():
            return iter(backend.stream("q"))
        def call(pieces):
            for _ in range(100):
                next(pieces)
    """,
}

# OCR of a small picture on three daemon threads: under contention a read outlasts the exit's
# wait with no callback of the caller's, in the OCR library's Python on top of our frames.
OCR_ON_THREE_THREADS = textwrap.dedent("""
    import os, sys, threading, time
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpus[os.getpid() % len(cpus)]})  # the engines' threads, one a CPU, would spin
    from vesk_retrieval import readers
    def loop():
        while True:
            readers.read_file(sys.argv[1] + "/small.png")
    for _ in range(3):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.02)
""")

# Three processes at once, each with three daemon threads reading a picture in a loop through one
# engine of the cascade; each main thread returns once its threads have read it once, so the exit
# meets the engines' calls in flight. RapidOCR's inference lets the GIL go inside onnxruntime's
# native frames, which the interpreter's forced unwind of a thread coming back during finalisation
# cannot cross ("terminate called without an active exception"), and such runs also hung.
OCR_THROUGH_AN_ENGINE = textwrap.dedent("""
    import os, sys, threading
    picture, engine, cpu = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.sched_setaffinity(0, {cpu})  # onnxruntime's threads, one a CPU, would spin against the others'
    from vesk_retrieval import readers
    if engine == "rapid":
        readers.HAS_TESSERACT = False
    read_once = threading.Barrier(4)
    first = []

    def loop():
        try:
            first.append(readers.read_file(picture)[1])
        finally:
            read_once.wait()
        while True:
            readers.read_file(picture)
    for _ in range(3):
        threading.Thread(target=loop, daemon=True).start()
    read_once.wait()
    print(*first)
""")

STARTUP = PROLOGUE + textwrap.dedent("""
    from vesk_retrieval import corpus_keeper as ck
    store = ck.CorpusKeeper(data + "/startup")
    while not store.indexing and not store._index_lock.locked():
        pass
""")


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    import docx
    from PIL import Image, ImageDraw

    root = tmp_path_factory.mktemp("exit")
    write_tiny_model(root / "tiny.gguf")
    folder = root / "folder"
    folder.mkdir()
    para = "The lantern keeper trims the wick before the harbour bell rings twice. " * 8
    for i in range(300):
        (folder / f"notes-{i}.txt").write_text((para + "\n\n") * 40)
    doc = docx.Document()
    for i in range(3000):
        doc.add_paragraph(f"Paragraph {i}: {para}")
    doc.save(root / "long.docx")
    (root / "one").mkdir()
    (root / "one" / "notes.txt").write_text(para)
    (root / "notes.slow").write_text(para)
    picture = Image.new("RGB", (240, 60), "white")
    ImageDraw.Draw(picture).text((10, 20), "lantern keeper", fill="black")
    picture.save(root / "small.png")
    Image.new("RGB", (240, 60), "white").save(root / "blank.png")
    doc = docx.Document()
    for row in doc.add_table(rows=300, cols=4).rows:
        for cell in row.cells:
            cell.text = "lantern keeper"
    doc.save(root / "table.docx")
    # a mailbox whose read takes seconds, in short steps into the email package (one a message)
    for name, messages, parts in (("small.mbox", 2, 2), ("many.mbox", 5000, 30)):
        with open(root / name, "w") as box:
            for i in range(messages):
                box.write(f"From a{i}@x Mon Jan  1 00:00:00 2024\nFrom: a{i}@x\nSubject: s{i}\n"
                          "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=b\n\n")
                box.writelines(f"--b\nContent-Type: text/plain\n\nlantern keeper {k}\n\n"
                               for k in range(parts))
                box.write("--b--\n\n")

    from vesk_retrieval import corpus_keeper as ck

    ck.CorpusKeeper(root / "startup")  # schema
    db = sqlite3.connect(root / "startup" / "corpus.db")
    db.executemany("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES (?, ?, ?, 'big', 'f')",
                   ((f"d{i}", "t", f"lantern harbour word{i % 997} other{i % 113}") for i in range(60_000)))
    db.commit()
    db.close()
    return root


def run_children(script, data, stdout_to, tmp_path):
    """RUNS children at most four at a time: [(run, returncode, stderr)]."""
    def one(run):
        out = subprocess.PIPE
        if stdout_to == "file":
            out = open(tmp_path / f"out-{run}.txt", "w")
        try:
            child = subprocess.run([sys.executable, "-c", script, str(data)], stdout=out,
                                   stderr=subprocess.PIPE, text=True, timeout=300)
        finally:
            if stdout_to == "file":
                out.close()
        return run, child.returncode, child.stderr[-2000:]

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(one, range(RUNS)))


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_exit_while_a_daemon_thread_works_is_clean(name, data, tmp_path):
    script = PROLOGUE + textwrap.dedent(SCENARIOS[name]) + EPILOGUE
    failed = [r for r in run_children(script, data, "pipe", tmp_path) if r[1] != 0]
    assert failed == []


def test_exit_during_ocr_on_three_daemon_threads_is_clean(data, tmp_path):
    failed = [r for r in run_children(OCR_ON_THREE_THREADS, data, "pipe", tmp_path) if r[1] != 0]
    assert failed == []


@pytest.mark.parametrize(("engine", "picture", "read_as"), [
    ("tesseract", "small.png", "ocr-tesseract"),
    ("rapid", "small.png", "ocr-rapid"),
    ("cascade", "blank.png", "ocr_no_text"),  # Tesseract reads nothing, then RapidOCR neither
])
def test_exit_while_three_processes_read_a_picture_through_an_engine_is_clean(engine, picture, read_as, data):
    from vesk_retrieval import readers

    if not readers.HAS_TESSERACT or not readers.HAS_RAPIDOCR:
        pytest.skip("needs Tesseract and RapidOCR")

    cpus = sorted(os.sched_getaffinity(0))

    def one(run):
        try:
            child = subprocess.run([sys.executable, "-c", OCR_THROUGH_AN_ENGINE, str(data / picture), engine,
                                    str(cpus[run % len(cpus)])],
                                   capture_output=True, text=True, timeout=300)
        except subprocess.TimeoutExpired:
            return run, "never ended", ""
        return run, child.returncode, child.stdout if child.returncode == 0 else child.stderr[-2000:]

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        ended = list(pool.map(one, range(3)))
    assert [r for r in ended if r[1] != 0] == []
    assert all(r[2].split() == [read_as] * 3 for r in ended), ended


@pytest.mark.parametrize("stdout_to", ["file", "pipe"])
def test_exit_during_the_start_up_build_with_real_standard_output(stdout_to, data, tmp_path):
    failed = [r for r in run_children(STARTUP, data, stdout_to, tmp_path) if r[1] != 0]
    assert failed == []


# A user's first run: a store made and filled in one process under a folder with a non-ASCII
# name, dropped, opened again, and the script ends while the start-up build runs; standard output
# and errors both on one file.
FILLED_THEN_REOPENED = textwrap.dedent("""
    import os, sys
    from vesk_retrieval.corpus_keeper import CorpusKeeper
    d = sys.argv[1]
    store = CorpusKeeper(os.path.join(d, "store"))
    store.add_chunks("s", "directory", os.path.join(d, "B\\u00fccher"),
                     [{"doc_id": "c%d" % i, "title": "t", "text": "smoke text %d" % i,
                       "source_file": d + "/f.md", "line": 1} for i in range(20000)])
    del store
    store = CorpusKeeper(os.path.join(d, "store"))
""")


def test_exit_during_the_start_up_build_of_a_store_filled_under_a_non_ascii_folder(tmp_path):
    def one(run):
        folder = tmp_path / f"B\u00fccher-\u2603-{run}"
        folder.mkdir()
        with open(folder / "out.txt", "w") as out:
            child = subprocess.run([sys.executable, "-c", FILLED_THEN_REOPENED, str(folder)],
                                   stdout=out, stderr=subprocess.STDOUT, timeout=300)
        return run, child.returncode, (folder / "out.txt").read_text()[-2000:]

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failed = [r for r in pool.map(one, range(RUNS)) if r[1] != 0]
    assert failed == []
