#include "picture_inputs.h"
#include "png_decoder.h"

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
  OpenedSpng opened = OpenSpng(source);
  if (opened.failure) {
    return Failed(opened.failure);
  }
  spng_ctx* context = opened.context.get();
  const spng_ihdr& header = opened.header;
  const std::uint32_t width = header.width;
  const std::uint32_t height = header.height;

  // An interlaced picture is complete only after its last pass, so it is held whole.
  const bool interlaced = header.interlace_method != SPNG_INTERLACE_NONE;
  HeldPasses held;
  if (interlaced) {
    if (Failure failure = held.Hold(width, height, 3, options.hold)) {
      return Failed(failure);
    }
  }
  // An 8-bit RGB picture without a tRNS chunk has nothing to lay over white: its rows are
  // decoded as they are, straight into the encoder's row (the common photograph).
  spng_trns trns{};
  const int trns_error = spng_get_trns(context, &trns);
  if (trns_error != 0 && trns_error != SPNG_ECHUNKAVAIL) {
    return Failed(SpngFailure(trns_error, png));
  }
  const bool opaque_rgb8 = header.color_type == SPNG_COLOR_TYPE_TRUECOLOR &&
                           header.bit_depth == 8 && !interlaced && trns_error == SPNG_ECHUNKAVAIL;
  // Otherwise RGBA8 turns every colour type and depth into one layout (16-bit samples keep
  // their high byte); with SPNG_DECODE_TRNS a tRNS chunk becomes alpha too. Sample values are
  // kept as stored: gAMA and cHRM are not applied, only an iCCP profile travels on.
  if (int error =
          spng_decode_image(context, nullptr, 0, opaque_rgb8 ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8,
                            SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
    return Failed(SpngFailure(error, png));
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
  try {
    rgba.resize(std::size_t{width} * 4);
    rgb_row.resize(std::size_t{width} * 3);
  } catch (const std::bad_alloc&) {
    return Failed(Fail(FailureKind::kOutOfMemory));
  }
  JpegEncoder encoder(&sink);
  if (!encoder.Start(width, height, profile)) {
    return Failed(encoder.failure());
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
      return Failed(SpngFailure(info_error, png));
    }
    unsigned char* target = rgb_row.data();
    if (encoder_thread) {
      target = encoder_thread->NextRow();
      if (target == nullptr) {
        encoder_thread->Stop();
        return Failed(encoder.failure());
      }
    }
    error = opaque_rgb8 ? spng_decode_row(context, target, rgb_row.size())
                        : spng_decode_row(context, rgba.data(), rgba.size());
    if (error != 0 && error != SPNG_EOI) {
      return Failed(SpngFailure(error, png));
    }
    if (interlaced) {
      const auto pass = static_cast<std::size_t>(row.pass);
      if (pass >= kAdam7Passes.size() || row.row_num >= height) {
        return Failed(SpngFailure(SPNG_EINTERNAL, png));
      }
      RowOverWhite(rgba.data(), rgb_row.data(), width, kAdam7Passes[pass].first_column,
                   kAdam7Passes[pass].column_step);
      if (Failure failure = held.PutRow(pass, row.row_num, rgb_row.data())) {
        return Failed(failure);
      }
    } else {
      if (!opaque_rgb8) {
        RowOverWhite(rgba.data(), target, width, 0, 1);
      }
      if (encoder_thread) {
        encoder_thread->RowFilled();
      } else if (!encoder.WriteRow(target)) {
        return Failed(encoder.failure());
      }
    }
  } while (error != SPNG_EOI);

  // Everything after the image data up to IEND is read too, so a file cut short after its
  // last row, or with a damaged chunk there, is refused like any other damage.
  if (int chunks_error = spng_decode_chunks(context)) {
    return Failed(SpngFailure(chunks_error, png));
  }
  if (!source.EndsWithWholeEndChunk()) {
    return Failed(Fail(FailureKind::kCutShort));
  }

  if (encoder_thread && !encoder_thread->Finish()) {
    return Failed(encoder.failure());
  }
  if (interlaced) {
    for (std::uint32_t y = 0; y < height; ++y) {
      if (Failure failure = held.GetRow(y, rgb_row.data())) {
        return Failed(failure);
      }
      if (!encoder.WriteRow(rgb_row.data())) {
        return Failed(encoder.failure());
      }
    }
  }
  if (!encoder.Finish()) {
    return Failed(encoder.failure());
  }
  return Converted(width, height);
}

}  // namespace kestrova
