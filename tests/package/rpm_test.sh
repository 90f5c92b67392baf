#!/usr/bin/env bash
# Builds the RPM beside the Debian package from the same build and checks that it holds the same files under
# the same licence, depends as the .deb does (adb weakly, as android-tools), owns no directory of the system,
# and that rpmlint finds nothing in it beyond what the project's rpmlintrc says cannot apply.
set -euo pipefail
build=$1
source=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G 'DEB;RPM' -B "$work" >/dev/null)
deb=$(echo "$work"/velmo_*.deb)
rpm=$(echo "$work"/velmo-*.rpm)
{ [ -f "$deb" ] && [ -f "$rpm" ]; } || { echo "cpack made no .deb or no .rpm: $(ls "$work")"; exit 1; }

# Files only: dpkg lists every directory on the way to a file, rpm only the directories the package owns.
deb_files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort)
rpm_files=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | grep -v '^d' | cut -d' ' -f2- | sort)
diff <(echo "$deb_files") <(echo "$rpm_files") >"$work/files.diff" ||
    { echo "the .rpm's files (>) differ from the .deb's (<):"; cat "$work/files.diff"; exit 1; }
echo "both packages hold:"
echo "$deb_files"

# /usr, /usr/share/man/man1 or the icon theme's directories belong to the distribution's own packages.
owned=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | grep '^d' | cut -d' ' -f2-)
while read -r dir; do
    [ -z "$dir" ] || [ "$(basename "$dir")" = velmo ] || { echo "the .rpm owns the system directory $dir"; exit 1; }
done <<<"$owned"

deb_license=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velmo/copyright | sed -n 's/^License: //p' |
    head -n 1)
rpm_license=$(rpm -qp --qf '%{LICENSE}' "$rpm")
echo "License: $rpm_license"
{ [ -n "$deb_license" ] && [ "$rpm_license" = "$deb_license" ]; } ||
    { echo "the .rpm's licence '$rpm_license' is not the .deb's '$deb_license'"; exit 1; }

requires=$(rpm -qp --requires "$rpm")
for dependency in 'libcurl\.so\.4' 'libnghttp2\.so' 'libglib-2\.0\.so' 'libdbusmenu-glib\.so' 'libpng16\.so' \
    'libcrypto\.so' '^xdg-utils$'; do
    grep -q "$dependency" <<<"$requires" || { echo "dependency on $dependency missing: $requires"; exit 1; }
done
recommends=$(rpm -qp --recommends "$rpm")
echo "Recommends: $recommends"
[ "$recommends" = android-tools ] || { echo "android-tools (adb) is not recommended"; exit 1; }

# --strict reports warnings as errors, so any of either fails the test, with rpmlint's reasons shown.
rpmlint --strict -r "$source/cmake/rpm/velmo.rpmlintrc" "$rpm" ||
    { echo "rpmlint finds errors or warnings in the package"; exit 1; }
echo "the .rpm holds the .deb's files and rpmlint finds nothing in it"
