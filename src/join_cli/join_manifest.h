#pragma once

#include "picture_joiner.h"

#include <string>

namespace kestrova {

// Adds to `request` the pieces of one input from the JSON lines kestrova-split --json or
// --manifest wrote: the input named (by any path to the same file, or by its file name when that
// is unique in the manifest), or the only one there is. Each line is checked as untrusted input;
// piece files are taken from the manifest's folder unless their paths are absolute. Empty on
// success, the reason otherwise.
std::string ReadManifest(const std::string& manifest_path, const std::string& input,
                         JoinRequest& request);

// The same for a manifest's text, read from `manifest_path`.
std::string ReadManifestText(const std::string& text, const std::string& manifest_path,
                             const std::string& input, JoinRequest& request);

}  // namespace kestrova
