#pragma once

#include "picture_reader.h"
#include "piece_record.h"
#include "piece_writer.h"
#include "tile_plan.h"
#include "tile_sink.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrova {

struct SplitSettings {
  PieceEncoding encoding;
  // What fills padding; empty: transparent where the piece can show it, white elsewhere.
  std::optional<Rgba8> background;
  // A piece whose pixels are all one colour within this many 8-bit steps, or all transparent,
  // is not written.
  std::optional<int> skip_blank;
  // Threads that write the pieces of a band; 1 writes them one after another. Either way the
  // pieces, their names and the order of the calls are the same.
  int threads = 1;
  // Each piece stores its place in the picture (a PNG oFFs chunk), so the pieces can be put
  // back together without anything else.
  bool record_offsets = true;
  // What each PNG piece records of its picture besides its place (a kePC chunk); the place and
  // the piece's size are each piece's own. Empty: nothing more.
  std::optional<PieceRecord> record;
  // Where the pieces are stored, under the names the namer gives (relative to it): a zip, say.
  // None: each piece is the file the namer names (a FileSink).
  TileSink* sink = nullptr;
};

enum class PieceStatus { kWritten, kSkipped, kFailed };

struct PieceOutcome {
  std::string file;
  PlannedTile tile;
  PieceStatus status = PieceStatus::kWritten;
  FailureReason failure;  // why a piece failed
  // A piece skipped as blank: the colour of its first pixel, which the blank test measured the
  // others against.
  std::optional<Rgba8> blank;
};

struct SplitOutcome {
  // Why the picture stopped being read (memory, a damaged picture, a stop); the pieces of earlier
  // bands stay. None when the whole picture was read.
  FailureReason failure;
  // The pieces tried, in the plan's order.
  std::vector<PieceOutcome> pieces;
  long long written = 0;
  long long skipped = 0;
  long long failed = 0;
  // The stop token ended the cut: the pieces after the last one reported were not tried, or were
  // finished and counted without being reported; every piece on disk is whole.
  bool stopped = false;

  bool Complete() const { return !failure && failed == 0 && !stopped; }
};

// The file of tile j of the plan; asked on the calling thread, in the plan's order, shortly
// before the piece is written.
using PieceNamer = std::function<std::string(long long j)>;

// Called on the calling thread after each piece is tried, in the plan's order.
using PieceCallback = std::function<void(const PieceOutcome&)>;

// Cuts the picture by the plan and writes tile j to the file `name_piece(j)`. PNG pieces that do
// not overlap and need no blank test are written as the picture's rows are read (memory: a few
// rows and one compressor per column); otherwise the picture is read one band of tiles at a time,
// so memory grows with the tallest band (with its overlap), not with the picture. `stop` is looked
// at between pieces and while a band is read; a piece is whole on disk or absent.
SplitOutcome SplitPicture(PictureReader& reader, const TilePlan& plan, const PieceNamer& name_piece,
                          const SplitSettings& settings, const PieceCallback& after_piece = {},
                          std::stop_token stop = {});

// The oFFs chunk for a piece whose top left pixel lies at (x, y) of its picture.
PngChunk OffsetChunk(int x, int y);

}  // namespace kestrova
