"""The page and the network: a start page that the network kept away comes
back when the network changes and its host can be reached, or when the user
shows the window, once each time; an error page the server served, or a
host that still refuses, is not loaded in a loop. WebKit's network process
is watched as the page's own process is: when it ends, the page comes back,
over the certificate the test build trusts. The network changes for real,
in the suite's own network namespace (tests/e2e/isolated)."""

import os
import signal
import time
import unittest

from harness import (APP_ORIGIN, PORT_APP, REPORT_JS, DesktopTest, Shell, SynCounter, WebServers,
                     descendants, isolated_only, network_change, network_monitor, wait_until)

PAGE = """<!doctype html><title>Network test</title><script>""" + REPORT_JS + """
report({page: 'top', href: location.href});
</script>"""

# How long a page that is not to come back is given to come anyway.
QUIET = 3.0


@isolated_only("the network is changed")
class NetworkTest(DesktopTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # What the shell's GLib watches here: the kernel's routes over netlink
        # (there is no NetworkManager on the test's buses).
        assert network_monitor(cls.desktop.env()) == "GNetworkMonitorNetlink"

    def setUp(self):
        self.servers = None
        self.shell = None
        self.syns = SynCounter(PORT_APP)

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        if self.servers:
            self.servers.close()
        self.syns.close()

    def start_refused(self, *args):
        """The shell, with nothing listening on the origin's port, once its
        first load has been refused."""
        self.shell = Shell(self.desktop, *args)
        wait_until(lambda: self.syns.count() >= 1, what="a connection to the origin")
        time.sleep(0.5)  # the refusal reaches the page

    def serve(self, status=200):
        self.servers = WebServers()
        self.servers.page("/", PAGE, status=status)

    def requests_for_the_page(self):
        return [r for r in self.servers.requests if r == (PORT_APP, "/")]

    # ---- back with the network

    def test_refused_then_accepted_then_a_network_change_and_the_page_loads(self):
        self.start_refused()
        self.serve()
        time.sleep(QUIET)
        self.assertEqual(self.servers.reports.all(), [], "nothing tries again by itself")
        network_change()
        self.servers.reports.wait(page="top", received_by=APP_ORIGIN)

    def test_refused_then_accepted_then_the_window_shown_and_the_page_loads(self):
        self.start_refused("--autostart")
        self.serve()
        time.sleep(QUIET)
        self.assertEqual(self.servers.reports.all(), [])
        self.assertEqual(self.desktop.launch_again().returncode, 0)  # shows the window
        self.servers.reports.wait(page="top", received_by=APP_ORIGIN)

    def test_a_served_error_page_and_a_host_still_refusing_are_not_loaded_in_a_loop(self):
        with self.subTest("an HTTP 500 page"):
            self.serve(status=500)
            self.shell = Shell(self.desktop)
            self.servers.reports.wait(page="top")
            window = self.desktop.main_window()
            self.desktop.wait_mapped(window)
            network_change()
            self.desktop.close_window(window)
            self.desktop.wait_hidden(window)
            self.assertEqual(self.desktop.launch_again().returncode, 0)
            self.desktop.wait_mapped(window)
            time.sleep(QUIET)
            self.assertEqual(len(self.requests_for_the_page()), 1, "loaded once, as served")
            self.shell.stop()
            self.servers.close()
            self.servers = None
        with self.subTest("the host refuses after the change too"):
            self.start_refused()
            before = self.syns.count()
            network_change()
            wait_until(lambda: self.syns.count() > before, what="the page tried again")
            time.sleep(QUIET)
            self.assertEqual(self.syns.count(), before + 1, "one try for one change")

    # ---- the network process

    def network_process(self):
        found = [pid for pid, name, _ in descendants(self.shell.proc.pid)
                 if name == "WebKitNetworkPr"]
        return found and found[0]

    def test_the_network_process_ends_and_the_page_comes_back_over_the_trusted_certificate(self):
        self.serve()
        self.shell = Shell(self.desktop)
        self.servers.reports.wait(page="top")
        # The second end soon after the first: the page waits a second first.
        for said in ("loading the page again", "loading the page again in 1 s"):
            with self.subTest(said):
                old = wait_until(self.network_process, what="the network process")
                self.servers.reports.clear()
                os.kill(old, signal.SIGKILL)
                # Served with the test certificate, which only this build's
                # web view trusts, and only by being told.
                self.servers.reports.wait(page="top", received_by=APP_ORIGIN)
                self.assertNotEqual(self.network_process(), old)
        self.assertTrue(self.shell.alive())
        self.assertEqual(self.shell.stderr_lines(),
                         ["the web view's network process ended; loading the page again",
                          "the web view's network process ended; loading the page again in 1 s"])


if __name__ == "__main__":
    unittest.main()
