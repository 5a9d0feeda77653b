/*
 * Decodes a BMP held in memory into an RGBA picture. ReadHeader checks the header size, reads
 * dimensions, depth, compression and bit-field masks, and finds where the palette starts.
 * DecodeBmp then checks that depth and compression form a supported pair, reads the palette and
 * any embedded colour profile, allocates the picture and fills it either from RLE runs or from
 * plain rows, mapping bottom-up rows to upright order. File reads are checked with Fits first, and
 * a failure comes back as a message in DecodedPicture.
 */
#include "picture_inputs.h"

#include <bit>
#include <cstring>

namespace kestrova {
namespace {

// Little-endian fields read only after their bounds were checked.
std::uint32_t U16(const unsigned char* at) {
  // Each byte is promoted to int before shifting; U32 joins two 16-bit halves, so bytes 01 02 03
  // 04 read as 0x04030201.
  return at[0] | (at[1] << 8);
}
std::uint32_t U32(const unsigned char* at) {
  return U16(at) | (U16(at + 2) << 16);
}

// Written so it cannot overflow: size is compared with the room left after offset instead of
// adding the two.
bool Fits(std::span<const unsigned char> bytes, std::uint64_t offset, std::uint64_t size) {
  return offset <= bytes.size() && size <= bytes.size() - offset;
}

enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitfields = 3,
  kAlphaBitfields = 6,
};

constexpr std::uint32_t kEmbeddedProfile = 0x4d424544;  // "MBED"

// One channel of a bit-field pixel, scaled to 8 bits; a channel without a mask reads as `none`.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;

  // shift is the mask's lowest set bit and max its largest value: the mask 0x03e0 gives shift 5
  // and max 31.
  explicit Channel(std::uint32_t channel_mask) : mask(channel_mask) {
    if (mask != 0) {
      shift = std::countr_zero(mask);
      max = (std::uint64_t{1} << std::popcount(mask)) - 1;
    }
  }
  unsigned char From(std::uint32_t pixel, unsigned char none) const {
    if (mask == 0) {
      return none;
    }
    // The cap at max matters when the mask's bits are not contiguous. Rounds to nearest: 16 of max
    // 31 gives (16 × 255 + 15) / 31 = 132.
    const std::uint64_t value = std::min<std::uint64_t>((pixel & mask) >> shift, max);
    return static_cast<unsigned char>((value * 255 + max / 2) / max);
  }
};

struct BmpHeader {
  std::uint32_t header_size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows top to bottom
  std::uint32_t bits = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  std::uint32_t masks[4] = {};
  bool has_alpha_mask = false;
  std::uint64_t palette_offset = 0;
  // Four bytes per palette entry (blue, green, red, one more); the 12-byte header uses 3.
  int palette_entry_size = 4;
};

struct Rgba {
  unsigned char r = 0, g = 0, b = 0, a = 255;
};

// Fills header and returns an error message, empty on success; the first 18 bytes cover the
// 14-byte file header and the info header's size field.
std::string ReadHeader(std::span<const unsigned char> bmp, BmpHeader& header) {
  if (!Fits(bmp, 0, 18)) {
    return "file is cut short in its header";
  }
  header.header_size = U32(bmp.data() + 14);
  const std::uint32_t size = header.header_size;
  // Only these fixed info-header sizes are accepted; any other is refused before its fields are
  // read.
  if (size != 12 && size != 40 && size != 52 && size != 56 && size != 64 && size != 108 &&
      size != 124) {
    return "BMP header of " + std::to_string(size) + " bytes is not one we know";
  }
  if (!Fits(bmp, 14, size)) {
    return "file is cut short in its header";
  }
  const unsigned char* info = bmp.data() + 14;
  // The 12-byte header stores width and height as unsigned 16-bit values, so its rows are always
  // bottom-up; the others hold signed 32-bit ones.
  if (size == 12) {
    header.width = U16(info + 4);
    header.height = U16(info + 6);
    header.bits = U16(info + 10);
    header.palette_entry_size = 3;
  } else {
    header.width = static_cast<std::int32_t>(U32(info + 4));
    header.height = static_cast<std::int32_t>(U32(info + 8));
    header.bits = U16(info + 14);
    header.compression = U32(info + 16);
    header.colours_used = U32(info + 32);
    // The larger OS/2 header gives 3 and 4 other meanings (Huffman, RLE24).
    if (size == 64 && (header.compression == 3 || header.compression == 4)) {
      return "compressed OS/2 bitmaps are not supported";
    }
  }
  // The palette, or for small headers the masks, follow straight after the info header.
  header.palette_offset = 14 + std::uint64_t{size};
  if (header.compression == kBitfields || header.compression == kAlphaBitfields) {
    const int count = header.compression == kAlphaBitfields ? 4 : 3;
    if (size >= 52) {
      // The masks are part of the larger headers, the alpha mask from 56 bytes on.
      const int in_header = size >= 56 ? 4 : 3;
      for (int i = 0; i < in_header; ++i) {
        header.masks[i] = U32(info + 40 + i * 4);
      }
      header.has_alpha_mask = size >= 56;
    } else {
      // Headers under 52 bytes keep the masks where the palette would start, so the palette offset
      // moves past them.
      if (!Fits(bmp, header.palette_offset, count * 4u)) {
        return "file is cut short in its header";
      }
      for (int i = 0; i < count; ++i) {
        header.masks[i] = U32(bmp.data() + header.palette_offset + i * 4);
      }
      header.has_alpha_mask = count == 4;
      header.palette_offset += count * 4u;
    }
  }
  // Refused outright, so the row count later taken by negating a top-down height stays below 2^31.
  if (header.height == INT32_MIN) {
    return "BMP height is out of range";
  }
  // A negative width turns into a very large number here; DecodeBmp still refuses a width of zero
  // or below after this returns.
  return CheckPictureSize(
      static_cast<std::uint64_t>(header.width),
      static_cast<std::uint64_t>(header.height < 0 ? -header.height : header.height));
}

}  // namespace

DecodedPicture DecodeBmp(std::span<const unsigned char> bmp) {
  DecodedPicture decoded;
  BmpHeader header;
  if (std::string failure = ReadHeader(bmp, header); !failure.empty()) {
    decoded.failure = std::move(failure);
    return decoded;
  }
  if (header.width <= 0) {
    decoded.failure = "picture has no pixels";
    return decoded;
  }
  const auto width = static_cast<std::uint32_t>(header.width);
  const bool top_down = header.height < 0;
  const auto height = static_cast<std::uint32_t>(top_down ? -header.height : header.height);
  const std::uint32_t bits = header.bits;
  const std::uint32_t compression = header.compression;

  const bool paletted = bits == 1 || bits == 4 || bits == 8;
  // RLE8 needs 8 bits, RLE4 needs 4, bit fields need 16 or 32, and uncompressed takes 1, 4, 8, 16,
  // 24 or 32.
  const bool valid =
      (compression == kRgb && (paletted || bits == 16 || bits == 24 || bits == 32)) ||
      (compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4) ||
      ((compression == kBitfields || compression == kAlphaBitfields) && (bits == 16 || bits == 32));
  if (!valid) {
    decoded.failure = "BMP of " + std::to_string(bits) + " bits a pixel with compression " +
                      std::to_string(compression) + " is not supported";
    return decoded;
  }

  // The palette: as many entries as the file says it uses, never more than the depth allows.
  Rgba palette[256];
  if (paletted) {
    // Worked: 4 bits allow 16 entries; colours_used of 0 or of 20 gives 16, and of 6 gives 6.
    const std::uint32_t most = 1u << bits;
    const std::uint32_t count =
        header.colours_used == 0 || header.colours_used > most ? most : header.colours_used;
    // Old files often omit unused entries at the end; what is missing stays black.
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t at = header.palette_offset + std::uint64_t{i} * header.palette_entry_size;
      if (!Fits(bmp, at, 3)) {
        decoded.failure = "file is cut short in its palette";
        return decoded;
      }
      // Entries are stored blue, green, red; the fourth byte of a 4-byte entry is not read.
      palette[i] = {bmp[at + 2], bmp[at + 1], bmp[at], 255};
    }
  }

  // Only the 124-byte header can name an embedded profile; its offset counts from the info
  // header's start, so 14 is added.
  if (header.header_size == 124 && U32(bmp.data() + 14 + 56) == kEmbeddedProfile) {
    const std::uint64_t at = 14 + std::uint64_t{U32(bmp.data() + 14 + 112)};
    const std::uint32_t size = U32(bmp.data() + 14 + 116);
    if (!Fits(bmp, at, size)) {
      decoded.failure = "file is cut short in its colour profile";
      return decoded;
    }
    decoded.icc_profile.assign(bmp.begin() + static_cast<std::ptrdiff_t>(at),
                               bmp.begin() + static_cast<std::ptrdiff_t>(at + size));
  }

  if (!AllocatePicture(decoded.picture, width, height, 4)) {
    decoded.failure = "out of memory";
    return decoded;
  }
  const std::uint64_t pixel_offset = U32(bmp.data() + 10);
  unsigned char* pixels = decoded.picture.pixels.get();
  // Rows are stored bottom-up unless the height was negative: in a 10-row bottom-up file, stored
  // row 0 lands in picture row 9.
  auto pixel_at = [&](std::uint32_t x, std::uint32_t stored_y) {
    const std::uint32_t y = top_down ? stored_y : height - 1 - stored_y;
    return pixels + (std::size_t{y} * width + x) * 4;
  };
  auto put = [&](std::uint32_t x, std::uint32_t stored_y, Rgba colour) {
    unsigned char* out = pixel_at(x, stored_y);
    out[0] = colour.r;
    out[1] = colour.g;
    out[2] = colour.b;
    out[3] = colour.a;
  };

  if (compression == kRle8 || compression == kRle4) {
    // Pixels that the runs skip over show the background: white, as transparency would. Runs
    // past the picture's edge are dropped; only the end marker ends it, so a file cut short
    // anywhere is refused.
    std::memset(pixels, 255, std::size_t{width} * height * 4);
    std::uint64_t at = pixel_offset;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    // Advances x even outside the picture, so runs past the edge are counted but dropped; index &
    // 0xff keeps the lookup inside the 256-entry palette.
    auto put_index = [&](std::uint32_t index) {
      if (x < width && y < height) {
        put(x, y, palette[index & 0xff]);
      }
      ++x;
    };
    bool ended = false;
    while (!ended) {
      if (!Fits(bmp, at, 2)) {
        decoded.failure = "file is cut short in its pixels";
        return decoded;
      }
      const std::uint32_t count = bmp[at];
      const std::uint32_t value = bmp[at + 1];
      at += 2;
      if (count > 0) {
        for (std::uint32_t i = 0; i < count; ++i) {
          // In RLE4 one byte holds two indices, high nibble first, alternated across the run:
          // count 5 with value 0x12 gives 1, 2, 1, 2, 1.
          put_index(compression == kRle8 ? value : (i % 2 == 0 ? value >> 4 : value & 0x0f));
        }
      } else if (value == 0) {  // end of line
        x = 0;
        ++y;
      } else if (value == 1) {  // end of picture
        ended = true;
      } else if (value == 2) {  // move right and up (down in the upright picture)
        if (!Fits(bmp, at, 2)) {
          decoded.failure = "file is cut short in its pixels";
          return decoded;
        }
        // Delta offsets are added unchecked; pixels that land outside the picture are dropped by
        // put_index.
        x += bmp[at];
        y += bmp[at + 1];
        at += 2;
      } else {  // `value` pixels stored as they are, padded to whole 16-bit words
        const std::uint32_t bytes = compression == kRle8 ? value : (value + 1) / 2;
        if (!Fits(bmp, at, bytes)) {
          decoded.failure = "file is cut short in its pixels";
          return decoded;
        }
        for (std::uint32_t i = 0; i < value; ++i) {
          const unsigned char byte = bmp[at + (compression == kRle8 ? i : i / 2)];
          put_index(compression == kRle8 ? byte : (i % 2 == 0 ? byte >> 4 : byte & 0x0f));
        }
        // Rounds the literal bytes up to an even count: 5 bytes move at by 6.
        at += (bytes + 1) & ~1u;
      }
    }
  } else {
    // Rows are padded to 4 bytes: 3 pixels at 24 bits take 72 bits, rounded up to 96, a stride of
    // 12 bytes.
    const std::uint64_t stride = (std::uint64_t{width} * bits + 31) / 32 * 4;
    if (!Fits(bmp, pixel_offset, stride * height)) {
      decoded.failure = "file is cut short in its pixels";
      return decoded;
    }
    const bool masked = compression == kBitfields || compression == kAlphaBitfields;
    // With no alpha mask, alpha.From returns 255, so uncompressed 16- and 32-bit pixels read as
    // opaque.
    std::uint32_t masks[4] = {0x7c00, 0x03e0, 0x001f, 0};  // 16 bits: 5-5-5
    if (bits == 32) {
      masks[0] = 0xff0000;
      masks[1] = 0x00ff00;
      masks[2] = 0x0000ff;
    }
    if (masked) {
      // Bit-field files replace the defaults with the header's masks; the alpha mask is kept only
      // when the header carries one.
      std::memcpy(masks, header.masks, sizeof masks);
      if (!header.has_alpha_mask) {
        masks[3] = 0;
      }
    }
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < height; ++y) {
      const unsigned char* row = bmp.data() + pixel_offset + stride * y;
      for (std::uint32_t x = 0; x < width; ++x) {
        Rgba colour;
        if (paletted) {
          const std::uint32_t bit = x * bits;
          // Indices are packed from the high bit down: at 4 bits, pixel 1 is the low nibble of
          // byte 0, shifted by 8 − 4 − 4 = 0.
          const std::uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
          colour = palette[index];
        } else if (bits == 24) {
          const unsigned char* p = row + std::size_t{x} * 3;
          colour = {p[2], p[1], p[0], 255};
        } else {
          const std::uint32_t pixel =
              bits == 16 ? U16(row + std::size_t{x} * 2) : U32(row + std::size_t{x} * 4);
          colour = {red.From(pixel, 0), green.From(pixel, 0), blue.From(pixel, 0),
                    alpha.From(pixel, 255)};
          // Paletted and 24-bit pixels never set this, but the fix-up below runs only with an
          // alpha mask, which those files never have.
          any_alpha = any_alpha || colour.a != 0;
        }
        put(x, y, colour);
      }
    }
    // Many writers fill an alpha field they never meant with zeros; a picture that would be
    // wholly transparent is taken as opaque, as browsers do.
    if (alpha.mask != 0 && !any_alpha) {
      for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        pixels[i * 4 + 3] = 255;
      }
    }
  }
  // Runs on the RLE and the plain path alike, after any alpha fix-up.
  CompactRgbaOverWhite(decoded.picture);
  return decoded;
}

}  // namespace kestrova
