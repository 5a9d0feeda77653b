#include "piece_record.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrova {

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr int kFingerprintDigits = 16;
// Version, flags, eight numbers of four bytes and the fingerprint; the name follows.
constexpr qsizetype kFixedBytes = 2 + 8 * 4 + kFingerprintDigits;
// Longer names are cut: a file name holds at most 255 bytes.
constexpr std::size_t kMaxNameBytes = 255;

void PutNumber(int value, QByteArray& out) {
  const auto bits = static_cast<std::uint32_t>(value);
  out.append(static_cast<char>(bits >> 24));
  out.append(static_cast<char>(bits >> 16));
  out.append(static_cast<char>(bits >> 8));
  out.append(static_cast<char>(bits));
}

// The number at `offset`; empty above the largest int.
std::optional<int> NumberAt(const QByteArray& data, qsizetype offset) {
  std::uint32_t bits = 0;
  for (qsizetype i = 0; i < 4; ++i) {
    bits = (bits << 8) | static_cast<std::uint8_t>(data[offset + i]);
  }
  if (bits > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  return static_cast<int>(bits);
}

bool IsHexDigits(const QByteArray& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

PngChunk PieceRecordChunk(const PieceRecord& record) {
  PngChunk chunk;
  std::memcpy(chunk.type, kPieceRecordChunk, sizeof chunk.type);
  QByteArray& data = chunk.data;
  data.append(static_cast<char>(kVersion));
  data.append(static_cast<char>(record.blank_skipped ? 1 : 0));
  for (int value :
       {record.picture_width, record.picture_height, record.place.x, record.place.y,
        record.place.width, record.place.height, record.piece_width, record.piece_height}) {
    PutNumber(value, data);
  }
  QByteArray fingerprint = QByteArray::fromStdString(record.fingerprint).left(kFingerprintDigits);
  fingerprint.resize(kFingerprintDigits, '0');
  data.append(fingerprint);
  data.append(record.picture.data(),
              static_cast<qsizetype>(std::min(record.picture.size(), kMaxNameBytes)));
  return chunk;
}

std::optional<PieceRecord> ReadPieceRecord(const QByteArray& data) {
  if (data.size() < kFixedBytes || data.size() > kFixedBytes + qsizetype{kMaxNameBytes} ||
      static_cast<std::uint8_t>(data[0]) != kVersion ||
      (static_cast<std::uint8_t>(data[1]) & ~1u) != 0) {
    return std::nullopt;
  }
  int numbers[8];
  for (int i = 0; i < 8; ++i) {
    const std::optional<int> number = NumberAt(data, 2 + 4 * i);
    if (!number) {
      return std::nullopt;
    }
    numbers[i] = *number;
  }
  const QByteArray fingerprint = data.mid(2 + 8 * 4, kFingerprintDigits);
  if (!IsHexDigits(fingerprint)) {
    return std::nullopt;
  }
  PieceRecord record;
  record.blank_skipped = data[1] == 1;
  record.picture_width = numbers[0];
  record.picture_height = numbers[1];
  record.place = {numbers[2], numbers[3], numbers[4], numbers[5]};
  record.piece_width = numbers[6];
  record.piece_height = numbers[7];
  record.fingerprint = fingerprint.toStdString();
  record.picture = data.mid(kFixedBytes).toStdString();
  return record;
}

}  // namespace kestrova
