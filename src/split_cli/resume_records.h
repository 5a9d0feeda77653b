#pragma once

#include "completion_store.h"
#include "input_report.h"
#include "piece_names.h"
#include "pyramid_job.h"
#include "split_options.h"

#include <optional>
#include <string>

namespace kestrova {

// The completion records of a run that may be resumed: what an earlier run finished, and the
// record of each input this run splits whole.
class ResumeRecords {
 public:
  ResumeRecords(const SplitCommandOptions& options, const PieceNames& names,
                const PyramidJob& pyramid);

  // A run that may be resumed, or is part of one that may: --resume, --shard or --manifest.
  bool Kept() const;
  // The report of the earlier run that split the input (of width x height pixels) whole, when
  // --resume may skip it. The record only says which files that run wrote; the report is made
  // anew from this run's plan, and the record counts only when its pieces are exactly the
  // plan's (less blank ones skipped), a pyramid's tiles as they were written.
  std::optional<InputReport> DoneEarlier(const std::string& path, int width, int height) const;
  // Removes the input's record before its pieces are written again; empty on success.
  std::string Discard(const std::string& input) const;
  // Written once every piece is in place. Without it a later --resume splits the input again,
  // so a record that cannot be written makes the input count as failed.
  void Record(InputReport& report, const InputIdentity& identity) const;

 private:
  // The earlier run's pyramid, when its record names the file that stands for it (or nothing,
  // when that file lies deeper), that file is still there, and so are its tiles.
  std::optional<InputReport> PyramidBuiltEarlier(InputReport report,
                                                 const CompletionRecord& record) const;

  const SplitCommandOptions& options_;
  const PieceNames& names_;
  const PyramidJob& pyramid_;
  const CompletionStore store_;
  const std::string fingerprint_;
};

}  // namespace kestrova
