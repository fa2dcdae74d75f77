"""The web intake's strip_html beside html.parser on documentation pages and on a page with a tag
around every word, with the readers' _strip_html on the same text.

Columns: strip_html (the markup kernel), strip_html made to parse with html.parser (its
_TextExtractor replaced by a subclass that changes nothing, as the module did for every page
before the kernel), a plain html.parser extractor in Python with the same rules (the tests' twin), and the readers'
_strip_html. Every page's answers are checked equal to the twin's.

    taskset -c 6 .venv/bin/python bench/bench_html_strip.py [--repeat 5]
"""

import argparse
import gzip
import pathlib
import sys
import time

from vesk_retrieval import page_grabber as pg
from vesk_retrieval import readers

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from test_page_grabber import twin_strip  # noqa: E402  the plain html.parser extractor


twin = twin_strip


class SameExtractor(pg._TextExtractor):
    """Changes nothing, but is not the module's own class: strip_html parses with html.parser."""


def with_html_parser(data):
    own = pg._TextExtractor
    pg._TextExtractor = SameExtractor
    try:
        return pg.strip_html(data)
    finally:
        pg._TextExtractor = own


def documentation_pages():
    """The machine's HTML documentation: pages of 4 KB or more, gzipped ones unpacked."""
    pages = []
    for root in (pathlib.Path("/usr/share/doc"), pathlib.Path("/usr/share/debian-reference")):
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*.htm*")):
            if path.is_symlink() or not path.is_file():
                continue
            data = path.read_bytes()
            if path.suffix == ".gz":
                data = gzip.decompress(data)
            if len(data) >= 4096:
                pages.append(data)
    return pages


def word_tags(words=200_000):
    return (b"<html><body><p>" +
            b" ".join(b"<span class=w%d>word%d</span>" % (i % 7, i) for i in range(words)) +
            b"</p></body></html>")


def best(repeat, fn, pages):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for page in pages:
            fn(page)
        times.append(time.perf_counter() - t)
    return min(times)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args(argv)
    sets = [("documentation pages", documentation_pages()), ("tag around every word", [word_tags()])]
    print("| pages | count | MB | strip_html s | MB/s | with html.parser s | twin (html.parser) s | "
          "readers' _strip_html s | with html.parser / strip_html | twin / strip_html |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, pages in sets:
        if not pages:
            print(f"| {name} | 0 | - | - | - | - | - | - | - | - |", file=sys.stderr)
            continue
        for page in pages:  # the same answers all three ways
            want = twin(page)
            assert pg.strip_html(page) == want == with_html_parser(page)
        texts = [p.decode("latin-1") for p in pages]
        mb = sum(len(p) for p in pages) / 1e6
        ours = best(args.repeat, pg.strip_html, pages)
        parser = best(args.repeat, with_html_parser, pages)
        plain = best(args.repeat, twin, pages)
        rd = best(args.repeat, readers._strip_html, texts)
        print(f"| {name} | {len(pages)} | {mb:.1f} | {ours:.3f} | {mb / ours:.1f} | {parser:.3f} | "
              f"{plain:.3f} | {rd:.3f} | {parser / ours:.1f}x | {plain / ours:.1f}x |")


if __name__ == "__main__":
    main()
