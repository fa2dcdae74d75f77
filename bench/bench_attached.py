"""CorpusKeeper.add_chunks as the hosts run it (examples/ingest_and_search.py, examples/serve.py): a
RayProbe attached as `_ray_probe` and a TermWidener on the store's connection as `_expander`, beside
the same add_chunks with nothing attached (the store and the lexical index alone), on the chunks of
the ingest benchmark's tree (bench_ingest.py's Debian documentation, laid out by corpus.build_tree).

Every run is its own process pinned (os.sched_setaffinity) to 1 or 2 cores, storing into a fresh
data directory; the chunks are made once (chunker.chunk_directory) and read back from a pickle, so
each run times add_chunks alone. With --before PY the same runs are made with another install's
Python (the tree as it was before a change), in the same session.

The attached run's console lines give the co-occurrence build's own time ("done (N s") and the
anchor build's; the edge write is measured apart by writing the graph's rows again, in their
order, with the same statement through the same connection into a fresh table of the same schema.

    bench/get_corpus.sh && .venv/bin/python bench/bench_attached.py [--size 1G] [--cores 1 2]
        [--before /path/to/other/.venv/bin/python]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import pickle
import re
import resource
import sys
import tempfile
import time
from pathlib import Path

import corpus  # the script's own folder is first on sys.path

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_chunk(args) -> dict:
    from vesk_retrieval import chunker

    records, _ = chunker.chunk_directory(str(args.tree), "docs")
    with open(args.records, "wb") as f:
        pickle.dump(records, f, protocol=pickle.HIGHEST_PROTOCOL)
    return {"chunks": len(records)}


def run_add(args) -> dict:
    from vesk_retrieval import _engine
    from vesk_retrieval import corpus_keeper as ck

    with open(args.records, "rb") as f:
        records = pickle.load(f)
    with tempfile.TemporaryDirectory(dir=DATA) as work:
        store = ck.CorpusKeeper(str(Path(work) / "store"))
        while store.indexing:
            time.sleep(0.01)
        if args.run == "attached":
            from vesk_retrieval.ray_probe import RayProbe
            from vesk_retrieval.term_widener import TermWidener

            store._ray_probe = RayProbe()
            store._expander = TermWidener(store._db)
        out = io.StringIO()
        t = time.perf_counter()
        with contextlib.redirect_stdout(out):
            res = store.add_chunks("docs", "directory", str(args.tree), records)
        total = time.perf_counter() - t
        assert store.total_chunks == _engine._N
        result = {"total_s": total, "index_s": res["index_time_ms"] / 1000.0,
                  "chunks": store.total_chunks, "peak_mb": peak_rss_mb()}
        if args.run == "attached":
            text = out.getvalue()
            graph = re.search(r"Building co-occurrence graph\.\.\. done \(([\d.]+)s, ([\d,]+) terms, ([\d,]+) edges", text)
            probe = re.search(r"RT BVH: ([\d,]+) anchors, (\d+)ms", text)
            assert graph and probe, text
            result.update(graph_s=float(graph.group(1)), edges=int(graph.group(3).replace(",", "")),
                          probe_s=int(probe.group(2)) / 1000.0, write_s=corpus.edge_write_seconds(store._db))
    return result


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=corpus.parse_size, default=corpus.parse_size("1G"),
                    help="the tree's extracted text, e.g. 1G")
    ap.add_argument("--tree-spec", help="another tree instead: zipf:SIZE (many-word prose), local:SIZE "
                    "(text on this machine), debian:SIZE (see corpus.named_tree)")
    ap.add_argument("--cores", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--before", help="another install's Python, run the same way in the same session")
    ap.add_argument("--run", choices=["chunk", "plain", "attached"], help=argparse.SUPPRESS)
    ap.add_argument("--tree", type=Path, help=argparse.SUPPRESS)
    ap.add_argument("--records", type=Path, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        print(json.dumps(run_chunk(args) if args.run == "chunk" else run_add(args)))
        return

    if args.tree_spec:
        tree, info = corpus.named_tree(args.tree_spec)
        name = tree.name
    else:
        name = f"tree-{args.size // 10**6}M"
        tree = DATA / name
        info = corpus.build_tree(tree, args.size)
    records = DATA / f"{name}-records.pkl"
    if not records.exists():
        corpus.run_pinned([sys.executable, __file__, "--run", "chunk", "--tree", str(tree),
                           "--records", str(records)], 2)
    pythons = [("ours", sys.executable)] + ([("before", args.before)] if args.before else [])
    rows = []
    for label, python in pythons:
        for cores in args.cores:
            for run in ("plain", "attached"):
                cmd = [python, __file__, "--run", run, "--tree", str(tree), "--records", str(records)]
                r = corpus.run_pinned(cmd, cores)
                rows.append((label, cores, run, r))
                print(f"{label:6} {cores} core(s) {run:8} {r['total_s']:8.2f} s", flush=True)

    print(f"\ncorpus: {info['files']:,} files, {info['text_bytes'] / 1e6:,.0f} MB of extracted text, "
          f"{rows[0][3]['chunks']:,} chunks")
    print("\n| build | cores | add_chunks s | ratio to the store + lexical index | graph s | "
          "edge write s | graph without the write s | anchors s | edges | peak MB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    plain = {(label, cores): r for label, cores, run, r in rows if run == "plain"}
    for label, cores, run, r in rows:
        base = plain[(label, cores)]["total_s"]
        what = f"{label}: " + ("RayProbe + TermWidener attached" if run == "attached" else "store + lexical index alone")
        extra = ["", "", "", "", ""]
        if run == "attached":
            extra = [f"{r['graph_s']:.1f}", f"{r['write_s']:.1f}", f"{r['graph_s'] - r['write_s']:.1f}",
                     f"{r['probe_s']:.1f}", f"{r['edges']:,}"]
        print(f"| {what} | {cores} | {r['total_s']:.1f} | {r['total_s'] / base:.2f}x | " + " | ".join(extra)
              + f" | {r['peak_mb']:,.0f} |")


if __name__ == "__main__":
    main()
