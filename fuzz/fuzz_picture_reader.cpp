// libFuzzer target over the exact-pixel reading path of kestrova-split and kestrova-join, every
// format: the bytes become a file in memory, opened by path as the programs open theirs, and
// every row is read.

#include "picture_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Pixels read per input at most, so one run stays quick; larger pictures are opened (their
// header and limits checked) but not read.
constexpr std::uint64_t kMaxBytesRead = 64 << 20;

// A file in memory that holds the input; the same one for every run.
const std::string& InputPath() {
  static const std::string path =
      "/proc/self/fd/" + std::to_string(::memfd_create("fuzz-picture", MFD_CLOEXEC));
  return path;
}

bool WriteInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = std::stoi(InputPath().substr(sizeof "/proc/self/fd/" - 1));
  return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!WriteInput(data, size)) {
    return 0;
  }
  const kestrova::OpenedSource opened = kestrova::OpenPicture(InputPath());
  if (!opened.reader) {
    // A picture that cannot be read always says why.
    if (opened.error.empty()) {
      __builtin_trap();
    }
    return 0;
  }
  kestrova::PictureReader& reader = *opened.reader;
  const kestrova::PictureInfo& info = reader.info();
  if (info.width <= 0 || info.height <= 0) {
    __builtin_trap();
  }
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(info.width) *
                                  static_cast<std::uint64_t>(info.layout.BytesPerPixel());
  if (row_bytes * static_cast<std::uint64_t>(info.height) > kMaxBytesRead) {
    return 0;
  }
  std::vector<std::uint8_t> row(row_bytes);
  for (int y = 0; y < info.height; ++y) {
    if (!reader.ReadRows(row.data(), static_cast<std::ptrdiff_t>(row_bytes), 1)) {
      if (reader.error().empty()) {
        __builtin_trap();
      }
      return 0;
    }
  }
  if (!reader.Finish() && reader.error().empty()) {
    __builtin_trap();
  }
  return 0;
}
