#!/usr/bin/python3
"""Sealing's cost against the goal of at most 5% added to tap-to-clipboard, for a 12 MP photo.

Makes a 4032x3024 photo-like JPEG, times the desktop's road from upload to onImage on loopback,
plain and sealed alternately in one run (fp_sealed_road_bench: relayd, the real client, libvips,
our PNG encoder), and the page's sealing of the same number of bytes in headless Chromium
(seal_in_chromium.py: WebCrypto, as in a secure context, and the vendored @noble code, as on
plain http). Prints each figure and the ratios. Figures from one run on a shared machine:
compare ratios, not absolute times. Needs Debian's /usr/bin/python3 (python3-selenium, -pil).

usage: bench/seal/seal_cost.py BUILD_DIR [runs (9)]
"""
import os
import subprocess
import sys
import tempfile

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seal_in_chromium import sealing_ms  # noqa: E402


def figures(lines):
    out = {}
    for line in lines.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            out[" ".join(parts[:-1])] = float(parts[-1])
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = sys.argv[2] if len(sys.argv) > 2 else "9"
    with tempfile.TemporaryDirectory(prefix="fernpaste-seal-bench-") as work:
        path = os.path.join(work, "photo12.jpg")
        size = (4032, 3024)
        grain = Image.effect_noise(size, 60).convert("RGB")
        Image.blend(Image.new("RGB", size, (40, 160, 60)), grain, 0.35).save(path, "JPEG",
                                                                              quality=92)
        road = figures(subprocess.run(
            [os.path.join(build, "bench/seal/fp_sealed_road_bench"), path, runs],
            check=True, capture_output=True, text=True).stdout)
        bytes_ = int(road["photo_bytes"])
        sealing = sealing_ms(os.path.join(build, "relayd/relayd"), bytes_, int(runs))
    plain, sealed, opening = road["plain_ms"], road["sealed_ms"], road["open_ms"]
    print(f"12 MP photo, {bytes_ / 1e6:.1f} MB JPEG; medians of {runs} runs each")
    print(f"plain road, upload to clipboard PNG     {plain:8.1f} ms")
    print(f"sealed road, upload to clipboard PNG    {sealed:8.1f} ms  (opening alone {opening:.2f} ms)")
    for backend, (ms, fastest) in sealing.items():
        print(f"sealing in Chromium ({backend:9})        {ms:8.1f} ms  (fastest {fastest:.1f} ms)")
    print(f"opening / plain road                    {opening / plain:8.4f}")
    print(f"sealed road / plain road                {sealed / plain:8.3f}")
    for backend, (ms, _) in sealing.items():
        print(f"(sealed road + sealing, {backend:9}) / plain road  {(sealed + ms) / plain:6.3f}")


if __name__ == "__main__":
    main()
