#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova {

// A colour given by the user, 8 bits a channel, straight alpha.
struct Rgba8 {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// A colour as CSS and SVG write it, in any letter case: a named colour ("red", "rebeccapurple"),
// "none" or "transparent", "#rgb", "#rgba", "#rrggbb", "#rrggbbaa", "rgb(255, 0, 0)",
// "rgba(255 0 0 / 50%)" (channels 0-255 or percentages, alpha 0-1 or a percentage), or the
// plain "R,G,B[,A]" with each 0-255. Empty when the text is none of these.
std::optional<Rgba8> ParseColour(const std::string& text);

// "#rrggbbaa", which ParseColour reads back.
std::string HexColour(Rgba8 colour);

}  // namespace kestrova
