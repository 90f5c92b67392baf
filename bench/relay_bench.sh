#!/usr/bin/env bash
# Builds and runs the relay benchmark in network and process namespaces of its own (as root), so that the
# ports it binds are its own and nothing it starts outlives it. Usage: bench/relay_bench.sh [build directory]
#
# The Node.js websockify is measured too when node and npm are present: it is installed once, from the
# versions locked in bench/node-websockify, into the build directory (set RELAY_BENCH_NODE_WEBSOCKIFY= to
# leave it out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
ninja -C "$build" relay_bench >/dev/null

if [ -z "${RELAY_BENCH_NODE_WEBSOCKIFY+set}" ] && command -v node >/dev/null && command -v npm >/dev/null; then
    node_dir="$build/bench/node-websockify"
    script="$node_dir/node_modules/websockify/websockify.js"
    if [ ! -f "$script" ] || ! cmp -s "$root/bench/node-websockify/package-lock.json" "$node_dir/package-lock.json"; then
        mkdir -p "$node_dir"
        cp "$root/bench/node-websockify/package.json" "$root/bench/node-websockify/package-lock.json" "$node_dir/"
        (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
            echo "relay_bench: installing the Node.js websockify failed; measuring without it" >&2
    fi
    if [ -f "$script" ]; then
        export RELAY_BENCH_NODE_WEBSOCKIFY="$script"
    fi
fi
exec "$root/tests/isolated" "$build/bench/relay_bench"
