"""The example hosts' road (not part of the package): open a store with everything the hosts attach,
ingest a folder into it and say what was left out, rank chunks for a query, and present a hit as
the user acts on it (the file's own line, the passage that matched).

    store = open_store("_data")              # CorpusKeeper with a RayProbe attached (and a TermWidener
                                             # when widening: open_store(..., widen=True))
    hits = rank(store, "list comprehension", 5)          # [Hit(doc_id, score, chunk)], best first
    where(hits[0]), passage(hits[0], "list comprehension")

The road, stage by stage (each behind an option of `Road`; `DEFAULT` is the one the hosts use):
1. syntax: field filters (title:value, source:, tag:, type:; a field name with a space after its
   colon is prose), "phrases", (a OR b) groups and exclusions
   are read from the query by one parse: exclusions (NOT word, -word, -"a phrase") by _negation's
   two steps, the rest by _search_syntax.parse_query on what the exclusions left. A leading dash
   excludes only a word (a dash at the start or after whitespace, before a word of two or more
   letters); option names (--with-computed-gotos, -X) and numbers (-5) are searched for. A query made
   only of exclusions has nothing to look for and finds nothing.
2. widening (off by default, as measured in bench/bench_road.py): words the lexical index hardly
   knows are widened from the co-occurrence graph; stop words never count as rare ones. The graph
   is attached and built only for a road that widens (at the first such query, or at opening with
   widen=True); every later change of the corpus rebuilds it.
3. retrieval: the lexical engine's BM25 (default), the RayProbe's fused ranking, a blend of the two
   (reciprocal rank fusion), or the auxiliary indexes (block routing, spatial candidates, spectral
   rescoring).
4. rescoring: the negation penalty, then the field filters and the phrase and OR boosts, over a pool
   of `pool` times the hits wanted (a query without them takes just the hits wanted).
"""

from __future__ import annotations

import errno
import fcntl
import io
import logging
import os
import re
import sys
import threading
import time
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass, field
from itertools import groupby

RETRIEVERS = ("lexical", "fused", "blend", "aux")
PROVIDERS = ("local", "ollama", "openai", "anthropic", "groq")  # the language-model providers _llm serves
RRF_K = 60  # reciprocal rank fusion's usual constant, not fitted to any set
WIDENINGS = ("off", "rare", "all")


@dataclass(frozen=True)
class Road:
    retriever: str = "lexical"  # one of RETRIEVERS
    widen: str = "off"          # one of WIDENINGS: off; rare words only; every word the graph calls rare
    syntax: bool = True         # filters, phrases, OR groups and exclusions read from the query
    pool: int = 4               # candidates fetched per hit wanted when filters, exclusions or boosts apply


DEFAULT = Road()


def add_road_options(ap) -> None:
    """The road's options on an argparse parser (read back with road_of)."""
    ap.add_argument("--retriever", choices=RETRIEVERS, default=DEFAULT.retriever,
                    help=f"how chunks are ranked (default: {DEFAULT.retriever}): the lexical engine's BM25, "
                    "the RayProbe's fusion of anchors, BM25 and keywords, a blend of those two by reciprocal "
                    "rank fusion, or the auxiliary indexes")
    ap.add_argument("--aux", action="store_true", help="the same as --retriever aux")
    ap.add_argument("--widen", choices=WIDENINGS, default=DEFAULT.widen,
                    help="widen words the index hardly knows from the co-occurrence graph: rare (not stop "
                    f"words), all (stop words too, as the graph alone decides) (default: {DEFAULT.widen})")
    ap.add_argument("--no-syntax", action="store_true",
                    help="search the query's words as they are: no filters, phrases, groups or exclusions")


def road_of(args) -> Road:
    return Road(retriever="aux" if args.aux else args.retriever, widen=args.widen, syntax=not args.no_syntax)


# ---- the store ---------------------------------------------------------------------------------

def open_store(data_dir, *, build: bool = True, widen: bool = False):
    """The corpus store of data_dir with a RayProbe attached, and with widen a TermWidener too.
    With build, the indexes the road reads are made now (the start-up build fills the lexical index
    only), so the ranking is the same before and after the first ingest and across restarts.
    Without widen no co-occurrence graph is kept up: its build is most of an ingest's memory and a
    third of its time, for a stage that is off by default; a widening road attaches it when first
    used (attach_widener)."""
    from vesk_retrieval.corpus_keeper import CorpusKeeper
    from vesk_retrieval.ray_probe import RayProbe

    store = CorpusKeeper(os.fspath(data_dir))
    store._ray_probe = RayProbe()
    if widen:
        attach_widener(store, build=False)
    if build:
        settle(store)
        if store.total_chunks:
            store.rebuild_index()
    return store


_attaching = threading.Lock()


def attach_widener(store, *, build: bool = True):
    """store's TermWidener, attached now when it has none; with build, a newly attached one's graph
    is made from the stored texts at once (the store's rebuild, which restores the other indexes as
    they are and prints the graph's progress line). Every later change of the corpus rebuilds it."""
    from vesk_retrieval.term_widener import TermWidener

    with _attaching:  # two first widening queries attach and build one graph
        widener = getattr(store, "_expander", None)
        if widener is not None:
            return widener
        widener = TermWidener(store._db)
        store._expander = widener
        if build:
            settle(store)
            if store.total_chunks:
                store.rebuild_index()
        return widener


def settle(store) -> None:
    """Wait for the store's start-up build: a command that ends while it runs has its thread
    stopped at exit with an error printed."""
    while store.indexing:
        time.sleep(0.05)


@dataclass
class Hit:
    doc_id: str
    score: float
    chunk: dict  # the stored record: text, title, source_file, source_name, line
    line: int | None = None  # the line of its file where the chunk starts, once located (locate)


# ---- the query ---------------------------------------------------------------------------------

@dataclass
class Query:
    parsed: object               # _search_syntax.ParsedQuery of what the exclusions left
    negated: list[str]           # excluded words and phrases, lower case
    text: str                    # what is retrieved with
    widened: str = ""            # the words the widening added


_EXCLUDED_WORD = re.compile(r"[^\W\d_]{2}", re.UNICODE)


def plain_exclusions(query: str) -> str:
    """query with the leading dashes that exclude nothing taken off: a dash outside quotes, at the
    start or after whitespace, excludes the word after it only when that word begins with two
    letters (or is a quoted phrase); option names (--with-computed-gotos, -X) and numbers (-5)
    are words to search for."""
    out, quoted, i = [], False, 0
    while i < len(query):
        c = query[i]
        if c == '"':
            quoted = not quoted
        elif c == "-" and not quoted and (i == 0 or query[i - 1].isspace()):
            j = i
            while j < len(query) and query[j] == "-":
                j += 1
            rest = query[j:]
            if j - i == 1 and (rest.startswith('"') or _EXCLUDED_WORD.match(rest)):
                out.append(c)
            i = j
            continue
        out.append(c)
        i += 1
    return "".join(out)


_PROSE_FIELD = re.compile(r"\b(title|source|tag|type)\s*:(?=\s|$)")


def plain_filters(query: str) -> str:
    """query with the colon taken off a field name that a space follows, outside quotes: a filter is
    written title:value; "Kernel source: Debian recommendation" is prose, whose words are searched
    for (read as a filter, it kept only chunks whose path holds "debian")."""
    parts = query.split('"')
    parts[::2] = [_PROSE_FIELD.sub(r"\1", part) for part in parts[::2]]
    return '"'.join(parts)


def understand(store, query: str, road: Road = DEFAULT) -> Query:
    """The query read once: exclusions, structure and the text to retrieve with (widened when the
    road widens)."""
    from vesk_retrieval import _negation, _search_syntax

    if road.syntax:
        # One parse decides what is excluded: _negation's two steps, without parse_negation's
        # fallback that searches a query made only of exclusions whole (and so finds what the
        # user excluded); parse_query then reads only what the exclusions left.
        rest, phrases = _negation._extract_negated_quoted(plain_exclusions(plain_filters(query)))
        rest, terms = _negation._extract_negated_terms(rest)
        negated = list(phrases) + list(terms)
        parsed = _search_syntax.parse_query(" ".join(rest.split()))
        text = parsed.clean_query
    else:
        negated, parsed, text = [], _search_syntax.ParsedQuery(), " ".join(query.split())
    q = Query(parsed, negated, text)
    if road.widen != "off" and text:
        q.widened = widening(attach_widener(store), text, negated, stop_words=road.widen == "all")
        if q.widened:
            q.text = f"{text} {q.widened}"
    return q


def widening(widener, text: str, negated: list[str], stop_words: bool = False) -> str:
    """The words the widener adds for the rare words of text, none with the stem of an excluded
    word. Stop words are not rare unless stop_words: the widener counts every stem the index
    lacks as rare, the index holds no stop word, and so "report a bug in bash" gained the
    neighbours of "a" and "in", rare words of the corpus unrelated to the query."""
    from vesk_retrieval import _engine

    if widener is None:
        return ""
    stop = set() if stop_words else _engine._STOP
    words = [w for w in text.split() if any(s not in stop for s in _engine._tokenize(w))]
    if not words:
        return ""
    asked = " ".join(words)
    expanded = widener.expand(asked)
    banned = set(_engine._tokenize(" ".join(negated)))
    return " ".join(w for w in expanded[len(asked):].split() if not banned.intersection(_engine._tokenize(w)))


# ---- ranking -----------------------------------------------------------------------------------

def rank(store, query: str, k: int, road: Road = DEFAULT) -> list[Hit]:
    """The best k chunks for query, best first, by the road's stages."""
    return rank_understood(store, understand(store, query, road), k, road)


def rank_understood(store, q: Query, k: int, road: Road = DEFAULT) -> list[Hit]:
    if not q.text or k <= 0:
        return []
    # Filters drop hits, exclusions and boosts reorder them: only then are more candidates needed.
    pool = k * road.pool if q.negated or q.parsed.has_structure else k
    chunks: dict = {}
    while True:
        hits = retrieve(store, q.text, pool, road.retriever)
        chunks.update(store.get_chunks_batch([h["doc_id"] for h in hits if h["doc_id"] not in chunks]))
        kept = rescore(hits, chunks, q)
        # A filter keeps every chunk that matches, however far down the ranking it stands: the pool
        # grows until k candidates pass or the retriever has no more to give.
        if not q.parsed.field_filters or len(kept) >= k or len(hits) < pool or pool >= store.total_chunks:
            break
        pool *= 4
    return [Hit(h["doc_id"], h["score"], chunks[h["doc_id"]]) for h in kept[:k] if h["doc_id"] in chunks]


def retrieve(store, text: str, top_k: int, retriever: str) -> list[dict]:
    """The best top_k candidates for text by one of RETRIEVERS, as {"doc_id", "score"}, best first."""
    from vesk_retrieval import _engine

    if retriever == "fused":
        return [dict(h) for h in store._ray_probe.retrieve(text, top_k=top_k)]
    if retriever == "blend":
        return reciprocal_rank_fusion([_engine.retrieve(text, top_k=top_k),
                                       store._ray_probe.retrieve(text, top_k=top_k)], top_k)
    if retriever == "aux":
        return aux_retrieve(store, text, top_k)
    return _engine.retrieve(text, top_k=top_k)


def reciprocal_rank_fusion(lists: list[list[dict]], top_k: int) -> list[dict]:
    """One ranking of several: a chunk scores the sum of 1 / (RRF_K + its rank) over the lists that
    hold it (ranks from 1); ties keep the order in which chunks were first met."""
    scores: dict[str, float] = {}
    for hits in lists:
        for rank, h in enumerate(hits, 1):
            scores[h["doc_id"]] = scores.get(h["doc_id"], 0.0) + 1.0 / (RRF_K + rank)
    best = sorted(scores.items(), key=lambda kv: -kv[1])[:top_k]
    return [{"doc_id": d, "score": s} for d, s in best]


def rescore(hits: list[dict], chunks: dict, q: Query) -> list[dict]:
    """The hits after the negation penalty, the field filters and the phrase and OR boosts."""
    from vesk_retrieval import _negation, _search_syntax

    if q.negated:
        # The penalty addresses candidates by row; here a row is the hit's place in this list.
        texts = [chunks[h["doc_id"]]["text"].lower() if h["doc_id"] in chunks else "" for h in hits]
        scored = _negation.apply_negation_penalty(
            [(i, h["score"]) for i, h in enumerate(hits)], q.negated, texts, None)
        for row, score in scored:
            hits[row]["score"] = score
        hits.sort(key=lambda h: h["score"], reverse=True)

    def text_of(doc_id):
        chunk = chunks.get(doc_id)
        return chunk["text"] if chunk else ""

    hits = _search_syntax.apply_field_filters(hits, q.parsed, chunks.get)
    hits = _search_syntax.apply_phrase_boost(hits, q.parsed, text_of)
    return _search_syntax.apply_or_boost(hits, q.parsed, text_of)


def confidence(hits: list[Hit], reranked: bool = False) -> str | None:
    """The confidence level of a ranking, or None: the levels rate a cross-encoder's scores, and a
    BM25 or fused score list is no such thing (rated, it is always LOW)."""
    if not reranked:
        return None
    from vesk_retrieval import _confidence
    return _confidence.compute_confidence(sorted((h.score for h in hits), reverse=True)).level


# ---- the auxiliary indexes ---------------------------------------------------------------------

@dataclass
class AuxTable:
    """The doc ids by row that the three auxiliary indexes share, with the row of each id, kept
    between queries (a table over every id per query costs more than the query)."""
    version: tuple
    doc_ids: list[str]
    row_of: dict[str, int] = field(default_factory=dict)


_aux: AuxTable | None = None
_aux_lock = threading.Lock()  # one build at a time when request threads query at once


def aux_version(store) -> tuple:
    from vesk_retrieval import _engine
    return store._corpus_version(), _engine._N


def aux_table(store) -> AuxTable:
    """The auxiliary indexes for the store's corpus as it is, built when it changed."""
    global _aux
    version = aux_version(store)
    table = _aux
    if table is not None and table.version == version:
        return table
    with _aux_lock:
        if _aux is None or _aux.version != version:
            doc_ids = build_aux_indexes()
            _aux = AuxTable(version, doc_ids, {d: r for r, d in enumerate(doc_ids)})
        return _aux


def build_aux_indexes() -> list[str]:
    """Build the auxiliary ranking indexes from one snapshot of the lexical engine, in their order:
    the wave index, then the spatial index and the block routing from its power spectra. Returns
    the doc ids by row (the row order the three indexes share)."""
    from vesk_retrieval import _engine, _spatial, _wave, _wormhole

    snap = _engine._aux_snapshot()
    _wave.build_wave_index(snap["doc_tokens"], snap["idf"], _engine._tokenize)
    spectra = _wave._power_spectra
    _spatial.build_spatial_index(spectra, snap["postings_idx"], snap["idf"])
    _wormhole.build_wormhole_index(snap["postings_idx"], snap["postings_tf"], snap["idf"], snap["doc_len"],
                                   snap["n_docs"], spectra)
    return list(snap["doc_ids"])


def aux_retrieve(store, query: str, top_k: int) -> list[dict]:
    """The query's power fingerprint; BM25 hits kept to the routed blocks' rows (all rows while
    routing is off); spatial candidates added (score 0); every candidate rescored spectrally; the
    best top_k as {"doc_id", "score"}."""
    return aux_ranked(aux_table(store), query, top_k)


def aux_ranked(table: AuxTable, query: str, top_k: int) -> list[dict]:
    """aux_retrieve over the given id table."""
    from vesk_retrieval import _engine, _spatial, _wave, _wormhole

    tokens, idf = _engine._tokenize(query), _engine._idf
    power = _wave.query_fingerprint(tokens, idf)
    routed = _wormhole.wormhole_route(tokens, idf, power)
    allowed = set(routed.tolist()) if len(routed) else None
    scores: dict[int, float] = {}
    for hit in _engine.retrieve(query, top_k=max(20 * top_k, 200)):
        row = table.row_of.get(hit["doc_id"])
        if row is not None and (allowed is None or row in allowed):
            scores[row] = hit["score"]
    for row in _spatial.spatial_candidates(power, tokens, idf).tolist():
        scores.setdefault(row, 0.0)
    if not scores:
        return []
    rows = list(scores)
    rescored = _wave.wave_rescore(tokens, rows, [scores[r] for r in rows], idf)
    best = sorted(zip(rows, rescored.tolist()), key=lambda rs: (-rs[1], rs[0]))[:top_k]
    return [{"doc_id": table.doc_ids[r], "score": s} for r, s in best]


# ---- presenting a hit --------------------------------------------------------------------------

PREVIEW_CHARS = 100


def where(hit: Hit) -> str:
    """path:line of the line in the file where the hit's chunk starts, as locate found it, or path
    alone when it found none."""
    path = hit.chunk["source_file"]
    return f"{path}:{hit.line}" if hit.line is not None else path


def locate(store, hits: list[Hit]) -> list[Hit]:
    """The hits, each with the line of its file where its chunk starts (Hit.line, file_line), read
    beneath its source's folder as the store opens it for a check or refresh
    (store.open_source_folder: the host's folder_check when set, else the folder as stored), as
    the ingest read it. A file not below its source's folder, or one that now leads outside it (a
    link), and a source without a folder (gone, refused by the check, no folder source), give no
    line: nothing is read by a name that may lead elsewhere."""
    from vesk_retrieval import chunker

    opener = getattr(store, "open_source_folder", None)
    by_source: dict = {}
    for hit in hits:
        by_source.setdefault(hit.chunk.get("source_name"), []).append(hit)
    for name, of_source in by_source.items():
        opened = opener(name) if opener is not None and isinstance(name, str) else None
        if opened is None:
            continue
        folder, fd = opened
        try:
            with chunker.beneath(folder, fd):
                for hit in of_source:
                    path = hit.chunk["source_file"]
                    if isinstance(path, str) and path.startswith(folder.rstrip(os.sep) + os.sep):
                        hit.line = file_line(path, hit.chunk.get("line"), hit.chunk["text"])
        finally:
            os.close(fd)
    return hits


# The chunker's context line, as its own removal pattern reads it: up to the next "]", across line
# breaks, since a name in it keeps the line breaks it was found with.
_CONTEXT = re.compile(r"\[Context:[^\]]*\]")


def _words(text: str) -> list[str]:
    """The chunk's lines without the chunker's context line."""
    return _CONTEXT.sub("", text).splitlines()


def passage(hit: Hit, query: str, width: int = PREVIEW_CHARS) -> str:
    """The chunk on one line, cut to about width characters, from the word where the most distinct
    query words follow within that width (from its start when it holds none), with "..." where it
    was cut."""
    from vesk_retrieval import _engine

    words = " ".join(_words(hit.chunk["text"])).split()
    stems = set(_engine._tokenize(query)).difference(_engine._STOP)
    found = [stems.intersection(_engine._tokenize(w)) for w in words] if stems else []
    best, best_held = 0, 0
    for i in (i for i, f in enumerate(found) if f or i == 0):
        held, length, end = set(), -1, i
        while end < len(words) and length + 1 + len(words[end]) <= width - 6:
            length += 1 + len(words[end])
            held |= found[end]
            end += 1
        if len(held) > best_held:
            best, best_held = i, len(held)
    flat = " ".join(words[best:])
    lead = "..." if best else ""
    room = width - len(lead)
    return lead + (flat if len(flat) <= room else flat[: room - 3].rstrip() + "...")


_HTML = (".html", ".htm", ".xhtml")
_SEPARATOR = r"[\W_]+"
_HTML_SEPARATOR = r"(?:[\W_]|<(script|style)\b.*?</\1\s*>|<[^>]*>|&#?\w+;)+"


# Files whose own bytes are text a user reads by line, beside the readers' plain-text suffixes;
# any other format (PDF, office files, pictures) has no line of its own to point at.
_TEXT_FORMATS = frozenset({".eml", ".mbox", ".csv", ".tsv", ".json", ".xml", ".yaml", ".yml", ".toml",
                           ".srt", ".vtt"})


def _has_lines(path: str) -> bool:
    from vesk_retrieval import readers

    suffix = os.path.splitext(path)[1].lower()
    return suffix in readers.TEXT_EXTENSIONS or suffix in _TEXT_FORMATS


_texts_kept: dict = {}  # the last files' texts by (path, size, hash of their bytes)
_texts_lock = threading.Lock()  # request threads present hits at once
TEXTS_KEPT = 4


def _texts(path: str) -> tuple[str, str] | None:
    """(the text the readers extract from path, the file's own text with \\r\\n as \\n), or None when
    the file is not text. Read as the folder ingest reads it (chunker._file_bytes and the readers):
    a regular file of at most the walk's size cap, judged by what was opened (a stored file may
    since have become a FIFO, whose open waits for a writer for ever, or a link to a device, which
    never ends), beneath the thread's checked folder when that holds the path."""
    from vesk_retrieval import chunker, readers

    try:
        raw = chunker._file_bytes(path)
    except ValueError:
        return None  # a name no file can have
    if raw is None or b"\0" in raw[:8192]:
        return None  # a binary format: it has no lines of its own to show
    key = (path, len(raw), hash(raw))
    with _texts_lock:
        if (kept := _texts_kept.get(key)) is not None:
            return kept
    try:
        extracted, _status = readers.read_file(path)
    except (OSError, ValueError):
        return None
    texts = extracted, raw.decode("utf-8", errors="replace").replace("\r\n", "\n")
    with _texts_lock:
        _texts_kept[key] = texts
        while len(_texts_kept) > TEXTS_KEPT:
            del _texts_kept[next(iter(_texts_kept))]
    return texts


def file_line(path: str, line: int | None, text: str) -> int | None:
    """The line of the file at path where a chunk (its text, and `line`, its line in the extracted
    text) starts: the line that holds the chunk's first words. They are looked for in the extracted
    text nearest to `line` (the chunker may give a long paragraph's chunks all its first line, and a
    chunk's overlap starts before its line), then, unless the file's text is the extracted text,
    the same occurrence of them in the file (HTML tags and entities, mail headers and encodings
    between the words). None when the file is not text or no longer holds them. The file is read
    beneath the thread's checked folder when that holds it (locate sets its source's)."""
    if line is None or not _has_lines(path):
        return None
    texts = _texts(path)
    if texts is None:
        return None
    extracted, raw = texts
    hint = 0
    for _ in range(line - 1):
        hint = extracted.find("\n", hint) + 1
        if hint == 0:
            return None
    # the chunk's own words, not its context line; the chunker may have re-spaced them
    words = re.findall(r"[^\W_]+", " ".join(_words(text))[:2000])
    same = extracted == raw
    sep = _SEPARATOR if same or not path.lower().endswith(_HTML) else _HTML_SEPARATOR
    for skip in range(4):  # a first word the file spells otherwise (a title, an encoded header)
        for n in (12, 6, 3):
            key_words = words[skip:skip + n]
            if len(key_words) < min(n, 3):
                continue
            key = re.compile(_SEPARATOR.join(re.escape(w) for w in key_words), re.IGNORECASE)
            found = [m.start() for m in key.finditer(extracted)]
            if not found:
                continue
            at = min(range(len(found)), key=lambda i: abs(found[i] - hint))
            if same:
                return raw.count("\n", 0, found[at]) + 1
            in_file = [m.start() for m in re.finditer(sep.join(re.escape(w) for w in key_words), raw,
                                                      re.IGNORECASE | re.DOTALL)]
            if in_file:
                return raw.count("\n", 0, in_file[min(at, len(in_file) - 1)]) + 1
    return None


# ---- ingest ------------------------------------------------------------------------------------

class NotAFolder(ValueError):
    """The path given to ingest is no folder (missing, a file, or text no path can hold)."""


class FolderHeld(ValueError):
    """Another source holds the folder, or a folder or file within it: its chunks have the same ids.
    `holder` names that source; each host adds its own way to remove it to the message."""

    def __init__(self, message: str, holder: str):
        super().__init__(message)
        self.holder = holder


class ReadFailed(Exception):
    """Reading the folder ended with an error other than a file that cannot be read (a fault of a
    reader): one line naming the file and the error; nothing of the folder is kept."""

    def __init__(self, folder: str, error: BaseException):
        notes = getattr(error, "__notes__", None) or []
        where = next((n.removeprefix("while reading ") for n in notes
                      if n.startswith("while reading ")), folder)
        what = " ".join(str(error).split())
        super().__init__(f"reading {where} failed: {type(error).__name__}" + (f": {what}" if what else ""))


def path_problem(path: str) -> str | None:
    """Why path cannot name a file on this system, or None."""
    if "\0" in path:
        return "holds a NUL character"
    try:
        os.fsencode(path)
    except UnicodeEncodeError:
        return "holds a lone surrogate that no file name can hold"
    return None


def resolve_folder(folder: str) -> str:
    """folder with links, "." and ".." and repeated separators resolved: chunk ids are made from the
    path text, so one folder under two spellings would be stored (and found) twice."""
    if problem := path_problem(folder):
        raise NotAFolder(f"{folder!r} {problem}")
    return os.path.realpath(folder)


def check_folder(folder: str, folder_fd: int | None = None) -> str:
    """The folder resolved (resolve_folder); NotAFolder when it is no folder. With the descriptor
    open_folder gave for it, the folder is what was opened: its resolved path must still be the one
    the kernel gives for the descriptor (else it was exchanged meanwhile, and its path now names
    another folder)."""
    real = resolve_folder(folder)
    if folder_fd is not None and real != opened_path(folder_fd):
        raise NotAFolder(f"{folder} changed while it was being opened")
    if not os.path.isdir(real):
        what = "is a file, not a folder" if os.path.exists(real) else "does not exist"
        raise NotAFolder(f"{folder} {what}")
    return real


def opened_path(fd: int) -> str:
    """The path the kernel gives for what an open descriptor names."""
    return os.readlink(f"/proc/self/fd/{fd}")


def open_folder(real: str) -> int:
    """The resolved folder (resolve_folder's path) opened without following a link, and checked:
    the kernel's path for what was opened is `real`, and `real` names that very folder (its device
    and inode). NotAFolder when it is no folder or was exchanged for a link meanwhile; OSError when
    the process has no descriptor left (out_of_descriptors). A host that checked `real` reads
    through the descriptor (chunker.beneath), so what it checked is what it reads; the caller
    closes it."""
    try:
        fd = os.open(real, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        if e.errno in OUT_OF_DESCRIPTORS:
            raise  # says nothing of the folder
        raise NotAFolder(f"{real} cannot be opened as a folder: {e.strerror}") from None
    try:
        opened, named = os.fstat(fd), os.stat(real)
        same = opened_path(fd) == real and (opened.st_dev, opened.st_ino) == (named.st_dev, named.st_ino)
    except OSError:
        same = False  # gone meanwhile, or no way to ask the kernel: nothing is read unchecked
    if not same:
        os.close(fd)
        raise NotAFolder(f"{real} changed while it was being opened")
    return fd


def source_name_of(folder: str) -> str:
    """The source name a folder gets when none is given: its own name (the root's is its path),
    each byte of it that is not UTF-8 shown as U+FFFD (a name is stored as text)."""
    return os.fsencode(os.path.basename(folder) or folder).decode("utf-8", "replace")


def check_not_held(store, folder: str, source_name: str) -> None:
    """FolderHeld when a source other than source_name holds the resolved folder, a folder above it,
    or anything within it: the store would move that source's chunks of the same files to this one,
    so one folder kept under two names would leave the other name short of its files. Folders are
    compared by their identity too: a bind mount is a second name that resolving keeps."""
    me, above_me = folder_identity(folder), identities_above(folder)
    for source in known_sources(store):
        path = source.path
        if source.name == source_name or not isinstance(path, str) or not os.path.isabs(path):
            continue  # a web source's path is its address
        held, who = os.path.realpath(path), source.name
        it = folder_identity(held)
        if held == folder or (me is not None and it == me):
            known_as = f" (as {held})" if held != folder else ""
            raise FolderHeld(f"source '{who}' already holds {folder}{known_as}: search it, or remove it first", who)
        if folder.startswith(held.rstrip(os.sep) + os.sep) or it in above_me:
            raise FolderHeld(f"{folder} lies in {held}, which source '{who}' holds: remove it first", who)
        if held.startswith(folder.rstrip(os.sep) + os.sep) or me in identities_above(held):
            raise FolderHeld(f"{folder} holds {held}, which source '{who}' holds: remove it first", who)


def folder_identity(path: str) -> tuple[int, int] | None:
    """(device, inode) of path, or None when it cannot be read (gone, no permission)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def identities_above(path: str) -> set[tuple[int, int]]:
    """The identities of the folders that hold path, up to the root."""
    found = set()
    while (parent := os.path.dirname(path)) != path:
        path = parent
        if (identity := folder_identity(path)) is not None:
            found.add(identity)
    return found


INGEST_LOCK = ".ingest.lock"
INGEST_RUNNING = "another ingest of this data directory is running"
WAITING_LINE = "  Waiting for another ingest of this data directory to end"
INGEST_POLL = 0.1  # seconds between two looks at the turn while it is waited for

OUT_OF_DESCRIPTORS = (errno.EMFILE, errno.ENFILE)  # the process's descriptors, or the system's


def causes(error: BaseException | None):
    """error and the errors it came of (its cause, else its context), each once."""
    seen = set()
    while error is not None and id(error) not in seen:
        yield error
        seen.add(id(error))
        error = error.__cause__ or error.__context__


def out_of_descriptors(error: BaseException | None) -> str | None:
    """The reason, when error or one it came of says that the process (or the system) has no file
    descriptor left: an OSError with that errno, or a module whose load failed for it (the loader
    says so only in words); else None."""
    for e in causes(error):
        if isinstance(e, OSError) and e.errno in OUT_OF_DESCRIPTORS:
            return os.strerror(e.errno)
        if isinstance(e, ImportError):
            for n in OUT_OF_DESCRIPTORS:
                if os.strerror(n) in str(e):
                    return os.strerror(n)
    return None


class IngestTurn:
    """The data directory's ingests one at a time, in every process on it (the command line and
    the HTTP host alike), so that the check that no other source holds a folder and the add that
    takes it are one step: one folder sent twice at once under two names is stored once. An
    flock(2) on a file of its own in the data directory: the store's write lock is held shared by
    every writer, which would not keep the other ingest out. A directory where the file cannot be
    made is ingested without it (the store's own write then says what is wrong); a process without
    a descriptor left cannot know, and raises OSError. Each try opens the file itself, so two
    turns in one process take turns as two processes do, and a turn waited for holds no descriptor
    between its tries (a host may have hundreds waiting). Closed, it is given back."""

    def __init__(self, store):
        self.path = os.path.join(os.path.dirname(store._sources_path()), INGEST_LOCK)
        self.fd = None
        self.held = False

    def take(self) -> bool:
        """Whether the turn is this one's now (tried once, without waiting)."""
        if self.held:
            return True
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as e:
            if e.errno in OUT_OF_DESCRIPTORS:
                raise
            self.held = True  # no lock file can be made here: the store's write says why
            return True
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BaseException as e:
            os.close(fd)
            if isinstance(e, BlockingIOError):
                return False
            raise
        self.fd, self.held = fd, True
        return True

    def close(self) -> None:
        fd, self.fd, self.held = self.fd, None, False
        if fd is not None:
            os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


@contextmanager
def ingest_turn(store, safe_point=None):
    """An IngestTurn, waited for; the wait said in one line on standard error (the command line's
    way: it may wait while another process ingests into the same data directory). The wait tries
    the turn every INGEST_POLL seconds, and between two tries calls safe_point (if given), which
    may raise to give up waiting (the command line's Ctrl-C)."""
    with IngestTurn(store) as turn:
        if not turn.take():
            print(WAITING_LINE, file=sys.stderr, flush=True)
            while not turn.take():
                if safe_point is not None:
                    safe_point()
                time.sleep(INGEST_POLL)
        yield turn


def known_sources(store) -> list:
    """The store's sources, with those another process saved since the store last looked (a
    command-line ingest into the data directory of a running HTTP host): the store takes them
    up itself; in an ingest turn, every ingest that ended is among them."""
    store.reload_sources()
    return store.get_sources()


class _AboveBar(io.TextIOBase):
    """A stream whose lines are printed above a progress bar (which is cleared and drawn again)."""

    def __init__(self, bar, stream):
        self.bar, self.stream, self.pending = bar, stream, ""

    def write(self, s: str) -> int:
        self.pending += s
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            self.bar.write(line, file=self.stream)
        return len(s)

    def flush(self) -> None:
        if getattr(self.stream, "closed", False):
            # The stream went first (a logger made during the ingest keeps this object until the
            # interpreter's exit, or a test's capture ends): nothing can be shown any more.
            self.pending = ""
            return
        if self.pending:
            self.bar.write(self.pending, file=self.stream)
            self.pending = ""
        self.stream.flush()


@contextmanager
def library_lines_above(bar, stream):
    """Whatever the libraries the readers use (fonts, OCR) log or warn while the bar is drawn on
    stream is printed above it, each line whole: standard error is replaced for the while, and so
    is the stream of every console log handler that libraries made before."""
    with _bar_lock:  # another thread's ingest would give back the streams it found: these
        yield from _lines_above(bar, stream)


_bar_lock = threading.Lock()


def bar_drawn() -> bool:
    """Whether an ingest's progress bar stands on standard error now (its line not ended)."""
    return _bar_lock.locked()


def console_handlers() -> list[logging.StreamHandler]:
    """The log handlers of every logger that print to standard output or error."""
    consoles = (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__)
    loggers = [logging.root, *(lg for lg in logging.Logger.manager.loggerDict.values()
                               if isinstance(lg, logging.Logger))]
    return [h for lg in loggers for h in lg.handlers if isinstance(h, logging.StreamHandler) and h.stream in consoles]


def _lines_above(bar, stream):
    above = _AboveBar(bar, stream)
    handlers = console_handlers()
    saved = [(h, h.stream) for h in handlers]
    shown_err = sys.stderr
    try:
        for h in handlers:
            h.stream = above
        sys.stderr = above
        yield
    finally:
        sys.stderr = shown_err
        for h, s in saved:
            h.stream = s
        above.flush()


def library_folders() -> tuple[str, ...]:
    """The folders installed libraries are imported from: the environment's and the system's
    site-packages and the user's, each as given and resolved."""
    import site
    import sysconfig

    found = [*site.getsitepackages(), site.getusersitepackages(),
             *(sysconfig.get_paths().get(k) for k in ("purelib", "platlib"))]
    return tuple(dict.fromkeys(f for d in found if d for f in (d, os.path.realpath(d))))


class LibraryLog(logging.Filter):
    """The hosts' rule for the log lines of the libraries the readers use (a PDF library, an OCR
    engine): their warnings once per kind (logger, level and message, whatever it names), lower
    levels not at all. An ingest otherwise repeats one warning for every font or icon it meets, and
    why a file gave no chunk is said in the summary anyway. A library's line is one logged by code
    installed as a library (library_folders), whatever its logger's name; a host's own code, and
    the hosts' own loggers (the server's), log as they would without the rule. Errors and worse
    pass every time, whoever logs them (asyncio's "Task exception was never retrieved" is one per
    failed task). A record is judged once, wherever the rule meets it first (its logger, then a
    handler it reaches)."""

    OWN = ("uvicorn", "fastapi", "starlette", "vesk_retrieval")
    VERDICT = "_vesk_library_log"  # the record's attribute holding the judgement

    def __init__(self):
        super().__init__()
        self.seen: set = set()
        self.lock = threading.Lock()  # the readers log from the ingest's threads
        self.folders = tuple(f.rstrip(os.sep) + os.sep for f in library_folders())
        self.libraries: dict[str, bool] = {}  # pathname -> whether it is a library's code
        self.made: list[logging.Logger] = []  # the loggers made while the rule was on

    def filter(self, record: logging.LogRecord) -> bool:
        verdict = record.__dict__.get(self.VERDICT)
        if verdict is None:
            verdict = self.judge(record)
            setattr(record, self.VERDICT, verdict)
        return verdict

    def judge(self, record: logging.LogRecord) -> bool:
        if record.levelno >= logging.ERROR or record.name.partition(".")[0] in self.OWN \
                or not self.library_code(record.pathname):
            return True
        if record.levelno < logging.WARNING:
            return False
        kind = (record.name, record.levelno, str(record.msg))
        with self.lock:
            new = kind not in self.seen
            self.seen.add(kind)
        return new

    def library_code(self, path: str) -> bool:
        """Whether the file that logged (a record's pathname) lies in a library folder."""
        known = self.libraries.get(path)
        if known is None:
            known = any(p.startswith(self.folders) for p in (path, os.path.realpath(path)))
            self.libraries[path] = known
        return known


_ruling = threading.Lock()  # the rules on, and the logger class given while any is
_rules_on: list[LibraryLog] = []
_class_given: tuple[type, type] | None = None  # (the class set for the rules, the class before)


def _rule_new_loggers(rule: LibraryLog) -> None:
    """Loggers made while a rule is on get every rule then on as their own filter: a library that
    makes its logger (and a handler of its own that does not pass records on) at its first use,
    in the middle of an ingest, logs through the rule from its first line. The class of a new
    logger is logging's setting (logging.setLoggerClass): set once while any rule is on, whatever
    the rules' overlap across threads, and given back when the last ends (unless another was set
    since)."""
    global _class_given
    with _ruling:
        if not _rules_on:
            before = logging.getLoggerClass()

            class Ruled(before):
                def __init__(self, name, *args, **kwargs):
                    super().__init__(name, *args, **kwargs)
                    if name.partition(".")[0] not in LibraryLog.OWN:
                        with _ruling:
                            for on in _rules_on:
                                self.addFilter(on)
                                on.made.append(self)

            logging.setLoggerClass(Ruled)
            _class_given = (Ruled, before)
        _rules_on.append(rule)


def _unrule_new_loggers(rule: LibraryLog) -> list[logging.Logger]:
    """The rule off for new loggers; the loggers made while it was on."""
    global _class_given
    with _ruling:
        _rules_on.remove(rule)
        if not _rules_on and _class_given is not None:
            ruled, before = _class_given
            if logging.getLoggerClass() is ruled:
                logging.setLoggerClass(before)
            _class_given = None
        return rule.made


@contextmanager
def quiet_libraries():
    """LibraryLog on what the host owns and prints through: every handler that prints to the
    console and logging's last resort (a library without a handler of its own logs through it);
    on the root logger and every library's logger made so far, and on those made meanwhile (an OCR
    engine makes its logger and a console handler of its own at its first use, in the middle of an
    ingest, whose records never reach the host's handlers). No method of logging is replaced; what
    it set is given back at the end, however rules on several threads overlap."""
    rule = LibraryLog()
    handlers = [*console_handlers(), *([logging.lastResort] if logging.lastResort else [])]
    loggers = [logging.root, *(lg for name, lg in list(logging.Logger.manager.loggerDict.items())
                               if isinstance(lg, logging.Logger) and name.partition(".")[0] not in LibraryLog.OWN)]
    for f in (*handlers, *loggers):
        f.addFilter(rule)
    _rule_new_loggers(rule)
    try:
        yield rule
    finally:
        for f in (*handlers, *loggers, *_unrule_new_loggers(rule)):
            f.removeFilter(rule)


def chunk_folder(chunker, folder: str, source_name: str, sink=None) -> tuple[list[dict], dict, list[tuple[str, int]]]:
    """(records, citation map, (path, chunks) of every file taken) of folder by chunk_directory,
    with a progress bar on standard error: bytes read (and their rate), files taken and chunks made
    so far. With a sink, the records go to it in batches as they are made (and none are returned)."""
    from tqdm import tqdm

    taken = []
    chunks = 0  # a running total: summing taken at every file made a folder's ingest quadratic
    with tqdm(unit="B", unit_scale=True, desc="Chunking", file=sys.stderr, dynamic_ncols=True) as bar:
        def progress(path: str, n: int) -> None:
            nonlocal chunks
            taken.append((path, n))
            chunks += n
            try:
                size = os.path.getsize(path)
            except OSError:
                size = 0  # gone since the walk saw it
            bar.set_postfix_str(f"{len(taken):,} files, {chunks:,} chunks", refresh=False)
            bar.update(size)

        with library_lines_above(bar, sys.stderr):
            more = {} if sink is None else {"sink": sink}
            records, citations = chunker.chunk_directory(folder, source_name, progress=progress, **more)
    return records, citations, taken


def why_empty(path: str) -> str:
    """Why a file the ingest took gave no chunk, as the readers tell it."""
    from vesk_retrieval import readers

    try:
        text, status = readers.read_file(path)
    except Exception as e:  # noqa: BLE001 - the reason is what the user needs, whatever it is
        return f"unreadable: {e}"
    if not text:
        # a status names the failure ("pdf_error: ...", "needs: pip install ...", "ocr_no_text");
        # a bare format name means the reader found nothing to read
        return status if status and ("_" in status or ":" in status or status == "unsupported") \
            else f"no text in this {status or 'file'}"
    return "no text" if not text.strip() else "no chunk"


def file_by_file(batches, refused: dict):
    """A sink for chunk_folder that adds to batches; a batch the store refuses (it refuses a batch
    whole, before writing any of it) is added again file by file, and the files it still refuses
    are left out, their reason in refused by path. A batch holds whole files."""
    def sink(records):
        try:
            batches.add(records)
        except ValueError:
            if batches.closed:
                raise  # nothing more can be added: no file is to blame
            for path, of_file in groupby(records, key=lambda r: r["source_file"]):
                try:
                    batches.add(list(of_file))
                except ValueError as e:
                    refused[path] = str(e)
    return sink


def ingest(store, chunker, folder: str, source_name: str, *, folder_fd: int | None = None,
           turn: IngestTurn | None = None) -> dict:
    """Chunk folder and store it, resolved, under source_name, replacing what that source held:
    add_chunks' result with "skipped", the files taken that gave no chunk, each {"path", "reason"},
    and those whose chunks the store refused, each {"path", "reason", "chunks"}. A folder that does
    not exist, or a file, raises NotAFolder, and one another source holds FolderHeld, before
    anything is written. A reader's fault raises ReadFailed, and what the folder had stored by
    then is removed again. folder_fd: the folder as open_folder opened it, for a caller that reads
    through it (chunker.beneath). turn: the data directory's ingest turn, already taken by the
    caller (IngestTurn.take); without one, it is waited for (ingest_turn)."""
    folder = check_folder(folder, folder_fd)
    if turn is not None and not turn.held:
        raise RuntimeError("the ingest turn given is not taken")
    with nullcontext(turn) if turn is not None else ingest_turn(store):
        check_not_held(store, folder, source_name)
        with nullcontext() if folder_fd is not None else read_beneath(chunker, folder):
            return _ingest_checked(store, chunker, folder, source_name)


@contextmanager
def read_beneath(chunker, folder: str):
    """folder opened (open_folder) and everything of it read beneath what was opened while the
    block runs (the walk, the readers, the count of what the walk passed over): a folder in it
    exchanged for a link meanwhile leads nowhere outside."""
    fd = open_folder(folder)
    try:
        with chunker.beneath(folder, fd):
            yield
    finally:
        os.close(fd)


def _ingest_checked(store, chunker, folder: str, source_name: str) -> dict:
    """ingest of a folder checked as no other source's, in the ingest turn."""
    if source_name in store.sources:
        store.remove_source(source_name)  # the add alone would keep rows of files now gone
    # The records go to the store in batches while the folder is read, so memory follows a batch,
    # not the folder, and storing overlaps reading; an interrupted ingest keeps what it stored.
    refused: dict[str, str] = {}
    try:
        with store.add_chunks_in_batches(source_name, "directory", folder) as batches:
            _, citations, taken = chunk_folder(chunker, folder, source_name, sink=file_by_file(batches, refused))
    except ValueError:
        raise  # the store's refusal
    except Exception as e:
        # a fault, not a bad file: a source holding part of the folder would pass for all of it
        if source_name in store.sources:
            store.remove_source(source_name)
        raise ReadFailed(folder, e) from e
    result = dict(batches.close())
    citations = {p: c for p, c in citations.items() if p not in refused}
    if citations and hasattr(store, "store_citations"):
        store.store_citations(citations)
    result["skipped"] = [{"path": p, "reason": why_empty(p)} if n == 0
                         else {"path": p, "reason": refused[p], "chunks": n}
                         for p, n in taken if n == 0 or p in refused]
    result["passed_over"] = passed_over(chunker, folder)
    return result


PASSED_OVER_KINDS = 5  # the most common suffixes and folder names an answer names


def passed_over(chunker, folder: str) -> dict:
    """What the folder walk passes over without a word: files of a type no reader takes (their
    suffix not in chunker.TEXT_EXTENSIONS; a name without one) and folders it does not enter by
    their names (the walk's: names beginning with "." and chunker.SKIP_DIRS), whose files are not
    counted. As {"files", "folders", "suffixes": {suffix or "": files}, "folder_names": {name:
    folders}}, the two maps of the most common kinds (and "" whenever a file has no suffix). Walked
    by the walk chunk_directory walks (chunker._passed_over), beneath the folder the ingest reads
    beneath: links to folders are not entered, a link to a file outside is no file of it, a folder
    that cannot be listed is passed over."""
    from collections import Counter

    by_suffix, by_name = chunker._passed_over(folder)
    suffixes, names = Counter(by_suffix), Counter(by_name)

    def most_common(counts: Counter) -> dict:
        return dict(sorted(counts.items(), key=lambda kn: (-kn[1], kn[0]))[:PASSED_OVER_KINDS])

    shown = most_common(suffixes)
    if "" in suffixes:
        shown[""] = suffixes[""]  # always counted: the summary says how to have them read
    return {"files": suffixes.total(), "folders": names.total(),
            "suffixes": shown, "folder_names": most_common(names)}


def summary_lines(folder: str, result: dict, seconds: float) -> list[str]:
    lines = [f"  Ingested {result['chunks']:,} chunks from {result['files']:,} files of {folder} in {seconds:.1f}s"]
    skipped = result.get("skipped") or []
    for what, these in (("that gave no chunk", [s for s in skipped if not s.get("chunks")]),
                        ("whose chunks could not be stored", [s for s in skipped if s.get("chunks")])):
        if these:
            lines.append(f"  Skipped {len(these):,} files {what}:")
            lines += [f"    {s['path']}: {s['reason']}" for s in these]
    if passed := passed_over_line(result.get("passed_over")):
        lines.append(passed)
    return lines


def passed_over_line(passed: dict | None) -> str | None:
    """One line on what the walk passed over (passed_over), with where to read the suffixes the
    readers take; None when it passed over nothing. The readers choose by suffix, so a file
    without one (plain text shipped as README or a book's bare name) is said apart, with how to
    have it read."""
    if not passed or not (passed["files"] or passed["folders"]):
        return None

    def kinds(counts: dict, total: int, name) -> str:
        shown = list(counts.items())[:3]
        more = ", ..." if sum(n for _, n in shown) < total else ""
        return ", ".join(name(k, n) for k, n in shown) + more

    parts = []
    bare = passed["suffixes"].get("", 0)
    if bare:
        them = "it" if bare == 1 else "them"
        parts.append(f"{counted(bare, 'file')} without a suffix (the readers choose by suffix: give {them} "
                     f"one, such as .txt for plain text, to have {them} read)")
    if typed := passed["files"] - bare:
        by_suffix = kinds({s: n for s, n in passed["suffixes"].items() if s}, typed,
                          lambda suffix, n: f"{n:,} {suffix}")
        parts.append(f"{counted(typed, 'file')} of a type no reader takes ({by_suffix})")
    if folders := passed["folders"]:
        by_name = kinds(passed["folder_names"], folders, lambda name, n: name)
        parts.append(f"{counted(folders, 'folder')} by {'its name' if folders == 1 else 'their names'} ({by_name})")
    listed = parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + " and " + parts[-1]
    return f"  Passed over {listed}; vesk-readers --formats lists the suffixes read"


def counted(n: int, noun: str) -> str:
    """n and the noun, in the plural unless n is 1: "1 folder", "2 folders"."""
    return f"{n:,} {noun}" if n == 1 else f"{n:,} {noun}s"
