"""The region pass's image steps on a large generated drawing: grey image, Otsu threshold,
8-connected regions with their moments and the text-region filters, in the core (streaming over
strips of the image) beside scikit-image doing the same steps on NumPy arrays.

The drawing (RGB, 25 megapixels unless told otherwise) is written once to a PNG file; each side
runs in its own child process that opens it, so time and peak memory are its own, and the peak
is reported above the memory of the opened image. Both sides must find the same regions.

    .venv/bin/python bench/bench_ocr.py [--width 6000] [--height 4200]
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import resource
import tempfile
import time
from pathlib import Path


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def make_drawing(path: Path, width: int, height: int) -> None:
    import random

    from PIL import Image, ImageDraw, ImageFont

    rng = random.Random(5)
    img = Image.new("RGB", (width, height), (252, 252, 248))
    d = ImageDraw.Draw(img)
    font = ImageFont.load_default(size=18)
    for _ in range(width * height // 40000):  # pipes and dimension lines
        x, y = rng.randrange(width), rng.randrange(height)
        d.line([(x, y), (x + rng.randrange(-600, 600), y + rng.randrange(-600, 600))],
               fill=(20, 20, 60), width=rng.choice((1, 2, 3)))
    for i in range(width * height // 60000):  # framed labels at drawing angles
        label = Image.new("LA", (150, 30), (255, 0))
        ld = ImageDraw.Draw(label)
        ld.rectangle([0, 0, 149, 29], outline=(0, 255), width=2)
        ld.text((6, 4), f"P-{i:04d} DN{rng.choice((25, 50, 80))}", font=font, fill=(0, 255))
        label = label.rotate(rng.choice((0, 30, 60, 90, -30)), expand=True)
        img.paste((0, 0, 0), (rng.randrange(width - 200), rng.randrange(height - 200)),
                  label.getchannel("A"))
    img.save(path)


def run_core(path: str, out) -> None:
    from PIL import Image

    from vesk_retrieval import readers

    img = Image.open(path)
    img.load()
    base = peak_rss_mb()
    start = time.perf_counter()
    scan = readers._region_scan(img, keep_all=False)
    elapsed = time.perf_counter() - start
    out.send((elapsed, peak_rss_mb() - base, scan["threshold"],
              [(r["area"], r["bbox"]) for r in scan["regions"]]))


def run_skimage(path: str, out) -> None:
    import numpy as np
    from PIL import Image
    from skimage.color import rgb2gray
    from skimage.filters import threshold_otsu
    from skimage.measure import label, regionprops

    img = Image.open(path)
    img.load()
    base = peak_rss_mb()
    start = time.perf_counter()
    arr = np.array(img)
    grey = rgb2gray(arr)
    t = threshold_otsu(grey)
    rows, cols = grey.shape
    kept = []
    for r in regionprops(label(grey < t)):
        h, w = r.bbox[2] - r.bbox[0], r.bbox[3] - r.bbox[1]
        if r.area < 100 or r.area > 0.05 * rows * cols or h < 10 or w < 10:
            continue
        if max(h, w) / max(1, min(h, w)) < 1.5 or max(h, w) > 300:
            continue
        if abs(np.degrees(r.orientation)) < 15:
            continue
        kept.append((int(r.area), tuple(int(v) for v in r.bbox)))
    elapsed = time.perf_counter() - start
    out.send((elapsed, peak_rss_mb() - base, float(t), kept))


def measure(target, path: str):
    ctx = mp.get_context("spawn")
    recv, send = ctx.Pipe(duplex=False)
    p = ctx.Process(target=target, args=(path, send))
    p.start()
    result = recv.recv()
    p.join()
    return result


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--width", type=int, default=6000)
    ap.add_argument("--height", type=int, default=4200)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "drawing.png"
        make_drawing(path, args.width, args.height)
        core = measure(run_core, str(path))
        twin = measure(run_skimage, str(path))
    assert core[2] == twin[2] or abs(core[2] - twin[2]) < 1e-12, (core[2], twin[2])
    assert core[3] == twin[3], "the two sides found different regions"
    mp_count = args.width * args.height / 1e6
    print(f"region pass on a {args.width} x {args.height} RGB drawing ({mp_count:.1f} MP), "
          f"{len(core[3])} text-like regions, threshold {core[2]:.4f}")
    print(f"{'side':<14}{'seconds':>10}{'peak MB':>10}")
    for name, r in (("core", core), ("scikit-image", twin)):
        print(f"{name:<14}{r[0]:>10.2f}{r[1]:>10.0f}")
    print(f"{'ratio':<14}{twin[0] / core[0]:>9.1f}x{twin[1] / max(core[1], 1):>9.1f}x")


if __name__ == "__main__":
    main()
