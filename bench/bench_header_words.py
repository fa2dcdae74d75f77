"""RFC 2047 header decoding: readers.read_eml on a message whose Subject holds N encoded words,
beside the email package's own decoding of the same header from plain Python (the peer:
email.message_from_binary_file, then email.header.make_header(email.header.decode_header(...))).
The peer's text is checked against ours before timing. Two shapes: all words on one line, and each
word on a line of its own (folded, as mail programs write long headers). --baseline DIR times
read_eml from another build of the package (`pip install --no-deps --target DIR`, or a copy of an
installed vesk_retrieval folder) in a child process, with a time limit per size.

    .venv/bin/python bench/bench_header_words.py [--words 16000 64000 256000] [--repeat 3]
        [--baseline DIR] [--baseline-limit 600]
"""

from __future__ import annotations

import argparse
import base64
import email
import email.header
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TEXTS = ["caf\xe9", "\xfcber", "na\xefve", "r\xe9sum\xe9 draft", "x", "Grund", "\xe0 la carte"]


def header_value(n: int, folded: bool, seed: int = 2047) -> str:
    rng = random.Random(seed)
    words = []
    for _ in range(n):
        charset = rng.choice(["utf-8", "iso-8859-1"])
        raw = rng.choice(TEXTS).encode(charset)
        if rng.random() < 0.5:
            words.append(f"=?{charset}?b?{base64.b64encode(raw).decode()}?=")
        else:
            q = "".join(f"={b:02X}" if b > 126 or chr(b) in "=?_ " else chr(b) for b in raw)
            words.append(f"=?{charset}?q?{q}?=")
    return ("\n " if folded else " ").join(words)


def write_eml(path: Path, value: str) -> None:
    path.write_bytes(f"Subject: {value}\n\nbody\n".encode())


def peer(path: str) -> tuple[str, str]:
    """read_eml's answer for these messages, with the email package."""
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f)
    subject = str(email.header.make_header(email.header.decode_header(msg["Subject"])))
    return f"Subject: {subject}\n\nbody\n", "eml"


def best(fn, repeat: int) -> tuple[float, object]:
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


CHILD = """
import sys, time
from vesk_retrieval import readers
t = time.perf_counter()
text, status = readers.read_eml(sys.argv[1])
print(time.perf_counter() - t, len(text), status)
"""


def baseline_seconds(directory: str, path: str, limit: float) -> str:
    env = dict(os.environ, PYTHONPATH=directory)
    try:
        out = subprocess.run([sys.executable, "-P", "-c", CHILD, path], env=env, capture_output=True,
                             text=True, timeout=limit, check=True)
    except subprocess.TimeoutExpired:
        return f"> {limit:.0f}"
    return f"{float(out.stdout.split()[0]):.3f}"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--words", type=int, nargs="+", default=[16000, 64000, 256000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline", help="a folder holding another build's vesk_retrieval")
    ap.add_argument("--baseline-limit", type=float, default=600.0)
    args = ap.parse_args()

    from vesk_retrieval import readers

    print("| shape | words | header MB | read_eml s | words/s | email.header peer s | peer / ours |"
          + (" baseline s |" if args.baseline else ""))
    print("|---|---:|---:|---:|---:|---:|---:|" + ("---:|" if args.baseline else ""))
    with tempfile.TemporaryDirectory() as tmp:
        for folded in (False, True):
            for n in args.words:
                value = header_value(n, folded)
                path = Path(tmp) / "m.eml"
                write_eml(path, value)
                ours_s, ours = best(lambda: readers.read_eml(str(path)), args.repeat)
                peer_s, theirs = best(lambda: peer(str(path)), args.repeat)
                if ours != theirs:
                    sys.exit(f"texts differ at {n} words ({'folded' if folded else 'one line'})")
                row = (f"| {'folded' if folded else 'one line'} | {n:,} | {len(value) / 1e6:.2f} | "
                       f"{ours_s:.3f} | {n / ours_s:,.0f} | {peer_s:.3f} | {peer_s / ours_s:.1f}x |")
                if args.baseline:
                    row += f" {baseline_seconds(args.baseline, str(path), args.baseline_limit)} |"
                print(row, flush=True)


if __name__ == "__main__":
    main()
