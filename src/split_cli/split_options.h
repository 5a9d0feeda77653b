#pragma once

#include "name_template.h"
#include "option_parser.h"
#include "piece_pixels.h"  // Rgba8
#include "pyramid_layouts.h"
#include "shard.h"
#include "tile_plan.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// Everything kestrova-split was asked to do, checked.
struct SplitCommandOptions {
  std::vector<std::string> inputs;
  TileRequest request;
  std::string output_folder = ".";
  std::string name_template = kDefaultNameTemplate;
  long long start = 1;
  int quality = 90;
  bool small_pieces = false;  // --compression small: PNG pieces as small as ISA-L makes them
  std::optional<Rgba8> background;
  std::optional<int> skip_blank;
  bool via_jpeg = false;
  bool dry_run = false;
  bool json = false;
  bool quiet = false;
  int jobs = 0;                // 0: one per processor
  std::optional<Shard> shard;  // only this share of the inputs
  bool resume = false;         // skip inputs an earlier run split whole with the same options
  std::string manifest;        // where each input's JSON line goes; empty: nowhere
  // --pyramid: each input becomes a zoomable pyramid of tiles instead of pieces.
  std::optional<PyramidRequest> pyramid;
  bool zip_container = false;  // --container zip: the whole pyramid as one zip file
};

// Everything that decides the pieces' names and bytes, as one text: an input split whole under
// another text is split again by --resume.
std::string OptionsFingerprint(const SplitCommandOptions& options);

struct ParsedSplitOptions {
  SplitCommandOptions options;
  std::string error;  // a usage error, to be reported with exit code 2
  bool help = false;
  bool version = false;
};

// The most pictures split at once.
inline constexpr int kMaxJobs = 4096;

// kestrova-split's option table, each row writing into `parsed`: an option, its range, its
// default, its help and the modes it applies to are said in one place.
std::vector<OptionRule> SplitOptionRules(ParsedSplitOptions& parsed);

// Reads the command line (without the program's name).
ParsedSplitOptions ParseSplitOptions(const std::vector<std::string>& arguments);

// What --help prints: the options from the table, with the words around them.
std::string SplitUsage();

}  // namespace kestrova
