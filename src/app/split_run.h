#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <stop_token>

namespace kestrova {

class ErrorTrap;
class ProgressBarView;

// What a run reads from the window. The list and the output folder are read as the run goes:
// rows may be added meanwhile, and a new output folder takes effect for the pieces after it.
struct SplitRunInput {
  std::function<int()> row_count;
  std::function<QString(int row)> row_text;  // row counted from 1
  std::function<QString()> output_folder;
  int rows = 0;
  int cols = 0;
};

// What a run does to the window.
class SplitRunWindow {
 public:
  virtual ~SplitRunWindow() = default;
  virtual ProgressBarView& Bar() = 0;
  virtual void ShowHourglass() = 0;
  virtual void RestorePointer() = 0;
  // Lets the window repaint and take input; the run calls it at its fixed steps.
  virtual void ProcessEvents() = 0;
};

struct NotSplitFile {
  QString path;
  QString reason;
};

struct SplitRunReport {
  long long pieces_written = 0;
  // Every file that gave no pieces or lost some, in list order.
  QList<NotSplitFile> not_split;
};

// Cuts every listed file into rows × cols pieces in the output folder, with the numbered lines
// of "Start Splitting" running through `trap`: one private run folder for the whole run, then
// SplitPicture for each row, its failures listed for the closing box. A stop request ends the
// run before the next step; what was written stays whole. The inputs were checked before.
SplitRunReport RunSplit(const SplitRunInput& input, SplitRunWindow& window, ErrorTrap& trap,
                        std::stop_token stop);

// The box at the end of a run: "Done.", and the files that were not split with their reasons.
QString ClosingMessage(const SplitRunReport& report);

inline constexpr int kMaxNotSplitLines = 20;

}  // namespace kestrova
