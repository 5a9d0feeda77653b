#include "jpeg_decoder.h"

#include "picture_limits.h"

#include <jerror.h>

#include <algorithm>
#include <cstdlib>

namespace kestrova {

int JpegScaleDenominator(int width, int height, int longer_side) {
  const int longer = std::max(width, height);
  int denominator = 1;
  while (denominator < 8 && (longer + 2 * denominator - 1) / (2 * denominator) >= longer_side) {
    denominator *= 2;
  }
  return denominator;
}

JpegDecoder::~JpegDecoder() {
  if (created_) {
    jpeg_destroy_decompress(&info_);
  }
  std::free(icc_profile_);
}

bool JpegDecoder::ReadHeader() {
  info_.err = errors_.Install(true);
  progress_.manager.progress_monitor = &JpegDecoder::CountScans;
  return errors_.Guard([this] {
    jpeg_create_decompress(&info_);
    created_ = true;
    info_.progress = &progress_.manager;
    source_.manager.init_source = [](j_decompress_ptr) {};
    source_.manager.fill_input_buffer = &JpegDecoder::FillInput;
    source_.manager.skip_input_data = &JpegDecoder::SkipInput;
    source_.manager.resync_to_restart = jpeg_resync_to_restart;
    source_.manager.term_source = [](j_decompress_ptr) {};
    info_.src = &source_.manager;
    // EXIF (orientation) lives in APP1, the colour profile in APP2.
    jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&info_, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&info_, TRUE);
    // A profile whose parts do not fit together is left out, not taken for damage.
    errors_.lenient = true;
    if (!jpeg_read_icc_profile(&info_, &icc_profile_, &icc_profile_size_)) {
      icc_profile_ = nullptr;
      icc_profile_size_ = 0;
    }
    errors_.lenient = false;
  });
}

void JpegDecoder::LimitMemory(std::size_t bytes) {
  // 0 would mean no limit at all.
  info_.mem->max_memory_to_use = static_cast<long>(std::max<std::size_t>(bytes, 1));
}

void JpegDecoder::ScaleToFit(int pixels) {
  info_.scale_num = 1;
  info_.scale_denom = static_cast<unsigned int>(JpegScaleDenominator(
      static_cast<int>(info_.image_width), static_cast<int>(info_.image_height), pixels));
}

bool JpegDecoder::Start(J_COLOR_SPACE colour_space) {
  return errors_.Guard([this, colour_space] {
    info_.out_color_space = colour_space;
    jpeg_start_decompress(&info_);
  });
}

bool JpegDecoder::ReadRow(unsigned char* row) {
  return errors_.Guard([this, row] {
    JSAMPROW rows = row;
    if (jpeg_read_scanlines(&info_, &rows, 1) != 1) {
      ERREXIT(&info_, JERR_INPUT_EOF);
    }
  });
}

bool JpegDecoder::Finish() {
  return errors_.Guard([this] { jpeg_finish_decompress(&info_); });
}

Failure JpegDecoder::failure() const {
  const FailureKind kind = LibjpegFailureKind(errors_.code);
  if (kind == FailureKind::kOverMemoryBudget) {
    return FailOverMemoryBudget(info_.image_width, info_.image_height);
  }
  if (kind == FailureKind::kTooLarge) {
    return FailTooLarge(info_.image_width, info_.image_height);
  }
  return Fail(kind);
}

namespace {

// The bytes handed to the library at a time: the pages before them are released.
inline constexpr std::size_t kInputStep = std::size_t{1} << 20;

}  // namespace

boolean JpegDecoder::FillInput(j_decompress_ptr info) {
  auto& source = *reinterpret_cast<Source*>(info->src);
  if (source.given < source.jpeg.size()) {
    // The library asks for more only once it has read every byte it was given.
    if (source.release) {
      source.release(source.given);
    }
    const std::size_t step = std::min(kInputStep, source.jpeg.size() - source.given);
    source.manager.next_input_byte = source.jpeg.data() + source.given;
    source.manager.bytes_in_buffer = step;
    source.given += step;
    return TRUE;
  }
  // Past the end, as the library's own memory source does: a warning (a picture cut short), then
  // an end marker.
  WARNMS(info, JWRN_JPEG_EOF);
  static const JOCTET kEndMarker[2] = {0xFF, JPEG_EOI};
  source.manager.next_input_byte = kEndMarker;
  source.manager.bytes_in_buffer = sizeof kEndMarker;
  return TRUE;
}

void JpegDecoder::SkipInput(j_decompress_ptr info, long count) {
  auto& source = *reinterpret_cast<Source*>(info->src);
  while (count > static_cast<long>(source.manager.bytes_in_buffer)) {
    if (source.given == source.jpeg.size()) {
      FillInput(info);  // a skip past the end stops at the end marker
      return;
    }
    count -= static_cast<long>(source.manager.bytes_in_buffer);
    source.manager.bytes_in_buffer = 0;
    FillInput(info);
  }
  if (count > 0) {
    source.manager.next_input_byte += count;
    source.manager.bytes_in_buffer -= static_cast<std::size_t>(count);
  }
}

int JpegDecoder::Orientation() const {
  return SavedExifOrientation(info_);
}

void JpegDecoder::CountScans(j_common_ptr common) {
  const auto* info = reinterpret_cast<j_decompress_ptr>(common);
  auto* errors = reinterpret_cast<LibjpegErrors*>(common->err);
  if (info->input_scan_number > kMaxJpegScans) {
    errors->Stop(common, kTooManyScansCode);
  }
  if (reinterpret_cast<const Progress*>(common->progress)->stop.stop_requested()) {
    errors->Stop(common, kStoppedCode);
  }
}

}  // namespace kestrova
