#pragma once

#include "conversion_failure.h"

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrova {

// The small copy's size: a width x height picture made to fit `side` on its longer side, never
// larger than the picture and never 0 on a side (0 x 0 for an empty picture).
struct CopySize {
  int width = 0;
  int height = 0;
};
CopySize FitWithin(int width, int height, int side);

// A picture's upright size and a small copy of it, laid over white.
struct SmallCopy {
  // Why the file gives no picture; none when it was read, or when only its size is known.
  Failure failure;
  int width = 0;  // the picture's upright size
  int height = 0;
  // The copy, 8-bit RGB rows of copy.width x 3 bytes, upright; empty when the picture is too
  // large to be read whole within the pixel limit (only its size is then known).
  CopySize copy;
  std::vector<unsigned char> rgb;
  // What the reading took, for checking the memory a copy costs: the size of the rows decoded
  // and the row buffer they passed through (a picture its reader must hold whole is held
  // besides, within the pixel limit).
  int decoded_width = 0;
  int decoded_height = 0;
  long long largest_buffer_bytes = 0;
};

// Reads the picture at `path` (any format, by content) at a reduced size (ReadOptions::
// reduce_to_side): a JPEG decoded at its DCT scale, every other format's rows averaged, so memory
// stays near one row whatever the picture's size. A picture that must be held whole above
// `whole_pixel_limit` pixels gives its size only. Stops, with kStopped, between rows and scans
// once `stop` is requested. A file cut short by another program while it is read gives
// kChangedWhileRead, never a bus error. The failures are the imaging layer's, as every program
// words them.
SmallCopy ReadSmallCopy(const std::string& path, int side, std::uint64_t whole_pixel_limit,
                        std::stop_token stop = {});

}  // namespace kestrova
