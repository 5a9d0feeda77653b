#include "join_options.h"

#include "piece_pixels.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kestrova {

const char kJoinUsage[] =
    R"(Usage: kestrova-join -o OUTPUT PIECE...
       kestrova-join -o OUTPUT --manifest FILE [--input PATH]

Puts pieces written by kestrova-split back into the picture they were cut from. PNG pieces
record their picture and place, so they join back exactly (padding cropped away); with a manifest
(the lines kestrova-split --json or --manifest wrote) pieces of any format are placed by their
rectangles. Pieces of different pictures, places outside the picture or claimed twice, and
places with no piece are refused before anything is written. OUTPUT's extension picks the format
(.png, .jpg, .webp); a PNG keeps the pieces' colour type, depth and palette.

  -o, --output FILE        the joined picture
      --manifest FILE      place the pieces of one input of this manifest
      --input PATH         which input of the manifest (needed when it holds several): its
                           path in any spelling, or its file name when that is unique
      --quality Q          JPEG and WebP quality, 1-100 (default 90)
      --background COLOUR  fills places with no piece (skipped as blank, or deleted);
                           without it such places are refused. A CSS colour name, none,
                           #rrggbb[aa], rgb(R,G,B), rgba(R,G,B,A) or R,G,B[,A]
      --json               one JSON line on standard output: the output, status and reason
  -q, --quiet              accepted as kestrova-split takes it; the join prints only errors
  -h, --help               this help
      --version            the version

Examples:
  kestrova-join -o photo-again.png out/photo_*.png
  kestrova-split -t 512x512 --remainder pad --json -o tiles scan.png > scan.json
  kestrova-join -o scan-again.png --manifest scan.json
)";

std::string JoinJsonLine(const std::string& output, const JoinResult& result) {
  QJsonObject object{{"output", QString::fromStdString(output)},
                     {"status", result.error.empty() ? "ok" : "failed"},
                     {"reason", QString::fromStdString(result.error)}};
  if (result.error.empty()) {
    object.insert("width", result.width);
    object.insert("height", result.height);
  }
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

ParsedJoinOptions ParseJoinOptions(const std::vector<std::string>& arguments) {
  ParsedJoinOptions parsed;
  JoinRequest& request = parsed.request;
  std::string& manifest = parsed.manifest;
  auto text = [](std::string& target, std::string what) {
    return [&target, what](const std::string& value) -> std::string {
      target = value;
      return value.empty() ? what : std::string();
    };
  };
  auto flag = [](bool& target) {
    return [&target](const std::string&) -> std::string {
      target = true;
      return {};
    };
  };
  using Value = OptionRule::Value;
  const std::vector<OptionRule> rules = {
      {"output", 'o', Value::kRequired, text(request.output, "-o/--output takes a file name")},
      {"manifest", 0, Value::kRequired, text(manifest, "--manifest takes a file name")},
      {"input", 0, Value::kRequired, text(parsed.input, "--input takes a path")},
      NumberOption(
          "quality", 0, 1, 100,
          [&](long long quality) { request.encoding.quality = static_cast<int>(quality); }),
      BackgroundOption(request.background),
      {"json", 0, Value::kNone, flag(parsed.json)},
      {"quiet", 'q', Value::kNone, flag(parsed.quiet)},
      {"help", 'h', Value::kNone, flag(parsed.help)},
      {"version", 0, Value::kNone, flag(parsed.version)},
  };
  ParsedCommandLine command_line = ParseCommandLine(rules, arguments);
  const std::vector<std::string>& pieces = command_line.operands;
  parsed.error = std::move(command_line.error);
  if (!parsed.error.empty() || parsed.help || parsed.version) {
    return parsed;
  }
  if (request.output.empty()) {
    parsed.error = "give the joined picture's name with -o OUTPUT";
    return parsed;
  }
  const NameTemplate output_name = NameTemplate::Parse(request.output.substr(
      request.output.rfind('/') == std::string::npos ? 0 : request.output.rfind('/') + 1));
  if (!output_name.ok()) {
    parsed.error = "OUTPUT must end in .png, .jpg, .jpeg or .webp";
    return parsed;
  }
  request.encoding.format = output_name.format();
  if (manifest.empty() == pieces.empty()) {
    parsed.error = "give either PIECE files or --manifest FILE";
    return parsed;
  }
  for (const std::string& piece : pieces) {
    request.pieces.push_back({piece, std::nullopt, false});
  }
  return parsed;
}

}  // namespace kestrova
