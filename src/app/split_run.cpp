#include "split_run.h"

#include "error_trap.h"
#include "file_utils.h"
#include "run_and_wait.h"
#include "run_folder.h"
#include "split_picture.h"

#include <QFile>

#include <algorithm>
#include <memory>

namespace kestrova {

namespace {

// How often the window gets to repaint while the pieces of one picture are written.
constexpr long long kPiecesBetweenEvents = 16;

// A pipe, device or socket in the list is told as such at once; it is never read.
bool IsNotRegularFile(const QString& path) {
  return OpenRegularFile(QFile::encodeName(path).toStdString()).error == kNotRegularFile;
}

class Run {
 public:
  Run(const SplitRunInput& input, SplitRunWindow& window, ErrorTrap& trap, std::stop_token stop)
      : input_(input), window_(window), trap_(trap), stop_(std::move(stop)) {}

  SplitRunReport Go() {
    trap_.Line(116, [&] { window_.ShowHourglass(); });
    trap_.Line(118, [&] { PrepareRunFolder(); });
    trap_.Line(120, [&] { PrepareConverter(); });
    // The grid was read by the checks and stays the same for the whole run.
    const int file_count = input_.row_count();
    for (int i = 1; i <= file_count && !stop_.stop_requested(); ++i) {
      SplitOne(i, file_count);
    }
    // The run's folder goes with everything in it: the converter, the copy and the JPEG.
    trap_.Line(176, [&] { folder_.reset(); });
    trap_.Line(178, [&] { window_.RestorePointer(); });
    trap_.Line(180, [&] { window_.Bar().SetValue(0); });
    trap_.Line(182, [&] { window_.Bar().SetText(QStringLiteral("Progress Bar")); });
    return report_;
  }

 private:
  void PrepareRunFolder() {
    RunFolderResult made = RunFolder::Create();
    if (!made.folder) {
      setup_failure_ = made.failure;
      Raise(failure_code::kPathNotFound, made.failure.Reason());
    }
    folder_ = std::move(made.folder);
  }

  void PrepareConverter() {
    if (!folder_) {
      return;
    }
    const SplitFailure prepared = folder_->PrepareConverter();
    if (prepared.IsFailure()) {
      setup_failure_ = prepared;
      folder_.reset();
      Raise(failure_code::kPermissionDenied, prepared.Reason());
    }
  }

  void SplitOne(int i, int file_count) {
    QString path;
    trap_.Line(128, [&] { path = input_.row_text(i); });
    trap_.Line(130, [&] {
      const int current_count = std::max(input_.row_count(), 1);
      window_.Bar().SetValue(std::min(100, static_cast<int>(i * 100LL / current_count)));
    });
    trap_.Line(132,
               [&] { window_.Bar().SetText(QStringLiteral("Processing: ") + FileNamePart(path)); });
    trap_.Line(134, [&] { window_.ProcessEvents(); });
    if (stop_.stop_requested()) {
      return;
    }
    trap_.Line(136, [&] { window_.ShowHourglass(); });
    if (!folder_) {
      NotSplit(path, setup_failure_.IsFailure()
                         ? setup_failure_
                         : SplitFailure{SplitFailureKind::kConverterNotWritten, {}});
      return;
    }
    if (IsNotRegularFile(path)) {
      NotSplit(path, {SplitFailureKind::kFileUnreadable, {}, Fail(FailureKind::kNotRegularFile)});
      return;
    }
    SplitResult result;
    trap_.Line(154, [&] { result = SplitWithProgress(path, file_count); });
    report_.pieces_written += result.pieces_written;
    if (result.failure.IsFailure() && !result.stopped) {
      NotSplit(path, result.failure);
    }
  }

  // One picture through the engine, with the window kept alive as the converter and the cutter
  // work: the bar shows a long conversion, and the window repaints between pieces.
  SplitResult SplitWithProgress(const QString& path, int file_count) {
    BarDuringWait wait(&window_.Bar(), window_.Bar().Text(), window_.Bar().Value(), file_count,
                       [this] { window_.ProcessEvents(); });
    bool converted = false;
    const auto progress = [&](const SplitProgress& step) {
      if (step.stage == SplitProgress::Stage::kConverting) {
        wait.Poll(step.converter_polls);
        return;
      }
      // The bar gets its text back as soon as the converter has ended, as after any wait.
      if (!converted) {
        converted = true;
        wait.Finish();
      }
      if (step.stage == SplitProgress::Stage::kCutting &&
          step.pieces_done % kPiecesBetweenEvents == 0) {
        window_.ProcessEvents();
      }
    };
    SplitOptions options;
    options.run_folder = folder_.get();
    // A new output folder typed during the run takes effect for the pieces after it.
    options.current_output_folder = input_.output_folder;
    window_.ProcessEvents();
    const SplitResult result = SplitPicture(path, input_.rows, input_.cols, input_.output_folder(),
                                            options, stop_, progress);
    if (!converted) {
      wait.Finish();
    }
    return result;
  }

  void NotSplit(const QString& path, const SplitFailure& failure) {
    report_.not_split.append({path, failure.Reason()});
  }

  const SplitRunInput& input_;
  SplitRunWindow& window_;
  ErrorTrap& trap_;
  std::stop_token stop_;
  std::unique_ptr<RunFolder> folder_;
  SplitFailure setup_failure_;
  SplitRunReport report_;
};

}  // namespace

SplitRunReport RunSplit(const SplitRunInput& input, SplitRunWindow& window, ErrorTrap& trap,
                        std::stop_token stop) {
  return Run(input, window, trap, std::move(stop)).Go();
}

QString ClosingMessage(const SplitRunReport& report) {
  QString message = QStringLiteral("Done.");
  if (report.not_split.isEmpty()) {
    return message;
  }
  message += QStringLiteral("\n\nNot split:");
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
