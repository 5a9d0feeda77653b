// libFuzzer target over the record a PNG piece carries of its picture and place (its kePC
// chunk), which kestrova-join reads from pieces anyone may have changed: whatever the bytes,
// reading ends with a record or nothing, and a record read is written and read back the same.

#include "piece_record.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<kestrova::PieceRecord> record = kestrova::ReadPieceRecord(
      QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  if (!record) {
    return 0;
  }
  if (kestrova::ReadPieceRecord(kestrova::PieceRecordChunk(*record).data) != record) {
    __builtin_trap();
  }
  return 0;
}
