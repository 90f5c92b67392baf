#!/usr/bin/env bash
# Shows velmo's tray icon in a real panel and saves two screenshots, so a person can see the icon and its menu:
# a private X server (Xvfb), a private session bus, xfce4-panel with its notification area (which hosts
# StatusNotifierItems), velmo started as at login, then a right click on the icon to open its menu.
#
# Usage: tools/tray_screenshot.sh [build directory, default build] [output directory, default .]
# Writes tray.png (the panel with the icon) and tray-menu.png (the same with the menu open).
# Everything it starts ends with it; it touches nothing outside a temporary directory.
set -euo pipefail

build=$(realpath "${1:-build}")
out=$(realpath "${2:-.}")
velmo="$build/velmo"
[ -x "$velmo" ] || { echo "no program at $velmo; build it first" >&2; exit 1; }
for tool in Xvfb dbus-daemon gdbus xfce4-panel xdotool import; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
export DISPLAY=":$display"
Xvfb "$DISPLAY" -screen 0 640x240x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

# The panel's settings, read by xfconfd, which the bus starts on demand and which therefore takes its
# environment from the bus: one panel along the top with a spacer and the notification area, and no system
# defaults merged in.
export HOME="$work"
export XDG_CONFIG_HOME="$work/config"
export XDG_CONFIG_DIRS="$work/no-system-config"
mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="40"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$work/bus.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done

# There is no window manager here, which the panel would otherwise wait for.
xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
pids+=($!)
sleep 2

# As the login start runs it: no browser opens.
"$velmo" --auto-run >"$work/velmo.log" 2>&1 &
pids+=($!)
# The panel's notification area is the watcher; the icon is drawn soon after it is registered there.
registered=
for _ in $(seq 100); do
    if gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
        RegisteredStatusNotifierItems 2>/dev/null | grep -q StatusNotifierItem; then
        registered=1
        break
    fi
    sleep 0.1
done
[ -n "$registered" ] || { echo "the icon was not registered with the panel" >&2; cat "$work/velmo.log" >&2; exit 1; }
sleep 1
import -window root "$out/tray.png"

# The notification area sits at the right end of the panel; a right click there opens the icon's menu.
read -r width _ < <(xdotool getdisplaygeometry)
xdotool mousemove $((width - 20)) 20 click 3
sleep 1
import -window root "$out/tray-menu.png"
echo "wrote $out/tray.png and $out/tray-menu.png"
