#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine as a user would, checks that the installed program
# behaves as the built one, and removes it again.
set -euo pipefail
build=$1
source=$2
skip=77

if [ "$(id -u)" -ne 0 ]; then
    echo "installing a package needs root"
    exit $skip
fi
if dpkg-query -W -f='${Status}' velmo 2>/dev/null | grep -q 'install ok installed'; then
    echo "a velmo package is installed already: leaving it alone"
    exit $skip
fi

# apt waits this long for another apt or dpkg run (a set-up, an upgrade in the background) to let go of
# dpkg's lock, instead of failing at once and leaving the package behind for the next run to skip over.
apt_lock_wait=120
apt=(apt-get -o "DPkg::Lock::Timeout=$apt_lock_wait" -y -qq)

work=$(mktemp -d)
cleanup() {
    "${apt[@]}" remove velmo >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(echo "$work"/velmo_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libcurl4 libnghttp2 libglib2.0 libdbusmenu-glib4 libpng16 libssl3 xdg-utils; do
    grep -q "$library" <<<"$depends" || { echo "dependency on $library missing"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Recommends)" = adb ] || { echo "adb is not recommended"; exit 1; }

# Debian's own judgement of the package: any error or warning fails the test, with lintian's reasons shown.
lintian --fail-on error,warning "$deb" || { echo "lintian finds errors or warnings in the package"; exit 1; }

"${apt[@]}" install "$deb" >/dev/null
[ "$(command -v velmo)" = /usr/bin/velmo ] || { echo "velmo is not on PATH as /usr/bin/velmo"; exit 1; }
desktop-file-validate /usr/share/applications/dev.velmo.Bridge.desktop
for size in 16 22 24 32 48 64 128 256 512; do
    [ -f "/usr/share/icons/hicolor/${size}x${size}/apps/dev.velmo.Bridge.png" ] || { echo "no ${size} px icon"; exit 1; }
done
# Software centres read the AppStream metadata; appstreamcli fails its validation on warnings as on errors.
appstreamcli validate --no-net --explain /usr/share/metainfo/dev.velmo.Bridge.metainfo.xml ||
    { echo "appstreamcli rejects the metainfo file"; exit 1; }
manual=$(man -l /usr/share/man/man1/velmo.1.gz 2>&1)
grep -q -- --auto-run <<<"$manual" || { echo "the manual page does not render: $manual"; exit 1; }

"$source/tests/isolated" "$source/tests/package/run_installed.sh" "$work/home"

"${apt[@]}" remove velmo >/dev/null
for file in /usr/bin/velmo /usr/share/applications/dev.velmo.Bridge.desktop /usr/share/man/man1/velmo.1.gz \
    /usr/share/metainfo/dev.velmo.Bridge.metainfo.xml /usr/share/doc/velmo; do
    [ ! -e "$file" ] || { echo "$file is still there after removal"; exit 1; }
done
echo "the package installs, runs from PATH and removes cleanly"
