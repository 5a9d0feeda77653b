/*
 * Reads and writes the completion records that let --resume skip an input an earlier run finished.
 * DoneEarlier rebuilds the report from this run's plan and accepts a record only when it fits that
 * plan piece by piece, or, for a pyramid, its file and the tiles on disk. Record writes a record
 * after a whole split. Both use the options' fingerprint, computed once on construction, and the
 * store kept in the output folder.
 */
#include "resume_records.h"

#include "file_utils.h"
#include "tile_sink.h"  // JoinPath

#include <sys/stat.h>

#include <utility>

namespace kestrova {

ResumeRecords::ResumeRecords(const SplitCommandOptions& options, const PieceNames& names,
                             const PyramidJob& pyramid)
    : options_(options),
      names_(names),
      pyramid_(pyramid),
      store_(options.output_folder),
      fingerprint_(OptionsFingerprint(options)) {}

bool ResumeRecords::Kept() const {
  // Any one of the three keeps records.
  return options_.resume || options_.shard || !options_.manifest.empty();
}

std::string ResumeRecords::Discard(const std::string& input) const {
  return store_.Discard(input);
}

std::optional<InputReport> ResumeRecords::DoneEarlier(const std::string& path, int width,
                                                      int height) const {
  const ResumeCheck check = store_.Check(path, fingerprint_);
  // No record for this path under this fingerprint: the input is split again.
  if (!check.record) {
    return std::nullopt;
  }
  InputReport report;
  report.input = path;
  report.width = width;
  report.height = height;
  if (options_.pyramid) {
    return PyramidBuiltEarlier(std::move(report), *check.record);
  }
  const TilePlan plan = PlanTiles(report.width, report.height, options_.request);
  // No usable size, or a plan with an error, gives no earlier report.
  if (report.width <= 0 || !plan.ok()) {
    return std::nullopt;
  }
  const PieceNamer file = names_.Namer(path, plan);
  std::vector<std::string> names;
  for (long long j = 0; j < plan.TileCount(); ++j) {
    // Names are compared relative to -o, the form Record writes them in.
    names.push_back(names_.RelativeToOutput(file(j)));
  }
  // When this gives nothing, the record does not fit the plan's names and the input is split
  // again.
  const std::optional<std::vector<bool>> written = PlannedPiecesRecorded(*check.record, names);
  if (!written) {
    return std::nullopt;
  }
  for (long long j = 0; j < plan.TileCount(); ++j) {
    // A piece the record lacks is accepted only under --skip-blank, as a skipped piece; otherwise
    // the earlier run did not finish it.
    if ((*written)[static_cast<std::size_t>(j)]) {
      report.pieces.push_back({file(j), plan.Tile(j), PieceStatus::kWritten, {}, {}});
    } else if (options_.skip_blank) {
      // Its colour is not recorded: a join fills its place only as asked.
      report.skipped.push_back({file(j), plan.Tile(j), PieceStatus::kSkipped, {}, {}});
    } else {
      return std::nullopt;
    }
  }
  report.dropped_right = plan.dropped_right;
  report.dropped_bottom = plan.dropped_bottom;
  // The fingerprint is taken from the input as it is now, not from the record.
  report.fingerprint = ContentFingerprint(path);
  report.resumed = true;
  return report;
}

std::optional<InputReport> ResumeRecords::PyramidBuiltEarlier(
    InputReport report, const CompletionRecord& record) const {
  const PyramidPlan plan = pyramid_.Plan(report.input, report.width, report.height);
  if (report.width <= 0 || !plan.error.empty()) {
    return std::nullopt;
  }
  const std::string file = pyramid_.File(plan);
  const std::string name = names_.RelativeToOutput(file);
  // Only a file lying directly in -o is recorded, so the record holds exactly that one name, or no
  // name when the file lies deeper or there is none.
  const bool recorded = IsPlainName(name);
  if (record.pieces.size() != (recorded ? 1u : 0u) || (recorded && record.pieces[0].name != name)) {
    return std::nullopt;
  }
  struct stat status {};
  // The recorded file must still be a regular file; lstat does not follow a link.
  if (!file.empty() && (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))) {
    return std::nullopt;
  }
  // A folder pyramid also needs each level's tile count and bytes on disk to equal the recorded
  // ones; a zip's tiles are inside the file checked above.
  if (!options_.zip_container && record.levels != pyramid_.TilesOnDisk(plan)) {
    return std::nullopt;
  }
  report.status = InputReport::Status::kOk;
  report.pyramid = pyramid_.Json(plan, nullptr);
  report.resumed = true;
  return report;
}

void ResumeRecords::Record(InputReport& report, const InputIdentity& identity) const {
  CompletionRecord record;
  record.input = report.input;
  record.options = fingerprint_;
  record.identity = identity;
  for (const PieceOutcome& piece : report.pieces) {
    // Pieces are recorded by their name relative to -o, with 0 in the second field.
    record.pieces.push_back({names_.RelativeToOutput(piece.file), 0});
  }
  // A pyramid is recorded by the one file written after all its tiles when that file lies in
  // the output folder itself (the .dzi, the zip); the others are looked for on resuming.
  if (const std::string file = report.pyramid.value("file").toString().toStdString();
      !file.empty() && IsPlainName(names_.RelativeToOutput(file))) {
    record.pieces.push_back({names_.RelativeToOutput(file), 0});
  }
  if (options_.pyramid && !options_.zip_container) {
    // The plan is made again from the report's size, and the tiles are counted as they lie on disk
    // after the build.
    record.levels = pyramid_.TilesOnDisk(pyramid_.Plan(report.input, report.width, report.height));
  }
  // A record that cannot be written turns a successful report into a failed one.
  if (const std::string failure = store_.Write(record); !failure.empty()) {
    report.status = InputReport::Status::kFailed;
    report.reason = "split whole, but its completion record was not written: " + failure;
  }
}

}  // namespace kestrova
