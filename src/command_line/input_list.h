#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace kestrova {

struct InputList {
  std::vector<std::string> paths;   // the pictures, in the order given, each folder's sorted
  std::vector<std::string> errors;  // a list file or folder that could not be read, with why
  // Files found in the folders given that are not pictures, in the order found.
  std::vector<std::string> not_pictures;
};

// The longest line of a list of paths, in bytes: the longest path Linux opens and a carriage
// return.
inline constexpr std::size_t kMaxListLineBytes = 4096;

// Turns command-line inputs into picture paths. An input is a file (taken as it is, picture or
// not: reading it tells), a folder (every picture in its tree, by content; hidden files and
// folders and names beginning with "~" skipped, each real folder entered once; a folder without
// a picture is an error), "@LIST" (a
// regular file of paths, one a line, each expanded the same way) or "-" (such paths on
// `standard_input`). A device, FIFO or socket, named or listed, is refused as not a regular
// file; a list whose line is longer than kMaxListLineBytes is read no further.
InputList ExpandInputs(const std::vector<std::string>& inputs, std::istream& standard_input);

}  // namespace kestrova
