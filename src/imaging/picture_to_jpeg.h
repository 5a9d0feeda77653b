#pragma once

#include "conversion_failure.h"
#include "picture_format.h"
#include "picture_limits.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kestrova {

struct ConversionResult {
  bool ok = false;
  FailureKind failure = FailureKind::kNone;
  std::string reason;  // why the conversion failed, in plain words; empty on success
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // True when a JPEG input was copied unchanged rather than decoded and encoded again.
  bool copied = false;
};

struct JpegBytesResult {
  bool ok = false;
  FailureKind failure = FailureKind::kNone;
  std::string reason;
  std::vector<unsigned char> jpeg;
};

// Where the converter writes its JPEG: the input's name with ".jpg" in place of its extension
// ("dir/temp.png" -> "dir/temp.jpg"; a name without extension gets ".jpg" added).
std::string JpegPathFor(const std::string& input_path);

// Reads the picture at input_path (PNG, JPEG, BMP, GIF, TIFF or WebP, whatever its name says),
// turns it upright when it carries a camera orientation, lays its transparent pixels over white
// and writes it as a JPEG with the input's colour profile to output_path. A baseline JPEG in one
// scan that needs no change is copied byte for byte; any other JPEG is encoded again as
// baseline, which any reader decodes row by row in little memory. The JPEG is written
// under a temporary name in the output's folder and renamed into place, so a failure leaves neither
// a JPEG nor the temporary file.
//
// `temporary_created`, when given, is told the temporary file's path as soon as it exists, so a
// program can remove it should it have to end at once.
ConversionResult ConvertPictureToJpeg(
    const std::string& input_path, const std::string& output_path,
    const std::function<void(const std::string&)>& temporary_created = {});

// The same conversion in memory, for tests and fuzzing.
JpegBytesResult ConvertBytesToJpeg(std::span<const unsigned char> picture);

// The in-memory conversion of a PNG only; anything else is refused.
JpegBytesResult ConvertPngBytesToJpeg(std::span<const unsigned char> png);

}  // namespace kestrova
