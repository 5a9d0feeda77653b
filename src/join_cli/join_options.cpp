#include "join_options.h"

#include "piece_pixels.h"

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
                           without it such places are refused
  -h, --help               this help
      --version            the version

Examples:
  kestrova-join -o photo-again.png out/photo_*.png
  kestrova-split -t 512x512 --remainder pad --json -o tiles scan.png > scan.json
  kestrova-join -o scan-again.png --manifest scan.json
)";

ParsedJoinOptions ParseJoinOptions(const std::vector<std::string>& arguments) {
  ParsedJoinOptions parsed;
  JoinRequest& request = parsed.request;
  std::string& manifest = parsed.manifest;
  std::string& input = parsed.input;
  std::vector<std::string> pieces;
  auto value_of = [&](std::size_t& i, const std::string& name, std::string& value) {
    const std::string& argument = arguments[i];
    if (argument.rfind(name + "=", 0) == 0) {
      value = argument.substr(name.size() + 1);
      return true;
    }
    if (argument != name) {
      return false;
    }
    if (i + 1 >= arguments.size()) {
      parsed.error = name + " needs a value";
      return true;
    }
    value = arguments[++i];
    return true;
  };
  for (std::size_t i = 0; i < arguments.size() && parsed.error.empty(); ++i) {
    const std::string& argument = arguments[i];
    std::string value;
    if (argument == "-h" || argument == "--help") {
      parsed.help = true;
    } else if (argument == "--version") {
      parsed.version = true;
    } else if (value_of(i, "-o", request.output) || value_of(i, "--output", request.output) ||
               value_of(i, "--manifest", manifest) || value_of(i, "--input", input)) {
    } else if (value_of(i, "--quality", value)) {
      request.encoding.quality = std::atoi(value.c_str());
      if (request.encoding.quality < 1 || request.encoding.quality > 100) {
        parsed.error = "--quality takes a number from 1 to 100";
      }
    } else if (value_of(i, "--background", value)) {
      request.background = ParseColour(value);
      if (!request.background) {
        parsed.error = "--background: unknown colour \"" + value + "\"";
      }
    } else if (argument.size() > 1 && argument[0] == '-') {
      parsed.error = "unknown option " + argument;
    } else {
      pieces.push_back(argument);
    }
  }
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
