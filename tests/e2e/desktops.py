"""GNOME Shell and KDE Plasma, headless on Wayland, as a user's session for
the end-to-end tests: the real compositor with its panel as the tray host,
its own activation and its own opener for links.

Each session has its own folder: home, XDG folders and XDG_RUNTIME_DIR, a
session bus of its own (its config and service folder, so no service of
another desktop is started on it) and a stand-in for the system bus (both
desktops ask logind and others there at start; an empty bus where anyone may
own anything is enough). Every process of the session, those the buses start
included, carries SESSION_MARK in its environment; closing the session ends
each of them by process id.

What the tests read is the desktop's own record: GNOME's window tracker and
focus window through org.gnome.Shell.Eval (the shell runs with
--unsafe-mode), KWin's window list through KWin scripts that report back
over D-Bus, the StatusNotifierWatcher's registered items, and pictures of the
screen (GNOME's Screenshot, KWin's ScreenShot2). Input goes in as the
compositor's own: virtual devices of GNOME's seat (made through Eval), and
KWin's fake-input interface (tarvix-fake-input)."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

from harness import SCREEN, WAIT, TrayHost, private_bus, wait_until

SESSION_MARK = "TARVIX_E2E_SESSION"
FAKE_INPUT = os.environ.get("TARVIX_E2E_FAKE_INPUT", "")
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
           "org.kde.StatusNotifierWatcher")


def session_processes(mark):
    """Process ids whose environment holds SESSION_MARK=mark."""
    needle = f"{SESSION_MARK}={mark}\0".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class DesktopSession:
    """What both desktops share: the folders, the buses, the environment, the
    tray host helper on the session bus and the teardown."""

    name = ""
    current_desktop = ""
    opener = ()

    def __init__(self, screen=SCREEN, before_start=None, banners=False):
        self.screen = screen
        # Whether the desktop shows notifications as banners (popups), or
        # keeps them quiet in its list, out of the way of other tests.
        self.banners = banners
        self.on_wayland = True
        self.dir = tempfile.mkdtemp(prefix=f"tarvix-{self.name}-")
        os.chmod(self.dir, 0o700)
        self.home = os.path.join(self.dir, "home")
        for sub in ("", ".config", ".cache", ".local/share/applications", "bin", "tmp"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        self.wayland = f"wayland-{self.name}"
        self.mark = self.dir
        self._procs = []
        self._logs = []
        self.bus = None
        self.system_bus = None
        self.host = None
        try:
            system, self.system_bus = private_bus(os.path.join(self.dir, "system"), "system",
                                                  env=self._base_env())
            self._procs.append(system)
            session, self.bus = private_bus(os.path.join(self.dir, "session"), "session",
                                            env=self._base_env(), services=self.services)
            self._procs.append(session)
            self.host = TrayHost(self)
            if before_start:
                before_start(self)
            self.prepare()
            self.start()
        except BaseException:
            self.close()
            raise

    services = None  # the system's service files this desktop's bus may start

    def _base_env(self):
        env = {
            "PATH": os.path.join(self.home, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "USER": os.environ.get("USER", "root"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_CONFIG_DIRS": "/etc/xdg",
            "XDG_RUNTIME_DIR": self.dir,
            "TMPDIR": os.path.join(self.home, "tmp"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "WAYLAND_DISPLAY": self.wayland,
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": self.current_desktop,
            SESSION_MARK: self.mark,
        }
        if self.system_bus:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        return env

    def env(self, **extra):
        """The environment of a program of the user's session."""
        env = dict(self._base_env(), GDK_BACKEND="wayland")
        env.update(extra)
        return env

    def spawn(self, argv, log, env=None):
        """A process of the session, its output in the log `log`."""
        out = open(os.path.join(self.dir, f"{log}.log"), "ab")
        proc = subprocess.Popen(argv, env=env or self.env(), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out)
        out.close()
        self._procs.append(proc)
        return proc

    def log(self, name):
        path = os.path.join(self.dir, f"{name}.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    @property
    def config_dir(self):
        return os.path.join(self.home, ".config", "com.tarvix.desktop")

    def instance_socket(self):
        return os.path.join(self.dir, "com_tarvix_desktop_si.sock")

    def close(self):
        if self.host:
            self.host.close()
            self.host = None
        for proc in reversed(self._procs):
            if proc.poll() is None:
                proc.terminate()
        for proc in self._procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        # What the buses started, and whatever those started in turn.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = [p for p in session_processes(self.mark) if p != os.getpid()]
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            if pids and sig == signal.SIGTERM:
                try:
                    wait_until(lambda: not session_processes(self.mark), timeout=5)
                except AssertionError:
                    continue
        for proc in self._procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if proc.stdout:
                proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def leftovers(self):
        return session_processes(self.mark)

    # ---- the desktop's record of the tray

    def tray_items(self):
        """The items the session's StatusNotifierWatcher lists."""
        return self.host.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                              "org.freedesktop.DBus.Properties", "Get", "(ss)",
                              ["org.kde.StatusNotifierWatcher",
                               "RegisteredStatusNotifierItems"])[0]

    def tray_host_up(self):
        try:
            return self.host.call(*WATCHER[:2], "org.freedesktop.DBus.Properties", "Get", "(ss)",
                                  [WATCHER[2], "IsStatusNotifierHostRegistered"])[0]
        except AssertionError:
            return False

    def open_link(self, link):
        """Opens a link with the desktop's own opener, as a click in another
        program would."""
        return subprocess.run([*self.opener, link], env=self.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=WAIT)


# ---------------------------------------------------------------- GNOME

class GnomeSession(DesktopSession):
    """GNOME Shell 43 with the AppIndicator extension (Debian's UUID),
    headless with one virtual monitor, started in the overview (left at
    once), banners off and the welcome dialog skipped."""

    name = "gnome"
    current_desktop = "GNOME"
    opener = ("gio", "open")
    EXTENSION = "ubuntu-appindicators@ubuntu.com"
    # dconf for the settings, and the service the shell starts to answer
    # org.freedesktop.Notifications; nothing else of GNOME's is started on
    # demand (the shell owns its own names).
    services = ["ca.desrt.dconf.service", "org.gnome.Shell.Notifications.service"]
    PANEL_HEIGHT = 32

    def prepare(self):
        settings = [
            ("org.gnome.shell", "enabled-extensions", f"['{self.EXTENSION}']"),
            ("org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"),
            ("org.gnome.desktop.notifications", "show-banners",
             "true" if self.banners else "false"),
            ("org.gnome.desktop.session", "idle-delay", "uint32 0"),
            ("org.gnome.desktop.screensaver", "lock-enabled", "false"),
            # A plain grey desktop: nothing on it looks like the app's blue.
            ("org.gnome.desktop.background", "picture-options", "'none'"),
            ("org.gnome.desktop.background", "primary-color", "'#5e5c64'"),
            ("org.gnome.desktop.background", "color-shading-type", "'solid'"),
        ]
        for schema, key, value in settings:
            subprocess.run(["gsettings", "set", schema, key, value], env=self.env(), check=True,
                           timeout=WAIT)

    def start(self):
        self.shell = self.spawn(
            ["gnome-shell", "--headless", "--wayland", "--no-x11", "--unsafe-mode",
             "--virtual-monitor", f"{self.screen[0]}x{self.screen[1]}",
             f"--wayland-display={self.wayland}"], "gnome-shell")

        def up():
            if self.shell.poll() is not None:
                raise AssertionError(f"gnome-shell ended:\n{self.log('gnome-shell')[-3000:]}")
            try:
                return self.eval("Main.layoutManager._startingUp === false") is True
            except AssertionError:
                return False
        wait_until(up, interval=0.2, what="GNOME Shell")
        wait_until(self.tray_host_up, interval=0.2, what="the AppIndicator extension's tray")
        if self.banners:
            # The shell's own notices at start (a privileged user, no screen
            # lock) would take the banner first, and a banner stays while no
            # one moves the pointer: they are dismissed, as a user would.
            self.eval("Main.messageTray.getSources().forEach(s => s.destroy()); true")
        self.eval("Main.overview.hide(); true")
        wait_until(lambda: self.eval("!Main.overview.visible && !Main.overview.animationInProgress"),
                   what="the overview to close")

    def eval(self, code):
        """Runs JavaScript in the shell; its value, through JSON."""
        wrapped = ("(() => { const value = (() => { return eval(" + json.dumps(code) +
                   "); })(); return encodeURIComponent(JSON.stringify(value === undefined ? "
                   "null : value)); })()")
        ok, text = self.host.call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                  "Eval", "(s)", [wrapped])
        if not ok:
            raise AssertionError(f"Eval failed: {text}")
        return json.loads(urllib.parse.unquote(json.loads(text)))

    # ---- windows

    WINDOWS_JS = """
const Shell = imports.gi.Shell;
const tracker = Shell.WindowTracker.get_default();
global.get_window_actors().map(a => a.meta_window)
  .filter(w => w.get_window_type() === imports.gi.Meta.WindowType.NORMAL)
  .map(w => {
    const app = tracker.get_window_app(w);
    return {title: w.get_title(), app_id: w.get_gtk_application_id() || w.get_wm_class(),
            pid: w.get_pid(), desktop_file: app ? app.get_id() : null,
            name: app ? app.get_name() : null,
            icon: app && app.get_icon() ? app.get_icon().to_string() : null,
            focused: global.display.focus_window === w, minimized: w.minimized,
            shown: w.showing_on_its_workspace() && !w.minimized,
            frame: (r => [r.x, r.y, r.width, r.height])(w.get_frame_rect())};
  })
"""

    def windows(self):
        """The shell's normal windows with what GNOME makes of them."""
        return self.eval(self.WINDOWS_JS)

    def minimize(self, title):
        self.eval(f"global.get_window_actors().map(a => a.meta_window)"
                  f".filter(w => w.get_title() === {json.dumps(title)})"
                  f".forEach(w => w.minimize()); true")

    def activation_token(self, desktop_id):
        """A launch token for the app as GNOME's own launcher makes one,
        stamped now."""
        return self.eval("global.create_app_launch_context("
                         "global.display.get_current_time_roundtrip(), -1)"
                         ".get_startup_notify_id(imports.gi.Gio.DesktopAppInfo.new("
                         f"{json.dumps(desktop_id)}), [])")

    # ---- input

    def _devices(self):
        self.eval("""
if (!globalThis.tarvixPointer) {
  const Clutter = imports.gi.Clutter;
  const seat = Clutter.get_default_backend().get_default_seat();
  globalThis.tarvixPointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
  globalThis.tarvixKeyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
}
true""")

    def start_input(self):
        """A headless GNOME seat has no pointer or keyboard, so no client gets
        the focus until virtual devices exist."""
        self._devices()

    def pointer_to(self, x, y):
        self._devices()
        self.eval(f"globalThis.tarvixPointer.notify_absolute_motion("
                  f"imports.gi.GLib.get_monotonic_time(), {x}, {y}); true")
        time.sleep(0.15)

    def click(self, x, y, button="left"):
        self.pointer_to(x, y)
        number = {"left": 1, "middle": 2, "right": 3}[button]
        for state in ("PRESSED", "RELEASED"):
            self.eval(f"globalThis.tarvixPointer.notify_button(imports.gi.GLib.get_monotonic_time(),"
                      f" {number}, imports.gi.Clutter.ButtonState.{state}); true")
            time.sleep(0.05)

    # ---- the panel

    def screenshot(self, path):
        ok, used = self.host.call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                  "org.gnome.Shell.Screenshot", "Screenshot", "(bbs)",
                                  [False, False, path])
        if not ok:
            raise AssertionError("GNOME Shell took no screenshot")
        return used

    def tray_area(self):
        """Where the extension puts status icons: the top bar's right part."""
        return (self.screen[0] // 2, 0, self.screen[0] // 2, self.PANEL_HEIGHT)

    INDICATOR_JS = """
Object.entries(Main.panel.statusArea)
  .filter(([role, button]) => role.startsWith('appindicator-') && button.visible)
  .map(([role, button]) => {
    const [x, y] = button.get_transformed_position();
    const [w, h] = button.get_transformed_size();
    const items = button.menu.isOpen ? button.menu._getMenuItems().map(item => {
      const [ix, iy] = item.actor.get_transformed_position();
      const [iw, ih] = item.actor.get_transformed_size();
      return {label: item.label ? item.label.text : null, box: [ix, iy, iw, ih],
              separator: item instanceof imports.ui.popupMenu.PopupSeparatorMenuItem};
    }) : [];
    return {role, box: [x, y, w, h], open: button.menu.isOpen, items};
  })
"""

    def indicators(self):
        """The extension's status icons in the top bar: where each is, whether
        its menu is open, and the menu's entries where they are drawn."""
        return self.eval(self.INDICATOR_JS)

    def open_tray_menu(self, icon):
        """One left click on the icon opens its menu (the extension's way);
        its entries as the shell drew them: label, box, separator."""
        wait_until(lambda: not [i for i in self.indicators() if i["open"]],
                   what="no tray menu open")
        self.click(*icon)
        return wait_until(lambda: [i for i in self.indicators() if i["open"] and i["items"]],
                          what="the tray menu to open")[0]["items"]

    def choose(self, entries, label):
        """A click in the middle of the menu entry labelled `label`."""
        [box] = [e["box"] for e in entries if e["label"] == label]
        self.click(box[0] + box[2] // 2, box[1] + box[3] // 2)

    def resize(self, title, width, height):
        self.eval("global.get_window_actors().map(a => a.meta_window)"
                  f".filter(w => w.get_title() === {json.dumps(title)})"
                  f".forEach(w => w.move_resize_frame(true, w.get_frame_rect().x, "
                  f"w.get_frame_rect().y, {width}, {height})); true")

    def end_desktop(self):
        """The compositor goes away, as at the end of a session."""
        self.shell.terminate()
        self.shell.wait(WAIT)

    def close_window(self, title):
        """A close request, as the title bar's close button makes one."""
        self.eval("global.get_window_actors().map(a => a.meta_window)"
                  f".filter(w => w.get_title() === {json.dumps(title)})"
                  ".forEach(w => w.delete(global.display.get_current_time_roundtrip())); true")

    BANNER_JS = """
const banner = Main.messageTray._banner;
if (!banner || !banner.mapped || Main.messageTray._notificationState !== imports.ui.messageTray.State.SHOWN) null; else {
  const [x, y] = banner.get_transformed_position();
  const [w, h] = banner.get_transformed_size();
  ({title: banner.notification.title, box: [x, y, w, h].map(Math.round)});
}"""

    def notification_banner(self, title):
        """Where the shell draws the banner of the notification titled
        `title`, once it has slid in; None while there is none."""
        banner = self.eval(self.BANNER_JS)
        return banner["box"] if banner and banner["title"] == title else None

    def tray_activate(self, icon):
        """Activation from the tray: the extension calls Activate, with a
        token first, on a double click (two clicks well within the
        double-click time, in one go)."""
        self.pointer_to(*icon)
        self.eval("""
const GLib = imports.gi.GLib, Clutter = imports.gi.Clutter;
const p = globalThis.tarvixPointer, t = GLib.get_monotonic_time();
p.notify_button(t, 1, Clutter.ButtonState.PRESSED);
p.notify_button(t + 40000, 1, Clutter.ButtonState.RELEASED);
p.notify_button(t + 120000, 1, Clutter.ButtonState.PRESSED);
p.notify_button(t + 160000, 1, Clutter.ButtonState.RELEASED);
true""")


# ---------------------------------------------------------------- KDE

class KdeSession(DesktopSession):
    """KDE Plasma 5.27: kwin_wayland with a virtual output, then
    plasmashell, its panel's system tray the tray host."""

    name = "kde"
    current_desktop = "KDE"
    opener = ("kde-open5",)
    # The panel's tray and everything Plasma starts on demand (the activity
    # manager, kded5 with its StatusNotifierWatcher), but not the
    # notification stand-in that waits for a whole Plasma (plasmashell owns
    # the notification service itself).
    services = None

    def _base_env(self):
        return dict(super()._base_env(), QT_QPA_PLATFORM="wayland", KDE_FULL_SESSION="true",
                    KDE_SESSION_VERSION="5", XDG_SESSION_DESKTOP="KDE")

    def prepare(self):
        config = os.path.join(self.home, ".config")
        for name, text in {
            "kscreenlockerrc": "[Daemon]\nAutolock=false\nLockOnResume=false\n",
            "ksplashrc": "[KSplash]\nEngine=none\nTheme=None\n",
            "kwalletrc": "[Wallet]\nEnabled=false\nFirst Use=false\n",
            "plasmanotifyrc": "" if self.banners else "[DoNotDisturb]\nUntil=2100,1,1,0,0,0\n",
        }.items():
            with open(os.path.join(config, name), "w") as f:
                f.write(text)
        # Debian's kwin_wayland carries a file capability (cap_sys_resource)
        # that a container's bounding set may lack, and exec then fails; a
        # copy has none.
        self.kwin = os.path.join(self.home, "bin", "kwin_wayland")
        shutil.copy("/usr/bin/kwin_wayland", self.kwin)
        # KWin lets a program use its fake input only when the program's
        # desktop entry, found by its Exec in KDE's service cache, asks for it.
        if FAKE_INPUT:
            with open(os.path.join(self.home, ".local/share/applications",
                                   "tarvix-fake-input.desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Tarvix test input\n"
                        f"Exec={FAKE_INPUT}\nNoDisplay=true\n"
                        "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
                        "org_kde_plasma_window_management\n")
        subprocess.run(["kbuildsycoca5", "--noincremental"], env=self.env(), timeout=WAIT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        kwin_env = dict(self.env(), KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1")
        kwin_env.pop("GDK_BACKEND")
        self.kwin_proc = self.spawn(
            [self.kwin, "--virtual", "--width", str(self.screen[0]), "--height",
             str(self.screen[1]), "--socket", self.wayland, "--no-lockscreen",
             "--no-global-shortcuts"], "kwin", env=kwin_env)

        def kwin_up():
            if self.kwin_proc.poll() is not None:
                raise AssertionError(f"kwin_wayland ended:\n{self.log('kwin')[-3000:]}")
            return (os.path.exists(os.path.join(self.dir, self.wayland))
                    and self.host.has_owner("org.kde.KWin"))
        wait_until(kwin_up, interval=0.2, what="KWin")
        names = ["WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                 "KDE_SESSION_VERSION", "XDG_SESSION_TYPE", SESSION_MARK]
        subprocess.run(["dbus-update-activation-environment", *names], env=self.env(),
                       check=True, timeout=WAIT)
        plasma_env = self.env()
        plasma_env.pop("GDK_BACKEND")
        self.plasma = self.spawn(["plasmashell", "--no-respawn"], "plasmashell", env=plasma_env)

        def tray_up():
            if self.plasma.poll() is not None:
                raise AssertionError(f"plasmashell ended:\n{self.log('plasmashell')[-3000:]}")
            return self.tray_host_up()
        wait_until(tray_up, timeout=WAIT * 2, interval=0.3, what="Plasma's system tray")
        # A plain grey desktop, as in GNOME: nothing on it looks like the
        # app's blue (the default picture's sky nearly does).
        self.host.call("org.kde.plasmashell", "/PlasmaShell", "org.kde.PlasmaShell",
                       "evaluateScript", "(s)", ["""
desktops().forEach(d => {
  d.wallpaperPlugin = 'org.kde.color';
  d.currentConfigGroup = ['Wallpaper', 'org.kde.color', 'General'];
  d.writeConfig('Color', '94,92,100');
});"""])
        if not hasattr(self, "_scripts"):
            self.host.receive("org.tarvix.E2E")
            self._scripts = 0


    # ---- KWin's own record

    def kwin_script(self, body):
        """Runs a KWin script; `body` is JavaScript whose value is reported.
        KWin scripts report through D-Bus calls (callDBus) to the test's
        receiver."""
        self._scripts += 1
        name = f"tarvix-e2e-{self._scripts}"
        path = os.path.join(self.dir, f"{name}.js")
        with open(path, "w") as f:
            f.write("callDBus('org.tarvix.E2E', '/', 'org.tarvix.E2E', 'report', "
                    f"JSON.stringify({{script: {json.dumps(name)}, value: (function() {{ {body} }})()}}));\n")
        [script_id] = self.host.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                     "loadScript", "(ss)", [path, name])
        self.host.call("org.kde.KWin", f"/{script_id}", "org.kde.kwin.Script",
                       "run")

        def answer():
            for text in self.host.received():
                item = json.loads(text)
                if item.get("script") == name:
                    return item
            return None
        try:
            return wait_until(answer, timeout=20, what=f"KWin script {name}")["value"]
        finally:
            self.host.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                           "unloadScript", "(s)", [name])

    def windows(self):
        return self.kwin_script("""
return workspace.clientList().filter(c => c.normalWindow).map(c => ({
  title: c.caption, app_id: String(c.resourceClass), desktop_file: c.desktopFileName,
  pid: c.pid, focused: c.active, minimized: c.minimized, shown: !c.minimized && !c.hidden,
  frame: [c.frameGeometry.x, c.frameGeometry.y, c.frameGeometry.width,
          c.frameGeometry.height]}));""")

    def resize(self, title, width, height):
        self.kwin_script(f"workspace.clientList().filter(c => c.caption === {json.dumps(title)})"
                         ".forEach(c => { const g = c.frameGeometry; c.frameGeometry = "
                         f"{{x: g.x, y: g.y, width: {width}, height: {height}}}; }}); return true;")

    def end_desktop(self):
        """The compositor goes away, as at the end of a session (Plasma's
        shell with it)."""
        for proc in (self.plasma, self.kwin_proc):
            proc.terminate()
            proc.wait(WAIT)

    def close_window(self, title):
        self.kwin_script(f"workspace.clientList().filter(c => c.caption === {json.dumps(title)})"
                         ".forEach(c => c.closeWindow()); return true;")

    def minimize(self, title):
        self.kwin_script(f"workspace.clientList().filter(c => c.caption === {json.dumps(title)})"
                         ".forEach(c => { c.minimized = true; }); return true;")

    # ---- input

    def input(self, *steps):
        ran = subprocess.run([FAKE_INPUT, *map(str, steps)], env=self.env(), capture_output=True,
                             text=True, timeout=WAIT)
        if ran.returncode != 0:
            raise AssertionError(f"tarvix-fake-input {steps}: {ran.stderr}")
        return ran.stdout

    def pointer_to(self, x, y):
        self.input("move", x, y, "sleep", 100)

    def click(self, x, y, button="left"):
        self.input("move", x, y, "sleep", 150, "click", button, "sleep", 50)

    KEYS = {"Down": 108, "Up": 103, "Return": 28, "Escape": 1}

    def key(self, *names):
        steps = []
        for name in names:
            steps += ["key", self.KEYS[name], "sleep", 80]
        self.input(*steps)

    # ---- the panel

    def screenshot(self, path):
        self.host.kwin_screenshot(path)
        return path

    PANEL_HEIGHT = 44

    def tray_area(self):
        """The panel's system tray: the right end of the bottom panel."""
        return (self.screen[0] - 400, self.screen[1] - self.PANEL_HEIGHT, 400, self.PANEL_HEIGHT)

    def tray_activate(self, icon):
        """A left click on the icon: Plasma asks KWin for a token, hands it
        to the item and activates it."""
        self.click(*icon)

    def activation_token(self, desktop_id):
        """A launch token KWin grants a launcher for the app."""
        app_id = desktop_id[:-len(".desktop")] if desktop_id.endswith(".desktop") else desktop_id
        return self.input("token", app_id).strip()

    def notification_banner(self, title):
        """Where Plasma shows the popup of a notification (KWin lists it as a
        notification window of plasmashell's); None while there is none.
        Plasma's popups carry no title that KWin sees: the newest one is
        taken."""
        boxes = self.kwin_script("""
return workspace.clientList().filter(c => c.notification && !c.deleted).map(c =>
  [c.frameGeometry.x, c.frameGeometry.y, c.frameGeometry.width, c.frameGeometry.height]);""")
        return boxes[-1] if boxes else None

    def _menus(self):
        return self.kwin_script("""
return workspace.clientList().filter(c => c.popupWindow && String(c.resourceClass) ===
  'plasmashell').map(c => [c.frameGeometry.x, c.frameGeometry.y, c.frameGeometry.width,
                           c.frameGeometry.height]);""")

    def open_tray_menu(self, icon):
        """The right button opens the item's menu, which Plasma draws from
        the item's exported menu (whose labels are taken from there); each
        entry's box is found in the picture: a band of text per entry."""
        wait_until(lambda: not self._menus(), what="no tray menu open")
        self.click(*icon, button="right")
        box = wait_until(self._menus, what="Plasma to show the tray menu")[0]
        [item] = [i for i in self.tray_items() if i.startswith("org.kde.StatusNotifierItem-")]
        labels = [label for label in self.host.labels(item.split("/", 1)[0]) if label != "---"]
        picture = os.path.join(self.dir, "menu.png")
        inside = (box[0] + 4, box[1] + 4, box[2] - 8, box[3] - 8)  # not the menu's border

        def bands():
            self.screenshot(picture)
            found = self.host.text_rows_in(picture, inside)
            return len(found) == len(labels) and found
        bands = wait_until(bands, what="the menu's entries to be drawn")
        return [{"label": label, "box": [box[0], top, box[2], bottom - top + 1]}
                for label, (top, bottom) in zip(labels, bands)]

    def start_input(self):
        pass

    def choose(self, entries, label):
        [box] = [e["box"] for e in entries if e["label"] == label]
        self.click(box[0] + box[2] // 2, box[1] + box[3] // 2)
