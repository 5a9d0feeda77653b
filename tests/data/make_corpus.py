#!/usr/bin/env python3
"""Writes the regression corpus of small PNG files the converter and the split run are tried on.

bad/      files that must be refused: no JPEG, no piece, a reason in the closing box.
unusual/  valid files in forms that are rare on a user's disk: each must convert and split.

Every file is made here from nothing but zlib and struct, so the output is the same on every
machine and the files can be regenerated and compared:  python3 tests/data/make_corpus.py
"""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data, crc=None):
    if crc is None:
        crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def ihdr(width, height, depth, colour, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))


def png(width, height, depth, colour, raw, extra=b"", interlace=0, level=9):
    """raw is the filtered scanline data (filter byte 0 before each row)."""
    return (SIGNATURE + ihdr(width, height, depth, colour, interlace) + extra +
            chunk(b"IDAT", zlib.compress(raw, level)) + chunk(b"IEND", b""))


def rows(width, height, pixel):
    """Unfiltered scanlines of 8-bit samples; pixel(x, y) gives a tuple of samples."""
    out = bytearray()
    for y in range(height):
        out.append(0)
        for x in range(width):
            out.extend(pixel(x, y))
    return bytes(out)


def rows16(width, height, pixel):
    out = bytearray()
    for y in range(height):
        out.append(0)
        for x in range(width):
            for sample in pixel(x, y):
                out.extend(struct.pack(">H", sample))
    return bytes(out)


def adam7_rows(width, height, pixel):
    """Scanlines of an Adam7-interlaced 8-bit picture, pass after pass."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
              (0, 1, 1, 2)]
    out = bytearray()
    for x0, y0, dx, dy in passes:
        xs = range(x0, width, dx)
        if not xs:
            continue
        for y in range(y0, height, dy):
            out.append(0)
            for x in xs:
                out.extend(pixel(x, y))
    return bytes(out)


def smooth_rgb(x, y):
    return ((x * 3 + 40) % 256, (y * 2 + 60) % 256, 160)


def good_rgb():
    return png(48, 32, 8, 2, rows(48, 32, smooth_rgb))


def bad_files():
    good = good_rgb()
    idat_start = good.index(b"IDAT") - 4
    idat_length = struct.unpack(">I", good[idat_start:idat_start + 4])[0]
    iend_start = good.index(b"IEND") - 4

    bad_crc = bytearray(good)
    bad_crc[iend_start - 1] ^= 0xFF  # the last byte of the IDAT chunk's CRC

    grey = rows(8, 8, lambda x, y: (x * 30,))
    # 100000 rows of 100000 zero bytes would be 10 GB; a few kilobytes of deflate claim the
    # start of it, which is all a decoder sees before it must have given up.
    bomb_data = zlib.compress(b"\0" * (4 << 20), 9)
    wide = rows(70000, 1, lambda x, y: (x % 256,))

    return {
        "zero-bytes.png": b"",
        "text-named.png": b"This is a shopping list, not a picture.\nmilk\nbread\n",
        "truncated-header.png": good[:20],
        "truncated-idat.png": good[:idat_start + 8 + idat_length // 2],
        "truncated-before-iend.png": good[:iend_start],
        "bad-crc.png": bytes(bad_crc),
        "width-zero.png": SIGNATURE + ihdr(0, 8, 8, 0) + chunk(b"IDAT", zlib.compress(grey)) +
                          chunk(b"IEND", b""),
        "unknown-colour-type.png": SIGNATURE + ihdr(8, 8, 8, 5) +
                                   chunk(b"IDAT", zlib.compress(grey)) + chunk(b"IEND", b""),
        "bit-depth-3.png": SIGNATURE + ihdr(8, 8, 3, 0) + chunk(b"IDAT", zlib.compress(grey)) +
                           chunk(b"IEND", b""),
        "palette-without-plte.png": png(8, 8, 8, 3, rows(8, 8, lambda x, y: (0,))),
        "bomb-100000x100000.png": SIGNATURE + ihdr(100000, 100000, 8, 0) +
                                  chunk(b"IDAT", bomb_data) + chunk(b"IEND", b""),
        "over-jpeg-limit-70000.png": png(70000, 1, 8, 0, wide),
        # Within every limit, but an interlaced picture is held whole until its last pass: the
        # header alone asks for 3.6 GB, the data ends after a few rows.
        "bomb-adam7-60000x20000.png": SIGNATURE + ihdr(60000, 20000, 8, 0, interlace=1) +
                                      chunk(b"IDAT", bomb_data) + chunk(b"IEND", b""),
    }


def unusual_files():
    palette = bytes(v for i in range(4) for v in (i * 60 + 20, 200 - i * 40, 90 + i * 30))
    trns = bytes([0, 128, 255])  # index 0 clear, 1 half, 2 and 3 opaque
    return {
        "1x1.png": png(1, 1, 8, 2, rows(1, 1, lambda x, y: (200, 100, 50))),
        "1x5000.png": png(1, 5000, 8, 0, rows(1, 5000, lambda x, y: ((y // 20) % 256,))),
        "rgba-16bit.png": png(40, 30, 16, 6, rows16(
            40, 30, lambda x, y: (x * 1600, y * 2000, 40000, 65535 if x < 20 else 32768))),
        "grey-alpha.png": png(40, 30, 8, 4, rows(
            40, 30, lambda x, y: (x * 6, 255 if y < 15 else 96))),
        "palette-trns.png": png(40, 30, 8, 3, rows(40, 30, lambda x, y: ((x // 10) % 4,)),
                                extra=chunk(b"PLTE", palette) + chunk(b"tRNS", trns)),
        "adam7.png": png(37, 29, 8, 2, adam7_rows(37, 29, smooth_rgb), interlace=1),
    }


def write_all():
    for folder, files in (("bad", bad_files()), ("unusual", unusual_files())):
        os.makedirs(os.path.join(HERE, folder), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(HERE, folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    write_all()
