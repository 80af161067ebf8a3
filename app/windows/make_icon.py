#!/usr/bin/env python3
"""Draws the application icon and writes it as a Windows .ico file.

The icon group holds one 32-bit PNG per size. The artwork: a dark rounded plate carrying a "V"
monogram in a blue-to-green gradient, crossed by an orange lightning bolt. Drawn here from
geometry, so no image file is kept in the repository.
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)

PLATE = (0x1D, 0x21, 0x27)
PLATE_EDGE = (0x34, 0x3B, 0x45)
GRADIENT_START = (0x33, 0x88, 0xFF)
GRADIENT_END = (0x88, 0xFF, 0x33)
BOLT = (0xFF, 0x88, 0x33)

# Shapes in unit coordinates, y downwards.
MONOGRAM = [(0.18, 0.22), (0.34, 0.22), (0.50, 0.62), (0.66, 0.22), (0.82, 0.22),
            (0.58, 0.80), (0.42, 0.80)]
LIGHTNING = [(0.56, 0.10), (0.36, 0.50), (0.50, 0.50), (0.42, 0.90), (0.66, 0.44),
             (0.52, 0.44), (0.62, 0.10)]


def inside_polygon(x, y, polygon):
    inside = False
    j = len(polygon) - 1
    for i, (xi, yi) in enumerate(polygon):
        xj, yj = polygon[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def inside_rounded_square(x, y, inset, radius):
    low, high = inset + radius, 1.0 - inset - radius
    dx = max(low - x, 0.0, x - high)
    dy = max(low - y, 0.0, y - high)
    return dx * dx + dy * dy <= radius * radius and inset <= x <= 1 - inset and inset <= y <= 1 - inset


def mix(a, b, t):
    return tuple(round(p + (q - p) * t) for p, q in zip(a, b))


def sample(x, y):
    """The colour at one point, or None outside the plate."""
    if not inside_rounded_square(x, y, 0.02, 0.18):
        return None
    if inside_polygon(x, y, LIGHTNING):
        return BOLT
    if inside_polygon(x, y, MONOGRAM):
        return mix(GRADIENT_START, GRADIENT_END, min(max((x + y) / 2, 0.0), 1.0))
    if not inside_rounded_square(x, y, 0.06, 0.15):
        return PLATE_EDGE
    return PLATE


def render(size):
    """RGBA rows, each point supersampled so small sizes keep smooth edges."""
    grid = 4 if size <= 64 else 2
    rows = []
    for row in range(size):
        pixels = bytearray()
        for column in range(size):
            red = green = blue = covered = 0
            for sy in range(grid):
                for sx in range(grid):
                    colour = sample((column + (sx + 0.5) / grid) / size,
                                    (row + (sy + 0.5) / grid) / size)
                    if colour is not None:
                        red, green, blue = red + colour[0], green + colour[1], blue + colour[2]
                        covered += 1
            if covered:
                pixels += bytes((red // covered, green // covered, blue // covered,
                                 round(255 * covered / (grid * grid))))
            else:
                pixels += bytes(4)
        rows.append(bytes(pixels))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8 bits per channel, RGBA
    image = zlib.compress(b"".join(b"\x00" + row for row in rows), 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", image) + chunk(b"IEND", b"")


def icon(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries, data = b"", b""
    for size, encoded in images:
        dimension = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(encoded),
                               offset + len(data))
        data += encoded
    return directory + entries + data


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    images = [(size, png(size, render(size))) for size in SIZES]
    with open(sys.argv[1], "wb") as out:
        out.write(icon(images))


if __name__ == "__main__":
    main()
