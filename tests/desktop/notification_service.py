#!/usr/bin/python3
"""A notification server for tests: owns org.freedesktop.Notifications on a bus and appends
one JSON object per line to a log file for every Notify call it receives.

Usage (Debian's /usr/bin/python3, which has python3-dbus and python3-gi):

    /usr/bin/python3 tests/desktop/notification_service.py --log FILE
        [--address BUS_ADDRESS] [--capabilities body,sound]

Without --address it uses the bus that started it by activation, else the session bus
($DBUS_SESSION_BUS_ADDRESS). It prints "ready" on standard output once it owns the name, and
exits on SIGTERM or when the bus goes away.

Each log line holds: app_name, replaces_id, app_icon, summary, body, actions, hints (name to
value), hint_signatures (name to D-Bus type code; structs in full), expire_timeout, and id (the id returned).
Returned ids count up from 1; a call with a non-zero replaces_id gets that id back.
"""

import argparse
import json
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

SIGNATURES = [
    (dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"),
    (dbus.Int32, "i"), (dbus.UInt32, "u"), (dbus.Int64, "x"), (dbus.UInt64, "t"),
    (dbus.Double, "d"), (dbus.ObjectPath, "o"), (dbus.Signature, "g"), (dbus.String, "s"),
    (dbus.Dictionary, "a{"), (dbus.Array, "a"), (dbus.Struct, "("),
]


def signature_of(value):
    # Received arrays know their element type; structs are spelled out member by member.
    if isinstance(value, dbus.Struct):
        return "(" + "".join(signature_of(v) for v in value) + ")"
    if isinstance(value, dbus.Array) and value.signature:
        return "a" + str(value.signature)
    for kind, code in SIGNATURES:
        if isinstance(value, kind):
            return code
    return "?"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


class Server(dbus.service.Object):
    def __init__(self, bus, log, capabilities):
        super().__init__(bus, PATH)
        self.log = log
        self.capabilities = capabilities
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.capabilities

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fernpaste-test", "fernpaste", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire):
        if replaces_id:
            notification_id = int(replaces_id)
        else:
            notification_id = self.next_id
            self.next_id += 1
        record = {
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "hints": {str(k): plain(v) for k, v in hints.items()},
            "hint_signatures": {str(k): signature_of(v) for k, v in hints.items()},
            "expire_timeout": int(expire),
            "id": notification_id,
        }
        with open(self.log, "a", encoding="utf-8") as out:
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
        return dbus.UInt32(notification_id)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--address")
    parser.add_argument("--capabilities", default="body,sound")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    if args.address:
        bus = dbus.bus.BusConnection(args.address)
    elif os.environ.get("DBUS_STARTER_ADDRESS"):
        bus = dbus.bus.BusConnection(os.environ["DBUS_STARTER_ADDRESS"])
    else:
        bus = dbus.SessionBus()
    bus.set_exit_on_disconnect(False)
    bus.add_signal_receiver(lambda *_: loop.quit(), signal_name="Disconnected",
                            dbus_interface="org.freedesktop.DBus.Local",
                            path="/org/freedesktop/DBus/Local")
    capabilities = [c for c in args.capabilities.split(",") if c]
    server = Server(bus, args.log, capabilities)
    reply = bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("name taken", file=sys.stderr)
        return 1
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    del server
    return 0


if __name__ == "__main__":
    sys.exit(main())
