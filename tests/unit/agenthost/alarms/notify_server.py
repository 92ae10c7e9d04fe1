#!/usr/bin/env python3
"""A notification server for the tests: owns org.freedesktop.Notifications on the given
bus, records every Notify and CloseNotification call as one JSON line, and prints "ready"
once it is on the bus. With --hang it takes calls and never answers them."""
import argparse
import json

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"

ap = argparse.ArgumentParser()
ap.add_argument("--bus", required=True)
ap.add_argument("--record", required=True)
ap.add_argument("--hang", action="store_true")
args = ap.parse_args()

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(args.bus)


def record(rec):
    with open(args.record, "a", encoding="utf-8") as f:
        f.write(json.dumps(rec) + "\n")


class Server(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, expire,
               sender=None, reply=None, error=None):
        if replaces:
            nid = int(replaces)
        else:
            nid = self.next_id
            self.next_id += 1
        rec = {
            "method": "Notify", "app": str(app), "replaces": int(replaces), "summary": str(summary),
            "body": str(body), "urgency": int(hints.get("urgency", 1)),
            "resident": bool(hints.get("resident", False)), "expire": int(expire),
            "uid": int(bus.get_unix_user(sender)), "id": nid,
        }
        record(rec)
        if not args.hang:
            reply(dbus.UInt32(nid))

    @dbus.service.method(IFACE, in_signature="u", out_signature="",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def CloseNotification(self, nid, sender=None, reply=None, error=None):
        record({"method": "CloseNotification", "id": int(nid),
                "uid": int(bus.get_unix_user(sender))})
        if not args.hang:
            self.NotificationClosed(nid, dbus.UInt32(3))  # 3: closed by CloseNotification
            reply()

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["body", "persistence"]


server = Server()
name = dbus.service.BusName(IFACE, bus)
print("ready", flush=True)
GLib.MainLoop().run()
