#pragma once

#include "png_writer.h"  // PngColourType, PngExtras

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kestrova {

// How a picture's pixels are held: a PNG colour type and bit depth. Below 8 bits each sample
// takes a byte of its own; 16-bit samples are big-endian.
struct PixelLayout {
  PngColourType colour_type = PngColourType::kRgb;
  int bit_depth = 8;

  int Channels() const { return PngChannels(colour_type); }
  int BytesPerSample() const { return bit_depth == 16 ? 2 : 1; }
  int BytesPerPixel() const { return Channels() * BytesPerSample(); }
  bool HasAlphaChannel() const {
    return colour_type == PngColourType::kGreyAlpha || colour_type == PngColourType::kRgba;
  }
};

// What is known of a picture once its header is read: its upright size, how its pixels are held,
// and what its pieces carry along (colour profile, palette, transparency, gamma...).
struct PictureInfo {
  int width = 0;
  int height = 0;
  PixelLayout layout;
  PngExtras extras;
  // Where a piece lay in its picture (a PNG oFFs chunk in pixels), when the file says so.
  std::optional<std::pair<int, int>> offset;
  // What a piece records of its picture (a PNG kePC chunk's data, read by ReadPieceRecord); empty
  // when the file has none.
  QByteArray piece_record;
};

// Hands out an opened picture's upright rows top to bottom, exactly as stored: a PNG keeps its
// colour type, depth and palette; a JPEG is grey or RGB; the other formats come as the
// converter's readers give them (RGBA, transparency kept). A camera orientation is applied to the
// pixels.
class PictureReader {
 public:
  virtual ~PictureReader() = default;

  const PictureInfo& info() const { return info_; }

  // Reads the next `count` rows into `rows`, one every `stride` bytes; false with error() when
  // the picture is damaged or ends early.
  virtual bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) = 0;
  // After the last row: checks what follows the pixels in the file; false with error().
  virtual bool Finish() { return true; }

  const std::string& error() const { return error_; }

 protected:
  bool Fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  PictureInfo info_;
  std::string error_;
};

struct OpenedSource {
  std::string error;  // why the picture cannot be read; empty when `reader` is set
  std::unique_ptr<PictureReader> reader;
};

// Opens the picture at `path`, whatever its name says, when it is a regular file (a FIFO or device
// is refused at once): PNG and JPEG are read as they are
// consumed (an interlaced PNG and a turned JPEG whole), BMP, GIF, TIFF and WebP whole. The size
// limits are checked before anything of the picture's size is allocated.
OpenedSource OpenPicture(const std::string& path);

}  // namespace kestrova
