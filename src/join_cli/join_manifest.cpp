/*
 * Reads a join manifest made of JSON lines, one object per split input, and fills a JoinRequest
 * for one chosen input. ReadManifest loads the file within a size bound and hands its text to
 * ReadManifestText. That function keeps the last line seen for each input name and picks the input
 * that `input` names, or the only one. It then requires status "ok" and passes the object to
 * ReadInput, which reads the picture's size, each piece through ReadPiece and each coloured
 * skipped place, with ReadNumbers checking every numeric field.
 */
#include "join_manifest.h"

#include "file_utils.h"  // ReadRegularFile

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace kestrova {

namespace {

// A manifest of ten million pieces' lines stays below this.
constexpr std::size_t kMaxManifestBytes = std::size_t{2} << 30;
// Inputs listed in a message about which one was meant; the rest are counted.
constexpr std::size_t kListedInputs = 10;

// Gives an int only for a JSON number with no fraction that lies within int's range: 3.0 gives 3,
// while 2.5, 3e10, strings and missing values all give nullopt.
std::optional<int> WholeNumber(const QJsonValue& value) {
  if (!value.isDouble()) {
    return std::nullopt;
  }
  const double number = value.toDouble();
  if (number != std::floor(number) || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(number);
}

// Reads the fields into `numbers` in order; the first that is missing or not a whole number
// otherwise. `optional` fields may be missing, and keep what `numbers` held.
std::string ReadNumbers(const QJsonObject& object, std::initializer_list<const char*> names,
                        std::initializer_list<int*> numbers, bool optional = false) {
  // `numbers` is walked in step with `names`, so the caller must pass exactly as many pointers as
  // names.
  auto number = numbers.begin();
  for (const char* name : names) {
    const QJsonValue value = object.value(name);
    // Only an absent optional field is skipped; one that is present but null, a string or
    // fractional still fails.
    if (!(optional && value.isUndefined())) {
      const std::optional<int> whole = WholeNumber(value);
      if (!whole) {
        // A whole number outside int's range gets its own wording, so 3000000000 for width reads
        // "width is 3000000000, beyond any picture"; anything else reads "is not a whole number".
        return std::string(name) +
               (value.isDouble() && value.toDouble() == std::floor(value.toDouble())
                    ? " is " + QByteArray::number(value.toDouble(), 'f', 0).toStdString() +
                          ", beyond any picture"
                    : " is not a whole number");
      }
      **number = *whole;
    }
    // Advances past skipped optional fields too, which keeps each name paired with its pointer.
    ++number;
  }
  return {};
}

// With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole text is returned: "a/b.png"
// gives "b.png", "b.png" stays "b.png" and "dir/" gives "".
std::string FileName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Resolves against the current directory and folds ".", ".." and doubled slashes as text, without
// following links: from "/w", "./x/../a.jpg" becomes "/w/a.jpg".
std::string Absolute(const std::string& path) {
  return QFile::encodeName(QDir::cleanPath(QDir::current().absoluteFilePath(
                               QFile::decodeName(QByteArray::fromStdString(path)))))
      .toStdString();
}

// Both paths must exist; matching device and inode numbers mean one file, whatever the spelling or
// links used to reach it.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The manifest's inputs that `wanted` names: the same text, the same file, the same path once
// made absolute, or, for a bare file name, the inputs of that name.
std::vector<std::string> Matching(const std::vector<std::string>& names,
                                  const std::string& wanted) {
  // Rules run from strictest to loosest, and the first rule with any hit decides. An exact match
  // is therefore never widened. With inputs "a/p.jpg" and "b/p.jpg", wanting "p.jpg" usually finds
  // nothing until the bare-name rule, which returns both, and the caller then reports the
  // ambiguity.
  const std::vector<std::function<bool(const std::string&)>> rules{
      [&](const std::string& name) { return name == wanted; },
      [&](const std::string& name) { return SameFile(name, wanted); },
      [&](const std::string& name) { return Absolute(name) == Absolute(wanted); },
      [&](const std::string& name) {
        // A wanted text containing a slash never matches on file name alone.
        return wanted.find('/') == std::string::npos && FileName(name) == wanted;
      }};
  for (const auto& rule : rules) {
    std::vector<std::string> found;
    std::copy_if(names.begin(), names.end(), std::back_inserter(found), rule);
    if (!found.empty()) {
      return found;
    }
  }
  return {};
}

// At most kListedInputs names are joined; thirteen names give the first ten, then " and 3 more".
std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kListedInputs; ++i) {
    text += (i > 0 ? ", " : "") + names[i];
  }
  if (names.size() > kListedInputs) {
    text += " and " + std::to_string(names.size() - kListedInputs) + " more";
  }
  return text;
}

// The piece's listing of its picture and place, checked later against the piece itself.
std::string ReadPiece(const QJsonObject& object, const PieceRecord& picture,
                      const std::string& folder, JoinPiece& piece) {
  // The JSON text becomes local file name bytes; a missing or non-string "file" gives empty text,
  // which is reported as missing.
  const std::string file = QFile::encodeName(object.value("file").toString()).toStdString();
  if (file.empty()) {
    return "file is missing";
  }
  // Each piece starts from the input's record, so it carries the picture's name, fingerprint and
  // size.
  PieceRecord record = picture;
  PixelRect& place = record.place;
  if (std::string failure = ReadNumbers(object, {"x", "y", "width", "height"},
                                        {&place.x, &place.y, &place.width, &place.height});
      !failure.empty()) {
    return failure;
  }
  // The padded size defaults to the place's size; the optional read below keeps these values when
  // the padded fields are absent.
  record.piece_width = place.width;
  record.piece_height = place.height;
  if (std::string failure = ReadNumbers(object, {"padded_width", "padded_height"},
                                        {&record.piece_width, &record.piece_height}, true);
      !failure.empty()) {
    return failure;
  }
  // An absolute file stands as given; any other is taken relative to the manifest's folder, which
  // is empty or ends in '/'.
  piece.file = file.front() == '/' ? file : folder + file;
  piece.listed = record;
  piece.may_be_missing = true;
  return {};
}

std::string ReadInput(const QJsonObject& object, const std::string& folder, JoinRequest& request) {
  PieceRecord picture;
  // Only the input's file name is kept as the picture's name.
  picture.picture = FileName(object.value("input").toString().toStdString());
  picture.fingerprint = object.value("fingerprint").toString().toStdString();
  if (std::string failure = ReadNumbers(object, {"width", "height"},
                                        {&picture.picture_width, &picture.picture_height});
      !failure.empty()) {
    return "the picture's " + failure;
  }
  // A missing or non-array "pieces" reads as empty and adds nothing; messages count pieces from 1.
  const QJsonArray pieces = object.value("pieces").toArray();
  for (qsizetype i = 0; i < pieces.size(); ++i) {
    JoinPiece piece;
    if (std::string failure = ReadPiece(pieces[i].toObject(), picture, folder, piece);
        !failure.empty()) {
      return "piece " + std::to_string(i + 1) + ": " + failure;
    }
    // Pieces read before a later failure stay in `request` when an error is returned.
    request.pieces.push_back(std::move(piece));
  }
  const QJsonArray skipped = object.value("skipped").toArray();
  for (qsizetype i = 0; i < skipped.size(); ++i) {
    const QJsonObject blank = skipped[i].toObject();
    const std::optional<Rgba8> colour = ParseColour(blank.value("blank").toString().toStdString());
    // A skipped entry whose "blank" text ParseColour rejects is passed over, not reported.
    if (!colour) {
      continue;  // no colour recorded: its place is filled only as --background asks
    }
    PixelRect place;
    if (std::string failure = ReadNumbers(blank, {"x", "y", "width", "height"},
                                          {&place.x, &place.y, &place.width, &place.height});
        !failure.empty()) {
      return "skipped piece " + std::to_string(i + 1) + ": " + failure;
    }
    request.blanks.push_back({place, *colour});
  }
  return {};
}

}  // namespace

std::string ReadManifest(const std::string& manifest_path, const std::string& input,
                         JoinRequest& request) {
  // The read is bounded by kMaxManifestBytes, and its error is prefixed with the manifest's path.
  const FileContents contents = ReadRegularFile(manifest_path, kMaxManifestBytes);
  if (!contents.error.empty()) {
    return manifest_path + ": " + contents.error;
  }
  return ReadManifestText(contents.bytes, manifest_path, input, request);
}

std::string ReadManifestText(const std::string& text, const std::string& manifest_path,
                             const std::string& input, JoinRequest& request) {
  // Each input's last line holds: manifests of several runs (a share and its retry) may be put
  // one after the other.
  std::map<std::string, QJsonObject> lines;
  std::vector<std::string> names;
  std::size_t line_number = 0;
  // Splits on '\n', so a final line without a newline is still read; blank lines are still
  // counted, so line_number matches the file.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end;
    ++line_number;
    // Wraps the bytes of `text` without copying them; the view is used only within this iteration.
    const QByteArray line =
        QByteArray::fromRawData(text.data() + start, static_cast<qsizetype>(end - start));
    start = end + 1;
    if (line.trimmed().isEmpty()) {
      continue;
    }
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject()) {
      return manifest_path + ": line " + std::to_string(line_number) + " is not a JSON object";
    }
    const QJsonObject object = document.object();
    // Lines lacking a string "input" or a "pieces" key are skipped rather than refused.
    if (!object.value("input").isString() || !object.contains("pieces")) {
      continue;  // a summary
    }
    const std::string name = object.value("input").toString().toStdString();
    // `names` keeps the order of first appearance while `lines` takes the latest object: lines A,
    // B, A' give names [A, B], with A resolving to A'.
    if (lines.find(name) == lines.end()) {
      names.push_back(name);
    }
    lines[name] = object;
  }
  if (names.empty()) {
    return manifest_path + ": no input with pieces";
  }
  // With no --input, a manifest of one input chooses it, and several inputs are refused with their
  // list.
  std::vector<std::string> chosen = input.empty() ? names : Matching(names, input);
  if (chosen.empty()) {
    return manifest_path + ": no input " + input + "; it holds " + Listed(names);
  }
  if (chosen.size() > 1) {
    return manifest_path + ": " +
           (input.empty() ? "several inputs; choose one with --input"
                          : input + " names several inputs; give its path") +
           ": " + Listed(chosen);
  }
  const std::string& name = chosen.front();
  const QJsonObject& object = lines[name];
  // An input whose status is not "ok" is refused, quoting its recorded reason.
  if (object.value("status").toString() != "ok") {
    return manifest_path + ": " + name + " was not split whole (" +
           object.value("reason").toString().toStdString() + ")";
  }
  // The folder keeps its trailing slash so ReadPiece can prefix it directly; a manifest path
  // without a slash leaves piece paths relative to the current directory.
  const std::size_t slash = manifest_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : manifest_path.substr(0, slash + 1);
  if (std::string failure = ReadInput(object, folder, request); !failure.empty()) {
    return manifest_path + ": " + name + ": " + failure;
  }
  // The manifest's path is recorded only once its input has been read without failure.
  request.inputs.push_back(manifest_path);
  return {};
}

}  // namespace kestrova
