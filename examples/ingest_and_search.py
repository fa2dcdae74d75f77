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
Output into a closed pipe (| head -1) ends quietly, with the exit status 141 of a command a closed
pipe ended.

The query road (road.rank): the query's syntax is read (field filters such as title:x, "phrases",
(a OR b) groups, NOT and -exclusions), chunks are ranked by the lexical engine's BM25 (--retriever
fused: the RayProbe's fusion of anchor proximity, BM25 and keyword search; --retriever aux or
--aux: block routing, spatial candidates and spectral rescoring), excluded words cost their chunks
score, and the field filters and the phrase and OR boosts reorder what remains; --widen rare
widens rare words from the co-occurrence graph. The best hits are printed as path:line (the line
of the file where the chunk starts) with the passage that matched. No confidence level is given:
the levels rate a cross-encoder's scores, which this host does not have.

Then it answers the query from those chunks through vesk_retrieval.reply_composer: --provider (one
of local, ollama, openai, anthropic, groq), --model and --base-url store a language-model
configuration in the store (the key is read from the provider's environment variable,
OPENAI_API_KEY, ANTHROPIC_API_KEY or GROQ_API_KEY); without them the stored one is used. The answer
is printed with author-year citations and a reference list (citations.format_inline_citations), or
"LLM not configured" and how to give --provider.
"""

from __future__ import annotations

import argparse
import os
import shlex
import signal
import sys
import time
from pathlib import Path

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
    """The ranked chunks as the answer composer reads them: text, source, line (of the file), score."""
    return [{"text": h.chunk["text"], "source": h.chunk["source_file"],
             "line": road.file_line(h.chunk["source_file"], h.chunk.get("line"), h.chunk["text"]),
             "score": h.score}
            for h in hits]


def compose_answer(store, config: dict | None, query: str, results: list[dict]) -> tuple[str | None, str]:
    """(provider and model, the answer to query from results with inline citations and a reference
    list); (None, the composer's "LLM not configured" sentence) without a configuration, or (None,
    "No answer: " and the failure) when the provider fails. (None, "") without the composer."""
    try:
        from vesk_retrieval import citations, reply_composer
    except ImportError:
        return None, ""
    composer = reply_composer.ReplyComposer()
    if not config:
        return None, composer.generate_answer(query, results, None)[0]
    extra = {k: config[k] for k in ("temperature", "max_tokens") if config.get(k) is not None}
    instructions = store.get_project_instructions() if hasattr(store, "get_project_instructions") else ""
    try:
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


def interrupted_line(store, name: str, folder: str) -> str:
    """What the store holds of a source whose ingest Ctrl-C stopped (the files it stored by then
    stay, under the source's entry), and how to complete it: an ingest replaces the source whole."""
    entry = store.sources.get(name) or {}
    if not entry.get("chunks"):
        held = f"nothing of {folder} is stored under '{name}'"
    else:
        held = (f"source '{name}' holds {entry['chunks']:,} chunks from {entry.get('files', 0):,} files of "
                f"{folder} so far")
    return f"  Interrupted: {held}; run the command again to ingest the whole folder"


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


def main(argv: list[str] | None = None) -> int:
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
    with road.quiet_libraries():
        return run(args)


def run(args) -> int:
    """The command, its arguments read."""
    if not args.no_ingest and args.query is not None:
        try:
            from vesk_retrieval import chunker
        except ImportError:
            print("vesk_retrieval.chunker is not installed; use --no-ingest to search a stored corpus",
                  file=sys.stderr)
            return 2
        try:
            folder = road.check_folder(args.folder)
        except road.NotAFolder as e:
            print(f"  Not ingested: {e}", file=sys.stderr)
            return 1
    elif not holds_a_store(args.data_dir):
        # a mistyped --data-dir: an empty store made there would only answer "No match."
        print(f"  No store in {args.data_dir}: nothing was ever ingested there (give --data-dir the "
              "folder of a store, or ingest a folder first)", file=sys.stderr)
        return 1
    store = road.open_store(args.data_dir, build=args.no_ingest, widen=road.road_of(args).widen != "off")
    if args.remove is not None:
        status = remove_source(store, args.remove)
        if status or args.query is None:
            road.settle(store)
            return status
    if not args.no_ingest:
        t0 = time.perf_counter()
        name = args.source or road.source_name_of(folder)
        try:
            res = road.ingest(store, chunker, folder, name)
        except KeyboardInterrupt:
            print(interrupted_line(store, name, folder), file=sys.stderr)
            road.settle(store)
            return 128 + signal.SIGINT
        # the hosts' refusal (another source holds the folder), a name the store cannot keep, or a reader's fault
        except (ValueError, road.ReadFailed) as e:
            how = f" with --remove {shlex.quote(e.holder)}" if isinstance(e, road.FolderHeld) else ""
            print(f"  Not ingested: {e}{how}", file=sys.stderr)
            road.settle(store)
            return 1
        for line in road.summary_lines(folder, res, time.perf_counter() - t0):
            print(line)

    config = llm_config(store, args.provider, args.model, args.base_url)  # kept even if no one reads on
    best = road.rank(store, args.query, args.top, road.road_of(args))
    if not best:
        print("  No match.")
    for rank, hit in enumerate(best, 1):
        print(f"{rank}. {road.where(hit)}  [{hit.score:.2f}]")
        print(f"   {road.passage(hit, args.query)}")
    print(NO_LEVEL)
    for line in answer_lines(store, config, args.query, composer_results(best)):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(quiet_in_a_pipe(main))
