/*
 * Turns a split failure into the sentence a user reads. SplitFailureText maps each kind to fixed
 * words. Reason() then picks the words alone, the particulars alone, or the words with the
 * particulars in parentheses. It takes the particulars from the picture failure when that is set,
 * and from detail otherwise.
 */
#include "split_failure.h"

namespace kestrova {

// A value outside the listed kinds falls through the switch to the empty text at the end, the same
// text kNone gives.
QString SplitFailureText(SplitFailureKind kind) {
  switch (kind) {
    case SplitFailureKind::kNone:
      return {};
    case SplitFailureKind::kNoTemporaryFolder:
      return QStringLiteral("no folder for temporary files could be used");
    case SplitFailureKind::kConverterNotWritten:
      return QStringLiteral("the converter could not be prepared");
    case SplitFailureKind::kFileUnreadable:
      return QStringLiteral("the file could not be read");
    case SplitFailureKind::kConverterNotFound:
      return QStringLiteral("the converter could not be found");
    case SplitFailureKind::kConverterNotStarted:
      return QStringLiteral("the converter could not be started");
    case SplitFailureKind::kNotConverted:
      return QStringLiteral("the picture could not be converted");
    case SplitFailureKind::kConvertedUnreadable:
      return QStringLiteral("the converted picture could not be read back");
    case SplitFailureKind::kGridUnusable:
      return QStringLiteral("the grid cannot be used");
    case SplitFailureKind::kGridFinerThanPicture:
      return QStringLiteral("the picture is smaller than the grid");
    case SplitFailureKind::kPiecesNotWritten:
      return QStringLiteral("some pieces could not be written");
    case SplitFailureKind::kStopped:
      return QStringLiteral("the work was stopped");
  }
  return {};
}

QString SplitFailure::Reason() const {
  // Picture particulars win over detail: when both are set, detail is not shown.
  const QString particulars = picture ? QString::fromStdString(Describe(picture)) : detail;
  // Empty particulars leave the kind's bare words, so kStopped with no detail reads "the work was
  // stopped".
  if (particulars.isEmpty()) {
    return SplitFailureText(kind);
  }
  switch (kind) {
    // These particulars are whole sentences of their own: the converter's message, the folder's
    // fault, the sizes that do not fit, the count of lost pieces.
    case SplitFailureKind::kNoTemporaryFolder:
    case SplitFailureKind::kConverterNotWritten:
    case SplitFailureKind::kNotConverted:
    case SplitFailureKind::kGridUnusable:
    case SplitFailureKind::kGridFinerThanPicture:
    case SplitFailureKind::kPiecesNotWritten:
      return particulars;
    // Other kinds keep their words and add the particulars: kConverterNotFound with detail "x"
    // reads "the converter could not be found (x)".
    default:
      return SplitFailureText(kind) + QStringLiteral(" (") + particulars + u')';
  }
}

}  // namespace kestrova
