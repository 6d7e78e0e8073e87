"""The Debian package and its APT repository, for real: tarvix-deb makes
0.1.0 and 0.2.0 packages of the test build (self-update off), tarvix-apt-repo
makes signed repositories of them, served over HTTPS on 127.0.0.1, and in a
throwaway root (harness.ThrowawayRoot: an overlay over /, left behind when
the test ends) apt installs the package, the installed shell runs on the
test's X11 desktop (its window, its tray icon, a sign-in link through the
real xdg-open), apt upgrades it under the running copy, which goes on until
it is quit, the next start is 0.2.0 with the window and the sign-in kept,
without the web view's sandbox programs the shell does not start, a
repository signed by another key is refused, and the purge leaves nothing of
the package. Needs root (CI runs as root) and Debian's tools."""
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (FIXTURE, PORT_DOWNLOAD, REPORT_JS, Desktop, Shell,
                     ThrowawayRoot, TrayHost, WebServers, assert_sandboxed, item_service,
                     wait_until)

BUILD = os.environ.get("TARVIX_E2E_BUILD_DIR", "")
SOURCE = os.environ.get("TARVIX_E2E_SOURCE_DIR", "")
REPOSITORY = f"https://127.0.0.1:{PORT_DOWNLOAD}/apt/"
TOOLS = ["apt-get", "apt-ftparchive", "dpkg-shlibdeps", "dpkg-deb", "gpg", "lintian", "unshare",
         "nsenter", "pivot_root", "xdg-open", "Xvfb", "openbox"]
SHELL = "/usr/bin/tarvix-desktop"
TRAY = ["Open Tarvix", "Open at login", "---", "Quit Tarvix"]  # nothing about updates

# What the package installs, each checked after the install and after the purge.
PACKAGE_FILES = [
    "/usr/bin/tarvix-desktop",
    "/usr/lib/tarvix-desktop/tarvix-desktop",
    "/usr/lib/tarvix-desktop/tarvix-desktop-app",
    "/usr/share/applications/tarvix-desktop.desktop",
    "/usr/share/metainfo/com.tarvix.desktop.metainfo.xml",
    "/usr/share/icons/hicolor/32x32/apps/tarvix-desktop.png",
    "/usr/share/icons/hicolor/128x128/apps/tarvix-desktop.png",
    "/usr/share/icons/hicolor/256x256/apps/tarvix-desktop.png",
    "/usr/share/doc/tarvix-desktop/copyright",
    "/usr/share/doc/tarvix-desktop/changelog.Debian.gz",
    "/usr/share/keyrings/tarvix-desktop.gpg",
    "/etc/apt/sources.list.d/tarvix-desktop.sources",
    "/usr/share/man/man1/tarvix-desktop.1.gz",
]

# The web app's page: it signs in once (a cookie that outlives the
# session's end, as a sign-in's does) and says what it sees.
APP_PAGE = ("<!doctype html><title>App</title><script>" + REPORT_JS + """
const had = document.cookie;
if (!had.includes('session=')) {
  document.cookie = 'session=signed-in; max-age=86400; path=/; secure; samesite=lax';
}
report({page: 'app', cookie: had, marker: typeof window.tarvixDesktop});
</script>""")
# The sign-in's end: it takes the fragment, then goes on to the app.
CALLBACK_PAGE = ("<!doctype html><script>" + REPORT_JS +
                 "report({page: 'callback', hash: location.hash})"
                 ".finally(() => location.replace('/'));</script>")


def running_version(pid):
    """The release that process `pid` runs: the version built into its
    program ("tarvix-version:" in its bytes, as tarvix-release reads it),
    read from the image the process was started from, which stays the same
    file when apt puts another at its path."""
    with open(f"/proc/{pid}/exe", "rb") as f:
        found = re.search(rb"tarvix-version:([0-9A-Za-z.+-]+)\0", f.read())
    return found and found.group(1).decode()


def read(path):
    """The file's text; empty while there is none."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Site(http.server.SimpleHTTPRequestHandler):
    asked = []  # every path asked for

    def log_message(self, *args):
        pass

    def do_GET(self):
        Site.asked.append(self.path)
        super().do_GET()


@unittest.skipUnless(os.geteuid() == 0 and all(shutil.which(t) for t in TOOLS),
                     "needs root and " + ", ".join(TOOLS))
class DebianPackageTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tarvix-deb-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.work = os.path.join(self.top, "work")
        os.makedirs(os.path.join(self.top, "root"))
        os.makedirs(os.path.join(self.work, "site"))
        self.gnupg = {}
        for name in ("maker", "other"):
            home = os.path.join(self.top, "gnupg-" + name)
            os.makedirs(home, mode=0o700)
            self.addCleanup(subprocess.run, ["gpgconf", "--homedir", home, "--kill", "all"])
            self.run_ok(["gpg", "--homedir", home, "--batch", "--quiet", "--passphrase", "",
                         "--quick-gen-key", f"Tarvix {name} <{name}@example.com>", "ed25519",
                         "sign", "never"])
            self.gnupg[name] = home
        with open(os.path.join(self.work, "repo.gpg"), "wb") as key:
            key.write(self.run_ok(["gpg", "--homedir", self.gnupg["maker"], "--export"]).stdout)
        shutil.copy(os.path.join(FIXTURE, "cert.pem"), os.path.join(self.work, "cert.pem"))
        self.shell = None
        Site.asked = []

    def run_ok(self, command, **kwargs):
        done = subprocess.run(command, capture_output=True, timeout=300, **kwargs)
        self.assertEqual(done.returncode, 0,
                         f"{command}: {done.stderr.decode(errors='replace')}")
        return done

    def inside(self, script, env=None):
        """Runs a step in the throwaway root; its output."""
        done = self.root.run(script, env=env)
        self.assertEqual(done.returncode, 0, f"{script}\n{done.stdout}\n{done.stderr}")
        return done.stdout

    def apt(self, arguments):
        return (f"apt-get -q -o Acquire::https::CaInfo={self.work}/cert.pem "
                f"-o Acquire::Retries=0 {arguments}")

    def installed_version(self):
        return self.inside("dpkg-query -W -f='${Version}' tarvix-desktop")

    def bundle(self, programs):
        folder = tempfile.mkdtemp(dir=self.top)
        for name in ("tarvix-desktop", "tarvix-desktop-app"):
            shutil.copy(os.path.join(programs, name), folder)
        for name in ("tarvix-desktop.desktop", "com.tarvix.desktop.metainfo.xml"):
            shutil.copy(os.path.join(BUILD, "packaging", "linux", name), folder)
        for file, size in (("32x32.png", "32x32"), ("128x128.png", "128x128"),
                           ("128x128@2x.png", "256x256")):
            apps = os.path.join(folder, "icons", "hicolor", size, "apps")
            os.makedirs(apps)
            shutil.copy(os.path.join(SOURCE, "packaging", "icons", file),
                        os.path.join(apps, "tarvix-desktop.png"))
        return folder

    def make_deb(self, programs, version):
        done = self.run_ok([os.path.join(BUILD, "tarvix-deb"), "--key",
                            os.path.join(self.work, "repo.gpg"), "--bundle", self.bundle(programs),
                            "--version", version, "--repository", REPOSITORY,
                            "--out", os.path.join(self.top, "debs")])
        return done.stdout.decode().strip()

    def make_repo(self, name, signer, debs):
        self.run_ok([os.path.join(BUILD, "tarvix-apt-repo"), "--keyring", self.gnupg[signer],
                     "--out", os.path.join(self.work, name), *debs])

    def publish(self, name):
        """What the repository's address serves from now on (a relative
        link, seen alike by the server outside and apt inside)."""
        link = os.path.join(self.work, "site", "apt")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.join("..", name), link)

    def serve(self):
        site = os.path.join(self.work, "site")
        handler = lambda *a, **k: Site(*a, directory=site, **k)  # noqa: E731
        server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT_DOWNLOAD), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(FIXTURE, "cert.pem"), os.path.join(FIXTURE, "key.pem"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

    def start_desktop(self):
        """The user's session, reachable from inside the throwaway root: its
        folder (home, runtime folder, bus) and the display's socket folder."""
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.servers = WebServers()
        self.addCleanup(self.servers.close)
        self.servers.page("/", APP_PAGE)
        self.servers.page("/auth/callback", CALLBACK_PAGE)
        self.root = ThrowawayRoot(os.path.join(self.top, "root"),
                                  [self.work, self.desktop.dir, "/tmp/.X11-unix"])
        self.addCleanup(self.root.close)
        self.tray = TrayHost(self.desktop)
        self.addCleanup(self.tray.close)
        self.tray.own_watcher()
        self.addCleanup(self.stop_shell)
        # A build that updated itself would ask the download host, whose
        # address is the repository's host; the shell trusts it.
        self.env = self.desktop.env(SSL_CERT_FILE=os.path.join(self.work, "cert.pem"))

    def stop_shell(self):
        if self.shell:
            self.shell.stop()
            self.shell = None

    def start_shell(self):
        """/usr/bin/tarvix-desktop in the throwaway root, as the user starts
        it; returns its main window once the app's page has reported."""
        self.servers.reports.clear()
        command = self.root.command(SHELL)
        self.shell = Shell(self.desktop, *command[1:], env=self.env, binary=command[0])
        self.servers.reports.wait(page="app")
        window = self.desktop.main_window()
        self.desktop.wait_mapped(window)
        self.service = item_service(self.shell.proc.pid)
        self.tray.wait_registered(self.service)
        return window

    def quit_from_tray(self):
        self.tray.click_entry(self.service, "Quit Tarvix")
        self.assertEqual(self.shell.wait(), 0)
        self.assertEqual(self.shell.stderr(), "")
        self.stop_shell()

    def open_link(self, fragment):
        """A sign-in link opened through the real xdg-open inside the root;
        the fragment the callback page received, once the app's page is
        back."""
        self.servers.reports.clear()
        link = f"com.tarvix.desktop://auth/callback#{fragment}"
        opened = subprocess.run(self.root.command("xdg-open", link), env=self.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        received = self.servers.reports.wait(page="callback")["hash"]
        self.servers.reports.wait(page="app")
        return received

    def test_install_run_upgrade_under_the_running_copy_refuse_and_purge(self):
        first = self.make_deb(os.path.join(BUILD, "tests", "e2e", "bin-deb"), "0.1.0")
        second = self.make_deb(os.path.join(BUILD, "tests", "e2e", "bin-deb-next"), "0.2.0")
        self.assertTrue(first.endswith("/tarvix-desktop_0.1.0-1_amd64.deb"), first)

        # Debian's checker: no error; the warnings kept are the README's.
        lintian = subprocess.run(["lintian", "--no-cfg", first], capture_output=True, text=True,
                                 timeout=300)
        print(f"lintian:\n{lintian.stdout}{lintian.stderr}")
        self.assertNotIn("E: ", lintian.stdout)
        tags = {line.split()[2] for line in lintian.stdout.splitlines() if line.startswith("W: ")}
        self.assertLessEqual(tags, {"initial-upload-closes-no-bugs"})

        depends = self.run_ok(["dpkg-deb", "--field", first, "Depends"]).stdout.decode()
        print(f"size: {os.path.getsize(first)} bytes; Depends: {depends}")
        names = {d.split()[0] for d in depends.replace("|", ",").split(",") if d.strip()}
        for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libc6", "libcurl4", "libarchive13",
                       "bubblewrap", "xdg-dbus-proxy", "xdg-utils"):
            self.assertIn(needed, names)

        self.make_repo("repo", "maker", [first])
        self.make_repo("repo-next", "maker", [first, second])
        # A later release in a repository signed by someone else.
        third = self.make_deb(os.path.join(BUILD, "tests", "e2e", "bin-deb-next"), "0.3.0")
        self.make_repo("repo-other", "other", [first, second, third])
        # Each published after the one before (made within the same second
        # here): the server's If-Modified-Since answer must not let apt keep
        # the index it has.
        for hours, name in ((1, "repo-next"), (2, "repo-other")):
            for folder, _, files in os.walk(os.path.join(self.work, name, "dists")):
                for file in files:
                    later = os.path.getmtime(os.path.join(folder, file)) + 3600 * hours
                    os.utime(os.path.join(folder, file), (later, later))
        self.publish("repo")
        self.serve()
        self.start_desktop()

        # Only the repository under test: no mirror is reached.
        self.inside(f"""
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
cat >/etc/apt/sources.list.d/first.sources <<EOF
Types: deb
URIs: {REPOSITORY}
Suites: stable
Components: main
Signed-By: {self.work}/repo.gpg
EOF
{self.apt("update")}
{self.apt("install -y tarvix-desktop")}""")
        self.assertEqual(self.installed_version(), "0.1.0-1")
        missing = [f for f in PACKAGE_FILES if not os.path.lexists(self.root.path(f))]
        self.assertEqual(missing, [])
        with open(self.root.path("/etc/apt/sources.list.d/tarvix-desktop.sources")) as f:
            self.assertIn(f"URIs: {REPOSITORY}\n", f.read())
        self.assertEqual(os.readlink(self.root.path(SHELL)), "../lib/tarvix-desktop/tarvix-desktop")
        # The desktop's database names the package's file as the handler of
        # the sign-in scheme, for a user who never set one.
        handler = self.inside("useradd -m newcomer && su newcomer -c "
                              "'xdg-mime query default x-scheme-handler/com.tarvix.desktop'")
        self.assertEqual(handler.strip(), "tarvix-desktop.desktop")

        # The installed shell, run as the user runs it: the window shows the
        # app's page, with the web process in its sandbox; the tray icon
        # registers; a sign-in link reaches it through the desktop's opener.
        window = self.start_shell()
        first_pid = self.shell.proc.pid
        self.assertEqual(running_version(first_pid), "0.1.0")
        page = self.servers.reports.find(page="app")
        self.assertEqual((page["marker"], page["cookie"]), ("object", ""))
        self.assertEqual(self.servers.cookies[0], ("/", None))
        assert_sandboxed(self, self.shell)
        self.assertEqual(self.tray.labels(self.service), TRAY)
        self.assertEqual(self.open_link("t=1"), "#t=1")
        # Where the user puts the window; kept a second after it moved.
        self.desktop.move_resize(window, 150, 100, 900, 650)
        moved = wait_until(lambda: (g := self.desktop.geometry(window))[2:] == (900, 650) and
                           g[0] < 200 and g, what="the window to take its new place and size")
        state = os.path.join(self.desktop.config_dir, ".window-state.json")
        wait_until(lambda: '"width": 900' in read(state), what="the window state to be kept")

        # apt brings 0.2.0 through the package's own source, under the
        # running copy.
        os.remove(self.root.path("/etc/apt/sources.list.d/first.sources"))
        self.publish("repo-next")
        started = time.monotonic()
        self.inside(f"{self.apt('update')}\n{self.apt('upgrade -y')}")
        upgrade_seconds = time.monotonic() - started
        print(f"apt-get update && apt-get upgrade from the local repository: "
              f"{upgrade_seconds:.1f} s")
        self.assertEqual(self.installed_version(), "0.2.0-1")
        with open(self.root.path("/usr/lib/tarvix-desktop/tarvix-desktop-app"), "rb") as f:
            self.assertIn(b"tarvix-version:0.2.0\0", f.read())

        # The running copy is still 0.1.0, its program now a replaced file,
        # and it goes on: a reload, a new page from a later launch (0.2.0's
        # launcher hands the link over), the tray.
        self.assertTrue(os.readlink(f"/proc/{first_pid}/exe").endswith(" (deleted)"))
        self.assertEqual(running_version(first_pid), "0.1.0")
        self.servers.reports.clear()
        self.desktop.press(window, "F5")
        self.assertEqual(self.servers.reports.wait(page="app")["cookie"], "session=signed-in")
        self.assertEqual(self.open_link("t=2"), "#t=2")
        self.assertEqual(self.tray.labels(self.service), TRAY)
        # A build that updated itself would have asked by now (five seconds
        # after its start).
        time.sleep(max(0.0, 6 - (time.monotonic() - self.shell.started)))
        self.quit_from_tray()

        # The next start is 0.2.0, where the user left the window, signed in.
        self.servers.cookies.clear()
        window = self.start_shell()
        self.assertEqual(running_version(self.shell.proc.pid), "0.2.0")
        self.assertEqual(wait_until(lambda: self.desktop.mapped(window) and
                                    self.desktop.geometry(window), what="the window"), moved)
        self.assertEqual(self.servers.cookies[0], ("/", "session=signed-in"))
        assert_sandboxed(self, self.shell)
        self.assertEqual(self.tray.labels(self.service), TRAY)
        self.quit_from_tray()
        self.assertEqual([p for p in Site.asked if not p.startswith("/apt/")], [])

        # Without its sandbox's programs the shell does not start: it names
        # what to install, and no web process runs unsandboxed.
        for program, package in (("/usr/bin/bwrap", "bubblewrap"),
                                 ("/usr/bin/xdg-dbus-proxy", "xdg-dbus-proxy")):
            with self.subTest(program):
                self.inside(f"mv {program} {program}.gone")
                ran = subprocess.run(self.root.command(SHELL), env=self.env, capture_output=True,
                                     text=True, timeout=60)
                self.inside(f"mv {program}.gone {program}")
                self.assertEqual((ran.returncode, ran.stderr), (101, (
                    "error while building the Tarvix desktop app: the web view's sandbox needs "
                    f"{program} ({package}), which cannot be run here; install: apt install "
                    f"{package}\n")))

        # Another key's repository is refused: apt keeps the index it had,
        # and its 0.3.0 never comes.
        self.publish("repo-other")
        refused = self.root.run(self.apt("update"))
        print(refused.stdout, refused.stderr)
        self.assertIn("NO_PUBKEY", refused.stdout + refused.stderr)
        self.inside(self.apt("upgrade -y"))
        self.assertEqual(self.installed_version(), "0.2.0-1")
        policy = self.inside("apt-cache policy tarvix-desktop")
        self.assertIn("Candidate: 0.2.0-1", policy)

        # The purge leaves nothing of the package; the user's files stay.
        self.inside(f"""
mkdir -p /home/newcomer/.config/com.tarvix.desktop
echo mine >/home/newcomer/.config/com.tarvix.desktop/kept
{self.apt("purge -y tarvix-desktop")}""")
        folders = ["/usr/lib/tarvix-desktop", "/usr/share/doc/tarvix-desktop"]
        left = [f for f in PACKAGE_FILES + folders if os.path.lexists(self.root.path(f))]
        self.assertEqual(left, [])
        self.assertEqual(self.root.run("dpkg-query -W tarvix-desktop").returncode, 1)
        with open(self.root.path("/home/newcomer/.config/com.tarvix.desktop/kept")) as f:
            self.assertEqual(f.read(), "mine\n")
        # The user's own web data and window state, outside the root, too.
        self.assertEqual(json.loads(read(state))["main"]["width"], 900)


if __name__ == "__main__":
    unittest.main()
