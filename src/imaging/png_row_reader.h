#pragma once

// The one reader of a PNG's pixels, with the format its rows come in: exact for the pieces, 8-bit
// RGBA for small copies, 8-bit RGB over white for the converter's JPEG. Private to the imaging
// layer: its users include libspng's header, and it links no Qt, so the converter program can
// read through it.

#include "conversion_failure.h"
#include "held_picture.h"
#include "png_decoder.h"
#include "png_idat_reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace kestrova {

// How the rows of a PNG come out.
enum class PngRowFormat {
  // As stored: colour type, depth and palette indices kept, samples below 8 bits a byte each,
  // 16-bit samples big-endian.
  kExact,
  // 8-bit RGBA as libspng's RGBA8 decoding gives it: palette and grey resolved, a tRNS chunk made
  // alpha, samples below 8 bits scaled up, 16-bit samples cut to their high byte.
  kRgba8,
  // The 8-bit RGBA pixels laid over white.
  kRgb8OverWhite,
};

// What turns a stored row into 8-bit RGBA: the header's layout and the palette and transparency.
struct PngColours {
  std::uint8_t colour_type = 2;
  std::uint8_t bit_depth = 8;
  // A palette picture's 256 entries as RGBA, its tRNS alphas in; entries past the palette black.
  std::vector<std::uint8_t> palette;
  // The one grey or RGB value that is transparent, from a tRNS chunk.
  bool has_key = false;
  std::uint16_t key_grey = 0;
  std::uint16_t key_red = 0;
  std::uint16_t key_green = 0;
  std::uint16_t key_blue = 0;
};

// Turns the pixels x = first, first + step, ... of a stored row (packed as in the file) into
// 8-bit RGBA at their places in `rgba`.
void StoredRowToRgba8(const std::uint8_t* stored, std::uint32_t width, const PngColours& colours,
                      std::uint8_t* rgba, std::uint32_t first = 0, std::uint32_t step = 1);

// Reads a PNG's rows top to bottom in one format. The picture data of a picture that is not
// interlaced is inflated by ISA-L (PngIdatReader) once libspng has read and checked every chunk
// before it; an interlaced picture is decoded by libspng and held whole, in the output format, as
// its passes come, when its first row is asked for.
class PngRowReader {
 public:
  PngRowReader(std::span<const unsigned char> png, PngRowFormat format,
               std::function<void(std::size_t)> release_input = {});
  ~PngRowReader();
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;

  // Reads the header, the size limits checked before anything of the picture's size is
  // allocated. libspng's context is then ready for its chunk getters.
  Failure Open();
  // Reads the chunks before the pixels and sets out on the pixels. An interlaced picture is held
  // as `hold` says.
  Failure Start(const HoldOptions& hold = {});

  const spng_ihdr& header() const { return header_; }
  spng_ctx* context() const { return context_.get(); }
  bool interlaced() const { return header_.interlace_method != SPNG_INTERLACE_NONE; }
  // Bytes of one row in the output format.
  std::size_t row_bytes() const { return std::size_t{header_.width} * PixelBytes(); }

  // The next row, row_bytes() long, into `out`.
  Failure ReadRow(std::uint8_t* out);
  // After the last row: reads what follows the pixels up to IEND, so a file cut short after its
  // last row, or with a damaged chunk there, is refused like any other damage.
  Failure Finish();

 private:
  std::size_t PixelBytes() const;
  std::size_t ExactPixelBytes() const;
  bool StoredRowIsOutput() const;
  Failure ReadColours();
  Failure OpenPictureData();
  Failure DecodeRow(std::uint8_t* packed);
  void ConvertRow(const std::uint8_t* packed, std::uint8_t* out, std::uint32_t first,
                  std::uint32_t step);
  Failure DecodeWhole();
  Failure SpngError(int error) const { return SpngFailure(error, source_.bytes()); }

  PngSource source_;
  PngRowFormat format_;
  std::function<void(std::size_t)> release_input_;
  HoldOptions hold_;
  SpngContext context_;
  spng_ihdr header_{};
  PngColours colours_;
  std::size_t packed_row_bytes_ = 0;
  std::vector<std::uint8_t> packed_row_;  // a row as stored, when it is not the output's
  std::vector<std::uint8_t> rgba_row_;    // on its way to be laid over white
  bool held_whole_ = false;
  HeldPasses passes_;                    // an interlaced picture
  std::unique_ptr<PngIdatReader> data_;  // the picture data, when ISA-L reads it
  std::size_t first_data_chunk_ = 0;
  std::uint32_t next_row_ = 0;
};

}  // namespace kestrova
