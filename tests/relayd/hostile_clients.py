#!/usr/bin/env python3
"""Hostile clients against a real relayd on loopback.

Each case attacks one relay and then checks the relay's peak memory and that another
client (another loopback address where the case is about one client's share) is still
answered at once. Usage: hostile_clients.py RELAYD_BINARY
"""
import http.client
import json
import socket
import sys
import threading
import time

from relayd_process import RelaydProcess

RELAYD = sys.argv[1]
# Sanitizers add their own memory; the bound is about bodies, not about them.
MEMORY_SCALE = 4 if len(sys.argv) > 2 and sys.argv[2] == "sanitized" else 1
failures = []
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 64


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Relay(RelaydProcess):
    def __init__(self, *args):
        super().__init__(RELAYD, *args)
        self.host = "::1" if "[::1]" in self.line else "127.0.0.1"

    def request(self, method, path, body=None, headers=None, source="127.0.0.1", timeout=5):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout,
                                          source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def room(self, source="127.0.0.1"):
        status, _, body = self.request("POST", "/api/session", source=source)
        assert status == 201, status
        return body.decode().split('"')[3]

    def latency(self, code, source="127.0.0.2"):
        start = time.monotonic()
        status, _, _ = self.request("GET", f"/api/room/{code}/latest?meta=1", source=source)
        return status, time.monotonic() - start

    def raw(self, source="127.0.0.1"):
        s = socket.socket()
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        return s


def read_head(sock, timeout=5):
    """The reply's head (and whatever came with it), or what arrived before the timeout."""
    sock.settimeout(timeout)
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                break
            head += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return head


def read_status(sock, timeout=5):
    parts = read_head(sock, timeout).split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def other_client_fine(relay, code, what):
    status, seconds = relay.latency(code)
    print(f"   {what}: another client's metadata request {status} in {seconds * 1000:.1f} ms")
    check(status == 200 and seconds < 0.5, f"{what}: another client got {status} in {seconds:.3f}s")


def case_chunked_and_compressed_bodies():
    relay = Relay("--max-upload", "1048576", "--upload-rate", "0")
    code = relay.room()
    # 40 MiB chunked, no Content-Length: refused once past the cap, never buffered whole.
    s = relay.raw()
    s.sendall(f"POST /api/room/{code}/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: image/png\r\n"
              "Transfer-Encoding: chunked\r\n\r\n".encode())
    block = b"%x\r\n" % 65536 + b"\0" * 65536 + b"\r\n"
    try:
        for _ in range(640):
            s.sendall(block)
    except (BrokenPipeError, ConnectionResetError):
        pass
    check(read_status(s) == 413, "chunked past the cap is 413")
    s.close()
    # A declared length past the cap: refused before the body.
    s = relay.raw()
    s.sendall(f"POST /api/room/{code}/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: image/png\r\n"
              "Content-Length: 104857600\r\n\r\n".encode())
    check(read_status(s) == 413, "declared length past the cap is 413 at once")
    s.close()
    # A compressed body is never inflated.
    status, _, _ = relay.request("POST", f"/api/room/{code}/upload", body=b"\x1f\x8b" + b"\0" * 100,
                                 headers={"Content-Encoding": "gzip", "Content-Type": "image/png"})
    check(status == 415, f"gzip body is 415, got {status}")
    status, _, _ = relay.request("POST", "/api/session", body=b"x" * (3 << 20),
                                 headers={"Content-Type": "application/json"})
    check(status in (201, 413), f"a large session body is not stored, got {status}")
    print(f"   peak resident memory after the bodies: {relay.peak_mib():.1f} MiB")
    check(relay.peak_mib() < 48 * MEMORY_SCALE, f"bodies past the cap: peak {relay.peak_mib():.0f} MiB")
    other_client_fine(relay, code, "bodies past the cap")
    relay.stop()


def case_slow_heads_and_bodies():
    relay = Relay("--head-timeout", "1", "--min-body-rate", "10000", "--upload-rate", "0",
                  "--client-connections", "0")
    code = relay.room()
    slow = []
    for _ in range(64):
        s = relay.raw()
        s.sendall(b"GET /api/session HTTP/1.1\r\n")
        slow.append(s)
    other_client_fine(relay, code, "64 slow heads")
    time.sleep(1.5)
    cut = 0
    for s in slow:
        s.settimeout(2)
        try:
            if s.recv(100) == b"":
                cut += 1
        except (socket.timeout, ConnectionResetError):
            cut += isinstance(sys.exc_info()[1], ConnectionResetError)
        s.close()
    check(cut == 64, f"slow heads cut at the head deadline: {cut}/64")
    # Fast first, then 1 KiB/s: the rate over the last 10 s falls short long before the average
    # since the start would.
    burst = {}

    def burst_then_trickle():
        b = relay.raw("127.0.0.5")
        b.sendall(f"POST /api/room/{code}/upload HTTP/1.1\r\nHost: localhost\r\n"
                  "Content-Type: image/png\r\nContent-Length: 3000000\r\n\r\n".encode() +
                  b"\0" * 1_000_000)
        began = time.monotonic()
        b.settimeout(0.1)
        while time.monotonic() - began < 25:
            try:
                b.sendall(b"\0" * 1024)
                data = b.recv(100)
                burst["status"] = int(data.split(b" ")[1]) if data else 0
                break
            except socket.timeout:
                pass
            except OSError:
                burst["status"] = 0
                break
            time.sleep(0.9)
        burst["seconds"] = time.monotonic() - began
        b.close()

    burster = threading.Thread(target=burst_then_trickle)
    burster.start()
    # A body at 1 KiB/s is cut once the rate check starts.
    s = relay.raw()
    s.sendall(f"POST /api/room/{code}/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: image/png\r\n"
              "Content-Length: 100000\r\n\r\n".encode())
    start = time.monotonic()
    status = 0
    s.settimeout(0.1)
    while time.monotonic() - start < 15:
        try:
            s.sendall(b"\0" * 1024)
        except (BrokenPipeError, ConnectionResetError):
            break
        try:
            data = s.recv(100)
            status = int(data.split(b" ")[1]) if data else status
            break
        except socket.timeout:
            pass
        time.sleep(0.9)
    check(status in (0, 408) and time.monotonic() - start < 12,
          f"slow body cut (status {status}) after {time.monotonic() - start:.1f}s")
    s.close()
    burster.join()
    print(f"   1 MB at once, then 1 KiB/s: cut ({burst.get('status')}) after {burst['seconds']:.1f} s")
    check(burst.get("status") in (0, 408) and burst["seconds"] < 14,
          f"a body that stalls after a fast start is cut: {burst}")
    other_client_fine(relay, code, "slow body")
    relay.stop()


def case_connection_and_stream_floods():
    relay = Relay("--client-connections", "50", "--client-streams", "8", "--max-streams", "12",
                  "--session-rate", "0")
    code = relay.room()
    socks = [relay.raw() for _ in range(50)]
    start = time.monotonic()
    extra = relay.raw()
    check(read_status(extra, 2) == 429 and time.monotonic() - start < 1,
          "one client's connections past its share: 429 at once")
    extra.close()
    other_client_fine(relay, code, "connection flood")
    for s in socks:
        s.close()
    time.sleep(0.2)

    def stream(source):
        s = relay.raw(source)
        s.sendall(f"GET /api/room/{code}/events HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        return s, read_status(s, 2)

    mine = [stream("127.0.0.1") for _ in range(8)]
    check(all(st == 200 for _, st in mine), "streams within the share open")
    start = time.monotonic()
    s, st = stream("127.0.0.1")
    check(st == 429 and time.monotonic() - start < 1, f"stream past the client share: {st}")
    s.close()
    theirs = [stream("127.0.0.3") for _ in range(4)]
    check(all(st == 200 for _, st in theirs), "another client's streams open")
    s, st = stream("127.0.0.4")
    check(st == 503, f"stream past the relay's cap: {st}")
    s.close()
    other_client_fine(relay, code, "stream flood")
    for s, _ in mine + theirs:
        s.close()
    relay.stop()


def case_content_and_origin():
    relay = Relay("--archive-delay", "0", "--upload-rate", "0")
    code = relay.room()
    # Judged by the bytes, whatever was declared; what is stored is served from /hosted under
    # the type its bytes name, inert (nosniff, sandboxed).
    png = b"\x89PNG\r\n\x1a\n<script>alert(1)</script>"
    jpeg = b"\xff\xd8\xff\xe0<script>alert(1)</script>"
    refused = 0
    for declared, body, want, stored in [
            ("text/html", b"<script>alert(1)</script>", 415, None),
            ("image/png", b"<script>alert(1)</script>", 415, None),
            ("image/svg+xml", b'<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>', 415, None),
            ("image/bmp", b"BM" + b"\0" * 60, 415, None),
            ("text/html", png, 201, "image/png"),
            ("image/png", jpeg, 201, "image/jpeg"),
            ('image/png"<', png, 201, "image/png")]:
        status, _, _ = relay.request("POST", f"/api/room/{code}/upload", body=body,
                                     headers={"Content-Type": declared})
        check(status == want, f"{body[:12]!r} declared {declared}: {want}, got {status}")
        refused += status == 415
        if want != 201 or status != 201:
            continue
        url = ""
        for _ in range(50):
            _, _, meta = relay.request("GET", f"/api/room/{code}/latest?meta=1")
            if b'"hostedUrl":"' in meta:
                url = meta.decode().split('"hostedUrl":"')[1].split('"')[0]
                break
            time.sleep(0.02)
        check(f'"mime":"{stored}"'.encode() in meta, f"declared {declared}, stored as {stored}: {meta!r}")
        check(url != "", "archived copy has a link")
        if url:
            status, headers, served = relay.request("GET", url[url.index("/hosted/"):])
            check(status == 200 and served == body and headers.get("Content-Type") == stored and
                  headers.get("X-Content-Type-Options") == "nosniff" and
                  "sandbox" in headers.get("Content-Security-Policy", ""),
                  f"hosted copy is {stored}, nosniff and sandboxed: {status} {headers}")
    boundary = "b0undary"
    form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"code\"\r\n\r\n{code}\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.gif\"\r\n"
            f"Content-Type: image/gif\r\n\r\nGIF89a\r\n--{boundary}--\r\n").encode()
    form_type = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
    status, _, _ = relay.request("POST", "/upload", body=form,
                                 headers={**form_type, "Origin": "https://evil.example"})
    check(status == 403, f"a cross-origin form post is 403, got {status}")
    status, _, _ = relay.request("POST", "/upload", body=form,
                                 headers={**form_type, "Origin": f"http://127.0.0.1:{relay.port}"})
    check(status == 200, f"a same-origin form post is 200, got {status}")
    # Operations see the refusals by reason, and never a code.
    status, _, metrics = relay.request("GET", "/metrics")
    check(status == 200 and b'relayd_refusals_total{reason="cross_origin"} 1' in metrics and
          f'relayd_refusals_total{{reason="not_image"}} {refused}'.encode() in metrics and
          code.encode() not in metrics, f"metrics count refusals: {metrics[-300:]!r}")
    check(relay.request("GET", "/healthz")[0] == 200, "healthz answers")
    # The share target: the installed app's own post (or one the browser makes for the share
    # sheet; Origin "null" where only Sec-Fetch-Site tells) is taken, a page elsewhere refused.
    share = form.replace(b'name="file"', b'name="images"')
    for origin, fetch_site, want in [(f"http://127.0.0.1:{relay.port}", "same-origin", 200),
                                     ("null", "none", 200), ("null", "same-origin", 200),
                                     ("https://evil.example", "cross-site", 403),
                                     ("null", "cross-site", 403), ("null", "", 403)]:
        status, headers, page = relay.request("POST", "/share", body=share, headers={
            **form_type, "Origin": origin, "Sec-Fetch-Site": fetch_site})
        check(status == want and headers.get("Content-Type", "").startswith("text/html") and
              b"<html" in page, f"a share from {origin} ({fetch_site}) is {want} with a page, got {status}")
    relay.stop()


def case_oversize_form_posts():
    # Past the cap the form and share posts still get relayd's page, answered before the body
    # is read; the API keeps its JSON refusal.
    relay = Relay("--max-upload", "1048576", "--upload-rate", "0")
    for path, want_type in [("/upload", "text/html"), ("/share", "text/html"),
                            (f"/api/room/{relay.room()}/upload", "application/json")]:
        s = relay.raw()
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: localhost\r\n"
                  "Content-Type: multipart/form-data; boundary=b\r\n"
                  f"Content-Length: {64 << 20}\r\n\r\n".encode())
        head = read_head(s)
        s.close()
        check(head.startswith(b"HTTP/1.1 413") and f"Content-Type: {want_type}".encode() in head,
              f"{path} past the cap: 413 {want_type}, got {head[:200]!r}")
    relay.stop()


def case_body_budget():
    # Bodies are charged before they are read: per client 3 MB, the relay 5 MB here.
    relay = Relay("--max-upload", "1048576", "--upload-rate", "0", "--client-body-bytes", "3000000",
                  "--max-body-bytes", "5000000")
    code = relay.room()
    form_head = "Content-Type: multipart/form-data; boundary=b\r\n"

    def post(path, length, source):
        s = relay.raw(source)
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: localhost\r\n{form_head}"
                  f"Content-Length: {length}\r\n\r\n".encode())
        return s

    def answer(s):
        head = read_head(s, 2)
        status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
        return status, b"Retry-After:" in head

    held = [post("/share", 2_000_000, "127.0.0.1")]  # trickled: nothing more is sent
    time.sleep(0.2)
    rows = [("/upload", 1_048_000, "127.0.0.1", 429, "the same client past its share"),
            ("/share", 4_000_000, "127.0.0.6", 413, "more than any client may hold")]
    for path, length, source, want, what in rows:
        s = post(path, length, source)
        status, retry = answer(s)
        s.close()
        print(f"   {what}: {status}")
        check(status == want and (retry or want == 413), f"{what}: want {want}, got {status}")
    held.append(post("/share", 2_000_000, "127.0.0.3"))
    time.sleep(0.2)
    s = post(f"/api/room/{code}/upload", 1_040_000, "127.0.0.4")
    status, retry = answer(s)
    s.close()
    print(f"   a third client past the relay's budget: {status}")
    check(status == 503 and retry, f"past the relay's budget: want 503, got {status}")
    # Chunked bodies are charged as they arrive.
    s = relay.raw("127.0.0.1")
    s.sendall(f"POST /share HTTP/1.1\r\nHost: localhost\r\n{form_head}"
              "Transfer-Encoding: chunked\r\n\r\n".encode())
    try:
        for _ in range(40):
            s.sendall(b"%x\r\n" % 65536 + b"-" * 65536 + b"\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass
    status, _ = answer(s)
    s.close()
    check(status == 429, f"a chunked body past the client's share: want 429, got {status}")
    for s in held:
        s.close()
    time.sleep(0.3)
    # Given back when the requests end.
    status, _, metrics = relay.request("GET", "/metrics")
    check(b"relayd_body_bytes 0\n" in metrics and
          b'relayd_refusals_total{reason="client_bodies"} 2' in metrics and
          b'relayd_refusals_total{reason="relay_bodies"} 1' in metrics,
          f"body budget metrics: {metrics[-500:]!r}")
    status, _, _ = relay.request("POST", f"/api/room/{code}/upload", PNG, {"Content-Type": "image/png"})
    check(status == 201, f"an upload once the budget is back: {status}")
    relay.stop()


def case_proxy_trust():
    relay = Relay("--trust-proxy", "127.0.0.1/32", "--session-rate", "2")
    for client in ("198.51.100.1", "198.51.100.2"):
        statuses = [relay.request("POST", "/api/session", headers={"X-Forwarded-For": client})[0]
                    for _ in range(3)]
        check(statuses == [201, 201, 429], f"behind the proxy each client has its bucket: {statuses}")
    # An untrusted peer cannot pick its bucket by naming one.
    statuses = [relay.request("POST", "/api/session", source="127.0.0.2",
                              headers={"X-Forwarded-For": f"203.0.113.{i}"})[0] for i in range(3)]
    check(statuses == [201, 201, 429], f"an untrusted peer's header is ignored: {statuses}")
    # IPv6 clients are keyed by their /64, which one host can fill with addresses at will.
    for address, want in [("2001:db8:1:2::1", 201), ("2001:db8:1:2:ffff:ffff:ffff:fffe", 201),
                          ("2001:db8:1:2:abcd::7", 429), ("2001:db8:1:3::1", 201),
                          ("2001:db8:1:1:ffff:ffff:ffff:ffff", 201)]:
        status = relay.request("POST", "/api/session", headers={"X-Forwarded-For": address})[0]
        check(status == want, f"{address} behind the proxy: {want}, got {status}")
    relay.stop()
    # A peer on IPv6 itself, where the host has it: served, and limited like any other.
    try:
        relay = Relay("--host", "::1", "--session-rate", "1")
    except RuntimeError:
        print("   no IPv6 loopback here: direct IPv6 peer not checked")
        return
    statuses = [relay.request("POST", "/api/session", source="::1")[0] for _ in range(2)]
    check(statuses == [201, 429], f"a direct IPv6 peer is served and limited: {statuses}")
    relay.stop()


def case_shutdown_with_slow_client():
    relay = Relay("--stop-timeout", "2", "--min-body-rate", "0")
    code = relay.room()
    s = relay.raw()
    s.sendall(f"POST /api/room/{code}/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: image/png\r\n"
              "Content-Length: 1000\r\n\r\n".encode())
    stream = relay.raw()
    stream.sendall(f"GET /api/room/{code}/events HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    read_status(stream)
    stopping = threading.Event()

    def trickle():
        while not stopping.is_set():
            try:
                s.sendall(b"\0")
            except OSError:
                return
            time.sleep(1)

    threading.Thread(target=trickle, daemon=True).start()
    time.sleep(1)
    start = time.monotonic()
    status = relay.stop()
    seconds = time.monotonic() - start
    stopping.set()
    print(f"   SIGTERM with a slow upload: exit {status} after {seconds:.2f} s")
    check(status == 0 and seconds < 4, f"SIGTERM with a slow upload: status {status} after {seconds:.1f}s")
    s.close()
    stream.close()


def case_crowds_and_bursts():
    """Default limits but for small room and storage shares: many honest desktops, a burst of
    new connections, one client's stream share used up, and one filling its rooms and bytes."""
    relay = Relay("--client-rooms", "4", "--client-stored", "5000000", "--upload-rate", "0")
    desktops = [f"127.0.1.{i}" for i in range(1, 51)]
    codes = [relay.room(source) for source in desktops]
    streams = []
    for source, code in zip(desktops, codes):
        s = relay.raw(source)
        s.sendall(f"GET /api/room/{code}/events HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        check(read_status(s, 2) == 200, "a desktop's stream opens")
        streams.append(s)

    def together(work):
        results = [None] * len(desktops)
        gate = threading.Barrier(len(desktops))

        def one(i):
            gate.wait()
            results[i] = work(i)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(desktops))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    polls = together(lambda i: relay.latency(codes[i], desktops[i]))
    seconds = sorted(t for _, t in polls)
    print(f"   50 desktops (stream + poll): polls p50 {seconds[25] * 1000:.1f} ms, "
          f"max {seconds[-1] * 1000:.1f} ms")
    check(all(st == 200 for st, _ in polls) and seconds[-1] < 1, "every desktop's poll answered")
    burst = together(lambda i: relay.latency(codes[i], f"127.0.2.{i + 1}"))
    slow = sum(1 for _, t in burst if t >= 1)
    print(f"   burst of 50 new connections: {slow} waited 1 s or more")
    check(all(st == 200 for st, _ in burst) and slow == 0, "a burst of connections is served")
    for s in streams:
        s.close()

    # 64 streams (the default share) on one's own room, then one more.
    code = codes[0]
    mine = []
    for _ in range(64):
        s = relay.raw("127.0.3.1")
        s.sendall(f"GET /api/room/{code}/events HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        mine.append((s, read_status(s, 2)))
    check(all(st == 200 for _, st in mine), "64 streams within the default share open")
    extra = relay.raw("127.0.3.1")
    extra.sendall(f"GET /api/room/{code}/events HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    check(read_status(extra, 2) == 429, "the 65th stream of one client is refused")
    extra.close()
    other_client_fine(relay, code, "64 streams on one room")
    for s, _ in mine:
        s.close()

    # One address fills its own rooms and stored bytes; another still gets both.
    greedy, other = "127.0.4.1", "127.0.4.2"
    rooms = [relay.request("POST", "/api/session", source=greedy)[0] for _ in range(5)]
    check(rooms == [201] * 4 + [429], f"rooms past one client's share: {rooms}")
    check(relay.request("POST", "/api/session", source=other)[0] == 201, "another client's room")
    # An image replaces its room's last one, so the share fills across rooms.
    image = b"\x89PNG\r\n\x1a\n" + b"\0" * 1_000_000
    statuses = [relay.request("POST", f"/api/room/{target}/upload", image,
                              {"Content-Type": "image/png"}, source=greedy)[0]
                for target in codes[1:6]]
    print(f"   one client's 1 MB uploads to five rooms against its share: {statuses}")
    check(statuses[0] == 201 and 507 in statuses, f"stored bytes past the share: {statuses}")
    status = relay.request("POST", f"/api/room/{codes[6]}/upload", image,
                           {"Content-Type": "image/png"}, source=other)[0]
    check(status == 201, f"another client's upload: {status}")
    relay.stop()


def case_misses_and_enumeration():
    # Simultaneous misses from one address: each spends before it looks, so no more than the
    # allowance can reach the store however many arrive at once.
    relay = Relay("--miss-rate", "120")
    results = []
    lock = threading.Lock()

    def miss(i):
        try:
            status = relay.request("GET", f"/api/room/{900000 + i:06d}/latest?meta=1")[0]
        except OSError:
            status = 0
        with lock:
            results.append(status)

    threads = [threading.Thread(target=miss, args=(i,)) for i in range(250)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # The allowance refills at 2 a second while a loaded machine runs the burst.
    allowed = 120 + int(2 * (time.monotonic() - began)) + 1
    misses = results.count(404)
    print(f"   250 simultaneous misses from one address: {misses} x 404, "
          f"{results.count(429)} x 429 (allowance 120, {allowed} with the refill)")
    check(misses <= allowed and misses + results.count(429) == 250,
          f"simultaneous misses: {misses}")
    relay.stop()

    # IPv6 misses count against the /64, the /56 and the /48 at once.
    relay = Relay("--trust-proxy", "127.0.0.1/32", "--miss-rate", "3")
    for address in ("2001:db8:1:2::1",) * 3:
        relay.request("GET", "/api/room/000001/latest?meta=1", headers={"X-Forwarded-For": address})
    for address, want, what in [("2001:db8:1:2::99", 429, "same /64"),
                                ("2001:db8:1:3::1", 429, "same /56"),
                                ("2001:db8:1:100::1", 429, "same /48"),
                                ("2001:db8:2::1", 404, "another /48")]:
        status = relay.request("GET", "/api/room/000001/latest?meta=1",
                               headers={"X-Forwarded-For": address})[0]
        print(f"   {what} ({address}) after three misses: {status}")
        check(status == want, f"{what} {address}: want {want}, got {status}")
    relay.stop()

    # The attack of the issue, with every advantage: the attacker knows each live code.
    # 100 rooms hold an image; their receivers read with the key, so each room is locked.
    relay = Relay("--trust-proxy", "127.0.0.1/32", "--session-rate", "0", "--client-rooms", "0",
                  "--join-window", "1")
    rooms = []
    for _ in range(100):
        body = json.loads(relay.request("POST", "/api/session")[2])
        key = body["pairUrl"].split("#s=")[1]
        status = relay.request("POST", f"/api/room/{body['code']}/upload", PNG,
                               {"Content-Type": "image/png", "Authorization": "Bearer " + key})[0]
        check(status == 201, f"the phone's keyed upload: {status}")
        relay.request("GET", f"/api/room/{body['code']}/latest?meta=1",
                      headers={"Authorization": "Bearer " + body["readKey"]})
        rooms.append(body["code"])
    read_one = sum(relay.request("GET", f"/api/room/{code}/latest", source="127.0.5.1")[0] == 200
                   for code in rooms)
    read_48 = sum(relay.request("GET", f"/api/room/{code}/latest",
                                headers={"X-Forwarded-For": f"2001:db8:7:{i:x}::1"})[0] == 200
                  for i, code in enumerate(rooms))
    print(f"   strangers' images read by their known codes: {read_one} from one address, "
          f"{read_48} from one /48 (goal: never)")
    check(read_one == 0 and read_48 == 0, f"images read: {read_one}, {read_48}")
    time.sleep(1.1)
    uploaded = sum(relay.request("POST", f"/api/room/{code}/upload", PNG,
                                 {"Content-Type": "image/png"},
                                 source="127.0.5.2")[0] == 201 for code in rooms)
    print(f"   uploads by code alone after the join window: {uploaded} of {len(rooms)} (goal: none)")
    check(uploaded == 0, f"uploads by code alone after the join window: {uploaded}")
    relay.stop()


def case_names_origins_and_controls():
    for args in (["--lan", "--test-control"], ["--host", "0.0.0.0", "--test-control"]):
        try:
            Relay(*args).stop()
            check(False, f"{args} started")
        except RuntimeError:
            pass
    relay = Relay("--test-control", "--trust-proxy", "127.0.0.1/32")
    code = relay.room()
    rows = [
        ("Host names none of the relay's names", "GET", "/healthz", {"Host": "evil.example"}, 421),
        ("Host localhost", "GET", "/healthz", {"Host": "localhost:1"}, 200),
        ("metrics for a forwarded client", "GET", "/metrics", {"X-Forwarded-For": "198.51.100.7"},
         404),
        ("metrics for the host itself", "GET", "/metrics", {}, 200),
        ("test control for a forwarded client", "POST", f"/_test/drop_room?code={code}",
         {"X-Forwarded-For": "198.51.100.7"}, 404),
        ("API upload from a foreign page", "POST", f"/api/room/{code}/upload",
         {"Origin": "https://evil.example", "Content-Type": "image/png"}, 403),
        ("API upload without Origin (curl, Shortcuts)", "POST", f"/api/room/{code}/upload",
         {"Content-Type": "image/png"}, 201),
    ]
    for what, method, path, headers, want in rows:
        body = PNG if method == "POST" else None
        status = relay.request(method, path, body, headers)[0]
        print(f"   {what}: {status}")
        check(status == want, f"{what}: want {want}, got {status}")
    relay.request("POST", "/_test/fault?endpoint=meta&status=500&body=%3Cscript%3E&count=1")
    status, headers, _ = relay.request("GET", f"/api/room/{code}/latest?meta=1")
    check(status == 500 and "sandbox" in headers.get("Content-Security-Policy", "") and
          headers.get("X-Content-Type-Options") == "nosniff", f"a fault body's headers: {headers}")
    relay.stop()


for case in [case_chunked_and_compressed_bodies, case_slow_heads_and_bodies,
             case_connection_and_stream_floods, case_content_and_origin, case_oversize_form_posts,
             case_body_budget, case_proxy_trust, case_misses_and_enumeration, case_names_origins_and_controls,
             case_crowds_and_bursts,
             case_shutdown_with_slow_client]:
    print("==", case.__name__, flush=True)
    try:
        case()
    except Exception as error:  # one broken case must not hide the others
        check(False, f"{case.__name__} raised {error!r}")

print("FAILED" if failures else "all hostile cases passed")
sys.exit(1 if failures else 0)
