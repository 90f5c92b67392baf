#!/usr/bin/env bash
# Page loads of the web app in a real browser, from an HTTPS origin made distant by a delay relay:
#   origin  nginx with TLS and HTTP/2 serving index.html and 100 assets (1 KiB to 200 KiB), behind
#           bench/delay_relay.py, which holds every byte back PAGE_LOAD_DELAY_MS (10) in each direction
#   (a) direct  headless Chromium loading the app from the origin through the relay
#   (b) nginx   nginx as a reverse proxy on localhost (plain HTTP, as velmo is), proxy_pass https:// to
#               the relay, with upstream keep-alive and TLS session reuse (the peer)
#   (c) velmo   the built program on localhost, its web-app origin set to the relay
# Each load runs in a new browser with an empty profile and cache and is measured to the load event
# (Navigation Timing's loadEventStart). A round restarts both proxies, then makes a cold load through
# each target (proxies just started, no origin connection) and a warm one (proxies still connected from
# the cold load); the targets take turns in an order that rotates from round to round, and each figure
# is the median of PAGE_LOAD_ROUNDS (5) rounds. The origin's access log tells how many connections each
# load opened to it and how many of their TLS handshakes resumed a session.
# The browser trusts the benchmark's certificate authority through an NSS database in its home
# (certutil); the proxies through SSL_CERT_FILE (velmo) and proxy_ssl_trusted_certificate (nginx).
# As root it runs in private network and process namespaces (tests/isolated), so its fixed ports are its own.
#
# Usage: bench/page_load.sh [path/to/velmo]    (default: build/velmo)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
velmo=$(realpath "${1:-$here/../build/velmo}")
rounds=${PAGE_LOAD_ROUNDS:-5}
delay_ms=${PAGE_LOAD_DELAY_MS:-10}
python=/usr/bin/python3

if [ -z "${PAGE_LOAD_IN_NAMESPACE:-}" ]; then
    exec "$here/../tests/isolated" env PAGE_LOAD_IN_NAMESPACE=1 "$0" "$velmo"
fi

for tool in nginx openssl certutil chromium curl "$python"; do
    command -v "$tool" >/dev/null || { echo "page_load: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$velmo" ] || { echo "page_load: no program at $velmo" >&2; exit 1; }

work=$(mktemp -d)
pids=()
proxy_pid=0
velmo_pid=0
cleanup() {
    for pid in "${pids[@]}" "$proxy_pid" "$velmo_pid"; do
        [ "$pid" -gt 0 ] && kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ORIGIN_PORT=18443
RELAY_PORT=8443
NGINX_PORT=18082
VELMO_PORT=15037
# The name in the origin's certificate; the certificate also carries 127.0.0.1, the address that the
# browser and velmo use, while nginx checks the name (proxy_ssl_name).
ORIGIN_NAME=origin.test
ORIGIN_URL="https://127.0.0.1:$RELAY_PORT"
# Asked of a load that hangs: far beyond any expected load time, short enough to end a broken run.
LOAD_TIMEOUT_SECONDS=60

mkdir -p "$work/origin" "$work/proxy" "$work/home" "$work/tls"
asset_count=$("$python" "$here/page_app.py" "$work/www")
app_bytes=$(du -sb "$work/www" | cut -f1)

# A certificate authority and the origin's certificate, valid for two days.
(
    cd "$work/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
        -days 2 -subj "/CN=page load benchmark CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
        -subj "/CN=$ORIGIN_NAME" 2>/dev/null
    printf 'subjectAltName=DNS:%s,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
        "$ORIGIN_NAME" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
        -out server.pem 2>/dev/null
)
mkdir -p "$work/home/.pki/nssdb"
certutil -d "sql:$work/home/.pki/nssdb" -N --empty-password
certutil -d "sql:$work/home/.pki/nssdb" -A -t "C,," -n "page load benchmark CA" -i "$work/tls/ca.pem"

# Settings shared by both nginx instances.
source "$here/nginx_common.sh"

# The origin logs, per request, its connection's number and whether that connection's TLS handshake
# resumed a session ("r") or made a new one (".").
{
    common "$work/origin"
    cat <<EOF
http {
    types { text/html html; text/css css; application/javascript js; image/png png; }
    log_format connections '\$connection \$ssl_session_reused \$server_protocol \$status';
    access_log $work/origin/access.log connections;
    client_body_temp_path $work/origin;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$ORIGIN_PORT ssl http2;
        ssl_certificate $work/tls/server.pem;
        ssl_certificate_key $work/tls/server.key;
        ssl_session_cache shared:SSL:10m;
        root $work/www;
    }
}
EOF
} > "$work/origin/nginx.conf"

{
    common "$work/proxy"
    reverse_proxy_start "$work/proxy" "$RELAY_PORT"
    cat <<EOF
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / {
            proxy_pass https://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_ssl_session_reuse on;
            proxy_ssl_server_name on;
            proxy_ssl_name $ORIGIN_NAME;
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate $work/tls/ca.pem;
        }
    }
}
EOF
} > "$work/proxy/nginx.conf"

nginx -c "$work/origin/nginx.conf" -p "$work/origin" & pids+=($!)
"$python" "$here/delay_relay.py" "$RELAY_PORT" "$ORIGIN_PORT" "$delay_ms" > "$work/relay.out" 2> "$work/relay.err" &
pids+=($!)
wait_port "$ORIGIN_PORT"
wait_port "$RELAY_PORT"

start_proxies() {
    nginx -c "$work/proxy/nginx.conf" -p "$work/proxy" & proxy_pid=$!
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u http_proxy -u HTTP_PROXY -u https_proxy \
        -u HTTPS_PROXY -u all_proxy -u ALL_PROXY HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
        VELMO_WEB_APP_ORIGIN="$ORIGIN_URL" SSL_CERT_FILE="$work/tls/ca.pem" \
        "$velmo" --auto-run > /dev/null 2>> "$work/velmo.err" & velmo_pid=$!
    wait_port "$NGINX_PORT"
    wait_port "$VELMO_PORT"
}

stop_proxies() {
    kill "$proxy_pid" "$velmo_pid" 2>/dev/null || true
    wait "$proxy_pid" "$velmo_pid" 2>/dev/null || true
    proxy_pid=0 velmo_pid=0
    # A restarted nginx or velmo must find its port free again.
    for port in $NGINX_PORT $VELMO_PORT; do
        for _ in $(seq 100); do
            (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
            sleep 0.05
        done
    done
}

url_of() {
    case $1 in
        direct) echo "$ORIGIN_URL/" ;;
        nginx) echo "http://127.0.0.1:$NGINX_PORT/" ;;
        velmo) echo "http://127.0.0.1:$VELMO_PORT/" ;;
    esac
}

# Each way serves the page and an asset intact before anything is measured (and then the proxies start
# afresh).
start_proxies
for target in direct nginx velmo; do
    for file in "" assets/a099.png; do
        cmp -s <(curl -s --cacert "$work/tls/ca.pem" "$(url_of "$target")$file") "$work/www/${file:-index.html}" ||
            { echo "page_load: $target does not serve /$file intact" >&2; exit 1; }
    done
done

# Processor time, in milliseconds, used so far by a process and its children that are still running.
cpu_ms() {
    local total=0 pid
    [ "$1" -gt 0 ] || { echo 0; return; }
    for pid in "$1" $(pgrep -P "$1" || true); do
        # Fields 14 and 15 of /proc/PID/stat, counted after the command name in parentheses.
        total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
    done
    echo $((total * 1000 / $(getconf CLK_TCK)))
}

# Loads the app once through a target; prints two lines, "load_ms last_response_ms slowest_asset_ms
# page_protocol asset_protocols" and "new_connections resumed proxy_cpu_ms", or only the second when the load failed
# or missed an asset.
load() {
    local before after report watched=0 cpu_before
    case $1 in
        nginx) watched=$proxy_pid ;;
        velmo) watched=$velmo_pid ;;
    esac
    cpu_before=$(cpu_ms "$watched")
    before=$(wc -l < "$work/origin/access.log")
    if ! report=$(HOME="$work/home" "$python" "$here/load_page.py" "$(url_of "$1")" "$LOAD_TIMEOUT_SECONDS" \
        2>> "$work/load.err"); then
        echo "page_load: a load through $1 failed (see below)" >&2
        return 0
    fi
    after=$(wc -l < "$work/origin/access.log")
    "$python" - "$report" "$asset_count" "$1" <<'EOF'
import json, sys
report, expected, target = json.loads(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if report["resources"] != expected or report["failed"]:
    print(f"page_load: a load through {target} fetched {report['resources']} assets, {report['failed']} "
          f"failed", file=sys.stderr)
else:
    print(report["load_ms"], report["last_response_ms"], report["slowest_asset_ms"], report["page_protocol"],
          ",".join(report["asset_protocols"]))
EOF
    # The connections to the origin that this load opened (those that no earlier load used), and those
    # of them whose TLS handshake resumed a session.
    sed -n "$((before + 1)),${after}p" "$work/origin/access.log" |
        awk -v known="$work/origin/known" 'BEGIN { while ((getline c < known) > 0) old[c] = 1 }
            !($1 in old) { fresh[$1] = $2 }
            END { n = 0; r = 0
                  for (c in fresh) { n++; if (fresh[c] == "r") r++; print c >> known }
                  printf "%d %d ", n, r }'
    # The processor time that the proxy used for the load (none for the direct load).
    if [ "$watched" -gt 0 ]; then echo $(($(cpu_ms "$watched") - cpu_before)); else echo n/a; fi
}

targets=(direct nginx velmo)
declare -A all=() protocols=()
echo "page_load: $rounds rounds, each target loaded cold and warm in turn" >&2
for round in $(seq "$rounds"); do
    stop_proxies
    start_proxies
    order=("${targets[@]:$((round % 3))}" "${targets[@]:0:$((round % 3))}")
    for phase in cold warm; do
        for target in "${order[@]}"; do
            mapfile -t out < <(load "$target")
            if [ "${#out[@]}" -eq 2 ]; then
                read -r ms last slowest page assets <<<"${out[0]}"
                read -r connections resumed cpu <<<"${out[1]}"
                all[$target $phase]+="$ms "
                all[$target $phase last]+="$last "
                all[$target $phase slowest]+="$slowest "
                all[$target $phase connections]+="$connections "
                all[$target $phase resumed]+="$resumed "
                [ "$cpu" = n/a ] || all[$target $phase cpu]+="$cpu "
                protocols[$target]="$page; $assets"
            fi
        done
    done
    echo "page_load: round $round done" >&2
done
stop_proxies

median() {
    tr ' ' '\n' | { grep -v '^$' || true; } | sort -g | awk '{ v[NR] = $1 }
        END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# A list of figures, one per round, with single blanks between them.
rounds_of() {
    tr -s ' ' <<<"$1" | sed 's/^ //; s/ $//'
}

# The ratios of two lists of figures, one per round, pair by pair.
by_round() {
    paste -d' ' <(tr -s ' ' '\n' <<<"$1") <(tr -s ' ' '\n' <<<"$2") |
        awk 'NF == 2 && $2 > 0 { printf " %.2f", $1 / $2 }'
}

printf 'page_load: %d assets, %.1f MiB in all, HTTPS origin (HTTP/2) %d ms away each way, %d rounds, medians\n' \
    "$asset_count" "$(awk -v b="$app_bytes" 'BEGIN { print b / 1048576 }')" "$delay_ms" "$rounds"
printf '%-8s %9s %9s %11s %11s %13s %13s %9s %9s   %s\n' target "cold ms" "warm ms" "cold last" "warm last" \
    "cold new/res" "warm new/res" "cold cpu" "warm cpu" "protocols (browser; assets)"
declare -A m=()
for target in "${targets[@]}"; do
    for phase in cold warm; do
        m[$target $phase]=$(median <<<"${all[$target $phase]:-}")
        m[$target $phase last]=$(median <<<"${all[$target $phase last]:-}")
        m[$target $phase cpu]=$(median <<<"${all[$target $phase cpu]:-}")
        m[$target $phase conns]="$(median <<<"${all[$target $phase connections]:-}")/$(median <<<"${all[$target $phase resumed]:-}")"
    done
    printf '%-8s %9s %9s %11s %11s %13s %13s %9s %9s   %s\n' "$target" "${m[$target cold]}" "${m[$target warm]}" \
        "${m[$target cold last]}" "${m[$target warm last]}" "${m[$target cold conns]}" "${m[$target warm conns]}" \
        "${m[$target cold cpu]}" "${m[$target warm cpu]}" "${protocols[$target]:-}"
done
awk -v vc="${m[velmo cold]}" -v nc="${m[nginx cold]}" -v vw="${m[velmo warm]}" -v nw="${m[nginx warm]}" \
    -v dc="${m[direct cold]}" -v dw="${m[direct warm]}" 'BEGIN {
    printf "velmo/nginx: cold %.2f, warm %.2f (target: at most 1.05);  velmo/direct: cold %.2f, warm %.2f\n",
        vc / nc, vw / nw, vc / dc, vw / dw }'
printf 'velmo/nginx by round: cold%s;  warm%s\n' \
    "$(by_round "${all[velmo cold]:-}" "${all[nginx cold]:-}")" "$(by_round "${all[velmo warm]:-}" "${all[nginx warm]:-}")"
# Each load on its own, to tell a slow round of the machine from a stall of one target.
for phase in cold warm; do
    for target in "${targets[@]}"; do
        printf '%s %-6s load ms by round: %s;  slowest asset ms: %s\n' "$phase" "$target" \
            "$(rounds_of "${all[$target $phase]:-}")" "$(rounds_of "${all[$target $phase slowest]:-}")"
    done
done
# A warm load should open no connection to the origin: one that does shows a kept connection let go.
printf 'new origin connections of the warm loads by round: nginx %s;  velmo %s\n' \
    "$(rounds_of "${all[nginx warm connections]:-}")" "$(rounds_of "${all[velmo warm connections]:-}")"

if [ -s "$work/load.err" ]; then
    echo "page_load: the browser's driver reported:" >&2
    head -20 "$work/load.err" >&2
fi
# Without a session bus velmo says once that it runs without its tray icon; anything else is worth showing.
if grep -v "running without a tray icon" "$work/velmo.err" >"$work/velmo.other" && [ -s "$work/velmo.other" ]; then
    echo "page_load: velmo wrote to standard error:" >&2
    head -5 "$work/velmo.other" >&2
fi
