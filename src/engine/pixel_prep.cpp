/*
 * Converts picture rows to 8-bit samples, halves pairs of rows for the next pyramid level, and
 * pads rows with a background pixel out to a tile's size. HalverFor returns a HalveRows instance
 * chosen by channel count, alpha-weighted for 2 or 4 channels. PadTo repeats the background pixel
 * into one row, fills the source rows out with PadRight, then copies that row into every row below
 * the source.
 */
#include "pixel_prep.h"

#include <cstring>

namespace kestrova {

namespace {

// Each output pixel gathers 1 to 4 inputs: `a`'s even column, its right neighbour when inside
// `width`, and the same two from `b` when it is given. For width 5 the output is 3 pixels, and x =
// 2 takes only column 4.
template <int kChannels, bool kAlpha>
void HalveRows(const std::uint8_t* a, const std::uint8_t* b, int width, std::uint8_t* out) {
  const int out_width = (width + 1) / 2;
  for (int x = 0; x < out_width; ++x) {
    const std::uint8_t* pixels[4];
    int count = 0;
    pixels[count++] = a + 2 * x * kChannels;
    const bool pair = 2 * x + 1 < width;
    if (pair) {
      pixels[count++] = a + (2 * x + 1) * kChannels;
    }
    if (b != nullptr) {
      pixels[count++] = b + 2 * x * kChannels;
      if (pair) {
        pixels[count++] = b + (2 * x + 1) * kChannels;
      }
    }
    std::uint8_t* target = out + x * kChannels;
    if constexpr (!kAlpha) {
      for (int c = 0; c < kChannels; ++c) {
        unsigned sum = 0;
        for (int i = 0; i < count; ++i) {
          sum += pixels[i][c];
        }
        // Rounded mean: three samples 10, 11, 11 give (32 + 1) / 3 = 11.
        target[c] = static_cast<std::uint8_t>((sum + count / 2) / count);
      }
    } else {
      constexpr int kAlphaAt = kChannels - 1;
      unsigned alpha = 0;
      for (int i = 0; i < count; ++i) {
        alpha += pixels[i][kAlphaAt];
      }
      // When every input is fully transparent, the output is all zeros, which also avoids dividing
      // by zero.
      if (alpha == 0) {
        std::memset(target, 0, kChannels);
        continue;
      }
      for (int c = 0; c < kAlphaAt; ++c) {
        unsigned sum = 0;
        for (int i = 0; i < count; ++i) {
          // Each colour is weighted by its pixel's alpha: (200, alpha 255) with (0, alpha 0) gives
          // (51000 + 127) / 255 = 200. At most 4 * 255 * 255 fits in unsigned.
          sum += pixels[i][c] * pixels[i][kAlphaAt];
        }
        target[c] = static_cast<std::uint8_t>((sum + alpha / 2) / alpha);
      }
      // Alpha itself is the plain rounded mean of the inputs.
      target[kAlphaAt] = static_cast<std::uint8_t>((alpha + count / 2) / count);
    }
  }
}

}  // namespace

void ToEightBitRow(const std::uint8_t* row, std::uint8_t* out, const PictureInfo& info,
                   int channels) {
  const std::size_t pixel_bytes = static_cast<std::size_t>(info.layout.BytesPerPixel());
  for (int x = 0; x < info.width; ++x) {
    const Rgba16 colour = PixelColour(row + x * pixel_bytes, info.layout, info.extras);
    std::uint8_t* pixel = out + static_cast<std::size_t>(x) * channels;
    // For 1 or 2 channels, the red sample of PixelColour is written as the grey value.
    pixel[0] = To8Bits(colour.r);
    if (channels >= 3) {
      pixel[1] = To8Bits(colour.g);
      pixel[2] = To8Bits(colour.b);
    }
    if (channels == 2 || channels == 4) {
      pixel[channels - 1] = To8Bits(colour.a);
    }
  }
}

HalveFunction HalverFor(int channels) {
  switch (channels) {
    case 1:
      return HalveRows<1, false>;
    case 2:
      return HalveRows<2, true>;
    case 3:
      return HalveRows<3, false>;
    // Any channel count other than 1, 2 or 3 is treated as 4 with alpha.
    default:
      return HalveRows<4, true>;
  }
}

std::vector<std::uint8_t> RepeatedPixel(const std::vector<std::uint8_t>& pixel, int width) {
  std::vector<std::uint8_t> row;
  row.reserve(pixel.size() * static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    row.insert(row.end(), pixel.begin(), pixel.end());
  }
  return row;
}

void PadRight(const std::uint8_t* source, std::size_t stride, int source_width, int count,
              int width, std::size_t pixel_bytes, const std::uint8_t* background,
              std::uint8_t* out) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * pixel_bytes;
  const std::size_t source_bytes = static_cast<std::size_t>(source_width) * pixel_bytes;
  for (int y = 0; y < count; ++y, out += row_bytes) {
    std::memcpy(out, source + static_cast<std::size_t>(y) * stride, source_bytes);
    // Fills the rest of each row from the start of `background`. This needs `width` to be at least
    // `source_width`.
    std::memcpy(out + source_bytes, background, row_bytes - source_bytes);
  }
}

PixelRows PadTo(const PixelRows& source, int width, int height, std::size_t pixel_bytes,
                const std::vector<std::uint8_t>& background, std::vector<std::uint8_t>& storage) {
  const std::vector<std::uint8_t> background_row = RepeatedPixel(background, width);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * pixel_bytes;
  storage.resize(row_bytes * static_cast<std::size_t>(height));
  PadRight(source.pixels, static_cast<std::size_t>(source.stride), source.width, source.height,
           width, pixel_bytes, background_row.data(), storage.data());
  for (int y = source.height; y < height; ++y) {
    std::memcpy(storage.data() + static_cast<std::size_t>(y) * row_bytes, background_row.data(),
                row_bytes);
  }
  // The returned rows point into `storage`, one tile row apart, and stay valid only while
  // `storage` is not resized or freed.
  return {storage.data(), width, height, static_cast<std::ptrdiff_t>(row_bytes)};
}

}  // namespace kestrova
