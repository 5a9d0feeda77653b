#pragma once

#include "words.h"  // Counted, SizeText, LeftOutText

#include <string>

namespace kestrova {

// Names and reasons may hold line breaks and terminal controls; a line of ours may not.
std::string OneLine(std::string text);

// "2 rows × 3 columns".
std::string GridText(int rows, int cols);

// "the rightmost 2 pixel columns are not in any piece (--remainder keep|pad|spread keeps them)",
// in the window's words.
std::string DroppedText(int right, int bottom);

// "padded with 2 pixel columns at the right and 1 pixel row at the bottom".
std::string PaddedText(int right, int bottom);

// "photo.png: 1000000 pieces (more than 100000): ...", said before such a picture is cut.
std::string ManyPiecesText(const std::string& input, long long pieces);

}  // namespace kestrova
