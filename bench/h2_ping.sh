#!/usr/bin/env bash
# Requests per second of GET /bridge/ping on the local server: over HTTP/2 without TLS with h2load, and
# over HTTP/1.1 with keep-alive connections with wrk, the baseline, in one run against one velmo started
# for it. Loopback only; every load runs for DURATION seconds and velmo is stopped at the end.
#
#   bench/h2_ping.sh [path/to/velmo]     (default: build/velmo; DURATION, CONNECTIONS, STREAMS, THREADS)
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:-build/velmo}")
duration=${DURATION:-10}
connections=${CONNECTIONS:-8}
streams=${STREAMS:-100}
threads=${THREADS:-2}
url=http://127.0.0.1:15037/bridge/ping

# As root, run in private network and process namespaces, so that port 15037 is this run's own and
# nothing is left behind; elsewhere the port must be free.
if [ "$(id -u)" -eq 0 ] && [ -z "${VELMO_BENCH_INSIDE:-}" ] && unshare --net --pid --fork true 2>/dev/null; then
    exec env VELMO_BENCH_INSIDE=1 unshare --net --pid --fork --mount-proc --kill-child -- \
        bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$binary"
fi

for tool in h2load wrk; do
    command -v "$tool" >/dev/null || { echo "h2_ping: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

home=$(mktemp -d)
velmo_pid=
cleanup() {
    [ -n "$velmo_pid" ] && kill "$velmo_pid" 2>/dev/null && wait "$velmo_pid" 2>/dev/null
    rm -rf "$home"
}
trap cleanup EXIT

# Headless, silent about the browser, with the web app origin at a closed port: only the ping route is hit.
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    VELMO_WEB_APP_ORIGIN=http://127.0.0.1:9 "$binary" --auto-run >/dev/null 2>"$home/stderr" &
velmo_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "$url" && break
    sleep 0.05
done
curl -sf -o /dev/null "$url" || { echo "h2_ping: velmo did not start" >&2; cat "$home/stderr" >&2; exit 1; }

# Short warm-ups, so that neither measurement pays for first-use costs.
h2load -D 1 -c "$connections" -m "$streams" -t "$threads" "$url" >/dev/null
wrk -d 1s -c "$connections" -t "$threads" "$url" >/dev/null

h2_multiplexed=$(h2load -D "$duration" -c "$connections" -m "$streams" -t "$threads" "$url")
h2_single=$(h2load -D "$duration" -c "$connections" -m 1 -t "$threads" "$url")
h1=$(wrk -d "${duration}s" -c "$connections" -t "$threads" "$url")

h2load_rps() { awk '/^finished in/ { print $4 }' <<<"$1"; }
wrk_rps() { awk '/^Requests\/sec:/ { print $2 }' <<<"$1"; }
failed() { awk '/^requests:/ { print $10 + $12 }' <<<"$1"; }

h2m=$(h2load_rps "$h2_multiplexed")
h2s=$(h2load_rps "$h2_single")
h1r=$(wrk_rps "$h1")
[ "$(failed "$h2_multiplexed")" = 0 ] && [ "$(failed "$h2_single")" = 0 ] ||
    echo "h2_ping: some HTTP/2 requests failed" >&2

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf 'GET /bridge/ping, %s connections, %s s each, %s client threads\n' "$connections" "$duration" "$threads"
row() { printf '  %-46s %10.0f req/s  %s\n' "$1" "$2" "$3"; }
row "HTTP/1.1 keep-alive (wrk, baseline)" "$h1r" "1.00x"
row "HTTP/2, 1 stream per connection (h2load)" "$h2s" "$(ratio "$h2s" "$h1r")x"
row "HTTP/2, $streams streams per connection (h2load)" "$h2m" "$(ratio "$h2m" "$h1r")x"
