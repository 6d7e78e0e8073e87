#!/usr/bin/python3
"""A stand-in tray host for the end-to-end tests, driven over stdin/stdout.

It runs under the system's Python, which has GObject introspection
(python3-gi), whatever interpreter runs the tests. Each line on stdin is a
JSON command; each answer is one JSON line on stdout:

  {"op": "own_watcher"}             become org.kde.StatusNotifierWatcher
  {"op": "registrations"}           the services registered with us, in order
  {"op": "has_owner", "name": N}    whether bus name N is owned
  {"op": "properties", "service": S}            the item's properties
  {"op": "layout", "service": S}                the menu, from GetLayout
  {"op": "event", "service": S, "id": I, "event": E}   dbusmenu Event
  {"op": "item_call", "service": S, "method": M}       Activate and the like
  {"op": "raw_call", "service": S, "path": P, "interface": I, "method": M,
   "signature": T, "args": [...]}              any call; the error text, if any
                                                ({"variant": [T, V]} is a variant)
  {"op": "find_colour", "area": [x, y, w, h]}   where the icon's blue shows on screen
  {"op": "lit", "area": [x, y, w, h]}           how many pixels there are not black
  {"op": "call", "service": S, "path": P, "interface": I, "method": M,
   "signature": T, "args": [...]}              any call; its reply, unpacked
  {"op": "receive", "name": N}      own name N; calls of its report(s) are kept
  {"op": "received"}                the texts reported so far, in order
  {"op": "kwin_screenshot", "file": F}          KWin's picture of the screen, as PNG
  {"op": "file_find_colour", "file": F, "area": [x, y, w, h]}
  {"op": "file_lit", "file": F, "area": [x, y, w, h]}   the same two in a PNG file
  {"op": "own_notifications"}      become org.freedesktop.Notifications
  {"op": "notifications"}          the notifications received, in order (each
                                   with its id, app_name, app_icon, summary,
                                   body, actions, hint names and image size)
  {"op": "invoke", "id": I, "action": A, "token": T}
                                   the user clicks: ActivationToken (when T is
                                   given), then ActionInvoked
  {"op": "file_text_rows", "file": F, "area": [x, y, w, h]}
                                    the bands of rows in the area that hold dark
                                    (text) pixels, as [top, bottom] pairs

Pixmaps come back as [width, height, base64 of the bytes]."""

import base64
import json
import sys

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_PATH = "/StatusNotifierItem"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
WATCHER_XML = f"""<node><interface name="{WATCHER_NAME}">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
registrations = []


received = []
RECEIVER_XML = """<node><interface name="org.tarvix.E2E">
<method name="report"><arg type="s" direction="in"/></method>
</interface></node>"""


def on_receiver_call(connection, sender, path, interface, method, params, invocation):
    received.append(params.unpack()[0])
    invocation.return_value(None)


def request_name(name):
    """Owns `name` on the bus, or says that another program does."""
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", (name, 4)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0] == 1


def receive(name):
    node = Gio.DBusNodeInfo.new_for_xml(RECEIVER_XML)
    bus.register_object("/", node.interfaces[0], on_receiver_call, None, None)
    return request_name(name)


NOTIFY_NAME = "org.freedesktop.Notifications"
NOTIFY_PATH = "/org/freedesktop/Notifications"
NOTIFY_XML = f"""<node><interface name="{NOTIFY_NAME}">
<method name="Notify"><arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/>
<arg type="s"/><arg type="as"/><arg type="a{{sv}}"/><arg type="i"/>
<arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
<signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""
notifications = []


def on_notify_call(connection, sender, path, interface, method, params, invocation):
    if method == "Notify":
        app_name, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        image = hints.get("image-data")
        notifications.append({
            "id": len(notifications) + 1, "app_name": app_name, "app_icon": icon,
            "summary": summary, "body": body, "actions": actions, "hints": sorted(hints),
            "image": [image[0], image[1]] if image else None, "closed": False,
            "desktop_entry": hints.get("desktop-entry")})
        invocation.return_value(GLib.Variant("(u)", (len(notifications),)))
    elif method == "CloseNotification":
        n = params.unpack()[0]
        if 0 < n <= len(notifications):
            notifications[n - 1]["closed"] = True
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tarvix", "1", "1.2")))


def own_notifications():
    node = Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML)
    bus.register_object(NOTIFY_PATH, node.interfaces[0], on_notify_call, None, None)
    return request_name(NOTIFY_NAME)


def invoke(n, action, token):
    if token:
        bus.emit_signal(None, NOTIFY_PATH, NOTIFY_NAME, "ActivationToken",
                        GLib.Variant("(us)", (n, token)))
    bus.emit_signal(None, NOTIFY_PATH, NOTIFY_NAME, "ActionInvoked",
                    GLib.Variant("(us)", (n, action)))
    bus.flush_sync(None)


def kwin_screenshot(path):
    """KWin's ScreenShot2 writes the raw image to a pipe we hand it, and
    answers with its size and QImage format (ARGB32 or RGB32: B, G, R, A
    bytes on this machine's byte order)."""
    import os
    import threading
    import time
    read_end, write_end = os.pipe()
    fds = Gio.UnixFDList()
    fds.append(write_end)  # a copy goes to KWin; ours closes, so the pipe ends with KWin's
    os.close(write_end)
    raw = bytearray()

    def drain():
        with os.fdopen(read_end, "rb") as f:
            while chunk := f.read(1 << 16):
                raw.extend(chunk)
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    reply, _ = bus.call_with_unix_fd_list_sync(
        "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
        "CaptureWorkspace", GLib.Variant("(a{sv}h)", ({}, 0)), GLib.VariantType("(a{sv})"),
        Gio.DBusCallFlags.NONE, 20000, fds, None)
    del fds
    meta = reply.unpack()[0]
    width, height, stride = meta["width"], meta["height"], meta["stride"]
    deadline = time.monotonic() + 20
    while len(raw) < stride * height and time.monotonic() < deadline:
        time.sleep(0.02)
    if len(raw) < stride * height:
        raise GLib.Error(f"KWin sent {len(raw)} bytes of {stride * height}")
    rgba = bytearray(width * height * 4)
    for row in range(height):
        line = raw[row * stride:row * stride + width * 4]
        out = rgba[row * width * 4:(row + 1) * width * 4]
        out[0::4], out[1::4], out[2::4] = line[2::4], line[1::4], line[0::4]
        out[3::4] = bytes([255]) * width
        rgba[row * width * 4:(row + 1) * width * 4] = out
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    picture = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB,
                                              True, 8, width, height, width * 4)
    picture.savev(path, "png", [], [])
    return [width, height]


def on_watcher_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        registrations.append({"service": params.unpack()[0], "sender": sender})
    invocation.return_value(None)


def on_watcher_property(connection, sender, path, interface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", [r["service"] for r in registrations]),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def own_watcher():
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object(WATCHER_PATH, node.interfaces[0], on_watcher_call, on_watcher_property, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", (WATCHER_NAME, 4)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0] == 1


def call(service, path, interface, method, args, timeout=10000):
    reply = bus.call_sync(service, path, interface, method, args, None, Gio.DBusCallFlags.NONE,
                          timeout, None)
    return reply.unpack() if reply is not None else None


def plain(value):
    """Unpacked values as JSON: pixmap tuples (int, int, bytes) as base64."""
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(bytes(value)).decode()
    if isinstance(value, (list, tuple)):
        if len(value) == 3 and isinstance(value[0], int) and isinstance(value[2], list) \
                and all(isinstance(b, int) for b in value[2]):
            return [value[0], value[1], base64.b64encode(bytes(value[2])).decode()]
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def layout_entries(node):
    item_id, props, children = node
    return [{"id": child[0], "props": plain(child[1])} for child in children]


def handle(command):
    op = command["op"]
    if op == "own_watcher":
        return {"owned": own_watcher()}
    if op == "registrations":
        return {"registrations": registrations}
    if op == "has_owner":
        return {"owned": call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner",
                              GLib.Variant("(s)", (command["name"],)))[0]}
    if op == "properties":
        props = call(command["service"], ITEM_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", (ITEM_INTERFACE,)))[0]
        return {"properties": plain(props)}
    if op == "layout":
        menu = call(command["service"], ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (ITEM_INTERFACE, "Menu")))[0]
        revision, root = call(command["service"], menu, MENU_INTERFACE, "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])))
        return {"menu": menu, "entries": layout_entries(root)}
    if op == "event":
        menu = call(command["service"], ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (ITEM_INTERFACE, "Menu")))[0]
        call(command["service"], menu, MENU_INTERFACE, "Event",
             GLib.Variant("(isvu)", (command["id"], command["event"], GLib.Variant("i", 0), 0)))
        return {}
    if op == "item_call":
        args = GLib.Variant("(ii)", (0, 0))
        call(command["service"], ITEM_PATH, ITEM_INTERFACE, command["method"], args)
        return {}
    if op == "raw_call":
        def value(v):
            if isinstance(v, dict) and "variant" in v:
                return GLib.Variant(*v["variant"])
            return v
        args = GLib.Variant(command["signature"], tuple(value(a) for a in command["args"])) \
            if command["signature"] else None
        try:
            call(command["service"], command["path"], command["interface"], command["method"],
                 args)
            return {"failed": None}
        except GLib.Error as e:
            return {"failed": e.message}
    if op == "call":
        args = GLib.Variant(command["signature"], tuple(command["args"])) \
            if command["signature"] else None
        return {"reply": plain(call(command["service"], command["path"], command["interface"],
                                    command["method"], args, command.get("timeout", 10000)))}
    if op == "own_notifications":
        return {"owned": own_notifications()}
    if op == "notifications":
        return {"notifications": notifications}
    if op == "invoke":
        invoke(command["id"], command["action"], command.get("token"))
        return {}
    if op == "receive":
        return {"owned": receive(command["name"])}
    if op == "received":
        return {"received": received}
    if op == "kwin_screenshot":
        return {"size": kwin_screenshot(command["file"])}
    if op == "find_colour":
        return {"found": find_colour(*command["area"])}
    if op == "lit":
        return {"lit": len(pixels_where(lambda r, g, b: r + g + b > 60, *command["area"]))}
    if op == "file_find_colour":
        return {"found": find_colour(*command["area"], picture=command["file"])}
    if op == "file_lit":
        return {"lit": len(pixels_where(lambda r, g, b: r + g + b > 60, *command["area"],
                                        picture=command["file"]))}
    if op == "file_text_rows":
        rows = sorted({y for _, y in pixels_where(lambda r, g, b: r + g + b < 300,
                                                  *command["area"], picture=command["file"])})
        bands = []
        for y in rows:
            if bands and y == bands[-1][1] + 1:
                bands[-1][1] = y
            else:
                bands.append([y, y])
        return {"bands": bands}
    return {"error": f"unknown op {op}"}


def pixels_where(test, x, y, width, height, picture=None):
    """Screen positions in the area whose colour passes test(r, g, b), on the
    X screen or in a picture of the screen (a PNG file)."""
    import gi
    if picture:
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
        whole = GdkPixbuf.Pixbuf.new_from_file(picture)
        width = min(width, whole.get_width() - x)
        height = min(height, whole.get_height() - y)
        shot = whole.new_subpixbuf(x, y, width, height).copy() if width > 0 and height > 0 else None
    else:
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height)
    if shot is None:
        return []
    data, stride, channels = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    found = []
    for row in range(shot.get_height()):
        for col in range(shot.get_width()):
            at = row * stride + col * channels
            if test(*data[at:at + 3]):
                found.append((x + col, y + row))
    return found


def find_colour(x, y, width, height, picture=None):
    """The centre of the pixels in the area that have the icon's deep blue
    (blue well above red), and how many there are; None when there are none.
    Scaled or not, the icon keeps its colours, which no panel theme has."""
    found = pixels_where(lambda r, g, b: b > r + 60 and b > 90, x, y, width, height, picture)
    if not found:
        return None
    return [sum(p[0] for p in found) // len(found), sum(p[1] for p in found) // len(found),
            len(found)]


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        answer = handle(json.loads(line))
    except GLib.Error as e:
        answer = {"error": e.message}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
    return True


loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
sys.stdout.write(json.dumps({"ready": True}) + "\n")
sys.stdout.flush()
loop.run()
