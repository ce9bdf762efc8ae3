#!/usr/bin/python3
"""Quit hand-over on X11: under Xvfb, with the test's own clipboard manager, the image the
program put on the clipboard is still there after it exits, and quitting does not wait on the
manager: Qt's own hand-over in its destructor waits up to 5 s, and this manager, like one
that is busy, does not answer a second request while it holds the clipboard. Without a
manager, quitting is just as quick.

    handover_test.py --probe HANDOVER_PROBE --manager CLIPBOARD_MANAGER
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time

SKIP = 77
# Well under Qt's 5 s wait, with room for a loaded machine.
QUICK = 3.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--manager", required=True)
    args = parser.parse_args()
    for tool in ("Xvfb", "xclip"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return SKIP

    env = {k: v for k, v in os.environ.items()
           if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DISPLAY")}
    env["QT_QPA_PLATFORM"] = "xcb"
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    children = [xvfb]
    failures = []
    try:
        with os.fdopen(read_end) as pipe:
            env["DISPLAY"] = ":" + pipe.readline().strip()

        def quit_after_write(data):
            """Runs the probe; returns seconds from the write to its exit."""
            probe = subprocess.Popen([args.probe], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            children.append(probe)
            probe.stdin.write(data)
            probe.stdin.close()
            line = probe.stdout.readline()
            written = time.monotonic()
            status = probe.wait(30)
            if line != b"written\n" or status != 0:
                failures.append(f"probe wrote {line!r} and exited {status}")
            return time.monotonic() - written

        def clipboard():
            result = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"],
                                    env=env, capture_output=True, timeout=10)
            return result.stdout if result.returncode == 0 else None

        data = b"\x89PNG\r\n\x1a\n" + random.Random(3).randbytes(4 * 1024 * 1024)

        # No manager: nothing keeps the image, and nothing to wait for either.
        seconds = quit_after_write(data)
        print(f"without a manager: quit took {seconds:.2f} s")
        if seconds > QUICK:
            failures.append(f"quit without a manager took {seconds:.2f} s")
        if clipboard() is not None:
            failures.append("the clipboard kept data with no owner")

        manager = subprocess.Popen([args.manager], env=env, stdout=subprocess.PIPE)
        children.append(manager)
        if manager.stdout.readline() != b"ready\n":
            failures.append("clipboard manager did not start")
        seconds = quit_after_write(data)
        print(f"with a manager: quit took {seconds:.2f} s")
        if seconds > QUICK:
            failures.append(f"quit with a manager took {seconds:.2f} s")
        kept = clipboard()
        if kept != data:
            failures.append("the manager does not hold the image after quit: " +
                            ("nothing" if kept is None else f"{len(kept)} bytes differ"))
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                child.wait(10)
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
