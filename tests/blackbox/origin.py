#!/usr/bin/python3
"""A stand-in for the hosted web app, for the black-box tests and the soak benchmark. Every answer ends its
connection, so that the proxy keeps no connection to it between requests and the bridge's descriptors can be
counted exactly.

Usage: origin.py PORT

Paths:
    /silent       reads the request head and never answers; the connection is held until the client leaves
    /large/N      answers N bytes, byte i being i % 251
    /pause/MS     answers after MS milliseconds
    anything else reads the body (Content-Length or chunked) and answers 200 "ok METHOD PATH LENGTH"
As each request head arrives, "METHOD PATH" is written to standard output as one line.
"""
import http.server
import socket
import sys
import threading
import time

# Handlers run on threads of their own: each line is written whole, under the lock, or two heads
# arriving together could interleave as "GET /aGET /b" and a blank line.
OUTPUT_LOCK = threading.Lock()
# Bodies of /large/N go out in pieces of this size.
WRITE_PIECE = 1 << 16
# A held /silent request gives up waiting for its client after this long.
HOLD_LIMIT_SECONDS = 120


def record(line):
    with OUTPUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def large_body(size):
    pattern = bytes(range(251))
    return (pattern * (size // 251 + 1))[:size]


class Handler(http.server.BaseHTTPRequestHandler):
    # One request per connection: the answer ends it.
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        for start in range(0, len(body), WRITE_PIECE):
            self.wfile.write(body[start:start + WRITE_PIECE])

    def handle_one(self):
        record(f"{self.command} {self.path}")
        try:
            if self.path == "/silent":
                # Whatever the client sends is read and dropped, so that it is never held up by a full window.
                self.connection.settimeout(HOLD_LIMIT_SECONDS)
                while self.connection.recv(65536):
                    pass
                return
            if self.path.startswith("/large/"):
                self.answer(large_body(int(self.path[len("/large/"):])))
                return
            if self.path.startswith("/pause/"):
                time.sleep(int(self.path[len("/pause/"):]) / 1000)
            body = self.read_body()
            self.answer(f"ok {self.command} {self.path} {len(body)}".encode())
        except (ValueError, OSError):
            # The proxy left part-way, or sent what this stand-in cannot read.
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = handle_one

    def do_HEAD(self):
        record(f"HEAD {self.path}")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    # The proxy may open many connections at once; the default backlog of 5 would drop some.
    request_queue_size = 128
    daemon_threads = True


Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
