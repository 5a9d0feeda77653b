/*
 * Prints a picture's --dry-run plan on standard output, either as one JSON line or as indented
 * lines for a person. The JSON form takes the input's line, whose piece list is empty, and writes
 * each planned piece into that list as it is named, so only one piece's JSON exists at a time. The
 * forms for people print a header line, then any dropped or padded pixels, then one line per piece
 * or per pyramid level.
 */
#include "plan_report.h"

#include "messages.h"
#include "words.h"

#include <cstdio>

namespace kestrova {

void PrintPlanJson(const InputReport& report, const TilePlan& plan, const PieceNamer& file) {
  const std::string line = JsonLine(InputJson(report));
  const std::string empty_pieces = "\"pieces\":[]";
  const std::size_t at = line.find(empty_pieces);
  // A failed input, or a line with no empty piece list to fill, is printed unchanged.
  if (report.status != InputReport::Status::kPlanned || at == std::string::npos) {
    std::printf("%s\n", line.c_str());
    return;
  }
  // Writes up to and including the list's "[" but not its "]": if the 11-byte "\"pieces\":[]"
  // starts at byte 40, bytes 0 to 49 go out, and the tail printed after the pieces starts at byte
  // 50 with "]".
  std::fwrite(line.data(), 1, at + empty_pieces.size() - 1, stdout);
  // Each piece's JSON follows a comma, except the first.
  for (long long j = 0; j < plan.TileCount(); ++j) {
    std::printf(
        "%s%s", j == 0 ? "" : ",",
        JsonLine(PieceJson({file(j), plan.Tile(j), PieceStatus::kWritten, {}, {}})).c_str());
  }
  std::printf("%s\n", line.c_str() + at + empty_pieces.size() - 1);
}

void PrintPlanForPeople(const InputReport& report, const TilePlan& plan, const PieceNamer& file) {
  std::printf("%s: %s, %s, %s\n", OneLine(report.input).c_str(),
              SizeText(report.width, report.height).toStdString().c_str(),
              GridText(plan.rows, plan.cols).c_str(),
              Counted(plan.TileCount(), "piece", "pieces").toStdString().c_str());
  if (plan.dropped_right > 0 || plan.dropped_bottom > 0) {
    std::printf("  %s\n", DroppedText(plan.dropped_right, plan.dropped_bottom).c_str());
  }
  if (plan.padded_right > 0 || plan.padded_bottom > 0) {
    std::printf("  %s\n", PaddedText(plan.padded_right, plan.padded_bottom).c_str());
  }
  for (long long j = 0; j < plan.TileCount(); ++j) {
    const PlannedTile tile = plan.Tile(j);
    const PixelRect& source = tile.source;
    std::printf("  %s  at %d,%d  %s", OneLine(file(j)).c_str(), source.x, source.y,
                SizeText(source.width, source.height).toStdString().c_str());
    // A piece whose size differs from its source rectangle was padded by the plan.
    if (tile.width != source.width || tile.height != source.height) {
      std::printf(", padded to %s", SizeText(tile.width, tile.height).toStdString().c_str());
    }
    std::printf("\n");
  }
}

void PrintPyramidPlanForPeople(const InputReport& report, const PyramidPlan& plan,
                               const std::string& file) {
  std::printf("%s: %d x %d pixels, a %s pyramid of %zu levels, %lld tiles of %d pixels",
              OneLine(report.input).c_str(), report.width, report.height,
              PyramidLayoutName(plan.layout), plan.levels.size(), plan.TileCount(), plan.tile);
  if (plan.overlap > 0) {
    std::printf(" (overlap %d)", plan.overlap);
  }
  std::printf(", %s\n", TileExtension(plan.format));
  for (const PyramidLevel& level : plan.levels) {
    std::printf("  level %d: %d x %d pixels, %d x %d tiles\n", level.number, level.width,
                level.height, level.cols, level.rows);
  }
  // Nothing is printed when the pyramid has no file standing for it.
  if (!file.empty()) {
    std::printf("  %s\n", OneLine(file).c_str());
  }
}

}  // namespace kestrova
