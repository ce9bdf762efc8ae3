#!/usr/bin/env python3
"""relayd serving HTTPS itself, against a real binary on loopback.

A throwaway CA (root, intermediate, two server certificates) is made with the openssl
command in a temporary folder; clients trust only the root, so the server must send its
chain. Usage: tls_clients.py RELAYD_BINARY
"""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from relayd_process import RelaydProcess

RELAYD = sys.argv[1]
failures = []
# The smallest PNG: the relay checks uploads by their first bytes.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_pki(folder):
    """root -> intermediate -> server A and server B (same name, other keys and serials)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(os.path.join(folder, "ca.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    with open(os.path.join(folder, "leaf.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("req", "-x509", *ec, "-keyout", "root.key", "-out", "root.pem", "-days", "2",
            "-subj", "/CN=throwaway root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-new", *ec, "-keyout", "inter.key", "-out", "inter.csr",
            "-subj", "/CN=throwaway intermediate", cwd=folder)
    openssl("x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key",
            "-set_serial", "1", "-days", "2", "-extfile", "ca.ext", "-out", "inter.pem",
            cwd=folder)
    for name, serial in (("a", "101"), ("b", "202")):
        openssl("req", "-new", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", "/CN=127.0.0.1", cwd=folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "inter.pem", "-CAkey", "inter.key",
                "-set_serial", serial, "-days", "2", "-extfile", "leaf.ext",
                "-out", f"{name}.leaf", cwd=folder)
        with open(os.path.join(folder, f"{name}.pem"), "w") as chain:
            for part in (f"{name}.leaf", "inter.pem"):
                with open(os.path.join(folder, part)) as f:
                    chain.write(f.read())


def client_context(folder):
    context = ssl.create_default_context(cafile=os.path.join(folder, "root.pem"))
    context.set_alpn_protocols(["h2", "http/1.1"])
    return context


class Relay(RelaydProcess):
    def __init__(self, folder, *args):
        self.folder = folder
        self.cert = os.path.join(folder, "live.pem")
        self.key = os.path.join(folder, "live.key")
        super().__init__(RELAYD, "--tls-cert", self.cert, "--tls-key", self.key, *args)
        self.context = client_context(folder)

    def tls(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        return self.context.wrap_socket(raw, server_hostname="127.0.0.1")

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=5,
                                           context=self.context)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def served_serial(self):
        with self.tls() as s:
            der = s.getpeercert(binary_form=True)
        return int(subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"],
                                  input=der, capture_output=True, check=True)
                   .stdout.decode().strip().split("=")[1], 16)

    def metric(self, name):
        _, body = self.request("GET", "/metrics")
        for line in body.decode().splitlines():
            if line.startswith(name + " "):
                return int(line.split()[1])
        return 0

    def hup_and_wait(self, result, before):
        self.proc.send_signal(signal.SIGHUP)
        name = f'relayd_tls_reloads_total{{result="{result}"}}'
        deadline = time.monotonic() + 5
        while self.metric(name) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.metric(name)


def install(folder, cert, key):
    """Puts a certificate and key in place the way a deploy hook does: whole files, renamed."""
    for source, target in ((cert, "live.pem"), (key, "live.key")):
        shutil.copy(os.path.join(folder, source), os.path.join(folder, target + ".new"))
        os.replace(os.path.join(folder, target + ".new"), os.path.join(folder, target))


class EventStream:
    def __init__(self, relay, code):
        self.sock = relay.tls()
        self.sock.sendall(f"GET /api/room/{code}/events HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        self.data = b""
        self.head = self._until(b"\r\n\r\n")

    def _until(self, marker, timeout=5):
        deadline = time.monotonic() + timeout
        while marker not in self.data and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLError, OSError):
                break
            if not chunk:
                break
            self.data += chunk
        found, _, self.data = self.data.partition(marker)
        return found if _ else None

    def next_event(self):
        """The record of the next `event: image`, or None within the timeout."""
        while True:
            text = self._until(b"\n\n")
            if text is None:
                return None
            for line in text.decode(errors="replace").splitlines():
                if line.startswith("data: "):
                    return json.loads(line[6:])


def upload(relay, code, body=PNG):
    return relay.request("POST", f"/api/room/{code}/upload", body=body,
                         headers={"Content-Type": "image/png"})


def case_protocol_over_tls(folder):
    relay = Relay(folder, "--max-upload", str(4 << 20))
    check(relay.line.startswith("relayd listening on https://127.0.0.1:"), relay.line)
    status, body = relay.request("POST", "/api/session")
    session = json.loads(body)
    code = session["code"]
    check(status == 201 and
          session["pairUrl"].startswith(f"https://127.0.0.1:{relay.port}/p/{code}#s="),
          f"session over TLS: {status} {body!r}")
    with relay.tls() as s:
        check(s.selected_alpn_protocol() == "http/1.1",
              f"ALPN picks http/1.1 over h2, got {s.selected_alpn_protocol()}")
        check(s.version() in ("TLSv1.2", "TLSv1.3"), f"protocol {s.version()}")
    stream = EventStream(relay, code)
    check(stream.head is not None and stream.head.startswith(b"HTTP/1.1 200"),
          f"event stream head {stream.head!r}")
    status, _ = upload(relay, code)
    check(status == 201, f"upload over TLS: {status}")
    event = stream.next_event()
    check(event is not None and event.get("size") == len(PNG), f"event over TLS: {event}")
    status, body = relay.request("GET", f"/api/room/{code}/latest")
    latest = json.loads(body)
    check(status == 200 and base64.b64decode(latest["image"]["data"]) == PNG,
          f"/latest over TLS gives the bytes back: {status}")
    # Megabytes each way: many records, and writes that wait for the socket.
    large = PNG + os.urandom(3 << 20)
    status, _ = upload(relay, code, large)
    check(status == 201 and stream.next_event() is not None, f"3 MiB upload over TLS: {status}")
    status, body = relay.request("GET", f"/api/room/{code}/latest")
    check(status == 200 and base64.b64decode(json.loads(body)["image"]["data"]) == large,
          f"3 MiB back from /latest over TLS: {status}, {len(body)} bytes")
    with relay.tls() as s:
        s.sendall(f"POST /api/room/{code}/upload HTTP/1.1\r\nHost: localhost\r\n"
                  f"Content-Type: image/png\r\nContent-Length: {5 << 20}\r\n\r\n".encode())
        s.settimeout(5)
        answer = s.recv(100)
    check(answer.startswith(b"HTTP/1.1 413"), f"body past --max-upload over TLS: {answer!r}")
    stream.sock.close()
    check(relay.stop() == 0, "SIGTERM exits 0")


def case_reload(folder):
    install(folder, "a.pem", "a.key")
    relay = Relay(folder)
    check(relay.served_serial() == 101, "first certificate served")
    _, body = relay.request("POST", "/api/session")
    code = json.loads(body)["code"]
    stream = EventStream(relay, code)

    install(folder, "b.pem", "b.key")
    ok = relay.hup_and_wait("ok", 0)
    check(ok == 1, f"reload counted as ok: {ok}")
    check(relay.served_serial() == 202, "a new connection gets the new certificate")
    status, _ = upload(relay, code)
    event = stream.next_event()
    check(status == 201 and event is not None,
          f"a stream opened before the reload still gets events: {status} {event}")

    # Failing reloads keep the certificate in use: a key of another certificate, no file.
    failed = 0
    for what, prepare in (
            ("key of another certificate", lambda: install(folder, "b.pem", "a.key")),
            ("certificate file gone", lambda: os.remove(relay.cert))):
        prepare()
        now = relay.hup_and_wait("failed", failed)
        check(now == failed + 1, f"{what}: failed reload counted ({now})")
        failed = now
        check(relay.served_serial() == 202, f"{what}: the previous certificate stays")
        status, _ = upload(relay, code)
        check(status == 201 and stream.next_event() is not None,
              f"{what}: uploads and the old stream go on")
    # SIGTERM ends the open TLS stream at once, as over plain HTTP.
    start = time.monotonic()
    status = relay.stop()
    seconds = time.monotonic() - start
    check(status == 0 and seconds < 2, f"SIGTERM with a TLS stream open: {status} in {seconds:.2f}s")
    stream.sock.close()


def case_stalled_handshakes_and_plain_http(folder):
    install(folder, "a.pem", "a.key")
    relay = Relay(folder, "--head-timeout", "1", "--client-connections", "0")
    _, body = relay.request("POST", "/api/session")
    code = json.loads(body)["code"]
    stalled = [socket.create_connection(("127.0.0.1", relay.port)) for _ in range(20)]
    opened = time.monotonic()

    start = time.monotonic()
    status, _ = relay.request("GET", f"/api/room/{code}/latest?meta=1")
    seconds = time.monotonic() - start
    print(f"   20 stalled handshakes: another client's metadata {status} in "
          f"{seconds * 1000:.1f} ms")
    check(status == 200 and seconds < 0.5, f"another client answered promptly ({seconds:.3f}s)")

    plain = socket.create_connection(("127.0.0.1", relay.port), timeout=3)
    start = time.monotonic()
    plain.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
    try:
        answer = plain.recv(100)
    except ConnectionResetError:
        answer = b""
    seconds = time.monotonic() - start
    check(answer == b"" or not answer.startswith(b"HTTP/"),
          f"plain HTTP to the TLS port gets no HTTP answer: {answer!r}")
    check(seconds < 0.5, f"plain HTTP closed at once ({seconds:.3f}s)")
    plain.close()

    cut = 0
    for s in stalled:
        s.settimeout(max(0.1, opened + 3 - time.monotonic()))
        try:
            cut += s.recv(100) == b""
        except ConnectionResetError:
            cut += 1
        except socket.timeout:
            pass
        s.close()
    waited = time.monotonic() - opened
    print(f"   stalled handshakes cut: {cut}/20 after {waited:.2f} s")
    check(cut == 20 and 0.9 < waited < 2.5, f"stalled handshakes cut at the head deadline: "
          f"{cut}/20 after {waited:.2f}s")
    check(relay.metric('relayd_refusals_total{reason="slow_head"}') == 20,
          "stalled handshakes counted as slow heads")
    check(relay.metric('relayd_refusals_total{reason="tls_handshake"}') == 1,
          "plain HTTP counted as a failed handshake")
    check(relay.stop() == 0, "SIGTERM exits 0")


def case_start_errors(folder):
    install(folder, "a.pem", "a.key")
    live, key = os.path.join(folder, "live.pem"), os.path.join(folder, "live.key")
    missing = os.path.join(folder, "missing.pem")
    for args, expect in (
            (["--tls-cert", live], "--tls-cert and --tls-key go together"),
            (["--tls-key", key], "--tls-cert and --tls-key go together"),
            (["--tls-cert", missing, "--tls-key", key], f"cannot read --tls-cert {missing}"),
            (["--tls-cert", live, "--tls-key", folder], f"cannot read --tls-key {folder}"),
            (["--tls-cert", key, "--tls-key", key], "holds no PEM certificate chain"),
            (["--tls-cert", live, "--tls-key", live], "holds no PEM private key"),
            (["--tls-cert", live, "--tls-key", os.path.join(folder, "b.key")],
             "does not match the certificate")):
        proc = subprocess.run([RELAYD, "--port", "0", *args], capture_output=True, timeout=10)
        lines = proc.stderr.decode().splitlines()
        check(proc.returncode == 1 and len(lines) == 1 and lines[0].startswith("relayd: ")
              and expect in lines[0] and proc.stdout == b"",
              f"{args[1::2]}: exit {proc.returncode}, stderr {lines}")


with tempfile.TemporaryDirectory() as pki:
    make_pki(pki)
    install(pki, "a.pem", "a.key")
    for case in [case_protocol_over_tls, case_reload, case_stalled_handshakes_and_plain_http,
                 case_start_errors]:
        print("==", case.__name__, flush=True)
        try:
            case(pki)
        except Exception as error:  # one broken case must not hide the others
            check(False, f"{case.__name__} raised {error!r}")

print("FAILED" if failures else "all TLS cases passed")
sys.exit(1 if failures else 0)
