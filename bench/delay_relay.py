#!/usr/bin/env python3
"""A TCP relay that makes a local origin look distant: every byte that crosses it, in either direction,
is held back for a fixed delay and then passed on in order.

Each direction of each connection is a delay line of its own: bytes read at time t are written at
t + delay, whatever the other direction is doing, so a request and the reply that overlaps it are not
serialised behind each other. A connection's TCP handshake completes at once on loopback, so its round trip
is charged to the client's first bytes instead: they reach the target no earlier than three delays
after the client connected, as over a distant link. The bandwidth is not limited. An end of stream is delayed like the bytes
before it; a reset or an error closes both sides once what was read before it has been written.

Usage: delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS   (both on 127.0.0.1; runs until killed)
"""

import asyncio
import collections
import socket
import sys

# A direction stops reading while this much is waiting to be written on its other side, so a reader
# far faster than its writer cannot fill the memory; the delay line itself holds far less.
HIGH_WATER_BYTES = 4 * 1024 * 1024
# What the relay prints once it listens, for the script that waits for it.
READY_LINE = "delay_relay: listening"


class DelayLine:
    """One direction: bytes (or the end of the stream) queued with the time they are due."""

    def __init__(self, loop, delay):
        self.loop = loop
        self.delay = delay
        self.queue = collections.deque()
        self.timer = None
        self.sink = None  # the transport that the bytes go to, once it is connected
        self.source = None  # the transport that they come from, paused when the sink falls behind
        self.closed = False
        # Nothing leaves before this time plus the delay (the handshake's round trip, upstream).
        self.not_before = 0.0

    def push(self, item):
        """Queues bytes, or None for the end of the stream, or False for closing the sink."""
        due = max(self.loop.time(), self.not_before) + self.delay
        self.queue.append((due, item))
        if self.timer is None:
            self.timer = self.loop.call_at(due, self.flush)

    def attach(self, sink):
        """Connects the line to its sink; what came due before that goes out at once."""
        self.sink = sink
        if self.queue and self.timer is None:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)

    def flush(self):
        self.timer = None
        if self.sink is None:
            # Not connected yet: attach() flushes once it is.
            return
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, item = self.queue.popleft()
            if self.closed:
                continue
            if item is None:
                if self.sink.can_write_eof():
                    self.sink.write_eof()
            elif item is False:
                self.closed = True
                self.sink.close()
            else:
                self.sink.write(item)
        if self.queue:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)


class Side(asyncio.Protocol):
    """One end of a relayed connection: what it reads goes into `outgoing`."""

    def __init__(self, outgoing, incoming):
        self.outgoing = outgoing
        self.incoming = incoming
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        transport.set_write_buffer_limits(high=HIGH_WATER_BYTES)
        self.incoming.attach(transport)
        self.outgoing.source = transport

    def data_received(self, data):
        self.outgoing.push(data)

    def eof_received(self):
        self.outgoing.push(None)
        # Keep the transport open: the other direction may still carry bytes.
        return True

    def connection_lost(self, exc):
        self.outgoing.push(False)

    # The sink of `incoming` is this side's transport: when it falls behind, stop reading the other
    # side, whose bytes would only pile up here.
    def pause_writing(self):
        if self.incoming.source is not None:
            self.incoming.source.pause_reading()

    def resume_writing(self):
        if self.incoming.source is not None:
            self.incoming.source.resume_reading()


async def main():
    listen_port, target_port, delay_ms = (int(a) for a in sys.argv[1:4])
    loop = asyncio.get_running_loop()
    delay = delay_ms / 1000.0

    def accepted():
        upstream = DelayLine(loop, delay)  # client to target
        downstream = DelayLine(loop, delay)  # target to client
        upstream.not_before = loop.time() + 2 * delay
        client = Side(upstream, downstream)

        async def connect():
            try:
                await loop.create_connection(lambda: Side(downstream, upstream), "127.0.0.1", target_port)
            except OSError as e:
                print(f"delay_relay: connecting to port {target_port} failed: {e}", file=sys.stderr)
                if client.transport is not None:
                    client.transport.abort()

        loop.create_task(connect())
        return client

    server = await loop.create_server(accepted, "127.0.0.1", listen_port, backlog=1024)
    print(READY_LINE, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
