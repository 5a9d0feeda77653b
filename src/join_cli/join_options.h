#pragma once

#include "picture_joiner.h"

#include <string>
#include <vector>

namespace kestrova {

struct ParsedJoinOptions {
  JoinRequest request;
  std::string error;  // a usage error, or a manifest that cannot be read
  bool help = false;
  bool version = false;
};

// Reads kestrova-join's command line (without the program's name); with --manifest, reads the
// manifest too.
ParsedJoinOptions ParseJoinOptions(const std::vector<std::string>& arguments);

// The pieces of one input from the JSON lines kestrova-split --json wrote: the input named, or
// the only one there is. Piece files are taken as written, or beside the manifest when they are
// not found so. Empty on success, the reason otherwise.
std::string ReadManifest(const std::string& manifest_path, const std::string& input,
                         JoinRequest& request);

extern const char kJoinUsage[];

}  // namespace kestrova
