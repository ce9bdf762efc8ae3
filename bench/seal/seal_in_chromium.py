"""The page's own sealer timed in headless Chromium: relayd serves the page's code on loopback
(a secure context, so WebCrypto is there) and a photo-sized Blob is read, sealed and made the
Blob the page uploads, as the page does after a tap; once through WebCrypto and once through
the vendored @noble code that a page on plain http takes."""
import os
import shutil
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "relayd"))
from relayd_process import RelaydProcess  # noqa: E402

TIME_SEALING = """
const [size, runs, backend, done] = arguments;
(async () => {
  const seal = await import('/seal.js');
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 65536) {
    crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)));
  }
  const photo = new Blob([bytes], {type: 'image/jpeg'});
  const key = crypto.getRandomValues(new Uint8Array(32));
  const once = async () => {
    const plain = new Uint8Array(await photo.arrayBuffer());
    return seal.sealBlob(key, '123456', plain, 'image/jpeg', {backend});
  };
  await once();  // warm-up: module load, JIT
  const times = [];
  for (let r = 0; r < runs; r++) {
    const start = performance.now();
    const blob = await once();
    times.push(performance.now() - start);
    if (blob.size < size) throw new Error('short payload');
  }
  times.sort((a, b) => a - b);
  done([times[times.length >> 1], times[0]]);
})().catch(e => done('error: ' + e));
"""


def sealing_ms(relayd, size, runs):
    """{backend: (median ms, fastest ms)} for the page's sealing of `size` bytes in Chromium."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    relay = RelaydProcess(relayd, "--host", "127.0.0.1")
    profile = tempfile.mkdtemp(prefix="fernpaste-seal-bench-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_script_timeout(300)
        driver.get(f"http://127.0.0.1:{relay.port}/")
        if not driver.execute_script("return window.isSecureContext && !!crypto.subtle"):
            raise RuntimeError("the page has no WebCrypto on loopback")
        out = {}
        for backend in ("webcrypto", "noble"):
            ms = driver.execute_async_script(TIME_SEALING, size, runs, backend)
            if not isinstance(ms, list):
                raise RuntimeError(f"sealing in Chromium failed: {ms}")
            out[backend] = (float(ms[0]), float(ms[1]))
        return out
    finally:
        driver.quit()
        relay.stop()
        shutil.rmtree(profile, ignore_errors=True)
