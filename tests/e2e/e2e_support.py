"""What every end-to-end script here shares: waiting and checking, the fixture image, the
preflight (skip when a tool or the loopback origin is missing; a network namespace of its own
as root) and the post-mortem log dump."""

import fcntl
import io
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import time
import urllib.parse
import urllib.request

from PIL import Image, ImageOps

HERE = os.path.dirname(os.path.abspath(__file__))
TRAY_HOST = os.path.join(HERE, "tray_host.py")
NOTIFICATION_SERVICE = os.path.join(HERE, "..", "desktop", "notification_service.py")
PYTHON = "/usr/bin/python3"
SKIP = 77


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


def read_line(process, what, timeout=15):
    """The first line a child prints, without blocking past the timeout."""
    fd = process.stdout.fileno()
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        remaining = deadline - time.monotonic()
        check(remaining > 0 and process.poll() is None, f"{what} did not start")
        if select.select([fd], [], [], remaining)[0]:
            chunk = os.read(fd, 4096)
            check(chunk, f"{what} closed its output")
            data += chunk
    return data.split(b"\n", 1)[0].decode()


def read_notifications(path):
    """What the test's notification service logged, one JSON object a notification."""
    try:
        with open(path, encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.strip()]
    except FileNotFoundError:
        return []


def http(method, url, body=None, headers=None):
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.status, response.read()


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


def check_upright_png(png, jpeg):
    """The clipboard's PNG is the sample JPEG turned upright."""
    check(png and png.startswith(b"\x89PNG\r\n\x1a\n"), "clipboard bytes are no PNG")
    received = Image.open(io.BytesIO(png))
    upright = ImageOps.exif_transpose(Image.open(io.BytesIO(jpeg)))
    check(received.size == (80, 120), f"PNG is {received.size}, upright is (80, 120)")
    difference = mean_difference(received, upright)
    check(difference < 6, f"PNG differs from the upright image by {difference:.1f} per channel")
    check(received.convert("RGB").getpixel((40, 10))[0] > 150, "top of the PNG should be red")


def _bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def preflight(origin, tools):
    """None to go on here; else the exit status this script should end with: SKIP when the
    origin is no loopback relayd or a tool is missing, or the status of this same script run
    again in a network namespace of its own (as root, so the fixed relay port cannot clash)."""
    parsed = urllib.parse.urlsplit(origin)
    if parsed.scheme != "http" or parsed.hostname not in ("127.0.0.1", "localhost", "::1"):
        print(f"skipped: the built-in origin {origin} is not a loopback relayd")
        return SKIP
    for tool in tools:
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return SKIP
    if (os.geteuid() == 0 and not os.environ.get("FERNPASTE_E2E_NETNS") and shutil.which("unshare")
            and subprocess.call(["unshare", "--net", "true"], stderr=subprocess.DEVNULL) == 0):
        env = dict(os.environ, FERNPASTE_E2E_NETNS="1")
        return subprocess.call(["unshare", "--net", "--", PYTHON] + sys.argv, env=env)
    if os.environ.get("FERNPASTE_E2E_NETNS"):
        _bring_loopback_up()
    return None


def dump_logs(folder):
    for name in sorted(os.listdir(folder)):
        if name.endswith(".log"):
            print(f"--- {name}")
            with open(os.path.join(folder, name), errors="replace") as log:
                print(log.read()[-2000:])
