#!/usr/bin/env python3
"""Draws the driver's icon, a ring emblem, and packs it as an icns file.

The ring is the loopback: a teal-to-violet band with eight dots on it, one per
channel. Drawn at 128x128 and 256x256, each encoded as a PNG (zlib and struct
only) and stored as the 'ic07' and 'ic08' elements of an icns container.

Usage: make-icon.py OUTPUT.icns
"""
import math
import struct
import sys
import zlib


def png(width, height, rgba_rows):
    """Encodes rows of RGBA bytes as a PNG file."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)  # filter type 0 per row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def coverage(distance_outside, pixel):
    """Anti-aliased coverage of a shape edge: 1 inside, 0 a pixel beyond."""
    return max(0.0, min(1.0, 0.5 - distance_outside / pixel))


def draw(size):
    centre = size / 2.0
    outer = size * 0.44
    inner = size * 0.30
    band_mid = (outer + inner) / 2.0
    dot_radius = size * 0.045
    dots = [(centre + band_mid * math.cos(2 * math.pi * k / 8 - math.pi / 2),
             centre + band_mid * math.sin(2 * math.pi * k / 8 - math.pi / 2)) for k in range(8)]
    teal = (24, 166, 160)
    violet = (112, 72, 196)
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            dx, dy = px - centre, py - centre
            r = math.hypot(dx, dy)
            # The band: inside `outer` and outside `inner`.
            band = min(coverage(r - outer, 1.0), coverage(inner - r, 1.0))
            t = (math.atan2(dy, dx) + math.pi) / (2 * math.pi)
            shade = 0.5 - 0.5 * math.cos(2 * math.pi * t)
            colour = [round(a + (b - a) * shade) for a, b in zip(teal, violet)]
            dot = max(coverage(math.hypot(px - ox, py - oy) - dot_radius, 1.0) for ox, oy in dots)
            # White dots over the band.
            colour = [round(c + (255 - c) * dot) for c in colour]
            alpha = max(band, dot)
            row.extend(colour + [round(255 * alpha)])
        rows.append(row)
    return png(size, size, rows)


def icns(elements):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in elements)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    data = icns([(b"ic07", draw(128)), (b"ic08", draw(256))])
    with open(sys.argv[1], "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
