#include "picture_inputs.h"
#include "png_tail.h"

#include <spng.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

struct SpngFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

std::string SpngReason(int error) {
  return spng_strerror(error);
}

// Composites the pixels at x = first, first + step, ... of an RGBA row into an RGB row.
void CompositeOverWhite(const unsigned char* rgba, unsigned char* rgb, std::uint32_t width,
                        std::uint32_t first, std::uint32_t step) {
  for (std::uint32_t x = first; x < width; x += step) {
    const unsigned char* in = rgba + std::size_t{x} * 4;
    unsigned char* out = rgb + std::size_t{x} * 3;
    const unsigned alpha = in[3];
    if (alpha == 255) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    } else {
      out[0] = OverWhite(in[0], alpha);
      out[1] = OverWhite(in[1], alpha);
      out[2] = OverWhite(in[2], alpha);
    }
  }
}

// Columns that each Adam7 pass fills: a pass's row only holds every step-th pixel.
constexpr std::array<std::uint32_t, 7> kAdam7FirstColumn = {0, 4, 0, 2, 0, 1, 0};
constexpr std::array<std::uint32_t, 7> kAdam7ColumnStep = {8, 8, 4, 4, 2, 2, 1};

// The PNG's bytes handed to libspng on demand. It remembers the last bytes read so the end
// chunk's checksum can be checked, which libspng leaves unread.
class PngSource {
 public:
  PngSource(std::span<const unsigned char> bytes,
            const std::function<void(std::size_t)>& release_input)
      : bytes_(bytes), release_input_(release_input) {}

  static int Read(spng_ctx*, void* user, void* destination, std::size_t length) {
    return static_cast<PngSource*>(user)->Read(static_cast<unsigned char*>(destination), length);
  }

  // True when the file ends with a whole IEND chunk, CRC included.
  bool EndsWithWholeEndChunk() {
    return tail_.EndsWithWholeEndChunk([this](unsigned char* crc) { return Read(crc, 4) == 0; });
  }

 private:
  int Read(unsigned char* destination, std::size_t length) {
    if (length > bytes_.size() - offset_) {
      return SPNG_IO_EOF;
    }
    std::memcpy(destination, bytes_.data() + offset_, length);
    offset_ += length;
    tail_.Remember(destination, length);
    // Reading only goes forward, and what is still needed of the bytes behind (the end chunk's
    // tail, the profile) has been copied.
    if (release_input_ && offset_ - released_ >= kReleaseStep) {
      release_input_(offset_);
      released_ = offset_;
    }
    return 0;
  }

  static constexpr std::size_t kReleaseStep = std::size_t{16} << 20;

  std::span<const unsigned char> bytes_;
  const std::function<void(std::size_t)>& release_input_;
  std::size_t offset_ = 0;
  std::size_t released_ = 0;
  PngTail tail_;
};

// Runs the JPEG encoder on a thread of its own, fed through a small ring of rows: inflating
// the PNG and compressing the JPEG cost about the same, so two processors nearly halve the
// time, while memory stays at kRingRows rows. Only this thread touches the encoder until
// Finish() or the destructor has joined it.
class EncoderThread {
 public:
  static constexpr std::size_t kRingRows = 32;

  // Throws std::bad_alloc or std::system_error when the ring or the thread cannot be had.
  EncoderThread(JpegEncoder& encoder, std::size_t row_bytes)
      : encoder_(encoder), row_bytes_(row_bytes), ring_(row_bytes * kRingRows) {
    thread_ = std::jthread([this] { Run(); });
  }
  ~EncoderThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    rows_ready_.notify_one();
  }
  EncoderThread(const EncoderThread&) = delete;
  EncoderThread& operator=(const EncoderThread&) = delete;

  // The row to fill next, once the encoder has taken enough of the earlier ones; nullptr when
  // the encoder has failed.
  unsigned char* NextRow() {
    std::unique_lock lock(mutex_);
    space_free_.wait(lock, [this] { return failed_ || produced_ - consumed_ < kRingRows; });
    return failed_ ? nullptr : ring_.data() + (produced_ % kRingRows) * row_bytes_;
  }

  void RowFilled() {
    {
      std::lock_guard lock(mutex_);
      ++produced_;
    }
    rows_ready_.notify_one();
  }

  // Waits until every row handed on is encoded; false when the encoder failed on one.
  bool Finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    rows_ready_.notify_one();
    thread_.join();
    return !failed_;
  }

  // Waits for the thread without finishing the picture, so the encoder's reason can be read.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    rows_ready_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      rows_ready_.wait(lock, [this] { return stopping_ || finished_ || consumed_ < produced_; });
      if (stopping_ || consumed_ == produced_) {
        return;
      }
      unsigned char* row = ring_.data() + (consumed_ % kRingRows) * row_bytes_;
      lock.unlock();
      const bool written = encoder_.WriteRow(row);
      lock.lock();
      if (!written) {
        failed_ = true;
        space_free_.notify_one();
        return;
      }
      ++consumed_;
      space_free_.notify_one();
    }
  }

  JpegEncoder& encoder_;
  const std::size_t row_bytes_;
  std::vector<unsigned char> ring_;
  std::mutex mutex_;
  std::condition_variable rows_ready_;
  std::condition_variable space_free_;
  std::size_t produced_ = 0;
  std::size_t consumed_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  // Last, so it is joined before the rest goes away.
  std::jthread thread_;
};

}  // namespace

// Decodes the PNG and hands it to the encoder row by row.
ConversionResult ConvertPng(std::span<const unsigned char> png, ByteSink& sink,
                            const StreamOptions& options) {
  PngSource source(png, options.release_input);
  SpngContext owned_context(spng_ctx_new(0));
  spng_ctx* context = owned_context.get();
  if (context == nullptr) {
    return Failed("out of memory");
  }
  if (int error = spng_set_png_stream(context, &PngSource::Read, &source)) {
    return Failed(SpngReason(error));
  }
  // The limits go in before the header is read; everything that follows is sized from it.
  spng_set_image_limits(context, kMaxPictureSide, kMaxPictureSide);
  spng_set_chunk_limits(context, kMaxChunkBytes, kMaxChunkCacheBytes);

  spng_ihdr header{};
  if (int error = spng_get_ihdr(context, &header)) {
    return Failed(SpngReason(error));
  }
  const std::uint32_t width = header.width;
  const std::uint32_t height = header.height;
  if (std::string failure = CheckPictureSize(width, height); !failure.empty()) {
    return Failed(std::move(failure));
  }

  const bool interlaced = header.interlace_method != SPNG_INTERLACE_NONE;
  // An 8-bit RGB picture without a tRNS chunk has nothing to lay over white: its rows are
  // decoded as they are, straight into the encoder's row (the common photograph).
  spng_trns trns{};
  const int trns_error = spng_get_trns(context, &trns);
  if (trns_error != 0 && trns_error != SPNG_ECHUNKAVAIL) {
    return Failed(SpngReason(trns_error));
  }
  const bool opaque_rgb8 = header.color_type == SPNG_COLOR_TYPE_TRUECOLOR &&
                           header.bit_depth == 8 && !interlaced && trns_error == SPNG_ECHUNKAVAIL;
  // Otherwise RGBA8 turns every colour type and depth into one layout (16-bit samples keep
  // their high byte); with SPNG_DECODE_TRNS a tRNS chunk becomes alpha too. Sample values are
  // kept as stored: gAMA and cHRM are not applied, only an iCCP profile travels on.
  if (int error =
          spng_decode_image(context, nullptr, 0, opaque_rgb8 ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8,
                            SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
    return Failed(SpngReason(error));
  }
  std::span<const unsigned char> profile;
  spng_iccp iccp{};
  if (spng_get_iccp(context, &iccp) == 0) {
    const std::span<const unsigned char> found(reinterpret_cast<unsigned char*>(iccp.profile),
                                               iccp.profile_len);
    if (IsRgbProfile(found)) {
      profile = found;
    }
  }

  std::vector<unsigned char> rgba;
  std::vector<unsigned char> rgb_row;
  StoredPicture picture;
  try {
    rgba.resize(std::size_t{width} * 4);
    rgb_row.resize(std::size_t{width} * 3);
  } catch (const std::bad_alloc&) {
    return Failed("out of memory");
  }
  if (interlaced && !AllocatePicture(picture, width, height, 3)) {
    return Failed("out of memory");
  }

  JpegEncoder encoder(&sink);
  if (!encoder.Start(width, height, profile)) {
    return Failed(encoder.Reason());
  }
  // Declared after the encoder, so on every way out it is stopped before the encoder goes.
  std::unique_ptr<EncoderThread> encoder_thread;
  if (options.encode_on_own_thread && !interlaced && std::thread::hardware_concurrency() > 1) {
    try {
      encoder_thread = std::make_unique<EncoderThread>(encoder, std::size_t{width} * 3);
    } catch (const std::exception&) {
      // Without a second thread the rows are encoded here, as in memory.
      encoder_thread.reset();
    }
  }

  int error = 0;
  do {
    spng_row_info row{};
    const int info_error = spng_get_row_info(context, &row);
    // A picture whose last Adam7 pass is empty (1 x 1) ends here, after a row decoded without
    // SPNG_EOI.
    if (info_error == SPNG_EOI) {
      break;
    }
    if (info_error != 0) {
      return Failed(SpngReason(info_error));
    }
    unsigned char* target = rgb_row.data();
    if (encoder_thread) {
      target = encoder_thread->NextRow();
      if (target == nullptr) {
        encoder_thread->Stop();
        return Failed(encoder.Reason());
      }
    }
    error = opaque_rgb8 ? spng_decode_row(context, target, rgb_row.size())
                        : spng_decode_row(context, rgba.data(), rgba.size());
    if (error != 0 && error != SPNG_EOI) {
      return Failed(SpngReason(error));
    }
    if (interlaced) {
      const auto pass = static_cast<std::size_t>(row.pass);
      if (pass >= kAdam7FirstColumn.size() || row.row_num >= height) {
        return Failed(SpngReason(SPNG_EINTERNAL));
      }
      CompositeOverWhite(rgba.data(), picture.pixels.get() + std::size_t{row.row_num} * width * 3,
                         width, kAdam7FirstColumn[pass], kAdam7ColumnStep[pass]);
    } else {
      if (!opaque_rgb8) {
        CompositeOverWhite(rgba.data(), target, width, 0, 1);
      }
      if (encoder_thread) {
        encoder_thread->RowFilled();
      } else if (!encoder.WriteRow(target)) {
        return Failed(encoder.Reason());
      }
    }
  } while (error != SPNG_EOI);

  // Everything after the image data up to IEND is read too, so a file cut short after its
  // last row, or with a damaged chunk there, is refused like any other damage.
  if (int chunks_error = spng_decode_chunks(context)) {
    return Failed(SpngReason(chunks_error));
  }
  if (!source.EndsWithWholeEndChunk()) {
    return Failed("end chunk is cut short or damaged");
  }

  if (encoder_thread && !encoder_thread->Finish()) {
    return Failed(encoder.Reason());
  }
  if (interlaced) {
    for (std::uint32_t y = 0; y < height; ++y) {
      if (!encoder.WriteRow(picture.pixels.get() + std::size_t{y} * width * 3)) {
        return Failed(encoder.Reason());
      }
    }
  }
  if (!encoder.Finish()) {
    return Failed(encoder.Reason());
  }
  return Converted(width, height);
}

}  // namespace kestrova
