#!/usr/bin/python3
"""End to end on Wayland: the real program in a headless sway session (run as an unprivileged
user with its own runtime directory), on a private session bus with the test's tray host and
notification service, against relayd on the program's built-in loopback origin. The
clipboard is read back with wl-paste, as any Wayland program would.

Qt runs on its wayland platform (qt6-wayland), where its own clipboard would fail without a
word: the program must take the data-control road.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wayland"))
from e2e_support import (NOTIFICATION_SERVICE, PYTHON, SKIP, TRAY_HOST, Failure,  # noqa: E402
                         check, check_upright_png, dump_logs, http, preflight, read_line,
                         read_notifications, sample_jpeg, wait_for)
from sway_session import SwaySession, Unavailable  # noqa: E402


class Desktop:
    def __init__(self, sway, args):
        self.sway = sway
        self.args = args
        self.children = []
        self.env = dict(sway.env, QT_QPA_PLATFORM="wayland")

    def start(self, name, argv, as_user=True, env=None, **kwargs):
        log = open(self.path(name + ".log"), "wb")
        kwargs.setdefault("stdout", log)
        argv = self.sway.argv(argv) if as_user else argv
        process = subprocess.Popen(argv, env=env or self.env, stderr=log,
                                   stdin=subprocess.DEVNULL, **kwargs)
        self.children.append(process)
        return process

    def path(self, name):
        return os.path.join(self.sway.runtime, name)

    def close(self):
        for process in reversed(self.children):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def start_bus(self):
        bus = self.start("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                  "--address=unix:path=" + self.path("bus")],
                         stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line(bus, "dbus-daemon")
        notes = self.start("notifications", [PYTHON, NOTIFICATION_SERVICE, "--log",
                                             self.path("notifications.jsonl")],
                           stdout=subprocess.PIPE)
        check(read_line(notes, "notification service") == "ready", "notifier not ready")
        host = self.start("trayhost", [PYTHON, TRAY_HOST, "serve", "--items", self.path("items")],
                          stdout=subprocess.PIPE)
        check(read_line(host, "tray host") == "ready", "tray host not ready")

    def start_relayd(self, origin):
        parsed = urllib.parse.urlsplit(origin)
        relayd = self.start("relayd", [self.args.relayd, "--host", parsed.hostname, "--port",
                                       str(parsed.port or 80)],
                            as_user=False, env=dict(os.environ), stdout=subprocess.PIPE)
        line = read_line(relayd, "relayd")
        check(line.startswith("relayd listening on"), f"relayd says {line!r}")

    def run(self, argv, timeout=10, env=None):
        return subprocess.run(self.sway.argv(argv), env=env or self.env, timeout=timeout,
                              capture_output=True)

    def paste(self, *options):
        """wl-paste with a time-out of its own: it may wait for a selection event forever."""
        try:
            result = self.run(["timeout", "5", "wl-paste"] + list(options), timeout=10)
        except subprocess.TimeoutExpired:
            return None
        return result.stdout if result.returncode == 0 else None

    def pairing_code(self):
        def item():
            with open(self.path("items"), encoding="utf-8") as items:
                lines = [line.strip() for line in items if line.strip()]
            return lines[-1] if lines else None
        tray_item = wait_for(item, 20, "the tray item to register")

        def code():
            result = self.run([PYTHON, TRAY_HOST, "menu", "--item", tray_item])
            rows = [json.loads(line) for line in result.stdout.decode().splitlines()]
            label = rows[0]["label"] if rows else ""
            digits = label.removeprefix("配对码：")
            return digits if len(digits) == 6 and digits.isdigit() else None
        return tray_item, wait_for(code, 20, "a pairing code in the menu")

    def status_row(self, tray_item):
        result = self.run([PYTHON, TRAY_HOST, "menu", "--item", tray_item])
        return json.loads(result.stdout.decode().splitlines()[1])["label"]

    def notifications(self):
        return read_notifications(self.path("notifications.jsonl"))

    def image_notifications(self):
        return [n for n in self.notifications() if n["body"].startswith("已接收图片并写入剪贴板")]


def image_arrives_on_the_wayland_clipboard(d, origin, app_path):
    app = d.start("fernpaste", [app_path])
    tray_item, code = d.pairing_code()
    jpeg = sample_jpeg()
    status, _ = http("POST", f"{origin}/api/room/{code}/upload", jpeg,
                     {"Content-Type": "image/jpeg"})
    check(status in (200, 201), f"upload answered {status}")

    types = wait_for(lambda: b"image/png" in (d.paste("--list-types") or b"").split() and
                     d.paste("--list-types"), 20, "a PNG on the Wayland clipboard")
    check(types.split() == [b"image/png"], f"clipboard offers {types}")
    check_upright_png(d.paste("--type", "image/png"), jpeg)

    notes = wait_for(d.image_notifications, 10, "the image notification")
    check(notes[0]["body"] == f"已接收图片并写入剪贴板 · {len(jpeg) // 1024} KB",
          f"image notification {notes[0]}")
    wait_for(lambda: d.status_row(tray_item).startswith("已自动复制 · "), 10, "the copied status")

    app.send_signal(signal.SIGTERM)
    try:
        check(app.wait(10) == 0, "program did not exit cleanly on SIGTERM")
    except subprocess.TimeoutExpired:
        raise Failure("SIGTERM did not end the program")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--relayd", required=True)
    parser.add_argument("--origin", required=True)
    args = parser.parse_args()

    status = preflight(args.origin, ("sway", "wl-paste", "dbus-daemon", "timeout"))
    if status is not None:
        return status

    try:
        sway = SwaySession()
    except Unavailable as reason:
        print(f"skipped: {reason}")
        return SKIP
    desktop = Desktop(sway, args)
    try:
        app_path = sway.own_copy(args.app)
        desktop.start_bus()
        desktop.start_relayd(args.origin)
        image_arrives_on_the_wayland_clipboard(desktop, args.origin, app_path)
    except Failure as failure:
        print("FAILED:", failure)
        dump_logs(sway.runtime)
        print("--- sway.log\n" + sway.sway_log())
        return 1
    finally:
        desktop.close()
        sway.close()
    print("end to end on Wayland: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
