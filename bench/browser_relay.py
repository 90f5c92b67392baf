#!/usr/bin/env python3
"""The relay as a browser uses it: headless Chromium loads a page from the local development origin
(http://localhost:3002), and the page moves bulk data through a relay's WebSocket, in 1 MiB binary
messages, to a stand-in ADB server on 127.0.0.1:5037 and back: once through velmo's /bridge, once
through Debian's websockify, taking turns over several rounds. Prints the throughput each way that
the page saw, and the processor time the relay and the browser spent per MiB moved.

Binds 127.0.0.1:5037, 3002, 15037 and 16037: run it through bench/browser_relay.sh, which gives it
network and process namespaces of its own.

Usage: browser_relay.py VELMO_BINARY. BROWSER_RELAY_MIB (256) sets the MiB moved each way per
transfer, BROWSER_RELAY_ROUNDS (3) the rounds, BROWSER_RELAY_TARGETS (velmo,websockify) the relays.
"""
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STAND_IN_PORT = 5037
PAGE_PORT = 3002  # the local development origin, one of the origins the bridge accepts
VELMO_PORT = 15037
WEBSOCKIFY_PORT = 16037
MiB = 1024 * 1024
# One message of the page, and the size the stand-in reads and writes at a time.
PIECE = MiB
# How long one transfer may take before the run is given up: a few hundred MiB at well under
# 10 MB/s would already say enough.
TRANSFER_TIMEOUT = 120
START_TIMEOUT = 10
# The uncounted transfer each way through each relay before the rounds.
WARM_UP_MIB = 32
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# The page asks its server for the next transfer, makes it, and reports how long it took; the
# server reads the processor times around each transfer. Uploads keep at most WINDOW bytes queued
# in the browser, as a page that streams a file would; the timer it then waits on is a few
# milliseconds, a small part of the time the window takes to drain.
PAGE = """<!doctype html>
<title>relay</title>
<script>
const MiB = 1 << 20;
const WINDOW = 16 * MiB;
const piece = new Uint8Array(MiB).fill(0x75);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function command(kind, bytes) {
    const head = new Uint8Array(9);
    head[0] = kind.charCodeAt(0);
    new DataView(head.buffer).setBigUint64(1, BigInt(bytes), true);
    return head;
}

function open(url) {
    return new Promise((resolve, reject) => {
        const socket = new WebSocket(url);
        socket.binaryType = 'arraybuffer';
        socket.onopen = () => resolve(socket);
        socket.onerror = () => reject(new Error('cannot open ' + url));
    });
}

// Resolves when `done` says so after a message; rejects if the socket closes first.
function until(socket, done) {
    return new Promise((resolve, reject) => {
        socket.onmessage = (event) => { if (done(event.data)) resolve(); };
        socket.onclose = (event) => reject(new Error('closed with ' + event.code));
    });
}

async function upload(socket, bytes) {
    const acknowledged = until(socket, () => true);
    const start = performance.now();
    socket.send(command('S', bytes));
    for (let sent = 0; sent < bytes; sent += MiB) {
        while (socket.bufferedAmount > WINDOW) await sleep(1);
        socket.send(piece);
    }
    await acknowledged;
    return performance.now() - start;
}

async function download(socket, bytes) {
    let received = 0;
    const all = until(socket, (data) => (received += data.byteLength) >= bytes);
    const start = performance.now();
    socket.send(command('G', bytes));
    await all;
    return performance.now() - start;
}

async function main() {
    while (true) {
        const job = await (await fetch('/next')).json();
        if (job.done) return;
        try {
            const socket = await open(job.url);
            const ms = await (job.direction === 'up' ? upload : download)(socket, job.bytes);
            await fetch('/result?' + new URLSearchParams({id: job.id, ms: ms}));
            socket.onclose = null;
            socket.close();
        } catch (error) {
            await fetch('/failed?' + new URLSearchParams({id: job.id, error: String(error)}));
            return;
        }
    }
}
main();
</script>
"""


def serve_stand_in_connection(connection):
    """The stand-in ADB server's side of one connection: 'S' and a size (8 bytes, little-endian)
    reads that many bytes and answers "K"; 'G' and a size sends that many bytes."""
    with connection:
        buffer = bytearray(PIECE)
        source = b"d" * PIECE
        while True:
            head = bytearray()
            while len(head) < 9:
                chunk = connection.recv(9 - len(head))
                if not chunk:
                    return
                head += chunk
            kind, size = head[0:1], struct.unpack("<Q", head[1:9])[0]
            if kind == b"S":
                view = memoryview(buffer)
                while size > 0:
                    got = connection.recv_into(view[: min(size, PIECE)])
                    if got == 0:
                        return
                    size -= got
                connection.sendall(b"K")
            elif kind == b"G":
                while size > 0:
                    piece = source[: min(size, PIECE)]
                    connection.sendall(piece)
                    size -= len(piece)
            else:
                return


def start_stand_in():
    listener = socket.create_server(("127.0.0.1", STAND_IN_PORT), backlog=64)

    def accept():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=serve_stand_in_connection, args=(connection,),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def group_times(group):
    """Processor time (user and system, in seconds) of every live process in a process group, by
    process id. A relay that serves each session in a process of its own is measured by the
    difference for each process, so that sessions which end meanwhile do not count."""
    times = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        # After the name: state, parent, group, ...; user time and system time are the 12th and
        # 13th of these.
        if int(fields[2]) == group:
            times[int(name)] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return times


def time_spent(before, after):
    return sum(spent - before.get(pid, 0.0) for pid, spent in after.items())


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start(command, port, log, environment=None):
    """Starts a program in a process group of its own and waits until it listens on `port`."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                               env=environment, start_new_session=True)
    deadline = time.monotonic() + START_TIMEOUT
    while port is not None and not port_open(port):
        if time.monotonic() > deadline or process.poll() is not None:
            sys.exit(f"browser_relay: {command[0]} does not listen on {port}")
        time.sleep(0.02)
    return process


def stop(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


class Run:
    """The transfers still to make, the one under way, and the figures of those made."""

    def __init__(self, jobs, relays, browser_group):
        self.jobs = jobs
        self.relays = relays
        self.browser_group = browser_group
        self.current = None
        self.results = []
        self.failure = None
        self.finished = threading.Event()

    def next_job(self):
        if not self.jobs:
            self.finished.set()
            return {"done": True}
        job = self.jobs.pop(0)
        job["relay before"] = group_times(self.relays[job["target"]])
        job["browser before"] = group_times(self.browser_group())
        self.current = job
        return {"id": job["id"], "url": job["url"], "direction": job["direction"],
                "bytes": job["bytes"]}

    def result(self, query):
        job = self.current
        relay = time_spent(job["relay before"], group_times(self.relays[job["target"]]))
        browser = time_spent(job["browser before"], group_times(self.browser_group()))
        seconds = float(query["ms"][0]) / 1000
        if job.get("warm-up"):
            return
        self.results.append({"target": job["target"], "direction": job["direction"],
                             "mb_per_s": job["bytes"] / seconds / 1e6, "seconds": seconds,
                             "relay_ms_per_mib": relay * 1000 / (job["bytes"] / MiB),
                             "browser_ms_per_mib": browser * 1000 / (job["bytes"] / MiB)})
        print(".", end="", file=sys.stderr, flush=True)

    def failed(self, query):
        self.failure = f"{self.current['target']} {self.current['direction']}: {query['error'][0]}"
        self.finished.set()


def page_server(run):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            body, kind = b"", "text/plain"
            if url.path == "/":
                body, kind = PAGE.encode(), "text/html"
            elif url.path == "/next":
                body, kind = json.dumps(run.next_job()).encode(), "application/json"
            elif url.path == "/result":
                run.result(query)
            elif url.path == "/failed":
                run.failed(query)
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *arguments):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", PAGE_PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def print_table(results, targets):
    def median(target, direction, key):
        values = [r[key] for r in results if r["target"] == target and r["direction"] == direction]
        return statistics.median(values) if values else None

    def cell(value, digits):
        return f"{'n/a':>12}" if value is None else f"{value:12.{digits}f}"

    print(f"\n{'':40}{''.join(f'{t:>12}' for t in targets)}  velmo/websockify")
    rows = [("page to ADB", "up"), ("ADB to page", "down")]
    for label, key, unit, digits in [("throughput", "mb_per_s", "MB/s", 1),
                                     ("relay cpu per MiB", "relay_ms_per_mib", "ms", 2),
                                     ("browser cpu per MiB", "browser_ms_per_mib", "ms", 2)]:
        for name, direction in rows:
            values = [median(t, direction, key) for t in targets]
            ratio = ""
            if "velmo" in targets and "websockify" in targets:
                ours, theirs = (median(t, direction, key) for t in ("velmo", "websockify"))
                if ours and theirs:
                    ratio = f"{ours / theirs:10.2f}x"
            print(f"{label + ', ' + name:32}{unit:>8}{''.join(cell(v, digits) for v in values)}"
                  f"  {ratio}")
    print("\nround by round (MB/s; relay cpu ms per MiB):")
    for target in targets:
        for name, direction in rows:
            figures = [f"{r['mb_per_s']:6.1f} {r['relay_ms_per_mib']:5.2f}"
                       for r in results if r["target"] == target and r["direction"] == direction]
            print(f"  {target:12}{name:14}{'   '.join(figures)}")
    # The relay's share of one processor while the browser moved the data: how far the relay is
    # from being what bounds the page.
    if "velmo" in targets:
        for name, direction in rows:
            mb_per_s = median("velmo", direction, "mb_per_s")
            cpu = median("velmo", direction, "relay_ms_per_mib")
            if mb_per_s and cpu:
                busy = mb_per_s * 1e6 / MiB * cpu / 1000
                print(f"velmo, {name}: busy {busy * 100:.1f}% of one processor; "
                      f"one processor would relay about {1000 / cpu * MiB / 1e6:.0f} MB/s "
                      f"({1 / busy:.0f}x what the browser moved)")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: browser_relay.py VELMO_BINARY")
    velmo_binary = sys.argv[1]
    mib = int(os.environ.get("BROWSER_RELAY_MIB", "256"))
    rounds = max(1, int(os.environ.get("BROWSER_RELAY_ROUNDS", "3")))
    targets = [t for t in os.environ.get("BROWSER_RELAY_TARGETS", "velmo,websockify").split(",")
               if t in ("velmo", "websockify")]
    browser = shutil.which("chromium") or "/usr/bin/chromium"

    scratch = tempfile.mkdtemp(prefix="browser-relay-")
    log = open(os.path.join(scratch, "programs.log"), "ab")
    start_stand_in()
    relays, processes = {}, []
    if "velmo" in targets:
        # Headless, quiet and with nothing to open: no display or session bus, a private home,
        # "--auto-run".
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        environment.update(HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                           XDG_RUNTIME_DIR=scratch, VELMO_WEB_APP_ORIGIN="http://127.0.0.1:9")
        velmo = start([velmo_binary, "--auto-run"], VELMO_PORT, log, environment)
        processes.append(velmo)
        relays["velmo"] = velmo.pid
    if "websockify" in targets:
        websockify = start(["websockify", f"127.0.0.1:{WEBSOCKIFY_PORT}",
                            f"127.0.0.1:{STAND_IN_PORT}"], WEBSOCKIFY_PORT, log)
        processes.append(websockify)
        relays["websockify"] = websockify.pid
    urls = {"velmo": f"ws://127.0.0.1:{VELMO_PORT}/bridge",
            "websockify": f"ws://127.0.0.1:{WEBSOCKIFY_PORT}/"}

    # First a shorter transfer each way through each relay, not counted: the browser's first
    # transfers run before its code is compiled and its buffers are grown. Then each round: both
    # directions, the relays taking turns, the first of them alternating, so that a drift in the
    # machine's speed falls on both alike.
    jobs = []
    for direction in ("up", "down"):
        for target in targets:
            jobs.append({"id": len(jobs), "target": target, "direction": direction,
                         "url": urls[target], "bytes": WARM_UP_MIB * MiB, "warm-up": True})
    for round_index in range(rounds):
        order = targets if round_index % 2 == 0 else list(reversed(targets))
        for direction in ("up", "down"):
            for target in order:
                jobs.append({"id": len(jobs), "target": target, "direction": direction,
                             "url": urls[target], "bytes": mib * MiB})
    counted = sum(1 for job in jobs if not job.get("warm-up"))

    browser_process = None
    run = Run(jobs, relays, lambda: browser_process.pid)
    server = page_server(run)
    version = subprocess.run([browser, "--version"], capture_output=True, text=True).stdout.strip()
    print(f"browser relay: {version or browser} headless, {mib} MiB each way per transfer in "
          f"1 MiB messages, medians of {rounds} rounds; load average "
          f"{' '.join(open('/proc/loadavg').read().split()[:3])}")
    sys.stdout.flush()
    profile = os.path.join(scratch, "profile")
    browser_process = start(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--disable-background-timer-throttling",
         "--disable-renderer-backgrounding", f"--user-data-dir={profile}",
         f"http://localhost:{PAGE_PORT}/"], None, log)
    finished = run.finished.wait(TRANSFER_TIMEOUT * len(jobs))
    stop(browser_process)
    server.shutdown()
    for process in processes:
        stop(process)
    print(file=sys.stderr)
    if run.failure or not finished or len(run.results) < counted:
        log.close()
        with open(os.path.join(scratch, "programs.log"), errors="replace") as text:
            sys.stderr.write(text.read()[-4000:])
        shutil.rmtree(scratch, ignore_errors=True)
        sys.exit(f"browser_relay: {run.failure or 'the page did not finish its transfers'}")
    shutil.rmtree(scratch, ignore_errors=True)
    print_table(run.results, targets)


if __name__ == "__main__":
    main()
