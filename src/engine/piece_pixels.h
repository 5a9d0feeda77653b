#pragma once

#include "colour.h"
#include "picture_reader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// A pixel's colour at 16 bits a channel, whatever its layout: palette entries and the
// transparent colour of a tRNS chunk resolved, samples below 16 bits scaled up.
struct Rgba16 {
  std::uint16_t r = 0;
  std::uint16_t g = 0;
  std::uint16_t b = 0;
  std::uint16_t a = 0xffff;
};
Rgba16 PixelColour(const std::uint8_t* pixel, const PixelLayout& layout, const PngExtras& extras);

// A 16-bit sample or colour at 8 bits, rounded to the nearest.
std::uint8_t To8Bits(std::uint16_t sample);
Rgba8 To8Bits(const Rgba16& colour);

// Rows of pixels in a layout, owned by someone else.
struct PixelRows {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
};

// True when every pixel is fully transparent, or every one lies within `threshold` (in 8-bit
// steps, per channel, alpha included) of the first.
bool IsBlank(const PixelRows& rows, const PixelLayout& layout, const PngExtras& extras,
             int threshold);

// IsBlank for a picture whose rows come a few at a time: blank while every pixel seen is fully
// transparent, or lies within the threshold of the first pixel seen.
class BlankWatch {
 public:
  BlankWatch(const PixelLayout& layout, const PngExtras& extras, int threshold)
      : layout_(layout), extras_(extras), limit_(threshold * 257) {}

  // The next rows; nothing more is looked at once they are not blank.
  void Add(const PixelRows& rows);
  bool blank() const { return all_transparent_ || all_close_; }
  // The first pixel seen; transparent black before any.
  const Rgba16& first() const { return first_; }

 private:
  const PixelLayout& layout_;
  const PngExtras& extras_;
  const int limit_;
  bool started_ = false;
  Rgba16 first_{0, 0, 0, 0};
  bool all_transparent_ = true;
  bool all_close_ = true;
};

// Whether a tile the watch saw shows only what a viewer shows where there is no tile: nothing
// (every pixel transparent) or the background colour, within `threshold` 8-bit steps. A tile of
// one other colour does not: leaving it out would change the picture.
bool ShowsOnlyBackground(const BlankWatch& watch, int threshold, Rgba8 background);

// The pixel, in the layout's own bytes, that fills the padding: the colour asked for, or
// transparent when none was asked and the layout can show it (alpha, a transparent palette
// entry, a tRNS colour), white otherwise. A palette takes the entry of exactly that colour, else
// its nearest.
std::vector<std::uint8_t> BackgroundPixel(const PixelLayout& layout, const PngExtras& extras,
                                          const std::optional<Rgba8>& asked);

// Why the picture's pieces cannot show the colour `asked` exactly (a colour in a grey picture, a
// grey between the levels of a low-bit one, a colour its palette lacks, part transparency without
// alpha), in words that follow the colour; empty when they can, or when nothing is asked or the
// colour is fully transparent (shown where the piece can be transparent, white elsewhere).
std::string BackgroundProblem(const PixelLayout& layout, const PngExtras& extras,
                              const std::optional<Rgba8>& asked);

// True when the pixels are 8-bit RGB or RGBA as they are (no palette or colour key).
bool IsPlainRgb8(const PixelLayout& layout, const PngExtras& extras);

// The extras with the colour asked for added to a palette that lacks it exactly (and has room
// for another entry at its depth), so padding shows exactly that colour; "none" adds a fully
// transparent entry. Other layouts and an exact entry leave the extras as they are.
PngExtras WithBackgroundEntry(const PixelLayout& layout, PngExtras extras,
                              const std::optional<Rgba8>& asked);

// The rows as 8-bit RGBA (`with_alpha`) or RGB laid over `matte`, for the lossy formats.
std::vector<std::uint8_t> ToRgb8(const PixelRows& rows, const PixelLayout& layout,
                                 const PngExtras& extras, bool with_alpha, Rgba8 matte);

}  // namespace kestrova
