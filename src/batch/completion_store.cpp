#include "completion_store.h"

#include "durable_file.h"
#include "file_utils.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <map>

namespace kestrova {

namespace {

constexpr const char* kRecordFolder = ".kestrova-done";
// 2: pieces with their sizes, no report. 3: a pyramid's tiles level by level.
constexpr int kRecordFormat = 3;
// More levels than a picture of 2^32 pixels on a side has is not a record of ours.
constexpr int kMaxRecordedLevels = 64;

// Paths travel as UTF-8 JSON strings. A name that is not valid UTF-8 does not come back as it
// was, so its record never matches and the input is split again: the safe side.
QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

// Numbers travel as decimal text; anything else is not a number of ours.
template <typename Number>
bool ReadNumber(const QJsonValue& value, Number& number) {
  bool ok = false;
  if constexpr (std::is_signed_v<Number>) {
    number = value.toString().toLongLong(&ok);
  } else {
    number = value.toString().toULongLong(&ok);
  }
  return value.isString() && ok;
}

}  // namespace

std::string CompletionRecordBytes(const CompletionRecord& record) {
  QJsonArray pieces;
  for (const RecordedPiece& piece : record.pieces) {
    pieces.append(QJsonObject{{"name", Text(piece.name)}, {"size", QString::number(piece.size)}});
  }
  QJsonArray levels;
  for (const RecordedLevel& level : record.levels) {
    levels.append(QJsonObject{{"tiles", QString::number(level.tiles)},
                              {"bytes", QString::number(level.bytes)}});
  }
  // Numbers as text: a JSON number cannot hold every nanosecond time exactly.
  const QJsonObject object{
      {"format", kRecordFormat},
      {"input", Text(record.input)},
      {"options", Text(record.options)},
      {"size", QString::number(record.identity.size)},
      {"modified_ns", QString::number(record.identity.modified_ns)},
      {"content_hash", Text(record.identity.content_hash)},
      {"pieces", pieces},
      {"levels", levels},
  };
  return (QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n').toStdString();
}

std::optional<CompletionRecord> ParseCompletionRecord(const std::string& bytes) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &error);
  const QJsonObject object = document.object();
  CompletionRecord record;
  if (error.error != QJsonParseError::NoError || object.value("format").toInt() != kRecordFormat ||
      !ReadNumber(object.value("size"), record.identity.size) ||
      !ReadNumber(object.value("modified_ns"), record.identity.modified_ns) ||
      !object.value("pieces").isArray()) {
    return std::nullopt;
  }
  record.input = object.value("input").toString().toStdString();
  record.options = object.value("options").toString().toStdString();
  record.identity.content_hash = object.value("content_hash").toString().toStdString();
  for (const QJsonValue piece : object.value("pieces").toArray()) {
    RecordedPiece& recorded = record.pieces.emplace_back();
    if (!piece.isObject() || !piece.toObject().value("name").isString() ||
        !ReadNumber(piece.toObject().value("size"), recorded.size)) {
      return std::nullopt;
    }
    recorded.name = piece.toObject().value("name").toString().toStdString();
  }
  const QJsonArray levels = object.value("levels").toArray();
  if (!object.value("levels").isArray() || levels.size() > kMaxRecordedLevels) {
    return std::nullopt;
  }
  for (const QJsonValue level : levels) {
    RecordedLevel& recorded = record.levels.emplace_back();
    if (!ReadNumber(level.toObject().value("tiles"), recorded.tiles) ||
        !ReadNumber(level.toObject().value("bytes"), recorded.bytes)) {
      return std::nullopt;
    }
  }
  return record;
}

namespace {

// The size of the output folder's regular file of that name, never through a link.
std::optional<std::uint64_t> PieceSize(const std::filesystem::path& folder,
                                       const std::string& name) {
  struct stat status {};
  if (!IsPlainName(name) ||
      ::fstatat(AT_FDCWD, (folder / name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

std::optional<std::vector<bool>> PlannedPiecesRecorded(const CompletionRecord& record,
                                                       const std::vector<std::string>& planned) {
  std::map<std::string_view, std::size_t> index;
  for (std::size_t j = 0; j < planned.size(); ++j) {
    index.emplace(planned[j], j);
  }
  std::vector<bool> recorded(planned.size(), false);
  for (const RecordedPiece& piece : record.pieces) {
    const auto found = index.find(piece.name);
    if (found == index.end() || recorded[found->second]) {
      return std::nullopt;
    }
    recorded[found->second] = true;
  }
  return recorded;
}

CompletionStore::CompletionStore(std::filesystem::path output_folder)
    : output_folder_(std::move(output_folder)), folder_(output_folder_ / kRecordFolder) {}

std::string CompletionStore::KeyPath(const std::string& input) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(input, error);
  return (error ? std::filesystem::path(input) : absolute).lexically_normal().string();
}

std::filesystem::path CompletionStore::RecordPath(const std::string& input) const {
  const std::string key = KeyPath(input);
  const QByteArray hash = QCryptographicHash::hash(QByteArrayView(key.data(), key.size()),
                                                   QCryptographicHash::Blake2b_256);
  // 128 bits of the hash name the file; the record repeats the whole path to be sure.
  return folder_ / (hash.left(16).toHex().toStdString() + ".json");
}

std::optional<CompletionRecord> CompletionStore::Read(const std::string& input) const {
  // Not through a link, and never more than a record can be: a link to a device or a FIFO put
  // in its place is refused at once.
  const FileContents contents =
      ReadRegularFile(RecordPath(input).string(), kMaxRecordBytes, FollowLinks::kNo);
  if (!contents.error.empty()) {
    return std::nullopt;
  }
  return ParseCompletionRecord(contents.bytes);
}

ResumeCheck CompletionStore::Check(const std::string& input, const std::string& options) const {
  const std::optional<CompletionRecord> record = Read(input);
  if (!record || record->input != KeyPath(input)) {
    return {std::nullopt, "no earlier run split it whole"};
  }
  if (record->options != options) {
    return {std::nullopt, "the earlier run had other options"};
  }
  for (const RecordedPiece& piece : record->pieces) {
    if (!IsPlainName(piece.name)) {
      return {std::nullopt, "its record names a file outside the output folder"};
    }
    const std::optional<std::uint64_t> size = PieceSize(output_folder_, piece.name);
    if (!size) {
      return {std::nullopt, "its piece " + piece.name + " is missing"};
    }
    if (*size != piece.size) {
      return {std::nullopt, "its piece " + piece.name + " changed since the earlier run"};
    }
  }
  // Last, as it costs a read of the input.
  if (!InputUnchanged(input, record->identity)) {
    return {std::nullopt, "the input changed since the earlier run"};
  }
  return {record, {}};
}

std::string CompletionStore::Discard(const std::string& input) const {
  const std::filesystem::path path = RecordPath(input);
  if (::unlink(path.c_str()) != 0) {
    return errno == ENOENT ? std::string()
                           : "cannot remove " + path.string() + ": " + std::strerror(errno);
  }
  return SyncFolder(folder_);
}

std::string CompletionStore::Write(CompletionRecord record) const {
  for (RecordedPiece& piece : record.pieces) {
    const std::optional<std::uint64_t> size = PieceSize(output_folder_, piece.name);
    if (!size) {
      return "its piece " + piece.name + " is not a file of the output folder";
    }
    piece.size = *size;
  }
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) {
    return "cannot create " + folder_.string() + ": " + error.message();
  }
  record.input = KeyPath(record.input);
  return WriteFileDurably(RecordPath(record.input), CompletionRecordBytes(record));
}

}  // namespace kestrova
