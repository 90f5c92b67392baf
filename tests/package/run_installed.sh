#!/usr/bin/env bash
# Runs the installed program found on PATH on a private session bus with a StatusNotifierWatcher, the way a
# desktop starts it, and checks the bridge answers and that "Run at startup" registers the installed program.
set -euo pipefail
home=$1
mkdir -p "$home/bin"
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home
export DBUS_SESSION_BUS_ADDRESS=unix:path=$home/bus
unset DISPLAY WAYLAND_DISPLAY http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export VELMO_WEB_APP_ORIGIN=http://127.0.0.1:9
cat >"$home/bin/xdg-open" <<'SCRIPT'
#!/bin/sh
echo "$*" >> "$HOME/opener.log"
SCRIPT
chmod +x "$home/bin/xdg-open"
export PATH=$home/bin:/usr/bin:/bin

fail() {
    echo "$1"
    cat "$home/velmo.log" 2>/dev/null || true
    exit 1
}
eventually() {
    for _ in $(seq 100); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    return 1
}

dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$home/bus.log" 2>&1 &
eventually gdbus call --session --dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.GetId ||
    fail "no session bus"
status-notifier-watcher >"$home/watcher.log" 2>&1 &

velmo >"$home/velmo.log" 2>&1 &
pid=$!
eventually curl -sf http://127.0.0.1:15037/bridge/ping || fail "the installed program does not answer"
eventually grep -q 'desktop=true' "$home/opener.log" || fail "the installed program did not open the web app"

item=org.kde.StatusNotifierItem-$pid-1
eventually gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' ||
    fail "no tray menu on the bus"
layout=$(gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
id=$(python3 -c "import re,sys; print(re.search(r\"\\((\\d+), \\{[^}]*'label': <'Run at startup'>\", sys.argv[1]).group(1))" "$layout") ||
    fail "no 'Run at startup' in $layout"
gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 >/dev/null

entry=$XDG_CONFIG_HOME/autostart/Velmo.desktop
eventually test -f "$entry" || fail "no autostart entry after 'Run at startup'"
grep -qx 'Exec=/usr/bin/velmo --auto-run' "$entry" || fail "the autostart entry does not run the installed program: $(cat "$entry")"
kill "$pid"
