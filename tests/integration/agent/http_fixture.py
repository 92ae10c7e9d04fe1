#!/usr/bin/env python3
"""HTTP server for the downloader's tests: fixed pages, an error, a busy answer, a stall,
and servers that would hold a client for ever (a huge page, a page without end, a
Retry-After of an hour). Listens on loopback, or on the address given as the argument
inside a test namespace. Prints "listening on HOST:PORT" once it is ready."""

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
        elif path == "/eu/record.jsp":
            self.answer(200, b"1000")
        elif path == "/empty":
            self.answer(200, b"")
        elif path == "/busy":
            self.answer(503, b"busy")
        elif path == "/big":
            self.answer(200, b"x" * (4 << 20))
        elif path == "/endless":
            # No length announced, and it never ends on its own.
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            try:
                for _ in range(100000):
                    self.wfile.write(b"y" * 65536)
            except OSError:
                pass
        elif path == "/retry-after":
            self.send_response(503)
            self.send_header("Retry-After", "3600")
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"busy")
        elif path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"z")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
        elif path == "/stall":
            time.sleep(8)  # longer than any --max-time of the tests
            self.answer(200, b"late")
        else:
            self.answer(404, b"not here")


def main():
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    httpd = ThreadingHTTPServer((host, 0), Handler)
    httpd.daemon_threads = True
    print("listening on %s:%d" % httpd.server_address[:2], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
