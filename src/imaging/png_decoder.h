#pragma once

// What every reader of PNG in the imaging layer shares: libspng opened with the limits, the
// bytes handed to it from memory, and its errors in the failure kinds. Private to the layer: its
// users include libspng's header.

#include "conversion_failure.h"
#include "png_tail.h"

#include <spng.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace kestrova {

struct SpngFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

// libspng's error in the failure kinds. The picture's sides come from the header's bytes, for
// the errors that are about them.
Failure SpngFailure(int error, std::span<const unsigned char> png);

// The PNG's bytes handed to libspng on demand. It remembers the last bytes read so the end
// chunk's checksum can be checked, which libspng leaves unread.
class PngSource {
 public:
  PngSource(std::span<const unsigned char> bytes,
            std::function<void(std::size_t)> release_input = {})
      : bytes_(bytes), release_input_(std::move(release_input)) {}
  PngSource(const PngSource&) = delete;
  PngSource& operator=(const PngSource&) = delete;

  static int Read(spng_ctx*, void* user, void* destination, std::size_t length);

  // True when the file ends with a whole IEND chunk, CRC included.
  bool EndsWithWholeEndChunk();

  std::span<const unsigned char> bytes() const { return bytes_; }
  // How far libspng has read.
  std::size_t offset() const { return offset_; }
  // The length of the chunk whose header was read last, when that is an IDAT chunk: where
  // libspng stands once it has read the chunks before the picture data.
  std::optional<std::uint32_t> PictureDataChunkLength() const;

 private:
  int Read(unsigned char* destination, std::size_t length);

  static constexpr std::size_t kReleaseStep = std::size_t{16} << 20;

  std::span<const unsigned char> bytes_;
  std::function<void(std::size_t)> release_input_;
  std::size_t offset_ = 0;
  std::size_t released_ = 0;
  PngTail tail_;
};

// libspng reading from `source`, its limits set and the header read: the size limits are
// checked before anything of the picture's size is allocated.
struct OpenedSpng {
  Failure failure;
  SpngContext context;
  spng_ihdr header{};
};
OpenedSpng OpenSpng(PngSource& source);

}  // namespace kestrova
