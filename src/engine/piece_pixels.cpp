#include "piece_pixels.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kestrova {

namespace {

std::uint16_t Sample(const std::uint8_t* pixel, int index, const PixelLayout& layout) {
  if (layout.bit_depth == 16) {
    return static_cast<std::uint16_t>((pixel[2 * index] << 8) | pixel[2 * index + 1]);
  }
  const unsigned value = pixel[index];
  const unsigned max = (1u << layout.bit_depth) - 1;
  return static_cast<std::uint16_t>(value * 0xffffu / max);
}

std::uint16_t StoredSample(const std::uint8_t* pixel, int index, const PixelLayout& layout) {
  return layout.bit_depth == 16
             ? static_cast<std::uint16_t>((pixel[2 * index] << 8) | pixel[2 * index + 1])
             : pixel[index];
}

std::uint16_t BigEndian16(const QByteArray& data, int index) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[2 * index]) << 8) |
                                    static_cast<std::uint8_t>(data[2 * index + 1]));
}

void PutSample(std::uint8_t* pixel, int index, const PixelLayout& layout, std::uint8_t value8) {
  if (layout.bit_depth == 16) {
    pixel[2 * index] = value8;
    pixel[2 * index + 1] = value8;
  } else {
    pixel[index] = static_cast<std::uint8_t>(value8 >> (8 - layout.bit_depth));
  }
}

std::uint8_t Luminance(Rgba8 colour) {
  return static_cast<std::uint8_t>((colour.r * 299 + colour.g * 587 + colour.b * 114 + 500) / 1000);
}

// The palette entry of exactly this colour and alpha; -1 when there is none.
int ExactPaletteEntry(const PngExtras& extras, Rgba8 colour) {
  const int entries = static_cast<int>(extras.palette.size() / 3);
  for (int i = 0; i < entries; ++i) {
    const std::uint8_t alpha = i < static_cast<int>(extras.transparency.size())
                                   ? static_cast<std::uint8_t>(extras.transparency[i])
                                   : 255;
    if (static_cast<std::uint8_t>(extras.palette[3 * i]) == colour.r &&
        static_cast<std::uint8_t>(extras.palette[3 * i + 1]) == colour.g &&
        static_cast<std::uint8_t>(extras.palette[3 * i + 2]) == colour.b && alpha == colour.a) {
      return i;
    }
  }
  return -1;
}

int NearestPaletteEntry(const PngExtras& extras, Rgba8 colour, bool transparent) {
  const int entries = static_cast<int>(extras.palette.size() / 3);
  if (!transparent && ExactPaletteEntry(extras, colour) >= 0) {
    return ExactPaletteEntry(extras, colour);
  }
  if (transparent) {
    for (int i = 0; i < std::min<int>(entries, static_cast<int>(extras.transparency.size())); ++i) {
      if (extras.transparency[i] == 0) {
        return i;
      }
    }
  }
  int best = 0;
  long best_distance = std::numeric_limits<long>::max();
  for (int i = 0; i < entries; ++i) {
    const long dr = static_cast<std::uint8_t>(extras.palette[3 * i]) - colour.r;
    const long dg = static_cast<std::uint8_t>(extras.palette[3 * i + 1]) - colour.g;
    const long db = static_cast<std::uint8_t>(extras.palette[3 * i + 2]) - colour.b;
    const long distance = dr * dr + dg * dg + db * db;
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

std::uint8_t OverMatte(std::uint16_t colour, std::uint16_t alpha, std::uint8_t matte) {
  const unsigned c = colour >> 8;
  const unsigned a = alpha >> 8;
  return static_cast<std::uint8_t>((c * a + matte * (255u - a) + 127u) / 255u);
}

}  // namespace

Rgba16 PixelColour(const std::uint8_t* pixel, const PixelLayout& layout, const PngExtras& extras) {
  Rgba16 colour;
  switch (layout.colour_type) {
    case PngColourType::kGrey:
      colour.r = colour.g = colour.b = Sample(pixel, 0, layout);
      if (extras.transparency.size() >= 2 &&
          StoredSample(pixel, 0, layout) == BigEndian16(extras.transparency, 0)) {
        colour.a = 0;
      }
      break;
    case PngColourType::kGreyAlpha:
      colour.r = colour.g = colour.b = Sample(pixel, 0, layout);
      colour.a = Sample(pixel, 1, layout);
      break;
    case PngColourType::kRgb:
      colour.r = Sample(pixel, 0, layout);
      colour.g = Sample(pixel, 1, layout);
      colour.b = Sample(pixel, 2, layout);
      if (extras.transparency.size() >= 6 &&
          StoredSample(pixel, 0, layout) == BigEndian16(extras.transparency, 0) &&
          StoredSample(pixel, 1, layout) == BigEndian16(extras.transparency, 1) &&
          StoredSample(pixel, 2, layout) == BigEndian16(extras.transparency, 2)) {
        colour.a = 0;
      }
      break;
    case PngColourType::kRgba:
      colour.r = Sample(pixel, 0, layout);
      colour.g = Sample(pixel, 1, layout);
      colour.b = Sample(pixel, 2, layout);
      colour.a = Sample(pixel, 3, layout);
      break;
    case PngColourType::kPalette: {
      const int index = pixel[0];
      if (3 * index + 2 < extras.palette.size()) {
        colour.r =
            static_cast<std::uint16_t>(static_cast<std::uint8_t>(extras.palette[3 * index]) * 257);
        colour.g = static_cast<std::uint16_t>(
            static_cast<std::uint8_t>(extras.palette[3 * index + 1]) * 257);
        colour.b = static_cast<std::uint16_t>(
            static_cast<std::uint8_t>(extras.palette[3 * index + 2]) * 257);
      }
      if (index < extras.transparency.size()) {
        colour.a =
            static_cast<std::uint16_t>(static_cast<std::uint8_t>(extras.transparency[index]) * 257);
      }
      break;
    }
  }
  return colour;
}

bool IsBlank(const PixelRows& rows, const PixelLayout& layout, const PngExtras& extras,
             int threshold) {
  BlankWatch watch(layout, extras, threshold);
  watch.Add(rows);
  return watch.blank();
}

void BlankWatch::Add(const PixelRows& rows) {
  const int pixel_bytes = layout_.BytesPerPixel();
  if (!started_ && rows.width > 0 && rows.height > 0) {
    first_ = PixelColour(rows.pixels, layout_, extras_);
    started_ = true;
  }
  for (int y = 0; y < rows.height && blank(); ++y) {
    const std::uint8_t* row = rows.pixels + y * rows.stride;
    for (int x = 0; x < rows.width; ++x) {
      const Rgba16 colour = PixelColour(row + x * pixel_bytes, layout_, extras_);
      all_transparent_ = all_transparent_ && colour.a == 0;
      all_close_ = all_close_ && std::abs(colour.r - first_.r) <= limit_ &&
                   std::abs(colour.g - first_.g) <= limit_ &&
                   std::abs(colour.b - first_.b) <= limit_ &&
                   std::abs(colour.a - first_.a) <= limit_;
      if (!blank()) {
        return;
      }
    }
  }
}

PngExtras WithBackgroundEntry(const PixelLayout& layout, PngExtras extras,
                              const std::optional<Rgba8>& asked) {
  if (layout.colour_type != PngColourType::kPalette || !asked) {
    return extras;
  }
  const Rgba8 colour = asked->a == 0 ? Rgba8{0, 0, 0, 0} : *asked;
  const int entries = static_cast<int>(extras.palette.size() / 3);
  const bool has_transparent_entry =
      colour.a == 0 &&
      std::any_of(extras.transparency.begin(),
                  extras.transparency.begin() + std::min<int>(entries, extras.transparency.size()),
                  [](char alpha) { return alpha == 0; });
  if (has_transparent_entry || ExactPaletteEntry(extras, colour) >= 0 ||
      entries >= std::min(256, 1 << layout.bit_depth)) {
    return extras;
  }
  extras.palette.append(static_cast<char>(colour.r));
  extras.palette.append(static_cast<char>(colour.g));
  extras.palette.append(static_cast<char>(colour.b));
  if (colour.a != 255) {
    // tRNS gives the alpha of the first entries; the ones between are opaque.
    while (extras.transparency.size() < entries) {
      extras.transparency.append(static_cast<char>(255));
    }
    extras.transparency.append(static_cast<char>(colour.a));
  }
  return extras;
}

namespace {

// True when an 8-bit sample survives a picture of `depth` bits a sample unchanged.
bool ShowsExactly(std::uint8_t value, int depth) {
  if (depth >= 8) {
    return true;
  }
  const int levels = (1 << depth) - 1;
  return value * levels % 255 == 0;
}

}  // namespace

std::string BackgroundProblem(const PixelLayout& layout, const PngExtras& extras,
                              const std::optional<Rgba8>& asked) {
  if (!asked || asked->a == 0) {
    return {};
  }
  const Rgba8 colour = *asked;
  const PngColourType type = layout.colour_type;
  if (type == PngColourType::kPalette) {
    // A palette with room takes the colour as a new entry.
    return ExactPaletteEntry(WithBackgroundEntry(layout, extras, asked), colour) >= 0
               ? std::string()
               : "is not in the picture's palette, which has no room for another colour";
  }
  const bool alpha = type == PngColourType::kGreyAlpha || type == PngColourType::kRgba;
  if (colour.a < 255 && !alpha) {
    return "is partly transparent, and the picture's pieces have no transparency";
  }
  if (type == PngColourType::kGrey || type == PngColourType::kGreyAlpha) {
    if (colour.r != colour.g || colour.g != colour.b) {
      return "is not a grey, and the pieces of a grey picture are grey";
    }
    if (!ShowsExactly(colour.r, layout.bit_depth)) {
      return "is not one of the " + std::to_string(1 << layout.bit_depth) + " greys of a " +
             std::to_string(layout.bit_depth) + "-bit grey picture";
    }
  }
  return {};
}

std::vector<std::uint8_t> BackgroundPixel(const PixelLayout& layout, const PngExtras& extras,
                                          const std::optional<Rgba8>& asked) {
  std::vector<std::uint8_t> pixel(static_cast<std::size_t>(layout.BytesPerPixel()), 0);
  const bool transparent = !asked || asked->a == 0;
  const Rgba8 white{255, 255, 255, 255};
  const Rgba8 colour = transparent ? white : *asked;
  switch (layout.colour_type) {
    case PngColourType::kPalette:
      pixel[0] = static_cast<std::uint8_t>(NearestPaletteEntry(extras, colour, transparent));
      break;
    case PngColourType::kGrey:
    case PngColourType::kRgb: {
      const bool grey = layout.colour_type == PngColourType::kGrey;
      const int channels = grey ? 1 : 3;
      if (transparent && extras.transparency.size() >= 2 * channels) {
        // The tRNS colour, in the picture's own sample values.
        for (int i = 0; i < channels; ++i) {
          const std::uint16_t value = BigEndian16(extras.transparency, i);
          if (layout.bit_depth == 16) {
            pixel[2 * i] = static_cast<std::uint8_t>(value >> 8);
            pixel[2 * i + 1] = static_cast<std::uint8_t>(value);
          } else {
            pixel[i] = static_cast<std::uint8_t>(value);
          }
        }
        break;
      }
      if (grey) {
        PutSample(pixel.data(), 0, layout, Luminance(colour));
      } else {
        PutSample(pixel.data(), 0, layout, colour.r);
        PutSample(pixel.data(), 1, layout, colour.g);
        PutSample(pixel.data(), 2, layout, colour.b);
      }
      break;
    }
    case PngColourType::kGreyAlpha:
      PutSample(pixel.data(), 0, layout, transparent ? 0 : Luminance(colour));
      PutSample(pixel.data(), 1, layout, transparent ? 0 : colour.a);
      break;
    case PngColourType::kRgba:
      if (!transparent) {
        PutSample(pixel.data(), 0, layout, colour.r);
        PutSample(pixel.data(), 1, layout, colour.g);
        PutSample(pixel.data(), 2, layout, colour.b);
        PutSample(pixel.data(), 3, layout, colour.a);
      }
      break;
  }
  return pixel;
}

bool IsPlainRgb8(const PixelLayout& layout, const PngExtras& extras) {
  return layout.bit_depth == 8 && extras.transparency.isEmpty() &&
         (layout.colour_type == PngColourType::kRgb || layout.colour_type == PngColourType::kRgba);
}

std::vector<std::uint8_t> ToRgb8(const PixelRows& rows, const PixelLayout& layout,
                                 const PngExtras& extras, bool with_alpha, Rgba8 matte) {
  const int channels = with_alpha ? 4 : 3;
  const int pixel_bytes = layout.BytesPerPixel();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(rows.width) * rows.height * channels);
  std::uint8_t* target = out.data();
  // 8-bit RGB and RGBA need no palette, scaling or colour key: the same results, a byte at a time.
  if (IsPlainRgb8(layout, extras)) {
    const bool alpha_in = layout.colour_type == PngColourType::kRgba;
    const std::uint8_t matte_channels[3] = {matte.r, matte.g, matte.b};
    for (int y = 0; y < rows.height; ++y) {
      const std::uint8_t* pixel = rows.pixels + y * rows.stride;
      if (alpha_in == with_alpha) {
        std::memcpy(target, pixel, static_cast<std::size_t>(rows.width) * channels);
        target += static_cast<std::size_t>(rows.width) * channels;
        continue;
      }
      for (int x = 0; x < rows.width; ++x, target += channels, pixel += pixel_bytes) {
        if (with_alpha) {
          std::memcpy(target, pixel, 3);
          target[3] = 255;
        } else {
          for (int c = 0; c < 3; ++c) {
            target[c] = OverMatte(static_cast<std::uint16_t>(pixel[c] << 8),
                                  static_cast<std::uint16_t>(pixel[3] << 8), matte_channels[c]);
          }
        }
      }
    }
    return out;
  }
  for (int y = 0; y < rows.height; ++y) {
    const std::uint8_t* row = rows.pixels + y * rows.stride;
    for (int x = 0; x < rows.width; ++x, target += channels) {
      const Rgba16 colour = PixelColour(row + x * pixel_bytes, layout, extras);
      if (with_alpha) {
        target[0] = static_cast<std::uint8_t>(colour.r >> 8);
        target[1] = static_cast<std::uint8_t>(colour.g >> 8);
        target[2] = static_cast<std::uint8_t>(colour.b >> 8);
        target[3] = static_cast<std::uint8_t>(colour.a >> 8);
      } else {
        target[0] = OverMatte(colour.r, colour.a, matte.r);
        target[1] = OverMatte(colour.g, colour.a, matte.g);
        target[2] = OverMatte(colour.b, colour.a, matte.b);
      }
    }
  }
  return out;
}

std::uint8_t To8Bits(std::uint16_t sample) {
  return static_cast<std::uint8_t>((sample + 128) / 257);
}

Rgba8 To8Bits(const Rgba16& colour) {
  return {To8Bits(colour.r), To8Bits(colour.g), To8Bits(colour.b), To8Bits(colour.a)};
}

bool ShowsOnlyBackground(const BlankWatch& watch, int threshold, Rgba8 background) {
  if (!watch.blank()) {
    return false;
  }
  const Rgba16& first = watch.first();
  if (first.a == 0) {
    return true;
  }
  auto near = [threshold](std::uint16_t sample, std::uint8_t wanted) {
    return std::abs(To8Bits(sample) - wanted) <= threshold;
  };
  return near(first.r, background.r) && near(first.g, background.g) &&
         near(first.b, background.b) && near(first.a, background.a);
}

}  // namespace kestrova
