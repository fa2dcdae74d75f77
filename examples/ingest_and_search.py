"""Example host (not part of the package): chunk a folder, store it, search it.

    .venv/bin/python examples/ingest_and_search.py /usr/share/doc/python3.11/html "list comprehension"

It wires the ingest road as far as it stands: vesk_retrieval.chunker's chunk_directory reads and
chunks the folder, with a progress bar on standard error (MB/s, files, chunks) fed by its progress
callback. CorpusKeeper.add_chunks stores the records and rebuilds the lexical
index and the anchors of the RayProbe attached to the store, RayProbe.retrieve ranks chunks for the
query by fusing anchor proximity, BM25 and keyword search, and the best hits are printed as path:line
with a short preview, followed by the confidence level of the ranking and its reason (when
vesk_retrieval._confidence is installed). --no-ingest searches what a data directory already holds.

Then it answers the query from those chunks through vesk_retrieval.reply_composer: --provider,
--model and --base-url store a language-model configuration in the store (the key is read from the
provider's environment variable, OPENAI_API_KEY, ANTHROPIC_API_KEY or GROQ_API_KEY); without them
the stored one is used. The answer is printed with author-year citations and a reference list
(citations.format_inline_citations), or the composer's "LLM not configured" sentence.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

from tqdm import tqdm

PREVIEW_CHARS = 100


def chunk_folder(chunker, folder: str, source_name: str) -> tuple[list[dict], dict]:
    """(records, citation map) of folder by chunk_directory, with a progress bar on standard error:
    bytes read (and their rate), files taken and chunks made so far."""
    files = chunks = 0
    with tqdm(unit="B", unit_scale=True, desc="Chunking", file=sys.stderr, dynamic_ncols=True) as bar:
        def progress(path: str, n: int) -> None:
            nonlocal files, chunks
            files, chunks = files + 1, chunks + n
            try:
                size = os.path.getsize(path)
            except OSError:
                size = 0  # gone since the walk saw it
            bar.set_postfix_str(f"{files:,} files, {chunks:,} chunks", refresh=False)
            bar.update(size)

        return chunker.chunk_directory(folder, source_name, progress=progress)


def ingest(store, chunker, folder: str, source_name: str) -> dict:
    """Chunk folder and store it under source_name, replacing what that source held."""
    records, citations = chunk_folder(chunker, folder, source_name)
    if source_name in store.sources:
        store.remove_source(source_name)  # add_chunks alone would keep rows of files now gone
    result = store.add_chunks(source_name, "directory", folder, records)
    if citations and hasattr(store, "store_citations"):
        store.store_citations(citations)
    return result


def preview(text: str, width: int = PREVIEW_CHARS) -> str:
    """The chunk's text on one line, without the chunker's context line, cut to width."""
    lines = [ln for ln in text.splitlines() if not ln.startswith("[Context: ")]
    flat = " ".join(" ".join(lines).split())
    return flat if len(flat) <= width else flat[: width - 3].rstrip() + "..."


def label(chunk: dict) -> str:
    line = chunk.get("line")
    return f"{chunk['source_file']}:{line}" if line is not None else chunk["source_file"]


def search(store, probe, query: str, top_k: int) -> list[tuple[str, float, str]]:
    """(path:line, fused score, preview) of the best chunks, best first."""
    hits = probe.retrieve(query, top_k=top_k)
    chunks = store.get_chunks_batch([h["doc_id"] for h in hits])
    return [(label(chunks[h["doc_id"]]), h["score"], preview(chunks[h["doc_id"]]["text"]))
            for h in hits if h["doc_id"] in chunks]


def confidence_line(scores: list[float]) -> str | None:
    """The confidence level and reason of a ranking, or None without the confidence module."""
    try:
        from vesk_retrieval import _confidence
    except ImportError:
        return None
    rating = _confidence.compute_confidence(sorted(scores, reverse=True))
    return f"  Confidence: {rating.level} ({rating.reason})"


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


def retrieved_chunks(store, probe, query: str, top_k: int) -> list[dict]:
    """The best chunks as the answer composer reads them: text, source, line, score."""
    hits = probe.retrieve(query, top_k=top_k)
    chunks = store.get_chunks_batch([h["doc_id"] for h in hits])
    return [{"text": chunks[h["doc_id"]]["text"], "source": chunks[h["doc_id"]]["source_file"],
             "line": chunks[h["doc_id"]].get("line"), "score": h["score"]}
            for h in hits if h["doc_id"] in chunks]


def answer_lines(store, config: dict | None, query: str, results: list[dict]) -> list[str]:
    """The answer to query from results, with inline citations, as printed lines; the composer's
    "LLM not configured" sentence when there is no configuration; nothing without the composer."""
    try:
        from vesk_retrieval import citations, reply_composer
    except ImportError:
        return []
    composer = reply_composer.ReplyComposer()
    if not config:
        return [f"  {composer.generate_answer(query, results, 'HIGH')[0]}"]
    extra = {k: config[k] for k in ("temperature", "max_tokens") if config.get(k) is not None}
    level = "HIGH"
    try:
        from vesk_retrieval import _confidence
        level = _confidence.compute_confidence(sorted((r["score"] for r in results), reverse=True)).level
    except ImportError:
        pass
    instructions = store.get_project_instructions() if hasattr(store, "get_project_instructions") else ""
    try:
        composer.configure(config["provider"], config.get("model"), config.get("api_key"),
                           config.get("base_url"), **extra)
        text, _cited = composer.generate_answer(query, results, level, extra_system=instructions or None)
    except (ImportError, ValueError, RuntimeError) as e:  # no such provider, no model, a failed request
        return [f"  No answer: {e}"]
    # Inline citations number every result, so they need all labels in result order.
    labels = [f"{r['source']}:{r['line']}" if r.get("line") else r["source"] for r in results]
    get_batch = getattr(store, "get_citations_batch", None)
    meta = get_batch(sorted({r["source"] for r in results})) if get_batch is not None else {}
    text = citations.format_inline_citations(text, labels, meta, [r["text"] for r in results])
    body = [f"    {ln}" if ln else "" for ln in text.splitlines()]
    return [f"  Answer ({composer.provider}, {composer.model}):"] + body


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder", help="folder to ingest (its name is the source name unless --source)")
    ap.add_argument("query", help="what to search for")
    ap.add_argument("--data-dir", default="_data", help="data directory of the store (default: _data)")
    ap.add_argument("--source", help="source name (default: the folder's name)")
    ap.add_argument("--top", type=int, default=5, help="number of hits to show (default: 5)")
    ap.add_argument("--no-ingest", action="store_true", help="search the stored corpus as it is")
    ap.add_argument("--provider", help="answer through this language-model provider (local, ollama, openai, "
                    "anthropic, groq); stored for later runs")
    ap.add_argument("--model", help="the provider's model (default: the provider's own)")
    ap.add_argument("--base-url", help="the provider's address (default: the provider's own)")
    args = ap.parse_args(argv)

    from vesk_retrieval.corpus_keeper import CorpusKeeper
    from vesk_retrieval.ray_probe import RayProbe

    store = CorpusKeeper(args.data_dir)
    store._ray_probe = RayProbe()
    if args.no_ingest:
        while store.indexing:  # the start-up build is still running
            time.sleep(0.05)
        store.rebuild_index()  # the start-up build fills the lexical index only, not the anchors
    else:
        try:
            from vesk_retrieval import chunker
        except ImportError:
            print("vesk_retrieval.chunker is not installed; use --no-ingest to search a stored corpus",
                  file=sys.stderr)
            return 2
        t0 = time.perf_counter()
        res = ingest(store, chunker, args.folder, args.source or Path(args.folder).name)
        print(f"  Ingested {res['chunks']:,} chunks from {res['files']:,} files of {args.folder} "
              f"in {time.perf_counter() - t0:.1f}s")

    results = search(store, store._ray_probe, args.query, args.top)
    if not results:
        print("  No match.")
    for rank, (where, score, text) in enumerate(results, 1):
        print(f"{rank}. {where}  [{score:.2f}]")
        print(f"   {text}")
    line = confidence_line([score for _, score, _ in results])
    if line:
        print(line)
    config = llm_config(store, args.provider, args.model, args.base_url)
    for line in answer_lines(store, config, args.query, retrieved_chunks(store, store._ray_probe, args.query, args.top)):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
