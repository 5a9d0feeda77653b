#pragma once

#include "png_writer.h"  // PngChunk
#include "tile_plan.h"   // PixelRect

#include <QByteArray>

#include <optional>
#include <string>

namespace kestrova {

// What a PNG piece records of the picture it was cut from, so the pieces alone join back into
// exactly that picture, and pieces of different pictures are told apart.
struct PieceRecord {
  std::string picture;      // the picture's file name, without its folder
  std::string fingerprint;  // ContentFingerprint of the picture's file
  int picture_width = 0;
  int picture_height = 0;
  // The picture's pixels the piece holds, at the piece's top left; the rest is padding.
  PixelRect place;
  int piece_width = 0;  // the piece's own size, padding included
  int piece_height = 0;
  // Blank pieces of the picture were not written, so places may have no piece.
  bool blank_skipped = false;

  friend bool operator==(const PieceRecord&, const PieceRecord&) = default;
};

// The private chunk that holds the record ("kePC": ancillary, private, not safe to copy, as the
// record is wrong for pixels that were changed).
inline constexpr char kPieceRecordChunk[5] = "kePC";

PngChunk PieceRecordChunk(const PieceRecord& record);

// The record in a kePC chunk's data; empty when the data is not one this version wrote. The
// numbers are not checked against each other or the piece: the joiner does that.
std::optional<PieceRecord> ReadPieceRecord(const QByteArray& data);

}  // namespace kestrova
