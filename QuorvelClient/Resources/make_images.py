#!/usr/bin/env python3
"""Draws the client's own images: the 128 x 128 application icon (.ico, one 32-bit image) and the popup's
close-button images (normal and hover), so no binary image needs to live in the repository."""
import math
import struct
import sys
import zlib
from pathlib import Path

ICON_SIZE = 128
BUTTON_SIZE = 22


def clamp(v):
    return max(0, min(255, int(round(v))))


def icon_pixel(x, y):
    """A teal rounded square holding a white ring with a tail: the client's mark."""
    cx = cy = (ICON_SIZE - 1) / 2.0
    half, radius = 60.0, 22.0
    dx, dy = max(abs(x - cx) - (half - radius), 0.0), max(abs(y - cy) - (half - radius), 0.0)
    outside = math.hypot(dx, dy) - radius
    alpha = 255 * max(0.0, min(1.0, 0.5 - outside))
    if alpha <= 0:
        return (0, 0, 0, 0)
    shade = y / ICON_SIZE
    r, g, b = 18 + 20 * shade, 150 - 40 * shade, 160 - 30 * shade
    dist = math.hypot(x - cx, y - cy + 4)
    ring = 1.0 - max(0.0, min(1.0, abs(dist - 32.0) - 7.0))
    tail = 0.0
    if x > cx + 8 and y > cy + 12:
        along = ((x - cx) + (y - cy)) / math.sqrt(2)
        across = abs((x - cx) - (y - cy)) / math.sqrt(2)
        if along < 60:
            tail = 1.0 - max(0.0, min(1.0, across - 6.0))
    white = max(ring, tail)
    r, g, b = (r + (255 - r) * white, g + (255 - g) * white, b + (255 - b) * white)
    return (clamp(r), clamp(g), clamp(b), clamp(alpha))


def write_ico(path):
    size = ICON_SIZE
    rows = []
    for y in range(size - 1, -1, -1):  # bottom-up, as a DIB is stored
        row = bytearray()
        for x in range(size):
            r, g, b, a = icon_pixel(x, y)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # the alpha channel decides; the AND mask stays clear
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 6 + 16)
    Path(path).write_bytes(directory + entry + image)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_close_png(path, colour):
    size = BUTTON_SIZE
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            # Two strokes of a cross, anti-aliased by distance to the diagonals.
            u, v = x - (size - 1) / 2.0, y - (size - 1) / 2.0
            d = min(abs(u - v), abs(u + v)) / math.sqrt(2)
            inside = max(abs(u), abs(v)) <= 6.0
            a = clamp(255 * max(0.0, min(1.0, 1.6 - d))) if inside else 0
            raw += bytes((colour[0], colour[1], colour[2], a))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    Path(path).write_bytes(data + png_chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    write_ico(out / "QuorvelClient.ico")
    write_close_png(out / "icon_close_normal.png", (128, 128, 128))
    write_close_png(out / "icon_close_hover.png", (220, 60, 50))


if __name__ == "__main__":
    main()
