#pragma once

// The picture data of a PNG read by ISA-L's inflate, which is several times as fast as the zlib
// libspng uses. Private to the imaging layer: the one PNG reader uses it for pictures that are
// not interlaced, once libspng has read and checked every chunk before the data.

#include "conversion_failure.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace kestrova {

// A PNG header's fields that the picture data depends on.
struct PngHeaderFields {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 8;
  std::uint8_t colour_type = 2;
};

// Reads the rows of a PNG that is not interlaced straight from its IDAT chunks in the file's
// bytes: ISA-L inflates them a row at a time as the rows are asked for, and the rows are
// unfiltered here. It refuses what libspng refuses there, with libspng's error codes, so a
// picture reads the same whichever reader took it: a damaged checksum or length, a data stream
// that is damaged or ends early, an unknown filter.
class PngIdatReader {
 public:
  // `data_start` is the offset in `png` just after the header of the first IDAT chunk, whose
  // data is `chunk_length` bytes long. `release_input(n)` is told when the first n bytes of `png`
  // are no longer needed.
  PngIdatReader(std::span<const unsigned char> png, std::size_t data_start,
                const PngHeaderFields& header, std::uint32_t chunk_length,
                std::function<void(std::size_t)> release_input = {});
  ~PngIdatReader();
  PngIdatReader(const PngIdatReader&) = delete;
  PngIdatReader& operator=(const PngIdatReader&) = delete;

  // Bytes of a row as stored: samples below 8 bits packed, high bits first.
  std::size_t row_bytes() const { return row_bytes_; }

  // Reads the first row's filter; 0 or a libspng error code.
  int Start();
  // The next row, unfiltered, into `row` (row_bytes()); 0 or a libspng error code. After the
  // last row the rest of its chunk is read too.
  int ReadRow(std::uint8_t* row);
  // After the last row: checks the last chunk's checksum; 0 or a libspng error code. The chunk
  // after it starts at offset() then.
  int Finish();

  std::size_t offset() const { return offset_; }

 private:
  int Inflate(std::uint8_t* out, std::size_t size);
  int ReadZlibHeader();
  int NextInput();
  int NextChunk();
  int TakeChunkData(std::uint32_t size, const std::uint8_t** data);
  int CheckChunkCrc();
  int SkipRestOfChunk();
  const std::uint8_t* Take(std::size_t count);

  std::span<const unsigned char> png_;
  std::size_t offset_;
  std::function<void(std::size_t)> release_input_;
  std::size_t released_ = 0;
  PngHeaderFields header_;
  std::size_t row_bytes_;
  std::size_t pixel_bytes_;  // the distance to the same byte of the pixel to the left
  std::uint32_t chunk_left_;
  std::uint32_t chunk_crc_ = 0;
  bool zlib_header_read_ = false;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  std::vector<std::uint8_t> scanline_;  // the row being read, with the next row's filter
  std::vector<std::uint8_t> previous_;  // the row above, unfiltered
  std::uint8_t filter_ = 0;             // the next row's filter
  std::uint32_t rows_read_ = 0;
};

// Checks with libspng what follows the picture data of a PNG whose IDAT chunks a PngIdatReader
// read, as libspng checks it after reading the rows itself: the chunks up to IEND, their order,
// lengths and checksums, and a whole IEND at the end. It replays to libspng the chunks before
// the data (from offset 33 up to `first_data_chunk`), with the header and the picture data of a
// one-pixel picture of the same colour type and depth, and then the rest of `png` from
// `after_data`. No failure when all is well.
Failure CheckPngChunksAfterData(std::span<const unsigned char> png, const PngHeaderFields& header,
                                std::size_t first_data_chunk, std::size_t after_data);

}  // namespace kestrova
