#!/usr/bin/python3
"""A stand-in for the hosted web app, and for a forward proxy in front of it, that records what it receives.

Usage: origin.py READY [--log LOG] [--port PORT] [--certificate CERT --key KEY] [--idle-seconds S]
                       [--connection-per-request]

Serves plain HTTP (on PORT, or on a free port), HTTPS when a certificate and key are given, and a forward-proxy
stand-in, each on a port of its own. Once all listen, writes "http=P https=Q proxy=R" to READY. With LOG, every
event goes there as one line of tab-separated fields, the variable ones hex-encoded:
    event  server  method  target(hex)  client_port  header_lines(hex)  body(hex)
The events: "head" as a request head arrives, "request" once its body is in, "abandoned" when the body breaks
off, and those of the paths below.

--idle-seconds: a connection that stays idle that long is closed, as web servers close their kept connections.
--connection-per-request: every answer ends its connection (HTTP/1.0), so that the proxy keeps no connection
to the stand-in between requests and the bridge's descriptors can be counted exactly.

The stand-in ends with the process that started it, however that ends.

Paths of the web-app stand-in:
    /status/N     answers N with a small page
    /cookies      answers with two set-cookie fields
    /hop-by-hop   answers with the fields of a kept connection (Connection, Keep-Alive)
    /redirect/N   redirects to /redirect/N-1; /redirect/0 answers 200 "arrived"
    /to/N?TARGET  (N in digits) answers N with "Location: TARGET" (TARGET percent-decoded) and a body "moved"
    /big/N        answers N bytes, byte i being i % 251
    /huge/N       answers N bytes of one repeated byte, made piece by piece (N may exceed memory)
    /huge-head    answers with a head larger than an HTTP/2 reply head may be, in fields a proxy accepts
    /slow/MS      answers after MS milliseconds
    /digest       answers "LENGTH SHA256" of the body it received
    /stream       records a "first-chunk" event as soon as the first chunk of the body is in
    /hold         records "hold" without reading the body, reads and drops whatever comes until the client
                  closes (recorded as "hold-ended" with the target "closed") or a time limit passes
    anything else answers 200 "ok METHOD TARGET"
"""
import argparse
import hashlib
import http.server
import os
import select
import ssl
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()
# Bodies of /big/N and /huge/N go out in pieces of this size.
WRITE_PIECE = 1 << 20
# A /hold request gives up waiting for the client after this long.
HOLD_LIMIT_SECONDS = 120
# /huge-head: this many fields of this size, over the 64 KiB an HTTP/2 reply head may take.
HUGE_HEAD_FIELDS = 3
HUGE_HEAD_FIELD_SIZE = 30000
# How often the stand-in looks whether the process that started it is still there.
PARENT_CHECK_SECONDS = 0.2

options = None


def record(event, server, method="", target="", port=0, head="", body=b""):
    if not options.log:
        return
    fields = [event, server, method, target.encode().hex(), str(port), head.encode().hex(), body.hex()]
    with LOG_LOCK:
        with open(options.log, "a") as log:
            log.write("\t".join(fields) + "\n")


def big_body(size):
    pattern = bytes(range(251))
    return (pattern * (size // 251 + 1))[:size]


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_name = "http"

    def log_message(self, *args):
        pass

    def head_text(self):
        return "".join(f"{name}: {value}\r\n" for name, value in self.headers.items())

    def record(self, event, target=None, body=b""):
        record(event, self.server_name, self.command, self.path if target is None else target,
               self.client_address[1], self.head_text() if event in ("head", "request") else "", body)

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

    def hold(self):
        """Whatever the client sends is read and dropped, so that it is never held up by a full window."""
        self.record("hold")
        reason = "timeout"
        deadline = time.monotonic() + HOLD_LIMIT_SECONDS
        try:
            while time.monotonic() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 0.05)
                if readable and not self.connection.recv(65536):
                    reason = "closed"
                    break
        except OSError:
            reason = "closed"
        self.record("hold-ended", reason)
        self.close_connection = True

    def serve(self):
        path, _, query = self.path.partition("?")
        parts = path.split("/")
        self.record("head")
        if path == "/hold":
            self.hold()
            return
        try:
            body = self.read_body(
                (lambda chunk: self.record("first-chunk", body=chunk)) if path == "/stream" else None)
        except (ValueError, OSError):
            # The client gave up the upload part-way, or sent what this stand-in cannot read.
            self.record("abandoned")
            self.close_connection = True
            return
        self.record("request", body=body)
        if path.startswith("/status/"):
            status = int(parts[2])
            self.answer(status, f"page {status}".encode(), [("Content-Type", "text/html"), ("X-Origin", "yes")])
        elif path == "/cookies":
            self.answer(200, b"cookies", [("Set-Cookie", "a=1; Path=/"), ("X-Between", "1"),
                                          ("Set-Cookie", "b=2; HttpOnly")])
        elif path == "/hop-by-hop":
            self.answer(200, b"hop-by-hop", [("Connection", "keep-alive"), ("Keep-Alive", "timeout=5"),
                                             ("X-Origin", "yes")])
        elif path.startswith("/redirect/"):
            left = int(parts[2])
            if left == 0:
                self.answer(200, b"arrived")
            else:
                self.answer(302, b"", [("Location", f"/redirect/{left - 1}")])
        elif path.startswith("/to/") and parts[2].isdigit():
            self.answer(int(parts[2]), b"moved", [("Location", urllib.parse.unquote(query))])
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
        elif path == "/huge-head":
            self.answer(200, b"", [(f"X-Large-{i}", "v" * HUGE_HEAD_FIELD_SIZE) for i in range(HUGE_HEAD_FIELDS)])
        elif path.startswith("/slow/"):
            time.sleep(int(parts[2]) / 1000)
            self.answer(200, f"slow {self.path}".encode())
        elif path == "/digest":
            self.answer(200, f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode())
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
        self.record("request")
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


def with_options(handler):
    """The handler as the options shape it: its connections' idle limit and whether they are kept."""
    fields = {}
    if options.idle_seconds is not None:
        # Applies to every read: with it, an idle kept connection ends when the time-out strikes.
        fields["timeout"] = options.idle_seconds
    if options.connection_per_request:
        fields["protocol_version"] = "HTTP/1.0"
    return type(handler.__name__, (handler,), fields)


def listen(handler, port=0, context=None):
    server = Server(("127.0.0.1", port), with_options(handler))
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def end_with_parent():
    """Ends the stand-in once the test that started it has ended, however it ended."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(PARENT_CHECK_SECONDS)
    os._exit(0)


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("ready")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--certificate")
    parser.add_argument("--key")
    parser.add_argument("--idle-seconds", type=float)
    parser.add_argument("--connection-per-request", action="store_true")
    options = parser.parse_args()

    threading.Thread(target=end_with_parent, daemon=True).start()
    ports = {"http": listen(Recorder, options.port), "https": 0, "proxy": listen(ForwardProxy)}
    if options.certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.certificate, options.key)
        ports["https"] = listen(SecureRecorder, context=context)
    with open(options.ready + ".tmp", "w") as ready:
        ready.write(" ".join(f"{name}={port}" for name, port in ports.items()) + "\n")
    os.rename(options.ready + ".tmp", options.ready)
    threading.Event().wait()


if __name__ == "__main__":
    main()
