#!/usr/bin/env python3
"""Scale figures of relayd, the new one beside the previous one, in one run.

  bench/relayd/relayd_scale.py [--streams 10000] [--fanout 1000] [--relayd build/relayd/relayd]
                               [--no-previous]

For each relay: resident memory with N idle event streams open (over 100 rooms), the p50/p99
of a metadata request and of upload-to-event on another room while they are open, and the
time until one upload reached every one of M streams on a single room. The previous relayd
(cpp-httplib, a thread per connection) is built from commit b29ab0f into a temporary folder.
Prints figures; asserts nothing about them.
"""
import argparse
import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

PREVIOUS_COMMIT = "b29ab0f"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_previous(workdir):
    src = os.path.join(workdir, "src")
    os.makedirs(src)
    archive = subprocess.run(["git", "-C", ROOT, "archive", PREVIOUS_COMMIT], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
    build = os.path.join(workdir, "build")
    subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DFERNPASTE_BUILD_APP=OFF",
                    "-DFERNPASTE_BUILD_BENCH=OFF", "-DBUILD_TESTING=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "relayd", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "relayd", "relayd")


async def start_relay(binary, args):
    proc = await asyncio.create_subprocess_exec(binary, "--port", "0", "--exit-with-stdin", *args,
                                                stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.DEVNULL)
    line = (await proc.stdout.readline()).decode()
    return proc, int(line.strip().rsplit(":", 1)[1])


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


# Each room's read key, as its desktop holds it: a relay with private rooms answers the
# reads of a locked room only with it, and never counts keyed reads against the miss limit.
READ_KEYS = {}


def authorization(path):
    parts = path.split("/")
    key = READ_KEYS.get(parts[3]) if len(parts) > 3 and parts[1:3] == ["api", "room"] else None
    return f"Authorization: Bearer {key}\r\n" if key and not path.endswith("/upload") else ""


async def request(port, method, path, body=b"", ctype="application/octet-stream"):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                 f"{authorization(path)}"
                 f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
    data = await reader.read()
    writer.close()
    return int(data.split(b" ")[1]), data.split(b"\r\n\r\n", 1)[1]


async def new_room(port):
    status, body = await request(port, "POST", "/api/session")
    assert status == 201, status
    reply = json.loads(body)
    if reply.get("readKey"):
        READ_KEYS[reply["code"]] = reply["readKey"]
    return reply["code"]


class Stream:
    """An open event stream; `seen` counts the image events it has read."""

    def __init__(self):
        self.seen = 0
        self.arrived = asyncio.Event()

    async def open(self, port, code, timeout):
        reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port), timeout)
        path = f"/api/room/{code}/events"
        self.writer.write(
            f"GET {path} HTTP/1.1\r\nHost: localhost\r\n{authorization(path)}\r\n".encode())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        if b" 200 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("refused")
        self.task = asyncio.ensure_future(self.read(reader))

    async def read(self, reader):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    return
                n = data.count(b"event: image")
                if n:
                    self.seen += n
                    self.arrived.set()
        except (ConnectionError, asyncio.CancelledError):
            return

    def close(self):
        self.task.cancel()
        self.writer.close()


async def open_streams(port, codes, count, timeout=10):
    streams = []
    batch = 200
    for start in range(0, count, batch):
        group = [Stream() for _ in range(min(batch, count - start))]
        results = await asyncio.gather(
            *[s.open(port, codes[(start + i) % len(codes)], timeout) for i, s in enumerate(group)],
            return_exceptions=True)
        opened = [s for s, r in zip(group, results) if not isinstance(r, Exception)]
        streams += opened
        if len(opened) < len(group):
            break
    return streams


def pct(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] * 1000


async def measure(binary, args, n_streams, n_fanout, samples):
    proc, port = await start_relay(binary, args)
    out = {}
    try:
        base = resident_mib(proc.pid)
        codes = [await new_room(port) for _ in range(100)]
        t0 = time.monotonic()
        idle = await open_streams(port, codes, n_streams)
        out["streams"] = len(idle)
        out["open_s"] = time.monotonic() - t0
        await asyncio.sleep(0.5)
        out["rss"] = resident_mib(proc.pid)
        out["per_stream_kib"] = (out["rss"] - base) * 1024 / max(1, len(idle))

        probe_room = await new_room(port)
        meta = []
        for _ in range(samples):
            t = time.monotonic()
            try:
                await asyncio.wait_for(request(port, "GET", f"/api/room/{probe_room}/latest?meta=1"), 5)
                meta.append(time.monotonic() - t)
            except (asyncio.TimeoutError, OSError):
                meta.append(5.0)
        out["meta"] = meta

        watched = await open_streams(port, [probe_room], 1)
        deliver = []
        for i in range(samples if watched else 0):
            s = watched[0]
            s.arrived.clear()
            t = time.monotonic()
            await request(port, "POST", f"/api/room/{probe_room}/upload", b"\x89PNG\r\n\x1a\n" + bytes([i % 256]),
                          "image/png")
            try:
                await asyncio.wait_for(s.arrived.wait(), 5)
                deliver.append(time.monotonic() - t)
            except asyncio.TimeoutError:
                deliver.append(5.0)
        out["deliver"] = deliver
        for s in idle + watched:
            s.close()
        await asyncio.sleep(0.5)

        fan_room = await new_room(port)
        fans = await open_streams(port, [fan_room], n_fanout)
        out["fanout_streams"] = len(fans)
        t = time.monotonic()
        await request(port, "POST", f"/api/room/{fan_room}/upload", b"\x89PNG\r\n\x1a\n", "image/png")
        try:
            await asyncio.wait_for(asyncio.gather(*[s.arrived.wait() for s in fans]), 10)
            out["fanout_ms"] = (time.monotonic() - t) * 1000
        except asyncio.TimeoutError:
            out["fanout_ms"] = float("nan")
        for s in fans:
            s.close()
    finally:
        proc.stdin.close()
        try:
            await asyncio.wait_for(proc.wait(), 10)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()
    return out


def report(name, r, n_streams, n_fanout):
    print(f"{name}")
    print(f"  idle streams open:            {r['streams']} of {n_streams} in {r['open_s']:.1f} s")
    print(f"  resident memory:              {r['rss']:.1f} MiB ({r['per_stream_kib']:.1f} KiB per stream)")
    print(f"  metadata p50 / p99:           {pct(r['meta'], 0.5):.2f} / {pct(r['meta'], 0.99):.2f} ms")
    print(f"  upload to event p50 / p99:    {pct(r['deliver'], 0.5):.2f} / {pct(r['deliver'], 0.99):.2f} ms")
    print(f"  one upload to {r['fanout_streams']} of {n_fanout} streams: {r['fanout_ms']:.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--streams", type=int, default=10000)
    parser.add_argument("--fanout", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--relayd", default=os.path.join(ROOT, "build", "relayd", "relayd"))
    parser.add_argument("--no-previous", action="store_true")
    a = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 2 * a.streams + 4 * a.fanout + 1000)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    common = ["--session-rate", "0", "--upload-rate", "0", "--miss-rate", "0", "--max-rooms", "100000"]
    new_args = common + ["--client-streams", "0", "--client-connections", "0", "--client-rooms", "0",
                         "--max-streams", str(a.streams + a.fanout + 100),
                         "--max-connections", str(a.streams + a.fanout + 1000)]
    new = asyncio.run(measure(a.relayd, new_args, a.streams, a.fanout, a.samples))
    report(f"relayd (this tree, {a.relayd})", new, a.streams, a.fanout)
    if a.no_previous:
        return
    with tempfile.TemporaryDirectory() as tmp:
        previous = build_previous(tmp)
        # Its workers are its connections, and it takes at most 4096.
        old_args = common + ["--threads", "4096"]
        old = asyncio.run(measure(previous, old_args, a.streams, a.fanout, a.samples))
        report(f"previous relayd ({PREVIOUS_COMMIT}, cpp-httplib, --threads 4096)", old, a.streams,
               a.fanout)
    compare(new, old)


def compare(new, old):
    """Each figure as a ratio in this tree's favour: above 1 means this tree is ahead."""
    def ratio(better, worse):
        return f"{better / worse:.2f}x" if worse > 0 else "n/a"

    def per_stream(r):
        # Per stream reached, since the previous relay may hold fewer of them.
        return r["fanout_ms"] / max(1, r["fanout_streams"])

    print("this tree against the previous relayd (above 1: this tree is ahead)")
    print(f"  streams held:                 {ratio(new['streams'], old['streams'])}")
    print(f"  memory per stream:            {ratio(old['per_stream_kib'], new['per_stream_kib'])}")
    print(f"  metadata p99:                 {ratio(pct(old['meta'], 0.99), pct(new['meta'], 0.99))}")
    print(f"  upload to event p99:          "
          f"{ratio(pct(old['deliver'], 0.99), pct(new['deliver'], 0.99))}")
    print(f"  fan-out time per stream:      {ratio(per_stream(old), per_stream(new))}")


if __name__ == "__main__":
    sys.exit(main())
