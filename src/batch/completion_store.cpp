#include "completion_store.h"

#include "durable_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kestrova {

namespace {

constexpr const char* kRecordFolder = ".kestrova-done";
constexpr int kRecordFormat = 1;

// Paths travel as UTF-8 JSON strings. A name that is not valid UTF-8 does not come back as it
// was, so its record never matches and the input is split again: the safe side.
QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

std::string RecordBytes(const CompletionRecord& record) {
  QJsonArray pieces;
  for (const std::string& piece : record.pieces) {
    pieces.append(Text(piece));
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
      {"manifest_line", Text(record.manifest_line)},
  };
  return (QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n').toStdString();
}

std::optional<CompletionRecord> ParseRecord(const QByteArray& bytes) {
  const QJsonObject object = QJsonDocument::fromJson(bytes).object();
  bool size_ok = false;
  bool time_ok = false;
  CompletionRecord record;
  record.identity.size = object.value("size").toString().toULongLong(&size_ok);
  record.identity.modified_ns = object.value("modified_ns").toString().toLongLong(&time_ok);
  if (object.value("format").toInt() != kRecordFormat || !size_ok || !time_ok) {
    return std::nullopt;
  }
  record.input = object.value("input").toString().toStdString();
  record.options = object.value("options").toString().toStdString();
  record.identity.content_hash = object.value("content_hash").toString().toStdString();
  for (const QJsonValue piece : object.value("pieces").toArray()) {
    record.pieces.push_back(piece.toString().toStdString());
  }
  record.manifest_line = object.value("manifest_line").toString().toStdString();
  return record;
}

bool IsRegularFile(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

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
  QFile file(QString::fromStdString(RecordPath(input).string()));
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  return ParseRecord(file.readAll());
}

ResumeCheck CompletionStore::Check(const std::string& input, const std::string& options) const {
  const std::optional<CompletionRecord> record = Read(input);
  if (!record || record->input != KeyPath(input)) {
    return {std::nullopt, "no earlier run split it whole"};
  }
  if (record->options != options) {
    return {std::nullopt, "the earlier run had other options"};
  }
  if (!InputUnchanged(input, record->identity)) {
    return {std::nullopt, "the input changed since the earlier run"};
  }
  for (const std::string& piece : record->pieces) {
    if (!IsRegularFile(output_folder_ / piece)) {
      return {std::nullopt, "its piece " + piece + " is missing"};
    }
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

std::string CompletionStore::Write(const CompletionRecord& record) const {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) {
    return "cannot create " + folder_.string() + ": " + error.message();
  }
  CompletionRecord stored = record;
  stored.input = KeyPath(record.input);
  return WriteFileDurably(RecordPath(stored.input), RecordBytes(stored));
}

}  // namespace kestrova
