"""page_grabber.strip_html on pages holding decimal references of thousands of digits, beside the
same size of ordinary markup and beside the readers' own stripper on the same text, in one run.

    .venv/bin/python bench/bench_page_references.py [--sizes 1,4,16]

Three pages a size: "plain" (paragraphs of words), "one long" (the paragraphs with one reference
of as many digits as the page has bytes, a third of it) and "many long" (paragraphs each holding a
reference of 6,000 digits). A long reference is rewritten to a short one before the parse; the
figures show the time a byte staying flat as the size grows and beside the plain page. Each
result is checked against the readers' stripper (which agrees on these pages, whitespace aside).
"""

from __future__ import annotations

import argparse
import time

from vesk_retrieval import page_grabber as pg
from vesk_retrieval import readers

PARAGRAPH = "<p>The lantern keeper trims the wick before the harbour bell rings twice.</p>\n"


def pages(mb):
    size = mb * 1_000_000
    plain = PARAGRAPH * (size // len(PARAGRAPH))
    third = len(plain) // 3
    one = plain[:third] + "<p>&#" + "9" * third + ";</p>" + plain[2 * third:]
    many_unit = "<p>keeper &#" + "9" * 6000 + "; bell</p>\n"
    many = many_unit * (size // len(many_unit))
    return {"plain": plain, "one long": one, "many long": many}


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1,4,16")
    sizes = [int(s) for s in parser.parse_args().sizes.split(",")]
    print("| MB | page | strip_html s | MB/s | readers' _strip_html s | MB/s | ours / plain |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for mb in sizes:
        plain_seconds = None
        for name, text in pages(mb).items():
            data = text.encode()
            ours, (_, stripped) = timed(pg.strip_html, data)
            theirs, expected = timed(readers._strip_html, text)
            assert " ".join(stripped.split()) == expected, name
            plain_seconds = plain_seconds or ours
            megabytes = len(data) / 1e6
            print(f"| {mb} | {name} | {ours:.2f} | {megabytes / ours:.1f} | {theirs:.2f} | "
                  f"{megabytes / theirs:.1f} | {ours / plain_seconds:.2f}x |")


if __name__ == "__main__":
    main()
