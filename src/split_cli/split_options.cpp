#include "split_options.h"

#include "tile_plan.h"  // kMaxGridCount

#include <map>
#include <set>

namespace kestrova {

const char kSplitUsage[] =
    R"(Usage: kestrova-split [OPTIONS] INPUT...

Cuts pictures into pieces with their exact pixels. INPUT is a picture file, a folder (every
picture in its tree; hidden files and folders are skipped), @LIST (a file with one path a line)
or - (paths on standard input).

  -g, --grid ROWSxCOLS      cells of width div COLS by height div ROWS, as the window cuts
  -t, --tile WIDTHxHEIGHT   tiles of a size in pixels (-t 512: 512x512), each side 1-65500
      --overlap PIXELS      each tile reaches this far into its neighbours (default 0)
      --remainder RULE      drop|keep|pad|spread: the pixels that do not divide evenly
                            (default: drop with --grid, keep with --tile)
      --background COLOUR   fills padding (default transparent): a CSS colour name, none,
                            #rgb, #rrggbb, #rrggbbaa, rgb(R,G,B), rgba(R,G,B,A) or R,G,B[,A]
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
  -j, --jobs N              pictures at once (default and 0: one per processor)
      --json                one JSON object per input on standard output, then a summary
      --manifest FILE       the same JSON line per input, written to FILE as each one ends
      --shard K/N           only the K-th of N shares of the inputs (sorted by path); every
                            input is in exactly one share. auto: a Slurm array task's share;
                            auto/N: a Kubernetes Indexed Job's, of N
      --resume              skip every input an earlier run split whole with the same options
                            and redo the others (a run with --shard, --resume or --manifest
                            records each input it split whole in DIR/.kestrova-done)
  -q, --quiet               no progress line and no summary (the progress line is drawn
                            only when standard error is a terminal)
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

Short options combine (-qg 2x3); a value follows its option (--grid 2x3, --grid=2x3, -g2x3),
except the optional value of --skip-blank, which takes "=" (--skip-blank=8).

Exit status: 0 every input split whole, 1 an input failed or lost pieces (the others are still
done), 2 a usage error (nothing written), 130 or 143 stopped by Ctrl-C (SIGINT) or SIGTERM
(partial files removed; --resume finishes the rest).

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

std::optional<Remainder> ParseRemainder(const std::string& text) {
  static const std::map<std::string, Remainder> kRules = {{"drop", Remainder::kDrop},
                                                          {"keep", Remainder::kKeep},
                                                          {"pad", Remainder::kPad},
                                                          {"spread", Remainder::kSpread}};
  const auto found = kRules.find(text);
  return found == kRules.end() ? std::nullopt : std::optional<Remainder>(found->second);
}

bool Seen(const ParsedSplitOptions& parsed, const char* option) {
  return parsed.given.count(option) > 0;
}

// The checks of a pyramid's options, which are set in `options.pyramid`.
std::string CheckPyramid(ParsedSplitOptions& parsed) {
  SplitCommandOptions& options = parsed.options;
  for (const char* option : {"grid", "remainder", "name", "start", "via-jpeg"}) {
    if (Seen(parsed, option)) {
      return std::string("--") + option + " does not apply to --pyramid";
    }
  }
  PyramidRequest& pyramid = *options.pyramid;
  if (Seen(parsed, "tile")) {
    if (options.request.tile_width != options.request.tile_height) {
      return "--tile takes one size with --pyramid: pyramid tiles are square";
    }
    pyramid.tile = options.request.tile_width;
  }
  if (Seen(parsed, "overlap")) {
    pyramid.overlap = options.request.overlap;
  }
  pyramid.format = parsed.format.value_or(PieceFormat::kJpeg);
  if (!parsed.iiif_id.empty() && pyramid.layout != PyramidLayout::kIiif3 &&
      pyramid.layout != PyramidLayout::kIiif2) {
    return "--iiif-id takes --pyramid iiif or iiif2";
  }
  pyramid.iiif_id = parsed.iiif_id;
  if (!Seen(parsed, "quality")) {
    options.quality = kPyramidQuality;
  }
  if (options.inputs.empty()) {
    return "no INPUT given";
  }
  // The request's own limits, before any picture is read.
  return PlanPyramid(pyramid, 1, 1, "check").error;
}

// The checks that need every option.
std::string CheckTogether(ParsedSplitOptions& parsed) {
  SplitCommandOptions& options = parsed.options;
  if (options.pyramid) {
    return CheckPyramid(parsed);
  }
  for (const char* option : {"format", "iiif-id", "container"}) {
    if (Seen(parsed, option)) {
      return std::string("--") + option + " takes --pyramid";
    }
  }
  const bool grid = Seen(parsed, "grid");
  const bool tile = Seen(parsed, "tile");
  if (grid == tile) {
    return "give either --grid ROWSxCOLS or --tile WIDTHxHEIGHT";
  }
  if (options.inputs.empty()) {
    return "no INPUT given";
  }
  const NameTemplate name = NameTemplate::Parse(options.name_template);
  if (!name.ok()) {
    return "--name: " + name.error();
  }
  if (options.via_jpeg && (!grid || options.request.EffectiveRemainder() != Remainder::kDrop ||
                           options.request.overlap != 0 || options.skip_blank ||
                           options.background || name.format() != PieceFormat::kPng)) {
    return "--via-jpeg cuts the window's grid into PNG pieces: it takes --grid, and no "
           "--overlap, --remainder other than drop, --background, --skip-blank or other format";
  }
  return {};
}

OptionRule Flag(std::string long_name, char short_name, bool& target) {
  return {std::move(long_name), short_name, OptionRule::Value::kNone,
          [&target](const std::string&) -> std::string {
            target = true;
            return {};
          }};
}

}  // namespace

std::optional<std::pair<int, int>> ParseDimensions(const std::string& text, int maximum,
                                                   bool square_allowed) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string::npos && !square_allowed) {
    return std::nullopt;
  }
  const auto first = ParseNumber(text.substr(0, x), 1, maximum);
  const auto second = x == std::string::npos ? first : ParseNumber(text.substr(x + 1), 1, maximum);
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

std::vector<OptionRule> SplitOptionRules(ParsedSplitOptions& parsed) {
  SplitCommandOptions& options = parsed.options;
  using Value = OptionRule::Value;
  return {
      {"grid", 'g', Value::kRequired,
       [&](const std::string& value) -> std::string {
         const auto rows_cols = ParseDimensions(value, kMaxGridCount, false);
         if (!rows_cols) {
           return "--grid takes ROWSxCOLS, each from 1 to " + std::to_string(kMaxGridCount) +
                  ", such as 2x3, not \"" + value + "\"";
         }
         options.request.rows = rows_cols->first;
         options.request.cols = rows_cols->second;
         return {};
       }},
      {"tile", 't', Value::kRequired,
       [&](const std::string& value) -> std::string {
         const auto size = ParseDimensions(value, kMaxPieceSide, true);
         if (!size) {
           return "--tile takes WIDTHxHEIGHT or SIDE in pixels, each from 1 to " +
                  std::to_string(kMaxPieceSide) + ", such as 512x256 or 512, not \"" + value + "\"";
         }
         options.request.tile_width = size->first;
         options.request.tile_height = size->second;
         return {};
       }},
      NumberOption("overlap", 0, 0, kMaxPieceSide,
                   [&](long long overlap) { options.request.overlap = static_cast<int>(overlap); }),
      {"remainder", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.request.remainder = ParseRemainder(value);
         return options.request.remainder
                    ? ""
                    : "--remainder takes drop, keep, pad or spread, not \"" + value + "\"";
       }},
      BackgroundOption(options.background),
      {"output", 'o', Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.output_folder = value;
         return value.empty() ? "-o/--output takes a folder" : "";
       }},
      {"name", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.name_template = value;
         return {};
       }},
      NumberOption("start", 0, 0, 1'000'000'000'000,
                   [&](long long start) { options.start = start; }),
      NumberOption("quality", 0, 1, 100,
                   [&](long long quality) { options.quality = static_cast<int>(quality); }),
      {"compression", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.small_pieces = value == "small";
         return value == "fast" || value == "small"
                    ? ""
                    : "--compression takes fast or small, not \"" + value + "\"";
       }},
      {"skip-blank", 0, Value::kOptional,
       [&](const std::string& value) -> std::string {
         const auto threshold =
             value.empty() ? std::optional<long long>(0) : ParseNumber(value, 0, 255);
         if (!threshold) {
           return "--skip-blank=T takes a threshold from 0 to 255, not \"" + value + "\"";
         }
         options.skip_blank = static_cast<int>(*threshold);
         return {};
       }},
      Flag("via-jpeg", 0, options.via_jpeg),
      Flag("dry-run", 0, options.dry_run),
      NumberOption("jobs", 'j', 0, kMaxJobs,
                   [&](long long jobs) { options.jobs = static_cast<int>(jobs); }),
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
      Flag("resume", 0, options.resume),
      {"pyramid", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         const std::optional<PyramidLayout> layout = ParsePyramidLayout(value);
         if (!layout) {
           return "--pyramid takes deepzoom, iiif, iiif2, xyz or zoomify, not \"" + value + "\"";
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
           return "--format takes png, jpg or webp, not \"" + value + "\"";
         }
         parsed.format = found->second;
         return {};
       }},
      {"iiif-id", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         parsed.iiif_id = value;
         return value.empty() ? "--iiif-id takes a URL" : "";
       }},
      {"container", 0, Value::kRequired,
       [&](const std::string& value) -> std::string {
         options.zip_container = value == "zip";
         return options.zip_container ? "" : "--container takes zip, not \"" + value + "\"";
       }},
      Flag("json", 0, options.json),
      Flag("quiet", 'q', options.quiet),
      Flag("help", 'h', parsed.help),
      Flag("version", 0, parsed.version),
  };
}

ParsedSplitOptions ParseSplitOptions(const std::vector<std::string>& arguments) {
  ParsedSplitOptions parsed;
  std::vector<OptionRule> rules = SplitOptionRules(parsed);
  // Some options mean something only beside others: note which were given.
  for (OptionRule& rule : rules) {
    rule.set = [&given = parsed.given, name = rule.long_name,
                set = std::move(rule.set)](const std::string& value) {
      given.insert(name);
      return set(value);
    };
  }
  ParsedCommandLine command_line = ParseCommandLine(rules, arguments);
  parsed.options.inputs = std::move(command_line.operands);
  parsed.error = std::move(command_line.error);
  if (parsed.error.empty() && !parsed.help && !parsed.version) {
    parsed.error = CheckTogether(parsed);
  }
  return parsed;
}

}  // namespace kestrova
