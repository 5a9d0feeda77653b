#pragma once

#include "name_template.h"  // PieceFormat
#include "piece_pixels.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {

// How pieces are encoded.
struct PieceEncoding {
  PieceFormat format = PieceFormat::kPng;
  int quality = 90;  // JPEG and WebP, 1-100
  PngCompression compression = DefaultPngCompression();
  // What transparent pixels are laid over in a JPEG.
  Rgba8 matte{255, 255, 255, 255};
  // JPEG colour planes at half size both ways (4:2:0), as pictures for the web are.
  bool subsample_chroma = false;
};

// The bytes of the file name the writers create for `path`: they take names through Qt's file
// name decoding, which turns bytes that are not valid UTF-8 into one replacement character, so
// two paths may be written as the same file.
std::string FileNameAsWritten(const std::string& path);

// Writes the rows as a piece file at `path`: a PNG in the pixels' own layout with the extras, or
// a JPEG or WebP of them. The file is whole or absent, never half-written. Empty on success, the
// reason otherwise.
std::string WritePieceFile(const std::string& path, const PixelRows& rows,
                           const PixelLayout& layout, const PngExtras& extras,
                           const PieceEncoding& encoding);

// The bytes of the file WritePieceFile would write, in `bytes`. Empty on success, the reason
// otherwise.
std::string EncodePiece(const PixelRows& rows, const PixelLayout& layout, const PngExtras& extras,
                        const PieceEncoding& encoding, std::vector<std::uint8_t>& bytes);

}  // namespace kestrova
