"""The tray icon as a tray host sees it on the session bus: the item and its
registration, the menu in the user's language, and what its clicks do. The
test itself is the host (harness.TrayHost)."""

import base64
import importlib.machinery
import importlib.util
import os
import socket
import time
import unittest

from harness import (DesktopTest, BINARY, PORT_APP, REPORT_JS, WAYLAND, Desktop, RenameWatch,
                     Shell, TrayHost, WebServers, item_service, wait_until)

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = "<!doctype html><title>Tarvix test page</title>"
SWITCH_FAILED = "could not change start with the computer: "
THAI = ["เปิด Tarvix", "เปิดเมื่อเข้าสู่ระบบ", "---", "ออกจาก Tarvix"]
JAPANESE = ["Tarvixを開く", "ログイン時に開く", "---", "Tarvixを終了"]
ENGLISH = ["Open Tarvix", "Open at login", "---", "Quit Tarvix"]


def variant(signature, value):
    """A D-Bus variant argument for TrayHost.raw_call."""
    return {"variant": [signature, value]}


def default_icon_argb():
    """The packaged 32 x 32 icon as the protocol wants it: A, R, G, B per pixel."""
    loader = importlib.machinery.SourceFileLoader(
        "png_to_rgba", os.path.join(SOURCE, "tools", "png-to-rgba"))
    png = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(png)
    with open(os.path.join(SOURCE, "packaging", "icons", "32x32.png"), "rb") as f:
        width, height, rgba = png.decode(f.read())
    argb = bytearray()
    for i in range(0, len(rgba), 4):
        argb += bytes((rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]))
    return width, height, bytes(argb)


class TrayTest(DesktopTest):

    def setUp(self):
        self.servers = WebServers()
        self.servers.page("/", PAGE)
        self.shell = None
        self.hosts = []
        self.entry = os.path.join(self.desktop.home, ".config", "autostart", "Tarvix.desktop")
        self._clear_autostart()

    def tearDown(self):
        for host in self.hosts:
            host.close()
        if self.shell:
            self.shell.stop()
        self.servers.close()
        self._clear_autostart()

    def _clear_autostart(self):
        folder = os.path.dirname(self.entry)
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            os.rmdir(folder)
        elif os.path.exists(folder):
            os.remove(folder)

    def host(self, watcher=True):
        host = TrayHost(self.desktop)
        self.hosts.append(host)
        if watcher:
            host.own_watcher()
        return host

    def start(self, *args, **env):
        """A shell with its icon registered with a fresh watcher; the host and
        the icon's bus name."""
        host = self.host()
        self.shell = Shell(self.desktop, *args, env=self.desktop.env(**env))
        service = item_service(self.shell.proc.pid)
        host.wait_registered(service)
        return host, service

    def write_entry(self):
        os.makedirs(os.path.dirname(self.entry), exist_ok=True)
        with open(self.entry, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Tarvix\nExec=tarvix-desktop --autostart\n")

    def mapped(self, window):
        return self.desktop.mapped(window)

    # ---- the item

    def test_item_waits_for_a_watcher_and_registers_with_each_new_one(self):
        self.shell = Shell(self.desktop)
        service = item_service(self.shell.proc.pid)
        first = self.host(watcher=False)
        wait_until(lambda: first.has_owner(service), what="the icon's bus name")
        self.assertEqual(first.properties(service)["Id"], "main", "created, with no watcher")
        first.own_watcher()
        first.wait_registered(service)
        # The watcher goes and another starts: the icon registers again.
        first.close()
        second = self.host()
        second.wait_registered(service)
        self.assertEqual(second.registrations(), [service])

    def test_the_icon_is_announced_after_the_first_page_or_without_it(self):
        # A panel draws a new icon at once; the shell tells it only once its
        # first page has loaded, so that drawing does not slow the page.
        self.servers.page("/", "<!doctype html><script>" + REPORT_JS +
                          "addEventListener('load', () => report({event: 'load'}));</script>")
        host, service = self.start()
        self.assertIsNotNone(self.servers.reports.find(event="load"),
                             "the icon was announced before the page had loaded")
        self.shell.stop()
        self.shell = None
        host.close()
        self.hosts.remove(host)

        # A page that never answers (the origin accepts and says nothing): the
        # icon is announced all the same, a few seconds after the start.
        self.servers.close()
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.1", PORT_APP))
        silent.listen(8)
        self.addCleanup(silent.close)
        self.servers = WebServers(ports=())
        started = time.monotonic()
        host, service = self.start()
        self.assertLess(time.monotonic() - started, 15, "the icon waited for a page that never came")
        self.assertEqual(host.registrations().count(service), 1)

    def test_item_properties_and_menu(self):
        host, service = self.start()
        props = host.properties(service)
        self.assertEqual(props["Id"], "main")
        self.assertEqual(props["Title"], "Tarvix")
        self.assertEqual(props["ToolTip"][2], "Tarvix")
        self.assertEqual(props["Category"], "ApplicationStatus")
        self.assertEqual(props["Status"], "Active")
        self.assertIs(props["ItemIsMenu"], False)
        width, height, argb = default_icon_argb()
        self.assertEqual((width, height), (32, 32))
        [pixmap] = props["IconPixmap"]
        self.assertEqual(pixmap[:2], [32, 32])
        self.assertEqual(base64.b64decode(pixmap[2]), argb, "ARGB32, network byte order")
        menu, entries = host.menu(service)
        self.assertEqual(props["Menu"], menu)
        self.assertEqual(host.labels(service), ENGLISH)
        check = entries[1]["props"]
        self.assertEqual((check["toggle-type"], check["toggle-state"]), ("checkmark", 0))
        self.assertEqual(entries[2]["props"].get("type"), "separator")
        for e in (entries[0], entries[3]):
            self.assertNotIn("toggle-type", e["props"])
        for e in entries:
            self.assertNotEqual(e["props"].get("enabled"), False)
            self.assertNotIn("shortcut", e["props"])

    def test_menu_speaks_the_users_language(self):
        cases = [({"LANGUAGE": "th:ja"}, THAI), ({"LANG": "ja_JP.UTF-8"}, JAPANESE),
                 ({"LANGUAGE": "fr:ja", "LANG": "ja_JP.UTF-8"}, ENGLISH)]
        for env, labels in cases:
            with self.subTest(env=env):
                host, service = self.start("--autostart", **env)
                self.assertEqual(host.labels(service), labels)
                self.shell.stop()
                host.close()

    # ---- clicks

    def test_open_and_a_left_click_show_the_hidden_window(self):
        host, service = self.start("--autostart")
        window = self.desktop.main_window()
        self.assertFalse(self.mapped(window))
        host.click_entry(service, "Open Tarvix")
        wait_until(lambda: self.mapped(window), what="Open Tarvix to map the window")
        self.desktop.close_window(window)
        wait_until(lambda: not self.mapped(window), what="the window to hide")
        # Middle and right clicks are not ours; the layout read after them is
        # answered only once they have been handled.
        host.item_call(service, "SecondaryActivate")
        host.item_call(service, "ContextMenu")
        host.entries(service)
        self.assertFalse(self.mapped(window))
        # A host on Wayland hands over an activation token before the click;
        # the window comes forward with it (on X11 GTK marks it with the id).
        token = "tarvix-e2e-tray_TIME77"
        self.assertIsNone(host.raw_call(service, "/StatusNotifierItem",
                                        "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                                        "(s)", [token]))
        host.item_call(service, "Activate")
        wait_until(lambda: self.mapped(window), what="a left click to map the window")
        if not WAYLAND:
            self.assertEqual(self.desktop.startup_id(window), token)

    def test_check_item_follows_the_login_entry(self):
        self.write_entry()
        host, service = self.start("--autostart")
        self.assertEqual(host.entry(service, "Open at login")["props"]["toggle-state"], 1)
        host.click_entry(service, "Open at login")
        wait_until(lambda: not os.path.exists(self.entry), what="the login entry to go")
        wait_until(lambda: host.entry(service, "Open at login")["props"]["toggle-state"] == 0,
                   what="the mark to clear")
        host.click_entry(service, "Open at login")
        wait_until(lambda: os.path.exists(self.entry), what="the login entry to come back")
        # It starts the launcher beside the shell, at login, hidden.
        launcher = os.path.realpath(BINARY)
        with open(self.entry) as f:
            self.assertIn(f"\nExec={launcher} --autostart\n", f.read())
        wait_until(lambda: host.entry(service, "Open at login")["props"]["toggle-state"] == 1,
                   what="the mark to come back")
        self.assertNotIn(SWITCH_FAILED, self.shell.stderr())

    def test_a_failing_switch_prints_one_line_and_the_mark_stays_true(self):
        # A file where the autostart folder belongs: no entry can be written
        # there, even by root.
        os.makedirs(os.path.dirname(os.path.dirname(self.entry)), exist_ok=True)
        with open(os.path.dirname(self.entry), "w") as f:
            f.write("not a folder")
        host, service = self.start("--autostart")
        host.click_entry(service, "Open at login")
        line = SWITCH_FAILED + "Not a directory (os error 20)\n"
        wait_until(lambda: line in self.shell.stderr(), what="the failure line")
        self.assertEqual(host.entry(service, "Open at login")["props"]["toggle-state"], 0)
        self.assertEqual(self.shell.stderr().count(SWITCH_FAILED), 1)
        self.assertTrue(self.shell.alive())

    def test_quit_exits_with_status_zero(self):
        host, service = self.start("--autostart")
        host.click_entry(service, "Quit Tarvix")
        self.assertEqual(self.shell.wait(), 0)
        self.assertEqual(self.shell.stderr(), "")

    def test_quit_saves_the_window_state(self):
        # The exit hook writes the file too, so the file being there proves
        # nothing: the quit's own save is the first of two whole writes.
        # Hidden, the window makes no change that the shell would write a
        # moment later on its own.
        folder = os.path.join(self.desktop.home, ".config", "com.tarvix.desktop")
        os.makedirs(folder, exist_ok=True)
        state = os.path.join(folder, ".window-state.json")
        if os.path.exists(state):
            os.remove(state)
        host, service = self.start("--autostart")
        self.desktop.main_window()
        writes = RenameWatch(folder, ".window-state.json")
        try:
            self.assertEqual(writes.count(), 0)
            host.click_entry(service, "Quit Tarvix")
            self.assertEqual(self.shell.wait(), 0)
            self.assertEqual(writes.count(), 2, "the quit's save, then the exit hook's")
        finally:
            writes.close()
        with open(state) as f:
            self.assertIn('"main"', f.read())

    def test_hostile_calls_are_refused_and_the_icon_stays(self):
        host, service = self.start("--autostart")
        item, props = "org.kde.StatusNotifierItem", "org.freedesktop.DBus.Properties"
        menu = "com.canonical.dbusmenu"
        calls = [
            ("/StatusNotifierItem", item, "Activate", "(s)", ["x" * 100000]),
            ("/StatusNotifierItem", item, "Activate", "", []),
            ("/StatusNotifierItem", item, "NoSuchMethod", "(ii)", [0, 0]),
            ("/StatusNotifierItem", item, "ProvideXdgActivationToken", "(s)", ["x" * 100000]),
            ("/StatusNotifierItem", item, "ProvideXdgActivationToken", "(i)", [1]),
            ("/StatusNotifierItem", props, "Get", "(ss)", [item, "NoSuchProperty"]),
            ("/StatusNotifierItem", props, "Set", "(ssv)", [item, "Id", variant("s", "x")]),
            ("/StatusNotifierItem", props, "Get", "(ss)", ["no.such.Interface", "Id"]),
            ("/NoSuchObject", item, "Activate", "(ii)", [0, 0]),
            ("/MenuBar", menu, "Event", "(isvu)", [99999, "clicked", variant("i", 0), 0]),
            ("/MenuBar", menu, "Event", "(isvu)", [-1, "x" * 100000, variant("s", "y"), 0]),
            ("/MenuBar", menu, "GetLayout", "(iias)", [2 ** 31 - 1, 2 ** 31 - 1, ["x"] * 1000]),
        ]
        for path, interface, method, signature, args in calls:
            with self.subTest(method=method, path=path):
                host.raw_call(service, path, interface, method, signature, args)
                self.assertTrue(self.shell.alive())
        self.assertEqual(host.properties(service)["Id"], "main")
        self.assertEqual(host.labels(service), ENGLISH)
        self.assertEqual(self.shell.stderr(), "")

    # ---- no bus

    def test_the_session_bus_going_away_is_said_and_ends_the_shell_unsuccessfully(self):
        # A desktop of its own: its bus goes.
        desktop = Desktop()
        try:
            self.shell = Shell(desktop)
            host = TrayHost(desktop)
            self.hosts.append(host)
            host.own_watcher()
            host.wait_registered(item_service(self.shell.proc.pid))
            desktop.end_bus()
            self.assertEqual(self.shell.wait(), 1)
            self.assertRegex(self.shell.stderr(), r"^lost the session bus: .+\n$")
            # An orderly end: the window's state is kept.
            self.assertTrue(os.path.exists(
                os.path.join(desktop.config_dir, ".window-state.json")))
        finally:
            self.shell.stop()
            self.shell = None
            for host in self.hosts:
                host.close()
            self.hosts = []
            desktop.close()

    def test_no_session_bus_fails_the_set_up(self):
        self.shell = Shell(self.desktop, env=self.desktop.env(
            DBUS_SESSION_BUS_ADDRESS=f"unix:path={self.desktop.dir}/no-bus"))
        self.assertEqual(self.shell.wait(), 101)
        self.assertRegex(self.shell.stderr(),
                         r"^Failed to setup app: could not connect to the session bus: .+\n$")


if __name__ == "__main__":
    unittest.main()
