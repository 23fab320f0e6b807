#!/usr/bin/env python3
"""Draws the agent's built-in pictures into src/agent/window/artwork/.

tray.png        the still tray icon: a sheet of paper inside two circling arrows
tray-0..7.png   the tray animation: the arrows turn a little further each frame
tile.png        the background tile behind the window's labels
working.avi     the default 32 x 32 clip of the animation control (RLE8)

Python 3 standard library only, so anyone can re-run it:
    python3 scripts/make_artwork.py
The output is deterministic; commit it together with this script.
"""

import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "agent", "window", "artwork")
SIZE = 32
SUPERSAMPLE = 4  # sub-samples per pixel side, for smooth edges

# Colours (red, green, blue).
PANEL = (239, 239, 239)       # the window's panel colour behind the clip
PAPER = (255, 255, 255)
PAPER_EDGE = (96, 104, 120)
PAPER_LINE = (150, 164, 188)
ARROW_BUSY = (40, 150, 70)
ARROW_BUSY_EDGE = (20, 90, 40)
ARROW_IDLE = (52, 96, 170)
ARROW_IDLE_EDGE = (28, 56, 110)


# ---------------------------------------------------------------- geometry

def inside_polygon(x, y, points):
    """Even-odd rule."""
    result = False
    j = len(points) - 1
    for i in range(len(points)):
        xi, yi = points[i]
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            result = not result
        j = i
    return result


def angle_in(a, start, span):
    return (a - start) % (2 * math.pi) < span


def ring_arrow(start, span, r_in, r_out, centre=(16.0, 16.0)):
    """A circular arc from angle start over span (clockwise on screen), ending in a head."""
    cx, cy = centre
    end = start + span
    mid = (r_in + r_out) / 2
    width = r_out - r_in
    head = [
        (cx + (r_in - width * 0.8) * math.cos(end), cy + (r_in - width * 0.8) * math.sin(end)),
        (cx + (r_out + width * 0.8) * math.cos(end), cy + (r_out + width * 0.8) * math.sin(end)),
        (cx + mid * math.cos(end + 0.62), cy + mid * math.sin(end + 0.62)),
    ]

    def covers(x, y):
        dx, dy = x - cx, y - cy
        r = math.hypot(dx, dy)
        if r_in <= r <= r_out and angle_in(math.atan2(dy, dx), start, span):
            return True
        return inside_polygon(x, y, head)

    return covers


def grow(covers, by):
    """The shape widened by about `by` pixels (for a darker outline underneath)."""
    steps = [(by * math.cos(k * math.pi / 4), by * math.sin(k * math.pi / 4)) for k in range(8)]
    return lambda x, y: covers(x, y) or any(covers(x + dx, y + dy) for dx, dy in steps)


def page(left, top, width, height, fold):
    outline = [(left, top), (left + width - fold, top), (left + width, top + fold),
               (left + width, top + height), (left, top + height)]
    return lambda x, y: inside_polygon(x, y, outline)


def rect(left, top, width, height):
    return lambda x, y: left <= x < left + width and top <= y < top + height


# --------------------------------------------------------------- rendering

def render(layers, background=None, size=SIZE):
    """layers: (shape, colour) painted in order over background (None = transparent).
    Returns rows of (r, g, b, a) tuples."""
    n = SUPERSAMPLE
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    x = px + (sx + 0.5) / n
                    y = py + (sy + 0.5) / n
                    colour = background
                    for covers, c in layers:
                        if covers(x, y):
                            colour = c
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            samples = n * n
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(acc[i] / acc[3]) for i in range(3)) + (round(255 * acc[3] / samples),))
        rows.append(row)
    return rows


def sheet_layers():
    sheet = page(11.5, 10.0, 9.0, 12.0, 3.0)
    layers = [(grow(sheet, 0.9), PAPER_EDGE), (sheet, PAPER)]
    for i, y in enumerate((14.0, 16.5, 19.0)):
        layers.append((rect(13.5, y, 5.0 if i < 2 else 3.5, 1.0), PAPER_LINE))
    return layers


def circling_arrows(turn, colour, edge):
    layers = []
    for k in range(2):
        covers = ring_arrow(turn + k * math.pi, 2.2, 9.8, 12.8)
        layers.append((grow(covers, 0.8), edge))
        layers.append((covers, colour))
    return layers


def transfer_picture(turn, busy, background=None):
    colour, edge = (ARROW_BUSY, ARROW_BUSY_EDGE) if busy else (ARROW_IDLE, ARROW_IDLE_EDGE)
    return render(circling_arrows(turn, colour, edge) + sheet_layers(), background)


def tile_picture(size=32):
    """A quiet diagonal weave; the period divides the size, so tiles meet seamlessly."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = (x + y) % 8
            b = (x - y) % 8
            shade = 0
            if a == 0:
                shade += 7
            if b == 0:
                shade -= 5
            row.append((212 + shade, 222 + shade, 236 + shade, 255))
        rows.append(row)
    return rows


# ---------------------------------------------------------------- writers

def write_png(path, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def quantise(frames):
    """One palette for all frames (at most 256 colours), and each frame as indices."""
    step = 1
    while True:
        colours = {}
        indexed = []
        for rows in frames:
            picture = []
            for row in rows:
                for r, g, b, _ in row:
                    key = (r // step * step, g // step * step, b // step * step)
                    picture.append(colours.setdefault(key, len(colours)))
            indexed.append(picture)
        if len(colours) <= 256:
            palette = [None] * len(colours)
            for colour, index in colours.items():
                palette[index] = colour
            return palette, indexed
        step *= 2


def rle8_row(pixels):
    """Encodes one row: repeated bytes as runs, the rest as literal runs."""
    out = bytearray()
    i, n = 0, len(pixels)
    while i < n:
        run = 1
        while i + run < n and run < 255 and pixels[i + run] == pixels[i]:
            run += 1
        if run >= 3 or n - i < 3:
            out += bytes((run, pixels[i]))
            i += run
            continue
        start = i
        while i < n and i - start < 255:
            if i + 2 < n and pixels[i] == pixels[i + 1] == pixels[i + 2]:
                break
            i += 1
        literal = pixels[start:i]
        if len(literal) < 3:
            for p in literal:
                out += bytes((1, p))
        else:
            out += bytes((0, len(literal))) + bytes(literal)
            if len(literal) % 2:
                out += b"\0"
    return bytes(out)


def rle8_frame(indices, width, height):
    out = bytearray()
    for y in range(height - 1, -1, -1):  # bottom row first
        out += rle8_row(indices[y * width:(y + 1) * width])
        out += b"\0\0" if y else b"\0\1"  # end of line; end of picture after the top row
    return bytes(out)


def riff_chunk(fourcc, data):
    return fourcc + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def riff_list(kind, *chunks):
    return riff_chunk(b"LIST", kind + b"".join(chunks))


def write_avi(path, frames, fps):
    palette, indexed = quantise(frames)
    width = height = len(frames[0])
    encoded = [rle8_frame(picture, width, height) for picture in indexed]
    largest = max(len(e) for e in encoded)

    avih = struct.pack("<14I", 1000000 // fps, largest * fps, 0, 0x10, len(frames), 0, 1,
                       largest, width, height, 0, 0, 0, 0)
    strh = struct.pack("<4s4sIHHIIIIIIIIhhhh", b"vids", b"\0\0\0\0", 0, 0, 0, 0, 1, fps, 0,
                       len(frames), largest, 0xFFFFFFFF, 0, 0, 0, width, height)
    bitmap = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, 0, 0, 0, len(palette), 0)
    colours = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in palette)
    header = riff_list(b"hdrl", riff_chunk(b"avih", avih),
                       riff_list(b"strl", riff_chunk(b"strh", strh), riff_chunk(b"strf", bitmap + colours)))

    movi_chunks = []
    index = bytearray()
    offset = 4  # from the start of the movi list's type
    for data in encoded:
        chunk = riff_chunk(b"00dc", data)
        index += struct.pack("<4sIII", b"00dc", 0x10, offset, len(data))  # key frames
        movi_chunks.append(chunk)
        offset += len(chunk)
    movie = riff_list(b"movi", *movi_chunks)
    body = b"AVI " + header + movie + riff_chunk(b"idx1", bytes(index))
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def main():
    os.makedirs(OUT, exist_ok=True)
    write_png(os.path.join(OUT, "tray.png"), transfer_picture(-0.5, busy=False))
    # Two arrows repeat after half a turn, so eight frames of a sixteenth turn loop seamlessly.
    for i in range(8):
        write_png(os.path.join(OUT, f"tray-{i}.png"), transfer_picture(-0.5 + i * math.pi / 8, busy=True))
    write_png(os.path.join(OUT, "tile.png"), tile_picture())
    clip = [transfer_picture(-0.5 + i * math.pi / 12, busy=True, background=PANEL) for i in range(12)]
    write_avi(os.path.join(OUT, "working.avi"), clip, fps=12)


if __name__ == "__main__":
    main()
