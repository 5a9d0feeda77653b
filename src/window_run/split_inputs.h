#pragma once

#include "tile_plan.h"  // kMaxGridCount

#include <QString>

#include <optional>

namespace kestrova {

// The number a text starts with, read the way the grid fields are read: blanks, tabs and line
// feeds are ignored wherever they stand; then an optional sign, digits, at most one "." and an
// optional exponent ("E" or "D"); "&H" and "&O" start a hexadecimal or octal whole number. A text
// without a leading number reads as 0.
double LeadingNumber(const QString& text);

// A grid field's count: its leading number made whole with ties to even, or nothing when that
// number is not above 0 or the whole number is 0 or above kMaxGridCount.
std::optional<int> GridCount(const QString& text);

// `number` in decimal, with "0" put in front until it is `width` characters long.
QString ZeroPad(long long number, int width);

// The name a picture's pieces are named after: the part of the path after the last "/", cut at
// its first ".".
QString BaseName(const QString& path);

// The name of piece `number` (counted from 1) of a picture with the given base name.
QString PieceName(const QString& base_name, long long number);

// The same in the output folder.
QString PieceFileName(const QString& output_folder, const QString& base_name, long long number);

// The checks before a run, in their order: the first refusal's message, or nothing.
struct SplitCheckInput {
  int row_count = 0;
  std::optional<bool> output_is_folder;
  QString rows_text;
  QString cols_text;
  bool imaging_failed = false;
};
struct SplitRefusal {
  int message_line;  // the run's line of its message
  QString message;
};
std::optional<SplitRefusal> CheckSplitInputs(const SplitCheckInput& input);

}  // namespace kestrova
