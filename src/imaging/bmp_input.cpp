#include "picture_inputs.h"

#include <bit>
#include <cstring>
#include <limits>

namespace kestrova {
namespace {

// Little-endian fields read only after their bounds were checked.
std::uint32_t U16(const unsigned char* at) {
  return at[0] | (at[1] << 8);
}
std::uint32_t U32(const unsigned char* at) {
  return U16(at) | (U16(at + 2) << 16);
}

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
  int palette_entry_size = 4;
};

struct Rgba {
  unsigned char r = 0, g = 0, b = 0, a = 255;
};

Failure ReadHeader(std::span<const unsigned char> bmp, BmpHeader& header) {
  if (!Fits(bmp, 0, 18)) {
    return Fail(FailureKind::kCutShort);
  }
  header.header_size = U32(bmp.data() + 14);
  const std::uint32_t size = header.header_size;
  if (size != 12 && size != 40 && size != 52 && size != 56 && size != 64 && size != 108 &&
      size != 124) {
    return FailUnsupported("a BMP with a header of " + std::to_string(size) + " bytes");
  }
  if (!Fits(bmp, 14, size)) {
    return Fail(FailureKind::kCutShort);
  }
  const unsigned char* info = bmp.data() + 14;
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
      return FailUnsupported("a compressed OS/2 bitmap");
    }
  }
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
      if (!Fits(bmp, header.palette_offset, count * 4u)) {
        return Fail(FailureKind::kCutShort);
      }
      for (int i = 0; i < count; ++i) {
        header.masks[i] = U32(bmp.data() + header.palette_offset + i * 4);
      }
      header.has_alpha_mask = count == 4;
      header.palette_offset += count * 4u;
    }
  }
  if (header.height == INT32_MIN) {
    return Fail(FailureKind::kDamaged);
  }
  return CheckPictureSize(
      static_cast<std::uint64_t>(header.width),
      static_cast<std::uint64_t>(header.height < 0 ? -header.height : header.height));
}

// Where a stored row of a run-length picture begins: the first code that draws in it and the
// column it starts at. Rows the codes never reach are blank.
struct RunRowStart {
  static constexpr std::uint64_t kBlank = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t at = kBlank;
  std::uint64_t x = 0;
};

// Reads a BMP row by row from the file's bytes, which the converter maps rather than reads:
// uncompressed rows are found by their offset whichever way up they are stored, and run-length
// rows through an index of where each one starts, made by a first pass over the codes.
class BmpRows : public RowReader {
 public:
  explicit BmpRows(std::span<const unsigned char> bmp) : bmp_(bmp) {}

  Failure Open() {
    if (Failure failure = ReadHeader(bmp_, info_)) {
      return failure;
    }
    if (info_.width <= 0) {
      return Fail(FailureKind::kNoPixels);
    }
    header_.width = static_cast<std::uint32_t>(info_.width);
    top_down_ = info_.height < 0;
    header_.height = static_cast<std::uint32_t>(top_down_ ? -info_.height : info_.height);
    bits_ = info_.bits;
    compression_ = info_.compression;
    paletted_ = bits_ == 1 || bits_ == 4 || bits_ == 8;
    const bool valid =
        (compression_ == kRgb && (paletted_ || bits_ == 16 || bits_ == 24 || bits_ == 32)) ||
        (compression_ == kRle8 && bits_ == 8) || (compression_ == kRle4 && bits_ == 4) ||
        ((compression_ == kBitfields || compression_ == kAlphaBitfields) &&
         (bits_ == 16 || bits_ == 32));
    if (!valid) {
      return FailUnsupported("a BMP of " + std::to_string(bits_) +
                             " bits a pixel stored in a way numbered " +
                             std::to_string(compression_));
    }
    if (Failure failure = ReadPalette()) {
      return failure;
    }
    if (Failure failure = ReadProfile()) {
      return failure;
    }
    pixel_offset_ = U32(bmp_.data() + 10);
    return run_length() ? IndexRuns() : CheckUncompressed();
  }

  bool ReadRow(unsigned char* rgba) override {
    const std::uint32_t stored_y = top_down_ ? next_row_ : header_.height - 1 - next_row_;
    ++next_row_;
    if (run_length()) {
      ReadRunRow(stored_y, rgba);
    } else {
      ReadUncompressedRow(bmp_.data() + pixel_offset_ + stride_ * stored_y, rgba);
    }
    return true;
  }

 private:
  bool run_length() const { return compression_ == kRle8 || compression_ == kRle4; }

  // As many palette entries as the file says it uses, never more than the depth allows.
  Failure ReadPalette() {
    if (!paletted_) {
      return {};
    }
    const std::uint32_t most = 1u << bits_;
    const std::uint32_t count =
        info_.colours_used == 0 || info_.colours_used > most ? most : info_.colours_used;
    // Old files often omit unused entries at the end; what is missing stays black.
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t at = info_.palette_offset + std::uint64_t{i} * info_.palette_entry_size;
      if (!Fits(bmp_, at, 3)) {
        return Fail(FailureKind::kCutShort);
      }
      palette_[i] = {bmp_[at + 2], bmp_[at + 1], bmp_[at], 255};
    }
    return {};
  }

  Failure ReadProfile() {
    if (info_.header_size != 124 || U32(bmp_.data() + 14 + 56) != kEmbeddedProfile) {
      return {};
    }
    const std::uint64_t at = 14 + std::uint64_t{U32(bmp_.data() + 14 + 112)};
    const std::uint32_t size = U32(bmp_.data() + 14 + 116);
    if (!Fits(bmp_, at, size)) {
      return Fail(FailureKind::kCutShort);
    }
    header_.icc_profile.assign(bmp_.begin() + static_cast<std::ptrdiff_t>(at),
                               bmp_.begin() + static_cast<std::ptrdiff_t>(at + size));
    return {};
  }

  Failure CheckUncompressed() {
    stride_ = (std::uint64_t{header_.width} * bits_ + 31) / 32 * 4;
    if (!Fits(bmp_, pixel_offset_, stride_ * header_.height)) {
      return Fail(FailureKind::kCutShort);
    }
    const bool masked = compression_ == kBitfields || compression_ == kAlphaBitfields;
    std::uint32_t masks[4] = {0x7c00, 0x03e0, 0x001f, 0};  // 16 bits: 5-5-5
    if (bits_ == 32) {
      masks[0] = 0xff0000;
      masks[1] = 0x00ff00;
      masks[2] = 0x0000ff;
    }
    if (masked) {
      std::memcpy(masks, info_.masks, sizeof masks);
      if (!info_.has_alpha_mask) {
        masks[3] = 0;
      }
    }
    for (int i = 0; i < 4; ++i) {
      channels_[i] = Channel(masks[i]);
    }
    // Many writers fill an alpha field they never meant with zeros; a picture that would be
    // wholly transparent is taken as opaque, as browsers do.
    if (channels_[3].mask != 0 && !AnyPixelShows()) {
      channels_[3] = Channel(0);
    }
    return {};
  }

  bool AnyPixelShows() const {
    const Channel& alpha = channels_[3];
    for (std::uint32_t y = 0; y < header_.height; ++y) {
      const unsigned char* row = bmp_.data() + pixel_offset_ + stride_ * y;
      for (std::uint32_t x = 0; x < header_.width; ++x) {
        const std::uint32_t pixel =
            bits_ == 16 ? U16(row + std::size_t{x} * 2) : U32(row + std::size_t{x} * 4);
        if (alpha.From(pixel, 255) != 0) {
          return true;
        }
      }
    }
    return false;
  }

  void ReadUncompressedRow(const unsigned char* row, unsigned char* rgba) const {
    for (std::uint32_t x = 0; x < header_.width; ++x, rgba += 4) {
      Rgba colour;
      if (paletted_) {
        const std::uint32_t bit = x * bits_;
        const std::uint32_t index = (row[bit / 8] >> (8 - bits_ - bit % 8)) & ((1u << bits_) - 1);
        colour = palette_[index];
      } else if (bits_ == 24) {
        const unsigned char* p = row + std::size_t{x} * 3;
        colour = {p[2], p[1], p[0], 255};
      } else {
        const std::uint32_t pixel =
            bits_ == 16 ? U16(row + std::size_t{x} * 2) : U32(row + std::size_t{x} * 4);
        colour = {channels_[0].From(pixel, 0), channels_[1].From(pixel, 0),
                  channels_[2].From(pixel, 0), channels_[3].From(pixel, 255)};
      }
      rgba[0] = colour.r;
      rgba[1] = colour.g;
      rgba[2] = colour.b;
      rgba[3] = colour.a;
    }
  }

  // One run-length code; ReadCode() is false when the file ends inside it.
  struct RunCode {
    enum Kind { kRun, kLiteral, kEndOfLine, kMove, kEnd } kind = kEnd;
    std::uint32_t count = 0;       // pixels drawn by a run or a literal
    std::uint32_t value = 0;       // a run's index byte
    std::uint32_t dx = 0, dy = 0;  // a move's steps
    std::uint64_t literal_at = 0;  // where a literal's indices begin
    std::uint64_t next = 0;        // where the next code begins
  };

  bool ReadCode(std::uint64_t at, RunCode& code) const {
    if (!Fits(bmp_, at, 2)) {
      return false;
    }
    const std::uint32_t count = bmp_[at];
    const std::uint32_t value = bmp_[at + 1];
    code.next = at + 2;
    if (count > 0) {
      code.kind = RunCode::kRun;
      code.count = count;
      code.value = value;
    } else if (value == 0) {
      code.kind = RunCode::kEndOfLine;
    } else if (value == 1) {
      code.kind = RunCode::kEnd;
    } else if (value == 2) {  // move right and up (down in the upright picture)
      if (!Fits(bmp_, at + 2, 2)) {
        return false;
      }
      code.kind = RunCode::kMove;
      code.dx = bmp_[at + 2];
      code.dy = bmp_[at + 3];
      code.next = at + 4;
    } else {  // `value` pixels stored as they are, padded to whole 16-bit words
      const std::uint32_t bytes = compression_ == kRle8 ? value : (value + 1) / 2;
      if (!Fits(bmp_, at + 2, bytes)) {
        return false;
      }
      code.kind = RunCode::kLiteral;
      code.count = value;
      code.literal_at = at + 2;
      code.next = at + 2 + ((bytes + 1) & ~1u);
    }
    return true;
  }

  // The first pass: where every row starts. Only the end marker ends the picture, so a file cut
  // short anywhere is refused before a row is read.
  Failure IndexRuns() {
    try {
      row_starts_.assign(header_.height, RunRowStart{});
    } catch (const std::bad_alloc&) {
      return Fail(FailureKind::kOutOfMemory);
    }
    std::uint64_t at = pixel_offset_;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    row_starts_[0] = {at, 0};
    for (;;) {
      RunCode code;
      if (!ReadCode(at, code)) {
        return Fail(FailureKind::kCutShort);
      }
      switch (code.kind) {
        case RunCode::kRun:
        case RunCode::kLiteral:
          x += code.count;
          break;
        case RunCode::kEndOfLine:
          x = 0;
          ++y;
          break;
        case RunCode::kMove:
          x += code.dx;
          y += code.dy;
          break;
        case RunCode::kEnd:
          return {};
      }
      at = code.next;
      const bool new_row =
          code.kind == RunCode::kEndOfLine || (code.kind == RunCode::kMove && code.dy > 0);
      if (new_row && y < header_.height) {
        row_starts_[y] = {at, x};
      }
    }
  }

  // Pixels the codes skip over show the background: white, as transparency would. Pixels past
  // the picture's right edge are dropped.
  void ReadRunRow(std::uint32_t stored_y, unsigned char* rgba) const {
    std::memset(rgba, 255, std::size_t{header_.width} * 4);
    const RunRowStart& start = row_starts_[stored_y];
    if (start.at == RunRowStart::kBlank) {
      return;
    }
    std::uint64_t x = start.x;
    auto put = [&](std::uint32_t index) {
      if (x < header_.width) {
        const Rgba& colour = palette_[index & 0xff];
        unsigned char* out = rgba + x * 4;
        out[0] = colour.r;
        out[1] = colour.g;
        out[2] = colour.b;
        out[3] = colour.a;
      }
      ++x;
    };
    const bool eight = compression_ == kRle8;
    for (std::uint64_t at = start.at;;) {
      RunCode code;
      // The first pass checked every code up to the end marker.
      if (!ReadCode(at, code) || code.kind == RunCode::kEndOfLine || code.kind == RunCode::kEnd ||
          (code.kind == RunCode::kMove && code.dy > 0)) {
        return;
      }
      if (code.kind == RunCode::kMove) {
        x += code.dx;
      } else if (code.kind == RunCode::kRun) {
        for (std::uint32_t i = 0; i < code.count && x < header_.width; ++i) {
          put(eight ? code.value : (i % 2 == 0 ? code.value >> 4 : code.value & 0x0f));
        }
      } else {
        for (std::uint32_t i = 0; i < code.count; ++i) {
          const unsigned char byte = bmp_[code.literal_at + (eight ? i : i / 2)];
          put(eight ? byte : (i % 2 == 0 ? byte >> 4 : byte & 0x0f));
        }
      }
      at = code.next;
    }
  }

  std::span<const unsigned char> bmp_;
  BmpHeader info_;
  bool top_down_ = false;
  std::uint32_t bits_ = 0;
  std::uint32_t compression_ = kRgb;
  bool paletted_ = false;
  std::uint64_t pixel_offset_ = 0;
  std::uint64_t stride_ = 0;
  Rgba palette_[256];
  Channel channels_[4] = {Channel(0), Channel(0), Channel(0), Channel(0)};
  std::vector<RunRowStart> row_starts_;
  std::uint32_t next_row_ = 0;
};

}  // namespace

OpenedPicture OpenBmp(std::span<const unsigned char> bmp) {
  return OpenReader<BmpRows>(bmp);
}

}  // namespace kestrova
