#pragma once

#include <QString>

namespace kestrova {

// "1 piece", "2 pieces".
QString Counted(long long count, const char* one, const char* many);

// "640 × 480 pixels".
QString SizeText(int width, int height);

// What a grid leaves out at the right and bottom, as a sentence: "The rightmost 2 pixel columns
// and the bottom 1 pixel row are not in any piece."; "Every pixel is in a piece." for none.
QString LeftOutText(int columns_left, int rows_left);

// Why a picture's pieces or tiles are not all written: "2 of 9 pieces not written (why the first
// was not)". `many` names what was counted ("pieces", "tiles").
QString NotWrittenText(long long failed, long long total, const char* many,
                       const QString& first_reason);

}  // namespace kestrova
