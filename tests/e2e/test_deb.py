"""The Debian package and its APT repository, for real: tarvix-deb makes
0.1.0 and 0.2.0 packages of the test build (self-update off), tarvix-apt-repo
makes signed repositories of them, served over HTTPS on 127.0.0.1, and apt
installs, upgrades and purges the package in a throwaway root (a mount
namespace with an overlay over /, left behind when the test ends). Needs root
(CI runs as root) and Debian's tools."""
import http.server
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

from harness import FIXTURE, PORT_DOWNLOAD

BUILD = os.environ.get("TARVIX_E2E_BUILD_DIR", "")
SOURCE = os.environ.get("TARVIX_E2E_SOURCE_DIR", "")
REPOSITORY = f"https://127.0.0.1:{PORT_DOWNLOAD}/apt/"
TOOLS = ["apt-get", "apt-ftparchive", "dpkg-shlibdeps", "dpkg-deb", "gpg", "lintian", "unshare"]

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

# Runs in the throwaway root as root; the work folder is /srv/t, whose site/apt
# link picks the repository being served.
APT_SCRIPT = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive
t=/srv/t
apt=(apt-get -q -o Acquire::https::CaInfo=$t/cert.pem -o Acquire::Retries=0)
# Only the repository under test: no mirror is reached.
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
cat >/etc/apt/sources.list.d/first.sources <<EOF
Types: deb
URIs: REPOSITORY
Suites: stable
Components: main
Signed-By: $t/repo.gpg
EOF
"${apt[@]}" update
"${apt[@]}" install -y tarvix-desktop
echo "installed=$(dpkg-query -W -f='${Version}' tarvix-desktop)"
for f in FILES; do [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }; done
cat /etc/apt/sources.list.d/tarvix-desktop.sources
readlink -f /usr/bin/tarvix-desktop
useradd -m newcomer
echo "handler=$(su newcomer -c 'xdg-mime query default x-scheme-handler/com.tarvix.desktop')"
# From here on only the package's own source: apt finds 0.2.0 by itself.
rm /etc/apt/sources.list.d/first.sources
ln -sfn ../repo-next $t/site/apt
start=$(date +%s.%N)
"${apt[@]}" update
"${apt[@]}" upgrade -y
end=$(date +%s.%N)
echo "upgrade_seconds=$(awk "BEGIN {print $end - $start}")"
echo "upgraded=$(dpkg-query -W -f='${Version}' tarvix-desktop)"
# Another key's repository is refused: apt keeps the index it had, and its
# 0.3.0 never comes.
ln -sfn ../repo-other $t/site/apt
"${apt[@]}" update >$t/other.log 2>&1 || true
cat $t/other.log
"${apt[@]}" upgrade -y
echo "after_other_key=$(dpkg-query -W -f='${Version}' tarvix-desktop)"
echo "candidate=$(apt-cache policy tarvix-desktop | sed -n 's/^ *Candidate: //p')"
# The purge leaves nothing of the package; a user's files stay.
mkdir -p /home/newcomer/.config/com.tarvix.desktop
echo mine >/home/newcomer/.config/com.tarvix.desktop/kept
"${apt[@]}" purge -y tarvix-desktop
for f in FILES /usr/lib/tarvix-desktop /usr/share/doc/tarvix-desktop; do
  if [ -e "$f" ] || [ -L "$f" ]; then echo "left after purge: $f"; fi
done
echo "status=$(dpkg-query -W -f='${db:Status-Abbrev}' tarvix-desktop 2>/dev/null || echo gone)"
echo "user_file=$(cat /home/newcomer/.config/com.tarvix.desktop/kept)"
"""

# Makes the throwaway root and runs the script in it.
ROOT_SCRIPT = r"""
set -eu
t="$1"
mount -t tmpfs tmpfs "$t/root"
mkdir "$t/root/upper" "$t/root/work" "$t/root/merged"
m="$t/root/merged"
mount -t overlay overlay -o "lowerdir=/,upperdir=$t/root/upper,workdir=$t/root/work" "$m"
mount --rbind /dev "$m/dev"
mount -t proc proc "$m/proc"
mount -t tmpfs tmpfs "$m/tmp"
mount -t tmpfs tmpfs "$m/run"
mkdir -p "$m/srv/t"
mount --bind "$t/work" "$m/srv/t"
exec chroot "$m" /bin/bash /srv/t/apt.sh
"""


class Site(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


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
            self.run_ok(["gpg", "--homedir", home, "--batch", "--quiet", "--passphrase", "",
                         "--quick-gen-key", f"Tarvix {name} <{name}@example.com>", "ed25519",
                         "sign", "never"])
            self.gnupg[name] = home
        with open(os.path.join(self.work, "repo.gpg"), "wb") as key:
            key.write(self.run_ok(["gpg", "--homedir", self.gnupg["maker"], "--export"]).stdout)
        shutil.copy(os.path.join(FIXTURE, "cert.pem"), os.path.join(self.work, "cert.pem"))

    def run_ok(self, command, **kwargs):
        done = subprocess.run(command, capture_output=True, timeout=300, **kwargs)
        self.assertEqual(done.returncode, 0,
                         f"{command}: {done.stderr.decode(errors='replace')}")
        return done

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

    def test_install_upgrade_refuse_and_purge_through_apt(self):
        first = self.make_deb(os.path.join(BUILD, "tests", "e2e", "bin-deb"), "0.1.0")
        second = self.make_deb(os.path.join(BUILD, "tests", "e2e", "bin-deb-next"), "0.2.0")
        self.assertTrue(first.endswith("/tarvix-desktop_0.1.0-1_amd64.deb"), first)

        # Debian's checker: no error; the warnings kept are the README's.
        lintian = subprocess.run(["lintian", "--no-cfg", first], capture_output=True, text=True,
                                 timeout=300)
        print(f"lintian: {lintian.stdout}")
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
        # Relative, so that the server outside and apt's script inside see it alike.
        os.symlink(os.path.join("..", "repo"), os.path.join(self.work, "site", "apt"))
        script = APT_SCRIPT.replace("REPOSITORY", REPOSITORY).replace("FILES",
                                                                      " ".join(PACKAGE_FILES))
        with open(os.path.join(self.work, "apt.sh"), "w") as out:
            out.write(script)
        self.serve()
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c",
                               ROOT_SCRIPT, "root", self.top], capture_output=True, text=True,
                              timeout=600)
        output = done.stdout
        print(output[-6000:], done.stderr[-3000:])
        self.assertEqual(done.returncode, 0, done.stderr)
        values = dict(line.split("=", 1) for line in output.splitlines()
                      if "=" in line and " " not in line.split("=", 1)[0])
        self.assertEqual(values.get("installed"), "0.1.0-1")
        self.assertIn("/usr/lib/tarvix-desktop/tarvix-desktop", output)
        self.assertIn(f"URIs: {REPOSITORY}", output)
        self.assertEqual(values.get("handler"), "tarvix-desktop.desktop")
        self.assertEqual(values.get("upgraded"), "0.2.0-1")
        self.assertIn("NO_PUBKEY", output)
        self.assertEqual(values.get("after_other_key"), "0.2.0-1")
        self.assertEqual(values.get("candidate"), "0.2.0-1")
        self.assertNotIn("left after purge", output)
        self.assertNotIn("missing after install", output)
        self.assertEqual(values.get("user_file"), "mine")
        print(f"apt update + upgrade from the local repository: {values.get('upgrade_seconds')} s")


if __name__ == "__main__":
    unittest.main()
