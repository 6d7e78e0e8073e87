"""The main window comes back where the user left it: size and place, maximized
over its normal geometry, on a screen that still shows it; a damaged state
file is ignored and replaced; a window started hidden stays hidden; a
state that cannot be written is said once."""

import json
import os
import shutil
import time
import unittest

from harness import (WAYLAND, REPORT_JS, Desktop, Shell, WebServers, isolated_only, read_only,
                     wait_until, x11_only)

NO_PLACING = ("a Wayland client can neither move another client's window nor read or set "
              "where its own is: the compositor places windows")

PAGE = ("<!doctype html><script>" + REPORT_JS +
        "report({page: 'up', size: [innerWidth, innerHeight]});"
        "addEventListener('resize', () => report({page: 'up', size: [innerWidth, innerHeight]}));"
        "</script>")
MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
STATE_FILE = ".window-state.json"


def record(**fields):
    """A main-window record of the file, defaults first."""
    state = {"width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
             "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
    state.update(fields)
    return {"main": state}


class WindowStateTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.servers = WebServers()
        self.servers.page("/", PAGE)
        self.shell = None

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        self.servers.close()
        self.desktop.close()

    def state_file(self, desktop=None):
        return os.path.join((desktop or self.desktop).config_dir, STATE_FILE)

    def write_state(self, text):
        os.makedirs(self.desktop.config_dir, exist_ok=True)
        with open(self.state_file(), "w") as f:
            f.write(text)

    def read_state(self):
        with open(self.state_file()) as f:
            return f.read()

    def start(self, *args, desktop=None):
        """Starts the shell; returns its main window once mapped, with the
        geometry it had when it first appeared (on Wayland, where only the
        compositor knows where it is, the page's view: (None, None, width,
        height))."""
        desktop = desktop or self.desktop
        self.servers.reports.clear()
        self.shell = Shell(desktop, *args)
        window = desktop.main_window()
        if WAYLAND:
            desktop.wait_mapped(window)
            self.servers.reports.wait(page="up")
            return window, (None, None, *self.page_size())
        first = wait_until(lambda: desktop.mapped(window) and desktop.geometry(window),
                           what="the window to be mapped")
        return window, first

    def page_size(self):
        """The page's view of the window's size, once it has kept one for
        half a second."""
        def steady():
            seen = len(self.servers.reports.all())
            time.sleep(0.5)
            reports = self.servers.reports.all()
            return reports and len(reports) == seen and reports[-1]["size"]
        return tuple(wait_until(steady, what="the window's size to settle"))

    def quit(self):
        self.assertEqual(self.shell.terminate(), 0)
        self.assertEqual(self.shell.stderr(), "")
        self.shell = None

    def settle(self, window, expect):
        """Waits for the window to reach a geometry that expect() accepts."""
        return wait_until(lambda: expect(g := self.desktop.geometry(window)) and g,
                          what="the window to settle")

    @x11_only(NO_PLACING)
    def test_size_and_place_come_back_also_after_the_window_was_hidden(self):
        window, _ = self.start()
        self.desktop.move_resize(window, 150, 100, 900, 650)
        moved = self.settle(window, lambda g: g[2:] == (900, 650) and g[0] < 200)
        # Closing hides the window; the exit saves where it was, not where
        # it would show up next.
        self.desktop.close_window(window)
        self.desktop.wait_hidden(window, "the window to be hidden")
        self.quit()

        text = self.read_state()
        self.assertTrue(text.startswith('{\n  "main": {\n    "width": 900,\n    "height": 650,\n'),
                        text)
        self.assertTrue(text.endswith("\n  }\n}"), "no line break after the closing brace")
        saved = json.loads(text)["main"]
        self.assertEqual((saved["x"], saved["y"]), (150, 100), "the frame's top-left corner")

        window, first = self.start()
        self.assertEqual(first, moved, "the same place and size")

    @x11_only(NO_PLACING)
    def test_maximized_comes_back_maximized_over_its_normal_geometry(self):
        window, _ = self.start()
        self.desktop.move_resize(window, 200, 150, 800, 600)
        normal = self.settle(window, lambda g: g[2:] == (800, 600) and g[0] < 250)
        # As a user would, some time after the move: the shell has taken it
        # (and written it) before the maximize.
        self.wait_saved(lambda r: (r["x"], r["y"], r["width"], r["height"]) == (200, 150, 800, 600))
        self.desktop.set_maximized(window, True)
        wait_until(lambda: self.desktop.wm_state(window) >= MAXIMIZED, what="maximized")
        self.settle(window, lambda g: g[2] == self.desktop.screen[0])
        self.quit()
        saved = json.loads(self.read_state())["main"]
        self.assertEqual((saved["width"], saved["height"], saved["maximized"]), (800, 600, True))
        self.assertEqual((saved["prev_x"], saved["prev_y"]), (200, 150))

        window, _ = self.start()
        self.assertGreaterEqual(self.desktop.wm_state(window), MAXIMIZED)
        self.desktop.set_maximized(window, False)
        wait_until(lambda: not self.desktop.wm_state(window) & MAXIMIZED, what="un-maximized")
        self.assertEqual(self.settle(window, lambda g: g[2] < self.desktop.screen[0]), normal)

    @x11_only(NO_PLACING)
    def test_a_place_on_a_screen_that_is_gone_keeps_the_size_and_the_system_places_it(self):
        window, _ = self.start()
        self.desktop.move_resize(window, 1300, 420, 600, 600)
        self.settle(window, lambda g: g[2:] == (600, 600) and g[0] > 1300)
        self.wait_saved(lambda r: (r["width"], r["height"]) == (600, 600) and r["x"] >= 1300)
        self.quit()
        # The same home on a smaller screen: no corner of the saved rectangle
        # (1300, 420, 600 x 600) lies on 1024 x 768.
        small = Desktop(screen=(1024, 768))
        try:
            os.makedirs(small.config_dir)
            shutil.copy(self.state_file(), self.state_file(small))
            window, first = self.start(desktop=small)
            x, y, width, height = first
            self.assertEqual((width, height), (600, 600))
            self.assertTrue(0 <= x and x + width <= 1024 and 0 <= y and y + height <= 768, first)
        finally:
            self.shell.stop()
            self.shell = None
            small.close()

    def test_a_damaged_file_is_ignored_and_replaced(self):
        full = json.dumps(record(width=700, height=600, x=100, y=100), indent=2)
        for name, text in (("truncated", full[:len(full) // 2]),
                           ("a member missing", full.replace('"fullscreen": false', '"z": 0')),
                           ("out of range", full.replace('"width": 700', '"width": -700'))):
            with self.subTest(name):
                self.write_state(text)
                window, first = self.start()
                self.assertEqual(first[2:], (1200, 800), "the window's own size")
                self.quit()
                saved = json.loads(self.read_state())["main"]
                self.assertEqual((saved["width"], saved["height"]), (1200, 800))

    def test_a_window_started_hidden_stays_hidden_and_keeps_its_record(self):
        text = json.dumps(record(width=700, height=600, x=300, y=200, prev_x=10, prev_y=20),
                          indent=2)
        self.write_state(text)
        self.shell = Shell(self.desktop, "--autostart")
        window = self.desktop.main_window()
        self.servers.reports.wait(page="up")
        for _ in range(5):
            self.assertFalse(self.desktop.mapped(window))
            time.sleep(0.2)
        self.quit()
        self.assertEqual(self.read_state(), text, "captured where it was put, nothing made up")

    @isolated_only("a read-only mount")
    def test_a_state_that_cannot_be_written_is_said_once_a_run(self):
        # Tried twice: a second after the window was closed (hidden), and at
        # the end.
        with read_only(self.desktop.config_dir):
            window, _ = self.start()
            self.desktop.close_window(window)
            self.desktop.wait_hidden(window)
            time.sleep(2)
            self.assertEqual(self.shell.terminate(), 0)
            self.assertEqual(self.shell.stderr_lines(),
                             ["could not save the window state: " + self.state_file() +
                              ": Read-only file system"])

    def wait_saved(self, expect):
        """The record of the file once expect() accepts it, the shell still
        running: the file is kept current, not only written at exit."""
        def saved():
            try:
                record = json.loads(self.read_state())["main"]
            except (OSError, ValueError, KeyError):
                return None
            return expect(record) and record
        return wait_until(saved, what="the window state to be written")

    @x11_only(NO_PLACING)
    def test_the_state_survives_the_display_going_away(self):
        # A session may end by taking the display away before it asks its
        # programs to end: then no exit hook runs.
        window, _ = self.start()
        self.desktop.move_resize(window, 150, 100, 900, 650)
        moved = self.settle(window, lambda g: g[2:] == (900, 650) and g[0] < 200)
        self.wait_saved(lambda r: (r["x"], r["y"], r["width"], r["height"]) == (150, 100, 900, 650))
        text = self.read_state()
        self.desktop.end_display()
        self.shell.wait()
        self.assertEqual(self.read_state(), text, "whole, and as it was")
        self.shell = None

        later = Desktop()
        try:
            os.makedirs(later.config_dir)
            shutil.copy(self.state_file(), self.state_file(later))
            window, first = self.start(desktop=later)
            self.assertEqual(first, moved, "the same place and size")
        finally:
            self.shell.stop()
            self.shell = None
            later.close()

    def test_a_place_nobody_knew_is_saved_centred(self):
        # Where the place cannot be read (Wayland), a first record says the
        # window is centred, as it is: a later start on X11 keeps it there,
        # not in the top-left corner. Written while the shell runs, it also
        # survives the compositor going away.
        self.start()
        record = self.wait_saved(lambda r: (r["width"], r["height"]) == (1200, 800))
        screen_w, screen_h = self.desktop.screen
        if WAYLAND:
            self.assertEqual((record["x"], record["y"]), ((screen_w - 1200) // 2,
                                                          (screen_h - 800) // 2))
        self.desktop.end_display()
        self.shell.wait()
        self.shell = None

        on_x11 = Desktop(display_server="x11")
        try:
            os.makedirs(on_x11.config_dir)
            shutil.copy(self.state_file(), self.state_file(on_x11))
            self.servers.reports.clear()
            self.shell = Shell(on_x11)
            window = on_x11.main_window()
            x, y, width, height = wait_until(lambda: on_x11.mapped(window) and
                                             on_x11.geometry(window), what="the window")
            self.assertEqual((width, height), (1200, 800))
            self.assertLess(abs(x + width / 2 - screen_w / 2), 16, (x, y))
            self.assertLess(abs(y + height / 2 - screen_h / 2), 40, (x, y))
        finally:
            self.shell.stop()
            self.shell = None
            on_x11.close()

    def test_size_and_maximized_come_back_and_no_place_is_made_up(self):
        # The size from the file; on Wayland the place in it is left as it
        # was, since the shell cannot know where the compositor put the window.
        self.write_state(json.dumps(record(width=700, height=600, x=300, y=200), indent=2))
        self.start()
        self.assertEqual(self.page_size(), (700, 600))
        self.quit()
        saved = json.loads(self.read_state())["main"]
        self.assertEqual((saved["width"], saved["height"], saved["maximized"]), (700, 600, False))
        if WAYLAND:
            self.assertEqual((saved["x"], saved["y"]), (300, 200))

        # Maximized, over its normal size, and saved so.
        self.write_state(json.dumps(record(width=700, height=600, x=300, y=200, maximized=True),
                                    indent=2))
        self.start()
        self.assertEqual(self.page_size()[0], self.desktop.screen[0], "the screen's whole width")
        self.quit()
        saved = json.loads(self.read_state())["main"]
        self.assertEqual((saved["width"], saved["height"], saved["maximized"]), (700, 600, True))
        if WAYLAND:
            self.assertEqual((saved["x"], saved["y"]), (300, 200))


if __name__ == "__main__":
    unittest.main()
