#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {

// A lossy WebP of 8-bit RGB or RGBA rows, `width * channels` bytes each and packed, into
// `bytes`. Empty on success, the reason otherwise.
std::string EncodeWebp(const std::uint8_t* pixels, int width, int height, bool alpha, int quality,
                       std::vector<std::uint8_t>& bytes);

}  // namespace kestrova
