"""Install and uninstall in a throwaway home: the bundle that `cmake --install`
lays out, copied by its own install script to ~/.local/opt/Tarvix, linked as
~/.local/bin/tarvix-desktop, its icons in the hicolor theme and its .desktop
file registered, so that the real xdg-mime names it as the handler of the
sign-in scheme. Installing twice changes nothing; uninstalling leaves the home
as it was, and the user's own files alone."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import files_under

BUILD_DIR = os.environ.get("TARVIX_E2E_BUILD_DIR", "")
SCHEME = "x-scheme-handler/com.tarvix.desktop"
ICON_SIZES = ("32x32", "128x128", "256x256")


def tree(top):
    """Every path below top with what it holds: file bytes, a link's target, or
    None for a folder."""
    found = {}
    for rel in files_under(top):
        path = os.path.join(top, rel)
        if os.path.islink(path):
            found[rel] = ("link", os.readlink(path))
        elif os.path.isdir(path):
            found[rel] = None
        else:
            with open(path, "rb") as f:
                found[rel] = (oct(os.stat(path).st_mode & 0o7777), f.read())
    return found


def default_handler(env):
    """The .desktop file the desktop opens the sign-in scheme with: xdg-mime's
    answer, or GLib's where xdg-mime cannot look (xdg-utils 1.1 splits its
    data folders at blanks, so a home with a blank in its path defeats it)."""
    if " " not in env["XDG_DATA_HOME"]:
        query = subprocess.run(["xdg-mime", "query", "default", SCHEME], env=env,
                               capture_output=True, text=True, check=True)
        return query.stdout.strip()
    query = subprocess.run(["gio", "mime", SCHEME], env=env, capture_output=True, text=True)
    first = query.stdout.splitlines()[0] if query.stdout else ""
    return first.split(": ", 1)[1] if first.startswith("Default application") else ""


class InstallTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarvix-install-")
        cls.bundle = os.path.join(cls.dir, "bundle", "Tarvix")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.bundle],
                       check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def make_home(self, name):
        home = os.path.join(self.dir, name)
        shutil.rmtree(home, ignore_errors=True)
        for sub in (".config", ".local/share"):
            os.makedirs(os.path.join(home, sub))
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_DATA_HOME": os.path.join(home, ".local/share"),
               "XDG_CONFIG_HOME": os.path.join(home, ".config"), "LANG": "C.UTF-8"}
        return home, env

    def run_script(self, script, env, *args):
        return subprocess.run([script, "--user", *args], env=env, capture_output=True, text=True)

    def test_bundle_layout(self):
        self.assertEqual(files_under(self.bundle), {
            "tarvix-desktop", "tarvix-desktop-app", "tarvix-desktop.desktop",
            "com.tarvix.desktop.metainfo.xml", "install", "uninstall", "icons", "icons/hicolor",
            *(f"icons/hicolor/{s}{sub}" for s in ICON_SIZES
              for sub in ("", "/apps", "/apps/tarvix-desktop.png"))})

    def test_install_twice_then_uninstall_twice(self):
        for home_name in ("home", "a home with blanks"):
            with self.subTest(home_name):
                home, env = self.make_home(home_name)
                before = tree(home)
                data = env["XDG_DATA_HOME"]
                opt = os.path.join(home, ".local/opt/Tarvix")

                ran = self.run_script(os.path.join(self.bundle, "install"), env)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                installed = tree(home)
                self.assertEqual(tree(opt), tree(self.bundle))
                self.assertEqual(os.readlink(os.path.join(home, ".local/bin/tarvix-desktop")),
                                 os.path.join(opt, "tarvix-desktop"))
                for size in ICON_SIZES:
                    self.assertTrue(os.path.isfile(os.path.join(
                        data, "icons/hicolor", size, "apps/tarvix-desktop.png")))
                entry = os.path.join(data, "applications/tarvix-desktop.desktop")
                with open(entry) as f:
                    lines = f.read().splitlines()
                launcher = os.path.join(opt, "tarvix-desktop")
                quoted = f'"{launcher}"' if " " in launcher else launcher
                self.assertIn(f"Exec={quoted} %u", lines)
                self.assertIn("Icon=tarvix-desktop", lines)
                self.assertIn("MimeType=x-scheme-handler/com.tarvix.desktop;", lines)
                if shutil.which("desktop-file-validate"):
                    valid = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                           text=True)
                    self.assertEqual(valid.returncode, 0, valid.stdout)
                self.assertEqual(default_handler(env), "tarvix-desktop.desktop")
                self.assertIn("StartupWMClass=tarvix-desktop", lines)
                metainfo = os.path.join(data, "metainfo/com.tarvix.desktop.metainfo.xml")
                if shutil.which("appstreamcli"):
                    valid = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo],
                                           capture_output=True, text=True)
                    self.assertEqual(valid.returncode, 0, valid.stdout)
                else:
                    self.assertTrue(os.path.isfile(metainfo))

                # Again, from the bundle and from the installed copy: nothing changes.
                for script in (os.path.join(self.bundle, "install"), os.path.join(opt, "install")):
                    ran = self.run_script(script, env)
                    self.assertEqual(ran.returncode, 0, ran.stderr)
                    self.assertEqual(tree(home), installed)

                for _ in range(2):
                    ran = self.run_script(os.path.join(self.bundle, "uninstall"), env)
                    self.assertEqual(ran.returncode, 0, ran.stderr)
                    self.assertEqual(tree(home), before)
                self.assertEqual(default_handler(env), "")

    def test_the_users_own_files_stay(self):
        home, env = self.make_home("busy-home")
        os.makedirs(os.path.join(home, ".local/bin"))
        with open(os.path.join(home, ".local/bin/other-tool"), "w") as f:
            f.write("#!/bin/sh\n")
        applications = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "other.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\n"
                    "MimeType=x-scheme-handler/other;\n")
        autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart")
        os.makedirs(autostart)
        with open(os.path.join(autostart, "Other.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Other\nExec=other\n")
        subprocess.run(["update-desktop-database", applications], check=True)
        before = tree(home)

        self.assertEqual(self.run_script(os.path.join(self.bundle, "install"), env).returncode, 0)
        # The shell's own login entry names the installed launcher.
        opt = os.path.join(home, ".local/opt/Tarvix")
        with open(os.path.join(autostart, "Tarvix.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Tarvix\n"
                    f"Exec={opt}/tarvix-desktop --autostart\n")
        self.assertEqual(self.run_script(os.path.join(opt, "uninstall"), env).returncode, 0)
        self.assertEqual(tree(home), before)

    def test_refuses_to_replace_what_is_not_ours(self):
        cases = [
            (".local/bin/tarvix-desktop", "a file of the user's own",
             "install: {home}/.local/bin/tarvix-desktop exists and is not a link; not replacing it\n"),
            (".local/opt/Tarvix/notes.txt", "a folder of the user's own",
             "install: {home}/.local/opt/Tarvix exists and is not a Tarvix bundle; not replacing it\n"),
        ]
        for rel, text, message in cases:
            with self.subTest(rel):
                home, env = self.make_home("taken-home")
                path = os.path.join(home, rel)
                os.makedirs(os.path.dirname(path))
                with open(path, "w") as f:
                    f.write(text)
                ran = self.run_script(os.path.join(self.bundle, "install"), env)
                self.assertEqual(ran.returncode, 1)
                self.assertEqual(ran.stderr, message.format(home=home))
                with open(path) as f:
                    self.assertEqual(f.read(), text)


if __name__ == "__main__":
    unittest.main()
