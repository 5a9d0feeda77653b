/*
 * Turns an InputReport into the JSON object that --json prints, and reads such an object back so
 * the parent can rebuild a child's report from its report line. Optional fields are written only
 * when they are set: kind, size with its dropped sides, fingerprint, skipped pieces, plan sides,
 * pyramid, container and resumed. ReadInputJson falls back to zero or empty for any field that is
 * missing. Pieces use the same object shape in both directions. Written and skipped pieces are
 * told apart only by the array they appear in.
 */
#include "input_report.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace kestrova {

namespace {

// A value outside the three statuses falls through the switch and is reported as "failed".
const char* StatusName(InputReport::Status status) {
  switch (status) {
    case InputReport::Status::kOk:
      return "ok";
    case InputReport::Status::kFailed:
      return "failed";
    case InputReport::Status::kPlanned:
      return "planned";
  }
  return "failed";
}

QJsonArray PiecesJson(const std::vector<PieceOutcome>& pieces) {
  QJsonArray array;
  for (const PieceOutcome& piece : pieces) {
    array.append(PieceJson(piece));
  }
  return array;
}

QJsonObject Sides(int right, int bottom) {
  return QJsonObject{{"right", right}, {"bottom", bottom}};
}

// Rebuilds pieces from PieceJson objects and gives every one the status passed in, since the
// objects do not record it. A missing padded_width or padded_height falls back to the source size,
// which undoes PieceJson leaving out unpadded sizes. A missing "blank" reaches ParseColour as an
// empty string.
std::vector<PieceOutcome> PiecesFrom(const QJsonArray& array, PieceStatus status) {
  std::vector<PieceOutcome> pieces;
  for (const QJsonValue& value : array) {
    const QJsonObject object = value.toObject();
    PieceOutcome piece;
    piece.file = object.value("file").toString().toStdString();
    piece.tile.source = {object.value("x").toInt(), object.value("y").toInt(),
                         object.value("width").toInt(), object.value("height").toInt()};
    piece.tile.width = object.value("padded_width").toInt(piece.tile.source.width);
    piece.tile.height = object.value("padded_height").toInt(piece.tile.source.height);
    piece.status = status;
    piece.blank = ParseColour(object.value("blank").toString().toStdString());
    pieces.push_back(piece);
  }
  return pieces;
}

}  // namespace

QJsonObject PieceJson(const PieceOutcome& piece) {
  QJsonObject object{{"file", QString::fromStdString(piece.file)},
                     {"x", piece.tile.source.x},
                     {"y", piece.tile.source.y},
                     {"width", piece.tile.source.width},
                     {"height", piece.tile.source.height}};
  // Both padded sizes are written when either differs from the source rectangle. Example: a
  // 500×500 tile holding 500×320 pixels of the picture gets height 320 with padded_width 500 and
  // padded_height 500.
  if (piece.tile.width != piece.tile.source.width ||
      piece.tile.height != piece.tile.source.height) {
    object.insert("padded_width", piece.tile.width);
    object.insert("padded_height", piece.tile.height);
  }
  if (piece.blank) {
    object.insert("blank", QString::fromStdString(HexColour(*piece.blank)));
  }
  return object;
}

QJsonObject InputJson(const InputReport& report) {
  QJsonObject object{{"input", QString::fromStdString(report.input)},
                     {"status", StatusName(report.status)},
                     {"reason", QString::fromStdString(report.reason)}};
  if (!report.kind.empty()) {
    object.insert("kind", QString::fromStdString(report.kind));
  }
  // A width of 0 means the picture was never read, so its size and dropped sides are left out.
  if (report.width > 0) {
    object.insert("width", report.width);
    object.insert("height", report.height);
    object.insert("dropped", Sides(report.dropped_right, report.dropped_bottom));
  }
  if (!report.fingerprint.empty()) {
    object.insert("fingerprint", QString::fromStdString(report.fingerprint));
  }
  object.insert("pieces", PiecesJson(report.pieces));
  if (!report.skipped.empty()) {
    object.insert("skipped", PiecesJson(report.skipped));
  }
  // For a plan, insert replaces the "dropped" written above, so a plan's report takes its dropped
  // sides from the plan and not from the report's own fields.
  if (report.plan != nullptr) {
    object.insert("dropped", Sides(report.plan->dropped_right, report.plan->dropped_bottom));
    object.insert("padded", Sides(report.plan->padded_right, report.plan->padded_bottom));
  }
  if (!report.pyramid.isEmpty()) {
    object.insert("pyramid", report.pyramid);
  }
  if (!report.container.empty()) {
    object.insert("container", QString::fromStdString(report.container));
  }
  if (report.resumed) {
    object.insert("resumed", true);
  }
  return object;
}

// Only "input" and "status" are required, and any status other than "ok" or "planned" reads as
// failed. The plan pointer is never set here, and the "padded" sides are not read back.
bool ReadInputJson(const QJsonObject& object, InputReport& report) {
  if (!object.contains("input") || !object.contains("status")) {
    return false;
  }
  report.input = object.value("input").toString().toStdString();
  const QString status = object.value("status").toString();
  report.status = status == "ok"        ? InputReport::Status::kOk
                  : status == "planned" ? InputReport::Status::kPlanned
                                        : InputReport::Status::kFailed;
  report.reason = object.value("reason").toString().toStdString();
  report.kind = object.value("kind").toString().toStdString();
  report.width = object.value("width").toInt();
  report.height = object.value("height").toInt();
  report.fingerprint = object.value("fingerprint").toString().toStdString();
  report.pieces = PiecesFrom(object.value("pieces").toArray(), PieceStatus::kWritten);
  report.skipped = PiecesFrom(object.value("skipped").toArray(), PieceStatus::kSkipped);
  report.pyramid = object.value("pyramid").toObject();
  report.container = object.value("container").toString().toStdString();
  report.resumed = object.value("resumed").toBool();
  const QJsonObject dropped = object.value("dropped").toObject();
  // A missing "dropped" object gives 0 on both sides, and a negative value is raised to 0.
  report.dropped_right = std::max(0, dropped.value("right").toInt());
  report.dropped_bottom = std::max(0, dropped.value("bottom").toInt());
  return true;
}

// "summary" is a key that InputJson never writes, so this line's object differs from every input
// object. same_dropped is not included.
QJsonObject SummaryJson(const RunSummary& summary) {
  return QJsonObject{{"summary", true},
                     {"inputs", summary.inputs},
                     {"split", summary.split},
                     {"failed", summary.failed},
                     {"pieces", summary.pieces},
                     {"skipped", summary.skipped},
                     {"resumed", summary.resumed},
                     {"dropped", summary.dropped},
                     {"stopped", summary.stopped},
                     {"seconds", summary.seconds}};
}

// The compact form has no line breaks, so one object fits one printed line and one report message.
std::string JsonLine(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace kestrova
