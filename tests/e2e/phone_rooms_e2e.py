#!/usr/bin/python3
"""Which room the phone page sends to, in real headless Chromium against relayd on an
ephemeral loopback port: a room is remembered only once an image went there, another room's
link asks before it replaces it, each upload carries its room's upload key, and the share
sheet's images go to the room the page shows.

Run by ctest; needs Debian's /usr/bin/python3 (python3-selenium, python3-pil), chromium and
chromedriver, else it skips.
"""

import argparse
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "relayd"))
from e2e_support import SKIP, Failure, check, http, wait_for  # noqa: E402
from phone_e2e import (browser, close_browser, photo, remembered, rows, settled,  # noqa: E402
                       share)
from relayd_process import RelaydProcess  # noqa: E402


class Room:
    """A room as the desktop holds it: its code, its read key (when the relay gives one) and
    the phone's link. A relay without keys gets an upload key added to the link by the test,
    so the page's side of it is exercised either way."""

    def __init__(self, origin):
        status, body = http("POST", origin + "/api/session")
        check(status == 201, f"session answered {status}")
        reply = json.loads(body)
        self.origin = origin
        self.code = reply["code"]
        self.read_key = reply.get("readKey")
        self.link = reply["pairUrl"]
        fragment = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.link).fragment))
        if "s" not in fragment:
            self.link = self.link.split("#")[0] + "#s=" + secrets.token_urlsafe(32)
            fragment = {"s": self.link.rsplit("=", 1)[1]}
        self.upload_key = fragment["s"]

    def image_size(self):
        """The size of the room's latest image, or None."""
        headers = {"Authorization": "Bearer " + self.read_key} if self.read_key else {}
        _, body = http("GET", f"{self.origin}/api/room/{self.code}/latest?meta=1",
                       headers=headers)
        image = json.loads(body).get("image")
        return image["size"] if image else None


def upload_headers(driver):
    """Each image upload the page made since the last call: (code, Authorization or None)."""
    seen = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] != "Network.requestWillBeSent":
            continue
        request = message["params"]["request"]
        path = urllib.parse.urlsplit(request["url"]).path
        if request["method"] == "POST" and path.endswith("/upload") and "/api/room/" in path:
            headers = {k.lower(): v for k, v in request["headers"].items()}
            seen.append((path.split("/")[3], headers.get("authorization")))
    return seen


def send_file(driver, path, expected=("已发送", "电脑现在没有连接")):
    from selenium.webdriver.common.by import By
    driver.find_element(By.ID, "file").send_keys(path)
    driver.find_element(By.ID, "submit").click()
    texts = wait_for(lambda: settled(driver, 1, final=expected + ("配对码错误", "发送失败")), 30,
                     "the upload's result")
    check(texts[0].startswith(expected), f"upload: {texts}")


def target(driver):
    from selenium.webdriver.common.by import By
    shown = driver.find_element(By.ID, "target")
    return shown.text if shown.is_displayed() else ""


def scenario(origin, files, out):
    from selenium.webdriver.common.by import By
    a, b = Room(origin), Room(origin)
    driver = browser(network_log=True)
    try:
        # Opening A's link shows A and remembers nothing until an image went there.
        driver.get(a.link)
        check(driver.find_element(By.ID, "code").get_attribute("value") == a.code, "not A's page")
        check(a.code in target(driver), f"target says {target(driver)!r}")
        check(remembered(driver) is None, "a room remembered before anything was sent")
        check(driver.get_cookie("fp_room") is None, "the page set a room cookie")
        send_file(driver, files["red"])
        check(a.image_size() == os.path.getsize(files["red"]), "A did not get the image")
        check(remembered(driver) == {"code": a.code, "s": a.upload_key, "k": ""},
              f"remembered {remembered(driver)}")
        check(upload_headers(driver) == [(a.code, "Bearer " + a.upload_key)],
              "the upload did not carry A's upload key")

        # B's link asks; until the user says yes, the remembered room and the page stay A,
        # also across a reload.
        for open_page in (lambda: driver.get(b.link), driver.refresh):
            open_page()
            question = driver.find_element(By.ID, "switch")
            check(question.is_displayed() and b.code in question.text and a.code in question.text,
                  "no question before switching rooms")
            check(driver.find_element(By.ID, "code").get_attribute("value") == a.code,
                  "the page switched to B unasked")
            check(remembered(driver)["code"] == a.code, "B replaced A unasked")
        driver.save_screenshot(os.path.join(out, "phone-rooms-question.png"))

        # A share meanwhile says it goes to A, and goes there, with A's key.
        share(driver, files["blue"])
        check(target(driver) == f"分享的 1 张图片将发送到配对码 {a.code} 的电脑。",
              f"the share shows {target(driver)!r}")
        driver.save_screenshot(os.path.join(out, "phone-rooms-share.png"))
        driver.find_element(By.ID, "submit").click()
        wait_for(lambda: settled(driver, 1), 30, "the shared image's result")
        check(a.image_size() == os.path.getsize(files["blue"]), "the share did not reach A")
        check(b.image_size() is None, "the share reached B")
        check(upload_headers(driver) == [(a.code, "Bearer " + a.upload_key)],
              "the share did not carry A's upload key")
        check(driver.execute_script("return location.search") == "",
              "the share stays in the address after it was sent")

        # Yes: the page sends to B; B is remembered once an image went there.
        driver.get(b.link)
        driver.find_element(By.ID, "switch-yes").click()
        check(driver.find_element(By.ID, "code").get_attribute("value") == b.code,
              "yes did not switch to B")
        check(b.code in target(driver), f"target says {target(driver)!r}")
        check(remembered(driver)["code"] == a.code, "remembered before anything went to B")
        send_file(driver, files["red"])
        check(b.image_size() == os.path.getsize(files["red"]), "B did not get the image")
        check(remembered(driver)["code"] == b.code, "B not remembered after sending there")
        check(upload_headers(driver) == [(b.code, "Bearer " + b.upload_key)],
              "the upload did not carry B's upload key")

        # A code typed by hand goes without any room's key.
        driver.get(origin + "/")
        driver.find_element(By.ID, "code").clear()
        driver.find_element(By.ID, "code").send_keys(a.code)
        send_file(driver, files["red"])
        check(upload_headers(driver) == [(a.code, None)], "a typed code carried a key")
        check(rows(driver), "no result shown")
    finally:
        close_browser(driver)


def rescan(relayd, path):
    """After the join window, a code typed alone is refused and the page says to scan again."""
    usage = subprocess.run([relayd, "--help"], capture_output=True, text=True).stdout
    if "--join-window" not in usage:
        print("row skipped: this relayd has no join window")
        return
    relay = RelaydProcess(relayd, "--host", "127.0.0.1", "--join-window", "1")
    driver = browser()
    try:
        from selenium.webdriver.common.by import By
        origin = f"http://127.0.0.1:{relay.port}"
        room = Room(origin)
        time.sleep(1.5)
        driver.get(origin + "/")
        driver.find_element(By.ID, "code").send_keys(room.code)
        send_file(driver, path, expected=("请重新扫描电脑上的二维码",))
        check(room.image_size() is None, "the code alone stored an image after the join window")
    finally:
        close_browser(driver)
        relay.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relayd", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    for tool in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return SKIP
    os.makedirs(args.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="fernpaste-rooms-")
    files = {"red": os.path.join(workdir, "red.jpg"), "blue": os.path.join(workdir, "blue.jpg")}
    photo(files["red"], (64, 48), (220, 30, 30))
    photo(files["blue"], (60, 40), (30, 60, 210))
    relay = RelaydProcess(args.relayd, "--host", "127.0.0.1")
    try:
        scenario(f"http://127.0.0.1:{relay.port}", files, args.out)
        rescan(args.relayd, files["red"])
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    finally:
        relay.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print("phone rooms: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
