/*
 * Builds kestrova-join's option table, reads its command line into a ParsedJoinOptions, and writes
 * its help text and --json line. JoinOptionRules ties each row to a field of the ParsedJoinOptions
 * it is given, so ParseJoinOptions and JoinUsage share one table: the parser uses it to fill
 * fields, and the usage text uses it only to list rows. After the generic parse, ParseJoinOptions
 * requires -o, takes the output format from that file name's extension, and accepts exactly one of
 * piece operands or --manifest.
 */
#include "join_options.h"

#include "piece_pixels.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kestrova {

std::string JoinJsonLine(const std::string& output, const JoinResult& result) {
  QJsonObject object{{"output", QString::fromStdString(output)},
                     {"status", result.error.empty() ? "ok" : "failed"},
                     {"reason", QString::fromStdString(result.error)}};
  // Width and height appear only on success, where the reason is the empty error; a failed line
  // has status "failed", the error as reason, and no size.
  if (result.error.empty()) {
    object.insert("width", result.width);
    object.insert("height", result.height);
  }
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The rows write into `parsed` when their option is met, so `parsed` must outlive the returned
// table.
std::vector<OptionRule> JoinOptionRules(ParsedJoinOptions& parsed) {
  JoinRequest& request = parsed.request;
  using Value = OptionRule::Value;
  return {
      {.long_name = "output",
       .short_name = 'o',
       .value = Value::kRequired,
       .value_name = "FILE",
       .help = "the joined picture",
       .set = SetText(request.output)},
      {.long_name = "manifest",
       .value = Value::kRequired,
       .value_name = "FILE",
       .help = "place the pieces of one input of this manifest",
       .set = SetText(parsed.manifest)},
      {.long_name = "input",
       .value = Value::kRequired,
       .value_name = "PATH",
       .help = "which input of the manifest (needed when it holds several): its path in any "
               "spelling, or its file name when that is unique",
       .set = SetText(parsed.input)},
      QualityOption(request.encoding.quality, JoinRequest{}.encoding.quality,
                    "JPEG and WebP quality"),
      BackgroundOption(request.background,
                       "fills places with no piece (skipped as blank, or deleted); without it "
                       "such places are refused"),
      {.long_name = "json",
       .help = "one JSON line on standard output: the output, status and reason",
       .set = SetFlag(parsed.json)},
      {.long_name = "quiet",
       .short_name = 'q',
       .help = "accepted as kestrova-split takes it; the join prints only errors",
       .set = SetFlag(parsed.quiet)},
      HelpOption(parsed.help),
      VersionOption(parsed.version),
  };
}

std::string JoinUsage() {
  // The table is built only for its names and help; nothing written into `unused` is ever read.
  ParsedJoinOptions unused;
  const std::vector<OptionRule> rules = JoinOptionRules(unused);
  // These pointers point into `rules`, which lives until OptionList below has finished with them.
  std::vector<const OptionRule*> rows;
  for (const OptionRule& rule : rules) {
    rows.push_back(&rule);
  }
  return R"(Usage: kestrova-join -o OUTPUT PIECE...
       kestrova-join -o OUTPUT --manifest FILE [--input PATH]

Puts pieces written by kestrova-split back into the picture they were cut from. PNG pieces
record their picture and place, so they join back exactly (padding cropped away); with a manifest
(the lines kestrova-split --json or --manifest wrote) pieces of any format are placed by their
rectangles. Pieces of different pictures, places outside the picture or claimed twice, and
places with no piece are refused before anything is written. OUTPUT's extension picks the format
(.png, .jpg, .webp); a PNG keeps the pieces' colour type, depth and palette.

)" + OptionList(rows) +
         R"(
Examples:
  kestrova-join -o photo-again.png out/photo_*.png
  kestrova-split -t 512x512 --remainder pad --json -o tiles scan.png > scan.json
  kestrova-join -o scan-again.png --manifest scan.json
)";
}

ParsedJoinOptions ParseJoinOptions(const std::vector<std::string>& arguments) {
  ParsedJoinOptions parsed;
  JoinRequest& request = parsed.request;
  const std::vector<OptionRule> rules = JoinOptionRules(parsed);
  ParsedCommandLine command_line = ParseCommandLine(rules, arguments);
  const std::vector<std::string>& pieces = command_line.operands;
  parsed.error = std::move(command_line.error);
  // Help and version return before the checks below, so `--help` works without -o or any piece.
  if (!parsed.error.empty() || parsed.help || parsed.version) {
    return parsed;
  }
  if (request.output.empty()) {
    parsed.error = "give the joined picture's name with -o OUTPUT";
    return parsed;
  }
  // Only the last path component is parsed: "out/scan.png" has '/' at 3, giving "scan.png"; a name
  // with no '/' is taken whole.
  const NameTemplate output_name = NameTemplate::Parse(request.output.substr(
      request.output.rfind('/') == std::string::npos ? 0 : request.output.rfind('/') + 1));
  if (!output_name.ok()) {
    parsed.error = "OUTPUT must end in .png, .jpg, .jpeg or .webp";
    return parsed;
  }
  request.encoding.format = output_name.format();
  // Equal emptiness means both were given or neither was, and both cases are refused.
  if (parsed.manifest.empty() == pieces.empty()) {
    parsed.error = "give either PIECE files or --manifest FILE";
    return parsed;
  }
  for (const std::string& piece : pieces) {
    // Each operand becomes a piece with only its path set; the other two fields stay empty and
    // false.
    request.pieces.push_back({piece, std::nullopt, false});
  }
  return parsed;
}

}  // namespace kestrova
