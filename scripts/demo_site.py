#!/usr/bin/env python3
"""The demo's stand-in for Tarvix: two local HTTPS origins.

The web application (APP_PORT):
  /                          says whether it runs inside the shell (the page
                             marker `tarvixDesktop`), with a sign-in button
  /api/auth-bridge/start     the sign-in, as the browser sees it: signs the
                             visitor in as a demo user and sends the browser
                             on to com.tarvix.desktop://auth/callback#...
  /auth/callback             shows the fragment it received
  /api/demo/event            pages tell the site what they showed (POST)
The download host (DOWNLOAD_PORT):
  /desktop/<file>            the files of RELEASE_DIR (latest.json, packages)

usage: demo_site.py CERT_DIR APP_PORT DOWNLOAD_PORT RELEASE_DIR
Prints one line per thing that happens, for as long as it runs.
"""
import json
import os
import secrets
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SCHEME = "com.tarvix.desktop"
MAX_REPORT = 1 << 16

STYLE = """
body { font: 16px/1.5 system-ui, sans-serif; margin: 0; color: #10213f; background: #f4f7fb; }
header { background: linear-gradient(100deg, #17296b, #0d8c99); color: white; padding: 20px 28px; }
header h1 { margin: 0; font-size: 24px; }
main { padding: 20px 28px; }
.where { display: inline-block; padding: 4px 12px; border-radius: 14px; background: #dff3ef; }
.where.browser { background: #fde9c8; }
#sign-in { position: fixed; left: 28px; right: 28px; bottom: 28px; height: 40vh; font-size: 24px;
           border: 0; border-radius: 12px; color: white; background: #17296b; cursor: pointer; }
code { background: #e4e9f2; padding: 2px 6px; border-radius: 4px; word-break: break-all; }
"""

REPORT = """
function report(item) {
  return fetch('/api/demo/event', {method: 'POST', body: JSON.stringify(item), keepalive: true});
}
const inShell = typeof window.tarvixDesktop === 'object' && window.tarvixDesktop !== null;
function showWhere() {
  const where = document.getElementById('where');
  where.textContent = inShell ? 'Running in the Tarvix shell' : 'Running in a browser';
  where.className = inShell ? 'where' : 'where browser';
}
"""

INDEX = f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvix</title><style>{STYLE}</style></head>
<body><header><h1>Tarvix</h1></header>
<main>
<p><span id="where" class="where"></span></p>
<p>This page stands in for the Tarvix web application. Signing in goes through
your browser and comes back to the shell through a <code>{SCHEME}:</code> link.</p>
<button id="sign-in">Sign in</button>
</main>
<script>{REPORT}
showWhere();
document.getElementById('sign-in').addEventListener('click', () => {{
  report({{page: 'index', clicked: true}});
  location.href = '/api/auth-bridge/start?to=desktop';
}});
report({{page: 'index', in_shell: inShell}});
</script></body></html>
"""

CALLBACK = f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvix</title><style>{STYLE}</style></head>
<body><header><h1>Tarvix</h1></header>
<main>
<p><span id="where" class="where"></span></p>
<h2>Signed in</h2>
<p>The shell brought the sign-in back to this page with the fragment</p>
<p><code id="fragment"></code></p>
</main>
<script>{REPORT}
showWhere();
document.getElementById('fragment').textContent = location.hash;
report({{page: 'callback', shown: document.getElementById('fragment').textContent,
         in_shell: inShell}});
</script></body></html>
"""

SIGNED_IN = """<!doctype html>
<html><head><meta charset="utf-8"><title>Signed in</title></head>
<body><p>Signed in as the demo user. <a href="{link}">Back to Tarvix</a></p></body></html>
"""


class DemoSite:
    """Both origins on 127.0.0.1, served from threads until close()."""

    def __init__(self, cert_dir, app_port, download_port, release_dir, say=None):
        self.release_dir = release_dir
        self.events = []  # what pages reported, in arrival order
        self.downloads = []  # paths asked of the download host
        self.sign_ins = []  # callback links handed out
        self._lock = threading.Lock()
        self._say = say or (lambda line: print(line, flush=True))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(cert_dir, "cert.pem"),
                                os.path.join(cert_dir, "key.pem"))
        self._servers = []
        for port, handler in ((app_port, self._app), (download_port, self._download)):
            server = ThreadingHTTPServer(("127.0.0.1", port), self._handler(handler))
            server.daemon_threads = True
            server.socket = context.wrap_socket(server.socket, server_side=True)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self._servers.append(server)

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()

    def find(self, **match):
        with self._lock:
            for item in self.events:
                if all(item.get(k) == v for k, v in match.items()):
                    return item
        return None

    def _handler(self, route):
        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                route(self, "GET", b"")

            def do_POST(self):
                # Reports are small; anything else is read no further.
                try:
                    length = int(self.headers.get("Content-Length", "0"))
                except ValueError:
                    length = -1
                if not 0 <= length <= MAX_REPORT:
                    self.close_connection = True
                    DemoSite._send(self, 413, b"too large")
                    return
                route(self, "POST", self.rfile.read(length))

        return Handler

    @staticmethod
    def _send(request, status, body=b"", kind="text/html; charset=utf-8", headers=()):
        request.send_response(status)
        for name, value in headers:
            request.send_header(name, value)
        request.send_header("Content-Type", kind)
        request.send_header("Content-Length", str(len(body)))
        request.send_header("Cache-Control", "no-store")
        request.end_headers()
        request.wfile.write(body)

    def _app(self, request, method, body):
        url = urlsplit(request.path)
        if method == "POST" and url.path == "/api/demo/event":
            try:
                item = json.loads(body)
            except ValueError:
                item = None
            if isinstance(item, dict):
                with self._lock:
                    self.events.append(item)
                if item.get("page") == "callback":
                    self._say(f"site: the callback page shows {item.get('shown')!r}")
                elif "in_shell" in item:
                    where = "in the shell" if item["in_shell"] else "in a browser"
                    self._say(f"site: {item.get('page')} page loaded {where}")
            self._send(request, 204)
        elif url.path == "/":
            self._send(request, 200, INDEX.encode())
        elif url.path == "/auth/callback":
            self._send(request, 200, CALLBACK.encode())
        elif url.path == "/api/auth-bridge/start":
            if parse_qs(url.query).get("to") != ["desktop"]:
                self._send(request, 400, b"this demo only signs in to the desktop")
                return
            link = f"{SCHEME}://auth/callback#code=demo-{secrets.token_hex(4)}&user=newcomer"
            with self._lock:
                self.sign_ins.append(link)
            self._say(f"site: signed the demo user in; sending the browser to {link}")
            self._send(request, 303, SIGNED_IN.format(link=link).encode(),
                       headers=[("Location", link)])
        else:
            self._send(request, 404, b"not here")

    def _download(self, request, method, body):
        path = urlsplit(request.path).path
        name = path[len("/desktop/"):] if path.startswith("/desktop/") else ""
        file = os.path.join(self.release_dir, name)
        if method != "GET" or not name or "/" in name or name.startswith(".") \
                or not os.path.isfile(file):
            self._send(request, 404, b"not here")
            return
        with self._lock:
            self.downloads.append(path)
        self._say(f"download host: {path}")
        with open(file, "rb") as f:
            data = f.read()
        kind = "application/json" if name.endswith(".json") else "application/octet-stream"
        self._send(request, 200, data, kind=kind)


def main():
    cert_dir, app_port, download_port, release_dir = sys.argv[1:5]
    site = DemoSite(cert_dir, int(app_port), int(download_port), release_dir)
    print(f"site: https://127.0.0.1:{app_port}/ and https://127.0.0.1:{download_port}/desktop/",
          flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    site.close()


if __name__ == "__main__":
    main()
