#!/usr/bin/env python3
"""A local HTTPS server for the update tests and benchmark.

usage: https_server.py CERT_DIR ROUTES.json REQUEST_LOG

Listens on 127.0.0.1 on a free port and prints the port on the first line of
stdout. ROUTES.json maps a request target (path and query, exactly as sent)
to a response:
  {"status": 200, "body": "text", "body_file": "path", "headers": {"K": "V"},
   "stall_after": N, "repeat": N, "trickle": RATE, "trickle_for": SECONDS,
   "content_length": N, "cut_after": N, "ranges": MODE, "range_body_file": "path"}
"body_file" is streamed from disk; "stall_after" sends N body bytes of the
announced length and then stops sending without closing; "repeat" sends the
body N times over in chunked encoding, with no length announced, for as long
as the client keeps reading; "trickle" sends the body at RATE bytes a second
for at most "trickle_for" seconds (default 60) and then closes the
connection; "content_length" announces N whatever the body; "cut_after"
sends N bytes of a body announced whole and closes the connection (to the
route's first request only). "ranges" answers "Range: bytes=N-": "honour" with 206
and the rest when If-Range (if sent) equals the route's ETag or
Last-Modified header, else 200 and the whole body; "wrong_offset" with a 206
of the whole body ("bytes 0-..."); "wrong_total" with the rest under a
complete length one larger; "unsatisfiable" with 416. "range_body_file" is
what a 206 is cut from instead of the body (another package). Unknown targets
get 404. Each request is appended to REQUEST_LOG as one JSON line:
{"target": ..., "headers": {...}}.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

CHUNK = 1 << 20


def main():
    cert_dir, routes_path, log_path = sys.argv[1:4]
    with open(routes_path) as f:
        routes = json.load(f)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with log_lock, open(log_path, "a") as log:
                log.write(json.dumps({"target": self.path,
                                      "headers": dict(self.headers.items())}) + "\n")
            route = routes.get(self.path, {"status": 404, "body": "not here"})
            status = route.get("status", 200)
            if "ranges" in route and self.headers.get("Range"):
                self.answer_range(route)
                return
            if "body_file" in route:
                length = os.path.getsize(route["body_file"])
            else:
                body = route.get("body", "").encode()
                length = len(body)
            self.send_response(status)
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            if "repeat" in route:
                self.send_header("Transfer-Encoding", "chunked")
            elif status != 204:
                self.send_header("Content-Length", str(route.get("content_length", length)))
            self.end_headers()
            if status == 204:
                return
            if "repeat" in route:
                chunk = b"%x\r\n%s\r\n" % (len(body), body)
                try:
                    for _ in range(route["repeat"]):
                        self.wfile.write(chunk)
                    self.wfile.write(b"0\r\n\r\n")
                except OSError:  # the client stopped reading
                    self.close_connection = True
                return
            if "trickle" in route:
                rate = route["trickle"]
                step = max(1, rate // 10)
                end = time.monotonic() + route.get("trickle_for", 60)
                try:
                    for start in range(0, len(body), step):
                        if time.monotonic() >= end:
                            break
                        self.wfile.write(body[start:start + step])
                        self.wfile.flush()
                        time.sleep(step / rate)
                except OSError:  # the client gave up
                    pass
                self.close_connection = True
                return
            if "stall_after" in route:
                self.wfile.write(body[: route["stall_after"]])
                self.wfile.flush()
                time.sleep(3600)
                return
            if "cut_after" in route and not route.get("was_cut"):
                route["was_cut"] = True
                with open(route["body_file"], "rb") as f:
                    self.wfile.write(f.read(route["cut_after"]))
                self.wfile.flush()
                self.close_connection = True
                return
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    while chunk := f.read(CHUNK):
                        self.wfile.write(chunk)
            else:
                self.wfile.write(body)

        def answer_range(self, route):
            length = os.path.getsize(route["body_file"])
            headers = route.get("headers", {})
            asked = self.headers["Range"]
            if_range = self.headers.get("If-Range")
            mode = route["ranges"]
            validators = {headers.get("ETag"), headers.get("Last-Modified")} - {None}
            if not asked.startswith("bytes=") or not asked.endswith("-") or (
                    if_range is not None and if_range not in validators):
                status, first, source, complete = 200, 0, route["body_file"], length
            elif mode == "unsatisfiable":
                status, first, source, complete = 416, length, None, length
            else:
                first = int(asked[len("bytes="):-1])
                source = route.get("range_body_file", route["body_file"])
                complete = length
                if mode == "wrong_offset":
                    first = 0
                if mode == "wrong_total":
                    complete += 1
                status = 206
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, length - 1, complete))
            self.send_header("Content-Length", str(length - first))
            self.end_headers()
            if source is None:
                return
            with open(source, "rb") as f:
                f.seek(first)
                while chunk := f.read(CHUNK):
                    self.wfile.write(chunk)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
