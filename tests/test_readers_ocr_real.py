"""The OCR layer with the real engines of this machine: Tesseract (through pytesseract) on text
rendered with Pillow, straight and on a drawing whose framed labels are turned 30 and 60 degrees,
and RapidOCR with the models its package ships."""

import os
import re
import shutil
import tempfile

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

from vesk_retrieval import readers

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
TAG = re.compile(r" \[OCR confidence: \d+%\]$")
RAPIDOCR = readers.HAS_RAPIDOCR  # as probed: the fixture below switches it off

pytestmark = pytest.mark.skipif(not (readers.HAS_TESSERACT and shutil.which("tesseract")
                                     and os.path.exists(FONT)),
                                reason="Tesseract or the DejaVu fonts are not installed")


@pytest.fixture
def tesseract_only(monkeypatch, tmp_path):
    """Tesseract as the one engine, single-threaded (its own threads only slow small images), and
    a temporary folder of the test's own, so that left-over files show."""
    monkeypatch.setenv("OMP_THREAD_LIMIT", "1")
    for flag, on in (("HAS_TESSERACT", True), ("HAS_RAPIDOCR", False), ("HAS_PADDLEOCR", False),
                     ("HAS_OCR", True), ("HAS_SKIMAGE", True), ("HAS_FLORENCE", False)):
        monkeypatch.setattr(readers, flag, on)
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def text_image(text, size=(420, 80), font_size=28):
    img = Image.new("RGB", size, "white")
    ImageDraw.Draw(img).text((12, 20), text, font=ImageFont.truetype(FONT, font_size), fill="black")
    return img


def framed_label(text):
    """A tag in a thin frame: the frame is one connected region around the words."""
    f = ImageFont.truetype(FONT, 20)
    _, _, r, b = f.getbbox(text)
    img = Image.new("LA", (r + 12, b + 12), (255, 0))
    d = ImageDraw.Draw(img)
    d.rectangle([0, 0, img.width - 1, img.height - 1], outline=(0, 255), width=2)
    d.text((6, 6), text, font=f, fill=(0, 255))
    return img


def drawing():
    img = Image.new("L", (760, 520), 255)
    d = ImageDraw.Draw(img)
    d.text((20, 470), "TITLE BLOCK DWG 100", font=ImageFont.truetype(FONT, 22), fill=0)
    d.line([(300, 300), (700, 300)], fill=0, width=2)
    for text, angle, at in (("FEED PUMP P42 INLET", 30, (40, 60)),
                            ("DRAIN VALVE V7 OUT", 60, (420, 60))):
        label = framed_label(text).rotate(angle, expand=True, resample=Image.BICUBIC)
        img.paste(label.convert("L"), at, label.getchannel("A"))
    return img


def test_straight_text(tesseract_only):
    img = text_image("PART 4711 VALVE")
    assert readers._raw_ocr(img) == ("PART 4711 VALVE\n", "ocr-tesseract")
    text, conf = readers._ocr_with_conf(img, fast_only=True)
    assert text == "PART 4711 VALVE" and 0.7 < conf <= 1.0
    assert list(tesseract_only.iterdir()) == []


@pytest.mark.parametrize("mode", ["L", "I;16", "1"])
def test_turned_labels_read_by_the_region_sweep(tesseract_only, monkeypatch, tmp_path, mode):
    readings = []
    sweep = readers._rotation_ocr_patch
    monkeypatch.setattr(readers, "_rotation_ocr_patch",
                        lambda patch: readings.append(sweep(patch)) or readings[-1])
    path = tmp_path / "drawing.png"
    img = drawing()
    if mode == "I;16":  # a 16-bit scan, as Pillow writes and opens it
        img = Image.fromarray(np.asarray(img, dtype=np.uint16) * 257)
    if mode == "1":  # a fax or a scan at one bit a pixel
        img = img.point(lambda v: 255 if v > 128 else 0).convert("1")
    img.save(path)
    assert Image.open(path).mode == mode
    text, engine = readers.read_image(str(path))
    assert engine == "ocr-tesseract+deskew"
    plain, _, extra = text.partition("\n\n")
    assert plain == "TITLE BLOCK DWG 100"
    lines = extra.split("\n")
    assert [TAG.sub("", line) for line in lines] == ["DRAIN VALVE V7 OUT", "FEED PUMP P42 INLET"]
    assert sorted(angle for _, _, angle in readings) == [30, 60]
    for line, (_, conf, _) in zip(lines, readings):  # a tag exactly where the reading is uncertain
        assert bool(TAG.search(line)) == (conf < readers._CONF_RETRY)
    assert list(tesseract_only.iterdir()) == []


def labels_drawing():
    """Two framed labels, turned 30 and 60 degrees, without straight text."""
    img = Image.new("L", (760, 520), 255)
    for text, angle, at in (("FEED PUMP P42 INLET", 30, (40, 60)),
                            ("DRAIN VALVE V7 OUT", 60, (420, 60))):
        label = framed_label(text).rotate(angle, expand=True, resample=Image.BICUBIC)
        img.paste(label.convert("L"), at, label.getchannel("A"))
    return img


DEPTHS = {  # the same grey levels: 8-bit samples, and those samples times 257 in 16 bits
    "full_range": lambda a: a,
    "low_contrast_scan": lambda a: 20 + (a * 210 + 127) // 255,
}


@pytest.mark.parametrize("engine", ["tesseract", "rapidocr"])
@pytest.mark.parametrize("levels", DEPTHS.values(), ids=DEPTHS.keys())
def test_a_sixteen_bit_image_reads_as_its_eight_bit_twin(tesseract_only, monkeypatch, engine,
                                                         levels):
    if engine == "rapidocr":
        if not RAPIDOCR:
            pytest.skip("RapidOCR is not installed")
        monkeypatch.setattr(readers, "HAS_TESSERACT", False)
        monkeypatch.setattr(readers, "HAS_RAPIDOCR", True)
    grey = levels(np.asarray(labels_drawing(), dtype=np.int64))
    eight, sixteen = (Image.fromarray(grey.astype(np.uint8)),
                      Image.fromarray((grey * 257).astype(np.uint16)))
    assert (eight.mode, sixteen.mode) == ("L", "I;16")
    patches = []
    sweep = readers._rotation_ocr_patch
    monkeypatch.setattr(readers, "_rotation_ocr_patch",
                        lambda patch: patches.append(patch) or sweep(patch))
    read = [readers._rotation_ocr_regions(img) for img in (eight, sixteen)]
    assert read[0] == read[1]
    assert "DRAIN VALVE V7 OUT" in read[1] and "FEED PUMP P42 INLET" in read[1]
    first, second = patches[:2], patches[2:]
    assert [(p.mode, p.tobytes()) for p in second] == [(p.mode, p.tobytes()) for p in first]


def test_a_blank_image_gives_no_text(tesseract_only, tmp_path):
    path = tmp_path / "blank.png"
    Image.new("L", (120, 60), 255).save(path)
    assert readers.read_image(str(path)) == ("", "ocr_no_text")


@pytest.mark.skipif(not readers.HAS_RAPIDOCR, reason="RapidOCR is not installed")
def test_rapidocr_with_its_shipped_models(monkeypatch):
    monkeypatch.setattr(readers, "HAS_TESSERACT", False)
    monkeypatch.setattr(readers, "HAS_PADDLEOCR", False)
    img = text_image("PART 4711", size=(260, 80), font_size=32)
    assert readers._raw_ocr(img) in {("PART 4711", "ocr-rapid"), ("PART\n4711", "ocr-rapid")}
    text, conf = readers._ocr_with_conf(img, fast_only=True)
    assert text.split() == ["PART", "4711"] and 0.7 < conf <= 1.0
    assert readers._get_rapid() is readers._rapid_instance is not None
