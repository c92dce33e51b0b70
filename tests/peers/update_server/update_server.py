#!/usr/bin/python3
"""A loopback update server for tests, or a forwarding proxy in front of one.

Origin (default): serves the files of --root, plus a few paths that misbehave
on purpose:
  /redirect/N/<path>   N redirects (302), then <path>
  /goto?<url>          one redirect to <url> (any scheme)
  /status/<code>       that status with a short body
  /stall/<path>        headers of <path>, then silence
  /short/<path>        headers of <path>, half of its body, then the end
  /nolength/<path>     <path> without Content-Length, ended by closing
Proxy (--proxy): forwards absolute-form requests and tunnels CONNECT.

Each request is logged as one JSON line to --log: method, path (or target),
user agent. Prints "PORT <n>" once listening. With --tls-ca-dir the origin
speaks HTTPS with a certificate from that test CA (names: --cert-names).
Listens on 127.0.0.1 only.
"""
import argparse
import http.server
import json
import os
import select
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gate"))
from drovane_gate import certs  # noqa: E402

LOG_LOCK = threading.Lock()


def log_event(path, event):
    if not path:
        return
    with LOG_LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    log_path = None

    def log_message(self, *args):
        pass

    def _file(self, rel):
        full = os.path.realpath(os.path.join(self.root, rel.lstrip("/")))
        if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def _send(self, code, body, length=True, extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        log_event(self.log_path, {"method": "GET", "path": self.path,
                                  "user_agent": self.headers.get("User-Agent", "")})
        parsed = urllib.parse.urlsplit(self.path)
        parts = parsed.path.split("/")
        if parsed.path.startswith("/redirect/"):
            n = int(parts[2])
            rest = "/".join(parts[3:])
            loc = f"/redirect/{n - 1}/{rest}" if n > 0 else "/" + rest
            return self._send(302, b"", extra=[("Location", loc)])
        if parsed.path == "/goto":
            return self._send(302, b"", extra=[("Location", urllib.parse.unquote(parsed.query))])
        if parsed.path.startswith("/status/"):
            return self._send(int(parts[2]), b"no")
        if parsed.path.startswith(("/stall/", "/short/", "/nolength/")):
            body = self._file("/".join(parts[2:]))
            if body is None:
                return self._send(404, b"missing")
            if parts[1] == "nolength":
                self.close_connection = True
                return self._send(200, body, length=False)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if parts[1] == "short":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.flush()
            time.sleep(120)
            return
        body = self._file(parsed.path)
        if body is None:
            return self._send(404, b"missing")
        return self._send(200, body)


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        log_event(self.log_path, {"method": "CONNECT", "path": self.path,
                                  "user_agent": self.headers.get("User-Agent", "")})
        host, port = self.path.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)), timeout=30)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        pair = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(pair, [], [], 30)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        finally:
            upstream.close()
            self.close_connection = True

    def do_GET(self):
        log_event(self.log_path, {"method": "GET", "path": self.path,
                                  "user_agent": self.headers.get("User-Agent", "")})
        target = urllib.parse.urlsplit(self.path)
        upstream = socket.create_connection((target.hostname, target.port or 80), timeout=30)
        path = target.path + ("?" + target.query if target.query else "")
        head = f"GET {path} HTTP/1.1\r\nHost: {target.netloc}\r\nConnection: close\r\n"
        for k, v in self.headers.items():
            if k.lower() not in ("host", "connection", "proxy-connection"):
                head += f"{k}: {v}\r\n"
        upstream.sendall((head + "\r\n").encode("latin-1"))
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.connection.sendall(data)
        finally:
            upstream.close()
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that hang up early (time-outs, refused certificates, caps)
        # are part of the tests; anything else is reported.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, OSError)):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    ap.add_argument("--proxy", action="store_true")
    ap.add_argument("--tls-ca-dir")
    ap.add_argument("--cert-names", default="127.0.0.1,localhost")
    args = ap.parse_args()

    handler = Proxy if args.proxy else Origin
    handler.log_path = args.log
    if not args.proxy:
        handler.root = args.root
    server = Server(("127.0.0.1", args.port), handler)
    if args.tls_ca_dir:
        _, pem, key = certs.issue(args.tls_ca_dir, args.cert_names.split(","))
        server.socket = certs.server_context(pem, key).wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
