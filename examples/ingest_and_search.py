"""Example host (not part of the package): chunk a folder, store it, search it.

    .venv/bin/python examples/ingest_and_search.py /usr/share/doc/python3.11/html "list comprehension"

The road is examples/road.py, which the HTTP host shares. vesk_retrieval.chunker's chunk_directory
reads and chunks the folder, with a progress bar on standard error (MB/s, files, chunks) fed by its
progress callback; libraries' log lines and warnings print above the bar. CorpusKeeper.add_chunks
stores the records and rebuilds the lexical index, the anchors of the RayProbe and, with --widen,
the co-occurrence graph of the TermWidener attached to the store. The folder is resolved first (links,
".", ".." and doubled separators), so one folder is stored once however it is named. The summary
names every file that gave no chunk, with the readers' reason, and every file whose chunks the
store refused, with the store's; the rest is stored. One line counts the files of a type no reader
takes and the folders the walk does not enter by name. A folder that does not exist, a file, or a
folder another source holds is an error said in one line (exit status 1) and nothing is stored;
--remove SOURCE removes a source first (alone, it does only that).
--no-ingest searches what a data directory already holds (the folder argument may be left out); a
data directory that holds no store is said in one line (exit status 1), and none is made there.
Ctrl-C, whenever it comes, ends the command with one line on what the store holds of the source
then (exit status 130): the files stored by then stay, under an entry that counts them. While the
command waits for another ingest's turn, it ends at once; during the ingest, between two files,
and when one long file keeps it waiting the command says it is stopping: a second Ctrl-C then ends
it at once (the store's next opening counts the files stored by then).
Output into a closed pipe (| head -1) ends quietly, with the exit status 141 of a command a closed
pipe ended.

The query road (road.rank): the query's syntax is read (field filters such as title:x, "phrases",
(a OR b) groups, NOT and -exclusions), chunks are ranked by the lexical engine's BM25 (--retriever
fused: the RayProbe's fusion of anchor proximity, BM25 and keyword search; --retriever aux or
--aux: block routing, spatial candidates and spectral rescoring), excluded words cost their chunks
score, and the field filters and the phrase and OR boosts reorder what remains; --widen rare
widens rare words from the co-occurrence graph. The best hits are printed as path:line (the line
of the file where the chunk starts, read beneath its source's folder: a file that now leads out of
it shows its path alone) with the passage that matched. No confidence level is given:
the levels rate a cross-encoder's scores, which this host does not have.

Then it answers the query from those chunks through vesk_retrieval.reply_composer: --provider (one
of local, ollama, openai, anthropic, groq), --model and --base-url store a language-model
configuration in the store (the key is read from the provider's environment variable,
OPENAI_API_KEY, ANTHROPIC_API_KEY or GROQ_API_KEY); without them the stored one is used (a
--base-url the provider would refuse is refused first, exit status 2). The answer
is printed with author-year citations and a reference list (citations.format_inline_citations), or
"LLM not configured" and how to give --provider.
"""

from __future__ import annotations

import os
import select
import signal
import sys
import threading
from contextlib import contextmanager


class CtrlC:
    """Ctrl-C (SIGINT) for the command. While held (from the first line, through the ingest and
    the store's work, to the search), a Ctrl-C is noted and taken at the next safe point: between
    two files of the ingest, between two looks at another ingest's turn, or when a step has ended.
    Raised wherever it fell, it stopped a module in its initialisation (an ImportError then), was
    swallowed by a callback's error handling (the ingest went on to the end), or cut the store's
    saving of its manifest short. Released (the search and the answer, which keep nothing
    half-written), it interrupts at once.

    A second Ctrl-C ends the command at once, wherever it is (a reader may hold the first for as
    long as one long file takes): a thread of its own, woken by the signal's byte on a pipe
    (signal.set_wakeup_fd) whatever the main thread is doing, prints `last_word()` and ends the
    process with exit status 130. What the store wrote by then stays: its writes are transactions,
    and the store's next opening records the rows an ingest cut short wrote. When the first is not
    taken within NOTICE_AFTER seconds, the thread says that the command is stopping."""

    NOTICE_AFTER = 0.5  # seconds: a first Ctrl-C taken sooner needs no word
    STOPPING = "  Stopping at the next safe point; Ctrl-C again ends the command at once"

    def __init__(self):
        self.pressed = False
        self.holding = True
        self.previous = None  # the handler to give back, when one was replaced
        self.last_word = lambda: "  Interrupted"  # the line a second Ctrl-C ends the command with
        self.speaking = threading.Lock()  # one last line, the command's or the second Ctrl-C's
        self.said = False  # the command said its last line
        self.watcher = None  # (thread, the pipe's write end, the wakeup descriptor given back)

    @classmethod
    def install(cls) -> CtrlC:
        """A CtrlC handling SIGINT, on the main thread (only there can a handler be set), unless
        SIGINT is ignored (a shell's background job): it stays ignored."""
        ctrl_c = cls()
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            ctrl_c.previous = (signal.signal(signal.SIGINT, ctrl_c.on_signal),)
            ctrl_c.watch()
        return ctrl_c

    def uninstall(self) -> None:
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous[0] if self.previous[0] is not None else signal.SIG_DFL)
            self.previous = None
        if self.watcher is not None:
            thread, write_end, before = self.watcher
            self.watcher = None
            signal.set_wakeup_fd(before)
            os.close(write_end)  # the thread reads the end of the pipe
            thread.join()

    def watch(self) -> None:
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)  # the interpreter's handler must never wait on it
        try:
            before = signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
        except ValueError:  # not the main interpreter's main thread
            os.close(read_end)
            os.close(write_end)
            return
        thread = threading.Thread(target=self.count_presses, args=(read_end,), name="ctrl-c", daemon=True)
        thread.start()
        self.watcher = (thread, write_end, before)

    def count_presses(self, read_end: int) -> None:
        """The watching thread: the bytes on the pipe are the numbers of the signals handled."""
        presses, noticed = 0, False
        # poll, not select: a process with a thousand files open gets a pipe select cannot watch
        pipe = select.poll()
        pipe.register(read_end, select.POLLIN)
        try:
            while True:
                waiting = presses == 1 and not noticed
                if not pipe.poll(self.NOTICE_AFTER * 1000 if waiting else None):
                    noticed = True
                    self.say(self.STOPPING, last=False)
                    continue
                got = os.read(read_end, 64)
                if not got:
                    return  # uninstalled
                presses += got.count(signal.SIGINT)
                if presses >= 2:
                    self.end_at_once()
        finally:
            os.close(read_end)

    def say(self, line: str, *, last: bool = True) -> bool:
        """Prints line on standard error unless the command's last line was said; with last, it is
        that line. Whether it was printed."""
        with self.speaking:
            if self.said:
                return False
            print(line, file=sys.stderr, flush=True)
            self.said = last
            return True

    def end_at_once(self) -> None:
        """The second Ctrl-C: last_word() said (unless the command said its own), and the process
        ended with exit status 130, at once: no step is waited for."""
        try:
            if self.speaking.acquire(timeout=1.0):  # the command may be printing its own
                if not self.said:
                    line = self.last_word()
                    # a progress bar or the terminal's ^C may stand on the line (road: not yet
                    # imported while the command starts)
                    bar = "road" in globals() and road.bar_drawn()
                    os.write(2, os.fsencode(("\n" if bar or os.isatty(2) else "") + line + "\n"))
        finally:
            os._exit(128 + signal.SIGINT)

    def on_signal(self, signum, frame) -> None:
        self.pressed = True
        if not self.holding:
            raise KeyboardInterrupt

    def check(self) -> None:
        """A safe point: a Ctrl-C noted meanwhile is taken here."""
        if self.pressed:
            raise KeyboardInterrupt

    @contextmanager
    def released(self):
        """Ctrl-C taken at once within; one that a callback swallowed is taken at the end."""
        self.check()
        self.holding = False
        try:
            yield
        finally:
            self.holding = True
        self.check()


if __name__ == "__main__":
    CTRL_C = CtrlC.install()  # from the first line: the interpreter's own handler would raise anywhere

import argparse  # noqa: E402
import shlex  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import road  # noqa: E402

NO_LEVEL = "  Confidence: no level (the levels rate a cross-encoder's scores; these are not)"
NO_LLM = "LLM not configured. Use --provider to set up a provider."


def llm_config(store, provider: str | None, model: str | None, base_url: str | None) -> dict | None:
    """The language-model configuration to answer with: the one given (stored in the store for
    the next run), else the one the store holds, else None."""
    if provider:
        config = {"provider": provider, "model": model, "base_url": base_url}
        if hasattr(store, "set_llm_config"):
            store.set_llm_config(config)
        else:
            print("  (this store cannot keep a language-model configuration; using it for this run only)",
                  file=sys.stderr)
        return config
    get = getattr(store, "get_llm_config", None)
    return get() if get is not None else None


def composer_results(hits: list[road.Hit]) -> list[dict]:
    """The ranked chunks as the answer composer reads them: text, source, line (of the file, as
    road.locate found it), score."""
    return [{"text": h.chunk["text"], "source": h.chunk["source_file"], "line": h.line, "score": h.score}
            for h in hits]


def compose_answer(store, config: dict | None, query: str, results: list[dict]) -> tuple[str | None, str]:
    """(provider and model, the answer to query from results with inline citations and a reference
    list); (None, the composer's "LLM not configured" sentence) without a configuration, or (None,
    "No answer: " and the failure) when the provider fails. (None, "") without the composer."""
    try:
        from vesk_retrieval import _llm, citations, reply_composer
    except ImportError:
        return None, ""
    composer = reply_composer.ReplyComposer()
    if not config:
        return None, composer.generate_answer(query, results, None)[0]
    instructions = store.get_project_instructions() if hasattr(store, "get_project_instructions") else ""
    try:
        # a configuration stored before its settings were checked: the setting no backend can use
        _llm.check_config(config)
        extra = {k: config[k] for k in ("temperature", "max_tokens") if config.get(k) is not None}
        composer.configure(config["provider"], config.get("model"), config.get("api_key"),
                           config.get("base_url"), **extra)
        # No level: the confidence levels rate a cross-encoder's scores, and these are not.
        text, _cited = composer.generate_answer(query, results, None, extra_system=instructions or None)
    except (ImportError, ValueError, RuntimeError) as e:  # no such provider, no model, a failed request
        return None, f"No answer: {e}"
    # Inline citations number every result, so they need all labels in result order.
    labels = [f"{r['source']}:{r['line']}" if r.get("line") else r["source"] for r in results]
    get_batch = getattr(store, "get_citations_batch", None)
    meta = get_batch(sorted({r["source"] for r in results})) if get_batch is not None else {}
    text = citations.format_inline_citations(text, labels, meta, [r["text"] for r in results])
    return f"{composer.provider}, {composer.model}", text


def answer_lines(store, config: dict | None, query: str, results: list[dict]) -> list[str]:
    """compose_answer's answer as printed lines; without a configuration, this command's own way
    to give one (the composer's sentence names the HTTP host's)."""
    who, text = compose_answer(store, config, query, results)
    if who is None and text and not config:
        return [f"  {NO_LLM}"]
    if who is None:
        return [f"  {text}"] if text else []
    return [f"  Answer ({who}):"] + [f"    {ln}" if ln else "" for ln in text.splitlines()]


class PipeEnd:
    """Standard output that, once its reader went away (`| head -1`), sends what is written to the
    null device: the folder is still stored whole (the store prints as it stores), no
    BrokenPipeError ends the program half-way or is printed at exit."""

    def __init__(self, stream):
        self.stream, self.gone = stream, False

    def write(self, s: str) -> int:
        try:
            return self.stream.write(s)
        except BrokenPipeError:
            self.reader_gone()
            return len(s)

    def flush(self) -> None:
        try:
            self.stream.flush()
        except BrokenPipeError:
            self.reader_gone()

    def reader_gone(self) -> None:
        self.gone = True
        os.dup2(os.open(os.devnull, os.O_WRONLY), self.stream.fileno())

    def __getattr__(self, name):
        return getattr(self.stream, name)


def quiet_in_a_pipe(run) -> int:
    """run()'s exit status; when the reader of standard output went away meanwhile, the status of a
    command that a closed pipe ended (128 + SIGPIPE), and nothing said about it. A path that is not
    UTF-8 is printed as its own bytes, as ls prints it (not an error half-way through the output)."""
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    sys.stdout = out = PipeEnd(sys.stdout)
    try:
        status = run()
        out.flush()  # the last lines are still buffered: their write is the one that fails
    finally:
        sys.stdout = out.stream
    return 128 + signal.SIGPIPE if out.gone else status


def remove_source(store, name: str) -> int:
    """--remove: the source's chunks and entry deleted, said in one line; exit status 1 for a name
    no source has."""
    entry = store.sources.get(name)
    if entry is None:
        print(f"  Not removed: no source is named '{name}' (stored: {', '.join(store.sources) or 'none'})",
              file=sys.stderr)
        return 1
    store.remove_source(name)
    print(f"  Removed source '{name}': {entry.get('chunks', 0):,} chunks of {entry.get('path')}")
    return 0


def interrupted_line(store, name: str, folder: str, stage: str = "during") -> str:
    """What the store holds of a source when Ctrl-C stopped the command at an ingest's stage:
    "before" it read the folder (waiting for another ingest's turn, say), what the source held
    already; "during", the files it stored by then (they stay, under the source's entry) and how to
    complete it, since an ingest replaces the source whole; "done", what it stored."""
    entry = store.sources.get(name)
    if entry is None:
        held = f"nothing of {'it' if stage == 'before' else folder} is stored under '{name}'"
    else:
        path = entry.get("path") if isinstance(entry.get("path"), str) else folder
        held = (f"source '{name}' holds {road.counted(entry.get('chunks') or 0, 'chunk')} from "
                f"{road.counted(entry.get('files') or 0, 'file')} of {path}")
    if stage == "before":
        return f"  Interrupted before {folder} was read: {held}{', as before' if entry else ''}"
    if stage == "done":
        return f"  Interrupted after the ingest: {held}"
    return f"  Interrupted: {held}{' so far' if entry else ''}; run the command again to ingest the whole folder"


def ended_at_once_line(name: str, folder: str) -> str:
    """What a second Ctrl-C during the ingest of folder can say without asking the store, whose
    writer may be in the middle of a batch."""
    return (f"  Ended at once: the files of {folder} stored by then stay, and the store's next opening "
            f"counts them under '{name}'; run the command again to ingest the whole folder")


def interrupted(error: BaseException | None) -> bool:
    """Whether error is Ctrl-C or came of it: a module whose initialisation Ctrl-C stopped raises
    ImportError("initialization failed") from it."""
    return any(isinstance(e, KeyboardInterrupt) for e in road.causes(error))


class BetweenFiles:
    """The chunker, its folder walk taking a noted Ctrl-C between two files (the progress callback):
    the store then records what the batches wrote, as for any error ending them."""

    def __init__(self, chunker, ctrl_c: CtrlC):
        self.chunker, self.ctrl_c = chunker, ctrl_c

    def __getattr__(self, name):
        return getattr(self.chunker, name)

    def chunk_directory(self, folder, source_name, *, progress=None, **more):
        def each_file(path, n):
            self.ctrl_c.check()
            if progress is not None:
                progress(path, n)
        return self.chunker.chunk_directory(folder, source_name, progress=each_file, **more)


STORE_FILES = ("corpus.db", "sources.json")  # a data directory holding either holds a store


def holds_a_store(data_dir: str) -> bool:
    return any(os.path.exists(os.path.join(data_dir, name)) for name in STORE_FILES)


def need_a_folder(ap, args) -> None:
    """The positional arguments read: FOLDER QUERY, or with --no-ingest QUERY alone (a folder given
    then is not needed, nor read), or none with --remove; else the usage and exit status 2."""
    if args.no_ingest and args.query is None:
        args.folder, args.query = None, args.folder
    if args.query is None and not (args.remove is not None and args.folder is None):
        ap.error("a folder and a query are needed (with --no-ingest, the query alone)")


def main(argv: list[str] | None = None, ctrl_c: CtrlC | None = None) -> int:
    own = ctrl_c is None
    if own:
        ctrl_c = CtrlC.install()
    try:
        args = parse_args(argv)
        with road.quiet_libraries():
            return Command(args, ctrl_c).run()
    finally:
        if own:
            ctrl_c.uninstall()


def parse_args(argv: list[str] | None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder", nargs="?",
                    help="folder to ingest (its name is the source name unless --source); none with --no-ingest")
    ap.add_argument("query", nargs="?", help="what to search for")
    ap.add_argument("--data-dir", default="_data", help="data directory of the store (default: _data)")
    ap.add_argument("--source", help="source name (default: the folder's name)")
    ap.add_argument("--top", type=int, default=5, help="number of hits to show (default: 5)")
    ap.add_argument("--no-ingest", action="store_true", help="search the stored corpus as it is")
    ap.add_argument("--remove", metavar="SOURCE", help="remove a stored source (its chunks and entry) first; "
                    "without a query, only that")
    road.add_road_options(ap)
    ap.add_argument("--provider", choices=road.PROVIDERS, help="answer through this language-model provider; "
                    "stored for later runs")
    ap.add_argument("--model", help="the provider's model (default: the provider's own)")
    ap.add_argument("--base-url", help="the provider's address (default: the provider's own)")
    args = ap.parse_args(argv)
    need_a_folder(ap, args)
    if args.provider:  # refused before anything is stored, as POST /config refuses it
        try:
            from vesk_retrieval import _llm
            _llm.check_config({"provider": args.provider, "model": args.model, "base_url": args.base_url})
        except ImportError:
            pass  # no composer: nothing is answered with it
        except ValueError as e:
            ap.error(str(e))
    return args


class Command:
    """The command, its arguments read, and how far it got: what the line that Ctrl-C ends it with
    says. `ingest`: None when no folder is ingested, else "before" (nothing of it read yet),
    "during" or "done"."""

    def __init__(self, args, ctrl_c: CtrlC):
        self.args, self.ctrl_c = args, ctrl_c
        self.store = None
        self.ingest = None
        self.folder = self.name = None
        ctrl_c.last_word = self.last_word

    def run(self) -> int:
        try:
            status = self.steps()
            self.ctrl_c.check()  # one that came as the last step ended
            return status
        except KeyboardInterrupt:
            return self.interrupted()
        except Exception as e:
            if not (self.ctrl_c.pressed and interrupted(e)):
                raise
            return self.interrupted()  # the search's first import of a module, which Ctrl-C stopped

    def steps(self) -> int:
        args, ctrl_c = self.args, self.ctrl_c
        ctrl_c.check()
        if not args.no_ingest and args.query is not None:
            self.ingest, self.folder = "before", args.folder
            try:
                from vesk_retrieval import chunker
            except ImportError as e:
                if ctrl_c.pressed or interrupted(e):
                    raise KeyboardInterrupt from e
                print("vesk_retrieval.chunker is not installed; use --no-ingest to search a stored corpus",
                      file=sys.stderr)
                return 2
            try:
                self.folder = folder = road.check_folder(args.folder)
            except road.NotAFolder as e:
                print(f"  Not ingested: {e}", file=sys.stderr)
                return 1
            self.name = args.source or road.source_name_of(folder)
        elif not holds_a_store(args.data_dir):
            # a mistyped --data-dir: an empty store made there would only answer "No match."
            print(f"  No store in {args.data_dir}: nothing was ever ingested there (give --data-dir the "
                  "folder of a store, or ingest a folder first)", file=sys.stderr)
            return 1
        ctrl_c.check()
        self.store = store = road.open_store(args.data_dir, build=args.no_ingest,
                                             widen=road.road_of(args).widen != "off")
        ctrl_c.check()
        if args.remove is not None:
            status = remove_source(store, args.remove)
            if status or args.query is None:
                road.settle(store)
                ctrl_c.check()
                return status
        if self.ingest:
            try:
                # waited for with Ctrl-C looked at between two tries: nothing is read meanwhile
                with road.ingest_turn(store, safe_point=ctrl_c.check) as turn:
                    t0 = time.perf_counter()
                    self.ingest = "during"
                    res = road.ingest(store, BetweenFiles(chunker, ctrl_c), folder, self.name, turn=turn)
            # the hosts' refusal (another source holds the folder), a name the store cannot keep, or a reader's fault
            except (ValueError, road.ReadFailed) as e:
                how = f" with --remove {shlex.quote(e.holder)}" if isinstance(e, road.FolderHeld) else ""
                print(f"  Not ingested: {e}{how}", file=sys.stderr)
                road.settle(store)
                return 1
            self.ingest = "done"
            ctrl_c.check()
            for line in road.summary_lines(folder, res, time.perf_counter() - t0):
                print(line)

        config = llm_config(store, args.provider, args.model, args.base_url)  # kept even if no one reads on
        with ctrl_c.released():
            self.search(store, config)
        return 0

    def search(self, store, config) -> None:
        args = self.args
        best = road.locate(store, road.rank(store, args.query, args.top, road.road_of(args)))
        if not best:
            print("  No match.")
        for rank, hit in enumerate(best, 1):
            print(f"{rank}. {road.where(hit)}  [{hit.score:.2f}]")
            print(f"   {road.passage(hit, args.query)}")
        print(NO_LEVEL)
        for line in answer_lines(store, config, args.query, composer_results(best)):
            print(line)

    def interrupted(self) -> int:
        """The line Ctrl-C ends the command with, and its exit status. An ingest interrupted before
        it stored a chunk leaves no entry: its entry of nothing would pass for a source."""
        store = self.store
        if store is not None:
            road.settle(store)
            entry = store.sources.get(self.name) if self.ingest else None
            if self.ingest == "during" and entry is not None and not entry.get("chunks"):
                store.remove_source(self.name)
        self.ctrl_c.say(self.line())
        return 128 + signal.SIGINT

    def line(self) -> str:
        """What the store holds of the source now, as the line that ends the command says it."""
        if self.ingest is None:
            return "  Interrupted"
        if self.store is None:
            return f"  Interrupted before {self.folder} was read: nothing was changed"
        return interrupted_line(self.store, self.name, self.folder, self.ingest)

    def last_word(self) -> str:
        """The line a second Ctrl-C ends the command with, at once: during the ingest, as far as
        the command knows without the store; else what the store's entries say."""
        if self.ingest == "during":
            return ended_at_once_line(self.name, self.folder)
        return self.line()


if __name__ == "__main__":
    status = quiet_in_a_pipe(lambda: main(ctrl_c=CTRL_C))
    # The command is over. While the interpreter shuts down, its handlers are gone: a Ctrl-C then
    # would end the process by the signal, without a word, instead of with this status.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(status)
