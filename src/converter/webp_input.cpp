/*
 * Decodes a WebP file into an RGBA picture, filling `failure` and returning early at the first
 * problem. The header is checked first, then the whole container is demuxed to read the canvas
 * size and any ICC profile, and the pixel buffer is allocated from that size. An animated file
 * takes the first composed frame from the animation decoder. A still file is decoded straight into
 * the buffer. Both paths end in CompactRgbaOverWhite.
 */
#include "picture_inputs.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace kestrova {
namespace {

// Every status not named here, such as a bitstream error, is reported as a damaged file.
std::string WebpReason(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP feature not supported";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP file is cut short";
    default:
      return "damaged WebP file";
  }
}

// These deleters let the unique_ptrs below release the demuxer and the animation decoder through
// libwebp on every early return.
struct DemuxDelete {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct AnimationDelete {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

}  // namespace

// A still picture, or the first frame of an animation as composed on its canvas.
DecodedPicture DecodeWebp(std::span<const unsigned char> bytes) {
  DecodedPicture decoded;
  WebPBitstreamFeatures features{};
  // This reads only the header, so a file with a bad header is refused before anything is
  // allocated. It also sets has_animation, which chooses the decode path below.
  if (VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
      status != VP8_STATUS_OK) {
    decoded.failure = WebpReason(status);
    return decoded;
  }
  const WebPData data{bytes.data(), bytes.size()};
  // The container is read whole; a file cut short or with damaged chunks is refused here.
  std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
  if (!demux) {
    decoded.failure = "damaged or cut short WebP file";
    return decoded;
  }
  // The canvas size, not a frame's size, is used because an animation's frames are composed onto
  // this canvas, and the buffer is sized from it.
  const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  if (std::string failure = CheckPictureSize(width, height); !failure.empty()) {
    decoded.failure = std::move(failure);
    return decoded;
  }
  if (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) {
    WebPChunkIterator chunk{};
    // Index 1 asks for the first ICCP chunk. The iterator is released whether or not one was
    // found.
    if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
      decoded.icc_profile.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    }
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  StoredPicture& picture = decoded.picture;
  if (!AllocatePicture(picture, width, height, 4)) {
    decoded.failure = "out of memory";
    return decoded;
  }
  // The width is widened to size_t before multiplying, so the product is not taken in 32 bits. For
  // example, 100 × 50 gives 20000 bytes.
  const std::size_t picture_bytes = std::size_t{width} * height * 4;

  if (features.has_animation) {
    WebPAnimDecoderOptions options{};
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, AnimationDelete> animation(
        WebPAnimDecoderNew(&data, &options));
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    // Only the first frame is decoded. A missing canvas counts as damage too.
    if (!animation || !WebPAnimDecoderGetNext(animation.get(), &canvas, &timestamp) ||
        canvas == nullptr) {
      decoded.failure = "damaged WebP animation";
      return decoded;
    }
    // The canvas belongs to the decoder, so it is copied before `animation` is destroyed at the
    // end of this block.
    std::memcpy(picture.pixels.get(), canvas, picture_bytes);
  } else {
    WebPDecoderConfig config{};
    if (!WebPInitDecoderConfig(&config)) {
      decoded.failure = "WebP library version mismatch";
      return decoded;
    }
    config.output.colorspace = MODE_RGBA;
    // libwebp writes straight into the picture's pixels. The stride is width × 4, so rows are
    // tightly packed.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = picture.pixels.get();
    config.output.u.RGBA.stride = static_cast<int>(width * 4);
    config.output.u.RGBA.size = picture_bytes;
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    // This runs on success and on failure alike, before the status is examined.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
      decoded.failure = WebpReason(status);
      return decoded;
    }
  }
  CompactRgbaOverWhite(picture);
  return decoded;
}

}  // namespace kestrova
