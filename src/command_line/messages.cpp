/*
 * Builds the one-line messages the command line prints about grids, left-out pixels, padding and
 * pictures with many pieces. Most of them start from the Qt phrasing helpers shared with the
 * window and are converted to std::string.
 */
#include "messages.h"

#include "tile_plan.h"  // kManyTilesPerPicture

#include <QStringList>

namespace kestrova {

std::string OneLine(std::string text) {
  for (char& c : text) {
    // Only C0 controls and DEL become '?'. Bytes from 0x80 up pass through, so UTF-8 names stay
    // intact.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return text;
}

std::string GridText(int rows, int cols) {
  return (Counted(rows, "row", "rows") + QStringLiteral(" × ") + Counted(cols, "column", "columns"))
      .toStdString();
}

std::string DroppedText(int right, int bottom) {
  // The window's full sentence is reshaped into a clause: lower-case first letter, full stop
  // removed, then the option hint appended.
  QString sentence = LeftOutText(right, bottom);
  sentence[0] = sentence[0].toLower();
  sentence.chop(1);  // the full stop
  return sentence.toStdString() + " (--remainder keep|pad|spread keeps them)";
}

std::string PaddedText(int right, int bottom) {
  QStringList parts;
  if (right > 0) {
    parts << Counted(right, "pixel column", "pixel columns") + QStringLiteral(" at the right");
  }
  if (bottom > 0) {
    parts << Counted(bottom, "pixel row", "pixel rows") + QStringLiteral(" at the bottom");
  }
  return ("padded with " + parts.join(QStringLiteral(" and "))).toStdString();
}

std::string ManyPiecesText(const std::string& input, long long pieces) {
  return input + ": " + std::to_string(pieces) + " pieces, more than " +
         std::to_string(kManyTilesPerPicture) + " files for one picture";
}

}  // namespace kestrova
