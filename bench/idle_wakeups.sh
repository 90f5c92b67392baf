#!/usr/bin/env bash
# What the program costs while it does nothing: started with no connections, left alone, and watched for a
# window, once headless (no session bus) and once with its tray icon registered with a StatusNotifierWatcher
# on a private session bus. Reports the context switches of all its threads per second (each one a thread
# waking up, or being put aside while awake), its resident memory and its thread count. Runs in network and
# process namespaces of its own (as root), so that the ports are its own and the ADB server the program
# launches at start ends with the run.
#
#   bench/idle_wakeups.sh [seconds] [velmo binary]      (default: 30 seconds, build/velmo)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
velmo="$(realpath "${2:-$root/build/velmo}")"
if [ -z "${VELMO_IDLE_BENCH_INSIDE:-}" ]; then
    export VELMO_IDLE_BENCH_INSIDE=1
    exec "$root/tests/isolated" "$root/bench/idle_wakeups.sh" "$seconds" "$velmo"
fi

# Start-up work that ends by itself (the ADB probe's attempts, the tray's registration) is left out of the
# window.
settle_seconds=2
# The most switches per second that still counts as idle.
target_per_second=1

work="$(mktemp -d)"
started=()
cleanup() {
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A URL opener that opens nothing, and a home and runtime directory of the run's own: without a bus socket
# in XDG_RUNTIME_DIR the headless run finds no session bus.
mkdir -p "$work/bin" "$work/home" "$work/run"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
bus_address="unix:path=$work/bus"

start_velmo() { # [VARIABLE=value...]
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" \
        XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" PATH="$work/bin:$PATH" "$@" \
        "$velmo" --auto-run >/dev/null 2>>"$work/velmo.err" &
    started+=($!)
    velmo_pid=$!
}

stop_velmo() {
    kill "$velmo_pid"
    wait "$velmo_pid" 2>/dev/null || true
}

wait_until() { # command...: tries for 10 s
    for _ in $(seq 100); do
        if "$@" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "idle_wakeups: gave up waiting for: $*" >&2
    exit 1
}

port_open() {
    (exec 3<>/dev/tcp/127.0.0.1/15037)
}

registered() {
    DBUS_SESSION_BUS_ADDRESS="$bus_address" gdbus call --session --timeout 2 \
        --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
        RegisteredStatusNotifierItems | grep -q "StatusNotifierItem-$velmo_pid-1"
}

# Each thread's id with its voluntary and involuntary switches so far, one line each.
switches() {
    for task in /proc/"$1"/task/*; do
        awk -v tid="${task##*/}" '$1 == "voluntary_ctxt_switches:" { v = $2 }
            $1 == "nonvoluntary_ctxt_switches:" { n = $2 } END { if (v != "") print tid, v, n }' \
            "$task/status" 2>/dev/null || true
    done
}

status_field() { # pid field
    awk -v field="$2:" '$1 == field { print $2 }' /proc/"$1"/status
}

# The switches between two samples: every thread's growth, a thread that started meanwhile counted from
# zero, and one for each thread that ended (GLib's idle pool threads do, after a while of nothing to do),
# which woke up to do so.
report() { # label
    sleep "$settle_seconds"
    switches "$velmo_pid" >"$work/before"
    sleep "$seconds"
    switches "$velmo_pid" >"$work/after"
    awk -v label="$1" -v s="$seconds" -v rss="$(status_field "$velmo_pid" VmRSS)" \
        -v threads="$(status_field "$velmo_pid" Threads)" -v target="$target_per_second" '
        FNR == NR { v0[$1] = $2; n0[$1] = $3; next }
        { v += $2 - v0[$1]; n += $3 - n0[$1]; alive[$1] = 1 }
        END {
            for (tid in v0) if (!(tid in alive)) { v += 1; ended += 1 }
            rate = (v + n) / s
            printf "%-18s %12.2f %12.2f %12d %8d %7d   %s\n", label, rate, v / s, rss, threads, ended,
                   rate <= target ? "within target" : "OVER TARGET"
        }' "$work/before" "$work/after"
}

echo "idle_wakeups: velmo idle for $seconds s (after $settle_seconds s to settle), no connections"
printf '%-18s %12s %12s %12s %8s %7s\n' "mode" "switches/s" "voluntary/s" "VmRSS KiB" "threads" "ended"

start_velmo
wait_until port_open
report "headless"
stop_velmo

dbus-daemon --session --nofork --nopidfile --address="$bus_address" 2>>"$work/bus.err" &
started+=($!)
wait_until test -S "$work/bus"
DBUS_SESSION_BUS_ADDRESS="$bus_address" status-notifier-watcher >/dev/null 2>&1 &
started+=($!)
wait_until env DBUS_SESSION_BUS_ADDRESS="$bus_address" gdbus call --session --timeout 2 --dest org.freedesktop.DBus --object-path / \
    --method org.freedesktop.DBus.GetNameOwner org.kde.StatusNotifierWatcher >/dev/null
start_velmo DBUS_SESSION_BUS_ADDRESS="$bus_address"
wait_until port_open
wait_until registered
report "tray registered"
stop_velmo

echo "target: at most $target_per_second switch per second; switches/s counts voluntary and involuntary ones,"
echo "and each thread that ended in the window (\"ended\") as one"
