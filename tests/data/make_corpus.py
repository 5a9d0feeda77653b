#!/usr/bin/env python3
"""Writes the regression corpus of small files the converter and the split run are tried on.

bad/      files that must be refused: no JPEG, no piece, a reason in the closing box.
unusual/  valid files in forms that are rare on a user's disk: each must convert and split.
huge/     files of a few bytes that declare a picture within every limit but of a billion
          pixels or more: each must convert with the converter's memory bounded.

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


# ---- Pictures of other formats: tiny files that declare huge pictures -------------------------

BIG_WIDTH = 65500
BIG_HEIGHT = 22900


def bmp_rle8(width, height, palette, data):
    """An 8-bit run-length BMP with a BITMAPINFOHEADER; palette is a list of (r, g, b)."""
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    offset = 14 + 40 + len(table)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(data), 2835, 2835,
                       len(palette), 0)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + table + data


def rle_rows(rows, width):
    """Rows of runs of palette index 1 as wide as the picture, then the end marker."""
    row = bytearray()
    left = width
    while left > 0:
        run = min(255, left)
        row += bytes((run, 1))
        left -= run
    return bytes(row + b"\0\0") * rows + b"\0\1"


def gif_one_pixel(screen_width, screen_height, left, top):
    """A GIF whose only frame is one pixel of a two-colour local table, at (left, top)."""
    screen = b"GIF89a" + struct.pack("<HHBBB", screen_width, screen_height, 0, 0, 0)
    frame = b"\x2c" + struct.pack("<HHHHB", left, top, 1, 1, 0x80) + bytes((200, 40, 40, 0, 0, 0))
    # 2-bit LZW: the codes clear (4), index 0 and end (5), three bits each.
    return screen + frame + b"\x02" + b"\x02\x44\x01\x00" + b"\x3b"


class Bits:
    """Bits written least significant first, as WebP's lossless format reads them."""

    def __init__(self):
        self.value = 0
        self.count = 0

    def put(self, value, count):
        self.value |= (value & ((1 << count) - 1)) << self.count
        self.count += count

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def vp8l_flat(width, height, argb):
    """A lossless WebP bitstream of one colour: every prefix code holds a single symbol, so the
    pixels cost no bits at all and the stream is its header."""
    a, r, g, b = argb
    bits = Bits()
    bits.put(width - 1, 14)
    bits.put(height - 1, 14)
    bits.put(1 if a != 255 else 0, 1)
    bits.put(0, 3)  # version
    bits.put(0, 1)  # no transform
    bits.put(0, 1)  # no colour cache
    bits.put(0, 1)  # no meta prefix codes
    for symbol in (g, r, b, a, 0):  # green, red, blue, alpha, distance
        bits.put(1, 1)  # simple code
        bits.put(0, 1)  # of one symbol
        if symbol < 2:
            bits.put(0, 1)
            bits.put(symbol, 1)
        else:
            bits.put(1, 1)
            bits.put(symbol, 8)
    return b"\x2f" + bits.bytes()


def riff_chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def webp(chunks):
    body = b"WEBP" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def u24(value):
    return struct.pack("<I", value)[:3]


def webp_animated_one_pixel(canvas_width, canvas_height):
    vp8x = bytes((0x12, 0, 0, 0)) + u24(canvas_width - 1) + u24(canvas_height - 1)
    anim = struct.pack("<IH", 0xFFFFFFFF, 0)
    frame = (u24(0) + u24(0) + u24(0) + u24(0) + u24(100) + b"\0" +
             riff_chunk(b"VP8L", vp8l_flat(1, 1, (255, 30, 90, 200))))
    return webp([riff_chunk(b"VP8X", vp8x), riff_chunk(b"ANIM", anim), riff_chunk(b"ANMF", frame)])


def tiff_rgb_deflate(width, height, rows_per_strip, strip_count, block, strip_offset_of,
                     orientation=1):
    """A little-endian RGB TIFF with deflate-compressed strips; the strips' data is `block`,
    placed once, and strip_offset_of(i, block_offset) says where strip i points."""
    turned = orientation != 1
    entries = 11 if turned else 10
    ifd_offset = 8
    ifd_size = 2 + entries * 12 + 4
    bits_offset = ifd_offset + ifd_size
    offsets_at = bits_offset + 6
    arrays = 4 * strip_count if strip_count > 1 else 0
    counts_at = offsets_at + arrays
    block_offset = counts_at + arrays
    offsets = [strip_offset_of(i, block_offset) for i in range(strip_count)]

    def entry(tag, kind, count, value):
        if kind == 3 and count == 1:
            return struct.pack("<HHIHH", tag, kind, count, value, 0)
        return struct.pack("<HHII", tag, kind, count, value)

    many = strip_count > 1
    ifd = struct.pack("<H", entries) + b"".join([
        entry(256, 4, 1, width),
        entry(257, 4, 1, height),
        entry(258, 3, 3, bits_offset),
        entry(259, 3, 1, 8),  # deflate
        entry(262, 3, 1, 2),  # RGB
        entry(273, 4, strip_count, offsets_at if many else offsets[0]),
    ] + ([entry(274, 3, 1, orientation)] if turned else []) + [
        entry(277, 3, 1, 3),
        entry(278, 4, 1, rows_per_strip),
        entry(279, 4, strip_count, counts_at if many else len(block)),
        entry(284, 3, 1, 1),  # contiguous
    ]) + struct.pack("<I", 0)
    out = b"II*\0" + struct.pack("<I", ifd_offset) + ifd + struct.pack("<HHH", 8, 8, 8)
    if many:
        out += struct.pack("<%dI" % strip_count, *offsets)
        out += struct.pack("<%dI" % strip_count, *([len(block)] * strip_count))
    return out + block


def deflate_zeros(size):
    packer = zlib.compressobj(9)
    out = bytearray()
    step = 1 << 24
    while size > 0:
        out += packer.compress(bytes(min(step, size)))
        size -= step
    return bytes(out + packer.flush())


def jpeg_segment(marker, payload):
    return b"\xff" + bytes((marker,)) + struct.pack(">H", len(payload) + 2) + payload


def exif_orientation(value):
    tiff = b"MM\0*" + struct.pack(">IH", 8, 1) + struct.pack(">HHIHH", 0x0112, 3, 1, value, 0)
    return jpeg_segment(0xE1, b"Exif\0\0" + tiff + struct.pack(">I", 0))


def jpeg_progressive_arithmetic(width, height, extra=b""):
    """SOF10 (progressive, arithmetic-coded): a decoder that buffers the whole picture's
    coefficients, as progressive decoding must, needs gigabytes before the first scan."""
    quant = jpeg_segment(0xDB, b"\0" + bytes([1] * 64))
    frame = jpeg_segment(0xCA, struct.pack(">BHHB", 8, height, width, 3) +
                         bytes((1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0)))
    scan = jpeg_segment(0xDA, bytes((3, 1, 0, 2, 0, 3, 0)) + bytes((0, 0, 0)))
    return b"\xff\xd8" + extra + quant + frame + scan + bytes(160) + b"\xff\xd9"


def jpeg_repeated_scans(side, scans):
    """A grey progressive JPEG whose AC scan repeats: each repeat is 12 bytes, and a decoder
    without a cap on scans goes over the whole picture once for each."""
    quant = jpeg_segment(0xDB, b"\0" + bytes([1] * 64))
    frame = jpeg_segment(0xC2, struct.pack(">BHHB", 8, side, side, 1) + bytes((1, 0x11, 0)))
    # One symbol each, one bit long: DC difference 0, and AC "end of band" runs of 2**14 blocks.
    tables = (jpeg_segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00") +
              jpeg_segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\xe0"))
    blocks = (side // 8) ** 2
    dc = jpeg_segment(0xDA, bytes((1, 1, 0, 0, 0, 0))) + bytes(blocks // 8)
    ac = jpeg_segment(0xDA, bytes((1, 1, 0, 1, 63, 0))) + b"\0\0"
    return b"\xff\xd8" + quant + frame + tables + dc + ac * scans + b"\xff\xd9"


def refused_huge_files():
    """Declared pictures that the converter refuses before it allocates their memory."""
    return {
        "bomb-progressive-arithmetic-65500x22900.jpg":
            jpeg_progressive_arithmetic(BIG_WIDTH, BIG_HEIGHT),
        "bomb-progressive-arithmetic-orientation-6.jpg":
            jpeg_progressive_arithmetic(BIG_WIDTH, BIG_HEIGHT, exif_orientation(6)),
        "bomb-1000-repeated-scans.jpg": jpeg_repeated_scans(1024, 1000),
        # A lossless WebP decoder holds the whole picture at 4 bytes a pixel.
        "bomb-lossless-16383x16383.webp":
            webp([riff_chunk(b"VP8L", vp8l_flat(16383, 16383, (255, 0, 128, 255)))]),
        # Turned a quarter round, the picture is held whole: 6 GB from 15 KB.
        "bomb-turned-1432-strips-65500x22900.tif":
            tiff_rgb_deflate(BIG_WIDTH, BIG_HEIGHT, 16, (BIG_HEIGHT + 15) // 16,
                             deflate_zeros(BIG_WIDTH * 16 * 3), lambda i, block: block, 6),
    }


def huge_files():
    rgb_strip = deflate_zeros(BIG_WIDTH * 16 * 3)
    return {
        "rle-end-at-once-65500x22900.bmp":
            bmp_rle8(BIG_WIDTH, BIG_HEIGHT, [(30, 120, 200)], b"\0\1"),
        "rle-1mb-65500x22900.bmp":
            bmp_rle8(BIG_WIDTH, BIG_HEIGHT, [(0, 0, 0), (30, 120, 200)],
                     rle_rows(2000, BIG_WIDTH)),
        "one-pixel-screen-65500x22900.gif": gif_one_pixel(BIG_WIDTH, BIG_HEIGHT, 0, 0),
        "frame-outside-screen-65500x22900.gif": gif_one_pixel(1, 1, BIG_WIDTH - 1, BIG_HEIGHT - 1),
        "animated-canvas-16383x16383.webp": webp_animated_one_pixel(16383, 16383),
        "lossless-4000x4000.webp":
            webp([riff_chunk(b"VP8L", vp8l_flat(4000, 4000, (255, 0, 128, 255)))]),
        "1432-strips-one-block-65500x22900.tif":
            tiff_rgb_deflate(BIG_WIDTH, BIG_HEIGHT, 16, (BIG_HEIGHT + 15) // 16, rgb_strip,
                             lambda i, block: block),
        "one-strip-65500x22900.tif":
            tiff_rgb_deflate(BIG_WIDTH, BIG_HEIGHT, BIG_HEIGHT, 1,
                             deflate_zeros(BIG_WIDTH * BIG_HEIGHT * 3), lambda i, block: block),
    }


def write_all():
    bad = bad_files()
    bad.update(refused_huge_files())
    for folder, files in (("bad", bad), ("unusual", unusual_files()), ("huge", huge_files())):
        os.makedirs(os.path.join(HERE, folder), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(HERE, folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    write_all()
