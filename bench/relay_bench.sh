#!/usr/bin/env bash
# Builds and runs the relay benchmark in network and process namespaces of its own (as root), so that the
# ports it binds are its own and nothing it starts outlives it. Usage: bench/relay_bench.sh [build directory]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
ninja -C "$build" relay_bench >/dev/null
exec "$root/tests/isolated" "$build/bench/relay_bench"
