"""The region pass's kernels against scikit-image on generated images: grey values, Otsu's
threshold, 8-connected regions in label order with their areas, boxes, centroids and moments,
and the text-region filters at their bounds."""

import numpy as np
import pytest
from PIL import Image, ImageDraw
from skimage.color import rgb2gray
from skimage.filters import threshold_otsu
from skimage.measure import label, regionprops

from vesk_retrieval import readers


def twin_grey(img):
    arr = np.array(img)
    if arr.ndim == 3:
        return rgb2gray(arr)
    grey = arr.astype(float)
    if arr.dtype == np.uint16:  # a depth of its own: as scikit-image scales it
        return grey / 65535.0
    return grey / 255.0 if grey.max() > 1 else grey


def twin_regions(img):
    grey = twin_grey(img)
    t = threshold_otsu(grey)
    return t, regionprops(label(grey < t))


def noise(h, w, density, seed, mode="L"):
    rng = np.random.default_rng(seed)
    ink = rng.random((h, w)) < density
    arr = np.where(ink, rng.integers(0, 90, (h, w)), rng.integers(160, 256, (h, w))).astype(np.uint8)
    img = Image.fromarray(arr)
    return img.convert(mode) if mode != "L" else img


def drawing(mode="RGB"):
    img = Image.new("RGB", (240, 160), (250, 248, 240))
    d = ImageDraw.Draw(img)
    d.line([(5, 150), (230, 10)], fill=(20, 20, 90), width=3)
    d.polygon([(30, 30), (90, 50), (85, 64), (25, 44)], fill=(0, 0, 0))
    d.ellipse([120, 90, 200, 140], outline=(120, 0, 0), width=4)
    d.rectangle([150, 20, 160, 70], fill=(40, 40, 40))
    # a U whose arms meet only at the bottom: two provisional regions that merge late
    d.rectangle([10, 100, 14, 150], fill=(0, 0, 0))
    d.rectangle([40, 100, 44, 150], fill=(0, 0, 0))
    d.rectangle([10, 146, 44, 150], fill=(0, 0, 0))
    return img.convert(mode)


def deep(dtype, lo, hi, seed=4):
    """A drawing of one band at another depth: ink near lo, paper near hi."""
    grey = np.asarray(drawing("L"), dtype=np.float64) / 255.0
    noise = np.random.default_rng(seed).random(grey.shape) * 0.05
    return Image.fromarray((lo + (grey * 0.95 + noise) * (hi - lo)).astype(dtype))


IMAGES = {
    "grey_noise_sparse": lambda: noise(60, 80, 0.3, 1),
    "grey_noise_dense": lambda: noise(90, 70, 0.55, 2),
    "rgb_noise": lambda: noise(50, 64, 0.45, 3, "RGB"),
    "rgb_drawing": drawing,
    "grey_drawing": lambda: drawing("L"),
    "bilevel_drawing": lambda: drawing("L").point(lambda v: 255 if v > 128 else 0).convert("1"),
    "two_levels": lambda: Image.fromarray(np.kron(np.eye(4, dtype=np.uint8) * 200 + 30,
                                                  np.ones((9, 13), np.uint8))),
    "sixteen_bit": lambda: deep(np.uint16, 0, 65535),
    "integer_with_negatives": lambda: deep(np.int32, -70000, 900000),
    "float_within_one": lambda: deep(np.float32, 0.0, 1.0),
    "float_scaled": lambda: deep(np.float32, -3.5, 2000.25),
}


def test_deep_images_have_their_own_modes():
    assert [IMAGES[k]().mode for k in ("sixteen_bit", "integer_with_negatives", "float_within_one")] == [
        "I;16", "I", "F"]


@pytest.mark.parametrize("make", IMAGES.values(), ids=IMAGES.keys())
def test_grey_threshold_and_regions_match_scikit_image(make):
    img = make()
    grey = readers._grey_values(img)
    np.testing.assert_allclose(grey, twin_grey(img), rtol=0, atol=1e-15)
    t, props = twin_regions(img)
    scan = readers._region_scan(img)
    assert scan["threshold"] == pytest.approx(t, abs=1e-12) and not scan["uniform"]
    regions = scan["regions"]
    assert len(regions) == len(props)
    for got, want in zip(regions, props):  # label order: first pixel in a row scan
        assert got["area"] == want.area
        assert got["bbox"] == want.bbox
        assert got["centroid"] == pytest.approx(want.centroid, abs=1e-9)
        mu = want.moments_central
        assert (got["mu20"], got["mu02"], got["mu11"]) == pytest.approx(
            (mu[2, 0], mu[0, 2], mu[1, 1]), rel=1e-9, abs=1e-6)
        assert got["orientation"] == pytest.approx(np.degrees(want.orientation), abs=1e-7)
        r, c = want.coords[0]
        assert got["first"] == r * img.size[0] + c


def test_threshold_is_exact_for_grey_images():
    for seed in range(5):
        img = noise(40, 50, 0.4, seed)
        assert readers._region_scan(img)["threshold"] == threshold_otsu(twin_grey(img))


def test_one_grey_value_has_no_ink():
    scan = readers._region_scan(Image.new("L", (30, 20), 77))
    assert scan == {"threshold": pytest.approx(77 / 255), "uniform": True, "regions": []}


def canvas(size=(120, 80)):
    img = Image.new("L", size, 255)
    return img, ImageDraw.Draw(img)


def shape(size, *boxes):
    """White image with black solid boxes (left, top, right, bottom inclusive)."""
    img, d = canvas(size)
    for b in boxes:
        d.rectangle(b, fill=0)
    return img


def tilted_bar(degrees):
    img, d = canvas((160, 160))
    a = np.radians(degrees)
    u, v = np.array([np.cos(a), -np.sin(a)]) * 50, np.array([np.sin(a), np.cos(a)]) * 3
    c = np.array([80, 80])
    d.polygon([tuple(c - u - v), tuple(c + u - v), tuple(c + u + v), tuple(c - u + v)], fill=0)
    return img


FILTER_CASES = [
    # id, image, kept
    ("area_100", shape((120, 80), (10, 10, 25, 14), (10, 15, 13, 19)), True),
    ("area_99", shape((120, 80), (10, 10, 25, 14), (10, 15, 13, 18), (11, 19, 13, 19)), False),
    ("area_5_percent", shape((100, 100), (10, 10, 59, 19)), True),
    ("area_5_percent_plus_1", shape((100, 100), (10, 10, 59, 19), (60, 10, 60, 10)), False),
    ("height_10", shape((120, 80), (10, 10, 49, 19)), True),
    ("height_9", shape((120, 80), (10, 10, 49, 18)), False),
    ("aspect_1_5", shape((120, 80), (10, 10, 24, 19)), True),
    ("square_12", shape((120, 80), (10, 10, 21, 21)), False),
    ("longest_300", shape((320, 200), (5, 5, 304, 14)), True),
    ("longest_301", shape((320, 200), (5, 5, 305, 14)), False),
    ("horizontal_40x12", shape((120, 80), (10, 10, 49, 21)), True),
    ("vertical_12x40", shape((120, 80), (10, 10, 21, 49)), False),
    ("tilted_30", tilted_bar(30), True),
    ("tilted_80", tilted_bar(80), False),
]


@pytest.mark.parametrize("img,kept", [c[1:] for c in FILTER_CASES], ids=[c[0] for c in FILTER_CASES])
def test_text_region_filters_at_their_bounds(img, kept):
    (region,) = readers._region_scan(img)["regions"]
    (twin,) = twin_regions(img)[1]
    assert (region["area"], region["bbox"]) == (twin.area, twin.bbox)
    assert region["text_like"] is kept
    assert [r["area"] for r in readers._region_scan(img, keep_all=False)["regions"]] == (
        [twin.area] if kept else [])


def test_orientation_of_bars():
    regions = {name: readers._region_scan(img)["regions"][0]["orientation"]
               for name, img, _ in FILTER_CASES if name in
               ("horizontal_40x12", "vertical_12x40", "tilted_30", "tilted_80")}
    assert abs(regions["horizontal_40x12"]) == pytest.approx(90)
    assert regions["vertical_12x40"] == pytest.approx(0)
    assert abs(regions["tilted_30"]) == pytest.approx(60, abs=2)
    assert abs(regions["tilted_80"]) == pytest.approx(10, abs=2)


def test_patch_box_at_the_corner_and_at_the_far_edges():
    img = shape((60, 40), (0, 0, 29, 11), (40, 28, 59, 39))
    first, second = readers._region_scan(img)["regions"]
    assert first["patch"] == (0, 0, 12 + 6, 30 + 6)
    assert second["patch"] == (28 - 6, 40 - 6, 40, 60)


def ink_line(length, vertical):
    """A one-pixel line of ink `length` long with one white pixel at its end."""
    arr = np.zeros((length + 1, 1) if vertical else (1, length + 1), np.uint8)
    arr[-1, -1] = 255
    return Image.fromarray(arr)


# a few million pixels in one row or column: the squared coordinates pass 64 bits
@pytest.mark.parametrize("vertical", [True, False], ids=["tall", "wide"])
def test_moments_of_a_very_long_thin_region_are_exact(vertical):
    n = 3_200_000
    (region,) = readers._region_scan(ink_line(n, vertical))["regions"]
    spread = n * (n * n - 1) / 12  # sum of squared distances of 0..n-1 from their mean
    along, across = ("mu20", "mu02") if vertical else ("mu02", "mu20")
    assert region["area"] == n
    assert (region[along], region[across], region["mu11"]) == pytest.approx((spread, 0, 0))
