#include "orientation.h"
#include "picture_inputs.h"

#include <jerror.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrova {
namespace {

// Reads a JPEG with libjpeg, as strictly as the splitter's cutter will: a warning means damaged
// data that the library would paper over with grey, so it fails like an error. Its memory is
// limited, and so is the number of scans, which a progressive file can repeat without end.
class JpegDecoder {
 public:
  explicit JpegDecoder(std::span<const unsigned char> jpeg) : jpeg_(jpeg) {}
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder() {
    if (created_) {
      jpeg_destroy_decompress(&info_);
    }
    std::free(icc_profile_);
  }

  bool ReadHeader() {
    info_.err = errors_.Install(true);
    progress_.progress_monitor = &JpegDecoder::CountScans;
    return errors_.Guard([this] {
      jpeg_create_decompress(&info_);
      created_ = true;
      info_.progress = &progress_;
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

  // A progressive or multi-scan picture is buffered whole by the library; beyond `bytes` it
  // refuses rather than allocates.
  // (0 would mean no limit at all.)
  void LimitMemory(std::size_t bytes) {
    info_.mem->max_memory_to_use = static_cast<long>(std::max<std::size_t>(bytes, 1));
  }

  bool Start(J_COLOR_SPACE colour_space) {
    return errors_.Guard([this, colour_space] {
      info_.out_color_space = colour_space;
      jpeg_start_decompress(&info_);
    });
  }

  bool ReadRow(unsigned char* row) {
    return errors_.Guard([this, row] {
      JSAMPROW rows = row;
      if (jpeg_read_scanlines(&info_, &rows, 1) != 1) {
        ERREXIT(&info_, JERR_INPUT_EOF);
      }
    });
  }

  // Reads up to the end marker, so a file cut short after its last row is noticed too.
  bool Finish() {
    return errors_.Guard([this] { jpeg_finish_decompress(&info_); });
  }

  const jpeg_decompress_struct& info() const { return info_; }

  // Known once the header is read.
  bool HasMultipleScans() { return jpeg_has_multiple_scans(&info_); }

  Failure failure() const {
    const FailureKind kind = LibjpegFailureKind(errors_.code);
    if (kind == FailureKind::kOverMemoryBudget) {
      return FailOverMemoryBudget(info_.image_width, info_.image_height);
    }
    if (kind == FailureKind::kTooLarge) {
      return FailTooLarge(info_.image_width, info_.image_height);
    }
    return Fail(kind);
  }

  int Orientation() const { return SavedExifOrientation(info_); }

  std::span<const unsigned char> IccProfile() const { return {icc_profile_, icc_profile_size_}; }

 private:
  static void CountScans(j_common_ptr common) {
    const auto* info = reinterpret_cast<j_decompress_ptr>(common);
    if (info->input_scan_number > kMaxJpegScans) {
      reinterpret_cast<LibjpegErrors*>(common->err)->Stop(common, kTooManyScansCode);
    }
  }

  std::span<const unsigned char> jpeg_;
  jpeg_decompress_struct info_{};
  LibjpegErrors errors_;
  jpeg_progress_mgr progress_{};
  bool created_ = false;
  JOCTET* icc_profile_ = nullptr;
  unsigned int icc_profile_size_ = 0;
};

// CMYK as Adobe's programs store it is inverted (255 means no ink); without their marker it is
// taken as plain. The conversion is the naive one: a CMYK profile cannot go with RGB pixels.
void CmykRowToRgba(const unsigned char* cmyk, unsigned char* rgba, std::uint32_t width,
                   bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const unsigned char* in = cmyk + std::size_t{x} * 4;
    unsigned k = in[3];
    if (!inverted) {
      k = 255 - k;
    }
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? in[c] : 255u - in[c];
      rgba[std::size_t{x} * 4 + c] = static_cast<unsigned char>((ink * k + 127) / 255);
    }
    rgba[std::size_t{x} * 4 + 3] = 255;
  }
}

class JpegRows : public RowReader {
 public:
  explicit JpegRows(std::span<const unsigned char> jpeg) : decoder_(jpeg) {}

  Failure ReadHeader() {
    if (!decoder_.ReadHeader()) {
      return decoder_.failure();
    }
    const jpeg_decompress_struct& info = decoder_.info();
    header_.width = info.image_width;
    header_.height = info.image_height;
    if (Failure failure = CheckPictureSize(header_.width, header_.height)) {
      return failure;
    }
    header_.orientation = decoder_.Orientation();
    header_.icc_profile.assign(decoder_.IccProfile().begin(), decoder_.IccProfile().end());
    cmyk_ = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    return {};
  }

  // The cutter reads the JPEG row by row as RGB: a baseline picture in one scan that it can read
  // that way and that needs no turning can be used as it is, which keeps it from losing quality
  // a second time. A progressive picture, or one whose colours come in scans of their own, is
  // not: reading it takes the memory of the whole picture and a pass over it for every scan.
  // Nor is an arithmetic-coded one, which not every reader knows.
  bool CanBeCopied() {
    const jpeg_decompress_struct& info = decoder_.info();
    return header_.orientation == 1 && !cmyk_ && !info.progressive_mode && !info.arith_code &&
           !decoder_.HasMultipleScans();
  }

  // `memory` is what the library may hold of the picture.
  Failure Start(std::size_t memory) {
    decoder_.LimitMemory(memory);
    if (cmyk_) {
      try {
        cmyk_row_.resize(std::size_t{header_.width} * 4);
      } catch (const std::bad_alloc&) {
        return Fail(FailureKind::kOutOfMemory);
      }
    }
    if (!decoder_.Start(cmyk_ ? JCS_CMYK : JCS_EXT_RGBA)) {
      return decoder_.failure();
    }
    inverted_ = decoder_.info().saw_Adobe_marker;
    return {};
  }

  bool ReadRow(unsigned char* rgba) override {
    if (!decoder_.ReadRow(cmyk_ ? cmyk_row_.data() : rgba)) {
      return Failed(decoder_.failure());
    }
    if (cmyk_) {
      CmykRowToRgba(cmyk_row_.data(), rgba, header_.width, inverted_);
    }
    return true;
  }

  bool Finish() override { return decoder_.Finish() || Failed(decoder_.failure()); }

 private:
  JpegDecoder decoder_;
  bool cmyk_ = false;
  bool inverted_ = false;
  std::vector<unsigned char> cmyk_row_;
};

}  // namespace

OpenedPicture OpenJpeg(std::span<const unsigned char> jpeg) {
  auto reader = std::make_unique<JpegRows>(jpeg);
  if (Failure failure = reader->ReadHeader()) {
    return {failure, nullptr};
  }
  if (Failure failure = reader->Start(kPictureMemoryBudget)) {
    return {failure, nullptr};
  }
  return {{}, std::move(reader)};
}

ConversionResult ConvertJpeg(std::span<const unsigned char> jpeg, ByteSink& sink) {
  JpegRows reader(jpeg);
  if (Failure failure = reader.ReadHeader()) {
    return Failed(failure);
  }
  const PictureHeader& header = reader.header();
  // A picture turned a quarter round or upside down is held whole on the way to the encoder;
  // the library gets what is left of the budget.
  std::uint64_t held = 0;
  if (header.orientation != 1 && header.orientation != 2) {
    held = std::uint64_t{header.width} * header.height * 3;
    if (Failure failure = CheckHeldBytes(held, header.width, header.height)) {
      return Failed(failure);
    }
  }
  if (Failure failure = reader.Start(kPictureMemoryBudget - held)) {
    return Failed(failure);
  }
  if (!reader.CanBeCopied()) {
    return EncodeRows(reader, sink);
  }

  // It is decoded through anyway, so damage is found here rather than in the middle of cutting.
  std::vector<unsigned char> row;
  try {
    row.resize(std::size_t{header.width} * 4);
  } catch (const std::bad_alloc&) {
    return Failed(Fail(FailureKind::kOutOfMemory));
  }
  for (std::uint32_t y = 0; y < header.height; ++y) {
    if (!reader.ReadRow(row.data())) {
      return Failed(reader.failure());
    }
  }
  if (!reader.Finish()) {
    return Failed(reader.failure());
  }
  if (!sink.Write(jpeg.data(), jpeg.size()) || !sink.Flush()) {
    return Failed(sink.failure());
  }
  ConversionResult result = Converted(header.width, header.height);
  result.copied = true;
  return result;
}

}  // namespace kestrova
