#include "jpeg_decoder.h"

#include "picture_to_jpeg.h"  // kMaxJpegScans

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
    jpeg_mem_src(&info_, jpeg_.data(), static_cast<unsigned long>(jpeg_.size()));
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
