/*
 * Turns one picture into numbered PNG pieces in two steps: Convert copies the input into a run
 * folder, runs the converter on that copy and checks that its JPEG appeared, then Cut hands that
 * JPEG to CutJpegIntoPieces and turns the cut's counts into a SplitResult. SplitPicture either
 * borrows the caller's RunFolder or makes its own, which removes its files when it goes out of
 * scope. Every failure is reported as a SplitFailureKind, and a stop request is checked after the
 * converter returns and between pieces.
 */
#include "split_picture.h"

#include "converter_file.h"
#include "file_utils.h"
#include "run_and_wait.h"
#include "run_folder.h"
#include "split_inputs.h"

#include <memory>

namespace kestrova {

namespace {

// The converter's one line is "kestrova-jpeg: <its input>: <reason>"; the user needs the reason.
QString ConverterReason(const QString& error_output, const QString& converter_input) {
  // Only the first line is used. For example, "<converter name>: <copy path>: bad header" is
  // reduced to "bad header"; an empty output gives an empty reason.
  QString line = error_output.section(u'\n', 0, 0).trimmed();
  // The converter's own prefix is stripped first, because the input prefix only comes after it.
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
  // Any other value is an ordinary exit code, which says nothing about why no JPEG exists. The
  // code maps error number 53 to the converter not being found and every other start failure to
  // not started.
  return result - kStartFailureBase == 53 ? SplitFailureKind::kConverterNotFound
                                          : SplitFailureKind::kConverterNotStarted;
}

// Only the failure is set; the counts and the stopped flag keep their defaults.
SplitResult Failed(SplitFailureKind kind, QString detail = {}) {
  SplitResult result;
  result.failure = {kind, std::move(detail)};
  return result;
}

// Turns the picture into the run folder's JPEG; none when it is there to be cut.
SplitFailure Convert(const QString& input, const RunFolder& folder, std::stop_token stop,
                     const SplitProgressCallback& progress) {
  // The copy keeps the converter away from the user's file and its name, whatever they are.
  if (!CopyFileChecked(input, folder.CopyPath())) {
    return {SplitFailureKind::kFileUnreadable, {}};
  }
  // The converter writes beside its input, so an older JPEG must not be there to be cut again.
  folder.RemoveJpeg();
  // The file in a borrowed folder may have been altered since it was made, so it is written again
  // before each run.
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
  const int result = RunProgram(folder.ConverterPath(), ConversionArguments(folder.CopyPath()),
                                stop, on_poll, &errors);
  if (progress) {
    progress({SplitProgress::Stage::kConverted, 0, 0, 0});
  }
  // This is checked before the JPEG, so a stopped run never cuts a JPEG, even a complete one.
  if (stop.stop_requested()) {
    folder.RemoveJpeg();
    return {SplitFailureKind::kStopped, {}};
  }
  // If the JPEG exists, the conversion counts as a success whatever RunProgram returned.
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
  CutOptions cut_options;
  cut_options.compression = options.compression;
  cut_options.writer_threads = options.writer_threads;
  const long long piece_count = static_cast<long long>(rows) * cols;
  cut_options.after_piece = [&](long long index, bool) {
    if (progress) {
      progress({SplitProgress::Stage::kCutting, 0, index + 1, piece_count});
    }
  };
  cut_options.stop_requested = [&stop] { return stop.stop_requested(); };
  // The output folder is read again for every piece, so a folder changed mid-run applies to the
  // pieces after the change. Piece numbers start at 1.
  const auto piece_path = [&](long long j) {
    const QString folder_now =
        options.current_output_folder ? options.current_output_folder() : output_folder;
    return PieceFileName(folder_now, base_name, j + 1);
  };
  CutResult cut = CutJpegIntoPieces(folder.JpegPath(), rows, cols, piece_path, cut_options);
  SplitResult result;
  result.failure = cut.failure;
  result.piece_count = cut.grid.CellCount();
  result.pieces_written = cut.written_count;
  result.pieces_not_written = cut.failed_count;
  result.piece_failures = std::move(cut.piece_failures);
  result.stopped = cut.stopped;
  // A stop overrides any other failure of the cut.
  if (result.stopped) {
    result.failure = {SplitFailureKind::kStopped, {}};
  } else if (!result.failure.IsFailure() && cut.failed_count > 0) {
    const QString first =
        result.piece_failures.empty() ? QString() : result.piece_failures.front().reason;
    result.failure = {SplitFailureKind::kPiecesNotWritten,
                      QStringLiteral("%1 of %2 pieces not written (%3)")
                          .arg(cut.failed_count)
                          .arg(result.piece_count)
                          .arg(first)};
  }
  return result;
}

}  // namespace

SplitResult SplitPicture(const QString& input, int rows, int cols, const QString& output_folder,
                         const SplitOptions& options, std::stop_token stop,
                         const SplitProgressCallback& progress) {
  // This keeps a folder made here alive until the function returns; its destructor then deletes
  // the folder and its files.
  std::unique_ptr<RunFolder> own_folder;
  const RunFolder* folder = options.run_folder;
  if (folder == nullptr) {
    RunFolderResult made = RunFolder::Create();
    if (!made.folder) {
      return Failed(made.failure.kind, made.failure.detail);
    }
    // Only a new folder needs its converter written here. A borrowed folder is checked in Convert.
    if (const SplitFailure prepared = made.folder->PrepareConverter(); prepared.IsFailure()) {
      return Failed(prepared.kind, prepared.detail);
    }
    own_folder = std::move(made.folder);
    folder = own_folder.get();
  }
  if (const SplitFailure converted = Convert(input, *folder, stop, progress);
      converted.IsFailure()) {
    SplitResult result = Failed(converted.kind, converted.detail);
    result.stopped = converted.kind == SplitFailureKind::kStopped;
    return result;
  }
  return Cut(input, rows, cols, output_folder, *folder, options, stop, progress);
}

}  // namespace kestrova
