/*
 * Reads the orientation tag from an EXIF payload by walking the first TIFF directory in the byte
 * order its header names, with each read bounded by the payload, and maps upright pixel positions
 * back to stored ones for the eight orientations.
 */
#include "orientation.h"

#include <cstring>

namespace kestrova {
namespace {

class TiffBytes {
 public:
  TiffBytes(std::span<const unsigned char> bytes, bool big_endian)
      : bytes_(bytes), big_endian_(big_endian) {}

  bool Has(std::uint64_t offset, std::uint64_t size) const {
    // The subtraction comes after offset <= size is checked, so it cannot wrap, and a huge offset
    // from the file cannot overflow offset + size.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  std::uint32_t U16(std::size_t at) const {
    return big_endian_ ? (bytes_[at] << 8) | bytes_[at + 1] : bytes_[at] | (bytes_[at + 1] << 8);
  }
  std::uint32_t U32(std::size_t at) const {
    return big_endian_ ? (U16(at) << 16) | U16(at + 2) : U16(at) | (U16(at + 2) << 16);
  }

 private:
  std::span<const unsigned char> bytes_;
  bool big_endian_;
};

constexpr std::uint32_t kOrientationTag = 0x0112;
constexpr std::uint32_t kShortType = 3;

}  // namespace

int ExifOrientation(std::span<const unsigned char> app1_payload) {
  static constexpr unsigned char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  // Six header bytes plus the eight-byte TIFF header (byte order, 42, directory offset), so the
  // reads at 0 to 7 below need no check of their own.
  if (app1_payload.size() < sizeof kExifHeader + 8 ||
      std::memcmp(app1_payload.data(), kExifHeader, sizeof kExifHeader) != 0) {
    return 1;
  }
  // Offsets inside EXIF count from the start of its TIFF structure.
  const std::span<const unsigned char> tiff = app1_payload.subspan(sizeof kExifHeader);
  bool big_endian = false;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    big_endian = true;
  } else if (!(tiff[0] == 'I' && tiff[1] == 'I')) {
    return 1;
  }
  const TiffBytes bytes(tiff, big_endian);
  if (bytes.U16(2) != 42) {
    return 1;
  }
  const std::uint64_t directory = bytes.U32(4);
  if (!bytes.Has(directory, 2)) {
    return 1;
  }
  const std::uint32_t entries = bytes.U16(directory);
  for (std::uint32_t i = 0; i < entries; ++i) {
    // Entries are 12 bytes each, after a 2-byte count: with the directory at 8, entry 1 starts at
    // 22.
    const std::uint64_t entry = directory + 2 + std::uint64_t{i} * 12;
    if (!bytes.Has(entry, 12)) {
      return 1;
    }
    if (bytes.U16(entry) == kOrientationTag) {
      if (bytes.U16(entry + 2) != kShortType || bytes.U32(entry + 4) != 1) {
        return 1;
      }
      // A single short sits in the first two bytes of the value field.
      const std::uint32_t value = bytes.U16(entry + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

PixelPosition StoredPixelFor(int orientation, std::uint32_t stored_width,
                             std::uint32_t stored_height, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t w = stored_width - 1;
  const std::uint32_t h = stored_height - 1;
  switch (orientation) {
    case 2:
      return {w - x, y};
    case 3:
      return {w - x, h - y};
    case 4:
      return {x, h - y};
    case 5:
      return {y, x};
    case 6:
      // For a stored picture 4 wide and 3 high, upright (0,0) comes from stored (0,2): x and y
      // swap, and the stored rows count backwards.
      return {y, h - x};
    case 7:
      return {w - y, h - x};
    case 8:
      return {w - y, x};
    default:
      return {x, y};
  }
}

}  // namespace kestrova
