#pragma once

#include "conversion_failure.h"
#include "name_template.h"  // PieceFormat
#include "piece_pixels.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Writes the bytes as the file at `path`, whole or not at all. None on success, the reason
// otherwise.
FailureReason WriteFileBytes(const std::string& path, const std::uint8_t* data, std::size_t size);

// Writes the rows as a piece file at `path`: a PNG in the pixels' own layout with the extras, or
// a JPEG or WebP of them. The file is whole or absent, never half-written. Empty on success, the
// reason otherwise.
std::string WritePieceFile(const std::string& path, const PixelRows& rows,
                           const PixelLayout& layout, const PngExtras& extras,
                           const PieceEncoding& encoding);

// A JPEG piece made from its rows as they come, a few at a time, in the pixels' own layout: the
// bytes are EncodePiece's for the same rows. Holds the compressor's buffers and the bytes made so
// far, never the piece's pixels.
class JpegPieceWriter {
 public:
  JpegPieceWriter(int width, int height, const PixelLayout& layout, const PngExtras& extras,
                  const PieceEncoding& encoding);
  ~JpegPieceWriter();
  JpegPieceWriter(const JpegPieceWriter&) = delete;
  JpegPieceWriter& operator=(const JpegPieceWriter&) = delete;

  // The next `count` rows, `stride` bytes apart (0: one row, again and again); false once
  // anything failed.
  bool AddRows(const std::uint8_t* rows, int count, std::ptrdiff_t stride);
  // After the last row: ends the JPEG. None on success, the reason otherwise.
  FailureReason Finish();
  // The JPEG's bytes, whole once Finish() succeeded.
  std::vector<std::uint8_t>& bytes();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes of the file WritePieceFile would write, in `bytes`. None on success, the reason
// otherwise.
FailureReason EncodePiece(const PixelRows& rows, const PixelLayout& layout, const PngExtras& extras,
                          const PieceEncoding& encoding, std::vector<std::uint8_t>& bytes);

}  // namespace kestrova
