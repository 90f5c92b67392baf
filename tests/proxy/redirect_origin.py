#!/usr/bin/python3
"""A stand-in for the hosted web app that redirects as a test asks, and records what it receives.

Usage: redirect_origin.py LOG READY

Once it listens, writes its port to READY. Every request goes to LOG as one line: the method, the target and the
body, hex-encoded, separated by tabs.

Paths:
    /to/STATUS?TARGET   (STATUS in digits) answers STATUS with "Location: TARGET" (TARGET percent-decoded) and a body "moved"
    /chain/N            redirects (302) to /chain/N-1; /chain/0 answers 200 "arrived"
    anything else       answers 200 "ok METHOD TARGET"
"""
import http.server
import os
import sys
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()


class Redirector(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            pieces = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(pieces)
                pieces.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def answer(self, status, body, fields=()):
        self.send_response_only(status)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve(self):
        body = self.read_body()
        with LOG_LOCK:
            with open(sys.argv[1], "a") as log:
                log.write("\t".join([self.command, self.path.encode().hex(), body.hex()]) + "\n")
        path, _, query = self.path.partition("?")
        parts = path.split("/")
        if path.startswith("/to/") and parts[2].isdigit():
            self.answer(int(parts[2]), b"moved", [("Location", urllib.parse.unquote(query))])
        elif path.startswith("/chain/"):
            left = int(parts[2])
            if left == 0:
                self.answer(200, b"arrived")
            else:
                self.answer(302, b"", [("Location", f"/chain/{left - 1}")])
        else:
            self.answer(200, f"ok {self.command} {self.path}".encode())

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def end_with_parent():
    """Ends the stand-in once the test that started it has ended, however it ended."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    threading.Thread(target=end_with_parent, daemon=True).start()
    server = Server(("127.0.0.1", 0), Redirector)
    with open(sys.argv[2] + ".tmp", "w") as ready:
        ready.write(f"{server.server_address[1]}\n")
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    server.serve_forever()


if __name__ == "__main__":
    main()
