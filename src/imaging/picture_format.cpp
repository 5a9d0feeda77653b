/*
 * Identifies a picture's format from its leading bytes alone, trying each signature in turn, and
 * gives kUnknown when none matches or the input is too short.
 */
#include "picture_format.h"

#include <cstring>

namespace kestrova {
namespace {

bool StartsWith(std::span<const unsigned char> bytes, std::size_t at, const char* text,
                std::size_t size) {
  return bytes.size() >= at + size && std::memcmp(bytes.data() + at, text, size) == 0;
}

}  // namespace

PictureFormat SniffPictureFormat(std::span<const unsigned char> bytes) {
  if (StartsWith(bytes, 0, "\x89PNG\r\n\x1a\n", 8)) {
    return PictureFormat::kPng;
  }
  if (StartsWith(bytes, 0, "\xff\xd8\xff", 3)) {
    return PictureFormat::kJpeg;
  }
  if (StartsWith(bytes, 0, "GIF87a", 6) || StartsWith(bytes, 0, "GIF89a", 6)) {
    return PictureFormat::kGif;
  }
  // Classic and big TIFF, in either byte order.
  if (StartsWith(bytes, 0, "II*\0", 4) || StartsWith(bytes, 0, "MM\0*", 4) ||
      StartsWith(bytes, 0, "II+\0", 4) || StartsWith(bytes, 0, "MM\0+", 4)) {
    return PictureFormat::kTiff;
  }
  // WebP is a RIFF container whose form type at offset 8 reads WEBP; the four size bytes between
  // are not checked.
  if (StartsWith(bytes, 0, "RIFF", 4) && StartsWith(bytes, 8, "WEBP", 4)) {
    return PictureFormat::kWebp;
  }
  if (StartsWith(bytes, 0, "BM", 2)) {
    return PictureFormat::kBmp;
  }
  return PictureFormat::kUnknown;
}

}  // namespace kestrova
