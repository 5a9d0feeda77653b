#pragma once

#include "option_parser.h"
#include "picture_joiner.h"

#include <string>
#include <vector>

namespace kestrova {

struct ParsedJoinOptions {
  JoinRequest request;
  std::string manifest;  // --manifest: where the pieces are listed
  std::string input;     // --input: which input of the manifest
  std::string error;     // a usage error
  bool json = false;     // one JSON line on standard output, as kestrova-split --json
  bool quiet = false;    // no progress line
  bool help = false;
  bool version = false;
};

// kestrova-join's option table, each row writing into `parsed`.
std::vector<OptionRule> JoinOptionRules(ParsedJoinOptions& parsed);

// Reads kestrova-join's command line (without the program's name). A manifest is only named
// here: ReadManifest reads it.
ParsedJoinOptions ParseJoinOptions(const std::vector<std::string>& arguments);

// The --json line of a join: output, status ("ok" or "failed"), reason, width and height, in
// the style of kestrova-split --json.
std::string JoinJsonLine(const std::string& output, const JoinResult& result);

// What --help prints: the options from the table, with the words around them.
std::string JoinUsage();

}  // namespace kestrova
