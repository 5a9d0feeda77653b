#pragma once

#include "picture_splitter.h"
#include "tile_plan.h"

#include <QJsonObject>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {

// What became of one input, as --json reports it.
struct InputReport {
  enum class Status { kOk, kFailed, kPlanned };
  std::string input;
  Status status = Status::kOk;
  std::string reason;  // why it failed or lost pieces
  // The failure kind's name (KindName) when the picture could not be read or its files could not
  // all be written (the first that was not).
  std::string kind;
  int width = 0;  // the picture's upright size, when it was read
  int height = 0;
  std::string fingerprint;  // ContentFingerprint of the input, which its PNG pieces record too
  // The pieces written (or, for a plan, to be written), and those skipped as blank.
  std::vector<PieceOutcome> pieces;
  std::vector<PieceOutcome> skipped;
  // Columns and rows of pixels at the right and bottom that are in no piece.
  int dropped_right = 0;
  int dropped_bottom = 0;
  // A plan's padded pixels.
  const TilePlan* plan = nullptr;
  // A pyramid's layout, levels, tile counts and the file that stands for it (--pyramid).
  QJsonObject pyramid;
  // The zip that holds the pieces (--container zip), whose "file"s are names inside it.
  std::string container;
  // Split whole by an earlier run and skipped by this one (--resume): the rest is that run's.
  bool resumed = false;

  // Takes the failure's words and its kind.
  void FailWith(const FailureReason& failure) {
    reason = failure.text;
    kind = KindName(failure.kind);
  }
};

// The input's JSON object: input, status ("ok", "failed" or "planned"), reason, kind (when the
// picture could not be read or written: "cut-short", "not-a-picture", "disk-full", ...), width,
// height, "dropped": {"right": 2, "bottom": 0} (pixels in no piece), fingerprint, and each piece's
// file, x, y, width and height (the picture's pixels it holds), a skipped piece's blank colour;
// "resumed": true for an input an earlier run split; "pyramid" for a zoomable pyramid;
// "container" for the zip that holds the pieces, whose files are then names inside it. A plan
// adds "padded": {"right": ..., "bottom": ...}.
QJsonObject InputJson(const InputReport& report);

// One piece's object of InputJson's "pieces".
QJsonObject PieceJson(const PieceOutcome& piece);

// Reads back what InputJson wrote (for the parent process); false for anything else.
bool ReadInputJson(const QJsonObject& object, InputReport& report);

struct RunSummary {
  long long inputs = 0;
  long long split = 0;
  long long failed = 0;
  long long pieces = 0;
  long long skipped = 0;
  long long resumed = 0;  // of `split`, those an earlier run split
  long long dropped = 0;  // of `split`, those with pixels in no piece
  // The columns and rows every picture of `dropped` leaves out, when they all leave out the same.
  std::optional<std::pair<int, int>> same_dropped;
  bool stopped = false;  // SIGINT or SIGTERM stopped the run
  double seconds = 0;
};

QJsonObject SummaryJson(const RunSummary& summary);

// The object on one line, as --json prints it.
std::string JsonLine(const QJsonObject& object);

}  // namespace kestrova
