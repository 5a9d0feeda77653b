/*
 * Connects libspng to a PNG held in memory and turns its error codes into failure kinds. PngSource
 * copies requested bytes forward from the span, keeps the latest bytes in its tail so the end
 * chunk can be checked, and reports consumed input in steps. OpenSpng wires a new context to a
 * PngSource, sets the size and chunk limits, and then reads and checks the header, in that order.
 * The context keeps a pointer to the source, so the source must outlive it.
 */
#include "png_decoder.h"

#include "picture_inputs.h"  // CheckPictureSize

#include <array>
#include <cstring>

namespace kestrova {

Failure SpngFailure(int error, std::span<const unsigned char> png) {
  switch (error) {
    case SPNG_IO_EOF:
    case SPNG_EOF:
    case SPNG_EIDAT_TOO_SHORT:
      return Fail(FailureKind::kCutShort);
    case SPNG_ECHUNK_CRC:
      return Fail(FailureKind::kChecksum);
    case SPNG_EMEM:
      return Fail(FailureKind::kOutOfMemory);
    case SPNG_EWIDTH:
    case SPNG_EHEIGHT:
    case SPNG_EUSER_WIDTH:
    case SPNG_EUSER_HEIGHT: {
      // IHDR's width and height follow the signature and the chunk's length and type.
      const auto side = [&](std::size_t at) -> std::uint64_t {
        // Reads a big-endian side. A file too short to hold the four bytes yields 0, which is then
        // reported as having no pixels rather than being read past its end.
        return png.size() < at + 4 ? 0
                                   : (std::uint64_t{png[at]} << 24) | (png[at + 1] << 16) |
                                         (png[at + 2] << 8) | png[at + 3];
      };
      const std::uint64_t width = side(16);
      const std::uint64_t height = side(20);
      if (width == 0 || height == 0) {
        return Fail(FailureKind::kNoPixels);
      }
      // Only the user limits set in OpenSpng become too-large failures carrying both sides. Other
      // bad widths or heights count as damage.
      if (error == SPNG_EUSER_WIDTH || error == SPNG_EUSER_HEIGHT) {
        return FailTooLarge(width, height);
      }
      return Fail(FailureKind::kDamaged);
    }
    default:
      return Fail(FailureKind::kDamaged);
  }
}

int PngSource::Read(spng_ctx*, void* user, void* destination, std::size_t length) {
  return static_cast<PngSource*>(user)->Read(static_cast<unsigned char*>(destination), length);
}

bool PngSource::EndsWithWholeEndChunk() {
  return tail_.EndsWithWholeEndChunk([this](unsigned char* crc) { return Read(crc, 4) == 0; });
}

std::optional<std::uint32_t> PngSource::PictureDataChunkLength() const {
  const std::array<unsigned char, 8>& last = tail_.last_bytes();
  if (std::memcmp(last.data() + 4, "IDAT", 4) != 0) {
    return std::nullopt;
  }
  return std::uint32_t{last[0]} << 24 | std::uint32_t{last[1]} << 16 | std::uint32_t{last[2]} << 8 |
         last[3];
}

int PngSource::Read(unsigned char* destination, std::size_t length) {
  // offset_ never passes bytes_.size(), so this cannot underflow. A short read copies nothing and
  // leaves offset_ unchanged.
  if (length > bytes_.size() - offset_) {
    return SPNG_IO_EOF;
  }
  std::memcpy(destination, bytes_.data() + offset_, length);
  offset_ += length;
  tail_.Remember(destination, length);
  // Reading only goes forward, and what is still needed of the bytes behind (the end chunk's
  // tail, the profile) has been copied.
  if (release_input_ && offset_ - released_ >= kReleaseStep) {
    // Fires at most once per 16 MiB read. For example, it fires first at 16 MiB or beyond, and
    // next only 16 MiB after that.
    release_input_(offset_);
    released_ = offset_;
  }
  return 0;
}

OpenedSpng OpenSpng(PngSource& source) {
  OpenedSpng opened;
  opened.context.reset(spng_ctx_new(0));
  spng_ctx* context = opened.context.get();
  if (context == nullptr) {
    opened.failure = Fail(FailureKind::kOutOfMemory);
    return opened;
  }
  if (int error = spng_set_png_stream(context, &PngSource::Read, &source)) {
    opened.failure = SpngFailure(error, source.bytes());
    return opened;
  }
  // The limits go in before the header is read; everything that follows is sized from it.
  spng_set_image_limits(context, kMaxPictureSide, kMaxPictureSide);
  spng_set_chunk_limits(context, kMaxChunkBytes, kMaxChunkCacheBytes);
  if (int error = spng_get_ihdr(context, &opened.header)) {
    opened.failure = SpngFailure(error, source.bytes());
    return opened;
  }
  // The sides are checked here, before the caller allocates anything from them.
  opened.failure = CheckPictureSize(opened.header.width, opened.header.height);
  return opened;
}

}  // namespace kestrova
