"""mbox reading: readers.read_mbox beside the interpreter's own mailbox module walked from plain
Python to build the same text (the peer), on an archive generated here (plain, alternative and
mixed messages with attachments, encoded subjects). The peer's text is checked against ours before
timing. Each core count is its own process, pinned with os.sched_setaffinity, running ours and the
peer alternately; the best of --repeat runs counts.

    .venv/bin/python bench/bench_mbox.py [--messages 5000] [--repeat 5]
"""

from __future__ import annotations

import argparse
import email.header
import email.mime.application
import email.mime.multipart
import email.mime.text
import json
import mailbox
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import corpus

WORDS = ("archive index folder reader page table sheet text search record answer source citation "
         "paragraph heading value column row summary note caf\u00e9 na\u00efve \u00fcber").split()


def make_mbox(path: Path, n: int, seed: int = 30) -> None:
    rng = random.Random(seed)
    box = mailbox.mbox(str(path))
    for i in range(n):
        body = "\n".join(" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(rng.randrange(3, 40)))
        kind = i % 4
        if kind == 0:
            msg = email.mime.text.MIMEText(body, "plain", "utf-8")
        else:
            msg = email.mime.multipart.MIMEMultipart("alternative" if kind == 1 else "mixed")
            msg.attach(email.mime.text.MIMEText(body, "plain", "utf-8"))
            msg.attach(email.mime.text.MIMEText("<p>" + body + "</p>", "html", "utf-8"))
            if kind == 3:
                msg.attach(email.mime.application.MIMEApplication(rng.randbytes(2048)))
        msg["From"] = f"user{i}@example.org"
        subject = " ".join(rng.choice(WORDS) for _ in range(5))
        msg["Subject"] = email.header.Header(subject, "utf-8").encode() if i % 5 == 0 else subject
        msg["Date"] = "Mon, 1 Jan 2024 00:00:00 +0000"
        box.add(msg)
    box.flush()
    box.close()


def header(value) -> str:
    value = str(value)
    return str(email.header.make_header(email.header.decode_header(value))) if "=?" in value else value


def peer(path: str):
    """What read_mbox answers, with the mailbox module and the email package."""
    box = mailbox.mbox(path, create=False)
    texts = []
    for i, msg in enumerate(box):
        if i == 5000:
            texts.append("[...truncated at 5000 messages]")
            break
        lines = [f"From: {header(msg.get('From', ''))} | Subject: "
                 f"{header(msg.get('Subject', '(no subject)'))} | Date: {header(msg.get('Date', ''))}"]
        for part in msg.walk() if msg.is_multipart() else [msg]:
            if msg.is_multipart() and part.get_content_type() != "text/plain":
                continue
            payload = part.get_payload(decode=True)
            if isinstance(payload, bytes) and payload:
                lines.append(payload.decode("utf-8", "replace"))
        texts.append("\n".join(lines))
    box.close()
    return "\n\n---\n\n".join(texts), "mbox"


def best_of(repeat: int, fn, path: str) -> float:
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn(path)
        best = min(best, time.perf_counter() - t)
    return best


def run(path: str, repeat: int) -> dict:
    from vesk_retrieval import readers
    ours = readers.read_mbox(path)
    assert ours == peer(path), "the peer's text differs from read_mbox's"
    t_ours, t_peer = best_of(repeat, readers.read_mbox, path), best_of(repeat, peer, path)
    return {"ours": t_ours, "peer": t_peer, "messages": ours[0].count("\n\n---\n\n") + 1}


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--messages", type=int, default=5000, help="messages in the archive")
    ap.add_argument("--repeat", type=int, default=5, help="runs per measurement; the best counts")
    ap.add_argument("--run", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.run:
        print(json.dumps(run(args.run, args.repeat)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bench.mbox"
        make_mbox(path, args.messages)
        size = path.stat().st_size
        rows = []
        for cores in (1, 2):
            cmd = [sys.executable, __file__, "--run", str(path), "--repeat", str(args.repeat)]
            done = subprocess.run(corpus.pinned(cmd, cores), capture_output=True, text=True, check=True)
            rows.append((cores, json.loads(done.stdout)))
    print(f"mbox of {args.messages} messages, {size / 1e6:.1f} MB; best of {args.repeat} runs, "
          "each core count a process pinned with os.sched_setaffinity")
    print(f"{'cores':>5} {'read_mbox s':>12} {'mailbox peer s':>15} {'msgs/s ours':>12} {'speed ×':>8}")
    for cores, r in rows:
        print(f"{cores:>5} {r['ours']:12.3f} {r['peer']:15.3f} {r['messages'] / r['ours']:12.0f} "
              f"{r['peer'] / r['ours']:8.2f}")


if __name__ == "__main__":
    main()
