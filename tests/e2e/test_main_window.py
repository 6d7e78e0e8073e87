"""The shell starts: the main window, its marker, hiding on close, starting
hidden at login, the start-up failure without a display, and the word it
gives when the web data cannot be kept."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from harness import (DesktopTest, APP_ORIGIN, BINARY, OTHER_ORIGIN, REPORT_JS, SCREEN, SETUP_EXIT_BINARY,
                     WAYLAND, Desktop, Shell, WebServers, assert_sandboxed, files_under,
                     isolated_only, processes_with, ours, read_only, skip_on_wayland, wait_until)

MARKER_PAGE = """<!doctype html>
<html><head><title>Tarvix test page</title><script>""" + REPORT_JS + """
const early = typeof window.tarvixDesktop;
const frameReported = new Promise(done => addEventListener('message', e => {
  if (e.data === 'frame-reported') done();
}));
</script></head><body>
<iframe src="/frame"></iframe>
<script>
const marker = window.tarvixDesktop;
const d = Object.getOwnPropertyDescriptor(window, 'tarvixDesktop') || {};
try { window.tarvixDesktop = {version: 'x'}; } catch (e) {}
try { marker.version = 'changed'; } catch (e) {}
let deleted;
try { deleted = delete window.tarvixDesktop; } catch (e) { deleted = 'threw'; }
let redefined;
try { Object.defineProperty(window, 'tarvixDesktop', {value: 1}); redefined = true; }
catch (e) { redefined = false; }
let forIn = false;
for (const k in window) if (k === 'tarvixDesktop') forIn = true;
report({page: 'top', early, type: typeof window.tarvixDesktop,
        same: window.tarvixDesktop === marker, version: marker && marker.version,
        keys: marker ? Object.keys(marker) : null, frozen: Object.isFrozen(marker),
        writable: d.writable, enumerable: d.enumerable, configurable: d.configurable,
        listed: Object.keys(window).includes('tarvixDesktop'), forIn, deleted, redefined,
        visibility: document.visibilityState, size: [innerWidth, innerHeight]})
  .then(() => frameReported)
  .then(() => { if (window.NEXT) location.href = window.NEXT; });
addEventListener('load', () => report({page: 'top', event: 'load'}));
</script></body></html>"""

FRAME_PAGE = """<!doctype html><script>""" + REPORT_JS + """
report({page: 'frame', type: typeof window.tarvixDesktop})
  .then(() => parent.postMessage('frame-reported', '*'));
</script>"""

SECOND_PAGE = """<!doctype html><script>""" + REPORT_JS + """
const m = window.tarvixDesktop;
report({page: 'second', type: typeof m, version: m && m.version,
        listed: Object.keys(window).includes('tarvixDesktop')});
</script>"""


class MainWindowTest(DesktopTest):

    def setUp(self):
        self.servers = WebServers()
        self.servers.page("/", MARKER_PAGE)
        self.servers.page("/frame", FRAME_PAGE)
        self.servers.page("/second", SECOND_PAGE)
        self.shell = None

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        self.servers.close()

    def start(self, *args):
        self.shell = Shell(self.desktop, *args)
        return self.shell

    def test_window_is_mapped_titled_sized_and_centred(self):
        self.start()
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window)
        top = self.servers.reports.wait(page="top", early="object")
        self.assertEqual(top["size"], [1200, 800], "the page's view")
        self.servers.reports.wait(page="top", event="load")
        skip_on_wayland(self, "the compositor places windows and keeps their size hints; "
                              "no client can read them")
        info = self.desktop.window_info(window)
        self.assertEqual((info["width"], info["height"]), (1200, 800))
        self.assertEqual(self.desktop.min_size(window), (380, 560))
        # Centred on first use: the content's centre sits at the screen's
        # centre, give or take the title bar and frame.
        centre_x = info["x"] + info["width"] / 2
        centre_y = info["y"] + info["height"] / 2
        self.assertLess(abs(centre_x - SCREEN[0] / 2), 16)
        self.assertLess(abs(centre_y - SCREEN[1] / 2), 40)

    def test_the_window_belongs_to_the_desktop_file_whatever_name_started_it(self):
        # A link of another name, as a wrapper or a packager's link would be.
        link = os.path.join(self.desktop.home, "bin", "tarvix")
        if not os.path.lexists(link):
            os.symlink(BINARY, link)
        self.shell = Shell(self.desktop, binary=link)
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window)
        expected = "tarvix-desktop" if WAYLAND else ["tarvix-desktop", "tarvix-desktop"]
        self.assertEqual(self.desktop.identity(window), expected)

    def test_marker_is_read_only_top_frame_only_and_follows_navigation(self):
        self.servers.page("/", MARKER_PAGE.replace(
            "<script>", f"<script>window.NEXT = '{OTHER_ORIGIN}/second';", 1))
        self.start()
        top = self.servers.reports.wait(page="top", received_by=APP_ORIGIN)
        self.assertEqual(top["early"], "object", "present before the page's own scripts")
        self.assertEqual(top["type"], "object")
        self.assertTrue(top["same"], "assignment, delete and redefinition change nothing")
        self.assertEqual(top["version"], "0.0.1")
        self.assertEqual(top["keys"], ["version"])
        self.assertTrue(top["frozen"])
        self.assertEqual((top["writable"], top["enumerable"], top["configurable"]),
                         (False, False, False))
        self.assertFalse(top["listed"])
        self.assertFalse(top["forIn"])
        self.assertIs(top["deleted"], False)
        self.assertIs(top["redefined"], False)

        frame = self.servers.reports.wait(page="frame")
        self.assertEqual(frame["type"], "undefined")

        second = self.servers.reports.wait(page="second", received_by=OTHER_ORIGIN)
        self.assertEqual((second["type"], second["version"], second["listed"]),
                         ("object", "0.0.1", False))

    def test_autostart_starts_hidden_with_the_page_loaded(self):
        self.start("--autostart")
        window = self.desktop.main_window()
        if not WAYLAND:
            self.assertEqual(self.desktop.window_info(window)["width"], 1200,
                             "the real main window")
        top = self.servers.reports.wait(page="top", early="object")
        self.assertEqual(top["visibility"], "hidden")
        self.servers.reports.wait(page="top", event="load")
        # Hidden and staying hidden: sampled over a second after the page loaded.
        self.desktop.stays_hidden(window, self)
        self.assertTrue(self.shell.alive())

    @isolated_only("a read-only mount")
    def test_web_data_that_cannot_be_kept_is_said_once_and_the_page_still_works(self):
        # Cookies and storage would be gone at every start: the user signed
        # out each time. (libsoup, in WebKit's network process, may warn
        # "Can't open .../cookies.sqlite" when it first needs a cookie, which
        # says nothing of what that costs.)
        data = os.path.join(self.desktop.home, ".local", "share", "com.tarvix.desktop")
        with read_only(data):
            self.start()
            self.servers.reports.wait(page="top", event="load")
            self.assertEqual(self.shell.terminate(), 0)
            said = [line for line in self.shell.stderr_lines() if "libsoup-WARNING" not in line]
            self.assertEqual(said, ["could not keep the web data for the next start: " + data +
                                    ": Read-only file system"])

    def test_close_request_hides_the_window_and_the_process_lives_on(self):
        self.start()
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window, "the window to be mapped")
        self.servers.reports.wait(page="top", event="load")
        self.desktop.close_window(window)
        self.desktop.wait_hidden(window, "the window to be hidden")
        self.assertTrue(self.shell.alive())
        if not WAYLAND:
            self.assertIn(window, self.desktop.windows_named("Tarvix"), "hidden, not destroyed")

    def test_the_keys_of_a_desktop_app(self):
        self.start()
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window)
        self.servers.reports.wait(page="top", event="load")
        # F5 and Control+R reload the page (with Shift, from the server).
        for keys in ("F5", "ctrl+r", "ctrl+shift+r"):
            with self.subTest(keys):
                self.servers.reports.clear()
                self.desktop.press(window, keys)
                self.servers.reports.wait(page="top", event="load")
        # Control+W hides the window, as its close button does.
        self.desktop.press(window, "ctrl+w")
        self.desktop.wait_hidden(window, "the window to be hidden")
        self.assertTrue(self.shell.alive())
        self.shell.stop()
        # Control+Q quits as the tray's quit does: status 0, the state saved.
        state = os.path.join(self.desktop.config_dir, ".window-state.json")
        if os.path.exists(state):
            os.remove(state)
        self.start()
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window)
        self.servers.reports.wait(page="top", event="load")
        self.desktop.press(window, "ctrl+q")
        self.assertEqual(self.shell.wait(), 0)
        self.assertTrue(os.path.exists(state))
        self.assertEqual(self.shell.stderr(), "")

    def test_a_wayland_socket_named_by_its_full_path(self):
        if not WAYLAND:
            self.skipTest("WAYLAND_DISPLAY is a Wayland setting")
        socket = os.path.join(self.desktop.dir, self.desktop.wayland)
        elsewhere = tempfile.mkdtemp(prefix="tarvix-runtime-")
        os.chmod(elsewhere, 0o700)
        try:
            # In the runtime folder, and outside it (a runtime folder of its
            # own, as the demo gives the shell).
            for name, env in (("in the runtime folder", self.desktop.env(WAYLAND_DISPLAY=socket)),
                              ("elsewhere", self.desktop.env(WAYLAND_DISPLAY=socket,
                                                             XDG_RUNTIME_DIR=elsewhere))):
                with self.subTest(name):
                    self.servers.reports.clear()
                    self.shell = Shell(self.desktop, env=env)
                    window = self.desktop.main_window()
                    self.desktop.wait_mapped(window)
                    self.servers.reports.wait(page="top", event="load")
                    assert_sandboxed(self, self.shell)
                    self.assertEqual(self.shell.terminate(), 0)
                    self.assertEqual(self.shell.stderr(), "")
                    self.shell = None
            self.assertEqual([n for n in os.listdir(elsewhere) if n.startswith("tarvix")], [],
                             "no link of ours left behind")
        finally:
            shutil.rmtree(elsewhere, ignore_errors=True)

    def test_termination_by_the_session_is_an_orderly_exit(self):
        self.start()
        self.servers.reports.wait(page="top", event="load")
        self.shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.shell.wait(), 0)
        self.assertEqual(self.shell.stderr(), "")


class SetUpThatExitsTest(unittest.TestCase):
    """A process that ends in a facility's set-up (a second launch handing
    over) starts no web engine process and writes nothing under the data and
    cache homes: the engine starts with the first window."""

    def setUp(self):
        self.desktop = Desktop()
        self.token = f"TARVIX_E2E_RUN={uuid.uuid4()}"

    def tearDown(self):
        self.desktop.close()

    def env(self):
        name, value = self.token.split("=", 1)
        return self.desktop.env(**{name: value})

    def test_set_up_that_exits_leaves_no_process_and_no_file(self):
        before = files_under(self.desktop.home)
        result = subprocess.run([SETUP_EXIT_BINARY], env=self.env(), capture_output=True,
                                text=True, timeout=60)
        self.assertEqual((result.returncode, ours(result.stderr)), (0, ""))
        self.assertEqual(processes_with(self.token), [])
        self.assertEqual(files_under(self.desktop.home) - before, set())

    def test_the_check_sees_what_a_window_starts(self):
        # The same observation on the real shell, which makes its window.
        servers = WebServers()
        servers.page("/", "<!doctype html><script>" + REPORT_JS + "report({page: 'up'});</script>")
        shell = Shell(self.desktop, env=self.env())
        try:
            servers.reports.wait(page="up")
            names = processes_with(self.token)  # comm: the first 15 bytes
            self.assertIn("WebKitWebProces", names)
            self.assertIn("WebKitNetworkPr", names)
            self.assertIn(".local/share/com.tarvix.desktop", files_under(self.desktop.home))
        finally:
            shell.stop()
            servers.close()


class NoDisplayTest(unittest.TestCase):
    def test_no_display_fails_start_up_with_101(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with tempfile.TemporaryDirectory() as runtime:
            # A runtime folder of its own: no running shell of the user's takes the launch over.
            env["XDG_RUNTIME_DIR"] = runtime
            result = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 101)
        self.assertTrue(result.stderr.startswith("error while building the Tarvix desktop app: "),
                        result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, "exactly one line")


if __name__ == "__main__":
    unittest.main()
