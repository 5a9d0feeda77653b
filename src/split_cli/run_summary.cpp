/*
 * Folds the inputs' reports into the run's counts and words them as the run's last line.
 * CountReports totals pictures split and failed, pieces and skipped blanks (a pyramid's tiles
 * taken from its report's JSON), resumed inputs, and the pictures that dropped pixels. SummaryLine
 * turns those counts and the SummaryWords into one sentence, rewritten when the run was stopped.
 */
#include "run_summary.h"

#include "messages.h"
#include "words.h"

namespace kestrova {

RunSummary CountReports(const std::vector<std::optional<InputReport>>& reports,
                        long long unreported_pieces) {
  RunSummary summary;
  bool same = true;
  std::pair<int, int> first;
  summary.inputs = static_cast<long long>(reports.size());
  for (const std::optional<InputReport>& report : reports) {
    // Each report is dereferenced, so every entry must be filled before the counts are taken.
    if (report->status == InputReport::Status::kOk) {
      ++summary.split;
    } else {
      ++summary.failed;
    }
    // A report with no "written" or "skipped" in its pyramid object adds 0 from it, as
    // QJsonValue::toInteger does for a missing value.
    summary.pieces += static_cast<long long>(report->pieces.size()) +
                      report->pyramid.value("written").toInteger();
    summary.skipped += static_cast<long long>(report->skipped.size()) +
                       report->pyramid.value("skipped").toInteger();
    summary.resumed += report->resumed ? 1 : 0;
    if (report->status == InputReport::Status::kOk &&
        (report->dropped_right > 0 || report->dropped_bottom > 0)) {
      ++summary.dropped;
      const std::pair<int, int> dropped{report->dropped_right, report->dropped_bottom};
      // same stays true only while each dropping picture drops what the first did: (3,0), (3,0),
      // (0,2) leaves first at (3,0) and same false after the third.
      same = summary.dropped == 1 || (same && dropped == first);
      first = summary.dropped == 1 ? dropped : first;
    }
  }
  // Pieces of stopped pictures that never reported are added once, after the loop.
  summary.pieces += unreported_pieces;
  if (summary.dropped > 0 && same) {
    summary.same_dropped = first;
  }
  return summary;
}

std::string SummaryLine(const RunSummary& summary, const SummaryWords& words) {
  std::string line = std::to_string(summary.split) + " of " +
                     Counted(summary.inputs, "picture", "pictures").toStdString() + " split, " +
                     // A picture stopped mid-way may have finished a few pieces more than it
                     // could tell before it ended.
                     (words.at_least ? "at least " : "") +
                     (words.tiles ? Counted(summary.pieces, "tile", "tiles")
                                  : Counted(summary.pieces, "piece", "pieces"))
                         .toStdString() +
                     " written";
  if (summary.skipped > 0) {
    line += ", " +
            (words.tiles ? Counted(summary.skipped, "blank tile", "blank tiles")
                         : Counted(summary.skipped, "blank piece", "blank pieces"))
                .toStdString() +
            " skipped";
  }
  if (summary.resumed > 0) {
    line += " (" + std::to_string(summary.resumed) + " split by an earlier run)";
  }
  // One shared amount is named with it; differing amounts get the general hint.
  if (summary.same_dropped) {
    line += "; in " + Counted(summary.dropped, "picture", "pictures").toStdString() + " " +
            DroppedText(summary.same_dropped->first, summary.same_dropped->second);
  } else if (summary.dropped > 0) {
    line += "; " + Counted(summary.dropped, "picture has", "pictures have").toStdString() +
            " pixels at the right or bottom that are not in any piece (--remainder "
            "keep|pad|spread keeps them)";
  }
  // A stopped run's line does not offer a file to open.
  if (!words.open.empty() && !summary.stopped) {
    line += "; open " + words.open;
  }
  if (summary.stopped) {
    // The counts so far become the middle of the stopped run's line.
    line = "stopped by " + words.stopped_by + ": " + line + "; no partial file is left; " +
           (words.records_completion
                ? "run again with --resume to split the rest"
                : "this run recorded nothing, so running it again splits every picture again (a "
                  "run with --resume records what it finishes)");
  }
  return line;
}

}  // namespace kestrova
