#!/usr/bin/python3
"""End to end: the real program under Xvfb and openbox, on a private session bus that has the
test's own tray host and notification service, against relayd on the program's built-in
loopback origin. Screenshots go to --out.

Run by ctest; needs Debian's /usr/bin/python3 (python3-dbus, python3-gi, python3-pil).
As root it runs in a network namespace of its own, so the fixed relay port cannot clash.
"""

import argparse
import glob
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from e2e_support import Failure, check, check_upright_png, http, preflight, sample_jpeg, wait_for
from x11_desktop import run_on_a_private_desktop

STATUS_MENU = [
    ("standard", None, False, []),  # code row, checked separately
    ("standard", None, False, []),  # status row
    ("separator", "", True, []),
    ("standard", "打开接收窗口", True, [["Control", "O"]]),
    ("standard", "刷新配对码", True, [["Control", "N"]]),
    ("standard", "复制最近图床链接", True, [["Control", "L"]]),
    ("separator", "", True, []),
    ("standard", "退出", True, [["Control", "Q"]]),
]


def check_icons(d, note, window):
    """The program's icon, also when it runs from the build tree: on the window for the window
    manager and taskbar, and on notifications: by name when a theme has it, else as pixels."""
    data_dirs = [d.s.env.get("XDG_DATA_HOME") or os.path.join(d.s.env["HOME"], ".local/share")]
    data_dirs += (d.s.env.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share").split(":")
    installed = any(glob.glob(os.path.join(data, "icons/hicolor/*/apps/fernpaste.*")) or
                    glob.glob(os.path.join(data, "pixmaps/fernpaste.*")) for data in data_dirs)
    if installed:
        check(note["app_icon"] == "fernpaste" and "image-data" not in note["hints"],
              f"installed icon not named: {note['app_icon']!r}, {sorted(note['hints'])}")
    else:
        check(note["app_icon"] == "", f"unresolvable icon name sent: {note['app_icon']!r}")
        check(note["hint_signatures"].get("image-data") == "(iiibiiay)",
              f"image-data hint: {note['hint_signatures']}")
        width, height, stride, alpha, bits, channels, data = note["hints"]["image-data"]
        check((width, height, alpha, bits, channels) == (48, 48, True, 8, 4) and
              stride >= 4 * width and len(data) == stride * height,
              f"image-data {width}x{height} stride {stride}, {len(data)} bytes")
        corner, centre_top = data[3], data[6 * stride + 24 * 4: 6 * stride + 24 * 4 + 4]
        check(corner == 0 and centre_top[3] == 255 and centre_top[0] > 200,
              f"image-data is not the icon: corner alpha {corner}, badge {centre_top}")
    (window_id,) = window
    icon = d.s.run(["xprop", "-id", window_id, "_NET_WM_ICON"]).stdout.decode()
    check("Icon (48 x 48)" in icon, "the window carries no 48 px icon: " + icon[:200])


def receiving_through_the_dbus_tray(d, origin):
    """The full road of one image, with the status menu read and driven over D-Bus. The tray
    host starts after the program, as a panel may at login."""
    app = d.s.start("fernpaste", [d.args.app])
    wait_for(lambda: d.visible_windows("^Fernpaste$"), 20, "the receiver window")
    host = d.start_tray_host()
    item = d.tray_item()

    code_row = wait_for(lambda: re.fullmatch(r"配对码：(\d{6})", d.rows(item)[0]), 20,
                        "a pairing code in the menu")
    code = code_row.group(1)
    entries = d.menu(item)
    check(len(entries) == len(STATUS_MENU), f"status menu has {len(entries)} entries")
    for entry, (kind, label, enabled, shortcut) in zip(entries, STATUS_MENU):
        check(entry["type"] == kind, f"{entry} should be a {kind}")
        if label is not None:
            check(entry["label"] == label, f"{entry} should read {label}")
        check(entry["enabled"] == enabled, f"{entry} enabled should be {enabled}")
        check(entry["shortcut"] == shortcut, f"{entry} shortcut should be {shortcut}")
    wait_for(lambda: d.rows(item)[1] == "等待手机发送", 10, "the waiting status")

    window = wait_for(lambda: d.visible_windows("^Fernpaste$"), 10, "the receiver window")
    check(len(window) == 1, "more than one receiver window")
    d.screenshot("window.png")

    notes = wait_for(d.notifications, 10, "the permission notification")
    check(notes[0]["summary"] == "Fernpaste" and
          notes[0]["body"] == "通知已开启，收到图片后会自动提示", f"first notification {notes[0]}")

    jpeg = sample_jpeg()
    status, _ = http("POST", f"{origin}/api/room/{code}/upload", jpeg,
                     {"Content-Type": "image/jpeg"})
    check(status in (200, 201), f"upload answered {status}")
    targets = wait_for(lambda: b"image/png" in (d.clipboard("TARGETS") or b"").split() and
                       d.clipboard("TARGETS"), 20, "a PNG on the clipboard").split()
    data_targets = [t for t in targets if t not in (b"TARGETS", b"MULTIPLE", b"TIMESTAMP",
                                                   b"SAVE_TARGETS")]
    check(data_targets == [b"image/png"], f"clipboard offers {targets}")
    check_upright_png(d.clipboard("image/png"), jpeg)

    _, status_row = d.rows(item)
    check(status_row in ("已自动复制 · 图床归档中…", "已自动复制 · 图床归档完成"),
          f"status row after the image: {status_row}")
    image_notes = wait_for(lambda: [n for n in d.notifications()
                                    if n["body"].startswith("已接收图片并写入剪贴板 · ")],
                           10, "the image notification")
    expected_size = f"{len(jpeg) // 1024} KB"
    check(image_notes[0]["body"] == "已接收图片并写入剪贴板 · " + expected_size,
          f"image notification {image_notes[0]}")
    check_icons(d, image_notes[0], window)

    wait_for(lambda: d.rows(item)[1] == "已自动复制 · 图床归档完成", 20, "the archive")
    # The room is locked to the program's read key now, so the link is judged by what it is
    # and what it serves, not read from the room.
    d.click(item, "复制最近图床链接")
    hosted = re.compile(re.escape(origin).encode() + rb"/hosted/[0-9a-f]+\.jpg")
    link = wait_for(lambda: hosted.fullmatch(d.clipboard("UTF8_STRING") or b"") and
                    d.clipboard("UTF8_STRING"), 10, "the link on the clipboard").decode()
    _, served = http("GET", link)
    check(served == jpeg, "the hosted link serves the uploaded image")
    wait_for(lambda: d.rows(item)[1] == "已复制图床链接", 10, "the copied status")
    d.screenshot("window-with-link.png")

    # Closing only hides; a second launch brings the same program's window back and exits 0.
    d.s.run(["xdotool", "search", "--onlyvisible", "--name", "^Fernpaste$", "windowactivate",
             "--sync", "key", "--clearmodifiers", "alt+F4"])
    wait_for(lambda: not d.visible_windows("^Fernpaste$"), 10, "the window to hide")
    check(app.poll() is None, "closing the window ended the program")
    second = d.s.run([d.args.app], timeout=20)
    check(second.returncode == 0, f"second launch exited {second.returncode}")
    wait_for(lambda: d.visible_windows("^Fernpaste$"), 10, "the window to come back")
    check(app.poll() is None, "the first instance ended")

    app.send_signal(signal.SIGTERM)
    try:
        code = app.wait(10)
    except subprocess.TimeoutExpired:
        raise Failure("SIGTERM did not end the program")
    check(code == 0, f"program exited {code} on SIGTERM")
    d.s.stop(host)


def tray_appearing_later(d):
    """No tray host at launch; an XEmbed tray started later docks the icon, whose menu opens."""
    app = d.s.start("fernpaste-xembed", [d.args.app])
    wait_for(lambda: d.visible_windows("^Fernpaste$"), 20, "the receiver window")
    d.s.start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                         "--height", "32", "--SetDockType", "true", "--transparent", "false",
                         "--tint", "0x333333"])

    def docked():
        panels = d.s.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"]).stdout.split()
        for panel in panels:
            tree = d.s.run(["xwininfo", "-tree", "-id", panel]).stdout.decode()
            if '("fernpaste" ' in tree:
                return panel
        return None

    panel = wait_for(docked, 20, "the icon to dock in the tray")
    geometry = dict(line.split("=", 1) for line in
                    d.s.run(["xdotool", "getwindowgeometry", "--shell", panel]).stdout.decode()
                    .split())
    before = d.visible_windows()
    x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
    y = int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2
    d.s.run(["xdotool", "mousemove", str(x), str(y), "click", "3"])
    wait_for(lambda: d.visible_windows() - before, 10, "the status menu to open")
    time.sleep(0.3)  # let it paint
    d.screenshot("status-menu.png")
    d.s.run(["xdotool", "key", "Escape"])
    app.send_signal(signal.SIGTERM)
    check(app.wait(10) == 0, "program did not exit cleanly")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--relayd", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    status = preflight(args.origin, ("Xvfb", "openbox", "dbus-daemon", "xclip", "xdotool",
                                     "xwininfo", "import", "trayer"))
    if status is not None:
        return status

    os.makedirs(args.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="fernpaste-e2e-")

    def steps(desktop):
        receiving_through_the_dbus_tray(desktop, args.origin)
        tray_appearing_later(desktop)

    def diagnose(desktop):
        tree = desktop.s.run(["xwininfo", "-root", "-tree"]).stdout.decode()
        print("\n".join(line for line in tree.splitlines() if "ernpaste" in line))

    if run_on_a_private_desktop(args, workdir, steps, "failure.png", diagnose):
        return 1
    print("end to end: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
