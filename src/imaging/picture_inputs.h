#pragma once

// The converter's readers, one per format, and what they share. Each reader gives its picture
// row by row, with the picture's size, orientation and colour profile known once it is open, so
// any program can decode a picture in little memory through it.

#include "conversion_failure.h"
#include "held_picture.h"
#include "jpeg_encoder.h"
#include "picture_to_jpeg.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrova {

// What a reader knows once the picture's header is read.
struct PictureHeader {
  std::uint32_t width = 0;  // as stored, before the orientation is applied
  std::uint32_t height = 0;
  int orientation = 1;  // 1-8 as in EXIF, 1 when the file has none
  std::vector<unsigned char> icc_profile;
};

// A picture read row by row, top to bottom as stored (before the orientation is applied). Each
// row is width RGBA pixels, 8 bits a sample, alpha not premultiplied. A reader reads only
// forward and never holds more than the memory budget allows.
class RowReader {
 public:
  virtual ~RowReader() = default;
  const PictureHeader& header() const { return header_; }
  // Fills the next row (width x 4 bytes); false when it cannot, with failure() saying why.
  virtual bool ReadRow(unsigned char* rgba) = 0;
  // After the last row: false when the file turns out damaged after it.
  virtual bool Finish() { return true; }
  const Failure& failure() const { return failure_; }

 protected:
  bool Failed(Failure failure) {
    failure_ = std::move(failure);
    return false;
  }

  PictureHeader header_;
  Failure failure_;
};

// A reader, or why the picture could not be opened.
struct OpenedPicture {
  Failure failure;
  std::unique_ptr<RowReader> reader;
};

// Makes a Reader of `bytes` and opens it: its Open() failure, or the reader.
template <typename Reader>
OpenedPicture OpenReader(std::span<const unsigned char> bytes) {
  auto reader = std::make_unique<Reader>(bytes);
  if (Failure failure = reader->Open()) {
    return {failure, nullptr};
  }
  return {{}, std::move(reader)};
}

OpenedPicture OpenBmp(std::span<const unsigned char> bmp);
OpenedPicture OpenGif(std::span<const unsigned char> gif);
OpenedPicture OpenTiff(std::span<const unsigned char> tiff);
OpenedPicture OpenWebp(std::span<const unsigned char> webp);
OpenedPicture OpenJpeg(std::span<const unsigned char> jpeg);

// The pixel limit, checked before anything of the picture's size is allocated.
Failure CheckPictureSize(std::uint64_t width, std::uint64_t height);

// Whether `bytes` of picture data may be held at once: the memory budget's failure otherwise.
Failure CheckHeldBytes(std::uint64_t bytes, std::uint64_t width, std::uint64_t height);

// Lays a straight-alpha pixel over white.
inline unsigned char OverWhite(unsigned colour, unsigned alpha) {
  return static_cast<unsigned char>((colour * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

// Lays the pixels x = first, first + step, ... of an RGBA row over white into an RGB row.
void RowOverWhite(const unsigned char* rgba, unsigned char* rgb, std::uint32_t width,
                  std::uint32_t first = 0, std::uint32_t step = 1);

ConversionResult Failed(const Failure& failure);
ConversionResult Converted(std::uint32_t width, std::uint32_t height);

// Encodes a reader's picture laid over white, turned upright by its orientation, with its
// profile (when RGB). Upright and mirrored pictures stream; other turns hold the picture whole,
// as `hold` says.
ConversionResult EncodeRows(RowReader& reader, ByteSink& sink, const HoldOptions& hold = {});

// How the program's conversion of a file differs from the in-memory one (which keeps the
// defaults: one thread, nothing released).
struct StreamOptions {
  // The PNG reader compresses the JPEG on a second thread while it goes on decoding.
  bool encode_on_own_thread = false;
  // Told now and then that the input's first n bytes will not be read again, so the pages of a
  // mapped file can be given back: a gigapixel PNG would otherwise stay whole in memory.
  std::function<void(std::size_t n)> release_input;
  // Where a picture held whole (interlaced, or turned) goes when it is over the memory budget.
  HoldOptions hold;
};

// Readers that write straight to the sink: PNG, and JPEG, which is copied when it can be.
ConversionResult ConvertPng(std::span<const unsigned char> png, ByteSink& sink,
                            const StreamOptions& options = {});
ConversionResult ConvertJpeg(std::span<const unsigned char> jpeg, ByteSink& sink,
                             const HoldOptions& hold = {});

}  // namespace kestrova
