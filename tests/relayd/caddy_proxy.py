#!/usr/bin/env python3
"""relayd behind Caddy, configured exactly as relayd/README.md shows it.

The Caddyfile is the README's own block, with only the site name and relayd's port put in,
and global options that keep Caddy offline and private (its own certificate authority,
storage and home under a temporary folder, no admin endpoint, loopback only). Clients come
from different loopback addresses (all of 127/8 is the machine's) and trust the generated
root. Shows: rate limits per real client, a forged X-Forwarded-For that moves no bucket,
events passed on at once, the body cap at Caddy above relayd's own.
Usage: caddy_proxy.py RELAYD_BINARY RELAYD_README
"""
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

from relayd_process import RelaydProcess

RELAYD, README = sys.argv[1], sys.argv[2]
PNG = b"\x89PNG\r\n\x1a\n"
KEEPALIVE = 20  # seconds: a proxy that buffered events would hold one about this long
failures = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readme_caddyfile():
    text = open(README, encoding="utf-8").read()
    found = re.search(r"\nCaddy \(.*?\):\n\n```\n(.*?)```\n", text, re.S)
    if not found:
        sys.exit("relayd/README.md has no Caddy block")
    return found.group(1)


class Https(http.client.HTTPSConnection):
    """To Caddy on 127.0.0.1 from a chosen source address, checking the name "localhost"."""

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout, self.source_address)
        self.sock = self._context.wrap_socket(sock, server_hostname="localhost")


def main(tmp):
    relayd_port = free_port()
    relayd = RelaydProcess(RELAYD, "--trust-proxy", "127.0.0.1/32", "--session-rate", "2",
                           "--upload-rate", "0", "--keepalive", str(KEEPALIVE),
                           "--max-upload", str(12 << 20), port=relayd_port)
    caddy = None
    try:

        port = free_port()
        site = readme_caddyfile()
        config = site.replace("relay.example.org", f"localhost:{port}").replace(
            "127.0.0.1:8787", f"127.0.0.1:{relayd_port}")
        assert config.count(str(port)) == 1 and config.count(str(relayd_port)) == 1, config
        with open(os.path.join(tmp, "Caddyfile"), "w") as f:
            f.write("{\n    admin off\n    local_certs\n    skip_install_trust\n"
                    f"    auto_https disable_redirects\n    http_port {free_port()}\n"
                    "    default_bind 127.0.0.1\n    grace_period 2s\n}\n" + config)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp,
               "XDG_DATA_HOME": os.path.join(tmp, "data"),
               "XDG_CONFIG_HOME": os.path.join(tmp, "config")}
        log = open(os.path.join(tmp, "caddy.log"), "wb")
        caddy = subprocess.Popen(["caddy", "run", "--config", os.path.join(tmp, "Caddyfile"),
                                  "--adapter", "caddyfile"], env=env, cwd=tmp,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        root = os.path.join(tmp, "data", "caddy", "pki", "authorities", "local", "root.crt")
        context = None
        deadline = time.monotonic() + 20
        while context is None and time.monotonic() < deadline and caddy.poll() is None:
            try:
                context = ssl.create_default_context(cafile=root)
                Https("localhost", port, context=context, timeout=2).connect()
            except (OSError, ssl.SSLError):
                context = None
                time.sleep(0.1)
        if context is None:
            log.flush()
            print(open(os.path.join(tmp, "caddy.log"), errors="replace").read()[-3000:])
            check(False, "Caddy serves https with its own root")
            return

        def request(method, path, source, body=None, headers=None, timeout=10):
            conn = Https("localhost", port, context=context, timeout=timeout,
                         source_address=(source, 0))
            try:
                conn.request(method, path, body=body, headers=headers or {})
                reply = conn.getresponse()
                return reply.status, reply.read()
            except OSError as error:
                return 0, repr(error).encode()
            finally:
                conn.close()

        def relayd_metric(name):
            with urllib.request.urlopen(f"http://127.0.0.1:{relayd_port}/metrics") as reply:
                for line in reply.read().decode().splitlines():
                    if line.startswith(name + " "):
                        return int(line.split()[1])
            return 0

        # (a) Each client its own bucket: one spends it, another is still served, and a
        # forged X-Forwarded-For neither frees the first nor lands in someone else's.
        spent = [request("POST", "/api/session", "127.0.0.2")[0] for _ in range(3)]
        check(spent == [201, 201, 429], f"127.0.0.2 spends its two sessions: {spent}")
        status, body = request("POST", "/api/session", "127.0.0.3")
        check(status == 201, f"127.0.0.3 is still served meanwhile: {status}")
        code = body.decode().split('"')[3] if status == 201 else "000000"
        forged = request("POST", "/api/session", "127.0.0.2",
                         headers={"X-Forwarded-For": "198.51.100.9"})[0]
        check(forged == 429, f"127.0.0.2 naming another address stays limited: {forged}")
        posing = [request("POST", "/api/session", "127.0.0.4",
                          headers={"X-Forwarded-For": "127.0.0.2"})[0] for _ in range(2)]
        check(posing == [201, 201], f"127.0.0.4 posing as 127.0.0.2 has its own bucket: {posing}")

        # (b) An event goes through at once, well inside relayd's keep-alive interval.
        stream = socket.create_connection(("127.0.0.1", port), 10, ("127.0.0.5", 0))
        stream = context.wrap_socket(stream, server_hostname="localhost")
        stream.sendall(f"GET /api/room/{code}/events HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n"
                       .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = stream.recv(4096)
            if not chunk:
                break
            head += chunk
        check(head.startswith(b"HTTP/1.1 200"), f"the event stream opens: {head[:40]!r}")
        sent = time.monotonic()
        status = request("POST", f"/api/room/{code}/upload", "127.0.0.6", body=PNG + b"event",
                         headers={"Content-Type": "image/png"})[0]
        check(status == 201, f"an upload through Caddy is stored: {status}")
        seen = head
        stream.settimeout(KEEPALIVE + 5)
        while b"event: image" not in seen:
            try:
                chunk = stream.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            seen += chunk
        seconds = time.monotonic() - sent
        print(f"   upload to event through Caddy: {seconds * 1000:.0f} ms "
              f"(keep-alive every {KEEPALIVE} s)")
        check(b"event: image" in seen and seconds < 2, f"the event arrives at once: {seconds:.2f} s")
        stream.close()

        # (c) Caddy's cap lets the largest body a default relayd takes through (a share of
        # four 8 MiB images), and cuts a larger one, here one that relayd (raised to 12 MiB
        # images) would have taken, before relayd stored any of it.
        boundary = "caddy-cap"

        def share(image_size):
            parts = b"".join(
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"images\"; "
                f"filename=\"{i}.png\"\r\nContent-Type: image/png\r\n\r\n".encode() +
                PNG + bytes([i]) * (image_size - len(PNG)) + b"\r\n" for i in range(4))
            body = parts + (f"--{boundary}\r\nContent-Disposition: form-data; name=\"code\"\r\n"
                            f"\r\n{code}\r\n--{boundary}--\r\n").encode()
            started = time.monotonic()
            status, _ = request("POST", "/share", "127.0.0.7", body=body, timeout=30, headers={
                "Content-Type": f"multipart/form-data; boundary={boundary}"})
            print(f"   share of {len(body)} bytes through Caddy: {status} in "
                  f"{time.monotonic() - started:.2f} s")
            return status

        # A room nobody follows: the share then sends its images without waiting for a fetch.
        status, body = request("POST", "/api/session", "127.0.0.7")
        code = body.decode().split('"')[3] if status == 201 else "000000"
        stored = relayd_metric("relayd_stored_bytes")
        check(share(8 << 20) == 200 and relayd_metric("relayd_stored_bytes") > stored,
              "four 8 MiB images in one share pass Caddy's cap and are stored")
        stored = relayd_metric("relayd_stored_bytes")
        status = share(9 << 20)
        # Caddy 2.6 answers 502 when its cap cuts a body it streams (413 would be the right
        # answer), or closes the connection while the client is still sending (0 here).
        check(status in (0, 413, 502), f"four 9 MiB images are cut at Caddy's cap: {status}")
        check(relayd_metric("relayd_stored_bytes") == stored, "relayd stored none of them")
    finally:
        started = time.monotonic()
        if caddy is not None:
            caddy.terminate()
            try:
                caddy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                caddy.kill()
                caddy.wait()
        relayd.stop()
        print(f"   Caddy and relayd stopped in {time.monotonic() - started:.2f} s")


if shutil.which("caddy") is None:
    sys.exit("caddy is not installed (scripts/install-deps installs it)")
workdir = tempfile.mkdtemp(prefix="relayd-caddy-")
try:
    main(workdir)
finally:
    shutil.rmtree(workdir, ignore_errors=True)
print("FAILED" if failures else "relayd behind Caddy: all checks passed")
sys.exit(1 if failures else 0)
