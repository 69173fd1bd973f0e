"""A window that takes files dropped on it, as a file manager would: for each
file:// address in a dropped text/uri-list it reads the file and writes a
copy into its own folder. It stands at a given place on the screen, prints
"ready" once it is shown, then one JSON line per drop:
{"uris": [...], "copies": [...]}.

Run with the system Python, which has the GTK bindings:
    drop_target.py X Y WIDTH HEIGHT FOLDER"""

import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

URI_LIST = 0


def main():
    x, y, width, height = (int(value) for value in sys.argv[1:5])
    folder = sys.argv[5]
    window = Gtk.Window(title="drop target")
    window.set_default_size(width, height)
    window.move(x, y)
    area = Gtk.Label(label="drop a file here")
    window.add(area)
    area.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new("text/uri-list", 0, URI_LIST)],
                       Gdk.DragAction.COPY)

    def received(_widget, _context, _x, _y, data, _info, _time):
        uris = data.get_uris() or []
        copies = []
        for number, uri in enumerate(uris):
            source = Gio.File.new_for_uri(uri)
            target = os.path.join(folder, f"{number}-{source.get_basename()}")
            source.copy(Gio.File.new_for_path(target), Gio.FileCopyFlags.NONE, None, None, None)
            copies.append(target)
        print(json.dumps({"uris": uris, "copies": copies}, ensure_ascii=False), flush=True)

    area.connect("drag-data-received", received)
    window.connect("destroy", Gtk.main_quit)

    def shown(*_args):
        print("ready", flush=True)

    window.connect("map-event", shown)
    window.show_all()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    main()
