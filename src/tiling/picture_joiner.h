#pragma once

#include "piece_writer.h"
#include "tile_plan.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrova {

struct JoinPiece {
  std::string file;
  // Where the piece's own pixels go; empty: at the place the piece records, all of it.
  std::optional<PixelRect> place;
};

struct JoinRequest {
  std::vector<JoinPiece> pieces;
  // The picture's size; empty: just large enough for every piece.
  std::optional<std::pair<int, int>> size;
  std::string output;
  PieceEncoding encoding;
  // What fills the places no piece covers (pieces skipped as blank).
  std::optional<Rgba8> background;
};

struct JoinResult {
  std::string error;  // empty on success
  int width = 0;
  int height = 0;
};

// Puts pieces back into one picture and writes it to request.output: a PNG keeps the pieces'
// layout (colour type, depth, palette, transparency, profile), so pieces split from a PNG with
// nothing dropped give its pixels back exactly. Every piece must be held the same way; where
// pieces overlap, the later one wins.
JoinResult JoinPieces(const JoinRequest& request);

}  // namespace kestrova
