#include "picture_inputs.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace kestrova {
namespace {

Failure WebpFailure(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return Fail(FailureKind::kOutOfMemory);
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return FailUnsupported({});
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return Fail(FailureKind::kCutShort);
    default:
      return Fail(FailureKind::kDamaged);
  }
}

struct DemuxDelete {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

// A still picture, or the first frame of an animation laid on its canvas: the canvas around the
// frame is transparent, as an animation starts. The frame is decoded in bands of rows through
// libwebp's cropping, so the rows held stay within the band budget; a lossless bitstream is
// held whole inside libwebp at 4 bytes a pixel (1 for a lossy picture's alpha plane), which the
// memory budget bounds.
class WebpRows : public RowReader {
 public:
  explicit WebpRows(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  Failure Open() {
    WebPBitstreamFeatures features{};
    if (VP8StatusCode status = WebPGetFeatures(bytes_.data(), bytes_.size(), &features);
        status != VP8_STATUS_OK) {
      return WebpFailure(status);
    }
    const WebPData data{bytes_.data(), bytes_.size()};
    // The container is read whole; a file cut short or with damaged chunks is refused here.
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    demux_.reset(WebPDemuxInternal(&data, 0, &state, WEBP_DEMUX_ABI_VERSION));
    if (!demux_) {
      return Fail(state == WEBP_DEMUX_PARSED_HEADER || state == WEBP_DEMUX_PARSING_HEADER
                      ? FailureKind::kCutShort
                      : FailureKind::kDamaged);
    }
    header_.width = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_WIDTH);
    header_.height = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_HEIGHT);
    if (Failure failure = CheckPictureSize(header_.width, header_.height)) {
      return failure;
    }
    if (WebPDemuxGetI(demux_.get(), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) {
      WebPChunkIterator chunk{};
      if (WebPDemuxGetChunk(demux_.get(), "ICCP", 1, &chunk)) {
        header_.icc_profile.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
      }
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPIterator frame{};
    if (!WebPDemuxGetFrame(demux_.get(), 1, &frame)) {
      return Fail(FailureKind::kDamaged);
    }
    frame_ = {frame.fragment.bytes, frame.fragment.size};
    left_ = static_cast<std::uint32_t>(frame.x_offset);
    top_ = static_cast<std::uint32_t>(frame.y_offset);
    frame_width_ = static_cast<std::uint32_t>(frame.width);
    frame_height_ = static_cast<std::uint32_t>(frame.height);
    WebPDemuxReleaseIterator(&frame);
    if (frame_width_ == 0 || frame_height_ == 0 ||
        left_ + std::uint64_t{frame_width_} > header_.width ||
        top_ + std::uint64_t{frame_height_} > header_.height) {
      return Fail(FailureKind::kDamaged);
    }

    WebPBitstreamFeatures frame_features{};
    if (VP8StatusCode status = WebPGetFeatures(frame_.data(), frame_.size(), &frame_features);
        status != VP8_STATUS_OK) {
      return WebpFailure(status);
    }
    const std::uint64_t frame_pixels = std::uint64_t{frame_width_} * frame_height_;
    const std::uint64_t inside_library = frame_features.format == 2 ? frame_pixels * 4
                                         : frame_features.has_alpha ? frame_pixels
                                                                    : 0;
    // Bands start on even rows: libwebp crops from even rows only.
    const std::uint64_t rows_in_budget =
        std::max<std::uint64_t>(2, (kRowBandBytes / (std::uint64_t{frame_width_} * 4)) & ~1ull);
    band_rows_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows_in_budget, frame_height_));
    const std::uint64_t band_bytes = std::uint64_t{frame_width_} * band_rows_ * 4;
    if (Failure failure =
            CheckHeldBytes(inside_library + band_bytes, header_.width, header_.height)) {
      return failure;
    }
    try {
      band_.resize(band_bytes);
    } catch (const std::bad_alloc&) {
      return Fail(FailureKind::kOutOfMemory);
    }
    return {};
  }

  bool ReadRow(unsigned char* rgba) override {
    const std::uint32_t y = next_row_++;
    static constexpr unsigned char kClear[4] = {255, 255, 255, 0};
    for (std::uint32_t x = 0; x < header_.width; ++x) {
      std::memcpy(rgba + std::size_t{x} * 4, kClear, 4);
    }
    if (y < top_ || y - top_ >= frame_height_) {
      return true;
    }
    const std::uint32_t frame_y = y - top_;
    if (frame_y % band_rows_ == 0) {
      if (Failure failure = DecodeBand(frame_y)) {
        return Failed(failure);
      }
    }
    std::memcpy(rgba + std::size_t{left_} * 4,
                band_.data() + std::size_t{frame_y % band_rows_} * frame_width_ * 4,
                std::size_t{frame_width_} * 4);
    return true;
  }

 private:
  // Each band decodes the frame from its top again (libwebp cannot resume), so bands are made
  // as tall as the band budget allows: most pictures are one band.
  Failure DecodeBand(std::uint32_t first_row) {
    WebPDecoderConfig config{};
    if (!WebPInitDecoderConfig(&config)) {
      return Fail(FailureKind::kOutOfMemory);
    }
    const std::uint32_t rows = std::min(band_rows_, frame_height_ - first_row);
    if (rows < frame_height_) {
      config.options.use_cropping = 1;
      config.options.crop_left = 0;
      config.options.crop_top = static_cast<int>(first_row);
      config.options.crop_width = static_cast<int>(frame_width_);
      config.options.crop_height = static_cast<int>(rows);
    }
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = band_.data();
    config.output.u.RGBA.stride = static_cast<int>(frame_width_ * 4);
    config.output.u.RGBA.size = std::size_t{frame_width_} * rows * 4;
    const VP8StatusCode status = WebPDecode(frame_.data(), frame_.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
      return WebpFailure(status);
    }
    return {};
  }

  std::span<const unsigned char> bytes_;
  std::unique_ptr<WebPDemuxer, DemuxDelete> demux_;
  std::span<const unsigned char> frame_;
  std::uint32_t left_ = 0;
  std::uint32_t top_ = 0;
  std::uint32_t frame_width_ = 0;
  std::uint32_t frame_height_ = 0;
  std::uint32_t band_rows_ = 2;
  std::vector<unsigned char> band_;
  std::uint32_t next_row_ = 0;
};

}  // namespace

OpenedPicture OpenWebp(std::span<const unsigned char> webp) {
  return OpenReader<WebpRows>(webp);
}

}  // namespace kestrova
