#!/usr/bin/env python3
"""Draws the program's icons: a light-grey sync symbol (two curved arrows forming a ring, a
dot in the middle) with a thin dark outline, on a transparent canvas. The grey carries the
symbol on a dark panel, the outline on a light one.

  src/app/assets/icon.png  the tray's 22 x 22 image
  src/app/assets/icon.ico  the program file's icon: 16, 20, 24 and 32 px for the notification
                           area and menus at 100 to 200 % scaling, 48 and 256 px for Explorer

Edges are soft because each pixel's colour and alpha come from a grid of sample points (16 x 16
per pixel of the 22 px drawing, as fine in the other sizes). The outline keeps the same width in
screen pixels at every small size instead of shrinking with the drawing. Standard library
only, so it runs anywhere: python3 tools/make_icon.py [assets folder]
"""
import math
import os
import struct
import sys
import zlib

SIZE = 22          # the drawing's own size; the numbers below are in its pixels
GREY = (230, 229, 232)
OUTLINE = (38, 38, 44)
OUTLINE_WIDTH = 1.0  # in pixels of the image drawn, up to 24 px; wider beyond, with the drawing
CENTER = 11.0
RADIUS = 6.8       # middle of the ring's stroke
STROKE = 2.1       # width of the ring's stroke
HEAD_HALF = 3.0    # half the width of an arrowhead's base, across the stroke
HEAD_LEN = 3.8     # from the base to the tip, along the direction of turning
DOT = 1.7          # radius of the middle dot
SAMPLES = 16
ICO_SIZES = (16, 20, 24, 32, 48, 256)
# Directions in which a sample point looks for the symbol within the outline's width.
REACH = [(math.cos(2 * math.pi * k / 16), math.sin(2 * math.pi * k / 16)) for k in range(16)]

# Each arrow runs clockwise from its tail angle to its head angle (degrees, y up).
ARROWS = [(170.0, 40.0), (350.0, 220.0)]


def in_triangle(p, a, b, c):
    def side(p1, p2, p3):
        return (p1[0] - p3[0]) * (p2[1] - p3[1]) - (p2[0] - p3[0]) * (p1[1] - p3[1])
    d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
    has_neg = d1 < 0 or d2 < 0 or d3 < 0
    has_pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_neg and has_pos)


def heads():
    triangles = []
    for _, head in ARROWS:
        t = math.radians(head)
        radial = (math.cos(t), math.sin(t))
        along = (math.sin(t), -math.cos(t))  # clockwise tangent
        base = (RADIUS * radial[0], RADIUS * radial[1])
        outer = (base[0] + HEAD_HALF * radial[0], base[1] + HEAD_HALF * radial[1])
        inner = (base[0] - HEAD_HALF * radial[0], base[1] - HEAD_HALF * radial[1])
        tip = (base[0] + HEAD_LEN * along[0], base[1] + HEAD_LEN * along[1])
        triangles.append((outer, inner, tip))
    return triangles


def on_arc(angle):
    for tail, head in ARROWS:
        lo, hi = head, tail
        a = angle % 360.0
        if lo <= a <= hi:
            return True
    return False


def inside(x, y, triangles):
    r = math.hypot(x, y)
    if r <= DOT:
        return True
    if abs(r - RADIUS) <= STROKE / 2 and on_arc(math.degrees(math.atan2(y, x))):
        return True
    return any(in_triangle((x, y), *t) for t in triangles)


def near(x, y, width, triangles):
    """Whether the symbol lies within `width` of (x, y): the outline is the symbol grown by that
    width, approximated by looking along 16 directions at the full and half width."""
    if math.hypot(x, y) > RADIUS + HEAD_HALF + width + 0.5:
        return False
    return any(inside(x + f * width * dx, y + f * width * dy, triangles) for f in (1.0, 0.5) for dx, dy in REACH)


def render(size):
    """Rows of RGBA pixels with a filter byte each: the grey symbol over its dark outline."""
    triangles = heads()
    scale = SIZE / size  # drawing units per pixel of this image
    width = max(OUTLINE_WIDTH, OUTLINE_WIDTH * size / 24) * scale
    samples = max(2, round(SAMPLES * scale))
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type None
        for px in range(size):
            grey = outline = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale - CENTER
                    y = CENTER - (py + (sy + 0.5) / samples) * scale
                    if inside(x, y, triangles):
                        grey += 1
                    elif near(x, y, width, triangles):
                        outline += 1
            covered = grey + outline
            if not covered:
                row += bytes(4)
                continue
            colour = (round((g * grey + o * outline) / covered) for g, o in zip(GREY, OUTLINE))
            row += bytes(tuple(colour) + (round(255 * covered / (samples * samples)),))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size, raw):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # RGBA, 8 bits, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An icon file whose images are PNG streams (read by Windows Vista and later at every size)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, stream in images:
        # A width or height of 256 is written as 0.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(stream), offset + len(data))
        data += stream
    return head + entries + data


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "src/app/assets"
    with open(os.path.join(folder, "icon.png"), "wb") as f:
        f.write(png(SIZE, render(SIZE)))
    with open(os.path.join(folder, "icon.ico"), "wb") as f:
        f.write(ico([(size, png(size, render(size))) for size in ICO_SIZES]))
