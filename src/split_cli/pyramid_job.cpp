/*
 * Turns kestrova-split's options into one picture's pyramid. Plan and Name take the input's base
 * name within -o, File picks the zip or the metadata file, Json reports the plan and, once built,
 * the counts, and TilesOnDisk counts the planned tiles actually present. Build checks the memory
 * budget, opens a zip or claims the pyramid folder, builds through a TileSink, then settles the
 * report from the outcome. The options are held by reference and must outlive the job.
 */
#include "pyramid_job.h"

#include "messages.h"
#include "pyramid_folder.h"
#include "tile_sink.h"
#include "words.h"

#include <QJsonArray>

#include <sys/stat.h>

#include <memory>

namespace kestrova {
namespace {

// A zip that is not whole is not kept: the tiles written into it are gone with it.
void LoseTiles(PyramidOutcome& outcome) {
  // Every written count moves into failed, per level and in total: a level with 5 written and 1
  // failed ends with 0 written and 6 failed.
  for (PyramidTileCounts& level : outcome.levels) {
    level.failed += level.written;
    level.written = 0;
  }
  outcome.total.failed += outcome.total.written;
  outcome.total.written = 0;
}

}  // namespace

PyramidPlan PyramidJob::Plan(const std::string& path, int width, int height) const {
  return PlanPyramid(*options_.pyramid, width, height, BaseNameOf(path));
}

std::string PyramidJob::Name(const std::string& path) const {
  // Only a zip container adds ".zip"; otherwise the bare base name is what two inputs may not
  // share.
  return JoinPath(options_.output_folder,
                  BaseNameOf(path) + (options_.zip_container ? ".zip" : ""));
}

std::string PyramidJob::File(const PyramidPlan& plan) const {
  if (options_.zip_container) {
    return JoinPath(options_.output_folder, plan.name + ".zip");
  }
  // Outside a zip, -o is joined only to a metadata path the plan actually has.
  return plan.MetadataPath().empty() ? std::string()
                                     : JoinPath(options_.output_folder, plan.MetadataPath());
}

QJsonObject PyramidJob::Json(const PyramidPlan& plan, const PyramidOutcome* outcome) const {
  QJsonArray levels;
  for (std::size_t k = 0; k < plan.levels.size(); ++k) {
    const PyramidLevel& level = plan.levels[k];
    QJsonObject object{{"level", level.number},  {"scale", level.scale}, {"width", level.width},
                       {"height", level.height}, {"cols", level.cols},   {"rows", level.rows},
                       {"tiles", level.Tiles()}};
    // Per-level counts are added only when an outcome is given and holds that level.
    if (outcome != nullptr && k < outcome->levels.size()) {
      object.insert("written", outcome->levels[k].written);
      object.insert("skipped", outcome->levels[k].skipped);
    }
    levels.append(object);
  }
  QJsonObject pyramid{{"layout", PyramidLayoutName(plan.layout)},
                      {"tile", plan.tile},
                      {"overlap", plan.overlap},
                      {"format", TileExtension(plan.format)},
                      {"file", QString::fromStdString(File(plan))},
                      {"tiles", plan.TileCount()},
                      {"levels", levels}};
  if (outcome != nullptr) {
    pyramid.insert("written", outcome->total.written);
    pyramid.insert("skipped", outcome->total.skipped);
  }
  return pyramid;
}

std::vector<RecordedLevel> PyramidJob::TilesOnDisk(const PyramidPlan& plan) const {
  std::vector<RecordedLevel> levels(plan.levels.size());
  for (std::size_t k = 0; k < plan.levels.size(); ++k) {
    for (int row = 0; row < plan.levels[k].rows; ++row) {
      for (int col = 0; col < plan.levels[k].cols; ++col) {
        const std::string tile =
            JoinPath(options_.output_folder, plan.TilePath(static_cast<int>(k), col, row));
        struct stat status {};
        // lstat rather than stat, so a symbolic link at a tile's path is not counted; only regular
        // files count, and their sizes are summed as bytes.
        if (::lstat(tile.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
          ++levels[k].tiles;
          levels[k].bytes += static_cast<std::uint64_t>(status.st_size);
        }
      }
    }
  }
  return levels;
}

void PyramidJob::Build(PictureReader& reader, const PictureInfo& info, const PyramidPlan& plan,
                       int threads, const std::function<void()>& after_tile,
                       InputReport& report) const {
  // Refused before anything is written, so an earlier pyramid is not replaced for nothing.
  if (std::string over = PyramidOverMemoryBudget(plan, info); !over.empty()) {
    report.reason = over;
    report.kind = KindName(FailureKind::kOverMemoryBudget);
    return;
  }
  std::unique_ptr<TileSink> sink;
  if (options_.zip_container) {
    auto zip = std::make_unique<ZipSink>(File(plan));
    // A zip that cannot be opened fails the report before any tile is built.
    if (zip->error()) {
      report.FailWith(zip->error());
      return;
    }
    sink = std::move(zip);
  } else {
    // The folder is claimed before any tile is written; a failed claim ends the build with nothing
    // written.
    if (const FailureReason failure = ClaimPyramidFolder(options_.output_folder, plan)) {
      report.FailWith(failure);
      return;
    }
    sink = std::make_unique<FolderSink>(options_.output_folder);
  }
  PyramidSettings settings;
  settings.encoding.quality = options_.quality;
  // Tiles are for viewers on the web, seen scaled: 4:2:0 as web pictures are.
  settings.encoding.subsample_chroma = true;
  // Only a background with alpha above zero becomes the encoder's matte; the background itself is
  // passed on either way.
  if (options_.background && options_.background->a > 0) {
    settings.encoding.matte = *options_.background;
  }
  settings.background = options_.background;
  settings.skip_blank = options_.skip_blank;
  settings.threads = threads;
  settings.after_tile = after_tile;
  PyramidOutcome outcome = BuildPyramid(reader, plan, *sink, settings);
  // An incomplete zip is not kept, so its tiles are counted as failed.
  if (options_.zip_container && !outcome.Complete()) {
    LoseTiles(outcome);
  }
  // A folder that got no tiles is given back; one with some tiles keeps them.
  if (!options_.zip_container && !outcome.Complete() && outcome.total.written == 0) {
    ReleaseEmptyPyramidFolder(options_.output_folder, plan);
  }
  // The JSON is set before the status, so a failed report still carries the level counts.
  report.pyramid = Json(plan, &outcome);
  // A failure of the whole build wins over tile failures; these are told as a count of the plan's
  // tiles, with the first failed tile's kind and text.
  if (outcome.failure) {
    report.FailWith(outcome.failure);
  } else if (outcome.total.failed > 0) {
    report.FailWith({outcome.tile_failure.kind,
                     NotWrittenText(outcome.total.failed, plan.TileCount(), "tiles",
                                    QString::fromStdString(outcome.tile_failure.text))
                         .toStdString()});
  } else {
    report.status = InputReport::Status::kOk;
  }
}

}  // namespace kestrova
