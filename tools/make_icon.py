#!/usr/bin/env python3
"""Draws the tray image src/app/assets/icon.png: a light-grey sync symbol (two curved
arrows forming a ring, a dot in the middle) on a transparent 22 x 22 canvas.

Edges are soft because each pixel's alpha is the share of 16 x 16 sample points inside
the shape. Standard library only, so it runs anywhere: python3 tools/make_icon.py [out]
"""
import math
import struct
import sys
import zlib

SIZE = 22
GREY = (230, 229, 232)
CENTER = 11.0
RADIUS = 6.8       # middle of the ring's stroke
STROKE = 2.1       # width of the ring's stroke
HEAD_HALF = 3.0    # half the width of an arrowhead's base, across the stroke
HEAD_LEN = 3.8     # from the base to the tip, along the direction of turning
DOT = 1.7          # radius of the middle dot
SAMPLES = 16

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


def render():
    triangles = heads()
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type None
        for px in range(SIZE):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES - CENTER
                    y = CENTER - (py + (sy + 0.5) / SAMPLES)
                    hits += inside(x, y, triangles)
            alpha = round(255 * hits / (SAMPLES * SAMPLES))
            row += bytes(GREY + (alpha,)) if alpha else bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(raw):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # RGBA, 8 bits, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "src/app/assets/icon.png"
    with open(out, "wb") as f:
        f.write(png(render()))
