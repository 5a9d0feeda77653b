#pragma once

#include "picture_reader.h"
#include "piece_writer.h"
#include "pyramid_layouts.h"
#include "tile_sink.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

struct PyramidSettings {
  // The format is the plan's; the rest (quality, PNG compression, matte) is taken from here.
  PieceEncoding encoding;
  // What fills the padding of xyz tiles; empty: transparent where the tile can show it, white
  // elsewhere.
  std::optional<Rgba8> background;
  // A tile whose pixels are all the background colour (white when none is given) within this
  // many 8-bit steps, or all transparent, is not written, on any level: the viewers show the
  // background where a tile is missing.
  std::optional<int> skip_blank;
  // Threads that encode tiles; 1 encodes them on the reading thread.
  int threads = 1;
  // Called after each tile is written, skipped or failed, on the thread that encoded it.
  std::function<void()> after_tile;
};

struct PyramidTileCounts {
  long long written = 0;
  long long skipped = 0;
  long long failed = 0;
};

struct PyramidOutcome {
  // Why the picture stopped being read, or the pyramid could not be completed (its metadata, its
  // container); none when it was read whole and completed.
  FailureReason failure;
  // Why the first tile that failed did, with its path; the metadata is written only when none did.
  FailureReason tile_failure;
  // Per level of the plan, from the full size down.
  std::vector<PyramidTileCounts> levels;
  PyramidTileCounts total;

  bool Complete() const { return !failure && total.failed == 0; }
};

// The layout pyramid tiles hold their pixels in: 8 bits a sample, grey or RGB, with alpha when
// the picture can be transparent. Pictures of other depths and palettes are brought to it.
PixelLayout PyramidPixelLayout(const PictureInfo& info);

// Why the plan's tiles cannot be made from the picture within the memory budget; empty when they
// can. A WebP tile is encoded whole, so every column's open tile is held whole, on every level,
// beside what the encoder takes for one.
std::string PyramidOverMemoryBudget(const PyramidPlan& plan, const PictureInfo& info);

// Builds every level of the plan while the picture's rows are read once, the next level down
// made from each by 2 x 2 averaging weighted by alpha. Tiles take each level's rows as they come,
// a strip at a time, so a level holds a strip and its open tiles' state: a JPEG's compressor, a
// PNG's last row (its bytes go to the sink's file as they are made, once it is not blank under
// --skip-blank), or a WebP's pixels, encoded when the tile is whole by as many threads at once as
// the memory budget allows. A plan over the budget is refused before a row is read
// (PyramidOverMemoryBudget). Then the metadata is written and the sink's Finish() called (when
// every tile was written).
PyramidOutcome BuildPyramid(PictureReader& reader, const PyramidPlan& plan, TileSink& sink,
                            const PyramidSettings& settings);

}  // namespace kestrova
