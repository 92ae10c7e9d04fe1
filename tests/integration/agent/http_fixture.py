#!/usr/bin/env python3
"""Loopback HTTP server for the downloader's tests: fixed pages, an error, a busy answer
and a stall. Prints "listening on HOST:PORT" once it is ready."""

import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def answer(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/ok":
            self.answer(200, b"1000\r\n" + bytes(range(256)) * 64)
        elif path == "/empty":
            self.answer(200, b"")
        elif path == "/busy":
            self.answer(503, b"busy")
        elif path == "/stall":
            time.sleep(8)  # longer than any --max-time of the tests
            self.answer(200, b"late")
        else:
            self.answer(404, b"not here")


def main():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    print("listening on %s:%d" % httpd.server_address[:2], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
