#pragma once

#include <QString>

namespace kestrova {

// Why a picture gave no pieces, or not all of them: a closed list, so that every caller can tell
// the cases apart and every reason a user reads comes from one place.
enum class SplitFailureKind {
  kNone,
  kNoTemporaryFolder,     // no private folder for the run's files could be made
  kConverterNotWritten,   // the converter could not be put into that folder
  kFileUnreadable,        // the input file could not be copied for the converter
  kConverterNotFound,     // the converter file vanished before it could start
  kConverterNotStarted,   // the system refused to start the converter
  kNotConverted,          // the converter gave up on the picture
  kConvertedUnreadable,   // the converter's JPEG could not be read back
  kGridUnusable,          // rows or columns outside 1..32767
  kGridFinerThanPicture,  // a cell would be less than one pixel wide or high
  kOutOfMemory,           // not even one band of cells fits in memory
  kPiecesNotWritten,      // some pieces could not be written
  kStopped,               // the caller asked the work to stop
};

// The plain words for a kind, as a user reads them ("the file could not be read").
QString SplitFailureText(SplitFailureKind kind);

// A kind and, where it helps, the particulars: the converter's own message, the folder that
// could not be used, the sizes that do not fit, the system's reason for a piece.
struct SplitFailure {
  SplitFailureKind kind = SplitFailureKind::kNone;
  QString detail;

  bool IsFailure() const { return kind != SplitFailureKind::kNone; }
  // The sentence for the user: the kind's words, or its particulars where they say more.
  QString Reason() const;
};

}  // namespace kestrova
