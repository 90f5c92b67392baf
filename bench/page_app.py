#!/usr/bin/env python3
"""Writes the page-load benchmark's web app into a directory: index.html and the assets it references,
scripts, style sheets and images, with sizes spread evenly on a log scale between the smallest and the
largest size, so that there are many small files and a few large ones, as in a built web app. The same
app is written every time (a fixed seed). Every asset is referenced so that the browser fetches it before
the load event: scripts and style sheets from the head, images from the body.

Usage: page_app.py DIRECTORY   (prints the number of assets)
"""

import math
import os
import random
import struct
import sys
import zlib

ASSET_COUNT = 100
SMALLEST_BYTES = 1024
LARGEST_BYTES = 200 * 1024
SEED = 15037
# One asset in five is a script, one in five a style sheet and the rest images, roughly the mix of a
# single-page app's build output with its pictures.
KINDS = ("js", "css", "png", "png", "png")


def filler(rng, size, line):
    """Text of exactly `size` bytes: `line` first, then comment lines of random letters (not
    compressible to nothing, though no compression is asked for anywhere)."""
    out = [line]
    length = len(line)
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    while length < size:
        n = min(78, size - length - 6)
        if n <= 0:
            out.append(" " * (size - length))
            break
        text = "/* " + "".join(rng.choice(letters) for _ in range(n)) + " */\n"
        text = text[: size - length]
        out.append(text)
        length += len(text)
    return "".join(out)[:size]


def png(rng, size):
    """A valid PNG of noise, uncompressed inside its zlib stream, of about `size` bytes."""
    width = 64
    overhead = 8 + 25 + 12 + 12 + 11  # signature, IHDR, IDAT framing, IEND, zlib framing
    height = max(1, (size - overhead) // (width * 3 + 1))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\0" + rng.randbytes(width * 3) for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 0)) +
            chunk(b"IEND", b""))


def main():
    directory = sys.argv[1]
    os.makedirs(os.path.join(directory, "assets"), exist_ok=True)
    rng = random.Random(SEED)
    ratio = math.log(LARGEST_BYTES / SMALLEST_BYTES)
    sizes = [round(SMALLEST_BYTES * math.exp(ratio * i / (ASSET_COUNT - 1))) for i in range(ASSET_COUNT)]
    rng.shuffle(sizes)
    head, body = [], []
    for i, size in enumerate(sizes):
        kind = KINDS[i % len(KINDS)]
        name = f"assets/a{i:03d}.{kind}"
        path = os.path.join(directory, name)
        if kind == "js":
            with open(path, "w") as f:
                f.write(filler(rng, size, f"window.loaded = (window.loaded || 0) + 1;\n"))
            head.append(f'<script src="/{name}"></script>')
        elif kind == "css":
            with open(path, "w") as f:
                f.write(filler(rng, size, f".a{i} {{ margin: 0; }}\n"))
            head.append(f'<link rel="stylesheet" href="/{name}">')
        else:
            with open(path, "wb") as f:
                f.write(png(rng, size))
            body.append(f'<img src="/{name}" width="16" height="16" alt="">')
    with open(os.path.join(directory, "index.html"), "w") as f:
        f.write("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>page load</title>\n")
        f.write("\n".join(head))
        f.write("\n</head><body>\n")
        f.write("\n".join(body))
        f.write("\n</body></html>\n")
    print(ASSET_COUNT)


if __name__ == "__main__":
    main()
