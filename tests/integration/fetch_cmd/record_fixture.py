#!/usr/bin/env python3
"""Loopback stand-in for the record page: paths under /one read "1000", paths under /other
read something else, anything else is 404. Prints "listening on HOST:PORT" once it is
ready, then "GET <path as received>" for every request, before answering it."""

import sys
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
        print("GET " + self.path, flush=True)
        if self.path.startswith("/one"):
            self.answer(200, b"1000\r\n")
        elif self.path.startswith("/other"):
            self.answer(200, b"999\r\n")
        else:
            self.answer(404, b"1000")  # the body of a failure must not count


def main():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    print("listening on %s:%d" % httpd.server_address[:2], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
