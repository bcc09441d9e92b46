#!/usr/bin/env python3
"""Local download server for the download manager's tests and benchmarks (127.0.0.1 only).

Prints "PORT <n>" once listening. Routes:
  /page?<query>   an HTML page whose one big link (id "link") points at /dl?<query>
  /dl?name=N&size=S&mode=M&rate=R
      mode normal   Content-Length and attachment disposition
      mode nolength no Content-Length; the connection close ends the body
  rate=R          (any mode) at most R bytes per second
      mode broken   announces S bytes, sends half, then drops the connection (each of the engine's retries too)
  The body is a repeating 16-byte pattern, so a test can check any byte.
  /framing?name=N&name=...   a page that frames /attachments of the same names under the host "localhost", a
                             foreign host beside the start host 127.0.0.1
  /attachments?name=N&...    a page that, with no click, loads /dl for every name (16 bytes each) in frames
  /session?done=N&running=M  a page that, with no click, downloads N (16 bytes) and M (8 MiB at 64 KiB/s), in frames
  An empty name is sent as an empty attachment name. Names travel as UTF-8, a lone surrogate in the three bytes
  that careless servers send for it (%ED%A0%80 for U+D800).
"""
import html
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = b"0123456789abcdef"
BLOCK = PATTERN * 65536  # 1 MiB


def quote(name):
    return urllib.parse.quote(name, safe="", errors="surrogatepass")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        if os.environ.get("DOWNLOAD_SERVER_LOG"):
            sys.stderr.write("server: %s %s\n" % (fmt % args, self.headers.get("Range", "")))

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True, errors="surrogatepass")
        if url.path == "/page":
            self.page(url.query)
        elif url.path == "/framing":
            self.framing(url.query)
        elif url.path == "/attachments":
            self.attachments(query.get("name", []))
        elif url.path == "/session":
            self.session(query.get("done", ["done.txt"])[0], query.get("running", ["running.bin"])[0])
        elif url.path == "/dl":
            self.download(query)
        else:
            self.send_error(404)

    def page(self, query):
        self.html("<a id='link' href='/dl?%s' style='display:block;width:100%%;height:300px;"
                  "font-size:40px'>download</a>" % query, " style='margin:0'")

    def html(self, content, body_attributes=""):
        data = ("<!doctype html><html><body%s>%s</body></html>" % (body_attributes, content)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def framing(self, query):
        port = self.server.server_address[1]
        self.html("<iframe src='http://localhost:%d/attachments?%s'></iframe>" % (port, html.escape(query)))

    def attachments(self, names):
        frames = "".join("<iframe src='/dl?name=%s&size=16'></iframe>" % quote(name) for name in names)
        self.html(frames)

    def session(self, done, running):
        self.html("<iframe src='/dl?name=%s&size=16'></iframe><iframe src='/dl?name=%s&size=%d&rate=65536'></iframe>"
                  % (quote(done), quote(running), 8 * 1024 * 1024))

    def download(self, query):
        name = query.get("name", ["file.bin"])[0]
        size = int(query.get("size", ["16"])[0])
        mode = query.get("mode", ["normal"])[0]
        rate = int(query.get("rate", ["0"])[0])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        quoted = quote(name)
        self.send_header("Content-Disposition",
                         "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (quoted, quoted))
        if mode != "nolength":
            self.send_header("Content-Length", str(size))
        self.end_headers()
        limit = size // 2 if mode == "broken" else size
        sent = 0
        chunk = 16 * 1024 if rate > 0 else len(BLOCK)
        start = time.monotonic()
        try:
            while sent < limit:
                n = min(chunk, limit - sent)
                offset = sent % len(PATTERN)
                data = (BLOCK[offset:] + BLOCK[:offset])[:n] if offset else BLOCK[:n]
                self.wfile.write(data)
                sent += n
                if rate > 0:
                    delay = start + sent / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
            self.wfile.flush()
            if mode == "broken":
                time.sleep(0.2)
                self.connection.shutdown(socket.SHUT_RDWR)
                self.connection.close()
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    # End with the parent: the tests close our stdin when they are done.
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
