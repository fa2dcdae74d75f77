"""Example host (not part of the package): chunk a folder, store it, search it.

    .venv/bin/python examples/ingest_and_search.py /usr/share/doc/python3.11/html "list comprehension"

It wires the ingest road as far as it stands: vesk_retrieval.chunker's chunk_directory reads and
chunks the folder, with a progress bar on standard error (MB/s, files, chunks) fed by its progress
callback. CorpusKeeper.add_chunks stores the records and rebuilds the lexical
index, the anchors of the RayProbe and the co-occurrence graph of the TermWidener attached to the
store. The query road: the query's syntax is parsed (field filters such as title:x, "phrases",
(a OR b) groups, NOT and -negations), the rest is widened from the co-occurrence graph, RayProbe.retrieve
ranks chunks by fusing anchor proximity, BM25 and keyword search, negated words cost their chunks
score, and the field filters and the phrase and OR boosts reorder what remains. The best hits are
printed as path:line with a short preview, followed by the confidence level of the ranking and its
reason (when vesk_retrieval._confidence is installed). --no-ingest searches what a data directory
already holds. After each ingest (or the --no-ingest rebuild) the auxiliary ranking indexes are
built from the lexical engine; --aux ranks with them in place of the RayProbe: block routing narrows
the BM25 hits, the spatial index adds candidate rows and spectral rescoring raises the candidates'
scores (the negation penalty, filters and boosts follow as before).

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


POOL_FACTOR = 4  # candidates fetched per hit shown, so that filters and penalties have room


def understand(query: str, widener) -> tuple[object, list[str], str]:
    """(parsed query, negated terms, text to retrieve with): the structure parsed out, negations
    taken off, and the remaining words widened from the co-occurrence graph."""
    from vesk_retrieval import _negation, _search_syntax

    parsed = _search_syntax.parse_query(query)
    negation = _negation.parse_negation(query)
    text = parsed.clean_query or negation.clean_query
    if widener is not None and text:
        text = without_stems(widener.expand(text), negation.negated, keep=len(text))
    return parsed, list(negation.negated), text


def without_stems(expanded: str, negated: list[str], keep: int) -> str:
    """expanded with the words appended after its first `keep` characters dropped where their stem
    is that of a negated word: widening must not bring back what the user excluded."""
    from vesk_retrieval import _engine

    banned = set(_engine._tokenize(" ".join(negated)))
    added = [w for w in expanded[keep:].split() if not banned.intersection(_engine._tokenize(w))]
    return " ".join([expanded[:keep], *added])


def rescore(hits: list[dict], chunks: dict, parsed, negated: list[str]) -> list[dict]:
    """The hits after the negation penalty, the field filters and the phrase and OR boosts."""
    from vesk_retrieval import _negation, _search_syntax

    if negated:
        # The penalty addresses candidates by row; here a row is the hit's place in this list.
        texts = [chunks[h["doc_id"]]["text"].lower() if h["doc_id"] in chunks else "" for h in hits]
        scored = _negation.apply_negation_penalty(
            [(i, h["score"]) for i, h in enumerate(hits)], negated, texts, None)
        for row, score in scored:
            hits[row]["score"] = score
        hits.sort(key=lambda h: h["score"], reverse=True)

    def text_of(doc_id):
        chunk = chunks.get(doc_id)
        return chunk["text"] if chunk else ""

    hits = _search_syntax.apply_field_filters(hits, parsed, chunks.get)
    hits = _search_syntax.apply_phrase_boost(hits, parsed, text_of)
    return _search_syntax.apply_or_boost(hits, parsed, text_of)


def ranked(store, probe, query: str, top_k: int,
           aux_rows: list[str] | None = None) -> list[tuple[dict, dict]]:
    """(hit, chunk record) of the best chunks, best first: the query parsed and widened, ranked by
    fused retrieval (or by the auxiliary indexes when their row table is given), then penalised
    for negated words, filtered and boosted."""
    parsed, negated, text = understand(query, getattr(store, "_expander", None))
    pool = top_k * POOL_FACTOR
    if not text:
        hits = []
    elif aux_rows is not None:
        hits = aux_retrieve(aux_rows, text, pool)
    else:
        hits = [dict(h) for h in probe.retrieve(text, top_k=pool)]
    chunks = store.get_chunks_batch([h["doc_id"] for h in hits])
    hits = rescore(hits, chunks, parsed, negated)[:top_k]
    return [(h, chunks[h["doc_id"]]) for h in hits if h["doc_id"] in chunks]


def search(store, probe, query: str, top_k: int,
           aux_rows: list[str] | None = None) -> list[tuple[str, float, str]]:
    """(path:line, score, preview) of the best chunks, best first (see ranked)."""
    return [(label(c), h["score"], preview(c["text"]))
            for h, c in ranked(store, probe, query, top_k, aux_rows)]


def build_aux_indexes() -> list[str] | None:
    """Build the auxiliary ranking indexes from one snapshot of the lexical engine, in their order:
    the wave index, then the spatial index and the block routing from its power spectra. Returns
    the doc ids by row (the row order the three indexes share), or None without the modules."""
    try:
        from vesk_retrieval import _engine, _spatial, _wave, _wormhole
    except ImportError:
        return None
    snap = _engine._aux_snapshot()
    _wave.build_wave_index(snap["doc_tokens"], snap["idf"], _engine._tokenize)
    spectra = _wave._power_spectra
    _spatial.build_spatial_index(spectra, snap["postings_idx"], snap["idf"])
    _wormhole.build_wormhole_index(snap["postings_idx"], snap["postings_tf"], snap["idf"], snap["doc_len"],
                                   snap["n_docs"], spectra)
    return snap["doc_ids"]


def aux_retrieve(doc_ids: list[str], query: str, top_k: int) -> list[dict]:
    """The query road over the auxiliary indexes: the query's power fingerprint; BM25 hits kept to
    the routed blocks' rows (all rows while routing is off); spatial candidates added (score 0);
    every candidate rescored spectrally; the best top_k as {"doc_id", "score"}."""
    from vesk_retrieval import _engine, _spatial, _wave, _wormhole

    tokens, idf = _engine._tokenize(query), _engine._idf
    power = _wave.query_fingerprint(tokens, idf)
    routed = _wormhole.wormhole_route(tokens, idf, power)
    allowed = set(routed.tolist()) if len(routed) else None
    row_of = {d: r for r, d in enumerate(doc_ids)}
    scores: dict[int, float] = {}
    for hit in _engine.retrieve(query, top_k=max(20 * top_k, 200)):
        row = row_of.get(hit["doc_id"])
        if row is not None and (allowed is None or row in allowed):
            scores[row] = hit["score"]
    for row in _spatial.spatial_candidates(power, tokens, idf).tolist():
        scores.setdefault(row, 0.0)
    if not scores:
        return []
    rows = list(scores)
    rescored = _wave.wave_rescore(tokens, rows, [scores[r] for r in rows], idf)
    best = sorted(zip(rows, rescored.tolist()), key=lambda rs: (-rs[1], rs[0]))[:top_k]
    return [{"doc_id": doc_ids[r], "score": s} for r, s in best]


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


def composer_results(best: list[tuple[dict, dict]]) -> list[dict]:
    """The ranked chunks as the answer composer reads them: text, source, line, score."""
    return [{"text": c["text"], "source": c["source_file"], "line": c.get("line"), "score": h["score"]}
            for h, c in best]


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
        return None, composer.generate_answer(query, results, "HIGH")[0]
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
        return None, f"No answer: {e}"
    # Inline citations number every result, so they need all labels in result order.
    labels = [f"{r['source']}:{r['line']}" if r.get("line") else r["source"] for r in results]
    get_batch = getattr(store, "get_citations_batch", None)
    meta = get_batch(sorted({r["source"] for r in results})) if get_batch is not None else {}
    text = citations.format_inline_citations(text, labels, meta, [r["text"] for r in results])
    return f"{composer.provider}, {composer.model}", text


def answer_lines(store, config: dict | None, query: str, results: list[dict]) -> list[str]:
    """compose_answer's answer as printed lines."""
    who, text = compose_answer(store, config, query, results)
    if who is None:
        return [f"  {text}"] if text else []
    return [f"  Answer ({who}):"] + [f"    {ln}" if ln else "" for ln in text.splitlines()]


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder", help="folder to ingest (its name is the source name unless --source)")
    ap.add_argument("query", help="what to search for")
    ap.add_argument("--data-dir", default="_data", help="data directory of the store (default: _data)")
    ap.add_argument("--source", help="source name (default: the folder's name)")
    ap.add_argument("--top", type=int, default=5, help="number of hits to show (default: 5)")
    ap.add_argument("--no-ingest", action="store_true", help="search the stored corpus as it is")
    ap.add_argument("--aux", action="store_true",
                    help="rank with block routing, spatial candidates and spectral rescoring")
    ap.add_argument("--provider", help="answer through this language-model provider (local, ollama, openai, "
                    "anthropic, groq); stored for later runs")
    ap.add_argument("--model", help="the provider's model (default: the provider's own)")
    ap.add_argument("--base-url", help="the provider's address (default: the provider's own)")
    args = ap.parse_args(argv)

    from vesk_retrieval.corpus_keeper import CorpusKeeper
    from vesk_retrieval.ray_probe import RayProbe
    from vesk_retrieval.term_widener import TermWidener

    store = CorpusKeeper(args.data_dir)
    store._ray_probe = RayProbe()
    store._expander = TermWidener(store._db)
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

    aux_rows = build_aux_indexes()
    best = ranked(store, store._ray_probe, args.query, args.top, aux_rows if args.aux else None)
    if not best:
        print("  No match.")
    for rank, (hit, chunk) in enumerate(best, 1):
        print(f"{rank}. {label(chunk)}  [{hit['score']:.2f}]")
        print(f"   {preview(chunk['text'])}")
    line = confidence_line([hit["score"] for hit, _ in best])
    if line:
        print(line)
    config = llm_config(store, args.provider, args.model, args.base_url)
    for line in answer_lines(store, config, args.query, composer_results(best)):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
