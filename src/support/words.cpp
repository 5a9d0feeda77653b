/*
 * Builds the English phrases the program shows: counts with singular or plural nouns, a picture
 * size, a tally of pieces not written, and what a grid leaves uncovered.
 */
#include "words.h"

#include <QStringList>

namespace kestrova {

QString Counted(long long count, const char* one, const char* many) {
  // Only exactly 1 takes the singular; 0 gives "0 pieces".
  return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

QString SizeText(int width, int height) {
  return QStringLiteral("%1 × %2 pixels").arg(width).arg(height);
}

QString NotWrittenText(long long failed, long long total, const char* many,
                       const QString& first_reason) {
  // The last two values go in with one arg call, so a "%" sequence inside the reason is not filled
  // in again.
  return QStringLiteral("%1 of %2 %3 not written (%4)")
      .arg(failed)
      .arg(total)
      .arg(QLatin1String(many), first_reason);
}

QString LeftOutText(int columns_left, int rows_left) {
  QStringList parts;
  if (columns_left > 0) {
    parts << QStringLiteral("the rightmost ") +
                 Counted(columns_left, "pixel column", "pixel columns");
  }
  if (rows_left > 0) {
    parts << QStringLiteral("the bottom ") + Counted(rows_left, "pixel row", "pixel rows");
  }
  if (parts.isEmpty()) {
    return QStringLiteral("Every pixel is in a piece.");
  }
  QString sentence = parts.join(QStringLiteral(" and "));
  sentence[0] = sentence[0].toUpper();
  // The verb is singular only when one part names one column or row. 1 column and 0 rows give "The
  // rightmost 1 pixel column is not in any piece."; 1 and 1 give two parts and "are".
  const bool one = parts.size() == 1 && (columns_left == 1 || rows_left == 1);
  return sentence +
         (one ? QStringLiteral(" is not in any piece.") : QStringLiteral(" are not in any piece."));
}

}  // namespace kestrova
