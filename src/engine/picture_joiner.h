#pragma once

#include "piece_record.h"
#include "piece_writer.h"
#include "tile_plan.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

struct JoinPiece {
  std::string file;
  // What a manifest says of the piece (its picture, its place, its size); empty: what the piece
  // records itself. When both say something, they must agree.
  std::optional<PieceRecord> listed;
  // Listed by a manifest: a missing file is a missing place, not a failure.
  bool may_be_missing = false;
};

// A place whose piece was skipped as blank when the picture was split, and its colour.
struct BlankPlace {
  PixelRect place;
  Rgba8 colour;
};

struct JoinRequest {
  std::vector<JoinPiece> pieces;
  std::vector<BlankPlace> blanks;
  std::string output;
  // Files the output must not replace besides the pieces (the manifest).
  std::vector<std::string> inputs;
  PieceEncoding encoding;
  // What fills the places no piece covers (skipped or deleted pieces); empty: such places are
  // refused.
  std::optional<Rgba8> background;
};

struct JoinResult {
  std::string error;  // empty on success
  int width = 0;
  int height = 0;
};

// Puts pieces back into the picture they were cut from and writes it to request.output: a PNG
// keeps the pieces' layout (colour type, depth, palette, transparency, profile), so PNG pieces
// give the picture's pixels back exactly, padding cropped away. Every record is checked before
// anything is written: pieces of different pictures, places outside the picture or claimed twice,
// pieces whose pixels differ from their record, and places with no piece are refused. Where
// pieces overlap, the later one wins. A PNG is written a band of rows at a time with a bounded
// number of pieces open, so neither memory nor descriptors grow with the picture or the pieces.
JoinResult JoinPieces(const JoinRequest& request);

}  // namespace kestrova
