"""A relayd child of a test: on the port asked for (an ephemeral one by default), its port
read from the line it prints when it listens, and stopped by its own process id."""
import signal
import subprocess


class RelaydProcess:
    def __init__(self, binary, *args, port=0):
        self.proc = subprocess.Popen(
            [binary, "--port", str(port), "--exit-with-stdin", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.line = self.proc.stdout.readline().decode().strip()
        if not self.line.startswith("relayd listening on "):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"relayd did not start: {self.line!r}")
        self.port = int(self.line.rsplit(":", 1)[1])

    def peak_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0

    def stop(self):
        """SIGTERM, then its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=15)
        finally:
            self.proc.stdin.close()
            self.proc.stdout.close()
