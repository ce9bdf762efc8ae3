#!/usr/bin/python3
"""End to end: the real program under Xvfb and openbox, on a private session bus that has the
test's own tray host and notification service, against relayd on the program's built-in
loopback origin. Screenshots go to --out.

Run by ctest; needs Debian's /usr/bin/python3 (python3-dbus, python3-gi, python3-pil).
As root it runs in a network namespace of its own, so the fixed relay port cannot clash.
"""

import argparse
import fcntl
import glob
import io
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from PIL import Image, ImageOps

HERE = os.path.dirname(os.path.abspath(__file__))
TRAY_HOST = os.path.join(HERE, "tray_host.py")
NOTIFICATION_SERVICE = os.path.join(HERE, "..", "desktop", "notification_service.py")
PYTHON = "/usr/bin/python3"
SKIP = 77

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


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(probe, timeout, what):
    """Polls probe() until it returns something true; returns that value."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except Exception as error:  # a probe may fail until the thing exists
            last_error = error
        time.sleep(0.1)
    raise Failure(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))


def bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


class Session:
    """Children of this run; each is waited on, none is left behind."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.children = []
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM",
                     "SESSION_MANAGER"):
            self.env.pop(name, None)
        runtime = os.path.join(workdir, "runtime")
        os.makedirs(runtime, mode=0o700)
        home = os.path.join(workdir, "home")
        os.makedirs(home)
        self.env.update(HOME=home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), QT_QPA_PLATFORM="xcb",
                        LANG="C.UTF-8")

    def start(self, name, argv, **kwargs):
        log = open(os.path.join(self.workdir, name + ".log"), "wb")
        kwargs.setdefault("stdout", log)
        process = subprocess.Popen(argv, env=self.env, stderr=log, stdin=subprocess.DEVNULL,
                                   **kwargs)
        self.children.append((name, process))
        return process

    def stop(self, process, timeout=10):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def close(self):
        for _, process in reversed(self.children):
            self.stop(process, 5)

    def run(self, argv, timeout=10, **kwargs):
        return subprocess.run(argv, env=self.env, timeout=timeout, capture_output=True, **kwargs)

    def read_line(self, process, what, timeout=15):
        fd = process.stdout.fileno()
        deadline = time.monotonic() + timeout
        data = b""
        while b"\n" not in data:
            remaining = deadline - time.monotonic()
            check(remaining > 0 and process.poll() is None, f"{what} did not start")
            import select
            ready, _, _ = select.select([fd], [], [], remaining)
            if ready:
                chunk = os.read(fd, 4096)
                check(chunk, f"{what} closed its output")
                data += chunk
        return data.split(b"\n", 1)[0].decode()


class Desktop:
    def __init__(self, session, args):
        self.s = session
        self.args = args
        self.out = args.out

    def start_display(self):
        read_end, write_end = os.pipe()
        self.s.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        check(display.isdigit(), "Xvfb gave no display number")
        self.s.env["DISPLAY"] = ":" + display

        bus = self.s.start("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                    "--address=unix:path=" + os.path.join(self.s.workdir, "bus")],
                           stdout=subprocess.PIPE)
        self.s.env["DBUS_SESSION_BUS_ADDRESS"] = self.s.read_line(bus, "dbus-daemon")
        self.s.start("openbox", ["openbox", "--sm-disable"])

        notes = self.s.start("notifications", [PYTHON, NOTIFICATION_SERVICE, "--log",
                                               self.path("notifications.jsonl")],
                             stdout=subprocess.PIPE)
        check(self.s.read_line(notes, "notification service") == "ready", "notifier not ready")

    def path(self, name):
        return os.path.join(self.s.workdir, name)

    def start_tray_host(self):
        host = self.s.start("trayhost", [PYTHON, TRAY_HOST, "serve", "--items",
                                         self.path("items")], stdout=subprocess.PIPE)
        check(self.s.read_line(host, "tray host") == "ready", "tray host not ready")
        return host

    def start_relayd(self, origin):
        parsed = urllib.parse.urlsplit(origin)
        relayd = self.s.start("relayd", [self.args.relayd, "--host", parsed.hostname, "--port",
                                         str(parsed.port or 80), "--archive-delay", "2",
                                         "--test-control"], stdout=subprocess.PIPE)
        line = self.s.read_line(relayd, "relayd")
        check(line.startswith("relayd listening on"), f"relayd says {line!r}")
        return relayd

    # --- the program and what it shows ---

    def tray_item(self):
        def registered():
            with open(self.path("items"), encoding="utf-8") as items:
                lines = [line.strip() for line in items if line.strip()]
            return lines[-1] if lines else None
        return wait_for(registered, 20, "the tray item to register")

    def menu(self, item):
        result = self.s.run([PYTHON, TRAY_HOST, "menu", "--item", item])
        check(result.returncode == 0, "menu read failed: " + result.stderr.decode())
        return [json.loads(line) for line in result.stdout.decode().splitlines()]

    def click(self, item, label):
        result = self.s.run([PYTHON, TRAY_HOST, "click", "--item", item, "--label", label])
        check(result.returncode == 0, f"could not click {label}: " + result.stderr.decode())

    def rows(self, item):
        entries = self.menu(item)
        return entries[0]["label"], entries[1]["label"]

    def clipboard(self, target):
        result = self.s.run(["xclip", "-selection", "clipboard", "-t", target, "-o"])
        return result.stdout if result.returncode == 0 else None

    def visible_windows(self, name=None):
        argv = ["xdotool", "search", "--onlyvisible"]
        argv += ["--name", name] if name else ["--class", "fernpaste"]
        return set(self.s.run(argv).stdout.split())

    def screenshot(self, name):
        target = os.path.join(self.out, name)
        self.s.run(["import", "-window", "root", target], timeout=20)
        check(os.path.getsize(target) > 0, f"empty screenshot {name}")
        print("screenshot:", target)

    def notifications(self):
        try:
            with open(self.path("notifications.jsonl"), encoding="utf-8") as log:
                return [json.loads(line) for line in log if line.strip()]
        except FileNotFoundError:
            return []


def sample_jpeg():
    """120x80 pixels stored sideways: orientation 6 shows them turned a quarter clockwise."""
    image = Image.new("RGB", (120, 80))
    for x in range(120):
        for y in range(80):
            image.putpixel((x, y), (220, 40, 30) if x < 60 else (30, 60, 210))
    exif = Image.Exif()
    exif[0x0112] = 6
    data = io.BytesIO()
    image.save(data, "JPEG", quality=95, exif=exif)
    return data.getvalue()


def mean_difference(a, b):
    a, b = a.convert("RGB"), b.convert("RGB")
    total = 0
    for pa, pb in zip(a.getdata(), b.getdata()):
        total += sum(abs(x - y) for x, y in zip(pa, pb))
    return total / (a.width * a.height * 3)


def http(method, url, body=None, headers=None):
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.status, response.read()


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
    png = d.clipboard("image/png")
    check(png.startswith(b"\x89PNG\r\n\x1a\n"), "clipboard bytes are no PNG")
    received = Image.open(io.BytesIO(png))
    upright = ImageOps.exif_transpose(Image.open(io.BytesIO(jpeg)))
    check(received.size == (80, 120), f"PNG is {received.size}, upright is (80, 120)")
    difference = mean_difference(received, upright)
    check(difference < 6, f"PNG differs from the upright image by {difference:.1f} per channel")
    check(received.convert("RGB").getpixel((40, 10))[0] > 150, "top of the PNG should be red")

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
    _, meta = http("GET", f"{origin}/api/room/{code}/latest?meta=1")
    link = json.loads(meta)["image"]["hostedUrl"]
    d.click(item, "复制最近图床链接")
    wait_for(lambda: d.clipboard("UTF8_STRING") == link.encode(), 10, "the link on the clipboard")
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

    parsed = urllib.parse.urlsplit(args.origin)
    if parsed.scheme != "http" or parsed.hostname not in ("127.0.0.1", "localhost", "::1"):
        print(f"skipped: the built-in origin {args.origin} is not a loopback relayd")
        return SKIP
    for tool in ("Xvfb", "openbox", "dbus-daemon", "xclip", "xdotool", "xwininfo", "import",
                 "trayer"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return SKIP

    # The relay port is fixed at build time; a namespace of our own keeps it from clashing.
    if (os.geteuid() == 0 and not os.environ.get("FERNPASTE_E2E_NETNS") and shutil.which("unshare")
            and subprocess.call(["unshare", "--net", "true"], stderr=subprocess.DEVNULL) == 0):
        env = dict(os.environ, FERNPASTE_E2E_NETNS="1")
        return subprocess.call(["unshare", "--net", "--", PYTHON] + sys.argv, env=env)
    if os.environ.get("FERNPASTE_E2E_NETNS"):
        bring_loopback_up()

    os.makedirs(args.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="fernpaste-e2e-")
    session = Session(workdir)
    desktop = Desktop(session, args)
    try:
        desktop.start_display()
        desktop.start_relayd(args.origin)
        receiving_through_the_dbus_tray(desktop, args.origin)
        tray_appearing_later(desktop)
    except Failure as failure:
        print("FAILED:", failure)
        try:
            desktop.screenshot("failure.png")
            tree = session.run(["xwininfo", "-root", "-tree"]).stdout.decode()
            print("\n".join(line for line in tree.splitlines() if "ernpaste" in line))
        except Exception:
            pass
        for name in sorted(os.listdir(workdir)):
            if name.endswith(".log"):
                print(f"--- {name}")
                with open(os.path.join(workdir, name), errors="replace") as log:
                    print(log.read()[-2000:])
        return 1
    finally:
        session.close()
        shutil.rmtree(workdir, ignore_errors=True)
    print("end to end: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
