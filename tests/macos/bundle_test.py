#!/usr/bin/env python3
"""The macOS bundle and its download, made from a stand-in executable (the real one is cross-built and cannot
run here): Info.plist read back by plistlib, the .icns read back by icns2png, the zip's entries with their modes,
and the zip unpacked again with the executable still executable.

`bundle_test.py <source directory>`; exits non-zero with the differences on failure.
"""
import os
import plistlib
import stat
import subprocess
import sys
import tempfile
import zipfile

SOURCE = sys.argv[1]
VERSION = "1.2.3"
failures = []


def expect(condition: bool, what: str) -> None:
    if not condition:
        failures.append(what)


with tempfile.TemporaryDirectory() as work:
    executable = os.path.join(work, "velmo")
    with open(executable, "w") as stand_in:
        stand_in.write("#!/bin/sh\necho stand-in\n")
    os.chmod(executable, 0o700)
    output = os.path.join(work, "build-macos")
    os.makedirs(output)
    subprocess.run([sys.executable, os.path.join(SOURCE, "cmake", "macos_bundle.py"), "--executable", executable,
                    "--version", VERSION, "--resources", os.path.join(SOURCE, "app", "resources"), "--output",
                    output], check=True, stdout=subprocess.DEVNULL)
    contents = os.path.join(output, "Velmo.app", "Contents")

    with open(os.path.join(contents, "Info.plist"), "rb") as plist_file:
        plist = plistlib.load(plist_file)
    expected = {
        "CFBundleIdentifier": "dev.velmo.Bridge",
        "CFBundleExecutable": "velmo",
        "CFBundleName": "Velmo",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": VERSION,
        "CFBundleVersion": VERSION,
        "CFBundleIconFile": "Velmo",
        "LSMinimumSystemVersion": "12.3",
        "LSUIElement": True,
        "NSHighResolutionCapable": True,
    }
    for key, value in expected.items():
        expect(plist.get(key) == value, f"Info.plist {key}: {plist.get(key)!r}, expected {value!r}")
    # The same id as the Linux desktop entry's file name says.
    expect(os.path.exists(os.path.join(SOURCE, "app", "resources", plist["CFBundleIdentifier"] + ".desktop")),
           "CFBundleIdentifier is not the desktop entry's application id")

    listing = subprocess.run(["icns2png", "-l", os.path.join(contents, "Resources", "Velmo.icns")],
                             capture_output=True, text=True).stdout
    for size in (16, 32, 48, 128, 256, 512):
        expect(f" {size}x{size} 32-bit icon" in listing, f"Velmo.icns has no {size}x{size} icon:\n{listing}")

    archive = os.path.join(output, f"velmo-{VERSION}-macos.zip")
    with zipfile.ZipFile(archive) as zip_file:
        modes = {info.filename: (info.external_attr >> 16) for info in zip_file.infolist()}
        expect(all(info.create_system == 3 for info in zip_file.infolist()), "an entry not marked as Unix")
    expected_modes = {
        "Velmo.app/": 0o40755,
        "Velmo.app/Contents/": 0o40755,
        "Velmo.app/Contents/Info.plist": 0o100644,
        "Velmo.app/Contents/PkgInfo": 0o100644,
        "Velmo.app/Contents/MacOS/": 0o40755,
        "Velmo.app/Contents/MacOS/velmo": 0o100755,
        "Velmo.app/Contents/Resources/": 0o40755,
        "Velmo.app/Contents/Resources/Velmo.icns": 0o100644,
    }
    expect(modes == expected_modes,
           "zip entries and modes:\n" + "\n".join(f"{oct(mode)} {name}" for name, mode in sorted(modes.items())))

    # Unpacked by Info-ZIP's unzip, as by Archive Utility, the executable keeps its execute bits.
    unpacked = os.path.join(work, "unpacked")
    subprocess.run(["unzip", "-q", archive, "-d", unpacked], check=True)
    mode = stat.S_IMODE(os.stat(os.path.join(unpacked, "Velmo.app/Contents/MacOS/velmo")).st_mode)
    expect(mode == 0o755, f"unpacked executable mode {oct(mode)}")
    with open(os.path.join(unpacked, "Velmo.app/Contents/MacOS/velmo")) as copy, open(executable) as original:
        expect(copy.read() == original.read(), "the bundle's executable is not the one given")

    # Made again, the archive is the same bytes.
    with open(archive, "rb") as first:
        first_bytes = first.read()
    subprocess.run([sys.executable, os.path.join(SOURCE, "cmake", "macos_bundle.py"), "--executable", executable,
                    "--version", VERSION, "--resources", os.path.join(SOURCE, "app", "resources"), "--output",
                    output], check=True, stdout=subprocess.DEVNULL)
    with open(archive, "rb") as second:
        expect(second.read() == first_bytes, "the archive differs when made again")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
