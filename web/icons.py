#!/usr/bin/env python3
"""Writes the page's app icons as PNG files (icon-192.png, icon-512.png in the
given folder): the picture of icon.svg, its rectangles filled at each size."""
import struct
import sys
import zlib

BACKGROUND = (0x2D, 0x4A, 0x3E)
# (x, y, width, height, colour) on a 512 x 512 canvas, as icon.svg draws them.
RECTS = [
    (72, 232, 48, 200, (0x6C, 0xC0, 0x6C)),
    (144, 152, 48, 280, (0x6C, 0xC0, 0x6C)),
    (216, 272, 48, 160, (0x6C, 0xC0, 0x6C)),
    (288, 112, 48, 320, (0x6C, 0xC0, 0x6C)),
    (360, 200, 48, 232, (0x6C, 0xC0, 0x6C)),
    (72, 80, 336, 16, (0xE8, 0xA3, 0x3D)),
]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            u, v = x * 512 / size, y * 512 / size
            colour = BACKGROUND
            for rx, ry, rw, rh, c in RECTS:
                if rx <= u < rx + rw and ry <= v < ry + rh:
                    colour = c
            row += bytes(colour)
        rows.append(bytes(row))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1]
    for size in (192, 512):
        with open(f"{folder}/icon-{size}.png", "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
