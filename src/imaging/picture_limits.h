#pragma once

#include <cstddef>
#include <cstdint>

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
// budget, and in a file past it (HeldPicture), within the limits below. What a library holds whole
// (an interlaced GIF frame, a progressive JPEG's coefficients, a lossless WebP) is checked against
// it before it is allocated, and the picture refused when it needs more; with the program, its
// libraries and a band of rows the converter then stays under 1 GiB, whatever a file's header
// claims.
inline constexpr std::size_t kPictureMemoryBudget = std::size_t{768} << 20;
// Past the memory budget a picture held whole goes to a file of at most this size, never more
// than the free space of the file system it is on (checked before the file is written and as it
// grows), and never to a file system in memory (tmpfs), where it would be memory that no
// process shows.
inline constexpr std::uint64_t kPictureSpillBudget = std::uint64_t{4} * kPictureMemoryBudget;
// A picture held in a file may declare at most this many pixels for each byte of the file it
// comes from. Deflate, the best that pictures' compressions do on plain data, turns a byte into at
// most 1032, 8256 pixels of one bit; a few kilobytes that declare a billion pixels are made to
// cost time and disk, not to be seen.
inline constexpr std::uint64_t kMaxSpilledPixelsPerFileByte = 16384;
// Formats read in bands of rows (TIFF strips and tiles, WebP) hold at most this much of them.
inline constexpr std::size_t kRowBandBytes = std::size_t{128} << 20;
// Real progressive JPEGs have a dozen scans or so; a file that repeats scans makes a decoder go
// over the whole picture again for each, so more than this many are refused.
inline constexpr int kMaxJpegScans = 100;

// Ancillary chunks (text, profiles, metadata) are never used beyond the colour profile, so their
// memory is kept small.
inline constexpr std::size_t kMaxChunkBytes = 16u << 20;
inline constexpr std::size_t kMaxChunkCacheBytes = 64u << 20;

}  // namespace kestrova
