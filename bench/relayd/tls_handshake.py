#!/usr/bin/env python3
"""What TLS in relayd costs, against plain HTTP on the same binary, in one run.

  bench/relayd/tls_handshake.py [--relayd build/relayd/relayd] [--samples 300] [--streams 500]
                                [--key ec|rsa]

Two relays, one plain and one with a throwaway certificate (P-256 by default, or RSA 2048).
For each: a new connection per metadata request (connect, handshake, request, answer, close),
alternating between the two, with the p50/p99 of the whole exchange as the client sees it and
the relay's own CPU time per connection; then the resident memory each idle event stream adds.
Prints the figures and the TLS/plain ratios; asserts nothing about them.
"""
import argparse
import http.client
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def make_cert(folder, kind):
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if kind == "ec" else \
        ["-newkey", "rsa:2048"]
    subprocess.run(["openssl", "req", "-x509", *key, "-nodes", "-keyout", "key.pem", "-out",
                    "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")


class Relay:
    def __init__(self, binary, tls=None):
        args = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--exit-with-stdin", "--miss-rate", "0", "--session-rate", "0",
             "--client-streams", "0", "--client-connections", "0", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline().decode().strip().rsplit(":", 1)[1])
        self.context = None
        if tls:
            self.context = ssl.create_default_context(cafile=tls[0])

    def connection(self):
        if self.context:
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10,
                                               context=self.context)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def request(self, method, path):
        conn = self.connection()
        try:
            conn.request(method, path)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def resident_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stream(self, code):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s = self.context.wrap_socket(raw, server_hostname="127.0.0.1") if self.context else raw
        s.sendall(f"GET /api/room/{code}/events HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("stream refused")
            head += chunk
        return s

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=15)
        self.proc.stdout.close()


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relayd", default=os.path.join(ROOT, "build", "relayd", "relayd"))
    parser.add_argument("--samples", type=int, default=300)
    parser.add_argument("--streams", type=int, default=500)
    parser.add_argument("--key", choices=["ec", "rsa"], default="ec")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        relays = {"plain": Relay(args.relayd), "tls": Relay(args.relayd, make_cert(folder, args.key))}
        try:
            codes = {name: relay.request("POST", "/api/session")[1].decode().split('"')[3]
                     for name, relay in relays.items()}
            times = {name: [] for name in relays}
            cpu = {name: 0.0 for name in relays}
            for _ in range(20):  # warm both
                for name, relay in relays.items():
                    relay.request("GET", f"/api/room/{codes[name]}/latest?meta=1")
            for _ in range(args.samples):
                for name, relay in relays.items():
                    before = relay.cpu_seconds()
                    start = time.perf_counter()
                    status, _ = relay.request("GET", f"/api/room/{codes[name]}/latest?meta=1")
                    times[name].append(time.perf_counter() - start)
                    cpu[name] += relay.cpu_seconds() - before
                    assert status == 200, status
            memory = {}
            for name, relay in relays.items():
                before = relay.resident_kib()
                held = [relay.stream(codes[name]) for _ in range(args.streams)]
                time.sleep(0.2)
                memory[name] = (relay.resident_kib() - before) / max(1, len(held))
                for s in held:
                    s.close()
        finally:
            for relay in relays.values():
                relay.stop()

    p50 = {name: statistics.median(values) * 1000 for name, values in times.items()}
    p99 = {name: percentile(values, 0.99) * 1000 for name, values in times.items()}
    per_conn = {name: cpu[name] / args.samples * 1000 for name in relays}
    print(f"new connection + metadata request, {args.samples} each, key {args.key}:")
    for name in relays:
        print(f"  {name:5}  p50 {p50[name]:6.2f} ms  p99 {p99[name]:6.2f} ms  "
              f"relay CPU {per_conn[name]:5.2f} ms/connection  "
              f"idle stream {memory[name]:5.1f} KiB each ({args.streams} streams)")
    print(f"  TLS/plain: p50 x{p50['tls'] / p50['plain']:.2f}, p99 x{p99['tls'] / p99['plain']:.2f}, "
          f"relay CPU x{per_conn['tls'] / max(per_conn['plain'], 1e-9):.2f}, "
          f"idle stream memory x{memory['tls'] / max(memory['plain'], 1e-9):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
