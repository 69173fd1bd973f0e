"""A stand-in of the desktop's notification service for the window tests: it
owns org.freedesktop.Notifications on the private session bus, appends every
notice it receives to a JSON-lines file, and activates a notice on request
(method Activate of com.talvorin.test.NotificationRecorder), as a click on it
would. Runs with the system's Python, which has the D-Bus and GLib bindings.

usage: notification_recorder.py LOG"""

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
CONTROL = "com.talvorin.test.NotificationRecorder"


class Recorder(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self.log = log
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self.last_id += 1
        with open(self.log, "a", encoding="utf-8") as out:
            out.write(json.dumps({"id": self.last_id, "app": str(app_name), "summary": str(summary),
                                  "body": str(body), "actions": [str(a) for a in actions]},
                                 ensure_ascii=False) + "\n")
        return dbus.UInt32(self.last_id)

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ("notification-recorder", "talvorin", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u")
    def CloseNotification(self, notice_id):
        self.NotificationClosed(notice_id, dbus.UInt32(3))

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notice_id, action_key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notice_id, reason):
        pass

    @dbus.service.method(CONTROL, in_signature="u")
    def Activate(self, notice_id):
        self.ActionInvoked(dbus.UInt32(notice_id), "default")
        self.NotificationClosed(dbus.UInt32(notice_id), dbus.UInt32(2))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Recorder(bus, sys.argv[1])
    _name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
