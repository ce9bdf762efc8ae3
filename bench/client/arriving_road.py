#!/usr/bin/env python3
"""Converting the image while it downloads beside converting it once whole: the real client
and relayd, on plain loopback and on loopback shaped by tc to 50 and 10 Mbit/s (a network
namespace of its own, tests/integration/shaped-loopback). Prints what the benchmark prints,
one block per link; ratios only, nothing asserted.

usage: bench/client/arriving_road.py BUILD_DIR [runs (3)]
"""
import pathlib
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parents[2]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build").resolve()
runs = sys.argv[2] if len(sys.argv) > 2 else "3"
bench = build / "bench/client/fp_arriving_road_bench"
shaped = root / "tests/integration/shaped-loopback"

for rate in (None, "50mbit", "10mbit"):
    command = [str(bench), runs]
    if rate:
        command = [str(shaped), rate] + command
    result = subprocess.run(command, capture_output=True, text=True, timeout=1800)
    sys.stdout.write(result.stdout)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        sys.exit(result.returncode)
