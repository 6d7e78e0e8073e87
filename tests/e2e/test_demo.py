"""The demo's whole flow with the end-to-end build: its web app and download
host (scripts/demo_site.py), a release 0.2.0 made by tarvix-release package
and manifest, the bundle installed by its own install script, and the demo's
browser stand-in (scripts/demo-browser) as xdg-open. Signing in goes out to
the browser, which follows the sign-in's redirect and opens the callback link
through the real xdg-open and the installed .desktop file; the shell shows
the callback page with the fragment. The update is found, kept, and installed
into the installed bundle when the user quits from the tray; started again,
the installed copy is the new release and finds nothing newer: no loop."""

import glob
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

from harness import (BINARY, FIXTURE, KEPT, NEXT_BINARY, PORT_APP, PORT_DOWNLOAD, DesktopTest,
                     Shell, TrayHost, files_under, item_service, mark_bundle, wait_until)

SOURCE_DIR = os.environ.get("TARVIX_E2E_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("TARVIX_E2E_BUILD_DIR", "")
RELEASE_TOOL = os.environ.get("TARVIX_E2E_RELEASE_TOOL", "")
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
from demo_site import DemoSite  # noqa: E402

NEW_VERSION = "0.2.0"


@unittest.skipUnless(os.path.exists("/usr/bin/xdg-open"), "xdg-utils is not installed")
class DemoTest(DesktopTest):

    def setUp(self):
        self.work = os.path.join(self.desktop.dir, "demo")
        shutil.rmtree(self.work, ignore_errors=True)
        # The bundle `cmake --install` lays out, with the test build's programs.
        bundle = os.path.join(self.work, "bundle", "Tarvix")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", bundle], check=True,
                       stdout=subprocess.DEVNULL)
        for program in ("tarvix-desktop", "tarvix-desktop-app"):
            shutil.copy2(os.path.join(os.path.dirname(BINARY), program), bundle)
        mark_bundle(bundle, "0.1.0")
        # Release 0.2.0: the test build's programs built as 0.2.0.
        self.next = os.path.join(self.work, "next")
        shutil.copytree(bundle, self.next, symlinks=True)
        for program in ("tarvix-desktop", "tarvix-desktop-app"):
            shutil.copy2(os.path.join(os.path.dirname(NEXT_BINARY), program), self.next)
        mark_bundle(self.next, NEW_VERSION)
        self.release = os.path.join(self.work, "release")
        os.makedirs(self.release)
        self.tool("package", self.next, "--version", NEW_VERSION, "--secret-key",
                  os.path.join(FIXTURE, "update.key"), "--out-dir", self.release)
        [self.package] = glob.glob(os.path.join(self.release, "*.tar.gz"))
        self.tool("manifest", "--version", NEW_VERSION, "--notes", "The demo's newer release",
                  "--url-base", f"https://127.0.0.1:{PORT_DOWNLOAD}/desktop",
                  "--output", os.path.join(self.release, "latest.json"), self.package)

        home = self.desktop.home
        self.opt = os.path.join(home, ".local", "opt", "Tarvix")
        shutil.rmtree(os.path.join(home, ".cache", KEPT[0]), ignore_errors=True)
        self.browser_log = os.path.join(self.work, "browser.jsonl")
        self.env = self.desktop.env(SSL_CERT_FILE=os.path.join(FIXTURE, "cert.pem"),
                                    TARVIX_DEMO_BROWSER_LOG=self.browser_log)
        subprocess.run([os.path.join(bundle, "install"), "--user"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "demo-browser"),
                    os.path.join(home, "bin", "xdg-open"))

        self.lines = []
        self.site = DemoSite(FIXTURE, PORT_APP, PORT_DOWNLOAD, self.release,
                             say=self.lines.append)
        self.tray = None
        self.shell = None

    def tearDown(self):
        if self.tray:
            self.tray.close()
        if self.shell:
            self.shell.stop()
        self.site.close()
        self.desktop.remove_fake_opener()
        subprocess.run([os.path.join(self.next, "uninstall"), "--user"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tool(self, *args):
        ran = subprocess.run([RELEASE_TOOL, *args], capture_output=True, text=True)
        self.assertEqual(ran.returncode, 0, ran.stderr)

    def browser_steps(self):
        if not os.path.exists(self.browser_log):
            return []
        with open(self.browser_log) as f:
            return [json.loads(line) for line in f]

    def test_sign_in_round_trip_and_update_on_quit(self):
        self.tray = TrayHost(self.desktop)
        self.tray.own_watcher()
        self.shell = Shell(self.desktop, env=self.env,
                           binary=os.path.join(self.desktop.home, ".local", "bin", "tarvix-desktop"))
        wait_until(lambda: self.site.find(page="index", in_shell=True), what="the index page")
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window, "the main window to be mapped")

        # Sign in: the button fills the lower part of the page (a first start
        # opens the window at 1200 x 800).
        self.desktop.click(window, 600, 800 - 80)
        callback = wait_until(lambda: self.site.find(page="callback"), what="the callback page")
        self.assertEqual(len(self.site.sign_ins), 1)
        link = self.site.sign_ins[0]
        self.assertEqual(callback["shown"], "#" + link.split("#", 1)[1])
        self.assertTrue(callback["in_shell"])
        start = f"https://127.0.0.1:{PORT_APP}/api/auth-bridge/start?to=desktop"
        self.assertEqual(self.browser_steps(), [["loaded", start, "303"], ["following", link]])

        # The update: found, downloaded, kept; the quit item says so.
        service = item_service(self.shell.proc.pid)
        self.tray.wait_registered(service)
        wait_until(lambda: "Quit and update Tarvix" in self.tray.labels(service),
                   what="the quit-and-update label")
        self.assertEqual(self.site.downloads,
                         ["/desktop/latest.json", "/desktop/" + os.path.basename(self.package)])
        kept = os.path.join(self.desktop.home, ".cache", *KEPT)
        self.assertEqual(files_under(kept), {"package.bin", "release.json"})

        # Installed on quit, into the installed bundle; the command still leads there.
        self.tray.click_entry(service, "Quit and update Tarvix")
        self.assertEqual(self.shell.wait(), 0)
        self.assertEqual(self.shell.stderr(), "")
        self.assertFalse(os.path.exists(kept))
        self.assertEqual(files_under(self.opt), files_under(self.next))
        for name in ("tarvix-desktop-app", "tarvix-bundle"):
            with open(os.path.join(self.opt, name), "rb") as f, \
                    open(os.path.join(self.next, name), "rb") as g:
                self.assertEqual(f.read(), g.read(), name)
        self.assertEqual(os.path.realpath(os.path.join(self.desktop.home, ".local", "bin",
                                                       "tarvix-desktop")),
                         os.path.join(self.opt, "tarvix-desktop"))

        # Started again, it is 0.2.0: it asks for the manifest, finds nothing
        # newer, and neither downloads nor keeps anything.
        self.site.downloads.clear()
        self.tray.close()
        self.tray = TrayHost(self.desktop)
        self.tray.own_watcher()
        self.shell = Shell(self.desktop, env=self.env,
                           binary=os.path.join(self.desktop.home, ".local", "bin", "tarvix-desktop"))
        wait_until(lambda: self.site.downloads, what="the manifest to be asked for again")
        service = item_service(self.shell.proc.pid)
        self.tray.wait_registered(service)
        time.sleep(3)  # a package request would follow the manifest at once
        self.assertEqual(self.site.downloads, ["/desktop/latest.json"])
        self.assertNotIn("Quit and update Tarvix", self.tray.labels(service))
        self.assertFalse(os.path.exists(kept))
        self.assertEqual(self.shell.stderr(), "")


if __name__ == "__main__":
    unittest.main()
