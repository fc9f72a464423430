#!/usr/bin/env python3
"""Draws the program's application icon (the one the shell shows for the .exe) and writes it
as a .ico with PNG images of 16, 24, 32, 48 and 256 pixels: a placeholder until the tray's
icon renderer can draw the real one at build time.

usage: make_icon.py OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
BACKGROUND = (0x1F, 0x5F, 0xBF)
SCREEN = (0xF4, 0xF7, 0xFB)


def inside_rounded(x, y, left, top, right, bottom, radius):
    """Whether the pixel centre lies in the rounded rectangle."""
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def pixel(size, px, py):
    x, y = (px + 0.5) / size, (py + 0.5) / size
    if not inside_rounded(x, y, 0.0, 0.0, 1.0, 1.0, 0.18):
        return (0, 0, 0, 0)
    # A screen with a stand: the host's picture.
    if 0.18 <= x <= 0.82 and 0.22 <= y <= 0.64:
        return SCREEN + (255,)
    if 0.44 <= x <= 0.56 and 0.64 < y <= 0.74:
        return SCREEN + (255,)
    if 0.32 <= x <= 0.68 and 0.74 < y <= 0.80:
        return SCREEN + (255,)
    return BACKGROUND + (255,)


def png(size):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(size, px, py)) for px in range(size)) for py in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return out + data


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(ico([(s, png(s)) for s in SIZES]))


if __name__ == "__main__":
    main()
