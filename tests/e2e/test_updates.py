"""Updates with the real program installed in a bundle folder of its own and a
local HTTPS download host: a newer release is found 5 s after start and kept;
a process killed with the update kept installs it at the next start, deletes
the kept files and restarts into the new program with the same arguments; a
kept update without a signed version is refused; one equal to the running
release is deleted silently; no network gives one "update check failed: "
line; quitting from the tray once an update is ready (the quit item says so)
installs it and ends with 0 without starting the new program."""

import json
import os
import shutil
import time
import unittest

from harness import (DesktopTest, KEPT, PORT_DOWNLOAD, REPORT_JS, RUNNING_VERSION, Desktop, Shell, TrayHost,
                     WebServers, files_under, install_bundle, item_service, keep, make_package,
                     manifest, process_start, recording_program, sign, wait_until)

PAGE = ("<!doctype html><html><head><title>Updates</title><script>" + REPORT_JS +
        "addEventListener('load', () => report({event: 'load'}));</script></head>"
        "<body>Tarvix</body></html>")
MANIFEST_PATH = "/desktop/latest.json"
PACKAGE_PATH = "/Tarvix-0.2.0.tar.gz"
FIRST_DELAY = 5.0
SIGNED_VERSION_MISSING = (
    "could not install the kept update: The update signature does not specify the version it "
    "was signed for, which `requireSignedVersion` requires. Re-sign and re-publish this "
    "release, or disable `requireSignedVersion`.")


class UpdatesTest(DesktopTest):

    def setUp(self):
        home = self.desktop.home
        self.kept = os.path.join(home, ".cache", *KEPT)
        shutil.rmtree(self.kept, ignore_errors=True)
        self.bundle = os.path.join(home, "opt", "Tarvix")
        self.launcher = install_bundle(self.bundle)
        self.record = os.path.join(self.desktop.dir, "new-program-ran.txt")
        for stale in (self.record, self.record + ".go"):
            if os.path.exists(stale):
                os.remove(stale)
        self.servers = WebServers()
        self.servers.page("/", PAGE)
        self.host = None
        self.shells = []
        self.trays = []

    def tearDown(self):
        for tray in self.trays:
            tray.close()
        for shell in self.shells:
            shell.stop()
        if self.host:
            self.host.close()
        self.servers.close()

    def start(self, *args):
        env = self.desktop.env(SSL_CERT_FILE=os.path.join(os.environ["TARVIX_E2E_FIXTURE"],
                                                          "cert.pem"))
        shell = Shell(self.desktop, *args, env=env, binary=self.launcher)
        self.shells.append(shell)
        return shell

    def serve(self, release, package):
        """The download host on its own port: the manifest and the package."""
        self.host = WebServers(ports=(PORT_DOWNLOAD,))
        self.host.file(MANIFEST_PATH, json_text(release), kind="application/json")
        self.host.file(PACKAGE_PATH, package)

    def new_release(self, version, trusted_comment, marked=None):
        # A bundle holds the launcher, the shell and the mark of its release
        # (`marked`, when it is to be another's); the shell here is a
        # stand-in that records how it was started.
        package = make_package({"tarvix-desktop": ("#!/bin/sh\nexit 0\n", 0o755),
                                "tarvix-desktop-app": recording_program(self.record,
                                                                        self.record + ".go")},
                               marked or version)
        url = f"https://127.0.0.1:{PORT_DOWNLOAD}{PACKAGE_PATH}"
        return manifest(version, url, sign(package, trusted_comment, self.desktop.dir)), package

    def page_loaded(self):
        self.servers.reports.wait(event="load")

    def test_found_kept_and_installed_at_the_next_start_after_a_kill(self):
        release, package = self.new_release("0.2.0", "timestamp:1700000000\tfile:Tarvix-0.2.0.tar.gz"
                                            "\tversion:0.2.0")
        self.serve(release, package)
        shell = self.start("--autostart")
        started = process_start(shell.proc.pid)
        release_file = os.path.join(self.kept, "release.json")
        wait_until(lambda: os.path.exists(release_file), what="the kept release")
        # The first check waits 5 s after the process began.
        requests = self.host.timed_requests
        self.assertEqual([target for _, _, target in requests], [MANIFEST_PATH, PACKAGE_PATH])
        self.assertGreaterEqual(requests[0][0] - started, FIRST_DELAY)
        with open(os.path.join(self.kept, "package.bin"), "rb") as f:
            self.assertEqual(f.read(), package)
        with open(release_file) as f:  # as received, members sorted, no whitespace
            self.assertEqual(f.read(), json.dumps(release, sort_keys=True, separators=(",", ":")))
        self.assertEqual(shell.stderr(), "")

        # Killed: nothing runs at exit; the kept files stay.
        shell.kill()
        self.assertEqual(files_under(self.kept), {"package.bin", "release.json"})
        self.assertEqual(files_under(self.bundle),
                         {"tarvix-desktop", "tarvix-desktop-app", "tarvix-bundle"})

        # The next start installs, deletes the kept files and becomes the new
        # program (same process) with the same arguments, before any window.
        # The new program waits to be let go, so that windows are looked for
        # while it runs, not after it has ended.
        self.host.close()
        self.host = None
        self.servers.reports.clear()
        again = self.start("--autostart", "second run")
        wait_until(lambda: os.path.exists(self.record), what="the new program to run")
        self.assertTrue(again.alive())
        self.assertEqual(self.desktop.windows_named("Tarvix"), [])
        self.assertEqual(self.servers.reports.all(), [], "no page was loaded")
        with open(self.record + ".go", "w"):
            pass
        self.assertEqual(again.wait(), 0)
        with open(self.record) as f:
            self.assertEqual(f.read().splitlines(),
                             [os.path.join(self.bundle, "tarvix-desktop-app"), "--autostart",
                              "second run"])
        self.assertEqual(again.stderr(), "")
        self.assertFalse(os.path.exists(self.kept))
        self.assertEqual(files_under(self.bundle),
                         {"tarvix-desktop", "tarvix-desktop-app", "tarvix-bundle"})

    def test_quit_from_the_tray_installs_and_exits_without_restarting(self):
        tray = TrayHost(self.desktop)
        self.trays.append(tray)
        tray.own_watcher()
        release, package = self.new_release("0.2.0", "version:0.2.0")
        self.serve(release, package)
        shell = self.start("--autostart")
        service = item_service(shell.proc.pid)
        tray.wait_registered(service)
        # Ready: kept, and the quit item relabelled.
        wait_until(lambda: "Quit and update Tarvix" in tray.labels(service),
                   what="the quit-and-update label")
        self.assertEqual(files_under(self.kept), {"package.bin", "release.json"})
        tray.click_entry(service, "Quit and update Tarvix")
        self.assertEqual(shell.wait(), 0)
        self.assertEqual(shell.stderr(), "")
        self.assertFalse(os.path.exists(self.kept))
        # The new release is in place, and it was not started.
        self.assertEqual(files_under(self.bundle),
                         {"tarvix-desktop", "tarvix-desktop-app", "tarvix-bundle"})
        with open(os.path.join(self.bundle, "tarvix-desktop-app")) as f:
            self.assertEqual(f.read(), recording_program(self.record, self.record + ".go")[0])
        self.assertFalse(os.path.exists(self.record))

    def test_kept_updates_that_do_not_install(self):
        cases = [
            ("version not signed", "0.2.0", "timestamp:1700000000\tfile:Tarvix-0.2.0.tar.gz",
             None, [SIGNED_VERSION_MISSING]),
            ("the running release", RUNNING_VERSION, f"version:{RUNNING_VERSION}", None, []),
            # Installed, this copy would never be updated again.
            ("a tree marked for another release", "0.2.0", "version:0.2.0", RUNNING_VERSION,
             ["could not install the kept update: the package's tarvix-bundle file names "
              f"{RUNNING_VERSION}, the release is 0.2.0"]),
        ]
        for name, version, comment, marked, expected in cases:
            with self.subTest(name):
                self.servers.reports.clear()
                release, package = self.new_release(version, comment, marked)
                keep(self.kept, release, package)
                before = files_under(self.bundle)
                shell = self.start()
                self.page_loaded()
                # Lines about the kept update come first, before any window:
                # they lead the error stream, nothing before them.
                lines = shell.stderr_lines()
                self.assertEqual(lines[:len(expected)], expected)
                self.assertFalse(any("kept update" in line for line in lines[len(expected):]),
                                 lines)
                self.assertFalse(os.path.exists(self.kept))
                self.assertEqual(files_under(self.bundle), before)
                self.assertFalse(os.path.exists(self.record))
                shell.stop()

    def test_no_network_gives_one_line_five_seconds_after_start(self):
        shell = self.start()  # nothing listens on the download port
        started = process_start(shell.proc.pid)
        self.page_loaded()
        line = "update check failed: "
        # Looked for every 10 ms, so the line was written at most that much
        # (and a read) before it was seen.
        wait_until(lambda: line in shell.stderr(), interval=0.01, what="the failed check")
        seen = time.monotonic()
        self.assertGreaterEqual(seen - 0.02 - started, FIRST_DELAY)
        lines = shell.stderr_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(line), lines)
        self.assertIn("127.0.0.1", lines[0])
        self.assertTrue(shell.alive())
        self.assertFalse(os.path.exists(self.kept))


def json_text(value):
    return json.dumps(value)


if __name__ == "__main__":
    unittest.main()
