#!/usr/bin/env python3
"""Writes the program's icon: the up-pointing arrowhead with a notched base, in the accent colour
on the background colour, at the sizes Windows asks for, up to the 256-pixel image of
Explorer's large views.

    make_icon.py [--png] OUTPUT.ico

Without --png every image up to 64 pixels is an uncompressed bitmap, which every icon reader
takes (the installer's). With --png those are stored PNG-compressed, as Windows reads them since
Vista: a few KB instead of 43 in the executable. The 256-pixel image is always PNG-compressed
(as Windows' own icons store it): 256 KB as a bitmap."""
import struct
import sys
import zlib

BG = (0x05, 0x08, 0x0F)
ACCENT = (0x38, 0xBD, 0xF8)
# The arrowhead on a 64 by 64 grid.
POLYGON = [(32, 8), (56, 46), (32, 36), (8, 46)]
SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
# From this size on an image is stored PNG-compressed in either form.
PNG_FROM = 256
SUBSAMPLES = 4


def inside(x, y):
    crossings = 0
    for i, (x1, y1) in enumerate(POLYGON):
        x2, y2 = POLYGON[(i + 1) % len(POLYGON)]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            crossings += 1
    return crossings % 2 == 1


def image(size):
    """Rows bottom-up of BGRA pixels, the arrowhead antialiased."""
    rows = []
    for py in range(size - 1, -1, -1):
        row = bytearray()
        for px in range(size):
            hits = 0
            for sy in range(SUBSAMPLES):
                for sx in range(SUBSAMPLES):
                    x = (px + (sx + 0.5) / SUBSAMPLES) * 64 / size
                    y = (py + (sy + 0.5) / SUBSAMPLES) * 64 / size
                    hits += inside(x, y)
            a = hits / (SUBSAMPLES * SUBSAMPLES)
            r, g, b = (round(BG[i] + (ACCENT[i] - BG[i]) * a) for i in range(3))
            row += bytes((b, g, r, 255))
        rows.append(bytes(row))
    return b"".join(rows)


def entry_bitmap(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = ((size + 31) // 32) * 4
    return header + image(size) + bytes(mask_row * size)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def entry_png(size):
    """The same pixels as entry_bitmap, as an 8-bit RGBA PNG: rows top-down, no filter."""
    bottom_up = image(size)
    stride = size * 4
    raw = bytearray()
    for row in range(size - 1, -1, -1):
        bgra = bottom_up[row * stride:(row + 1) * stride]
        rgba = bytearray(stride)
        rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = bgra[2::4], bgra[1::4], bgra[0::4], bgra[3::4]
        raw += b"\0" + rgba
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def main(path, png=False):
    blobs = [(entry_png if png or size >= PNG_FROM else entry_bitmap)(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for size, blob in zip(SIZES, blobs):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(out + b"".join(blobs))


if __name__ == "__main__":
    arguments = sys.argv[1:]
    compressed = "--png" in arguments
    main([a for a in arguments if a != "--png"][0], png=compressed)
