#include "jpeg_decoder.h"
#include "orientation.h"
#include "picture_inputs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrova {
namespace {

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
    cmyk_ = decoder_.IsCmyk();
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

ConversionResult ConvertJpeg(std::span<const unsigned char> jpeg, ByteSink& sink,
                             const HoldOptions& hold) {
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
  }
  if (Failure failure = reader.Start(MemoryLeftBeside(held, hold))) {
    return Failed(failure);
  }
  if (!reader.CanBeCopied()) {
    return EncodeRows(reader, sink, hold);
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
