#!/usr/bin/python3
"""A headless sway session for tests, run as a desktop user runs it: an unprivileged user with
a private XDG_RUNTIME_DIR (mode 0700, owned by that user). As root the user is `nobody`,
entered with setpriv; otherwise the current user.

Used as a module by the end-to-end test, and as a command:
    sway_session.py -- PROGRAM [ARGS...]
copies PROGRAM into the session's directory (the build tree may not be open to that user),
runs it as the session's user inside the session and exits with its status; 77 when sway or
setpriv is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
SWAY_CONFIG = """xwayland disable
output HEADLESS-1 resolution 1280x720
"""


class Unavailable(Exception):
    pass


class UserSession:
    """A private runtime directory and home for an unprivileged user, and the way to run
    programs as that user; the compositor is the subclass's."""

    def __init__(self, tools):
        for tool in tools + (("setpriv",) if os.geteuid() == 0 else ()):
            if not shutil.which(tool):
                raise Unavailable(f"{tool} is not installed")
        self.dir = tempfile.mkdtemp(prefix="fernpaste-session-")
        os.chmod(self.dir, 0o755)
        self.runtime = os.path.join(self.dir, "runtime")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(self.home, mode=0o700)
        self.children = []
        if os.geteuid() == 0:
            import pwd
            user = pwd.getpwnam("nobody")
            self.uid, self.gid = user.pw_uid, user.pw_gid
            for path in (self.runtime, self.home):
                os.chown(path, self.uid, self.gid)
            self.prefix = ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}",
                           "--clear-groups", "--"]
        else:
            self.uid, self.gid = os.getuid(), os.getgid()
            self.prefix = []
        self.env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "LANG": "C.UTF-8",
        }

    def start(self, name, argv, env=None, **kwargs):
        """Starts a child as the session's user, its output in NAME.log unless redirected."""
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        kwargs.setdefault("stdout", log)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(self.argv(argv), env=env or self.env, stderr=log, **kwargs)
        self.children.append(process)
        return process

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name + ".log"), errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def sway_log(self):
        return self.log("sway")[-3000:]

    def own_copy(self, program):
        """A copy of program that the session's user may run."""
        target = os.path.join(self.dir, os.path.basename(program))
        shutil.copy2(program, target)
        os.chmod(target, 0o755)
        return target

    def argv(self, argv):
        return self.prefix + list(argv)

    def popen(self, argv, env=None, **kwargs):
        return subprocess.Popen(self.argv(argv), env=env or self.env, **kwargs)

    def wait_for_socket(self, compositor, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and compositor.poll() is None:
            for name in sorted(os.listdir(self.runtime)):
                if name.startswith("wayland-") and not name.endswith(".lock"):
                    return name
            time.sleep(0.05)
        return None

    def close(self):
        for process in reversed(self.children):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class SwaySession(UserSession):
    def __init__(self):
        super().__init__(("sway",))
        config = os.path.join(self.dir, "sway.config")
        with open(config, "w") as out:
            out.write(SWAY_CONFIG)
        sway_env = dict(self.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                        WLR_RENDERER="pixman")
        self.sway = self.start("sway", ["sway", "--config", config], env=sway_env)
        display = self.wait_for_socket(self.sway)
        if not display:
            log = self.sway_log()
            self.close()
            raise RuntimeError("sway did not start:\n" + log)
        self.env["WAYLAND_DISPLAY"] = display


def main():
    if len(sys.argv) < 3 or sys.argv[1] != "--":
        print(__doc__)
        return 2
    try:
        session = SwaySession()
    except Unavailable as reason:
        print(f"skipped: {reason}")
        return SKIP
    try:
        program = session.own_copy(sys.argv[2])
        child = session.popen([program] + sys.argv[3:])
        try:
            status = child.wait(240)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            status = 1
        if status != 0:
            print("--- sway log\n" + session.sway_log())
        return status
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
