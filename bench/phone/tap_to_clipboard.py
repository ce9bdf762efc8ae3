#!/usr/bin/python3
"""From the phone's tap to the computer's clipboard, beside the relay's last byte to the
clipboard, for one 12 MP photo (4 MB JPEG, EXIF orientation 6), in one run:

  upload done      a raw upload of the photo; from its reply's end
  tap, plain       the page without the room key (it sends the file as it is); from the tap
  tap, WebCrypto   the page with the key on loopback, a secure context: sealed with WebCrypto
  tap, @noble      the page with the key by a host name, no secure context: sealed with @noble

The real relayd, the real program under Xvfb, the page in headless Chromium at a phone's
viewport; the clipboard is watched through XFixes (fp_clipboard_watch), the tap taken from the
page's own clock. The roads take turns, so a busy machine weighs on all of them alike. With
--rate, loopback is shaped with tbf (the browser's driver traffic shares the link; it is small).

Usage: bench/phone/tap_to_clipboard.py --build DIR [--runs N] [--rate MBIT] [--think SECONDS]
(--think: the pause between choosing the photo and the tap, 1 s by default, in which the page
may already prepare it; 0 measures the page's whole work from the tap.)
Needs root for a network namespace of its own (the relay's port is fixed by the program).
"""
import argparse
import http.client
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from e2e_support import check, preflight, wait_for  # noqa: E402
from phone_e2e import PHONE_HOST, browser, close_browser, settled  # noqa: E402
from x11_desktop import run_on_a_private_desktop  # noqa: E402

ORIGIN = "http://127.0.0.1:8787"
ROADS = ("upload done", "tap, plain", "tap, WebCrypto", "tap, @noble")
# The tap's moment in the page's own clock, which is the wall clock this machine keeps.
MARK_TAP = """
    document.getElementById('submit').addEventListener('click', () => {
      window.tapNow = performance.now();
      window.tapAt = (performance.timeOrigin + window.tapNow) / 1000;
    }, true);"""
# Where the page's time went: the tap to the upload's start, and the upload to its reply's end.
UPLOAD_SPLIT = """
    const upload = performance.getEntriesByType('resource')
      .filter(e => e.name.endsWith('/upload')).pop();
    performance.clearResourceTimings();
    return upload ? [(upload.startTime - window.tapNow) / 1000,
                     (upload.responseEnd - upload.startTime) / 1000] : null;"""


def make_photo(path):
    """A 4032x3024 photo-like JPEG of about 4 MB, stored turned (orientation 6)."""
    size = (4032, 3024)
    grain = Image.effect_noise(size, 40).convert("RGB")
    base = Image.linear_gradient("L").resize(size).convert("RGB")
    image = Image.blend(base, grain, 0.3)
    exif = Image.Exif()
    exif[0x0112] = 6
    image.save(path, "JPEG", quality=88, exif=exif)
    return os.path.getsize(path)


class Watch:
    """The clipboard's new owners, as (wall-clock seconds, offers PNG)."""

    def __init__(self, desktop, program):
        self.process = desktop.s.start("watch", [program], stdout=subprocess.PIPE)
        check(desktop.s.read_line(self.process, "clipboard watch") == "ready", "no watch")
        self.owners = []
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            at, kind = line.decode().split()
            self.owners.append((float(at), kind == "png"))

    def png_after(self, start, seen):
        for at, png in self.owners[seen:]:
            if png and at >= start:
                return at
        return None


def scan(d):
    d.s.run(["import", "-window", "root", d.path("screen.png")], timeout=20)
    text = d.s.run(["zbarimg", "--raw", "-q", d.path("screen.png")]).stdout.decode().strip()
    return text if text.startswith("http") else None


def upload(code, key, photo):
    with open(photo, "rb") as f:
        body = f.read()
    conn = http.client.HTTPConnection("127.0.0.1", 8787, timeout=60)
    try:
        conn.request("POST", f"/api/room/{code}/upload", body=body,
                     headers={"Content-Type": "image/jpeg", "Authorization": f"Bearer {key}"})
        response = conn.getresponse()
        response.read()
        done = time.time()
        check(response.status == 201, f"upload answered {response.status}")
        return done
    finally:
        conn.close()


def tap(driver, photo, think):
    from selenium.webdriver.common.by import By
    driver.find_element(By.ID, "file").send_keys(photo)
    time.sleep(think)  # a person between choosing the photo and tapping Send
    driver.find_element(By.ID, "submit").click()
    return wait_for(lambda: driver.execute_script("return window.tapAt || null"), 10, "the tap")


def open_page(link, phone_host=None):
    driver = browser(phone_host=phone_host)
    driver.get(link)
    driver.execute_script(MARK_TAP)
    return driver


def measure(d, args, photo):
    watch = Watch(d, os.path.join(args.build, "bench/phone/fp_clipboard_watch"))
    d.s.start("fernpaste", [os.path.join(args.build, "app/fernpaste")])
    link = wait_for(lambda: scan(d), 30, "a QR code in the window")
    phone_origin = ORIGIN.replace("127.0.0.1", PHONE_HOST)
    match = re.fullmatch(re.escape(phone_origin) + r"/p/(\d{6})#s=([A-Za-z0-9_-]+)&k=([A-Za-z0-9_-]+)",
                         link)
    check(match, f"the QR code reads {link!r}")
    code, upload_key, room_key = match.groups()
    pages = {
        "tap, plain": open_page(f"{ORIGIN}/p/{code}#s={upload_key}"),
        "tap, WebCrypto": open_page(f"{ORIGIN}/p/{code}#s={upload_key}&k={room_key}"),
        "tap, @noble": open_page(link, PHONE_HOST),
    }
    check(pages["tap, WebCrypto"].execute_script("return !!window.crypto.subtle") and
          not pages["tap, @noble"].execute_script("return !!window.crypto.subtle"),
          "the two sealed pages do not take the two sealing roads")
    times = {road: [] for road in ROADS}
    splits = {road: [] for road in ROADS[1:]}
    try:
        for run in range(args.runs + 1):  # the first round warms everything up and is dropped
            for road in ROADS:
                time.sleep(1.0)  # the program idle again, the last image settled
                seen = len(watch.owners)
                if road == "upload done":
                    start = upload(code, upload_key, photo)
                else:
                    pages[road].execute_script("window.tapAt = null")
                    start = tap(pages[road], photo, args.think)
                at = wait_for(lambda: watch.png_after(start, seen), 60, f"{road}: the clipboard")
                if road != "upload done":
                    texts = wait_for(lambda: settled(pages[road], 1), 30, f"{road}: sent")
                    check(texts == ["已发送"], f"{road}: {texts}")
                    split = pages[road].execute_script(UPLOAD_SPLIT)
                    if run > 0 and split:
                        splits[road].append(split)
                if run > 0:
                    times[road].append(at - start)
    finally:
        for driver in pages.values():
            close_browser(driver)
    report(times, splits, args)


def report(times, splits, args):
    link = f"tbf {args.rate} Mbit/s" if args.rate else "loopback"
    print(f"{link}; {args.think:g} s from choosing to the tap; medians of {args.runs} runs "
          "(seconds to the clipboard offering image/png)")
    medians = {road: statistics.median(values) for road, values in times.items()}
    for road in ROADS:
        spread = ", ".join(f"{v:.3f}" for v in times[road])
        print(f"  {road:16} {medians[road]:7.3f}   ({spread})")
    print("in the page (medians): the tap to the upload's start, the upload to its reply's end")
    for road, values in splits.items():
        if values:
            print(f"  {road:16} {statistics.median(v[0] for v in values):7.3f} "
                  f"{statistics.median(v[1] for v in values):7.3f}")
    plain = medians["tap, plain"]
    print(f"tap, plain - upload done        {plain - medians['upload done']:+.3f} s")
    print(f"tap, WebCrypto / tap, plain     {medians['tap, WebCrypto'] / plain:.3f}")
    print(f"tap, @noble / tap, plain        {medians['tap, @noble'] / plain:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rate", type=int, default=0, help="shape loopback to MBIT/s")
    parser.add_argument("--think", type=float, default=1.0,
                        help="seconds between choosing the photo and the tap")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.relayd = os.path.join(args.build, "relayd/relayd")
    args.origin = ORIGIN
    status = preflight(ORIGIN, ("Xvfb", "openbox", "dbus-daemon", "import", "zbarimg",
                                "/usr/bin/chromium", "/usr/bin/chromedriver"))
    if status is not None:
        return status
    if args.rate:
        check(os.environ.get("FERNPASTE_E2E_NETNS"), "shaping needs a namespace of its own")
        subprocess.run(["ip", "link", "set", "lo", "mtu", "1500"], check=True)
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate",
                        f"{args.rate}mbit", "burst", "16kb", "latency", "400ms"], check=True)
    workdir = tempfile.mkdtemp(prefix="fernpaste-tap-")
    with tempfile.TemporaryDirectory(prefix="fernpaste-tap-photo-") as folder:
        photo = os.path.join(folder, "photo.jpg")
        print(f"photo: 4032x3024 JPEG, orientation 6, {make_photo(photo)} bytes")
        args.out = folder
        port = urllib.parse.urlsplit(ORIGIN).port
        return run_on_a_private_desktop(
            args, workdir, lambda d: measure(d, args, photo), "tap-failure.png",
            relayd_args=("--public-origin", f"http://{PHONE_HOST}:{port}"))


if __name__ == "__main__":
    sys.exit(main())
