#!/usr/bin/env python3
"""Packs PNG images into one Windows icon file: `make_ico.py out.ico [--scaled artwork.png SIZE...] in.png...`.

Each image goes in as it is (Windows reads PNG-compressed icon images since Vista), so the file holds exactly
the artwork's pixels at every size and is the same on every build. The sizes no rendered image exists for are
scaled down from the full artwork (an 8-bit RGBA PNG) by averaging the area each pixel covers, colours weighted
by their alpha, as the Linux tray and the macOS menu bar scale it (app/icon_image.cpp).
"""
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG file")
    return struct.unpack(">II", data[16:24])


def chunks(data: bytes):
    at = len(PNG_SIGNATURE)
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        yield data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        at += 12 + length


def decode_rgba(data: bytes) -> tuple[int, int, bytes]:
    """The pixels of an 8-bit RGBA, non-interlaced PNG, rows top to bottom."""
    width, height = png_size(data)
    depth, colour_type, _, _, interlace = data[24:29]
    if (depth, colour_type, interlace) != (8, 6, 0):
        raise SystemExit("the artwork must be an 8-bit RGBA PNG without interlacing")
    raw = zlib.decompress(b"".join(body for kind, body in chunks(data) if kind == b"IDAT"))
    stride = 4 * width
    pixels = bytearray()
    previous = bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1) : (y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            left = row[x - 4] if x >= 4 else 0
            up = previous[x]
            corner = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                distances = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                nearest = left if distances[0] <= min(distances[1:]) else up if distances[1] <= distances[2] else corner
                row[x] = (row[x] + nearest) & 0xFF
        pixels += row
        previous = row
    return width, height, bytes(pixels)


def spans(source: int, target: int) -> list[list[tuple[int, float]]]:
    """For each target pixel along one axis, the source pixels it covers and how much of each."""
    ratio = source / target
    result = []
    for t in range(target):
        begin, end = t * ratio, (t + 1) * ratio
        result.append([(s, min(end, s + 1) - max(begin, s)) for s in range(int(begin), min(source, -int(-end // 1)))])
    return result


def scale_rgba(width: int, height: int, pixels: bytes, size: int) -> bytes:
    columns, rows = spans(width, size), spans(height, size)
    out = bytearray()
    for row in rows:
        for column in columns:
            area = alpha = 0.0
            colour = [0.0, 0.0, 0.0]
            for y, row_weight in row:
                for x, column_weight in column:
                    weight = row_weight * column_weight
                    at = 4 * (y * width + x)
                    covered = weight * pixels[at + 3]
                    for c in range(3):
                        colour[c] += covered * pixels[at + c]
                    alpha += covered
                    area += weight
            out += bytes(min(255, max(0, round(colour[c] / alpha))) if alpha > 0 else 0 for c in range(3))
            out.append(min(255, max(0, round(alpha / area))))
    return bytes(out)


def encode_rgba(size: int, pixels: bytes) -> bytes:
    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    stride = 4 * size
    raw = b"".join(b"\x00" + pixels[y * stride : (y + 1) * stride] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main() -> None:
    out, arguments = sys.argv[1], sys.argv[2:]
    images = []
    if arguments[:1] == ["--scaled"]:
        with open(arguments[1], "rb") as f:
            artwork = decode_rgba(f.read())
        sizes = []
        arguments = arguments[2:]
        while arguments and arguments[0].isdigit():
            sizes.append(int(arguments.pop(0)))
        for size in sizes:
            images.append((size, size, encode_rgba(size, scale_rgba(*artwork, size))))
    for path in arguments:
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
