#!/usr/bin/python3
"""Another program of the user's from which files are dragged, as from a file
manager: a GTK 3 window titled "Drag source" (or the title given with
--title) filled by one area that offers the files named on the command line
as a drag, the way GTK's file managers offer theirs (the target
text/uri-list, copy and move, data given when the target asks, at motion or
at the drop). The test presses the primary button on it, moves the pointer to
the target and lets go; the drag itself is GTK's, over XDND on X11 and the
data-device protocol on Wayland.

It runs under the system's Python, which has GObject introspection
(python3-gi). It prints one JSON line on stdout for each of: "shown" once its
window is on screen, "asked" with the target each time the other side asks for
the data, and "ended" when the drag is over."""

import argparse
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402


def say(**what):
    print(json.dumps(what), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="Drag source")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    uris = [Gio.File.new_for_path(path).get_uri() for path in args.files]

    window = Gtk.Window(title=args.title)
    window.set_default_size(300, 200)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="\n".join(args.files)))
    window.add(area)
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [],
                         Gdk.DragAction.COPY | Gdk.DragAction.MOVE)
    area.drag_source_add_uri_targets()

    def give(_widget, _context, data, _info, _time):
        say(asked=data.get_target().name())
        data.set_uris(uris)

    area.connect("drag-data-get", give)
    area.connect("drag-end", lambda *_: say(ended=True))
    window.connect("map-event", lambda *_: say(shown=True))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
