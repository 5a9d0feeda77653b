/*
 * Carries one picture through a run. SplitPicture takes or makes a run folder. Convert copies the
 * input there and runs the converter program on the copy. Cut hands the resulting JPEG to
 * CutConvertedPicture, which reads it, checks the grid, plans the tiles and has the imaging engine
 * write the pieces. Each step's failure becomes a SplitFailure kind, and progress goes out through
 * one callback in stages: converting at each poll, converted once, then cutting per piece outcome.
 * The stop token reaches both the converter wait and the engine.
 */
#include "split_picture.h"

#include "converter_file.h"
#include "file_utils.h"
#include "picture_splitter.h"
#include "run_and_wait.h"
#include "run_folder.h"
#include "split_inputs.h"
#include "words.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <thread>

namespace kestrova {

namespace {

// The converter's one line is "kestrova-jpeg: <its input>: <reason>"; the user needs the reason.
QString ConverterReason(const QString& error_output, const QString& converter_input) {
  // Only the first line counts, and each prefix is removed at most once, in this order:
  // "kestrova-jpeg: <copy path>: bad header" gives "bad header".
  QString line = error_output.section(u'\n', 0, 0).trimmed();
  for (const QString& prefix : {QStringLiteral("%1: ").arg(QLatin1String(kConverterFileName)),
                                converter_input + QStringLiteral(": ")}) {
    if (line.startsWith(prefix)) {
      line.remove(0, prefix.size());
    }
  }
  return line;
}

std::optional<SplitFailureKind> StartFailure(int result) {
  if (!IsStartFailure(result)) {
    return std::nullopt;
  }
  // RunProgram adds 53 when the program file does not exist; every other start failure counts as
  // the system refusing to start it.
  return result - kStartFailureBase == 53 ? SplitFailureKind::kConverterNotFound
                                          : SplitFailureKind::kConverterNotStarted;
}

SplitResult Failed(SplitFailure failure) {
  SplitResult result;
  result.failure = std::move(failure);
  return result;
}

// Turns the picture into the run folder's JPEG; none when it is there to be cut.
SplitFailure Convert(const QString& input, const RunFolder& folder, std::stop_token stop,
                     const SplitProgressCallback& progress) {
  // The copy keeps the converter away from the user's file and its name, whatever they are.
  if (!CopyFileChecked(input, folder.CopyPath())) {
    // A failed copy carries no particulars, so Reason() gives the kind's words alone.
    return {SplitFailureKind::kFileUnreadable, {}};
  }
  // The converter writes beside its input, so an older JPEG must not be there to be cut again.
  folder.RemoveJpeg();
  // The file may have been changed or removed since the folder was prepared; it is written again
  // only when this check fails.
  if (!ConverterFileIsIntact(folder.ConverterPath())) {
    if (const SplitFailure prepared = folder.PrepareConverter(); prepared.IsFailure()) {
      return prepared;
    }
  }
  QString errors;
  const auto on_poll = [&](int polls) {
    if (progress) {
      progress({SplitProgress::Stage::kConverting, polls, 0, 0});
    }
  };
  // errors receives the start of the converter's error output, which ConverterReason reads when no
  // JPEG appears.
  const int result = RunProgram(folder.ConverterPath(), ConversionArguments(folder.CopyPath()),
                                stop, on_poll, &errors);
  if (progress) {
    progress({SplitProgress::Stage::kConverted, 0, 0, 0});
  }
  // Stop is looked at before the JPEG, so a converter killed mid-work never has its output cut;
  // the JPEG and its hidden half-written forms are removed.
  if (stop.stop_requested()) {
    folder.RemoveJpeg();
    return {SplitFailureKind::kStopped, {}};
  }
  // A JPEG that is there counts as success whatever the exit code; the result code only matters
  // when the JPEG is missing.
  if (IsExistingFile(folder.JpegPath())) {
    return {};
  }
  if (const auto start_failure = StartFailure(result)) {
    return {*start_failure, {}};
  }
  return {SplitFailureKind::kNotConverted, ConverterReason(errors, folder.CopyPath())};
}

SplitResult Cut(const QString& input, int rows, int cols, const QString& output_folder,
                const RunFolder& folder, const SplitOptions& options, std::stop_token stop,
                const SplitProgressCallback& progress) {
  const QString base_name = BaseName(input);
  // j counts from 0 while file names count from 1, so index 0 becomes <base>_0001.png.
  // options.piece_path replaces this naming entirely, and current_output_folder is asked again for
  // each piece.
  const auto piece_path = [&](long long j) {
    if (options.piece_path) {
      return options.piece_path(j);
    }
    const QString folder_now =
        options.current_output_folder ? options.current_output_folder() : output_folder;
    return PieceFileName(folder_now, base_name, j + 1);
  };
  return CutConvertedPicture(folder.JpegPath(), rows, cols, piece_path, options, std::move(stop),
                             progress);
}

SplitFailureKind GridFailureKind(GridRefusal refusal) {
  return refusal == GridRefusal::kCountOutOfRange ? SplitFailureKind::kGridUnusable
                                                  : SplitFailureKind::kGridFinerThanPicture;
}

int EngineThreads(int writer_threads) {
  // More threads than this gain nothing: the disk and the reading thread keep up with no more.
  constexpr unsigned kMaxWriterThreads = 8;
  // A negative count asks for the machine's cores, clamped to 1..8. Zero or a positive count is
  // used as given, with 0 raised to 1.
  if (writer_threads >= 0) {
    return std::max(1, writer_threads);
  }
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWriterThreads));
}

// What the engine's outcome means for the window: counts, the first failed pieces and the kind.
SplitResult ResultOf(const SplitOutcome& outcome, long long piece_count) {
  SplitResult result;
  result.piece_count = piece_count;
  result.pieces_written = outcome.written;
  result.pieces_not_written = outcome.failed;
  // Only the first kMaxRecordedPieceFailures failed pieces are kept with their index, while the
  // counts above cover all of them.
  for (std::size_t j = 0; j < outcome.pieces.size(); ++j) {
    const PieceOutcome& piece = outcome.pieces[j];
    if (piece.status == PieceStatus::kFailed &&
        result.piece_failures.size() < kMaxRecordedPieceFailures) {
      result.piece_failures.push_back(
          {static_cast<long long>(j), QString::fromStdString(piece.failure.text)});
    }
  }
  result.stopped = outcome.stopped;
  // A stop outranks a read failure of the JPEG, which outranks failed pieces, so the result
  // carries at most one kind.
  if (outcome.stopped) {
    result.failure = {SplitFailureKind::kStopped, {}};
  } else if (outcome.failure) {
    result.failure = {SplitFailureKind::kConvertedUnreadable,
                      QString::fromStdString(outcome.failure.text)};
  } else if (outcome.failed > 0) {
    // When no failure was recorded, an empty first reason is passed on.
    const QString first =
        result.piece_failures.empty() ? QString() : result.piece_failures.front().reason;
    result.failure = {SplitFailureKind::kPiecesNotWritten,
                      NotWrittenText(outcome.failed, piece_count, "pieces", first)};
  }
  return result;
}

}  // namespace

SplitResult CutConvertedPicture(const QString& jpeg_path, int rows, int cols,
                                const std::function<QString(long long index)>& piece_path,
                                const SplitOptions& options, std::stop_token stop,
                                const SplitProgressCallback& progress) {
  // The pieces are cells of a bitmap: RGB whatever the converter's JPEG holds.
  ReadOptions read;
  read.rgb8 = true;
  const OpenedSource opened = OpenPicture(QFile::encodeName(jpeg_path).toStdString(), read);
  if (!opened.reader) {
    return Failed({SplitFailureKind::kConvertedUnreadable, {}, opened.failure});
  }
  PictureReader& reader = *opened.reader;
  const CellGridResult grid = CellGridFor(reader.info().width, reader.info().height, rows, cols);
  // A refusal other than a count out of range is reported as the grid being finer than the
  // picture, with the grid's own error text as detail.
  if (!grid.ok()) {
    return Failed({GridFailureKind(grid.refusal), QString::fromStdString(grid.error)});
  }
  TileRequest request;
  request.rows = rows;
  request.cols = cols;
  request.remainder = Remainder::kDrop;
  const TilePlan plan = PlanTiles(reader.info().width, reader.info().height, request);
  SplitSettings settings;
  settings.encoding.compression = options.compression;
  settings.threads = EngineThreads(options.writer_threads);
  settings.record_offsets = false;
  const long long piece_count = grid.grid.CellCount();
  long long pieces_done = 0;
  const SplitOutcome outcome = SplitPicture(
      reader, plan, [&](long long j) { return QFile::encodeName(piece_path(j)).toStdString(); },
      settings,
      [&](const PieceOutcome& piece) {
        if (progress) {
          progress({SplitProgress::Stage::kCutting, 0, ++pieces_done, piece_count,
                    piece.status == PieceStatus::kWritten});
        }
      },
      std::move(stop));
  return ResultOf(outcome, piece_count);
}

SplitResult SplitPicture(const QString& input, int rows, int cols, const QString& output_folder,
                         const SplitOptions& options, std::stop_token stop,
                         const SplitProgressCallback& progress) {
  // own_folder keeps a folder made here alive until return; its destructor removes the folder and
  // its files. A folder given in options is used as is and left to its owner, and its converter is
  // checked only in Convert.
  std::unique_ptr<RunFolder> own_folder;
  const RunFolder* folder = options.run_folder;
  if (folder == nullptr) {
    RunFolderResult made = RunFolder::Create();
    if (!made.folder) {
      return Failed(made.failure);
    }
    if (const SplitFailure prepared = made.folder->PrepareConverter(); prepared.IsFailure()) {
      return Failed(prepared);
    }
    own_folder = std::move(made.folder);
    folder = own_folder.get();
  }
  if (const SplitFailure converted = Convert(input, *folder, stop, progress);
      converted.IsFailure()) {
    SplitResult result = Failed(converted);
    // stopped is set only for a stop during conversion; any other conversion failure leaves it
    // false.
    result.stopped = converted.kind == SplitFailureKind::kStopped;
    return result;
  }
  return Cut(input, rows, cols, output_folder, *folder, options, stop, progress);
}

}  // namespace kestrova
