#pragma once

#include "conversion_failure.h"
#include "held_picture.h"
#include "png_writer.h"  // PngColourType, PngExtras

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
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
  // Read at a reduced size only (ReadOptions::reduce_to_side): the rows' own size and the
  // camera orientation still to be applied to them. `width` and `height` stay the picture's.
  int rows_width = 0;
  int rows_height = 0;
  int rows_orientation = 1;
};

// How a picture is read beyond its exact pixels.
struct ReadOptions {
  // 0: every pixel, upright. Otherwise a reduced size for a small copy: the rows come as 8-bit
  // RGB (a JPEG, decoded at the DCT scale whose longer side still has this many pixels) or RGBA
  // (every other format, transparency kept), at most the picture's size and as stored: the
  // orientation is left to the caller, so a turned picture is never held whole to turn it.
  int reduce_to_side = 0;
  // Rows as 8-bit RGB whatever the picture holds: grey repeated in each channel, a palette looked
  // up, 16-bit samples cut to their high byte, transparent pixels laid over white. The window's
  // pieces are cells of a bitmap, RGB always.
  bool rgb8 = false;
  // Above this many pixels a picture that must be held whole (an interlaced PNG, the buffered
  // scans of a progressive JPEG, the formats read through the converter's readers) is refused
  // as over the memory budget, with its upright sides; 0: the memory budget alone decides.
  std::uint64_t whole_pixel_limit = 0;
  // The read stops, as kStopped, once this is requested: between scans and rows of a JPEG. The
  // caller checks it between the bands it reads.
  std::stop_token stop;
  // Where a picture held whole (interlaced, or turned) goes when it is over the memory budget.
  HoldOptions hold{};
};

// Hands out an opened picture's upright rows top to bottom, exactly as stored: a PNG keeps its
// colour type, depth and palette; a JPEG is grey or RGB; the other formats come as the
// converter's readers give them (RGBA, transparency kept); all as 8-bit RGB when ReadOptions::rgb8
// asks. A camera orientation is applied to the pixels.
class PictureReader {
 public:
  virtual ~PictureReader() = default;

  const PictureInfo& info() const { return info_; }

  // Reads the next `count` rows into `rows`, one every `stride` bytes; false with failure()
  // when the picture is damaged or ends early.
  virtual bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) = 0;
  // After the last row: checks what follows the pixels in the file; false with failure().
  virtual bool Finish() { return true; }

  const Failure& failure() const { return failure_; }
  // The failure in plain words.
  std::string error() const { return Describe(failure_); }

 protected:
  bool Failed(Failure failure) {
    failure_ = std::move(failure);
    return false;
  }

  PictureInfo info_;
  Failure failure_;
};

struct OpenedSource {
  Failure failure;    // why the picture cannot be read; none when `reader` is set
  std::string error;  // the failure in plain words
  std::unique_ptr<PictureReader> reader;
};

OpenedSource Refused(const Failure& failure);

// Opens the regular file at `path` and reads its picture, whatever its name says: every format
// is read as it is consumed, in little memory, with the size limits checked before anything of
// the picture's size is allocated. What must be held whole (an interlaced PNG, a turned picture)
// is held when its first row is read, in memory within the budget and in a file past it; what a
// library holds (a progressive JPEG's coefficients) is refused over the budget. A FIFO or a
// device is refused at once.
OpenedSource OpenPicture(const std::string& path, const ReadOptions& options = {});

}  // namespace kestrova
