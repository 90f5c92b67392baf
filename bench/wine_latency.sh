#!/usr/bin/env bash
# Ping and relay round-trip latency of the Linux program and of the Windows program under wine, each against a
# direct connection to the same stand-in ADB server (bench/wine_latency.py), one after the other in the same
# private namespaces: what wine itself adds, for the record. `bench/wine_latency.sh [build] [build-windows]`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux=$(realpath "${1:-build}")/velmo
windows=$(realpath "${2:-build-windows}")/velmo.exe
export VELMO_WEB_APP_ORIGIN=http://127.0.0.1:9 DBUS_SESSION_BUS_ADDRESS=disabled: DISPLAY=
exec "$here/../tests/windows/run-under-wine" bash -c '
    # Wine starts its services with the first program; that start is not what is measured.
    wine cmd /c exit >/dev/null 2>&1 || true
    echo "Linux: $1"; python3 "$0" "$1"
    echo "wine: $2"; python3 "$0" wine "$2"' "$here/wine_latency.py" "$linux" "$windows"
