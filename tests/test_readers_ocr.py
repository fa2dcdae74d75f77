"""The OCR layer with stand-in engines: the cascade and its order, patch OCR with confidences and
upscaling, the engine slots and their environment variable, temporary PNG files, the whole-image
rotation retry, the region pass and its patch sweep, _ocr_image's merging, read_image's layout,
and flag combinations probed at import in subprocesses."""

import math
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import types

import numpy as np
import pytest
from PIL import Image, ImageDraw

from vesk_retrieval import readers

ENGINE_FLAGS = ("HAS_PADDLEOCR", "HAS_TESSERACT", "HAS_RAPIDOCR")


@pytest.fixture
def tmpdir_png(tmp_path, monkeypatch):
    """The temporary folder, emptied of everything else, so left-over PNG files show."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def engines(monkeypatch, tmpdir_png):
    """Every engine off and every slot empty; tests switch on the stand-ins they need."""
    for flag in ENGINE_FLAGS:
        monkeypatch.setattr(readers, flag, False)
    monkeypatch.setattr(readers, "_paddle_instance", None)
    monkeypatch.setattr(readers, "_rapid_instance", None)
    return Stand(monkeypatch)


class Stand:
    def __init__(self, monkeypatch):
        self.mp = monkeypatch
        self.calls = []

    def paddle(self, respond):
        """respond(path) -> predict's result; the file must exist while predict runs."""
        def predict(path):
            assert os.path.exists(path)
            self.calls.append(("paddle", Image.open(path).size))
            return respond(path)
        self.mp.setattr(readers, "HAS_PADDLEOCR", True)
        self.mp.setattr(readers, "_paddle_instance", types.SimpleNamespace(predict=predict))

    def tesseract(self, text="", data=None, error=None):
        def image_to_string(img):
            self.calls.append(("tesseract", img.size))
            if error:
                raise error
            return text

        def image_to_data(img, output_type):
            assert output_type == "DICT"
            self.calls.append(("tesseract", img.size))
            if error:
                raise error
            return data
        stub = types.SimpleNamespace(image_to_string=image_to_string, image_to_data=image_to_data,
                                     Output=types.SimpleNamespace(DICT="DICT"))
        self.mp.setitem(sys.modules, "pytesseract", stub)
        self.mp.setattr(readers, "HAS_TESSERACT", True)

    def rapid(self, result):
        def call(img):
            self.calls.append(("rapid", getattr(img, "size", img)))
            return result
        self.mp.setattr(readers, "HAS_RAPIDOCR", True)
        self.mp.setattr(readers, "_rapid_instance", call)

    def names(self):
        return [c[0] for c in self.calls]


def rapid_result(txts, scores=None):
    return types.SimpleNamespace(txts=txts, scores=scores)


def page(texts, scores=None, polys=None):
    return [{"rec_texts": texts, "rec_scores": scores or [0.9] * len(texts),
             "rec_polys": polys or [[(0, 0), (10, 0), (10, 5), (0, 5)]] * len(texts)}]


IMG = Image.new("RGB", (200, 60), "white")

# ---------------------------------------------------------------------------------------------
# the cascade

RAW_CASES = [
    # id, paddle answer, tesseract text, rapid result, expected, engines asked
    ("paddle_first", page(["a", "b"]), "t", rapid_result(["r"]), ("a\nb", "ocr-paddle"),
     ["paddle"]),
    ("paddle_empty_result", [], "t", None, ("t", "ocr-tesseract"), ["paddle", "tesseract"]),
    ("paddle_no_texts", page([]), " \n\f", rapid_result(["r"]), ("r", "ocr-rapid"),
     ["paddle", "tesseract", "rapid"]),
    ("paddle_blank_lines", page([" ", ""]), "t", None, (" \n", "ocr-paddle"), ["paddle"]),
    ("tesseract_untrimmed", None, "word\n\f", None, ("word\n\f", "ocr-tesseract"), ["tesseract"]),
    ("rapid_empty", None, "", rapid_result([]), ("", "no_ocr_engine"), ["tesseract", "rapid"]),
    ("rapid_none", None, None, None, ("", "no_ocr_engine"), ["rapid"]),
]


@pytest.mark.parametrize("paddle,tess,rapid,expected,asked", [c[1:] for c in RAW_CASES],
                         ids=[c[0] for c in RAW_CASES])
def test_raw_ocr_cascade(engines, paddle, tess, rapid, expected, asked):
    if paddle is not None:
        engines.paddle(lambda path: paddle)
    if tess is not None:
        engines.tesseract(tess)
    engines.rapid(rapid)
    assert readers._raw_ocr(IMG) == expected
    assert engines.names() == asked


def test_no_engine_at_all(engines):
    assert readers._raw_ocr(IMG) == ("", "no_ocr_engine")
    assert readers._ocr_with_conf(IMG) == ("", 0.0)


def test_failing_paddle_passes_on_and_leaves_no_file(engines, tmpdir_png):
    def broken(path):
        raise RuntimeError("predict failed")
    engines.paddle(broken)
    engines.tesseract("found")
    assert readers._raw_ocr(IMG) == ("found", "ocr-tesseract")
    assert engines.names() == ["paddle", "tesseract"]
    assert list(tmpdir_png.iterdir()) == []


def test_a_path_reaches_paddle_as_text_and_tesseract_opened(engines, tmp_path):
    path = tmp_path / "scan.png"
    IMG.save(path)
    seen = []
    engines.paddle(lambda p: seen.append(p) or [])
    engines.tesseract("x")
    assert readers._raw_ocr(path) == ("x", "ocr-tesseract")
    assert seen == [str(path)]
    assert engines.calls[-1] == ("tesseract", (200, 60))


TESS_WORDS = {"text": ["A1", "", "B2", "C3"], "conf": [90, -1, 80, 0]}


@pytest.mark.parametrize("tess,rapid,expected", [
    (TESS_WORDS, None, ("A1 B2", 0.85)),
    ({"text": [" ", "x"], "conf": [95, 0]}, rapid_result(["r"]), ("r", 0.5)),
    (None, rapid_result(["a", "b"], [0.9, 0.7]), ("a\nb", 0.8)),
    (None, rapid_result(["a"], []), ("a", 0.5)),
], ids=["tesseract_words", "tesseract_nothing_then_rapid", "rapid_scores", "rapid_no_scores"])
def test_ocr_with_conf(engines, tess, rapid, expected):
    if tess is not None:
        engines.tesseract(data=tess)
    engines.rapid(rapid)
    text, conf = readers._ocr_with_conf(IMG, fast_only=True)
    assert (text, conf) == (expected[0], pytest.approx(expected[1]))


def test_fast_mode_never_asks_paddle(engines):
    engines.paddle(lambda path: page(["p"], [0.4]))
    assert readers._ocr_with_conf(IMG, fast_only=True) == ("", 0.0)
    assert readers._ocr_with_conf(IMG) == ("p", pytest.approx(0.4))
    assert engines.names() == ["paddle"]


@pytest.mark.parametrize("size,seen", [
    ((10, 5), (80, 40)), ((40, 20), (120, 60)), ((79, 30), (237, 90)), ((100, 30), (200, 60)),
    ((150, 10), (150, 10)),
], ids=["x8", "x3_at_40", "x3_at_79", "x2", "kept"])
def test_patches_are_upscaled(engines, size, seen):
    engines.rapid(None)
    readers._ocr_with_conf(Image.new("L", size, 255), fast_only=True)
    assert engines.calls == [("rapid", seen)]


def test_a_path_is_never_upscaled(engines, tmp_path):
    path = tmp_path / "p.png"
    Image.new("L", (10, 5)).save(path)
    engines.rapid(None)
    readers._ocr_with_conf(str(path), fast_only=True)
    assert engines.calls == [("rapid", str(path))]


# ---------------------------------------------------------------------------------------------
# engine slots and the environment variable

def test_rapid_engine_is_built_once(engines, monkeypatch):
    built = []
    monkeypatch.setitem(sys.modules, "rapidocr", types.SimpleNamespace(
        RapidOCR=lambda **settings: built.append(object()) or built[-1]))
    monkeypatch.setattr(readers, "HAS_RAPIDOCR", True)
    assert readers._get_rapid() is readers._get_rapid() is built[0]
    assert len(built) == 1


ENV_SCRIPT = textwrap.dedent("""
    import ctypes, json, os, sys, types
    var = "PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK"
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    made = []
    def paddle_ocr(**settings):
        made.append([settings, os.environ.get(var), (libc.getenv(var.encode()) or b"").decode()])
        if len(made) == 1:
            raise RuntimeError("models missing")
        return "engine"
    sys.modules["paddleocr"] = types.SimpleNamespace(PaddleOCR=paddle_ocr)
    from vesk_retrieval import readers
    readers.HAS_PADDLEOCR = False
    off = readers._get_paddle()
    seen_off = os.environ.get(var)
    readers.HAS_PADDLEOCR = True
    try:
        readers._get_paddle()
    except RuntimeError:
        pass
    os.environ.pop(var, None)  # gone before the second build: set once means not again
    engines = [readers._get_paddle(), readers._get_paddle()]
    print(json.dumps({"off": [off, seen_off], "made": made, "engines": engines}))
""")
SETTINGS = {"use_textline_orientation": True, "text_detection_model_name": "PP-OCRv5_server_det",
            "text_recognition_model_name": "PP-OCRv5_server_rec",
            "cpu_threads": len(os.sched_getaffinity(0))}


@pytest.mark.parametrize("preset,first", [(None, "True"), ("no", "no")], ids=["unset", "preset"])
def test_paddle_engine_settings_and_its_environment(preset, first):
    import json
    env = dict(os.environ)
    env.pop("PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK", None)
    if preset is not None:
        env["PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK"] = preset
    out = subprocess.run([sys.executable, "-P", "-c", ENV_SCRIPT], env=env, capture_output=True,
                         text=True, check=True, timeout=60)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["off"] == [None, preset]  # flag off: nothing built, nothing set
    # Python's view and the process environment agree; the second build sees no new setting
    assert got["made"] == [[SETTINGS, first, first], [SETTINGS, None, ""]]
    assert got["engines"] == ["engine", "engine"]


# ---------------------------------------------------------------------------------------------
# the engines' threads follow the CPUs the process may use

THREADS_SCRIPT = textwrap.dedent("""
    import json, os, sys, types
    cpus, record, preset = json.loads(sys.argv[1])
    os.sched_setaffinity(0, cpus)
    os.environ.pop("OMP_THREAD_LIMIT", None)
    if preset is not None:
        os.environ["OMP_THREAD_LIMIT"] = preset
    built = {}
    sys.modules["paddleocr"] = types.SimpleNamespace(
        PaddleOCR=lambda **settings: built.setdefault("paddle", settings))
    sys.modules["rapidocr"] = types.SimpleNamespace(
        RapidOCR=lambda **settings: built.setdefault("rapid", settings))
    import pytesseract
    from PIL import Image
    from vesk_retrieval import readers
    pytesseract.pytesseract.tesseract_cmd = record  # a stand-in that notes its environment
    for flag in ("HAS_PADDLEOCR", "HAS_RAPIDOCR", "HAS_TESSERACT", "HAS_OCR"):
        setattr(readers, flag, True)
    readers._get_paddle(), readers._get_rapid()
    readers.HAS_PADDLEOCR = readers.HAS_RAPIDOCR = False
    text = readers._raw_ocr(Image.new("L", (40, 20), 255))
    print(json.dumps({"built": built, "text": text}))
""")


@pytest.mark.parametrize("cpus,preset,limit", [
    ([0], None, "1"), ([0, 1], None, "2"), ([0], "3", "3")],
    ids=["one_cpu", "two_cpus", "host_setting_kept"])
def test_engine_threads_follow_the_usable_cpus(tmp_path, cpus, preset, limit):
    if not set(cpus) <= os.sched_getaffinity(0):
        pytest.skip("CPUs not available to this process")
    pytest.importorskip("pytesseract")
    import json
    record = tmp_path / "tesseract"
    seen = tmp_path / "seen"
    record.write_text(f'#!/bin/sh\nprintf "%s" "$OMP_THREAD_LIMIT" >> "{seen}"\n'
                      'printf "READ" > "$2.txt"\n')
    record.chmod(0o755)
    out = subprocess.run([sys.executable, "-P", "-c", THREADS_SCRIPT,
                          json.dumps([cpus, str(record), preset])],
                         capture_output=True, text=True, check=True, timeout=60)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["text"] == ["READ", "ocr-tesseract"]
    assert seen.read_text() == limit  # what the Tesseract program was handed
    assert got["built"]["paddle"]["cpu_threads"] == len(cpus)
    assert got["built"]["rapid"] == {"params": {
        "EngineConfig.onnxruntime.intra_op_num_threads": len(cpus),
        "EngineConfig.onnxruntime.inter_op_num_threads": len(cpus)}}


@pytest.mark.skipif(not readers.HAS_RAPIDOCR, reason="RapidOCR is not installed")
def test_rapidocr_threads_under_one_cpu():
    """The real engine, built and run with one usable CPU, starts no pool of threads of its own
    (by default onnxruntime starts one thread per core of the machine, whatever the affinity)."""
    script = textwrap.dedent("""
        import os, numpy as np
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        from vesk_retrieval import readers
        before = len(os.listdir("/proc/self/task"))
        readers._get_rapid()(np.full((40, 120, 3), 255, np.uint8))
        print(len(os.listdir("/proc/self/task")) - before)
    """)
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                         check=True, timeout=120)
    assert int(out.stdout.strip().splitlines()[-1]) <= 1


# ---------------------------------------------------------------------------------------------
# temporary PNG files

def test_pil_to_path_writes_a_private_png(tmpdir_png):
    path = readers._pil_to_path(IMG)
    try:
        assert os.path.dirname(path) == str(tmpdir_png) and path.endswith(".png")
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert Image.open(path).size == (200, 60)
    finally:
        os.remove(path)


def test_pil_to_path_removes_the_file_when_saving_fails(tmpdir_png):
    class Broken:
        def save(self, path):
            raise OSError("disk full")
    with pytest.raises(OSError, match="disk full"):
        readers._pil_to_path(Broken())
    assert list(tmpdir_png.iterdir()) == []


def test_the_decompression_bomb_guard_stays_on(engines, tmp_path, monkeypatch):
    assert Image.MAX_IMAGE_PIXELS == 89478485  # importing readers left Pillow's guard alone
    path = tmp_path / "bomb.png"
    Image.new("L", (100, 100), 255).save(path)
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)
    engines.tesseract("never")
    assert readers._rotation_ocr_regions(str(path)) == ""
    assert readers._raw_ocr(str(path)) == ("", "no_ocr_engine")
    assert engines.calls == []


# ---------------------------------------------------------------------------------------------
# the whole-image rotation retry

W, H = 200, 100


def turned_point(x, y, b):
    """Where the point (x, y) of the W x H image lands once the image is turned b degrees
    clockwise with the canvas expanded."""
    c, s = math.cos(math.radians(b)), math.sin(math.radians(b))
    tw = abs(W * c) + abs(H * s)
    th = abs(W * s) + abs(H * c)
    dx, dy = x - W / 2, y - H / 2
    return c * dx - s * dy, s * dx + c * dy, tw, th


def square(cx, cy, r=4):
    return [(cx - r, cy - r), (cx + r, cy - r), (cx + r, cy + r), (cx - r, cy + r)]


def slanted(cx, cy, degrees, r=20):
    """A line through (cx, cy) whose first edge runs at `degrees` (clockwise positive)."""
    a = math.radians(degrees)
    p0 = (cx - r * math.cos(a), cy - r * math.sin(a))
    p1 = (cx + r * math.cos(a), cy + r * math.sin(a))
    return [p0, p1, p1, p0]


def retry_engine(first, turned):
    """first: (text, score, polygon) lines of the first pass; turned: bin -> [(text, score, x, y)]
    with (x, y) in the unturned image, placed where the turned image shows them."""
    def respond(path):
        w, h = Image.open(path).size
        if (w, h) == (W, H):
            texts, scores, polys = zip(*first) if first else ([], [], [])
            return [{"rec_texts": list(texts), "rec_scores": list(scores), "rec_polys": list(polys)}]
        for b, lines in turned.items():
            _, _, tw, th = turned_point(0, 0, b)
            if (abs(tw - w) <= 2.5 and abs(th - h) <= 2.5) and lines != "fail":
                rows = []
                for text, score, x, y in lines:
                    dx, dy, _, _ = turned_point(x, y, b)
                    rows.append((text, score, square(dx + w / 2, dy + h / 2)))
                texts, scores, polys = zip(*rows) if rows else ([], [], [])
                return [{"rec_texts": list(texts), "rec_scores": list(scores),
                         "rec_polys": list(polys)}]
            if abs(tw - w) <= 2.5 and abs(th - h) <= 2.5:
                raise RuntimeError("engine failed")
        return []
    return respond


BOX_87 = ("ab", 0.50, slanted(100, 50, 87))

RETRY_CASES = [
    # id, first-pass lines, turned readings per bin, expected text, passes
    ("accepted_at_90", [BOX_87], {90: [("  PART-7 ", 0.90, 100, 80)]}, "PART-7", 2),
    ("tagged_078", [BOX_87], {90: [("PART-7", 0.78, 118, 74)]}, "PART-7 [OCR confidence: 78%]", 2),
    ("radius_exactly_50", [BOX_87], {90: [("PART-7", 0.90, 130, 90)]}, "", 2),
    ("reading_below_retry", [BOX_87], {90: [("PART-7", 0.69, 100, 50)]}, "", 2),
    ("level_line_no_turn", [("ab", 0.65, slanted(100, 50, 3))], {}, "", 1),
    ("confident_lines_no_turn", [("ab", 0.70, slanted(100, 50, 87))], {}, "", 1),
    ("short_line_no_turn", [(" a ", 0.2, slanted(100, 50, 87))], {}, "", 1),
    ("first_of_two_boxes", [("ab", 0.5, slanted(100, 50, 30)), ("cd", 0.5, slanted(110, 50, 30))],
     {30: [("XY", 0.9, 105, 50)]}, "XY", 2),
    ("first_bin_keeps_the_line",
     [("ab", 0.5, slanted(100, 50, 20)), ("cd", 0.5, slanted(20, 20, 30))],
     {20: [("one", 0.8, 100, 50)], 30: [("two", 0.99, 100, 50), ("three", 0.9, 20, 20)]},
     "one [OCR confidence: 80%]\nthree", 3),
    ("failure_drops_all",
     [("ab", 0.5, slanted(100, 50, 20)), ("cd", 0.5, slanted(20, 20, 30)),
      ("ef", 0.5, slanted(150, 70, 40))],
     {20: [("one", 0.9, 100, 50)], 30: [("two", 0.9, 20, 20)], 40: "fail"}, "", 4),
    ("bins_175_never_tried", [("ab", 0.5, slanted(100, 50, 175)), ("cd", 0.5, slanted(100, 50, -175))],
     {}, "", 1),
]


@pytest.mark.parametrize("first,turned,expected,passes", [c[1:] for c in RETRY_CASES],
                         ids=[c[0] for c in RETRY_CASES])
def test_rotation_retry(engines, tmpdir_png, first, turned, expected, passes):
    engines.paddle(retry_engine(first, turned))
    assert readers._rotation_retry_paddle(Image.new("RGB", (W, H), "white")) == expected
    assert len(engines.calls) == passes
    assert list(tmpdir_png.iterdir()) == []


def test_retry_turns_clockwise_an_rgb_copy(engines, tmp_path):
    seen = []

    def respond(path):
        img = Image.open(path)
        seen.append((img.mode, img.size, img.getpixel((img.size[0] - 1, 0))))
        return page(["ab"], [0.5], [slanted(50, 20, 90)]) if len(seen) == 1 else []
    engines.paddle(respond)
    img = Image.new("L", (W, H), 255)
    img.putpixel((0, 0), 0)  # the top-left corner turns to the top-right
    assert readers._rotation_retry_paddle(img) == ""
    assert seen[0][:2] == ("L", (W, H))
    assert seen[1] == ("RGB", (H, W), (0, 0, 0))


def test_box_record():
    box = readers.LowConfidenceBox("ab", 0.5, 87.0, 10.0, 20.0)
    assert (box.text, box.score, box.angle, box.cx, box.cy, box.improved) == (
        "ab", 0.5, 87.0, 10.0, 20.0, False)


# ---------------------------------------------------------------------------------------------
# _ocr_image

OCR_IMAGE_CASES = [
    # id, flags on, raw, retry, regions, expected
    ("plain_only", [], ("t\n", "ocr-tesseract"), "R", "G", ("t\n", "ocr-tesseract")),
    ("plain_blank", [], (" \n", "ocr-tesseract"), "R", "G", ("", "no_ocr_engine")),
    ("paddle_retry", ["HAS_PADDLEOCR", "HAS_SKIMAGE", "HAS_OCR"], ("p", "ocr-paddle"), "R", "G",
     ("p\nR", "ocr-paddle+rotation")),
    ("paddle_retry_empty", ["HAS_PADDLEOCR", "HAS_SKIMAGE", "HAS_OCR"], ("p", "ocr-paddle"), "", "G",
     ("p", "ocr-paddle")),
    ("deskew", ["HAS_SKIMAGE", "HAS_OCR"], ("t", "ocr-rapid"), "R", "G", ("t\nG", "ocr-rapid+deskew")),
    ("deskew_alone", ["HAS_SKIMAGE", "HAS_OCR"], ("", "no_ocr_engine"), "R", "G",
     ("G", "no_ocr_engine+deskew")),
    ("blank_plain_kept", ["HAS_SKIMAGE", "HAS_OCR"], ("  ", "ocr-paddle"), "R", "G",
     ("  \nG", "ocr-paddle+deskew")),
    ("skimage_without_ocr", ["HAS_SKIMAGE"], ("t", "ocr-rapid"), "R", "G", ("t", "ocr-rapid")),
]


@pytest.mark.parametrize("on,raw,retry,regions,expected", [c[1:] for c in OCR_IMAGE_CASES],
                         ids=[c[0] for c in OCR_IMAGE_CASES])
def test_ocr_image(monkeypatch, on, raw, retry, regions, expected):
    for flag in ("HAS_PADDLEOCR", "HAS_SKIMAGE", "HAS_OCR"):
        monkeypatch.setattr(readers, flag, flag in on)
    asked = []
    monkeypatch.setattr(readers, "_raw_ocr", lambda x: asked.append("raw") or raw)
    monkeypatch.setattr(readers, "_rotation_retry_paddle", lambda x: asked.append("retry") or retry)
    monkeypatch.setattr(readers, "_rotation_ocr_regions", lambda x: asked.append("regions") or regions)
    assert readers._ocr_image("scan.png") == expected
    assert "retry" not in asked or "regions" not in asked


# ---------------------------------------------------------------------------------------------
# the region pass and its patch sweep

def labels_image(mode="L"):
    """Two wide labels and a vertical rule: the labels are read top one first."""
    img = Image.new("RGB", (200, 120), "white")
    d = ImageDraw.Draw(img)
    d.rectangle([120, 10, 169, 21], fill=(0, 0, 0))
    d.point((125, 15), fill=(0, 0, 255))
    d.rectangle([20, 60, 69, 71], fill=(0, 0, 0))
    d.rectangle([100, 40, 105, 110], fill=(0, 0, 0))
    return img.convert(mode)


@pytest.fixture
def patches(monkeypatch):
    seen = []
    answers = iter([])

    def read(patch):
        seen.append(patch)
        return next(answers, ("", 0.0, 0))

    def set_answers(*a):
        nonlocal answers
        answers = iter(a)
    monkeypatch.setattr(readers, "_rotation_ocr_patch", read)
    return types.SimpleNamespace(seen=seen, answer=set_answers)


def test_region_lines_in_scan_order_from_colour_patches(patches):
    patches.answer(("TOP", 0.9, 0), (" LOW\n", 0.5, 30))
    assert readers._rotation_ocr_regions(labels_image("RGB")) == (
        "TOP\nLOW [OCR confidence: 50%]")
    first, second = patches.seen
    assert (first.mode, first.size) == ("RGB", (50 + 12, 12 + 12))
    assert first.getpixel((11, 11)) == (0, 0, 255)
    assert second.size == (62, 24)


@pytest.mark.parametrize("text,conf,line", [
    (" A ", 0.9, None), ("AB", 0.7, "AB"), ("AB", 0.655, "AB [OCR confidence: 66%]"),
    ("AB", 0.69999, "AB [OCR confidence: 70%]"), ("AB", 0.625, "AB [OCR confidence: 62%]"),
], ids=["one_char", "at_retry", "tag_66", "tag_70", "tag_half_to_even"])
def test_region_line_and_tag(patches, text, conf, line):
    img = Image.new("L", (200, 120), 255)
    ImageDraw.Draw(img).rectangle([20, 20, 69, 31], fill=0)
    patches.answer((text, conf, 0))
    assert readers._rotation_ocr_regions(img) == (line or "")


# mode: samples, factor applied to 8-bit levels, the 8-bit levels read back
DEEP = {"I;16": (np.uint16, 257, lambda v: v),  # by its depth, 65535
        "I": (np.int32, 1000, lambda v: min(255, v * 1000)),  # by 255 (Pillow's scale), clipped
        "F": (np.float32, 1 / 255, lambda v: v)}  # within 0..1: as it is


@pytest.mark.parametrize("mode", DEEP)
def test_sixteen_bit_integer_and_float_images_are_read(patches, mode):
    dtype, factor, back = DEEP[mode]
    eight = labels_image("L")
    img = Image.fromarray((np.asarray(eight, dtype=np.float64) * factor).astype(dtype))
    assert img.mode == mode
    patches.answer(("TOP", 0.9, 0), ("LOW", 0.9, 0))
    assert readers._rotation_ocr_regions(img) == "TOP\nLOW"
    # the engines read 8-bit images: the patches are the 8-bit samples these stand for
    want = [eight.point(back).crop((114, 4, 176, 28)), eight.point(back).crop((14, 54, 76, 78))]
    assert [(p.mode, p.tobytes()) for p in patches.seen] == [("L", p.tobytes()) for p in want]


def label_with_alpha(mode):
    """A black label on a transparent ground: plain to see over white, yet it has an alpha band."""
    base = {"LA": "LA", "La": "LA", "RGBA": "RGBA", "RGBa": "RGBA", "PA": "PA"}[mode]
    clear, ink = {"LA": ((0, 0), (0, 255)), "RGBA": ((0, 0, 0, 0), (0, 0, 0, 255)),
                  "PA": ((0, 0), (250, 255))}[base]
    img = Image.new(base, (200, 120), clear)
    if base == "PA":
        img.putpalette([255, 255, 255] + [0, 0, 0] * 255)
    ImageDraw.Draw(img).rectangle([20, 20, 69, 31], fill=ink)
    return img.convert(mode) if mode != base else img


@pytest.mark.parametrize("mode,saved", [("RGBA", True), ("LA", True), ("RGBA", False),
                                        ("LA", False), ("La", False), ("RGBa", False),
                                        ("PA", False)],
                         ids=["rgba_file", "la_file", "rgba", "la", "la_premultiplied",
                              "rgba_premultiplied", "palette_with_alpha"])
def test_images_with_an_alpha_band_give_nothing(patches, tmp_path, mode, saved):
    img = label_with_alpha(mode)
    assert img.mode == mode
    if saved:
        img.save(tmp_path / "label.png")
        img = str(tmp_path / "label.png")
    patches.answer(("INK", 0.9, 0))
    assert readers._rotation_ocr_regions(img) == ""
    assert patches.seen == []


@pytest.mark.parametrize("keyed", [False, True], ids=["palette", "transparency_key"])
def test_palette_images_are_read_over_white(patches, tmp_path, keyed):
    img = Image.new("P", (200, 120), 0)
    # index 0 the ground, white; or black in the palette but made transparent by the key
    img.putpalette(([0, 0, 0] if keyed else [255, 255, 255]) + [0, 0, 0] * 255)
    ImageDraw.Draw(img).rectangle([20, 20, 69, 31], fill=250)
    path = tmp_path / "label.png"
    img.save(path, **({"transparency": 0} if keyed else {}))
    assert Image.open(path).mode == "P"
    patches.answer(("INK", 0.9, 0))
    assert readers._rotation_ocr_regions(str(path)) == "INK"
    assert patches.seen[0].mode == "RGB"


def test_bilevel_patches_stay_bilevel(patches):
    img = Image.new("1", (200, 120), 1)
    d = ImageDraw.Draw(img)
    d.rectangle([120, 10, 169, 21], fill=0)
    d.point((125, 15), fill=1)
    d.rectangle([20, 60, 69, 71], fill=0)
    patches.answer(("TOP", 0.9, 0), ("LOW", 0.9, 0))
    assert readers._rotation_ocr_regions(img) == "TOP\nLOW"
    # cut from the image's own pixels: the engines resample a bilevel patch by nearest neighbour
    want = [img.crop((114, 4, 176, 28)), img.crop((14, 54, 76, 78))]
    assert [(p.mode, p.tobytes()) for p in patches.seen] == [("1", p.tobytes()) for p in want]


NOT_FINITE = np.full((60, 60), 1000.0, np.float32)
NOT_FINITE[10:20, 5:50] = 0
NOT_FINITE[0, 0] = np.nan


@pytest.mark.parametrize("arg", [Image.new("L", (50, 50), 128), "/nonexistent/x.png",
                                 Image.new("CMYK", (50, 50)), Image.fromarray(NOT_FINITE)],
                         ids=["one_value", "missing", "cmyk", "not_finite"])
def test_region_pass_gives_nothing(patches, arg):
    assert readers._rotation_ocr_regions(arg) == ""
    assert patches.seen == []


def test_a_failing_patch_drops_every_line(monkeypatch):
    calls = []

    def read(patch):
        calls.append(1)
        if len(calls) == 2:
            raise ValueError("bad patch")
        return ("TOP", 0.9, 0)
    monkeypatch.setattr(readers, "_rotation_ocr_patch", read)
    assert readers._rotation_ocr_regions(labels_image()) == ""


COARSE = [30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330]


def coarse(**at):
    return [at.get(f"a{a}", 0.1) for a in COARSE]


SWEEP_CASES = [
    # id, confidences in reading order, expected angle, readings
    ("accept_unturned", [0.85], 0, 1),
    ("best_coarse_60", [0.5] + coarse(a60=0.6, a120=0.6) + [0.6] * 6, 60, 18),
    ("stop_at_90", [0.5, 0.1, 0.1, 0.9], 90, 4),
    ("coarse_0_7_no_fine", [0.5] + coarse(a30=0.7), 30, 12),
    ("fine_negative", [0.5] + coarse() + [0.6] + [0.1] * 5, -15, 18),
    ("fine_to_360", [0.5] + coarse(a330=0.6) + [0.1, 0.1, 0.1, 0.62, 0.64, 0.66], 360, 18),
    ("fine_accept_ends", [0.5] + coarse() + [0.1, 0.9], -10, 14),
]


@pytest.mark.parametrize("confs,angle,readings", [c[1:] for c in SWEEP_CASES],
                         ids=[c[0] for c in SWEEP_CASES])
def test_patch_sweep(monkeypatch, confs, angle, readings):
    it = iter(confs)
    seen = []

    def read(img, fast_only):
        assert fast_only is True
        seen.append(img.size)
        c = next(it)
        return (f"t{c}", c)
    monkeypatch.setattr(readers, "_ocr_with_conf", read)
    text, conf, got = readers._rotation_ocr_patch(Image.new("L", (40, 12), 255))
    assert (got, len(seen)) == (angle, readings)
    assert (text, conf) == (f"t{conf}", max(confs[:readings]))


def test_patch_turns_clockwise_with_white_corners(monkeypatch):
    seen = []
    monkeypatch.setattr(readers, "_ocr_with_conf",
                        lambda img, fast_only: seen.append(img) or ("", 0.9 if len(seen) == 4 else 0))
    patch = Image.new("L", (40, 12), 128)
    patch.putpixel((0, 0), 0)
    assert readers._rotation_ocr_patch(patch)[2] == 90
    turned = seen[3]
    assert turned.size == (12, 40) and turned.getpixel((11, 0)) == 0
    assert seen[1].getpixel((0, 0)) == 255  # the 30-degree turn's uncovered corner


# ---------------------------------------------------------------------------------------------
# read_image

NEEDS = "needs: pip install getvesk[ocr]  (pytesseract + Tesseract binary)"
IMAGE_CASES = [
    # id, HAS_OCR, HAS_FLORENCE, OCR text, caption, expected
    ("nothing_installed", False, False, "x", "c", ("", NEEDS)),
    ("ocr_only", True, False, "label\n", "c", ("label\n", "ocr-tesseract")),
    ("ocr_blank", True, False, " \n", "c", ("", "ocr_no_text")),
    ("caption_only", False, True, "x", "a pump", ("[VISUAL]\na pump", "visual")),
    ("caption_blank", False, True, "x", "  ", ("", "ocr_no_text")),
    ("both", True, True, "label\n", "a pump", ("label\n\n\n[VISUAL]\na pump", "ocr-tesseract+visual")),
    ("both_caption_blank", True, True, "label", "", ("label", "ocr-tesseract")),
    ("both_ocr_blank", True, True, "", "a pump", ("[VISUAL]\na pump", "visual")),
    ("both_blank", True, True, "\n", "\t", ("", "ocr_no_text")),
]


@pytest.mark.parametrize("has_ocr,has_florence,text,cap,expected", [c[1:] for c in IMAGE_CASES],
                         ids=[c[0] for c in IMAGE_CASES])
def test_read_image(monkeypatch, has_ocr, has_florence, text, cap, expected):
    monkeypatch.setattr(readers, "HAS_OCR", has_ocr)
    monkeypatch.setattr(readers, "HAS_FLORENCE", has_florence)
    asked = []
    monkeypatch.setattr(readers, "_ocr_image",
                        lambda p: asked.append(("ocr", p)) or (text, "ocr-tesseract"))
    monkeypatch.setattr(readers, "_caption_image", lambda p: asked.append(("caption", p)) or cap)
    assert readers.read_image(path="SCAN.PNG") == expected
    assert asked == ([("ocr", "SCAN.PNG")] if has_ocr else []) + (
        [("caption", "SCAN.PNG")] if has_florence else [])
    assert readers.read_file("SCAN.PNG") == expected


def test_read_image_is_registered_for_every_image_suffix():
    for suffix in (".png", ".jpg", ".jpeg", ".tiff", ".tif", ".bmp", ".gif", ".webp"):
        assert readers._READERS[suffix] is readers.read_image


# ---------------------------------------------------------------------------------------------
# flag combinations probed at import

FLAG_SCRIPT = textwrap.dedent("""
    import json, sys
    from PIL import Image
    import vesk_retrieval.readers as r
    asked = []
    r._rotation_ocr_regions = lambda x: asked.append("regions") or "G"
    img = Image.new("RGB", (120, 40), "white")
    print(json.dumps({"image": r._ocr_image(img), "read": r.read_image("/nonexistent/a.png"),
                      "asked": asked}))
""")

PADDLE_STUB = textwrap.dedent("""
    class PaddleOCR:
        def __init__(self, **kw):
            pass
        def predict(self, path):
            return [{"rec_texts": ["PADDLE"], "rec_scores": [0.95],
                     "rec_polys": [[(0, 0), (10, 0), (10, 5), (0, 5)]]}]
""")
TESS_STUB = textwrap.dedent("""
    class Output:
        DICT = "DICT"
    def image_to_string(img):
        return "TESS"
""")
MISSING = "raise ModuleNotFoundError('not installed')"
OPTIONAL = ["rapidocr", "pytesseract", "paddleocr", "transformers", "skimage"]

FLAG_CASES = [
    # id, stubs, expected _ocr_image, expected read_image of a missing file, region pass asked
    ("nothing", {}, ["", "no_ocr_engine"], ["", NEEDS], []),
    ("paddle_and_skimage", {"paddleocr": PADDLE_STUB, "skimage": None},
     ["PADDLE", "ocr-paddle"], ["PADDLE", "ocr-paddle"], []),
    ("tesseract_only", {"pytesseract": TESS_STUB}, ["TESS", "ocr-tesseract"], ["", "ocr_no_text"],
     []),
    ("tesseract_and_skimage", {"pytesseract": TESS_STUB, "skimage": None},
     ["TESS\nG", "ocr-tesseract+deskew"], ["G", "no_ocr_engine+deskew"], ["regions"] * 2),
]


@pytest.mark.parametrize("stubs,image,read,asked", [c[1:] for c in FLAG_CASES],
                         ids=[c[0] for c in FLAG_CASES])
def test_flag_combinations_at_import(tmp_path, stubs, image, read, asked):
    import json
    root = tmp_path / "stubs"
    for name in OPTIONAL:
        body = stubs.get(name, MISSING)
        if body is None:
            continue  # the real package
        (root / name).mkdir(parents=True)
        (root / name / "__init__.py").write_text(body)
    env = dict(os.environ, PYTHONPATH=str(root))
    out = subprocess.run([sys.executable, "-P", "-c", FLAG_SCRIPT], env=env, capture_output=True,
                         text=True, check=True, timeout=120)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert (got["image"], got["read"], got["asked"]) == (image, read, asked)
