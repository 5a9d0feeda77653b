#include "picture_inputs.h"
#include "png_row_reader.h"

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

// Reads the PNG as RGB over white and hands it to the encoder row by row.
ConversionResult ConvertPng(std::span<const unsigned char> png, ByteSink& sink,
                            const StreamOptions& options) {
  PngRowReader reader(png, PngRowFormat::kRgb8OverWhite, options.release_input);
  if (Failure failure = reader.Open()) {
    return Failed(failure);
  }
  if (Failure failure = reader.Start(options.hold)) {
    return Failed(failure);
  }
  const std::uint32_t width = reader.header().width;
  const std::uint32_t height = reader.header().height;
  // Sample values are kept as stored: gAMA and cHRM are not applied, only an iCCP profile
  // travels on.
  std::span<const unsigned char> profile;
  spng_iccp iccp{};
  if (spng_get_iccp(reader.context(), &iccp) == 0) {
    const std::span<const unsigned char> found(reinterpret_cast<unsigned char*>(iccp.profile),
                                               iccp.profile_len);
    if (IsRgbProfile(found)) {
      profile = found;
    }
  }

  std::vector<unsigned char> rgb_row;
  try {
    rgb_row.resize(reader.row_bytes());
  } catch (const std::bad_alloc&) {
    return Failed(Fail(FailureKind::kOutOfMemory));
  }
  JpegEncoder encoder(&sink);
  if (!encoder.Start(width, height, profile)) {
    return Failed(encoder.failure());
  }
  // Declared after the encoder, so on every way out it is stopped before the encoder goes.
  std::unique_ptr<EncoderThread> encoder_thread;
  if (options.encode_on_own_thread && std::thread::hardware_concurrency() > 1) {
    try {
      encoder_thread = std::make_unique<EncoderThread>(encoder, reader.row_bytes());
    } catch (const std::exception&) {
      // Without a second thread the rows are encoded here, as in memory.
      encoder_thread.reset();
    }
  }

  for (std::uint32_t y = 0; y < height; ++y) {
    unsigned char* target = rgb_row.data();
    if (encoder_thread) {
      target = encoder_thread->NextRow();
      if (target == nullptr) {
        encoder_thread->Stop();
        return Failed(encoder.failure());
      }
    }
    if (Failure failure = reader.ReadRow(target)) {
      return Failed(failure);
    }
    if (encoder_thread) {
      encoder_thread->RowFilled();
    } else if (!encoder.WriteRow(target)) {
      return Failed(encoder.failure());
    }
  }
  if (Failure failure = reader.Finish()) {
    return Failed(failure);
  }
  if (encoder_thread && !encoder_thread->Finish()) {
    return Failed(encoder.failure());
  }
  if (!encoder.Finish()) {
    return Failed(encoder.failure());
  }
  return Converted(width, height);
}

}  // namespace kestrova
