#!/usr/bin/env bash
# The Windows installer under wine, in a fresh prefix of its own: `installer_test.sh <Windows build>`. It installs
# silently (/S) for the user alone, without administrator rights, into %LOCALAPPDATA%\Programs\Velmo with a
# Start-menu shortcut and an entry in the user's installed programs; the installed program serves the ping; the
# uninstaller, also silent, ends the running program as "Quit" would and leaves no file, no shortcut, no entry and
# no Run value behind. Runs inside tests/windows/run-under-wine's session (exit status 77: skipped outside one).
set -Eeuo pipefail
# Which step failed, when one does: under -e a failing command ends the script without a word of its own.
trap 'echo "installer_test: line $LINENO: \"$BASH_COMMAND\" ended with status $?" >&2' ERR
build=$1
installers=("$build"/velmo-*-win64.exe)
if [ ! -f "${installers[0]}" ] || [ ${#installers[@]} -ne 1 ]; then
    echo "installer_test: want one velmo-<version>-win64.exe in $build (cmake --build $build --target package)" >&2
    exit 1
fi
installer=${installers[0]}
if [ -z "${VELMO_WINE_PREFIX_AS_MADE:-}" ]; then
    echo "installer_test: needs the prefix as setup-windows made it (run-under-wine as root)" >&2
    exit 77
fi

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
# Polls a command every tenth of a second for up to $1 seconds; its status is the command's last one.
within() {
    local seconds=$1
    shift
    local tries=$((seconds * 10))
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# A fresh prefix: a writable layer of its own over the prefix as made, and with it a wineserver of its own.
work=$(mktemp -d)
mkdir "$work/prefix" "$work/layer" "$work/layer-work"
mount -t overlay velmo-installer-prefix \
    -o "lowerdir=$VELMO_WINE_PREFIX_AS_MADE,upperdir=$work/layer,workdir=$work/layer-work" "$work/prefix"
export WINEPREFIX=$work/prefix
# A display, so that the installed program has a desktop to make its window on, by which the uninstaller finds it.
Xvfb -displayfd 3 -nolisten tcp -nolisten unix -nolock 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
within 10 grep -q . "$work/display"
export DISPLAY=:$(head -n 1 "$work/display")
cleanup() {
    wineserver -k 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
    umount "$work/prefix"
    rm -rf "$work"
}
trap cleanup EXIT

user_dir=$WINEPREFIX/drive_c/users/$(id -un)
install_dir=$user_dir/AppData/Local/Programs/Velmo
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Velmo.lnk"
program='C:\users\'"$(id -un)"'\AppData\Local\Programs\Velmo\velmo.exe'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmo'
reg_has() {
    wine reg query "$@" >/dev/null 2>&1
}

# As downloaded: CPack leaves the file without the executable bit, which wine needs of a program it is given by its
# Unix path.
cp "$installer" "$work/installer.exe"
chmod +x "$work/installer.exe"
status=0
wine "$work/installer.exe" /S 2>"$work/installer.err" || status=$?
[ "$status" -eq 0 ] || fail "the installer ended with status $status: $(cat "$work/installer.err")"
[ -f "$install_dir/velmo.exe" ] || fail "no velmo.exe in $install_dir"
installed_size=$(stat -c %s "$install_dir/velmo.exe" 2>/dev/null || echo 0)
[ -f "$install_dir/uninstall.exe" ] || fail "no uninstall.exe in $install_dir"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
uninstall_string=$({ wine reg query "$uninstall_key" /v QuietUninstallString 2>/dev/null || true; } |
    tr -d '\r' | sed -n 's/.*REG_SZ *//p')
[ "$uninstall_string" = "\"${program%velmo.exe}uninstall.exe\" /S" ] ||
    fail "the installed programs' entry: \"$uninstall_string\""

# The installed program serves, and "Run at startup" has registered it.
wine "$program" --auto-run >"$work/velmo.out" 2>"$work/velmo.err" &
velmo=$!
ping() {
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: http://localhost:3002' \
        http://127.0.0.1:15037/bridge/ping)" = 200 ]
}
within 30 ping || fail "the installed program does not answer the ping: $(cat "$work/velmo.err")"
wine reg add "$run_key" /v Velmo /d "\"$program\" --auto-run" /f >/dev/null 2>&1

# The uninstaller runs a copy of itself from the temporary directory and returns at once; the running program
# ends with status 0 when it is asked to.
wine "$install_dir/uninstall.exe" /S
if within 30 bash -c "! kill -0 $velmo 2>/dev/null"; then
    status=0
    wait "$velmo" || status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status"
else
    fail "the uninstaller left the program running"
fi
within 30 test ! -e "$install_dir" || fail "left behind: $(find "$install_dir" 2>/dev/null | tr '\n' ' ')"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is left"
! reg_has "$run_key" /v Velmo || fail "the Run value is left"
! reg_has "$uninstall_key" || fail "the installed programs' entry is left"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "installer_test: the installer is $(stat -c %s "$installer") bytes, the installed program $installed_size bytes"
