#!/usr/bin/python3
"""The phone page's work between the tap and the upload's start, for one photo within the
caps, in headless Chromium at a phone's viewport: reading the size from the header (today's
road) beside decoding the whole image to learn it (the previous road). Prints medians and
their ratio.

Usage: bench/phone/header_read.py PHOTO [RUNS]   (e.g. photo12-o6.jpg from
       fp_image_bench --fixtures DIR)
"""
import functools
import http.server
import os
import shutil
import statistics
import sys
import tempfile
import threading

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

HERE = os.path.dirname(os.path.abspath(__file__))
PHONE = os.path.join(HERE, "..", "..", "relayd", "phone")

PAGE = b"""<!doctype html><meta charset="utf-8"><script src="/imageHeader.js"></script>"""

# Both roads start from the File the input hands over and end where the page would start
# the upload: with the size known (and the decoded bitmap released).
MEASURE = """
const [road, runs, done] = arguments;
const bytes = await (await fetch('/photo')).arrayBuffer();
const file = new File([bytes], 'photo.jpg', {type: 'image/jpeg'});
const times = [];
for (let i = 0; i < runs; i++) {
  const start = performance.now();
  if (road === 'header') {
    const info = imageHeader(await file.slice(0, 256 * 1024).arrayBuffer());
    if (!info) throw new Error('header not understood');
  } else {
    const bitmap = await createImageBitmap(file, {imageOrientation: 'from-image'});
    if (!bitmap.width) throw new Error('no bitmap');
    bitmap.close();
  }
  times.push(performance.now() - start);
}
return times;
"""


def serve(photo):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/":
                body, kind = PAGE, "text/html"
            elif self.path == "/imageHeader.js":
                with open(os.path.join(PHONE, "imageHeader.js"), "rb") as f:
                    body, kind = f.read(), "text/javascript"
            elif self.path == "/photo":
                with open(photo, "rb") as f:
                    body, kind = f.read(), "image/jpeg"
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    photo = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    server = serve(photo)
    profile = tempfile.mkdtemp(prefix="fernpaste-bench-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(flag)
    options.add_experimental_option("mobileEmulation", {
        "deviceMetrics": {"width": 393, "height": 851, "pixelRatio": 2.75, "touch": True}})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_script_timeout(300)
        driver.get("http://127.0.0.1:%d/" % server.server_address[1])
        medians = {}
        for road in ("decode", "header"):
            times = driver.execute_async_script(
                "(async () => {" + MEASURE + "})().then(arguments[arguments.length - 1],"
                " e => arguments[arguments.length - 1]([String(e)]));", road, runs)
            if any(isinstance(t, str) for t in times):
                raise SystemExit("%s road failed: %s" % (road, times))
            medians[road] = statistics.median(times) / 1000
        size = os.path.getsize(photo)
        print("tap -> upload start, %s (%d bytes), median of %d:" % (os.path.basename(photo),
                                                                   size, runs))
        print("  decode to learn the size (previous): %.4f s" % medians["decode"])
        print("  header read (now):                   %.4f s" % medians["header"])
        print("  ratio previous/now: %.0fx" % (medians["decode"] / max(medians["header"], 1e-6)))
    finally:
        driver.quit()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
