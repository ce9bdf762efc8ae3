#!/usr/bin/python3
"""Starts a desktop entry the way GNOME's session starts autostart entries (GLib's
GDesktopAppInfo: key file unescaping, field codes, shell quoting) and waits for the program.

Usage: /usr/bin/python3 launch_with_glib.py ENTRY_FILE
Exit status: the program's, or 2 when GLib rejects the entry.
"""

import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def main():
    info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
    if info is None:
        return 2
    pids = []
    info.launch_uris_as_manager([], None, GLib.SpawnFlags.DO_NOT_REAP_CHILD, None, None,
                                lambda _info, pid, _data: pids.append(pid), None)
    if len(pids) != 1:
        return 2
    _, status = os.waitpid(pids[0], 0)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
