"""The shell in the desktops most people run: GNOME Shell with the
AppIndicator extension, or KDE Plasma (TARVIX_E2E_DISPLAY gnome or kde),
headless on Wayland, the desktop's own panel as the tray host, the app
installed by its install script in the session's home. Each test has a
session of its own (desktops.py); what is checked is what the desktop itself
records: which installed app a window belongs to, the tray's registered
items and the pixels of its icon, which window has the focus, and the page
reporting to the local server.

- identity: started by the installed launcher or by a link of another name,
  the window is the installed desktop file's app, with its name and icon;
- the tray icon is in the panel, its menu's three entries work by clicks;
- a second launch with a launch token, and the tray's activation, bring the
  minimised or hidden window forward with the focus;
- a sign-in link opened with the desktop's own opener reaches the window;
- the page's web process killed, shown and then hidden: the page loads
  again, and the hidden window stays hidden;
- the page's notification and a download's reach the desktop's own
  notification server, which answers them; a click on the banner the desktop
  draws for the page's notification shows the hidden window and tells the
  page;
- the end of the session leaves a state that the next start restores."""

import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (APP_ORIGIN, BINARY, DISPLAY_SERVER, REPORT_JS, WAIT, Shell, WebServers,
                     descendants, item_service, wait_until)

BUILD_DIR = os.environ.get("TARVIX_E2E_BUILD_DIR", "")
SCREENSHOTS = os.environ.get("TARVIX_E2E_SCREENSHOTS", "")  # where to keep pictures for docs/
SCHEME = "x-scheme-handler/com.tarvix.desktop"
NEEDS = {"gnome": ("gnome-shell", "/usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com"),
         "kde": ("/usr/bin/kwin_wayland", "plasmashell", "kde-open5")}

missing = [n for n in NEEDS.get(DISPLAY_SERVER, ("?",))
           if not (os.path.exists(n) if n.startswith("/") else shutil.which(n))]
if DISPLAY_SERVER in NEEDS:
    from desktops import FAKE_INPUT, GnomeSession, KdeSession, session_processes
    SESSION = {"gnome": GnomeSession, "kde": KdeSession}[DISPLAY_SERVER]
    if DISPLAY_SERVER == "kde" and not FAKE_INPUT:
        missing.append("tarvix-fake-input (plasma-wayland-protocols, libwayland-dev)")

PAGE = ("<!doctype html><html><head><title>Tarvix</title><style>"
        "body { font: 20px sans-serif; margin: 3em; background: #fafafa; }</style><script>" +
        REPORT_JS + "report({page: 'top', href: location.href});"
        "</script></head><body><h1>Tarvix</h1><p>The web app in a window of its own.</p>"
        "</body></html>")
CALLBACK = "<!doctype html><script>" + REPORT_JS + \
    "report({page: 'callback', href: location.href, hash: location.hash});</script>"


def installed_entry(data_home):
    """The installed desktop file that handles the sign-in scheme (its name
    is the app's desktop id)."""
    for path in glob.glob(os.path.join(data_home, "applications", "*.desktop")):
        with open(path) as f:
            text = f.read()
        if SCHEME in text and "Tarvix" in text:
            return path, text
    raise AssertionError("the install script registered no handler of the sign-in scheme")


def entry_value(text, key):
    for line in text.splitlines():
        if line.startswith(key + "="):
            return line.split("=", 1)[1]
    return None


@unittest.skipUnless(DISPLAY_SERVER in NEEDS, "runs in GNOME Shell or KDE Plasma only "
                     "(TARVIX_E2E_DISPLAY=gnome or kde)")
@unittest.skipIf(DISPLAY_SERVER in NEEDS and missing,
                 f"the desktop's packages are not installed: {', '.join(missing)} "
                 "(tools/install-deps installs them)")
class DesktopSessionTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # The bundle `cmake --install` lays out, with the test build's
        # programs, as the install script finds it.
        cls.work = tempfile.mkdtemp(prefix="tarvix-bundle-")
        cls.bundle = os.path.join(cls.work, "Tarvix")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.bundle], check=True,
                       stdout=subprocess.DEVNULL)
        for program in ("tarvix-desktop", "tarvix-desktop-app"):
            shutil.copy2(os.path.join(os.path.dirname(BINARY), program), cls.bundle)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    # The tests that need the desktop's notification banners; the others
    # keep them quiet, so that none covers the panel or a window.
    WITH_BANNERS = {"test_a_click_on_the_pages_notification_in_the_desktop_shows_the_window"}

    def setUp(self):
        self.servers = WebServers()
        self.servers.page("/", PAGE)
        self.servers.page("/auth/callback", CALLBACK)
        self.shells = []
        try:
            self.session = SESSION(before_start=self.install,
                                   banners=self._testMethodName in self.WITH_BANNERS)
        except BaseException:
            self.servers.close()
            raise

    def install(self, session):
        ran = subprocess.run([os.path.join(self.bundle, "install"), "--user"], env=session.env(),
                             capture_output=True, text=True)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.entry_path, self.entry = installed_entry(session.env()["XDG_DATA_HOME"])
        self.desktop_id = os.path.basename(self.entry_path)
        self.launcher = os.path.join(session.home, ".local", "bin", "tarvix-desktop")
        self.assertTrue(os.path.exists(self.launcher))

    def tearDown(self):
        for shell in self.shells:
            shell.stop()
        self.servers.close()
        mark = self.session.mark
        self.session.close()
        self.assertEqual(session_processes(mark), [], "every process of the session ended")

    # ---- helpers

    def start(self, *args, binary=None):
        self.servers.reports.clear()
        shell = Shell(self.session, *args, binary=binary or self.launcher)
        self.shells.append(shell)
        if "--autostart" not in args:
            self.servers.reports.wait(page="top")
        return shell

    def main_window(self, **state):
        """The shell's window as the desktop lists it, once it matches `state`
        (e.g. focused=True)."""
        def find():
            for w in self.session.windows():
                if w["title"] == "Tarvix" and all(w.get(k) == v for k, v in state.items()):
                    return w
            return None
        return wait_until(find, interval=0.2, what=f"the Tarvix window {state or ''}")

    def no_window(self):
        return not [w for w in self.session.windows() if w["title"] == "Tarvix"]

    def our_item(self, shell):
        """The desktop's record of our tray item (the watcher's list names
        the item by bus name, or by bus name and path)."""
        names = {item_service(shell.proc.pid)}
        return [i for i in self.session.tray_items() if i.split("/", 1)[0] in names]

    def icon_in_panel(self, picture):
        return self.session.host.find_colour_in(picture, self.session.tray_area())

    def keep_screenshot(self, picture, name):
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            shutil.copy(picture, os.path.join(SCREENSHOTS, name))

    # ---- identity

    def test_the_window_is_the_installed_app_whatever_name_started_it(self):
        link = os.path.join(self.session.home, "bin", "tarvix")
        os.symlink(self.launcher, link)
        icon = entry_value(self.entry, "Icon")
        self.assertTrue(icon)
        for name, binary in (("the installed launcher", self.launcher),
                             ("a link named tarvix", link)):
            with self.subTest(name):
                shell = self.start(binary=binary)
                window = self.main_window()
                if DISPLAY_SERVER == "gnome":
                    self.assertEqual(window["desktop_file"], self.desktop_id,
                                     "GNOME's window tracker maps the window to the app")
                    self.assertEqual(window["name"], "Tarvix")
                    self.assertEqual(window["icon"], icon)
                else:
                    self.assertEqual(window["desktop_file"], self.desktop_id[:-len(".desktop")],
                                     "KWin's desktopFileName names the installed entry")
                    # KWin draws the title bar, with the icon of the desktop
                    # file the window belongs to (else a generic one, orange).
                    x, y = window["frame"][:2]
                    picture = os.path.join(self.session.dir, "title.png")

                    def icon_in_title_bar():
                        self.session.screenshot(picture)
                        return self.session.host.find_colour_in(picture, (x, y, 40, 30))
                    wait_until(icon_in_title_bar, what="the app's icon in the title bar")
                shell.terminate()
                wait_until(self.no_window, what="the window to go")

    # ---- the tray

    def test_tray_icon_in_the_panel_and_its_menu_by_clicks(self):
        before = os.path.join(self.session.dir, "before.png")
        self.session.screenshot(before)
        self.assertIsNone(self.icon_in_panel(before), "no icon of ours in the panel yet")
        shell = self.start()
        self.session.start_input()
        wait_until(lambda: self.our_item(shell), what="the desktop to record our item")
        picture = os.path.join(self.session.dir, "tray.png")
        x, y, count = self.settled_icon()
        self.assertGreater(count, self.ICON_PIXELS, "the icon, not a stray pixel")
        self.main_window(focused=True)
        self.keep_screenshot(picture, f"{DISPLAY_SERVER}-window.png")

        autostart = os.path.join(self.session.home, ".config", "autostart", "Tarvix.desktop")
        self.assertFalse(os.path.exists(autostart))
        entries = self.session.open_tray_menu((x, y))
        self.assertEqual([e["label"] for e in entries if not e.get("separator")],
                         ["Open Tarvix", "Open at login", "Quit Tarvix"])
        self.session.screenshot(picture)
        self.keep_screenshot(picture, f"{DISPLAY_SERVER}.png")
        self.session.choose(entries, "Open at login")
        wait_until(lambda: os.path.exists(autostart), what="the login entry")

        self.session.close_window("Tarvix")
        wait_until(self.no_window, what="the close request to hide the window")
        self.session.choose(self.session.open_tray_menu((x, y)), "Open Tarvix")
        self.main_window(shown=True, focused=True)

        self.session.choose(self.session.open_tray_menu((x, y)), "Quit Tarvix")
        self.assertEqual(shell.wait(), 0, "Quit Tarvix ends the shell")
        wait_until(lambda: not self.our_item(shell), what="the item to leave the tray")

    # ---- coming forward

    # Fewer of the icon's pixels than this are something else's.
    ICON_PIXELS = 20

    def settled_icon(self):
        """Our icon in the panel's pixels (x, y, how many), once it stays put:
        a panel that has just been told of it may still be laying it out, and
        a click where it first showed misses it, as a user's would. A few
        pixels of the icon's blue elsewhere in the panel (a task's highlight
        being drawn) are not the icon: it is wanted whole."""
        picture = os.path.join(self.session.dir, "icon.png")
        seen = []

        def icon():
            self.session.screenshot(picture)
            found = self.icon_in_panel(picture)
            if found and found[2] <= self.ICON_PIXELS:
                found = None
            settled = found and seen and seen[-1] and seen[-1][:2] == found[:2]
            seen.append(found)
            return found if settled else None
        return wait_until(icon, interval=0.5, what="our icon settled in the panel's pixels")

    def icon_position(self):
        return self.settled_icon()[:2]

    def test_a_token_launch_and_the_tray_bring_the_window_forward_with_the_focus(self):
        shell = self.start()
        self.session.start_input()
        self.main_window(focused=True)
        wait_until(lambda: self.our_item(shell), what="the desktop to record our item")
        icon = self.icon_position()

        def token_launch():
            token = self.session.activation_token(self.desktop_id)
            self.assertTrue(token)
            again = subprocess.run([self.launcher], env=self.session.env(XDG_ACTIVATION_TOKEN=token),
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=WAIT)
            self.assertEqual(again.returncode, 0, again.stderr)

        def minimised():
            self.session.minimize("Tarvix")
            self.main_window(minimized=True, focused=False)

        def hidden():
            self.session.close_window("Tarvix")
            wait_until(self.no_window, what="the close request to hide the window")

        cases = [("minimised", minimised, "a launch with a token", token_launch),
                 ("hidden", hidden, "a launch with a token", token_launch),
                 ("minimised", minimised, "the tray", lambda: self.session.tray_activate(icon)),
                 ("hidden", hidden, "the tray", lambda: self.session.tray_activate(icon))]
        for state, make, how, bring in cases:
            with self.subTest(f"{state}, then {how}"):
                make()
                time.sleep(0.5)
                self.assertFalse([w for w in self.session.windows()
                                  if w["title"] == "Tarvix" and w["focused"]], "not focused yet")
                bring()
                self.main_window(focused=True, minimized=False)
        self.assertTrue(shell.alive())

    # ---- the sign-in link

    def test_a_sign_in_link_opened_by_the_desktop_reaches_the_window(self):
        shell = self.start()
        self.main_window()
        link = "com.tarvix.desktop://auth/callback#t=1&state=a%20b"
        opened = self.session.open_link(link)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        page = self.servers.reports.wait(page="callback")
        self.assertEqual(page["received_by"], APP_ORIGIN)
        self.assertEqual(page["hash"], "#t=1&state=a%20b")
        self.assertTrue(shell.alive(), "the running shell took the link")
        self.assertEqual(len([w for w in self.session.windows() if w["title"] == "Tarvix"]), 1)

    # ---- the page's process

    def test_the_page_comes_back_when_its_process_ends_shown_or_hidden(self):
        shell = self.start()
        self.main_window()
        for shown in (True, False):
            with self.subTest("shown" if shown else "hidden"):
                if not shown:
                    self.session.close_window("Tarvix")
                    wait_until(self.no_window, what="the close request to hide the window")
                    # Running a while since it came back, it comes back at
                    # once again (a page that ends as it loads waits first).
                    time.sleep(10.5)
                self.servers.reports.clear()
                web = [pid for pid, name, _ in descendants(shell.proc.pid)
                       if name.startswith("WebKitWebProces")]
                self.assertTrue(web, "a web process")
                for pid in web:
                    os.kill(pid, signal.SIGKILL)
                self.servers.reports.wait(page="top", received_by=APP_ORIGIN)
        self.assertTrue(shell.alive())
        self.assertTrue(self.no_window(), "the page came back without showing the window")
        said = [line for line in shell.stderr_lines() if line.startswith("the page's")]
        self.assertEqual(said,
                         ["the page's process crashed or was killed; loading the page again"] * 2)

    # ---- notifications

    def test_the_pages_notification_and_a_downloads_reach_the_desktops_own_server(self):
        # What crosses the bus to the desktop's server (GNOME Shell, Plasma),
        # seen by a monitor; an error answer would be a line on stderr.
        monitor = subprocess.Popen(
            ["dbus-monitor", "--session", "--monitor",
             "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
            env=self.session.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        seen = []
        reader = threading.Thread(target=lambda: seen.extend(monitor.stdout), daemon=True)
        reader.start()
        self.servers.page("/", PAGE.replace("</body>", "<script>"
                          "new Notification('Hello from the page', {body: 'In the desktop'});"
                          "const a = document.createElement('a'); a.download = 'notes.txt';"
                          "a.href = 'data:text/plain,hello'; document.body.appendChild(a);"
                          "a.click();</script></body>"))
        wait_until(lambda: self.session.host.has_owner("org.freedesktop.Notifications"),
                   what="the desktop's notification server")
        shell = self.start()
        saved = os.path.join(self.session.home, "Downloads", "notes.txt")
        try:
            wait_until(lambda: os.path.exists(saved), what="the download")
            wait_until(lambda: sum('string "Tarvix"' in line for line in seen) >= 2,
                       what="both notifications on the bus")
            time.sleep(1)  # the answers
        finally:
            monitor.terminate()
            monitor.wait()
        text = "".join(seen)
        self.assertIn('string "Hello from the page"', text)
        self.assertIn('string "Download complete"', text)
        self.assertNotIn("could not show a notification", shell.stderr())
        self.assertTrue(shell.alive())

    def test_a_click_on_the_pages_notification_in_the_desktop_shows_the_window(self):
        # Started hidden, at login: the page notifies, and the user clicks
        # the banner the desktop draws for it.
        title = "New message"
        self.servers.page("/", PAGE.replace("</body>", "<script>"
                          f"const n = new Notification({json.dumps(title)}, {{body: 'From Ann'}});"
                          "n.onclick = () => report({page: 'clicked'});</script></body>"))
        shell = self.start("--autostart")
        self.servers.reports.wait(page="top")
        self.session.start_input()
        banner = wait_until(lambda: self.session.notification_banner(title), interval=0.3,
                            what="the desktop's banner of the page's notification")
        self.assertTrue(self.no_window(), "the window is still hidden")
        self.assertIsNone(self.servers.reports.find(page="clicked"))
        self.session.click(banner[0] + banner[2] // 2, banner[1] + banner[3] // 2)
        self.servers.reports.wait(page="clicked")
        self.main_window(shown=True, focused=True)
        self.assertTrue(shell.alive())

    # ---- the end of the session

    def test_the_end_of_the_session_leaves_a_state_the_next_start_restores(self):
        state_file = os.path.join(self.session.config_dir, ".window-state.json")

        def saved_size():
            try:
                with open(state_file) as f:
                    record = json.load(f)["main"]
                return (record["width"], record["height"])
            except (OSError, ValueError, KeyError):
                return None

        for how in ("the compositor goes away", "the session's SIGTERM"):
            with self.subTest(how):
                for shell in self.shells:  # what an earlier case left running
                    shell.stop()
                if os.path.exists(state_file):
                    os.remove(state_file)
                shell = self.start()
                first = self.main_window()["frame"]
                time.sleep(1)
                size_before = saved_size()
                size = (first[2] - 240, first[3] - 120)
                self.session.resize("Tarvix", *size)
                resized = wait_until(lambda: [w["frame"] for w in self.session.windows()
                                              if w["title"] == "Tarvix"
                                              and w["frame"][2:] != first[2:]],
                                     what="the desktop to resize the window")[0]
                if how == "the compositor goes away":
                    # The session may take the display away before it asks
                    # programs to end: the state is kept current while the
                    # shell runs, a moment after each change.
                    wait_until(lambda: saved_size() not in (None, size_before),
                               what="the new size to be saved")
                    self.session.end_desktop()
                    shell.wait()
                    self.session.start()
                else:
                    self.assertEqual(shell.terminate(), 0)
                self.assertTrue(os.path.exists(state_file), "a state was saved")
                again = self.start()
                self.assertEqual(self.main_window()["frame"][2:], resized[2:],
                                 "the next start has the size the session ended with")
                again.terminate()
                wait_until(self.no_window, what="the window to go")


if __name__ == "__main__":
    unittest.main()
