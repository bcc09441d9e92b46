#!/usr/bin/env python3
"""The demo agent web application: serves the pages beside this script on 127.0.0.1.

Prints the base URL ("http://127.0.0.1:PORT") as its first line on stdout once it listens, so that a caller that
asked for port 0 learns the free port the system chose. The same server answers under the host name "localhost",
which the client treats as a different host: that is the "other host" of the demo and of the tests.
"""
import argparse
import html
import http.server
import os
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "pages")

# Path -> file under pages/. Only these are served: nothing outside the folder can be named by a request.
ROUTES = {
    "/": "index.html",
    "/mo/login": "mo/login.html",
    "/mo/signin": "mo/signin.html",
    "/mo/agent": "mo/agent.html",
    "/mo/channel": "mo/channel.html",
    "/mo/popup": "mo/popup.html",
    "/mo/frame": "mo/frame.html",
    "/mo/editable": "mo/editable.html",
    "/mo/closeme": "mo/closeme.html",
}


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "QuorvelDemo/1"
    webchannel_js = None
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("%s\n" % (fmt % args))

    def send_body(self, status, body, content_type="text/html; charset=utf-8", extra=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if len(path) > 1 and path.endswith("/"):
            path = path[:-1]
        if path == "/qwebchannel.js":
            if not self.webchannel_js:
                self.send_body(404, "qwebchannel.js was not given to the server", "text/plain; charset=utf-8")
                return
            with open(self.webchannel_js, "rb") as f:
                self.send_body(200, f.read(), "application/javascript")
            return
        if path == "/download.txt":
            self.send_body(200, "a file of the demo workbench\n", "text/plain",
                           {"Content-Disposition": 'attachment; filename="download.txt"'})
            return
        name = ROUTES.get(path)
        if name is None:
            self.send_body(404, "<!doctype html><title>Not found</title><p>Not found</p>")
            return
        with open(os.path.join(PAGES, name), "rb") as f:
            self.send_body(200, f.read())

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        length = min(int(self.headers.get("Content-Length") or 0), 65536)
        fields = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
        if path in ("/mo/signin", "/mo/login"):
            # The password is read and forgotten: the demo has no accounts and never shows or logs it.
            name = html.escape(fields.get("username", [""])[0])
            self.send_body(200, "<!doctype html><meta charset=utf-8><title>Signed in</title>"
                                "<p id=who>Signed in as %s</p><p><a id=agent href=/mo/agent>Open the workbench</a>"
                                "<script>setTimeout(function(){location.href='/mo/agent';}, 300);</script>" % name)
            return
        self.send_body(404, "<!doctype html><title>Not found</title><p>Not found</p>")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--webchannel-js", help="Qt's qwebchannel.js, served as /qwebchannel.js")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = parser.parse_args()
    Handler.webchannel_js = args.webchannel_js
    Handler.verbose = args.verbose
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("http://127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
