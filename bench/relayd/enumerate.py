#!/usr/bin/env python3
"""The hostile table, measured again as an attacker would: relayd on loopback with its default
limits, rooms whose desktops read with their read key (so each room is locked) and hold an
image, and every probe of the table against them. Prints one row per probe, its figure and
its goal, as a Markdown table; asserts nothing.

  bench/relayd/enumerate.py [--relayd build/relayd/relayd] [--rooms 1000] [--seconds 20]
                            [--redis redis://127.0.0.1:PORT]

--seconds is the time the eight guessing clients share. With --redis the guessing rows run
against a relayd keeping its rooms and limits on that (empty, expendable) Redis. Each relayd is started here (its
port an ephemeral one) and stopped by its own pid.
"""
import argparse
import http.client
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "relayd"))
from relayd_process import RelaydProcess  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n" + bytes(random.Random(7).getrandbits(8) for _ in range(4000))
rows = []


def row(probe, figure, goal):
    rows.append((probe, figure, goal))
    print(f"   {probe}: {figure} (goal: {goal})", flush=True)


class Relay(RelaydProcess):
    def __init__(self, binary, *args):
        super().__init__(binary, *args)

    def connect(self, source="127.0.0.1", timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=(source, 0))

    def request(self, method, path, body=None, headers=None, source="127.0.0.1", conn=None):
        own = conn is None
        conn = conn or self.connect(source)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            if own:
                conn.close()

    def metric(self, name):
        for line in self.request("GET", "/metrics")[2].decode().splitlines():
            if line.startswith(name + " ") or line.startswith(name + "{"):
                return line.rsplit(" ", 1)[1]
        return "0"


def keyed_rooms(relay, count):
    """Rooms as desktops and phones use them: the phone uploads with its key, the desktop
    polls with its read key, which locks the room. Their codes and read keys."""
    conn = relay.connect()
    rooms = []
    for _ in range(count):
        body = json.loads(relay.request("POST", "/api/session", conn=conn)[2])
        code, read_key = body["code"], body["readKey"]
        upload_key = body["pairUrl"].split("#s=")[1]
        relay.request("POST", f"/api/room/{code}/upload", PNG,
                      {"Content-Type": "image/png", "Authorization": "Bearer " + upload_key},
                      conn=conn)
        relay.request("GET", f"/api/room/{code}/latest?meta=1",
                      headers={"Authorization": "Bearer " + read_key}, conn=conn)
        rooms.append((code, read_key))
    conn.close()
    return rooms


def guess(relay, codes, seconds, workers=4, source="127.0.0.1", forwarded=None):
    """Reads /latest without a key for each code in turn, from `workers` connections, until
    the codes or the time run out. Counts by status; `named` counts guesses of a live room."""
    counts = {}
    lock = threading.Lock()
    queue = iter(codes)
    deadline = time.monotonic() + seconds

    def work():
        conn = relay.connect(source)
        while time.monotonic() < deadline:
            with lock:
                item = next(queue, None)
            if item is None:
                break
            code, xff = item if isinstance(item, tuple) else (item, forwarded)
            try:
                status = relay.request("GET", f"/api/room/{code}/latest",
                                       headers={"X-Forwarded-For": xff} if xff else {},
                                       conn=conn)[0]
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = relay.connect(source)
                status = 0
            with lock:
                counts[status] = counts.get(status, 0) + 1
        conn.close()

    threads = [threading.Thread(target=work) for _ in range(workers)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts, time.monotonic() - began


def guesses(live, rng, count):
    """Random six-digit codes, every fourth one a live room's: an attacker with luck."""
    return [live[rng.randrange(len(live))] if i % 4 == 0 else f"{rng.randrange(1000000):06d}"
            for i in range(count)]


def probe_guessing(binary, rooms, seconds, redis):
    relay = Relay(binary, "--session-rate", "0", "--client-rooms", "0", "--max-rooms",
                  str(max(1000, rooms)), "--trust-proxy", "127.0.0.1/32",
                  *(["--redis", redis] if redis else []))
    rng = random.Random(1)
    started = time.monotonic()
    live = [code for code, _ in keyed_rooms(relay, rooms)]
    print(f"   {rooms} locked rooms with an image made in {time.monotonic() - started:.1f} s",
          flush=True)
    read = misses = refused = named = 0
    spent = 0.0
    for i in range(8):
        codes = guesses(live, rng, 1_000_000)
        counts, took = guess(relay, codes, seconds / 8, source=f"127.0.6.{i + 1}")
        spent += took
        read += counts.get(200, 0)
        misses += counts.get(404, 0)
        refused += counts.get(429, 0) + counts.get(503, 0)
        named += sum(counts.values()) // 4
    row(f"eight IPv4 clients, one after another, guessing codes against {rooms} locked rooms "
        f"({seconds:g} s in all, every fourth guess a live code{', Redis' if redis else ''})",
        f"{read} stranger images read; {misses / spent:.1f} misses/s answered 404, "
        f"{refused} refused (429/503), about {named} guesses named a live room", "0 images read")

    # One client, 250 misses at once.
    results = []
    lock = threading.Lock()
    gate = threading.Barrier(250)

    def miss(i):
        gate.wait()
        try:
            status = relay.request("GET", f"/api/room/{rng.randrange(1000000):06d}/latest?meta=1",
                                   source="127.0.7.1")[0]
        except OSError:
            status = 0
        with lock:
            results.append(status)

    threads = [threading.Thread(target=miss, args=(i,)) for i in range(250)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    row("one IPv4 client's 250 simultaneous misses",
        f"{results.count(404)} x 404, {results.count(429)} x 429, "
        f"{len(results) - results.count(404) - results.count(429)} other", "404s at most 120")

    # IPv6 through a trusted proxy: 2,400 guesses spread over one /64, one /56, one /48.
    for prefix, spread in (("/64", lambda i: f"2001:db8:a:1:{i:x}::1"),
                           ("/56", lambda i: f"2001:db8:b:{i % 256:x}::1"),
                           ("/48", lambda i: f"2001:db8:c:{i:x}::1")):
        codes = [(code, spread(i)) for i, code in enumerate(guesses(live, rng, 2400))]
        counts, took = guess(relay, codes, 30)
        row(f"one IPv6 {prefix} through a trusted proxy, 2,400 guesses from as many addresses",
            f"{counts.get(200, 0)} images read; {counts.get(404, 0)} x 404, "
            f"{counts.get(429, 0)} x 429 in {took:.2f} s", "0 images read")
    relay.stop()


def probe_after_fetch(binary):
    relay = Relay(binary, "--fetched-grace", "1")
    (code, read_key), = keyed_rooms(relay, 1)
    keyed = {"Authorization": "Bearer " + read_key}
    status, _, body = relay.request("GET", f"/api/room/{code}/latest", headers=keyed)
    whole = status == 200 and len(json.loads(body)["image"]["data"]) > 0
    keyless = relay.request("GET", f"/api/room/{code}/latest")[0]
    wrong = relay.request("GET", f"/api/room/{code}/latest",
                          headers={"Authorization": "Bearer " + "x" * 43})[0]
    row("the image after the keyed desktop fetched it: without a key, with a wrong key",
        f"{keyless}, {wrong} (the desktop's own download: {'whole' if whole else status})",
        "not served")
    time.sleep(1.5)
    status, _, body = relay.request("GET", f"/api/room/{code}/latest", headers=keyed)
    left = len(json.loads(body)["image"]["data"]) if status == 200 else None
    row("its bytes 1.5 s later (--fetched-grace 1)",
        f"{left} bytes of data in the desktop's download, relayd_stored_bytes "
        f"{relay.metric('relayd_stored_bytes')}", "dropped, the record kept")
    relay.stop()


def probe_stranger_stream(binary):
    relay = Relay(binary, "--room-idle", "1", "--keepalive", "0.2")
    conn = relay.connect()
    body = json.loads(relay.request("POST", "/api/session", conn=conn)[2])
    code, read_key = body["code"], body["readKey"]
    stranger = socket.create_connection(("127.0.0.1", relay.port))
    stranger.sendall(f"GET /api/room/{code}/events HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    stranger.settimeout(0.5)
    opened = stranger.recv(4096).startswith(b"HTTP/1.1 200")
    # The desktop polls once with its key: the room locks.
    relay.request("GET", f"/api/room/{code}/latest?meta=1",
                  headers={"Authorization": "Bearer " + read_key})
    ended_at_lock = False
    try:
        while True:
            data = stranger.recv(4096)
            if not data or b"0\r\n\r\n" in data:
                ended_at_lock = True
                break
    except socket.timeout:
        pass
    again = relay.request("GET", f"/api/room/{code}/events")[0]
    time.sleep(2)
    gone = relay.request("GET", f"/api/room/{code}/latest?meta=1",
                         headers={"Authorization": "Bearer " + read_key})[0]
    stranger.close()
    row("a stranger's event stream on a room that then locks (--room-idle 1)",
        f"opened {opened}; ended at the lock {ended_at_lock}; a new one {again}; "
        f"the room 2 s after its desktop left: {gone}", "the room ends (404)")
    relay.stop()


def probe_join_window(binary):
    relay = Relay(binary, "--join-window", "1", "--session-rate", "0")
    codes = [json.loads(relay.request("POST", "/api/session")[2])["code"] for _ in range(50)]
    time.sleep(1.2)
    statuses = [relay.request("POST", f"/api/room/{code}/upload", PNG,
                              {"Content-Type": "image/png"}, source="127.0.8.1")[0]
                for code in codes]
    row("uploads by code alone after the join window (50 rooms, --join-window 1)",
        f"{statuses.count(201)} accepted, {statuses.count(403)} x 403", "0 accepted")
    relay.stop()


def probe_trickled_shares(binary):
    relay = Relay(binary)
    code = json.loads(relay.request("POST", "/api/session")[2])["code"]
    boundary = "trickle"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"code\"\r\n\r\n{code}\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"images\"; "
            f"filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n").encode()
    length = 4 * (8 << 20) + 32768  # four images of the largest size, within the share's cap
    socks = []
    for _ in range(8):
        s = socket.create_connection(("127.0.0.1", relay.port))
        s.sendall(f"POST /share HTTP/1.1\r\nHost: localhost\r\nOrigin: http://127.0.0.1:"
                  f"{relay.port}\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n"
                  f"Content-Length: {length}\r\n\r\n".encode() + head)
        socks.append(s)
    block = b"\0" * (1 << 20)
    refused = 0
    for s in socks:
        # All but the last KiB, then nothing more: the body never ends.
        try:
            s.settimeout(5)
            left = length - len(head) - 1024
            while left > 0:
                left -= s.send(block[:min(left, len(block))])
        except OSError:
            refused += 1
    held = relay.metric("relayd_body_bytes")
    peak = relay.peak_mib()
    statuses = []
    for s in socks:
        s.settimeout(0.2)
        try:
            data = s.recv(100)
            statuses.append(int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1") else 0)
        except (socket.timeout, OSError):
            statuses.append("reading")
        s.close()
    row("8 /share posts from one address, each 32 MiB, all but 1 KiB sent, then silent",
        f"relayd peak RSS {peak:.0f} MiB; answers {statuses}; {int(held) >> 20} MiB charged "
        f"to bodies", "bounded")
    relay.stop()


def probe_controls(binary):
    try:
        Relay(binary, "--lan", "--test-control").stop()
        row("`--lan --test-control`", "started", "refuses to start")
    except RuntimeError:
        out = subprocess.run([binary, "--lan", "--test-control", "--port", "0"],
                             capture_output=True, text=True, timeout=10)
        row("`--lan --test-control`", f"exit {out.returncode}: {out.stderr.strip().splitlines()[0]}",
            "refuses to start")
    relay = Relay(binary, "--trust-proxy", "127.0.0.1/32")
    code = json.loads(relay.request("POST", "/api/session")[2])["code"]
    status = relay.request("POST", f"/api/room/{code}/upload", PNG,
                           {"Content-Type": "image/png", "Origin": "https://evil.example"})[0]
    row("API upload from a foreign web page (Origin: https://evil.example)", str(status), "403")
    row("`Host: evil.example`", str(relay.request("GET", "/healthz",
                                                  headers={"Host": "evil.example"})[0]), "421")
    status = relay.request("GET", "/metrics", headers={"X-Forwarded-For": "198.51.100.7"})[0]
    row("`/metrics` for a client behind the proxy (a non-loopback peer)", str(status),
        "refused (404)")
    relay.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relayd", default=os.path.join(ROOT, "build", "relayd", "relayd"))
    parser.add_argument("--rooms", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--redis", default="")
    args = parser.parse_args()
    started = time.monotonic()
    probe_guessing(args.relayd, args.rooms, args.seconds, args.redis)
    probe_after_fetch(args.relayd)
    probe_stranger_stream(args.relayd)
    probe_join_window(args.relayd)
    probe_trickled_shares(args.relayd)
    probe_controls(args.relayd)
    print(f"\n({time.monotonic() - started:.0f} s)\n")
    print("| Probe | Measured | Goal |\n|---|---|---|")
    for probe, figure, goal in rows:
        print(f"| {probe} | {figure} | {goal} |")


if __name__ == "__main__":
    main()
