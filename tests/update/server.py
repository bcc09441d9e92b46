#!/usr/bin/env python3
"""Local HTTP server for the updater's tests, on 127.0.0.1 only.

Serves ROOT/<path>. A sidecar file <path>.mode holding one word changes how that file is served:
  ok        status 200 with its length (default)
  status500 status 500 with a short body
  status404 status 404
  nolength  status 200 without a length; the connection closes after the body
  short     announces 100 bytes more than it sends, then closes the connection
  long      announces 100 bytes fewer than the file holds and sends all of it
  broken    announces the whole length, sends half, then resets the connection
  slow      sends the body in small pieces with pauses in between (about 2 s in all)
  hang      sends the headers, then nothing until the client gives up
  refuse    closes the connection without any response
  redirectN answers N redirects in a row (302, then 301, 303, 307, 308 in turn), each to the same path with
            ?hop=<hops left>, then serves the file as "ok"
  redirectfile  redirects to a file: URL
  drip      announces the whole length, then sends one byte every 0.2 s
  trickle   sends the body in pieces of 8 KiB every 0.25 s, with its length
  steady    chunked reply that never ends: 5 KiB every 0.5 s
  endless   chunked reply that never ends, as fast as the client takes it
Every request is appended to ROOT/requests.log as one JSON line: method, path, body, headers.
The port is written to --port-file once the server listens.
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = "."
LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "body": body.decode("utf-8", "replace"),
            "headers": {k: v for k, v in self.headers.items()},
        }
        with LOG_LOCK, open(os.path.join(ROOT, "requests.log"), "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        relative = os.path.normpath(self.path.split("?", 1)[0].lstrip("/"))
        if relative.startswith(".."):
            self.send_error(403)
            return
        path = os.path.join(ROOT, relative)
        mode = "ok"
        if os.path.isfile(path + ".mode"):
            with open(path + ".mode", encoding="utf-8") as f:
                mode = f.read().strip() or "ok"
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)

        if mode == "refuse":
            self.close_abruptly()
            return
        if mode in ("status500", "status404"):
            payload = b"no such luck\n"
            self.send_response(500 if mode == "status500" else 404)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            return

        if mode.startswith("redirect"):
            query = self.path.split("?", 1)[1] if "?" in self.path else ""
            hops = dict(p.split("=", 1) for p in query.split("&") if "=" in p).get("hop")
            if mode == "redirectfile":
                self.redirect(302, "file:///etc/passwd")
                return
            left = int(mode[len("redirect"):]) if hops is None else int(hops)
            if left > 0:
                code = (302, 301, 303, 307, 308)[left % 5]
                host = "http://%s:%d" % self.server.server_address[:2]
                self.redirect(code, "%s/%s?hop=%d" % (host, relative, left - 1))
                return
            mode = "ok"

        if mode in ("steady", "endless"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"x" * (5 * 1024 if mode == "steady" else 1024 * 1024)
            chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
            while True:
                self.wfile.write(chunk)
                self.wfile.flush()
                if mode == "steady":
                    time.sleep(0.5)

        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        elif mode == "short":
            self.send_header("Content-Length", str(size + 100))
        elif mode == "long":
            self.send_header("Content-Length", str(max(size - 100, 0)))
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()

        with open(path, "rb") as f:
            if mode == "hang":
                time.sleep(3600)
                return
            if mode == "broken":
                self.wfile.write(f.read(size // 2))
                self.wfile.flush()
                self.close_abruptly()
                return
            if mode in ("drip", "trickle"):
                data = f.read()
                step, pause = (1, 0.2) if mode == "drip" else (8 * 1024, 0.25)
                for i in range(0, len(data), step):
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                    time.sleep(pause)
                return
            if mode == "slow":
                data = f.read()
                pieces = 20
                step = max(1, len(data) // pieces)
                for i in range(0, len(data), step):
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                    time.sleep(0.1)
                return
            if mode in ("ok", "long", "nolength", "short"):
                self.wfile.flush()
                self.connection.sendfile(f)
            if mode == "short":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_WR)

    def redirect(self, code, location):
        payload = b"moved\n"
        self.send_response(code)
        self.send_header("Location", location)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def close_abruptly(self):
        # An RST instead of an orderly close: the client sees a broken connection.
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up or are cut off mid-reply are part of the tests, not errors.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    global ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    ROOT = os.path.abspath(args.root)
    server = QuietServer(("127.0.0.1", 0), Handler)
    temp = args.port_file + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(temp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
