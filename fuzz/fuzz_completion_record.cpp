// libFuzzer target over the completion records that kestrova-split --resume reads back from an
// output folder anyone with write access may have changed: whatever the bytes, reading ends with
// a record or nothing, and a record that is read is written and read back the same.

#include "completion_store.h"
#include "file_utils.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<kestrova::CompletionRecord> record =
      kestrova::ParseCompletionRecord(std::string(reinterpret_cast<const char*>(data), size));
  if (!record) {
    return 0;
  }
  if (kestrova::ParseCompletionRecord(kestrova::CompletionRecordBytes(*record)) != record) {
    __builtin_trap();
  }
  // The pieces a plan of the same names would make: each recorded piece is found, once; a name
  // recorded twice makes the record count for nothing.
  std::vector<std::string> planned;
  for (const kestrova::RecordedPiece& piece : record->pieces) {
    if (kestrova::IsPlainName(piece.name) &&
        (piece.name.find('/') != std::string::npos || piece.name == "." || piece.name == "..")) {
      __builtin_trap();
    }
    planned.push_back(piece.name);
  }
  const std::optional<std::vector<bool>> found = kestrova::PlannedPiecesRecorded(*record, planned);
  if (found && found->size() != planned.size()) {
    __builtin_trap();
  }
  return 0;
}
