#pragma once

#include "input_report.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// The run's counts from its inputs' reports; `unreported_pieces` are pieces that children
// stopped mid-way finished without telling.
RunSummary CountReports(const std::vector<std::optional<InputReport>>& reports,
                        long long unreported_pieces);

// What the run's last line tells beside the counts.
struct SummaryWords {
  bool tiles = false;               // a pyramid run: tiles, not pieces
  bool at_least = false;            // some pieces were finished without being told
  std::string open;                 // the one pyramid's file to open; empty: none
  std::string stopped_by;           // the signal that stopped the run, for a person
  bool records_completion = false;  // --resume can skip what this run finished
};

// "2 of 3 pictures split, 12 pieces written; ...", or what a stopped run left.
std::string SummaryLine(const RunSummary& summary, const SummaryWords& words);

}  // namespace kestrova
