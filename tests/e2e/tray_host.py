#!/usr/bin/python3
"""A minimal StatusNotifier host for tests and the demo, on a given session bus.

    tray_host.py serve --items FILE       own org.kde.StatusNotifierWatcher, report a host,
                                          append every registered item ("service path") to FILE;
                                          prints "ready" once the name is owned; ends on SIGTERM
    tray_host.py menu --item "SERVICE PATH"
                                          print the item's menu as JSON lines
    tray_host.py click --item "SERVICE PATH" --label TEXT
                                          trigger the menu entry with that label

Uses $DBUS_SESSION_BUS_ADDRESS. Needs Debian's /usr/bin/python3 (python3-dbus, python3-gi).
"""

import argparse
import json
import signal
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus, items_file):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.items_file = items_file

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Qt passes a bus name (path is the default) or an object path on the caller.
        if service.startswith("/"):
            entry = f"{sender} {service}"
        else:
            entry = f"{service} /StatusNotifierItem"
        self.items.append(entry)
        with open(self.items_file, "a", encoding="utf-8") as out:
            out.write(entry + "\n")
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    # Qt reads the properties through introspection, which dbus-python does not describe.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s",
                         path_keyword="object_path", connection_keyword="connection")
    def Introspect(self, object_path, connection):
        return INTROSPECTION


def serve(args):
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, args.items)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print("ready", flush=True)
    loop.run()
    del name, watcher


def menu_object(item):
    service, path = item.split(" ", 1)
    bus = dbus.SessionBus()
    props = dbus.Interface(bus.get_object(service, path), dbus.PROPERTIES_IFACE)
    menu_path = props.Get(ITEM, "Menu")
    return dbus.Interface(bus.get_object(service, menu_path), MENU)


def entries(item):
    menu = menu_object(item)
    menu.AboutToShow(0)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    for child in layout[2]:
        ident, props = int(child[0]), child[1]
        yield {
            "id": ident,
            "type": str(props.get("type", "standard")),
            "label": str(props.get("label", "")),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
            "shortcut": [[str(k) for k in combo] for combo in props.get("shortcut", [])],
        }


def show_menu(args):
    for entry in entries(args.item):
        print(json.dumps(entry, ensure_ascii=False))


def click(args):
    for entry in entries(args.item):
        if entry["label"] == args.label:
            menu_object(args.item).Event(entry["id"], "clicked", dbus.String("", variant_level=1),
                                         dbus.UInt32(int(time.time())))
            return 0
    print(f"no menu entry labelled {args.label!r}", file=sys.stderr)
    return 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--items", required=True)
    p = sub.add_parser("menu")
    p.add_argument("--item", required=True)
    p = sub.add_parser("click")
    p.add_argument("--item", required=True)
    p.add_argument("--label", required=True)
    args = parser.parse_args()
    if args.command == "serve":
        serve(args)
        return 0
    if args.command == "menu":
        show_menu(args)
        return 0
    return click(args)


if __name__ == "__main__":
    sys.exit(main())
