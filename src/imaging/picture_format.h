#pragma once

#include <span>

namespace kestrova {

// The kinds of picture Kestrova reads, told apart by their first bytes, never by name.
enum class PictureFormat { kUnknown, kPng, kJpeg, kBmp, kGif, kTiff, kWebp };

PictureFormat SniffPictureFormat(std::span<const unsigned char> bytes);

}  // namespace kestrova
