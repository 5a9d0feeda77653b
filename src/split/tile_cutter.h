#pragma once

#include "png_writer.h"
#include "split_failure.h"
#include "tile_plan.h"

#include <QString>

#include <functional>
#include <vector>

namespace kestrova {

// The window's failure for a grid that cannot cut a picture.
SplitFailure GridFailure(const CellGridResult& grid);

struct PieceFailure {
  long long index = 0;  // j, from 0
  QString reason;
};

struct CutResult {
  // None when the picture was read and every cell was offered to the writer; otherwise why the
  // file was skipped or stopped (the pieces written before a damaged part of the picture stay).
  SplitFailure failure;
  CellGrid grid;
  long long written_count = 0;
  long long failed_count = 0;
  // The cut stopped early because stop_requested said so; the pieces after it were not tried.
  bool stopped = false;
  // The first pieces that could not be written, at most kMaxRecordedPieceFailures of them.
  std::vector<PieceFailure> piece_failures;

  // Every piece of the grid written.
  bool Complete() const { return !failure.IsFailure() && failed_count == 0; }
};

inline constexpr int kMaxRecordedPieceFailures = 100;

struct CutOptions {
  PngCompression compression = DefaultPngCompression();
  // Called after each piece, written or not; lets the caller keep its window alive.
  std::function<void(long long index, bool written)> after_piece;
  // Asked before each piece is reported; true stops the cut there. Pieces already being written
  // are finished, the rest are not tried; every piece on disk is whole.
  std::function<bool()> stop_requested;
  // Threads that write pieces while the calling thread reads the next band: -1 one per
  // processor, 0 none (each piece is written on the calling thread, one after another). Either
  // way the pieces, their names and the order of the calls above are the same.
  int writer_threads = -1;
};

// Cuts the JPEG picture at `jpeg_path` into rows × cols cells and writes cell j as a PNG file at
// piece_path_for_index(j), j from 0, each an exact copy of that cell of the decoded picture.
// The picture is read one band of cells at a time, so memory grows with a band (cell height ×
// picture width × 3 bytes), not with the picture: with writer threads, the cells of one band are
// written while the next band is read, so two bands when a band is small enough, else one.
// after_piece and stop_requested are only ever called on the calling thread, in index order.
CutResult CutJpegIntoPieces(const QString& jpeg_path, int rows, int cols,
                            const std::function<QString(long long index)>& piece_path_for_index,
                            const CutOptions& options = {});

}  // namespace kestrova
