#!/usr/bin/env python3
"""Makes the macOS application bundle and its download from a built executable.

`macos_bundle.py --executable PATH --version X.Y.Z --resources app/resources --output DIR` writes
DIR/Velmo.app (Contents/MacOS/<the executable's name>, Contents/Info.plist, Contents/Resources/Velmo.icns made
from the artwork with Debian's png2icns) and DIR/velmo-<version>-macos.zip holding the bundle with each file's
mode, so that the executable is still executable once Finder or `unzip` has unpacked it. The executable is an
input, not built here: the bundle is the same step whichever build made it.
"""
import argparse
import os
import plistlib
import shutil
import stat
import subprocess
import sys
import time
import zipfile

BUNDLE_NAME = "Velmo.app"
# The application id, the same as the Linux desktop entry's (app/resources/dev.velmo.Bridge.desktop) and the
# LaunchAgent's label (app/macos/login_item.h).
BUNDLE_IDENTIFIER = "dev.velmo.Bridge"
ICON_NAME = "Velmo"
# The oldest macOS the program is built for (the toolchain's deployment target).
MINIMUM_SYSTEM_VERSION = "12.3"
# The sizes an .icns holds that the artwork is rendered at (app/resources/icons), and the full artwork at 512.
RENDERED_ICON_SIZES = (16, 32, 48, 128, 256)
EXECUTABLE_MODE = 0o755
FILE_MODE = 0o644


def info_plist(executable: str, version: str) -> dict:
    return {
        "CFBundleDevelopmentRegion": "en",
        "CFBundleDisplayName": "Velmo",
        "CFBundleExecutable": executable,
        "CFBundleIconFile": ICON_NAME,
        "CFBundleIdentifier": BUNDLE_IDENTIFIER,
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": "Velmo",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSApplicationCategoryType": "public.app-category.developer-tools",
        "LSMinimumSystemVersion": MINIMUM_SYSTEM_VERSION,
        # An agent: no Dock icon and no menu bar of its own, even before the program sets its activation policy.
        "LSUIElement": True,
        "NSHighResolutionCapable": True,
    }


def make_icns(resources: str, output: str) -> None:
    pngs = [os.path.join(resources, "icons", f"{size}x{size}", "apps", f"{BUNDLE_IDENTIFIER}.png")
            for size in RENDERED_ICON_SIZES]
    pngs.append(os.path.join(resources, "velmo.png"))
    png2icns = shutil.which("png2icns")
    if png2icns is None:
        raise SystemExit("png2icns not found: install Debian's icnsutils")
    # png2icns reports a refused image on its output but still exits with 0: its output is checked too.
    result = subprocess.run([png2icns, output, *pngs], capture_output=True, text=True)
    if result.returncode != 0 or "rror" in result.stdout + result.stderr or not os.path.exists(output):
        raise SystemExit(f"png2icns failed: {result.stdout}{result.stderr}")


def make_bundle(executable: str, version: str, resources: str, output: str) -> str:
    bundle = os.path.join(output, BUNDLE_NAME)
    # A bundle left from an earlier run may hold an executable of another name.
    shutil.rmtree(bundle, ignore_errors=True)
    contents = os.path.join(bundle, "Contents")
    os.makedirs(os.path.join(contents, "MacOS"))
    os.makedirs(os.path.join(contents, "Resources"))
    name = os.path.basename(executable)
    target = os.path.join(contents, "MacOS", name)
    shutil.copyfile(executable, target)
    os.chmod(target, EXECUTABLE_MODE)
    with open(os.path.join(contents, "Info.plist"), "wb") as plist:
        plistlib.dump(info_plist(name, version), plist, fmt=plistlib.FMT_XML, sort_keys=True)
    # What Finder reads to know the folder for a bundle without opening Info.plist.
    with open(os.path.join(contents, "PkgInfo"), "w") as pkg_info:
        pkg_info.write("APPL????")
    make_icns(resources, os.path.join(contents, "Resources", ICON_NAME + ".icns"))
    for root, directories, files in os.walk(bundle):
        for directory in directories:
            os.chmod(os.path.join(root, directory), EXECUTABLE_MODE)
        for file in files:
            if os.path.join(root, file) != target:
                os.chmod(os.path.join(root, file), FILE_MODE)
    return bundle


def make_zip(bundle: str, version: str, output: str) -> str:
    archive = os.path.join(output, f"velmo-{version}-macos.zip")
    # The same bundle makes the same archive: every entry carries one time, the build's if it names one.
    timestamp = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")))[:6]
    base = os.path.dirname(bundle)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zip_file:
        for root, directories, files in os.walk(bundle):
            directories.sort()
            for entry in [root, *(os.path.join(root, file) for file in sorted(files))]:
                name = os.path.relpath(entry, base) + ("/" if entry == root else "")
                info = zipfile.ZipInfo(name, timestamp)
                # Unix modes in the upper half of the external attributes, as Info-ZIP writes them; macOS's
                # Archive Utility and unzip restore them only from an archive made "on Unix".
                info.create_system = 3
                mode = os.stat(entry).st_mode
                info.external_attr = (stat.S_IFMT(mode) | stat.S_IMODE(mode)) << 16
                if entry == root:
                    info.external_attr |= 0x10  # MS-DOS directory flag
                    zip_file.writestr(info, b"")
                else:
                    info.compress_type = zipfile.ZIP_DEFLATED
                    with open(entry, "rb") as data:
                        zip_file.writestr(info, data.read())
    return archive


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--executable", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--resources", required=True)
    parser.add_argument("--output", required=True)
    arguments = parser.parse_args()
    bundle = make_bundle(arguments.executable, arguments.version, arguments.resources, arguments.output)
    archive = make_zip(bundle, arguments.version, arguments.output)
    print(f"{bundle}\n{archive}")


if __name__ == "__main__":
    sys.exit(main())
