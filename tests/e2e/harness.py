"""End-to-end harness: a private display, a session bus, a throwaway home,
local HTTPS servers standing in for the web application, and the real
tarvix-desktop binary built in the test configuration. Everything is observed
from outside: what the pages report to the servers, the windows as the display
server lists them, stderr, files and exit statuses.

One setting, TARVIX_E2E_DISPLAY, picks the display server the shell runs on:
"x11" (the default): Xvfb with openbox as the window manager;
"wayland": weston, with no X display in the shell's environment;
"gnome" and "kde": GNOME Shell and KDE Plasma, headless on Wayland, for the
suite that runs in those desktops (desktops.py starts them). Weston runs
on its X11 back-end inside a private Xvfb, which gives it a seat (its
head-less back-end has none: no pointer, no keyboard, no focus); the harness
types and clicks into weston's output window, and reads weston's scene graph
(weston-debug) for the windows it shows."""

import contextlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BINARY = os.environ.get("TARVIX_E2E_BINARY", "")
# The same test build as release 0.2.0.
NEXT_BINARY = os.environ.get("TARVIX_E2E_NEXT_BINARY", "")
DESKTOP_ENTRY = os.environ.get("TARVIX_E2E_DESKTOP_ENTRY", "")
SETUP_EXIT_BINARY = os.environ.get("TARVIX_E2E_SETUP_EXIT", "")
FIXTURE = os.environ.get("TARVIX_E2E_FIXTURE", "")
PORT_APP = int(os.environ.get("TARVIX_E2E_PORT_APP", "47443"))
PORT_DOWNLOAD = int(os.environ.get("TARVIX_E2E_PORT_DOWNLOAD", "47444"))
PORT_OTHER = int(os.environ.get("TARVIX_E2E_PORT_OTHER", "47445"))
APP_ORIGIN = f"https://127.0.0.1:{PORT_APP}"
OTHER_ORIGIN = f"https://127.0.0.1:{PORT_OTHER}"

SCREEN = (1920, 1080)
WAIT = 60.0  # generous: WebKit's first start under Xvfb on a loaded machine

DISPLAY_SERVER = os.environ.get("TARVIX_E2E_DISPLAY", "x11")
if DISPLAY_SERVER not in ("x11", "wayland", "gnome", "kde"):
    raise RuntimeError(f"TARVIX_E2E_DISPLAY must be x11, wayland, gnome or kde, "
                       f"not {DISPLAY_SERVER!r}")
WAYLAND = DISPLAY_SERVER != "x11"


def x11_only(reason):
    """Skips a test on Wayland, saying why it cannot be observed there."""
    return unittest.skipIf(WAYLAND, f"not on Wayland: {reason}")


def skip_on_wayland(test, reason):
    """Skips the rest of a test on Wayland, saying why."""
    if WAYLAND:
        test.skipTest(f"the rest is for X11 only: {reason}")


# What GTK and WebKit print on stderr only because of the test desktop, never
# because of the shell. On Wayland GTK in the web process, sandboxed, asks the
# desktop portal for its settings over the session bus: a desktop session has
# the portal, the test's private bus does not (and a test that takes the bus
# away leaves the web process none at all; a shell that ends while it asks cuts
# its line, or the line it is opening). Matched by their text, one line each,
# from the web process only (in its sandbox it is process 2).
NOT_OURS = (
    re.compile(r"^\(WebKitWebProcess:\d+\): Gdk-WARNING \*\*: [\d:.]+: (Failed to read portal "
               r"settings|Settings portal not found): .*$"),
    re.compile(r"^\*\* \(process:2\): WARNING \*\*: [\d:.]+: (Failed to connect to bus|Error "
               r"writing credentials to socket): .*$"),
    # The test bus has no accessibility registry; a shell that ends while
    # the web process still asks for it cuts that line too.
    re.compile(r"^\*\* \(WebKitWebProcess:\d+\): WARNING \*\*: [\d:.]+: Failed to connect to "
               r"atspi registry: .*$"),
)


def ours(text):
    """stderr without the test desktop's own lines and without blank lines
    (GLib puts one before each of its messages, and a process that ends
    while it writes one may leave only that): the shell's own messages are
    one line each."""
    kept = [line for line in text.split("\n")
            if line and not any(p.match(line) for p in NOT_OURS)]
    return "".join(line + "\n" for line in kept)


def wait_until(predicate, timeout=WAIT, interval=0.05, what="condition"):
    """Polls until predicate() is truthy and returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def process_start(pid):
    """When the process `pid` began, on time.monotonic()'s scale, to the
    kernel's clock tick: the real start, not when the test asked for it
    (/proc/PID/stat's starttime counts ticks since boot, as CLOCK_BOOTTIME
    does)."""
    with open(f"/proc/{pid}/stat") as f:
        after_name = f.read().rsplit(")", 1)[1].split()
    ticks = int(after_name[19])  # field 22, starttime
    boot_now, now = time.clock_gettime(time.CLOCK_BOOTTIME), time.monotonic()
    return ticks / os.sysconf("SC_CLK_TCK") - boot_now + now


class RenameWatch:
    """Counts whole-file writes of one file (renames onto its name in its
    folder) through inotify, from creation until count() is called. The
    renames' sources are watched too: inotify folds an event into an
    identical one still unread, so two renames onto the same name in a row
    would read as one."""

    IN_MOVED_FROM = 0x40
    IN_MOVED_TO = 0x80

    def __init__(self, folder, name):
        import ctypes
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._name = name.encode()
        self._fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0 or self._libc.inotify_add_watch(
                self._fd, os.fsencode(folder), self.IN_MOVED_FROM | self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self._count = 0

    def count(self):
        import struct
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return self._count
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                if mask & self.IN_MOVED_TO and name == self._name:
                    self._count += 1
                offset += 16 + length

    def close(self):
        os.close(self._fd)


def processes_with(token):
    """Names of the processes whose environment holds token (WebKit's helper
    processes inherit the environment of the program that started them)."""
    needle = token.encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle not in f.read():
                    continue
            with open(f"/proc/{pid}/comm") as f:
                found.append(f.read().strip())
        except OSError:
            pass
    return found


def files_under(top):
    """Every file and folder below top, as paths relative to it."""
    found = set()
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(root, name), top))
    return found


# ---------------------------------------------------------------- buses

SYSTEM_SERVICES = "/usr/share/dbus-1/services"
# Services a test bus never starts: once Plasma is installed, asking a bus
# without Plasma for the notification service starts plasma_waitforname, and
# the caller waits some 25 s for a Plasma that never comes.
LEFT_OUT_SERVICES = ("org.kde.plasma.Notifications.service",)


def private_bus(folder, kind="session", env=None, services=None):
    """Starts a dbus-daemon of its own: its config, socket and service folder
    in `folder`, every name open to everyone. The session bus can start the
    system's services but those LEFT_OUT_SERVICES (or only `services`, names
    of service files, when given); the system bus starts none. Returns the
    process and the bus address."""
    os.makedirs(folder, exist_ok=True)
    socket = os.path.join(folder, f"{kind}_bus_socket")
    config = os.path.join(folder, f"{kind}.conf")
    service_dir = ""
    if kind == "session":
        service_dir = os.path.join(folder, "services")
        os.makedirs(service_dir, exist_ok=True)
        names = services if services is not None else sorted(os.listdir(SYSTEM_SERVICES))
        for name in names:
            if name not in LEFT_OUT_SERVICES and os.path.exists(os.path.join(SYSTEM_SERVICES, name)):
                os.symlink(os.path.join(SYSTEM_SERVICES, name), os.path.join(service_dir, name))
        service_dir = f"<servicedir>{service_dir}</servicedir>"
    with open(config, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  {service_dir}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
""")
    proc = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork",
                             "--print-address=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=env or {"PATH": os.environ.get("PATH", "")})
    address = proc.stdout.readline().strip()
    if not address:
        raise RuntimeError(f"the private {kind} bus did not start")
    return proc, address


def descendants(pid):
    """(pid, name, parent) of every process below pid."""
    table = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        table[int(entry)] = (name, parent)
    found, frontier = [], [pid]
    while frontier:
        top = frontier.pop()
        for child, (name, parent) in table.items():
            if parent == top:
                found.append((child, name, parent))
                frontier.append(child)
    return found


def assert_sandboxed(test, shell):
    """Every web process of the shell runs inside bubblewrap."""
    def web_processes():
        tree = descendants(shell.proc.pid)
        names = {pid: name for pid, name, _ in tree}
        web = [(pid, parent) for pid, name, parent in tree if name == "WebKitWebProces"]
        return web and (web, tree, names)
    web, tree, names = wait_until(web_processes, what="a web process")
    for _, parent in web:
        test.assertEqual(names.get(parent), "bwrap", tree)


# ---------------------------------------------------------------- servers

class Reports:
    """What pages told the servers, in arrival order."""

    def __init__(self):
        self._items = []
        self._lock = threading.Lock()

    def add(self, item):
        with self._lock:
            self._items.append(item)

    def all(self):
        with self._lock:
            return list(self._items)

    def clear(self):
        with self._lock:
            self._items.clear()

    def find(self, **match):
        for item in self.all():
            if all(item.get(k) == v for k, v in match.items()):
                return item
        return None

    def wait(self, timeout=WAIT, **match):
        return wait_until(lambda: self.find(**match), timeout, what=f"a report {match}")


class CutBody:
    """A body that stops short: see WebServers.cut."""

    def __init__(self, data, after, stall=0):
        self.data, self.after, self.stall = data, after, stall


class WebServers:
    """HTTPS servers on 127.0.0.1 serving pages from a route table. A page
    reports with POST /report (a JSON object), recorded with the origin that
    received it."""

    def __init__(self, ports=(PORT_APP, PORT_OTHER)):
        # (port or None, path) -> (content type, body, extra headers, status)
        self.routes = {}
        self.reports = Reports()
        self.requests = []
        self.timed_requests = []  # (time.monotonic(), port, target)
        self.cookies = []  # (target, the Cookie header or None), each GET
        self._servers = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(FIXTURE, "cert.pem"), os.path.join(FIXTURE, "key.pem"))
        for port in ports:
            server = ThreadingHTTPServer(("127.0.0.1", port), self._handler(port))
            server.daemon_threads = True
            server.socket = context.wrap_socket(server.socket, server_side=True)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self._servers.append(server)

    def page(self, path, html, port=None, status=200):
        """Serves the page; with another status, as the server's own error
        page (a 500, say)."""
        self.routes[(port, path)] = ("text/html; charset=utf-8", html, {}, status)

    def file(self, path, data, kind="application/octet-stream", port=None, headers=None):
        """Serves bytes (a package) or text (a manifest) as they are, with
        any extra headers (a Content-Disposition, say)."""
        self.routes[(port, path)] = (kind, data, headers or {}, 200)

    def cut(self, path, data, after, kind="application/octet-stream", headers=None, stall=0):
        """Promises all of `data` (its Content-Length) but sends only its
        first `after` bytes, then, after `stall` seconds of silence, drops the
        connection: a download cut off (or, stalled, one still running)."""
        self.routes[(None, path)] = (kind, CutBody(data, after, stall), headers or {}, 200)

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()

    def _handler(self, port):
        servers = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                servers.requests.append((port, self.path))
                servers.timed_requests.append((time.monotonic(), port, self.path))
                servers.cookies.append((self.path, self.headers.get("Cookie")))
                route = servers.routes.get((port, path)) or servers.routes.get((None, path))
                if not route:
                    self.send_error(404)
                    return
                kind, body, headers, status = route
                cut = body if isinstance(body, CutBody) else None
                data = cut.data if cut else body if isinstance(body, bytes) else body.encode()
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                for name, value in headers.items():
                    self.send_header(name, value)
                self.end_headers()
                if cut:
                    self.wfile.write(data[:cut.after])
                    self.wfile.flush()
                    time.sleep(cut.stall)
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path == "/report":
                    try:
                        item = json.loads(body)
                    except ValueError:
                        item = {"unreadable": body.decode(errors="replace")}
                    item["received_by"] = f"https://127.0.0.1:{port}"
                    servers.reports.add(item)
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

        return Handler


REPORT_JS = """
function report(item) {
  return fetch('/report', {method: 'POST', body: JSON.stringify(item), keepalive: true});
}
"""


# ---------------------------------------------------------------- the network

# The suites run in a network namespace of their own (tests/e2e/isolated);
# only there may a test change the network.
ISOLATED = os.environ.get("TARVIX_E2E_ISOLATED") == "1"


class SynCounter:
    """Counts the connections programs try to open to a port of 127.0.0.1 (the
    SYN packets on the loopback link), whether anything listens there or not:
    the attempts a refused origin gets. Needs a network namespace of the
    test's own, where nothing else connects there."""

    ETH_P_IP, PACKET_OUTGOING = 0x0800, 4

    def __init__(self, port):
        self.port = port
        self._count = 0
        self._lock = threading.Lock()
        self._socket = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM,
                                     socket.htons(self.ETH_P_IP))
        self._socket.bind(("lo", 0))
        self._socket.settimeout(0.2)
        self._running = True
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while self._running:
            try:
                packet, address = self._socket.recvfrom(256)
            except socket.timeout:
                continue
            except OSError:
                return
            # A packet on the loopback link may be seen going out and coming in.
            if address[2] == self.PACKET_OUTGOING or len(packet) < 20 or packet[9] != 6:
                continue
            tcp = packet[(packet[0] & 0x0F) * 4:]
            flags = tcp[13] if len(tcp) > 13 else 0
            # SYN without ACK: a connection asked for.
            if int.from_bytes(tcp[2:4], "big") == self.port and flags & 0x12 == 0x02:
                with self._lock:
                    self._count += 1

    def count(self):
        with self._lock:
            return self._count

    def close(self):
        self._running = False
        self._thread.join()
        self._socket.close()


_links = 0


def network_change():
    """A real change of the network, as when a laptop joins a network: a new
    link comes up with an address and a default route through it. A dummy
    link where the kernel has them, else a pair of virtual Ethernet links.
    Only inside the suite's own network namespace; the link lasts as long as
    the namespace."""
    global _links
    assert ISOLATED, "the network is changed only in the suite's own namespace"
    _links += 1
    name, subnet = f"tvx{_links}", f"10.{200 + _links}.0"
    if subprocess.run(["ip", "link", "add", name, "type", "dummy"],
                      capture_output=True).returncode != 0:
        subprocess.run(["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"],
                       check=True)
    # IPv4 only: no link-local IPv6 address, whose duplicate detection would
    # change the routes again a second or two later.
    for link in (name, name + "p"):
        subprocess.run(["ip", "link", "set", link, "addrgenmode", "none"], capture_output=True)
    subprocess.run(["ip", "link", "set", name + "p", "up"], capture_output=True)
    metric = str(100 + _links)
    for argv in (["ip", "link", "set", name, "up"],
                 ["ip", "addr", "add", f"{subnet}.1/24", "dev", name],
                 ["ip", "route", "add", "default", "via", f"{subnet}.2", "dev", name,
                  "metric", metric]):
        subprocess.run(argv, check=True)


def isolated_only(reason):
    """Skips a test that changes what every program here would share (the
    network, the mounts) outside the suite's own namespaces."""
    return unittest.skipUnless(ISOLATED, f"only in the suite's own namespaces: {reason}")


@contextlib.contextmanager
def read_only(folder):
    """The folder (made when missing) is read-only for every process, root's
    too, while the block runs: a read-only bind mount over it, in the suite's
    own mount namespace."""
    assert ISOLATED, "mounts are changed only in the suite's own namespace"
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["mount", "--bind", folder, folder], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
        yield folder
    finally:
        subprocess.run(["umount", folder], check=True)


def network_monitor(env):
    """The GNetworkMonitor GLib gives a program in this environment."""
    return subprocess.run(
        [SYSTEM_PYTHON, "-c", "from gi.repository import Gio; "
         "print(type(Gio.NetworkMonitor.get_default()).__name__)"],
        env=env, capture_output=True, text=True, check=True).stdout.strip()


# ---------------------------------------------------------------- desktop

class Desktop:
    """A private display, a session bus and a fresh home. The screen is
    SCREEN unless another size is given. On X11 the windows are X windows
    (ids); on Wayland they are weston's top-level surfaces (ids), and the main
    window, which exists only while shown, is named by its title."""

    def __init__(self, screen=SCREEN, display_server=DISPLAY_SERVER):
        self.screen = screen
        self.on_wayland = display_server == "wayland"
        self.dir = tempfile.mkdtemp(prefix="tarvix-e2e-")
        self.home = os.path.join(self.dir, "home")
        for sub in ("", ".config", ".cache", ".local/share", "bin", "tmp"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        self._procs = []
        self.wayland = None
        self.display = self._start_x()
        self.bus = self._start_bus()
        if self.on_wayland:
            self._start_weston()
        else:
            self._start_wm()

    def env(self, **extra):
        """The environment of a program of the user's session."""
        env = {
            "PATH": os.path.join(self.home, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_RUNTIME_DIR": self.dir,
            "TMPDIR": os.path.join(self.home, "tmp"),
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
        }
        if self.on_wayland and self.wayland:
            env.update(WAYLAND_DISPLAY=self.wayland, GDK_BACKEND="wayland",
                       XDG_SESSION_TYPE="wayland")
        else:
            env["DISPLAY"] = self.display
        env.update(extra)
        return env

    def _x_env(self):
        """The harness's own X tools: the X display (on Wayland, the one weston
        shows its output in)."""
        return dict(self.env(), DISPLAY=self.display)

    def _start_x(self):
        read_end, write_end = os.pipe()
        width, height = self.screen
        if self.on_wayland:  # a margin beside weston's window, for the pointer to come in from
            width, height = width + self._MARGIN, height + self._MARGIN
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self._procs.append(proc)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        return f":{number}"

    def _start_bus(self):
        proc, address = private_bus(os.path.join(self.dir, "bus"),
                                    env={"PATH": os.environ.get("PATH", ""), "HOME": self.home})
        self._procs.append(proc)
        self._bus = proc
        return address

    def end_bus(self):
        """The session bus goes away at once, as when its daemon dies or the
        session ends around the programs."""
        self._bus.kill()
        self._bus.wait()
        self._bus.stdout.close()

    def _start_wm(self):
        env = self.env()
        proc = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append(proc)
        wait_until(lambda: "window id" in self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                   what="the window manager")

    _MARGIN = 20

    def _start_weston(self):
        """Weston with its desktop shell, its output in the X screen's
        top-left corner, the debug interface on (its scene graph is how the
        harness sees windows), no panel (whose launcher a stray click would
        start a terminal with). Its socket goes in the runtime folder, as a
        session's does."""
        name = "wayland-tarvix"
        env = dict(self._x_env(), XDG_RUNTIME_DIR=self.dir)
        config = os.path.join(self.dir, "weston.ini")
        with open(config, "w") as f:
            f.write("[shell]\npanel-position=none\n")
        log = open(os.path.join(self.dir, "weston.log"), "wb")
        proc = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--use-pixman", f"--config={config}", "--debug",
             f"--socket={name}", f"--width={self.screen[0]}", f"--height={self.screen[1]}",
             "--idle-time=0"],
            env=env, stdout=log, stderr=log)
        log.close()
        self._procs.append(proc)
        self.wayland = name
        self._compositor = proc
        wait_until(lambda: os.path.exists(os.path.join(self.dir, name)) and self._scene(),
                   what="weston")

    def x(self, argv):
        result = subprocess.run(argv, env=self._x_env(), capture_output=True, text=True)
        return result.stdout

    def identity(self, window):
        """What the desktop knows the window's program by, which names the
        desktop file it is shown with: on Wayland its app id, on X11 both
        halves of WM_CLASS."""
        if self.on_wayland:
            t = self._toplevel(window)
            return t and t["app_id"]
        out = self.x(["xprop", "-id", str(window), "WM_CLASS"])
        return re.findall(r'"([^"]*)"', out)

    def end_display(self):
        """The display server goes away at once, as at the end of a session
        that does not wait for its programs: Xvfb, or on Wayland the
        compositor."""
        proc = self._compositor if self.on_wayland else self._procs[0]
        proc.kill()
        proc.wait()

    def press(self, window, keys):
        """Types keys (xdotool's names: "F5", "ctrl+r") into the window, after
        a click in its content has given it the keyboard."""
        self.click(window, 300, 300)
        if self.on_wayland:
            argv = ["xdotool", "key", keys]
        else:
            argv = ["xdotool", "windowfocus", "--sync", str(window), "key", keys]
        subprocess.run(argv, env=self._x_env(), check=True)

    def close(self):
        for proc in reversed(self._procs):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    # ---- Wayland: weston's scene graph

    _VIEW = re.compile(r"^\tView \d+ \(role xdg_toplevel, PID (\d+), surface ID (\d+), "
                       r"top-level window(?: '(.*)')?(?: of (.*))?, 0x[0-9a-f]+\):$")
    _OPAQUE = re.compile(r"^\t\t\[opaque: ")
    _EXTENT = re.compile(r"^\t\tposition: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)$")

    def _scene(self):
        """weston-debug's scene graph as text ("" while weston is not up)."""
        result = subprocess.run(["weston-debug", "scene-graph"], capture_output=True, text=True,
                                env=dict(self.env(), XDG_RUNTIME_DIR=self.dir), timeout=WAIT)
        return result.stdout if result.returncode == 0 else ""

    def toplevels(self):
        """The top-level windows weston shows: dicts with pid, surface,
        title (None when the window has none), the extent (x, y, x2, y2) of
        what the client draws, GTK's shadows included, and whether a frame has
        been drawn that declares what of it is opaque (the window is up)."""
        found = []
        for line in self._scene().splitlines():
            if m := self._VIEW.match(line):
                found.append({"pid": int(m.group(1)), "surface": int(m.group(2)),
                              "title": m.group(3), "app_id": m.group(4), "extent": None,
                              "drawn": False})
            elif (m := self._EXTENT.match(line)) and found and found[-1]["extent"] is None:
                found[-1]["extent"] = tuple(int(v) for v in m.groups())
            elif self._OPAQUE.match(line) and found:
                found[-1]["drawn"] = True
        return found

    def _toplevel(self, window):
        """The shown top-level named by surface id or, for the main window,
        by title; None while it is not shown. GTK titles every window of the
        shell with the application's name when it has no title of its own
        (pop-ups too); of those, the main window is the first made (the
        lowest id) at least as large as its minimum size."""
        named = []
        for t in self.toplevels():
            if t["surface"] == window:
                return t
            if t["title"] == window and t["extent"] and self._at_least_minimum(t["extent"]):
                named.append(t)
        return min(named, key=lambda t: t["surface"], default=None)

    def _at_least_minimum(self, extent):
        return (extent[2] - extent[0] >= 380 + 2 * self._SHADOW_LEFT and
                extent[3] - extent[1] >= 560 + self._SHADOW_TOP + self._TITLE_BAR)

    def surface_of(self, window):
        """Wayland: the surface id of a shown window (the main window is named
        by its title), or None."""
        t = self._toplevel(window)
        return t and t["surface"]

    # ---- windows

    def windows_named(self, name):
        if self.on_wayland:
            return [t["surface"] for t in self.toplevels() if t["title"] == name]
        out = self.x(["xdotool", "search", "--name", f"^{re.escape(name)}$"])
        return [int(w) for w in out.split()]

    def window_info(self, window):
        """X11 only: what xwininfo says of the window."""
        assert not self.on_wayland, "window_info reads X windows"
        out = self.x(["xwininfo", "-id", str(window)])
        info = {}
        for key, field in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                           ("width", "Width"), ("height", "Height")):
            m = re.search(rf"^\s*{field}:\s*(-?\d+)", out, re.M)
            info[key] = int(m.group(1)) if m else None
        m = re.search(r"Map State:\s*(\w+)", out)
        info["map_state"] = m.group(1) if m else None
        return info

    def mapped(self, window):
        """Whether the window is shown."""
        if self.on_wayland:
            return self._toplevel(window) is not None
        return self.window_info(window)["map_state"] == "IsViewable"

    def wait_mapped(self, window, what="the window to be mapped"):
        wait_until(lambda: self.mapped(window), what=what)

    def wait_hidden(self, window, what="the window to be hidden"):
        wait_until(lambda: not self.mapped(window), what=what)

    def stays_hidden(self, window, test):
        """Checks over a second that the window does not show."""
        for _ in range(5):
            test.assertFalse(self.mapped(window), "hidden")
            time.sleep(0.2)

    def geometry(self, window):
        """The window's content area on the screen: (x, y, width, height)."""
        info = self.window_info(window)
        return (info["x"], info["y"], info["width"], info["height"])

    def wm_state(self, window):
        """The window manager's _NET_WM_STATE atoms for the window."""
        out = self.x(["xprop", "-id", str(window), "_NET_WM_STATE"])
        return set(re.findall(r"_NET_WM_STATE_\w+", out))

    def move_resize(self, window, x, y, width, height):
        """Asks the window manager to put the window's frame at (x, y) and
        give its content width x height (EWMH _NET_MOVERESIZE_WINDOW)."""
        subprocess.run(["wmctrl", "-i", "-r", hex(window), "-e", f"0,{x},{y},{width},{height}"],
                       env=self._x_env(), check=True)

    def set_maximized(self, window, on):
        """Asks the window manager to maximize the window, or to stop (EWMH
        _NET_WM_STATE)."""
        change = "add" if on else "remove"
        subprocess.run(["wmctrl", "-i", "-r", hex(window), "-b",
                        f"{change},maximized_vert,maximized_horz"], env=self._x_env(), check=True)

    @property
    def config_dir(self):
        """The shell's per-user configuration directory."""
        return os.path.join(self.home, ".config", "com.tarvix.desktop")

    def startup_id(self, window):
        """X11 only: the startup notification id GTK put on the window
        (_NET_STARTUP_ID), or None."""
        out = self.x(["xprop", "-id", str(window), "_NET_STARTUP_ID"])
        m = re.search(r'= "(.*)"$', out.strip())
        return m.group(1) if m else None

    def min_size(self, window):
        out = self.x(["xprop", "-id", str(window), "WM_NORMAL_HINTS"])
        m = re.search(r"program specified minimum size:\s*(\d+) by (\d+)", out)
        return (int(m.group(1)), int(m.group(2))) if m else None

    def client_leader(self, window):
        out = self.x(["xprop", "-id", str(window), "WM_CLIENT_LEADER"])
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(m.group(1), 16) if m else None

    def main_window(self, timeout=WAIT):
        """The shell's window titled "Tarvix", mapped or not. On X11 others
        carry the title too: GTK's 10 x 10 client-leader window (its own
        leader) and a short-lived 200 x 200 window that WebKit makes while it
        starts (titled with the application's name); neither can be as large
        as the main window's minimum size. On Wayland a window exists for the
        compositor only while shown, so the main window is named by its
        title."""
        if self.on_wayland:
            return "Tarvix"

        def find():
            for w in self.windows_named("Tarvix"):
                info = self.window_info(w)
                if (self.client_leader(w) not in (None, w) and (info["width"] or 0) >= 380
                        and (info["height"] or 0) >= 560):
                    return w
            return None
        return wait_until(find, timeout, what="the Tarvix main window")

    def windows_of(self, pid):
        """Shown top-level windows of a process."""
        if self.on_wayland:
            return [t["surface"] for t in self.toplevels() if t["pid"] == pid]
        out = self.x(["xdotool", "search", "--onlyvisible", "--pid", str(pid)])  # _NET_WM_PID
        return [int(w) for w in out.split()]

    # Where GTK 3 (Adwaita) draws a normal window inside the surface it gives
    # a Wayland compositor: shadows around it, its own title bar on top.
    _SHADOW_LEFT, _SHADOW_TOP, _TITLE_BAR = 26, 23, 37
    _CLOSE_FROM_RIGHT, _CLOSE_FROM_TOP = 46, 41  # the title bar's close button

    def _settled(self, window):
        """The shown window once it has drawn and stays where it is: what a
        user sees before they click it."""
        def still():
            first = self._toplevel(window)
            time.sleep(0.1)
            second = self._toplevel(window)
            return first and first["drawn"] and first == second and second
        return wait_until(still, what=f"window {window} to show and settle")

    def _on_screen(self, window, x, y):
        """A point of the window's content area in screen coordinates."""
        if not self.on_wayland:
            return None
        t = self._settled(window)
        return (t["extent"][0] + self._SHADOW_LEFT + x,
                t["extent"][1] + self._SHADOW_TOP + self._TITLE_BAR + y)

    def _pointer_to(self, x, y):
        """xdotool steps that bring the pointer to (x, y) on weston's output:
        from outside its window, so weston sees it enter and where (a pointer
        that has been inside since weston started is not always passed on)."""
        outside = (self.screen[0] + self._MARGIN // 2, self.screen[1] + self._MARGIN // 2)
        return ["mousemove", *map(str, outside), "sleep", "0.05",
                "mousemove", str(x), str(y), "sleep", "0.1"]

    def click(self, window, x, y, modifier=None, button=1):
        """A real click at (x, y) in the window's content, of the primary
        button unless another is named (8 and 9: the mouse's back and
        forward buttons), optionally with a modifier key ("ctrl", "shift") held. The
        server takes the move before the click; no --sync, which waits for a
        move that never comes when the pointer is there already."""
        if self.on_wayland:
            argv = ["xdotool", *self._pointer_to(*self._on_screen(window, x, y))]
        else:
            argv = ["xdotool", "mousemove", "--window", str(window), str(x), str(y)]
        if modifier:
            argv += ["keydown", modifier, "click", str(button), "keyup", modifier]
        else:
            argv += ["click", str(button)]
        subprocess.run(argv, env=self._x_env(), check=True)

    # ---- the system's open command

    def fake_opener(self, exit_status=0):
        """Puts a fake xdg-open first on PATH; it appends its arguments, as a
        JSON list, to a record and exits with the given status. Returns a
        function reading the record: one list per call, in order."""
        record = os.path.join(self.dir, "opened.jsonl")
        if os.path.exists(record):
            os.remove(record)
        script = os.path.join(self.home, "bin", "xdg-open")
        with open(script, "w") as f:
            f.write(f"""#!/usr/bin/python3
import json, sys
with open({record!r}, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
sys.exit({exit_status})
""")
        os.chmod(script, 0o755)

        def opened():
            if not os.path.exists(record):
                return []
            with open(record) as f:
                return [json.loads(line) for line in f]
        return opened

    def remove_fake_opener(self):
        script = os.path.join(self.home, "bin", "xdg-open")
        if os.path.exists(script):
            os.remove(script)

    def active_window(self):
        """X11 only: the window the window manager says has the focus
        (_NET_ACTIVE_WINDOW). Weston tells no one but the focused client."""
        assert not self.on_wayland, "active_window reads the X root window"
        out = self.x(["xprop", "-root", "_NET_ACTIVE_WINDOW"])
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(m.group(1), 16) if m else None

    # ---- the single-instance socket

    def instance_socket(self):
        """Where the shell's single-instance socket lives: the runtime dir."""
        return os.path.join(self.dir, "com_tarvix_desktop_si.sock")

    def launch_again(self, *args, env=None):
        """Runs another tarvix-desktop to its end; returns the finished
        process (returncode, stdout, stderr as text)."""
        return subprocess.run([BINARY, *args], env=env or self.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=WAIT)

    def close_window(self, window):
        """Asks for the window to close as a user does: on X11 through the
        window manager (EWMH _NET_CLOSE_WINDOW), on Wayland with a click on
        the close button of the title bar GTK draws (no Wayland client may
        close another's window)."""
        if not self.on_wayland:
            subprocess.run(["wmctrl", "-i", "-c", hex(window)], env=self._x_env(), check=True)
            return
        # A window that has just come forward may not take the click yet:
        # clicked again until it hides. Once it has, a click lands on the
        # desktop.
        for _ in range(3):
            t = self._toplevel(window) and self._settled(window)
            if not t:
                return
            x = t["extent"][2] - self._CLOSE_FROM_RIGHT
            y = t["extent"][1] + self._CLOSE_FROM_TOP
            subprocess.run(["xdotool", *self._pointer_to(x, y), "click", "1"],
                           env=self._x_env(), check=True)
            try:
                wait_until(lambda: not self.mapped(window), timeout=2)
                return
            except AssertionError:  # what weston showed, for the log of a failure
                print(f"harness: a close click at {(x, y)} missed:\n{self._scene()}",
                      file=sys.stderr, flush=True)

    # ---- drag and drop from another program

    def screen_rect(self, window):
        """Where the window's content lies on the screen: (x, y, width,
        height); on Wayland what the client draws, its shadows included."""
        if self.on_wayland:
            x, y, x2, y2 = self._settled(window)["extent"]
            return (x, y, x2 - x, y2 - y)
        return self.geometry(window)

    def _content_on_screen(self, window, x, y):
        if self.on_wayland:
            return self._on_screen(window, x, y)
        left, top = self.geometry(window)[:2]
        return (left + x, top + y)

    def drag(self, source, window, area):
        """The user drags the source's files (a DragSource) onto the window
        and lets go over a point of `area` (x, y, width, height in the
        window's content) that the source does not cover. Returns that
        point."""
        sx, sy, sw, sh = self.screen_rect(source.window)

        def covered(point):
            return sx - 10 <= point[0] <= sx + sw + 10 and sy - 10 <= point[1] <= sy + sh + 10

        ax, ay, aw, ah = area
        candidates = [(ax + aw * i // 4, ay + ah * j // 4) for j in (2, 1, 3) for i in (2, 1, 3)]
        points = [(p, self._content_on_screen(window, *p)) for p in candidates]
        point, end = next(((p, e) for p, e in points if not covered(e)), points[0])
        self._drag_along((sx + sw // 2, sy + sh // 2 + 10), end)
        return point

    def drag_within(self, window, start, end):
        """The user drags what lies at `start` in the window's content to
        `end` in it and lets go."""
        self._drag_along(self._content_on_screen(window, *start),
                         self._content_on_screen(window, *end))

    def _drag_along(self, start, end):
        """The primary button pressed at `start` on the screen, the pointer
        moved there in steps to `end`, held there a moment (the target asks
        for the data while the drag moves over it), then released."""
        steps = [(start[0] + (end[0] - start[0]) * k // 8, start[1] + (end[1] - start[1]) * k // 8)
                 for k in range(1, 9)]
        argv = ["xdotool"]
        argv += self._pointer_to(*start) if self.on_wayland else ["mousemove", *map(str, start)]
        argv += ["sleep", "0.3", "mousedown", "1", "sleep", "0.3"]
        for x, y in steps:
            argv += ["mousemove", str(x), str(y), "sleep", "0.1"]
        argv += ["mousemove", str(end[0] + 3), str(end[1]), "sleep", "0.3",
                 "mousemove", str(end[0]), str(end[1]), "sleep", "0.7", "mouseup", "1"]
        subprocess.run(argv, env=self._x_env(), check=True)


class Shell:
    """The tarvix-desktop process under test."""

    def __init__(self, desktop, *args, env=None, binary=None):
        self.stderr_path = os.path.join(desktop.dir, f"stderr-{time.monotonic_ns()}.txt")
        self._stderr = open(self.stderr_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary or BINARY, *args], env=env or desktop.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr, start_new_session=True)

    def stderr(self):
        """What the shell printed, the test desktop's own lines left out."""
        with open(self.stderr_path, errors="replace") as f:
            return ours(f.read())

    def stderr_lines(self):
        return self.stderr().splitlines()

    def kill(self):
        """Ends the process group at once, as a crash or a power cut would:
        no exit hooks run."""
        if self.alive():
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=WAIT):
        return self.proc.wait(timeout)

    def terminate(self):
        """Ends the shell as the session does (an orderly exit: the exit
        hooks run) and returns its exit status."""
        self.proc.send_signal(signal.SIGTERM)
        return self.wait()

    def stop(self):
        if self.alive():
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._stderr.close()


# ---------------------------------------------------------------- a throwaway root

# The throwaway root: the machine's / under an overlay whose upper layer is a
# tmpfs; /dev and /sys of the machine, a /proc, /tmp and /run of its own; the
# folders named after the scratch folder bound in at their own paths. It
# pivots into the overlay rather than chrooting: the kernel refuses a new
# user namespace to a process in a chroot, and the web view's sandbox
# (bubblewrap) makes one for every web process.
_BUILD_ROOT = r"""
set -eu
scratch="$1"
shift
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/merged"
m="$scratch/merged"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$m"
mount --rbind /dev "$m/dev"
mount --rbind /sys "$m/sys"
mount -t proc proc "$m/proc"
mount -t tmpfs -o mode=1777 tmpfs "$m/tmp"
mount -t tmpfs -o mode=755 tmpfs "$m/run"
for shared in "$@"; do
  mkdir -p "$m$shared"
  mount --rbind "$shared" "$m$shared"
done
mkdir "$m/.old-root"
cd "$m"
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
echo ready
read -r _ || true
"""

# A plain root's environment, for the steps that are not the user's programs.
ROOT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
            "DEBIAN_FRONTEND": "noninteractive"}


class ThrowawayRoot:
    """A root of the test's own in which packages install, upgrade and run
    as on a real machine, while the machine stays as it was (needs root):
    one `unshare --mount` process builds it (_BUILD_ROOT) and waits, and
    every step runs inside through nsenter. `shared`: folders that the test
    and the programs inside both see, at the same paths (a work folder, a
    Desktop's folder, the private /tmp/.X11-unix). The root, and every change
    made in it, goes when its last process ends."""

    def __init__(self, scratch, shared):
        self._holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "bash", "-c", _BUILD_ROOT, "root",
             scratch, *shared], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        if self._holder.stdout.readline() != "ready\n":
            self._holder.wait(30)
            raise RuntimeError(f"the throwaway root was not made: {self._holder.stderr.read()}")

    def command(self, *argv):
        """argv run inside the root, in its / (nsenter's --wd without a
        folder takes the waiting process's, which is the root's /; a folder
        given would be looked up outside)."""
        return ["nsenter", f"--target={self._holder.pid}", "--mount", "--root", "--wd", "--",
                *argv]

    def path(self, inside):
        """A path inside the root, as the test reaches it from outside."""
        return f"/proc/{self._holder.pid}/root" + inside

    def run(self, script, env=None, timeout=300):
        """Runs a bash script inside; the finished process, output as text."""
        return subprocess.run(self.command("bash", "-c", "set -euo pipefail\n" + script),
                              env=env or ROOT_ENV, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def close(self):
        if self._holder.poll() is None:
            self._holder.stdin.close()
            self._holder.wait(30)
        self._holder.stdout.close()
        self._holder.stderr.close()


# ---------------------------------------------------------------- tray

SYSTEM_PYTHON = "/usr/bin/python3"  # has python3-gi, whichever Python runs the tests
TRAY_HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tray_host.py")


def item_service(pid):
    """The bus name a shell process owns for its tray icon."""
    return f"org.kde.StatusNotifierItem-{pid}-1"


class TrayHost:
    """The test as a tray host on the desktop's session bus (tray_host.py):
    it can own org.kde.StatusNotifierWatcher, records the items that register
    with it, and reads and clicks an item over D-Bus."""

    def __init__(self, desktop):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, TRAY_HOST], env=desktop.env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not json.loads(self.proc.stdout.readline()).get("ready"):
            raise RuntimeError("the tray host did not start")

    def _ask(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise AssertionError(f"tray host: {command['op']}: {answer['error']}")
        return answer

    def own_watcher(self):
        if not self._ask(op="own_watcher")["owned"]:
            raise AssertionError("another program owns the StatusNotifierWatcher name")

    def registrations(self):
        return [r["service"] for r in self._ask(op="registrations")["registrations"]]

    def wait_registered(self, service, count=1):
        wait_until(lambda: self.registrations().count(service) >= count,
                   what=f"{service} to register with the watcher")

    def has_owner(self, name):
        return self._ask(op="has_owner", name=name)["owned"]

    def properties(self, service):
        return self._ask(op="properties", service=service)["properties"]

    def menu(self, service):
        """The menu's path and its entries as (id, props) dicts, in order."""
        answer = self._ask(op="layout", service=service)
        return answer["menu"], answer["entries"]

    def entries(self, service):
        return self.menu(service)[1]

    def labels(self, service):
        """The entries as their labels, a separator as "---"."""
        return [e["props"].get("label", "---" if e["props"].get("type") == "separator" else None)
                for e in self.entries(service)]

    def entry(self, service, label):
        for e in self.entries(service):
            if e["props"].get("label") == label:
                return e
        raise AssertionError(f"no menu entry {label!r}")

    def click_entry(self, service, label):
        self._ask(op="event", service=service, id=self.entry(service, label)["id"],
                  event="clicked")

    def find_colour(self, area):
        """[x, y, count]: the centre on screen of the icon's blue in the area
        (x, y, width, height), or None."""
        return self._ask(op="find_colour", area=list(area))["found"]

    def raw_call(self, service, path, interface, method, signature="", args=()):
        """Any call on the bus; the error's text, or None when it succeeded."""
        return self._ask(op="raw_call", service=service, path=path, interface=interface,
                         method=method, signature=signature, args=list(args))["failed"]

    def lit(self, area):
        """How many pixels of the area (x, y, width, height) are not black."""
        return self._ask(op="lit", area=list(area))["lit"]

    def item_call(self, service, method):
        self._ask(op="item_call", service=service, method=method)

    def call(self, service, path, interface, method, signature="", args=(), timeout=10000):
        """Any call on the bus; its reply, unpacked (a tuple as a list)."""
        return self._ask(op="call", service=service, path=path, interface=interface,
                         method=method, signature=signature, args=list(args),
                         timeout=timeout)["reply"]

    def receive(self, name):
        """Owns `name`; calls of its org.tarvix.E2E.report(s) on "/" are kept."""
        if not self._ask(op="receive", name=name)["owned"]:
            raise AssertionError(f"another program owns {name}")

    def received(self):
        return self._ask(op="received")["received"]

    def own_notifications(self):
        """Becomes the desktop's notification server."""
        if not self._ask(op="own_notifications")["owned"]:
            raise AssertionError("another program owns org.freedesktop.Notifications")

    def notifications(self):
        return self._ask(op="notifications")["notifications"]

    def wait_notifications(self, count):
        return wait_until(lambda: len(self.notifications()) >= count and self.notifications(),
                          what=f"{count} notification(s)")

    def invoke(self, notification, action="default", token=None):
        """The user clicks the notification (action "default") or one of its
        buttons."""
        self._ask(op="invoke", id=notification, action=action, token=token)

    def kwin_screenshot(self, path):
        """KWin's picture of the whole screen, written to `path` as PNG."""
        return self._ask(op="kwin_screenshot", file=path)["size"]

    def find_colour_in(self, picture, area):
        """find_colour in a picture of the screen (a PNG file)."""
        return self._ask(op="file_find_colour", file=picture, area=list(area))["found"]

    def text_rows_in(self, picture, area):
        """The bands of rows ([top, bottom]) of the area that hold dark
        pixels: the lines of text of a menu drawn there."""
        return self._ask(op="file_text_rows", file=picture, area=list(area))["bands"]

    def lit_in(self, picture, area):
        return self._ask(op="file_lit", file=picture, area=list(area))["lit"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


# ---------------------------------------------------------------- drag and drop

DRAG_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")


class DragSource:
    """Another program of the user's with files to drag, as a file manager
    offers them (drag_source.py), shown on the desktop: `window` is its
    window (an X window, or weston's surface id). What it says comes as
    dicts in said()."""

    def __init__(self, desktop, paths, title="Drag source"):
        self._said = []
        self.proc = subprocess.Popen([SYSTEM_PYTHON, DRAG_SOURCE, "--title", title, *paths],
                                     env=desktop.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        wait_until(lambda: {"shown": True} in self.said(), what="the drag source to show")
        self.window = wait_until(lambda: desktop.windows_of(self.proc.pid),
                                 what="the drag source's window")[0]
        if desktop.on_wayland:
            desktop._settled(self.window)

    def _read(self):
        for line in self.proc.stdout:
            self._said.append(json.loads(line))

    def said(self):
        return list(self._said)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------- updates

UPDATE_KEY = os.path.join(FIXTURE, "update.key")  # the test build trusts its public half
KEPT = ("com.tarvix.desktop", "update")  # below the user's cache folder
RUNNING_VERSION = "0.1.0"


def mark_bundle(top, version):
    """Gives the folder `top` the mark `cmake --install` leaves in an
    installed bundle, for `version` (the test build is 0.1.0)."""
    with open(os.path.join(top, "tarvix-bundle"), "w") as f:
        f.write(f"com.tarvix.desktop {version}\n")


def install_bundle(top):
    """Copies the test build's launcher and shell into the folder `top`, an
    installed bundle that an update replaces (its mark included); returns the
    launcher's path."""
    shutil.rmtree(top, ignore_errors=True)
    shutil.copytree(os.path.dirname(BINARY), top)
    mark_bundle(top, "0.1.0")
    return os.path.join(top, os.path.basename(BINARY))


def make_package(files, version=None):
    """A release package: gzip around tar, one top-level folder holding
    `files` (name -> (text, mode)) and, for a `version`, the mark of that
    release, which an install asks of the new tree."""
    import io
    import tarfile
    if version is not None:
        files = dict(files, **{"tarvix-bundle": (f"com.tarvix.desktop {version}\n", 0o644)})
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        top = tarfile.TarInfo("Tarvix")
        top.type, top.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(top)
        for name, (text, mode) in files.items():
            data = text.encode()
            info = tarfile.TarInfo(f"Tarvix/{name}")
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def recording_program(record, wait_for=None):
    """A stand-in for the new release's shell: it writes the path it was
    started as and its arguments, one a line, to `record` and ends with 0;
    with `wait_for`, only once that file exists (at most 60 s), so that a
    test can look around while it runs."""
    wait = (f"i=0; while [ ! -e '{wait_for}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
            if wait_for else "")
    return ("#!/bin/sh\n"
            f"{{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }} > '{record}'\n"
            + wait, 0o755)


def sign(data, trusted_comment, workdir):
    """The package's signature text as a manifest carries it: Base64 of the
    minisign signature file, made with the test key."""
    import base64
    path = os.path.join(workdir, f"package-{time.monotonic_ns()}.tar.gz")
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-q", "-s", UPDATE_KEY, "-m", path, "-x", path + ".minisig",
                    "-t", trusted_comment], check=True, stdin=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def manifest(version, url, signature):
    return {"version": version, "url": url, "signature": signature}


def keep(kept_dir, release, package):
    """Leaves an update on disk as a run that found it would have."""
    os.makedirs(kept_dir, exist_ok=True)
    with open(os.path.join(kept_dir, "package.bin"), "wb") as f:
        f.write(package)
    with open(os.path.join(kept_dir, "release.json"), "w") as f:
        f.write(json.dumps(release, sort_keys=True, separators=(",", ":")))


class DesktopTest(unittest.TestCase):
    """A test case whose tests share one private desktop (display, window
    manager, session bus, home)."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
