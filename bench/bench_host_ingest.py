"""The hosts' folder ingest as a user runs it: examples/road.py `ingest` into a store opened with
`open_store` (a RayProbe and a TermWidener attached), with its progress bar, on the ingest
benchmark's tree (bench_ingest.py's Debian documentation, laid out by corpus.build_tree). Beside it,
in the same run, the road of another checkout (--before-examples DIR: its examples/ folder, e.g. one
written out with `git archive`), with this install's package. Every run is its own process pinned
(os.sched_setaffinity) to 1 or 2 cores, storing into a fresh data directory; the tree is read once
before, so that every run finds it in the page cache.

    bench/get_corpus.sh && .venv/bin/python bench/bench_host_ingest.py [--size all|1G] [--cores 1 2]
        [--before-examples /tmp/old/examples]
"""
from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import resource
import shutil
import sys
import tempfile
import time
from pathlib import Path

import corpus  # the script's own folder is first on sys.path
from bench_ingest import warm_page_cache

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"


def run(examples: str, tree: str, store_dir: str, widen: str = "off") -> dict:
    sys.path.insert(0, examples)
    import road
    from vesk_retrieval import chunker

    # The hosts open the store so for a road that widens (and before, for every road).
    store = road.open_store(store_dir, widen=True) if widen == "on" else road.open_store(store_dir)
    t0 = time.perf_counter()
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        res = road.ingest(store, chunker, tree, "docs")
    seconds = time.perf_counter() - t0
    graph = [ln for ln in out.getvalue().splitlines() if "co-occurrence graph" in ln]
    return {"s": seconds, "chunks": res["chunks"], "files": res["files"], "graph": graph[-1].strip() if graph else "",
            "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", default="all", help="extracted text of the tree (corpus.build_tree); all: each document once")
    ap.add_argument("--cores", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--tree", help="another tree instead: zipf:SIZE (many-word prose), local:SIZE (text on "
                    "this machine), debian:SIZE (see corpus.named_tree)")
    ap.add_argument("--widen", action="store_true", help="also the road opened for widening (the graph built)")
    ap.add_argument("--before-examples", help="another checkout's examples/ folder")
    ap.add_argument("--run", nargs=4, metavar=("EXAMPLES", "TREE", "STORE", "WIDEN"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        print(json.dumps(run(*args.run)))
        return
    if args.tree:
        tree, info = corpus.named_tree(args.tree)
    else:
        size = None if args.size == "all" else corpus.parse_size(args.size)
        tree = DATA / ("tree-all" if size is None else f"tree-{size // 10**6}M")
        info = corpus.build_tree(tree, size)
    warm_page_cache(tree)
    roads = [("now", str(HERE.parent / "examples"), "off")]
    if args.widen:
        roads.append(("now, widening", str(HERE.parent / "examples"), "on"))
    if args.before_examples:
        roads.append(("before", args.before_examples, "off"))
    text_mb = info['text_bytes'] / 1e6
    print(f"tree: {info['files']:,} files, {text_mb:,.0f} MB of extracted text; "
          f"goal: peak within 3x the text + 300 MB = {3 * text_mb + 300:,.0f} MB\n")
    print("| road | cores | ingest s | s/GB | chunks | files | peak MB | graph line |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for cores in args.cores:
        for name, examples, widen in roads:
            with tempfile.TemporaryDirectory(dir=DATA) as d:
                r = corpus.run_pinned([sys.executable, __file__, "--run", examples, str(tree), d, widen], cores)
            print(f"| {name} | {cores} | {r['s']:.1f} | {r['s'] / (info['text_bytes'] / 1e9):.1f} | "
                  f"{r['chunks']:,} | {r['files']:,} | {r['peak_mb']:,.0f} | {r['graph']} |", flush=True)


if __name__ == "__main__":
    main()
