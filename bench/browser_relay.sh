#!/usr/bin/env bash
# Runs the browser relay benchmark (bench/browser_relay.py) in network and process namespaces of its
# own (as root), so that the ports it binds are its own and nothing it starts outlives it.
# Usage: bench/browser_relay.sh [build directory]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
ninja -C "$build" velmo >/dev/null
exec "$root/tests/isolated" python3 "$root/bench/browser_relay.py" "$build/velmo"
