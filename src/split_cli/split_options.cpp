#include "split_options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace kestrova {

const char kSplitUsage[] =
    R"(Usage: kestrova-split [OPTIONS] INPUT...

Cuts pictures into pieces with their exact pixels. INPUT is a picture file, a folder (every
picture in its tree; hidden files and folders are skipped), @LIST (a file with one path a line)
or - (paths on standard input).

  -g, --grid ROWSxCOLS      cells of width div COLS by height div ROWS, as the window cuts
  -t, --tile WIDTHxHEIGHT   tiles of a size in pixels
      --overlap PIXELS      each tile reaches this far into its neighbours (default 0)
      --remainder RULE      drop|keep|pad|spread: the pixels that do not divide evenly
                            (default: drop with --grid, keep with --tile)
      --background COLOUR   fills padding: transparent (default), white, #rrggbb[aa], R,G,B[,A]
  -o, --output DIR          where the pieces go (created when missing; default .)
      --name TEMPLATE       piece names (default {base}_{n:04}.png); fields {base}, {n},
                            {row}, {col} (from 0), {x}, {y}; {n:04} pads with zeros. The
                            extension picks the format: .png, .jpg/.jpeg or .webp
      --start N             the first {n} of each picture (default 1)
      --quality Q           JPEG and WebP quality, 1-100 (default 90)
      --compression MODE    fast|small: PNG pieces written fast (default), or as small as
                            libpng makes them, in about five times the processor time
      --skip-blank[=T]      do not write pieces all of one colour (within T levels, default 0)
                            or all transparent
      --via-jpeg            the window's pieces: through its quality-95 JPEG, over white
      --dry-run             print the plan, write nothing
  -j, --jobs N              pictures at once (default: one per processor)
      --json                one JSON object per input on standard output, then a summary
      --manifest FILE       the same JSON line per input, written to FILE as each one ends
      --shard K/N           only the K-th of N shares of the inputs (sorted by path); every
                            input is in exactly one share. auto: a Slurm array task's share;
                            auto/N: a Kubernetes Indexed Job's, of N
      --resume              skip every input an earlier run split whole with the same options
                            and redo the others (a run with --shard, --resume or --manifest
                            records each input it split whole in DIR/.kestrova-done)
  -q, --quiet               no progress line
  -h, --help                this help
      --version             the version

Zoomable pictures (a pyramid of tiles for deep-zoom viewers and web maps, instead of pieces):
      --pyramid LAYOUT      deepzoom (NAME.dzi, NAME_files/), iiif (IIIF Image API 3.0, level
                            0: NAME/info.json), iiif2 (2.1), xyz (NAME/Z/X/Y, the picture at the
                            top left) or zoomify (NAME/ImageProperties.xml)
  -t, --tile N              the tile size (default: deepzoom 254, iiif 512, xyz and zoomify 256)
      --overlap PIXELS      deepzoom only (default 1)
      --format FORMAT       jpg (default, --quality 85), png (exact pixels) or webp
      --iiif-id URL         the id in info.json (default: the pyramid's folder name)
      --container zip       the whole pyramid as one zip file, its tiles stored as they are
  --quality, --background (xyz padding; JPEG matte), --skip-blank (tiles of the background
  colour, white unless given), -o, --json, --dry-run, --shard and --resume apply too; a whole
  pyramid is the unit of --resume.

Exit status: 0 every input split whole, 1 an input failed or lost pieces (the others are still
done), 2 a usage error (nothing written).

Examples:
  kestrova-split --grid 2x3 photo.png
  kestrova-split --tile 512x512 --overlap 32 --remainder pad -o tiles/ scans/
  kestrova-split -t 256x256 --name '{base}_r{row:03}_c{col:03}.webp' --quality 80 map.tif
  find . -name '*.png' | kestrova-split -g 10x10 --skip-blank --json -o out - > manifest.json
  kestrova-split --pyramid deepzoom --skip-blank -o web/ slide.tif
  kestrova-split --pyramid iiif --iiif-id https://example.org/iiif/map --container zip map.png
  kestrova-split --shard auto --resume -g 4x4 -o /shared/tiles \
      --manifest /shared/manifests/$SLURM_ARRAY_TASK_ID.jsonl /shared/pictures
)";

namespace {

using Setter = std::function<std::string(const std::string& value)>;

struct OptionRule {
  std::string long_name;
  char short_name = 0;
  enum class Value { kNone, kRequired, kOptional } value = Value::kNone;
  Setter set;
};

std::optional<Remainder> ParseRemainder(const std::string& text) {
  static const std::map<std::string, Remainder> kRules = {{"drop", Remainder::kDrop},
                                                          {"keep", Remainder::kKeep},
                                                          {"pad", Remainder::kPad},
                                                          {"spread", Remainder::kSpread}};
  const auto found = kRules.find(text);
  return found == kRules.end() ? std::nullopt : std::optional<Remainder>(found->second);
}

bool Seen(const std::set<std::string>& seen, const char* option) {
  return seen.count(option) > 0;
}

// The checks of a pyramid's options, which are set in `options.pyramid`.
std::string CheckPyramid(SplitCommandOptions& options, const std::set<std::string>& seen,
                         std::optional<PieceFormat> format, const std::string& iiif_id) {
  for (const char* option : {"grid", "remainder", "name", "start", "via-jpeg"}) {
    if (Seen(seen, option)) {
      return std::string("--") + option + " does not apply to --pyramid";
    }
  }
  PyramidRequest& pyramid = *options.pyramid;
  if (Seen(seen, "tile")) {
    if (options.request.tile_width != options.request.tile_height) {
      return "--tile takes one size with --pyramid: pyramid tiles are square";
    }
    pyramid.tile = options.request.tile_width;
  }
  if (Seen(seen, "overlap")) {
    pyramid.overlap = options.request.overlap;
  }
  pyramid.format = format.value_or(PieceFormat::kJpeg);
  if (!iiif_id.empty() && pyramid.layout != PyramidLayout::kIiif3 &&
      pyramid.layout != PyramidLayout::kIiif2) {
    return "--iiif-id takes --pyramid iiif or iiif2";
  }
  pyramid.iiif_id = iiif_id;
  if (!Seen(seen, "quality")) {
    options.quality = kPyramidQuality;
  }
  if (options.inputs.empty()) {
    return "no INPUT given";
  }
  // The request's own limits, before any picture is read.
  return PlanPyramid(pyramid, 1, 1, "check").error;
}

// The checks that need every option.
std::string CheckTogether(SplitCommandOptions& options, const std::set<std::string>& seen,
                          std::optional<PieceFormat> format, const std::string& iiif_id) {
  if (options.pyramid) {
    return CheckPyramid(options, seen, format, iiif_id);
  }
  for (const char* option : {"format", "iiif-id", "container"}) {
    if (Seen(seen, option)) {
      return std::string("--") + option + " takes --pyramid";
    }
  }
  const bool grid = Seen(seen, "grid");
  const bool tile = Seen(seen, "tile");
  if (grid == tile) {
    return "give either --grid ROWSxCOLS or --tile WIDTHxHEIGHT";
  }
  if (options.inputs.empty()) {
    return "no INPUT given";
  }
  const NameTemplate name = NameTemplate::Parse(options.name_template);
  if (!name.ok()) {
    return name.error();
  }
  if (options.via_jpeg && (!grid || options.request.EffectiveRemainder() != Remainder::kDrop ||
                           options.request.overlap != 0 || options.skip_blank ||
                           options.background || name.format() != PieceFormat::kPng)) {
    return "--via-jpeg cuts the window's grid into PNG pieces: it takes --grid, and no "
           "--overlap, --remainder other than drop, --background, --skip-blank or other format";
  }
  return {};
}

}  // namespace

std::optional<long long> ParseNumber(const std::string& text, long long minimum,
                                     long long maximum) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long long value = std::stoll(text);
  if (value < minimum || value > maximum) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::pair<int, int>> ParseDimensions(const std::string& text) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string::npos) {
    return std::nullopt;
  }
  const auto first = ParseNumber(text.substr(0, x), 1, 1'000'000'000);
  const auto second = ParseNumber(text.substr(x + 1), 1, 1'000'000'000);
  if (!first || !second) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<int>(*first), static_cast<int>(*second));
}

std::string OptionsFingerprint(const SplitCommandOptions& options) {
  const TileRequest& request = options.request;
  std::string text = std::string("kestrova-split ") + KESTROVA_VERSION;
  text += request.IsGrid()
              ? "; grid " + std::to_string(request.rows) + "x" + std::to_string(request.cols)
              : "; tile " + std::to_string(request.tile_width) + "x" +
                    std::to_string(request.tile_height);
  text += "; overlap " + std::to_string(request.overlap);
  text += "; remainder " + std::to_string(static_cast<int>(request.EffectiveRemainder()));
  if (options.background) {
    const Rgba8& colour = *options.background;
    text += "; background " + std::to_string(colour.r) + "," + std::to_string(colour.g) + "," +
            std::to_string(colour.b) + "," + std::to_string(colour.a);
  }
  text += "; name " + options.name_template;
  text += "; start " + std::to_string(options.start);
  text += "; quality " + std::to_string(options.quality);
  if (options.small_pieces) {
    text += "; compression small";
  }
  if (options.skip_blank) {
    text += "; skip-blank " + std::to_string(*options.skip_blank);
  }
  if (options.via_jpeg) {
    text += "; via-jpeg";
  }
  if (options.pyramid) {
    const PyramidRequest& pyramid = *options.pyramid;
    text += std::string("; pyramid ") + PyramidLayoutName(pyramid.layout) + " tile " +
            std::to_string(pyramid.tile) + " overlap " + std::to_string(pyramid.overlap) +
            " format " + TileExtension(pyramid.format) + " iiif-id " + pyramid.iiif_id;
    if (options.zip_container) {
      text += " in a zip";
    }
  }
  return text;
}

ParsedSplitOptions ParseSplitOptions(const std::vector<std::string>& arguments) {
  ParsedSplitOptions parsed;
  SplitCommandOptions& options = parsed.options;
  std::set<std::string> seen;
  std::optional<PieceFormat> format;
  std::string iiif_id;
  using Value = OptionRule::Value;
  const std::vector<OptionRule> rules = {
      {"grid", 'g', Value::kRequired,
       [&](const std::string& value) -> std::string {
         const auto rows_cols = ParseDimensions(value);
         if (!rows_cols) {
           return "--grid takes ROWSxCOLS, such as 2x3";
         }
         options.request.rows = rows_cols->first;
         options.request.cols = rows_cols->second;
         return {};
       }},
      {"tile", 't', Value::kRequired,
       [&](const std::string& value) -> std::string {
         // One number is a square.
         const auto side = ParseNumber(value, 1, 1'000'000'000);
         const auto size = side ? std::make_pair(int(*side), int(*side)) : ParseDimensions(value);
         if (!size) {
           return "--tile takes WIDTHxHEIGHT in pixels, such as 512x512";
         }
         options.request.tile_width = size->first;
         options.request.tile_height = size->second;
         return {};
       }},
      {"overlap", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         const auto overlap = ParseNumber(value, 0, 1'000'000'000);
         if (!overlap) {
           return "--overlap takes a number of pixels, 0 or more";
         }
         options.request.overlap = static_cast<int>(*overlap);
         return {};
       }},
      {"remainder", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.request.remainder = ParseRemainder(value);
         return options.request.remainder ? "" : "--remainder takes drop, keep, pad or spread";
       }},
      {"background", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.background = ParseColour(value);
         return options.background ? "" : "--background: unknown colour \"" + value + "\"";
       }},
      {"output", 'o', Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.output_folder = value;
         return value.empty() ? "--output takes a folder" : "";
       }},
      {"name", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.name_template = value;
         return {};
       }},
      {"start", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         const auto start = ParseNumber(value, 0, 1'000'000'000'000);
         options.start = start.value_or(0);
         return start ? "" : "--start takes a whole number, 0 or more";
       }},
      {"quality", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         const auto quality = ParseNumber(value, 1, 100);
         options.quality = static_cast<int>(quality.value_or(0));
         return quality ? "" : "--quality takes a number from 1 to 100";
       }},
      {"compression", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.small_pieces = value == "small";
         return value == "fast" || value == "small" ? "" : "--compression takes fast or small";
       }},
      {"skip-blank", 0, Value::kOptional,
       [&](const std::string& value) -> std::string {
         const auto threshold =
             value.empty() ? std::optional<long long>(0) : ParseNumber(value, 0, 255);
         if (!threshold) {
           return "--skip-blank takes a threshold from 0 to 255";
         }
         options.skip_blank = static_cast<int>(*threshold);
         return {};
       }},
      {"via-jpeg", 0, Value::kNone,
       [&](const std::string&) -> std::string {
         options.via_jpeg = true;
         return {};
       }},
      {"dry-run", 0, Value::kNone,
       [&](const std::string&) -> std::string {
         options.dry_run = true;
         return {};
       }},
      {"jobs", 'j', Value::kRequired,
       [&](const std::string& value) -> std::string {
         const auto jobs = ParseNumber(value, 1, 4096);
         options.jobs = static_cast<int>(jobs.value_or(0));
         return jobs ? "" : "--jobs takes a number from 1 to 4096";
       }},
      {"manifest", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.manifest = value;
         return value.empty() ? "--manifest takes a file name" : "";
       }},
      {"shard", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         const ShardChoice choice = ParseShard(value, ProcessSchedulerEnvironment());
         options.shard = choice.shard;
         return choice.error;
       }},
      {"resume", 0, Value::kNone,
       [&](const std::string&) -> std::string {
         options.resume = true;
         return {};
       }},
      {"pyramid", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         const std::optional<PyramidLayout> layout = ParsePyramidLayout(value);
         if (!layout) {
           return "--pyramid takes deepzoom, iiif, iiif2, xyz or zoomify";
         }
         options.pyramid = PyramidRequest{};
         options.pyramid->layout = *layout;
         return {};
       }},
      {"format", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         static const std::map<std::string, PieceFormat> kFormats = {{"png", PieceFormat::kPng},
                                                                     {"jpg", PieceFormat::kJpeg},
                                                                     {"jpeg", PieceFormat::kJpeg},
                                                                     {"webp", PieceFormat::kWebp}};
         const auto found = kFormats.find(value);
         if (found == kFormats.end()) {
           return "--format takes png, jpg or webp";
         }
         format = found->second;
         return {};
       }},
      {"iiif-id", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         iiif_id = value;
         return value.empty() ? "--iiif-id takes a URL" : "";
       }},
      {"container", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.zip_container = value == "zip";
         return options.zip_container ? "" : "--container takes zip";
       }},
      {"json", 0, Value::kNone,
       [&](const std::string&) -> std::string {
         options.json = true;
         return {};
       }},
      {"quiet", 'q', Value::kNone,
       [&](const std::string&) -> std::string {
         options.quiet = true;
         return {};
       }},
      {"help", 'h', Value::kNone,
       [&](const std::string&) -> std::string {
         parsed.help = true;
         return {};
       }},
      {"version", 0, Value::kNone,
       [&](const std::string&) -> std::string {
         parsed.version = true;
         return {};
       }},
  };
  bool only_inputs = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (only_inputs || argument == "-" || argument.size() < 2 || argument[0] != '-') {
      options.inputs.push_back(argument);
      continue;
    }
    if (argument == "--") {
      only_inputs = true;
      continue;
    }
    const bool is_long = argument.rfind("--", 0) == 0;
    const std::size_t equals = is_long ? argument.find('=') : std::string::npos;
    const std::string name = is_long ? argument.substr(2, equals - 2) : argument.substr(1, 1);
    const OptionRule* rule = nullptr;
    for (const OptionRule& candidate : rules) {
      if (is_long ? candidate.long_name == name : candidate.short_name == name[0]) {
        rule = &candidate;
      }
    }
    if (rule == nullptr) {
      parsed.error = "unknown option " + (is_long ? "--" + name : "-" + name);
      return parsed;
    }
    std::string value;
    const std::string shown = "--" + rule->long_name;
    if (equals != std::string::npos) {
      if (rule->value == Value::kNone) {
        parsed.error = shown + " takes no value";
        return parsed;
      }
      value = argument.substr(equals + 1);
    } else if (!is_long && argument.size() > 2) {
      if (rule->value == Value::kNone) {
        parsed.error = "unknown option " + argument;
        return parsed;
      }
      value = argument.substr(2);
    } else if (rule->value == Value::kRequired) {
      if (i + 1 >= arguments.size()) {
        parsed.error = shown + " needs a value";
        return parsed;
      }
      value = arguments[++i];
    }
    if (std::string failure = rule->set(value); !failure.empty()) {
      parsed.error = failure;
      return parsed;
    }
    seen.insert(rule->long_name);
  }
  if (!parsed.help && !parsed.version) {
    parsed.error = CheckTogether(options, seen, format, iiif_id);
  }
  return parsed;
}

}  // namespace kestrova
