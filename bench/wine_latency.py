#!/usr/bin/env python3
"""Round-trip latency of GET /bridge/ping and of the relay, for one program command, against a direct baseline.

`wine_latency.py COMMAND...` starts COMMAND (velmo, or `wine velmo.exe`) with a stand-in ADB server that echoes
on 127.0.0.1:5037, then times, each over one kept connection: a ping request and its answer; a 64-byte binary
WebSocket message through /bridge and its echo; and the same 64 bytes straight to the stand-in (the direct
baseline, which pays no relay). Prints p50 and p99 in microseconds and each p50 over the direct one.
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ROUNDS = int(os.environ.get("LATENCY_ROUNDS", "2000"))
MESSAGE = bytes(range(64))


def echo_server(listener: socket.socket) -> None:
    while True:
        connection, _ = listener.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def echo(c: socket.socket) -> None:
            with c:
                while data := c.recv(65536):
                    c.sendall(data)

        threading.Thread(target=echo, args=(connection,), daemon=True).start()


def receive_exactly(sock: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        piece = sock.recv(size - len(data))
        if not piece:
            raise SystemExit("connection closed early")
        data += piece
    return data


def connect(port: int) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def percentiles(samples: list[float]) -> tuple[float, float]:
    samples.sort()
    return statistics.median(samples), samples[int(len(samples) * 0.99)]


def read_head(sock: socket.socket) -> tuple[bytes, bytes]:
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            raise SystemExit("connection closed early")
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def time_ping() -> list[float]:
    sock = connect(15037)
    request = b"GET /bridge/ping HTTP/1.1\r\nHost: 127.0.0.1:15037\r\n\r\n"
    samples = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        sock.sendall(request)
        head, body = read_head(sock)
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length"))
        if length > len(body):
            receive_exactly(sock, length - len(body))
        samples.append(time.perf_counter() - started)
    sock.close()
    return samples


def time_relay() -> list[float]:
    sock = connect(15037)
    sock.sendall(b"GET /bridge HTTP/1.1\r\nHost: 127.0.0.1:15037\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head, rest = read_head(sock)
    if not head.startswith(b"HTTP/1.1 101") or rest:
        raise SystemExit(f"no WebSocket: {head!r}")
    key = os.urandom(4)
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(MESSAGE))
    frame = bytes([0x82, 0x80 | len(MESSAGE)]) + key + masked
    samples = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        sock.sendall(frame)
        got = 0
        while got < len(MESSAGE):
            _, second = receive_exactly(sock, 2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", receive_exactly(sock, 2))[0]
            got += len(receive_exactly(sock, size))
        samples.append(time.perf_counter() - started)
    sock.close()
    return samples


def time_direct() -> list[float]:
    sock = connect(5037)
    samples = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        sock.sendall(MESSAGE)
        receive_exactly(sock, len(MESSAGE))
        samples.append(time.perf_counter() - started)
    sock.close()
    return samples


def main() -> None:
    listener = socket.create_server(("127.0.0.1", 5037))
    threading.Thread(target=echo_server, args=(listener,), daemon=True).start()
    program = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", 15037)).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("the program did not listen")
                time.sleep(0.05)
        time_ping()  # warm-up: the first connections and the runtime's lazy set-up are not measured
        results = {"direct": time_direct(), "ping": time_ping(), "relay": time_relay()}
    finally:
        program.terminate()
        program.wait()
    direct_p50 = percentiles(results["direct"])[0]
    for name, samples in results.items():
        p50, p99 = percentiles(samples)
        print(f"{name:7} p50 {p50 * 1e6:8.1f} us  p99 {p99 * 1e6:8.1f} us  p50/direct {p50 / direct_p50:6.2f}")


main()
