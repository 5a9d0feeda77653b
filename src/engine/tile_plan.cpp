/*
 * Works out where the tiles of a picture lie, one extent per column and one per row, from a grid
 * or a tile size and a rule for the pixels left at the right and bottom. PlanAxis cuts each side
 * into spans by that rule, WithOverlap widens each span into its neighbours, and PlanTiles checks
 * the request, the tile count and the piece size before keeping the extents. TilePlan::Tile then
 * pairs a column extent with a row extent on demand, so no per-tile list is built.
 */
#include "tile_plan.h"

#include <algorithm>

namespace kestrova {

namespace {

using Span = TileExtent;

struct AxisPlan {
  std::vector<Span> spans;
  // For a side of 1000 cut into 300-pixel tiles: drop covers 900 and drops 100, keep covers 1000,
  // pad covers 1200 and pads 200, spread covers 1000.
  int covered = 0;  // the tiled length: the side, less what is dropped, plus what is padded
  int dropped = 0;
  int padded = 0;
};

// Spans of about size / count each, differing by at most one.
std::vector<Span> SpreadSpans(int size, int count) {
  std::vector<Span> spans;
  for (int i = 0; i < count; ++i) {
    // Products in long long so i * size cannot overflow; floor division makes spans of 10 over 3
    // start at 0, 3 and 6, giving 3, 3 and 4 pixels.
    const int start = static_cast<int>(static_cast<long long>(i) * size / count);
    const int end = static_cast<int>(static_cast<long long>(i + 1) * size / count);
    spans.push_back({start, end - start, end - start});
  }
  return spans;
}

// `whole` spans of `cell` pixels, then the rest of the side by the remainder rule; with
// `spread_count`, the side is shared out over that many spans instead.
AxisPlan PlanAxis(int size, int cell, int whole, int spread_count, Remainder remainder) {
  AxisPlan axis;
  // Spread ignores `cell` and `whole`: the whole side is shared, so nothing is dropped or padded.
  if (remainder == Remainder::kSpread) {
    axis.spans = SpreadSpans(size, spread_count);
    axis.covered = size;
    return axis;
  }
  for (int i = 0; i < whole; ++i) {
    axis.spans.push_back({i * cell, cell, cell});
  }
  // For a grid, `whole` is the column or row count, so `rest` is the side modulo the count, the
  // pixels no cell holds.
  const int rest = size - whole * cell;
  axis.covered = whole * cell;
  if (rest == 0) {
    return axis;
  }
  switch (remainder) {
    case Remainder::kDrop:
      axis.dropped = rest;
      break;
    case Remainder::kKeep:
      axis.spans.push_back({whole * cell, rest, rest});
      axis.covered = size;
      break;
    case Remainder::kPad:
      // The span keeps only the `rest` real pixels as its length; the padding shows only in
      // padded_length.
      axis.spans.push_back({whole * cell, rest, cell});
      axis.covered = (whole + 1) * cell;
      axis.padded = cell - rest;
      break;
    case Remainder::kSpread:
      break;
  }
  return axis;
}

// The tiled extent of a span with its overlap, within [0, covered).
Span WithOverlap(const Span& span, int overlap, int covered, int size) {
  const int start = std::max(0, span.start - overlap);
  // The end is clamped to what is tiled, so in drop mode no tile reaches into dropped pixels,
  // while in pad mode it may reach into padding.
  const int end = static_cast<int>(std::min<long long>(
      covered, static_cast<long long>(span.start) + span.padded_length + overlap));
  // The source stops at the picture's edge: with pad, the last of 300-pixel spans on a side of
  // 1000 starts at 900; an overlap of 10 gives start 890, end 1200 and source end 1000, so {890,
  // 110, 310}.
  const int source_end = std::min(end, size);
  return {start, source_end - start, end - start};
}

int CeilDiv(int a, int b) {
  // Long long so a + b - 1 cannot overflow near INT_MAX.
  return static_cast<int>((static_cast<long long>(a) + b - 1) / b);
}

}  // namespace

CellGridResult CellGridFor(int width, int height, int rows, int cols) {
  CellGridResult result;
  // Checked before dividing, so a zero count never reaches width / cols.
  if (rows < 1 || rows > kMaxGridCount || cols < 1 || cols > kMaxGridCount) {
    result.refusal = GridRefusal::kCountOutOfRange;
    result.error = "a grid of " + std::to_string(rows) + " × " + std::to_string(cols) +
                   " cells cannot be used; rows and columns go from 1 to " +
                   std::to_string(kMaxGridCount);
    return result;
  }
  // The grid is filled even when refused below, so a caller may still read its sizes.
  result.grid = {rows, cols, width / cols, height / rows};
  if (result.grid.cell_width == 0 || result.grid.cell_height == 0) {
    result.refusal = GridRefusal::kFinerThanPicture;
    result.error = "the picture is " + std::to_string(width) + " × " + std::to_string(height) +
                   " pixels, too small for a grid of " + std::to_string(rows) + " rows and " +
                   std::to_string(cols) + " columns";
  }
  return result;
}

PlannedTile TilePlan::Tile(long long j) const {
  // Tiles run left to right, then top to bottom: with 4 columns, tile 6 is row 1, column 2.
  const int row = static_cast<int>(j / cols);
  const int col = static_cast<int>(j % cols);
  const Span& x = across[static_cast<std::size_t>(col)];
  const Span& y = down[static_cast<std::size_t>(row)];
  return {row, col, {x.start, y.start, x.length, y.length}, x.padded_length, y.padded_length};
}

TilePlan PlanTiles(int width, int height, const TileRequest& request) {
  TilePlan plan;
  plan.picture_width = width;
  plan.picture_height = height;
  // Stored before any check, so a refused plan still reports which remainder rule it used.
  plan.remainder = request.EffectiveRemainder();
  if (width <= 0 || height <= 0) {
    plan.error = "the picture is empty";
    return plan;
  }
  if (request.overlap < 0) {
    plan.error = "the overlap must not be negative";
    return plan;
  }
  AxisPlan across;
  AxisPlan down;
  if (request.IsGrid()) {
    const CellGridResult grid = CellGridFor(width, height, request.rows, request.cols);
    if (!grid.ok()) {
      plan.error = grid.error;
      return plan;
    }
    // With a grid, both `whole` and the spread count are the cell count, so the cells match
    // CellGridFor's integer division unless spread shares out the rest.
    across = PlanAxis(width, grid.grid.cell_width, request.cols, request.cols, plan.remainder);
    down = PlanAxis(height, grid.grid.cell_height, request.rows, request.rows, plan.remainder);
  } else {
    if (request.tile_width <= 0 || request.tile_height <= 0) {
      plan.error = "a tile must be at least one pixel wide and high";
      return plan;
    }
    const int tile_width = request.tile_width;
    const int tile_height = request.tile_height;
    // Keep and spread both make the rounded-up count of tiles, so spread's tiles are never larger
    // than asked: 1000 in 300s gives four tiles of 250.
    across =
        PlanAxis(width, tile_width, width / tile_width, CeilDiv(width, tile_width), plan.remainder);
    down = PlanAxis(height, tile_height, height / tile_height, CeilDiv(height, tile_height),
                    plan.remainder);
    // Only drop can leave no spans here: it yields nothing when the tile is larger than the side.
    if (across.spans.empty() || down.spans.empty()) {
      plan.error = "the tile is larger than the picture and the rest is dropped";
      return plan;
    }
  }
  plan.cols = static_cast<int>(across.spans.size());
  plan.rows = static_cast<int>(down.spans.size());
  // Checked before overlap is added, on columns times rows; 1-pixel tiles on a 4000 × 3000 picture
  // make 12000000 and are refused. Rows and cols are zeroed so TileCount() of a refused plan is 0.
  if (plan.TileCount() > kMaxTilesPerPicture) {
    plan.error = "the plan makes " + std::to_string(plan.TileCount()) + " pieces, more than the " +
                 std::to_string(kMaxTilesPerPicture) + " a picture may have; choose larger pieces";
    plan.rows = plan.cols = 0;
    return plan;
  }
  plan.dropped_right = across.dropped;
  plan.dropped_bottom = down.dropped;
  plan.padded_right = across.padded;
  plan.padded_bottom = down.padded;
  for (const Span& span : across.spans) {
    plan.across.push_back(WithOverlap(span, request.overlap, across.covered, width));
  }
  for (const Span& span : down.spans) {
    plan.down.push_back(WithOverlap(span, request.overlap, down.covered, height));
  }
  const auto longest = [](const std::vector<Span>& spans) {
    int most = 0;
    for (const Span& span : spans) {
      most = std::max(most, span.padded_length);
    }
    return most;
  };
  // Checked after overlap and padding, which can make a piece longer than the tile asked for; the
  // extents are cleared so a refused plan holds no tiles.
  if (longest(plan.across) > kMaxPieceSide || longest(plan.down) > kMaxPieceSide) {
    plan.error = "a piece would be " + std::to_string(longest(plan.across)) + " × " +
                 std::to_string(longest(plan.down)) + " pixels with its padding and overlap, " +
                 "more than the " + std::to_string(kMaxPieceSide) +
                 " pixels a side Kestrova handles";
    plan.rows = plan.cols = 0;
    plan.across.clear();
    plan.down.clear();
  }
  return plan;
}

}  // namespace kestrova
