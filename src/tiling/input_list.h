#pragma once

#include <istream>
#include <string>
#include <vector>

namespace kestrova {

struct InputList {
  std::vector<std::string> paths;   // the pictures, in the order given, each folder's sorted
  std::vector<std::string> errors;  // a list file or folder that could not be read, with why
};

// Turns command-line inputs into picture paths. An input is a file (taken as it is, picture or
// not: reading it tells), a folder (every picture in its tree, by content; hidden files and
// folders and names beginning with "~" skipped, each real folder entered once), "@LIST" (a file
// of paths, one a line, each expanded the same way) or "-" (such paths on `standard_input`).
InputList ExpandInputs(const std::vector<std::string>& inputs, std::istream& standard_input);

}  // namespace kestrova
