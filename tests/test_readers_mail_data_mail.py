"""Contract of the mail readers of vesk_retrieval.readers: read_eml's headers and parts, read_msg
over compound files written by a small writer below, read_mbox with its message cap, and a bulk
corpus of generated mail compared with a few lines of plain Python over the email package."""

import base64
import email
import email.header
import email.mime.application
import email.mime.multipart
import email.mime.text
import mailbox
import random
import struct

import pytest

from vesk_retrieval import readers


def write(tmp_path, name, data):
    path = tmp_path / name
    if isinstance(data, str):
        data = data.encode()
    path.write_bytes(data)
    return str(path)


# ---------------------------------------------------------------------------------------------
# read_eml

MULTI = """From: a@x
To: b@y
Subject: alt
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="B"

--B
Content-Type: text/plain; charset=utf-8

plain body
--B
Content-Type: text/html

<p>html <b>body</b></p>
--B--
"""

ATTACHED = """From: a@x
Content-Type: multipart/mixed; boundary="O"

--O
Content-Type: image/png
Content-Transfer-Encoding: base64

iVBORw0KGgo=
--O
Content-Type: message/rfc822

From: inner@x
Subject: inner

inner text
--O
Content-Disposition: attachment; filename="notes.txt"

no content type
--O--
"""

EML = [
    ("headers only", "From: a@x\nTo: b@y\nCc: c@z\nSubject: s\nDate: d\n\n",
     "From: a@x\n\nTo: b@y\n\nCc: c@z\n\nSubject: s\n\nDate: d"),
    ("nothing", "X-Other: 1\n\n", ""),
    ("empty value, repeated header", "From:\nSubject: one\nSubject: two\n\nbody",
     "Subject: one\n\nbody"),
    ("encoded words decoded", "Subject: =?utf-8?q?caf=C3=A9?=\nFrom: =?iso-8859-1?q?Jos=E9?= <j@x>\n\nb",
     "From: Jos\xe9 <j@x>\n\nSubject: caf\xe9\n\nb"),
    ("iso-2022-jp subject", "Subject: " + email.header.Header("会議の議題", "iso-2022-jp").encode()
     + "\n\nb", "Subject: 会議の議題\n\nb"),
    ("undecodable word kept", "Subject: =?x-unknown?q?abc?= =?utf-8?b?w6k=?=\n\nb",
     "Subject: =?x-unknown?q?abc?=\xe9\n\nb"),
    ("alternative parts in order", MULTI,
     "From: a@x\n\nTo: b@y\n\nSubject: alt\n\nplain body\n\nhtml body"),
    ("html single part", "Content-Type: text/html\n\n<p>a &amp; b</p>\n", "a & b"),
    ("attachments and attached message", ATTACHED,
     "From: a@x\n\ninner text\n\nno content type"),
    ("latin-1 charset", b"Content-Type: text/plain; charset=iso-8859-1\n\ncaf\xe9", "caf\xe9"),
    ("bad utf-8 replaced", b"Subject: s\n\nbad \xff byte", "Subject: s\n\nbad \ufffd byte"),
    ("base64 pdf read as utf-8",
     "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi3/AA==\n",
     "%PDF-\ufffd\x00"),
]


@pytest.mark.parametrize("data, text", [c[1:] for c in EML], ids=[c[0] for c in EML])
def test_read_eml(tmp_path, data, text):
    assert readers.read_eml(write(tmp_path, "m.eml", data)) == (text, "eml")


@pytest.mark.parametrize("charset", ['""', "", "x-no-such", "default", "chinesebig5", "base64"])
def test_read_eml_part_with_an_empty_or_unknown_charset_is_read_as_utf8(tmp_path, charset):
    data = MULTI.replace("charset=utf-8", "charset=" + charset).replace("plain body", "plain b\xe9dy")
    data = data.encode().replace(b"b\xc3\xa9dy", b"b\xe9dy\xc3\xa9")
    assert readers.read_eml(write(tmp_path, "m.eml", data)) == (
        "From: a@x\n\nTo: b@y\n\nSubject: alt\n\nplain b\ufffddy\xe9\n\nhtml body", "eml")


def encoded_word(rng, raw, charset):
    """One RFC 2047 word carrying these bytes, in either encoding and any case."""
    charset = rng.choice([charset, charset.upper()])
    if rng.random() < 0.5:
        return f"=?{charset}?{rng.choice('bB')}?{base64.b64encode(raw).decode()}?="
    q = "".join("_" if b == 32 and rng.random() < 0.5 else f"={b:02X}" if b > 126 or chr(b) in "=?_ "
                else chr(b) for b in raw)
    return f"=?{charset}?{rng.choice('qQ')}?{q}?="


def generated_header(rng, n):
    """Encoded words in several charsets (a character sometimes split over two words), among plain
    words; folds only between two encoded words, where the email package's decoding agrees."""
    texts = ["caf\xe9", "\u043f\u0440\u0438\u0432\u0435\u0442", "a b", "x", "\xfcber", "=?", "?", "\U0001f600"]
    tokens = []
    for _ in range(n):
        if rng.random() < 0.2:
            tokens.append(rng.choice(["Re:", "plain", "a,b", "x"]))
            continue
        text, charset = rng.choice(texts), rng.choice(["utf-8", "iso-8859-1", "koi8-r"])
        try:
            raw = text.encode(charset)
        except UnicodeEncodeError:
            raw, charset = text.encode("utf-8"), "utf-8"
        cut = rng.randrange(1, len(raw)) if len(raw) > 1 and rng.random() < 0.3 else len(raw)
        tokens.append(encoded_word(rng, raw[:cut], charset))
        if cut < len(raw):
            tokens.append(encoded_word(rng, raw[cut:], charset))
    value = tokens[0]
    for a, b in zip(tokens, tokens[1:]):
        both = a.startswith("=?") and b.startswith("=?")
        value += rng.choice([" ", "  ", "\n ", "\n\t"] if both else [" ", "  "]) + b
    return value


def test_read_eml_decodes_generated_headers_as_the_email_package(tmp_path):
    rng = random.Random(47)
    path = tmp_path / "m.eml"
    for i in range(300):
        value = generated_header(rng, 3000 if i == 0 else rng.randrange(1, 10))
        path.write_bytes(f"Subject: {value}\n\n".encode())
        assert readers.read_eml(str(path)) == ("Subject: " + header_twin(value), "eml"), value


def test_read_eml_missing_file(tmp_path):
    missing = str(tmp_path / "none.eml")
    assert readers.read_eml(missing) == (
        "", f"eml_error: [Errno 2] No such file or directory: '{missing}'")


def test_read_eml_html_goes_through_the_modules_strip_html(tmp_path, monkeypatch):
    monkeypatch.setattr(readers, "_strip_html", lambda html: "<" + html.strip() + ">")
    path = write(tmp_path, "m.eml", "Content-Type: text/html\n\n<b>x</b>\n")
    assert readers.read_eml(path) == ("<<b>x</b>>", "eml")


# ---------------------------------------------------------------------------------------------
# read_msg over compound files

SECTOR, CUTOFF = 512, 4096
FREE, END, FATSECT, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF


def dir_entry(name, kind, right=NOSTREAM, child=NOSTREAM, start=END, size=0):
    raw = name.encode("utf-16-le") + b"\0\0" if name else b""
    return (raw.ljust(64, b"\0") + struct.pack("<HBB3I", len(raw), kind, 1, NOSTREAM, right, child)
            + b"\0" * 36 + struct.pack("<3I", start, size, 0))


def write_compound_file(path, streams):
    """A version-3 compound file holding `streams` (name -> bytes) in its root storage. Each
    stream is padded with NULs to the mini-stream cutoff, so that all live in regular sectors
    (the readers strip NULs at the ends of every value)."""
    sectors, fat, entries = [], [], []

    def chain(blob):
        start, n = len(sectors), -(-len(blob) // SECTOR)
        for i in range(n):
            sectors.append(blob[i * SECTOR:(i + 1) * SECTOR].ljust(SECTOR, b"\0"))
            fat.append(start + i + 1 if i < n - 1 else END)
        return start

    names = list(streams)
    for i, name in enumerate(names):
        blob = streams[name].ljust(CUTOFF, b"\0")
        entries.append(dir_entry(name, 2, right=i + 2 if i + 1 < len(names) else NOSTREAM,
                                 start=chain(blob), size=len(blob)))
    entries.insert(0, dir_entry("Root Entry", 5, child=1 if names else NOSTREAM))
    while len(entries) % 4:
        entries.append(dir_entry("", 0))
    dir_start = chain(b"".join(entries))
    n_fat = 1
    while (len(sectors) + n_fat) > n_fat * SECTOR // 4:
        n_fat += 1
    fat_start = len(sectors)
    fat += [FATSECT] * n_fat
    fat += [FREE] * (n_fat * SECTOR // 4 - len(fat))
    difat = list(range(fat_start, fat_start + n_fat)) + [FREE] * (109 - n_fat)
    header = (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 16
              + struct.pack("<5H", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
              + struct.pack("<9I", 0, n_fat, dir_start, 0, CUTOFF, END, 0, END, 0)
              + struct.pack("<109I", *difat))
    fat_bytes = struct.pack(f"<{len(fat)}I", *fat)
    path.write_bytes(header + b"".join(sectors) + fat_bytes)
    return str(path)


def u16(s):
    return s.encode("utf-16-le")


FROM, TO, CC, SUBJECT, DATE = (f"__substg1.0_{p}001F" for p in ("0C1F", "0E04", "0E03", "0037",
                                                                 "0039"))
BODY_W, BODY_A = "__substg1.0_1000001F", "__substg1.0_1000001E"
MSG = [
    ("fields and body", {FROM: u16("a@x"), TO: u16("B"), CC: u16("C"), SUBJECT: u16("Hi"),
                         DATE: u16("Mon"), BODY_W: u16("Body text")},
     ("From: a@x\n\nTo: B\n\nCc: C\n\nSubject: Hi\n\nDate: Mon\n\nBody text", "msg")),
    ("blank unicode body falls through", {BODY_W: u16(" \t "), BODY_A: b"ansi body"},
     ("ansi body", "msg")),
    ("nul rules", {SUBJECT: u16("a\0b  \0\0"), TO: u16("x\0\0  ")},
     ("To: x\0\0\n\nSubject: a\0b", "msg")),
    ("time-typed date only", {"__substg1.0_00390040": b"\x01" * 8, SUBJECT: u16("s")},
     ("Subject: s", "msg")),
    ("nothing", {}, ("", "msg_empty")),
]


@pytest.mark.parametrize("streams, expected", [c[1:] for c in MSG], ids=[c[0] for c in MSG])
def test_read_msg(tmp_path, streams, expected):
    assert readers.read_msg(write_compound_file(tmp_path / "m.msg", streams)) == expected


def test_read_msg_decodes_stream_values_as_python_does(tmp_path):
    rng = random.Random(7)
    for i in range(40):
        raw = bytes(rng.choice(b"\x00\xd8\xdc\xdfA ") for _ in range(rng.randrange(1, 30)))
        stream = raw + b"\0\0x\0"
        text, status = readers.read_msg(write_compound_file(tmp_path / f"m{i}.msg", {BODY_W: stream}))
        want = stream.ljust(CUTOFF, b"\0").decode("utf-16-le", "replace").strip("\0").strip()
        assert (text, status) == ((want, "msg") if want else ("", "msg_empty")), raw


def test_read_msg_odd_stream_and_lone_surrogate(tmp_path):
    value = u16("ok") + b"\x00\xd8" + u16("A") + b"\0" * CUTOFF + b"z"
    path = write_compound_file(tmp_path / "m.msg", {SUBJECT: value})
    assert readers.read_msg(path) == ("Subject: ok\ufffdA" + "\0" * (CUTOFF // 2) + "\ufffd", "msg")


def test_read_msg_not_a_compound_file(tmp_path):
    text, status = readers.read_msg(write(tmp_path, "m.msg", b"plain text" * 100))
    assert text == "" and status.startswith("msg_error: ") and len(status) > len("msg_error: ")


def test_read_msg_without_olefile_needs_it_even_for_a_missing_file(tmp_path, monkeypatch):
    monkeypatch.setattr(readers, "HAS_OLEFILE", False)
    assert readers.read_msg(str(tmp_path / "none.msg")) == ("", "needs: pip install olefile")


# ---------------------------------------------------------------------------------------------
# read_mbox

def mbox_text(messages):
    return "".join(f"From sender Mon Jan  1 00:00:00 2024\n{m}\n" for m in messages)


MBOX = [
    ("summary and body", ["From: a@x\nSubject: s\nDate: d\n\nbody\n"],
     "From: a@x | Subject: s | Date: d\nbody\n"),
    ("no subject, no from, no date", ["X: 1\n\nb\n"], "From:  | Subject: (no subject) | Date: \nb\n"),
    ("empty subject", ["Subject:\n\nb\n"], "From:  | Subject:  | Date: \nb\n"),
    ("html body stays markup", ["Content-Type: text/html\n\n<p>x</p>\n"],
     "From:  | Subject: (no subject) | Date: \n<p>x</p>\n"),
    ("multipart html only", ["Content-Type: multipart/mixed; boundary=B\n\n--B\n"
                             "Content-Type: text/html\n\n<p>x</p>\n--B--\n"],
     "From:  | Subject: (no subject) | Date: "),
    ("charset ignored", ["Content-Type: text/plain; charset=iso-8859-1\n\ncaf\xe9\n"],
     "From:  | Subject: (no subject) | Date: \ncaf\ufffd\n"),
    ("two messages", ["Subject: 1\n\na\n", "Subject: 2\n\nb\n"],
     "From:  | Subject: 1 | Date: \na\n\n\n---\n\nFrom:  | Subject: 2 | Date: \nb\n"),
    ("empty file", [], ""),
]


@pytest.mark.parametrize("messages, text", [c[1:] for c in MBOX], ids=[c[0] for c in MBOX])
def test_read_mbox(tmp_path, messages, text):
    data = mbox_text(messages).encode("latin-1")
    assert readers.read_mbox(write(tmp_path, "a.mbox", data)) == (text, "mbox")


@pytest.mark.parametrize("n, marker", [(5000, False), (5001, True), (5003, True)])
def test_read_mbox_message_cap(tmp_path, n, marker):
    path = write(tmp_path, "a.mbox", mbox_text(f"Subject: {i}\n\nb\n" for i in range(n)))
    text, status = readers.read_mbox(path)
    parts = text.split("\n\n---\n\n")
    assert status == "mbox"
    assert len(parts) == min(n, 5000) + marker
    assert (parts[-1] == "[...truncated at 5000 messages]") == marker
    assert parts[4999] == "From:  | Subject: 4999 | Date: \nb\n"


SPLITS = [
    ("lines before the first message", b"junk\n\nFrom a\nSubject: 1\n\nx\n"),
    ("no blank line between", b"From a\nSubject: 1\n\nx\nFrom b\nSubject: 2\n\ny"),
    ("quoted From in a body", b"From a\n\n>From here\nFrom: not a start\n\n"),
    ("blank lines at the end", b"From a\nSubject: 1\n\nx\n\n\n\n"),
    ("CRLF line ends", b"From a\r\nSubject: 1\r\n\r\nx\r\n\r\nFrom b\r\n\r\ny\r\n"),
    ("From line only", b"From a"),
    ("not ASCII in a From line", b"From a\n\nx\n\nFrom caf\xc3\xa9\n\ny\n"),
    ("encoded subject", b"From a\nSubject: =?utf-8?q?caf=C3=A9?=\n\nx\n"),
]


@pytest.mark.parametrize("data", [c[1] for c in SPLITS], ids=[c[0] for c in SPLITS])
def test_read_mbox_splits_as_the_mailbox_module(tmp_path, data):
    path = write(tmp_path, "a.mbox", data)
    try:
        want = mbox_twin(path)
    except Exception as e:
        want = ("", f"mbox_error: {e}")
    assert readers.read_mbox(path) == want


def test_read_mbox_missing_path_is_an_error_and_writes_nothing(tmp_path):
    missing = tmp_path / "none.mbox"
    text, status = readers.read_mbox(str(missing))
    assert text == "" and status.startswith("mbox_error: ")
    assert not missing.exists()


# ---------------------------------------------------------------------------------------------
# a corpus of generated mail, read without a single exception escaping

HEADERS = ("From", "To", "Cc", "Subject", "Date")


def header_twin(value):
    """Encoded words decoded by the email package, for the values generated here."""
    value = str(value)
    return str(email.header.make_header(email.header.decode_header(value))) if "=?" in value else value


def mbox_twin(path):
    """read_mbox in a few lines of Python over the mailbox module."""
    box = mailbox.mbox(path, create=False)
    texts = []
    for i, msg in enumerate(box):
        if i == 5000:
            texts.append("[...truncated at 5000 messages]")
            break
        lines = [f"From: {header_twin(msg.get('From', ''))} | Subject: "
                 f"{header_twin(msg.get('Subject', '(no subject)'))} | Date: {msg.get('Date', '')}"]
        for part in msg.walk() if msg.is_multipart() else [msg]:
            if msg.is_multipart() and part.get_content_type() != "text/plain":
                continue
            payload = part.get_payload(decode=True)
            if isinstance(payload, bytes) and payload:
                lines.append(payload.decode("utf-8", "replace"))
        texts.append("\n".join(lines))
    box.close()
    return "\n\n---\n\n".join(texts), "mbox"


def eml_twin(path):
    """read_eml in a few lines of Python over the email package."""
    try:
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f)
        pieces = [f"{h}: {header_twin(msg.get(h, ''))}" for h in HEADERS if str(msg.get(h, ""))]
        parts = msg.walk() if msg.is_multipart() else [msg]
        for part in parts:
            ctype = part.get_content_type()
            if msg.is_multipart() and ctype not in ("text/plain", "text/html"):
                continue
            payload = part.get_payload(decode=True)
            if not isinstance(payload, bytes) or not payload:
                continue
            try:
                text = payload.decode(part.get_content_charset() or "utf-8", "replace")
            except LookupError:
                text = payload.decode("utf-8", "replace")
            pieces.append(readers._strip_html(text) if ctype == "text/html" else text)
        return "\n\n".join(pieces), "eml"
    except Exception as e:
        return "", f"eml_error: {e}"


def generated_mail(rng, i):
    words = ["alpha", "b\xe9ta", "\u03b3amma", "<b>delta</b>", "eps&amp;ilon", "\U0001f600", "\n"]
    body = " ".join(rng.choice(words) for _ in range(rng.randrange(0, 40)))
    charset = rng.choice(["utf-8", "iso-8859-1", "us-ascii", "utf-16", "koi8-r"])
    kind = rng.randrange(6)
    if kind == 0:
        msg = email.mime.text.MIMEText(body, "plain", "utf-8")
    elif kind == 1:
        msg = email.mime.text.MIMEText(body, "html", "utf-8")
    else:
        msg = email.mime.multipart.MIMEMultipart(rng.choice(["alternative", "mixed"]))
        msg.attach(email.mime.text.MIMEText(body, "plain", "utf-8"))
        msg.attach(email.mime.text.MIMEText(f"<p>{body}</p>", "html", "utf-8"))
        if kind >= 4:
            msg.attach(email.mime.application.MIMEApplication(bytes(rng.randbytes(64))))
        if kind == 5:
            inner = email.mime.text.MIMEText(body, "plain", "utf-8")
            msg.attach(email.message.Message())
            msg.get_payload()[-1].set_type("message/rfc822")
            msg.get_payload()[-1].set_payload([inner])
    msg["From"] = f"user{i}@example.org"
    if rng.random() < 0.7:
        msg["Subject"] = rng.choice(["plain", "=?utf-8?q?caf=C3=A9?=", "", "x" * 200])
    if rng.random() < 0.5:
        msg["Date"] = "Mon, 1 Jan 2024 00:00:00 +0000"
    data = msg.as_bytes()
    if rng.random() < 0.2:
        data = data.replace(b"charset=\"utf-8\"", f'charset="{charset}"'.encode(), 1)
    if rng.random() < 0.1:
        data = data[: rng.randrange(len(data))]
    if rng.random() < 0.05:
        data = data.replace(b"charset=", b"charset=x-bogus-", 1)
    return data


def test_generated_corpus_through_read_eml_and_read_mbox(tmp_path):
    rng = random.Random(19)
    box = mailbox.mbox(str(tmp_path / "all.mbox"))
    statuses = set()
    for i in range(300):
        data = generated_mail(rng, i)
        path = write(tmp_path, f"m{i}.eml", data)
        got = readers.read_eml(path)
        assert got == eml_twin(path), i
        statuses.add(got[1].split(":")[0])
        box.add(data)
    box.flush()
    box.close()
    assert statuses == {"eml"}  # no part's charset costs its message
    text, status = readers.read_mbox(str(tmp_path / "all.mbox"))
    assert status == "mbox" and text.count("\n\n---\n\n") == 299
    assert (text, status) == mbox_twin(str(tmp_path / "all.mbox"))
