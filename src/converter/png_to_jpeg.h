#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrova {

// Limits checked against the PNG header before a single row is decoded, so a hostile header
// cannot make the converter allocate or work without bound.
//
// A side may not pass JPEG's own limit (the baseline format stores 16-bit sides and the encoder
// refuses anything above this). The pixel limit lets a gigapixel picture through (a 30000 x 30000
// input is 900 M pixels); non-interlaced pictures are streamed row by row, so their memory does
// not grow with their height. An interlaced picture has to be held whole (3 bytes a pixel) until
// its last pass, so the same limit bounds that buffer at 4.5 GB.
inline constexpr std::uint32_t kMaxPictureSide = 65500;
inline constexpr std::uint64_t kMaxPicturePixels = 1'500'000'000;

// Ancillary chunks (text, profiles, metadata) are never used, so their memory is kept small.
inline constexpr std::size_t kMaxChunkBytes = 16u << 20;
inline constexpr std::size_t kMaxChunkCacheBytes = 64u << 20;

// JPEG settings of every conversion: baseline, quality 95, no chroma subsampling.
inline constexpr int kJpegQuality = 95;

struct ConversionResult {
  bool ok = false;
  std::string reason;  // why the conversion failed; empty on success
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct JpegBytesResult {
  bool ok = false;
  std::string reason;
  std::vector<unsigned char> jpeg;
};

// Where the converter writes its JPEG: the input's name with ".jpg" in place of its extension
// ("dir/temp.png" -> "dir/temp.jpg"; a name without extension gets ".jpg" added).
std::string JpegPathFor(const std::string& input_path);

// Decodes the PNG at input_path, lays its transparent pixels over white and writes the picture
// as a JPEG to output_path. The JPEG is written under a temporary name in the output's folder and
// renamed into place, so a failure leaves neither a JPEG nor the temporary file behind.
ConversionResult ConvertPngToJpeg(const std::string& input_path, const std::string& output_path);

// The same conversion in memory, for tests and fuzzing.
JpegBytesResult ConvertPngBytesToJpeg(std::span<const unsigned char> png);

}  // namespace kestrova
