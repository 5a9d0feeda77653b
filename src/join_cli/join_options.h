#pragma once

#include "picture_joiner.h"

#include <string>
#include <vector>

namespace kestrova {

struct ParsedJoinOptions {
  JoinRequest request;
  std::string manifest;  // --manifest: where the pieces are listed
  std::string input;     // --input: which input of the manifest
  std::string error;     // a usage error
  bool help = false;
  bool version = false;
};

// Reads kestrova-join's command line (without the program's name). A manifest is only named
// here: ReadManifest reads it.
ParsedJoinOptions ParseJoinOptions(const std::vector<std::string>& arguments);

extern const char kJoinUsage[];

}  // namespace kestrova
