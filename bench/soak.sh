#!/usr/bin/env bash
# Builds and runs the soak run in network and process namespaces of its own (as root), so that the ports it
# binds are its own and nothing it starts outlives it.
#
#   bench/soak.sh [seconds] [build directory]      (default: 600 seconds, build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
build="$(realpath "${2:-$root/build}")"
ninja -C "$build" soak >/dev/null
exec "$root/tests/isolated" "$build/bench/soak" "$seconds"
