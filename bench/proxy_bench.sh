#!/usr/bin/env bash
# Throughput and latency of the fallback route, against two baselines measured in the same run:
#   origin  nginx serving static files, asked directly (the ceiling)
#   nginx   nginx as a reverse proxy (proxy_pass, keep-alive upstream) in front of that origin (the peer)
#   velmo   the built program in front of the same origin
# for a small reply and a 1 MiB reply. wrk drives each for BENCH_SECONDS over BENCH_CONNECTIONS connections;
# the targets take turns over BENCH_ROUNDS rounds, so that a drift in the machine's speed falls on all of them
# alike, and each figure is the median of its rounds. The processor time that each proxy used per request is
# shown beside its figures.
# Loopback only: as root it runs in private network and process namespaces, so its fixed ports are its own.
#
# Usage: bench/proxy_bench.sh [path/to/velmo]    (default: build/velmo)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
velmo=$(realpath "${1:-$here/../build/velmo}")
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-50}
threads=${BENCH_THREADS:-2}

# A private process namespace too: whatever velmo starts (an ADB server, when none listens) ends with the run.
if [ "$(id -u)" -eq 0 ] && [ -z "${BENCH_IN_NAMESPACE:-}" ] && unshare --net --pid --fork true 2>/dev/null; then
    exec unshare --net --pid --fork --mount-proc --kill-child -- \
        env BENCH_IN_NAMESPACE=1 bash -c 'ip link set lo up && "$0" "$@"' "$0" "$velmo"
fi

for tool in wrk nginx; do
    command -v "$tool" >/dev/null || { echo "proxy_bench: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$velmo" ] || { echo "proxy_bench: no program at $velmo" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ORIGIN_PORT=18081
NGINX_PORT=18082
VELMO_PORT=15037

mkdir -p "$work/www" "$work/origin" "$work/proxy"
head -c 200 /dev/zero | tr '\0' 'a' > "$work/www/small.html"
head -c $((1024 * 1024)) /dev/urandom > "$work/www/large.bin"

# Settings shared by both nginx instances.
source "$here/nginx_common.sh"

{
    common "$work/origin"
    cat <<EOF
http {
    access_log off;
    client_body_temp_path $work/origin;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$ORIGIN_PORT;
        root $work/www;
    }
}
EOF
} > "$work/origin/nginx.conf"

{
    common "$work/proxy"
    reverse_proxy_start "$work/proxy" "$ORIGIN_PORT"
    cat <<EOF
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / {
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
}
EOF
} > "$work/proxy/nginx.conf"

nginx -c "$work/origin/nginx.conf" -p "$work/origin" & pids+=($!)
nginx -c "$work/proxy/nginx.conf" -p "$work/proxy" & pids+=($!)
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY \
    HOME="$work" XDG_CONFIG_HOME="$work/config" VELMO_WEB_APP_ORIGIN="http://127.0.0.1:$ORIGIN_PORT" \
    "$velmo" --auto-run > /dev/null 2> "$work/velmo.err" & pids+=($!)

for port in $ORIGIN_PORT $NGINX_PORT $VELMO_PORT; do wait_port "$port"; done
for port in $ORIGIN_PORT $NGINX_PORT $VELMO_PORT; do
    cmp -s <(curl -s "http://127.0.0.1:$port/large.bin") "$work/www/large.bin" ||
        { echo "proxy_bench: port $port does not serve the 1 MiB file intact" >&2; exit 1; }
done

# wrk's latency figures in milliseconds.
to_ms() {
    awk -v v="$1" 'BEGIN {
        n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
        if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
        printf "%.3f", n }'
}

# Processor time, in clock ticks, used so far by a process and its children that are still running.
ticks() {
    local total=0 pid
    for pid in "$1" $(pgrep -P "$1" || true); do
        # Fields 14 and 15 of /proc/PID/stat, counted after the command name in parentheses.
        total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
    done
    echo "$total"
}

# Runs wrk once while watching the process `$2` (0 for none); prints "requests_per_second p50_ms
# p99_ms cpu_us_per_request".
measure() {
    local out before=0 after=0
    [ "$2" -gt 0 ] && before=$(ticks "$2")
    out=$(timeout $((seconds + 30)) wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")
    [ "$2" -gt 0 ] && after=$(ticks "$2")
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
        echo "proxy_bench: errors while measuring $1:" >&2
        grep "Non-2xx\|Socket errors" <<<"$out" >&2
    fi
    local rps p50 p99 requests
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    echo "$rps $(to_ms "$p50") $(to_ms "$p99") $(awk -v t=$((after - before)) -v n="$requests" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { if (t > 0 && n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }')"
}

median() {
    tr ' ' '\n' | { grep -v '^$' || true; } | sort -g | awk '{ v[NR] = $1 }
        END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The ratios of two lists of figures, one per round, pair by pair.
by_round() {
    paste -d' ' <(tr -s ' ' '\n' <<<"$1") <(tr -s ' ' '\n' <<<"$2") |
        awk 'NF == 2 && $2 > 0 { printf " %.2f", $1 / $2 }'
}

proxy_pid=${pids[1]}
velmo_pid=${pids[2]}
echo "proxy_bench: wrk -t$threads -c$connections -d${seconds}s on $(nproc) cores, $rounds rounds taken in turns, medians"
declare -A all=()
for round in $(seq "$rounds"); do
    for file in small.html large.bin; do
        for target in origin nginx velmo; do
            case $target in
                origin) port=$ORIGIN_PORT watched=0 ;;
                nginx) port=$NGINX_PORT watched=$proxy_pid ;;
                velmo) port=$VELMO_PORT watched=$velmo_pid ;;
            esac
            url="http://127.0.0.1:$port/$file"
            # A short warm-up opens the upstream connections before the measured run.
            timeout 10 wrk -t1 -c"$connections" -d1s "$url" >/dev/null
            read -r r p50 p99 cpu < <(measure "$url" "$watched")
            key="${file%%.*} $target"
            all[$key rps]+="$r " all[$key p50]+="$p50 " all[$key p99]+="$p99 " all[$key cpu]+="$cpu "
        done
    done
    echo "proxy_bench: round $round done" >&2
done

printf '%-7s %-7s %12s %10s %10s %14s\n' reply target "requests/s" "p50 ms" "p99 ms" "proxy cpu us/req"
for reply in small large; do
    declare -A m=()
    for target in origin nginx velmo; do
        for figure in rps p50 p99; do
            m[$target $figure]=$(median <<<"${all[$reply $target $figure]}")
        done
        cpu=$(tr ' ' '\n' <<<"${all[$reply $target cpu]}" | { grep -v 'n/a' || true; } | median)
        printf '%-7s %-7s %12s %10s %10s %14s\n' "$reply" "$target" "${m[$target rps]}" "${m[$target p50]}" \
            "${m[$target p99]}" "${cpu:-n/a}"
    done
    awk -v r="${m[velmo rps]}" -v ro="${m[origin rps]}" -v rn="${m[nginx rps]}" -v p="${m[velmo p99]}" \
        -v po="${m[origin p99]}" -v pn="${m[nginx p99]}" -v f="$reply" 'BEGIN {
        printf "%-7s velmo/origin: throughput %.2f, p99 %.2f;  velmo/nginx: throughput %.2f, p99 %.2f\n",
            f, r / ro, p / po, r / rn, p / pn }'
    # Round by round, velmo against nginx measured next to it.
    printf '%-7s velmo/nginx by round: throughput%s;  p99%s\n' "$reply" \
        "$(by_round "${all[$reply velmo rps]}" "${all[$reply nginx rps]}")" \
        "$(by_round "${all[$reply velmo p99]}" "${all[$reply nginx p99]}")"
done
# Without a session bus velmo says once that it runs without its tray icon; anything else is worth showing.
if grep -v "running without a tray icon" "$work/velmo.err" >"$work/velmo.other" && [ -s "$work/velmo.other" ]; then
    echo "proxy_bench: velmo wrote to standard error:" >&2
    head -5 "$work/velmo.other" >&2
fi
