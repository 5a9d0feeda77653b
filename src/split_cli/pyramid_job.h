#pragma once

#include "completion_store.h"  // RecordedLevel
#include "input_report.h"
#include "picture_reader.h"
#include "pyramid_builder.h"
#include "pyramid_layouts.h"
#include "split_options.h"

#include <QJsonObject>

#include <functional>
#include <string>
#include <vector>

namespace kestrova {

// kestrova-split's pyramid of one picture, as its options ask: the plan, the files that stand
// for it, its JSON, the tiles it left on disk, and the build itself.
class PyramidJob {
 public:
  explicit PyramidJob(const SplitCommandOptions& options) : options_(options) {}

  PyramidPlan Plan(const std::string& path, int width, int height) const;
  // What two inputs may not share: the pyramid's folder and files, or its zip.
  std::string Name(const std::string& path) const;
  // The file that stands for the whole pyramid: its zip, else its metadata; empty for xyz tiles
  // in a folder, which have none.
  std::string File(const PyramidPlan& plan) const;
  // The layout, levels and tile counts, as --json reports them; with the counts written and
  // skipped once built.
  QJsonObject Json(const PyramidPlan& plan, const PyramidOutcome* outcome) const;
  // Each level as it lies in -o: how many of its planned tiles are there as regular files, and
  // their bytes.
  std::vector<RecordedLevel> TilesOnDisk(const PyramidPlan& plan) const;

  // Builds the pyramid of the picture `reader` reads (`info` is the picture's as opened) into the
  // report: ok, or failed with the reason. `after_tile` runs after each tile, on the thread that
  // stored it.
  void Build(PictureReader& reader, const PictureInfo& info, const PyramidPlan& plan, int threads,
             const std::function<void()>& after_tile, InputReport& report) const;

 private:
  const SplitCommandOptions& options_;
};

}  // namespace kestrova
