#pragma once

#include "conversion_failure.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kestrova {

// Limits checked against a picture's header before a single row is decoded, so a hostile header
// cannot make the converter allocate or work without bound.
//
// A side may not pass JPEG's own limit (the baseline format stores 16-bit sides and the encoder
// refuses anything above this). The pixel limit lets a gigapixel picture through (a 30000 x 30000
// input is 900 M pixels).
inline constexpr std::uint32_t kMaxPictureSide = 65500;
inline constexpr std::uint64_t kMaxPicturePixels = 1'500'000'000;

// Every format is read row by row where its layout allows it, so memory does not grow with a
// picture's size. A turned picture or an interlaced PNG is held whole in memory within this
// budget, and in a file past it (HeldPicture). What a library holds whole (an interlaced GIF
// frame, a progressive JPEG's coefficients, a lossless WebP) is checked against it before it is
// allocated, and the picture refused when it needs more; with the program, its libraries and a
// band of rows the converter then stays under 1 GiB, whatever a file's header claims.
inline constexpr std::size_t kPictureMemoryBudget = std::size_t{768} << 20;
// Formats read in bands of rows (TIFF strips and tiles, WebP) hold at most this much of them.
inline constexpr std::size_t kRowBandBytes = std::size_t{128} << 20;
// Real progressive JPEGs have a dozen scans or so; a file that repeats scans makes a decoder go
// over the whole picture again for each, so more than this many are refused.
inline constexpr int kMaxJpegScans = 100;

// Ancillary chunks (text, profiles, metadata) are never used beyond the colour profile, so their
// memory is kept small.
inline constexpr std::size_t kMaxChunkBytes = 16u << 20;
inline constexpr std::size_t kMaxChunkCacheBytes = 64u << 20;

// JPEG settings of every conversion: baseline, quality 95, no chroma subsampling.
inline constexpr int kJpegQuality = 95;

// The kinds of picture the converter reads, told apart by their first bytes, never by name.
enum class PictureFormat { kUnknown, kPng, kJpeg, kBmp, kGif, kTiff, kWebp };

PictureFormat SniffPictureFormat(std::span<const unsigned char> bytes);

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
