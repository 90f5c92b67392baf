#!/usr/bin/env python3
"""Packs PNG images into one Windows icon file: `make_ico.py out.ico in.png...`.

Each image goes in as it is (Windows reads PNG-compressed icon images since Vista), so the file holds exactly
the artwork's pixels at every size and is the same on every build.
"""
import struct
import sys


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG file")
    return struct.unpack(">II", data[16:24])


def main() -> None:
    out, sources = sys.argv[1], sys.argv[2:]
    images = []
    for path in sources:
        with open(path, "rb") as f:
            data = f.read()
        width, height = png_size(data)
        if width > 256 or height > 256:
            raise SystemExit(f"{path}: an icon image is at most 256 pixels wide")
        images.append((width, height, data))
    images.sort(key=lambda image: image[0])
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for width, height, data in images:
        # 256 is written as 0; colour count 0 and 32 bits per pixel for true-colour images.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(data for _, _, data in images))


main()
