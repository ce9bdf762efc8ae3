"""An X11 desktop of the test's own: Xvfb, openbox, a private session bus with the test's
notification service and tray host, and relayd on the program's loopback origin."""

import json
import os
import shutil
import subprocess
import urllib.parse

from e2e_support import (NOTIFICATION_SERVICE, PYTHON, TRAY_HOST, Failure, check, dump_logs,
                         read_line, read_notifications, wait_for)


class Session:
    """Children of this run; each is waited on, none is left behind."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.children = []
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM",
                     "SESSION_MANAGER"):
            self.env.pop(name, None)
        runtime = os.path.join(workdir, "runtime")
        os.makedirs(runtime, mode=0o700)
        home = os.path.join(workdir, "home")
        os.makedirs(home)
        self.env.update(HOME=home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), QT_QPA_PLATFORM="xcb",
                        LANG="C.UTF-8")

    def start(self, name, argv, **kwargs):
        log = open(os.path.join(self.workdir, name + ".log"), "wb")
        kwargs.setdefault("stdout", log)
        process = subprocess.Popen(argv, env=self.env, stderr=log, stdin=subprocess.DEVNULL,
                                   **kwargs)
        self.children.append((name, process))
        return process

    def stop(self, process, timeout=10):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def close(self):
        for _, process in reversed(self.children):
            self.stop(process, 5)

    def run(self, argv, timeout=10, **kwargs):
        return subprocess.run(argv, env=self.env, timeout=timeout, capture_output=True, **kwargs)

    def read_line(self, process, what, timeout=15):
        return read_line(process, what, timeout)


class Desktop:
    def __init__(self, session, args):
        self.s = session
        self.args = args
        self.out = args.out

    def start_display(self):
        read_end, write_end = os.pipe()
        self.s.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        check(display.isdigit(), "Xvfb gave no display number")
        self.s.env["DISPLAY"] = ":" + display

        bus = self.s.start("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                    "--address=unix:path=" + os.path.join(self.s.workdir, "bus")],
                           stdout=subprocess.PIPE)
        self.s.env["DBUS_SESSION_BUS_ADDRESS"] = self.s.read_line(bus, "dbus-daemon")
        self.s.start("openbox", ["openbox", "--sm-disable"])

        notes = self.s.start("notifications", [PYTHON, NOTIFICATION_SERVICE, "--log",
                                               self.path("notifications.jsonl")],
                             stdout=subprocess.PIPE)
        check(self.s.read_line(notes, "notification service") == "ready", "notifier not ready")

    def path(self, name):
        return os.path.join(self.s.workdir, name)

    def start_tray_host(self):
        host = self.s.start("trayhost", [PYTHON, TRAY_HOST, "serve", "--items",
                                         self.path("items")], stdout=subprocess.PIPE)
        check(self.s.read_line(host, "tray host") == "ready", "tray host not ready")
        return host

    def start_relayd(self, origin, extra=()):
        parsed = urllib.parse.urlsplit(origin)
        relayd = self.s.start("relayd", [self.args.relayd, "--host", parsed.hostname, "--port",
                                         str(parsed.port or 80), "--archive-delay", "2",
                                         "--test-control", *extra], stdout=subprocess.PIPE)
        line = self.s.read_line(relayd, "relayd")
        check(line.startswith("relayd listening on"), f"relayd says {line!r}")
        return relayd

    # --- the program and what it shows ---

    def tray_item(self):
        def registered():
            with open(self.path("items"), encoding="utf-8") as items:
                lines = [line.strip() for line in items if line.strip()]
            return lines[-1] if lines else None
        return wait_for(registered, 20, "the tray item to register")

    def menu(self, item):
        result = self.s.run([PYTHON, TRAY_HOST, "menu", "--item", item])
        check(result.returncode == 0, "menu read failed: " + result.stderr.decode())
        return [json.loads(line) for line in result.stdout.decode().splitlines()]

    def click(self, item, label):
        result = self.s.run([PYTHON, TRAY_HOST, "click", "--item", item, "--label", label])
        check(result.returncode == 0, f"could not click {label}: " + result.stderr.decode())

    def rows(self, item):
        entries = self.menu(item)
        return entries[0]["label"], entries[1]["label"]

    def clipboard(self, target):
        result = self.s.run(["xclip", "-selection", "clipboard", "-t", target, "-o"])
        return result.stdout if result.returncode == 0 else None

    def visible_windows(self, name=None):
        argv = ["xdotool", "search", "--onlyvisible"]
        argv += ["--name", name] if name else ["--class", "fernpaste"]
        return set(self.s.run(argv).stdout.split())

    def screenshot(self, name):
        target = os.path.join(self.out, name)
        self.s.run(["import", "-window", "root", target], timeout=20)
        check(os.path.getsize(target) > 0, f"empty screenshot {name}")
        print("screenshot:", target)

    def notifications(self):
        return read_notifications(self.path("notifications.jsonl"))


def run_on_a_private_desktop(args, workdir, steps, failure_screenshot, diagnose=None,
                             relayd_args=()):
    """Starts the display and relayd (with `relayd_args` added), runs steps(desktop), and on a
    failure leaves a screenshot and the children's logs; every child is stopped and workdir
    removed. Returns the script's exit status."""
    session = Session(workdir)
    desktop = Desktop(session, args)
    try:
        desktop.start_display()
        desktop.start_relayd(args.origin, relayd_args)
        steps(desktop)
    except Failure as failure:
        print("FAILED:", failure)
        try:
            desktop.screenshot(failure_screenshot)
            if diagnose:
                diagnose(desktop)
        except Exception:
            pass
        dump_logs(workdir)
        return 1
    finally:
        session.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0
