#pragma once

// Camera orientation, as EXIF and TIFF record it: 1 upright, 2 mirrored left to right, 3 turned
// half round, 4 mirrored top to bottom, 5 mirrored along the main diagonal, 6 stored turned a
// quarter anticlockwise (shown turned a quarter clockwise), 7 mirrored along the other diagonal,
// 8 stored turned a quarter clockwise.

#include <cstdint>
#include <span>

namespace kestrova {

// The orientation in an APP1 segment's payload ("Exif\0\0" and a TIFF structure); 1 when the
// payload is not EXIF, has no orientation or holds a value outside 1-8. Reads nothing outside
// the payload, whatever its offsets say.
int ExifOrientation(std::span<const unsigned char> app1_payload);

// Orientations 5-8 swap the picture's width and height.
inline bool SwapsSides(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

// The stored pixel shown at (x, y) of the upright picture, for a stored picture of
// stored_width x stored_height pixels.
struct PixelPosition {
  std::uint32_t x;
  std::uint32_t y;
};
PixelPosition StoredPixelFor(int orientation, std::uint32_t stored_width,
                             std::uint32_t stored_height, std::uint32_t x, std::uint32_t y);

}  // namespace kestrova
