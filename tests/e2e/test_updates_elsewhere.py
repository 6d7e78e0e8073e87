"""Where updates go and where they come from.

A program that is not in an installed bundle (here the test build's own
folder, which has no mark) finds a newer release and keeps, downloads and
installs nothing; it says why once.

The updater follows the desktop's proxy settings as the web view does: with
GNOME's settings (GSettings, keyfile back-end in the test's home) pointing at
a local CONNECT proxy, the manifest and the package pass through it; with the
download host in the settings' ignore list they do not."""

import json
import os
import select
import shutil
import socket
import socketserver
import subprocess
import threading
import time
import unittest

from harness import (BINARY, FIXTURE, KEPT, PORT_DOWNLOAD, DesktopTest, Shell, WebServers,
                     files_under, install_bundle, make_package, manifest, recording_program, sign,
                     wait_until)

MANIFEST_PATH = "/desktop/latest.json"
PACKAGE_PATH = "/Tarvix-0.2.0.tar.gz"
SIGNED = "timestamp:1700000000\tfile:Tarvix-0.2.0.tar.gz\tversion:0.2.0"


class ConnectProxy:
    """An HTTP proxy on 127.0.0.1 that only tunnels (CONNECT) and notes each
    tunnel's target."""

    def __init__(self):
        self.tunnels = []
        proxy = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                request = self.rfile.readline().decode("latin-1").split()
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                if len(request) < 2 or request[0] != "CONNECT":
                    self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\n\r\n")
                    return
                proxy.tunnels.append(request[1])
                host, port = request[1].rsplit(":", 1)
                with socket.create_connection((host, int(port))) as upstream:
                    self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    self.wfile.flush()
                    ends = [self.connection, upstream]
                    while True:
                        ready, _, _ = select.select(ends, [], [], 30)
                        if not ready:
                            return
                        for end in ready:
                            data = end.recv(65536)
                            if not data:
                                return
                            (upstream if end is self.connection else self.connection).sendall(data)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ElsewhereTest(DesktopTest):

    def setUp(self):
        self.kept = os.path.join(self.desktop.home, ".cache", *KEPT)
        shutil.rmtree(self.kept, ignore_errors=True)
        self.record = os.path.join(self.desktop.dir, "new-program-ran.txt")
        package = make_package({"tarvix-desktop-app": recording_program(self.record)}, "0.2.0")
        url = f"https://127.0.0.1:{PORT_DOWNLOAD}{PACKAGE_PATH}"
        release = manifest("0.2.0", url, sign(package, SIGNED, self.desktop.dir))
        self.host = WebServers(ports=(PORT_DOWNLOAD,))
        self.host.file(MANIFEST_PATH, json.dumps(release).encode(), kind="application/json")
        self.host.file(PACKAGE_PATH, package)
        self.servers = WebServers()
        self.servers.page("/", "<!doctype html><title>Tarvix</title>")
        self.shell = None
        self.proxy = None

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        if self.proxy:
            self.proxy.close()
        self.host.close()
        self.servers.close()

    def env(self, **extra):
        return self.desktop.env(SSL_CERT_FILE=os.path.join(FIXTURE, "cert.pem"), **extra)

    def asked(self):
        return [target for _, _, target in self.host.timed_requests]

    def test_a_build_folder_keeps_and_installs_nothing_and_says_why_once(self):
        folder = os.path.dirname(BINARY)
        before = files_under(folder)
        self.shell = Shell(self.desktop, "--autostart", env=self.env(), binary=BINARY)
        wait_until(lambda: MANIFEST_PATH in self.asked(), what="the manifest to be asked for")
        line = (f"update 0.2.0 not kept: {folder} is not an installed Tarvix bundle (no "
                "tarvix-bundle file, which `cmake --install` writes)\n")
        wait_until(lambda: self.shell.stderr() == line, what="the one line saying why")
        time.sleep(2)  # a download would follow the manifest at once
        self.assertEqual(self.asked(), [MANIFEST_PATH])
        self.assertFalse(os.path.exists(self.kept))
        self.assertEqual(files_under(folder), before)
        self.shell.stop()
        self.assertEqual(self.shell.stderr(), line)

        # At the next start an update kept by an installed copy is left alone.
        os.makedirs(self.kept)
        with open(os.path.join(self.kept, "release.json"), "w") as f:
            f.write('{"signature":"x","url":"https://127.0.0.1:1/p","version":"0.2.0"}')
        with open(os.path.join(self.kept, "package.bin"), "wb") as f:
            f.write(b"not installed here")
        self.shell = Shell(self.desktop, "--autostart", env=self.env(), binary=BINARY)
        wait_until(lambda: self.asked().count(MANIFEST_PATH) == 2, what="the second start's check")
        self.assertEqual(files_under(self.kept), {"package.bin", "release.json"})
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual(files_under(folder), before)

    def set_gnome_proxy(self, ignore_hosts):
        env = self.env(GSETTINGS_BACKEND="keyfile", XDG_CURRENT_DESKTOP="GNOME")
        shutil.rmtree(os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0"), ignore_errors=True)
        for schema, key, value in (
                ("org.gnome.system.proxy", "mode", "manual"),
                ("org.gnome.system.proxy", "ignore-hosts", ignore_hosts),
                ("org.gnome.system.proxy.https", "host", "127.0.0.1"),
                ("org.gnome.system.proxy.https", "port", str(self.proxy.port))):
            subprocess.run(["gsettings", "set", schema, key, value], env=env, check=True)
        return env

    def test_the_desktops_proxy_settings_are_followed(self):
        download_host = f"127.0.0.1:{PORT_DOWNLOAD}"
        for ignore_hosts, through_proxy in (("[]", True), ("['127.0.0.1']", False)):
            with self.subTest(ignore_hosts=ignore_hosts):
                shutil.rmtree(self.kept, ignore_errors=True)
                self.host.timed_requests.clear()
                self.proxy = ConnectProxy()
                try:
                    self.update_through(ignore_hosts, through_proxy, download_host)
                finally:
                    if self.shell:
                        self.shell.stop()
                        self.shell = None
                    self.proxy.close()
                    self.proxy = None

    def update_through(self, ignore_hosts, through_proxy, download_host):
        env = self.set_gnome_proxy(ignore_hosts)
        bundle = os.path.join(self.desktop.home, "opt", "Tarvix")
        self.shell = Shell(self.desktop, "--autostart", env=env, binary=install_bundle(bundle))
        wait_until(lambda: os.path.exists(os.path.join(self.kept, "release.json")),
                   what="the kept release")
        self.assertEqual(self.asked(), [MANIFEST_PATH, PACKAGE_PATH])
        tunnels = [t for t in self.proxy.tunnels if t == download_host]
        # One tunnel for the manifest, one for the package.
        self.assertEqual(len(tunnels), 2 if through_proxy else 0, self.proxy.tunnels)
        self.assertEqual(self.shell.stderr(), "")

if __name__ == "__main__":
    unittest.main()
