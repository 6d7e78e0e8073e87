"""One running copy: a later launch hands over to the running shell and ends
with status 0, the running shell's window comes forward (a sign-in link among
the arguments reaches it), a socket left by a killed shell is taken over, a
socket of another user is left alone, and garbage on the socket changes
nothing. Two or more real processes on one display and runtime directory."""

import os
import pwd
import signal
import socket
import stat
import unittest

from harness import (APP_ORIGIN, REPORT_JS, WAIT, WAYLAND, Desktop, DesktopTest, Shell,
                     WebServers, wait_until)

PAGE = ("<!doctype html><html><head><title>Single instance</title><script>" + REPORT_JS +
        "addEventListener('load', () => report({page: 'top', event: 'load'}));"
        "addEventListener('focus', () => report({page: 'top', event: 'focus'}));"
        "</script></head><body>Tarvix</body></html>")
CALLBACK = ("<!doctype html><script>" + REPORT_JS +
            "report({page: 'callback', href: location.href, hash: location.hash});</script>")


class SingleInstanceTest(DesktopTest):

    def setUp(self):
        self.servers = WebServers()
        self.servers.page("/", PAGE)
        self.servers.page("/auth/callback", CALLBACK)
        self.socket = self.desktop.instance_socket()
        self.shells = []

    def tearDown(self):
        for shell in self.shells:
            shell.stop()
        if os.path.lexists(self.socket):
            os.remove(self.socket)
        self.servers.close()

    def start(self, *args):
        """A shell that becomes the running copy: its page has loaded."""
        before = len(self.loads())
        shell = Shell(self.desktop, *args)
        self.shells.append(shell)
        wait_until(lambda: len(self.loads()) > before, what="the page to load")
        return shell

    def loads(self):
        return [r for r in self.servers.reports.all() if r.get("event") == "load"]

    def focus_events(self):
        return [r for r in self.servers.reports.all() if r.get("event") == "focus"]

    def assert_handed_over(self, *args, env=None):
        self.focused_before = len(self.focus_events())
        result = self.desktop.launch_again(*args, env=env)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def wait_forward(self, window):
        """The window is shown and has the keyboard focus: the window manager
        says so on X11; on Wayland the compositor tells only the client, and
        the page sees its document gain the focus."""
        self.desktop.wait_mapped(window, "the window to be mapped")
        if WAYLAND:
            wait_until(lambda: len(self.focus_events()) > self.focused_before,
                       what="the page to gain the focus")
        else:
            wait_until(lambda: self.desktop.active_window() == window,
                       what="the window to be focused")

    def test_a_second_launch_brings_the_hidden_window_forward_and_ends_with_0(self):
        first = self.start("--autostart")
        window = self.desktop.main_window()
        self.assertFalse(self.desktop.mapped(window))
        info = os.lstat(self.socket)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(info.st_mode & 0o077, 0, "usable by its owner only")

        # The desktop's token for the launch comes along: the window comes
        # forward as that launch (on X11 GTK marks it with the startup id; on
        # Wayland it activates it with the token, which weston, lacking
        # xdg-activation, does not take).
        token = "tarvix-e2e-launch_TIME4242"
        self.assert_handed_over(env=self.desktop.env(DESKTOP_STARTUP_ID=token,
                                                     XDG_ACTIVATION_TOKEN=token))
        self.wait_forward(window)
        if not WAYLAND:
            self.assertEqual(self.desktop.startup_id(window), token)
        # Hidden by closing it, it comes back again.
        self.desktop.close_window(window)
        self.desktop.wait_hidden(window, "the window to be hidden")
        self.assert_handed_over("--autostart")
        self.wait_forward(window)
        self.assertEqual(len(self.loads()), 1, "the later launches loaded no page of their own")

        # An orderly exit removes the socket file.
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(), 0)
        self.assertFalse(os.path.lexists(self.socket))

    def test_after_a_crash_the_next_launch_takes_the_socket_over(self):
        first = self.start()
        os.killpg(first.proc.pid, signal.SIGKILL)
        first.wait()
        self.assertTrue(os.path.lexists(self.socket), "the killed shell left its socket")

        self.start("--autostart")
        window = self.desktop.main_window()
        self.assertFalse(self.desktop.mapped(window))
        self.assert_handed_over()
        self.wait_forward(window)
        self.assertEqual(len(self.loads()), 2)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make another user's socket")
    def test_another_users_socket_is_neither_used_nor_deleted(self):
        nobody = pwd.getpwnam("nobody")
        theirs = socket.socket(socket.AF_UNIX)
        theirs.bind(self.socket)
        theirs.listen(4)
        os.chown(self.socket, nobody.pw_uid, nobody.pw_gid)
        before = os.lstat(self.socket)
        try:
            shell = self.start()
            self.assertTrue(shell.alive())
            after = os.lstat(self.socket)
            self.assertEqual((after.st_ino, after.st_uid), (before.st_ino, nobody.pw_uid))
            theirs.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="nothing was sent to it"):
                theirs.accept()
            self.assertEqual(shell.stderr(), "")
        finally:
            theirs.close()

    def test_garbage_on_the_socket_does_not_stop_the_listener(self):
        self.start("--autostart")
        window = self.desktop.main_window()
        # Not UTF-8; longer than any launch's arguments (the listener hangs up).
        for garbage in (b"\xff\xfe\x00\x00\x80", b"x" * (9 * 1024 * 1024)):
            with socket.socket(socket.AF_UNIX) as client:
                client.connect(self.socket)
                try:
                    client.sendall(garbage)
                except (BrokenPipeError, ConnectionResetError):
                    pass
        # One that never finishes holds up the launches behind it for a while only.
        stalling = socket.socket(socket.AF_UNIX)
        stalling.connect(self.socket)
        stalling.sendall(b"/\x00\x00tarvix-desktop")
        try:
            self.assert_handed_over()
            self.wait_forward(window)
        finally:
            stalling.close()

    def test_a_sign_in_link_given_to_a_second_launch_reaches_the_running_window(self):
        self.start()
        self.assert_handed_over("com.tarvix.desktop://auth/callback#t=2&state=a%20b")
        page = self.servers.reports.wait(page="callback")
        self.assertEqual(page["href"], f"{APP_ORIGIN}/auth/callback#t=2&state=a%20b")
        self.assertEqual(page["hash"], "#t=2&state=a%20b")


if __name__ == "__main__":
    unittest.main()
