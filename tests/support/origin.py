#!/usr/bin/python3
"""A stand-in for the hosted web app, and for a forward proxy in front of it, that records what it receives.

Usage: origin.py LOG READY [CERT KEY]

Serves plain HTTP, HTTPS when a certificate and key are given, and a forward-proxy stand-in, each on a port of
its own. Once all listen, writes "http=P https=Q proxy=R" to READY. Every event goes to LOG as one line of
tab-separated fields, the variable ones hex-encoded:
    event  server  method  target(hex)  client_port  header_lines(hex)  body(hex)

With ORIGIN_IDLE_SECONDS set, a connection that stays idle that long is closed, as web servers close
their kept connections.

Paths of the web-app stand-in:
    /status/N     answers N with a small page
    /cookies      answers with two set-cookie fields
    /redirect/N   redirects to /redirect/N-1; /redirect/0 answers 200
    /big/N        answers N bytes, byte i being i % 251
    /huge/N       answers N bytes of one repeated byte, made piece by piece (N may exceed memory)
    /slow/MS      answers after MS milliseconds
    /stream       records a "first-chunk" event as soon as the first chunk of the body is in
    /hold         records "hold", then waits for the client to close (recorded as "hold-ended")
    anything else answers 200 "ok METHOD TARGET"
"""
import http.server
import os
import select
import socket
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()
# Bodies of /big/N go out in pieces of this size.
WRITE_PIECE = 1 << 20
# A /hold request gives up waiting for the client after this long.
HOLD_LIMIT_SECONDS = 60


def record(event, server, method="", target="", port=0, head="", body=b""):
    fields = [event, server, method, target.encode().hex(), str(port), head.encode().hex(), body.hex()]
    with LOG_LOCK:
        with open(sys.argv[1], "a") as log:
            log.write("\t".join(fields) + "\n")


def big_body(size):
    pattern = bytes(range(251))
    return (pattern * (size // 251 + 1))[:size]


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_name = "http"
    # Applies to every read: with it, an idle kept connection ends when the time-out strikes.
    timeout = float(os.environ["ORIGIN_IDLE_SECONDS"]) if os.environ.get("ORIGIN_IDLE_SECONDS") else None

    def log_message(self, *args):
        pass

    def head_text(self):
        return "".join(f"{name}: {value}\r\n" for name, value in self.headers.items())

    def read_body(self, on_first_chunk=None):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            pieces = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(pieces)
                chunk = self.rfile.read(size)
                self.rfile.readline()
                if not pieces and on_first_chunk:
                    on_first_chunk(chunk)
                pieces.append(chunk)
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=b"", fields=()):
        self.send_response_only(status)
        for name, value in fields:
            self.send_header(name, value)
        if status >= 200 and status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status >= 200 and status not in (204, 304):
            for start in range(0, len(body), WRITE_PIECE):
                self.wfile.write(body[start:start + WRITE_PIECE])

    def serve(self):
        port = self.client_address[1]
        path = self.path.split("?")[0]

        def first_chunk(chunk):
            record("first-chunk", self.server_name, self.command, self.path, port, "", chunk)

        body = self.read_body(first_chunk if path == "/stream" else None)
        record("request", self.server_name, self.command, self.path, port, self.head_text(), body)
        parts = path.split("/")
        if path.startswith("/status/"):
            status = int(parts[2])
            self.answer(status, f"page {status}".encode(), [("Content-Type", "text/html"), ("X-Origin", "yes")])
        elif path == "/cookies":
            self.answer(200, b"cookies", [("Set-Cookie", "a=1; Path=/"), ("X-Between", "1"),
                                          ("Set-Cookie", "b=2; HttpOnly")])
        elif path.startswith("/redirect/"):
            left = int(parts[2])
            if left == 0:
                self.answer(200, b"arrived")
            else:
                self.answer(302, b"", [("Location", f"/redirect/{left - 1}")])
        elif path.startswith("/big/"):
            self.answer(200, big_body(int(parts[2])), [("Content-Type", "application/octet-stream")])
        elif path.startswith("/huge/"):
            size = int(parts[2])
            self.send_response_only(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            piece = b"h" * WRITE_PIECE
            try:
                for start in range(0, size, WRITE_PIECE):
                    self.wfile.write(piece[:min(WRITE_PIECE, size - start)])
            except OSError:
                self.close_connection = True
        elif path.startswith("/slow/"):
            time.sleep(int(parts[2]) / 1000)
            self.answer(200, f"slow {self.path}".encode())
        elif path == "/hold":
            record("hold", self.server_name, self.command, self.path, port)
            reason = "timeout"
            deadline = time.monotonic() + HOLD_LIMIT_SECONDS
            while time.monotonic() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 0.05)
                if readable and not self.connection.recv(1, socket.MSG_PEEK):
                    reason = "closed"
                    break
            record("hold-ended", self.server_name, self.command, reason, port)
            self.close_connection = True
        else:
            self.answer(200, f"ok {self.command} {self.path}".encode(), [("X-Origin", "yes")])

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)


class SecureRecorder(Recorder):
    server_name = "https"


class ForwardProxy(Recorder):
    """Answers requests meant for another server itself, so that a test sees they went through it."""
    server_name = "proxy"

    def serve(self):
        record("request", self.server_name, self.command, self.path, self.client_address[1], self.head_text())
        if self.command == "CONNECT":
            self.answer(403, b"no tunnels here")
            self.close_connection = True
        else:
            self.read_body()
            self.answer(200, b"via proxy")


class Server(http.server.ThreadingHTTPServer):
    # Tests open a hundred connections at once; the default backlog of 5 would drop most of them.
    request_queue_size = 256
    daemon_threads = True


def listen(handler, context=None):
    server = Server(("127.0.0.1", 0), handler)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    ports = {"http": listen(Recorder), "https": 0, "proxy": listen(ForwardProxy)}
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        ports["https"] = listen(SecureRecorder, context)
    with open(sys.argv[2] + ".tmp", "w") as ready:
        ready.write(" ".join(f"{name}={port}" for name, port in ports.items()) + "\n")
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    threading.Event().wait()


if __name__ == "__main__":
    main()
