#!/usr/bin/env python3
"""What one paired desktop costs relayd and Redis, in its two rhythms, and how fast the
parts go when pushed; two relayd on a three-shard Redis Cluster beside one relayd on one
Redis, in one run.

  bench/relayd/capacity.py [--desktops 1000] [--seconds 30] [--relayd build/relayd/relayd]

Each desktop is a room with a small image. "stream up": an open event stream and a metadata
poll every 10 s; "stream down": a poll every 2 s. For each rhythm it measures, per request,
Redis commands, bytes between relayd and Redis, HTTP bytes and CPU of relayd and Redis, and
the resident memory of a held stream; then the polls relayd and Redis serve per CPU second
with the polls sent back to back. Prints figures and the per-desktop cost per minute; asserts
nothing about them. The servers are started here, on loopback, and stopped by their pids.
"""
import argparse
import asyncio
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICK = os.sysconf("SC_CLK_TCK")
IMAGE = b"\x89PNG\r\n\x1a\n" + bytes(random.Random(1).getrandbits(8) for _ in range(20000))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port(taken):
    while True:
        port = random.randint(20000, 50000)
        if port in taken:
            continue
        ok = True
        for p in (port, port + 10000):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", p))
                except OSError:
                    ok = False
        if ok:
            taken.add(port)
            return port


def cli(port, *args):
    return subprocess.run(["redis-cli", "-p", str(port), *args], capture_output=True,
                          text=True).stdout


def info(port):
    out = {}
    for line in cli(port, "INFO", "all").splitlines():
        if ":" in line and not line.startswith("#"):
            key, value = line.split(":", 1)
            out[key] = value.strip()
    return out


class Redis:
    """One redis-server, or a cluster of three primaries with one replica each."""

    def __init__(self, cluster):
        self.dir = tempfile.mkdtemp(prefix="fp-capacity-")
        self.procs = []
        self.ports = []
        taken = set()
        for _ in range(6 if cluster else 1):
            port = free_port(taken)
            args = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                    "--appendonly", "no", "--dir", self.dir, "--loglevel", "warning"]
            if cluster:
                args += ["--cluster-enabled", "yes", "--cluster-node-timeout", "1000",
                         "--cluster-config-file", f"{self.dir}/nodes-{port}.conf"]
            self.procs.append(subprocess.Popen(args, stdout=subprocess.DEVNULL))
            self.ports.append(port)
        for port in self.ports:
            while not cli(port, "PING").startswith("PONG"):
                time.sleep(0.05)
        if cluster:
            subprocess.run(["redis-cli", "--cluster", "create",
                            *[f"127.0.0.1:{p}" for p in self.ports],
                            "--cluster-replicas", "1", "--cluster-yes"],
                           check=True, stdout=subprocess.DEVNULL)
            while not all("cluster_state:ok" in cli(p, "CLUSTER", "INFO") for p in self.ports):
                time.sleep(0.1)
        self.url = f"redis://127.0.0.1:{self.ports[0]}"

    def primaries(self):
        return [p for p in self.ports if "role:master" in cli(p, "INFO", "replication")]

    def figures(self):
        """Commands, bytes to and from clients, CPU seconds: primaries, and all nodes."""
        out = {"commands": 0, "bytes": 0, "cpu": 0.0, "cpu_all": 0.0, "memory": 0}
        primaries = self.primaries()
        for port in self.ports:
            i = info(port)
            cpu = float(i["used_cpu_user"]) + float(i["used_cpu_sys"])
            out["cpu_all"] += cpu
            if port in primaries:
                out["commands"] += int(i["total_commands_processed"])
                out["bytes"] += (int(i["total_net_input_bytes"]) + int(i["total_net_output_bytes"])
                                 - int(i.get("total_net_repl_output_bytes", 0))
                                 - int(i.get("total_net_repl_input_bytes", 0)))
                out["cpu"] += cpu
                out["memory"] += int(i["used_memory"])
        return out

    def close(self):
        for proc in self.procs:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Relayd:
    def __init__(self, binary, url):
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--exit-with-stdin", "--redis", url, "--session-rate", "0",
             "--upload-rate", "0", "--miss-rate", "0", "--client-rooms", "0", "--client-streams",
             "0", "--client-connections", "0", "--max-streams", "100000", "--max-connections",
             "100000", "--idle-timeout", "3600"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.strip().rsplit(":", 1)[1])

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


class Http:
    """A kept-alive HTTP/1.1 connection that counts the bytes it moves."""

    def __init__(self, totals):
        self.totals = totals

    async def open(self, port):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        return self

    async def ask(self, method, path, body=b"", headers=""):
        request = (f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n{headers}"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        self.writer.write(request)
        head = await self.reader.readuntil(b"\r\n\r\n")
        length = 0
        etag = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
            elif name.lower() == b"etag":
                etag = value.strip().decode()
        data = await self.reader.readexactly(length) if length else b""
        self.totals["http"] += len(request) + len(head) + len(data)
        self.totals["requests"] += 1
        return int(head.split(b" ")[1]), data, etag

    def close(self):
        self.writer.close()


class Desktop:
    """A paired desktop: it reads its room with the room's read key, as the program does."""

    def __init__(self, port, code, read_key, totals):
        self.port, self.code, self.totals = port, code, totals
        self.key = f"Authorization: Bearer {read_key}\r\n" if read_key else ""
        self.etag = None
        self.stream = None

    async def poll(self, http):
        headers = self.key + (f"If-None-Match: {self.etag}\r\n" if self.etag else "")
        status, _, etag = await http.ask("GET", f"/api/room/{self.code}/latest?meta=1",
                                         headers=headers)
        assert status in (200, 304), status
        self.etag = etag or self.etag

    async def open_stream(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        writer.write(f"GET /api/room/{self.code}/events HTTP/1.1\r\nHost: localhost\r\n"
                     f"{self.key}\r\n".encode())
        await reader.readuntil(b"\r\n\r\n")
        self.stream = (reader, writer, asyncio.ensure_future(self.drain(reader)))

    async def drain(self, reader):
        while True:
            data = await reader.read(4096)
            if not data:
                return
            self.totals["http"] += len(data)

    def close_stream(self):
        if self.stream:
            self.stream[2].cancel()
            self.stream[1].close()
            self.stream = None


async def rhythm(desktops, interval, seconds, totals):
    """Every desktop polls every `interval` seconds, starting at a random offset."""
    by_port = {}
    for d in desktops:
        by_port.setdefault(d.port, []).append(d)
    conns = {port: [await Http(totals).open(port) for _ in range(8)] for port in by_port}
    end = time.monotonic() + seconds
    # The window is what is counted: polls due after it are not sent.

    async def one(d, http_pool):
        due = time.monotonic() + random.random() * interval
        while due < end:
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            http = http_pool.pop() if http_pool else await Http(totals).open(d.port)
            await d.poll(http)
            http_pool.append(http)
            due += interval

    await asyncio.gather(*[one(d, conns[d.port]) for d in desktops])
    for pool in conns.values():
        for http in pool:
            http.close()


async def saturate(desktops, seconds, totals, connections=32):
    """Polls back to back on `connections` connections per relayd."""
    end = time.monotonic() + seconds
    by_port = {}
    for d in desktops:
        by_port.setdefault(d.port, []).append(d)

    async def worker(port, mine):
        http = await Http(totals).open(port)
        i = 0
        while time.monotonic() < end:
            await mine[i % len(mine)].poll(http)
            i += 1
        http.close()

    await asyncio.gather(*[worker(port, mine) for port, mine in by_port.items()
                           for _ in range(connections)])


def snapshot(redis, relays):
    return {"redis": redis.figures(), "relayd_cpu": sum(cpu_seconds(r.proc.pid) for r in relays),
            "relayd_kib": sum(resident_kib(r.proc.pid) for r in relays)}


def delta(before, after, totals_before, totals_after):
    return {
        "requests": totals_after["requests"] - totals_before["requests"],
        "http": totals_after["http"] - totals_before["http"],
        "commands": after["redis"]["commands"] - before["redis"]["commands"],
        "redis_bytes": after["redis"]["bytes"] - before["redis"]["bytes"],
        "redis_cpu": after["redis"]["cpu"] - before["redis"]["cpu"],
        "redis_cpu_all": after["redis"]["cpu_all"] - before["redis"]["cpu_all"],
        "relayd_cpu": after["relayd_cpu"] - before["relayd_cpu"],
    }


def idle_removed(d, idle, seconds):
    for key in ("commands", "redis_bytes", "redis_cpu", "redis_cpu_all", "relayd_cpu"):
        d[key] = max(0.0, d[key] - idle[key] * seconds / idle["seconds"])
    return d


async def measure(binary, cluster, n, seconds):
    redis = Redis(cluster)
    relays = [Relayd(binary, redis.url) for _ in range(2 if cluster else 1)]
    totals = {"http": 0, "requests": 0}
    desktops = []
    empty = redis.figures()["memory"]
    try:
        for i in range(n):
            relay = relays[i % len(relays)]
            http = await Http(totals).open(relay.port)
            status, body, _ = await http.ask("POST", "/api/session")
            assert status == 201, status
            reply = json.loads(body)
            code = reply["code"]
            status, _, _ = await http.ask("POST", f"/api/room/{code}/upload", IMAGE,
                                          "Content-Type: image/png\r\n")
            assert status == 201, status
            http.close()
            # The desktop polls and streams through the other relayd, as a balancer may send it.
            desktops.append(Desktop(relays[(i + 1) % len(relays)].port, code,
                                    reply.get("readKey"), totals))
        result = {"rooms_memory_per_desktop": (redis.figures()["memory"] - empty) / n}
        # Each relayd reads every room's image once into its cache, as a desktop's first poll
        # would; from then on a poll moves no image bytes.
        await rhythm(desktops, 0.5, 1, totals)
        # What the servers spend doing nothing (timers, the cluster bus), taken off below.
        t0, s0 = dict(totals), snapshot(redis, relays)
        await asyncio.sleep(3)
        idle = delta(s0, snapshot(redis, relays), t0, totals)
        idle["seconds"] = 3

        before = snapshot(redis, relays)
        for d in desktops:
            await d.open_stream()
        await asyncio.sleep(1)
        held = snapshot(redis, relays)
        result["stream_kib"] = (held["relayd_kib"] - before["relayd_kib"]) / n
        result["stream_redis_bytes"] = (held["redis"]["memory"] - before["redis"]["memory"]) / n

        for name, interval, streams in (("stream up", 10, True), ("stream down", 2, False)):
            if not streams:
                for d in desktops:
                    d.close_stream()
                await asyncio.sleep(1)
            t0, s0 = dict(totals), snapshot(redis, relays)
            await rhythm(desktops, interval, seconds, totals)
            result[name] = idle_removed(delta(s0, snapshot(redis, relays), t0, totals), idle,
                                        seconds)
            result[name]["seconds"] = seconds

        t0, s0 = dict(totals), snapshot(redis, relays)
        start = time.monotonic()
        await saturate(desktops, min(seconds, 5), totals)
        elapsed = time.monotonic() - start
        result["saturated"] = idle_removed(delta(s0, snapshot(redis, relays), t0, totals), idle,
                                           elapsed)
        result["saturated"]["seconds"] = elapsed
        return result
    finally:
        for d in desktops:
            d.close_stream()
        for relay in relays:
            relay.close()
        redis.close()


def per_minute(r, name, n):
    d = r[name]
    minutes = d["seconds"] / 60
    return {
        "requests": d["requests"] / n / minutes,
        "commands": d["commands"] / n / minutes,
        "redis_bytes": d["redis_bytes"] / n / minutes,
        "http": d["http"] / n / minutes,
        "relayd_cpu_ms": 1000 * d["relayd_cpu"] / n / minutes,
        "redis_cpu_ms": 1000 * d["redis_cpu"] / n / minutes,
    }


def report(results, n):
    names = list(results)
    print(f"\n{n} paired desktops, each a room with a 20 KB image; per desktop per minute:")
    print(f"{'':34}" + "".join(f"{name:>28}" for name in names))
    rows = [("requests", "{:.1f}"), ("commands", "{:.1f}"), ("redis_bytes", "{:.0f}"),
            ("http", "{:.0f}"), ("relayd_cpu_ms", "{:.2f}"), ("redis_cpu_ms", "{:.2f}")]
    labels = {"requests": "HTTP requests", "commands": "Redis commands",
              "redis_bytes": "bytes relayd<->Redis", "http": "HTTP bytes (both ways)",
              "relayd_cpu_ms": "relayd CPU ms", "redis_cpu_ms": "Redis CPU ms (primaries)"}
    for rhythm_name in ("stream up", "stream down"):
        print(f"  {rhythm_name} (poll every {10 if rhythm_name == 'stream up' else 2} s)")
        for key, fmt in rows:
            cells = "".join(f"{fmt.format(per_minute(results[name], rhythm_name, n)[key]):>28}"
                            for name in names)
            print(f"    {labels[key]:30}{cells}")
    print("  held")
    for key, label, scale in (("stream_kib", "relayd KiB per open stream", 1),
                              ("stream_redis_bytes", "Redis bytes per open stream", 1),
                              ("rooms_memory_per_desktop", "Redis bytes per room (20 KB image)",
                               1)):
        print(f"    {label:30}" + "".join(f"{results[name][key] * scale:>28.1f}" for name in names))
    print("  polls back to back (32 connections per relayd)")
    for key, label in (("rate", "polls/s"), ("relayd", "polls per relayd CPU s"),
                       ("redis", "commands per Redis CPU s"), ("cmds", "Redis commands per poll")):
        cells = ""
        for name in names:
            s = results[name]["saturated"]
            value = {"rate": s["requests"] / s["seconds"],
                     "relayd": s["requests"] / max(s["relayd_cpu"], 1e-9),
                     "redis": s["commands"] / max(s["redis_cpu"], 1e-9),
                     "cmds": s["commands"] / max(s["requests"], 1)}[key]
            cells += f"{value:>28.1f}"
        print(f"    {label:30}{cells}")
    if len(names) == 2:
        a, b = (results[name]["saturated"] for name in names)
        print(f"  ratio, polls/s {names[1]} over {names[0]}: "
              f"{(b['requests'] / b['seconds']) / (a['requests'] / a['seconds']):.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--desktops", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--relayd", default=os.path.join(ROOT, "build", "relayd", "relayd"))
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * args.desktops + 1024)),
                                                hard))
    results = {}
    for name, cluster in (("1 relayd, 1 Redis", False), ("2 relayd, 3-shard cluster", True)):
        print(f"== {name}", flush=True)
        results[name] = asyncio.run(measure(args.relayd, cluster, args.desktops, args.seconds))
    report(results, args.desktops)
    return 0


if __name__ == "__main__":
    sys.exit(main())
