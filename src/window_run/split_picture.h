#pragma once

#include "png_writer.h"
#include "split_failure.h"

#include <QString>

#include <functional>
#include <stop_token>
#include <vector>

namespace kestrova {

class RunFolder;

// How far one picture has come, as the progress callback hears it.
struct SplitProgress {
  // kConverted is heard once, when the converter has ended (whatever its outcome).
  enum class Stage { kConverting, kConverted, kCutting };
  Stage stage = Stage::kConverting;
  int converter_polls = 0;     // while converting: polls of the converter so far, from 1
  long long pieces_done = 0;   // while cutting: pieces offered to the writer so far
  long long piece_count = 0;   // while cutting: the grid's number of cells
  bool piece_written = false;  // while cutting: the piece just done was written
};
using SplitProgressCallback = std::function<void(const SplitProgress&)>;

struct SplitOptions {
  // The folder of a run that splits many pictures: its converter is written once and its files
  // are reused from picture to picture. Without one, the call makes a folder of its own and
  // removes it before it returns.
  const RunFolder* run_folder = nullptr;
  // Asked before each piece for the folder it goes to, for a caller whose output folder may
  // change while a picture is cut; without it every piece goes to the call's output folder.
  std::function<QString()> current_output_folder;
  // Names piece j (from 0) in place of PieceFileName, for a caller with names of its own.
  std::function<QString(long long index)> piece_path;
  PngCompression compression = DefaultPngCompression();
  // Threads that write pieces while the calling thread reads the picture: -1 one per processor,
  // 0 none (each piece is written on the calling thread, one after another). Either way the
  // pieces, their names and the order of the progress calls are the same.
  int writer_threads = -1;
};

// A piece that could not be written, and why.
struct PieceFailure {
  long long index = 0;  // j, from 0
  QString reason;
};

inline constexpr int kMaxRecordedPieceFailures = 100;

// What splitting one picture came to.
struct SplitResult {
  // None when every piece was written. kPiecesNotWritten when some were not (piece_failures
  // says which and why); any other kind means the picture gave no pieces after the failure.
  SplitFailure failure;
  long long piece_count = 0;  // the grid's cells, once the picture was read
  long long pieces_written = 0;
  long long pieces_not_written = 0;
  std::vector<PieceFailure> piece_failures;  // the first ones, at most kMaxRecordedPieceFailures
  bool stopped = false;  // the stop token ended the work; every piece on disk is whole

  bool Complete() const { return !failure.IsFailure() && !stopped; }
};

// Splits the picture at `input` into rows × cols pieces in `output_folder`, named after the
// input (PieceFileName): the picture is copied into the run's private folder, the converter turns
// it into a JPEG (any format the converter reads, turned upright, over white) and the tiling
// engine writes each cell as a PNG under a temporary name that is renamed into place. A piece is
// whole or absent. `stop` is looked at while the converter works (it is killed) and between pieces.
// `progress` hears every converter poll and every piece, on the calling thread. Needs no window,
// no event loop and no QCoreApplication.
SplitResult SplitPicture(const QString& input, int rows, int cols, const QString& output_folder,
                         const SplitOptions& options = {}, std::stop_token stop = {},
                         const SplitProgressCallback& progress = {});

// The cut that follows the conversion: the converter's JPEG at `jpeg_path` cut into rows × cols
// cells (the remainder dropped), cell j written as the PNG file piece_path(j), j from 0, an exact
// copy of that cell of the decoded picture, in RGB (a grey JPEG's grey in each channel), with the
// picture's colour profile. The picture is read
// band by band, so memory grows with a band of cells, not with the picture. A piece is whole or
// absent; `stop` is looked at between pieces; `progress` hears every piece, in order.
SplitResult CutConvertedPicture(const QString& jpeg_path, int rows, int cols,
                                const std::function<QString(long long index)>& piece_path,
                                const SplitOptions& options = {}, std::stop_token stop = {},
                                const SplitProgressCallback& progress = {});

}  // namespace kestrova
