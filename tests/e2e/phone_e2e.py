#!/usr/bin/python3
"""The phone side end to end: the real program under Xvfb against relayd on its built-in
loopback origin, and the phone page in real headless Chromium at a phone's viewport and user
agent. relayd names itself to phones by a host name that Chromium resolves to loopback, so the
page is no secure context, as on a home network, and seals with the vendored @noble code. A
second relayd on the same Redis serves the page over its own TLS with a certificate from a
throwaway CA, where the page seals with WebCrypto. The QR code is read from a screenshot of the
window with zbarimg; images go through the page, sealed, and reach the clipboard; what the
relays store, read from Redis, is checked for runs of the originals. Screenshots go to --out.

Run by ctest; needs Debian's /usr/bin/python3 (python3-selenium, python3-dbus, python3-pil).
"""

import argparse
import base64
import faulthandler
import hashlib
import io
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import check, http, preflight, wait_for  # noqa: E402
from x11_desktop import run_on_a_private_desktop  # noqa: E402

PHONE_UA = ("Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Mobile Safari/537.36")
SENT = "已发送"
# The fixtures tell apart by their size on the clipboard.
RED, PHOTO, BIG = (640, 480), (2800, 2100), (6000, 4000)
TURNED = (360, 500)  # stored 500x360 with orientation 6: a quarter turn to stand upright
# The name phones reach relayd by: resolved to loopback by Chromium alone.
PHONE_HOST = "phone.fernpaste.test"
SEALED_MAGIC = b"\x89FPSEAL\n"


def turned_photo(path):
    image = Image.new("RGB", (TURNED[1], TURNED[0]), (230, 200, 20))
    exif = Image.Exif()
    exif[0x0112] = 6
    image.save(path, "JPEG", quality=90, exif=exif)


class Redis:
    """A private redis-server on a unix socket, shared by the test's relays; read directly,
    past relayd, for what it stores."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "redis.sock")
        self.process = subprocess.Popen(
            ["redis-server", "--port", "0", "--unixsocket", self.socket, "--save", "",
             "--appendonly", "no", "--dir", folder, "--loglevel", "warning"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        wait_for(lambda: self.command(b"PING") == b"PONG", 10, "redis-server")

    def command(self, *words):
        """One command; a bulk or simple string reply as bytes, nil as None."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.socket)
            s.sendall(b"*%d\r\n" % len(words) +
                      b"".join(b"$%d\r\n%s\r\n" % (len(w), w) for w in words))
            reply = s.makefile("rb")
            line = reply.readline()
            if line.startswith(b"+"):
                return line[1:-2]
            check(line.startswith(b"$"), f"redis answers {line!r}")
            size = int(line[1:-2])
            return None if size < 0 else reply.read(size + 2)[:-2]

    def stored(self, code):
        """The room's latest image as relayd stores it, and its media type."""
        room = b"fp:{%s}:" % code.encode()
        return self.command(b"GET", room + b"image"), self.command(b"HGET", room + b"room", b"m")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def check_sealed(redis, code, path, what):
    """The room's stored image is sealed and holds no run of the file's bytes."""
    stored, mime = redis.stored(code)
    check(mime == b"application/vnd.fernpaste.sealed" and stored and
          stored.startswith(SEALED_MAGIC), f"relayd stores {what} as {mime}: not sealed")
    with open(path, "rb") as original:
        check(not shares_a_run(stored, original.read()), f"relayd stores a run of {what}'s bytes")


def sealed_with_noble(driver):
    """Whether the page loaded the vendored @noble code, which it takes only without
    WebCrypto."""
    return driver.execute_script(
        "return performance.getEntriesByType('resource').some(e => /noble/.test(e.name))")


def throwaway_tls(folder):
    """A CA and a leaf for 127.0.0.1 signed by it, made with the openssl command; returns the
    leaf's chain, key and SPKI SHA-256 in base64, which Chromium is told to trust."""
    def openssl(*args, **kwargs):
        return subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True,
                              **kwargs).stdout
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=throwaway test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    with open(os.path.join(folder, "leaf.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("req", "-new", *ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", "7", "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem")
    with open(os.path.join(folder, "chain.pem"), "wb") as chain:
        for part in ("leaf.pem", "ca.pem"):
            with open(os.path.join(folder, part), "rb") as f:
                chain.write(f.read())
    public = openssl("x509", "-in", "leaf.pem", "-noout", "-pubkey")
    der = openssl("pkey", "-pubin", "-outform", "DER", input=public)
    spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
    return os.path.join(folder, "chain.pem"), os.path.join(folder, "leaf.key"), spki


def shares_a_run(sealed, original, run=16):
    """Whether `sealed` holds any run of `run` or more bytes of `original`: every such run
    contains one of the original's aligned windows of run / 2 bytes."""
    window = run // 2
    pieces = {original[i:i + window] for i in range(0, len(original) - window + 1, window)}
    return any(sealed[i:i + window] in pieces for i in range(len(sealed) - window + 1))


def photo(path, size, colour, noise=0, quality=92):
    """A JPEG of one colour; noise makes it photo-sized."""
    image = Image.new("RGB", size, colour)
    if noise:
        grain = Image.effect_noise(size, noise).convert("RGB")
        image = Image.blend(image, grain, 0.35)
    image.save(path, "JPEG", quality=quality)
    return os.path.getsize(path)


class Clipboard:
    """Watches the clipboard's PNG in the background and keeps the sequence of images seen."""

    def __init__(self, desktop):
        self.d = desktop
        self.seen = []  # (sha1, size, centre pixel)
        self.stopped = False
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stopped:
            png = self.d.clipboard("image/png")
            if png and png.startswith(b"\x89PNG"):
                digest = hashlib.sha1(png).hexdigest()
                if not self.seen or self.seen[-1][0] != digest:
                    size = Image.open(io.BytesIO(png)).size
                    self.seen.append((digest, size, time.monotonic()))
            time.sleep(0.05)

    def sizes(self):
        return [seen[1] for seen in self.seen]

    def stop(self):
        self.stopped = True
        self.thread.join()


def browser(javascript=True, phone_host=None, network_log=False, trusted_spki=None):
    """Headless Chromium as a phone. `phone_host`: a name that resolves to loopback, so that the
    page opens from an address that is no secure context, as on a home network. `trusted_spki`:
    the SPKI hash of a test certificate to accept, as a phone accepts a real one."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="fernpaste-chromium-")
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--disable-crash-reporter", "--disable-breakpad",
                 "--lang=zh-CN", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if phone_host:
        options.add_argument(f"--host-resolver-rules=MAP {phone_host} 127.0.0.1")
    if trusted_spki:
        options.add_argument("--ignore-certificate-errors-spki-list=" + trusted_spki)
    options.add_experimental_option("mobileEmulation", {
        "deviceMetrics": {"width": 393, "height": 851, "pixelRatio": 2.75, "touch": True},
        "userAgent": PHONE_UA})
    prefs = {"intl.accept_languages": "zh-CN,zh"}  # a phone set to Chinese
    if not javascript:
        prefs["profile.managed_default_content_settings.javascript"] = 2
    options.add_experimental_option("prefs", prefs)
    if network_log:  # the requests the page makes, headers included, for get_log("performance")
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    driver.profile_dir = profile
    return driver


def close_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.profile_dir, ignore_errors=True)


def rows(driver):
    from selenium.webdriver.common.by import By
    return [row.find_element(By.CSS_SELECTOR, ".state").text
            for row in driver.find_elements(By.CSS_SELECTOR, "#results li")]


def send(driver, paths):
    from selenium.webdriver.common.by import By
    driver.find_element(By.ID, "file").send_keys("\n".join(paths))
    started = time.monotonic()
    driver.find_element(By.ID, "submit").click()
    return started


def settled(driver, count, final=("已发送", "配对码错误", "图片太大", "这不是图片", "中继繁忙",
                                  "电脑现在没有连接", "未发送", "发送失败")):
    texts = rows(driver)
    if len(texts) == count and all(any(t.startswith(f) for f in final) for t in texts):
        return texts
    return None


def stored_for_the_computer(texts):
    """Whether one image was taken for the computer. A relayd that does not hold the program's
    event stream knows it listens only from a poll in the last seconds, so it may say the
    computer is away while the other relayd delivers at once: the clipboard tells."""
    return len(texts) == 1 and texts[0].startswith((SENT, "电脑现在没有连接"))


def share(driver, path):
    """What the share sheet does: a multipart POST of `images` to /share, as a navigation;
    the page's service worker keeps the image and opens the page that sends it."""
    from selenium.webdriver.common.by import By
    wait_for(lambda: driver.execute_script("return !!navigator.serviceWorker.controller"),
             15, "the service worker to take the page")
    driver.execute_script("""
        const form = document.createElement('form');
        form.method = 'post'; form.action = '/share'; form.enctype = 'multipart/form-data';
        const input = document.createElement('input');
        input.type = 'file'; input.name = 'images'; input.id = 'shared-input';
        form.appendChild(input); document.body.appendChild(form);""")
    driver.find_element(By.ID, "shared-input").send_keys(path)
    driver.execute_script("document.getElementById('shared-input').form.submit()")
    wait_for(lambda: driver.execute_script("return location.search") == "?shared=1", 15,
             "the page for the shared image")


def remembered(driver):
    stored = driver.execute_script("return localStorage.getItem('fp_room')")
    return json.loads(stored) if stored else None


def phone_side(d, origin, files, redis, tls):
    app = d.s.start("fernpaste", [d.args.app])
    wait_for(lambda: d.visible_windows("^Fernpaste$"), 20, "the receiver window")

    # The QR code in the window, read from a screenshot, names the room's page.
    def scanned():
        d.s.run(["import", "-window", "root", d.path("screen.png")], timeout=20)
        result = d.s.run(["zbarimg", "--raw", "-q", d.path("screen.png")])
        text = result.stdout.decode().strip()
        return text if text.startswith("http") else None
    link = wait_for(scanned, 30, "a QR code in the window")
    d.screenshot("phone-window.png")
    phone_origin = origin.replace("127.0.0.1", PHONE_HOST)
    match = re.fullmatch(re.escape(phone_origin) + r"/p/(\d{6})#(?:[^&]*&)*k=([A-Za-z0-9_-]{43})",
                         link)
    check(match, f"QR code reads {link!r}, not {phone_origin}/p/CODE#…k=KEY")
    code = match.group(1)

    clipboard = Clipboard(d)
    driver = browser(phone_host=PHONE_HOST)
    try:
        from selenium.webdriver.common.by import By
        driver.get(link)
        check(driver.find_element(By.ID, "code").get_attribute("value") == code,
              "the page did not open for the scanned room")
        check(driver.execute_script("return document.documentElement.lang") == "zh-CN",
              "the page is not in Chinese first")
        check(driver.execute_script("return !window.isSecureContext && !window.crypto.subtle"),
              "the page is in a secure context: the plain http road is not tested")
        check(remembered(driver) is None, "a room remembered before anything was sent")
        weight = driver.execute_script(
            "return performance.getEntriesByType('navigation').concat("
            "performance.getEntriesByType('resource')).reduce((n, e) => n + e.transferSize, 0)")
        print(f"measured: page weight {weight} bytes transferred on first load")
        manifest = json.loads(http("GET", origin + "/manifest.webmanifest")[1])
        target = manifest["share_target"]
        check(target["action"] == "/share" and target["method"] == "POST" and
              target["params"]["files"][0]["name"] == "images", f"share target {target}")
        driver.save_screenshot(os.path.join(d.out, "phone-page.png"))

        # One 4 MB photo alone, from the tap to the clipboard.
        started = send(driver, [files["photo"]])
        wait_for(lambda: clipboard.sizes() == [PHOTO], 30, "the photo on the clipboard")
        print(f"measured: tap to clipboard for one {os.path.getsize(files['photo']) / 1e6:.1f} MB "
              f"photo, sealed in the page: {clipboard.seen[-1][2] - started:.2f} s")
        wait_for(lambda: settled(driver, 1), 30, "the photo's result")
        # The room is remembered with its key, for the next visit and the share sheet.
        room = remembered(driver)
        check(room["code"] == code and room.get("k") == match.group(2),
              f"the room is not remembered with its key after sending: {room}")
        check_sealed(redis, code, files["photo"], "the photo")
        check(sealed_with_noble(driver), "the page on plain http did not seal with @noble")

        # A photo that stands upright only by its orientation arrives upright.
        send(driver, [files["turned"]])
        wait_for(lambda: clipboard.sizes()[-1] == TURNED, 30, "the turned photo, upright")
        wait_for(lambda: settled(driver, 1), 30, "the turned photo's result")

        # Two images in one go: both reach the clipboard in order, the last stays, each with
        # its notification; the second is a 4 MB photo, timed from the tap to the clipboard.
        started = send(driver, [files["red"], files["photo"]])
        texts = wait_for(lambda: settled(driver, 2), 60, "both images to be sent")
        check(texts == [SENT, SENT], f"results {texts}")
        # Each notification follows its own clipboard write, so their order is the writes'
        # order; sampling the clipboard itself can miss the first image on a busy machine.
        photo_note = ("已接收图片并写入剪贴板 · "
                      f"{os.path.getsize(files['photo']) / 1048576:.1f} MB")
        # The sealed images' notes name the sizes they were sealed with, not the relay's.
        turned_note = f"已接收图片并写入剪贴板 · {os.path.getsize(files['turned']) // 1024} KB"
        expected = [photo_note, turned_note,
                    f"已接收图片并写入剪贴板 · {os.path.getsize(files['red']) // 1024} KB",
                    photo_note]

        def image_notes():
            return [n["body"] for n in d.notifications() if n["body"].startswith("已接收图片")]
        wait_for(lambda: image_notes() == expected, 20, "both images' notifications in order")
        wait_for(lambda: clipboard.sizes()[-1] == PHOTO, 10, "the photo on the clipboard")
        print(f"measured: tap to clipboard for both images, the last a "
              f"{os.path.getsize(files['photo']) / 1e6:.1f} MB photo: "
              f"{clipboard.seen[-1][2] - started:.2f} s")
        time.sleep(1.0)
        check(clipboard.sizes()[-1] == PHOTO, "the last image did not stay")
        check(image_notes() == expected, f"notifications {image_notes()}, expected {expected}")
        driver.save_screenshot(os.path.join(d.out, "phone-sent.png"))

        # A photo over the cap is scaled down in the page and arrives at 4096 px.
        send(driver, [files["big"]])
        texts = wait_for(lambda: settled(driver, 1), 90, "the large photo to be sent")
        check(texts == [SENT], f"large photo: {texts}")
        wait_for(lambda: clipboard.sizes()[-1] == (4096, 2731), 30,
                 "the scaled photo on the clipboard")

        # Refusals, each with its message.
        driver.find_element(By.ID, "code").clear()
        driver.find_element(By.ID, "code").send_keys("000000" if code != "000000" else "000001")
        send(driver, [files["red"]])
        texts = wait_for(lambda: settled(driver, 1), 30, "the wrong code")
        check(texts[0].startswith("配对码错误或已过期"), f"wrong code: {texts}")
        driver.find_element(By.ID, "code").clear()
        driver.find_element(By.ID, "code").send_keys(code)
        send(driver, [files["undecodable"], files["notimage"]])
        texts = wait_for(lambda: settled(driver, 2), 60, "the refusals")
        check(texts[0].startswith("图片太大") and texts[1].startswith("这不是图片"),
              f"refusals: {texts}")
        driver.save_screenshot(os.path.join(d.out, "phone-refused.png"))
        driver.find_element(By.ID, "lang").click()
        check(rows(driver)[0].startswith("The image is too large"), "no English texts")
        driver.save_screenshot(os.path.join(d.out, "phone-english.png"))
        driver.find_element(By.ID, "lang").click()  # back to Chinese, for the page to come

    finally:
        close_browser(driver)

    # Over https (a second relayd on the same Redis, with its own TLS) the page is a secure
    # context: it seals with WebCrypto, is installable, and its service worker takes the share
    # target's post: the page shows the remembered room, and on the tap seals the photo,
    # scaled below the cap, and sends it.
    cert, key, spki = tls
    secure_relayd = d.s.start("relayd-tls", [
        d.args.relayd, "--host", "127.0.0.1", "--port", "0", "--tls-cert", cert, "--tls-key", key,
        "--redis", "unix:" + redis.socket], stdout=subprocess.PIPE)
    line = d.s.read_line(secure_relayd, "relayd with TLS")
    check(line.startswith("relayd listening on https://"), f"relayd with TLS says {line!r}")
    secure_origin = line.rsplit(" ", 1)[1]
    secure = browser(trusted_spki=spki)
    try:
        from selenium.webdriver.common.by import By
        secure.get(link.replace(phone_origin, secure_origin))
        check(secure.execute_script("return location.protocol === 'https:' && "
                                    "window.isSecureContext && !!window.crypto.subtle"),
              "the page over https is no secure context")
        errors = secure.execute_cdp_cmd("Page.getInstallabilityErrors", {})
        check(not errors.get("installabilityErrors"), f"not installable: {errors}")
        send(secure, [files["turned"]])
        texts = wait_for(lambda: settled(secure, 1), 30, "the image sealed with WebCrypto")
        check(stored_for_the_computer(texts), f"sealed with WebCrypto: {texts}")
        wait_for(lambda: clipboard.sizes()[-1] == TURNED, 20,
                 "the image sealed with WebCrypto, upright")
        check_sealed(redis, code, files["turned"], "the image sent over https")
        check(not sealed_with_noble(secure), "the page over https sealed with @noble")

        share(secure, files["big"])
        shown = secure.find_element(By.ID, "target").text
        check(code in shown, f"the share shows {shown!r}")
        secure.find_element(By.ID, "submit").click()
        texts = wait_for(lambda: settled(secure, 1), 90, "the shared photo to be sent")
        check(stored_for_the_computer(texts), f"shared photo: {texts}")
        wait_for(lambda: clipboard.sizes()[-1] == (4096, 2731), 30,
                 "the shared photo, scaled, on the clipboard")
        check_sealed(redis, code, files["big"], "the shared photo")
        check(not sealed_with_noble(secure), "the shared photo was sealed with @noble")
        secure.save_screenshot(os.path.join(d.out, "phone-shared.png"))
    finally:
        close_browser(secure)
        d.s.stop(secure_relayd)

    # Without JavaScript the plain form still sends, to the room the link names.
    plain = browser(javascript=False, phone_host=PHONE_HOST)
    try:
        from selenium.webdriver.common.by import By
        plain.get(link)
        check(plain.find_element(By.ID, "code").get_attribute("value") == code,
              "the plain form did not open for the room")
        plain.find_element(By.ID, "file").send_keys(files["red"])
        # Enter submits the form as a tap on 发送 does (chromedriver's click waits forever on
        # a page without scripts).
        from selenium.webdriver.common.keys import Keys
        plain.find_element(By.ID, "code").send_keys(Keys.ENTER)
        wait_for(lambda: "已发送到电脑" in plain.page_source, 20, "the plain form's result page")
        plain.save_screenshot(os.path.join(d.out, "phone-no-javascript.png"))
        wait_for(lambda: clipboard.sizes()[-1] == RED, 20, "the plain form's image")
        # Unsealed, the same store holds the file itself: the checks above read where relayd
        # keeps images.
        with open(files["red"], "rb") as red:
            check(redis.stored(code) == (red.read(), b"image/jpeg"),
                  "Redis does not hold the plain form's image as it was sent")
    finally:
        close_browser(plain)
        clipboard.stop()
    app.terminate()
    check(app.wait(10) == 0, "program did not exit cleanly")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--relayd", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    status = preflight(args.origin, ("Xvfb", "openbox", "dbus-daemon", "xclip", "xdotool",
                                     "import", "zbarimg", "redis-server", "openssl",
                                     "/usr/bin/chromium",
                                     "/usr/bin/chromedriver"))
    if status is not None:
        return status

    os.makedirs(args.out, exist_ok=True)
    faulthandler.dump_traceback_later(240, exit=False)  # where it hangs, if it ever does
    workdir = tempfile.mkdtemp(prefix="fernpaste-phone-")
    files = {name: os.path.join(workdir, name + ext) for name, ext in (
        ("red", ".jpg"), ("photo", ".jpg"), ("big", ".jpg"),
        ("turned", ".jpg"), ("undecodable", ".heic"), ("notimage", ".bin"))}
    photo(files["red"], RED, (220, 30, 30))
    photo(files["photo"], PHOTO, (40, 160, 60), noise=60, quality=95)
    photo(files["big"], BIG, (200, 120, 40), noise=90, quality=97)
    turned_photo(files["turned"])
    random.seed(7)
    with open(files["undecodable"], "wb") as out:
        out.write(random.randbytes(9 * 1024 * 1024))
    with open(files["notimage"], "wb") as out:
        out.write(b"just some notes\n" * 100)
    print(f"fixtures: photo {os.path.getsize(files['photo'])} bytes, "
          f"big {os.path.getsize(files['big'])} bytes")

    port = urllib.parse.urlsplit(args.origin).port or 80
    # Outside workdir, which the desktop removes: the relays are stopped before Redis.
    shared = tempfile.mkdtemp(prefix="fernpaste-phone-redis-")
    redis = Redis(shared)
    try:
        tls = throwaway_tls(shared)
        failed = run_on_a_private_desktop(
            args, workdir, lambda desktop: phone_side(desktop, args.origin, files, redis, tls),
            "phone-failure.png", relayd_args=("--public-origin", f"http://{PHONE_HOST}:{port}",
                                              "--redis", "unix:" + redis.socket))
    finally:
        redis.stop()
        shutil.rmtree(shared, ignore_errors=True)
    if failed:
        return 1
    print("phone end to end: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
