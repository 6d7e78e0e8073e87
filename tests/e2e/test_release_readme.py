"""The README's "Releasing" section, followed as written from a fresh clone.

The commands are taken from the section's sh blocks and run one by one in a
`git clone` of this repository, in a home of the test's own. Only two things
are put in for the test: the download host's address (the local HTTPS server
on 127.0.0.1 that serves release/ at /desktop/, standing in for the upload)
and the certificate the shell trusts for it (SSL_CERT_FILE). The lines that
start the installed shell run under the test's desktop. The installed 0.1.0
finds 0.2.0, keeps it, installs it when quit from the tray, and started again
is 0.2.0 and finds nothing newer: no loop.

It builds a second configuration from scratch (tarvix-desktop and
tarvix-release only): about 15 minutes on two busy cores."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (FIXTURE, KEPT, PORT_DOWNLOAD, Desktop, Shell, TrayHost, WebServers,
                     files_under, item_service, wait_until)

SOURCE_DIR = os.environ.get("TARVIX_E2E_SOURCE_DIR", "")
PUBLISHED = "https://download.tarvix.com"
LOCAL = f"https://127.0.0.1:{PORT_DOWNLOAD}"
SHELL_COMMAND = "~/.local/bin/tarvix-desktop"


def release_commands(readme):
    """The commands of the "Releasing" section's sh blocks, in order, with
    continued lines joined."""
    section = readme.split("\n## Releasing\n", 1)[1].split("\n## ", 1)[0]
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", section, re.S):
        for command in re.sub(r"\\\n\s*", "", block).splitlines():
            if command.strip():
                commands.append(command.strip())
    return commands


@unittest.skipUnless(shutil.which("git"), "git is not installed")
class ReleaseReadmeTest(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tarvix-readme-")
        self.clone = os.path.join(self.work, "clone")
        subprocess.run(["git", "clone", "--quiet", SOURCE_DIR, self.clone], check=True)
        self.home = os.path.join(self.work, "home")
        for sub in (".config", ".cache", ".local/share", "tmp"):
            os.makedirs(os.path.join(self.home, sub))
        # The desktop starts only when the shell does: not idle through the build.
        self.desktop = None
        self.host = None
        self.tray = None
        self.shell = None

    def tearDown(self):
        if self.tray:
            self.tray.close()
        if self.shell:
            self.shell.stop()
        if self.host:
            self.host.close()
        if self.desktop:
            self.desktop.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def env(self):
        """The maker's environment, in the test's home; in the test's desktop
        once it runs."""
        home = self.home
        dirs = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                "TMPDIR": os.path.join(home, "tmp"),
                "SSL_CERT_FILE": os.path.join(FIXTURE, "cert.pem")}
        if self.desktop:
            return self.desktop.env(**dirs)
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", **dirs}

    def serve(self, folder):
        """The upload: every file of release/ at /desktop/ on the local host."""
        self.host = WebServers(ports=(PORT_DOWNLOAD,))
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.host.file("/desktop/" + name, f.read())

    def asked(self):
        return [target for _, _, target in self.host.timed_requests]

    def test_the_readme_release_flow(self):
        with open(os.path.join(self.clone, "README.md")) as f:
            commands = release_commands(f.read())
        self.assertIn(SHELL_COMMAND, commands)
        home = self.home
        started = time.monotonic()
        shell_starts = 0
        for command in commands:
            command = command.replace(PUBLISHED, LOCAL)
            if command == SHELL_COMMAND:
                shell_starts += 1
                print(f"\nthe commands before the shell took {time.monotonic() - started:.0f} s")
                self.desktop = Desktop()
                self.start_and_update(self.env(), os.path.join(home, ".local/bin/tarvix-desktop"))
                continue
            ran = subprocess.run(["bash", "-c", command], cwd=self.clone, env=self.env(),
                                 capture_output=True, text=True)
            self.assertEqual(ran.returncode, 0, f"{command}\n{ran.stdout}\n{ran.stderr}")
            if "tarvix-release manifest" in command:
                # The release exists: "publish" it.
                self.serve(os.path.join(self.clone, "release"))
        self.assertEqual(shell_starts, 1)
        print(f"\nthe README's release flow took {time.monotonic() - started:.0f} s")

        # The secret key and the packages are where git does not look.
        status = subprocess.run(["git", "status", "--porcelain", "--ignored=no"], cwd=self.clone,
                                capture_output=True, text=True, check=True)
        self.assertEqual(status.stdout, "")
        self.assertTrue(os.path.isfile(os.path.join(self.clone, "release", "update.key")))

        # Started again it is 0.2.0 and finds nothing newer: no loop.
        self.host.timed_requests.clear()
        self.tray = TrayHost(self.desktop)
        self.tray.own_watcher()
        self.shell = Shell(self.desktop, env=self.env(),
                           binary=os.path.join(home, ".local/bin/tarvix-desktop"))
        wait_until(lambda: self.asked(), what="the manifest to be asked for again")
        service = item_service(self.shell.proc.pid)
        self.tray.wait_registered(service)
        time.sleep(3)  # a package request would follow the manifest at once
        self.assertEqual(self.asked(), ["/desktop/latest.json"])
        self.assertNotIn("Quit and update Tarvix", self.tray.labels(service))
        self.assertFalse(os.path.exists(os.path.join(home, ".cache", *KEPT)))

    def start_and_update(self, env, launcher):
        """The installed 0.1.0: finds, keeps and, quit from the tray, installs 0.2.0."""
        opt = os.path.join(env["HOME"], ".local/opt/Tarvix")
        with open(os.path.join(opt, "tarvix-bundle")) as f:
            self.assertEqual(f.read(), "com.tarvix.desktop 0.1.0\n")
        self.tray = TrayHost(self.desktop)
        self.tray.own_watcher()
        self.shell = Shell(self.desktop, env=env, binary=launcher)
        service = item_service(self.shell.proc.pid)
        self.tray.wait_registered(service)
        try:
            wait_until(lambda: "Quit and update Tarvix" in self.tray.labels(service),
                       what="the quit-and-update label")
        except AssertionError as e:
            alive = self.shell.alive()
            raise AssertionError(f"{e}; the shell {'runs' if alive else 'ended'}, its stderr: "
                                 f"{self.shell.stderr()!r}; asked: {self.asked()}") from None
        self.assertEqual(self.asked(), ["/desktop/latest.json",
                                        "/desktop/Tarvix-0.2.0-linux-x86_64.tar.gz"])
        self.tray.click_entry(service, "Quit and update Tarvix")
        self.assertEqual(self.shell.wait(), 0)
        self.assertEqual(self.shell.stderr(), "")
        self.shell = None
        self.tray.close()
        self.tray = None
        release_bundle = os.path.join(self.clone, "release", "Tarvix-0.2.0")
        self.assertEqual(files_under(opt), files_under(release_bundle))
        for name in ("tarvix-bundle", "tarvix-desktop-app"):
            with open(os.path.join(opt, name), "rb") as f, \
                    open(os.path.join(release_bundle, name), "rb") as g:
                self.assertEqual(f.read(), g.read(), name)


if __name__ == "__main__":
    unittest.main()
