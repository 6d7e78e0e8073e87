"""The README's "Releasing" section and its Debian package commands, each
followed as written from a fresh clone.

The commands are taken from the section's sh blocks and run one by one in a
`git clone` of this repository, in a home of the test's own. Only two things
are put in for the test: the download host's address (the local HTTPS server
on 127.0.0.1 that serves release/ at /desktop/, standing in for the upload)
and the certificate the shell trusts for it (SSL_CERT_FILE). The lines that
start the installed shell run under the test's desktop. The installed 0.1.0
finds 0.2.0, keeps it, installs it when quit from the tray, and started again
is 0.2.0 and finds nothing newer: no loop.

The Debian package's commands ("The Debian package and its APT repository")
run the same way, in a terminal as the maker types them (gpg asks for the
key's passphrase there; a stand-in pinentry answers): the key, a build with
self-update off, tarvix-deb, tarvix-apt-repo. Lintian finds no error in the
package and keeps only warnings that the README explains; the README's
install line installs it in a throwaway root, with its files where the
README says; and apt, through the package's own source, takes the
repository that the commands signed.

Each builds a configuration from scratch (the programs only, and the
release tool): about 15 minutes on two busy cores."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (FIXTURE, KEPT, PORT_DOWNLOAD, Desktop, Shell, ThrowawayRoot, TrayHost,
                     WebServers, files_under, item_service, wait_until)

SOURCE_DIR = os.environ.get("TARVIX_E2E_SOURCE_DIR", "")
PUBLISHED = "https://download.tarvix.com"
LOCAL = f"https://127.0.0.1:{PORT_DOWNLOAD}"
SHELL_COMMAND = "~/.local/bin/tarvix-desktop"


DEB_SECTION = "### The Debian package and its APT repository"
DEB_TOOLS = ["script", "gpg", "gpgconf", "lintian", "dpkg-deb", "dpkg-shlibdeps", "apt-ftparchive",
             "apt-get", "unshare", "nsenter", "pivot_root"]
# The maker at gpg's passphrase prompt: pinentry's Assuan protocol, every
# passphrase asked for answered with one (twice over when a new one is set).
PINENTRY = """#!/usr/bin/python3
import sys
print("OK ready", flush=True)
repeat = False
for line in sys.stdin:
    command = line.split(" ", 1)[0].strip().upper()
    repeat = repeat or command == "SETREPEAT"
    if command == "GETPIN":
        if repeat:
            print("S PIN_REPEATED", flush=True)
        print("D the maker's passphrase 7!", flush=True)
    print("OK", flush=True)
    if command == "BYE":
        break
"""
# What the README says the package installs (programs, desktop file, icons,
# AppStream file, documents, manual page, the repository's source and key).
DEB_FILES = {
    "/usr/bin/tarvix-desktop",
    "/usr/lib/tarvix-desktop/tarvix-desktop",
    "/usr/lib/tarvix-desktop/tarvix-desktop-app",
    "/usr/share/applications/tarvix-desktop.desktop",
    *(f"/usr/share/icons/hicolor/{size}/apps/tarvix-desktop.png"
      for size in ("32x32", "128x128", "256x256")),
    "/usr/share/metainfo/com.tarvix.desktop.metainfo.xml",
    "/usr/share/doc/tarvix-desktop/copyright",
    "/usr/share/doc/tarvix-desktop/changelog.Debian.gz",
    "/usr/share/man/man1/tarvix-desktop.1.gz",
    "/etc/apt/sources.list.d/tarvix-desktop.sources",
    "/usr/share/keyrings/tarvix-desktop.gpg",
    "/usr/share/lintian/overrides/tarvix-desktop",
}


def section(readme, heading):
    """The text under a heading line ("## Releasing") up to the next heading
    of its level or above."""
    level = len(heading.split(" ", 1)[0])
    text = readme.split(f"\n{heading}\n", 1)[1]
    return re.split(rf"\n#{{1,{level}}} ", text, maxsplit=1)[0]


def commands_of(readme, heading):
    """The commands of a section's sh blocks, in order, with continued lines
    joined."""
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", section(readme, heading), re.S):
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
            commands = commands_of(f.read(), "## Releasing")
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

    @unittest.skipUnless(os.geteuid() == 0 and all(shutil.which(t) for t in DEB_TOOLS),
                         "needs root and " + ", ".join(DEB_TOOLS))
    def test_the_readme_debian_package_flow(self):
        with open(os.path.join(self.clone, "README.md")) as f:
            readme = f.read()
        commands = commands_of(readme, DEB_SECTION)
        key_home = os.path.join(self.home, "tarvix-repo-key")
        self.addCleanup(subprocess.run, ["gpgconf", "--homedir", key_home, "--kill", "all"])
        pinentry = os.path.join(self.work, "pinentry")
        with open(pinentry, "w") as f:
            f.write(PINENTRY)
        os.chmod(pinentry, 0o755)
        started = time.monotonic()
        for command in commands:
            command = command.replace(PUBLISHED, LOCAL)
            if "tarvix-apt-repo" in command:
                # Signed on another day: the passphrase is asked for again.
                subprocess.run(["gpgconf", "--homedir", key_home, "--kill", "gpg-agent"])
            ran = subprocess.run(["script", "--quiet", "--return", "--command", command,
                                  "/dev/null"], cwd=self.clone, env=self.env(),
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True)
            self.assertEqual(ran.returncode, 0, f"{command}\n{ran.stdout}\n{ran.stderr}")
            if command == "mkdir -m 700 ~/tarvix-repo-key":
                with open(os.path.join(key_home, "gpg-agent.conf"), "w") as f:
                    f.write(f"pinentry-program {pinentry}\n")
        print(f"\nthe README's Debian package commands took {time.monotonic() - started:.0f} s")
        status = subprocess.run(["git", "status", "--porcelain", "--ignored=no"], cwd=self.clone,
                                capture_output=True, text=True, check=True)
        self.assertEqual(status.stdout, "")

        release = os.path.join(self.clone, "release")
        deb = os.path.join(release, "dist", "tarvix-desktop_0.2.0-1_amd64.deb")
        lintian = subprocess.run(["lintian", "--no-cfg", deb], capture_output=True, text=True)
        print(f"lintian:\n{lintian.stdout}")
        self.assertNotIn("E: ", lintian.stdout)
        explained = section(readme, DEB_SECTION)
        for line in lintian.stdout.splitlines():
            if line.startswith("W: "):
                self.assertIn(f"`W: {line.split()[2]}`", explained, line)
        print(f"size: {os.path.getsize(deb)} bytes")

        # The README's install line, as root in a throwaway root.
        install = re.search(r"^sudo (apt install \./tarvix-desktop_\S+_amd64\.deb)$",
                            section(readme, "## Install"), re.M).group(1)
        self.assertEqual(install, "apt install ./" + os.path.basename(deb))
        scratch = os.path.join(self.work, "root")
        os.makedirs(scratch)
        root = ThrowawayRoot(scratch, [self.work])
        self.addCleanup(root.close)
        installed = root.run(f"cd {os.path.dirname(deb)}\n{install}")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        listed = root.run("dpkg -L tarvix-desktop").stdout.splitlines()
        self.assertEqual({p for p in listed if not os.path.isdir(root.path(p))}, DEB_FILES)
        self.assertEqual(os.readlink(root.path("/usr/bin/tarvix-desktop")),
                         "../lib/tarvix-desktop/tarvix-desktop")
        with open(root.path("/usr/share/applications/tarvix-desktop.desktop")) as f:
            entry = f.read().splitlines()
        self.assertIn("Exec=/usr/bin/tarvix-desktop %u", entry)
        self.assertIn("MimeType=x-scheme-handler/com.tarvix.desktop;", entry)
        with open(root.path("/usr/lib/tarvix-desktop/tarvix-desktop-app"), "rb") as f:
            self.assertIn(b"tarvix-version:0.2.0\0", f.read())
        with open(root.path("/usr/share/keyrings/tarvix-desktop.gpg"), "rb") as f, \
                open(os.path.join(release, "tarvix-desktop.gpg"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        with open(root.path("/etc/apt/sources.list.d/tarvix-desktop.sources")) as f:
            source = f.read()
        self.assertIn(f"URIs: {LOCAL}/desktop/apt/\n", source)
        self.assertIn("Signed-By: /usr/share/keyrings/tarvix-desktop.gpg\n", source)

        # The upload: apt takes the signed repository through the package's
        # own source and key, and finds the release it holds.
        self.host = WebServers(ports=(PORT_DOWNLOAD,))
        repository = os.path.join(release, "apt-repo")
        for rel in files_under(repository):
            if os.path.isfile(os.path.join(repository, rel)):
                with open(os.path.join(repository, rel), "rb") as f:
                    self.host.file("/desktop/apt/" + rel, f.read())
        update = root.run(f"""
find /etc/apt/sources.list.d -type f ! -name tarvix-desktop.sources -delete
rm -f /etc/apt/sources.list
apt-get -q -o Acquire::https::CaInfo={FIXTURE}/cert.pem -o Acquire::Retries=0 update
apt-cache policy tarvix-desktop""")
        self.assertEqual(update.returncode, 0, update.stdout + update.stderr)
        self.assertNotIn("W: ", update.stdout + update.stderr)
        self.assertIn(f"{LOCAL}/desktop/apt stable/main amd64 Packages", update.stdout)
        self.assertIn("Candidate: 0.2.0-1", update.stdout)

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
