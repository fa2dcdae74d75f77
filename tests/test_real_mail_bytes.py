"""A folder of mail with the byte patterns real archives hold (bodies in Big5, GB2312 and Latin-1
sent without a charset, raw 8-bit and encoded headers), as .eml files and as one mbox, ingested
through the example host as a user runs it: it ends with status 0 and every file is stored."""

import base64
import json
import re
import sqlite3
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "ingest_and_search.py"

# Big5 and GB2312 text whose bytes hold ED A0..BF 80..BF, the form of an encoded surrogate
BIG5 = "海邊的硨磲與石礅都在，床簀已修好，明天見。".encode("big5")
GB2312 = "请在休憩的区域等候，会议愆期，恣意发言。".encode("gb2312")
LATIN1 = "Réunion à Köln: Grüße, café crème et brûlée.".encode("latin-1")


def b64_word(text, charset):
    return f"=?{charset}?b?{base64.b64encode(text.encode(charset)).decode()}?=".encode()


MESSAGES = {
    "big5.eml": b"From: a@example.tw\nSubject: " + "會議".encode("big5") +
                b"\nDate: Mon, 1 Jan 2024 08:00:00 +0800\n\n" + BIG5 + b"\n",
    "gb2312.eml": b"From: " + b64_word("王小明", "utf-8") + b" <w@example.cn>\nSubject: " +
                  b64_word("通知", "gb2312") + b"\nContent-Type: text/plain\n\n" + GB2312 + b"\n",
    "latin1.eml": b"From: J\xe9r\xf4me <j@example.fr>\nSubject: R\xe9union\n\n" + LATIN1 + b"\n",
    "multipart.eml": (b"From: m@example.org\nSubject: " + b64_word("Grüße", "utf-8") +
                      b"\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=XX\n\n"
                      b"--XX\nContent-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\n" + BIG5 +
                      b"\n--XX\nContent-Type: text/html\nContent-Transfer-Encoding: 8bit\n\n<p>" +
                      GB2312 + b"</p>\n--XX--\n"),
    "cut.eml": b"Subject: cut\n\nA sentence cut inside a character \xe4\xb8 and \xf0\x9f\x98",
}


def write_folder(folder):
    folder.mkdir()
    for name, data in MESSAGES.items():
        (folder / name).write_bytes(data)
    with open(folder / "archive.mbox", "wb") as f:
        for data in MESSAGES.values():
            f.write(b"From sender@example.org Mon Jan  1 00:00:00 2024\n" + data.rstrip(b"\n") + b"\n\n")
    return sorted(p.name for p in folder.iterdir())


def test_real_mail_bytes_are_ingested_whole(tmp_path):
    assert re.search(rb"\xed[\xa0-\xbf][\x80-\xbf]", BIG5) and re.search(rb"\xed[\xa0-\xbf][\x80-\xbf]", GB2312)
    folder = tmp_path / "mail"
    names = write_folder(folder)
    run = subprocess.run([sys.executable, str(EXAMPLE), str(folder), "meeting",
                          "--data-dir", str(tmp_path / "data")],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    sources = json.loads((tmp_path / "data" / "sources.json").read_text(encoding="utf-8"))
    assert [entry["files"] for entry in sources.values()] == [len(names)]
    with sqlite3.connect(tmp_path / "data" / "corpus.db") as db:
        texts = {Path(f).name: t for f, t in db.execute("SELECT source_file, text FROM chunks")}
    assert sorted(texts) == names
    # an undecodable byte is a U+FFFD in its place, in a raw 8-bit header as in a body
    assert "Subject: R\ufffdunion" in texts["latin1.eml"]
    assert "R\ufffdunion \ufffd K\ufffdln" in texts["latin1.eml"]
