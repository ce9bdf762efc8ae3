#!/usr/bin/python3
"""The XWayland road on GNOME's compositor: headless mutter (no data-control global), run as
an unprivileged user on a private session bus. The program's own road choice must pick Qt on
xcb, whose clipboard mutter passes on to Wayland programs even without focus; wl-paste reads
the PNG back byte-exact. mutter's headless seat has no keyboard, and a Wayland reader without
data-control needs one: a RemoteDesktop session of mutter's D-Bus API adds it.

    mutter_xcb_test.py --probe FP_CLIPBOARD_PROBE
exits 77 when mutter or Xwayland is missing.
"""

import argparse
import glob
import os
import random
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sway_session import SKIP, Unavailable, UserSession  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's, with python3-dbus


def read_line(process, timeout=20):
    ready = select.select([process.stdout], [], [], timeout)[0]
    return process.stdout.readline().decode().strip() if ready else ""


class MutterSession(UserSession):
    def __init__(self):
        super().__init__(("mutter", "Xwayland", "dbus-daemon", "wl-paste"))
        bus = self.start("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                  "--address=unix:path=" + os.path.join(self.runtime, "bus")],
                         stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line(bus)
        self.mutter = self.start("mutter", ["mutter", "--headless", "--wayland",
                                            "--virtual-monitor", "1280x720"])
        wayland = self.wait_for_socket(self.mutter)
        display = self.wait_for_log(r"Using public X11 display (:\d+)")
        if not wayland or not display:
            raise RuntimeError("mutter did not start:\n" + self.log("mutter")[-3000:])
        self.env["WAYLAND_DISPLAY"] = wayland
        self.env["DISPLAY"] = display
        auth = glob.glob(os.path.join(self.runtime, ".mutter-Xwaylandauth.*"))
        if auth:
            self.env["XAUTHORITY"] = auth[0]
        keyboard = self.start("keyboard", [PYTHON, os.path.abspath(__file__), "--keyboard"],
                              stdout=subprocess.PIPE)
        if read_line(keyboard) != "ready":
            raise RuntimeError("no keyboard on mutter's seat:\n" + self.log("keyboard"))

    def wait_for_log(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.mutter.poll() is None:
            found = re.search(pattern, self.log("mutter"))
            if found:
                return found.group(1)
            time.sleep(0.1)
        return None


def hold_a_keyboard():
    """Adds a virtual keyboard to mutter's seat and keeps it until killed."""
    import dbus
    bus = dbus.SessionBus()
    name = "org.gnome.Mutter.RemoteDesktop"
    desktop = dbus.Interface(bus.get_object(name, "/org/gnome/Mutter/RemoteDesktop"), name)
    session = dbus.Interface(bus.get_object(name, desktop.CreateSession()), name + ".Session")
    session.Start()
    # The keyboard appears with its first key event; Shift changes nothing on screen.
    session.NotifyKeyboardKeycode(dbus.UInt32(42), True)
    session.NotifyKeyboardKeycode(dbus.UInt32(42), False)
    print("ready", flush=True)
    while True:
        time.sleep(60)


def main():
    if sys.argv[1:] == ["--keyboard"]:
        return hold_a_keyboard()
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    try:
        session = MutterSession()
    except Unavailable as reason:
        print(f"skipped: {reason}")
        return SKIP
    failures = []
    try:
        png = b"\x89PNG\r\n\x1a\n" + random.Random(5).randbytes(5 * 1024 * 1024)
        probe = session.start("probe", [session.own_copy(args.probe), "30"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        probe.stdin.write(png)
        probe.stdin.close()
        report = read_line(probe)
        print(report)
        if not re.fullmatch(rf"platform xcb, road xwayland: write of {len(png)} bytes "
                            r"succeeded in [\d.]+ ms", report):
            failures.append(f"the program's road on mutter: {report!r}")

        def paste(*options):
            result = subprocess.run(session.argv(["timeout", "10", "wl-paste"] + list(options)),
                                    env=session.env, capture_output=True, timeout=20)
            return result.stdout if result.returncode == 0 else None

        types = paste("--list-types")
        if not types or b"image/png" not in types.split():
            failures.append(f"mutter's clipboard offers {types!r}")
        read = paste("--type", "image/png")
        if read != png:
            failures.append("wl-paste read " + ("nothing" if read is None else
                                                f"{len(read)} bytes, not the PNG"))
    finally:
        session.close()
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
