#pragma once

#include "conversion_failure.h"

#include <QString>

namespace kestrova {

// The step of the window's run at which a picture gave no pieces, or not all of them: a closed
// list, so that every caller can tell the cases apart. What was wrong with the picture itself is
// not a kind of this list but of the imaging layer's one set (SplitFailure::picture), worded as
// every program words it; these are the steps that belong to the run alone: its folder, the
// converter program, the grid, the pieces, its stop.
enum class SplitFailureKind {
  kNone,
  kNoTemporaryFolder,     // no private folder for the run's files could be made
  kConverterNotWritten,   // the converter could not be put into that folder
  kFileUnreadable,        // the input file could not be copied for the converter (`picture`: why)
  kConverterNotFound,     // the converter file vanished before it could start
  kConverterNotStarted,   // the system refused to start the converter
  kNotConverted,          // the converter gave up on the picture
  kConvertedUnreadable,   // the converter's JPEG could not be read back (`picture`: why)
  kGridUnusable,          // rows or columns outside 1..32767
  kGridFinerThanPicture,  // a cell would be less than one pixel wide or high
  kPiecesNotWritten,      // some pieces could not be written
  kStopped,               // the caller asked the work to stop
};

// The plain words for a kind, as a user reads them ("the file could not be read").
QString SplitFailureText(SplitFailureKind kind);

// A kind and, where it helps, the particulars: what was wrong with the picture, in the failure
// kinds; otherwise the converter's own line (which it words in those kinds), the folder that
// could not be used, the sizes that do not fit, the system's reason for a piece.
struct SplitFailure {
  SplitFailure() = default;
  SplitFailure(SplitFailureKind kind, QString detail = {}, Failure picture = {})
      : kind(kind), detail(std::move(detail)), picture(std::move(picture)) {}

  SplitFailureKind kind = SplitFailureKind::kNone;
  QString detail;
  Failure picture;

  bool IsFailure() const { return kind != SplitFailureKind::kNone; }
  // The sentence for the user: the kind's words, or its particulars where they say more. The
  // picture's particulars are always Describe's words.
  QString Reason() const;
};

}  // namespace kestrova
