/*
 * Defines kestrova-split's command line: a table of option rules whose setters are bound to the
 * fields of one ParsedSplitOptions, a chooser that picks the grid, tile or pyramid mode from which
 * options were given, and checks that need several options at once. ParseSplitOptions builds the
 * rules over its own result and passes them, with the modes, to ParseCommandLine. It then runs the
 * pyramid or piece cross-checks, but only when parsing found no error and neither help nor version
 * was asked for. SplitUsage builds the same rules over a throwaway result and prints them grouped
 * by mode. OptionsFingerprint writes the options that shape the output as one line of text.
 */
#include "split_options.h"

#include "tile_plan.h"  // kMaxGridCount

#include <algorithm>
#include <utility>

namespace kestrova {

namespace {

// The modes of kestrova-split: pieces of a grid or of a size, or a pyramid of a layout.
enum : OptionModes {
  // Each mode is its own bit, so a rule's modes can name several modes joined with OR, while
  // ChooseMode returns a single bit (or 0 on error).
  kGridMode = 1 << 0,
  kTileMode = 1 << 1,
  kDeepZoomMode = 1 << 2,
  kIiifMode = 1 << 3,
  kIiif2Mode = 1 << 4,
  kXyzMode = 1 << 5,
  kZoomifyMode = 1 << 6,
};
// Rules marked with either piece bit are listed among the piece options in SplitUsage; pyramid
// rules carry only bits from kPyramidModes.
constexpr OptionModes kPieceModes = kGridMode | kTileMode;
constexpr OptionModes kPyramidModes =
    kDeepZoomMode | kIiifMode | kIiif2Mode | kXyzMode | kZoomifyMode;

// The JPEG and WebP quality of pyramid tiles when none is asked for: tiles are seen scaled, and
// many of them are fetched at once.
constexpr int kPyramidQuality = 85;

// Pairs each layout with its mode bit. The order of this table is the order of the --pyramid
// choices, of the default tile sizes in the help, and of the per-layout mode names.
constexpr std::pair<PyramidLayout, OptionModes> kLayoutModes[] = {
    {PyramidLayout::kDeepZoom, kDeepZoomMode}, {PyramidLayout::kIiif3, kIiifMode},
    {PyramidLayout::kIiif2, kIiif2Mode},       {PyramidLayout::kXyz, kXyzMode},
    {PyramidLayout::kZoomify, kZoomifyMode},
};

// One table feeds both the --remainder choices (through NamesOf) and the setter's lookup (through
// Named), so every name offered as a choice is also one Named can find.
const std::pair<std::string, Remainder> kRemainders[] = {{"drop", Remainder::kDrop},
                                                         {"keep", Remainder::kKeep},
                                                         {"pad", Remainder::kPad},
                                                         {"spread", Remainder::kSpread}};

// Both "jpg" and "jpeg" map to kJpeg and are both offered as choices, so --format accepts either
// spelling.
const std::pair<std::string, PieceFormat> kTileFormats[] = {{"jpg", PieceFormat::kJpeg},
                                                            {"jpeg", PieceFormat::kJpeg},
                                                            {"png", PieceFormat::kPng},
                                                            {"webp", PieceFormat::kWebp}};

// Returns the first of each pair, in table order, as the list of choices for a kChoice rule.
template <typename Pairs>
std::vector<std::string> NamesOf(const Pairs& pairs) {
  std::vector<std::string> names;
  for (const auto& pair : pairs) {
    names.push_back(pair.first);
  }
  return names;
}

// The second of the pair whose first is `name`, which the table has checked is there.
template <typename Pairs, typename Name>
auto Named(const Pairs& pairs, const Name& name) {
  return std::find_if(std::begin(pairs), std::end(pairs),
                      [&](const auto& pair) { return pair.first == name; })
      ->second;
}

// Each layout's display name in kLayoutModes order; these are the values --pyramid accepts.
std::vector<std::string> LayoutNames() {
  std::vector<std::string> names;
  for (const auto& [layout, mode] : kLayoutModes) {
    names.push_back(PyramidLayoutName(layout));
  }
  return names;
}

// "deepzoom 254, iiif 512, ...": each layout's own tile size.
std::string DefaultTileSizes() {
  // The separator is added only once text is non-empty, so the list never starts with ", ".
  std::string text;
  for (const auto& [layout, mode] : kLayoutModes) {
    text += std::string(text.empty() ? "" : ", ") + PyramidLayoutName(layout) + " " +
            std::to_string(DefaultPyramidTile(layout));
  }
  return text;
}

// A --pyramid value wins: when it is given, its layout's bit is returned whatever --grid or --tile
// say, and the piece rules simply do not apply to that mode.
ProgramModes::Choice ChooseMode(const std::map<std::string, std::string>& given) {
  if (const auto pyramid = given.find("pyramid"); pyramid != given.end()) {
    return {Named(kLayoutModes, *ParsePyramidLayout(pyramid->second)), {}};
  }
  const bool grid = given.count("grid") > 0;
  // True when both or neither of --grid and --tile were given. For example, "--grid 2x3 --tile
  // 512" and a bare input list both return mode 0 with this message.
  if (grid == (given.count("tile") > 0)) {
    return {0, "give either --grid ROWSxCOLS, --tile WIDTHxHEIGHT or --pyramid LAYOUT"};
  }
  return {grid ? kGridMode : kTileMode, {}};
}

// Besides the chooser, gives the text that names a set of modes: the whole pyramid set is
// "--pyramid", iiif plus iiif2 is named together, and each single layout gets its own "--pyramid
// NAME" entry.
ProgramModes SplitModes() {
  ProgramModes modes;
  modes.choose = ChooseMode;
  modes.names = {{kGridMode, "--grid"},
                 {kTileMode, "--tile"},
                 {kPyramidModes, "--pyramid"},
                 {kIiifMode | kIiif2Mode, "--pyramid iiif or iiif2"}};
  for (const auto& [layout, mode] : kLayoutModes) {
    modes.names.push_back({mode, std::string("--pyramid ") + PyramidLayoutName(layout)});
  }
  return modes;
}

// The checks of a pyramid's options that need more than one of them.
std::string CheckPyramid(const SplitCommandOptions& options) {
  // The input list is checked first, so a run with no inputs reports that before any complaint
  // about the pyramid request.
  if (options.inputs.empty()) {
    return "no INPUT given";
  }
  // The request's own limits, before any picture is read.
  return PlanPyramid(*options.pyramid, 1, 1, "check").error;
}

// The checks of pieces' options that need more than one of them.
std::string CheckPieces(const SplitCommandOptions& options) {
  if (options.inputs.empty()) {
    return "no INPUT given";
  }
  // The template is parsed here only to check it and to read the piece format its extension picks.
  const NameTemplate name = NameTemplate::Parse(options.name_template);
  if (!name.ok()) {
    return "--name: " + name.error();
  }
  // --via-jpeg allows only the plain case: drop remainder, no overlap, no skip-blank, no
  // background and a .png template. For example, "--via-jpeg --name '{n}.jpg'" is refused because
  // the template's format is JPEG.
  if (options.via_jpeg &&
      (options.request.EffectiveRemainder() != Remainder::kDrop || options.request.overlap != 0 ||
       options.skip_blank || options.background || name.format() != PieceFormat::kPng)) {
    return "--via-jpeg cuts the window's grid into PNG pieces: it takes no --overlap, "
           "--remainder other than drop, --background, --skip-blank or other format";
  }
  // --container zip is refused together with any of --via-jpeg, --resume, --shard or --manifest.
  if (options.zip_container &&
      (options.via_jpeg || options.resume || options.shard || !options.manifest.empty())) {
    return "--container zip keeps each picture's pieces in one zip, which --via-jpeg, --resume, "
           "--shard and --manifest do not take: give them without --container";
  }
  return {};
}

// The returned pointers point into `rules`, so they are valid only while that vector lives;
// SplitUsage keeps its rules for the whole expression that uses them.
std::vector<const OptionRule*> RowsWhere(const std::vector<OptionRule>& rules,
                                         bool (*wanted)(const OptionRule&)) {
  std::vector<const OptionRule*> rows;
  for (const OptionRule& rule : rules) {
    if (wanted(rule)) {
      rows.push_back(&rule);
    }
  }
  return rows;
}

}  // namespace

// The text covers the version and every option that changes what is written, and nothing else:
// output folder, jobs, json, quiet, dry-run, shard, resume and manifest are left out.
std::string OptionsFingerprint(const SplitCommandOptions& options) {
  const TileRequest& request = options.request;
  std::string text = std::string("kestrova-split ") + KESTROVA_VERSION;
  // The grid or tile part, overlap, remainder, name, start and quality are written even for a
  // pyramid, so a pyramid's text also carries these piece values.
  text += request.IsGrid()
              ? "; grid " + std::to_string(request.rows) + "x" + std::to_string(request.cols)
              : "; tile " + std::to_string(request.tile_width) + "x" +
                    std::to_string(request.tile_height);
  text += "; overlap " + std::to_string(request.overlap);
  // The remainder in effect, not the one given, is written, and it is written as the enum's
  // integer, so reordering Remainder changes this text.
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
  // For pieces the zip is noted here; for a pyramid it is noted inside the pyramid part below, so
  // the two texts differ even with the same flag.
  if (options.zip_container && !options.pyramid) {
    text += "; in a zip";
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

// Every setter writes through references to `parsed.options` (or to `parsed.help` and
// `parsed.version`), so `parsed` must outlive the returned rules and every call made to their
// setters. Options that share a long name, such as tile, overlap, skip-blank and quality, appear
// as separate rows told apart by their modes.
std::vector<OptionRule> SplitOptionRules(ParsedSplitOptions& parsed) {
  SplitCommandOptions& options = parsed.options;
  using Value = OptionRule::Value;
  // A default-built SplitCommandOptions provides the defaults shown in the help, so the help text
  // follows the struct's initial values.
  const SplitCommandOptions defaults;
  return {
      {.long_name = "grid",
       .short_name = 'g',
       .value = Value::kRequired,
       .value_name = "ROWSxCOLS",
       .form = ValueForm::kPair,
       .minimum = 1,
       .maximum = kMaxGridCount,
       .help = "cells of width div COLS by height div ROWS, as the window cuts",
       .modes = kGridMode,
       .set = SetPair(options.request.rows, options.request.cols)},
      {.long_name = "tile",
       .short_name = 't',
       .value = Value::kRequired,
       .value_name = "WIDTHxHEIGHT",
       .form = ValueForm::kPairOrSide,
       .minimum = 1,
       .maximum = kMaxPieceSide,
       .help = "tiles of a size in pixels; -t 512 is 512x512",
       .modes = kTileMode,
       .set = SetPair(options.request.tile_width, options.request.tile_height)},
      {.long_name = "overlap",
       .value = Value::kRequired,
       .value_name = "PIXELS",
       .form = ValueForm::kNumber,
       .minimum = 0,
       .maximum = kMaxPieceSide,
       .default_value = std::to_string(defaults.request.overlap),
       .help = "each piece reaches this far into its neighbours",
       .modes = kPieceModes,
       .set = SetNumber(options.request.overlap)},
      {.long_name = "remainder",
       .value = Value::kRequired,
       .form = ValueForm::kChoice,
       .choices = NamesOf(kRemainders),
       .help = "what becomes of the pixels that do not divide evenly (default: drop with "
               "--grid, keep with --tile)",
       .modes = kPieceModes,
       .set = [&options](const OptionValue& value) -> std::string {
         // Looks up the enum value for the chosen name in the same table that supplied the
         // choices.
         options.request.remainder = Named(kRemainders, value.text);
         return {};
       }},
      BackgroundOption(options.background,
                       "what fills padding and lies under transparent pixels in a JPEG, "
                       "transparent unless given"),
      {.long_name = "output",
       .short_name = 'o',
       .value = Value::kRequired,
       .value_name = "DIR",
       .default_value = defaults.output_folder,
       .help = "where the pieces or pyramids go, created when missing",
       .set = SetText(options.output_folder)},
      {.long_name = "name",
       .value = Value::kRequired,
       .value_name = "TEMPLATE",
       .default_value = defaults.name_template,
       .help = "piece names; fields {base}, {n}, {row}, {col} (from 0), {x}, {y}; {n:04} pads "
               "with zeros. The extension picks the format: .png, .jpg/.jpeg or .webp",
       .modes = kPieceModes,
       .set = SetText(options.name_template)},
      {.long_name = "start",
       .value = Value::kRequired,
       .value_name = "N",
       .form = ValueForm::kNumber,
       .minimum = 0,
       .maximum = 1'000'000'000'000,
       .default_value = std::to_string(defaults.start),
       .help = "the first {n} of each picture",
       .modes = kPieceModes,
       .set = SetNumber(options.start)},
      QualityOption(options.quality, defaults.quality, "JPEG and WebP quality", kPieceModes),
      {.long_name = "compression",
       .value = Value::kRequired,
       .form = ValueForm::kChoice,
       .choices = {"fast", "small"},
       .default_value = "fast",
       .help = "PNG pieces written fast, or as small as libpng makes them in about five times "
               "the processor time",
       .modes = kPieceModes,
       .set = [&options](const OptionValue& value) -> std::string {
         // Any value other than "small" leaves pieces on the fast setting.
         options.small_pieces = value.text == "small";
         return {};
       }},
      {.long_name = "skip-blank",
       .value = Value::kOptional,
       .value_name = "T",
       .form = ValueForm::kNumber,
       .minimum = 0,
       .maximum = 255,
       .default_value = "0",
       .help = "do not write pieces all of one colour (within T levels) or all transparent",
       .modes = kPieceModes,
       .set = SetNumber(options.skip_blank)},
      {.long_name = "via-jpeg",
       .help = "the window's pieces of a grid: through its quality-95 JPEG, over white",
       .modes = kGridMode,
       .set = SetFlag(options.via_jpeg)},
      {.long_name = "dry-run",
       .help = "print the plan, write nothing",
       .set = SetFlag(options.dry_run)},
      {.long_name = "jobs",
       .short_name = 'j',
       .value = Value::kRequired,
       .value_name = "N",
       .form = ValueForm::kNumber,
       .minimum = 0,
       .maximum = kMaxJobs,
       .default_value = std::to_string(defaults.jobs),
       .help = "pictures at once; 0 is one per processor",
       .set = SetNumber(options.jobs)},
      {.long_name = "json",
       .help = "one JSON object per input on standard output, then a summary",
       .set = SetFlag(options.json)},
      {.long_name = "manifest",
       .value = Value::kRequired,
       .value_name = "FILE",
       .help = "the same JSON line per input, written to FILE as each one ends",
       .set = SetText(options.manifest)},
      {.long_name = "shard",
       .value = Value::kRequired,
       .value_name = "K/N",
       .help = "only the K-th of N shares of the inputs (sorted by path); every input is in "
               "exactly one share. auto: a Slurm or AWS Batch array task's share; auto/N: a "
               "Kubernetes Indexed Job's, of N",
       .set = [&options](const OptionValue& value) -> std::string {
         // Reads the batch scheduler's environment so that "auto" and "auto/N" can work out this
         // task's share. The shard is stored even when parsing fails, and the error (empty on
         // success) goes back to the parser.
         const ShardChoice choice = ParseShard(value.text, ProcessSchedulerEnvironment());
         options.shard = choice.shard;
         return choice.error;
       }},
      {.long_name = "resume",
       .help = "skip every input an earlier run split whole with the same options and redo the "
               "others (a run with --shard, --resume or --manifest records each input it split "
               "whole in DIR/.kestrova-done)",
       .set = SetFlag(options.resume)},
      {.long_name = "quiet",
       .short_name = 'q',
       .help = "no progress line and no summary (the progress line is drawn only when standard "
               "error is a terminal)",
       .set = SetFlag(options.quiet)},
      HelpOption(parsed.help),
      VersionOption(parsed.version),

      // A pyramid's rows follow --pyramid's, whose setter makes the pyramid they fill.
      {.long_name = "pyramid",
       .value = Value::kRequired,
       .value_name = "LAYOUT",
       .form = ValueForm::kChoice,
       .choices = LayoutNames(),
       .help = "deepzoom (NAME.dzi, NAME_files/), iiif (IIIF Image API 3.0, level 0: "
               "NAME/info.json), iiif2 (2.1), xyz (NAME/Z/X/Y, the picture at the top left) or "
               "zoomify (NAME/ImageProperties.xml)",
       .modes = kPyramidModes,
       .set = [&options](const OptionValue& value) -> std::string {
         // Starts a fresh request on each --pyramid, dropping any values set earlier in the
         // pyramid fields.
         options.pyramid = PyramidRequest{};
         options.pyramid->layout = *ParsePyramidLayout(value.text);
         return {};
       }},
      {.long_name = "tile",
       .short_name = 't',
       .value = Value::kRequired,
       .value_name = "N",
       .form = ValueForm::kNumber,
       .minimum = kMinPyramidTile,
       .maximum = kMaxPyramidTile,
       .help = "the side of the square tiles; by default " + DefaultTileSizes(),
       .modes = kPyramidModes,
       .set = [&options](const OptionValue& value) -> std::string {
         // The number was parsed under this rule's bounds, kMinPyramidTile to kMaxPyramidTile, so
         // it is narrowed to int here.
         options.pyramid->tile = static_cast<int>(value.first);
         return {};
       }},
      {.long_name = "overlap",
       .value = Value::kRequired,
       .value_name = "PIXELS",
       .form = ValueForm::kNumber,
       .minimum = 0,
       .maximum = kMaxPyramidTile / 2,
       .default_value = std::to_string(DefaultPyramidOverlap(PyramidLayout::kDeepZoom)),
       .help = "how far each Deep Zoom tile reaches into its neighbours, at most half the tile",
       .modes = kDeepZoomMode,
       .set = [&options](const OptionValue& value) -> std::string {
         // This rule belongs to kDeepZoomMode alone, and its default is Deep Zoom's own overlap.
         options.pyramid->overlap = static_cast<int>(value.first);
         return {};
       }},
      {.long_name = "format",
       .value = Value::kRequired,
       .form = ValueForm::kChoice,
       .choices = NamesOf(kTileFormats),
       .default_value = "jpg",
       .help = "the tiles' format: JPEG (4:2:0), PNG (the exact pixels at full size) or WebP",
       .modes = kPyramidModes,
       .set = [&options](const OptionValue& value) -> std::string {
         // As with --remainder, both "jpg" and "jpeg" resolve to kJpeg through the same table.
         options.pyramid->format = Named(kTileFormats, value.text);
         return {};
       }},
      QualityOption(options.quality, kPyramidQuality, "JPEG and WebP tile quality", kPyramidModes),
      {.long_name = "skip-blank",
       .value = Value::kOptional,
       .value_name = "T",
       .form = ValueForm::kNumber,
       .minimum = 0,
       .maximum = 255,
       .default_value = "0",
       .help = "leave out, on every level, tiles all transparent or all the background colour "
               "(white unless --background gives one) within T levels",
       .modes = kPyramidModes,
       .set = SetNumber(options.skip_blank)},
      {.long_name = "iiif-id",
       .value = Value::kRequired,
       .value_name = "URL",
       .help = "the id in info.json (default: the pyramid's folder name)",
       .modes = kIiifMode | kIiif2Mode,
       .set = [&options](const OptionValue& value) -> std::string {
         // The text is stored exactly as given.
         options.pyramid->iiif_id = value.text;
         return {};
       }},
      {.long_name = "container",
       .value = Value::kRequired,
       .form = ValueForm::kChoice,
       .choices = {"zip"},
       .help = "each picture's pieces, or its whole pyramid, as one zip file (NAME.zip), stored "
               "as they are",
       .modes = kPyramidModes | kPieceModes,
       .set = SetFlag(options.zip_container)},
  };
}

// The rules are built over a throwaway result, because only their names, help and modes are read
// here.
std::string SplitUsage() {
  ParsedSplitOptions unused;
  const std::vector<OptionRule> rules = SplitOptionRules(unused);
  // A rule with any piece bit goes in the first list. A rule with no piece bit goes under the
  // pyramid heading.
  const auto for_pieces = [](const OptionRule& rule) { return (rule.modes & kPieceModes) != 0; };
  const auto for_pyramids_alone = [](const OptionRule& rule) {
    return (rule.modes & kPieceModes) == 0;
  };
  // For example, --container qualifies: its modes cover every layout and both piece modes, so it
  // is listed with the pieces and then named again in the pyramid paragraph.
  const auto for_both = [](const OptionRule& rule) {
    return (rule.modes & kPyramidModes) == kPyramidModes && (rule.modes & kPieceModes) != 0 &&
           !rule.alone;
  };
  return R"(Usage: kestrova-split [OPTIONS] INPUT...

Cuts pictures into pieces with their exact pixels. INPUT is a picture file, a folder (every
picture in its tree; hidden files and folders are skipped), @LIST (a file with one path a line)
or - (paths on standard input).

)" + OptionList(RowsWhere(rules, for_pieces)) +
         R"(
Zoomable pictures (a pyramid of tiles for deep-zoom viewers and web maps, instead of pieces):
)" + OptionList(RowsWhere(rules, for_pyramids_alone)) +
         HelpParagraph(OptionNames(RowsWhere(rules, for_both)) +
                           " apply too; a whole pyramid is the unit of --resume.",
                       2) +
         R"(
Short options combine (-qg 2x3); a value follows its option (--grid 2x3, --grid=2x3, -g2x3) and
a value after "=" is taken as it is, even empty. The optional value of --skip-blank takes "="
(--skip-blank=8): --skip-blank 8 asks whether --skip-blank=8 was meant, unless 8 is a file.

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
}

// Command-line operands become the inputs. The cross-checks run only after a clean parse with no
// --help or --version, so "kestrova-split --help" with no INPUT is not an error. Whether --pyramid
// created a request decides which set of checks applies.
ParsedSplitOptions ParseSplitOptions(const std::vector<std::string>& arguments) {
  ParsedSplitOptions parsed;
  const std::vector<OptionRule> rules = SplitOptionRules(parsed);
  ParsedCommandLine command_line = ParseCommandLine(rules, arguments, SplitModes());
  parsed.options.inputs = std::move(command_line.operands);
  parsed.error = std::move(command_line.error);
  if (parsed.error.empty() && !parsed.help && !parsed.version) {
    parsed.error =
        parsed.options.pyramid ? CheckPyramid(parsed.options) : CheckPieces(parsed.options);
  }
  return parsed;
}

}  // namespace kestrova
