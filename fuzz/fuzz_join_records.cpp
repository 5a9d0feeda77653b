// libFuzzer target over what kestrova-join reads before it opens a piece: a manifest's lines and
// a piece's record of its picture. Whatever the bytes, reading ends with pieces or a reason, every
// piece read carries its listing, and a record that is read is written and read back the same.

#include "join_manifest.h"
#include "piece_record.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kestrova::JoinRequest request;
  const std::string failure = kestrova::ReadManifestText(text, "fuzz/manifest.json", "", request);
  for (const kestrova::JoinPiece& piece : request.pieces) {
    if (failure.empty() && (!piece.listed || piece.file.empty())) {
      __builtin_trap();
    }
  }
  const std::optional<kestrova::PieceRecord> record =
      kestrova::ReadPieceRecord(QByteArray(text.data(), static_cast<qsizetype>(size)));
  if (record && kestrova::ReadPieceRecord(kestrova::PieceRecordChunk(*record).data) != record) {
    __builtin_trap();
  }
  return 0;
}
