#include "join_options.h"

#include "piece_pixels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace kestrova {

const char kJoinUsage[] =
    R"(Usage: kestrova-join -o OUTPUT PIECE...
       kestrova-join -o OUTPUT --manifest FILE [--input PATH]

Puts pieces written by kestrova-split back into one picture. PNG pieces record where they lay;
with a manifest (the lines kestrova-split --json printed) pieces of any format are placed by
their rectangles and padding is cropped away. OUTPUT's extension picks the format (.png, .jpg,
.webp); a PNG keeps the pieces' colour type, depth and palette.

  -o, --output FILE        the joined picture
      --manifest FILE      place the pieces of one input of this manifest
      --input PATH         which input of the manifest (needed when it holds several)
      --quality Q          JPEG and WebP quality, 1-100 (default 90)
      --background COLOUR  fills what no piece covers (default transparent, else white)
  -h, --help               this help
      --version            the version

Examples:
  kestrova-join -o photo-again.png out/photo_*.png
  kestrova-split -t 512x512 --remainder pad --json -o tiles scan.png > scan.json
  kestrova-join -o scan-again.png --manifest scan.json
)";

namespace {

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string ReadManifest(const std::string& manifest_path, const std::string& input,
                         JoinRequest& request) {
  std::ifstream manifest(manifest_path);
  if (!manifest) {
    return manifest_path + ": cannot be read";
  }
  // Each input's last line holds: manifests of several runs (a share and its retry) may be put
  // one after the other.
  std::map<std::string, QJsonObject> inputs;
  std::string line;
  while (std::getline(manifest, line)) {
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string name = object.value("input").toString().toStdString();
    if (object.contains("input") && object.contains("pieces") && (input.empty() || name == input)) {
      inputs[name] = object;
    }
  }
  if (inputs.empty()) {
    return manifest_path + (input.empty() ? ": no input with pieces" : ": no input " + input);
  }
  if (inputs.size() > 1) {
    return manifest_path + ": several inputs; choose one with --input";
  }
  const QJsonObject& object = inputs.begin()->second;
  if (object.value("status").toString() == "failed") {
    return manifest_path + ": " + inputs.begin()->first + " was not split whole (" +
           object.value("reason").toString().toStdString() + ")";
  }
  if (object.value("width").toInt() > 0 && object.value("height").toInt() > 0) {
    request.size = std::make_pair(object.value("width").toInt(), object.value("height").toInt());
  }
  for (const QJsonValue& value : object.value("pieces").toArray()) {
    const QJsonObject piece = value.toObject();
    std::string file = piece.value("file").toString().toStdString();
    if (!Exists(file) && !file.empty() && file.front() != '/' &&
        Exists(FolderOf(manifest_path) + file)) {
      file = FolderOf(manifest_path) + file;
    }
    request.pieces.push_back(
        {file, PixelRect{piece.value("x").toInt(), piece.value("y").toInt(),
                         piece.value("width").toInt(), piece.value("height").toInt()}});
  }
  return {};
}

ParsedJoinOptions ParseJoinOptions(const std::vector<std::string>& arguments) {
  ParsedJoinOptions parsed;
  JoinRequest& request = parsed.request;
  std::string manifest;
  std::string input;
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
    request.pieces.push_back({piece, std::nullopt});
  }
  if (!manifest.empty()) {
    parsed.error = ReadManifest(manifest, input, request);
  }
  return parsed;
}

}  // namespace kestrova
