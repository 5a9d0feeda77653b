/*
 * Splits each file in the window's list in turn, for the window's own run. The temporary folder
 * and the converter are set up once, every file reuses the same temp.png and temp.jpg in that
 * folder, and the converter is removed at the end. Each step runs inside trap_, so an error raised
 * there is handled by the ErrorTrap. Files that could not be split are collected in report_ with a
 * reason, and ClosingMessage turns them into the text shown to the user.
 */
#include "split_run.h"

#include "converter_file.h"
#include "error_trap.h"
#include "events.h"
#include "file_utils.h"
#include "run_and_wait.h"
#include "split_inputs.h"
#include "temporary_folder.h"
#include "tile_cutter.h"

#include <QDir>

#include <algorithm>

namespace kestrova {

namespace {

// How often the window gets to repaint while the pieces of one picture are written.
constexpr long long kPiecesBetweenEvents = 16;

// The converter names its input before the reason; the user needs only the reason.
QString ConversionFailureReason(const QString& error_output) {
  // For example, "x: /tmp/temp.png: bad data" gives "bad data". A line without ": " is returned
  // whole.
  const QString first_line = error_output.section(u'\n', 0, 0).trimmed();
  const qsizetype after = first_line.lastIndexOf(QStringLiteral(": "));
  if (first_line.isEmpty()) {
    return QStringLiteral("the picture could not be converted");
  }
  return after < 0 ? first_line : first_line.mid(after + 2);
}

// RunAndWait's start failures lie just above kStartFailureBase; exit codes are 0-255 or -1.
bool IsStartFailure(int result) {
  // Only the 65536 values starting at the base count; any value below the base is treated as an
  // exit code.
  return result >= kStartFailureBase && result < kStartFailureBase + 65536;
}

QString StartFailureReason(int result) {
  const int error_number = result - kStartFailureBase;
  return error_number == 53 ? QStringLiteral("the converter could not be found")
                            : QStringLiteral("the converter could not be started");
}

// A converter killed in the middle of its work cannot remove its half-written JPEG; it writes it
// as "." + the JPEG's name + a random suffix beside the JPEG.
void RemoveConverterLeftovers(const QString& temporary_folder) {
  // Only the converter's hidden partial files are matched; temp.png and temp.jpg are left where
  // they are.
  QDir folder(temporary_folder);
  const QStringList leftovers = folder.entryList({QStringLiteral(".temp.jpg.??????")},
                                                 QDir::Files | QDir::Hidden | QDir::System);
  for (const QString& name : leftovers) {
    folder.remove(name);
  }
}

QString LostPiecesReason(const CutResult& cut) {
  const QString first = cut.piece_failures.empty() ? QString() : cut.piece_failures.front().reason;
  return QStringLiteral("%1 of %2 pieces not written (%3)")
      .arg(cut.failed_count)
      .arg(cut.grid.CellCount())
      .arg(first);
}

class Run {
 public:
  Run(const SplitRunInput& input, SplitRunWindow& window, ErrorTrap& trap)
      : input_(input), window_(window), trap_(trap) {}

  // Setup failures do not end the run. They are stored in setup_failure_, and each file then
  // reports that text as its reason. The window is restored only after the loop, so a shutdown
  // still clears the pointer and the bar.
  SplitRunReport Go() {
    trap_.Line(116, [&] { window_.ShowHourglass(); });
    trap_.Line(118, [&] { PrepareTemporaryFolder(); });
    trap_.Line(120, [&] { PrepareConverter(); });
    trap_.Mark(124);  // the grid was read by the checks and stays the same for the whole run
    // The loop's bound is read once, but SplitOne reads the count again for the bar, so the bar
    // follows the list as it is now.
    const int file_count = input_.row_count();
    trap_.Mark(126);
    for (int i = 1; i <= file_count && !ShutdownRequested(); ++i) {
      SplitOne(i, file_count);
      trap_.Mark(174);
    }
    trap_.Line(176, [&] {
      if (!converter_.isEmpty()) {
        RemoveConverterFile(converter_);
      }
    });
    trap_.Line(178, [&] { window_.RestorePointer(); });
    trap_.Line(180, [&] { window_.Bar().SetValue(0); });
    trap_.Line(182, [&] { window_.Bar().SetText(QStringLiteral("Progress Bar")); });
    return report_;
  }

 private:
  // setup_failure_ is set before Raise, so the message is kept for the per-file reports whatever
  // the trap does with the error.
  void PrepareTemporaryFolder() {
    const TemporaryFolderResult folder = TemporaryFolder();
    if (!folder.ok()) {
      setup_failure_ = folder.error;
      Raise(failure_code::kPathNotFound, folder.error);
    }
    temporary_folder_ = folder.path;
  }

  // With no temporary folder, converter_ stays empty, and every file is then reported with the
  // setup failure instead of being run.
  void PrepareConverter() {
    if (temporary_folder_.isEmpty()) {
      return;
    }
    const ConverterFileResult converter = MakeConverterAvailable(temporary_folder_);
    if (!converter.ok()) {
      setup_failure_ = converter.error;
      Raise(failure_code::kPermissionDenied, converter.error);
    }
    converter_ = converter.path;
  }

  void SplitOne(int i, int file_count) {
    QString path;
    trap_.Line(128, [&] { path = input_.row_text(i); });
    trap_.Line(130, [&] {
      // The maximum avoids a division by zero, and the minimum caps the bar when the list has
      // shrunk. For example, file 3 of 12 gives 25, and file 5 of a list now holding 4 gives 125,
      // which becomes 100.
      const int current_count = std::max(input_.row_count(), 1);
      window_.Bar().SetValue(std::min(100, static_cast<int>(i * 100LL / current_count)));
    });
    trap_.Line(132,
               [&] { window_.Bar().SetText(QStringLiteral("Processing: ") + FileNamePart(path)); });
    trap_.Line(134, [] { ProcessPendingEvents(); });
    if (ShutdownRequested()) {
      return;
    }
    trap_.Line(136, [&] { window_.ShowHourglass(); });
    QString base_name;
    trap_.Line(142, [&] { base_name = BaseName(path); });
    // These names are fixed and shared by every file, so a leftover from one file must never be
    // taken for the next.
    const QString temporary_jpeg = temporary_folder_ + QStringLiteral("/temp.jpg");
    const QString temporary_png = temporary_folder_ + QStringLiteral("/temp.png");
    trap_.Mark(146);
    if (converter_.isEmpty()) {
      NotSplit(path, setup_failure_.isEmpty()
                         ? QStringLiteral("the converter could not be prepared")
                         : setup_failure_);
      return;
    }
    bool copied = false;
    trap_.Line(148, [&] { copied = CopyFileChecked(path, temporary_png); });
    if (!copied) {
      // Whatever the temporary copy still holds belongs to another file.
      NotSplit(path, QStringLiteral("the file could not be read"));
      return;
    }
    QStringList arguments;
    trap_.Line(150, [&] { arguments = ConversionArguments(temporary_png); });
    // The converter writes beside its input, so an older JPEG must not be there to be cut again.
    trap_.Line(152, [&] { RemoveFile(temporary_jpeg); });
    QString converter_errors;
    int converter_result = 0;
    trap_.Line(154, [&] {
      // The converter file is written again if it was altered or removed after setup.
      if (!ConverterFileIsIntact(converter_)) {
        PrepareConverter();
      }
      const QString bar_text = window_.Bar().Text();
      // The bar, its text and its value are passed in so the bar can keep moving while the
      // converter runs.
      converter_result = RunAndWait(converter_, arguments, 0, &window_.Bar(), bar_text,
                                    window_.Bar().Value(), file_count, &converter_errors);
    });
    trap_.Mark(156);
    // A file stopped here is not listed as not split; only the converter's partial JPEG is
    // removed.
    if (ShutdownRequested()) {
      RemoveConverterLeftovers(temporary_folder_);
      return;
    }
    if (!IsExistingFile(temporary_jpeg)) {
      NotSplit(path, IsStartFailure(converter_result) ? StartFailureReason(converter_result)
                                                      : ConversionFailureReason(converter_errors));
      return;
    }
    CutResult cut;
    // Pieces written are counted even when the cut then fails. A cut failure is reported before
    // any lost pieces.
    trap_.Line(168, [&] { cut = CutPieces(temporary_jpeg, base_name); });
    report_.pieces_written += cut.written_count;
    if (!cut.failure.isEmpty()) {
      NotSplit(path, cut.failure);
    } else if (cut.failed_count > 0) {
      NotSplit(path, LostPiecesReason(cut));
    }
  }

  CutResult CutPieces(const QString& temporary_jpeg, const QString& base_name) {
    CutOptions options;
    options.after_piece = [](long long index, bool) {
      // Events are handled after the 16th, 32nd and every further 16th piece (indices 15, 31 and
      // so on), so the window repaints during long cuts.
      if (index % kPiecesBetweenEvents == kPiecesBetweenEvents - 1) {
        ProcessPendingEvents();
      }
    };
    // Closing the window stops the cut between two pieces; each piece is whole or absent.
    options.stop_requested = [] { return ShutdownRequested(); };
    return CutJpegIntoPieces(
        temporary_jpeg, input_.rows, input_.cols,
        [&](long long j) { return PieceFileName(input_.output_folder(), base_name, j + 1); },
        options);
  }

  void NotSplit(const QString& path, const QString& reason) {
    // Entries keep the order in which the files were processed, and ClosingMessage shows them in
    // that order.
    report_.not_split.append({path, reason});
  }

  const SplitRunInput& input_;
  SplitRunWindow& window_;
  ErrorTrap& trap_;
  QString temporary_folder_;
  QString converter_;
  QString setup_failure_;
  SplitRunReport report_;
};

}  // namespace

SplitRunReport RunSplit(const SplitRunInput& input, SplitRunWindow& window, ErrorTrap& trap) {
  return Run(input, window, trap).Go();
}

QString ClosingMessage(const SplitRunReport& report) {
  QString message = QStringLiteral("Done.");
  if (report.not_split.isEmpty()) {
    return message;
  }
  message += QStringLiteral("\n\nNot split:");
  // Up to kMaxNotSplitLines entries are listed. For example, 3 entries beyond that limit add the
  // line "and 3 more".
  const qsizetype shown = std::min<qsizetype>(report.not_split.size(), kMaxNotSplitLines);
  for (qsizetype i = 0; i < shown; ++i) {
    message += u'\n' + report.not_split[i].path + QStringLiteral(": ") + report.not_split[i].reason;
  }
  if (report.not_split.size() > shown) {
    message += QStringLiteral("\nand %1 more").arg(report.not_split.size() - shown);
  }
  return message;
}

}  // namespace kestrova
