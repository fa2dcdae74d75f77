"""Every road by which the package turns outside bytes into text decodes them as the interpreter's
codec does: mail bodies and archive members without a charset as bytes.decode("utf-8", "replace"),
.msg bodies as "utf-8" or "utf-16-le" with "replace", plain-text files strictly with a Latin-1
fallback (read through Python or by the folder ingest's own road). The bytes are generated: every
lead byte followed by every kind of second byte, whole and cut short by the end or by ASCII, random
strings biased to the edges of the ranges, and real text in the encodings mail is sent in without
a charset."""

import base64
import email.mime.multipart
import random
import zipfile
from email.mime.nonmultipart import MIMENonMultipart

import pytest

from vesk_retrieval import chunker, readers

from test_readers_mail_data_mail import BODY_A, BODY_W, CUTOFF, write_compound_file

# second bytes on both sides of every boundary of the UTF-8 ranges
SECONDS = (0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF5, 0xFF)
EDGES = bytes(sorted(set(SECONDS) | {0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                     0xF1, 0xF3, 0xF4, 0xFE}))
SAMPLE = "Grüße, 台北的硨磲與石礅；北京休憩的会议；Ωμέγα “quoted” — 😀"


def targeted():
    """Every non-ASCII lead byte with every kind of second byte, then continuation bytes, whole
    and cut after each byte, at the end and before ASCII."""
    seen = {}
    for lead in range(0x80, 0x100):
        for second in SECONDS:
            whole = bytes([lead, second, 0x80, 0xBF])
            for cut in range(1, 5):
                seen[whole[:cut]] = None
                seen[whole[:cut] + b"A"] = None
    return list(seen)


def generated(seed, count):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        n = rng.randrange(1, 24)
        out.append(bytes(rng.choice(EDGES) if rng.random() < 0.8 else rng.randrange(256)
                         for _ in range(n)))
    return out


def real_text():
    out = []
    for codec in ("utf-8", "big5", "gb2312", "latin-1", "cp1252", "shift_jis", "koi8-r",
                  "utf-16-le", "utf-16"):
        data = SAMPLE.encode(codec, "replace")
        out += [data, data[:-1], data[1:]]
    return out


CASES = targeted() + generated(36, 3000) + real_text()


def groups(cases, size):
    return [cases[i:i + size] for i in range(0, len(cases), size)]


def base64_part(data):
    """A text/plain part with no charset whose body is exactly `data`."""
    part = MIMENonMultipart("text", "plain")
    part.set_payload(base64.encodebytes(data).decode("ascii"))
    part["Content-Transfer-Encoding"] = "base64"
    return part


def multipart_of(cases):
    msg = email.mime.multipart.MIMEMultipart("mixed")
    for data in cases:
        msg.attach(base64_part(data))
    return msg


def replaced(data):
    return data.decode("utf-8", "replace")


def test_mail_bodies_without_a_charset(tmp_path):
    box = tmp_path / "all.mbox"
    with open(box, "wb") as f:
        for i, group in enumerate(groups(CASES, 400)):
            path = tmp_path / f"m{i}.eml"
            path.write_bytes(multipart_of(group).as_bytes())
            assert readers.read_eml(str(path)) == ("\n\n".join(map(replaced, group)), "eml"), i
            f.write(b"From someone@example.org Mon Jan  1 00:00:00 2024\n")
            f.write(multipart_of(group).as_bytes() + b"\n\n")
    summary = "From:  | Subject: (no subject) | Date: "
    want = "\n\n---\n\n".join("\n".join([summary] + [replaced(d) for d in group])
                              for group in groups(CASES, 400))
    assert readers.read_mbox(str(box)) == (want, "mbox")


@pytest.mark.parametrize("data", [b"A \xed\xb8\xb9 B", "休憩的".encode("gb2312"), b"caf\xe9 cr\xe8me",
                                  b"cut \xf0\x9f\x98"],
                         ids=["encoded surrogate", "gb2312", "latin-1", "cut by the end"])
def test_a_raw_eight_bit_body_without_a_charset(tmp_path, data):
    path = tmp_path / "m.eml"
    path.write_bytes(b"Subject: s\nContent-Transfer-Encoding: 8bit\n\n" + data)
    assert readers.read_eml(str(path)) == ("Subject: s\n\n" + replaced(data), "eml")


def test_archive_members(tmp_path):
    for i, group in enumerate(groups(CASES, 1000)):
        path = tmp_path / f"a{i}.zip"
        with zipfile.ZipFile(path, "w") as z:
            for k, data in enumerate(group):
                z.writestr(f"c{k:04}.txt", data)
        want = "\n\n".join(f"[c{k:04}.txt]\n{replaced(d)}" for k, d in enumerate(group)
                           if replaced(d).strip())
        assert readers.read_zip(str(path)) == (want, "zip"), i


needs_olefile = pytest.mark.skipif(not readers.HAS_OLEFILE, reason="olefile is not installed")


@needs_olefile
def test_msg_eight_bit_body(tmp_path):
    for i, data in enumerate(CASES[::25]):
        stream = b"x" + data
        text, status = readers.read_msg(write_compound_file(tmp_path / f"a{i}.msg", {BODY_A: stream}))
        want = stream.ljust(CUTOFF, b"\0").decode("utf-8", "replace").strip("\0").strip()
        assert (text, status) == (want, "msg"), data


@needs_olefile
def test_msg_unicode_body(tmp_path):
    """Longer than the padding, so the stream may end in an odd byte, after a high surrogate or
    not."""
    rng = random.Random(8)
    units = [b"\x00\xd8", b"\xff\xdb", b"\x00\xdc", b"\xff\xdf", b"A\x00", b"\x3d\xd8\x00\xde", b"\xff"]
    for i in range(150):
        tail = b"".join(rng.choice(units) for _ in range(rng.randrange(1, 6)))
        stream = b"x\x00" * (CUTOFF // 2) + tail
        text, status = readers.read_msg(write_compound_file(tmp_path / f"w{i}.msg", {BODY_W: stream}))
        want = stream.decode("utf-16-le", "replace").strip("\0").strip()
        assert (text, status) == (want, "msg"), tail


def python_text(path):
    """A plain-text file as the interpreter reads it: strict UTF-8, else Latin-1, universal
    newlines either way."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = data.decode("latin-1")
    return text.replace("\r\n", "\n").replace("\r", "\n")


def test_plain_text_files_read_and_ingested(tmp_path, monkeypatch):
    """read_file, and the folder ingest's own road (which reads and decodes without the
    interpreter), against the interpreter's decoding of the same files."""
    root = tmp_path / "tree"
    root.mkdir()
    rng = random.Random(3)
    cases = CASES[::4]
    for i, data in enumerate(cases):
        # prose around the bytes, so every file makes a chunk
        text = b"word " * rng.randrange(1, 4) + data + b" end\n"
        path = root / f"f{i:04}.{'txt' if i % 3 else 'html'}"
        path.write_bytes(text)
        if path.suffix == ".txt":
            assert readers.read_file(str(path)) == (python_text(path), "txt"), data

    def python_read_file(path):
        text = python_text(path)
        return (readers._strip_html(text), "html") if path.endswith(".html") else (text, "txt")

    native = chunker.chunk_directory(str(root), "src")
    with monkeypatch.context() as m:
        m.setattr(chunker, "read_file", python_read_file)
        assert chunker.chunk_directory(str(root), "src") == native
    assert len(native[0]) >= len(cases)
