/*
 * Drives libjpeg's compression into a ByteSink and maps libjpeg message codes to the converter's
 * failure kinds. The encoder's static destination callbacks find the encoder through client_data
 * and fill its fixed buffer. Each full buffer, and then the used tail, goes to the sink. A sink
 * failure raises a libjpeg error, which the guard turns into a false return, and failure() then
 * reports the sink's reason. Start must come before any rows, and Finish after them. The file also
 * reads the EXIF orientation from saved APP1 markers and recognises RGB colour profiles.
 */
#include "jpeg_encoder.h"

#include "orientation.h"
#include "picture_limits.h"

#include <jerror.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kestrova {

FailureKind LibjpegFailureKind(int code) {
  switch (code) {
    case JERR_INPUT_EOF:
    case JERR_INPUT_EMPTY:
    case JWRN_JPEG_EOF:
      return FailureKind::kCutShort;
    case JERR_OUT_OF_MEMORY:
      return FailureKind::kOutOfMemory;
    case JERR_NO_BACKING_STORE:
    case JERR_TFILE_CREATE:
      return FailureKind::kOverMemoryBudget;
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
      return FailureKind::kTooLarge;
    case JERR_EMPTY_IMAGE:
      return FailureKind::kNoPixels;
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_BAD_PRECISION:
      return FailureKind::kUnsupported;
    case kTooManyScansCode:
      return FailureKind::kTooManyScans;
    case kStoppedCode:
      return FailureKind::kStopped;
    // Any code not listed counts as damaged data, including the warnings a strict decoder fails
    // on.
    default:
      return FailureKind::kDamaged;
  }
}

bool ByteSink::Write(const unsigned char* data, std::size_t size) {
  if (file_ != nullptr) {
    if (std::fwrite(data, 1, size, file_) == size) {
      return true;
    }
    failure_ = FailWithError(FailureKind::kWriteFailed, errno);
    return false;
  }
  // Appending to the vector can throw; that becomes kOutOfMemory instead of escaping the call.
  try {
    bytes_->insert(bytes_->end(), data, data + size);
    return true;
  } catch (const std::bad_alloc&) {
    failure_ = Fail(FailureKind::kOutOfMemory);
    return false;
  }
}

bool ByteSink::Flush() {
  if (file_ != nullptr && std::fflush(file_) != 0) {
    failure_ = FailWithError(FailureKind::kWriteFailed, errno);
    return false;
  }
  return true;
}

JpegEncoder::~JpegEncoder() {
  if (created_) {
    jpeg_destroy_compress(&info_);
  }
}

bool JpegEncoder::Start(std::uint32_t width, std::uint32_t height,
                        std::span<const unsigned char> icc_profile, int quality) {
  // Warnings are not errors when writing.
  info_.err = errors_.Install(false);
  // The static destination callbacks get back to this encoder through client_data.
  info_.client_data = this;
  return errors_.Guard([this, width, height, icc_profile, quality] {
    jpeg_create_compress(&info_);
    created_ = true;
    destination_.init_destination = &JpegEncoder::InitDestination;
    destination_.empty_output_buffer = &JpegEncoder::EmptyOutputBuffer;
    destination_.term_destination = &JpegEncoder::TermDestination;
    info_.dest = &destination_;
    info_.image_width = width;
    info_.image_height = height;
    info_.input_components = 3;
    info_.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info_);
    jpeg_set_quality(&info_, quality, TRUE);
    // Luma at 2x2 with chroma at 1x1 gives 4:2:0; all components at 1 give 4:4:4, with full colour
    // resolution.
    const int luma_factor = subsample_chroma_ ? 2 : 1;
    for (int i = 0; i < info_.num_components; ++i) {
      info_.comp_info[i].h_samp_factor = i == 0 ? luma_factor : 1;
      info_.comp_info[i].v_samp_factor = i == 0 ? luma_factor : 1;
    }
    jpeg_start_compress(&info_, TRUE);
    // libjpeg accepts extra markers only after jpeg_start_compress and before the first scanline,
    // so the profile is written here.
    if (!icc_profile.empty()) {
      jpeg_write_icc_profile(&info_, icc_profile.data(),
                             static_cast<unsigned int>(icc_profile.size()));
    }
  });
}

bool JpegEncoder::WriteRow(unsigned char* rgb) {
  return errors_.Guard([this, rgb] {
    JSAMPROW row = rgb;
    jpeg_write_scanlines(&info_, &row, 1);
  });
}

bool JpegEncoder::WriteRows(const unsigned char* rgb, int count, std::ptrdiff_t stride) {
  return errors_.Guard([this, rgb, count, stride] {
    constexpr int kRowsAtATime = 16;
    std::array<JSAMPROW, kRowsAtATime> rows{};
    // Hands libjpeg at most 16 row pointers per call; for example, 40 rows go as 16, 16 and 8.
    for (int done = 0; done < count;) {
      const int now = std::min(kRowsAtATime, count - done);
      for (int i = 0; i < now; ++i) {
        // libjpeg's rows are not const, but it only reads them.
        rows[i] = const_cast<JSAMPROW>(rgb + (done + i) * stride);
      }
      const auto written = jpeg_write_scanlines(&info_, rows.data(), static_cast<JDIMENSION>(now));
      if (written == 0) {
        break;  // Finish() tells of the rows missing
      }
      done += static_cast<int>(written);
    }
  });
}

bool JpegEncoder::Finish() {
  return errors_.Guard([this] { jpeg_finish_compress(&info_); });
}

Failure JpegEncoder::failure() const {
  // A sink error is the real cause of the JERR_FILE_WRITE raised in the callbacks, so it is
  // reported first.
  if (sink_->failure()) {
    return sink_->failure();
  }
  // Nothing of the input reaches the encoder but rows of the size it was started with, so
  // anything else it stops on is a lack of memory or a write it could not make.
  return Fail(errors_.code == JERR_OUT_OF_MEMORY ? FailureKind::kOutOfMemory
                                                 : FailureKind::kWriteFailed);
}

void JpegEncoder::InitDestination(j_compress_ptr info) {
  auto* self = static_cast<JpegEncoder*>(info->client_data);
  info->dest->next_output_byte = self->buffer_.data();
  info->dest->free_in_buffer = self->buffer_.size();
}

boolean JpegEncoder::EmptyOutputBuffer(j_compress_ptr info) {
  auto* self = static_cast<JpegEncoder*>(info->client_data);
  // libjpeg expects the whole buffer to be taken here, whatever free_in_buffer says.
  if (!self->sink_->Write(self->buffer_.data(), self->buffer_.size())) {
    ERREXIT(info, JERR_FILE_WRITE);
  }
  InitDestination(info);
  return TRUE;
}

void JpegEncoder::TermDestination(j_compress_ptr info) {
  auto* self = static_cast<JpegEncoder*>(info->client_data);
  // Only the filled part is written: a 65536-byte buffer with 1000 bytes free yields 64536 bytes.
  const std::size_t used = self->buffer_.size() - info->dest->free_in_buffer;
  if (!self->sink_->Write(self->buffer_.data(), used) || !self->sink_->Flush()) {
    ERREXIT(info, JERR_FILE_WRITE);
  }
}

// Checks only the header's colour space field and signature, not the rest of the profile.
bool IsRgbProfile(std::span<const unsigned char> icc_profile) {
  // The header is 128 bytes; its data colour space is at 16, its signature "acsp" at 36.
  return icc_profile.size() >= 128 && std::memcmp(icc_profile.data() + 16, "RGB ", 4) == 0 &&
         std::memcmp(icc_profile.data() + 36, "acsp", 4) == 0;
}

int SavedExifOrientation(const jpeg_decompress_struct& info) {
  // The first APP1 with an orientation other than 1 wins, so an APP1 saying 1 followed by one
  // saying 6 gives 6.
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1) {
      const int orientation =
          ExifOrientation(std::span<const unsigned char>(marker->data, marker->data_length));
      if (orientation != 1) {
        return orientation;
      }
    }
  }
  return 1;
}

}  // namespace kestrova
