#pragma once

#include "picture_limits.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// What to do with the pixels at the right and bottom that do not fill a whole tile.
enum class Remainder {
  kDrop,    // left out
  kKeep,    // a smaller tile at the edge
  kPad,     // an edge tile of full size, the missing part filled with a background colour
  kSpread,  // shared out, so the tiles of a row or column differ by at most one pixel
};

// How to cut: a grid (rows x cols, each cell width div cols by height div rows, as the window
// cuts) or tiles of a size in pixels.
struct TileRequest {
  int rows = 0;  // > 0 for a grid
  int cols = 0;
  int tile_width = 0;  // > 0 for tiles of a size
  int tile_height = 0;
  // How far each tile reaches into its neighbours.
  int overlap = 0;
  // Empty: drop for a grid, keep for tiles of a size.
  std::optional<Remainder> remainder;

  bool IsGrid() const { return rows > 0; }
  Remainder EffectiveRemainder() const {
    return remainder.value_or(IsGrid() ? Remainder::kDrop : Remainder::kKeep);
  }
};

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct PlannedTile {
  int row = 0;  // from 0, top to bottom
  int col = 0;  // from 0, left to right
  // The picture's pixels the piece holds.
  PixelRect source;
  // The piece's size: the source's, or more when padded (the background lies right and below).
  int width = 0;
  int height = 0;
};

// The largest number of rows or columns a grid may have (the window counts in 16-bit whole
// numbers).
inline constexpr int kMaxGridCount = 32767;

// The cells of a W × H picture cut into rows × cols as the window cuts: integer division, the
// remainder pixels at the right and bottom belong to no cell. Cell j lies at row j / cols,
// column j % cols.
struct CellGrid {
  int rows = 0;
  int cols = 0;
  int cell_width = 0;
  int cell_height = 0;
  long long CellCount() const { return static_cast<long long>(rows) * cols; }
};

// Why a grid cannot cut a picture.
enum class GridRefusal {
  kNone,
  kCountOutOfRange,   // rows or cols outside 1..kMaxGridCount
  kFinerThanPicture,  // a cell would be less than one pixel wide or high
};

struct CellGridResult {
  CellGrid grid;
  GridRefusal refusal = GridRefusal::kNone;
  std::string error;  // the refusal in a sentence
  bool ok() const { return refusal == GridRefusal::kNone; }
};

// The grid for a picture, or why there is none: rows and cols must lie in 1..kMaxGridCount and
// every cell must be at least one pixel wide and high.
CellGridResult CellGridFor(int width, int height, int rows, int cols);

// A piece's side, padding included, is at most the largest picture side Kestrova handles.
inline constexpr int kMaxPieceSide = static_cast<int>(kMaxPictureSide);

// More pieces than this for one picture are refused: ten million files in one folder are past
// what file systems and the tools that list them handle in reason.
inline constexpr long long kMaxTilesPerPicture = 10'000'000;
// Past this many pieces of one picture, a run says how many before it writes them.
inline constexpr long long kManyTilesPerPicture = 100'000;

// One tile's extent along one side of the picture: where its pixels start, how many of the
// picture's there are, and how many the tile takes with padding.
struct TileExtent {
  int start = 0;
  int length = 0;
  int padded_length = 0;
};

// A picture's tiles, made one at a time when asked for: the plan holds one extent per row and
// per column, so its memory does not grow with the number of pieces.
struct TilePlan {
  std::string error;  // why the picture cannot be cut so; empty otherwise
  int picture_width = 0;
  int picture_height = 0;
  int rows = 0;
  int cols = 0;
  Remainder remainder = Remainder::kDrop;
  // Columns and rows of pixels left out at the right and bottom (drop).
  int dropped_right = 0;
  int dropped_bottom = 0;
  // Columns and rows of background added at the right and bottom (pad).
  int padded_right = 0;
  int padded_bottom = 0;
  // The extents of the columns, left to right, and of the rows, top to bottom.
  std::vector<TileExtent> across;
  std::vector<TileExtent> down;

  bool ok() const { return error.empty(); }
  long long TileCount() const { return static_cast<long long>(rows) * cols; }
  // Left to right, top to bottom: tile j lies at row j / cols, column j % cols.
  PlannedTile Tile(long long j) const;
};

// The tiles of a width x height picture. Each tile reaches `overlap` pixels into its neighbours
// but never past the edge of what is tiled (the picture, less what is dropped, plus what is
// padded). With tiles of a size, "spread" makes as many tiles as "keep" would, all about equal
// and none larger than asked.
TilePlan PlanTiles(int width, int height, const TileRequest& request);

}  // namespace kestrova
