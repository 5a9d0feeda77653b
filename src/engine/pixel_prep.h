#pragma once

#include "piece_pixels.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova {

// What pieces and tiles do to rows before they are encoded: bring them to 8 bits, halve them for
// the next level of a pyramid, pad them with the background to a tile's size.

// One row of the picture in `channels` 8-bit samples a pixel (grey, grey and alpha, RGB, RGBA).
void ToEightBitRow(const std::uint8_t* row, std::uint8_t* out, const PictureInfo& info,
                   int channels);

// Makes one row of the level below from rows `a` and `b` (null when `a` is a lone last row) of
// `width` 8-bit pixels.
using HalveFunction = void (*)(const std::uint8_t* a, const std::uint8_t* b, int width,
                               std::uint8_t* out);
// Each pixel the mean of up to 2 x 2, its colour weighted by alpha (the last of 2 or 4 channels)
// so that transparent pixels lend it nothing; a lone last column averages what it has.
HalveFunction HalverFor(int channels);

// `width` copies of the pixel's bytes.
std::vector<std::uint8_t> RepeatedPixel(const std::vector<std::uint8_t>& pixel, int width);

// Copies `count` rows of `source_width` pixels of `pixel_bytes`, `stride` bytes apart, into rows
// of `width` pixels at `out`, each filled out from `background` (a row of at least that width).
void PadRight(const std::uint8_t* source, std::size_t stride, int source_width, int count,
              int width, std::size_t pixel_bytes, const std::uint8_t* background,
              std::uint8_t* out);

// The source rows at the top left of `width` x `height` pixels, the rest the background pixel;
// the pixels are kept in `storage`.
PixelRows PadTo(const PixelRows& source, int width, int height, std::size_t pixel_bytes,
                const std::vector<std::uint8_t>& background, std::vector<std::uint8_t>& storage);

}  // namespace kestrova
