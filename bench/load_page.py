#!/usr/bin/env python3
"""Loads one page in a fresh headless Chromium and prints what its load took, as one JSON line:

  {"load_ms": ..., "last_response_ms": ..., "slowest_asset_ms": ..., "resources": ..., "failed": ...,
   "page_protocol": ..., "asset_protocols": [...]}

load_ms is the navigation's loadEventStart (Navigation Timing Level 2: milliseconds from the start of
the navigation to the load event), last_response_ms the end of the last asset's reply (the part of the
load that waits for the network; the rest is the browser's own work), slowest_asset_ms the longest
time from the request for an asset going out to its last byte (a stall shows here); resources counts
the resources fetched, failed those without a 200 status. The browser runs with a profile and disk cache of its own in a new temporary directory, so its
cache is empty, and is driven over the DevTools protocol on a pipe (--remote-debugging-pipe: JSON
messages ended by a NUL byte, commands on descriptor 3, answers and events on descriptor 4), which
needs no port and no WebSocket client. The browser's home (HOME) is inherited: that is where it finds the
certificate database (~/.pki/nssdb) that trusts the benchmark's certificate authority.

Usage: load_page.py URL [TIMEOUT_SECONDS]
"""

import fcntl
import json
import os
import select
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
DEFAULT_TIMEOUT_SECONDS = 60
# What the page reports once its load event has fired. Resource Timing's responseStatus is 0 for a
# resource that failed.
REPORT = """JSON.stringify((() => {
  const nav = performance.getEntriesByType("navigation")[0];
  const resources = performance.getEntriesByType("resource");
  return {
    load_ms: Math.round(nav.loadEventStart * 10) / 10,
    last_response_ms: Math.round(Math.max(...resources.map(r => r.responseEnd)) * 10) / 10,
    slowest_asset_ms: Math.round(Math.max(...resources.map(r => r.responseEnd - r.requestStart)) * 10) / 10,
    resources: resources.length,
    failed: resources.filter(r => r.responseStatus !== 200).length,
    page_protocol: nav.nextHopProtocol,
    asset_protocols: [...new Set(resources.map(r => r.nextHopProtocol))],
  };
})())"""


class Browser:
    def __init__(self, profile):
        commands_read, self.commands = os.pipe()
        self.answers, answers_write = os.pipe()
        # The browser expects its ends of the pipes as descriptors 3 and 4. Above those first, so that
        # placing one cannot overwrite the other.
        commands_read, answers_write = (self.above_four(commands_read), self.above_four(answers_write))

        def remap():
            os.dup2(commands_read, 3)
            os.dup2(answers_write, 4)

        self.log = open(os.path.join(profile, "browser.log"), "wb")
        self.process = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-extensions", "--disable-default-apps", "--mute-audio",
             "--remote-debugging-pipe", f"--user-data-dir={profile}/data",
             f"--disk-cache-dir={profile}/cache", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            preexec_fn=remap, pass_fds=(3, 4, commands_read, answers_write))
        os.close(commands_read)
        os.close(answers_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    @staticmethod
    def above_four(fd):
        moved = fcntl.fcntl(fd, fcntl.F_DUPFD, 5)
        os.close(fd)
        return moved

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise TimeoutError("the browser did not answer in time")
            chunk = os.read(self.answers, 1 << 16)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, deadline=None):
        wanted = self.send(method, params, session)
        while True:
            message = self.receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    def wait_for(self, method, session, deadline):
        while True:
            for i, message in enumerate(self.events):
                if message.get("method") == method and message.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self.receive(deadline))

    def close(self):
        try:
            self.send("Browser.close")
            self.process.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        os.close(self.commands)
        os.close(self.answers)
        self.log.close()


def main():
    url = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else DEFAULT_TIMEOUT_SECONDS
    with tempfile.TemporaryDirectory(prefix="load_page.") as profile:
        browser = Browser(profile)
        try:
            deadline = time.monotonic() + timeout
            target = browser.call("Target.createTarget", {"url": "about:blank"}, deadline=deadline)
            session = browser.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                                   deadline=deadline)["sessionId"]
            browser.call("Page.enable", session=session, deadline=deadline)
            browser.events.clear()
            navigated = browser.call("Page.navigate", {"url": url}, session=session, deadline=deadline)
            if "errorText" in navigated:
                raise RuntimeError(f"navigating to {url}: {navigated['errorText']}")
            browser.wait_for("Page.loadEventFired", session, deadline)
            report = browser.call("Runtime.evaluate", {"expression": REPORT, "returnByValue": True},
                                  session=session, deadline=deadline)
            print(report["result"]["value"], flush=True)
        except (OSError, EOFError, TimeoutError, RuntimeError, KeyError) as e:
            print(f"load_page: {url}: {e}", file=sys.stderr)
            with open(os.path.join(profile, "browser.log"), "rb") as log:
                sys.stderr.write(log.read()[-2000:].decode(errors="replace"))
            return 1
        finally:
            browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
